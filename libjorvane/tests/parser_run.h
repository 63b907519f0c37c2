// The gtest-free half of the parser test support (parser_driver.h has the
// driver): the canonical dump of an entry tree, a stand-in for the flow
// engine's run loop, and attaching a parser to an entry.  The benchmark and
// the fuzz target use it too.
//
// The dump: one line per node, two spaces of indent per level, children in
// a fixed order (subentries by point type, entry stores by key: integer
// keys first in number order, then string keys in byte order; entries of a
// store by kind, then in the order they were added):
//
//   value "a=1&a=2" done                      <- the parsed entry
//     urlenc                                   <- a subentry: point type name,
//       ["a"]                                     state unless open
//         value "1" done                       <- kind, data, flags, attacks
//         value "2" done
//         key "a" done
//         combined "1,2" done
//
// Data are quoted with C escapes (\n, \", \\, \xHH for other bytes outside
// 0x20..0x7e); "done" is a finished entry, "open" one that is not; attacks
// follow as "attacks=30,2" (attack types by number, "exp:" before the
// experimental ones).  A bracket holder lies under kinds 1 and 3 of its
// store; it is dumped once, as "nested".
//
// The run stands in for the flow engine's run loop where the parsers need
// it: it takes queued entries one at a time, hands every open parser of the
// entry the bytes up to the end of its data (closing a parser that answers
// ABSENT), moves the entry's scan position, and runs the entry-finalise
// handlers of a finished entry once.
#ifndef JV_TESTS_PARSER_RUN_H
#define JV_TESTS_PARSER_RUN_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "main/parsers/parsers_common.h"
#include "main/parsers/percent_levels.h"
#include "main/quiven_flow_int.h"

namespace jv_test {


// ---- the dump ----------------------------------------------------------------

inline std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c > 0x7e) {
                char b[5];
                std::snprintf(b, sizeof(b), "\\x%02x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

inline std::string entry_data(const quiven_entry *e)
{
    std::string s;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        s.append(c->data, c->len);
    return s;
}

inline const char *kind_name(uint32_t kind)
{
    switch (kind) {
    case QUIVEN_KIND_VALUE: return "value";
    case QUIVEN_KIND_KEY: return "key";
    case QUIVEN_KIND_NESTED: return "nested";
    case QUIVEN_KIND_COMBINED: return "combined";
    default: return "kind?";
    }
}

inline std::string attack_list(const quiven_entry *e)
{
    std::string s;
    auto add = [&](const quiven_vec &v, const char *prefix) {
        auto *items = static_cast<quiven_gattack *const *>(v.items);
        for (uint64_t i = 0; i < v.length; i++)
            s += (s.empty() ? "" : ",") + std::string(prefix) +
                 std::to_string(items[i]->type & QUIVEN_GA_TYPE);
    };
    add(e->attacks, "");
    add(e->exp_attacks, "exp:");
    return s.empty() ? "" : " attacks=" + s;
}

inline std::string store_key_text(const quiven_store_key &k)
{
    if ((k.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_INT)
        return "#" + std::to_string(k.num);
    return quoted(std::string(k.str.data != nullptr ? k.str.data : "", k.str.len));
}

inline void dump_entry(const quiven_entry *e, const char *kind, int depth, std::string &out);

inline void dump_subentry(const quiven_subentry *sub, int depth, std::string &out)
{
    const quiven_point_type *pt = quiven_point_type_name(quiven_subentry_type(sub));
    out += std::string(2 * depth, ' ') + (pt != nullptr ? pt->name : "type?");
    switch (quiven_subentry_state(sub)) {
    case QUIVEN_SUB_PREPARED: out += " prepared"; break;
    case QUIVEN_SUB_CLOSED: out += " closed"; break;
    case QUIVEN_SUB_INVALID: out += " invalid"; break;
    default: break;
    }
    out += "\n";
    if (sub->children == nullptr || sub->children->iter_init == nullptr)
        return;
    std::vector<const quiven_entry_store *> stores;
    quiven_store_iter it;
    sub->children->iter_init(&it, sub->children);
    while (it.has_next(&it))
        if (auto *s = static_cast<const quiven_entry_store *>(it.next(&it)))
            stores.push_back(s);
    std::sort(stores.begin(), stores.end(), [](const quiven_entry_store *a, const quiven_entry_store *b) {
        bool ai = (a->key.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_INT;
        bool bi = (b->key.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_INT;
        if (ai != bi)
            return ai;
        if (ai)
            return a->key.num < b->key.num;
        std::string x(a->key.str.data != nullptr ? a->key.str.data : "", a->key.str.len);
        std::string y(b->key.str.data != nullptr ? b->key.str.data : "", b->key.str.len);
        return x < y;
    });
    for (const quiven_entry_store *s : stores) {
        out += std::string(2 * (depth + 1), ' ') + "[" + store_key_text(s->key) + "]\n";
        const quiven_entry *holder = quiven_entry_store_first(s, QUIVEN_KIND_NESTED);
        auto *items = static_cast<const quiven_entry_kind_item *>(s->kinds.items);
        for (uint64_t k = 0; k < s->kinds.length; k++) {
            if (items[k].kind == QUIVEN_KIND_NESTED)
                continue;
            quiven_list_iter li;
            quiven_list_iter_init(&li, items[k].entries);
            while (quiven_list_iter_has_next(&li)) {
                auto *e = static_cast<const quiven_entry *>(quiven_list_iter_next(&li));
                dump_entry(e, e == holder ? "nested" : kind_name(items[k].kind), depth + 2, out);
            }
        }
    }
}

inline void dump_entry(const quiven_entry *e, const char *kind, int depth, std::string &out)
{
    out += std::string(2 * depth, ' ') + kind + " " + quoted(entry_data(e)) +
           (quiven_entry_finished(e) ? " done" : " open") + attack_list(e) + "\n";
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &e->subentries);
    while (quiven_arraymap_iter_has_next(&it))
        if (auto *sub = static_cast<const quiven_subentry *>(quiven_arraymap_iter_next(&it)))
            dump_subentry(sub, depth + 1, out);
}

// The dump of an entry and everything below it.
inline std::string dump(const quiven_entry *e, const char *kind = "value")
{
    std::string out;
    dump_entry(e, kind, 0, out);
    return out;
}

// ---- the run -------------------------------------------------------------------

inline quiven_buf_ptr data_end(const quiven_entry *e)
{
    quiven_buf_ptr p{nullptr, 0, 0};
    for (quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        p = quiven_buf_ptr{c, e->data.total, c->len};
    return p;
}

inline quiven_subentry *parser_attach(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                                      const std::function<void(void *)> &args_edit);

// The flow engine's start of a decoded child's parser: an entry whose
// known type names a parser of the handle, and that has no subentry of
// that type yet, gets that parser before its parsers run.  (A prepared
// subentry stays as it is: the run starts only open parsers.)
inline void start_known_parser(quiven_flow *flow, quiven_entry *e)
{
    uint32_t known = quiven_entry_type_field(e->type, QUIVEN_ET_KNOWN_SHIFT);
    if (known == 0 || (e->type & QUIVEN_ET_NOT_PARSED) ||
        quiven_parser_ops_get(flow->handle, known) == nullptr ||
        quiven_entry_subentry_get(e, known) != nullptr)
        return;
    parser_attach(flow, e, known, nullptr);
}

// Runs the flow's queued entries (see the top of the file): OK, ATTACK when
// a parser or handler reported it, or the first failure.
inline int run_pending(quiven_flow *flow)
{
    int result = QUIVEN_RC_OK;
    while (flow->pending != nullptr) {
        quiven_entry *e = flow->pending;
        quiven_flow_pending_unlink(flow, e);
        start_known_parser(flow, e);
        quiven_buf_ptr end = data_end(e);
        quiven_arraymap_iter it;
        quiven_arraymap_iter_init(&it, &e->subentries);
        while (quiven_arraymap_iter_has_next(&it)) {
            auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
            if (sub == nullptr || sub->slot == nullptr || sub->slot->instance == nullptr ||
                quiven_subentry_state(sub) != QUIVEN_SUB_OPEN)
                continue;
            const quiven_parser_ops *ops = flow->handle->parsers[quiven_subentry_type(sub)];
            int r = ops->parse(sub, flow, &end);
            if (r == QUIVEN_RC_ABSENT) {
                if (quiven_subentry_close(flow, sub, 0) != QUIVEN_RC_OK)
                    return QUIVEN_RC_FAIL;
            } else if (r == QUIVEN_RC_ATTACK) {
                result = r;
            } else if (r != QUIVEN_RC_OK) {
                return r;
            }
        }
        e->scan_pos = end;
        if (quiven_entry_finished(e) && (e->state & QUIVEN_ES_FINALIZE_PENDING)) {
            for (const quiven_handler *h = flow->handle->handlers.entry_finalize.head; h != nullptr;
                 h = h->next) {
                int r = h->callback.entry_finalize(e, flow);
                if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ABSENT)
                    return QUIVEN_RC_FAIL;
            }
            e->state &= static_cast<uint8_t>(~QUIVEN_ES_FINALIZE_PENDING);
        }
    }
    return result;
}

// How the pieces reach the entry: referred to where they lie (the input
// string outlives the flow), or copied into the entry's own buffer, as the
// web server's bodies are.  The moving feed starts that buffer at one byte,
// so nearly every piece grows it and moves the bytes before it: a parser
// (or a child) still referring to bytes of the last buffer after its run
// reads freed memory.
enum class Pieces { referred, moving };

// Readies a fresh entry for pieces that come `how`; the flag to add them with.
inline uint32_t pieces_prepare(quiven_entry *e, Pieces how)
{
    if (how == Pieces::referred)
        return 0;
    // The chain's smallest buffer (log2 in flag bits 1-5): one byte.
    e->data.flags = static_cast<uint8_t>(e->data.flags & ~0x3Eu);
    return QUIVEN_ENTRY_BUF_COPY;
}

// Adds `input` to entry e in pieces of the given lengths (the last carries
// the end mark, even when empty), queueing e and running after each piece
// or only after the last, the pieces coming `how` (e fresh).  The first
// result other than OK, else OK.
inline int feed_pieces(quiven_flow *flow, quiven_entry *e, const std::string &input,
                       const std::vector<size_t> &pieces, bool run_each,
                       Pieces how = Pieces::referred)
{
    const uint32_t copy = pieces_prepare(e, how);
    size_t off = 0;
    int rc = QUIVEN_RC_OK;
    for (size_t i = 0; i < pieces.size(); i++) {
        bool last = i + 1 == pieces.size();
        int r = quiven_entry_buf_add(flow, e, input.data() + off, pieces[i],
                                     copy | (last ? QUIVEN_ENTRY_BUF_LAST : 0));
        off += pieces[i];
        quiven_flow_mark_pending_entry(flow, e);
        if (r == QUIVEN_RC_OK && (run_each || last))
            r = run_pending(flow);
        if (r != QUIVEN_RC_OK && rc == QUIVEN_RC_OK)
            rc = r;
    }
    return rc;
}

// The pieces of a fuzz input of n bytes: lengths 1..max from a small
// generator seeded with `seed`, then the end mark alone.
inline std::vector<size_t> fuzz_pieces(size_t n, uint32_t seed, size_t max)
{
    std::vector<size_t> pieces;
    for (size_t left = n; left > 0;) {
        seed = seed * 1103515245u + 12345u;
        size_t k = 1 + (seed >> 16) % max;
        k = k < left ? k : left;
        pieces.push_back(k);
        left -= k;
    }
    pieces.push_back(0);
    return pieces;
}

// Attaches an open parser subentry of `type` to entry: default arguments
// (when the parser needs them or args_edit is given, which then changes
// them), its context and instance.  The subentry, or null.
inline quiven_subentry *parser_attach(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                                      const std::function<void(void *)> &args_edit)
{
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, type);
    if (ops == nullptr)
        return nullptr;
    void *args = nullptr;
    if (args_edit || (ops->flags & QUIVEN_PARSER_F_ARGS))
        args = ops->arg_alloc(&flow->env);
    if (args != nullptr && args_edit)
        args_edit(args);
    void *ctx = ops->ctx_alloc != nullptr ? ops->ctx_alloc(&flow->env) : nullptr;
    void *inst = quiven_parser_create(flow, type, args, ctx, nullptr);
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, type, QUIVEN_SUB_OPEN);
    if (sub == nullptr) {
        if (inst != nullptr)
            ops->destroy(&flow->env, inst);
        ops->arg_destroy(&flow->env, args);
        if (ctx != nullptr)
            ops->ctx_free(&flow->env, ctx);
        return nullptr;
    }
    sub->slot->instance = inst;
    sub->slot->args = static_cast<quiven_parser_args *>(args);
    sub->slot->ctx = ctx;
    sub->slot->level = 0;
    if (inst == nullptr || quiven_entry_subentry_add(flow, entry, sub) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, sub);
        return nullptr;
    }
    return sub;
}

// Adds input to the entry in pieces of `chunk` bytes (0: one piece), the
// last with the end mark, queueing the entry and running the flow after
// each, as a body arrives from the web server.  The first result other
// than OK.
inline int feed_chunks(quiven_flow *flow, quiven_entry *e, const std::string &input, size_t chunk)
{
    if (chunk == 0 || chunk > input.size())
        chunk = input.size();
    int rc = QUIVEN_RC_OK;
    size_t off = 0;
    do {
        size_t n = std::min(chunk, input.size() - off);
        quiven_entry_buf_add(flow, e, input.data() + off, n,
                             off + n == input.size() ? QUIVEN_ENTRY_BUF_LAST : 0);
        off += n;
        quiven_flow_mark_pending_entry(flow, e);
        int r = run_pending(flow);
        if (r != QUIVEN_RC_OK && rc == QUIVEN_RC_OK)
            rc = r;
    } while (off < input.size());
    return rc;
}

// One flow with the parser of `type` on a fresh entry fed `input` in
// pieces of the given lengths (the last carries the end mark), a run after
// each piece or only after the last: the tree dump and the first result
// other than OK, as "rc=N" on a line of its own.  What the fuzz targets
// compare between the whole input and a chunked one.
inline std::string feed_dump(quiven_handle *handle, jlog *log, uint32_t type,
                             const std::function<void(void *)> &args_edit,
                             const std::string &input, const std::vector<size_t> &pieces,
                             bool run_each)
{
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    std::string tree;
    if (parser_attach(flow, e, type, args_edit) != nullptr) {
        size_t off = 0;
        int rc = QUIVEN_RC_OK;
        for (size_t i = 0; i < pieces.size(); i++) {
            bool last = i + 1 == pieces.size();
            quiven_entry_buf_add(flow, e, input.data() + off, pieces[i],
                                 last ? QUIVEN_ENTRY_BUF_LAST : 0);
            off += pieces[i];
            quiven_flow_mark_pending_entry(flow, e);
            if (run_each || last) {
                int r = run_pending(flow);
                if (r != QUIVEN_RC_OK && rc == QUIVEN_RC_OK)
                    rc = r;
            }
        }
        tree = dump(e) + "rc=" + std::to_string(rc) + "\n";
    }
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    return tree;
}

// Piece lengths of 1..16 bytes from a small generator seeded by `seed`,
// then the end mark alone.
inline std::vector<size_t> fuzz_pieces(size_t n, uint32_t seed)
{
    return fuzz_pieces(n, seed, 16);
}

// Aborts with both dumps when a whole feed and a chunked one differ.
inline void fuzz_expect_same(const std::string &whole, const std::string &cut)
{
    if (whole == cut)
        return;
    std::fprintf(stderr, "trees differ\n--- whole\n%s\n--- chunked\n%s\n", whole.c_str(),
                 cut.c_str());
    std::abort();
}

// An argument edit for the urlenc and percent parsers: these levels.
inline std::function<void(void *)> level_args(uint32_t decode, uint32_t plus)
{
    return [decode, plus](void *args) {
        auto *a = static_cast<quiven_parser_level_args *>(args);
        a->decode_level = decode;
        a->plus_level = plus;
    };
}

// Pieces of `chunk` bytes (0: the whole input in one piece).
inline std::vector<size_t> even_pieces(size_t n, size_t chunk)
{
    if (chunk == 0 || n == 0)
        return {n};
    std::vector<size_t> out;
    for (size_t off = 0; off < n; off += chunk)
        out.push_back(std::min(chunk, n - off));
    return out;
}

// A handle with the modules that "modules_mask" names, or null.
inline quiven_handle *parser_handle_open(const std::vector<std::string> &modules, jlog *log)
{
    std::string mask = "modules_mask = [";
    for (size_t i = 0; i < modules.size(); i++)
        mask += (i ? ", \"" : "\"") + modules[i] + "\"";
    mask += "];";
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    if (conf == nullptr)
        return nullptr;
    quiven_handle *h = config_read_string(quiven_conf_obj(conf), mask.c_str()) == CONFIG_TRUE
                           ? quiven_handle_alloc(conf, 0, log)
                           : nullptr;
    quiven_conf_free(conf);
    return h;
}

// A handle with the given parser modules for the programs without gtest
// (the fuzz targets and the benchmarks); aborts when it cannot be made.
struct parser_handle_ref {
    jlog *log = jlog_create();
    quiven_handle *handle = nullptr;
    explicit parser_handle_ref(const std::vector<std::string> &modules)
        : handle(parser_handle_open(modules, log))
    {
        if (handle == nullptr)
            std::abort();
    }
    ~parser_handle_ref()
    {
        quiven_handle_unref(handle, log);
        jlog_unref(log);
    }
    parser_handle_ref(const parser_handle_ref &) = delete;
    parser_handle_ref &operator=(const parser_handle_ref &) = delete;
};

}  // namespace jv_test

#endif  // JV_TESTS_PARSER_RUN_H
