// Support of the HTML response fuzz target and benchmark: settings whose
// namespaces hold scanners compiled here (every expression active), a
// handle without modules and a flow to charge and to write results with.
#ifndef JV_TESTS_RESP_HTML_SUPPORT_H
#define JV_TESTS_RESP_HTML_SUPPORT_H

#include <orvex.h>

#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"
#include "marsh/quiven_marsh_int.h"
#include "quiven_marsh.h"
#include "vexadet/quiven_resp_html.h"

namespace jv_html {

// One scanner whose expression i is patterns[i] (null on failure).
inline orvex_scanner *scanner_of(const std::vector<std::string> &patterns)
{
    std::vector<orvex_scanner *> parts;
    for (const std::string &p : patterns) {
        orvex_lexer *lx = orvex_lexer_create();
        orvex_lexer_assign(lx, p.c_str(), -1);
        orvex_fsm *fsm = orvex_lexer_parse(lx);
        orvex_lexer_destroy(lx);
        parts.push_back(fsm != nullptr ? orvex_fsm_compile(fsm) : nullptr);
        orvex_fsm_destroy(fsm);
    }
    orvex_scanner *sc = orvex_scanner_glue_multi_lazy(parts.data(), parts.size(), 0);
    for (orvex_scanner *p : parts)
        orvex_scanner_destroy(p);
    return sc;
}

struct Bench {
    quiven_handle *handle = nullptr;
    jlog *log = nullptr;
    quiven_resp_html_settings settings{};

    Bench()
    {
        log = jlog_create();
        quiven_conf *conf = quiven_conf_alloc(nullptr);
        config_read_string(quiven_conf_obj(conf), "modules_mask = [\"none\"];");
        handle = quiven_handle_alloc(conf, 0, log);
        quiven_conf_free(conf);
        settings.tags.scanner = scanner_of({"^p$", "^a$", "^div$", "^li$", "^h[1-6]$", "^span$", "^x.*$"});
        settings.tags.count = 7;
        settings.attrs.scanner = scanner_of({"^href$", "^title$", "^id$", "^on.*$", "^data-.*$"});
        settings.attrs.count = 5;
    }
    ~Bench()
    {
        orvex_scanner_destroy(settings.tags.scanner);
        orvex_scanner_destroy(settings.attrs.scanner);
        quiven_handle_unref(handle, log);
        jlog_unref(log);
    }

    // The page in pieces of `piece` bytes through a new flow: the result's
    // bytes ("" when a step failed) and the flow's peak memory.
    std::string run(const std::string &page, size_t piece, uint64_t max_values = 0, uint64_t *peak = nullptr)
    {
        quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
        if (flow == nullptr)
            return "";
        std::string out;
        if (quiven_resp_html_flow *st = quiven_resp_html_flow_all(&flow->env, &settings, max_values)) {
            piece = piece == 0 ? 1 : piece;
            size_t off = 0;
            do {
                const size_t n = std::min(piece, page.size() - off);
                quiven_resp_html_feed(st, page.data() + off, n, off + n == page.size());
                off += n;
            } while (off < page.size());
            if (quiven_obj_stream *s = quiven_obj_stream_create(flow)) {
                if (quiven_resp_html_result_write(st, s) == 0)
                    out.assign(s->begin, s->pos);
                quiven_obj_stream_destroy(s);
            }
            quiven_resp_html_flow_free(&flow->env, st);
        }
        if (peak != nullptr)
            *peak = flow->checker.allocated_max;
        quiven_flow_free(flow);
        return out;
    }
};

}  // namespace jv_html

#endif  // JV_TESTS_RESP_HTML_SUPPORT_H
