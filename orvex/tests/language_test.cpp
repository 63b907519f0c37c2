// The pattern language, construct by construct: each row is a pattern with
// texts that its scanner must accept and texts that it must reject.
//
// Unless a row says otherwise the automaton is not surrounded and a text is
// fed without marks, so a row pins down the exact language of its pattern.
// Marked rows feed the begin mark, the text and the end mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvex_test_util.h"

namespace {

using orvex_test::accepts_marked;
using orvex_test::accepts_plain;
using orvex_test::compile;
using orvex_test::Options;

std::string show(const std::string &s)
{
    std::string out;
    // Read as unsigned char because a plain char may be signed: 0xE9 would then be negative and be
    // formatted as ffffffe9 instead of e9.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return "\"" + out + "\"";
}

struct Row {
    std::string pattern;
    std::vector<std::string> accept;
    std::vector<std::string> reject;
    Options opts = {};
    bool marked = false;
};

void check_rows(const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        auto sc = compile(r.pattern, r.opts);
        // The fatal check returns from check_rows alone: the rows left in this list are skipped
        // and the calling test goes on with its next statement. The EXPECT checks below do not
        // stop anything.
        ASSERT_TRUE(sc) << "pattern " << show(r.pattern) << " errno " << errno;
        auto accepts = [&](const std::string &t) {
            return r.marked ? accepts_marked(sc.get(), t) : accepts_plain(sc.get(), t);
        };
        for (const std::string &t : r.accept)
            EXPECT_TRUE(accepts(t)) << "pattern " << show(r.pattern) << " should accept " << show(t);
        for (const std::string &t : r.reject)
            EXPECT_FALSE(accepts(t)) << "pattern " << show(r.pattern) << " should reject " << show(t);
    }
}

// Built in a loop because a string made from a plain literal would end at its first zero byte. The
// counter is an int, as an eight-bit char cannot reach 256.
const std::string kAllBytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}();

std::vector<std::string> each_byte()
{
    std::vector<std::string> v;
    for (char c : kAllBytes)
        v.emplace_back(1, c);
    return v;
}

TEST(Language, ConcatenationAlternationGroups)
{
    // Alternation divides whole concatenations: ab|cd is ab or cd, not a choice between b and c in
    // the middle, so "abd" and "acd" fail. An empty side of | stands for the empty text, which is
    // why a| accepts "" and a(|b)c accepts "ac".
    check_rows({
        {"abc", {"abc"}, {"", "ab", "abcd", "xabc", "ABC"}},
        {"", {""}, {"a"}},
        {"a|b", {"a", "b"}, {"", "ab"}},
        {"a|", {"a", ""}, {"b"}},
        {"|", {""}, {"a"}},
        {"()", {""}, {"a"}},
        {"(a|b)c", {"ac", "bc"}, {"abc", "c"}},
        {"ab|cd", {"ab", "cd"}, {"abd", "acd", "b"}},
        {"a(|b)c", {"ac", "abc"}, {"abbc"}},
        {"((a))", {"a"}, {"aa"}},
    });
}

TEST(Language, Counts)
{
    // A count applies to the single item before it, so repeating ab takes a group, and (a|b){2}
    // may choose anew each time. A starred group may be starred again, as in (a*)*, though a** is
    // a syntax error.
    check_rows({
        {"a*", {"", "a", "aaaa"}, {"b", "ab"}},
        {"a+", {"a", "aaa"}, {""}},
        {"a?", {"", "a"}, {"aa"}},
        {"a{3}", {"aaa"}, {"aa", "aaaa"}},
        {"a{0}", {""}, {"a"}},
        {"a{2,}", {"aa", "aaaaaa"}, {"", "a"}},
        {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa"}},
        {"a{0,1}b", {"b", "ab"}, {"aab"}},
        {"(ab){2}", {"abab"}, {"ab", "ababab"}},
        {"(a|b){2}", {"ab", "ba", "bb"}, {"a", "abc"}},
        {"(ab)+", {"ab", "abab"}, {"", "aba"}},
        {"()*", {""}, {"a"}},
        {"(a*)*", {"", "aaa"}, {"b"}},
        {"x{10}", {std::string(10, 'x')}, {std::string(9, 'x'), std::string(11, 'x')}},
    });
}

TEST(Language, DotMatchesEveryByte)
{
    // The text with a zero byte needs its length given, or the string would end after the a.
    // "a\xff" and "c" are separate literals because the hex escape would otherwise take the c as a
    // further digit.
    check_rows({
        {".", each_byte(), {"", "ab"}},
        {".*", {"", kAllBytes}, {}},
        {"a.c", {"abc", std::string("a\0c", 3), "a\nc", "a\xff" "c"}, {"ac", "abbc"}},
    });
}

TEST(Language, BytesAbove0x7FAreLiterals)
{
    // Here each raw byte of the pattern is one character, so the two bytes at the end of
    // caf\xc3\xa9 match themselves in turn. The rejected neighbours of 0xE9 would catch a lost top
    // bit (0xE9 & 0x7F = 0x69) and unwanted case folding (0xC9).
    check_rows({
        {"\xe9", {"\xe9"}, {"\x69", "\xc9", ""}},
        {"caf\xc3\xa9", {"caf\xc3\xa9"}, {"cafe"}},
        {"\\xe9", {"\xe9"}, {"\x69"}},
        {"\\x{e9}", {"\xe9"}, {"\x69"}},
        {"[\xe0-\xef]", {"\xe0", "\xe5", "\xef"}, {"\xdf", "\xf0", "a"}},
        // A range from an ASCII character to a raw byte covers every code in
        // between; in bytes that is 'a'..0xFF.
        {"[a-\xff]", {"a", "z", "\x80", "\xff"}, {"`", "A", std::string(1, '\0')}},
        {"\xff*", {"", "\xff\xff"}, {"\x7f"}},
        {"[^\xe9]", {"a", "\xe8"}, {"\xe9"}},
    });
}

TEST(Language, Escapes)
{
    std::vector<Row> rows;
    for (char c : std::string("|().*+?^$\\[]{}&~"))
        rows.push_back({std::string("\\") + c, {std::string(1, c)}, {"", "a", std::string(2, c)}});
    rows.push_back({"\\x41", {"A"}, {"a", "x41"}});
    rows.push_back({"\\x{41}", {"A"}, {"a"}});
    rows.push_back({"\\x{000041}B", {"AB"}, {"A"}});
    rows.push_back({"\\x00", {std::string(1, '\0')}, {""}});
    // Codes that the encoding cannot represent match nothing.
    rows.push_back({"\\x{100}", {}, {"", std::string(1, '\0'), "\x01"}});
    // An alternative that no byte can represent drops out and leaves the other one working. The
    // code is not cut down to its low byte either: 0x10FFFF would give 0xFF, which is rejected.
    rows.push_back({"a|\\x{10FFFF}", {"a"}, {"\xff"}});
    rows.push_back({"]", {"]"}, {""}});
    rows.push_back({"}", {"}"}, {""}});
    rows.push_back({"a}", {"a}"}, {"a"}});
    check_rows(rows);
}

TEST(Language, Classes)
{
    // A capital letter gives the complement of the small one, also for control characters: \R is
    // every byte but the carriage return and so accepts a newline. \c matches no single byte here,
    // not even 0x10, the low byte of the Cyrillic code 0x410, so its complement \C accepts every
    // byte.
    check_rows({
        {"\\d", {"0", "5", "9"}, {"a", "/", ":"}},
        {"\\D", {"a", "\xff", "\n"}, {"0", "9"}},
        {"\\s", {" ", "\t", "\r", "\n", "\xa0"}, {"\v", "\f", "a", ""}},
        {"\\S", {"a", "\v"}, {" ", "\xa0"}},
        {"\\l", {"a", "z", "A", "Z"}, {"0", "_", "\xe9"}},
        {"\\L", {"0", "_"}, {"a", "Q"}},
        // \w is \l plus the Cyrillic letters, which have no one-byte form:
        // no digits, no underscore.
        {"\\w", {"a", "Z"}, {"0", "_", "\x10", "\x30", "\xd0", "\xc0"}},
        {"\\W", {"0", "_", "\xd0"}, {"a", "Z"}},
        {"\\c", {}, {"a", "\x10", "\xd0", "\x90", ""}},
        {"\\C", each_byte(), {""}},
        {"\\n", {"\n"}, {"n", "\r"}},
        {"\\N", {"n", "\r"}, {"\n"}},
        {"\\r", {"\r"}, {"\n"}},
        {"\\R", {"\n"}, {"\r"}},
        {"\\t", {"\t"}, {" "}},
        {"\\T", {" "}, {"\t"}},
        {"\\d+\\s\\l", {"12 a", "0\tZ"}, {"12a", " a"}},
    });
}

TEST(Language, Brackets)
{
    // A ] directly after [ closes the class: [] is empty and matches nothing, [^] is its
    // complement and matches every byte. A - is literal at either end and after a complete range,
    // so [a-c-e] holds a, b, c, - and e but not d. Hex codes may bound a range, as in [\x41-Z].
    check_rows({
        {"[abc]", {"a", "b", "c"}, {"d", "", "ab"}},
        {"[a-c]", {"a", "b", "c"}, {"d", "`"}},
        {"[^a-c]", {"d", "\n", "\xff", std::string(1, '\0')}, {"a", "b", "c", ""}},
        {"[]", {}, {"", "a", "]"}},
        {"[^]", each_byte(), {""}},
        {"[a-]", {"a", "-"}, {"b"}},
        {"[-a]", {"a", "-"}, {"b"}},
        {"[a\\-z]", {"a", "-", "z"}, {"b", "y"}},
        {"[a-c-e]", {"a", "b", "c", "-", "e"}, {"d"}},
        {"[\\^]", {"^"}, {"\\"}},
        {"[a^]", {"a", "^"}, {"b"}},
        {"[[]", {"["}, {"]"}},
        {"[\\[\\]]", {"[", "]"}, {"\\"}},
        {"[\\\\]", {"\\"}, {"]"}},
        {"[.*+?|(){}$&~]", {".", "*", "+", "?", "|", "(", ")", "{", "}", "$", "&", "~"}, {"a"}},
        {"[\\.\\*]", {".", "*"}, {"a"}},
        // An escaped character cannot end a range: the '-' is literal.
        {"[a-\\]]", {"a", "-", "]"}, {"b"}},
        {"[\\x00-\\x1f]", {std::string(1, '\0'), "\x05", "\x1f"}, {" ", "-"}},
        {"[\\x41-Z]", {"A", "M", "Z"}, {"a", "-"}},
        {"[\\d]", {"3"}, {"a"}},
        {"[\\da-b]", {"3", "a", "b"}, {"c"}},
        {"[^\\d]", {"a"}, {"3"}},
        {"[\\D]", {"a", "\xff"}, {"3"}},
        {"[\\s\\d]", {" ", "7"}, {"a"}},
        {"[\\w]", {"a"}, {"0"}},
        // A class ends no range: the '-' after it is literal.
        {"[\\d-z]", {"1", "-", "z"}, {"y"}},
    });
}

TEST(Language, NegationAndIntersection)
{
    // Complement and intersection work on whole texts. ~a excludes only the text "a", so "aa"
    // passes; a*&~(aa)* leaves the odd numbers of a. In (~a)b the part before the last b must not
    // be "a": "aab" leaves "aa" and passes, "ab" leaves "a" and fails. a& intersects with the
    // empty pattern, which has no text in common with a.
    check_rows({
        {"~a", {"", "b", "aa", "ab"}, {"a"}},
        {"~abc", {"", "ab", "abd", "abcabc"}, {"abc"}},
        {"~", {"a", "ab"}, {""}},
        {"~(a*)", {"b", "ab"}, {"", "aa"}},
        // ~ binds the whole concatenation, & binds tighter than |.
        {"~a|b", {"b", "c", "", "aa"}, {"a"}},
        {"~ab|ab", {"ab", "a", ""}, {}},
        {"a|b&c", {"a"}, {"b", "c"}},
        {"(a|b)&(b|c)", {"b"}, {"a", "c"}},
        {"a*&~(aa)*", {"a", "aaa"}, {"", "aa", "aaaa"}},
        {"~a&~b", {"", "c", "ab"}, {"a", "b"}},
        {"a&", {}, {"a", ""}},
        {"[a-z]+&~(if|do)", {"x", "iff", "d"}, {"if", "do", ""}},
        {"(~a)b", {"b", "bb", "aab"}, {"ab"}},
        {"(~(.*ab.*))c", {"c", "bac"}, {"abc", "xabyc"}},
    });
}

TEST(Language, ComplementCoversMarks)
{
    // Not surrounded: ~a accepts every code sequence except the single 'a',
    // marks included; a scanner of "a" itself dies on any mark.
    auto neg = compile("~a");
    auto pos = compile("a");
    ASSERT_TRUE(neg && pos);
    EXPECT_TRUE(accepts_marked(neg.get(), "a"));
    EXPECT_TRUE(accepts_marked(neg.get(), ""));
    EXPECT_FALSE(accepts_marked(pos.get(), "a"));
    // Stepping by hand shows the answer change: after 'a' the sequence is the one that ~a
    // excludes, and the begin mark makes it a longer, different one, so the state accepts again.
    orvex_scanner_state st;
    orvex_scanner_init(neg.get(), &st);
    orvex_scanner_step(neg.get(), &st, 'a');
    EXPECT_FALSE(orvex_scanner_final(neg.get(), &st));
    orvex_scanner_begin(neg.get(), &st);
    EXPECT_TRUE(orvex_scanner_final(neg.get(), &st));
}

TEST(Language, MarksWithSurround)
{
    Options s{.surround = true};
    // The begin mark comes before the text and the end mark after it, so a^b and $^ compile but
    // match no text. In ^a|b$ each mark belongs to its own side: "ax" and "xb" pass, "xa" and "bx"
    // fail.
    check_rows({
        {"abc", {"abc", "xabcx", "aabcc"}, {"", "ab", "acb"}, s, true},
        {"^abc", {"abc", "abcx"}, {"xabc", ""}, s, true},
        {"abc$", {"abc", "xabc"}, {"abcx"}, s, true},
        {"^abc$", {"abc"}, {"xabc", "abcx", "abcabc"}, s, true},
        {"^$", {""}, {"a"}, s, true},
        {"^", {"", "abc"}, {}, s, true},
        {"a^b", {}, {"ab", "a", "b"}, s, true},
        {"(^|x)a", {"a", "xa", "ba xa"}, {"ba", ""}, s, true},
        {"a($|b)", {"a", "ab", "ca", "xaby"}, {"ac", "b"}, s, true},
        {"^a|b$", {"ax", "xb"}, {"xa", "bx"}, s, true},
        {"$^", {}, {"", "a"}, s, true},
        {"", {"", "a"}, {}, s, true},
    });
}

// Without surround the marks are input codes like the letters, and a pattern has to provide for
// both. So abc rejects a marked "abc", and ^abc does too, because it has no place for the end
// mark.
TEST(Language, MarksWithoutSurround)
{
    // Marks reach the automaton only where the pattern has ^ or $.
    check_rows({
        {"^abc$", {"abc"}, {"", "ab", "abcd"}, {}, true},
        {"abc", {}, {"abc", ""}, {}, true},
        {"^abc", {}, {"abc"}, {}, true},
        {"^", {}, {""}, {}, true},
        {"^$", {""}, {"a"}, {}, true},
        {"^a*$", {"", "aaa"}, {"b"}, {}, true},
    });
    // These texts are fed without marks. ^abc$ then lacks the begin mark it has to start with,
    // while ^*abc$* makes both marks optional.
    check_rows({
        {"^abc$", {}, {"abc"}},
        {"^*abc$*", {"abc"}, {"ab"}},
    });

    auto sc = compile("a^b");
    ASSERT_TRUE(sc);
    orvex_scanner_state st;
    orvex_scanner_init(sc.get(), &st);
    orvex_scanner_step(sc.get(), &st, 'a');
    orvex_scanner_begin(sc.get(), &st);
    orvex_scanner_step(sc.get(), &st, 'b');
    EXPECT_TRUE(orvex_scanner_final(sc.get(), &st));
}

TEST(Language, CaseInsensitiveFoldsAsciiOnly)
{
    Options ci{.ci = true};
    // Folding takes effect before negation, so [^a] rejects "A" as well. In [@-\x5b], which is
    // 0x40 to 0x5B, only the letters gain their other case: a to z are added, but 0x60 and 0x7B,
    // which lie 0x20 above @ and [, are not.
    check_rows({
        {"abc", {"abc", "ABC", "aBc"}, {"abd"}, ci},
        {"[a-c]", {"B", "b"}, {"d", "D"}, ci},
        {"[^a]", {"b", "\xe9"}, {"a", "A"}, ci},
        {"\\x41", {"a", "A"}, {"b"}, ci},
        {"[X-\\x5a]", {"x", "X", "Y", "Z", "z"}, {"w", "W"}, ci},
        {"\xe9", {"\xe9"}, {"\xc9"}, ci},
        {"\\xc9", {"\xc9"}, {"\xe9"}, ci},
        {"\\L", {"0"}, {"a", "A"}, ci},
        {"[@-\\x5b]", {"@", "A", "a", "z", "["}, {"{", "`"}, ci},
    });
    check_rows({{"abc", {"abc"}, {"ABC"}}});
}

TEST(Language, InputEncodings)
{
    Options latin1{.encoding = ORVEX_ENCODING_LATIN1};
    Options utf8{.encoding = ORVEX_ENCODING_UTF8};
    // The dot means a whole character in UTF-8, so either half of \xc3\xa9 alone is rejected. In
    // the \c row \xd0\x90 decodes to ((0xD0 & 0x1F) << 6) | 0x10 = 0x410, a Cyrillic letter; 0x401
    // and 0x451 belong to the class too, while 0x400 and 0x450 do not.
    check_rows({
        // Latin-1: characters from 0x80 on have no form; the dot is any byte.
        {"a\xe9|b", {"b"}, {"a\xe9", "a"}, latin1},
        {"\\xe9|b", {"b"}, {"\xe9"}, latin1},
        {".", each_byte(), {""}, latin1},
        {"[^a]", {"\xe9", "b"}, {"a"}, latin1},
        {"\\s", {" "}, {"\xa0"}, latin1},
        // UTF-8: a character is its UTF-8 form; raw pattern bytes are
        // widened to codes no encoding represents.
        {".", {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}, {"", "\xc3", "\xa9", "ab"}, utf8},
        {"\\x{e9}", {"\xc3\xa9"}, {"\xe9"}, utf8},
        {"\\x{20ac}", {"\xe2\x82\xac"}, {"\xe2\x82"}, utf8},
        {"\\x{1f600}", {"\xf0\x9f\x98\x80"}, {}, utf8},
        {"\\c", {"\xd0\x90", "\xd1\x8f", "\xd0\x81", "\xd1\x91"}, {"a", "\xd0\x80", "\xd1\x90"}, utf8},
        {"\\w+", {"ab\xd0\xaf"}, {"a1"}, utf8},
        {"[^a]", {"b", "\xc3\xa9"}, {"a", "\xc3"}, utf8},
        {"\\W", {"1", "\xc3\xa9"}, {"a", "\xd0\x90"}, utf8},
        {"\\s", {"\xc2\xa0", " "}, {"\xa0"}, utf8},
        {"\xc3\xa9|x", {"x"}, {"\xc3\xa9"}, utf8},
    });
}

// ---- errors ---------------------------------------------------------------

TEST(Language, SyntaxErrorsGiveEinvalAndLeaveTheLexerUsable)
{
    // The refused forms include unbalanced brackets, a repeat with nothing before it or directly
    // after another, malformed or reversed bounds, unknown escapes, hex codes that are incomplete
    // or too large, negated escapes mixed with other items or inside a negated class, and a
    // misplaced ~.
    const char *const bad[] = {
        "(", ")", "(a", "a)", "((a)", "(a))", "a**", "a+*", "a*?", "a{2}{3}", "a?+",
        "*a", "+", "?", "(+)", "a|*", "{1}", "a{", "a{1", "a{,2}", "a{x}", "a{}", "a{2,1}",
        "a{1,x}", "a{1 }", "a{99999999999}", "\\", "a\\", "\\q", "\\-", "\\1", "\\/", "\\X",
        "\\x4", "\\xg0", "\\x{}", "\\x{110000}", "\\x{41", "\\x{4g}", "[a", "[", "[^", "[a\\",
        "[\\d\\D]", "[a\\D]", "[\\Da]", "[^\\D]", "[^\\W]", "[z-a]", "[\\q]", "x~y", "a~",
        "~~a", "a&~b~c",
    };
    orvex_test::LexerPtr lx(orvex_lexer_create());
    ASSERT_TRUE(lx);
    for (const char *p : bad) {
        ASSERT_EQ(orvex_lexer_assign(lx.get(), p, -1), 0);
        errno = 0;
        orvex_fsm *fsm = orvex_lexer_parse(lx.get());
        EXPECT_EQ(fsm, nullptr) << "pattern " << show(p);
        EXPECT_EQ(errno, EINVAL) << "pattern " << show(p);
        orvex_fsm_destroy(fsm);

        ASSERT_EQ(orvex_lexer_assign(lx.get(), "a(b)c", -1), 0);
        orvex_test::FsmPtr ok(orvex_lexer_parse(lx.get()));
        EXPECT_TRUE(ok) << "after " << show(p);
    }
}

TEST(Language, NegatedClassesMayCombine)
{
    // Only negated items: the complement of the union of their sets.
    check_rows({{"[\\D\\S]", {"a"}, {"1", " "}}});
}

// ---- lexer calls ------------------------------------------------------------

TEST(Lexer, EncodingNumbers)
{
    orvex_test::LexerPtr lx(orvex_lexer_create());
    ASSERT_TRUE(lx);
    EXPECT_EQ(orvex_lexer_set_input_encoding(lx.get(), 3), EINVAL);
    EXPECT_EQ(orvex_lexer_set_input_encoding(lx.get(), -1), EINVAL);
    // Still full Latin-1: a raw 0xE9 stands for itself.
    orvex_lexer_assign(lx.get(), "\xe9", -1);
    orvex_test::FsmPtr fsm(orvex_lexer_parse(lx.get()));
    ASSERT_TRUE(fsm);
    orvex_test::ScannerPtr sc(orvex_fsm_compile(fsm.get()));
    ASSERT_TRUE(sc);
    EXPECT_TRUE(accepts_plain(sc.get(), "\xe9"));

    for (int e : {0, 1, 2})
        EXPECT_EQ(orvex_lexer_set_input_encoding(lx.get(), e), 0);
}

TEST(Lexer, AssignLengths)
{
    orvex_test::LexerPtr lx(orvex_lexer_create());
    ASSERT_TRUE(lx);
    // Uses the pattern assigned last, so each result is built before the next assign. The fsm is
    // freed on return and the scanner has to work without it; a failed parse gives a null scanner
    // for the caller's ASSERT_TRUE.
    auto compile_current = [&] {
        orvex_test::FsmPtr fsm(orvex_lexer_parse(lx.get()));
        return orvex_test::ScannerPtr(fsm ? orvex_fsm_compile(fsm.get()) : nullptr);
    };
    // Negative length: up to the terminator; explicit length: exactly that.
    ASSERT_EQ(orvex_lexer_assign(lx.get(), "ab", -1), 0);
    auto terminated = compile_current();
    ASSERT_EQ(orvex_lexer_assign(lx.get(), "abc", 2), 0);
    auto counted = compile_current();
    ASSERT_TRUE(terminated && counted);
    for (auto *sc : {terminated.get(), counted.get()}) {
        EXPECT_TRUE(accepts_plain(sc, "ab"));
        EXPECT_FALSE(accepts_plain(sc, "abc"));
    }
    // Length 0: the empty pattern, which matches the empty text.
    ASSERT_EQ(orvex_lexer_assign(lx.get(), "abc", 0), 0);
    auto empty = compile_current();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(accepts_plain(empty.get(), ""));
    EXPECT_FALSE(accepts_plain(empty.get(), "a"));
    // Zero bytes inside a counted pattern are characters.
    ASSERT_EQ(orvex_lexer_assign(lx.get(), "a\0b", 3), 0);
    auto nul = compile_current();
    ASSERT_TRUE(nul);
    EXPECT_TRUE(accepts_plain(nul.get(), std::string("a\0b", 3)));
}

TEST(Lexer, CaseInsensitivityIsAFeatureOfTheLexer)
{
    orvex_test::LexerPtr lx(orvex_lexer_create());
    ASSERT_TRUE(lx);
    // Set once, before the first assign. The second pattern folds case too, so assigning a new
    // pattern does not clear the setting.
    ASSERT_EQ(orvex_lexer_set_ci(lx.get()), 0);
    orvex_lexer_assign(lx.get(), "ab", -1);
    orvex_test::FsmPtr first(orvex_lexer_parse(lx.get()));
    orvex_lexer_assign(lx.get(), "cd", -1);
    orvex_test::FsmPtr second(orvex_lexer_parse(lx.get()));
    ASSERT_TRUE(first && second);
    orvex_test::ScannerPtr a(orvex_fsm_compile(first.get())), b(orvex_fsm_compile(second.get()));
    EXPECT_TRUE(accepts_plain(a.get(), "AB"));
    EXPECT_TRUE(accepts_plain(b.get(), "cD"));
}

}  // namespace
