// The store protocol's client bytes: templates, string and
// frame headers, batching, and the reply decoder.
#include "jorvane_tnt_proto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Taking int rather than uint8_t lets a list mix values above 0x7F with character literals such as
// 'b' without a narrowing error.
bytes hex(std::initializer_list<int> v)
{
    bytes out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

bytes str_header(uint64_t len)
{
    uint8_t buf[8];
    // The header call is evaluated before the vector is constructed, so buf is already filled when
    // the range is copied.
    return bytes(buf, buf + jorvane_tnt_str_header(len, buf));
}

bytes head(unsigned kind, const std::vector<uint64_t> &lens)
{
    uint8_t buf[kJorvaneTntHeadMax];
    // An empty list of lengths gives a head of 0 bytes, and so an empty vector.
    return bytes(buf, buf + jorvane_tnt_frame_head(kind, lens.data(), lens.size(), buf));
}

bytes tpl(unsigned kind)
{
    const uint8_t *p;
    size_t n = jorvane_tnt_template(kind, &p);
    return bytes(p, p + n);
}

// A whole frame as the writer sends it.
bytes frame(unsigned kind, const std::vector<std::string> &payloads)
{
    // All lengths are gathered first, because the head holds the frame length and the array count,
    // which precede the first payload.
    std::vector<uint64_t> lens;
    for (const auto &p : payloads) lens.push_back(p.size());
    bytes out = head(kind, lens);
    for (const auto &p : payloads) {
        // Only add-request payloads are raw text that needs a string header. Merge payloads go in
        // as they are, so each must already be one complete MessagePack value.
        if (kind == JORVANE_TNT_ADD_REQUEST) {
            bytes h = str_header(p.size());
            out.insert(out.end(), h.begin(), h.end());
        }
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(TntProto, Templates)
{
    // A two-pair map, then the start of a second one whose first value is a string: 0xB3 is 0xA0 +
    // 19, the length of the name, so the template has 8 + 19 + 1 = 28 bytes.
    bytes add = hex({0x82, 0x00, 0x06, 0x01, 0x00, 0x82, 0x22, 0xB3});
    std::string name = "jorvane.add_request";
    add.insert(add.end(), name.begin(), name.end());
    // The key of the second pair. Its value is the array that the frame head opens, so a template
    // is not a complete MessagePack value on its own.
    add.push_back(0x21);
    EXPECT_EQ(tpl(JORVANE_TNT_ADD_REQUEST), add);
    EXPECT_EQ(add.size(), 28u);
    bytes merge = hex({0x82, 0x00, 0x06, 0x01, 0x00, 0x82, 0x22, 0xBA});
    name = "jorvane.blocked_stat.merge";
    merge.insert(merge.end(), name.begin(), name.end());
    merge.push_back(0x21);
    EXPECT_EQ(tpl(JORVANE_TNT_BLOCKED_STAT_MERGE), merge);
    EXPECT_EQ(merge.size(), 35u);
    // Kind 2 is neither of the two kinds. The null pointer also requires that nothing is stored
    // through it when the result is 0.
    EXPECT_EQ(jorvane_tnt_template(2, nullptr), 0u);
}

TEST(TntProto, StringHeaders)
{
    // The lengths sit on both sides of each change of form: 0xA0 + length up to 31, then one, two
    // and four length bytes, high byte first.
    EXPECT_EQ(str_header(31), hex({0xBF}));
    EXPECT_EQ(str_header(32), hex({0xD9, 0x20}));
    EXPECT_EQ(str_header(255), hex({0xD9, 0xFF}));
    EXPECT_EQ(str_header(256), hex({0xDA, 0x01, 0x00}));
    EXPECT_EQ(str_header(65535), hex({0xDA, 0xFF, 0xFF}));
    EXPECT_EQ(str_header(65536), hex({0xDB, 0x00, 0x01, 0x00, 0x00}));
}

TEST(TntProto, FrameHeadsOfRequests)
{
    struct row {
        uint64_t len;
        bytes length;  // the frame length prefix
        // Leaves out the prefix's own bytes: for len 32 the frame is 1 + 63 = 64 bytes.
        uint64_t total;
    };
    // L = 1 (array) + string header + len + 28
    const row rows[] = {
        {31, hex({0x3D}), 61},                             // 1 + 1 + 31 + 28
        {32, hex({0x3F}), 63},                             // 1 + 2 + 32 + 28
        {255, hex({0xCD, 0x01, 0x1E}), 286},               // 1 + 2 + 255 + 28
        {256, hex({0xCD, 0x01, 0x20}), 288},               // 1 + 3 + 256 + 28
        {65535, hex({0xCE, 0x00, 0x01, 0x00, 0x1F}), 65567},  // 1 + 3 + 65535 + 28
        {65536, hex({0xCE, 0x00, 0x01, 0x00, 0x22}), 65570},  // 1 + 5 + 65536 + 28
    };
    for (const row &r : rows) {
        bytes want = r.length;
        bytes t = tpl(JORVANE_TNT_ADD_REQUEST);
        want.insert(want.end(), t.begin(), t.end());
        // The array of one argument ends the head. The string header is counted in the frame
        // length but is written by frame(), just before the payload.
        want.push_back(0x91);
        EXPECT_EQ(head(JORVANE_TNT_ADD_REQUEST, {r.len}), want) << r.len;
        // the whole frame is as long as its length says
        bytes f = frame(JORVANE_TNT_ADD_REQUEST, {std::string(r.len, 'x')});
        EXPECT_EQ(f.size(), r.length.size() + r.total) << r.len;
    }
    // a small length: fixint, and 0xCC
    EXPECT_EQ(head(JORVANE_TNT_ADD_REQUEST, {3})[0], 1 + 1 + 3 + 28);
    // 1 + 2 + 120 + 28 = 151 is above 127 and below 256, the one-byte form that no row of the
    // table reaches.
    EXPECT_EQ(head(JORVANE_TNT_ADD_REQUEST, {120})[0], 0xCC);
    EXPECT_EQ(head(JORVANE_TNT_ADD_REQUEST, {}).size(), 0u);
}

TEST(TntProto, MergeFrames)
{
    // ten records: [[r1..r10]]
    std::vector<uint64_t> lens(10, 4);
    bytes h = head(JORVANE_TNT_BLOCKED_STAT_MERGE, lens);
    // L = 1 (array of ten) + 1 (0x91) + 40 + 35 = 77
    EXPECT_EQ(h[0], 77);
    EXPECT_EQ(h[h.size() - 2], 0x91);
    // 0x90 + 10: the short array form, which holds at most 15 elements.
    EXPECT_EQ(h.back(), 0x9A);
    std::vector<uint64_t> many(1000, 4);
    h = head(JORVANE_TNT_BLOCKED_STAT_MERGE, many);
    // 1000 is 0x03E8 and needs the two-byte count. Reading from the end keeps the check
    // independent of how wide the length prefix is.
    EXPECT_EQ(bytes(h.end() - 4, h.end()), hex({0x91, 0xDC, 0x03, 0xE8}));
}

TEST(TntProto, Batching)
{
    // ten kind-1 then a kind-0 make two frames
    std::vector<unsigned> q(10, JORVANE_TNT_BLOCKED_STAT_MERGE);
    q.push_back(JORVANE_TNT_ADD_REQUEST);
    size_t pos = 0;
    std::vector<size_t> frames;
    while (pos < q.size()) {
        // Counts the entries at the front of the queue that share one frame: a change of kind ends
        // the run, as does the limit of 1000 seen below. The loop finishes only because a
        // non-empty queue gives at least 1.
        size_t n = jorvane_tnt_batch_count(q.data() + pos, q.size() - pos);
        frames.push_back(n);
        pos += n;
    }
    EXPECT_EQ(frames, (std::vector<size_t>{10, 1}));
    // 2,500 kind-1 three
    std::vector<unsigned> m(2500, JORVANE_TNT_BLOCKED_STAT_MERGE);
    frames.clear();
    for (pos = 0; pos < m.size();) {
        size_t n = jorvane_tnt_batch_count(m.data() + pos, m.size() - pos);
        frames.push_back(n);
        pos += n;
    }
    EXPECT_EQ(frames, (std::vector<size_t>{1000, 1000, 500}));
    // a kind-0 head: one request a frame
    std::vector<unsigned> r(3, JORVANE_TNT_ADD_REQUEST);
    EXPECT_EQ(jorvane_tnt_batch_count(r.data(), r.size()), 1u);
    // The count decides, not the pointer: valid data with length 0 gives no batch.
    EXPECT_EQ(jorvane_tnt_batch_count(r.data(), 0), 0u);
}

int length_of(const bytes &b, size_t *prefix, uint64_t *len)
{
    unsigned type = 0;
    return jorvane_tnt_reply_length(b.data(), b.size(), prefix, len, &type);
}

TEST(TntProto, ReplyLengths)
{
    size_t prefix = 0;
    uint64_t len = 0;
    EXPECT_EQ(length_of(hex({0xCE, 0, 0, 0, 0x10}), &prefix, &len), JORVANE_TNT_REPLY_OK);
    // The prefix size includes the tag byte: 1 + 4 here, 1 + 8 for 0xCF.
    EXPECT_EQ(prefix, 5u);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(length_of(hex({0xCF, 0, 0, 0, 0, 0, 0, 1, 0}), &prefix, &len), JORVANE_TNT_REPLY_OK);
    EXPECT_EQ(prefix, 9u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(length_of(hex({0xCE, 0, 0}), &prefix, &len), JORVANE_TNT_REPLY_MORE);
    EXPECT_EQ(length_of(hex({}), &prefix, &len), JORVANE_TNT_REPLY_MORE);
    // A tag whose length bytes have not arrived asks for more, even though the same tag is refused
    // once its byte is there.
    EXPECT_EQ(length_of(hex({0xCC}), &prefix, &len), JORVANE_TNT_REPLY_MORE);
    // The value 16 was accepted above in the 0xCE form; the shorter integer forms are refused for
    // their width, not their value.
    EXPECT_EQ(length_of(hex({0xCC, 0x10}), &prefix, &len), JORVANE_TNT_REPLY_BAD);
    EXPECT_EQ(length_of(hex({0xCD, 0x00, 0x10}), &prefix, &len), JORVANE_TNT_REPLY_BAD);
    EXPECT_EQ(length_of(hex({0x10}), &prefix, &len), JORVANE_TNT_REPLY_BAD);
    unsigned type = 0;
    bytes s = hex({0xA3, 'a', 'b', 'c'});
    // A first byte that is no unsigned integer at all has its own result, and the byte is handed
    // back through type.
    EXPECT_EQ(jorvane_tnt_reply_length(s.data(), s.size(), &prefix, &len, &type), JORVANE_TNT_REPLY_TYPE);
    EXPECT_EQ(type, 0xA3u);
}

int decode(const bytes &b, std::string *err)
{
    const char *e;
    size_t n;
    int rc = jorvane_tnt_reply_decode(b.data(), b.size(), &e, &n);
    // The text is copied by its length, so it needs no terminator. No message and an empty message
    // both become "". Callers that expect a bad reply pass null, so e is not read after a failure.
    if (err != nullptr) *err = e != nullptr ? std::string(e, n) : std::string();
    return rc;
}

TEST(TntProto, Replies)
{
    std::string err;
    // {0: 0, 1: 0, 5: 7} {48: [[true]]}
    bytes ok = hex({0x83, 0x00, 0x00, 0x01, 0x00, 0x05, 0x07, 0x81, 0x30, 0x91, 0x91, 0xC3});
    EXPECT_EQ(decode(ok, &err), JORVANE_TNT_REPLY_OK);
    EXPECT_EQ(err, "");
    // an error reply: {0: 0x8020, 1: 0} {49: "boom"}
    bytes bad = hex({0x82, 0x00, 0xCD, 0x80, 0x20, 0x01, 0x00, 0x81, 0x31, 0xA4, 'b', 'o', 'o', 'm'});
    // A well-formed error reply still decodes as OK: the result tells only whether the bytes
    // parse, so a caller must look at the message to see that the request failed.
    EXPECT_EQ(decode(bad, &err), JORVANE_TNT_REPLY_OK);
    EXPECT_EQ(err, "boom");
    // an extra body key passes
    bytes extra = hex({0x82, 0x00, 0x00, 0x01, 0x00, 0x82, 0x30, 0x90, 0x52, 0x82, 0xA1, 'x', 0xC0, 0x01, 0x02});
    // The value under the unknown key 0x52 is itself a map with a string key and a nil, so it has
    // to be skipped as a whole, nested parts included.
    EXPECT_EQ(decode(extra, &err), JORVANE_TNT_REPLY_OK);
    // every prefix of a good reply is a bad response (the packet ends early)
    for (size_t cut = 0; cut < ok.size(); cut++)
        EXPECT_EQ(decode(bytes(ok.begin(), ok.begin() + cut), nullptr), JORVANE_TNT_REPLY_BAD) << cut;
    // deviations
    EXPECT_EQ(decode(hex({0x91, 0x00, 0x80}), nullptr), JORVANE_TNT_REPLY_BAD);             // header not a map
    EXPECT_EQ(decode(hex({0x81, 0xA1, 'k', 0x00, 0x80}), nullptr), JORVANE_TNT_REPLY_BAD);  // string key
    EXPECT_EQ(decode(hex({0x81, 0x00, 0xA1, 'x', 0x80}), nullptr), JORVANE_TNT_REPLY_BAD);  // code not unsigned
    EXPECT_EQ(decode(hex({0x80, 0x90}), nullptr), JORVANE_TNT_REPLY_BAD);                   // body not a map
    EXPECT_EQ(decode(hex({0x80, 0x81, 0x30, 0x80}), nullptr), JORVANE_TNT_REPLY_BAD);       // data not an array
    EXPECT_EQ(decode(hex({0x80, 0x81, 0x31, 0x05}), nullptr), JORVANE_TNT_REPLY_BAD);       // error not a string
    // The array claims 4294967295 elements with no bytes behind it; the count must not be believed
    // before the data is there.
    EXPECT_EQ(decode(hex({0x80, 0x81, 0x30, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF}), nullptr), JORVANE_TNT_REPLY_BAD);
    // Two empty maps are enough: no header or body key is required.
    EXPECT_EQ(decode(hex({0x80, 0x80}), nullptr), JORVANE_TNT_REPLY_OK);
}

}  // namespace
