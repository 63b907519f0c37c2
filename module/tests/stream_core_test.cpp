// The carry of unfinished frame headers between the reads of a stream
// direction: whatever the cuts between the pieces, the framing delivers the
// same messages, never keeps more than one header, and a delayed message
// hands back the bytes after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jorvane_stream_core.h"

namespace {

// Feeds websocket frames to jorvane_stream_read in differently cut pieces and checks that the
// delivered messages do not depend on the cuts. frame() and sample() build the bytes, and
// expected() lists the messages they must yield. Stream owns a connection and its carry, and its
// feed() advances by the count each read reports as taken. The connection calls collect(), which
// records messages in the Stream's Collector and can delay one of them. The last test passes a
// malformed frame straight to the reader.
constexpr int kToServer = 1;
// Two fixed bytes, eight of extended length and four of mask.
constexpr size_t kWebsocketHeaderMax = 14;

// A masked client frame.
std::string frame(const std::string &payload, uint8_t opcode, bool fin = true)
{
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const size_t n = payload.size();
    // The length has three forms: up to 125 in the second byte itself, up to 65535 in two more
    // bytes after the marker 126, and beyond that in eight bytes after 127, high byte first. The
    // payloads of 5, 300 and 70000 bytes in sample() use one form each.
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; i--) f += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xff);
    }
    const uint8_t mask[4] = {0x12, 0x9a, 0x5c, 0xe1};
    f.append(reinterpret_cast<const char *>(mask), 4);
    for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

struct Collector {
    std::vector<std::string> messages;
    int delay_at = -1;  // the message (index) whose first delivery is delayed
    bool delayed = false;
};

int collect(tws_conn *, const tws_message *msg, void *user, int)
{
    auto *c = static_cast<Collector *>(user);
    // The delayed message is recorded like the others, so the expected list stays the same. If the
    // message were delivered again after the delay, it would show up as a duplicate.
    if (static_cast<int>(c->messages.size()) == c->delay_at && !c->delayed) {
        c->delayed = true;
        c->messages.emplace_back();
        for (uint32_t i = 0; i < msg->count; i++)
            c->messages.back().append(static_cast<const char *>(msg->chunks[i].iov_base), msg->chunks[i].iov_len);
        return JORVANE_STREAM_DELAYED;
    }
    std::string m;
    // A message may arrive in several chunks, for instance when its frame was cut between reads,
    // so they are joined before comparing.
    for (uint32_t i = 0; i < msg->count; i++)
        m.append(static_cast<const char *>(msg->chunks[i].iov_base), msg->chunks[i].iov_len);
    c->messages.push_back(m);
    return 0;
}

struct Stream {
    tws_conn *conn = tws_conn_create();
    jorvane_stream_carry carry{};
    Collector got;

    explicit Stream(int delay_at = -1)
    {
        got.delay_at = delay_at;
        tws_options o{};
        tws_options_get(conn, &o);
        o.kind = TWS_KIND_WEBSOCKET;
        o.callback0 = collect;
        o.callback1 = collect;
        // The connection keeps a pointer to got, so a Stream must stay where it was built; a copy
        // would also destroy the connection twice.
        o.user_data = &got;
        // Drops control frames, which is why the ping in sample() has no entry in expected().
        o.ignore = TWS_IGNORE_CONTROL;
        tws_options_set(conn, &o);
        tws_start(conn);
    }
    ~Stream() { tws_conn_destroy(conn); }

    // Feeds the bytes in the given pieces, as the send hook does: a
    // delayed message's following bytes come again.
    void feed(const std::string &bytes, const std::vector<size_t> &pieces)
    {
        size_t at = 0;
        for (size_t p : pieces) {
            // Clips the last piece, so callers may pass pieces that add up to more than the bytes.
            // An empty piece makes no read at all.
            size_t left = std::min(p, bytes.size() - at);
            while (left > 0) {
                size_t taken = 0;
                const int rc = jorvane_stream_read(conn, &carry, reinterpret_cast<const uint8_t *>(bytes.data() + at),
                                                   left, kToServer, &taken);
                ASSERT_TRUE(rc == 0 || rc == 11 || rc == JORVANE_STREAM_DELAYED) << rc;
                ASSERT_LE(carry.len, kWebsocketHeaderMax);
                ASSERT_LE(taken, left);
                at += taken;
                left -= taken;
                // Only a delayed read may leave bytes over; the loop then offers the rest again.
                // Other reads must take the whole piece, keeping an unfinished header in the
                // carry.
                if (rc != JORVANE_STREAM_DELAYED) {
                    ASSERT_EQ(left, 0u);
                }
            }
        }
    }
};

std::string sample(bool big)
{
    // The ping stands between the two fragments "ab" and "cd", which must still join into "abcd".
    // The empty frame must give an empty message.
    std::string s = frame("hello", 1) + frame(std::string(300, 'y'), 1) + frame("ab", 1, false) +
                    frame("ping", 9) + frame("cd", 0, true) + frame("", 1);
    if (big) s += frame(std::string(70000, 'z'), 2);
    return s + frame("last", 1);
}

std::vector<std::string> expected(bool big)
{
    std::vector<std::string> e = {"hello", std::string(300, 'y'), "abcd", ""};
    if (big) e.push_back(std::string(70000, 'z'));
    e.push_back("last");
    return e;
}

TEST(StreamCarry, EveryCutOfASmallStreamGivesTheSameMessages)
{
    const std::string bytes = sample(false);
    // Both ends are included, so the stream is also fed in one piece.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        SCOPED_TRACE(cut);
        Stream s;
        s.feed(bytes, {cut, bytes.size() - cut});
        EXPECT_EQ(s.got.messages, expected(false));
        EXPECT_EQ(s.carry.len, 0u);
    }
    Stream ones;
    // With single bytes no header arrives whole, so each one has to be put together through the
    // carry.
    ones.feed(bytes, std::vector<size_t>(bytes.size(), 1));
    EXPECT_EQ(ones.got.messages, expected(false));
}

TEST(StreamCarry, RandomPiecesOfALargeStream)
{
    const std::string bytes = sample(true);
    // The fixed seed gives the same pieces on each run, so a failing round can be repeated.
    uint32_t seed = 7;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        std::vector<size_t> pieces;
        for (size_t n = 0; n < bytes.size();) {
            seed = seed * 1103515245u + 12345u;
            // Odd rounds use pieces of 1 to 20 bytes, which often cut headers; even rounds go up
            // to 5000, which mostly cut payloads.
            const size_t p = 1 + (seed >> 16) % (round % 2 ? 20 : 5000);
            pieces.push_back(p);
            n += p;
        }
        Stream s;
        s.feed(bytes, pieces);
        EXPECT_EQ(s.got.messages, expected(true));
    }
}

TEST(StreamCarry, ADelayedMessageHandsBackTheBytesAfterIt)
{
    const std::string bytes = sample(false);
    // The small sample has five messages, so each of them is delayed once.
    for (int delay_at = 0; delay_at < 5; delay_at++) {
        for (size_t piece : {bytes.size(), size_t{7}, size_t{1}}) {
            SCOPED_TRACE(std::to_string(delay_at) + " " + std::to_string(piece));
            Stream s(delay_at);
            std::vector<size_t> pieces;
            for (size_t n = 0; n < bytes.size(); n += piece) pieces.push_back(piece);
            s.feed(bytes, pieces);
            // Without this check a delay that never happened would pass unnoticed, since the
            // messages would be the same.
            EXPECT_TRUE(s.got.delayed);
            EXPECT_EQ(s.got.messages, expected(false));
        }
    }
}

TEST(StreamCarry, MalformedFramesAreReported)
{
    // a control frame longer than 125 bytes
    const std::string bad = frame(std::string(126, 'p'), 9);
    Stream s;
    size_t taken = 0;
    EXPECT_NE(jorvane_stream_read(s.conn, &s.carry, reinterpret_cast<const uint8_t *>(bad.data()), bad.size(),
                                  kToServer, &taken),
              0);
}

}  // namespace
