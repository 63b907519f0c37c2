// Throughput of the GraphQL parser on a 10 KB API query (60 aliased
// fields with arguments of every kind, nested selections, fragments,
// directives), given whole or in 1 KB chunks with a run after each; and
// the lexer and grammar alone on the same text, with callbacks that do
// nothing.  Each parser iteration is one
// flow: the parser on a fresh entry, the pieces, the runs, the flow freed.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target gql_bench && build/bench/bench/gql_bench

#include <benchmark/benchmark.h>

#include <string>

#include "main/parsers/gql_lexer.h"
#include "parser_run.h"

namespace {

constexpr size_t kFields = 60;

std::string api_query()
{
    std::string q = "query Orders($first: Int = 20, $after: String, $f: [Filter!]) @cached(ttl: 60) {\n";
    for (size_t i = 0; i < kFields; i++) {
        const std::string n = std::to_string(i);
        q += "  o" + n + ": orders(first: $first, after: \"cursor-" + n +
             "\", filter: {status: SHIPPED, tags: [\"a\", \"b\\u00e9\"], min: " + n +
             ".5e1}) @include(if: true) {\n    id total\n    customer { name email }\n"
             "    ...LineFields\n  }\n";
    }
    q += "}\nfragment LineFields on Order { lines { sku qty price(currency: EUR) } }\n";
    return q;
}

void BM_GqlParser(benchmark::State &state)
{
    static jv_test::parser_handle_ref h({"gql"});
    static const std::string query = api_query();
    const size_t chunk = size_t(state.range(0));
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, QUIVEN_PT_GQL, nullptr) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        if (jv_test::feed_chunks(flow, e, query, chunk) != QUIVEN_RC_OK) {
            state.SkipWithError("the query did not parse");
            break;
        }
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(query.size()));
    state.counters["bytes"] = double(query.size());
}

// The floor: the lexer and the grammar with callbacks that do nothing.
int none0(void *)
{
    return 0;
}
int none1(void *, quiven_gql_str)
{
    return 0;
}
int none2(void *, quiven_gql_str, quiven_gql_str)
{
    return 0;
}

void BM_GqlGrammarAlone(benchmark::State &state)
{
    static const std::string query = api_query();
    static const quiven_gql_callbacks cb = {
        [](void *, uint32_t, quiven_gql_str) { return 0; }, none0, none0, none2, none0, none0, none1,
        [](void *, quiven_gql_str, uint32_t) { return 0; }, none0, none0, none0, none0, none1, none0,
        none0, none1, none1, none1, none1, none0, none0, none2,
    };
    quiven_env env{jlog_create(), quiven_mem_handle_alloc()};
    for (auto _ : state) {
        quiven_gql_core_ctx ctx{&env, nullptr, &cb, 0, nullptr};
        quiven_gql_lexer *lx = quiven_gql_lexer_create(&env, quiven_gql_push_parse, &ctx);
        benchmark::DoNotOptimize(quiven_gql_lex(lx, query.data(), query.size(), true));
        quiven_gql_lexer_destroy(&env, lx);
    }
    quiven_mem_handle_unref(env.mem);
    jlog_unref(env.log);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(query.size()));
}

}  // namespace

BENCHMARK(BM_GqlParser)->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlGrammarAlone)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
