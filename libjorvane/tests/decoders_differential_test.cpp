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
    // escapes whole, nested ones among them, so that both levels of the
    // fast path meet every outcome
    static const char *const kTokens[] = {"%25", "%2B", "%41", "%4", "2B", "41", "25", "+",
                                          "%", "z", "plain-text-run-", "%252B", "%2525", "%2541"};
    for (int round = 0; round < 6000; round++) {
        std::string in;
        if (round % 2 == 0) {
            in = random_value(rng, alphabets, 200);
        } else {
            for (size_t k = rng() % 60; k > 0; k--)
                in += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
        }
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

// ---- base64 -----------------------------------------------------------------

struct Base64Outcome {
    std::string out;
    int rc = 0;           // of the call that failed, else 0
    size_t consumed = 0;  // bytes taken before a failure or a NUL
    int final_rc = 0;
    uint16_t flags = 0;
    uint8_t pad = 0, shape = 0, carry = 0;
    uint64_t count = 0;

    auto tie() const
    {
        return std::tie(out, rc, consumed, final_rc, flags, pad, shape, carry, count);
    }
    bool operator==(const Base64Outcome &o) const { return tie() == o.tie(); }
};

std::ostream &operator<<(std::ostream &os, const Base64Outcome &o)
{
    return os << testing::PrintToString(o.out) << " rc=" << o.rc << " consumed=" << o.consumed
              << " final=" << o.final_rc << " flags=0x" << std::hex << o.flags << " pad=0x"
              << int(o.pad) << " shape=" << int(o.shape) << " carry=0x" << int(o.carry)
              << std::dec << " count=" << o.count;
}

enum class Base64Driver {
    by_byte,      // the reference: one input byte per call, no block or quantum path
    tight,        // quiven_b64_decoded_len per chunk
    random_room,  // 1 to 40 bytes of room per call
    in_place,     // the first call decodes the value over itself
};

Base64Outcome run_base64(const std::string &in, const std::vector<size_t> &chunks,
                         Base64Driver how, std::mt19937 &rng)
{
    Base64Outcome r;
    quiven_b64_decoder d;
    quiven_b64_decoder_init(&d, 0);
    std::string buf_in = in;  // decoded over itself by the in-place driver
    size_t pos = 0;
    bool stopped = false;  // a call failed
    bool first = true;
    for (size_t len : chunks) {
        if (how == Base64Driver::by_byte && len > 1) {
            // split further: one byte per call
            std::vector<size_t> ones(len, 1);
            for (size_t k = 0; k < ones.size() && !stopped; k++) {
                size_t n = 1;
                char out[3];
                size_t m = sizeof(out);
                const bool ended = d.flags & QUIVEN_B64_NUL;
                r.rc = quiven_b64_decode(&d, buf_in.data() + pos, &n, out, &m);
                r.out.append(out, m);
                if (!ended)
                    r.consumed += n;
                stopped = r.rc != 0;
                pos += 1;
            }
            if (stopped)
                break;
            continue;
        }
        size_t left = len;
        const char *src = buf_in.data() + pos;
        pos += len;
        while (left > 0 && !stopped) {
            const bool ended = d.flags & QUIVEN_B64_NUL;
            size_t n = left, m;
            std::string out;
            if (how == Base64Driver::in_place && first) {
                m = left;
                r.rc = quiven_b64_decode(&d, src, &n, const_cast<char *>(src), &m);
                out.assign(src, m);
            } else {
                m = how == Base64Driver::random_room ? 1 + rng() % 40 : quiven_b64_decoded_len(&d, left);
                if (m == 0)
                    m = left;
                out.assign(m, '\0');
                r.rc = quiven_b64_decode(&d, src, &n, out.data(), &m);
                out.resize(m);
            }
            first = false;
            r.out += out;
            if (!ended)
                r.consumed += n;  // a finished decoder swallows what follows
            stopped = r.rc != 0;
            if (ended || (d.flags & QUIVEN_B64_NUL))
                break;  // the rest of the chunk is swallowed
            if (n == 0 && m == 0 && !stopped) {
                ADD_FAILURE() << "no progress";
                stopped = true;
            }
            src += n;
            left -= n;
        }
        if (stopped)
            break;
    }
    if (!stopped) {
        size_t m = 0;
        r.final_rc = quiven_b64_decode_final(&d, nullptr, &m);
    }
    r.flags = d.flags;
    r.pad = d.pad;
    r.shape = d.shape;
    r.carry = d.carry;
    r.count = d.count;
    return r;
}

TEST(Base64Differential, BlocksAgreeWithOneByteAtATime)
{
    std::mt19937 rng(13);
    const std::vector<std::string> alphabets = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "abcdefghijklmnopqrstuvwxyz",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
        "abcXYZ019+/-_",
        " \r\n\t",
        "=",
        std::string("\0!*\xff", 4),
    };
    // mostly the first four alphabets: values that are base64 for long runs
    const std::vector<std::string> common(alphabets.begin(), alphabets.begin() + 4);
    for (int round = 0; round < 6000; round++) {
        const bool clean = round % 3 != 0;
        const std::string in = random_value(rng, clean ? common : alphabets, 160);
        const Base64Outcome want = run_base64(in, {in.size()}, Base64Driver::by_byte, rng);
        for (Base64Driver how :
             {Base64Driver::tight, Base64Driver::random_room, Base64Driver::in_place}) {
            const std::vector<size_t> chunks = random_chunks(rng, in.size(), 5);
            ASSERT_EQ(run_base64(in, chunks, how, rng), want)
                << testing::PrintToString(in) << " cut " << describe(chunks) << " driver "
                << int(how);
        }
    }
}

}  // namespace
