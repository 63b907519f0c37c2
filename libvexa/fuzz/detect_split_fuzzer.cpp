// libFuzzer target: libvexa's detectors fed the same input whole (one
// final chunk, where the SQL detector's numeric types take their twins'
// answers), cut into pieces, and whole again with a finish callback set
// (which turns the SQL detector's shortcuts off: every type lexes and
// parses every token) must give the same answer for every context type,
// and a context stopped and started again must answer as a new one; an
// input the detector's scan calls quiet must find no attack in any type.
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

int keep_going(detect_ctx *, uint32_t, uint32_t, void *) { return 0; }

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
    detect_ctx *full = detect_create(name);
    if (whole == nullptr || cut == nullptr || full == nullptr)
        abort();
    full->finish_cb = keep_going;
    for (detect_ctx *c : {whole, cut, full}) {
        detect_ctx_disable(c, off);  // EINVAL past the last index: all stay on
        detect_start(c);
    }
    const std::vector<int> a = answers(whole, in, false, 0);
    const std::vector<int> b = answers(cut, in, true, data[1]);
    const std::vector<int> f = answers(full, in, false, 0);
    detect_stop(whole);
    detect_start(whole);
    const std::vector<int> again = answers(whole, in, false, 0);
    const bool quiet = detect_input_is_quiet(whole, in.data(), in.size()) == 1;
    for (detect_ctx *c : {whole, cut, full})
        detect_destroy(c);
    if (quiet && std::find(a.begin(), a.end(), 1) != a.end()) {
        fprintf(stderr, "detect_split_fuzzer: %s reports on an input its scan calls quiet\n", name);
        abort();
    }
    if (a != b || a != again || a != f) {
        fprintf(stderr, "detect_split_fuzzer: %s answers differ whole / cut / again / full\n", name);
        abort();
    }
    return 0;
}
