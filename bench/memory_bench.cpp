// Flow-like allocation through memory handles: many small blocks, charged to
// two checkers, on the process allocator and on the private heap.

#include <benchmark/benchmark.h>

#include <vector>

#include "core/quiven_buffer.h"
#include "core/quiven_memory.h"

namespace {

struct BenchEnv {
    quiven_mem_checker handle_checker{0, 0, QUIVEN_MEM_NO_LIMIT};
    quiven_mem_checker flow_checker{0, 0, QUIVEN_MEM_NO_LIMIT};
    quiven_env env{};

    explicit BenchEnv(bool private_heap)
    {
        env.log = jlog_create();
        env.mem = private_heap ? quiven_mem_handle_alloc_with_allocator() : quiven_mem_handle_alloc();
        quiven_mem_add_checker(&env, &handle_checker);
        quiven_mem_add_checker(&env, &flow_checker);
    }
    ~BenchEnv()
    {
        quiven_mem_handle_unref(env.mem);
        jlog_unref(env.log);
    }
};

// One "flow": 512 blocks of 16 to 528 bytes, a few grown, all freed.
void BM_FlowBlocks(benchmark::State &state)
{
    BenchEnv b(state.range(0) != 0);
    std::vector<void *> blocks(512);
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); i++)
            blocks[i] = quiven_mem_malloc(&b.env, 16 + (i * 37) % 512);
        for (size_t i = 0; i < blocks.size(); i += 8)
            blocks[i] = quiven_mem_realloc(&b.env, blocks[i], 1024);
        for (void *p : blocks)
            quiven_mem_free(b.env.mem, p);
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_FlowBlocks)->Arg(0)->Arg(1)->ArgName("private_heap");

// A request body arriving in 1,000 borrowed pieces of 300 bytes.
void BM_BufChainGather(benchmark::State &state)
{
    BenchEnv b(true);
    std::vector<char> body(300 * 1000 * 2, 'x');
    for (auto _ : state) {
        quiven_buf_chain chain;
        quiven_buf_chain_init(&chain);
        for (size_t i = 0; i < 1000; i++)
            quiven_buf_chain_add_grow(&b.env, &chain, body.data() + i * 600, 300, 0);
        benchmark::DoNotOptimize(chain.total);
        quiven_buf_chain_deinit(b.env.mem, &chain);
    }
    state.SetBytesProcessed(state.iterations() * 300 * 1000);
}
BENCHMARK(BM_BufChainGather);

// A 1 MiB body copied in 64 KiB pieces: one chunk growing by doubling.
void BM_BufChainLargeCopy(benchmark::State &state)
{
    BenchEnv b(state.range(0) != 0);
    std::vector<char> piece(65536, 'y');
    for (auto _ : state) {
        quiven_buf_chain chain;
        quiven_buf_chain_init(&chain);
        for (size_t i = 0; i < 16; i++)
            quiven_buf_chain_add_grow(&b.env, &chain, piece.data(), piece.size(), QUIVEN_BUF_COPY);
        benchmark::DoNotOptimize(chain.total);
        quiven_buf_chain_deinit(b.env.mem, &chain);
    }
    state.SetBytesProcessed(state.iterations() * 65536 * 16);
}
BENCHMARK(BM_BufChainLargeCopy)->Arg(0)->Arg(1)->ArgName("private_heap");

}  // namespace

BENCHMARK_MAIN();
