// Response tokens and stamps over a body given in pieces: a context built
// from response token and stamp values, the matches with their excerpts
// in body positions, whatever the chunking.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/quiven_vector.h"
#include "quiven_test_env.h"
#include "vexadet/quiven_resp.h"

namespace {

using Values = std::vector<std::string>;

quiven_token_state *context(const quiven_env *env, const Values &tokens, const Values &stamps)
{
    std::vector<const char *> t, s;
    for (const std::string &v : tokens)
        t.push_back(v.c_str());
    for (const std::string &v : stamps)
        s.push_back(v.c_str());
    return quiven_token_alloc_init(env, nullptr, 0, t.data(), t.size(), s.data(), s.size());
}

// A match as "stamp/type/disabled:excerpt".
std::string text_of(const quiven_rsp_token_match *m)
{
    return std::to_string(m->first) + "/" + std::to_string(m->second) + "/" +
           ((m->len_flag & QUIVEN_RSP_TOKEN_FLAG) ? "1" : "0") + ":" +
           std::string(m->text != nullptr ? m->text : "", m->len_flag & ~QUIVEN_RSP_TOKEN_FLAG);
}

// The body in pieces of the given lengths (the rest in the last one), one
// call per group of `per_call` pieces; the matches.
std::vector<std::string> analyse(TestEnv &te, const quiven_token_state *ctx, const std::string &body,
                                 const std::vector<size_t> &cuts, size_t per_call = 1)
{
    quiven_resp_token_state *st = quiven_resp_token_state_alloc(te.e());
    EXPECT_NE(st, nullptr);
    quiven_vector v;
    EXPECT_EQ(quiven_vector_init(te.e(), &v, 0), 0);
    std::vector<quiven_resp_piece> pieces;
    size_t off = 0;
    for (size_t c : cuts) {
        c = std::min(c, body.size() - off);
        pieces.push_back({body.data() + off, c, false});
        off += c;
    }
    pieces.push_back({body.data() + off, body.size() - off, true});
    for (size_t i = 0; i < pieces.size(); i += per_call)
        EXPECT_EQ(quiven_resp_tokens_process(te.e(), st, ctx, pieces.data() + i,
                                             std::min(per_call, pieces.size() - i), &v),
                  QUIVEN_RC_OK);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < quiven_vector_len(&v); i++) {
        auto *m = static_cast<quiven_rsp_token_match *>(quiven_vector_get(&v, i));
        out.push_back(text_of(m));
        quiven_mem_free(te.mem(), const_cast<char *>(m->text));
        quiven_mem_free(te.mem(), m);
    }
    quiven_vector_deinit(te.mem(), &v);
    quiven_resp_token_state_free(te.mem(), st);
    return out;
}

const Values kTokens = {"5 (mysql)", "6 (error)", "7 (syntax)", "8 (abcde)", "9 (near)"};
const Values kStamps = {"100 0 9 5:6", "101 0 9 7:9", "102 0 9 8", "103 1 9 5:9", "104 0 9 5"};

std::string pad(size_t n, char c = '.')
{
    return std::string(n, c);
}

struct Row {
    const char *name;
    std::string body;
    std::vector<std::string> want;
};

TEST(RespTokens, MatchesAndExcerptsInEveryChunking)
{
    TestEnv te;
    quiven_token_state *ctx = context(te.e(), kTokens, kStamps);
    ASSERT_NE(ctx, nullptr);
    const std::string b300a = pad(10) + "abcde" + pad(285);
    const std::string b300b = pad(200) + "abcde" + pad(95);
    const std::vector<Row> rows = {
        // The longest stamp wins: "mysql error" over "mysql" alone.
        {"a split token and stamp", "You have an mysql error in it",
         {"100/9/0:You have an mysql error in it"}},
        {"the same stamp twice in one body", "mysql error; mysql error",
         {"100/9/0:mysql error; mysql error", "100/9/0:mysql error; mysql error"}},
        {"excerpt 0 to 79 of a stamp at 10", b300a, {"102/9/0:" + b300a.substr(0, 79)}},
        {"excerpt 136 to 269 of a stamp at 200", b300b, {"102/9/0:" + b300b.substr(136, 133)}},
        // Bytes that start no token lie between footsteps, not in the stamp.
        {"bytes between tokens are passed over", "mysql - error", {"100/9/0:mysql - error"}},
        {"a repeated token is one footstep", "syntaxsyntax near", {"101/9/0:syntaxsyntax near"}},
        {"no token, no match", pad(500, 'x'), {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(analyse(te, ctx, r.body, {}), r.want);
        for (size_t cut = 0; cut <= r.body.size(); cut++)
            ASSERT_EQ(analyse(te, ctx, r.body, {cut}), r.want) << "cut at " << cut;
        ASSERT_EQ(analyse(te, ctx, r.body, std::vector<size_t>(r.body.size(), 1)), r.want) << "bytes";
        ASSERT_EQ(analyse(te, ctx, r.body, std::vector<size_t>(r.body.size(), 1), 3), r.want)
            << "three pieces a call";
    }
    quiven_token_state_free(te.mem(), ctx);
}

TEST(RespTokens, SixtyFourResultsAFlow)
{
    TestEnv te;
    quiven_token_state *ctx = context(te.e(), kTokens, kStamps);
    ASSERT_NE(ctx, nullptr);
    std::string body;
    for (int i = 0; i < 70; i++)
        body += "abcde " + pad(100) + "syntax" + pad(100);  // a new footstep each time
    EXPECT_EQ(analyse(te, ctx, body, {}).size(), QUIVEN_RESP_RESULTS);
    EXPECT_EQ(analyse(te, ctx, body, {100, 3000, 5000}).size(), QUIVEN_RESP_RESULTS);
    quiven_token_state_free(te.mem(), ctx);
}

TEST(RespTokens, NonStrictStampsNeverMatch)
{
    TestEnv te;
    quiven_token_state *ctx = context(te.e(), kTokens, {"103 1 9 5:9", "105 1 9 8"});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(analyse(te, ctx, "mysql near abcde", {4}), std::vector<std::string>{});
    quiven_token_state_free(te.mem(), ctx);
}

TEST(RespTokens, ArgumentsAndEmptyContext)
{
    TestEnv te;
    quiven_vector v;
    ASSERT_EQ(quiven_vector_init(te.e(), &v, 0), 0);
    quiven_resp_piece p{"x", 1, true};
    EXPECT_EQ(quiven_resp_tokens_process(te.e(), nullptr, nullptr, &p, 1, &v), QUIVEN_RC_OK);
    quiven_token_state *ctx = context(te.e(), kTokens, kStamps);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(quiven_resp_tokens_process(te.e(), nullptr, ctx, &p, 1, &v), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    quiven_token_state_free(te.mem(), ctx);
    quiven_vector_deinit(te.mem(), &v);
}

// Bodies far longer than the window: the window and the footsteps stay
// bounded and a stamp near the end is still found.
TEST(RespTokens, LongBodyKeepsItsWindowBounded)
{
    TestEnv te;
    quiven_token_state *ctx = context(te.e(), kTokens, kStamps);
    ASSERT_NE(ctx, nullptr);
    quiven_resp_token_state *st = quiven_resp_token_state_alloc(te.e());
    ASSERT_NE(st, nullptr);
    quiven_vector v;
    ASSERT_EQ(quiven_vector_init(te.e(), &v, 0), 0);
    const std::string chunk = pad(16384, 'z');
    for (int i = 0; i < 64; i++) {
        quiven_resp_piece p{chunk.data(), chunk.size(), false};
        ASSERT_EQ(quiven_resp_tokens_process(te.e(), st, ctx, &p, 1, &v), QUIVEN_RC_OK);
        EXPECT_LE(st->win_len, QUIVEN_RESP_WINDOW + chunk.size() + QUIVEN_TOKEN_POSITIONS);
    }
    const std::string tail = "mysql error";
    quiven_resp_piece p{tail.data(), tail.size(), true};
    ASSERT_EQ(quiven_resp_tokens_process(te.e(), st, ctx, &p, 1, &v), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_vector_len(&v), 1u);
    auto *m = static_cast<quiven_rsp_token_match *>(quiven_vector_get(&v, 0));
    EXPECT_EQ(text_of(m), "100/9/0:" + pad(64, 'z') + tail);
    quiven_mem_free(te.mem(), const_cast<char *>(m->text));
    quiven_mem_free(te.mem(), m);
    quiven_vector_deinit(te.mem(), &v);
    quiven_resp_token_state_free(te.mem(), st);
    quiven_token_state_free(te.mem(), ctx);
}

// The matcher walks the group's index (strict records renumbered among
// themselves); a straightforward reference over the stamp values must find
// the same matches.  Bodies are the words of the tokens between spaces, so
// the footsteps are the words (a repeated word folds into one): from each
// footstep the longest strict unanchored stamp on the footsteps that follow
// wins, the lowest record among equals, at most 64 a body.  Non-strict and
// anchored stamps among the strict ones make record and index numbers
// differ; more than 64 strict stamps give the index several words.
TEST(RespTokens, IndexedMatcherAsTheStampValues)
{
    std::mt19937 rng(20261217);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    Values words;
    while (words.size() < 40) {
        std::string w;
        for (size_t n = 2 + pick(5); w.size() < n;)
            w += static_cast<char>('a' + pick(26));
        if (std::find(words.begin(), words.end(), w) == words.end())
            words.push_back(w);
    }
    constexpr int kFirstToken = 10;
    Values tokens;
    for (size_t i = 0; i < words.size(); i++)
        tokens.push_back(std::to_string(kFirstToken + i) + " (" + words[i] + ")");
    struct Stamp {
        int number, kind;
        bool anchored;
        std::vector<size_t> words;
    };
    std::vector<Stamp> stamps;
    Values stamp_values;
    for (int n = 0; n < 300; n++) {
        // Few words per stamp, so that bodies of random words hit them.
        Stamp st{1000 + n, pick(8) == 0 ? 1 : 0, pick(10) == 0, {}};
        for (size_t len = 1 + pick(4); st.words.size() < len;)
            st.words.push_back(pick(12));
        std::string v = std::to_string(st.number) + " " + std::to_string(st.kind) + " 9 " + (st.anchored ? "^" : "");
        for (size_t i = 0; i < st.words.size(); i++)
            v += (i ? ":" : "") + std::to_string(kFirstToken + st.words[i]);
        stamps.push_back(st);
        stamp_values.push_back(v);
    }
    TestEnv te;
    quiven_token_state *ctx = context(te.e(), tokens, stamp_values);
    ASSERT_NE(ctx, nullptr);
    size_t matched = 0;
    for (int b = 0; b < 300; b++) {
        // The body, and its footsteps: word index, start, end.
        std::string body;
        struct Step {
            size_t word, start, end;
        };
        std::vector<Step> steps;
        for (size_t n = 1 + pick(40), i = 0; i < n; i++) {
            if (!body.empty())
                body += std::string(1 + pick(3), ' ');
            const size_t w = pick(4) == 0 ? pick(words.size()) : pick(12);
            if (!steps.empty() && steps.back().word == w)
                steps.back().end = body.size() + words[w].size();
            else
                steps.push_back({w, body.size(), body.size() + words[w].size()});
            body += words[w];
        }
        std::vector<std::string> want;
        for (size_t p = 0; p < steps.size() && want.size() < QUIVEN_RESP_RESULTS; p++) {
            const Stamp *best = nullptr;
            for (const Stamp &st : stamps) {
                if (st.kind != 0 || st.anchored || p + st.words.size() > steps.size() ||
                    (best != nullptr && st.words.size() <= best->words.size()))
                    continue;
                bool same = true;
                for (size_t k = 0; k < st.words.size() && same; k++)
                    same = steps[p + k].word == st.words[k];
                if (same)
                    best = &st;
            }
            if (best == nullptr)
                continue;
            const size_t start = steps[p].start, end = steps[p + best->words.size() - 1].end;
            const size_t from = start > QUIVEN_RESP_EXCERPT_SIDE ? start - QUIVEN_RESP_EXCERPT_SIDE : 0;
            const size_t to = std::min(body.size(), end + static_cast<size_t>(QUIVEN_RESP_EXCERPT_SIDE));
            want.push_back(std::to_string(best->number) + "/9/0:" + body.substr(from, to - from));
        }
        matched += want.size();
        SCOPED_TRACE(body);
        ASSERT_EQ(analyse(te, ctx, body, {}), want);
        std::vector<size_t> cuts;
        for (size_t left = body.size(); left > 0;) {
            const size_t c = std::min(left, 1 + pick(16));
            cuts.push_back(c);
            left -= c;
        }
        ASSERT_EQ(analyse(te, ctx, body, cuts), want) << "in pieces";
    }
    EXPECT_GT(matched, 300u);  // the bodies do meet stamps
    quiven_token_state_free(te.mem(), ctx);
}

}  // namespace
