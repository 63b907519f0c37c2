// Random and mutated frame streams in random splits.
//
// Each case builds a stream of websocket frames (fragmented, masked,
// compressed, control frames between, odd length encodings) or of
// length-prefixed messages, mutates it or replaces it by noise, and reads
// it once in one piece and twice in random pieces over random iovec
// splits.  The three reads must agree on the messages and on the result,
// and an unmutated stream must give the messages it was built from; no
// message may pass the limit, and the bytes the connection holds must stay
// within the limit plus the fixed inflate state, whatever the input.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tws_test_util.h"

namespace {

using namespace tws_test;

// What the generator put into a stream, in order.
struct Sent {
    uint8_t opcode;
    bool control;
    bool bad;  // a control frame the reader must refuse
    std::string bytes;
};

struct Case {
    uint32_t kind = TWS_KIND_WEBSOCKET;
    int64_t limit = -1;
    uint32_t ignore = 0;
    uint32_t flags = 0;
    bool deflate = false;
    int direction = 1;
    int callback_ret = 0;   // what the callback returns from message ret_from on
    size_t ret_from = 0;
    std::string stream;
    bool mutated = true;
    std::vector<Sent> sent;
};

struct Outcome {
    int rc;
    std::vector<Msg> msgs;
};

std::string random_payload(std::mt19937 &rng)
{
    size_t n;
    switch (rng() % 25) {
    case 0: case 1: case 2: n = 0; break;
    case 3: case 4: n = 126 + rng() % 300; break;
    case 5: n = 60000 + rng() % 12000; break;
    default: n = rng() % 130; break;
    }
    std::string s(n, '\0');
    // Runs of few letters: compressible, yet not trivially so.
    for (size_t i = 0; i < n;) {
        char c = static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + rng() % 6);
        for (size_t k = 1 + rng() % 12; k > 0 && i < n; k--)
            s[i++] = c;
    }
    return s;
}

std::string ws_stream(std::mt19937 &rng, bool deflate, std::vector<Sent> &sent)
{
    Deflater d;
    std::string out;
    const int messages = 1 + static_cast<int>(rng() % 8);
    for (int m = 0; m < messages; m++) {
        if (rng() % 4 == 0) {
            Frame f;
            f.opcode = static_cast<uint8_t>(8 + rng() % 3);
            f.payload = random_payload(rng).substr(0, rng() % 140);  // sometimes too long
            f.fin = rng() % 16 != 0;
            f.mask = rng() % 2;
            f.key = rng();
            out += ws_frame(f);
            sent.push_back({f.opcode, true, !f.fin || f.payload.size() > 125, f.payload});
            continue;
        }
        const bool compressed = deflate && rng() % 2;
        const std::string plain = random_payload(rng);
        const uint8_t opcode = static_cast<uint8_t>(1 + rng() % 2);
        std::string body = compressed ? d.compress(plain) : plain;
        const size_t frames = 1 + rng() % 4;
        size_t at = 0;
        for (size_t i = 0; i < frames; i++) {
            Frame f;
            const size_t n = i + 1 == frames ? body.size() - at : rng() % (body.size() - at + 1);
            f.payload = body.substr(at, n);
            at += n;
            f.opcode = i == 0 ? opcode : uint8_t{kCont};
            f.fin = i + 1 == frames;
            f.rsv = i == 0 && compressed ? 0x40 : 0;
            if (rng() % 32 == 0)  // RSV2 and RSV3 are not checked
                f.rsv |= static_cast<uint8_t>(rng() & 0x30);
            f.mask = rng() % 3 != 0;
            f.key = rng() % 8 == 0 ? 0 : rng();
            const int forms[] = {0, 0, 0, 16, 64};
            f.length_form = forms[rng() % 5];
            if (f.length_form == 16 && n > 65535)
                f.length_form = 64;
            out += ws_frame(f);
            if (rng() % 5 == 0 && !f.fin) {
                out += ws_frame(kPing, "between", true, rng() % 2);
                sent.push_back({kPing, true, false, "between"});
            }
        }
        sent.push_back({opcode, false, false, plain});
    }
    return out;
}

std::string lp_stream(std::mt19937 &rng, std::vector<Sent> &sent)
{
    std::string out;
    for (int m = 1 + static_cast<int>(rng() % 8); m > 0; m--) {
        const std::string payload = random_payload(rng);
        out += lp_message(payload, static_cast<uint8_t>(rng() % 2));
        sent.push_back({0, false, false, payload});
    }
    return out;
}

void mutate(std::mt19937 &rng, std::string &s)
{
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; k--) {
        if (s.empty())
            s.push_back(static_cast<char>(rng()));
        const size_t at = rng() % s.size();
        switch (rng() % 6) {
        case 0: s[at] ^= static_cast<char>(1u << (rng() % 8)); break;
        case 1: s[at] = static_cast<char>(rng()); break;
        case 2: s.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        case 3: s.erase(at, 1 + rng() % 16); break;
        case 4: s.insert(at, s.substr(at, 1 + rng() % 32)); break;
        default: s.resize(at); break;
        }
    }
}

Case make_case(std::mt19937 &rng)
{
    Case c;
    c.kind = rng() % 4 == 0 ? TWS_KIND_LENGTH_PREFIXED : TWS_KIND_WEBSOCKET;
    const int64_t limits[] = {-1, 0, 1, 7, 100, 1000, 4096, 65536, 100000};
    c.limit = limits[rng() % 9];
    c.ignore = rng() % 3 == 0 ? rng() % 4 : 0;
    c.flags = rng() % 2 ? TWS_FLAG_UNMASK_IN_PLACE : 0;
    c.deflate = c.kind == TWS_KIND_WEBSOCKET && rng() % 2;
    c.direction = static_cast<int>(rng() % 2);
    if (rng() % 8 == 0) {
        c.callback_ret = 13;
        c.ret_from = rng() % 4;
    }
    const uint32_t shape = rng() % 10;
    if (shape == 0) {
        c.stream.resize(rng() % 2000);
        for (char &ch : c.stream)
            ch = static_cast<char>(rng());
    } else {
        c.stream = c.kind == TWS_KIND_LENGTH_PREFIXED ? lp_stream(rng, c.sent)
                                                      : ws_stream(rng, c.deflate, c.sent);
        c.mutated = shape < 7;
        if (c.mutated)
            mutate(rng, c.stream);
    }
    return c;
}

// What reading an unmutated stream must give.
Outcome expected(const Case &c)
{
    Outcome out{0, {}};
    for (const Sent &m : c.sent) {
        if (m.bad) {
            out.rc = EINVAL;
            break;
        }
        if (c.ignore & (m.control ? TWS_IGNORE_CONTROL : TWS_IGNORE_DATA))
            continue;
        std::string bytes = m.bytes;
        if (!m.control && c.limit >= 0 && bytes.size() > static_cast<size_t>(c.limit))
            bytes.resize(static_cast<size_t>(c.limit));
        out.msgs.push_back({c.direction, m.opcode, bytes});
        if (c.callback_ret != 0 && out.msgs.size() > c.ret_from) {
            out.rc = c.callback_ret;
            break;
        }
    }
    return out;
}

// Reads the case's stream; `split` selects random pieces over random
// iovec splits.  Checks the memory bound as it goes.
Outcome run(const Case &c, std::mt19937 *split)
{
    CountingAllocator alloc;
    Outcome out{};
    {
        Conn conn(c.kind, c.limit, c.ignore, c.flags);
        conn.rec.ret = c.callback_ret;
        conn.rec.ret_from = c.ret_from;
        if (c.deflate)
            conn.deflate();
        const uint64_t base = alloc.current();
        alloc.reset_peak();
        std::string copy = c.stream;
        std::vector<size_t> cuts;
        if (split != nullptr)
            // Byte-sized pieces for short streams, larger ones for long streams.
            cuts = random_cuts(*split, copy.size(),
                               (*split)() % 2 ? 1 + (*split)() % (copy.size() < 4096 ? 16 : 512)
                                              : 3000);
        FeedResult r = feed(conn.c, copy, cuts, c.direction, split, 5);
        out.rc = r.rc == EAGAIN ? 0 : r.rc;
        out.msgs = conn.rec.msgs;
        EXPECT_TRUE(conn.rec.shape_ok);
        if (c.limit >= 0) {
            const uint64_t bound = static_cast<uint64_t>(c.limit) + TWS_CONTROL_LIMIT + 1024 +
                                   (c.deflate ? kInflateOverhead / 2 + kDiscardArea : 0);
            EXPECT_LE(alloc.peak() - base, bound) << "limit " << c.limit;
        }
    }
    EXPECT_EQ(alloc.current(), 0u);
    return out;
}

TEST(Fuzz, RandomAndMutatedStreamsInRandomSplits)
{
    std::mt19937 rng(20240611);
    int delivered = 0, failed = 0, intact = 0;
    for (int i = 0; i < 1500; i++) {
        const Case c = make_case(rng);
        SCOPED_TRACE(testing::Message() << "case " << i << " kind " << c.kind << " limit " << c.limit
                                        << " ignore " << c.ignore << " flags " << c.flags
                                        << " deflate " << c.deflate << " size " << c.stream.size());
        const Outcome ref = run(c, nullptr);
        EXPECT_TRUE(ref.rc == 0 || ref.rc == EINVAL || ref.rc == EPROTO || ref.rc == 13)
            << "rc " << ref.rc;
        if (!c.mutated) {
            const Outcome want = expected(c);
            ASSERT_EQ(ref.rc, want.rc);
            ASSERT_EQ(ref.msgs, want.msgs);
            intact++;
        }
        for (int k = 0; k < 2; k++) {
            std::mt19937 split(rng());
            const Outcome o = run(c, &split);
            ASSERT_EQ(o.rc, ref.rc) << "split run " << k;
            ASSERT_EQ(o.msgs, ref.msgs) << "split run " << k;
        }
        delivered += static_cast<int>(ref.msgs.size());
        failed += ref.rc != 0;
        if (testing::Test::HasFatalFailure())
            return;
    }
    // The generator reaches both the message paths and the failures.
    EXPECT_GT(delivered, 1500);
    EXPECT_GT(failed, 100);
    EXPECT_GT(intact, 300);
}

}  // namespace
