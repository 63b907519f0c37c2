// The gzip, zlib, deflate and brotli parsers: the child under every
// chunking, the format errors, the bomb test at its 4,096-byte edge, the
// output limit with the flow's memory bounded, the arguments' default
// nesting level and the parser the child inherits.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "main/parsers/brotli.h"
#include "main/parsers/zlib.h"
#include "compress_fixtures.h"
#include "parser_driver.h"

namespace {

std::string q(const std::string &s)
{
    return jv_test::quoted(s);
}

// ---- fixtures ----------------------------------------------------------------------

using jv_test::deflated;
using jv_test::br;

std::string gz(const std::string &d) { return deflated(d, 31); }
std::string zl(const std::string &d) { return deflated(d, 15); }
std::string raw(const std::string &d) { return deflated(d, -15); }
std::string gz_stored(const std::string &d) { return deflated(d, 31, 0); }

// The split check over long inputs: some 128 two-way splits.
jv_test::FeedResult sampled_check(quiven_handle *h, const jv_test::FeedSpec &s, const std::string &in,
                                unsigned randoms)
{
    return jv_test::split_check(h, s, in, randoms, in.size() / 128 + 1);
}

// A page of ordinary text output, `n` bytes long.
std::string text(size_t n)
{
    std::string s;
    for (unsigned i = 0; s.size() < n; i++)
        s += "<li class=\"item\">{\"id\": " + std::to_string(i * 7919 % 10007) +
             ", \"name\": \"entry number " + std::to_string(i) + "\"}</li>\n";
    s.resize(n);
    return s;
}

// A gzip member of exactly `size` bytes (1,000 at least): a header with
// a comment of 'c's padding it out, then text compressed so well that the
// member's first 4,096 bytes decode to far more than 4,096.
std::string gzip_of_size(size_t size)
{
    const std::string t = text(40000);
    std::string body = raw(t);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(t.data()), static_cast<uInt>(t.size())));
    std::string tail;
    for (uint32_t v : {crc, static_cast<uint32_t>(t.size())})
        for (int i = 0; i < 4; i++)
            tail += static_cast<char>((v >> (8 * i)) & 0xff);
    std::string head("\x1f\x8b\x08\x10\0\0\0\0\0\x03", 10);  // FCOMMENT
    EXPECT_LT(head.size() + 1 + body.size() + tail.size(), size);
    size_t comment = size - head.size() - 1 - body.size() - tail.size();
    return head + std::string(comment, 'c') + std::string(1, '\0') + body + tail;
}

// n bytes that no compressor shrinks.
std::string noise(size_t n, uint32_t seed = 12345)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s += static_cast<char>(seed >> 24);
    }
    return s;
}

std::string one_child(const char *type, const std::string &child, const char *flags = "done",
                      const std::string &below = "")
{
    return std::string("  ") + type + "\n    [#0]\n      value " + q(child) + " " + flags +
           "\n" + below;
}
std::string closed(const char *type)
{
    return std::string("  ") + type + " closed\n";
}

jv_test::FeedSpec spec(uint32_t type, uint64_t limit = QUIVEN_DECOMP_LIMIT)
{
    jv_test::FeedSpec s{type, nullptr, nullptr};
    if (limit != QUIVEN_DECOMP_LIMIT)
        s.instance_edit = [limit](void *inst) { static_cast<quiven_decomp *>(inst)->limit = limit; };
    return s;
}

// ---- trees under every chunking ------------------------------------------------------

struct Case {
    const char *what;
    uint32_t type;
    std::string input;
    std::string tree;  // below the parsed entry
    int rc;
};

const std::string kHello = "hello, compressed world";

std::vector<Case> cases()
{
    std::string two = gz("first member|") + gz("second member");
    std::string long_text = text(3000);
    std::string gz_long = gz(long_text);
    std::string br_long = br(long_text);
    return {
        {"gzip", QUIVEN_PT_GZIP, gz(kHello), one_child("gzip", kHello), QUIVEN_RC_OK},
        {"zlib", QUIVEN_PT_ZLIB, zl(kHello), one_child("zlib", kHello), QUIVEN_RC_OK},
        {"raw deflate", QUIVEN_PT_DEFLATE, raw(kHello), one_child("deflate", kHello), QUIVEN_RC_OK},
        {"brotli", QUIVEN_PT_BROTLI, br(kHello), one_child("brotli", kHello), QUIVEN_RC_OK},
        {"gzip of nothing", QUIVEN_PT_GZIP, gz(""), one_child("gzip", ""), QUIVEN_RC_OK},
        {"brotli of nothing", QUIVEN_PT_BROTLI, br(""), one_child("brotli", ""), QUIVEN_RC_OK},
        {"an empty gzip entry", QUIVEN_PT_GZIP, "", closed("gzip"), QUIVEN_RC_OK},
        {"an empty brotli entry", QUIVEN_PT_BROTLI, "", closed("brotli"), QUIVEN_RC_OK},
        {"plain text as gzip", QUIVEN_PT_GZIP, "plain text", closed("gzip"), QUIVEN_RC_OK},
        {"plain text as zlib", QUIVEN_PT_ZLIB, "plain text", closed("zlib"), QUIVEN_RC_OK},
        {"plain text as brotli", QUIVEN_PT_BROTLI, "plain text, not brotli", closed("brotli"),
         QUIVEN_RC_OK},
        {"zlib bytes as gzip", QUIVEN_PT_GZIP, zl(kHello), closed("gzip"), QUIVEN_RC_OK},
        {"gzip bytes as zlib", QUIVEN_PT_ZLIB, gz(kHello), closed("zlib"), QUIVEN_RC_OK},
        {"two gzip members", QUIVEN_PT_GZIP, two, one_child("gzip", "first member|second member"),
         QUIVEN_RC_OK},
        {"two zlib streams", QUIVEN_PT_ZLIB, zl("ab") + zl("cd"), one_child("zlib", "abcd"),
         QUIVEN_RC_OK},
        {"gzip and trailing junk", QUIVEN_PT_GZIP, gz(kHello) + "junk", closed("gzip"),
         QUIVEN_RC_OK},
        {"brotli and trailing bytes", QUIVEN_PT_BROTLI, br(kHello) + "x", closed("brotli"),
         QUIVEN_RC_OK},
        {"a truncated gzip stream", QUIVEN_PT_GZIP, gz_long.substr(0, gz_long.size() / 2), "",
         QUIVEN_RC_OK},
        {"a truncated brotli stream", QUIVEN_PT_BROTLI, br_long.substr(0, br_long.size() / 2),
         "", QUIVEN_RC_OK},  // the tree is checked apart: the prefix decoded
        {"a zlib stream wanting a dictionary", QUIVEN_PT_ZLIB, std::string("\x78\xbb\0\0\0\x01", 6),
         closed("zlib"), QUIVEN_RC_OK},
    };
}

TEST(Decompress, TreesUnderEveryChunking)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), spec(c.type), c.input, 4);
        EXPECT_EQ(r.rc, c.rc);
        if (!c.tree.empty()) {
            EXPECT_EQ(r.tree, "value " + q(c.input) + " done\n" + c.tree);
        }
    }
}

// A truncated stream is no error: the child holds a prefix of the output,
// and it is finished.
TEST(Decompress, TruncatedStreamsGiveTheirPrefix)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    const std::string t = text(3000);
    for (uint32_t type : {QUIVEN_PT_GZIP, QUIVEN_PT_BROTLI}) {
        SCOPED_TRACE(type);
        std::string packed = type == QUIVEN_PT_GZIP ? gz(t) : br(t);
        std::string in = packed.substr(0, packed.size() / 2);
        jv_test::FeedResult r = jv_test::feed(h.get(), spec(type), in, {in.size()}, true);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        size_t at = r.tree.find("      value \"");
        size_t end = r.tree.find("\" done\n", at);
        ASSERT_NE(at, std::string::npos);
        ASSERT_NE(end, std::string::npos) << "the child is finished";
        std::string child = r.tree.substr(at + 13, end - at - 13);
        EXPECT_GT(child.size(), 100u);
        EXPECT_EQ(q(t).compare(1, child.size(), child), 0) << "a prefix of the output";
    }
}

// ---- the bomb test -------------------------------------------------------------------------

TEST(Decompress, BombTestAtItsEdge)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    const std::string inner4096 = gzip_of_size(4096);
    const std::string inner4097 = gzip_of_size(4097);
    // An expanding member, then 70,000 stored bytes: output past 64 KiB.
    const std::string inner_big = gz(text(40000)) + gz_stored(std::string(70000, 'c'));
    const std::string bomb_tail = "        gzip closed\n";
    struct Row {
        const char *what;
        uint32_t type;
        std::string input;
        std::string tree;
        int rc;
    } rows[] = {
        {"4,096 bytes of gzip output run no test", QUIVEN_PT_GZIP, gz(inner4096),
         one_child("gzip", inner4096), QUIVEN_RC_OK},
        {"4,097 bytes run it and find gzip", QUIVEN_PT_GZIP, gz(inner4097),
         one_child("gzip", inner4097, "done attacks=30", bomb_tail), QUIVEN_RC_ATTACK},
        {"gzip output is no zlib bomb", QUIVEN_PT_ZLIB, zl(inner4097), one_child("zlib", inner4097),
         QUIVEN_RC_OK},
        {"a zlib stream of zlib output", QUIVEN_PT_ZLIB, zl(zl(text(60000))),
         one_child("zlib", zl(text(60000)), "done attacks=30", bomb_tail), QUIVEN_RC_ATTACK},
        {"a raw deflate stream of raw deflate", QUIVEN_PT_DEFLATE, raw(raw(text(60000))),
         one_child("deflate", raw(text(60000)), "done attacks=30", bomb_tail), QUIVEN_RC_ATTACK},
        // Nested compression that does not expand is no bomb.
        {"gzip of gzip of noise", QUIVEN_PT_GZIP, gz(gz(noise(6000))), one_child("gzip", gz(noise(6000))),
         QUIVEN_RC_OK},
        // Output past the first 64 KiB stops at that boundary, open.
        {"gzip of a large gzip stream", QUIVEN_PT_GZIP, gz(inner_big),
         one_child("gzip", inner_big.substr(0, 65536), "open attacks=30", bomb_tail),
         QUIVEN_RC_ATTACK},
        {"brotli of brotli", QUIVEN_PT_BROTLI, br(br(text(400000))),
         one_child("brotli", br(text(400000)), "done attacks=30", bomb_tail),
         QUIVEN_RC_ATTACK},
        {"brotli output that ends a stream early is no bomb", QUIVEN_PT_BROTLI,
         br(br(text(3000)) + noise(5000)), one_child("brotli", br(text(3000)) + noise(5000)),
         QUIVEN_RC_OK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        jv_test::FeedResult got = sampled_check(h.get(), spec(r.type), r.input, 2);
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.tree, "value " + q(r.input) + " done\n" + r.tree);
    }
}

// Ordinary output longer than 4,096 bytes is no bomb for any decoder.
TEST(Decompress, PlainOutputIsNoBomb)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    const std::string outputs[] = {text(9000), std::string(9000, '\0'), noise(9000), noise(9000, 7),
                                   "{\"a\":" + std::string(8000, '1') + "}"};
    const struct {
        uint32_t type;
        std::string (*pack)(const std::string &);
        const char *name;
    } kinds[] = {{QUIVEN_PT_GZIP, gz, "gzip"},
                 {QUIVEN_PT_ZLIB, zl, "zlib"},
                 {QUIVEN_PT_DEFLATE, raw, "deflate"},
                 {QUIVEN_PT_BROTLI, br, "brotli"}};
    for (const auto &k : kinds)
        for (const std::string &out : outputs) {
            SCOPED_TRACE(std::string(k.name) + " of " + q(out.substr(0, 16)));
            std::string in = k.pack(out);
            jv_test::FeedResult r = jv_test::feed(h.get(), spec(k.type), in, {in.size()}, true);
            EXPECT_EQ(r.rc, QUIVEN_RC_OK);
            EXPECT_EQ(r.tree, "value " + q(in) + " done\n" + one_child(k.name, out));
        }
}

// ---- the output limit ----------------------------------------------------------------------

TEST(Decompress, LimitEdgeUnderEveryChunking)
{
    jv_test::ParserHandle h({"zlib"});
    const std::string out = text(200000);
    const std::string in = gz(out);
    // Total equal to the limit is within it.
    jv_test::FeedResult within = sampled_check(h.get(), spec(QUIVEN_PT_GZIP, 200000), in, 2);
    EXPECT_EQ(within.rc, QUIVEN_RC_OK);
    EXPECT_EQ(within.tree, "value " + q(in) + " done\n" + one_child("gzip", out));
    // One byte more: the output ends before the next boundary, so the
    // child holds all of it, finished, with the attack.
    jv_test::FeedResult over = sampled_check(h.get(), spec(QUIVEN_PT_GZIP, 199999), in, 2);
    EXPECT_EQ(over.rc, QUIVEN_RC_ATTACK);
    EXPECT_EQ(over.tree, "value " + q(in) + " done\n" + one_child("gzip", out, "done attacks=30"));
    // A limit passed well before the end: the child holds the output up to
    // the boundary after it, and stays open.
    jv_test::FeedResult early = sampled_check(h.get(), spec(QUIVEN_PT_GZIP, 70000), in, 2);
    EXPECT_EQ(early.rc, QUIVEN_RC_ATTACK);
    EXPECT_EQ(early.tree, "value " + q(in) + " done\n" +
                              one_child("gzip", out.substr(0, 131072), "open attacks=30"));
}

// The child a decompressing subentry made (its instance may be gone).
quiven_entry *child_of(quiven_subentry *sub)
{
    if (sub->children == nullptr)
        return nullptr;
    quiven_store_iter it;
    sub->children->iter_init(&it, sub->children);
    while (it.has_next(&it))
        if (auto *s = static_cast<const quiven_entry_store *>(it.next(&it)))
            return quiven_entry_store_first(s, QUIVEN_KIND_VALUE);
    return nullptr;
}

// Output that fills a boundary right at the end of a block, then a bad
// block header: the decoder meets the error while it reads on without
// output room, so the format error wins over the limit at that boundary
// wherever the input is cut (here, right before the bad header).
TEST(Decompress, AFormatErrorAtABoundaryWinsInEveryChunking)
{
    jv_test::ParserHandle h({"zlib"});
    auto stored = [](size_t n, bool last) {
        std::string b(1, last ? '\x01' : '\x00');
        for (uint16_t v : {static_cast<uint16_t>(n), static_cast<uint16_t>(~n)})
            b += std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
        return b + std::string(n, 'a');
    };
    const std::string good = stored(65535, false) + stored(1, false);
    for (const std::string &tail : {std::string("\x07"), stored(3, true)}) {
        const bool bad = tail == "\x07";
        SCOPED_TRACE(bad ? "a reserved block type" : "a good block");
        const std::string in = good + tail;
        jv_test::FeedSpec limited = spec(QUIVEN_PT_DEFLATE, 65535);
        jv_test::FeedResult whole = jv_test::feed(h.get(), limited, in, {in.size()}, true);
        EXPECT_EQ(whole.rc, bad ? QUIVEN_RC_OK : QUIVEN_RC_ATTACK);
        if (bad) {
            EXPECT_EQ(whole.tree, "value " + q(in) + " done\n" + closed("deflate"));
        }
        for (bool run_each : {true, false})
            for (std::vector<size_t> cut : {std::vector<size_t>{good.size(), tail.size()},
                                            std::vector<size_t>{good.size(), 0, tail.size()},
                                            std::vector<size_t>{good.size() + tail.size(), 0}}) {
                jv_test::FeedResult r = jv_test::feed(h.get(), limited, in, cut, run_each);
                EXPECT_EQ(r.rc, whole.rc) << describe(cut);
                EXPECT_TRUE(r.tree == whole.tree) << describe(cut);
            }
    }
}

struct BombRun {
    int rc = QUIVEN_RC_OK;
    uint64_t child_len = 0;
    bool attack = false;
    uint64_t mem_max = 0;
};

// A 10 MB stream fed in the given pieces with a run after each.
BombRun bomb_run(quiven_handle *handle, uint32_t type, uint64_t limit, const std::string &in,
                 size_t piece)
{
    BombRun res;
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    EXPECT_NE(quiven_http_req_alloc(flow), nullptr);
    quiven_entry *e = quiven_entry_alloc(flow);
    quiven_subentry *sub = jv_test::parser_attach(flow, e, type, nullptr);
    EXPECT_NE(sub, nullptr);
    auto *d = static_cast<quiven_decomp *>(sub->slot->instance);
    d->limit = limit;
    uint64_t base = quiven_flow_mem_allocated(flow);
    for (size_t off = 0; off < in.size(); off += piece) {
        size_t n = std::min(piece, in.size() - off);
        bool last = off + n == in.size();
        EXPECT_EQ(quiven_entry_buf_add(flow, e, in.data() + off, n, last ? QUIVEN_ENTRY_BUF_LAST : 0),
                  QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, e);
        int r = jv_test::run_pending(flow);
        if (r != QUIVEN_RC_OK && res.rc == QUIVEN_RC_OK)
            res.rc = r;
    }
    quiven_entry *child = child_of(sub);
    res.child_len = child != nullptr ? child->data.total : 0;
    res.attack = child != nullptr && child->attacks.length == 1;
    res.mem_max = quiven_flow_mem_allocated_max(flow) - base;
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
    return res;
}

TEST(Decompress, TenMegabyteBombsStopAtTheLimit)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    const std::string out(10u << 20, 'a');
    constexpr uint64_t kLimit = 1u << 20;
    const struct {
        uint32_t type;
        std::string in;
    } kinds[] = {{QUIVEN_PT_GZIP, gz(out)},
                 {QUIVEN_PT_ZLIB, zl(out)},
                 {QUIVEN_PT_DEFLATE, raw(out)},
                 {QUIVEN_PT_BROTLI, br(out)}};
    for (const auto &k : kinds) {
        SCOPED_TRACE("type " + std::to_string(k.type) + ", " + std::to_string(k.in.size()) + " bytes");
        EXPECT_LT(k.in.size(), 12000u);
        for (size_t piece : {k.in.size(), size_t{1}, size_t{333}}) {
            BombRun r = bomb_run(h.get(), k.type, kLimit, k.in, piece);
            EXPECT_EQ(r.rc, QUIVEN_RC_ATTACK) << "pieces of " << piece;
            EXPECT_TRUE(r.attack) << "pieces of " << piece;
            EXPECT_EQ(r.child_len, kLimit + QUIVEN_DECOMP_BUFFER) << "pieces of " << piece;
            // The child's bytes (the chain may hold its growing tail twice
            // while it moves), an output buffer and the decoder's window:
            // 32 KiB for inflate, the stream's 4 MiB for this brotli one.
            uint64_t window = k.type == QUIVEN_PT_BROTLI ? (4u << 20) : (32u << 10);
            EXPECT_LT(r.mem_max, 2 * (kLimit + QUIVEN_DECOMP_BUFFER) + window + (128u << 10))
                << "pieces of " << piece;
        }
    }
}

// ---- the decoders' memory and the flow's limit ------------------------------------------------

TEST(Decompress, DecodersAllocateFromTheFlow)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    for (uint32_t type : {QUIVEN_PT_GZIP, QUIVEN_PT_BROTLI}) {
        SCOPED_TRACE(type);
        jlog *log = jlog_create();
        quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
        uint64_t before = quiven_flow_mem_allocated(flow);
        quiven_entry *e = quiven_entry_alloc(flow);
        uint64_t with_entry = quiven_flow_mem_allocated(flow);
        quiven_subentry *sub = jv_test::parser_attach(flow, e, type, nullptr);
        ASSERT_NE(sub, nullptr);
        // inflate's state is some 7 KB, brotli's about 1.5 KB.
        EXPECT_GT(quiven_flow_mem_allocated(flow) - with_entry, sizeof(quiven_decomp) + 1000);
        std::string in = type == QUIVEN_PT_GZIP ? gz(text(100000)) : br(text(100000));
        ASSERT_EQ(quiven_entry_buf_add(flow, e, in.data(), in.size(), QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, e);
        EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        quiven_entry_free(flow, e);
        EXPECT_EQ(quiven_flow_mem_allocated(flow), before) << "all returned with the entry";
        quiven_flow_free(flow);
        jlog_unref(log);
    }
}

// A flow whose memory runs out inside the decoder fails the parse call; it
// never takes more than its limit.
TEST(Decompress, FlowLimitBoundsTheDecoder)
{
    jv_test::ParserHandle h({"zlib", "brotli"});
    for (uint32_t type : {QUIVEN_PT_GZIP, QUIVEN_PT_DEFLATE, QUIVEN_PT_BROTLI}) {
        SCOPED_TRACE(type);
        jlog *log = jlog_create();
        constexpr uint64_t kFlowLimit = 96u << 10;
        quiven_flow *flow = quiven_flow_alloc(h.get(), kFlowLimit, log);
        ASSERT_NE(flow, nullptr);
        quiven_entry *e = quiven_entry_alloc(flow);
        quiven_subentry *sub = jv_test::parser_attach(flow, e, type, nullptr);
        std::string out = text(1u << 20);
        std::string in = type == QUIVEN_PT_GZIP ? gz(out) : type == QUIVEN_PT_DEFLATE ? raw(out) : br(out);
        int r = QUIVEN_RC_FAIL;
        if (sub != nullptr) {
            ASSERT_EQ(quiven_entry_buf_add(flow, e, in.data(), in.size(), QUIVEN_ENTRY_BUF_LAST),
                      QUIVEN_RC_OK);
            quiven_flow_mark_pending_entry(flow, e);
            r = jv_test::run_pending(flow);
        }
        EXPECT_EQ(r, QUIVEN_RC_FAIL);
        EXPECT_LE(quiven_flow_mem_allocated_max(flow), kFlowLimit);
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
        jlog_unref(log);
    }
}

// ---- arguments and the inherited parser ------------------------------------------------------

TEST(Decompress, ArgumentsDefaultToLevelTen)
{
    jv_test::ParserHandle h({"zlib"});
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_env *env = &flow->env;
    const quiven_parser_ops *ops = quiven_parser_ops_get(h.get(), QUIVEN_PT_GZIP);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->flags, QUIVEN_PARSER_F_ARGS);

    auto *a = static_cast<quiven_parser_args *>(ops->arg_alloc(env));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->max_depth, QUIVEN_ZLIB_MAX_LEVEL);
    EXPECT_EQ(a->flags & QUIVEN_PARSER_ARGS_SHARED, 0u);

    // Own arguments without a level get the default from the instance.
    a->max_depth = -1;
    void *inst = ops->alloc(env, a, nullptr);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(a->max_depth, QUIVEN_ZLIB_MAX_LEVEL);

    // Ruleset arguments (shared): with a level they are used in place;
    // without one an owned copy carries the default and the heap is untouched.
    quiven_parser_args shared_set{QUIVEN_PARSER_ARGS_SHARED, 3};
    quiven_parser_args shared_unset{QUIVEN_PARSER_ARGS_SHARED, -1};
    void *slot = a;
    EXPECT_EQ(ops->arg_apply(env, inst, nullptr, &slot, &shared_set), QUIVEN_RC_OK);
    EXPECT_EQ(slot, &shared_set);
    EXPECT_EQ(ops->arg_apply(env, inst, nullptr, &slot, &shared_unset), QUIVEN_RC_OK);
    ASSERT_NE(slot, &shared_unset);
    auto *copy = static_cast<quiven_parser_args *>(slot);
    EXPECT_EQ(copy->max_depth, QUIVEN_ZLIB_MAX_LEVEL);
    EXPECT_EQ(copy->flags & QUIVEN_PARSER_ARGS_SHARED, 0u);
    EXPECT_EQ(shared_unset.max_depth, -1);
    ops->arg_destroy(env, slot);
    ops->arg_destroy(env, &shared_set);  // a shared record is left alone
    ops->destroy(env, inst);

    // Variants past deflate cannot be opened.
    EXPECT_EQ(quiven_parser_zlib_create2(env, nullptr, 3), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_PARSER_INIT);
    quiven_flow_free(flow);
    jlog_unref(log);
}

// The decompressed child takes the parser the body names next, with a
// clone of the arguments the body holds for it.
TEST(Decompress, ChildInheritsTheNextParser)
{
    jv_test::ParserHandle h({"zlib", "urlenc"});
    jlog *log = h.log();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_entry *body = quiven_entry_alloc(flow);
    body->type = quiven_entry_type_with(body->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_GZIP);
    body->type = quiven_entry_type_with(body->type, QUIVEN_ET_SECOND_SHIFT, QUIVEN_PT_URLENC);
    body->type |= QUIVEN_ET_TYPE_INHERITED;
    // The body's prepared urlenc subentry with arguments of its own.
    quiven_subentry *next = quiven_parser_subentry_alloc(flow, QUIVEN_PT_URLENC, QUIVEN_SUB_PREPARED);
    ASSERT_NE(next, nullptr);
    next->slot->args = static_cast<quiven_parser_args *>(
        quiven_parser_ops_get(h.get(), QUIVEN_PT_URLENC)->arg_alloc(&flow->env));
    ASSERT_EQ(quiven_entry_subentry_add(flow, body, next), QUIVEN_RC_OK);
    ASSERT_NE(jv_test::parser_attach(flow, body, QUIVEN_PT_GZIP, nullptr), nullptr);

    std::string in = gz("a=1&b=2");
    ASSERT_EQ(quiven_entry_buf_add(flow, body, in.data(), in.size(), 0), QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow, body);
    ASSERT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    auto *d = static_cast<quiven_decomp *>(quiven_entry_subentry_get(body, QUIVEN_PT_GZIP)->slot->instance);
    ASSERT_NE(d->child, nullptr);
    EXPECT_EQ(quiven_entry_type_field(d->child->type, QUIVEN_ET_KNOWN_SHIFT), QUIVEN_PT_URLENC);
    EXPECT_NE(d->child->type & QUIVEN_ET_TYPE_INHERITED, 0u);
    EXPECT_EQ(d->parent, body);
    ASSERT_EQ(quiven_entry_buf_add_last(flow, body), QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow, body);
    ASSERT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    EXPECT_EQ(jv_test::dump(body), "value " + q(in) + " done\n  urlenc prepared\n" +
                                       one_child("gzip", "a=1&b=2", "done", "        urlenc prepared\n"));
    quiven_entry_free(flow, body);
    quiven_flow_free(flow);
}

}  // namespace
