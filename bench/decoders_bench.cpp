// Throughput of the base64 and percent decoders (bytes_per_second of the
// encoded input), fed in 4 KiB chunks with the output room their callers
// give: typical input, and worst cases where every byte takes the slow
// path (every byte escaped, nested escapes, whitespace between base64
// characters).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target decoders_bench && build/bench/bench/decoders_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/quiven_memory.h"
#include "misc/quiven_base64.h"
#include "misc/quiven_percent.h"

namespace {

constexpr size_t kInput = 1 << 20;
constexpr size_t kChunk = 4096;

std::string random_bytes(size_t n)
{
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

std::string base64(const std::string &in, size_t wrap, const char *sep)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    auto put = [&](char c) {
        out += c;
        if (wrap != 0 && ++col == wrap) {
            out += sep;
            col = 0;
        }
    };
    for (size_t i = 0; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 |
                           uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            put(kAlphabet[(v >> k) & 63]);
    }
    return out;
}

void run_base64(benchmark::State &state, const std::string &in)
{
    std::vector<char> out((kChunk / 4 + 1) * 3);  // quiven_b64_decoded_len of a chunk
    for (auto _ : state) {
        quiven_b64_decoder d;
        quiven_b64_decoder_init(&d, 0);
        for (size_t pos = 0; pos < in.size(); pos += kChunk) {
            size_t n = std::min(kChunk, in.size() - pos);
            size_t m = quiven_b64_decoded_len(&d, n);
            if (m == 0)
                break;
            if (quiven_b64_decode(&d, in.data() + pos, &n, out.data(), &m) != 0)
                state.SkipWithError("not base64");
            benchmark::DoNotOptimize(out.data());
        }
        size_t m;
        quiven_b64_decode_final(&d, nullptr, &m);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Base64Plain(benchmark::State &state)
{
    run_base64(state, base64(random_bytes(kInput), 0, ""));
}
void BM_Base64Wrapped(benchmark::State &state)
{
    run_base64(state, base64(random_bytes(kInput), 76, "\r\n"));
}
// worst case: a space after every character
void BM_Base64Spaced(benchmark::State &state)
{
    run_base64(state, base64(random_bytes(kInput / 2), 1, " "));
}

void run_percent(benchmark::State &state, const std::string &in, uint32_t max_level)
{
    quiven_env env{jlog_create(), quiven_mem_handle_alloc()};
    std::vector<char> out(kChunk + 2 * (max_level + 1) + 1);
    for (auto _ : state) {
        quiven_percent_limits limits;
        quiven_percent d;
        quiven_percent_init(&env, &d, &limits, max_level, 1);
        for (size_t pos = 0; pos < in.size(); pos += kChunk) {
            size_t n = std::min(kChunk, in.size() - pos);
            size_t m = quiven_percent_out_len(&d, n);
            quiven_percent_decode(&d, in.data() + pos, &n, out.data(), &m);
            benchmark::DoNotOptimize(out.data());
        }
        size_t m = out.size();
        quiven_percent_flush(&d, out.data(), &m);
        quiven_percent_deinit(&env, &d);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    quiven_mem_handle_unref(env.mem);
    jlog_unref(env.log);
}

// text without escapes: words, digits and separators, '+' for spaces
void BM_PercentPlain(benchmark::State &state)
{
    std::mt19937 gen(3);
    std::string in;
    static const char kText[] = "abcdefghijklmnopqrstuvwxyz0123456789-_.~/=&";
    while (in.size() < kInput) {
        in += kText[gen() % (sizeof(kText) - 1)];
        if (gen() % 32 == 0)
            in += '+';
    }
    run_percent(state, in, 1);
}

// typical: a form body of words, '+' for spaces and an escape here and there
void BM_PercentTypical(benchmark::State &state)
{
    std::mt19937 gen(7);
    std::string in;
    static const char *const kWords[] = {"name", "value", "search", "id", "page", "x",
                                         "%C3%A9t%C3%A9", "a%2Fb", "%22q%22", "query+text"};
    while (in.size() < kInput) {
        in += kWords[gen() % 10];
        in += gen() % 3 == 0 ? "&" : (gen() % 2 ? "=" : "+");
    }
    run_percent(state, in, 1);
}

// Random bytes, each written as prefix + two hex digits.
std::string escaped(const char *prefix, size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string in;
    for (unsigned char c : random_bytes(n)) {
        in += prefix;
        in += kHex[c >> 4];
        in += kHex[c & 15];
    }
    return in;
}

// worst case: every byte escaped
void BM_PercentAllEscaped(benchmark::State &state)
{
    run_percent(state, escaped("%", kInput / 3), 1);
}

// worst case: every byte escaped twice, decoded through two levels
void BM_PercentNested(benchmark::State &state)
{
    run_percent(state, escaped("%25", kInput / 5), 2);
}

}  // namespace

BENCHMARK(BM_Base64Plain);
BENCHMARK(BM_Base64Wrapped);
BENCHMARK(BM_Base64Spaced);
BENCHMARK(BM_PercentPlain);
BENCHMARK(BM_PercentTypical);
BENCHMARK(BM_PercentAllEscaped);
BENCHMARK(BM_PercentNested);

BENCHMARK_MAIN();
