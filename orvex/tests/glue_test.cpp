// Glues: accepted sets of the plain and lazy glues, numbering of glued
// expressions, empty and mapped inputs, refusals with their errno values, the
// size limit and the table of states seen, the multi glue against the lazy
// glue, and a unit of typical detection patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "handle.h"
#include "orvex_detection_unit.h"
#include "orvex_test_util.h"
#include "scanner.h"

namespace {

using orvex::Scanner;
using orvex::ScannerKind;
using orvex_test::Options;
using orvex_test::ScannerPtr;

// A surrounded expression of the given kind (flags bit 0).
ScannerPtr anywhere(const std::string &pattern, uint32_t flags = 0, bool ci = false)
{
    ScannerPtr sc = orvex_test::compile(pattern, Options{.surround = true, .ci = ci, .flags = flags});
    EXPECT_TRUE(sc) << pattern;
    return sc;
}

// A scanner with no expressions of its own, which adds nothing to the numbering when glued. Its
// kind comes from flags and must equal that of the scanner it is glued with, or the glue refuses
// with EOPNOTSUPP.
ScannerPtr empty_scanner(uint32_t flags = 0)
{
    ScannerKind kind = orvex::kind_of_flags(flags);
    return ScannerPtr(orvex::make_handle(Scanner::null(kind).deep_copy(kind), flags));
}

// The expressions accepting after a whole pass over the text.
std::vector<size_t> accepts(const orvex_scanner *sc, const std::string &text)
{
    // The state needs no setup by the caller, since the run fills it. The pass includes the end
    // mark: a test below expects c$ to accept "xc", which takes that mark.
    orvex_scanner_state st;
    orvex_scanner_run_at_once(sc, &st, text.data(), text.size());
    return orvex_test::accepted(sc, st);
}

using Glue2 = orvex_scanner *(*)(const orvex_scanner *, const orvex_scanner *, size_t);

ScannerPtr multi(std::vector<orvex_scanner *> list, size_t max_size = 0)
{
    return ScannerPtr(orvex_scanner_glue_multi_lazy(list.data(), list.size(), max_size));
}

// Glues the list from left to right with one of the two-scanner glues.
ScannerPtr glue_all(Glue2 glue, const std::vector<ScannerPtr> &list, size_t max_size = 0)
{
    // Gluing with an empty scanner yields a copy of the first one, so acc is a handle of its own
    // and the list stays intact. The temporary empty scanner lives until the end of this
    // statement, past the glue that reads it.
    ScannerPtr acc(glue(list[0].get(), empty_scanner(list[0]->flags).get(), max_size));
    // The new glue is made before reset destroys the old acc that it reads. A null result ends the
    // loop at once, so the errno of the failing glue is not overwritten by a further glue.
    for (size_t i = 1; acc && i < list.size(); ++i)
        acc.reset(glue(acc.get(), list[i].get(), max_size));
    return acc;
}

// In "abxabc", b ends after two letters and abc only after six. The plain glue goes on and
// finishes with both, {0, 1}; the lazy one keeps the set of the earliest end, {1}. In "ac" neither
// expression matches, so the glues report nothing.
TEST(Glue, PlainReportsEveryMatchLazyTheFirst)
{
    struct Case {
        const char *text;
        std::vector<size_t> plain, lazy;
    } cases[] = {
        {"abc", {0, 1}, {1}},  // b accepts after "ab", before abc is complete
        {"xbx", {1}, {1}},
        {"abxabc", {0, 1}, {1}},
        {"ac", {}, {}},
        {"", {}, {}},
    };
    for (uint32_t flags : {0u, 1u}) {
        ScannerPtr abc = anywhere("abc", flags), b = anywhere("b", flags);
        ScannerPtr plain(orvex_scanner_glue(abc.get(), b.get(), 0));
        ScannerPtr lazy(orvex_scanner_glue_lazy(abc.get(), b.get(), 0));
        ScannerPtr many = multi({abc.get(), b.get()});
        ASSERT_TRUE(plain && lazy && many);
        for (const Case &c : cases) {
            EXPECT_EQ(accepts(plain.get(), c.text), c.plain) << c.text;
            EXPECT_EQ(accepts(lazy.get(), c.text), c.lazy) << c.text;
            EXPECT_EQ(accepts(many.get(), c.text), c.lazy) << c.text;
        }
        // A lazy product stops telling states apart once something has accepted, so it needs no
        // more of them than the plain product, which also tracks what else matches later.
        EXPECT_LE(orvex_scanner_states_count(lazy.get()), orvex_scanner_states_count(plain.get()));
        EXPECT_EQ(orvex_scanner_regexps_count(plain.get()), 2u);
    }
}

TEST(Glue, LazyReportsAnEndMarkExpressionOnlyWhenNothingAcceptedBefore)
{
    // c$ can accept only when the end mark arrives, after the last letter. In "ac" the letter a
    // has decided the lazy pass before that, so 0 is missing; in "xc" nothing is decided earlier
    // and 0 is reported.
    ScannerPtr end = anywhere("c$"), a = anywhere("a");
    ScannerPtr lazy(orvex_scanner_glue_lazy(end.get(), a.get(), 0));
    ScannerPtr plain(orvex_scanner_glue(end.get(), a.get(), 0));
    ASSERT_TRUE(lazy && plain);
    EXPECT_EQ(accepts(lazy.get(), "xc"), (std::vector<size_t>{0}));
    EXPECT_EQ(accepts(lazy.get(), "ac"), (std::vector<size_t>{1}));
    EXPECT_EQ(accepts(plain.get(), "ac"), (std::vector<size_t>{0, 1}));
}

TEST(Glue, NumberingFollowsGlueOrder)
{
    // The expressions of the right input are numbered after those of the left. So first holds abc
    // 0, x 1, y 2; gluing z behind it gives z the number 3, while gluing z in front gives it 0 and
    // moves the others up to 1, 2, 3.
    ScannerPtr abc = anywhere("abc"), x = anywhere("x"), y = anywhere("y"), z = anywhere("z");
    ScannerPtr xy(orvex_scanner_glue(x.get(), y.get(), 0));
    ScannerPtr first(orvex_scanner_glue(abc.get(), xy.get(), 0));
    ScannerPtr all(orvex_scanner_glue(first.get(), z.get(), 0));
    ScannerPtr reversed(orvex_scanner_glue(z.get(), first.get(), 0));
    ASSERT_TRUE(all && reversed);
    EXPECT_EQ(orvex_scanner_regexps_count(all.get()), 4u);
    struct {
        const char *text;
        std::vector<size_t> all, reversed;
    } cases[] = {
        {"abc", {0}, {1}}, {"x", {1}, {2}}, {"y", {2}, {3}}, {"z", {3}, {0}},
        {"zyabc", {0, 2, 3}, {0, 1, 3}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(accepts(all.get(), c.text), c.all) << c.text;
        EXPECT_EQ(accepts(reversed.get(), c.text), c.reversed) << c.text;
    }

    // Parts of 2, 0 (empty) and 3 expressions: the third part's are 2, 3, 4.
    ScannerPtr p = anywhere("p"), q = anywhere("q"), r = anywhere("r"), s = anywhere("s");
    ScannerPtr pq(orvex_scanner_glue(p.get(), q.get(), 0));
    ScannerPtr rs(orvex_scanner_glue(r.get(), s.get(), 0));
    ScannerPtr rsz(orvex_scanner_glue(rs.get(), z.get(), 0));
    ScannerPtr none = empty_scanner();
    ScannerPtr many = multi({pq.get(), none.get(), rsz.get()});
    ASSERT_TRUE(many);
    EXPECT_EQ(orvex_scanner_regexps_count(many.get()), 5u);
    const std::pair<const char *, size_t> multi_cases[] = {
        {"p", 0}, {"q", 1}, {"r", 2}, {"s", 3}, {"z", 4}};
    for (auto [text, n] : multi_cases)
        EXPECT_EQ(accepts(many.get(), text), (std::vector<size_t>{n})) << text;
    EXPECT_EQ(accepts(many.get(), "xx"), (std::vector<size_t>{}));
}

TEST(Glue, AnEmptyInputGivesACopyOfTheOther)
{
    // Not surrounded, so a copy and a lazy product would differ: after "ab"
    // the expression ab no longer accepts "abc", a frozen product would.
    ScannerPtr ab(orvex_test::compile("ab"));
    ScannerPtr none = empty_scanner();
    ASSERT_TRUE(ab);
    for (Glue2 glue : {&orvex_scanner_glue, &orvex_scanner_glue_lazy}) {
        ScannerPtr left(glue(none.get(), ab.get(), 0));
        ScannerPtr right(glue(ab.get(), none.get(), 0));
        ASSERT_TRUE(left && right);
        for (const orvex_scanner *r : {left.get(), right.get()}) {
            EXPECT_EQ(orvex_scanner_states_count(r), orvex_scanner_states_count(ab.get()));
            EXPECT_EQ(orvex_scanner_regexps_count(r), 1u);
            EXPECT_TRUE(orvex_test::accepts_plain(r, "ab"));
            EXPECT_FALSE(orvex_test::accepts_plain(r, "abc"));
        }
        // errno is cleared first, as a successful call need not reset it and an old value could
        // pass the check. Two empty inputs have no expression to copy and are refused with
        // EOVERFLOW, not given back as an empty scanner.
        errno = 0;
        EXPECT_EQ(glue(none.get(), none.get(), 0), nullptr);
        EXPECT_EQ(errno, EOVERFLOW);
    }
    ScannerPtr one = multi({ab.get()});
    ASSERT_TRUE(one);
    EXPECT_FALSE(orvex_test::accepts_plain(one.get(), "abc"));
    errno = 0;
    EXPECT_EQ(multi({none.get(), none.get()}), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(multi({none.get()}), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
}

TEST(Glue, Refusals)
{
    ScannerPtr a0 = anywhere("ab", 0), b0 = anywhere("cd", 0), a1 = anywhere("ab", 1);
    const size_t before = orvex_scanner_bufsize(a0.get());
    // The third entry alone has the other kind. A count of 3 therefore tests the kind check, while
    // a count of 2 leaves two scanners that could be glued and gets as far as the size limit.
    orvex_scanner *mixed[] = {a0.get(), b0.get(), a1.get()};
    orvex_scanner *with_null[] = {a0.get(), nullptr};
    struct {
        const char *what;
        // The call is held back in a function so that the loop can clear errno right before it
        // runs. The lambdas capture the handles by reference and must not outlive this test body.
        std::function<orvex_scanner *()> call;
        int err;
    } cases[] = {
        {"glue kinds", [&] { return orvex_scanner_glue(a0.get(), a1.get(), 0); }, EOPNOTSUPP},
        {"lazy kinds", [&] { return orvex_scanner_glue_lazy(a1.get(), a0.get(), 0); }, EOPNOTSUPP},
        {"multi kinds", [&] { return orvex_scanner_glue_multi_lazy(mixed, 3, 0); }, EOPNOTSUPP},
        {"multi none", [&] { return orvex_scanner_glue_multi_lazy(mixed, 0, 0); }, EINVAL},
        {"multi null", [&] { return orvex_scanner_glue_multi_lazy(with_null, 2, 0); }, EINVAL},
        {"glue null", [&] { return orvex_scanner_glue(a0.get(), nullptr, 0); }, EINVAL},
        {"glue limit 1", [&] { return orvex_scanner_glue(a0.get(), b0.get(), 1); }, EOVERFLOW},
        {"lazy limit 1", [&] { return orvex_scanner_glue_lazy(a0.get(), b0.get(), 1); }, EOVERFLOW},
        {"multi limit 1", [&] { return orvex_scanner_glue_multi_lazy(mixed, 2, 1); }, EOVERFLOW},
    };
    for (auto &c : cases) {
        errno = 0;
        ScannerPtr got(c.call());
        EXPECT_EQ(got, nullptr) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    // The inputs are unchanged.
    EXPECT_EQ(orvex_scanner_bufsize(a0.get()), before);
    EXPECT_EQ(accepts(a0.get(), "xaby"), (std::vector<size_t>{0}));
}


// Two surrounded expressions that each remember where the letter a (d) was
// among the last k + 1 letters: their product holds about 3^(k+1) states.
std::pair<ScannerPtr, ScannerPtr> independent_histories(int k, uint32_t flags = 0)
{
    std::string n = std::to_string(k);
    // With k = 8 the patterns are a[^c]{8}c and d[^f]{8}f. Each of the last nine letters was an a,
    // a d or neither, which makes 3^9 = 19683 combinations to tell apart.
    return {anywhere("a[^c]{" + n + "}c", flags), anywhere("d[^f]{" + n + "}f", flags)};
}

TEST(GlueLimit, CountsTheStatesAfterTheInitialOne)
{
    auto [a, d] = independent_histories(8);
    ScannerPtr full(orvex_scanner_glue(a.get(), d.get(), 0));
    ASSERT_TRUE(full);
    const size_t states = orvex_scanner_states_count(full.get());
    ASSERT_GT(states, 10000u);
    // The limit leaves out the initial state: a product of n states passes with a limit of n - 1
    // and fails with n - 2. The size is taken from the glue above, so the test sits on the exact
    // edge.
    ScannerPtr exact(orvex_scanner_glue(a.get(), d.get(), states - 1));
    ASSERT_TRUE(exact);
    EXPECT_EQ(orvex_scanner_states_count(exact.get()), states);
    errno = 0;
    EXPECT_EQ(orvex_scanner_glue(a.get(), d.get(), states - 2), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
}

TEST(GlueLimit, ZeroMeansTheDefaultAndTheTableBoundsEveryGlue)
{
    auto [a, d] = independent_histories(10);  // about 180,000 states
    errno = 0;
    EXPECT_EQ(orvex_scanner_glue(a.get(), d.get(), 0), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
    // The same pair succeeds with a larger limit, which shows that the refusal above came from the
    // limit that zero selects and not from the pair itself.
    ScannerPtr big(orvex_scanner_glue(a.get(), d.get(), 200000));
    ASSERT_TRUE(big);
    EXPECT_GT(orvex_scanner_states_count(big.get()), 80001u);

    // About 530,000 states: no limit lets it through the table of 262144
    // states seen.
    auto [a11, d11] = independent_histories(11);
    errno = 0;
    EXPECT_EQ(orvex_scanner_glue(a11.get(), d11.get(), SIZE_MAX), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
}

const char *const kPairs[][2] = {
    {"abc", "b"}, {"a.{3}b", "ba+"}, {"x$", "^y"}, {"(ab|cd)*e", "[^a]{2}"}, {"a", "a"},
    {"select.+from", "union\\s+select"},
};

TEST(GlueMulti, OfTwoIsTheLazyGlueOfThem)
{
    std::mt19937 rng(3);
    for (auto &pair : kPairs) {
        for (uint32_t flags : {0u, 1u}) {
            // The value 4 is set on the first input only. It lies outside the kind bit, so the
            // glue is still allowed, and it shows which result takes over an input's flags word.
            ScannerPtr a = anywhere(pair[0], flags | 4), b = anywhere(pair[1], flags);
            ScannerPtr lazy(orvex_scanner_glue_lazy(a.get(), b.get(), 0));
            ScannerPtr many = multi({a.get(), b.get()});
            ASSERT_TRUE(lazy && many);
            EXPECT_EQ(lazy->flags, flags | 4);  // the first input's flags word
            EXPECT_EQ(many->flags, flags);      // the kind bit alone
            const Scanner &l = *lazy->scanner, &m = *many->scanner;
            ASSERT_EQ(l.states_count(), m.states_count()) << pair[0];
            ASSERT_EQ(l.letters_count(), m.letters_count());
            ASSERT_EQ(l.regexps_count(), m.regexps_count());
            ASSERT_EQ(l.bufsize(), m.bufsize());
            // Relocatable tables hold no addresses: the two are the same bytes.
            if (flags) {
                EXPECT_EQ(std::memcmp(l.block(), m.block(), l.bufsize()), 0) << pair[0];
            }
            for (int i = 0; i < 200; ++i) {
                std::string text;
                for (int n = static_cast<int>(rng() % 10); n > 0; --n)
                    text += "abcdexy "[rng() % 8];
                ASSERT_EQ(accepts(lazy.get(), text), accepts(many.get(), text)) << text;
            }
        }
    }
}

TEST(Glue, MappedInputIsCopiedByReference)
{
    ScannerPtr own = anywhere("ab+c", ORVEX_SCANNER_RELOCATABLE);
    const Scanner &s = *own->scanner;
    // Words of 64 bits keep the copy aligned for them. The division rounds down, so one word is
    // added: 20 bytes need 20 / 8 + 1 = 3 words.
    std::vector<uint64_t> image(s.bufsize() / 8 + 1);
    std::memcpy(image.data(), s.block(), s.bufsize());
    // This handle only refers to image, whose bytes must stay in place as long as mapped, copy and
    // many are used. The vector is declared earlier and so is destroyed after them. The counts and
    // the initial index are passed separately and must describe the same block.
    ScannerPtr mapped(orvex::make_handle(
        Scanner::from_block(s.kind(), s.states_count(), s.letters_count(), s.regexps_field(),
                            s.finals_count(), s.initial_index(), image.data(), nullptr),
        ORVEX_SCANNER_RELOCATABLE));
    ScannerPtr none = empty_scanner(ORVEX_SCANNER_RELOCATABLE);
    ScannerPtr other = anywhere("x", ORVEX_SCANNER_RELOCATABLE);

    ScannerPtr copy(orvex_scanner_glue(mapped.get(), none.get(), 0));
    ScannerPtr many = multi({mapped.get()});
    ScannerPtr product(orvex_scanner_glue(mapped.get(), other.get(), 0));
    ASSERT_TRUE(copy && many && product);
    // The address is compared, not just the bytes: copying a scanner that does not own its tables
    // copies the reference.
    for (const orvex_scanner *r : {copy.get(), many.get()}) {
        EXPECT_EQ(r->scanner->block(), image.data());
        EXPECT_FALSE(r->scanner->owns_tables());
        EXPECT_EQ(accepts(r, "xabbcx"), (std::vector<size_t>{0}));
    }
    EXPECT_TRUE(product->scanner->owns_tables());
    EXPECT_EQ(accepts(product.get(), "xabbcx"), (std::vector<size_t>{0, 1}));
}

TEST(GlueUnit, TwentyFourDetectionPatternsFitLazily)
{
    std::vector<ScannerPtr> list;
    for (const char *p : orvex_test::kDetectionUnit)
        list.push_back(anywhere(p, 0, true));
    ScannerPtr lazy = glue_all(&orvex_scanner_glue_lazy, list);
    std::vector<orvex_scanner *> raw;
    for (auto &s : list)
        raw.push_back(s.get());
    ScannerPtr many = multi(raw);
    ASSERT_TRUE(lazy && many);
    EXPECT_EQ(orvex_scanner_regexps_count(many.get()), 24u);
    EXPECT_LT(orvex_scanner_states_count(many.get()), 80000u / 10);
    struct {
        const char *text;
        std::vector<size_t> first;
    } cases[] = {
        {"1' UNION SELECT password FROM users", {0}},
        {"<script>alert(document.cookie)</script>", {12}},
        {"GET /../../etc/passwd", {18}},
        {"${jndi:ldap://x/a}", {20}},
        {"x' or 1=1 -- and sleep(5)", {4}},
        {"nothing to see here", {}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(accepts(lazy.get(), c.text), c.first) << c.text;
        EXPECT_EQ(accepts(many.get(), c.text), c.first) << c.text;
    }
}

TEST(GlueUnit, SetsThatCannotFitFailWithOverflow)
{
    // Plainly glued, surrounded expressions keep every combination of those
    // already matched: the unit passes the default limit long before its
    // 24th expression, and the failing glue stops at the limit.
    std::vector<ScannerPtr> list;
    for (const char *p : orvex_test::kDetectionUnit)
        list.push_back(anywhere(p, 0, true));
    ScannerPtr acc(orvex_scanner_glue(list[0].get(), empty_scanner().get(), 0));
    // The count includes the failing expression, since the increment runs before the loop tests
    // acc: failing on list[16] leaves 17. Seventeen expressions that match independently already
    // give 2^17 = 131072 combinations of those matched.
    size_t glued = 1;
    for (; acc && glued < list.size(); ++glued)
        acc.reset(orvex_scanner_glue(acc.get(), list[glued].get(), 0));
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_LE(glued, 17u);

    // The first few still glue plainly and report every match.
    std::vector<ScannerPtr> head;
    for (size_t i = 0; i < 6; ++i)
        head.push_back(anywhere(orvex_test::kDetectionUnit[i], 0, true));
    // Six expressions have at most 2^6 = 64 combinations of those matched, and the product fits.
    // Both numbers show up below, where a lazy glue would keep only the earliest end.
    ScannerPtr plain = glue_all(&orvex_scanner_glue, head);
    ASSERT_TRUE(plain);
    EXPECT_EQ(accepts(plain.get(), "select a from b; DROP TABLE x"), (std::vector<size_t>{1, 3}));

    // Lazy glues fail the same way when the expressions track independent
    // histories before any of them matches.
    auto [a, d] = independent_histories(8);
    // A third history gives each of the last nine letters four choices, about 4^9 = 262144
    // combinations, against 3^9 = 19683 for two. So ad still fits and adding g does not, whether
    // glued in one call or in two steps.
    ScannerPtr g = anywhere("g[^i]{8}i");
    errno = 0;
    EXPECT_EQ(multi({a.get(), d.get(), g.get()}), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
    ScannerPtr ad(orvex_scanner_glue_lazy(a.get(), d.get(), 0));
    ASSERT_TRUE(ad);
    errno = 0;
    EXPECT_EQ(orvex_scanner_glue_lazy(ad.get(), g.get(), 0), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
}

}  // namespace
