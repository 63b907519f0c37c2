// The token state loader: every refusal with its message and last error
// (and no memory left behind), the lexer tables that the records compile
// into, the stamp tables and the distinct stamp numbers, and the token
// module on a real handle with a quiven.db written by the fixtures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "main/quiven_handle.h"
#include "qvdb/quiven_db.h"
#include "ts_fixture.h"
#include "ts_writer.h"
#include "vexadet/quiven_token.h"

namespace {

using Values = std::vector<std::string>;

// The result borrows the characters of `v`, so `v` has to outlive it and stay unchanged. An empty
// list gives an empty vector, which the loader then gets with a count of 0.
std::vector<const char *> ptrs(const Values &v)
{
    std::vector<const char *> p;
    for (const std::string &s : v)
        p.push_back(s.c_str());
    return p;
}

// Compiles three plain lists into a state. The pointer arrays die when this returns; the state
// belongs to the caller, who frees it with quiven_token_state_free. A refused load comes back as
// null.
quiven_token_state *load(const quiven_env *env, const Values &groups, const Values &tokens,
                         const Values &stamps)
{
    auto g = ptrs(groups), t = ptrs(tokens), s = ptrs(stamps);
    return quiven_token_alloc_init(env, g.data(), g.size(), t.data(), t.size(), s.data(), s.size());
}

// Tells whether token index `idx` is set for `byte` at position `pos`, in the IN set by default or
// in the END set on request. The set is an array of 64-bit words, so index 70 is bit 6 of word 1.
bool in_bit(const quiven_token_lexer &lx, uint32_t pos, uint8_t byte, uint32_t idx,
            uint32_t which = QUIVEN_TOKEN_IN)
{
    // A false can also mean that the position or index does not exist. An index_of result of -1
    // turns into 4294967295 here and ends as false instead of a read past the table.
    if (pos >= lx.positions || idx >= lx.next)
        return false;
    return (quiven_token_lexer_set(&lx, pos, byte, which)[idx / 64] >> (idx % 64)) & 1;
}

// The stamp counterpart of in_bit: `row` is the place in the stamp, `idx` a lexer index and `rec`
// the place of the stamp in the loaded list, not its number. There is no range check, so callers
// assert that index_of found the token first.
bool stamp_bit(const quiven_token_group &g, uint32_t row, uint32_t idx, uint64_t rec, uint32_t which)
{
    return (quiven_stamp_table_set(&g.strict, row, idx, which)[rec / 64] >> (rec % 64)) & 1;
}

// The index a token number took in a group's lexer, or -1.
int index_of(const quiven_token_lexer &lx, int32_t number)
{
    // Indexes 0 and 1 are the identifier and number pseudo tokens, so real tokens start at 2. When
    // a number has several alternatives, the lowest index is returned.
    for (uint32_t i = 2; i < lx.next; i++)
        if (lx.ids[i] == number)
            return static_cast<int>(i);
    return -1;
}

// Builds a word that takes one lexer position per letter: word(3) is "(aaa)".
std::string word(size_t positions)
{
    return "(" + std::string(positions, 'a') + ")";
}

// ---- refusals --------------------------------------------------------------------------

struct Refusal {
    // Label for the trace, so that a failing row of the table can be told from the others.
    const char *what;
    Values groups, tokens, stamps;
    // The exact code expected from quiven_get_last_error after the refused load.
    int last_error;
    std::string message;  // the first line logged on "metric.token"
};

// Each row gives the loader one thing to refuse. Limits are tried one step past the allowed value
// where possible: the word of 128 positions here pairs with the 127 that LexerTablesHoldWhatIsUsed
// loads.
std::vector<Refusal> refusals()
{
    Values seventeen;
    // The ids 0 to 16 all differ, since records with the same id would merge into one group and
    // the count would stay below the limit.
    for (int i = 0; i < 17; i++)
        seventeen.push_back(std::to_string(i) + " _ _. 1");
    // "5 (" plus 196 letters plus ")" makes 200 characters. The row that uses it appends an "a" to
    // reach 201, and the "a" before "string length" in its message is that character, not an
    // article.
    const std::string long_token = "5 (" + std::string(196, 'a') + ")";
    // "5 0 1 " is 6 characters and the token number 59, which gives 65.
    const std::string stamp65 = "5 0 1 " + std::string(59, '1');
    return {
        {"a 17th group", seventeen, {}, {}, 17, "too many token groups"},
        {"a key before id", {"attack_types=1 id=3"}, {}, {}, 17, "\"id\" parameter must be specified first"},
        {"an unknown key", {"id=3 attack_types=1 start_id_chars=a middle_id_chars=b color=red"}, {}, {},
         17, "unknown parameter \"color\" for HEUR_TOKEN_GROUP"},
        {"missing fields", {"id=3 attack_types=1 start_id_chars=a"}, {}, {}, 17,
         "could not find all required fields for HEUR_TOKEN_GROUP value [id=3 attack_types=1 start_id_chars=a]"},
        {"an id that is not a number", {"id=3x attack_types=1 start_id_chars=a middle_id_chars=b"}, {}, {}, 17, ""},
        {"three positional fields", {"3 a b"}, {}, {}, 17, "cannot parse string: 3 a b"},
        {"a bad attack type", {"3 a b 1, x"}, {}, {}, 17, "cannot parse attack[ x]"},
        {"a token of 201 characters", {}, {long_token + "a"}, {}, 24,
         "parsing error, token " + long_token + "a string length exceeds limit"},
        {"a token number past 2^31-1", {}, {"2147483648 (a)"}, {}, 21,
         "parsing error, number exceeds limit , please check heur token 2147483648 (a)"},
        {"three fields without groups", {}, {"5 (a) x"}, {}, 17, "parsing error, please check heur token 5 (a) x"},
        {"an attack type with groups missing", {"1 _ _. 1"}, {"5 (a)"}, {}, 17,
         "parsing error, please check heur token 5 (a)"},
        {"no ( or [", {}, {"5 abc"}, {}, 17, "parsing error, please check heur token 5 abc"},
        {"an open range [a-]", {}, {"5 [a-]"}, {}, 22, "token syntax error"},
        {"a range backwards", {}, {"5 [c-a]"}, {}, 22, "token parse error"},
        {"an unknown escape", {}, {"5 [\\q]"}, {}, 22, "token parse error"},
        {"a bracket inside a set", {}, {"5 [a(]"}, {}, 22, "token parse error"},
        {"a backslash at the end", {}, {"5 (a\\"}, {}, 22, "token syntax error"},
        {"a word of 128 positions", {}, {"5 " + word(128)}, {}, 21, "token size exceeds limit"},
        {"a stamp of 65 characters", {}, {}, {stamp65}, 28,
         "stamp length exceeds limit, please check heur stamp " + stamp65},
        {"a stamp of three fields", {}, {}, {"5 0 1"}, 26, "parsing error, please check heur stamp 5 0 1"},
        {"a stamp of kind 2", {}, {}, {"5 2 1 3"}, 26, "parsing error, please check heur stamp 5 2 1 3"},
        {"a stamp piece that is no number", {}, {}, {"5 0 1 3:x"}, 26, "stamp parse error"},
        {"a stamp token past 2^31-1", {}, {}, {"5 0 1 2147483648"}, 26, "stamp parse error"},
    };
}

TEST(TokenState, RefusalsLogAndLeaveNothing)
{
    for (const Refusal &r : refusals()) {
        SCOPED_TRACE(r.what);
        // A fresh environment per row keeps log lines and the allocation count of one refusal out
        // of the next.
        LoggedEnv le;
        uint64_t before = le.checker.allocated;
        // Cleared so that a code left by the previous row cannot pass for this one.
        quiven_set_last_error(0);
        quiven_token_state *s = load(le.e(), r.groups, r.tokens, r.stamps);
        EXPECT_EQ(s, nullptr);
        // Runs with null when the row behaves as expected. If the load wrongly succeeds, EXPECT_EQ
        // goes on and this frees the state, so the allocation check below still measures the load
        // alone.
        quiven_token_state_release(le.mem(), s);
        EXPECT_EQ(quiven_get_last_error(), r.last_error);
        EXPECT_EQ(le.checker.allocated, before) << "a refused load frees all it built";
        std::vector<std::string> lines;
        for (const LoggedLine &l : le.lines)
            if (l.facility == "metric.token" && l.severity == JLOG_ERR)
                lines.push_back(l.text);
        // An empty expected message means that the refusal must log no error line at all;
        // otherwise the first line has to match exactly and later ones are not compared.
        if (!r.message.empty()) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], r.message);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Every allocation of a load may fail: the load then gives null and frees
// what it had.
TEST(TokenState, EveryAllocationFailureIsClean)
{
    // The records take the load through both group forms, a set, two alternatives, a mixed word,
    // and strict, anchored and non-strict stamps, so that memory runs out at many different
    // stages.
    const Values groups{"1 _ _. 1,2", "id=2 attack_types=-1 start_id_chars=a middle_id_chars=b"};
    const Values tokens{"10 1 [a-c]", "11 2 (select)(union)", "12 -1 (a[0-9]b)"};
    const Values stamps{"5 0 1 10:11", "6 1 -1 ^12:11", "7 0 2 11"};
    // The memory limit grows by 32 each round, moving the point of failure forward until the load
    // first succeeds, which ends the loop.
    for (uint64_t extra = 0;; extra += 32) {
        TestEnv te;
        te.limit(extra);
        quiven_token_state *s = load(te.e(), groups, tokens, stamps);
        // Lifted before the result is looked at, so the limit applies to the load alone.
        te.unlimit();
        if (s != nullptr) {
            quiven_token_state_free(te.mem(), s);
            break;
        }
        // Stops the loop at 4194304 if the load never succeeds, as it has no other bound.
        ASSERT_LT(extra, 4u << 20);
    }
}

// ---- groups and lexers ---------------------------------------------------------------------

TEST(TokenState, DefaultGroup)
{
    TestEnv te;
    // Without group records a token has two fields, number and expression. The attack type field
    // is used only when groups are given; the refusals above cover both mismatches.
    quiven_token_state *s = load(te.e(), {}, {"5 (ab)"}, {});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->group_count, 1u);
    const quiven_token_group &g = s->groups[0];
    EXPECT_EQ(g.id, 0u);
    EXPECT_STREQ(g.start_chars, "_");
    EXPECT_STREQ(g.middle_chars, "_.");
    EXPECT_STREQ(g.ignore_chars, "");
    // Two pseudo tokens and the one real token, which therefore gets index 2.
    EXPECT_EQ(g.lexer.next, 3u);
    EXPECT_EQ(g.lexer.ids[0], QUIVEN_TOKEN_IDENT);
    EXPECT_EQ(g.lexer.ids[1], QUIVEN_TOKEN_NUMBER);
    EXPECT_EQ(g.lexer.ids[2], 5);
    quiven_token_state_free(te.mem(), s);
}

TEST(TokenState, TwoFormsNameOneGroup)
{
    TestEnv te;
    quiven_token_state *s = load(te.e(), {"7 _ _. 1,2", "id=7 attack_types=3 start_id_chars=a middle_id_chars=b"},
                                 {"10 1 [x]", "11 2 [y]", "12 3 [z]", "13 4 [w]"}, {});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->group_count, 1u);
    // The later record replaces the character lists of the earlier one, while the attack types of
    // both add up.
    EXPECT_STREQ(s->groups[0].start_chars, "a");
    EXPECT_STREQ(s->groups[0].middle_chars, "b");
    // Attack types 1, 2 and 3 compile into it; 4 (in no group) nowhere.
    const quiven_token_lexer &lx = s->groups[0].lexer;
    // Two pseudo tokens plus 10, 11 and 12.
    EXPECT_EQ(lx.next, 5u);
    EXPECT_EQ(index_of(lx, 13), -1);
    quiven_token_state_free(te.mem(), s);
}

TEST(TokenState, ExpressionsCompileIntoTheLexer)
{
    TestEnv te;
    quiven_token_state *s = load(te.e(), {},
                                 {"10 [a-c]", "11 [\\0x41]", "12 [\\-]", "13 (ab)(cd)", "14 (a[0-9]b)",
                                  "15 [x", "16 (yz", "17 [\\0x80,\\\\]"},
                                 {});
    ASSERT_NE(s, nullptr);
    const quiven_token_lexer &lx = s->groups[0].lexer;
    // Only `set` is asserted. A missing `hex` or `dash` would be -1, for which in_bit gives false,
    // so the EXPECT_TRUE lines on them would fail.
    int set = index_of(lx, 10), hex = index_of(lx, 11), dash = index_of(lx, 12);
    ASSERT_GE(set, 0);
    // Letters written plainly match in both cases, while the hexadecimal escape of token 11
    // matches the exact byte: 'A' but not 'a'.
    for (uint8_t c : {'a', 'b', 'c', 'A', 'B', 'C'}) {
        EXPECT_TRUE(in_bit(lx, 0, c, set)) << c;
        // A set is one position long, so its first position is also its end.
        EXPECT_TRUE(in_bit(lx, 0, c, set, QUIVEN_TOKEN_END)) << c;
    }
    EXPECT_FALSE(in_bit(lx, 0, 'd', set));
    EXPECT_TRUE(in_bit(lx, 0, 'A', hex));
    EXPECT_FALSE(in_bit(lx, 0, 'a', hex));
    EXPECT_TRUE(in_bit(lx, 0, '-', dash));
    EXPECT_FALSE(in_bit(lx, 0, 'a', dash));
    // Two alternatives, one number.
    std::vector<uint32_t> alts;
    // index_of would stop at the first alternative, so all indexes carrying the number are
    // collected here.
    for (uint32_t i = 2; i < lx.next; i++)
        if (lx.ids[i] == 13)
            alts.push_back(i);
    ASSERT_EQ(alts.size(), 2u);
    EXPECT_TRUE(in_bit(lx, 0, 'A', alts[0]));
    EXPECT_TRUE(in_bit(lx, 1, 'b', alts[0], QUIVEN_TOKEN_END));
    // The alternatives must not mix: the 'b' of "ab" may not show up under the index that follows,
    // which belongs to "cd".
    EXPECT_FALSE(in_bit(lx, 1, 'b', alts[0] + 1));
    EXPECT_TRUE(in_bit(lx, 1, 'd', alts[1], QUIVEN_TOKEN_END));
    // One word of three positions.
    int w = index_of(lx, 14);
    ASSERT_GE(w, 0);
    EXPECT_TRUE(in_bit(lx, 1, '7', w));
    // A middle position is in the word but does not end it; only the last one carries the END bit.
    EXPECT_FALSE(in_bit(lx, 1, '7', w, QUIVEN_TOKEN_END));
    EXPECT_TRUE(in_bit(lx, 2, 'B', w, QUIVEN_TOKEN_END));
    EXPECT_EQ(lx.positions, 3u);
    // Unclosed expressions take no index and leave no bit.
    EXPECT_EQ(index_of(lx, 15), -1);
    EXPECT_EQ(index_of(lx, 16), -1);
    // No other expression of this test contains x or y, so a bit for either at position 0 could
    // only come from the unclosed ones.
    for (uint32_t i = 0; i < lx.next; i++) {
        EXPECT_FALSE(in_bit(lx, 0, 'x', i)) << i;
        EXPECT_FALSE(in_bit(lx, 0, 'y', i)) << i;
    }
    int bytes = index_of(lx, 17);
    EXPECT_TRUE(in_bit(lx, 0, 0x80, bytes));
    EXPECT_TRUE(in_bit(lx, 0, '\\', bytes));
    EXPECT_EQ(lx.next, 9u);  // 2 pseudo, 10, 11, 12, 13 twice, 14, 17
    quiven_token_state_free(te.mem(), s);
}

// The lexer holds the positions in use and the words the indexes need.
TEST(TokenState, LexerTablesHoldWhatIsUsed)
{
    struct Row {
        const char *what;
        size_t tokens;
        size_t longest;
        uint32_t next, words, positions;
    } rows[] = {
        {"a word of 127 positions", 1, 127, 3, 1, 127},
        {"254 real tokens fill 256 indexes", 254, 4, 256, 4, 4},
        {"the 255th grows the capacity past 256", 255, 4, 257, 5, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TestEnv te;
        Values tokens;
        // The first token sets the longest word and the rest have two positions, so `positions`
        // depends on the first alone. The numbers differ, and each token takes one index.
        for (size_t i = 0; i < r.tokens; i++)
            tokens.push_back(std::to_string(100 + i) + " " + word(i == 0 ? r.longest : 2));
        quiven_token_state *s = load(te.e(), {}, tokens, {});
        ASSERT_NE(s, nullptr);
        const quiven_token_lexer &lx = s->groups[0].lexer;
        EXPECT_EQ(lx.next, r.next);
        // One 64-bit word per 64 indexes, rounded up: 3 need 1, 256 need 4 and 257 need 5.
        EXPECT_EQ(lx.words, r.words);
        EXPECT_EQ(lx.positions, r.positions);
        // The table has no spare rows beyond the longest word.
        EXPECT_EQ(lx.rows, r.positions);
        // Each position has 256 byte values with two sets, IN and END, of `words` 8-byte words,
        // plus 4 bytes per id. The first row gives 127 * 256 * 2 * 1 * 8 + 3 * 4 = 520204.
        EXPECT_EQ(quiven_token_lexer_bytes(&lx), size_t{r.positions} * 256 * 2 * r.words * 8 + r.next * 4);
        quiven_token_state_free(te.mem(), s);
    }
}

// ---- stamps ------------------------------------------------------------------------------

TEST(TokenState, StampTables)
{
    TestEnv te;
    // Tokens 3 and 9 go to the first group by type 7 and token 4 to the second by type 5. The last
    // stamp has type 9, which neither group takes. Records are numbered in list order, so "6 0 7
    // ^3" is record 2.
    quiven_token_state *s = load(te.e(), {"1 _ _. 7", "2 _ _. 5"},
                                 {"3 7 [x]", "9 7 [y]", "4 5 [z]"},
                                 {"5 0 7 3:9", "5 0 7 9", "6 0 7 ^3", "7 1 7 3:3:9", "8 0 9 3"});
    ASSERT_NE(s, nullptr);
    const quiven_token_group &g = s->groups[0];
    int t3 = index_of(g.lexer, 3), t9 = index_of(g.lexer, 9);
    ASSERT_GE(t3, 0);
    ASSERT_GE(t9, 0);
    // Two values of one number: two records, one distinct number.
    EXPECT_EQ(g.records[0].number_index, 0u);
    EXPECT_EQ(g.records[1].number_index, 0u);
    EXPECT_EQ(g.records[1].count, 1u);
    // Stamp "3:9" is record 0: token 3 enters it in row 0 and token 9 ends it in row 1.
    EXPECT_TRUE(stamp_bit(g, 0, t3, 0, QUIVEN_TOKEN_IN));
    EXPECT_TRUE(stamp_bit(g, 1, t9, 0, QUIVEN_TOKEN_END));
    EXPECT_FALSE(stamp_bit(g, 0, t3, 0, QUIVEN_TOKEN_END));
    // The anchored one-token stamp: row 32 in and end, row 0 end only.
    EXPECT_TRUE(stamp_bit(g, QUIVEN_STAMP_ANCHOR_ROW, t3, 2, QUIVEN_TOKEN_IN));
    EXPECT_TRUE(stamp_bit(g, QUIVEN_STAMP_ANCHOR_ROW, t3, 2, QUIVEN_TOKEN_END));
    EXPECT_FALSE(stamp_bit(g, 0, t3, 2, QUIVEN_TOKEN_IN));
    EXPECT_TRUE(stamp_bit(g, 0, t3, 2, QUIVEN_TOKEN_END));
    // Records 0, 1 and 2. The longest of them is "3:9"; the three tokens of the non-strict stamp
    // do not count towards the strict maximum.
    EXPECT_EQ(g.strict_count, 3u);
    EXPECT_EQ(g.strict_max_len, 2u);
    // 5 1 7 3:3:9: listed once under token 3's index, once under 9's.
    ASSERT_EQ(g.nonstrict_count, 1u);
    EXPECT_EQ(g.nonstrict[0].record, 3u);
    ASSERT_NE(g.index_stamps, nullptr);
    EXPECT_EQ(g.index_stamps_len[t3], 1u);
    EXPECT_EQ(g.index_stamps_len[t9], 1u);
    EXPECT_EQ(g.index_stamps_len[0], 0u);
    // A stamp for no group: no record anywhere, its number still listed.
    EXPECT_EQ(g.records[4].count, 0u);
    EXPECT_EQ(s->groups[1].records[4].count, 0u);
    // The distinct numbers are 5, 6, 7 and 8, so 8 sits at place 3.
    ASSERT_EQ(s->stamp_number_count, 4u);
    EXPECT_EQ(s->stamp_numbers[3], 8u);
    // Starts at a value that is no valid place, so the check below shows that the lookup wrote it.
    uint32_t idx = 99;
    EXPECT_EQ(quiven_token_stamp_number_find(s, 8, &idx), 1);
    EXPECT_EQ(idx, 3u);
    EXPECT_EQ(quiven_token_stamp_number_find(s, 4, &idx), 0);
    quiven_token_state_free(te.mem(), s);
}

// ---- the module on a handle ----------------------------------------------------------------

class TokenModule : public ::testing::Test {
protected:
    // A handle with the given modules over a quiven.db of this text.
    quiven_handle *build(const std::string &modules, const std::string &db_text, const std::string &extra = "")
    {
        std::string db = dir_.write("q.db", tsw::with_header(1, 2, 31, db_text));
        ConfPtr c = conf_of("modules_mask = [" + modules + "];\nfiles = { db = \"" + db + "\"; " +
                            extra + " };");
        // Cleared so that a test reading the last error afterwards sees what this build set.
        quiven_set_last_error(0);
        // Null is a valid outcome that ABadRecordFailsTheHandle relies on. Otherwise the caller
        // holds the handle and drops it with quiven_handle_unref.
        return quiven_handle_alloc(c.get(), 0, le_.env.log);
    }
    // Gives the token module's data of the handle, or null when the module is inert. The state is
    // the handle's, so tests read it before the unref and do not free it.
    const quiven_token_state *state_of(quiven_handle *h)
    {
        return static_cast<const quiven_token_state *>(
            quiven_handle_module_data_get(h, quiven_module_token.index));
    }
    LoggedEnv le_;
    ScratchDir dir_{"token_state_test"};
};

// Four records give three numbers, since 010 adds no entry of its own. The order has to be
// numeric: sorted as text, 10 would come before 8.
TEST_F(TokenModule, StampNumbersSortAsTheLoaderReadsThem)
{
    quiven_handle *h = build("\"__db__\", \"token\"",
                             "HEUR_TOKEN 3 [x]\nHEUR_STAMP 9 0 -1 3\nHEUR_STAMP 010 0 -1 3\n"
                             "HEUR_STAMP 10 0 -1 3\nHEUR_STAMP 8 0 -1 3\n");
    ASSERT_NE(h, nullptr) << quiven_get_last_error();
    const quiven_token_state *s = state_of(h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->stamp_number_count, 3u);
    EXPECT_EQ(s->stamp_numbers[0], 8u);
    EXPECT_EQ(s->stamp_numbers[1], 9u);
    EXPECT_EQ(s->stamp_numbers[2], 10u);
    for (uint32_t n : {8u, 9u, 10u}) {
        uint32_t idx;
        EXPECT_EQ(quiven_token_stamp_number_find(s, n, &idx), 1) << n;
        EXPECT_EQ(s->stamp_numbers[idx], n);
    }
    quiven_handle_unref(h, le_.env.log);
}

// The mask 8 is 1 << 3, the bit of group 3. Group 4 would need 16, so it stays and is the one
// group left.
TEST_F(TokenModule, DisabledGroupNeverReachesTheLoader)
{
    // Group 3 is dropped by the mask: its bad record would fail the load.
    quiven_handle *h = build("\"__db__\", \"token\"",
                             "HEUR_TOKEN_GROUP 3 a b nonsense\nHEUR_TOKEN_GROUP 4 _ _. 1\nHEUR_TOKEN 5 1 (ab)\n",
                             "db_disable_tg = 8;");
    ASSERT_NE(h, nullptr) << quiven_get_last_error();
    const quiven_token_state *s = state_of(h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->group_count, 1u);
    EXPECT_EQ(s->groups[0].id, 4u);
    quiven_handle_unref(h, le_.env.log);
}

// The token module without "__db__" is no error: the handle is still built, but the module has no
// state.
TEST_F(TokenModule, WithoutTheDatabaseTheModuleIsInert)
{
    ConfPtr c = conf_of("modules_mask = [\"token\"];");
    quiven_handle *h = quiven_handle_alloc(c.get(), 0, le_.env.log);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(state_of(h), nullptr);
    quiven_handle_unref(h, le_.env.log);
}

// The open range is refused by the loader as in the table of refusals, and here that refusal has
// to fail the whole handle and leave its error code readable. With no handle returned there is
// nothing to unref.
TEST_F(TokenModule, ABadRecordFailsTheHandle)
{
    EXPECT_EQ(build("\"__db__\", \"token\"", "HEUR_TOKEN 5 [a-]\n"), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_TOKEN_INVALID);
}

}  // namespace
