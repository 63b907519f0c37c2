/*
 * The path-traversal detector: verdicts and recorded results for one value
 * in one chunk, at every single split point, at every pair of split points
 * (short values) and in single bytes; the name limit; a NUL in the data.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pt/pt.h"
#include "vexa.h"
#include "vexa_test_util.h"

using namespace vexa_test::split;

namespace {

struct Pt : vexa_test::Registry {};

struct Outcome {
    int attack;
    std::string results;
};

/* The answer of the one context type. */
Outcome run(const std::vector<Chunk> &chunks)
{
    vexa_test::Outcome r = vexa_test::run_detector("pt", chunks);
    return {r.attack.at(0), r.results.at(0)};
}

struct Case {
    std::string in;
    int attack;
    const char *results;
};

TEST_F(Pt, Verdicts)
{
    const Case cases[] = {
        {"../../etc/passwd", 1, "INSTR{sep:2,trav:2}4 | NAME=etc"},
        {"..\\..\\windows\\..\\boot.ini", 1,
         "INSTR{sep:4,trav:3}7 | NAME=windows NAME=boot.ini"},
        {"foo/../etc", 1, "INSTR{sep:2,trav:1}3 | NAME=foo NAME=etc"},
        {"/../proc/self/environ", 1, "INSTR{sep:2,trav:1}3 | NAME=proc"},
        {"\xC0\xAE\xC0\xAE\xC0\xAF" "etc", 1, "INSTR{sep:1,trav:1}2 | NAME=etc"},
        {".\xC0\xAE\xC1\x9C" "etc", 1, "INSTR{sep:1,trav:1}2 | NAME=etc"},
        {".../etc", 1, "INSTR{sep:1,trav:1}2 | NAME=etc"},
        {"//..//..//etc", 1, "INSTR{sep:6,trav:2}8 | NAME=etc"},
        {"var/www/../../../etc", 1,
         "INSTR{sep:5,trav:3}8 | NAME=var NAME=www NAME=etc"},
        {"../.snapshots/x", 1, "INSTR{sep:1,trav:1}2 | NAME=.snapshots"},
        {"../lib64", 1, "INSTR{sep:1,trav:1}2 | NAME=lib64"},
        {"../lost+found", 1, "INSTR{sep:1,trav:1}2 | NAME=lost+found"},
        /* Accepted at the first root name: what follows is never read. */
        {"../etc/\xFF\xFF../../x", 1, "INSTR{sep:1,trav:1}2 | NAME=etc"},
        {"/etc/passwd", 0, "INSTR{sep:2}2 | NAME=etc NAME=passwd"},
        {"../../foo", 0, "INSTR{sep:2,trav:2}4 | NAME=foo"},
        {"../..", 0, "INSTR{sep:1,trav:2}3"},
        {"..etc", 0, " | NAME=..etc"},
        {"../ETC", 0, "INSTR{sep:1,trav:1}2 | NAME=ETC"},
        {"../etcetera", 0, "INSTR{sep:1,trav:1}2 | NAME=etcetera"},
        {"..../etc", 0, "INSTR{sep:1}1 | NAME=.... NAME=etc"},
        {"../.snapsho/x", 0, "INSTR{sep:2,trav:1}3 | NAME=.snapsho NAME=x"},
        {"a\xC0" "b/../etc", 1, "INSTR{sep:2,trav:1}3 | NAME=a\xC0" "b NAME=etc"},
        {"images/logo.png", 0, "INSTR{sep:1}1 | NAME=images NAME=logo.png"},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        for (const auto &chunks : all_cuts(c.in)) {
            Outcome o = run(chunks);
            ASSERT_EQ(c.attack, o.attack) << show(chunks) << ": " << o.results;
            ASSERT_EQ(c.results, o.results) << show(chunks);
        }
    }
}

/* A NUL ends the input, between tokens and inside a name. */
TEST_F(Pt, NulEndsTheInput)
{
    EXPECT_EQ(0, run(cut(std::string("../\0etc", 7), {})).attack);
    EXPECT_EQ(0, run(cut(std::string("..\0/etc", 7), {})).attack);
    EXPECT_EQ(0, run(cut(std::string("x\0/../etc", 9), {})).attack);
}

/* Names are cut at 1024 bytes without an error. */
TEST_F(Pt, LongNamesAreCut)
{
    std::string name(1500, 'n');
    for (const auto &chunks : {cut(name + "/../etc", {}), cut(name + "/../etc", {700, 1100})}) {
        Outcome o = run(chunks);
        EXPECT_EQ(1, o.attack);
        EXPECT_EQ("INSTR{sep:2,trav:1}3 | NAME=" + std::string(1024, 'n') + " NAME=etc", o.results);
    }
}

/* Names that cross chunk ends, at and past the 1024-byte cut, with lone
 * 0xC0/0xC1 bytes and overlong separators near the ends: cut every n bytes
 * and once at each byte around the cut, every value answers as whole. */
TEST_F(Pt, LongNamesAcrossChunksAnswerAsWhole)
{
    const std::string n1023(1023, 'n'), n1025(1025, 'n');
    const struct {
        std::string in;
        int attack;
    } cases[] = {
        {n1023 + "/../etc/passwd", 1},
        {n1025 + "/../etc", 1},
        {"a/" + n1023 + "\xC0" + n1023 + "\xC0\xAF..\xC1\x9C" "boot.ini", 1},
        {std::string(3000, 'x') + "\\..\\proc", 1},
        {"../" + n1023.substr(0, 1019) + "\xC1\xC0\xAE/../etc", 1},
        {"a/" + n1023 + "\xC0\xAE./etc", 0},  // no climb: dots inside a name
        {std::string(2500, 'z'), 0},
    };
    for (const auto &[in, attack] : cases) {
        const Outcome whole = run(cut(in, {}));
        EXPECT_EQ(attack, whole.attack) << in.substr(0, 16);
        for (const auto &c : vexa_test::long_cuttings(in.size())) {
            const Outcome o = run(cut(in, c));
            ASSERT_EQ(whole.attack, o.attack) << in.substr(0, 16) << "... first cut " << c.front();
            ASSERT_EQ(whole.results, o.results) << in.substr(0, 16) << "... first cut " << c.front();
        }
    }
}

TEST_F(Pt, StopEmptiesTheResultsAndARestartRunsAfresh)
{
    detect_ctx *ctx = detect_create("pt");
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "../../et", 8, 0));
    EXPECT_EQ(0, detect_has_attack(ctx, 0));
    ASSERT_EQ(0, detect_stop(ctx));
    EXPECT_EQ("", dump_results(results_of(ctx, 0)));
    ASSERT_EQ(0, detect_start(ctx));
    ASSERT_EQ(0, detect_add_data(ctx, "../../et", 8, 0));
    ASSERT_EQ(0, detect_add_data(ctx, "c/x", 3, 1));
    EXPECT_EQ(1, detect_has_attack(ctx, 0));
    detect_destroy(ctx);
}

/* Values made of separators, dots, names and root names in every spelling,
 * cut at random points: every chunking gives the answer of the whole. */
TEST_F(Pt, RandomValuesGiveTheSameAnswersAtAnySplit)
{
    static const char *const pieces[] = {
        "/", "\\", "\xC0\xAF", "\xC1\x9C", "\xC0", "\xC1", ".", "..", "...", "\xC0\xAE",
        "etc", "lib", "lib64", ".snap", ".snapshots", "boot.ini", "x", "name", "\0",
    };
    std::mt19937 rng(29);
    for (int round = 0; round < 600; round++) {
        std::string in = vexa_test::random_value(rng, pieces, 12);
        Outcome whole = run(cut(in, {}));
        for (int k = 0; k < 6 && in.size() > 1; k++) {
            std::vector<Chunk> chunks = vexa_test::random_cut(rng, in, k % 2 == 1);
            Outcome o = run(chunks);
            ASSERT_EQ(whole.attack, o.attack) << show(chunks);
            ASSERT_EQ(whole.results, o.results) << show(chunks);
        }
    }
}

} // namespace
