// The whole road of one request through the library with the
// injection-syntax detectors on: a handle over a general rule database
// that maps every libvexa context type to its attack type and the seven
// empty points of a custom ruleset, every module selected; per request the
// flow and its request, the URI parts and headers, a 10-field query (GET),
// a 10 KB form body or a 10 KB JSON body in 1 KB chunks with a run after
// each (POST), finalise, run, commit, free.  The first argument is the
// detection mode: 0 (the detectors switched off on the same handle) or 1
// (streaming); the second the rule pack: 0 the detectors' records alone,
// 1 the sample rule pack of examples/rules (stamps, templates, entry
// expressions and its custom ruleset as well).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"
#include "road_bench.h"
#include "ts_writer.h"

namespace {

const char kPack[] =
    "HEUR_DETECT sqli data 2\nHEUR_DETECT sqli str 2\nHEUR_DETECT sqli rce 2\n"
    "HEUR_DETECT sqli data_num 2\nHEUR_DETECT sqli str_num 2\nHEUR_DETECT sqli rce_num 2\n"
    "HEUR_DETECT bash rce 3\nHEUR_DETECT bash word 3\nHEUR_DETECT pt inj 5\n";

std::string write_file(const std::string &dir, const char *name, const std::string &bytes)
{
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

quiven_handle *handle_of(jlog *log, const std::string &db, const std::string &lom)
{
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    const std::string text = "modules_mask = [\"all\"];\nfiles = { db = \"" + db + "\"; lom = \"" + lom + "\"; };";
    config_read_string(quiven_conf_obj(conf), text.c_str());
    quiven_handle *made = quiven_handle_alloc(conf, 0, log);
    quiven_conf_free(conf);
    if (made == nullptr) {
        std::fprintf(stderr, "detect_road_bench: %s\n", quiven_get_last_error_message());
        std::exit(1);
    }
    return made;
}

// The handle over the sample rule pack, loaded once.
quiven_handle *pack_handle(jlog *log)
{
    static quiven_handle *h = handle_of(log, JV_RULE_PACK_DIR "/quiven.db", JV_RULE_PACK_DIR "/rules.lom");
    return h;
}

// The handle, loaded once for every benchmark of the program.
quiven_handle *bench_handle(jlog *log)
{
    static quiven_handle *h = [log] {
        char tmpl[] = "/tmp/detect_road_bench.XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        tsw::Ruleset rs;
        rs.format = 69;
        rs.root = tsw::obj({{"LOM", tsw::lom7()}});
        const std::string db = write_file(dir, "quiven.db", tsw::with_header(1, 2, 1, kPack));
        const std::string lom = write_file(dir, "rules.lom", rs.file());
        quiven_handle *made = handle_of(log, db, lom);
        std::remove(db.c_str());
        std::remove(lom.c_str());
        rmdir(dir.c_str());
        return made;
    }();
    return h;
}

void rate(benchmark::State &state)
{
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_DetectGet10Fields(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = state.range(1) != 0 ? pack_handle(log) : bench_handle(log);
    quiven_handle_ld_mode_set(h, static_cast<uint32_t>(state.range(0)), log);
    const std::string query = ten_field_query();
    const std::string path = "/api/v1/items";
    for (auto _ : state)
        get_request(h, log, path, query);
    rate(state);
    jlog_unref(log);
}
BENCHMARK(BM_DetectGet10Fields)->ArgsProduct({{0, 1}, {0, 1}});

void post(benchmark::State &state, const char *type, const std::string &body)
{
    jlog *log = jlog_create();
    quiven_handle *h = state.range(1) != 0 ? pack_handle(log) : bench_handle(log);
    quiven_handle_ld_mode_set(h, static_cast<uint32_t>(state.range(0)), log);
    const size_t chunk = 1024;
    for (auto _ : state)
        post_request(h, log, type, body, chunk);
    rate(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    jlog_unref(log);
}

void BM_DetectPostForm10K(benchmark::State &state)
{
    const std::string body = ten_kb_form();
    post(state, "application/x-www-form-urlencoded", body);
}
BENCHMARK(BM_DetectPostForm10K)->ArgsProduct({{0, 1}, {0, 1}});

void BM_DetectPostJson10K(benchmark::State &state)
{
    std::string body = "{\"items\":[";
    for (int i = 0; body.size() < 10200; i++)
        body += std::string(i ? "," : "") + "{\"sku\":\"A-" + std::to_string(i) + "\",\"qty\":" + std::to_string(i % 9) +
                ",\"note\":\"leave it at the door " + std::to_string(i * 31) + "\"}";
    body += "]}";
    post(state, "application/json", body);
}
BENCHMARK(BM_DetectPostJson10K)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
