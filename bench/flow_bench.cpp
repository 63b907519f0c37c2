// The per-request cost of the flow engine's data model: a flow with its
// request, the URI parts and twenty headers (repeated and bracketed names
// among them), finalised and freed; and grouped attacks found down a
// decoding chain, which end as one group whose sorted vecs only append.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"

namespace {

// The caller owns the returned handle and releases it before the log, which the release call still
// takes as an argument.
quiven_handle *bench_handle(jlog *log)
{
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    // The mask has to be in the configuration before the handle is allocated from it.
    config_read_string(quiven_conf_obj(conf), "modules_mask = [\"none\"];");
    quiven_handle *h = quiven_handle_alloc(conf, 0, log);
    quiven_conf_free(conf);
    return h;
}

void BM_FlowRequestHeaders(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log);
    std::vector<std::pair<std::string, std::string>> headers;
    // The test for 5 comes first, so 0, 5, 10 and 15 become X-Forwarded-For, 7 and 14 become
    // "p[a][]", and the other fourteen names are distinct.
    for (int i = 0; i < 20; i++)
        headers.emplace_back(i % 5 == 0 ? "X-Forwarded-For" : i % 7 == 0 ? "p[a][]" : "Header-" + std::to_string(i),
                             std::string(40, static_cast<char>('a' + i)));
    const std::string uri = "/api/v1/items?id=42&name=test";
    for (auto _ : state) {
        quiven_flow *f = quiven_flow_alloc(h, 0, log);
        quiven_http_req *q = quiven_http_req_alloc(f);
        // Parts 0, 1 and 2 each receive the whole URI text as one buffer that is also their last.
        for (uint32_t p = 0; p < 3; p++)
            quiven_entry_buf_add(f, quiven_http_entry_prepare(q, p), uri.data(), uri.size(),
                                 QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST);
        for (size_t i = 0; i < headers.size(); i++) {
            // These only point into the headers vector, which outlives every flow.
            quiven_str n{headers[i].first.size(), headers[i].first.data()};
            quiven_str v{headers[i].second.size(), headers[i].second.data()};
            // The final argument is true for the twentieth header alone, marking the end of the
            // list.
            quiven_http_add_pending_header(q, &n, &v, i + 1 == headers.size());
        }
        quiven_http_req_finalize_ext(q);
        benchmark::DoNotOptimize(quiven_flow_mem_allocated_max(f));
        // Freeing is left inside the timed region, so each iteration covers the flow's whole life.
        quiven_flow_free(f);
    }
    state.SetItemsProcessed(state.iterations());
    quiven_handle_unref(h, log);
    jlog_unref(log);
}
BENCHMARK(BM_FlowRequestHeaders);

void BM_GattackChain(benchmark::State &state)
{
    jlog *log = jlog_create();
    quiven_handle *h = bench_handle(log);
    const auto depth = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Building the chain is not timed; only the attack loop further down is.
        state.PauseTiming();
        quiven_flow *f = quiven_flow_alloc(h, 0, log);
        quiven_http_req *q = quiven_http_req_alloc(f);
        // The body entry is the head. Each turn hangs a base64 subentry from the last entry and
        // appends the new value entry, which becomes the next parent, so depth 4 gives five
        // entries.
        std::vector<quiven_entry *> chain{quiven_http_entry_prepare(q, QUIVEN_PART_BODY)};
        for (int i = 0; i < depth; i++) {
            quiven_subentry *s = quiven_parser_subentry_alloc(f, QUIVEN_PT_BASE64, QUIVEN_SUB_OPEN);
            quiven_subentry_store_get(&f->env, s, QUIVEN_STORE_HASHMAP, 1);
            quiven_entry_subentry_add(f, chain.back(), s);
            quiven_store_key k;
            quiven_store_key_set_str(&k, "", 0);
            quiven_entry_store *store = nullptr;
            quiven_subentry_entry_store_get(s, &k, f, &store, QUIVEN_ESG_NO_QUEUE);
            quiven_entry *e = quiven_entry_alloc(f);
            quiven_entry_store_add(&f->env, store, QUIVEN_KIND_VALUE, e);
            chain.push_back(e);
        }
        state.ResumeTiming();
        // One item with one id is added to every entry, from the body inwards.
        quiven_gattack_item it{};
        it.id = 1;
        for (quiven_entry *e : chain)
            quiven_gattack_entry_add_attack(f, e, &it, QUIVEN_ATTACK_SQLI, false, QUIVEN_GA_STAMP);
        benchmark::DoNotOptimize(f->groups.length);
        state.PauseTiming();
        quiven_flow_free(f);
        state.ResumeTiming();
    }
    // One add is made per entry, so Arg(64) counts 65 items per iteration.
    state.SetItemsProcessed(state.iterations() * (depth + 1));
    quiven_handle_unref(h, log);
    jlog_unref(log);
}
BENCHMARK(BM_GattackChain)->Arg(4)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
