// Throughput of the multipart parser (bytes_per_second of the body) on a
// 6 MB upload: a few form fields and one file part of text lines, given in
// 8 KB pieces with a run after each, the way nginx hands a body over; and
// the same body in one piece.  The counter peak_flow_bytes is the most
// memory the flow had charged: the file's bytes are referred to, never
// copied, so it stays near the parser's fixed buffers whatever the size.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target multipart_bench && build/bench/bench/multipart_bench

#include <benchmark/benchmark.h>

#include <string>

#include "main/parsers/multipart.h"
#include "parser_run.h"

namespace {

const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

std::string upload_body(size_t file_bytes)
{
    std::string body;
    for (int i = 0; i < 4; i++)
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"field" +
                std::to_string(i) + "\"\r\n\r\nvalue " + std::to_string(i) + "\r\n";
    body += "--" + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"data.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n";
    const std::string line = "2026-12-17T07:16:00Z,node-1,GET,/api/v1/items?id=42,200,1532\r\n";
    while (body.size() < file_bytes)
        body += line;
    body += "\r\n--" + kBoundary + "--\r\n";
    return body;
}

void BM_MultipartUpload(benchmark::State &state)
{
    static jv_test::parser_handle_ref h({"multipart"});
    static const std::string body = upload_body(6u << 20);
    const size_t chunk = size_t(state.range(0));
    auto edit = [](void *args) {
        auto *a = static_cast<quiven_multipart_args *>(args);
        a->boundary = quiven_xstr{0, kBoundary.size(), const_cast<char *>(kBoundary.data())};
    };
    uint64_t peak = 0;
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, QUIVEN_PT_MULTIPART, edit) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        benchmark::DoNotOptimize(jv_test::feed_chunks(flow, e, body, chunk));
        peak = quiven_flow_mem_allocated_max(flow);
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    state.counters["peak_flow_bytes"] = double(peak);
}

}  // namespace

// Argument: the piece size (0: the whole body in one piece).
BENCHMARK(BM_MultipartUpload)->Arg(8192)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
