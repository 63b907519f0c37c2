// Scanners: compiling into both kinds, the table layout, passes over input
// (steps, runs, splits), queries, the empty scanner and copies between kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handle.h"
#include "orvex_test_util.h"
#include "scanner.h"

// Compiles small patterns and checks the resulting scanners both through the C interface and by
// reading their tables directly. A test usually gets a handle from a pattern, drives an
// orvex_scanner_state through it, and compares the end state, the accepted expression numbers or
// the table contents with known values. The layout tests look under the handle at the Scanner it
// holds, so their numbers change whenever the block format does. The function declared here has C
// linkage and runs a pattern and a text from C, returning 1, 0 or -1.
extern "C" int orvex_c_api_check(const char *pattern, const char *text);

namespace {

using orvex::Scanner;
using orvex::ScannerKind;
namespace layout = orvex::layout;
using orvex_test::accepted;
using orvex_test::compile;
using orvex_test::Options;
using orvex_test::ScannerPtr;

// Both the split test and the kind comparison compile every entry, so each must be a valid
// pattern. The list mixes marks, complement, intersection and counted repeats, and ends with the
// empty pattern and one that accepts nothing.
const char *const kPatterns[] = {
    "abc", "a|b", "(ab)*c", "^a.c$", "[^x]+y", "~(a*)", "(a|ab)(c|bcd)", "\\d{2,4}",
    "x$|^y", "a*&~(aa)*", "", "[]",
};

// The tests measure these with strlen, so an entry cannot hold a zero byte. The literal is broken
// after \xff because a hex escape would otherwise take the following c as another digit.
const char *const kInputs[] = {
    "", "a", "abc", "xabcx", "abcbcd", "aaa", "12345", "yx", "x", "ab\xff" "c", "aac",
};

TEST(Compile, FlagsSelectTheKind)
{
    auto fsm = orvex_test::parse("abc");
    ASSERT_TRUE(fsm);
    // Bit 0 alone picks the kind: 5 (binary 101) gives a relocatable scanner, 4 (binary 100) does
    // not. The handle must still keep the whole flags value, and the call without flags must act
    // like flags 0. All five scanners are built from one automaton before the loop starts.
    struct {
        orvex_scanner *sc;
        bool relocatable;
        uint32_t flags;
    } cases[] = {
        {orvex_fsm_compile(fsm.get()), false, 0},
        {orvex_fsm_compile2(fsm.get(), 0), false, 0},
        {orvex_fsm_compile2(fsm.get(), 1), true, 1},
        {orvex_fsm_compile2(fsm.get(), 5), true, 5},
        {orvex_fsm_compile2(fsm.get(), 4), false, 4},
    };
    for (auto &c : cases) {
        ASSERT_NE(c.sc, nullptr);
        EXPECT_EQ(c.sc->flags, c.flags);
        EXPECT_EQ(c.sc->scanner->relocatable(), c.relocatable);
        EXPECT_EQ(orvex_scanner_regexps_count(c.sc), 1u);
        EXPECT_TRUE(orvex_test::accepts_plain(c.sc, "abc"));
        orvex_scanner_destroy(c.sc);
    }
}

TEST(Compile, ScannerOutlivesItsAutomatonAndLexer)
{
    orvex_lexer *lx = orvex_lexer_create();
    ASSERT_TRUE(lx);
    orvex_lexer_assign(lx, "b+", -1);
    orvex_fsm *fsm = orvex_lexer_parse(lx);
    // Each source object is destroyed as soon as the next one exists, so the lexer is gone before
    // the automaton is changed and the automaton is gone before the scanner runs. A pointer kept
    // into either would dangle here.
    orvex_lexer_destroy(lx);
    ASSERT_TRUE(fsm);
    ASSERT_EQ(orvex_fsm_surround(fsm), 0);
    ScannerPtr sc(orvex_fsm_compile(fsm));
    orvex_fsm_destroy(fsm);
    ASSERT_TRUE(sc);
    EXPECT_TRUE(orvex_test::accepts_marked(sc.get(), "abba"));
    EXPECT_FALSE(orvex_test::accepts_marked(sc.get(), "aca"));
}

TEST(Compile, SurroundAndCompileAgainAfterCompiling)
{
    // Compiling leaves the automaton canonized and still usable.
    auto fsm = orvex_test::parse("ab");
    ASSERT_TRUE(fsm);
    // This scanner is compiled before the automaton is surrounded in place. It must keep its own
    // tables: "xab" stays rejected here, while the scanner compiled afterwards finds ab behind the
    // x.
    ScannerPtr whole(orvex_fsm_compile(fsm.get()));
    ASSERT_EQ(orvex_fsm_surround(fsm.get()), 0);
    ScannerPtr anywhere(orvex_fsm_compile(fsm.get()));
    ASSERT_TRUE(whole && anywhere);
    EXPECT_FALSE(orvex_test::accepts_plain(whole.get(), "xab"));
    EXPECT_TRUE(orvex_test::accepts_marked(anywhere.get(), "xab"));
}

TEST(Compile, CanonicalFormDependsOnlyOnTheLanguage)
{
    // Each pair spells one language in two ways. Equal state, letter and byte counts show that
    // both reach the same size; the table contents are not compared.
    struct {
        const char *a, *b;
        bool surround;
    } same[] = {
        {"a", "a|a", false},
        {"(a|b)*", "(a*b*)*", false},
        {"a+", "aa*", true},
        {"[a-c]x", "(a|b|c)x", true},
        {"a&a", "a", false},
        {"~(~a)", "a", false},
    };
    for (auto &c : same) {
        ScannerPtr x = compile(c.a, Options{.surround = c.surround});
        ScannerPtr y = compile(c.b, Options{.surround = c.surround});
        ASSERT_TRUE(x && y) << c.a << " / " << c.b;
        EXPECT_EQ(orvex_scanner_states_count(x.get()), orvex_scanner_states_count(y.get())) << c.a;
        EXPECT_EQ(orvex_scanner_letters_count(x.get()), orvex_scanner_letters_count(y.get())) << c.a;
        EXPECT_EQ(orvex_scanner_bufsize(x.get()), orvex_scanner_bufsize(y.get())) << c.a;
    }
    // Surrounded abc: nothing yet, a, ab, matched (absorbing); classes a, b,
    // c and everything else.  Not surrounded it also needs a dead state.
    ScannerPtr s = compile("abc", Options{.surround = true});
    // The five states are nothing yet, a, ab, abc and the dead state, which any wrong or extra
    // byte reaches. Surrounding removes the dead state but leaves the four classes as they are.
    ScannerPtr p = compile("abc");
    ASSERT_TRUE(s && p);
    EXPECT_EQ(orvex_scanner_states_count(s.get()), 4u);
    EXPECT_EQ(orvex_scanner_letters_count(s.get()), 4u);
    EXPECT_EQ(orvex_scanner_states_count(p.get()), 5u);
    EXPECT_EQ(orvex_scanner_letters_count(p.get()), 4u);
}

TEST(Compile, AutomatonThatAcceptsNothingIsNotTheEmptyScanner)
{
    // The pattern matches no text, yet it still counts as one expression. The empty scanner
    // reports zero, and that difference is what this test holds on to.
    ScannerPtr sc = compile("[]");
    ASSERT_TRUE(sc);
    EXPECT_FALSE(orvex_scanner_empty(sc.get()));
    EXPECT_EQ(orvex_scanner_regexps_count(sc.get()), 1u);
    EXPECT_FALSE(orvex_test::accepts_plain(sc.get(), ""));
}

// ---- table layout -------------------------------------------------------------

TEST(Layout, BufferSizeAndLetterTable)
{
    // Not surrounded abc: S = 5, L = 4, F = 5 + 1.
    for (uint32_t flags : {0u, 1u}) {
        ScannerPtr sc = compile("abc", Options{.flags = flags});
        ASSERT_TRUE(sc);
        const Scanner &s = *sc->scanner;
        ASSERT_EQ(s.finals_count(), 6u);
        // A row is a header plus L entries, rounded up. Relocatable: 18 + 4 = 22 entries, rounded
        // to 24, of 4 bytes each, gives 96. Non-relocatable: 9 + 4 = 13, rounded to 14, of 8 bytes
        // each, gives 112. Both are multiples of 16.
        size_t row = flags ? (4 + 21) / 4 * 4 * 4 : (4 + 10) / 2 * 2 * 8;
        EXPECT_EQ(s.row_bytes(), row);
        // With the rows above, the whole block is 528 + 48 + 40 + 5 * 112 = 1176 bytes for the
        // non-relocatable kind and 528 + 48 + 40 + 5 * 96 = 1096 for the relocatable one. The 6 *
        // 8 covers the final table, and the 5 * 8 grows with the states.
        EXPECT_EQ(orvex_scanner_bufsize(sc.get()), 528 + 6 * 8 + 5 * 8 + 5 * row);
        // Letter table values are class numbers with the row header already added, so 'a', class
        // 1, is stored as 19 or 10. The header takes 72 bytes in both kinds: 18 * 4 or 9 * 8.
        size_t header = flags ? 18 : 9;
        const uint16_t *lt = s.letter_table();
        // Epsilon is the exception: it holds a plain 0, without the header added, so it differs
        // from every class value.
        EXPECT_EQ(lt[layout::kEpsilon], 0);
        for (unsigned c = 260; c < 264; ++c)
            EXPECT_EQ(lt[c], header);
        // Classes are numbered by their first code: everything below 'a'
        // is class 0, then a, b, c.
        EXPECT_EQ(lt[0], header + 0);
        EXPECT_EQ(lt['a'], header + 1);
        EXPECT_EQ(lt['b'], header + 2);
        EXPECT_EQ(lt['c'], header + 3);
        EXPECT_EQ(lt['d'], header + 0);
        // The pattern does not mention the begin mark, so the mark shares class 0 with the other
        // unused codes.
        EXPECT_EQ(lt[layout::kBeginMark], header + 0);
        // Final table: one run per state, "0, end" for the final state.
        size_t zeros = 0, markers = 0;
        // Five states give five end markers, and the single accepting state adds one entry before
        // its marker, which makes F = 6. Any entry that is not a marker lands in the other count.
        for (uint32_t i = 0; i < s.finals_count(); ++i)
            (s.final_table()[i] == layout::kEndMarker ? markers : zeros)++;
        EXPECT_EQ(markers, 5u);
        EXPECT_EQ(zeros, 1u);
    }
}

TEST(Layout, RowFlagsAndExitMasks)
{
    // Surrounded abc: the initial state leaves only on 'a', the absorbing
    // state never leaves; not surrounded, the initial state leaves on every
    // byte and a dead state exists.
    ScannerPtr s = compile("abc", Options{.surround = true});
    ScannerPtr p = compile("abc");
    ASSERT_TRUE(s && p);
    const Scanner &ss = *s->scanner;
    uint32_t init = ss.initial_index();
    // A state with a single exit byte repeats that byte in both mask words, so neither word is
    // left without a meaning.
    EXPECT_EQ(ss.row_mask(init, 0), layout::kRepeatByte * 'a');
    EXPECT_EQ(ss.row_mask(init, 1), layout::kRepeatByte * 'a');
    uint32_t matched = ss.state_index(ss.run(ss.initial(), reinterpret_cast<const unsigned char *>("abc"),
                                             reinterpret_cast<const unsigned char *>("abc") + 3));
    // The flags must equal the final flag exactly: a state that never leaves but accepts is not
    // marked dead.
    EXPECT_EQ(ss.row_flags(matched), layout::kFinalFlag);
    EXPECT_EQ(ss.row_mask(matched, 0), layout::kNoExitMask);
    EXPECT_EQ(ss.row_mask(matched, 1), layout::kNoExitMask);
    // After 'a': leaves on every byte but 'a' (stays) -- more than two.
    uint32_t after_a = ss.target(init, static_cast<uint32_t>(ss.letter_class('a')));
    EXPECT_EQ(ss.row_mask(after_a, 0), layout::kNoShortcutMask);

    const Scanner &ps = *p->scanner;
    EXPECT_EQ(ps.row_mask(ps.initial_index(), 0), layout::kNoShortcutMask);
    // Any byte but 'a' would do in place of 'x': an unsurrounded abc cannot recover from a wrong
    // first byte.
    uint32_t dead = ps.target(ps.initial_index(), static_cast<uint32_t>(ps.letter_class('x')));
    EXPECT_EQ(ps.row_flags(dead), layout::kDeadFlag);
    EXPECT_EQ(ps.row_mask(dead, 0), layout::kNoExitMask);
    int dead_rows = 0;
    for (uint32_t i = 0; i < ps.states_count(); ++i)
        dead_rows += (ps.row_flags(i) & layout::kDeadFlag) != 0;
    // A canonical automaton merges all states from which nothing can be accepted, so there is
    // exactly one dead row.
    EXPECT_EQ(dead_rows, 1);
}

TEST(Layout, TwoExitBytes)
{
    ScannerPtr sc = compile("[xy]", Options{.surround = true});
    ASSERT_TRUE(sc);
    const Scanner &s = *sc->scanner;
    // With two exit bytes each mask word carries one of them, the lower byte first.
    EXPECT_EQ(s.row_mask(s.initial_index(), 0), layout::kRepeatByte * 'x');
    EXPECT_EQ(s.row_mask(s.initial_index(), 1), layout::kRepeatByte * 'y');
}

TEST(Layout, RelocatableTablesWorkAtAnyAddress)
{
    ScannerPtr sc = compile("(ab|c)+d", Options{.surround = true, .flags = 1});
    ASSERT_TRUE(sc);
    const Scanner &s = *sc->scanner;
    // Storage made of uint64_t keeps the copied block 8-aligned, and the size is rounded up to
    // whole words. The vector is declared before the handle, so it is destroyed after it.
    std::vector<uint64_t> copy((s.bufsize() + 7) / 8);
    std::memcpy(copy.data(), s.block(), s.bufsize());
    auto moved = Scanner::from_block(ScannerKind::kRelocatable, s.states_count(), s.letters_count(),
                                     s.regexps_field(), s.finals_count(), s.initial_index(),
                                     copy.data(), nullptr);
    ScannerPtr h(orvex::make_handle(std::move(moved), 1));
    for (const char *t : {"abd", "xcabd", "abab", "", "cd"})
        EXPECT_EQ(orvex_test::accepts_marked(h.get(), t), orvex_test::accepts_marked(sc.get(), t)) << t;
}

// ---- passes -----------------------------------------------------------------------

TEST(Scan, AcceptedRegexpsReportNumberZero)
{
    ScannerPtr sc = compile("b", Options{.surround = true});
    ASSERT_TRUE(sc);
    orvex_scanner_state st;
    orvex_scanner_run_at_once(sc.get(), &st, "abc", 3);
    EXPECT_EQ(accepted(sc.get(), st), std::vector<size_t>{0});
    EXPECT_EQ(orvex_scanner_final(sc.get(), &st), 1);

    // The state is reused without a fresh init, because run_at_once starts the pass over.
    orvex_scanner_run_at_once(sc.get(), &st, "xyz", 3);
    const size_t *first = nullptr;
    // The value 99 cannot be a correct answer, so the zero below shows that the call wrote the
    // count.
    size_t count = 99;
    orvex_scanner_accepted_regexps(sc.get(), &st, &first, &count);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(first, nullptr);
    // A state that accepts nothing still yields a readable pointer, to the marker that ends its
    // empty run. Callers may look at it but must rely on the count.
    EXPECT_EQ(*first, SIZE_MAX);  // the end marker itself
    EXPECT_EQ(orvex_scanner_final(nullptr, &st), 0);
}

TEST(Scan, ZeroLengthInput)
{
    ScannerPtr star = compile("a*", Options{.surround = true});
    ScannerPtr one = compile("a", Options{.surround = true});
    ASSERT_TRUE(star && one);
    orvex_scanner_state st, before;
    orvex_scanner_init(one.get(), &st);
    orvex_scanner_begin(one.get(), &st);
    before = st;
    // An empty run in the middle of a pass, after the begin mark, must leave the state untouched.
    orvex_scanner_run(one.get(), &st, "", 0);
    EXPECT_EQ(st, before);

    // A null pointer is accepted when the length is 0. The pass still happens, so a* accepts the
    // empty text and a does not.
    orvex_scanner_run_at_once(star.get(), &st, nullptr, 0);
    EXPECT_EQ(accepted(star.get(), st), std::vector<size_t>{0});
    orvex_scanner_run_at_once(one.get(), &st, nullptr, 0);
    EXPECT_EQ(accepted(one.get(), st), std::vector<size_t>{});
}

TEST(Scan, StepsEqualRuns)
{
    ScannerPtr sc = compile("a.c", Options{.surround = true, .flags = 1});
    ASSERT_TRUE(sc);
    const std::string text = "xxa\xff" "cyy";
    orvex_scanner_state by_run, by_step;
    orvex_scanner_run_at_once(sc.get(), &by_run, text.data(), text.size());
    orvex_scanner_init(sc.get(), &by_step);
    orvex_scanner_step(sc.get(), &by_step, layout::kBeginMark);
    // The loop variable must be unsigned char. With a signed char, byte 0xff would widen to the
    // code 65535 instead of 255.
    for (unsigned char c : text)
        orvex_scanner_step(sc.get(), &by_step, c);
    // The marks fed by hand are what make the two passes equal: run_at_once does the init, begin
    // mark, text and end mark in one call.
    orvex_scanner_end(sc.get(), &by_step);
    EXPECT_EQ(by_run, by_step);
    EXPECT_TRUE(orvex_scanner_final(sc.get(), &by_run));
}

// Feeding an input in two or three pieces, at every split point, ends in
// the state of one run over the whole input, for both kinds.
TEST(Scan, SplitInvariance)
{
    // The text is 20 bytes long, so i <= j gives 231 splits for each of the 48 scanners. Pieces
    // may be empty, including the middle one when i equals j. The literal is broken after \xe9 to
    // keep the digits 12 out of the escape.
    const std::string text = "zzabcbcdabab\xe9" "12ab7c\n";
    for (const char *pattern : kPatterns) {
        for (uint32_t flags : {0u, 1u}) {
            for (bool surround : {false, true}) {
                ScannerPtr sc = compile(pattern, Options{.surround = surround, .flags = flags});
                ASSERT_TRUE(sc) << pattern;
                orvex_scanner_state whole;
                orvex_scanner_init(sc.get(), &whole);
                // No marks are fed, even for surrounded patterns; only the plain run is under
                // test. Comparing states is stricter than comparing acceptance, since two
                // different states can accept alike.
                orvex_scanner_run(sc.get(), &whole, text.data(), text.size());
                for (size_t i = 0; i <= text.size(); ++i) {
                    for (size_t j = i; j <= text.size(); ++j) {
                        orvex_scanner_state st;
                        orvex_scanner_init(sc.get(), &st);
                        orvex_scanner_run(sc.get(), &st, text.data(), i);
                        orvex_scanner_run(sc.get(), &st, text.data() + i, j - i);
                        orvex_scanner_run(sc.get(), &st, text.data() + j, text.size() - j);
                        ASSERT_EQ(st, whole) << pattern << " split " << i << "," << j;
                    }
                }
            }
        }
    }
}

// Both kinds, and deep copies between them, agree on every input.
TEST(Scan, KindsAndCopiesAgree)
{
    for (const char *pattern : kPatterns) {
        ScannerPtr non = compile(pattern, Options{.surround = true, .flags = 0});
        ScannerPtr rel = compile(pattern, Options{.surround = true, .flags = 1});
        ASSERT_TRUE(non && rel) << pattern;
        // The handle gets flags 0 although the copy is relocatable: the kind used for scanning
        // comes from the scanner itself, not from the handle's flags.
        ScannerPtr non_to_rel(orvex::make_handle(non->scanner->deep_copy(ScannerKind::kRelocatable), 0));
        ScannerPtr rel_to_non(orvex::make_handle(rel->scanner->deep_copy(ScannerKind::kNonrelocatable), 0));
        EXPECT_EQ(orvex_scanner_states_count(non.get()), orvex_scanner_states_count(rel.get()));
        EXPECT_EQ(orvex_scanner_letters_count(non.get()), orvex_scanner_letters_count(rel.get()));
        // A converted copy must be exactly as large as a scanner compiled directly into that kind.
        EXPECT_EQ(orvex_scanner_bufsize(rel_to_non.get()), orvex_scanner_bufsize(non.get()));
        EXPECT_EQ(orvex_scanner_bufsize(non_to_rel.get()), orvex_scanner_bufsize(rel.get()));
        const orvex_scanner *all[] = {non.get(), rel.get(), non_to_rel.get(), rel_to_non.get()};
        for (const char *input : kInputs) {
            std::vector<size_t> expect;
            uint32_t expect_index = 0;
            for (const orvex_scanner *sc : all) {
                orvex_scanner_state st;
                orvex_scanner_run_at_once(sc, &st, input, strlen(input));
                // Raw states cannot be compared between different scanners, so each is turned into
                // its row index. This also requires that both kinds, and their copies, number the
                // states alike.
                uint32_t index = sc->scanner->state_index(st);
                // The directly compiled non-relocatable scanner comes first and sets the expected
                // result; the other three are checked against it.
                if (sc == all[0]) {
                    expect = accepted(sc, st);
                    expect_index = index;
                    continue;
                }
                EXPECT_EQ(accepted(sc, st), expect) << pattern << " on " << input;
                EXPECT_EQ(index, expect_index) << pattern << " on " << input;
            }
        }
    }
}

// ---- the empty scanner -------------------------------------------------------------

TEST(EmptyScanner, NeverAcceptsAndHoldsNoExpression)
{
    for (ScannerKind kind : {ScannerKind::kNonrelocatable, ScannerKind::kRelocatable}) {
        // The handle destroys what it holds, so it is given a deep copy rather than the scanner
        // that null returns.
        auto copy = Scanner::null(kind).deep_copy(kind);
        ScannerPtr sc(orvex::make_handle(std::move(copy), 0));
        EXPECT_TRUE(orvex_scanner_empty(sc.get()));
        EXPECT_EQ(orvex_scanner_regexps_count(sc.get()), 0u);
        for (const char *input : kInputs) {
            orvex_scanner_state st;
            orvex_scanner_run_at_once(sc.get(), &st, input, strlen(input));
            EXPECT_EQ(orvex_scanner_final(sc.get(), &st), 0);
            EXPECT_EQ(accepted(sc.get(), st).size(), 0u);
        }
        // Copies between kinds stay empty.
        ScannerKind other = kind == ScannerKind::kRelocatable ? ScannerKind::kNonrelocatable
                                                               : ScannerKind::kRelocatable;
        EXPECT_TRUE(sc->scanner->deep_copy(other)->empty());
    }
}

TEST(Handles, UsableFromC)
{
    // The three results are a match found inside the text, a valid pattern that does not match (no
    // c follows the b), and a pattern that fails to parse because of its open parenthesis.
    EXPECT_EQ(orvex_c_api_check("b+c", "abbcd"), 1);
    EXPECT_EQ(orvex_c_api_check("b+c", "abd"), 0);
    EXPECT_EQ(orvex_c_api_check("b+(", "abd"), -1);
}

TEST(Handles, DestroyNullAndVersions)
{
    // Destroying a null handle counts as success, so cleanup code may call these without a check.
    EXPECT_EQ(orvex_scanner_destroy(nullptr), 0);
    EXPECT_EQ(orvex_fsm_destroy(nullptr), 0);
    EXPECT_EQ(orvex_lexer_destroy(nullptr), 0);
    // The raw and packed formats carry separate version numbers. Both are fixed here, so changing
    // either one has to be a deliberate edit of this test too.
    EXPECT_EQ(orvex_scanner_raw_format_version(), 7);
    EXPECT_EQ(orvex_scanner_packed_format_version(), 1);
}

}  // namespace
