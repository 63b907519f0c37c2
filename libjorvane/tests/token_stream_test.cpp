// The token module's request side: the tokenizer's footsteps (one table
// of values, each also fed in every two-way split, in one-byte pieces and
// with one output slot per call), the strict and non-strict matchers (one
// table), split invariance over a corpus with a pack of realistic size,
// and the module's handlers on a real handle and flow.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow_fixture.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "quiven_test_env.h"
#include "token_pack.h"
#include "ts_fixture.h"
#include "ts_writer.h"
#include "vexadet/quiven_token.h"

namespace {

using Values = std::vector<std::string>;

// Packs the three lists of text lines into one TokenPack for token_pack_load. An empty groups list
// still gives a state with a usable groups[0], which the cases without group lines rely on.
// Callers check the result for null and give the state back with quiven_token_state_free.
quiven_token_state *load(const quiven_env *env, const Values &groups, const Values &tokens,
                         const Values &stamps)
{
    return token_pack_load(env, TokenPack{groups, tokens, stamps});
}

// The footsteps of group g for a value cut before each offset of `cuts`,
// asking for at most `slots` footsteps per call.
std::string footsteps(const quiven_env *env, const quiven_token_state *s, uint32_t g,
                      const std::string &value, const std::vector<size_t> &cuts, uint32_t slots)
{
    // The tokenizer lives across all pieces of the value, so a token cut in two is completed from
    // the state kept here when the next piece arrives.
    quiven_tokenizer t;
    EXPECT_EQ(quiven_tokenizer_init(env, &t, &s->groups[g]), 0);
    quiven_buf_chain chain;
    quiven_buf_chain_init(&chain);
    std::string text;
    size_t at = 0;
    // Runs once more than there are cuts: the final round takes the rest of the value and alone
    // carries QUIVEN_BUF_END. For "1--" with cuts {1} the pieces are "1" and "--". With no cuts
    // the whole value is one marked piece.
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t to = i < cuts.size() ? cuts[i] : value.size();
        uint32_t flags = QUIVEN_BUF_COPY | (i == cuts.size() ? QUIVEN_BUF_END : 0);
        EXPECT_EQ(quiven_buf_chain_add_grow(env, &chain, value.data() + at, to - at, flags), 0);
        at = to;
        // Drains the tokenizer before the next piece is added. With one slot a piece holding three
        // footsteps needs four calls, the last of which returns none and ends the loop.
        for (;;) {
            quiven_token_footstep out[8];
            // The count goes in as the room in out and comes back as the number written, so it
            // must be set again before each call. slots may not exceed 8, the size of out.
            uint32_t n = slots;
            EXPECT_EQ(s_token_stream_next(&t, out, &n, &s->groups[g], &chain, nullptr), 0);
            for (uint32_t k = 0; k < n; k++)
                text += (text.empty() ? "" : " ") + token_step_text(out[k]);
            if (n == 0)
                break;
        }
    }
    quiven_tokenizer_deinit(env->mem, &t);
    quiven_buf_chain_deinit(env->mem, &chain);
    return text;
}

// ---- footsteps ---------------------------------------------------------------------------

struct StepCase {
    // One row of the footstep table. The text in what labels failures, and want is the
    // blank-separated output of footsteps().
    const char *what;
    Values groups, tokens;
    std::string value;
    std::string want;  // token@start+len, w word, r repeat, iN ignored bytes
};

// A group in which a blank is an ignored byte. Ignored bytes are counted apart from the length:
// "un ion" gives 9@0+5wi1, five token bytes and one ignored, although the match spans six bytes of
// the value. The tokens used with this group carry an extra -1 field before their pattern.
const std::string kBlankIgnored =
    "id=1 attack_types=-1 start_id_chars=_ middle_id_chars=_. ignore_id_chars=\" \"";

std::vector<StepCase> step_cases()
{
    // Folding joins neighbouring equal footsteps into one marked r that keeps the first one's
    // start and length, except for word tokens: "or----or" keeps both "or" and folds the two "--"
    // into 5@2+2r. Several rows make the scan go back: for "ab+1" the token (ab+c) fails at "1",
    // so the identifier "ab" is reported, "+" is skipped and the number starts at offset 3.
    return {
        {"identifier and number", {}, {}, "abc_d.e 42", "0@0+7 1@8+2"},
        {"a lexer match inside a longer identifier", {}, {"5 (select)", "6 (sel)"}, "selection", "0@0+9"},
        {"a word token ends the identifier", {}, {"5 (select)", "6 (sel)"}, "select(", "5@0+6w"},
        {"the shorter word token", {}, {"5 (select)", "6 (sel)"}, "sel x", "6@0+3w 0@4+1"},
        {"a digit starts no lexer token", {}, {"7 (1e)"}, "1e", "1@0+1 0@1+1"},
        {"ignored bytes inside a token", {kBlankIgnored}, {"9 -1 (union)"}, "un ion", "9@0+5wi1"},
        {"ignored bytes after a token are not inside", {kBlankIgnored}, {"9 -1 (union)"}, "union  (",
         "9@0+5w"},
        {"an identifier goes on past ignored bytes", {kBlankIgnored}, {"9 -1 (union)"}, "union  x",
         "0@0+6i2"},
        {"punctuation repeats fold", {}, {"3 [;]"}, ";;;", "3@0+1r"},
        {"identifiers separated by a blank fold", {}, {}, "ab cd", "0@0+2r"},
        {"word tokens never fold", {}, {"5 (or)"}, "or or", "5@0+2w 5@3+2w"},
        {"a word token and its number's other spelling do not fold", {}, {"5 (or)(--)"}, "or----or",
         "5@0+2w 5@2+2r 5@6+2w"},
        {"nothing recognisable", {}, {}, " !?\x01", ""},
        {"a lexer token between identifiers", {}, {"4 [']"}, "a'1", "0@0+1 4@1+1 1@2+1"},
        {"the longest token wins, the scan backs up", {}, {"11 (<)", "12 (<<<)"}, "<<", "11@0+1r"},
        {"a candidate without an end skips one byte", {}, {"12 (<<<)", "13 (<)"}, "<<x", "13@0+1r 0@2+1"},
        {"a word token continued past the identifier", {}, {"13 (or)", "14 (or+)"}, "or+x", "14@0+3w 0@3+1"},
        {"the word token ends where the identifier does", {}, {"13 (or)", "14 (or+)"}, "or-x", "13@0+2w 0@3+1"},
        {"an identifier fallback, then the scan resumes", {}, {"15 (ab+c)"}, "ab+1", "0@0+2 1@3+1"},
        {"the longer token replaces the fallback", {}, {"15 (ab+c)"}, "ab+c", "15@0+4w"},
        {"a lexer token at the end of the data", {}, {"3 [;]", "16 (--)"}, "1--", "1@0+1 16@1+2"},
        {"the lowest index among equal ends", {}, {"20 [a-z]", "21 (x)"}, "x", "20@0+1w"},
        {"bytes from 0x80 up", {}, {"22 [\xc3]"}, "\xc3\xc3z", "22@0+1r 0@2+1"},
    };
}

// Runs a row in one piece first, then under each cut list and output size. The split runs are
// compared with the expected text itself, not with the first run, so a failure shows the value
// that was wanted.
TEST(TokenFootsteps, Table)
{
    for (const StepCase &c : step_cases()) {
        TestEnv te;
        quiven_token_state *s = load(te.e(), c.groups, c.tokens, {});
        ASSERT_NE(s, nullptr) << c.what << ": " << quiven_get_last_error();
        EXPECT_EQ(footsteps(te.e(), s, 0, c.value, {}, 8), c.want) << c.what;
        // The same footsteps whatever the pieces and the output room.
        for (const std::vector<size_t> &cuts : token_cuts(c.value.size())) {
            // One slot makes a call return with footsteps still waiting, two mixes full and partly
            // filled calls, and eight is all the room footsteps() has.
            for (uint32_t slots : {1u, 2u, 8u}) {
                // Only for the failure message: cuts {1, 3} are printed as "1,3,".
                std::string pieces;
                for (size_t x : cuts)
                    pieces += std::to_string(x) + ",";
                EXPECT_EQ(footsteps(te.e(), s, 0, c.value, cuts, slots), c.want)
                    << c.what << " cut at " << pieces << " slots " << slots;
            }
        }
        quiven_token_state_free(te.mem(), s);
    }
}

// Covers the path where data arrive without an end mark and the end is given later, as the
// finalize handler must do it. Nothing may be lost at the flush, and nothing may be reported
// twice.
TEST(TokenFootsteps, DataNotFinalWaitsThenFlushesOnce)
{
    TestEnv te;
    quiven_token_state *s = load(te.e(), {}, {"5 (union)"}, {});
    ASSERT_NE(s, nullptr);
    quiven_tokenizer t;
    ASSERT_EQ(quiven_tokenizer_init(te.e(), &t, &s->groups[0]), 0);
    quiven_buf_chain chain;
    quiven_buf_chain_init(&chain);
    // Added without QUIVEN_BUF_END, so both the number and the word at the tail stay undecided.
    ASSERT_EQ(quiven_buf_chain_add_grow(te.e(), &chain, "1 union", 7, QUIVEN_BUF_COPY), 0);
    quiven_token_footstep out[4];
    uint32_t n = 4;
    s_token_stream_next(&t, out, &n, &s->groups[0], &chain, nullptr);
    EXPECT_EQ(n, 0u);  // "1" is pending, "union" may go on
    // Marks the chunk that is already in the chain as the last one instead of adding an empty
    // piece. The same position then goes to the tokenizer as the end of the data.
    quiven_buf_ptr end = quiven_token_chain_end(&chain);
    end.chunk->flags |= QUIVEN_BUF_CHUNK_END;
    n = 4;
    s_token_stream_next(&t, out, &n, &s->groups[0], &chain, &end);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(token_step_text(out[0]) + " " + token_step_text(out[1]), "1@0+1 5@2+5w");
    EXPECT_EQ(t.state, QUIVEN_TOK_DONE);
    // A further call in the DONE state must write a count of zero, although four slots are
    // offered.
    n = 4;
    s_token_stream_next(&t, out, &n, &s->groups[0], &chain, &end);
    EXPECT_EQ(n, 0u);
    quiven_tokenizer_deinit(te.mem(), &t);
    quiven_buf_chain_deinit(te.mem(), &chain);
    quiven_token_state_free(te.mem(), s);
}

// ---- stamps --------------------------------------------------------------------------------

struct StampCase {
    // One row of the stamp table. The value is cut before each offset in cuts, and an empty list
    // feeds it whole.
    const char *what;
    Values groups, tokens, stamps;
    std::string value;
    std::vector<size_t> cuts;
    std::string want;  // "group:id@start+len", sorted, comma-separated
};

// Gives an empty string for an empty list, which is what the rows expecting no stamp compare with.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : ",") + x;
    return s;
}

std::vector<StampCase> stamp_cases()
{
    // Token lines shared by the SQL-like rows. A stamp line holds its number, 0 for strict or 1
    // for non-strict, its attack type and the token sequence, so "40 0 9 1:5:6" is strict stamp 40
    // of type 9 over a number, "union" and "select".
    const Values sql{"5 (union)", "6 (select)", "7 [']", "8 (or)", "3 [=]"};
    // 70 one-token stamps over 70 words of one value.
    Values many_stamps, many_tokens;
    std::string many_value;
    for (int i = 0; i < 70; i++) {
        // Builds distinct three-letter words, from "taa" for 0 through "tba" for 26 to "tcr" for
        // 69. Each gets its own token number from 200 up and its own stamp from 100 up, so all 70
        // stamps could match and only the limit stops them.
        const std::string w = {'t', static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
        many_tokens.push_back(std::to_string(200 + i) + " (" + w + ")");
        many_stamps.push_back(std::to_string(100 + i) + " 0 1 " + std::to_string(200 + i));
        many_value += w + " ";
    }
    // Offsets and lengths count bytes of the value. In "x' or 1=1" the match starts at the quote,
    // offset 1, and runs 8 bytes to the end. In "''or" the two quotes fold, yet the match starts
    // at the second one: 1+3. The number before the colon is the index of the group in the state,
    // so stamp 60 of the second group line is reported as 1:60. A stamp is reported once per
    // record, not per number, which is why 46 appears twice.
    return {
        {"a strict stamp over three chunks, found once", {}, sql, {"40 0 9 1:5:6"},
         "1 union select 1 union select", {1, 8}, "0:40@0+14"},
        {"anchored: only at the first footstep", {}, sql, {"41 0 9 ^5:6"}, "union select union select", {},
         "0:41@0+12"},
        {"anchored: not later", {}, sql, {"41 0 9 ^5:6"}, "x union select", {}, ""},
        {"two stamps from one start: the lower record only", {}, sql, {"42 0 9 5:6", "43 0 9 5:6"},
         "union select", {}, "0:42@0+12"},
        {"the longer and the shorter stamp from one start", {}, sql, {"44 0 9 5", "45 0 9 5:6"},
         "union select", {}, "0:44@0+5"},
        {"non-strict 3:9 over 3 5 5 9", {}, {"3 (aa)", "5 (bb)", "9 (cc)"}, {"50 1 9 3:9"},
         "aa bb bb cc", {}, "0:50@0+11"},
        {"non-strict across chunks", {}, {"3 (aa)", "5 (bb)", "9 (cc)"}, {"50 1 9 3:9"},
         "aa bb bb cc", {1, 4, 9}, "0:50@0+11"},
        {"non-strict tokens out of order", {}, {"3 (aa)", "9 (cc)"}, {"50 1 9 3:9"}, "cc aa", {}, ""},
        {"one number found again with another record", {}, sql, {"46 0 9 5", "46 0 9 6"},
         "union select", {}, "0:46@0+5,0:46@6+6"},
        {"identifier and number pseudo-tokens", {}, sql, {"47 0 9 7:8:1:3:1"}, "x' or 1=1", {},
         "0:47@1+8"},
        {"a word token stands for an identifier too", {}, sql, {"48 0 9 0:6"}, "union select", {},
         "0:48@0+12"},
        {"a repeated start begins after its first occurrence", {}, sql, {"49 0 9 7:8"}, "''or", {},
         "0:49@1+3"},
        {"at most 64 stamps", {}, many_tokens, many_stamps, many_value, {}, "64"},
        {"a group with only non-strict stamps finds them",
         {"id=1 attack_types=9 start_id_chars=_ middle_id_chars=_."}, {"3 9 (aa)", "9 9 (cc)"},
         {"51 1 9 3:9"}, "aa x x x x x x x x x x x x x x x x x x x x cc", {}, "0:51@0+45"},
        {"a stamp for another group's type", {"1 _ _. 9", "2 _ _. 4"}, {"5 9 (union)", "6 4 (cat)"},
         {"60 0 4 6", "61 0 9 5"}, "cat union", {}, "0:61@4+5,1:60@0+3"},
    };
}

TEST(TokenStamps, Table)
{
    // Each row runs twice, first with the value marked as ended and then left open and closed by
    // the finalize pass. Both runs use the same loaded state and must give equal results.
    for (const StampCase &c : stamp_cases()) {
        TestEnv te;
        quiven_token_state *s = load(te.e(), c.groups, c.tokens, c.stamps);
        ASSERT_NE(s, nullptr) << c.what << ": " << quiven_get_last_error();
        TokenRunResult r;
        ASSERT_EQ(token_run(te.e(), s, c.value, c.cuts, &r), 0) << c.what;
        // "64" is not a stamp list but tells the loop to compare the count: 70 stamps could be
        // found and 64 are kept.
        if (c.want == "64")
            EXPECT_EQ(r.found.size(), 64u) << c.what;
        else
            EXPECT_EQ(joined(r.found), c.want) << c.what;
        // The same without the end mark, with the finalize pass.
        TokenRunResult u;
        ASSERT_EQ(token_run(te.e(), s, c.value, c.cuts, &u, true), 0) << c.what;
        EXPECT_EQ(u, r) << c.what << " (finalize pass)";
        quiven_token_state_free(te.mem(), s);
    }
}

// A record without tokens has no footstep to match, so the run must report failure instead of a
// match of length zero.
TEST(TokenStamps, ZeroLengthRecordFailsTheRun)
{
    TestEnv te;
    quiven_token_state *s = load(te.e(), {}, {"5 (union)"}, {"40 0 9 5"});
    ASSERT_NE(s, nullptr);
    s->groups[0].records[0].count = 0;  // as a damaged state would hold it
    TokenRunResult r;
    EXPECT_EQ(token_run(te.e(), s, "union", {}, &r), -1);
    // Puts the count back so that the state is freed as it was loaded.
    s->groups[0].records[0].count = 1;
    quiven_token_state_free(te.mem(), s);
}

// Every piece of every corpus value, through a pack of realistic size,
// gives what the value in one piece gives.
TEST(TokenStamps, CorpusSplitInvariance)
{
    TestEnv te;
    const TokenPack pack = token_pack_realistic(120, 2000);
    quiven_token_state *s = token_pack_load(te.e(), pack);
    ASSERT_NE(s, nullptr) << quiven_get_last_error();
    // Counts the values that give at least one stamp. Without the check at the end, a pack that
    // matched nothing would pass, since empty results are equal under any split.
    size_t with_stamps = 0;
    for (const std::string &v : token_corpus()) {
        TokenRunResult whole;
        ASSERT_EQ(token_run(te.e(), s, v, {}, &whole), 0);
        with_stamps += whole.found.empty() ? 0 : 1;
        // The value in one piece is the reference here, as the corpus has no table of expected
        // stamps. ASSERT stops at the first value and split that differ.
        for (const std::vector<size_t> &cuts : token_cuts(v.size(), static_cast<uint32_t>(v.size()))) {
            TokenRunResult part;
            ASSERT_EQ(token_run(te.e(), s, v, cuts, &part), 0);
            ASSERT_EQ(part, whole) << "value [" << v << "], " << cuts.size() << " cuts";
        }
    }
    EXPECT_GT(with_stamps, 5u);
    quiven_token_state_free(te.mem(), s);
}

// Raises the memory limit in steps of 8 bytes until the stream can be built. All rounds share one
// TestEnv, so memory left behind by a failed round would show in its final balance.
TEST(TokenStamps, AllocationFailuresLeaveNothing)
{
    TestEnv te;
    quiven_token_state *s = load(te.e(), {}, {"5 (union)", "6 (select)"}, {"40 0 9 5:6", "41 1 9 5:6"});
    ASSERT_NE(s, nullptr);
    bool built = false;
    for (uint64_t extra = 0; !built && extra < 4096; extra += 8) {
        te.limit(extra);
        quiven_token_stream *st = quiven_token_stream_group_init(te.e(), s);
        // The limit covers the building of the stream alone and is lifted before anything else
        // runs.
        te.unlimit();
        built = st != nullptr;
        // In the failed rounds st is null, so this also runs the free function on a null stream.
        quiven_token_stream_free(te.mem(), st);
    }
    EXPECT_TRUE(built);
    quiven_token_state_free(te.mem(), s);
}

// ---- the module on a handle and flow --------------------------------------------------------

class TokenHandlers : public FlowTest {
protected:
    // Gives the flow fixture a handle with just the database and token modules. Both stamps end in
    // "select", so the tests can tell whether the longer stamp 40 took that token or left it to
    // stamp 70.
    quiven_handle *open_handle() override
    {
        std::string db = dir_.write("q.db", tsw::with_header(1, 2, 31,
                                                             "HEUR_TOKEN 5 (union)\nHEUR_TOKEN 6 (select)\n"
                                                             "HEUR_STAMP 40 0 9 1:5:6\nHEUR_STAMP 70 0 9 6\n"));
        // The configuration is freed when this function returns, after the handle has been
        // allocated from it.
        ConfPtr c = conf_of("modules_mask = [\"__db__\", \"token\"];\nfiles = { db = \"" + db + "\"; };");
        return quiven_handle_alloc(c.get(), 0, log_);
    }
    // A query part entry under token analysis, fed in pieces (the last
    // marked unless `unmarked`), with the phase-0 handler after each.
    quiven_entry *feed(const std::vector<std::string> &pieces, bool unmarked = false)
    {
        // Sets the token bit by hand, so the tests don't depend on whatever normally chooses
        // entries for analysis. The handler runs after each piece and continues from the state it
        // keeps in e->metrics.token_state.
        quiven_entry *e = quiven_http_entry_prepare(req_, QUIVEN_PART_QUERY);
        EXPECT_NE(e, nullptr);
        e->type |= QUIVEN_ET_TOKENS;
        for (size_t i = 0; i < pieces.size(); i++) {
            uint32_t flags = QUIVEN_ENTRY_BUF_COPY;
            if (i + 1 == pieces.size() && !unmarked)
                flags |= QUIVEN_ENTRY_BUF_LAST;
            EXPECT_EQ(quiven_entry_buf_add(flow_, e, pieces[i].data(), pieces[i].size(), flags), 0);
            EXPECT_EQ(quiven_token_entry_proc_handler(e, flow_, nullptr), 0);
        }
        return e;
    }
    std::string stamps_of(const quiven_entry *e)
    {
        std::string s;
        for (uint32_t i = 0; i < e->metrics.stamp_count; i++) {
            // offset and len carry flag bits beside their numbers, so both are masked before
            // printing. A match prints as number@offset+length.
            const quiven_stamp_match &m = e->metrics.stamps[i];
            s += (s.empty() ? "" : ",") + std::to_string(m.stamp->id) + "@" +
                 std::to_string(m.offset & QUIVEN_STAMP_MATCH_OFFSET) + "+" +
                 std::to_string(m.len & QUIVEN_STAMP_MATCH_LEN);
        }
        return s;
    }
    // Must exist before open_handle() runs, which writes q.db into it.
    ScratchDir dir_{"token_stream_test"};
};

// The pieces cut both words, "un|ion" and "sel|ect", and join to "1 union select", hence length
// 14. Finalizing must then drop the token state, clear the token bit and leave bit 9 in the attack
// mask, 9 being the type given in the stamp's line.
TEST_F(TokenHandlers, StampsBecomeAttacksOfTheirType)
{
    quiven_entry *e = feed({"1 un", "ion sel", "ect"});
    EXPECT_EQ(quiven_token_entry_finalize_handler(e, flow_), 0);
    EXPECT_EQ(stamps_of(e), "40@0+14");  // the stamp took "select"
    EXPECT_EQ(e->metrics.token_state, nullptr);
    EXPECT_EQ(e->type & QUIVEN_ET_TOKENS, 0u);
    EXPECT_NE(quiven_gattack_entry_mask(e, false, true) & (UINT64_C(1) << 9), 0u);
}

// Without the last mark the handler holds "select" back, so stamp 40 is found only when
// finalizing. The last chunk must come out without the end flag, so the flush leaves no mark on
// the entry's data.
TEST_F(TokenHandlers, FinalizeFlushesDataWithoutTheLastMark)
{
    quiven_entry *e = feed({"1 union ", "select"}, true);
    EXPECT_EQ(stamps_of(e), "");  // "select" may still go on
    EXPECT_EQ(quiven_token_entry_finalize_handler(e, flow_), 0);
    EXPECT_EQ(stamps_of(e), "40@0+14");  // the stamp took "select"
    EXPECT_EQ(quiven_token_chain_end(&e->data).chunk->flags & QUIVEN_BUF_CHUNK_END, 0);
}

TEST_F(TokenHandlers, ResponsePhaseDataAreNotAnalysed)
{
    // Puts the flow in a response phase before any data arrive. The handler must then succeed
    // without creating a token state, and feed() checks that it returns 0.
    flow_->mode |= 1u << QUIVEN_FM_RESPONSE_SHIFT;
    quiven_entry *e = feed({"1 union select"});
    EXPECT_EQ(e->metrics.token_state, nullptr);
    EXPECT_EQ(e->metrics.stamp_count, 0u);
    // Clears the whole phase field so that the flow goes on in the request phase.
    flow_->mode &= static_cast<uint8_t>(~QUIVEN_FM_RESPONSE_PHASE);
}

TEST_F(TokenHandlers, GlobalStampSetIsFilledOnce)
{
    // The set has one bit for each distinct stamp number. Numbers 40 and 70 fit in one 64-bit word
    // as bits 0 and 1, and "select" alone sets bit 1.
    quiven_token_flow_data *d = quiven_token_flow_data_get(flow_);
    ASSERT_NE(d, nullptr);
    quiven_entry *e = feed({"select"});
    EXPECT_EQ(quiven_token_entry_finalize_handler(e, flow_), 0);
    ASSERT_EQ(quiven_token_global_stamps_fill(d, flow_), 0);
    ASSERT_EQ(d->words, 1u);
    EXPECT_EQ(d->stamps[0], UINT64_C(1) << 1);  // 70 is the second distinct number
    // Found later: the set stays as it was filled.
    quiven_entry *b = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    ASSERT_NE(b, nullptr);
    b->type |= QUIVEN_ET_TOKENS;
    ASSERT_EQ(quiven_entry_buf_add(flow_, b, "1 union select", 14, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST), 0);
    ASSERT_EQ(quiven_token_entry_proc_handler(b, flow_, nullptr), 0);
    EXPECT_EQ(stamps_of(b), "40@0+14");
    // The body entry now holds stamp 40, but a second fill must return 0 without adding bit 0.
    ASSERT_EQ(quiven_token_global_stamps_fill(d, flow_), 0);
    EXPECT_EQ(d->stamps[0], UINT64_C(1) << 1);
}

TEST_F(TokenHandlers, AnEntryWithSixtyFourStampsIsNotAnalysed)
{
    // Left unmarked so that the token state is still alive when the list is filled by hand.
    quiven_entry *e = feed({"1 union"}, true);
    ASSERT_NE(e->metrics.token_state, nullptr);
    // Fill the list as 64 earlier finds would have.
    const quiven_token_state *s = static_cast<const quiven_token_state *>(
        quiven_handle_module_data_get(handle_, quiven_module_token.index));
    // Grown through the flow's own environment, because the entry keeps this array as its stamp
    // list.
    e->metrics.stamps = static_cast<quiven_stamp_match *>(
        quiven_mem_realloc(&flow_->env, e->metrics.stamps, 64 * sizeof(quiven_stamp_match)));
    for (uint32_t i = 0; i < 64; i++)
        e->metrics.stamps[i] = quiven_stamp_match{&s->groups[0].records[1], i, 0};
    e->metrics.stamp_count = 64;
    // " select" would complete stamp 40, but with 64 stamps in the list neither handler may add
    // one, and the attack mask must stay empty even after finalizing.
    ASSERT_EQ(quiven_entry_buf_add(flow_, e, " select", 7, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST), 0);
    EXPECT_EQ(quiven_token_entry_proc_handler(e, flow_, nullptr), 0);
    EXPECT_EQ(quiven_token_entry_finalize_handler(e, flow_), 0);
    EXPECT_EQ(e->metrics.stamp_count, 64u);
    EXPECT_EQ(quiven_gattack_entry_mask(e, false, true), 0u);
}

}  // namespace
