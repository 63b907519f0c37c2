// Flows, requests, entries and entry stores, subentries: the request's
// parts, header intake with combined and bracketed names, data limits, the
// time budget and its tags, the blocked state, memory accounting and
// limits, sensitive marking, the parser depth budget and the client
// address taken from an entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "flow_fixture.h"
#include "main/quiven_flow_int.h"
#include "quiven.h"
#include "quiven_flow.h"

namespace {

// Wraps a C string without copying it: the result points into s, so s must outlive it. The length
// leaves out the closing zero, and the const_cast is there only because the data field is not
// const.
quiven_str S(const char *s)
{
    return quiven_str{std::strlen(s), const_cast<char *>(s)};
}

// Hands one header to the request's intake and returns its result unchanged, so a test can expect
// a refusal as well as success. Setting last to true marks the final header of the request, which
// also finishes the headers part and the combined values in it.
int add_header(quiven_http_req *req, const char *name, const char *value, bool last = false)
{
    quiven_str n = S(name);
    quiven_str v = S(value);
    return quiven_http_add_pending_header(req, &n, &v, last);
}

// Reads a tag as a string for comparison. A result other than OK gives "<absent>", so a failed
// lookup looks the same as a missing tag here.
std::string tag_value(quiven_flow *flow, const char *name)
{
    quiven_str key = S(name);
    quiven_str value{};
    if (quiven_flow_tag_get(flow, &key, &value, nullptr) != QUIVEN_RC_OK)
        return "<absent>";
    // Tag values are binary and may hold zero bytes, so the string is built from the stored length
    // and not from a terminator.
    return std::string(value.data, value.len);
}

// Cuts the known-type field out of the packed type word. A result of 0 means that no known type is
// set.
uint32_t known_type(const quiven_entry *e)
{
    return quiven_entry_type_field(e->type, QUIVEN_ET_KNOWN_SHIFT);
}

}  // namespace

// ---- request parts --------------------------------------------------------------

TEST_F(FlowTest, EightPartsPrepared)
{
    // One row per part index, in order. Most indexes have neither a known type nor a flag; the
    // expectations below check both the bits that are set and those that are not.
    struct {
        uint32_t part;
        uint32_t known;
        bool structural;
        bool spare;
    } const rows[] = {
        {0, QUIVEN_PT_PERCENT, false, false}, {1, QUIVEN_PT_PATH, true, false},
        {2, QUIVEN_PT_URLENC, true, false},   {3, 0, false, false},
        {4, 0, false, false},                 {5, 0, false, false},
        {6, 0, false, false},                 {7, 0, false, true},
    };
    // No part exists yet and the request is still open, so the answer has to be "wait" and not
    // "no".
    EXPECT_EQ(has_http_next_part(req_, 0), QUIVEN_RC_WAIT);
    std::vector<quiven_entry *> seen;
    for (const auto &r : rows) {
        // The getter must not create the part: it returns null until prepare has run, and
        // afterwards returns the same entry that prepare gave.
        EXPECT_EQ(quiven_http_entry_get(req_, r.part), nullptr) << r.part;
        quiven_entry *e = quiven_http_entry_prepare(req_, r.part);
        ASSERT_NE(e, nullptr) << r.part;
        // Prepare can be repeated: a second call returns the existing entry. Without this, a
        // caller that prepares a part again would lose the data already in it.
        EXPECT_EQ(quiven_http_entry_prepare(req_, r.part), e) << "prepared twice";
        EXPECT_EQ(quiven_http_entry_get(req_, r.part), e);
        EXPECT_EQ(known_type(e), r.known) << r.part;
        EXPECT_EQ((e->type & QUIVEN_ET_STRUCTURAL) != 0, r.structural) << r.part;
        EXPECT_EQ((e->type & QUIVEN_ET_SPARE_PART) != 0, r.spare) << r.part;
        EXPECT_EQ(quiven_entry_parent_get(e), quiven_http_req_entry(req_));
        // Compares the new entry with each earlier one, so that no two part indexes share an
        // entry.
        for (quiven_entry *o : seen)
            EXPECT_NE(o, e);
        seen.push_back(e);
    }
    // The body without headers: no known type, urlenc by default, never htmljs.
    quiven_entry *body = quiven_http_entry_get(req_, QUIVEN_PART_BODY);
    EXPECT_EQ(quiven_entry_type_field(body->type, QUIVEN_ET_DEFAULT_SHIFT), QUIVEN_PT_URLENC);
    // The mask keeps only the type bits of the exclusion word, so other exclusions would not
    // disturb the comparison.
    EXPECT_EQ(body->excluded & QUIVEN_EX_TYPE, QUIVEN_PT_HTMLJS);
    // Valid indexes run from 0 to 7. The first one past the end gives null.
    EXPECT_EQ(quiven_http_entry_get(req_, 8), nullptr);
}

TEST_F(FlowTest, NextPartWaitsUntilFinalised)
{
    const char *text = "/a";
    // Fills parts 0 to 2 and closes each with LAST, while part 3 stays unprepared. That leaves the
    // answer for part 2 settled and the one for part 3 open as long as more input may come.
    for (uint32_t p = 0; p < 3; p++)
        ASSERT_EQ(quiven_entry_buf_add(flow_, quiven_http_entry_prepare(req_, p), text, 2,
                                       QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
    EXPECT_EQ(has_http_next_part(req_, 2), QUIVEN_RC_ABSENT);
    EXPECT_EQ(has_http_next_part(req_, 3), QUIVEN_RC_WAIT);
    // The start time reads 0 until the request is finalised.
    EXPECT_EQ(quiven_http_req_start_get(req_), 0u);
    // Taken before finalising, so that the recorded start, in whole seconds, cannot be smaller
    // than this value.
    time_t now = time(nullptr);
    ASSERT_EQ(quiven_http_req_finalize(req_), QUIVEN_RC_OK);
    EXPECT_TRUE(quiven_http_req_finalized(req_));
    // The same question that gave WAIT above now gets a firm "no", because a finalised request
    // gets no further parts.
    EXPECT_EQ(has_http_next_part(req_, 3), QUIVEN_RC_ABSENT);
    EXPECT_GE(quiven_http_req_start_get(req_), static_cast<uint64_t>(now));
    EXPECT_TRUE(quiven_entry_finished(quiven_http_req_entry(req_)));
    // Dropping one part removes its entry and also reopens the request: the finalised state is
    // gone afterwards, so a caller has to finalise again.
    quiven_http_req_body_deinit(req_, QUIVEN_PART_QUERY);
    EXPECT_EQ(quiven_http_entry_get(req_, QUIVEN_PART_QUERY), nullptr);
    EXPECT_FALSE(quiven_http_req_finalized(req_));
}

TEST_F(FlowTest, BodyTypesFromHeaders)
{
    // Each row gives the two headers, null for one that is not sent, and the type fields they
    // should produce. An encoding takes the known field and moves the content type to the second
    // one: gzip with JSON gives known gzip, second JSON. Without an encoding, text/xml is itself
    // the known type. Parameters such as the charset do not affect the match.
    struct {
        const char *encoding;
        const char *type;
        uint32_t known, second, deflt, excluded;
    } const rows[] = {
        {"gzip", "application/json; charset=utf-8", QUIVEN_PT_GZIP, QUIVEN_PT_JSON_DOC, 0, 0},
        {nullptr, "application/x-www-form-urlencoded", 0, 0, QUIVEN_PT_URLENC, QUIVEN_PT_HTMLJS},
        {nullptr, "text/xml", QUIVEN_PT_XML, 0, 0, 0},
        {nullptr, "application/grpc", QUIVEN_PT_GRPC, 0, 0, 0},
        {nullptr, "text/plain", QUIVEN_PT_GQL, 0, 0, 0},
        // urlenc by default clears the known type: gzip is then found by detection
        {"gzip", nullptr, 0, 0, QUIVEN_PT_URLENC, QUIVEN_PT_HTMLJS},
        {nullptr, "image/png", 0, 0, 0, 0},
        {nullptr, "multipart/form-data", 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        // Each row needs its own flow, since a flow accepts a single request and the headers of
        // one row must not reach the next.
        quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
        quiven_http_req *q = quiven_http_req_alloc(f);
        ASSERT_NE(q, nullptr);
        if (r.encoding != nullptr) {
            ASSERT_EQ(add_header(q, "Content-Encoding", r.encoding), QUIVEN_RC_OK);
        }
        if (r.type != nullptr) {
            ASSERT_EQ(add_header(q, "content-type", r.type), QUIVEN_RC_OK);
        }
        // The headers are already in when the body is prepared, so its types can be set from them
        // at this point.
        quiven_entry *body = quiven_http_entry_prepare(q, QUIVEN_PART_BODY);
        ASSERT_NE(body, nullptr);
        std::string what = std::string(r.encoding ? r.encoding : "-") + " " + (r.type ? r.type : "-");
        EXPECT_EQ(known_type(body), r.known) << what;
        EXPECT_EQ(quiven_entry_type_field(body->type, QUIVEN_ET_SECOND_SHIFT), r.second) << what;
        EXPECT_EQ(quiven_entry_type_field(body->type, QUIVEN_ET_DEFAULT_SHIFT), r.deflt) << what;
        EXPECT_EQ(body->excluded & QUIVEN_EX_TYPE, r.excluded) << what;
        // Frees the request along with the flow; there is no separate call for it.
        quiven_flow_free(f);
    }
}

// ---- headers: combined values, cookies, bracketed names -------------------------------

TEST_F(FlowTest, RepeatedHeadersCombine)
{
    // The three spellings of X-Id must meet in one store, because names are kept in upper case.
    ASSERT_EQ(add_header(req_, "X-Id", "x"), QUIVEN_RC_OK);
    ASSERT_EQ(add_header(req_, "Single", "s"), QUIVEN_RC_OK);
    ASSERT_EQ(add_header(req_, "x-id", "y"), QUIVEN_RC_OK);
    // This is the last header, which closes the combined entry. Without it the entry would stay
    // open for further values.
    ASSERT_EQ(add_header(req_, "X-ID", "z", true), QUIVEN_RC_OK);
    quiven_subentry *h =
        quiven_entry_subentry_get(quiven_http_entry_get(req_, QUIVEN_PART_HEADERS), QUIVEN_PT_HEADER);
    ASSERT_NE(h, nullptr);
    quiven_entry_store *id = store_of(h, "X-ID");
    ASSERT_NE(id, nullptr);
    // Combining does not replace the single values: all three stay in the store, next to one
    // combined entry that joins them with commas in order of arrival.
    EXPECT_EQ(quiven_entry_store_count(id, QUIVEN_KIND_VALUE), 3u);
    quiven_entry *combined = quiven_entry_store_first(id, QUIVEN_KIND_COMBINED);
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(data_of(combined), "x,y,z");
    EXPECT_TRUE(quiven_entry_finished(combined));
    EXPECT_EQ(data_of(quiven_entry_store_first(id, QUIVEN_KIND_KEY)), "X-ID");
    // A header seen once gets no combined entry, so code that wants the whole value has to fall
    // back to the plain one.
    EXPECT_EQ(quiven_entry_store_first(store_of(h, "SINGLE"), QUIVEN_KIND_COMBINED), nullptr);
    // For a repeated header the getter returns the first value, here "x", and not the combined
    // "x,y,z".
    quiven_str first = quiven_http_req_header_value_get(req_, "X-ID");
    EXPECT_EQ(std::string(first.data, first.len), "x");
    // A missing header is reported by a null data pointer in the returned string.
    EXPECT_EQ(quiven_http_req_header_value_get(req_, "NONE").data, nullptr);
    EXPECT_TRUE(quiven_entry_finished(quiven_http_entry_get(req_, QUIVEN_PART_HEADERS)));
}

TEST_F(FlowTest, CookieHeaderGetsCookieType)
{
    // The name is matched as a whole and without regard to case. "cookies" only begins like a
    // cookie header and must stay without a type.
    for (const char *name : {"cookie", "Cookie2", "set-cookie", "cookies"})
        ASSERT_EQ(add_header(req_, name, "a=1"), QUIVEN_RC_OK) << name;
    quiven_subentry *h =
        quiven_entry_subentry_get(quiven_http_entry_get(req_, QUIVEN_PART_HEADERS), QUIVEN_PT_HEADER);
    struct {
        const char *key;
        uint32_t type;
    } const rows[] = {{"COOKIE", QUIVEN_PT_COOKIE},
                      {"COOKIE2", QUIVEN_PT_COOKIE},
                      {"SET-COOKIE", QUIVEN_PT_COOKIE},
                      {"COOKIES", 0}};
    for (const auto &r : rows) {
        quiven_entry_store *s = store_of(h, r.key);
        ASSERT_NE(s, nullptr) << r.key;
        EXPECT_EQ(known_type(quiven_entry_store_first(s, QUIVEN_KIND_VALUE)), r.type) << r.key;
    }
    // Lookup in the store is exact: the stored name is COOKIE, so the lower-case spelling finds
    // nothing.
    EXPECT_EQ(store_of(h, "cookie"), nullptr);
}

// Bracketed names: each row adds headers in turn and expects the path of
// keys (below the base name) that the last one lands under.
TEST_F(FlowTest, BracketedNamesNest)
{
    // An empty bracket takes the number after the highest numeric key so far: f[5] then f[] gives
    // 6, and a second e[] gives 1. The count goes past the 32-bit signed range, from 2147483647 to
    // 2147483648, while a key as large as 99999999999 is not counted, so the next one is 0.
    // Leading blanks and trailing letters are tolerated: " -3x" counts as -3 and is followed by
    // -2.
    struct {
        std::vector<const char *> names;
        // Keys are in upper case at each level, like the base name. Text between brackets is
        // dropped, so k[a]tail[b] gives K, A, B. Nesting stops after ten keys: the eleventh
        // bracket of the last row leaves no level, and the value lands under "10".
        std::vector<std::string> path;  // base name first
    } const rows[] = {
        {{"a[b]"}, {"A", "B"}},
        {{"e[]", "e[]"}, {"E", "1"}},
        {{"f[5]", "f[]"}, {"F", "6"}},
        {{"g[x][]", "g[x][]", "g[x][]"}, {"G", "X", "2"}},
        {{"h[2147483647]", "h[]"}, {"H", "2147483648"}},
        {{"i[99999999999]", "i[]"}, {"I", "0"}},
        {{"j[ -3x]", "j[]"}, {"J", "-2"}},
        {{"k[a]tail[b]"}, {"K", "A", "B"}},
        {{"l[1][2][3][4][5][6][7][8][9][10][11]"},
         {"L", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const auto &r : rows) {
        quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
        quiven_http_req *q = quiven_http_req_alloc(f);
        for (const char *n : r.names)
            ASSERT_EQ(add_header(q, n, "v"), QUIVEN_RC_OK) << n;
        quiven_subentry *sub = quiven_entry_subentry_get(quiven_http_entry_get(q, QUIVEN_PART_HEADERS),
                                                         QUIVEN_PT_HEADER);
        const std::string what = r.names.back();
        quiven_entry_store *store = store_of(sub, r.path[0]);
        // Steps down one key per round, starting at 1 because the base name was looked up above.
        // When it ends, store is the one for the last key, where the value itself must be.
        for (size_t i = 1; store != nullptr && i < r.path.size(); i++) {
            quiven_entry *holder = quiven_entry_store_first(store, QUIVEN_KIND_NESTED);
            ASSERT_NE(holder, nullptr) << what << " level " << i;
            // The holder of a nested level is filed in its store twice, as a value and as nested,
            // which is why it carries two references. Releasing only one of them would keep it
            // alive.
            EXPECT_EQ(quiven_entry_store_first(store, QUIVEN_KIND_VALUE), holder);
            EXPECT_EQ(holder->refs, 2);
            EXPECT_TRUE(holder->type & QUIVEN_ET_STRUCTURAL);
            store = store_of(quiven_entry_subentry_get(holder, QUIVEN_PT_DICT), r.path[i]);
        }
        ASSERT_NE(store, nullptr) << what;
        // The last level is a plain value: nothing nested hangs below it.
        EXPECT_EQ(quiven_entry_store_first(store, QUIVEN_KIND_NESTED), nullptr) << what;
        EXPECT_EQ(data_of(quiven_entry_store_first(store, QUIVEN_KIND_VALUE)), "v") << what;
        quiven_flow_free(f);
    }
}

TEST_F(FlowTest, HeaderLimit)
{
    // Only value bytes are charged. The first value takes 10 of 19 and leaves 9; the second needs
    // 10 and is refused, which stores nothing and leaves the 9 untouched. The third has exactly 9
    // and still fits, so the bound is inclusive.
    ASSERT_EQ(quiven_flow_set_header_limit(flow_, 19), QUIVEN_RC_OK);
    EXPECT_EQ(add_header(req_, "A", "0123456789"), QUIVEN_RC_OK);
    EXPECT_EQ(add_header(req_, "B", "0123456789"), QUIVEN_RC_LIMIT);
    EXPECT_EQ(flow_->header_limit, 9u);
    EXPECT_EQ(quiven_http_req_header_value_get(req_, "B").data, nullptr);
    EXPECT_EQ(add_header(req_, "C", "012345678"), QUIVEN_RC_OK);
}

// ---- entry data ----------------------------------------------------------------------

TEST_F(FlowTest, DataLimit)
{
    quiven_entry *e = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    // An entry without a limit of its own reports the largest 64-bit value.
    EXPECT_EQ(quiven_entry_get_data_limit(flow_, e), UINT64_MAX);
    ASSERT_EQ(quiven_entry_set_data_limit(flow_, e, 10), QUIVEN_RC_OK);
    // The limit counts down as data arrives: 10 minus 4 leaves 6.
    EXPECT_EQ(quiven_entry_buf_add_with_limit(flow_, e, "abcd", 4, QUIVEN_ENTRY_BUF_COPY),
              QUIVEN_RC_OK);
    EXPECT_EQ(quiven_entry_get_data_limit(flow_, e), 6u);
    EXPECT_FALSE(quiven_entry_finished(e));
    // Eight bytes meet a remainder of 6. The first six, "efghij", are still stored, then the call
    // reports the limit and finishes the entry, so LIMIT does not mean that nothing was added.
    EXPECT_EQ(quiven_entry_buf_add_with_limit(flow_, e, "efghijkl", 8, QUIVEN_ENTRY_BUF_COPY),
              QUIVEN_RC_LIMIT);
    EXPECT_TRUE(quiven_entry_finished(e));
    EXPECT_EQ(data_of(e), "abcdefghij");
    // With nothing left, a further byte is refused and the data stays as it was.
    EXPECT_EQ(quiven_entry_buf_add_with_limit(flow_, e, "x", 1, QUIVEN_ENTRY_BUF_COPY),
              QUIVEN_RC_LIMIT);
    EXPECT_EQ(data_of(e), "abcdefghij");
    // Adding to a finished entry with LAST does not finalise it twice.
    e->state &= static_cast<uint8_t>(~QUIVEN_ES_FINALIZE_PENDING);
    // The pending bit was cleared by hand just above, so it would show up again if this call
    // finalised the entry a second time.
    EXPECT_EQ(quiven_entry_buf_add_last(flow_, e), QUIVEN_RC_OK);
    EXPECT_FALSE(e->state & QUIVEN_ES_FINALIZE_PENDING);
}

TEST_F(FlowTest, DataAfterOverlimitIsDropped)
{
    quiven_entry *e = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    // Sets the state directly, without having to run out a real time limit first.
    flow_->state |= QUIVEN_FS_OVERLIMIT;
    // The block comes from the flow's own allocator because ADOPT passes ownership to the call.
    // Even though the data is dropped, the block must be released, or the fixture's memory check
    // would find it.
    auto *owned = static_cast<char *>(quiven_mem_malloc(&flow_->env, 3));
    std::memcpy(owned, "abc", 3);
    EXPECT_EQ(quiven_entry_buf_add(flow_, e, owned, 3, QUIVEN_ENTRY_BUF_ADOPT), QUIVEN_RC_OK);
    // Dropped data is reported as OK, not as an error, so callers can go on feeding input. Only
    // the unchanged total shows that nothing was kept.
    EXPECT_EQ(quiven_entry_buf_add(flow_, e, "abc", 3, QUIVEN_ENTRY_BUF_COPY), QUIVEN_RC_OK);
    EXPECT_EQ(e->data.total, 0u);
}

TEST_F(FlowTest, ChangedMarkClimbsToFirstMarked)
{
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    quiven_subentry *json = container(body, QUIVEN_PT_JSON_DOC, true);
    quiven_entry *v = value(json, "a", "1");
    // Building the tree has already set the marks. They are cleared on the whole path so that the
    // climb finds no marked entry to stop at and has to reach the root.
    for (quiven_entry *e : {v, body, quiven_http_req_entry(req_)})
        e->marks &= static_cast<uint8_t>(~QUIVEN_EM_CHANGED);
    ASSERT_EQ(quiven_entry_buf_add(flow_, v, "2", 1, QUIVEN_ENTRY_BUF_COPY), QUIVEN_RC_OK);
    for (quiven_entry *e : {v, body, quiven_http_req_entry(req_)})
        EXPECT_TRUE(e->marks & QUIVEN_EM_CHANGED);
    // The parser source is the entry whose content was parsed to give this one. The body comes
    // straight from the request, so it has none and gives null.
    EXPECT_EQ(quiven_entry_parser_source_get(v), body);
    EXPECT_EQ(quiven_entry_parser_subentry_get(v), json);
    EXPECT_EQ(quiven_entry_parser_source_get(body), nullptr);
}

// ---- request fields -------------------------------------------------------------------

TEST_F(FlowTest, FieldsAndAttacks)
{
    // A writable array and not a literal, so that the test can change the bytes afterwards and see
    // whether the request refers to them or has its own copy.
    char text[] = "GET";
    ASSERT_EQ(quiven_http_req_method_set(req_, text, 3, 0), QUIVEN_RC_OK);
    text[0] = 'S';
    EXPECT_EQ(std::string(quiven_http_req_method_get(req_).data, 3), "SET") << "referred to";
    // With the last argument 1 the request makes its own copy. Setting the method again then has
    // to replace that copy without leaking it.
    ASSERT_EQ(quiven_http_req_method_set(req_, text, 3, 1), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_http_req_method_set(req_, "POST", 4, 1), QUIVEN_RC_OK);
    text[0] = 'G';
    EXPECT_EQ(std::string(quiven_http_req_method_get(req_).data, 4), "POST");
    ASSERT_EQ(quiven_http_req_srv_port_set(req_, "443", 3, 1), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_http_req_srv_port_get(req_).len, 3u);
    // An instance that was never set reads -1, which keeps it apart from a real number such as 0.
    EXPECT_EQ(quiven_http_req_instance_get(req_), -1);
    quiven_http_req_instance_set(req_, 42);
    EXPECT_EQ(quiven_http_req_instance_get(req_), 42);
    EXPECT_EQ(quiven_http_req_flow_get(req_), flow_);
    EXPECT_EQ(quiven_http_req_flow_get(nullptr), nullptr);
    EXPECT_EQ(quiven_flow_req_get(flow_), req_);
    EXPECT_TRUE(quiven_http_req_valid_get(req_));

    EXPECT_EQ(quiven_http_req_global_attack_set(req_, QUIVEN_ATTACK_SQLI), QUIVEN_RC_OK);
    // Setting the same attack again succeeds but adds no second unit. The summary is a bit mask
    // with one bit per attack number.
    EXPECT_EQ(quiven_http_req_global_attack_set(req_, QUIVEN_ATTACK_SQLI), QUIVEN_RC_OK);
    EXPECT_EQ(req_->units.count, 1u);
    EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), UINT64_C(1) << QUIVEN_ATTACK_SQLI);
    EXPECT_EQ(quiven_http_req_aggr_exp_attacks_get(req_), 0u);
    EXPECT_EQ(quiven_http_req_alloc(flow_), nullptr) << "one request per flow";
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
}

// ---- time budget --------------------------------------------------------------------------

TEST_F(FlowTest, ChunkSizePrecedence)
{
    const timespec limit{1, 500};
    // A chunk size of 0 is the state before a time budget is set. Setting a limit brings in the
    // default of 8192.
    EXPECT_EQ(flow_->chunk_size, 0u);
    ASSERT_EQ(quiven_flow_limit_time(flow_, &limit), QUIVEN_RC_OK);
    EXPECT_EQ(flow_->chunk_size, 8192u);
    EXPECT_EQ(tag_value(flow_, "__time_limit"), std::string("\x92\x01\xcd\x01\xf4", 5));
    // The default is applied silently: the tag is written only when a caller chooses a size.
    EXPECT_EQ(tag_value(flow_, "__chunk_size"), "<absent>");
    ASSERT_EQ(quiven_flow_chunk_size_set(flow_, 300), QUIVEN_RC_OK);
    EXPECT_EQ(flow_->chunk_size, 300u);
    EXPECT_EQ(tag_value(flow_, "__chunk_size"), std::string("\xcd\x01\x2c", 3));
    const timespec slice{0, 100};
    ASSERT_EQ(quiven_flow_timeslice_set(flow_, &slice), QUIVEN_RC_OK);
    EXPECT_EQ(flow_->chunk_size, 300u) << "an explicit chunk size stays";
    EXPECT_EQ(tag_value(flow_, "__timeslice"), std::string("\x92\x00\x64", 3));
    EXPECT_EQ(flow_->state & (QUIVEN_FS_TIME_LIMIT | QUIVEN_FS_TIME_SLICE | QUIVEN_FS_CHUNK_SIZE),
              QUIVEN_FS_TIME_LIMIT | QUIVEN_FS_TIME_SLICE | QUIVEN_FS_CHUNK_SIZE);

    // The reverse order on a fresh flow. Since 0 is also the starting value, the number alone
    // cannot tell whether a size was chosen; the chunk-size state bit can, and so the slice must
    // not put its default here.
    quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
    ASSERT_EQ(quiven_flow_chunk_size_set(f, 0), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_timeslice_set(f, &slice), QUIVEN_RC_OK);
    EXPECT_EQ(f->chunk_size, 0u) << "set before the slice, a chunk size of 0 stays too";
    quiven_flow_free(f);
}

TEST_F(FlowTest, TimerSliceAndLimit)
{
    quiven_flow_timer t;
    ASSERT_EQ(quiven_flow_timer_start(flow_, &t), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_timer_check(flow_, &t), QUIVEN_RC_OK) << "no limit, no slice";

    // An hour for both, so that neither can run out while the test is running.
    const timespec big{3600, 0};
    ASSERT_EQ(quiven_flow_limit_time(flow_, &big), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_timeslice_set(flow_, &big), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_timeslice_start(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_timer_check(flow_, &t), QUIVEN_RC_OK);

    // A slice of zero is used up at once. This is a pause, not an attack, and so has its own
    // result code.
    const timespec zero{0, 0};
    ASSERT_EQ(quiven_flow_timeslice_set(flow_, &zero), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_timer_check(flow_, &t), QUIVEN_RC_SLICE) << "a used-up slice";

    // Past the limit: the overlimit attack once, then only its mask bit.
    ASSERT_EQ(quiven_flow_limit_time(flow_, &zero), QUIVEN_RC_OK);
    // The slice is still used up as well, but the limit wins: the check reports the attack and not
    // the end of the slice.
    EXPECT_EQ(quiven_flow_timer_check(flow_, &t), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(quiven_flow_time_overlimit(flow_));
    EXPECT_TRUE(flow_->state & QUIVEN_FS_OVERLIMIT_ATTACK);
    uint32_t pos;
    ASSERT_TRUE(quiven_vuln_find(&req_->units, QUIVEN_ATTACK_OVERLIMIT_RES, &pos, true));
    EXPECT_EQ(req_->units.units[pos].count, 1u);
    // Clears the mask by hand to show what a repeated check does: it sets the bit again, while the
    // unit's count stays at 1.
    req_->units.mask = 0;
    EXPECT_EQ(quiven_flow_timer_check(flow_, &t), QUIVEN_RC_ATTACK);
    EXPECT_EQ(req_->units.units[pos].count, 1u);
    EXPECT_EQ(req_->units.mask, UINT64_C(1) << QUIVEN_ATTACK_OVERLIMIT_RES);
    // Over the limit stays over even with a larger limit afterwards.
    ASSERT_EQ(quiven_flow_limit_time(flow_, &big), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_timer_check(flow_, &t), QUIVEN_RC_ATTACK);

    timespec cpu{}, mono{};
    ASSERT_EQ(quiven_flow_time_elapsed_get(flow_, &cpu, &mono), QUIVEN_RC_OK);
    EXPECT_TRUE(cpu.tv_sec > 0 || cpu.tv_nsec > 0);
    // Either output may be left out by passing null.
    EXPECT_EQ(quiven_flow_time_elapsed_get(flow_, nullptr, nullptr), QUIVEN_RC_OK);
}

TEST_F(FlowTest, BlockedState)
{
    // Three states are kept apart: no decision yet (ABSENT), decided not to block (OK) and blocked
    // (ATTACK). Setting ABSENT removes the tag, and doing so when there is none is no error.
    EXPECT_EQ(quiven_flow_get_blocked(flow_), QUIVEN_RC_ABSENT);
    EXPECT_EQ(quiven_flow_set_blocked(flow_, QUIVEN_RC_ABSENT), QUIVEN_RC_OK) << "absent tag";
    ASSERT_EQ(quiven_flow_set_blocked(flow_, QUIVEN_RC_OK), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_get_blocked(flow_), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_set_blocked(flow_, QUIVEN_RC_ATTACK), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_get_blocked(flow_), QUIVEN_RC_ATTACK);
    EXPECT_EQ(tag_value(flow_, "__blocked"), "\xc3");
    ASSERT_EQ(quiven_flow_set_blocked(flow_, QUIVEN_RC_ABSENT), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_get_blocked(flow_), QUIVEN_RC_ABSENT);

    // The error is reset first, so that the code read below must come from the call under test and
    // not from an earlier one.
    quiven_set_last_error(QUIVEN_OK);
    EXPECT_EQ(quiven_flow_set_blocked(flow_, 7), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    // The state is read back from the tag, which other calls can overwrite. An empty value, an
    // unexpected byte, and the correct byte followed by another one must each be an error and not
    // count as a decision.
    for (const std::string &bad : {std::string(""), std::string("\x01", 1), std::string("\xc3\xc3")}) {
        quiven_str key = S("__blocked");
        quiven_str v{bad.size(), const_cast<char *>(bad.data())};
        // The value has to be copied, because v points into a string that belongs to the loop.
        ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &v, QUIVEN_TAG_COPY_VALUE), QUIVEN_RC_OK);
        quiven_set_last_error(QUIVEN_OK);
        EXPECT_EQ(quiven_flow_get_blocked(flow_), QUIVEN_RC_FAIL) << bad.size();
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    }
}

TEST_F(FlowTest, PendingListHoldsEachEntryOnce)
{
    quiven_entry *a = quiven_entry_alloc(flow_);
    quiven_entry *b = quiven_entry_alloc(flow_);
    // The request has queued entries of its own. With an empty list, the links checked below
    // involve only a and b.
    flow_->pending = nullptr;  // forget what the request queued
    // Asks for one phase only, so the select and check bits must stay clear.
    ASSERT_EQ(quiven_flow_mark_pending_phases(flow_, a, QUIVEN_PHASE_SCAN), QUIVEN_RC_OK);
    EXPECT_EQ(a->phases & (QUIVEN_EP_SELECT | QUIVEN_EP_SCAN | QUIVEN_EP_CHECK), QUIVEN_EP_SCAN);
    ASSERT_EQ(quiven_flow_mark_pending_entry(flow_, b), QUIVEN_RC_OK);
    // The entry a is already queued, so this adds the missing phases without linking it again. New
    // entries go to the front, which leaves b before a.
    ASSERT_EQ(quiven_flow_mark_pending_entry(flow_, a), QUIVEN_RC_OK);
    EXPECT_EQ(a->phases & (QUIVEN_EP_SELECT | QUIVEN_EP_SCAN | QUIVEN_EP_CHECK),
              QUIVEN_EP_SELECT | QUIVEN_EP_SCAN | QUIVEN_EP_CHECK);
    EXPECT_EQ(flow_->pending, b);
    EXPECT_EQ(b->pending_next, a);
    EXPECT_EQ(a->pending_next, nullptr);
    // Freeing takes the entry out of the list first; otherwise the head would point at released
    // memory.
    quiven_entry_free(flow_, b);
    EXPECT_EQ(flow_->pending, a);
    // Each entry keeps the address of the pointer that leads to it, which lets it be unlinked
    // without a walk through the list. With b gone, that pointer is the list head.
    EXPECT_EQ(a->pending_link, &flow_->pending);
    quiven_entry_free(flow_, a);
    EXPECT_EQ(flow_->pending, nullptr);
}

// ---- memory --------------------------------------------------------------------------------

TEST_F(FlowTest, FlowMemoryIsReleased)
{
    // The fixture's own flow already counts here, so the later figures are compared against this
    // one and not against zero.
    uint64_t before = quiven_handle_mem_allocated(handle_);
    quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
    quiven_http_req *q = quiven_http_req_alloc(f);
    std::string big(100000, 'v');
    // Spreads 20 large values over the keys 0, 1 and 2, each with an empty bracket, so nested
    // levels and growing stores are covered by the release check too.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(add_header(q, ("n[" + std::to_string(i % 3) + "][]").c_str(), big.c_str()),
                  QUIVEN_RC_OK);
    EXPECT_GT(quiven_handle_mem_allocated(handle_), before + 20 * big.size());
    // The flow's own count and the handle's must agree to the byte: whatever the flow allocates is
    // charged to both.
    EXPECT_EQ(quiven_flow_mem_allocated(f) + before, quiven_handle_mem_allocated(handle_));
    EXPECT_GE(quiven_flow_mem_allocated_max(f), quiven_flow_mem_allocated(f));
    EXPECT_EQ(quiven_flow_get_mem_handle(f), quiven_flow_get_env(f)->mem);
    EXPECT_EQ(quiven_flow_handle_get(f), handle_);
    quiven_flow_free(f);
    EXPECT_EQ(quiven_handle_mem_allocated(handle_), before);
    // Freeing a null flow is allowed and does nothing.
    quiven_flow_free(nullptr);
}

TEST_F(FlowTest, MemoryLimitFailsCleanly)
{
    // The clone has a limit and a count of its own, so 64 KiB applies to the flows below and not
    // to the fixture's.
    quiven_handle *clone = quiven_handle_clone_with_limit(handle_, 64 * 1024, log_);
    ASSERT_NE(clone, nullptr);
    std::string big(100000, 'v');
    // An own limit of 0 sets none for the flow, so the clone's 64 KiB stops the allocation; in the
    // second round the flow's 32 KiB does. The 100000-byte value exceeds both, and the error is
    // the same.
    for (uint64_t own : {uint64_t{0}, uint64_t{32 * 1024}}) {
        quiven_flow *f = quiven_flow_alloc(clone, own, log_);
        ASSERT_NE(f, nullptr);
        quiven_http_req *q = quiven_http_req_alloc(f);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(add_header(q, "Small", "x"), QUIVEN_RC_OK);
        quiven_set_last_error(QUIVEN_OK);
        EXPECT_EQ(add_header(q, "Big", big.c_str()), QUIVEN_RC_FAIL) << own;
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
        // A header that could not be stored leaves no trace, and the one added before it is still
        // readable.
        EXPECT_EQ(quiven_http_req_header_value_get(q, "BIG").data, nullptr);
        EXPECT_EQ(quiven_http_req_header_value_get(q, "SMALL").len, 1u);
        quiven_flow_free(f);
        EXPECT_EQ(quiven_handle_mem_allocated(clone), 0u);
    }
    // Every allocation of the flow's build failing in turn leaves nothing.
    for (uint64_t limit = 64; limit < 16384; limit += 64) {
        // Raises the limit in steps of 64 bytes, so the build breaks off at a later allocation
        // each time. Any of the three steps may fail, so the flow can be null and the header's
        // result is ignored; only the count after freeing matters.
        quiven_handle *tight = quiven_handle_clone_with_limit(handle_, limit, log_);
        quiven_flow *f = quiven_flow_alloc(tight, 0, log_);
        quiven_http_req *q = f != nullptr ? quiven_http_req_alloc(f) : nullptr;
        if (q != nullptr)
            add_header(q, "a[b][]", "v");
        quiven_flow_free(f);
        EXPECT_EQ(quiven_handle_mem_allocated(tight), 0u) << limit;
        quiven_handle_unref(tight, log_);
    }
    quiven_handle_unref(clone, log_);
}

// ---- subentries ----------------------------------------------------------------------------

TEST_F(FlowTest, SensitiveMarkSpreadsAlongDecoding)
{
    ASSERT_EQ(add_header(req_, "Host", "h"), QUIVEN_RC_OK);
    // The body is parsed two ways: as JSON with members a and b, and as base64 with one decoded
    // value. The member a is itself decoded once more, into below_a.
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    quiven_subentry *json = container(body, QUIVEN_PT_JSON_DOC, true);
    quiven_entry *a = value(json, "a", "secret");
    quiven_entry *b = value(json, "b", "public");
    quiven_subentry *b64 = container(body, QUIVEN_PT_BASE64, true);
    quiven_entry *decoded = value(b64, "", "decoded");
    quiven_entry *below_a = value(container(a, QUIVEN_PT_BASE64, true), "", "x");

    // The mark moves down from a to what was decoded from it, and up to the body that a was parsed
    // from. From the body it goes on into the base64 branch, which shows the same bytes. The
    // sibling b is separate content and stays unmarked, as do the header and the root.
    ASSERT_EQ(quiven_entry_mark_sensitive(&flow_->env, a), QUIVEN_RC_OK);
    struct {
        const char *what;
        const quiven_entry *e;
        bool sensitive;
    } const rows[] = {
        {"the value", a, true},      {"decoded from it", below_a, true},
        {"the body", body, true},    {"the body's other branch", decoded, true},
        {"sibling member", b, false},
        {"header", quiven_entry_store_first(
                       store_of(quiven_entry_subentry_get(quiven_http_entry_get(req_, 3), 2), "HOST"),
                       QUIVEN_KIND_VALUE),
         false},
        {"root", quiven_http_req_entry(req_), false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(quiven_entry_sensitive(r.e), r.sensitive) << r.what;
    // The base64 subentry is marked as a whole, so later values inherit the mark. The JSON one is
    // not, since only one of its members is sensitive.
    EXPECT_TRUE(b64->word & QUIVEN_SUB_SENSITIVE_OWNER);
    EXPECT_FALSE(json->word & QUIVEN_SUB_SENSITIVE_OWNER);
    // What is stored later under a sensitive owner is sensitive too.
    EXPECT_TRUE(quiven_entry_sensitive(value(b64, "more", "y")));

    EXPECT_EQ(quiven_entry_key_rule_set(flow_, b, 1), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_entry_key_rule_set(flow_, b, 2), QUIVEN_RC_OK);
    // The tag exists by now, so the third call must leave the count unchanged.
    uint32_t count = flow_->tag_count;
    EXPECT_EQ(quiven_entry_key_rule_set(flow_, b, 3), QUIVEN_RC_OK);
    EXPECT_EQ(flow_->tag_count, count) << "has_credentials once";
    EXPECT_EQ(tag_value(flow_, "has_credentials"), "\xc3");
    EXPECT_EQ((b->marks & QUIVEN_EM_KEY_RULE) >> QUIVEN_EM_KEY_RULE_SHIFT, 2u);
    // A key rule is enough to make an entry sensitive, although the mark on a did not reach b.
    EXPECT_TRUE(quiven_entry_sensitive(b));
    ASSERT_EQ(quiven_entry_credential_add(flow_, b), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_vector_len(&flow_->credentials), 1u);
    // The record holds a digest as text and points at the entry itself, not at a copy of it.
    auto *cred = static_cast<quiven_credential *>(quiven_vector_get(&flow_->credentials, 0));
    EXPECT_STREQ(cred->digest, "61c9b2b17db77a27841bbeeabff923448b0f6388");
    EXPECT_EQ(cred->entry, b);
    EXPECT_TRUE(b->marks & QUIVEN_EM_CREDENTIAL);
}

TEST_F(FlowTest, ParserDepthBudget)
{
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    quiven_subentry *outer = container(body, QUIVEN_PT_BASE64, true);
    // Without parser arguments there is no budget, which a special value reports.
    EXPECT_EQ(quiven_parser_depth_get(outer), QUIVEN_PARSER_DEPTH_UNLIMITED);
    // Arguments that allow a depth of 1.
    quiven_parser_args args{0, 1};
    outer->slot->args = &args;
    args.flags = QUIVEN_PARSER_ARGS_SHARED;
    // Stores the budget in the slot, where parsers further down that share the same arguments can
    // find what is left.
    outer->slot->depth = static_cast<int32_t>(quiven_parser_depth_get(outer));
    EXPECT_EQ(outer->slot->depth, 1);
    quiven_entry *mid = value(outer, "", "x");
    quiven_subentry *json = container(mid, QUIVEN_PT_JSON_DOC, true);
    quiven_entry *member = value(json, "k", "y");
    quiven_subentry *inner = container(member, QUIVEN_PT_BASE64, true);
    // The inner base64 parser uses the same arguments as the outer one. The depth of 1 was spent
    // there, so 0 is left, even though a JSON level lies between them. The JSON parser has no
    // arguments and stays unlimited.
    inner->slot->args = &args;
    EXPECT_EQ(quiven_parser_depth_get(inner), 0u);
    EXPECT_EQ(quiven_parser_depth_get(json), QUIVEN_PARSER_DEPTH_UNLIMITED);
}

TEST_F(FlowTest, ClientAddressFromEntry)
{
    // The byte count tells the result: 16 for IPv6, 4 for IPv4, 0 when the text is not taken as an
    // address. The last row shows that an address followed by a long run of blanks is refused too.
    struct {
        const char *text;
        size_t bytes;
    } const rows[] = {{"2001:db8::1", 16}, {"1.2.3.4", 4}, {"localhost", 0},
                      {"1.2.3.4                                       ", 0}};
    for (const auto &r : rows) {
        quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
        quiven_http_req *q = quiven_http_req_alloc(f);
        quiven_entry *e = quiven_http_entry_prepare(q, QUIVEN_PART_SPARE);
        ASSERT_EQ(quiven_entry_buf_add(f, e, r.text, std::strlen(r.text), QUIVEN_ENTRY_BUF_LAST),
                  QUIVEN_RC_OK);
        quiven_entry_client_addr_take(f, e);
        EXPECT_EQ(q->rem_addr_bytes.len, 0u) << "not scanned yet: " << r.text;
        e->scan_pos = {e->data.first, e->data.total, e->data.first->len};
        quiven_entry_client_addr_take(f, e);
        EXPECT_EQ(q->rem_addr_bytes.len, r.bytes) << r.text;
        // The entry is marked only if it really gave an address.
        EXPECT_EQ((e->marks & QUIVEN_EM_CLIENT_ADDR) != 0, r.bytes != 0) << r.text;
        quiven_flow_free(f);
    }
}

// ---- the walker ----------------------------------------------------------------------------

namespace {
// What a walk leaves behind: the text of each entry in the order of entering, and the number of
// leave calls. If skip is set, the visitor turns back at that entry.
struct Visits {
    std::vector<std::string> entries;
    const quiven_entry *skip = nullptr;
    int leaves = 0;
};

int visit_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t phase)
{
    auto *v = static_cast<Visits *>(user);
    // Leave calls are only counted, so entries holds exactly one text per entry entered.
    if (phase == QUIVEN_PHASE_LEAVE) {
        v->leaves++;
        return QUIVEN_RC_OK;
    }
    std::string s;
    // The data may be spread over several chunks, so the text is put together from all of them.
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        s.append(c->data, c->len);
    v->entries.push_back(s);
    // The text is recorded before this point, so a skipped entry still appears in the list itself;
    // only what lies below it is left out.
    return e == v->skip ? QUIVEN_RC_SKIP : QUIVEN_RC_OK;
}
}  // namespace

TEST_F(FlowTest, WalkerVisitsDeepTreesAndSkips)
{
    // body -> json{k0: "v0" -> json{k1: "v1" -> ...}} nine levels deep, and
    // a sibling "w" on the first level.
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    quiven_entry *e = body;
    std::vector<quiven_entry *> chain;
    for (int i = 0; i < 9; i++) {
        quiven_subentry *s = container(e, QUIVEN_PT_JSON_DOC, true);
        if (i == 0)
            value(s, "w", "w");
        e = value(s, "k" + std::to_string(i), "v" + std::to_string(i));
        chain.push_back(e);
    }
    // An empty kind list with length 0 means that entries of all kinds are visited.
    const quiven_entry_visitor visitor{visit_entry, nullptr, nullptr, nullptr, nullptr, 0,
                                       QUIVEN_VISIT_ENTER | QUIVEN_VISIT_LEAVE};
    Visits all;
    ASSERT_EQ(quiven_entry_traverse(body, &visitor, &all, &flow_->env), QUIVEN_RC_OK);
    // The body, each value's key entry and value, the sibling's key and value.
    EXPECT_EQ(all.entries.size(), 1u + 2 * 9 + 2);
    // Each entry that was entered must also be left, once.
    EXPECT_EQ(all.leaves, static_cast<int>(all.entries.size()));
    // Depth first, values (kind 1) before key entries (kind 2): the chain
    // down to v8, then the keys on the way back up.
    EXPECT_EQ(all.entries.back(), "k0");
    // There are 21 entries. The last ten are v8 and then the nine keys k8 to k0, so v8 is at index
    // 21 - 10 = 11.
    EXPECT_EQ(all.entries[all.entries.size() - 10], "v8");

    Visits cut;
    // Turns back at v2. The body, three pairs of key and value, and the two entries for "w"
    // remain, which makes 9.
    cut.skip = chain[2];
    ASSERT_EQ(quiven_entry_traverse(body, &visitor, &cut, &flow_->env), QUIVEN_RC_OK);
    EXPECT_EQ(cut.entries.size(), 1u + 2 * 3 + 2) << "v3 and below are skipped, w is not";
    EXPECT_EQ(std::count(cut.entries.begin(), cut.entries.end(), "v3"), 0);
    EXPECT_EQ(std::count(cut.entries.begin(), cut.entries.end(), "w"), 2) << "its key entry too";

    // Only value entries, when the visitor lists kind 1.
    const uint32_t values_only[] = {QUIVEN_KIND_VALUE};
    const quiven_entry_visitor kinds{visit_entry, nullptr, nullptr, nullptr, values_only, 1,
                                     QUIVEN_VISIT_ENTER};
    Visits vals;
    ASSERT_EQ(quiven_entry_traverse(body, &kinds, &vals, &flow_->env), QUIVEN_RC_OK);
    // The body counts as the starting point, then the nine chain values and "w": 11 entries, with
    // the key entries left out.
    EXPECT_EQ(vals.entries.size(), 1u + 9 + 1);

    // Freeing the body's subentries releases the deep tree (the fixture's
    // memory check sees anything left).
    EXPECT_EQ(quiven_entry_subentries_clear(flow_, body), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_arraymap_len(&body->subentries), 0u);
}

TEST_F(FlowTest, FinalizeExtEndsCombinedValues)
{
    // Neither header is marked as the last one, so the combined value stays open and could still
    // grow.
    ASSERT_EQ(add_header(req_, "A", "1"), QUIVEN_RC_OK);
    ASSERT_EQ(add_header(req_, "a", "2"), QUIVEN_RC_OK);
    quiven_subentry *h =
        quiven_entry_subentry_get(quiven_http_entry_get(req_, QUIVEN_PART_HEADERS), QUIVEN_PT_HEADER);
    quiven_entry *combined = quiven_entry_store_first(store_of(h, "A"), QUIVEN_KIND_COMBINED);
    ASSERT_NE(combined, nullptr);
    EXPECT_FALSE(quiven_entry_finished(combined));
    // Closes what the missing last mark left open: the combined value keeps its text and becomes
    // finished, and so does the headers part.
    EXPECT_EQ(quiven_http_req_finalize_ext(req_), QUIVEN_RC_OK);
    EXPECT_TRUE(quiven_entry_finished(combined));
    EXPECT_EQ(data_of(combined), "1,2");
    EXPECT_TRUE(quiven_entry_finished(quiven_http_entry_get(req_, QUIVEN_PART_HEADERS)));
}
