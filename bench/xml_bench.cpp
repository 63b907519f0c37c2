// Throughput of the XML parser (bytes_per_second of the input) on a 1 MB
// document of records with attributes, text, a namespace and CDATA, given
// whole or in 8 KB pieces with a run after each, the way a body arrives
// from the web server.  Each iteration is one flow: the parser on a fresh
// entry, the pieces, the runs, the flow freed.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target xml_bench && build/bench/bench/xml_bench

#include <benchmark/benchmark.h>

#include <string>

#include "parser_run.h"

namespace {

std::string document()
{
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orders xmlns:p=\"urn:shop\">\n";
    for (int i = 0; d.size() < (1u << 20) - 200; i++) {
        std::string n = std::to_string(i);
        d += "  <order id=\"" + n + "\" status=\"open\"><p:customer>Customer " + n +
             "</p:customer><item sku=\"A-" + n + "\" qty=\"2\">Widget &amp; gadget</item>"
             "<note><![CDATA[fragile <handle with care>]]></note></order>\n";
    }
    return d + "</orders>\n";
}

struct handle_ref {
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open({"xml"}, log);
    ~handle_ref()
    {
        quiven_handle_unref(handle, log);
        jlog_unref(log);
    }
};

void BM_Xml(benchmark::State &state)
{
    static handle_ref h;
    static const std::string input = document();
    const size_t chunk = state.range(0) == 0 ? input.size() : size_t(state.range(0));
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
        quiven_http_req_alloc(flow);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, QUIVEN_PT_XML, nullptr) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        for (size_t off = 0; off < input.size(); off += chunk) {
            size_t n = std::min(chunk, input.size() - off);
            quiven_entry_buf_add(flow, e, input.data() + off, n,
                                 off + n == input.size() ? QUIVEN_ENTRY_BUF_LAST : 0);
            quiven_flow_mark_pending_entry(flow, e);
            if (jv_test::run_pending(flow) != QUIVEN_RC_OK) {
                state.SkipWithError("parse failed");
                break;
            }
        }
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}
// 0: the whole document in one piece.
BENCHMARK(BM_Xml)->Arg(0)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
