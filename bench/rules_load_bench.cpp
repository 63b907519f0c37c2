// Loading the rule files: the custom ruleset's container (stamps, deep
// nesting with ids and references) and the quiven.db text table.  The rule
// types built elsewhere get the tests' stand-in onload, so the figures are
// those of the container itself.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "core/quiven_heap.h"
#include "main/quiven_lib.h"
#include "qvdb/quiven_db.h"
#include "ts_stand_ins.h"
#include "ts_writer.h"
#include "tsdb/ts_file.h"

namespace {

using namespace tsw;

// One rule set whose POST part disables n stamps, given in ascending or
// descending order.
std::string stamps_file(int n, bool descending)
{
    std::vector<Val> list;
    for (int k = 0; k < n; k++)
        list.push_back(u(static_cast<uint64_t>(descending ? n - k : k) * 2));
    Val lom = lom7();
    lom.obj[2].val = obj({{"DISABLED_STAMPS", obj({{"STAMPS_LIST", arr(list)}})}});
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    return rs.file();
}

// A chain of n nested parts, each with an id; each part's types also hold
// a reference to the part two levels further in.
std::string chain_file(int n)
{
    Val inner = obj({});
    for (int k = n; k > 0; k--) {
        Val types = obj({});
        types.obj.push_back({"URLENC", std::move(inner)});
        types.obj.push_back({"COOKIE", k + 2 <= n ? ref(static_cast<uint64_t>(k + 2)) : obj({})});
        Val def = obj({});
        def.obj.push_back({"LOMENTRY_TYPES", std::move(types)});
        Val part = obj({});
        part.obj.push_back({"NAME_DEF", std::move(def)});
        inner = with_id(static_cast<uint64_t>(k), std::move(part));
    }
    Val lom = lom7();
    lom.obj[0].val = inner;
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    return rs.file();
}

void load(benchmark::State &state, const std::string &file)
{
    (void)quiven_lib_default_mem();
    ts_onload_fn saved[TS_OBJTYPES];
    stand_ins_install(saved);
    jlog *log = jlog_create();
    quiven_mem_handle *mem = quiven_mem_handle_alloc();
    for (auto _ : state) {
        quiven_heap *heap = quiven_heap_create(0, log);
        struct stat st {};
        g_slots.clear();
        const int64_t root = quiven_ts_root_alloc(heap, &st, log);
        quiven_ts_load_params p{};
        p.menv = quiven_module_env{{log, mem}, heap};
        if (quiven_ts_load_file(nullptr, nullptr, file.data(), file.size(), root, &p, log) != 0)
            state.SkipWithError("load failed");
        quiven_heap_unref(heap, log);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    stand_ins_remove(saved);
    quiven_mem_handle_unref(mem);
    jlog_unref(log);
}

void BM_TsStampsAscending(benchmark::State &state)
{
    load(state, stamps_file(static_cast<int>(state.range(0)), false));
}
void BM_TsStampsDescending(benchmark::State &state)
{
    load(state, stamps_file(static_cast<int>(state.range(0)), true));
}
void BM_TsNestedChainWithRefs(benchmark::State &state)
{
    load(state, chain_file(static_cast<int>(state.range(0))));
}

void BM_DbText(benchmark::State &state)
{
    std::string text;
    for (int64_t k = 0; k < state.range(0); k++)
        text += "HEUR_TOKEN_GROUP " + std::to_string(k % 70) + " token value " + std::to_string(k) + "\r\n";
    const std::string file = with_header(1, 2, 1, text);
    jlog *log = jlog_create();
    quiven_mem_handle *mem = quiven_mem_handle_alloc();
    const quiven_env env{log, mem};
    for (auto _ : state) {
        quiven_db_ctx *ctx = quiven_db_load_file(&env, file.data(), file.size(), 1 << 3);
        if (ctx == nullptr)
            state.SkipWithError("load failed");
        const quiven_module_env menv{env, nullptr};
        quiven_db_free(&menv, ctx);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    quiven_mem_handle_unref(mem);
    jlog_unref(log);
}

BENCHMARK(BM_TsStampsAscending)->Arg(1000)->Arg(100000);
BENCHMARK(BM_TsStampsDescending)->Arg(1000)->Arg(100000);
BENCHMARK(BM_TsNestedChainWithRefs)->Arg(100)->Arg(2000);
BENCHMARK(BM_DbText)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
