// libFuzzer target: libvexa's detectors fed the same input whole (one
// final chunk, where the SQL detector's numeric types take their twins'
// answers) and cut into pieces (every type lexes and parses) must give the
// same answer for every context type, and a context stopped and started
// again must answer as a new one.
//
// Input: byte 0 picks the detector (sqli, pt, bash) in its low bits and
// disables context type (byte 0 >> 2) when that index exists; byte 1 seeds
// the piece lengths (1..16 bytes, from a small generator); the rest is the
// value.  A difference aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

const char *const kDetectors[] = {"sqli", "pt", "bash"};

// The answers of every type of ctx (started) after the input, whole or in
// pieces of 1..16 bytes drawn from seed.
std::vector<int> answers(detect_ctx *ctx, const std::string &in, bool pieces, uint32_t seed)
{
    if (!pieces || in.empty()) {
        detect_add_data(ctx, in.data(), in.size(), 1);
    } else {
        for (size_t at = 0; at < in.size();) {
            seed = seed * 1103515245u + 12345u;
            const size_t n = std::min<size_t>(1 + (seed >> 16) % 16, in.size() - at);
            detect_add_data(ctx, in.data() + at, n, at + n == in.size() ? 1 : 0);
            at += n;
        }
    }
    std::vector<int> out;
    for (uint32_t i = 0; i < detect_ctx_count(ctx); i++)
        out.push_back(detect_has_attack(ctx, i));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = detect_init() == 0;
    if (!ready || size < 2)
        return 0;
    const char *name = kDetectors[(data[0] & 3) % 3];
    const uint32_t off = data[0] >> 2;
    const std::string in(reinterpret_cast<const char *>(data + 2), size - 2);
    detect_ctx *whole = detect_create(name);
    detect_ctx *cut = detect_create(name);
    if (whole == nullptr || cut == nullptr)
        abort();
    detect_ctx_disable(whole, off);  // EINVAL past the last index: all stay on
    detect_ctx_disable(cut, off);
    detect_start(whole);
    detect_start(cut);
    const std::vector<int> a = answers(whole, in, false, 0);
    const std::vector<int> b = answers(cut, in, true, data[1]);
    detect_stop(whole);
    detect_start(whole);
    const std::vector<int> again = answers(whole, in, false, 0);
    detect_destroy(whole);
    detect_destroy(cut);
    if (a != b || a != again) {
        fprintf(stderr, "detect_split_fuzzer: %s answers differ whole / cut / again\n", name);
        abort();
    }
    return 0;
}
