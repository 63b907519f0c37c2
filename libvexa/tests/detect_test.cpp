/*
 * The public interface: the registry and its built-in detectors, the
 * context life cycle, disabling, finish callbacks and the attack test.
 * Parsing is exercised through the toy detector, which the tests register
 * beside the built-in ones.
 */
#include <errno.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "toy.h"
#include "vexa.h"
#include "vexa_detect.h"
#include "vexa_test_util.h"

using vexa_test::chunkings;
using vexa_test::cut;
using vexa_test::dump_results;
using vexa_test::Outcome;
using vexa_test::run_detector;
using vexa_test::results_of;
using vexa_test::show;

namespace {

// Positions of the toy detector's context types. The tests use them to index an outcome's answers
// and results, to name the types to disable and to match the index a finish callback gets, so they
// must follow the order in which the toy detector lists its types.
enum { EXPR = 0, STR = 1, STMT = 2 };

// Each test starts from a fresh registry: the deinit drops what was registered, the toy parser
// included, and a second registration of a name still present would fail with EINVAL. A test may
// call detect_deinit itself, because a deinit without an init returns 0 and does nothing.
struct Detect : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(0, detect_init());
        ASSERT_EQ(0, detect_parser_register(&toy_parser));
    }
    void TearDown() override { detect_deinit(); }
};

// The names in index order, built from pointer and length. An unknown detector gives an empty
// list, so a comparison with expected names fails instead of following a null context.
std::vector<std::string> type_names(const char *detector)
{
    std::vector<std::string> names;
    detect_ctx *ctx = detect_create(detector);
    if (!ctx)
        return names;
    for (uint32_t i = 0; i < detect_ctx_count(ctx); i++) {
        const detect_ctx_type *t = detect_ctx_get(ctx, i);
        names.emplace_back(t->name, t->name_len);
    }
    detect_destroy(ctx);
    return names;
}

// A plain TEST, not the fixture, because it has to begin with nothing initialised. The registry
// must come back after a deinit, which the last init and the lookup of bash check.
TEST(DetectInit, TwiceAndDeinitWithout)
{
    EXPECT_EQ(0, detect_deinit()); /* not initialised: nothing */
    EXPECT_EQ(nullptr, detect_create("sqli"));
    ASSERT_EQ(0, detect_init());
    ASSERT_EQ(0, detect_init()); /* registers nothing more */
    // EINVAL here shows two things at once: the init has already registered the built-in parser,
    // and a name can't be registered twice.
    EXPECT_EQ(EINVAL, detect_parser_register(&detect_sqli_parser));
    EXPECT_NE(nullptr, detect_parser_find("sqli", 4));
    EXPECT_EQ(0, detect_deinit());
    EXPECT_EQ(nullptr, detect_parser_find("sqli", 4));
    EXPECT_EQ(0, detect_init());
    EXPECT_NE(nullptr, detect_parser_find("bash", 4));
    detect_deinit();
}

TEST_F(Detect, BuiltInDetectorsAndTheirContextTypes)
{
    EXPECT_EQ((std::vector<std::string>{"data", "str", "rce", "data_num", "str_num", "rce_num"}),
              type_names("sqli"));
    EXPECT_EQ((std::vector<std::string>{"inj"}), type_names("pt"));
    EXPECT_EQ((std::vector<std::string>{"rce", "word"}), type_names("bash"));
    // Near misses of real names: a prefix, a longer name, another case and the empty string. A
    // lookup has to match the whole name exactly.
    for (const char *absent : {"sql", "", "sqlix", "SQLI", "ba"}) {
        errno = 0;
        EXPECT_EQ(nullptr, detect_create(absent)) << absent;
        EXPECT_EQ(0, errno) << "errno stays as it was";
    }

    detect_ctx *ctx = detect_create("sqli");
    ASSERT_NE(nullptr, ctx);
    // Expected properties by type index. The second three rows repeat the start tokens and flags
    // of the first three with numeric set, so type i + 3 is the numeric form of type i: str_num at
    // 4 starts with 259, as str does at 1.
    struct { uint32_t tok; uint64_t flags; uint8_t numeric; } want[] = {
        {258, 0, 0}, {259, 0, 0}, {260, DETECT_CTX_TYPE_ATTACK_ON_PARSE, 0},
        {258, 0, 1}, {259, 0, 1}, {260, DETECT_CTX_TYPE_ATTACK_ON_PARSE, 1},
    };
    for (uint32_t i = 0; i < 6; i++) {
        const detect_ctx_type *t = detect_ctx_get(ctx, i);
        EXPECT_EQ(want[i].tok, t->start_tok) << i;
        EXPECT_EQ(want[i].flags, t->flags) << i;
        EXPECT_EQ(want[i].numeric, t->numeric) << i;
    }
    // Index 6 is one past the last type. Unlike an unknown name in detect_create, a bad index does
    // set errno, so it is cleared first to prove that this call set it.
    errno = 0;
    EXPECT_EQ(nullptr, detect_ctx_get(ctx, 6));
    EXPECT_EQ(EINVAL, errno);
    detect_destroy(ctx);

    ctx = detect_create("pt");
    EXPECT_EQ(258u, detect_ctx_get(ctx, 0)->start_tok);
    detect_destroy(ctx);
    ctx = detect_create("bash");
    EXPECT_EQ(259u, detect_ctx_get(ctx, 1)->start_tok);
    detect_destroy(ctx);
}

TEST_F(Detect, BuiltInDetectorsRunAndReportNothingYet)
{
    for (const char *name : {"pt", "bash"}) {
        detect_ctx *ctx = detect_create(name);
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        // The lambda captures nothing and reaches the vector through the user pointer, which is
        // finish_data. It returns 0 because any other answer could come back from detect_add_data
        // and fail the assertions below.
        ctx->finish_cb = [](detect_ctx *, uint32_t i, uint32_t running, void *u) {
            static_cast<decltype(seen) *>(u)->push_back({i, running});
            return 0;
        };
        ctx->finish_data = &seen;
        ASSERT_EQ(0, detect_start(ctx));
        ASSERT_EQ(0, detect_add_data(ctx, "1 union select 1", 16, 0));
        EXPECT_TRUE(seen.empty());
        // The first chunk isn't final and finishes no type; this empty final one finishes them
        // all, and the last callback reports 0 types still running.
        ASSERT_EQ(0, detect_add_data(ctx, "", 0, 1));
        EXPECT_EQ(detect_ctx_count(ctx), seen.size()) << name;
        EXPECT_EQ(0u, seen.back().second);
        for (uint32_t i = 0; i < detect_ctx_count(ctx); i++)
            EXPECT_EQ(0, detect_has_attack(ctx, i));
        detect_destroy(ctx);
    }
}

TEST_F(Detect, RegistryRules)
{
    // The hooks are lambdas without captures, so they can count only in static variables. These
    // keep their values when the test is repeated in one process, hence the reset.
    static int inits, deinits;
    inits = deinits = 0;
    // An init hook that fails: its code, 5, is what the registration returns, and the parser must
    // not be found afterwards.
    static const detect_parser refused = {
        "refused", 7, [] { return 5; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    static const detect_parser hooked = {
        "to", 2, [] { inits++; return 0; }, [] { deinits++; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    static const detect_parser toys = {"toys", 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    static const detect_parser unnamed = {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    EXPECT_EQ(5, detect_parser_register(&refused));
    EXPECT_EQ(nullptr, detect_parser_find("refused", 7));
    EXPECT_EQ(EINVAL, detect_parser_register(&unnamed));
    EXPECT_EQ(EINVAL, detect_parser_register(&toy_parser));

    /* Names that extend one another are different names. */
    EXPECT_EQ(0, detect_parser_register(&hooked));
    EXPECT_EQ(0, detect_parser_register(&toys));
    EXPECT_EQ(1, inits);
    EXPECT_EQ(&hooked, detect_parser_find("to", 2));
    EXPECT_EQ(&toy_parser, detect_parser_find("toy", 3));
    EXPECT_EQ(&toys, detect_parser_find("toys", 4));
    EXPECT_EQ(nullptr, detect_parser_find("t", 1));
    EXPECT_EQ(&toy_parser, detect_parser_find("toyx", 3)) << "the length counts, not a terminator";

    // Called here rather than left to TearDown so that the deinit hook's count can be checked. The
    // deinit in TearDown then finds nothing to do.
    detect_deinit();
    EXPECT_EQ(1, deinits);
    EXPECT_EQ(nullptr, detect_parser_find("toy", 3));
}

TEST_F(Detect, WrongStatesAndIndexes)
{
    detect_ctx *ctx = detect_create("sqli");
    EXPECT_EQ(6u, detect_ctx_count(ctx));
    EXPECT_EQ(EINVAL, detect_add_data(ctx, "1", 1, 1)) << "not started";
    EXPECT_EQ(EINVAL, detect_stop(ctx));
    EXPECT_EQ(EINVAL, detect_ctx_disable(ctx, 7));
    ASSERT_EQ(0, detect_start(ctx));
    EXPECT_EQ(EINVAL, detect_start(ctx));
    EXPECT_EQ(EINVAL, detect_ctx_disable(ctx, 7));
    EXPECT_EQ(EINVAL, detect_add_data(ctx, nullptr, 3, 0));
    // An index out of range counts as no attack here and isn't reported as an error, so a caller
    // can't tell the two apart by this answer.
    EXPECT_EQ(0, detect_has_attack(ctx, 6));
    EXPECT_EQ(0, detect_stop(ctx));
    EXPECT_EQ(EINVAL, detect_stop(ctx));
    detect_destroy(ctx);

    /* NULL contexts are refused, not followed. */
    EXPECT_EQ(EINVAL, detect_start(nullptr));
    EXPECT_EQ(0u, detect_ctx_count(nullptr));
    EXPECT_EQ(0, detect_has_attack(nullptr, 0));
    detect_destroy(nullptr);
}

TEST_F(Detect, EmptyChunks)
{
    detect_ctx *ctx = detect_create("toy");
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "1 or 2", 6, 0));
    EXPECT_EQ(0u, ctx->finished);
    // A null pointer is accepted with length 0, while the same pointer with length 3 gives EINVAL
    // in WrongStatesAndIndexes.
    EXPECT_EQ(0, detect_add_data(ctx, nullptr, 0, 0));
    EXPECT_EQ(0, detect_add_data(ctx, "x", 0, 2)) << "a flag other than 1 is not final";
    EXPECT_EQ(0u, ctx->finished);
    EXPECT_EQ(0, detect_has_attack(ctx, EXPR)) << "still running";
    EXPECT_EQ(0, detect_add_data(ctx, nullptr, 0, 1)); /* ends the input */
    EXPECT_EQ(3u, ctx->finished);
    EXPECT_EQ(1, detect_has_attack(ctx, EXPR));
    detect_destroy(ctx);
}

// One input with the expected answer of each type, in the order of the enum, and the dump of the
// expr type alone. A dump that isn't empty doesn't imply an attack: "1 or 2 \xff" records OR:1 but
// expects 0, since the parse is rejected.
struct AttackCase {
    const char *in;
    int expr, str, stmt;
    const char *expr_results;
};

/* expr: input where a value goes; str: inside a string; stmt: statements
 * of its own (an accepted parse is an attack even without results). */
const AttackCase attack_cases[] = {
    {"1", 0, 0, 0, ""},
    {"1 or 2", 1, 0, 0, "INSTR{OR:1}1"},
    {"1 union select a, b", 1, 0, 0, "INSTR{SELECT:1,UNION:1}2 READ{SELECT:1}1"},
    {"f(1) or 'x'", 1, 0, 0, "INSTR{OR:1}1 | DATA=x"},
    {"1; waitfor delay '0:5'", 1, 0, 0, "INSTR{WAITFOR_DELAY:1}1 | DATA=0:5"},
    {"1 or", 0, 0, 0, ""},           /* syntax error at the end */
    {"hello world", 0, 0, 0, ""},    /* syntax error inside */
    {"x' or 1", 0, 1, 0, ""},
    {"' or 1 or 2", 0, 1, 0, " | DATA= or 1 or 2"}, /* str: '', then conditions */
    {"abc", 0, 0, 0, ""},
    {"select 1;; select 2", 0, 0, 1, ""},
    {"x = 1", 0, 0, 1, ""},          /* parses, records nothing */
    {"1 or 2 \xff", 0, 0, 0, "INSTR{OR:1}1"}, /* rejected after recording */
    {"select 1 -- x", 0, 0, 1, ""},
};

TEST_F(Detect, AttacksAreTheSameForEveryChunking)
{
    for (const AttackCase &c : attack_cases) {
        std::string in = c.in;
        Outcome whole = run_detector("toy", cut(in, {}));
        EXPECT_EQ((std::vector<int>{c.expr, c.str, c.stmt}), whole.attack) << in;
        EXPECT_EQ(c.expr_results, whole.results[EXPR]) << in;
        for (int parts : {2, 3}) {
            for (const auto &cuts : chunkings(in.size(), parts)) {
                for (bool empty_final : {false, true}) {
                    auto chunks = cut(in, cuts, empty_final);
                    // Compares the answers and the dumps of all types, not only expr, so a token
                    // or keyword split between chunks must leave the same trace as in one piece.
                    ASSERT_EQ(whole, run_detector("toy", chunks)) << show(chunks);
                }
            }
        }
    }
}

TEST_F(Detect, ParserStackPastItsLimitRejects)
{
    // The two depths bracket the limit: 10050 open parentheses must be rejected and 9000 must
    // still parse. If the parser's limit changes, both numbers have to be checked against it.
    std::string deep(10050, '(');
    Outcome r = run_detector("toy", cut(deep + "1 or 2", {}));
    EXPECT_EQ((std::vector<int>{0, 0, 0}), r.attack);
    detect_ctx *ctx = detect_create("toy");
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, deep.data(), deep.size(), 0));
    // No final chunk has been sent, so these flags can only come from the overflow itself.
    EXPECT_TRUE(results_of(ctx, EXPR)->flags & DETECT_TYPE_FINISHED) << "ends before the input";
    EXPECT_TRUE(results_of(ctx, EXPR)->flags & DETECT_TYPE_REJECTED);
    detect_destroy(ctx);

    std::string fits(9000, '(');
    r = run_detector("toy", cut(fits + "1" + std::string(9000, ')') + " or 2", {}));
    EXPECT_EQ(1, r.attack[EXPR]);
}

TEST_F(Detect, DisabledTypes)
{
    /* Disabled before the start: finished at once, never parsed. */
    Outcome r = run_detector("toy", cut("1 or 2", {}), {EXPR});
    EXPECT_EQ((std::vector<int>{0, 0, 0}), r.attack);
    EXPECT_EQ("", r.results[EXPR]);
    r = run_detector("toy", cut("x = 1", {}), {EXPR, STR});
    EXPECT_EQ((std::vector<int>{0, 0, 1}), r.attack);

    /* Disabled after the start: parsed, but never an attack. */
    detect_ctx *ctx = detect_create("toy");
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_ctx_disable(ctx, EXPR));
    ASSERT_EQ(0, detect_add_data(ctx, "1 or 2", 6, 1));
    // The record is there although the answer below is 0: disabling a running type changes the
    // verdict, not the parse.
    EXPECT_EQ("INSTR{OR:1}1", dump_results(results_of(ctx, EXPR)));
    EXPECT_EQ(0, detect_has_attack(ctx, EXPR));

    /* And it stays disabled across a restart. */
    ASSERT_EQ(0, detect_stop(ctx));
    ASSERT_EQ(0, detect_start(ctx));
    // The disabled type counts as finished right after the start; the other two are still running.
    EXPECT_EQ(1u, ctx->finished);
    ASSERT_EQ(0, detect_add_data(ctx, "1 or 2", 6, 1));
    EXPECT_EQ("", dump_results(results_of(ctx, EXPR)));
    EXPECT_EQ(0, detect_has_attack(ctx, EXPR));
    detect_destroy(ctx);
}

TEST_F(Detect, StopAndStartAgainRunsAfresh)
{
    detect_ctx *ctx = detect_create("toy");
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(0, detect_start(ctx));
        ASSERT_EQ(0, detect_add_data(ctx, "1 or", 4, 0));
        ASSERT_EQ(0, detect_add_data(ctx, " 2", 2, 1));
        EXPECT_EQ(1, detect_has_attack(ctx, EXPR)) << round;
        // The count stays at 1 in every round. Results carried over a restart would add up, to
        // OR:2 in the second round. They have to be read before the stop, which empties them.
        EXPECT_EQ("INSTR{OR:1}1", dump_results(results_of(ctx, EXPR)));
        ASSERT_EQ(0, detect_stop(ctx));
        EXPECT_EQ(0, detect_has_attack(ctx, EXPR)) << "the stop empties the results";
        EXPECT_EQ(0, results_of(ctx, EXPR)->flags);
    }
    /* Stopped in the middle of a token: the next run does not see it. */
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "1 or 'abc", 9, 0));
    ASSERT_EQ(0, detect_stop(ctx));
    ASSERT_EQ(0, detect_start(ctx));
    // If the open quote of the last run were still in effect, this input would be read as the rest
    // of a string and stmt wouldn't accept it.
    ASSERT_EQ(0, detect_add_data(ctx, "x = 1", 5, 1));
    EXPECT_EQ(1, detect_has_attack(ctx, STMT));
    EXPECT_EQ(0, detect_has_attack(ctx, EXPR));
    detect_destroy(ctx); /* started: stops first */
}

TEST_F(Detect, FinishCallbackSeesEveryTypeOnce)
{
    typedef std::vector<std::pair<uint32_t, uint32_t>> Seen;
    detect_ctx *ctx = detect_create("toy");
    vexa_test::Finishes f;
    f.attach(ctx);
    detect_ctx_disable(ctx, STR);
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "1 or 2", 6, 1));
    // Each pair is the type index and the number of types still running after it. The disabled str
    // type never calls back and isn't counted, so expr leaves 1 and stmt leaves 0.
    EXPECT_EQ((Seen{{EXPR, 1}, {STMT, 0}}), f.seen);
    ASSERT_EQ(0, detect_stop(ctx));
    EXPECT_EQ(2u, f.seen.size()) << "finished types do not finish again";

    /* The stop ends the types still running. */
    f.seen.clear();
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "1 or", 4, 0));
    EXPECT_TRUE(f.seen.empty());
    ASSERT_EQ(0, detect_stop(ctx));
    EXPECT_EQ((Seen{{EXPR, 1}, {STMT, 0}}), f.seen);
    detect_destroy(ctx);
}

TEST_F(Detect, FinishCallbackAnswerStopsAddData)
{
    typedef std::vector<std::pair<uint32_t, uint32_t>> Seen;
    detect_ctx *ctx = detect_create("toy");
    vexa_test::Finishes f;
    // A nonzero answer, chosen to be recognisable when detect_add_data hands it back.
    f.answer = 77;
    f.attach(ctx);
    ASSERT_EQ(0, detect_start(ctx));
    /* A syntax error inside the input finishes expr by a token: its answer
     * comes back at once, and the later types have not seen the chunk. */
    EXPECT_EQ(77, detect_add_data(ctx, "hello world and more", 20, 0));
    // Expr is the first of three types to finish, which leaves 2 running.
    EXPECT_EQ((Seen{{EXPR, 2}}), f.seen);
    EXPECT_EQ(0u, results_of(ctx, STMT)->flags);

    /* A finish at the end of the input passes nothing on. */
    EXPECT_EQ(0, detect_add_data(ctx, nullptr, 0, 1));
    EXPECT_EQ((Seen{{EXPR, 2}, {STR, 1}, {STMT, 0}}), f.seen);
    detect_destroy(ctx);
}

} // namespace
