// The request stream: the MessagePack encoders byte by byte, and whole
// records decoded by msgpuck's reader (not the writer's code), checked
// element by element: the fixed widths, the request parts and their entry
// pairs, a key sent twice, path segments and the action split, value
// cutting around matches, masking, grouped attacks and their points, the
// attack list string and the request dump file.

#include <gtest/gtest.h>
#include <msgpuck.h>
#include <mbedtls/md.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "flow_fixture.h"
#include "marsh/quiven_marsh_int.h"

namespace {

// A rule node of the test: only its response-point mode.
struct FakePoint {
    // Takes three values in the tests: 0 gives no response point, 1 keeps the value as it is, and
    // 2 keeps its SHA-1 digest.
    uint32_t mode;
};

// The first layout's table, but a node's response-point mode is its
// FakePoint's.
quiven_rule_reader response_point_rules()
{
    // A copy, so that replacing one entry leaves the shared first-layout table unchanged for the
    // other tests.
    quiven_rule_reader r = quiven_first_layout_rules;
    // The node's `ts` pointer really holds the FakePoint that the response-point test put into
    // `ts_node`. A node without one reads as mode 0, so entries the test did not touch yield no
    // response point.
    r.node_response_point = [](const quiven_selected_rules &, quiven_rule_node n) {
        return n.ts != nullptr ? reinterpret_cast<const FakePoint *>(n.ts)->mode : 0u;
    };
    return r;
}
// Has static lifetime because a flow's `rule_reader` keeps its address, not a copy. It has to
// outlive each flow it is set on.
const quiven_rule_reader g_response_point_rules = response_point_rules();

// ---- an independent reader: msgpuck into a small tree -------------------------------

struct Mp {
    // An integer's kind follows its wire form: one that msgpuck reports as unsigned lands in `u`,
    // a signed one in `i`, and the other field stays 0.
    enum Kind { Nil, Bool, Uint, Int, Double, Str, Array, Map, Other } kind = Nil;
    uint8_t tag = 0;  // the first byte: tells the width used
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    std::string s;
    std::vector<Mp> items;  // arrays: elements; maps: key, value, key, value...

    // A map counts pairs, while `items` and operator[] count single slots. In a map of 10 pairs
    // the last key is at index 18 and its value at 19.
    size_t size() const { return kind == Map ? items.size() / 2 : items.size(); }
    // Bounds-checked: a record shorter than expected throws out_of_range, which gtest reports as a
    // failed test, instead of reading past the vector.
    const Mp &operator[](size_t n) const { return items.at(n); }
    // Scans the keys, which sit at even positions, and returns the slot behind the first match, or
    // nullptr. The pointer leads into this tree, so the decoded record must stay alive while it is
    // used.
    const Mp *get(const std::string &key) const
    {
        for (size_t n = 0; n + 1 < items.size(); n += 2)
            if (items[n].kind == Str && items[n].s == key)
                return &items[n + 1];
        return nullptr;
    }
    // The same scan for integer keys, which the children map of an entry uses. A key written in
    // another kind, such as the string "4", does not match the number 4.
    const Mp *get(uint64_t key) const
    {
        for (size_t n = 0; n + 1 < items.size(); n += 2)
            if (items[n].kind == Uint && items[n].u == key)
                return &items[n + 1];
        return nullptr;
    }
};

// Reads one value and leaves *p behind it, calling itself for the elements of arrays and maps. It
// has no end pointer and checks no bounds, so the bytes must have passed mp_check first, as
// serialize() ensures.
Mp decode(const char **p)
{
    Mp v;
    // Taken before the switch, because each decoder moves *p past the first byte. Tests use it to
    // tell a fixed-width zero (0xcf and eight bytes) from the short form 0x00, which decode to the
    // same number.
    v.tag = static_cast<uint8_t>(**p);
    switch (mp_typeof(**p)) {
    case MP_NIL: mp_decode_nil(p); v.kind = Mp::Nil; break;
    case MP_BOOL: v.kind = Mp::Bool; v.b = mp_decode_bool(p); break;
    case MP_UINT: v.kind = Mp::Uint; v.u = mp_decode_uint(p); break;
    case MP_INT: v.kind = Mp::Int; v.i = mp_decode_int(p); break;
    case MP_DOUBLE: v.kind = Mp::Double; v.d = mp_decode_double(p); break;
    case MP_STR: {
        uint32_t len;
        const char *s = mp_decode_str(p, &len);
        v.kind = Mp::Str;
        v.s.assign(s, len);
        break;
    }
    case MP_ARRAY: {
        v.kind = Mp::Array;
        uint32_t n = mp_decode_array(p);
        for (uint32_t k = 0; k < n; k++)
            v.items.push_back(decode(p));
        break;
    }
    case MP_MAP: {
        v.kind = Mp::Map;
        uint32_t n = mp_decode_map(p);
        // Keys and values are decoded alike into one flat list, so a map of 3 pairs gives 6 items.
        for (uint32_t k = 0; k < 2 * n; k++)
            v.items.push_back(decode(p));
        break;
    }
    // Steps over the kinds the tests do not look into, so that *p still stands at the next
    // sibling.
    default: v.kind = Mp::Other; mp_next(p); break;
    }
    return v;
}

std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char, a byte of 0x80 or more would be negative and
    // `c >> 4` would index before the table. 0xa5 gives d[10] and d[5], "a5".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The value data of an entry pair [name data, value data] (entry data:
// fixarray 10).
const Mp &value_data(const Mp &pair)
{
    return pair[1];
}

// True for just the form that quiven_obj_stream_put_empty_entry_data writes: eight nils, an empty
// array and an empty map, in bytes 9a, eight times c0, 90, 80. The size is checked first, so the
// indexing below stays in range.
bool is_empty_entry_data(const Mp &ed)
{
    if (ed.kind != Mp::Array || ed.size() != 10)
        return false;
    for (size_t n = 0; n < 8; n++)
        if (ed[n].kind != Mp::Nil)
            return false;
    return ed[8].kind == Mp::Array && ed[8].size() == 0 && ed[9].kind == Mp::Map && ed[9].size() == 0;
}

// ---- encoders ------------------------------------------------------------------------

class MarshTest : public FlowTest {
protected:
    void TearDown() override
    {
        // The stream was created from the flow's request, so it goes before the fixture takes the
        // flow down. Tests that never serialize pass null here, which is accepted.
        quiven_obj_stream_destroy(stream_);
        // Undoes set_limit(), so that the fixture's teardown meets the flow without the active-set
        // flag.
        flow_->mode &= static_cast<uint8_t>(~QUIVEN_FM_ACTIVE_SET);
        FlowTest::TearDown();
    }

    // Copies by length, so zero bytes inside the record survive and the result stays valid after
    // the stream is destroyed.
    std::string bytes_of(const quiven_obj_stream *s)
    {
        size_t len = 0;
        const char *p = quiven_obj_stream_data(s, &len);
        return std::string(p, len);
    }

    // The serialized request, checked to be one valid MessagePack value
    // that fills the buffer exactly.
    std::string serialize()
    {
        // Releases the stream of an earlier call, so a test may serialize repeatedly while
        // changing the request. The newest stream belongs to the fixture and is freed in TearDown.
        quiven_obj_stream_destroy(stream_);
        stream_ = quiven_http_req_to_stream(req_);
        EXPECT_NE(stream_, nullptr);
        if (stream_ == nullptr)
            return {};
        std::string b = bytes_of(stream_);
        const char *p = b.data();
        // On success mp_check moves p behind the value it verified. Comparing p with the end of
        // the buffer then shows whether stray bytes follow the record.
        EXPECT_EQ(mp_check(&p, b.data() + b.size()), 0) << "not one valid MessagePack value";
        EXPECT_EQ(p, b.data() + b.size()) << "bytes after the record";
        return b;
    }

    Mp record()
    {
        std::string b = serialize();
        const char *p = b.data();
        // An empty buffer means that serialize() failed. It becomes a Nil value, which fails the
        // two checks below without decoding anything.
        Mp r = b.empty() ? Mp{} : decode(&p);
        EXPECT_EQ(r.kind, Mp::Array);
        EXPECT_EQ(r.size(), 39u);
        return r;
    }

    // Adds one request header. The name is stored in upper case, so "Host" is found later as
    // "HOST". `last` marks the final header, and the tests set it on the last call.
    void header(const std::string &name, const std::string &val, bool last = false)
    {
        quiven_str n{name.size(), const_cast<char *>(name.data())};
        quiven_str v{val.size(), const_cast<char *>(val.data())};
        // QUIVEN_RC_ATTACK is the lower bound because a header in which an attack was found has
        // still been added; only results below it count as failure.
        ASSERT_GE(quiven_http_add_pending_header(req_, &n, &v, last), QUIVEN_RC_ATTACK);
    }

    quiven_entry *part(uint32_t p, const std::string &text)
    {
        quiven_entry *e = quiven_http_entry_prepare(req_, p);
        EXPECT_NE(e, nullptr);
        // With an empty text the entry gets no data and no end mark. The path and container tests
        // use this to hang subentries on an otherwise bare part.
        if (!text.empty()) {
            // The data must be copied, since callers pass temporaries that are gone when this call
            // returns. The LAST flag ends the value in this single piece.
            EXPECT_EQ(quiven_entry_buf_add(flow_, e, text.data(), text.size(),
                                           QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                      QUIVEN_RC_OK);
        }
        return e;
    }

    // A value entry under an integer key of a container.
    quiven_entry *int_value(quiven_subentry *s, uint32_t key, const std::string &text)
    {
        quiven_store_key k;
        quiven_store_key_set_int(&k, key);
        return value_at(s, k, text);
    }

    // The first value of a request header (upper-case name).
    quiven_entry *header_entry(const std::string &name)
    {
        // The header must have been added before. For one sent twice this gives the first value,
        // not the joined one.
        const quiven_subentry *h =
            quiven_entry_subentry_get(quiven_http_part_entry(req_, QUIVEN_PART_HEADERS), QUIVEN_PT_HEADER);
        return quiven_entry_store_first(store_of(h, name), QUIVEN_KIND_VALUE);
    }

    quiven_subentry *int_container(quiven_entry *e, uint32_t type)
    {
        // The store is created before the subentry is attached to the entry. It is an array map
        // with integer keys, which int_value() fills afterwards.
        quiven_subentry *s = quiven_subentry_alloc(&flow_->env, type);
        EXPECT_NE(quiven_subentry_store_get(&flow_->env, s, QUIVEN_STORE_ARRAYMAP, 4), nullptr);
        EXPECT_EQ(quiven_entry_subentry_add(flow_, e, s), QUIVEN_RC_OK);
        return s;
    }

    void set_limit(int64_t limit)
    {
        // The flag and the number belong together: the limit is written at the start of
        // `active_set`, and the flag marks the set as in force. A limit of -1 means that values
        // are not cut.
        flow_->mode |= QUIVEN_FM_ACTIVE_SET;
        *reinterpret_cast<int64_t *>(flow_->active_set) = limit;
    }

    // Stamp matches (offset, length) of one stamp record on an entry.
    void stamps(quiven_entry *e, const quiven_stamp_rec *rec,
                const std::vector<std::pair<uint64_t, uint64_t>> &at)
    {
        // The matches come from the flow's memory and replace the entry's previous array, which is
        // given back below. They hold the address of `rec`, not a copy, so callers pass a static
        // record.
        auto *m = static_cast<quiven_stamp_match *>(
            quiven_mem_calloc(&flow_->env, at.size(), sizeof(quiven_stamp_match)));
        for (size_t n = 0; n < at.size(); n++)
            m[n] = {rec, at[n].first, at[n].second};
        quiven_mem_free(flow_->env.mem, e->metrics.stamps);
        e->metrics.stamps = m;
        e->metrics.stamp_count = static_cast<uint32_t>(at.size());
    }

    // The entry's point (with its pollution element) as text in a buffer
    // of `cap` bytes; *fit tells whether it fit.
    std::string point_text(const quiven_entry *e, size_t cap = 256, bool *fit = nullptr)
    {
        quiven_list point;
        quiven_list_init(&point);
        EXPECT_EQ(quiven_get_point_for_entry(&flow_->env, e, &point, true), QUIVEN_RC_OK);
        std::vector<char> buf(cap);
        size_t len = 0;
        // On overflow the buffer holds the text "[error]" and `len` its length, so the string
        // returned below is meaningful in both cases.
        bool ok = quiven_point_to_text(&point, buf.data(), cap, &len);
        // A caller that passes no `fit` expects success, so a text that does not fit fails its
        // test. Overflow tests pass `fit` and check it themselves.
        if (fit != nullptr)
            *fit = ok;
        else
            EXPECT_TRUE(ok);
        // The point's elements were allocated through the flow's environment, so they are freed
        // here whether or not the text fit.
        quiven_point_clear(flow_->env.mem, &point);
        return std::string(buf.data(), len);
    }

    quiven_obj_stream *stream_ = nullptr;
};

struct EncodeRow {
    const char *what;
    // A plain function pointer, so the row's lambda cannot capture anything; constants are written
    // into the call itself.
    int (*put)(quiven_obj_stream *);
    std::string bytes;
};

// The call has to name its stream `s`, the lambda's parameter. `sizeof(bytes) - 1` counts the
// literal without its closing NUL but with embedded zeros, so "\xcd\x01\x00" stays three bytes,
// where strlen would stop at two.
#define ROW(what, call, bytes) \
    EncodeRow { what, [](quiven_obj_stream *s) { return call; }, std::string(bytes, sizeof(bytes) - 1) }

TEST_F(MarshTest, EncodersWriteTheShortestOrTheFixedForm)
{
    static const std::string k31(31, 'x'), k32(32, 'x');
    // Values sit on both sides of a width change: 127 fits one byte, 128 needs the 0xcc form.
    // put_uint and put_int choose the shortest form, while put_uint64, put_uint32 and put_float64
    // keep their full width even for 0. Negative numbers are two's complement, so -33 is d0 df,
    // since 256 - 33 = 223. In "\xa3" "abc" the literal is split because a, b and c would
    // otherwise be read as further hex digits.
    const EncodeRow rows[] = {
        ROW("uint 127", quiven_obj_stream_put_uint(s, 127), "\x7f"),
        ROW("uint 128", quiven_obj_stream_put_uint(s, 128), "\xcc\x80"),
        ROW("uint 256", quiven_obj_stream_put_uint(s, 256), "\xcd\x01\x00"),
        ROW("uint 65536", quiven_obj_stream_put_uint(s, 65536), "\xce\x00\x01\x00\x00"),
        ROW("uint 2^32", quiven_obj_stream_put_uint(s, UINT64_C(1) << 32),
            "\xcf\x00\x00\x00\x01\x00\x00\x00\x00"),
        ROW("int -1", quiven_obj_stream_put_int(s, -1), "\xff"),
        ROW("int -32", quiven_obj_stream_put_int(s, -32), "\xe0"),
        ROW("int -33", quiven_obj_stream_put_int(s, -33), "\xd0\xdf"),
        ROW("int -129", quiven_obj_stream_put_int(s, -129), "\xd1\xff\x7f"),
        ROW("int -2^31", quiven_obj_stream_put_int(s, INT32_MIN), "\xd2\x80\x00\x00\x00"),
        ROW("int 5", quiven_obj_stream_put_int(s, 5), "\x05"),
        ROW("uint64 0", quiven_obj_stream_put_uint64(s, 0), "\xcf\0\0\0\0\0\0\0\0"),
        ROW("uint32 0", quiven_obj_stream_put_uint32(s, 0), "\xce\0\0\0\0"),
        ROW("float64 1", quiven_obj_stream_put_float64(s, 1.0), "\xcb\x3f\xf0\0\0\0\0\0\0"),
        ROW("str 3", quiven_obj_stream_put_str(s, "abc", 3), "\xa3" "abc"),
        ROW("str or nil empty", quiven_obj_stream_put_str_or_nil(s, "", 0), "\xc0"),
        ROW("array 15", quiven_obj_stream_put_array(s, 15), "\x9f"),
        ROW("array 16", quiven_obj_stream_put_array(s, 16), "\xdc\x00\x10"),
        ROW("array 65536", quiven_obj_stream_put_array(s, 65536), "\xdd\x00\x01\x00\x00"),
        ROW("map 1", quiven_obj_stream_put_map(s, 1), "\x81"),
        ROW("map 16", quiven_obj_stream_put_map(s, 16), "\xde\x00\x10"),
        ROW("empty entry data", quiven_obj_stream_put_empty_entry_data(s),
            "\x9a\xc0\xc0\xc0\xc0\xc0\xc0\xc0\xc0\x90\x80"),
    };
    for (const EncodeRow &row : rows) {
        // Each row gets its own stream, so the compared bytes contain nothing but that row's
        // value.
        quiven_obj_stream *s = quiven_obj_stream_create(flow_);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(row.put(s), 0) << row.what;
        EXPECT_EQ(hex(bytes_of(s)), hex(row.bytes)) << row.what;
        quiven_obj_stream_destroy(s);
    }
    // Strings: 31 bytes fixstr, 32 bytes str 8, 256 bytes str 16.
    for (auto [len, head] : {std::pair<size_t, std::string>{31, "\xbf"}, {32, "\xd9\x20"},
                             {256, std::string("\xda\x01\x00", 3)}}) {
        // The heads follow from the length: 0xa0 + 31 = 0xbf, then d9 with one length byte, then
        // da with two. The last head is built with an explicit size because it contains a zero
        // byte.
        quiven_obj_stream *s = quiven_obj_stream_create(flow_);
        std::string text(len, 'x');
        ASSERT_EQ(quiven_obj_stream_put_str(s, text.data(), static_cast<uint32_t>(len)), 0);
        EXPECT_EQ(hex(bytes_of(s)), hex(head + text)) << len;
        quiven_obj_stream_destroy(s);
    }
}

TEST_F(MarshTest, BufferDoublesUntilTheValueFits)
{
    quiven_obj_stream *s = quiven_obj_stream_create(flow_);
    ASSERT_NE(s, nullptr);
    // The starting capacity. The string below needs 3 + 5000 bytes, so it doubles twice, from 2048
    // to 4096 to 8192.
    EXPECT_EQ(s->end - s->begin, 2048);
    std::string big(5000, 'y');
    ASSERT_EQ(quiven_obj_stream_put_str(s, big.data(), 5000), 0);
    EXPECT_EQ(s->end - s->begin, 8192);
    // Shrinks the buffer to the bytes in use: three for the header (da and 0x1388 = 5000) and 5000
    // of text.
    quiven_obj_stream_compress(s);
    EXPECT_EQ(s->end - s->begin, 5003);
    EXPECT_EQ(bytes_of(s), std::string("\xda\x13\x88", 3) + big);
    quiven_obj_stream_destroy(s);
    quiven_obj_stream_destroy(nullptr);
}

// ---- whole records ---------------------------------------------------------------------

TEST_F(MarshTest, EmptyRequestPrefixAndFixedWidths)
{
    std::string b = serialize();
    const std::string zero8(8, '\0');
    // Elements 0 to 26 of an empty request in 90 bytes. The explicit size 10 keeps the zero inside
    // the array header dc 00 27, which announces 39 elements. The fixed-width numbers are zero but
    // still take nine bytes each, and the instance that was not set is written as -1, the 0xff at
    // the end of the first piece.
    std::string prefix = std::string("\xdc\x00\x27\xce" "PREQ" "\x11\xff", 10) +
                         std::string(6, '\xc0') + "\xcf" + zero8 + "\xc0\xc0" + "\xcf" + zero8 +
                         "\xcf" + zero8 + "\xc3" + "\xcf" + zero8 + "\xcf" + zero8 + "\xcb" +
                         zero8 + "\xcb" + zero8 +
                         // path, action name, extension, headers, query, body,
                         // token matches, HTML result
                         "\x90\xc0\xc0\x80\x80\x80\x90\xc0";
    ASSERT_GE(b.size(), prefix.size());
    EXPECT_EQ(hex(b.substr(0, prefix.size())), hex(prefix));

    const char *p = b.data();
    Mp r = decode(&p);
    ASSERT_EQ(r.size(), 39u);
    EXPECT_EQ(r[0].tag, 0xce);
    // The four letters PREQ from the prefix, read as one big-endian 32-bit number.
    EXPECT_EQ(r[0].u, 0x50524551u);
    EXPECT_EQ(r[1].u, 17u);
    EXPECT_EQ(r[28].kind, Mp::Nil) << "no URI part";
    EXPECT_EQ(r[29].size(), 0u);
    for (int n : {9, 12, 13, 15, 16, 30, 31, 32})
        EXPECT_EQ(r[n].tag, 0xcf) << "element " << n;
    EXPECT_EQ(r[33].kind, Mp::Nil);
    EXPECT_EQ(r[34].kind, Mp::Nil);
    EXPECT_EQ(r[35].size(), 0u);
    EXPECT_EQ(r[36].size(), 0u);
    EXPECT_EQ(r[37].size(), 0u);
    EXPECT_EQ(r[38].tag, 0x90) << "no session: an empty array, not nil";
}

TEST_F(MarshTest, RequestFieldsAndHeaders)
{
    ASSERT_EQ(quiven_http_req_scheme_set(req_, "abc", 3, 1), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_http_req_method_set(req_, "GET", 3, 1), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_http_req_rem_port_set(req_, "4711", 4, 1), QUIVEN_RC_OK);
    quiven_http_req_instance_set(req_, 300);
    quiven_http_req_start_set(req_, 1700000000);
    header("Host", "example.test");
    // The same name is given twice on purpose: the map must then hold two keys, not three, with
    // both values gathered under X-A.
    header("X-A", "1");
    header("X-A", "2", true);
    Mp r = record();
    // 300 does not fit one byte, so the shortest form is 0xcd with two bytes. The instance is not
    // a fixed-width field, unlike the start time in element 9.
    EXPECT_EQ(r[2].tag, 0xcd);
    EXPECT_EQ(r[2].u, 300u);
    EXPECT_EQ(r[3].tag, 0xa3);
    EXPECT_EQ(r[3].s, "abc");
    EXPECT_EQ(r[4].kind, Mp::Nil) << "empty protocol is nil";
    EXPECT_EQ(r[6].s, "4711");
    EXPECT_EQ(r[9].u, 1700000000u);
    EXPECT_EQ(r[10].s, "GET");

    const Mp &headers = r[22];
    ASSERT_EQ(headers.kind, Mp::Map);
    ASSERT_EQ(headers.size(), 2u);
    const Mp *host = headers.get("HOST");
    ASSERT_NE(host, nullptr);
    // An entry pair is [name data, value data]; the first [0] picks the name, the second its text.
    EXPECT_EQ((*host)[0][0].s, "HOST") << "name data: the key entry";
    const Mp &hv = value_data(*host);
    ASSERT_EQ(hv.size(), 10u);
    EXPECT_EQ(hv[0].s, "example.test");
    EXPECT_EQ(hv[1].tag, 0xce) << "metric mask is uint32";
    EXPECT_EQ(hv[2].tag, 0xcb);
    EXPECT_EQ(hv[4].tag, 0xcf) << "attack mask is uint64";
    EXPECT_EQ(hv[5].u, 1u) << "passed its checks, data ended";
    EXPECT_EQ(hv[6].kind, Mp::Nil) << "no stamps";
    EXPECT_EQ(hv[7].kind, Mp::Map);
    EXPECT_EQ(hv[8].kind, Mp::Array);

    // A header sent twice: a holder with the values under `array` (4) and
    // the joined value under `pollution` (5).
    const Mp *xa = headers.get("X-A");
    ASSERT_NE(xa, nullptr);
    const Mp &holder = value_data(*xa);
    ASSERT_EQ(holder.size(), 10u);
    for (size_t n = 0; n < 8; n++)
        EXPECT_EQ(holder[n].kind, Mp::Nil);
    const Mp &children = holder[9];
    const Mp *values = children.get(uint64_t{4});
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->size(), 2u);
    // The two values share one header name, which the map key already gives, so the name half of
    // each pair is the empty form.
    EXPECT_TRUE(is_empty_entry_data((*values)[0][0]));
    EXPECT_EQ((*values)[0][1][0].s, "1");
    EXPECT_EQ((*values)[1][1][0].s, "2");
    const Mp *joined = children.get(uint64_t{5});
    ASSERT_NE(joined, nullptr) << "no combined member";
    EXPECT_EQ((*joined)[1][0].s, "1,2");
}

TEST_F(MarshTest, PathSegmentsAndActionSplit)
{
    // The path part has no text of its own; its segments are added by hand under keys 0 to 2.
    quiven_entry *path = part(QUIVEN_PART_PATH, "");
    quiven_subentry *segs = int_container(path, QUIVEN_PT_PATH);
    int_value(segs, 0, "api");
    quiven_entry *v1 = int_value(segs, 1, "v1");
    quiven_entry *last = int_value(segs, 2, "index.php");
    // The split is also stored by hand, as key 0 (name) and key 1 (extension) below the last
    // segment. The test therefore covers where the writer puts these parts, not how "index.php" is
    // taken apart.
    quiven_subentry *action = int_container(last, QUIVEN_PT_ACTION);
    quiven_entry *name = int_value(action, 0, "index");
    quiven_entry *ext = int_value(action, 1, "php");
    Mp r = record();
    ASSERT_EQ(r[19].kind, Mp::Array);
    ASSERT_EQ(r[19].size(), 2u) << "the last segment goes to the action elements";
    EXPECT_EQ(value_data(r[19][0])[0].s, "api");
    EXPECT_EQ(value_data(r[19][1])[0].s, "v1");
    EXPECT_EQ(value_data(r[20])[0].s, "index");
    EXPECT_EQ(value_data(r[21])[0].s, "php");

    // The points of the two action parts are named on their own, without the path segment above
    // them. An ordinary segment is named by its index, so "v1" is path '1'.
    EXPECT_EQ(point_text(name), "[action_name]");
    EXPECT_EQ(point_text(ext), "[action_ext]");
    EXPECT_EQ(point_text(v1), "[path, '1']");
}

// A container slot without a store (a vector filled at index 2 only up to
// its index 1) still fills its place, so that the count written before the
// children holds and the index of every later child with it.
TEST_F(MarshTest, ANullSlotOfAContainerStillFillsItsPlace)
{
    quiven_entry *body = part(QUIVEN_PART_BODY, "");
    quiven_subentry *s = quiven_subentry_alloc(&flow_->env, QUIVEN_PT_JSON_ARRAY);
    ASSERT_NE(quiven_subentry_store_get(&flow_->env, s, QUIVEN_STORE_VECTOR, 4), nullptr);
    ASSERT_EQ(quiven_entry_subentry_add(flow_, body, s), QUIVEN_RC_OK);
    int_value(s, 0, "a");
    int_value(s, 2, "c");
    // Confirms the precondition: two values were stored, but the slot skipped at index 1 counts
    // too, so the writer announces three children.
    ASSERT_EQ(s->children->count(s->children), 3u);
    Mp r = record();
    const Mp *b = r[24].get("0");
    ASSERT_NE(b, nullptr);
    const Mp &children = value_data(*b)[9];
    ASSERT_EQ(children.size(), 1u);
    // `items` is the flat list of the children map: slot 0 is the key of its single pair and slot
    // 1 the value, so the test does not depend on the key's number.
    const Mp &items = children.items.at(1);
    ASSERT_EQ(items.kind, Mp::Array);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(value_data(items[0])[0].s, "a");
    EXPECT_TRUE(is_empty_entry_data(items[1][0]));
    EXPECT_TRUE(is_empty_entry_data(value_data(items[1])));
    EXPECT_EQ(value_data(items[2])[0].s, "c");
}

TEST_F(MarshTest, OneSegmentPathAndEmptyPath)
{
    // The container exists but has no segment yet, so there is no last one to move into the action
    // elements, and both are nil.
    quiven_entry *path = part(QUIVEN_PART_PATH, "");
    quiven_subentry *segs = int_container(path, QUIVEN_PT_PATH);
    Mp empty = record();
    EXPECT_EQ(empty[19].size(), 0u);
    EXPECT_EQ(empty[20].kind, Mp::Nil);
    EXPECT_EQ(empty[21].kind, Mp::Nil);

    quiven_entry *only = int_value(segs, 0, "x.json");
    quiven_subentry *action = int_container(only, QUIVEN_PT_ACTION);
    int_value(action, 0, "x");
    int_value(action, 1, "json");
    Mp r = record();
    // The only segment is also the last one, so it goes to the action elements and the path array
    // stays empty.
    EXPECT_EQ(r[19].size(), 0u);
    EXPECT_EQ(value_data(r[20])[0].s, "x");
    EXPECT_EQ(value_data(r[21])[0].s, "json");
}

// Value cutting: a body of `len` bytes ('a' + offset % 26) with stamp
// matches, under a value-size limit.
struct CutRow {
    const char *what;
    uint64_t len;
    // Largest number of bytes a value may have before it is cut; -1 switches cutting off.
    int64_t limit;
    std::vector<std::pair<uint64_t, uint64_t>> matches;
    // True when the value is expected as a plain string; the two fields below are then not looked
    // at.
    bool whole;
    // The sum of the kept lengths, which may exceed the limit when the windows around matches need
    // more.
    uint64_t parts_size;
    std::vector<std::pair<uint64_t, uint64_t>> parts;  // offset, length
};

TEST_F(MarshTest, LongValuesAreCutAroundTheirMatches)
{
    // A window is a match plus 24 bytes on either side: match 500 to 510 gives 476 to 534, 58
    // bytes, kept although the limit is 50. A single range below the limit grows to it: 166 to 200
    // becomes 150 to 200. When a long match is over the limit, 48 bytes stay around each end, 176
    // to 224 and 276 to 324. Windows that meet are joined: 76 to 134 and 134 to 192 become 76 to
    // 192, 116 bytes.
    const CutRow rows[] = {
        {"fits the limit", 100, 100, {}, true, 0, {}},
        {"no limit", 5000, -1, {{10, 5}}, true, 0, {}},
        {"one byte over, no match", 100, 99, {}, false, 99, {{0, 99}}},
        {"window wider than the limit", 1000, 50, {{500, 10}}, false, 58, {{476, 58}}},
        {"window clipped at the end", 200, 50, {{190, 10}}, false, 50, {{150, 50}}},
        {"long match keeps its ends", 1000, 60, {{200, 100}}, false, 96, {{176, 48}, {276, 48}}},
        {"touching windows merge", 1000, 60, {{100, 10}, {158, 10}}, false, 116, {{76, 116}}},
        {"two windows within the limit", 1000, 120, {{100, 10}, {800, 10}}, false, 116,
         {{76, 58}, {776, 58}}},
        {"windows near the start", 1000, 50, {{5, 3}, {20, 3}}, false, 50, {{0, 50}}},
        {"spread windows over the limit", 1000, 40, {{5, 3}, {20, 3}}, false, 47, {{0, 47}}},
    };
    static const quiven_stamp_rec rec{7, QUIVEN_ATTACK_SQLI};
    for (const CutRow &row : rows) {
        SCOPED_TRACE(row.what);
        // Drops the previous row's body, so that each row starts with a fresh one and its text is
        // not added to older data.
        quiven_http_req_body_deinit(req_, QUIVEN_PART_BODY);
        std::string text;
        // The letters change with the offset, so a part taken from the wrong place gives a
        // different text, unless it is off by a multiple of 26.
        for (uint64_t n = 0; n < row.len; n++)
            text += static_cast<char>('a' + n % 26);
        quiven_entry *body = part(QUIVEN_PART_BODY, text);
        stamps(body, &rec, row.matches);
        set_limit(row.limit);
        Mp r = record();
        const Mp &v = value_data(*r[24].get("0"))[0];
        if (row.whole) {
            EXPECT_EQ(v.kind, Mp::Str);
            EXPECT_EQ(v.s, text);
            continue;
        }
        // The cut form is [full length, sensitive flag, bytes kept, parts], where parts alternates
        // offset and text. That is why part n is read at 2n and 2n + 1 below.
        ASSERT_EQ(v.kind, Mp::Array);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[0].u, row.len);
        EXPECT_FALSE(v[1].b);
        EXPECT_EQ(v[2].u, row.parts_size);
        ASSERT_EQ(v[3].size(), row.parts.size());
        for (size_t n = 0; n < row.parts.size(); n++) {
            EXPECT_EQ(v[3][2 * n].u, row.parts[n].first);
            EXPECT_EQ(v[3][2 * n + 1].s, text.substr(row.parts[n].first, row.parts[n].second));
        }
        // The stamp match itself is written with its flags split off.
        const Mp &ed = value_data(*r[24].get("0"));
        // Only cut values get here, since the rows kept whole have already left the loop.
        if (!row.matches.empty()) {
            ASSERT_EQ(ed[6].size(), row.matches.size());
            // The id may be decoded as signed or unsigned, and the field not used is 0, so the sum
            // is the id in either case.
            EXPECT_EQ(ed[6][0][0].i + static_cast<int64_t>(ed[6][0][0].u), 7);
            EXPECT_EQ(ed[6][0][2].u, row.matches[0].first);
        }
    }
}

TEST_F(MarshTest, EmptySensitiveAndCredentialValues)
{
    set_limit(10);
    // This id is the key of the HMAC that masks the credential below, so the expected digits
    // depend on it.
    quiven_http_req_client_uuid_set(req_, "uuid-1", 6, 1);
    header("Empty", "");
    header("Secret", "topsecretvalue");
    header("Login", "alice", true);
    ASSERT_EQ(quiven_entry_mark_sensitive(&flow_->env, header_entry("SECRET")), QUIVEN_RC_OK);
    header_entry("LOGIN")->marks |= QUIVEN_EM_CREDENTIAL;
    Mp r = record();
    const Mp &h = r[22];
    const Mp &empty = value_data(*h.get("EMPTY"))[0];
    EXPECT_EQ(empty.tag, 0xa0) << "empty value under a limit";
    const Mp &sec = value_data(*h.get("SECRET"))[0];
    // A sensitive value uses the cut form too, with the flag set: its length of 14 is given, but
    // no byte of it is kept and the list of parts is empty.
    ASSERT_EQ(sec.size(), 4u);
    EXPECT_EQ(sec[0].u, 14u);
    EXPECT_TRUE(sec[1].b);
    EXPECT_EQ(sec[2].u, 0u);
    EXPECT_EQ(sec[3].size(), 0u);

    // Recomputes the mask independently: HMAC-SHA256 of "alice" under the client id. Two bytes of
    // it give four hex digits, of which the record holds the first three.
    unsigned char mac[32];
    ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                              reinterpret_cast<const unsigned char *>("uuid-1"), 6,
                              reinterpret_cast<const unsigned char *>("alice"), 5, mac),
              0);
    const Mp &masked = value_data(*h.get("LOGIN"))[0];
    EXPECT_EQ(masked.tag, 0xa3);
    EXPECT_EQ(masked.s, hex(std::string(reinterpret_cast<char *>(mac), 2)).substr(0, 3));
}

TEST_F(MarshTest, GroupedAttacksCarryStreamNumbersInTheirPoints)
{
    header("Host", "evil", true);
    quiven_entry *host = header_entry("HOST");
    static const quiven_stamp_rec rec{12, QUIVEN_ATTACK_SQLI};
    // One match on the two bytes at offset 1, with the same id, 12, as the attack item below. The
    // group record can then list the stamp as kept.
    stamps(host, &rec, {{1, 2}});
    quiven_gattack_item it{};
    it.id = 12;
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, host, &it, QUIVEN_ATTACK_SQLI, false,
                                              QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    Mp r = record();
    ASSERT_EQ(r[29].size(), 1u);
    // A group is [attack type, number, entry records], and each entry record starts with its
    // point. One attack on one entry therefore gives one element at every level.
    const Mp &g = r[29][0];
    EXPECT_EQ(g[0].u, uint64_t{QUIVEN_ATTACK_SQLI});
    EXPECT_EQ(g[1].u, 0u);
    ASSERT_EQ(g[2].size(), 1u);
    const Mp &ge = g[2][0];
    ASSERT_EQ(ge.size(), 9u);
    const Mp &point = ge[0];
    ASSERT_EQ(point.size(), 1u);
    EXPECT_EQ(point[0][0].u, 18u) << "the header's stream number, not point type 2";
    EXPECT_EQ(point[0][1].s, "HOST");
    EXPECT_FALSE(point[0][2].b);
    EXPECT_EQ(ge[3].s, "evil");
    ASSERT_EQ(ge[4].size(), 1u) << "the kept stamp";
    EXPECT_EQ(ge[7].u, host->id);
    EXPECT_EQ(ge[8].u, 0u);
    // The attack shows up in two masks as the same bit, 1 shifted by the attack type: in the
    // entry's own data and in element 31 for the request.
    EXPECT_EQ(value_data(*r[22].get("HOST"))[4].u, UINT64_C(1) << QUIVEN_ATTACK_SQLI);
    EXPECT_EQ(r[31].u, UINT64_C(1) << QUIVEN_ATTACK_SQLI) << "local attack mask";
}

TEST_F(MarshTest, AttackListString)
{
    quiven_str pts{}, sts{};
    // A flow without attacks is a success with two empty strings. The caller owns both buffers and
    // releases them with free, even when they are empty.
    ASSERT_EQ(quiven_get_attack_list_string(flow_, &pts, &sts, 64), QUIVEN_RC_OK);
    EXPECT_EQ(pts.len, 0u);
    EXPECT_EQ(sts.len, 0u);
    std::free(pts.data);
    std::free(sts.data);

    header("Host", "evil", true);
    quiven_entry *host = header_entry("HOST");
    quiven_entry *body = part(QUIVEN_PART_BODY, "payload");
    static const quiven_stamp_rec s12{12, QUIVEN_ATTACK_SQLI}, s40{40, QUIVEN_ATTACK_SQLI};
    auto *m = static_cast<quiven_stamp_match *>(quiven_mem_calloc(&flow_->env, 2, sizeof(quiven_stamp_match)));
    m[0] = {&s12, 0, 1};
    m[1] = {&s40, 1, 1};
    host->metrics.stamps = m;
    host->metrics.stamp_count = 2;
    // Both ids are of one attack type on one entry, so they share a group. The point then appears
    // once in the text while both stamp ids are listed.
    for (int32_t id : {12, 40}) {
        quiven_gattack_item it{};
        it.id = id;
        quiven_gattack_entry_add_attack(flow_, host, &it, QUIVEN_ATTACK_SQLI, false, QUIVEN_GA_STAMP);
    }
    quiven_gattack_item rx{};
    rx.id = 3;
    quiven_gattack_entry_add_attack(flow_, body, &rx, QUIVEN_ATTACK_XSS, false, QUIVEN_GA_REGEXP);

    ASSERT_EQ(quiven_get_attack_list_string(flow_, &pts, &sts, 64), QUIVEN_RC_OK);
    EXPECT_EQ(std::string(pts.data, pts.len), "[header, 'HOST']|[post]");
    EXPECT_EQ(std::string(sts.data, sts.len), "12,40") << "the body's group has no stamps: no '|'";
    std::free(pts.data);
    std::free(sts.data);

    // The texts need 23 and 5 characters, so limits of 10 and 3 fail. A failed call must leave the
    // caller's string as it was, here a literal that could not be freed. The calls also show that
    // either output may be null.
    quiven_str untouched{5, const_cast<char *>("keep!")};
    quiven_str u2 = untouched;
    EXPECT_EQ(quiven_get_attack_list_string(flow_, &untouched, nullptr, 10), QUIVEN_RC_FAIL);
    EXPECT_EQ(untouched.data, u2.data);
    EXPECT_EQ(quiven_get_attack_list_string(flow_, nullptr, &untouched, 3), QUIVEN_RC_FAIL);
    EXPECT_EQ(untouched.len, 5u);

    // Blocked groups are listed as well (the stream's group records leave
    // them out), but a blocked stamp is not among the kept ones.
    for (int k = 0; k < 2; k++) {
        // The blocked mark is a bit inside the `offset` field, so an offset read from a match has
        // to be separated from its flags first.
        m[k].offset |= QUIVEN_STAMP_MATCH_BLOCKED;
        quiven_gattack_item it{};
        it.id = m[k].stamp->id;
        ASSERT_EQ(quiven_gattack_entry_block_attack(flow_, host, &it, QUIVEN_ATTACK_SQLI, false,
                                                    QUIVEN_ATTBLOCK_HYBRID, QUIVEN_GA_STAMP),
                  QUIVEN_RC_OK);
    }
    // Blocking has changed the existing group instead of adding another one, so index 0 is the
    // group made above.
    ASSERT_EQ(host->attacks.length, 1u);
    EXPECT_TRUE(quiven_gattack_is_blocked(static_cast<quiven_gattack **>(host->attacks.items)[0]));
    ASSERT_EQ(quiven_get_attack_list_string(flow_, &pts, &sts, 64), QUIVEN_RC_OK);
    EXPECT_EQ(std::string(pts.data, pts.len), "[header, 'HOST']|[post]");
    EXPECT_EQ(std::string(sts.data, sts.len), "");
    std::free(pts.data);
    std::free(sts.data);
}

TEST_F(MarshTest, PointTextOverflowGivesError)
{
    header("A-Long-Header-Name-Here", "v", true);
    quiven_entry *e = header_entry("A-LONG-HEADER-NAME-HERE");
    bool fit = true;
    // The text is 10 + 23 + 2 = 35 characters and needs one more byte for the NUL. 30 and 35 are
    // therefore too small and 36 is the first size that fits. What did fit is replaced by
    // "[error]", not left cut off.
    EXPECT_EQ(point_text(e, 30, &fit), "[error]");
    EXPECT_FALSE(fit);
    EXPECT_EQ(point_text(e, 35, &fit), "[error]") << "no room for the terminating NUL";
    EXPECT_FALSE(fit);
    EXPECT_EQ(point_text(e, 36, &fit), "[header, 'A-LONG-HEADER-NAME-HERE']");
    EXPECT_TRUE(fit);
}

TEST_F(MarshTest, JwtSubentrySetsTheFlowTagOfTheSameRecord)
{
    header("Authorization", "token", true);
    quiven_entry *v = header_entry("AUTHORIZATION");
    // Only the container is added by hand. The test sets no tag itself, so the "jwt" key in
    // element 27 must follow from this subentry.
    quiven_subentry *jwt = container(v, QUIVEN_PT_JWT);
    value(jwt, "alg", "none");
    Mp r = record();
    const Mp *tag = r[27].get("jwt");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->kind, Mp::Bool);
    EXPECT_TRUE(tag->b);
    const Mp &children = value_data(*r[22].get("AUTHORIZATION"))[9];
    const Mp *sub = children.get(uint64_t{51});
    ASSERT_NE(sub, nullptr) << "children keyed by the jwt stream number";
    EXPECT_EQ(value_data(*sub->get("alg"))[0].s, "none");
}

TEST_F(MarshTest, ViolationsOfBlockModeWin)
{
    quiven_specx_violation mon{};
    mon.mode = 1;
    mon.attack_type = 33;
    mon.schema_id = 5;
    mon.code = const_cast<char *>("missing_param");
    mon.message = const_cast<char *>("m1");
    mon.field = const_cast<char *>("id");
    // Copies the first violation and changes only the mode and the fields that identify it, so the
    // difference in the output comes from these. The empty field text also covers the nil case.
    quiven_specx_violation blk = mon;
    blk.mode = 2;
    blk.attack_type = 34;
    blk.message = const_cast<char *>("m2");
    blk.field = const_cast<char *>("");
    quiven_specx_add_error(&flow_->env, &req_->violations, &mon);
    // Serialized once with the mode 1 violation alone, to show that it is written as long as no
    // mode 2 violation exists.
    Mp monitor_only = record();
    ASSERT_EQ(monitor_only[36].size(), 1u);
    EXPECT_EQ(monitor_only[36][0].get("message")->s, "m1");

    quiven_specx_add_error(&flow_->env, &req_->violations, &blk);
    Mp r = record();
    // Two violations are stored now, but only the mode 2 one is written.
    ASSERT_EQ(r[36].size(), 1u);
    const Mp &v = r[36][0];
    ASSERT_EQ(v.size(), 10u);
    const char *keys[] = {"attack_type", "schema_id", "code", "message", "schema_version",
                          "field", "field_current_value", "field_expected_type", "field_name",
                          "field_pattern"};
    // Keys sit at the even slots of the flat list. Checking them by position fixes their order,
    // which a lookup by name would not.
    for (size_t n = 0; n < 10; n++)
        EXPECT_EQ(v[2 * n].s, keys[n]) << "key order";
    EXPECT_EQ(v.get("attack_type")->u, 34u);
    EXPECT_EQ(v.get("code")->s, "missing_param");
    EXPECT_EQ(v.get("field")->kind, Mp::Nil) << "an empty text is nil";
    EXPECT_EQ(v.get("schema_version")->kind, Mp::Nil);
}

TEST_F(MarshTest, CredentialRecordsAndSession)
{
    header("Login", "alice", true);
    quiven_entry *login = header_entry("LOGIN");
    ASSERT_EQ(quiven_entry_key_rule_set(flow_, login, 2), QUIVEN_RC_OK);
    // Adds the credential only if setting the rule has not already recorded it, so there is
    // exactly one in either case.
    if (quiven_vector_len(&flow_->credentials) == 0) {
        ASSERT_EQ(quiven_entry_credential_add(flow_, login), QUIVEN_RC_OK);
    }
    ASSERT_EQ(quiven_sessions_insert_chunk(&flow_->env, &flow_->sessions, 77, 0, 1, login),
              QUIVEN_RC_OK);
    quiven_session_id id;
    // Gets the digest straight from the flow, so the record is compared with the computed value
    // and not with a constant.
    ASSERT_EQ(quiven_flow_get_session(flow_, &id), QUIVEN_RC_OK);
    Mp r = record();
    ASSERT_EQ(r[35].size(), 1u);
    const Mp &c = r[35][0];
    // The first element of a credential record is a point: its first part holds the header's
    // stream number and then the name.
    EXPECT_EQ(c[0][0][0].u, 18u);
    EXPECT_EQ(c[0][0][1].s, "LOGIN");
    EXPECT_EQ(c[1].s, "522b276a356bdf39013dfabea2cd43e141ecc9e8") << "SHA-1 of alice";
    EXPECT_EQ(c[2].u, 2u);

    const Mp &sess = r[38];
    ASSERT_EQ(sess.size(), 3u);
    EXPECT_EQ(sess[0].u, 77u);
    EXPECT_EQ(sess[1].tag, 0xd9) << "the digest is a str 8 of 32 bytes";
    EXPECT_EQ(sess[1].s, std::string(reinterpret_cast<char *>(id.digest), 32));
    ASSERT_EQ(sess[2].size(), 1u);
    EXPECT_EQ(sess[2][0][0][1].s, "LOGIN");
}

TEST_F(MarshTest, ResponsePointsKeepPlainValuesOrTheirDigest)
{
    req_->rspfull.decided = 1;
    req_->rspfull.settings.keep_data = 1;
    // From here on the flow asks the FakePoint nodes for the mode, so no real rule set is needed.
    flow_->rule_reader = &g_response_point_rules;
    quiven_store_key k;
    // Each header's node: kept plain, kept as its SHA-1, no response point.
    static const FakePoint plain{1}, digest{2}, none{0};
    // One header per mode. The third is expected among the response headers but not among the
    // response points.
    for (auto [name, val, node] : {std::tuple<const char *, const char *, const FakePoint *>{"X-Plain", "Plain-value", &plain},
                                   {"X-Hash", "Secret-value", &digest}, {"X-None", "other", &none}}) {
        quiven_store_key_set_str(&k, name, std::strlen(name));
        quiven_str v{std::strlen(val), const_cast<char *>(val)};
        ASSERT_EQ(quiven_http_add_pending(req_, QUIVEN_PART_RSP_HEADERS, QUIVEN_PT_RESPONSE_HEADERS,
                                          &k, &v, false),
                  QUIVEN_RC_OK);
        const quiven_subentry *headers =
            quiven_entry_subentry_get(quiven_http_part_entry(req_, QUIVEN_PART_RSP_HEADERS), QUIVEN_PT_RESPONSE_HEADERS);
        ASSERT_NE(headers, nullptr);
        std::string stored = name;  // header names are stored upper-cased
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char &c : stored)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const quiven_entry_store *store = store_of(headers, stored);
        ASSERT_NE(store, nullptr) << name;
        quiven_entry *e = quiven_entry_store_first(store, QUIVEN_KIND_VALUE);
        ASSERT_NE(e, nullptr) << name;
        // The node is really a FakePoint. The reader set above casts it back before reading the
        // mode, so this entry must not be used with another reader.
        e->ts_node = reinterpret_cast<const quiven_ts_node *>(node);
    }
    part(QUIVEN_PART_RSP_BODY, "body");
    Mp r = record();
    ASSERT_EQ(r[33].kind, Mp::Map);
    EXPECT_EQ(r[33].size(), 3u);
    ASSERT_EQ(r[34].kind, Mp::Map);
    EXPECT_EQ(value_data(*r[34].get("0"))[0].s, "body");
    // Two of the three headers have a mode other than 0. Each point record is [point, form,
    // value].
    ASSERT_EQ(r[37].size(), 2u);
    EXPECT_EQ(r[37][0][0][0][0].u, 53u) << "response_headers stream number";
    EXPECT_EQ(r[37][0][1].s, "PLAIN");
    EXPECT_EQ(r[37][0][2].s, "Plain-value");
    EXPECT_EQ(r[37][1][1].s, "SHA1");
    unsigned char sha[20];
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
               reinterpret_cast<const unsigned char *>("Secret-value"), 12, sha);
    // 0xb4 is a string of 20 bytes (0xa0 + 20): the digest is written raw, not as 40 hex digits.
    EXPECT_EQ(r[37][1][2].tag, 0xb4);
    EXPECT_EQ(r[37][1][2].s, std::string(reinterpret_cast<char *>(sha), 20));

    req_->rspfull.settings.keep_data = 0;
    Mp dropped = record();
    EXPECT_EQ(dropped[33].kind, Mp::Nil);
    EXPECT_EQ(dropped[34].kind, Mp::Nil);
    EXPECT_EQ(dropped[37].size(), 2u) << "response points do not depend on keeping the data";
}

// Every allocation the writer takes from the flow (points, ranges, group
// records) can fail: the call gives null and leaves nothing behind.
TEST_F(MarshTest, FailureUnderTheFlowsMemoryLimitLeavesNothing)
{
    header("Host", "evil", true);
    // With 2000 bytes, a limit of 100 and two distant matches, the writer has to work out ranges
    // as well as points and group records.
    std::string text(2000, 'q');
    quiven_entry *body = part(QUIVEN_PART_BODY, text);
    static const quiven_stamp_rec rec{12, QUIVEN_ATTACK_SQLI};
    stamps(body, &rec, {{100, 5}, {1500, 5}});
    quiven_gattack_item it{};
    it.id = 12;
    ASSERT_NE(quiven_gattack_entry_add_attack(flow_, body, &it, QUIVEN_ATTACK_SQLI, false,
                                              QUIVEN_GA_STAMP),
              QUIVEN_RC_FAIL);
    set_limit(100);
    // The reference, made while memory is still free. Its stream is destroyed before the usage is
    // noted, so `used` is the level without any writer memory.
    std::string whole = serialize();
    ASSERT_FALSE(whole.empty());
    quiven_obj_stream_destroy(stream_);
    stream_ = nullptr;
    uint64_t used = flow_->checker.allocated;
    bool failed = false;
    // Room above that level grows in steps of 16 bytes, and the loop ends at the first null
    // result. An attempt that succeeds must give the same bytes as the reference, not a shortened
    // record.
    for (uint64_t room = 0; room < 4096 && !failed; room += 16) {
        flow_->checker.limit = used + room;
        quiven_obj_stream *s = quiven_http_req_to_stream(req_);
        if (s == nullptr) {
            failed = true;
            // After a failure the charged memory is back at the starting level, so what the writer
            // had taken has been returned.
            EXPECT_EQ(flow_->checker.allocated, used) << "room " << room;
        } else {
            EXPECT_EQ(bytes_of(s), whole);
            quiven_obj_stream_destroy(s);
        }
    }
    EXPECT_TRUE(failed) << "no allocation of the writer was charged to the flow";
    // Lifts the limit again before the flow is used further in the teardown.
    flow_->checker.limit = QUIVEN_MEM_NO_LIMIT;
}

// ---- the dump file ------------------------------------------------------------------------

TEST_F(MarshTest, DumpFileMasksSecretsAndIsCreatedOnce)
{
    struct stat st;
    // The dump goes to one fixed path and an existing file is not overwritten. A file found here
    // would break the test, and the unlink at the end would delete it, so the test is skipped.
    if (::stat(QUIVEN_REQ_DUMP_PATH, &st) == 0)
        GTEST_SKIP() << QUIVEN_REQ_DUMP_PATH << " exists";
    EXPECT_EQ(quiven_save_req_to_file(nullptr), QUIVEN_RC_LIMIT);
    quiven_http_req_method_set(req_, "POST", 4, 1);
    quiven_http_req_srv_proto_set(req_, "HTTP/1.1", 8, 1);
    part(QUIVEN_PART_URI, "/login?x=1");
    header("Host", "example.test");
    header("Authorization", "Basic c2VjcmV0");
    header("Cookie", "sid=42");
    header("Login", "alice", true);
    // An ordinary header name, masked only because of this mark. Authorization and Cookie are
    // masked without one.
    header_entry("LOGIN")->marks |= QUIVEN_EM_CREDENTIAL;
    part(QUIVEN_PART_BODY, "a=b");
    ASSERT_EQ(quiven_save_req_to_file(flow_), QUIVEN_RC_OK);
    ASSERT_EQ(::stat(QUIVEN_REQ_DUMP_PATH, &st), 0);
    // The dump holds request data, so only its owner may read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Opened as binary so that the CRLF line ends are compared exactly as they were written.
    std::ifstream in(QUIVEN_REQ_DUMP_PATH, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "POST /login?x=1 HTTP/1.1\r\n"
              "HOST: example.test\r\n"
              "AUTHORIZATION: ***\r\n"
              "COOKIE: ***\r\n"
              "LOGIN: ***\r\n"
              "\r\n"
              "a=b");
    EXPECT_EQ(quiven_save_req_to_file(flow_), QUIVEN_RC_LIMIT) << "the first dump is kept";
    ::unlink(QUIVEN_REQ_DUMP_PATH);
}

}  // namespace
