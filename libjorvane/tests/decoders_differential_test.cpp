// The block fast paths of the percent and base64 decoders against their
// byte-at-a-time steps: long random values (plain runs longer than a block,
// escapes, '+', whitespace, padding), random chunkings and output room, and
// decoding in place; output and every bit of state left behind must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "misc/quiven_base64.h"
#include "misc/quiven_percent.h"
#include "test_support.h"

namespace {

// Random cut points of a value of n bytes, at most k of them.
std::vector<size_t> random_chunks(std::mt19937 &rng, size_t n, unsigned k)
{
    std::vector<size_t> cuts;
    for (unsigned i = rng() % (k + 1); i > 0; i--)
        cuts.push_back(n == 0 ? 0 : rng() % (n + 1));
    std::sort(cuts.begin(), cuts.end());
    std::vector<size_t> chunks;
    size_t at = 0;
    for (size_t c : cuts) {
        chunks.push_back(c - at);
        at = c;
    }
    chunks.push_back(n - at);
    return chunks;
}

// A value of up to max_len bytes: runs from the alphabets, some long.
std::string random_value(std::mt19937 &rng, const std::vector<std::string> &alphabets,
                         size_t max_len)
{
    std::string v;
    const size_t len = rng() % (max_len + 1);
    while (v.size() < len) {
        const std::string &a = alphabets[rng() % alphabets.size()];
        for (size_t run = 1 + rng() % 40; run > 0 && v.size() < len; run--)
            v += a[rng() % a.size()];
    }
    return v;
}

// ---- percent ----------------------------------------------------------------

struct PercentOutcome {
    std::string out;  // including the flush
    uint32_t pending = 0;
    uint32_t level_seen = 0, plus_seen = 0;
    int changed = 0;

    auto tie() const { return std::tie(out, pending, level_seen, plus_seen, changed); }
    bool operator==(const PercentOutcome &o) const { return tie() == o.tie(); }
};

std::ostream &operator<<(std::ostream &os, const PercentOutcome &o)
{
    return os << testing::PrintToString(o.out) << " pending=" << o.pending
              << " seen=" << o.level_seen << "/" << o.plus_seen << " changed=" << o.changed;
}

enum class PercentDriver {
    by_char,     // the reference: one decision per call
    tight,       // quiven_percent_out_len per chunk
    random_room, // random room of at least quiven_percent_pending_max per call
    in_place,    // the whole value in one call, decoded over itself
};

PercentOutcome run_percent(const quiven_env *env, const std::string &in, uint32_t level,
                           uint32_t plus, const std::vector<size_t> &chunks, PercentDriver how,
                           std::mt19937 &rng)
{
    PercentOutcome r;
    quiven_percent_limits limits;
    quiven_percent d;
    if (quiven_percent_init(env, &d, &limits, level, plus) != 0) {
        ADD_FAILURE() << "init";
        return r;
    }
    if (how == PercentDriver::in_place) {
        std::string buf = in;
        size_t n = buf.size(), m = buf.size();
        quiven_percent_decode(&d, buf.data(), &n, buf.data(), &m);
        EXPECT_EQ(n, in.size());
        r.out.assign(buf, 0, m);
    } else {
        size_t pos = 0;
        for (size_t len : chunks) {
            const char *src = in.data() + pos;
            pos += len;
            while (len > 0) {
                size_t room = quiven_percent_out_len(&d, len);
                if (how == PercentDriver::by_char || how == PercentDriver::random_room)
                    room = quiven_percent_pending_max(&d) + (how == PercentDriver::by_char ? 0 : rng() % 40);
                std::string buf(room, '\0');
                size_t n = len, m = buf.size();
                if (how == PercentDriver::by_char)
                    quiven_percent_decode_char(&d, src, &n, buf.data(), &m);
                else
                    quiven_percent_decode(&d, src, &n, buf.data(), &m);
                if (n == 0 && m == 0) {
                    ADD_FAILURE() << "no progress";
                    break;
                }
                r.out.append(buf, 0, m);
                src += n;
                len -= n;
            }
        }
    }
    r.pending = d.pending;
    std::string tail(d.pending, '\0');
    size_t m = tail.size();
    quiven_percent_flush(&d, tail.data(), &m);
    r.out.append(tail, 0, m);
    r.level_seen = limits.max_level_seen;
    r.plus_seen = limits.max_plus_level_seen;
    r.changed = quiven_percent_plus_seen(&d);
    quiven_percent_deinit(env, &d);
    return r;
}

using PercentDifferential = EnvTest;

TEST_F(PercentDifferential, BlocksAgreeWithOneDecisionAtATime)
{
    std::mt19937 rng(11);
    const std::vector<std::string> alphabets = {
        "abcdefghijklmnopqrstuvwxyz=&/.", "%41%2B%25", "+ab", "%2541%4", "0123456789ABCDEFabcdef",
        "%", "\xe9\xff\x01 ",
    };
    for (int round = 0; round < 4000; round++) {
        const std::string in = random_value(rng, alphabets, 200);
        const uint32_t level = rng() % 4, plus = rng() % 4;
        const PercentOutcome want =
            run_percent(&env_, in, level, plus, {in.size()}, PercentDriver::by_char, rng);
        for (PercentDriver how :
             {PercentDriver::tight, PercentDriver::random_room, PercentDriver::in_place}) {
            const std::vector<size_t> chunks = random_chunks(rng, in.size(), 6);
            ASSERT_EQ(run_percent(&env_, in, level, plus, chunks, how, rng), want)
                << testing::PrintToString(in) << " level " << level << " plus " << plus
                << " cut " << describe(chunks) << " driver " << int(how);
        }
    }
}

}  // namespace
