// Extension negotiation and permessage-deflate: the header grammar, the
// extension slot, compressed messages (masked, fragmented, with context
// takeover, over the limit), broken streams and compression bombs.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tws_test_util.h"

namespace {

using namespace tws_test;

TEST(Extensions, HeaderValues)
{
    // An empty parameter passes only when another semicolon follows, so ";;x" is accepted while a
    // trailing ";" or "; ," is not. A comma inside quotes does not end an extension, which is why
    // the offer quoted inside foo's parameter loads nothing.
    struct Row {
        const char *text;
        int rc;
        bool loaded;
    } rows[] = {
        {"permessage-deflate", 0, true},
        {"permessage-deflate; client_max_window_bits", 0, true},
        {"foo, permessage-deflate", 0, true},
        {"permessage-deflate; client_max_window_bits=\"15", EPROTO, false},
        {"permessage-deflate;server_no_context_takeover;client_max_window_bits=10", 0, true},
        {"permessage-deflate ; a = 1 ; b=\"x\\\"y\" , foo", 0, true},
        {"permessage-deflate;;x", 0, true},
        {"foo; x=\"a,permessage-deflate\"", 0, false},
        {"foo; x=\"a,b\", permessage-deflate", 0, true},
        {"foo; x=\"abc", EPROTO, false},
        {"foo; x=\"ab\\", EPROTO, false},
        {", ,\tpermessage-deflate", 0, true},
        {"", 0, false},
        {"  \t ", 0, false},
        {"x-webkit-deflate-frame", 0, false},
        {"Permessage-Deflate", 0, false},
        {"permessage-deflatex", 0, false},
        {";", EPROTO, false},
        {"permessage-deflate;", EPROTO, false},
        {"permessage-deflate; ,", EPROTO, false},
        {"permessage-deflate x", EPROTO, false},
        {"permessage-deflate; a b", EPROTO, false},
        {"permessage-deflate; a=1 b", EPROTO, false},
        {"permessage-deflate, permessage-deflate", 0, true},
        // Eleven parameters: the first ten are kept, none is an error.
        {"permessage-deflate;a;b;c;d;e;f;g;h;i;j;k", 0, true},
    };
    // Each row gets its own connection, since the single extension slot would otherwise stay taken
    // from the row before.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        tws_conn *c = tws_conn_create();
        ASSERT_NE(c, nullptr);
        // A negative length makes the parser measure the text with strlen.
        EXPECT_EQ(tws_extensions_set(c, row.text, -1), row.rc);
        tws_ext *ext = tws_ext_find(c, TWS_EXT_DEFLATE);
        EXPECT_EQ(ext != nullptr, row.loaded);
        if (ext != nullptr) {
            EXPECT_EQ(std::string(ext->name, ext->name_len), "deflate");
            // A repeated offer finds the extension already loaded and returns 0 without adding
            // another.
            EXPECT_EQ(c->ext_count, 1u);
        }
        tws_conn_destroy(c);
    }
}

TEST(Extensions, CountedTextAndSlot)
{
    tws_conn *c = tws_conn_create();
    // The length bounds the text: the offer is cut to "permessage-def".
    EXPECT_EQ(tws_extensions_set(c, "permessage-deflate", 14), 0);
    EXPECT_EQ(tws_ext_find(c, TWS_EXT_DEFLATE), nullptr);
    // The 18 bytes of the name and the 6 of the parameter make 24, so the text ends right after
    // the closing quote. With "garbage" in view the parser would return EPROTO.
    EXPECT_EQ(tws_extensions_set(c, "permessage-deflate;x=\"1\"garbage", 24), 0);
    EXPECT_NE(tws_ext_find(c, TWS_EXT_DEFLATE), nullptr);
    errno = 0;
    // The slot is occupied by now, so a further add is refused and reports the reason through
    // errno.
    EXPECT_EQ(tws_ext_add(c), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(tws_start(c), 0);
    EXPECT_EQ(tws_start(c), 0);  // a second start leaves the streams alone
    EXPECT_TRUE(c->flows[0].inflate_ready && c->flows[1].inflate_ready);
    tws_conn_destroy(c);
}

// One compressed message per row, in frames of the given sizes.
struct CompressedCase {
    const char *name;
    bool mask;
    uint32_t flags;
    size_t frame_size;  // compressed bytes per frame; 0: one frame
};

// Builds repetitive text that compresses well. The same seed gives the same text, and the final
// resize cuts the last word so that the length is exactly n.
std::string text_of(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    static const char *words[] = {"select ", "from ", "users ", "where ", "id=", "1 ", "or ",
                                  "'a'='a' ", "union ", "\n"};
    std::string s;
    while (s.size() < n)
        s += words[rng() % 10];
    s.resize(n);
    return s;
}

// Compresses one message and splits the result into frames. The call advances the state of d, so
// the frames must reach the connection in the order in which they were made.
std::string compressed_frames(Deflater &d, const std::string &msg, bool mask, size_t frame_size,
                              uint32_t key)
{
    const std::string z = d.compress(msg);
    std::string out;
    size_t at = 0;
    bool first = true;
    // The body runs at least once, so a frame is sent whatever the compressed size. For example,
    // 20 bytes with frame_size 7 give frames of 7, 7 and 6.
    do {
        size_t n = frame_size == 0 ? z.size() : std::min(frame_size, z.size() - at);
        Frame f;
        f.opcode = first ? kText : kCont;
        // RSV1 marks the whole message as compressed and belongs on its first frame only.
        f.rsv = first ? 0x40 : 0;
        f.payload = z.substr(at, n);
        at += n;
        // The position has already moved past this frame's bytes, so only the frame that reaches
        // the end gets the final bit.
        f.fin = at == z.size();
        f.mask = mask;
        f.key = key;
        out += ws_frame(f);
        first = false;
    } while (at < z.size());
    return out;
}

TEST(Deflate, CompressedMessagesArriveInflated)
{
    const CompressedCase cases[] = {
        {"unmasked", false, 0, 0},
        {"masked via scratch", true, 0, 0},
        {"masked in place", true, TWS_FLAG_UNMASK_IN_PLACE, 0},
        {"fragmented", true, 0, 7},
        {"fragmented in place", true, TWS_FLAG_UNMASK_IN_PLACE, 100},
    };
    // Three messages on one stream: the later ones refer back into the
    // first through the kept window.
    const std::vector<std::string> msgs = {text_of(30000, 1), text_of(30000, 1),
                                           std::string("x"), text_of(20000, 2)};
    for (const CompressedCase &cc : cases) {
        SCOPED_TRACE(cc.name);
        Deflater d;
        std::string s;
        // One Deflater makes the whole stream, and each message gets a different masking key.
        for (size_t i = 0; i < msgs.size(); i++)
            s += compressed_frames(d, msgs[i], cc.mask, cc.frame_size, 0x9a3c0f17u + i);
        std::mt19937 rng(3);
        // Round 0 feeds the stream without cuts; later rounds cut it at random places, so frame
        // headers and compressed data can be split anywhere.
        for (int round = 0; round < 8; round++) {
            Conn conn(TWS_KIND_WEBSOCKET, -1, 0, cc.flags);
            conn.deflate();
            // Unmasking in place writes to the caller's bytes, so each round feeds a fresh copy
            // and s stays intact for comparison.
            std::string copy = s;
            FeedResult r = feed(conn.c, copy,
                                round == 0 ? std::vector<size_t>{} : random_cuts(rng, s.size(), round * 1500),
                                1, &rng);
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.consumed, s.size());
            ASSERT_EQ(conn.rec.msgs.size(), msgs.size());
            for (size_t i = 0; i < msgs.size(); i++)
                EXPECT_EQ(conn.rec.msgs[i], (Msg{1, kText, msgs[i]})) << i;
            EXPECT_TRUE(conn.rec.shape_ok);
            // The caller's bytes change only when it allowed unmasking in place.
            EXPECT_EQ(copy == s, !(cc.mask && (cc.flags & TWS_FLAG_UNMASK_IN_PLACE)));
        }
    }
}

TEST(Deflate, ControlFramesAndEmptyLastFrameInsideCompressedMessage)
{
    Deflater d;
    const std::string z = d.compress("hello hello hello");
    std::string s;
    // The binary message is spread over three data frames, and only this first one carries RSV1.
    Frame a{kBinary, z.substr(0, 5), false};
    a.rsv = 0x40;
    s += ws_frame(a);
    s += ws_frame(kPing, "raw ping");
    s += ws_frame(kCont, z.substr(5), false, true);
    // The compressed bytes are all in before this frame. The decoder accepts a zero length and, on
    // the final call, still feeds the 00 00 FF FF tail that completes the message.
    s += ws_frame(kCont, "", true);  // the message ends with an empty frame
    // This message continues the same deflate stream, so it inflates properly only if the previous
    // one left the inflater in step.
    s += compressed_frames(d, "hello again", true, 0, 1);
    Conn conn;
    conn.deflate();
    size_t used;
    EXPECT_EQ(conn.read(s, &used), 0);
    EXPECT_EQ(used, s.size());
    // The ping comes first because it is complete before the message that surrounds it.
    const std::vector<Msg> want = {
        {1, kPing, "raw ping"}, {1, kBinary, "hello hello hello"}, {1, kText, "hello again"}};
    EXPECT_EQ(conn.rec.msgs, want);
}

TEST(Deflate, Rsv1WithoutStartedExtensionIsKeptAsIs)
{
    Deflater d;
    const std::string z = d.compress("abc");
    Frame f{kText, z};
    f.rsv = 0x40;
    Conn conn;
    ASSERT_EQ(tws_extensions_set(conn.c, "permessage-deflate", -1), 0);  // loaded, not started
    size_t used;
    EXPECT_EQ(conn.read(ws_frame(f), &used), 0);
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    // Loading only fills the slot; the inflate streams are created by deflate_start. Without them
    // the payload is delivered still compressed.
    EXPECT_EQ(conn.rec.msgs[0].bytes, z);
}

TEST(Deflate, LimitDropsTheRestAndTheStreamStaysInStep)
{
    Deflater d;
    const std::string big = text_of(50000, 5);
    std::string s = compressed_frames(d, big, true, 0, 7);
    s += compressed_frames(d, big.substr(100, 300), false, 0, 0);  // refers back into big
    for (int64_t limit : {int64_t{0}, int64_t{100}, int64_t{4096}, int64_t{20000}}) {
        SCOPED_TRACE(limit);
        Conn conn(TWS_KIND_WEBSOCKET, limit);
        conn.deflate();
        std::string copy = s;
        std::mt19937 rng(static_cast<uint32_t>(limit));
        FeedResult r = feed(conn.c, copy, random_cuts(rng, s.size(), 999), 1, &rng);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(conn.rec.msgs.size(), 2u);
        // Limit 0 keeps nothing of the first message, and 20000 keeps the first 20000 of its 50000
        // bytes.
        EXPECT_EQ(conn.rec.msgs[0].bytes, big.substr(0, static_cast<size_t>(limit)));
        // The limit applies to each message afresh: 100 keeps 100 of these 300 bytes and 4096
        // keeps them all. The content is right only because dropped output still went through the
        // inflater's window.
        EXPECT_EQ(conn.rec.msgs[1].bytes, big.substr(100, std::min<size_t>(300, limit)));
        EXPECT_TRUE(conn.rec.shape_ok);
    }
}

TEST(Deflate, BrokenStreamFailsTheDirection)
{
    Frame f{kText, std::string("\xff\xff\xff\xff\xff\xff", 6)};  // reserved block type
    f.rsv = 0x40;
    Conn conn;
    conn.deflate();
    size_t used;
    EXPECT_EQ(conn.read(ws_frame(f), &used), EPROTO);
    // The failure sticks to the direction, so even a valid uncompressed frame is refused
    // afterwards.
    EXPECT_EQ(conn.read(ws_frame(kText, "plain"), &used), EPROTO);
    EXPECT_TRUE(conn.rec.msgs.empty());
    // The other direction still inflates.
    Deflater d;
    // Each direction has its own inflate stream, so direction 0 is untouched by the error in
    // direction 1.
    EXPECT_EQ(conn.read(compressed_frames(d, "fine", false, 0, 0), &used, 0), 0);
    ASSERT_EQ(conn.rec.msgs.size(), 1u);
    EXPECT_EQ(conn.rec.msgs[0], (Msg{0, kText, "fine"}));
}

// A message that inflates to 20 MiB keeps no more than the limit, and the
// connection's memory stays within the limit plus the inflater's fixed
// state, whatever the input's size.
TEST(Deflate, BombStaysWithinTheLimit)
{
    const int64_t limit = 64 * 1024;
    Deflater d(9);
    const std::string zeros(20u << 20, '\0');
    const std::string s = compressed_frames(d, zeros, true, 0, 0x11223344) +
                          compressed_frames(d, "after", true, 0, 5);
    // Created before the connection, so that the connection's own allocations are counted in the
    // base below.
    CountingAllocator alloc;
    Conn conn(TWS_KIND_WEBSOCKET, limit);
    conn.deflate();
    // Taken after the streams have started, so their initial state is not charged to the message.
    const uint64_t base = alloc.current();
    alloc.reset_peak();
    std::string copy = s;
    std::mt19937 rng(1);
    FeedResult r = feed(conn.c, copy, random_cuts(rng, s.size(), 4096), 1, &rng);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(conn.rec.msgs.size(), 2u);
    EXPECT_EQ(conn.rec.msgs[0].bytes, zeros.substr(0, limit));
    EXPECT_EQ(conn.rec.msgs[1].bytes, "after");
    // The allowance covers the kept bytes, the scratch area that receives dropped output, and what
    // zlib allocates once inflating begins.
    EXPECT_LE(alloc.peak() - base, static_cast<uint64_t>(limit) + kInflateOverhead / 2 + kDiscardArea + 1024)
        << "peak " << alloc.peak() << " base " << base;
}

TEST(Deflate, AllocationFailuresWhileInflating)
{
    Deflater d;
    const std::string big = text_of(40000, 9);
    const std::string s = compressed_frames(d, big, true, 0, 3) + compressed_frames(d, "end", false, 0, 0);
    bool reached_success = false;
    // n picks both the allocation that fails and the limit. Odd values use 1000 bytes and so reach
    // the scratch area for dropped output; even values run without a limit.
    for (int n = 0; n < 64 && !reached_success; n++) {
        SCOPED_TRACE(n);
        CountingAllocator alloc;
        {
            Conn conn(TWS_KIND_WEBSOCKET, n % 2 ? 1000 : -1);
            conn.deflate();
            // Armed only after setup, so the count covers allocations made while feeding.
            alloc.fail_at(n);
            std::string copy = s;
            FeedResult r = feed(conn.c, copy, {s.size() / 3, s.size() / 2}, 1);
            if (alloc.failures() == 0) {
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(conn.rec.msgs.size(), 2u);
                // Only a clean run without a limit ends the loop; a clean run with the limit says
                // nothing about the unlimited path.
                reached_success = n % 2 == 0;
                continue;
            }
            EXPECT_EQ(r.rc, ENOMEM);
            if (!conn.rec.msgs.empty()) {
                // A message delivered before the failure must be whole up to its limit, never a
                // partly inflated one.
                EXPECT_EQ(conn.rec.msgs[0].bytes, n % 2 ? big.substr(0, 1000) : big);
            }
            EXPECT_LT(conn.rec.msgs.size(), 2u);
            size_t used;
            EXPECT_EQ(conn.read(ws_frame(kText, "x"), &used), EPROTO);
        }
        // The connection is gone by the end of the inner block, so anything still counted here
        // would be a leak.
        EXPECT_EQ(alloc.current(), 0u);
    }
    EXPECT_TRUE(reached_success);

    // zlib refusing to start its streams.
    CountingAllocator alloc;
    tws_conn *c = tws_conn_create();
    ASSERT_EQ(tws_extensions_set(c, "permessage-deflate", -1), 0);
    alloc.fail_at(0);
    // deflate_start turns every inflateInit2 failure into EINVAL, including one caused by lack of
    // memory.
    EXPECT_EQ(tws_start(c), EINVAL);
    // Destroying after the failed start must cope with streams that never became ready;
    // deflate_stop skips those by their inflate_ready flag.
    tws_conn_destroy(c);
    EXPECT_EQ(alloc.current(), 0u);
}

}  // namespace
