// Owned strings and the exported quiven_str_* helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/quiven_string.h"
#include "quiven.h"
#include "quiven_str.h"
#include "quiven_test_env.h"

namespace {

// Runs the borrowed-view helpers and the owned strings over tables of literal inputs and compares
// the text, count or pointer each call gives back. A view from S shares the caller's bytes, so one
// made from a literal may only go to calls that read, while the in-place edits use the std::string
// overload. Tests that allocate do so through a TestEnv: its checker counts the bytes still
// charged, and its limit makes allocations fail on demand.
quiven_str S(const char *text) { return {strlen(text), const_cast<char *>(text)}; }
// Views the string's own storage, so edits through the view show up in text. The view holds until
// the string is resized or destroyed.
quiven_str S(std::string &text) { return {text.size(), text.data()}; }
// Copies by length, because a trimmed view such as "a b" inside "  a b  " has no NUL at its end.
std::string str(const quiven_str &s) { return std::string(s.data, s.len); }

TEST(Str, Trims)
{
    struct Case {
        const char *in;
        const char *l, *r, *both;
    };
    const Case cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"ab", "ab", "ab", "ab"},
        {"\tab\t", "\tab\t", "\tab\t", "\tab\t"},  // only 0x20 is a space
        {"   ", "", "", ""},
        {" x", "x", " x", "x"},
    };
    for (const Case &c : cases) {
        quiven_str in = S(c.in), out{};
        quiven_str_ltrim(&in, &out);
        EXPECT_EQ(str(out), c.l) << c.in;
        uint64_t n = quiven_str_rtrim(&in, &out);
        EXPECT_EQ(str(out), c.r) << c.in;
        // The return value is the length that remains, not the number of spaces removed: "  a b  "
        // gives 5.
        EXPECT_EQ(n, strlen(c.r));
        quiven_str_trim(&in, &out);
        EXPECT_EQ(str(out), c.both) << c.in;
    }
    // all spaces: ltrim leaves an empty view at the source's end, rtrim at its start
    quiven_str in = S("   "), out{};
    quiven_str_ltrim(&in, &out);
    EXPECT_EQ(out.data, in.data + 3);
    quiven_str_rtrim(&in, &out);
    EXPECT_EQ(out.data, in.data);

    // an empty source leaves the target untouched
    quiven_str empty = {0, nullptr};
    // Starts out non-empty so that a write by one of the three calls below shows in the final
    // comparison.
    quiven_str keep = S("keep");
    quiven_str_ltrim(&empty, &keep);
    EXPECT_EQ(quiven_str_rtrim(&empty, &keep), 0u);
    quiven_str_trim(&empty, &keep);
    EXPECT_EQ(str(keep), "keep");
}

TEST(Str, FindSplitExtract)
{
    quiven_str s = S("key=value=x");
    // The first match counts: the second '=' at offset 9 is not reported.
    EXPECT_EQ(quiven_str_find(&s, '='), 3);
    EXPECT_EQ(quiven_str_find(&s, '#'), -1);
    quiven_str empty = {0, nullptr};
    EXPECT_EQ(quiven_str_find(&empty, 'a'), -1);

    quiven_str head{}, tail{};
    // The cut is at the first separator, which belongs to neither half; the later '=' stays in the
    // tail.
    ASSERT_EQ(quiven_str_split(&s, '=', &head, &tail), 1);
    EXPECT_EQ(str(head), "key");
    EXPECT_EQ(str(tail), "value=x");
    // Either output may be null when only one half is wanted. Here 'x' is the last byte, so the
    // head is the ten bytes before it.
    ASSERT_EQ(quiven_str_split(&s, 'x', &head, nullptr), 1);
    EXPECT_EQ(str(head), "key=value=");
    quiven_str end = S("ab=");
    // A separator in last place still counts as found, so an empty tail has to be told from a
    // missing separator by the return value.
    ASSERT_EQ(quiven_str_split(&end, '=', nullptr, &tail), 1);
    EXPECT_EQ(tail.len, 0u);
    EXPECT_EQ(quiven_str_split(&s, '#', &head, &tail), 0);

    struct Case {
        const char *in;
        char open, close;
        int found;
        const char *out;
    };
    const Case cases[] = {
        {"a(bc)d(e)", '(', ')', 1, "bc"},
        {"()", '(', ')', 1, ""},
        {"x(", '(', ')', 0, ""},        // open is the last byte
        {"x(abc", '(', ')', 0, ""},     // no close after it
        {")(ab)", '(', ')', 1, "ab"},   // a close before the open does not count
        {"\"q\" \"r\"", '"', '"', 1, "q"},
        {"none", '(', ')', 0, ""},
    };
    for (const Case &c : cases) {
        quiven_str in = S(c.in), out = {0, nullptr};
        EXPECT_EQ(quiven_str_extract(&in, c.open, c.close, &out), c.found) << c.in;
        // The output is compared only on a hit; what it holds after a miss is not part of the
        // expectation.
        if (c.found) {
            EXPECT_EQ(str(out), c.out) << c.in;
        }
    }
}

TEST(Str, Comparisons)
{
    struct Case {
        const char *a, *b;
        // The two prefix columns ask whether a begins with b, so order matters: "abcd" starts with
        // "ab", but the swapped row gives 0. An empty b is a prefix of everything.
        int equals, starts, case_equals, case_starts;
    };
    const Case cases[] = {
        {"ABC", "abc", 0, 0, 1, 1},
        {"abc", "abc", 1, 1, 1, 1},
        {"abcd", "ab", 0, 1, 0, 1},
        {"ab", "abcd", 0, 0, 0, 0},
        {"", "", 1, 1, 1, 1},
        {"abc", "", 0, 1, 0, 1},
        {"\xc3\xa9", "\xc3\x89", 0, 0, 0, 0},  // e-acute: no folding beyond A-Z
        {"[", "{", 0, 0, 0, 0},                // 0x5B and 0x7B differ by 0x20 too
        {"@", "`", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        quiven_str a = S(c.a), b = S(c.b);
        EXPECT_EQ(quiven_str_equals(&a, &b), c.equals) << c.a << " / " << c.b;
        EXPECT_EQ(quiven_str_start_with(&a, &b), c.starts) << c.a << " / " << c.b;
        EXPECT_EQ(quiven_str_case_equals(&a, &b), c.case_equals) << c.a << " / " << c.b;
        EXPECT_EQ(quiven_str_case_start_with(&a, &b), c.case_starts) << c.a << " / " << c.b;
    }
}

TEST(Str, CaseSubstr)
{
    struct Case {
        const char *hay, *needle;
        int found;
        // Offset of the first match in hay, not read when found is 0. In "aaab" the needle "AAB"
        // fails at 0 on its third byte and must be retried from 1.
        long at;
    };
    const Case cases[] = {
        {"Content-Type: TEXT/html", "text/", 1, 14},
        {"aaab", "AAB", 1, 1},
        {"abc", "", 1, 0},
        {"", "", 1, 0},
        {"abc", "abcd", 0, 0},
        {"abc", "x", 0, 0},
        {"xyzXYZ", "zx", 1, 2},
    };
    for (const Case &c : cases) {
        // The length is preset to 99, which no needle has, so a hit that forgets to write it is
        // noticed.
        quiven_str hay = S(c.hay), needle = S(c.needle), out = {99, nullptr};
        EXPECT_EQ(quiven_str_case_substr(&hay, &needle, &out), c.found) << c.hay;
        if (c.found) {
            // Comparing pointers shows that the result is a view into the haystack, with the
            // haystack's own letter case.
            EXPECT_EQ(out.data, hay.data + c.at) << c.hay;
            EXPECT_EQ(out.len, needle.len);
        }
        EXPECT_EQ(quiven_str_case_substr(&hay, &needle, nullptr), c.found);
    }
}

TEST(Str, InPlaceEdits)
{
    std::string text = "Mixed Case 123";
    quiven_str s = S(text);
    quiven_str_to_upper(&s);
    EXPECT_EQ(text, "MIXED CASE 123");
    quiven_str_to_lower(&s);
    EXPECT_EQ(text, "mixed case 123");
    // The length claims five bytes but there are none, so the helper has to test the pointer and
    // not just the length.
    quiven_str none = {5, nullptr};
    quiven_str_to_upper(&none);  // no storage: nothing happens

    // overlapping move towards the start
    std::string buf = "__abcdef";
    // Source bytes 2 to 7 and target bytes 0 to 5 share four positions, so a copy that ignores
    // overlap could overwrite bytes not yet read. The target's length starts at 0 and is set by
    // the move.
    quiven_str src = {6, buf.data() + 2}, dst = {0, buf.data()};
    EXPECT_EQ(quiven_str_move(&src, &dst), 6u);
    EXPECT_EQ(dst.len, 6u);
    EXPECT_EQ(buf.substr(0, 6), "abcdef");
}

TEST(Str, CatStopsAtCapacityAndReportsTheNeededLength)
{
    struct Case {
        const char *target, *source;
        // Size of the whole target buffer, not the room left: "ab" with capacity 4 takes two bytes
        // of "cdef".
        uint64_t capacity;
        const char *result;
        // Length of both texts together, however much was copied. A value above the capacity, such
        // as 6 against 4, tells the caller that the result was cut.
        uint64_t needed;
    };
    const Case cases[] = {
        {"ab", "cd", 10, "abcd", 4},
        {"ab", "cdef", 4, "abcd", 6},
        {"abcd", "ef", 4, "abcd", 6},   // full: nothing copied
        {"abcdef", "g", 4, "abcdef", 7},  // longer than the capacity: nothing copied
        {"", "", 0, "", 0},
    };
    for (const Case &c : cases) {
        // Zero-filled and longer than each result, so the byte just past the result can be read
        // and is zero unless the call wrote there.
        char buf[16] = {};
        memcpy(buf, c.target, strlen(c.target));
        quiven_str target = {strlen(c.target), buf}, source = S(c.source);
        EXPECT_EQ(quiven_str_cat(&target, &source, c.capacity), c.needed) << c.target;
        EXPECT_EQ(str(target), c.result) << c.target;
        EXPECT_EQ(buf[strlen(c.result)], '\0') << "wrote past the capacity";
    }
}

TEST(Str, PrintAndAlloc)
{
    // The length is given by hand because strlen would stop at the embedded zero and report 1.
    quiven_str s = {3, const_cast<char *>("a\0\xff")};
    testing::internal::CaptureStdout();
    quiven_str_print(&s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\\x61\\x00\\xff\n");

    TestEnv t;
    const char *bytes = "view";
    quiven_str *a = quiven_str_alloc(t.e(), bytes, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, bytes);  // points, does not copy
    EXPECT_EQ(a->len, 4u);
    // Releases the record alone; the bytes are a literal and stay with the caller.
    quiven_mem_free(t.mem(), a);
    t.limit();
    EXPECT_EQ(quiven_str_alloc(t.e(), bytes, 4), nullptr);
}

TEST(XStr, InitFlags)
{
    TestEnv t;
    const char text[] = "hello";
    struct Case {
        uint32_t flags;
        uint64_t len;
        bool owned, same_bytes;
        // The rows imply a header of 8 bytes: 5 + 8 = 13, one more for the NUL makes 14, and the
        // NUL alone costs 9.
        uint64_t charged;  // bytes of the buffer, header included
    };
    const Case cases[] = {
        {0, 5, false, true, 0},                                   // borrow
        {QUIVEN_XSTR_COPY, 5, true, false, 13},
        {QUIVEN_XSTR_COPY | QUIVEN_XSTR_NUL, 5, true, false, 14},
        {QUIVEN_XSTR_ALLOC, 5, true, false, 13},
        {QUIVEN_XSTR_ALLOC | QUIVEN_XSTR_NUL, 5, true, false, 14},
        {QUIVEN_XSTR_COPY, 0, false, false, 0},                   // no storage
        {QUIVEN_XSTR_COPY | QUIVEN_XSTR_NUL, 0, true, false, 9},  // just the NUL
    };
    for (const Case &c : cases) {
        quiven_xstr s;
        ASSERT_EQ(quiven_xstr_init(t.e(), &s, text, c.len, c.flags), 0) << c.flags;
        EXPECT_EQ(s.len, c.len);
        EXPECT_EQ((s.flags & QUIVEN_XSTR_OWNED) != 0, c.owned) << c.flags;
        EXPECT_EQ(s.data == text, c.same_bytes) << c.flags;
        EXPECT_EQ(t.checker.allocated, c.charged) << c.flags;
        // Only COPY promises the source's content. ALLOC reserves room, and nothing is expected of
        // its bytes.
        if (c.flags & QUIVEN_XSTR_COPY && c.len > 0) {
            EXPECT_EQ(memcmp(s.data, text, c.len), 0);
        }
        if ((c.flags & (QUIVEN_XSTR_COPY | QUIVEN_XSTR_NUL)) == (QUIVEN_XSTR_COPY | QUIVEN_XSTR_NUL)) {
            EXPECT_EQ(s.data[c.len], '\0');
        }
        if (c.len == 0 && !(c.flags & QUIVEN_XSTR_NUL)) {
            EXPECT_EQ(s.data, nullptr);
        }
        // Must work for borrowed and empty strings too, and bring the balance back to zero, since
        // the next row's charge is compared as an absolute figure.
        quiven_xstr_deinit(t.mem(), &s);
        EXPECT_EQ(t.checker.allocated, 0u);
    }

    // adopting takes over an env buffer; the string frees it
    auto *buf = static_cast<char *>(quiven_mem_malloc(t.e(), 3));
    quiven_xstr *adopted = quiven_xstr_alloc(t.e(), buf, 3, QUIVEN_XSTR_ADOPT);
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->data, buf);
    EXPECT_TRUE(adopted->flags & QUIVEN_XSTR_OWNED);
    quiven_xstr_free(t.mem(), adopted);
    quiven_xstr_free(t.mem(), nullptr);
}

TEST(XStr, FailuresLeaveNothingBehind)
{
    TestEnv t;
    quiven_xstr s;
    // The extra 8 covers the record's own header. Once the copy fails, the record has to be
    // released again, which the zero balance below checks.
    t.limit(sizeof(quiven_xstr) + 8);  // the record fits, the copy does not
    EXPECT_EQ(quiven_xstr_alloc(t.e(), "0123456789abcdef", 16, QUIVEN_XSTR_COPY), nullptr);
    EXPECT_EQ(t.checker.allocated, 0u);
    // The sixteen text bytes alone would fit, but with the header the buffer needs 24.
    t.limit(16);
    EXPECT_EQ(quiven_xstr_init(t.e(), &s, "0123456789abcdef", 16, QUIVEN_XSTR_COPY), -1);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.len, 0u);
    // Lifted so that the next failure can come only from the length: UINT64_MAX + 1 wraps to 0,
    // and an unchecked sum would ask for a tiny buffer and succeed.
    t.unlimit();
    // len + 1 does not fit 64 bits
    EXPECT_EQ(quiven_xstr_init(t.e(), &s, nullptr, UINT64_MAX, QUIVEN_XSTR_ALLOC | QUIVEN_XSTR_NUL), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM);
    // A string whose init failed may still be deinitialised.
    quiven_xstr_deinit(t.mem(), &s);
}

}  // namespace
