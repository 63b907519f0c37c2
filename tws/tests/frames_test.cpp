// Websocket frames and length-prefixed messages: header steps over split
// input, lengths, limits, fragmentation, control frames, callbacks, stop,
// the two directions, and allocation failures.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tws_test_util.h"

namespace {

using namespace tws_test;

// Drives the reader with streams built by ws_frame and lp_message and checks the result code, the
// number of bytes taken and the messages the callback recorded. The reader keeps no bytes it did
// not take, so the tests present the untaken rest again together with what follows it, by hand or
// through feed. Parsing state lives in the connection, separately for each direction, which is why
// table rows and rounds build a fresh connection. Payloads where a shifted or lost piece must show
// come from a repeating alphabet.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(WsHeader, SplitHeaderGivesEagainWithNothingConsumed)
{
    Conn conn;
    const std::string f = ws_frame(kText, "hello", true, true);
    // A value the reader would not produce here, so the check for 0 proves that the count is
    // written even when the result is EAGAIN.
    size_t used = 99;
    EXPECT_EQ(conn.read(f.substr(0, 1), &used), EAGAIN);
    EXPECT_EQ(used, 0u);
    iovec v{const_cast<char *>(f.data()), 1};
    errno = 0;
    // tws_read reports the same condition in the manner of read(2): -1 with the code in errno,
    // where tws_read2 returns the code itself.
    EXPECT_EQ(tws_read(conn.c, &v, 1, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(conn.rec.msgs.empty());

    // The whole frame is presented, first byte included, because neither earlier read took it.
    EXPECT_EQ(conn.read(f, &used), 0);
    EXPECT_EQ(used, f.size());
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{1, kText, "hello"}));
}

// Every header unit is taken whole: the first byte alone once the second
// is visible, then length with extension, then the mask key.
TEST(WsHeader, ExtendedLengthsOverSeveralReads)
{
    // The last two rows use a longer encoding than the size needs, which the reader accepts: 5 in
    // the 16-bit form and 0 in the 64-bit form.
    struct Row {
        int form;
        size_t size;
    } rows[] = {{7, 100}, {16, 300}, {64, 70000}, {16, 5}, {64, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "form " << row.form << " size " << row.size);
        Conn conn;
        Frame fr;
        fr.opcode = kBinary;
        fr.payload = pattern(row.size);
        fr.mask = true;
        fr.length_form = row.form;
        std::string f = ws_frame(fr);
        // Counts the second header byte together with its extension: 1, 1 + 2 or 1 + 8 bytes.
        const size_t len_bytes = row.form == 7 ? 1 : row.form == 16 ? 3 : 9;

        size_t pos = 0, used = 0;
        // Byte by byte through the header: a read that does not complete the
        // next unit takes nothing.
        const size_t header = 1 + len_bytes + 4;
        // Each read presents everything from pos up to end, so a unit that was too short comes
        // back one byte longer.
        for (size_t end = 1; end <= header; end++) {
            int rc = conn.read(f.substr(pos, end - pos), &used);
            pos += used;
            // For the 16-bit form the units end at 1, 4 and 8: end 2 and 3 give pos 1, end 4 to 7
            // give pos 4, and end 8 gives 8. In the 7-bit form end 2 completes two units at once
            // and pos goes from 0 to 2.
            size_t expect_pos = end < 2 ? 0 : end < 1 + len_bytes ? 1 : end < header ? 1 + len_bytes : header;
            ASSERT_EQ(pos, expect_pos) << "end " << end;
            // Taking a header unit counts as progress, so the read returns 0 even though no
            // message is complete yet.
            EXPECT_EQ(rc, used > 0 ? 0 : EAGAIN);
        }
        // The row of size 0 has no payload left here; its message must already have been delivered
        // by the read that took the mask key.
        if (pos < f.size()) {
            EXPECT_EQ(conn.read(f.substr(pos), &used), 0);
            EXPECT_EQ(pos + used, f.size());
        }
        ASSERT_EQ(conn.rec.msgs.size(), 1u);
        EXPECT_EQ(conn.rec.msgs[0], (Msg{1, kBinary, fr.payload}));
        EXPECT_TRUE(conn.rec.shape_ok);
    }
}

TEST(WsPayload, SixteenBitLengthOverThreeReadsAndTheLimit)
{
    const std::string payload = pattern(300);
    const std::string f = ws_frame(kBinary, payload, true, true);
    // The frame has 1 + 3 + 4 header bytes, so each of the three reads carries exactly 100 payload
    // bytes.
    const std::string reads[] = {f.substr(0, 108), f.substr(108, 100), f.substr(208)};
    // With limit 100 the first read already fills the message. The other 200 bytes must still be
    // taken and dropped, and delivery must still wait for the end of the frame.
    for (int64_t limit : {int64_t{-1}, int64_t{100}}) {
        SCOPED_TRACE(limit);
        Conn conn(TWS_KIND_WEBSOCKET, limit);
        size_t used;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(conn.read(reads[i], &used), 0);
            EXPECT_EQ(used, reads[i].size());
            EXPECT_EQ(conn.rec.msgs.size(), i < 2 ? 0u : 1u);
        }
        ASSERT_EQ(conn.rec.msgs.size(), 1u);
        EXPECT_EQ(conn.rec.msgs[0].bytes, limit < 0 ? payload : payload.substr(0, 100));
        EXPECT_GE(conn.rec.chunk_counts[0], 1u);
        EXPECT_TRUE(conn.rec.shape_ok);
    }
}

TEST(WsPayload, EightByteLengthWithTopBitFailsTheDirection)
{
    Conn conn;
    // The second byte is the mask bit plus 127, which announces an 8-byte length. The explicit
    // size 10 keeps the embedded zero bytes that a plain C string would end at.
    std::string f("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10);
    size_t used;
    EXPECT_EQ(conn.read(f, &used), EINVAL);
    // The first error is reported once as itself; after it the direction answers EPROTO and takes
    // nothing, even for a valid frame.
    EXPECT_EQ(conn.read(ws_frame(kText, "ok"), &used), EPROTO);
    EXPECT_EQ(used, 0u);
    // The other direction is untouched.
    EXPECT_EQ(conn.read(ws_frame(kText, "ok"), &used, 0), 0);
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{0, kText, "ok"}));
}

TEST(WsPayload, EmptyFramesAndZeroLimit)
{
    Conn conn(TWS_KIND_WEBSOCKET, 0);
    size_t used;
    // The first message is empty by itself, the second only because the limit keeps none of its 7
    // bytes. Both must still reach the callback.
    const std::string s = ws_frame(kText, "") + ws_frame(kBinary, "dropped", true, true);
    EXPECT_EQ(conn.read(s, &used), 0);
    EXPECT_EQ(used, s.size());
    ASSERT_EQ(conn.rec.msgs.size(), 2u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{1, kText, ""}));
    EXPECT_EQ(conn.rec.msgs[1], (Msg{1, kBinary, ""}));
    EXPECT_TRUE(conn.rec.shape_ok);  // length 0: no chunk array, count 0
}

TEST(WsPayload, ZeroMaskKeyLeavesPayloadAsIs)
{
    Conn conn;
    Frame fr;
    fr.payload = "plain";
    fr.mask = true;
    fr.key = 0;
    size_t used;
    EXPECT_EQ(conn.read(ws_frame(fr), &used), 0);
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    EXPECT_EQ(conn.rec.msgs[0].bytes, "plain");
}

TEST(WsFragments, DeliveredOnceWithControlFramesBetween)
{
    Conn conn;
    // The ping is complete while the text message is still open, so it is delivered first. Masking
    // is per frame: the middle fragment has no key while its neighbours do.
    const std::string s = ws_frame(kText, "Hel", false, true) + ws_frame(kPing, "p", true, true) +
                          ws_frame(kCont, "l", false) + ws_frame(kCont, "o!", true, true);
    size_t used;
    EXPECT_EQ(conn.read(s, &used), 0);
    EXPECT_EQ(used, s.size());
    ASSERT_EQ(conn.rec.msgs.size(), 2u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{1, kPing, "p"}));
    // The opcode comes from the first fragment, not from the continuation frames that follow.
    EXPECT_EQ(conn.rec.msgs[1], (Msg{1, kText, "Hello!"}));

    // A data opcode while a message is in progress, again and again.
    EXPECT_EQ(conn.read(ws_frame(kText, "a", false), &used), 0);
    const std::string bad = ws_frame(kText, "b");
    EXPECT_EQ(conn.read(bad, &used), EINVAL);
    EXPECT_EQ(used, 2u);  // the header was read before the check
    // The state stays at the refused header, so presenting the rest repeats EINVAL and takes
    // nothing, unlike the bad length above, which turns into EPROTO.
    EXPECT_EQ(conn.read(bad.substr(2), &used), EINVAL);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(conn.rec.msgs.size(), 2u);
}

TEST(WsControl, BadControlFramesAndTheIgnoreMask)
{
    struct Row {
        const char *name;
        Frame frame;
        int rc;
    };
    // 126 is the first size over the control frame maximum and also the first that needs an
    // extended length.
    Frame long_ping{kPing, std::string(126, 'x')};
    Frame ping_no_fin{kPing, "x", false};
    Frame close125{kClose, std::string(125, 'c')};
    Frame ping64{kPing, "abc"};
    ping64.length_form = 64;
    const Row rows[] = {
        {"ping longer than 125", long_ping, EINVAL},
        {"ping without FIN", ping_no_fin, EINVAL},
        {"close of 125", close125, 0},
        {"ping with 8-byte length", ping64, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The expected result does not depend on the ignore mask: a malformed control frame is
        // refused even when control frames are not wanted.
        for (uint32_t ignore : {0u, TWS_IGNORE_CONTROL}) {
            Conn conn(TWS_KIND_WEBSOCKET, -1, ignore);
            // The text frame behind the control frame shows that the reader found the right frame
            // end, also when the control frame itself was skipped.
            const std::string s = ws_frame(row.frame) + ws_frame(kText, "after");
            size_t used;
            int rc = conn.read(s, &used);
            EXPECT_EQ(rc, row.rc);
            if (row.rc != 0)
                continue;
            EXPECT_EQ(used, s.size());
            std::vector<Msg> want;
            if (ignore == 0)
                want.push_back({1, row.frame.opcode, row.frame.payload});
            want.push_back({1, kText, "after"});
            EXPECT_EQ(conn.rec.msgs, want);
        }
    }
}

TEST(WsControl, ControlFrameKeepsAtMostItsLimitAndDataIgnoreBit)
{
    Conn conn(TWS_KIND_WEBSOCKET, 4, TWS_IGNORE_DATA);
    // The ignored data frame still has to be parsed and taken whole, or the pong behind it would
    // not be found.
    const std::string s = ws_frame(kBinary, "data is not kept") + ws_frame(kPong, std::string(125, 'q'));
    size_t used;
    EXPECT_EQ(conn.read(s, &used), 0);
    EXPECT_EQ(used, s.size());
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    // The data limit does not apply to control frames.
    EXPECT_EQ(conn.rec.msgs[0], (Msg{1, kPong, std::string(125, 'q')}));
}

TEST(WsCallback, ResultStopsTheReadAfterTheMessage)
{
    Conn conn;
    // ret_from stays 0, so the callback returns 16 from the first message on.
    conn.rec.ret = 16;
    const std::string a = ws_frame(kText, "one", true, true);
    const std::string s = a + ws_frame(kText, "two");
    size_t used;
    EXPECT_EQ(conn.read(s, &used), 16);
    // The count is valid although the result is not 0. It covers the 9 bytes of the first frame,
    // so the caller can go on from there without getting that message twice.
    EXPECT_EQ(used, a.size());
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    // The delayed message stays readable until the next one begins.
    conn.rec.ret = 0;
    EXPECT_EQ(conn.read(s.substr(used), &used), 0);
    ASSERT_EQ(conn.rec.msgs.size(), 2u);
    EXPECT_EQ(conn.rec.msgs[1].bytes, "two");
}

TEST(WsCallback, NoCallbackMeansSkipped)
{
    tws_conn *c = tws_conn_create();
    ASSERT_NE(c, nullptr);
    tws_options o;
    ASSERT_EQ(tws_options_get(c, &o), 0);
    // A new connection ignores everything and has no limit until options are set.
    EXPECT_EQ(o.kind, 0u);
    EXPECT_EQ(o.limit, -1);
    EXPECT_EQ(o.ignore, UINT32_MAX);
    EXPECT_EQ(o.flags, 0u);
    // Clears the ignore mask so that the missing callback is the only reason left for not
    // delivering the message.
    o.ignore = 0;
    ASSERT_EQ(tws_options_set(c, &o), 0);
    const std::string s = ws_frame(kText, std::string(1000, 'z'), true, true);
    iovec v{const_cast<char *>(s.data()), s.size()};
    EXPECT_EQ(tws_read(c, &v, 1, 0), static_cast<ssize_t>(s.size()));
    EXPECT_EQ(c->flows[1].data.buf.chunks, nullptr);
    tws_conn_destroy(c);
}

TEST(WsDirections, EachDirectionHasItsOwnStateAndCallback)
{
    Recorder r0, r1;
    // Both callbacks share the one user_data pointer, so it leads to both recorders and each
    // callback picks its own. A message sent to the wrong callback would land in the wrong
    // recorder.
    struct Both {
        Recorder *r0, *r1;
    } both{&r0, &r1};
    auto cb0 = [](tws_conn *c, const tws_message *m, void *u, int d) {
        return record_message(c, m, static_cast<Both *>(u)->r0, d);
    };
    auto cb1 = [](tws_conn *c, const tws_message *m, void *u, int d) {
        return record_message(c, m, static_cast<Both *>(u)->r1, d);
    };
    tws_conn *c = tws_conn_create();
    tws_options o;
    tws_options_get(c, &o);
    o.kind = TWS_KIND_WEBSOCKET;
    o.callback0 = cb0;
    o.callback1 = cb1;
    o.user_data = &both;
    o.ignore = 0;
    tws_options_set(c, &o);

    const std::string up = ws_frame(kText, "client", true, true);
    const std::string down = ws_frame(kBinary, "server");
    // Expects the whole range to be taken, so a piece must not end inside a header unit.
    auto rd = [&](const std::string &s, size_t from, size_t to, int dir) {
        iovec v{const_cast<char *>(s.data()) + from, to - from};
        size_t used;
        EXPECT_EQ(tws_read2(c, &v, 1, dir, &used), 0);
        EXPECT_EQ(used, to - from);
    };
    // Stops after the 6 header bytes and one payload byte; the other direction is then cut inside
    // its payload too, so both hold a half-read message at the same time.
    rd(up, 0, 7, 1);
    rd(down, 0, 4, 0);
    rd(up, 7, up.size(), 1);
    rd(down, 4, down.size(), 0);
    ASSERT_EQ(r1.msgs.size(), 1u);
    ASSERT_EQ(r0.msgs.size(), 1u);
    EXPECT_EQ(r1.msgs[0], (Msg{1, kText, "client"}));
    EXPECT_EQ(r0.msgs[0], (Msg{0, kBinary, "server"}));

    size_t used;
    // Wrong arguments are refused without failing a direction: after the negative count, direction
    // 0 still answers EAGAIN to an empty read, not EPROTO.
    EXPECT_EQ(tws_read2(c, nullptr, 0, 2, &used), EINVAL);
    EXPECT_EQ(tws_read2(c, nullptr, -1, 0, &used), EINVAL);
    EXPECT_EQ(tws_read2(c, nullptr, 0, 0, &used), EAGAIN);
    tws_conn_destroy(c);
}

TEST(WsStop, CutFinalFrameIsDeliveredWithWhatArrived)
{
    Conn conn;
    const std::string f = ws_frame(kText, "0123456789", true, true);
    size_t used;
    EXPECT_EQ(conn.read(f.substr(0, 9), &used), 0);  // header + 3 payload bytes
    EXPECT_EQ(used, 9u);
    EXPECT_TRUE(conn.rec.msgs.empty());
    // Stopping delivers nothing by itself. The next read ends the frame where its input ends,
    // giving 3 + 2 = 5 payload bytes in a single message.
    EXPECT_EQ(tws_stop(conn.c), 0);
    EXPECT_EQ(conn.read(f.substr(9, 2), &used), 0);
    EXPECT_EQ(used, 2u);
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{1, kText, "01234"}));

    // A cut frame without FIN ends its frame but not its message.
    Conn conn2;
    tws_stop(conn2.c);
    const std::string g = ws_frame(kText, "abcdef", false);
    // Two header bytes and three payload bytes, with the stop already in force before the first
    // read.
    EXPECT_EQ(conn2.read(g.substr(0, 5), &used), 0);
    EXPECT_EQ(used, 5u);
    EXPECT_TRUE(conn2.rec.msgs.empty());
}

// ---- length-prefixed messages -------------------------------------------------

TEST(LengthPrefixed, MessagesIncludingTheEmptyOne)
{
    // The last message carries flag 1, yet all three are expected with opcode 0: the flag is not
    // passed on as an opcode.
    const std::string s = lp_message("hello") + lp_message("") + lp_message(pattern(70000), 1);
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        Conn c(TWS_KIND_LENGTH_PREFIXED);
        std::string copy = s;
        // Round 0 has no cut points, so feed makes one read of the whole stream; the later rounds
        // use pieces of up to 9000 bytes. The rng also splits each read over several ranges.
        FeedResult r = feed(c.c, copy, round == 0 ? std::vector<size_t>{} : random_cuts(rng, s.size(), 9000), 1, &rng);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.consumed, s.size());
        ASSERT_EQ(c.rec.msgs.size(), 3u);
        EXPECT_EQ(c.rec.msgs[0], (Msg{1, 0, "hello"}));
        EXPECT_EQ(c.rec.msgs[1], (Msg{1, 0, ""}));
        EXPECT_EQ(c.rec.msgs[2], (Msg{1, 0, pattern(70000)}));
        EXPECT_TRUE(c.rec.shape_ok);
    }
}

TEST(LengthPrefixed, PrefixStepsAndLimit)
{
    Conn conn(TWS_KIND_LENGTH_PREFIXED, 3);
    const std::string m = lp_message("hello");
    size_t used;
    EXPECT_EQ(conn.read(m.substr(0, 1), &used), 0);  // the flag byte alone
    EXPECT_EQ(used, 1u);
    // Three of the four length bytes are not enough. The length is taken whole or not at all,
    // whereas the flag byte before it was taken alone.
    EXPECT_EQ(conn.read(m.substr(1, 3), &used), EAGAIN);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(conn.read(m.substr(1), &used), 0);
    // The limit shortens what is delivered, not what is taken: 4 length bytes and all 5 payload
    // bytes are gone.
    EXPECT_EQ(used, m.size() - 1);
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{1, 0, "hel"}));
}

// ---- split invariance -----------------------------------------------------------

TEST(Splits, SameMessagesWhateverTheChunkBoundaries)
{
    std::string s;
    s += ws_frame(kText, "first", true, true);
    s += ws_frame(kBinary, pattern(200), false, true);
    s += ws_frame(kPing, "ping");
    s += ws_frame(kCont, pattern(70), true, true);
    Frame big{kBinary, pattern(66000)};
    big.mask = true;
    big.key = 0x01020304;
    s += ws_frame(big);
    s += ws_frame(kClose, "\x03\xe8", true, true);

    Conn ref(TWS_KIND_WEBSOCKET, 1000);
    size_t used;
    ASSERT_EQ(ref.read(s, &used), 0);
    ASSERT_EQ(used, s.size());
    // In order of completion: text, ping, the fragmented binary of 270 bytes, the big one cut to
    // 1000, and close.
    ASSERT_EQ(ref.rec.msgs.size(), 5u);

    // Every two-piece split of the first 300 bytes, then random splits.
    std::mt19937 rng(11);
    // The first four frames take 11, 208, 6 and 76 bytes, 301 in all, so these cuts go through
    // their headers and payloads. The header of the big frame is split only by the random rounds
    // below.
    for (size_t cut = 1; cut < 300; cut++) {
        Conn c(TWS_KIND_WEBSOCKET, 1000);
        std::string copy = s;
        FeedResult r = feed(c.c, copy, {cut}, 1);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(c.rec.msgs, ref.rec.msgs) << "cut " << cut;
    }
    for (int round = 0; round < 200; round++) {
        Conn c(TWS_KIND_WEBSOCKET, 1000);
        std::string copy = s;
        // Odd rounds use pieces of at most 7 bytes, which often end inside a header; even rounds
        // use large ones, which hold several frames.
        FeedResult r = feed(c.c, copy, random_cuts(rng, s.size(), round % 2 ? 7 : 5000), 1, &rng);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.consumed, s.size());
        ASSERT_EQ(c.rec.msgs, ref.rec.msgs) << "round " << round;
        ASSERT_TRUE(c.rec.shape_ok);
    }
}

// ---- allocation failures ----------------------------------------------------------

// Failing each allocation of a read in turn: the read reports ENOMEM, the
// direction stays failed, nothing half-written is delivered, nothing leaks.
TEST(Allocation, EveryFailureIsReportedAndFailsTheDirection)
{
    const std::string s = ws_frame(kText, pattern(5000), false, true) + ws_frame(kPing, "p") +
                          ws_frame(kCont, pattern(9000), true) + ws_frame(kText, "tail");
    const std::vector<Msg> want = {{1, kPing, "p"},
                                   {1, kText, pattern(5000) + pattern(9000)},
                                   {1, kText, "tail"}};
    bool reached_success = false;
    for (int n = 0; n < 64 && !reached_success; n++) {
        SCOPED_TRACE(n);
        // Declared outside the inner block so that the connection is created and destroyed while
        // these hooks are installed; a block must be freed by the allocator that made it.
        CountingAllocator alloc;
        {
            Conn conn;
            // Set after the connection exists, so n = 0 is the first allocation made by reading,
            // not one made by creation.
            alloc.fail_at(n);
            std::string copy = s;
            std::mt19937 rng(n);
            FeedResult r = feed(conn.c, copy, random_cuts(rng, s.size(), 3000), 1);
            // No failure means the reads needed at most n allocations, so every earlier position
            // has been tried and the loop can end.
            if (alloc.failures() == 0) {
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(conn.rec.msgs, want);
                reached_success = true;
                continue;
            }
            EXPECT_EQ(r.rc, ENOMEM);
            size_t used;
            EXPECT_EQ(conn.read(ws_frame(kText, "x"), &used), EPROTO);
            // Messages completed before the failure may have been delivered, but only as an
            // unchanged beginning of the full list.
            for (size_t i = 0; i < conn.rec.msgs.size(); i++)
                EXPECT_EQ(conn.rec.msgs[i], want[i]);
            EXPECT_LT(conn.rec.msgs.size(), want.size());
        }
        EXPECT_EQ(alloc.current(), 0u);
    }
    // Guards the bound of 64: if reading came to need more allocations than that, the later ones
    // would go untested.
    EXPECT_TRUE(reached_success);

    CountingAllocator alloc;
    alloc.fail_at(0);
    EXPECT_EQ(tws_conn_create(), nullptr);
}

}  // namespace
