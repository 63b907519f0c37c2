// Glued sets of surrounded expressions compared with a set engine (RE2::Set,
// Latin-1, unanchored, dot matching every byte) on random sets and texts.
//
//   plain glue: the expressions accepting after a whole pass are those that
//     match anywhere in the text;
//   lazy glues (two at a time, and the multi glue): those with a match
//     ending where the earliest match ends, that is the expressions matching
//     anywhere in the shortest prefix in which any of them matches.
// Anchors only go into the plain rounds: a prefix of the text is no text of
// its own for '$'.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvex_test_patterns.h"
#include "orvex_test_util.h"

namespace {

using orvex_test::ScannerPtr;
using orvex_test::show;

RE2::Options reference_options(bool ci)
{
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_dot_nl(true);
    o.set_case_sensitive(!ci);
    o.set_log_errors(false);
    return o;
}

class Reference {
public:
    Reference(const std::vector<std::string> &patterns, bool ci)
        : set_(reference_options(ci), RE2::UNANCHORED)
    {
        ok_ = true;
        for (const std::string &p : patterns)
            ok_ = ok_ && set_.Add(p, nullptr) >= 0;
        ok_ = ok_ && set_.Compile();
    }
    bool ok() const { return ok_; }

    std::vector<size_t> anywhere(const std::string &text) const
    {
        std::vector<int> v;
        set_.Match(text, &v);
        std::vector<size_t> out(v.begin(), v.end());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<size_t> first(const std::string &text) const
    {
        for (size_t end = 0; end <= text.size(); ++end) {
            std::vector<size_t> v = anywhere(text.substr(0, end));
            if (!v.empty())
                return v;
        }
        return {};
    }

private:
    RE2::Set set_;
    bool ok_;
};

std::vector<size_t> accepts(const orvex_scanner *sc, const std::string &text)
{
    orvex_scanner_state st;
    orvex_scanner_run_at_once(sc, &st, text.data(), text.size());
    std::vector<size_t> v = orvex_test::accepted(sc, st);
    std::sort(v.begin(), v.end());
    return v;
}

bool matches_empty(const std::string &pattern, bool ci)
{
    RE2 re(pattern, reference_options(ci));
    return re.ok() && RE2::PartialMatch("", re);
}

std::string describe(const std::vector<std::string> &set, bool ci, const std::string &text)
{
    std::string out = ci ? "ci set" : "set";
    for (size_t i = 0; i < set.size(); ++i)
        out += " " + std::to_string(i) + ":[" + show(set[i]) + "]";
    return out + " text [" + show(text) + "]";
}

TEST(GlueDifferential, AcceptedSetsMatchASetEngine)
{
    orvex_test::PatternGenerator gen(17);
    int plain_sets = 0, lazy_sets = 0, overflows = 0, late_first = 0, checks = 0;
    for (int round = 0; round < 400; ++round) {
        const bool anchors = round % 2 == 0, ci = round % 3 == 1;
        const uint32_t flags = (round / 2) % 2;
        // Lazy rounds mostly leave out expressions that match the empty text:
        // one of them decides every pass at its first state.
        const bool allow_empty = anchors || round % 10 == 1;
        std::vector<std::string> set;
        for (int n = 2 + gen.pick(5); static_cast<int>(set.size()) < n;) {
            std::string p = gen.pattern(anchors);
            if (allow_empty || !matches_empty(p, ci))
                set.push_back(p);
        }
        Reference ref(set, ci);
        ASSERT_TRUE(ref.ok()) << describe(set, ci, "");

        std::vector<ScannerPtr> parts;
        std::vector<orvex_scanner *> raw;
        for (const std::string &p : set) {
            parts.push_back(orvex_test::compile(p, {.surround = true, .ci = ci, .flags = flags}));
            ASSERT_TRUE(parts.back()) << describe(set, ci, "") << " errno " << errno;
            raw.push_back(parts.back().get());
        }
        ScannerPtr plain(orvex_scanner_glue(raw[0], raw[1], 0));
        ScannerPtr lazy(orvex_scanner_glue_lazy(raw[0], raw[1], 0));
        for (size_t i = 2; i < raw.size(); ++i) {
            if (plain)
                plain.reset(orvex_scanner_glue(plain.get(), raw[i], 0));
            if (!plain) {
                ASSERT_EQ(errno, EOVERFLOW);
            }
            lazy.reset(orvex_scanner_glue_lazy(lazy.get(), raw[i], 0));
            ASSERT_TRUE(lazy) << describe(set, ci, "") << " errno " << errno;
        }
        ScannerPtr many(orvex_scanner_glue_multi_lazy(raw.data(), raw.size(), 0));
        ASSERT_TRUE(many) << describe(set, ci, "") << " errno " << errno;
        overflows += !plain;
        plain_sets += plain != nullptr;
        lazy_sets += !anchors;

        for (int t = 0; t < 12; ++t) {
            std::string text = gen.input();
            if (plain) {
                ASSERT_EQ(accepts(plain.get(), text), ref.anywhere(text)) << describe(set, ci, text);
                ++checks;
            }
            if (anchors)
                continue;
            std::vector<size_t> first = ref.first(text);
            ASSERT_EQ(accepts(lazy.get(), text), first) << describe(set, ci, text);
            ASSERT_EQ(accepts(many.get(), text), first) << describe(set, ci, text);
            late_first += !first.empty() && first != ref.anywhere(text);
            ++checks;
        }
    }
    EXPECT_LT(overflows, 20);
    EXPECT_GT(plain_sets, 350);
    EXPECT_EQ(lazy_sets, 200);
    // Texts where the lazy answer leaves out a later match must be common, or
    // the lazy comparison says little beyond the plain one.
    EXPECT_GT(late_first, 100);
    EXPECT_GT(checks, 7000);
}

}  // namespace
