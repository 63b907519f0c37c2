// The tokenizer over a group's automaton against the tokenizer over the
// lexer's bit sets, the slow road that a group too large for an automaton
// takes and the reference here: the same group without its automaton.  The
// token records are the sample rule pack's (as they are, and with ignored
// identifier characters added), the generated pack of token_pack.h and a
// few small ones; the values are libvexa's corpus (attacks, let-through
// and benign), the token corpus, the pack's own words and random mixes of
// them.  Every value is fed whole, in random pieces and byte by byte, with
// one and with eight output slots, and each call must write the same
// footsteps (every field) in both roads.  The response tokenizer is
// compared the same way over bodies of those values: after every piece the
// scan position, the open and the closed footsteps and the matches.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/quiven_vector.h"
#include "quiven_test_env.h"
#include "token_pack.h"
#include "vexa_corpus.h"
#include "vexadet/quiven_resp.h"
#include "vexadet/quiven_token.h"

namespace {

using Values = std::vector<std::string>;
using Calls = std::vector<std::string>;  // per call that wrote something: its footsteps

std::string step_fields(const quiven_token_footstep &f)
{
    return std::to_string(f.start) + "/" + std::to_string(f.len) + "/" + std::to_string(f.ignored) + "/" +
           std::to_string(f.token) + "/" + std::to_string(f.index);
}

// What each call of the tokenizer of group g writes for `value` cut before
// each offset of `cuts`, with `slots` output slots a call.
Calls tokenize(const quiven_env *env, const quiven_token_group *g, const std::string &value,
               const std::vector<size_t> &cuts, uint32_t slots)
{
    quiven_tokenizer t;
    EXPECT_EQ(quiven_tokenizer_init(env, &t, g), 0);
    quiven_buf_chain chain;
    quiven_buf_chain_init(&chain);
    Calls calls;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t to = i < cuts.size() ? cuts[i] : value.size();
        const uint32_t flags = QUIVEN_BUF_COPY | (i == cuts.size() ? QUIVEN_BUF_END : 0);
        EXPECT_EQ(quiven_buf_chain_add_grow(env, &chain, value.data() + at, to - at, flags), 0);
        at = to;
        for (;;) {
            quiven_token_footstep out[8];
            uint32_t n = slots;
            s_token_stream_next(&t, out, &n, g, &chain, nullptr);
            if (n == 0)
                break;
            std::string text = "piece " + std::to_string(i) + ":";
            for (uint32_t k = 0; k < n; k++)
                text += " " + step_fields(out[k]);
            calls.push_back(text);
        }
    }
    quiven_tokenizer_deinit(env->mem, &t);
    quiven_buf_chain_deinit(env->mem, &chain);
    return calls;
}

// The record values of one kind in the sample pack's source.
Values pack_records(const std::string &name)
{
    std::ifstream in(JV_RULE_PACK_SOURCE);
    EXPECT_TRUE(in.good()) << JV_RULE_PACK_SOURCE;
    Values out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + " ", 0) == 0)
            out.push_back(line.substr(name.size() + 1));
    return out;
}

// The literal alternatives of word expressions: "(ab\0x2e)(cd)" gives
// "ab." and "cd" (a set gives its first member).
Values expression_words(const Values &tokens)
{
    Values out;
    for (const std::string &rec : tokens) {
        const size_t open = rec.find_first_of("([");
        if (open == std::string::npos)
            continue;
        std::string w;
        for (size_t i = open; i < rec.size(); i++) {
            const char c = rec[i];
            if (c == '(' || c == ')') {
                if (!w.empty())
                    out.push_back(w);
                w.clear();
            } else if (c == '\\' && rec.compare(i + 1, 2, "0x") == 0 && i + 4 < rec.size()) {
                w += static_cast<char>(std::stoi(rec.substr(i + 3, 2), nullptr, 16));
                i += 4;
            } else if (c == '[') {
                const size_t close = rec.find(']', i);
                w += rec[i + 1] == '\\' ? rec.substr(i + 1, 5) : rec.substr(i + 1, 1);
                if (close == std::string::npos)
                    break;
                i = close;
            } else {
                w += c;
            }
        }
        if (!w.empty())
            out.push_back(w);
    }
    return out;
}

// Values: the corpora as they are, the words alone, and random mixes of
// words, their case changed, blanks, digits, punctuation and random bytes.
Values test_values(const Values &words)
{
    Values out = token_corpus();
    Values bad;
    for (const vexa_corpus::Entry &e : vexa_corpus::read(VEXA_CORPUS_DIR, &bad))
        out.push_back(e.payload);
    EXPECT_TRUE(bad.empty());
    out.insert(out.end(), words.begin(), words.end());
    out.push_back("{\"items\":[{\"sku\":\"A-0\",\"qty\":0,\"note\":\"leave it at the door 0\"}]}");
    out.push_back("k0=aaaaaaaa&k1=bbbbbbbb&field9=value%2071271");
    std::mt19937 rng(96);
    const std::string bits = " \t_.-/\\'\"();,=<>%&|`$#*+:!?@[]{}0123456789";
    for (int v = 0; v < 600; v++) {
        std::string s;
        const int parts = static_cast<int>(rng() % 8) + 1;
        for (int p = 0; p < parts; p++) {
            switch (rng() % 6) {
            case 0:
            case 1: {
                std::string w = words[rng() % words.size()];
                if (rng() % 3 == 0)
                    for (char &c : w)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (rng() % 4 == 0 && w.size() > 1)
                    w.resize(rng() % w.size());  // a prefix: candidates die inside
                s += w;
                break;
            }
            case 2:
                s += bits[rng() % bits.size()];
                break;
            case 3:
                s += std::string(rng() % 3 + 1, bits[rng() % bits.size()]);
                break;
            case 4:
                s += static_cast<char>('a' + rng() % 26);
                break;
            default:
                s += static_cast<char>(rng() % 256);
                break;
            }
        }
        out.push_back(s);
    }
    return out;
}

std::vector<std::vector<size_t>> random_cuts(size_t n, std::mt19937 *rng)
{
    std::vector<std::vector<size_t>> all{{}};
    std::vector<size_t> ones, some;
    for (size_t i = 1; i < n; i++) {
        ones.push_back(i);
        if ((*rng)() % 4 == 0)
            some.push_back(i);
    }
    all.push_back(ones);
    all.push_back(some);
    return all;
}

// Every group of the state has an automaton and tokenizes every value
// call by call as the same group without it.
void expect_same_footsteps(const quiven_env *env, const quiven_token_state *s, const Values &values)
{
    std::mt19937 rng(7);
    size_t compared = 0;
    for (uint32_t gi = 0; gi < s->group_count; gi++) {
        const quiven_token_group *g = &s->groups[gi];
        ASSERT_NE(g->dfa.next, nullptr) << "group " << gi << " has no automaton";
        quiven_token_group bits = *g;
        bits.dfa = quiven_token_dfa{};
        for (const std::string &v : values)
            for (const std::vector<size_t> &cuts : random_cuts(v.size(), &rng))
                for (uint32_t slots : {1u, 8u}) {
                    const Calls want = tokenize(env, &bits, v, cuts, slots);
                    const Calls got = tokenize(env, g, v, cuts, slots);
                    compared += want.size();
                    if (got != want) {
                        ADD_FAILURE() << "group " << gi << " value [" << v << "] in " << cuts.size() + 1
                                      << " pieces, " << slots << " slots:\n  bit sets:  "
                                      << (want.empty() ? "" : want.back()) << " (" << want.size()
                                      << " calls)\n  automaton: " << (got.empty() ? "" : got.back()) << " ("
                                      << got.size() << " calls)";
                        return;
                    }
                }
    }
    EXPECT_GT(compared, values.size());
}

TEST(TokenDfa, SamplePackAsTheBitSets)
{
    const Values groups = pack_records("HEUR_TOKEN_GROUP");
    const Values tokens = pack_records("HEUR_TOKEN");
    ASSERT_FALSE(groups.empty());
    ASSERT_FALSE(tokens.empty());
    // As they are, and with blanks, slashes, percent signs, a digit and the
    // identifier character "_" ignored (the pack ignores nothing).
    Values ignoring;
    for (const std::string &g : groups)
        ignoring.push_back(g + " ignore_id_chars=\" /%0_\"");
    const Values values = test_values(expression_words(tokens));
    for (const Values &gs : {groups, ignoring}) {
        TestEnv te;
        quiven_token_state *s = token_pack_load(te.e(), TokenPack{gs, tokens, {}});
        ASSERT_NE(s, nullptr) << quiven_get_last_error();
        expect_same_footsteps(te.e(), s, values);
        quiven_token_state_free(te.mem(), s);
    }
}

TEST(TokenDfa, GeneratedAndSmallPacksAsTheBitSets)
{
    const TokenPack generated = token_pack_realistic(120, 0);
    const std::string blank = "id=1 attack_types=-1 start_id_chars=_ middle_id_chars=_. ignore_id_chars=\" \"";
    const std::vector<TokenPack> packs = {
        generated,
        // Sets inside words, a word continued past an identifier, the
        // longest token against the lowest index.
        {{blank}, {"5 -1 (select)(sel)", "6 -1 (or)(or+)", "7 -1 (ab+c)", "8 -1 (a[0-9]b)", "9 -1 [a-z]",
                   "10 -1 (x)", "11 -1 (<)", "12 -1 (<<<)", "13 -1 (union)", "14 -1 [;]", "15 -1 (--)"},
         {}},
    };
    for (const TokenPack &p : packs) {
        TestEnv te;
        quiven_token_state *s = token_pack_load(te.e(), p);
        ASSERT_NE(s, nullptr) << quiven_get_last_error();
        Values words = expression_words(p.tokens);
        words.insert(words.end(), {"selection", "select(", "or+x", "or-x", "ab+1", "ab+c", "a1b", "un ion",
                                   "sel ect", "<<x", ";;;", "1e"});
        expect_same_footsteps(te.e(), s, test_values(words));
        quiven_token_state_free(te.mem(), s);
    }
}

TEST(TokenDfa, TooManyStatesKeepTheBitSets)
{
    // Token i holds "a" at position i and "a" or "b" elsewhere: the live
    // sets after n bytes are all the subsets of the first n tokens.
    constexpr int kTokens = 20;
    Values tokens;
    for (int i = 0; i < kTokens; i++) {
        std::string e = "(";
        for (int p = 0; p < kTokens; p++)
            e += p == i ? "a" : "[ab]";
        tokens.push_back(std::to_string(100 + i) + " " + e + ")");
    }
    TestEnv te;
    quiven_token_state *s = token_pack_load(te.e(), TokenPack{{}, tokens, {}});
    ASSERT_NE(s, nullptr) << quiven_get_last_error();
    EXPECT_EQ(s->groups[0].dfa.next, nullptr);
    const std::string value = "abbbbbbbbbbbbbbbbbbb ba";
    const Calls calls = tokenize(te.e(), &s->groups[0], value, {}, 8);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "piece 0: " + std::to_string(QUIVEN_FOOTSTEP_WORD) + "/20/0/100/2 21/2/0/0/0");
    quiven_token_state_free(te.mem(), s);
}

// ---- the response side ---------------------------------------------------------------

// After each piece of the body (its lengths `cuts`, the rest last): what
// the response state holds and the matches so far.
Calls response_run(TestEnv &te, const quiven_token_state *ctx, const std::string &body,
                   const std::vector<size_t> &cuts)
{
    quiven_resp_token_state *st = quiven_resp_token_state_alloc(te.e());
    EXPECT_NE(st, nullptr);
    quiven_vector v;
    EXPECT_EQ(quiven_vector_init(te.e(), &v, 0), 0);
    Calls calls;
    size_t off = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t len = i < cuts.size() ? cuts[i] - off : body.size() - off;
        const quiven_resp_piece piece{body.data() + off, len, i == cuts.size()};
        off += len;
        EXPECT_EQ(quiven_resp_tokens_process(te.e(), st, ctx, &piece, 1, &v), QUIVEN_RC_OK);
        std::string text = "scan " + std::to_string(st->scan) + " open " + std::to_string(st->open.start) + "/" +
                           std::to_string(st->open.len) + "/" + std::to_string(st->open.token) + "/" +
                           std::to_string(st->open.index) + " steps";
        for (uint32_t k = 0; k < st->step_count; k++)
            text += " " + std::to_string(st->steps[k].start) + "/" + std::to_string(st->steps[k].len) + "/" +
                    std::to_string(st->steps[k].token) + "/" + std::to_string(st->steps[k].index);
        text += " matches " + std::to_string(quiven_vector_len(&v));
        calls.push_back(text);
    }
    for (uint32_t i = 0; i < quiven_vector_len(&v); i++) {
        auto *m = static_cast<quiven_rsp_token_match *>(quiven_vector_get(&v, i));
        calls.push_back(std::to_string(m->first) + "/" + std::to_string(m->second) + ":" +
                        std::string(m->text != nullptr ? m->text : "", m->len_flag & ~QUIVEN_RSP_TOKEN_FLAG));
        quiven_mem_free(te.mem(), const_cast<char *>(m->text));
        quiven_mem_free(te.mem(), m);
    }
    quiven_vector_deinit(te.mem(), &v);
    quiven_resp_token_state_free(te.mem(), st);
    return calls;
}

TEST(TokenDfa, ResponseTokensAsTheBitSets)
{
    const Values pack_tokens = pack_records("HEUR_TOKEN_RESPONSE");
    const Values pack_stamps = pack_records("HEUR_STAMP_RESPONSE");
    ASSERT_FALSE(pack_tokens.empty());
    // The pack's, and short words in stamps of up to 12 tokens (so closed
    // footsteps stay in the state between pieces).
    const Values short_tokens = {"5 (mysql)", "6 (error)", "7 (syntax)", "8 (sel)(select)", "9 (or)",
                                 "10 [0-9]", "11 ([a-z][a-z]x)", "12 (\\0x27)", "13 (--)"};
    const Values short_stamps = {"100 0 9 5:6", "101 0 9 6:7:10:10:10:10:10:10:10:10:10:9",
                                 "102 0 9 8:9:8", "103 0 9 11:12:13"};
    std::mt19937 rng(114);
    for (const auto &[tokens, stamps] : {std::pair{pack_tokens, pack_stamps}, std::pair{short_tokens, short_stamps}}) {
        TestEnv te;
        std::vector<const char *> t, st;
        for (const std::string &x : tokens)
            t.push_back(x.c_str());
        for (const std::string &x : stamps)
            st.push_back(x.c_str());
        quiven_token_state *ctx = quiven_token_alloc_init(te.e(), nullptr, 0, t.data(), t.size(), st.data(), st.size());
        ASSERT_NE(ctx, nullptr) << quiven_get_last_error();
        ASSERT_NE(ctx->groups[0].dfa.next, nullptr);
        quiven_token_group bits_group = ctx->groups[0];
        bits_group.dfa = quiven_token_dfa{};
        quiven_token_state bits = *ctx;
        bits.groups = &bits_group;
        const Values values = test_values(expression_words(tokens));
        for (int b = 0; b < 60; b++) {
            std::string body;
            while (body.size() < 2000)
                body += values[rng() % values.size()] + (rng() % 2 ? " " : "");
            for (const std::vector<size_t> &cuts : random_cuts(body.size(), &rng)) {
                const Calls want = response_run(te, &bits, body, cuts);
                const Calls got = response_run(te, ctx, body, cuts);
                ASSERT_EQ(got, want) << "body " << b << " in " << cuts.size() + 1 << " pieces";
            }
        }
        quiven_token_state_free(te.mem(), ctx);
    }
}

}  // namespace
