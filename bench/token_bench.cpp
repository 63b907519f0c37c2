// Token analysis of request values: the tokenizer and the strict and
// non-strict matchers of every group over one value, with a pack of
// realistic size (four groups of 120 tokens, 3000 stamps; generated, see
// libjorvane/tests/token_pack.h).  Each iteration is what an entry costs:
// its stream made, the value read in one window, the stream freed.
// Reports MB/s and ns per value for short query values (20-200 bytes) and
// 10 KB body values.  The "AllMetrics" variants also run what the other
// entry metrics cost over the same bytes: the distance walk, the byte
// templates (eight, with sets and anchors), and three surrounded entry
// scanners stepped and tested every 8 bytes as entry expressions are.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <orvex.h>

#include "core/quiven_bits.h"
#include "metrics/quiven_distance.h"
#include "metrics/quiven_template.h"
#include "token_pack.h"

namespace {

struct Pack {
    quiven_env env{};
    quiven_token_state *state = nullptr;
    Pack()
    {
        quiven_bits_init();
        env.log = jlog_create();
        env.mem = quiven_mem_handle_alloc();
        state = token_pack_load(&env, token_pack_realistic(120, 3000));
    }
    ~Pack()
    {
        quiven_token_state_release(env.mem, state);
        quiven_mem_handle_unref(env.mem);
        jlog_unref(env.log);
    }
};

// The other metrics: a distance table, byte templates and three scanners.
struct Metrics {
    quiven_dist *dist = nullptr;
    quiven_templates *templates = nullptr;
    std::vector<orvex_scanner *> scanners;
    explicit Metrics(const quiven_env *env)
    {
        const uint8_t bad[] = {'\'', '"', ';', '<', '>', '(', ')'}, ignored[] = {' '};
        dist = quiven_dist_alloc(env, ignored, sizeof(ignored), bad, sizeof(bad));
        templates = quiven_template_alloc(env);
        const char *values[] = {"1 'a''b'", "2 [0x30-0x39]", "3 ^'<'", "4 $'>'", "5 ['a','b']'c'",
                                "6 '<''s''c''r'", "7 0x27[' ','o']'r'", "8 '-''-'"};
        quiven_template_init(templates, values, sizeof(values) / sizeof(values[0]), env);
        for (const char *p : {"union\\s+select", "<script", "\\.\\./"}) {
            orvex_lexer *lx = orvex_lexer_create();
            orvex_lexer_set_ci(lx);
            orvex_lexer_assign(lx, p, -1);
            orvex_fsm *fsm = orvex_lexer_parse(lx);
            orvex_lexer_destroy(lx);
            orvex_fsm_surround(fsm);
            scanners.push_back(orvex_fsm_compile(fsm));
            orvex_fsm_destroy(fsm);
        }
    }
    ~Metrics()
    {
        for (orvex_scanner *s : scanners)
            orvex_scanner_destroy(s);
    }
};

Pack &pack()
{
    static Pack p;
    return p;
}

int count_stamps(const quiven_stamp_match *, uint32_t count, uint32_t, quiven_flow *, quiven_entry *)
{
    benchmark::DoNotOptimize(count);
    return 0;
}

// Query values of 20 to 200 bytes: the corpus values and mixes of them.
std::vector<std::string> query_values()
{
    std::vector<std::string> v;
    for (const std::string &s : token_corpus())
        if (s.size() >= 20 && s.size() <= 200)
            v.push_back(s);
    const auto &c = token_corpus();
    for (size_t i = 0; i + 1 < c.size(); i++) {
        std::string m = c[i] + " " + c[i + 1];
        if (m.size() >= 20 && m.size() <= 200)
            v.push_back(m);
    }
    return v;
}

// Body values of 10 KB: mostly benign text with payloads here and there.
std::vector<std::string> body_values()
{
    const auto &c = token_corpus();
    std::vector<std::string> v;
    for (size_t k = 0; k < 4; k++) {
        std::string b;
        for (size_t i = k; b.size() < 10240; i++) {
            b += i % 7 == 0 ? c[i % c.size()] : "lorem ipsum dolor sit amet, consectetur adipiscing elit 2024 ";
            b += ' ';
        }
        b.resize(10240);
        v.push_back(b);
    }
    return v;
}

// One value through the other metrics.
void metrics_run(const Metrics &m, const std::string &v)
{
    quiven_dist_state ds{-1, 0};
    double distance = 0;
    quiven_str s{v.size(), const_cast<char *>(v.data())};
    quiven_buf_piece piece{&s, 1};
    quiven_dist_walk walk{m.dist->classes, &ds, &distance};
    quiven_dist_chunk(nullptr, &piece, &walk);
    quiven_template_state ts{};
    uint32_t mask = 0;
    quiven_template_match(m.templates, &ts, &mask, reinterpret_cast<const uint8_t *>(v.data()), v.size(), true);
    orvex_scanner_state states[3];
    size_t accepted = 0;
    for (size_t k = 0; k < m.scanners.size(); k++) {
        orvex_scanner_init(m.scanners[k], &states[k]);
        orvex_scanner_begin(m.scanners[k], &states[k]);
    }
    for (size_t off = 0; off < v.size(); off += 8) {
        const size_t n = std::min<size_t>(8, v.size() - off);
        for (size_t k = 0; k < m.scanners.size(); k++) {
            orvex_scanner_run(m.scanners[k], &states[k], v.data() + off, n);
            accepted += static_cast<size_t>(orvex_scanner_final(m.scanners[k], &states[k]));
        }
    }
    benchmark::DoNotOptimize(distance);
    benchmark::DoNotOptimize(mask);
    benchmark::DoNotOptimize(accepted);
}

void run(benchmark::State &st, const std::vector<std::string> &values, bool all_metrics = false)
{
    Pack &p = pack();
    static Metrics metrics(&p.env);
    if (p.state == nullptr) {
        st.SkipWithError("the pack did not load");
        return;
    }
    std::vector<quiven_buf_chain> chains(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        quiven_buf_chain_init(&chains[i]);
        quiven_buf_chain_insert(&p.env, &chains[i], values[i].data(), values[i].size(), QUIVEN_BUF_END);
    }
    size_t bytes = 0, n = 0;
    for (auto _ : st) {
        for (size_t i = 0; i < values.size(); i++) {
            quiven_token_stream *s = quiven_token_stream_group_init(&p.env, p.state);
            s_token_entry_process_groups(p.state, s, &chains[i], nullptr, QUIVEN_TOKEN_ENTRY_STAMPS, nullptr,
                                         nullptr, p.env.log, nullptr, count_stamps);
            quiven_token_stream_free(p.env.mem, s);
            if (all_metrics)
                metrics_run(metrics, values[i]);
            bytes += values[i].size();
            n++;
        }
    }
    for (quiven_buf_chain &c : chains)
        quiven_buf_chain_deinit(p.env.mem, &c);
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
    st.SetItemsProcessed(static_cast<int64_t>(n));
    st.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TokenQueryValues(benchmark::State &st)
{
    static const std::vector<std::string> v = query_values();
    run(st, v);
}
BENCHMARK(BM_TokenQueryValues);

void BM_TokenBodyValues(benchmark::State &st)
{
    static const std::vector<std::string> v = body_values();
    run(st, v);
}
BENCHMARK(BM_TokenBodyValues);

void BM_TokenQueryValuesAllMetrics(benchmark::State &st)
{
    static const std::vector<std::string> v = query_values();
    run(st, v, true);
}
BENCHMARK(BM_TokenQueryValuesAllMetrics);

void BM_TokenBodyValuesAllMetrics(benchmark::State &st)
{
    static const std::vector<std::string> v = body_values();
    run(st, v, true);
}
BENCHMARK(BM_TokenBodyValuesAllMetrics);

}  // namespace

BENCHMARK_MAIN();
