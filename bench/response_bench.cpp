// The response analysis over a 1 MB text body in 16 KB chunks: response
// tokens and stamps (a pack of database error words) on a plain body and
// on the same body gzip-encoded.  Bytes processed are the body's decoded
// bytes, so the figures read as MB/s of analysed response.

#include <benchmark/benchmark.h>
#include <libconfig.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/quiven_flow_int.h"
#include "quiven_config.h"
#include "compress_fixtures.h"
#include "quiven_response.h"
#include "ts_writer.h"

namespace {

constexpr size_t kBody = 1 << 20;
constexpr size_t kChunk = 16384;

// Response tokens of database error texts and stamps over pairs of them.
std::string pack()
{
    // Order matters: a word's index plus 10 is its token id, so "mysql" is 10 and "server", the
    // last of 36, is 45. The stamps below refer to these ids.
    const std::vector<std::string> words = {
        "mysql", "error", "syntax", "warning", "ora-", "sqlstate", "odbc", "driver", "microsoft",
        "postgresql", "query", "failed", "unclosed", "quotation", "mark", "near", "line", "column",
        "sqlite", "exception", "jdbc", "pdo", "stack", "trace", "fatal", "uncaught", "unexpected",
        "token", "database", "table", "select", "from", "where", "invalid", "statement", "server"};
    std::string db;
    for (size_t i = 0; i < words.size(); i++)
        db += "HEUR_TOKEN_RESPONSE " + std::to_string(10 + i) + " (" + words[i] + ")\n";
    // Stamp ids start above the highest token id. Each of the 36 words is paired with every fifth
    // word, 8 of them, giving 288 stamps numbered 100 to 387. The first pairs 10:10, a token with
    // itself, and the second 10:15.
    int n = 100;
    for (size_t i = 0; i < words.size(); i++)
        for (size_t j = 0; j < words.size(); j += 5)
            db += "HEUR_STAMP_RESPONSE " + std::to_string(n++) + " 0 9 " + std::to_string(10 + i) + ":" +
                  std::to_string(10 + j) + "\n";
    return db;
}

quiven_handle *bench_handle(jlog *log)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/response_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return nullptr;
    const std::string db = std::string(dir) + "/q.db";
    const std::string bytes = tsw::with_header(1, 2, 31, pack());
    FILE *f = std::fopen(db.c_str(), "wb");
    if (f == nullptr)
        return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes, which must be in the file before the handle is built
    // from a configuration that names it.
    std::fclose(f);
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    const std::string text = "modules_mask = [\"__db__\", \"zlib\", \"brotli\", \"response\"];\n"
                             "files = { db = \"" + db + "\"; };";
    config_read_string(quiven_conf_obj(conf), text.c_str());
    quiven_handle *h = quiven_handle_alloc(conf, 0, log);
    quiven_conf_free(conf);
    // The file goes first because rmdir only removes an empty directory. A null handle also passes
    // through this cleanup and is left to the caller to check.
    std::remove(db.c_str());
    rmdir(dir);
    return h;
}

// An ordinary page of text with an error text now and then.
std::string body()
{
    std::string s;
    for (unsigned i = 0; s.size() < kBody; i++) {
        // The multiplication scatters the stock figures: row 1 shows 7919 and row 13 shows 2944
        // (102947 - 100003). Each row also contains "from", itself a word of the pack, so pack
        // words are not confined to the error lines.
        s += "<tr><td class=\"name\">Item number " + std::to_string(i) + "</td><td>" +
             std::to_string(i * 7919 % 100003) + " units in stock, shipped from the north store</td></tr>\n";
        if (i % 500 == 0)
            s += "<pre>Warning: mysql error near line 3</pre>\n";
    }
    // Cuts the last row short so that the plain body is exactly 1048576 bytes, or 64 full chunks.
    s.resize(kBody);
    return s;
}

void run(benchmark::State &state, bool gzip)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log);
    if (h == nullptr) {
        state.SkipWithError("no handle");
        jlog_unref(log);
        return;
    }
    const std::string plain = body();
    // Compression is done once, before the loop, so its cost stays out of the figures.
    const std::string b = gzip ? jv_test::deflated(plain, 31, 6) : plain;
    const std::string ce = gzip ? "gzip" : "identity";
    size_t matches = 0;
    for (auto _ : state) {
        quiven_flow *f = quiven_flow_alloc(h, 0, log);
        quiven_http_req *q = quiven_http_req_alloc(f);
        // 16 is the length of "Content-Encoding"; the length comes first in quiven_str. The casts
        // only satisfy its non-const pointer.
        quiven_str n{16, const_cast<char *>("Content-Encoding")}, v{ce.size(), const_cast<char *>(ce.data())};
        // The header goes in before any body bytes, since it says how they are encoded.
        quiven_http_resp_header_process(q, &n, &v, 1);
        // Offsets run over the bytes as sent, so the gzip body takes fewer chunks. The last flag
        // is set on the chunk that reaches the end; for the plain body that is the one at offset
        // 1032192.
        for (size_t off = 0; off < b.size(); off += kChunk) {
            size_t len = std::min(kChunk, b.size() - off);
            quiven_http_resp_body_process(q, b.data() + off, len,
                                          off + len == b.size() ? QUIVEN_RESP_BODY_LAST : 0);
        }
        // Read before the flow is freed, as the request was allocated from it. The counter ends up
        // with the last iteration's number.
        matches = quiven_vector_len(&q->rsp_tokens);
        quiven_flow_free(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
    state.counters["matches"] = static_cast<double>(matches);
    // Releasing the handle still takes the log, so the log is released last.
    quiven_handle_unref(h, log);
    jlog_unref(log);
}

void BM_ResponseTokensPlain(benchmark::State &state)
{
    run(state, false);
}
BENCHMARK(BM_ResponseTokensPlain)->Unit(benchmark::kMillisecond);

void BM_ResponseTokensGzip(benchmark::State &state)
{
    run(state, true);
}
BENCHMARK(BM_ResponseTokensGzip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
