/*
 * Detection results: counting under keys, the byte order of both trees, the
 * list and its ownership, and what a reset keeps.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vexa_rbtree.h"
#include "vexa_results.h"
#include "vexa_test_util.h"

using vexa_test::dump_results;

namespace {

struct Results : ::testing::Test {
    detect_results r;
    void SetUp() override { detect_results_init(&r); }
    void TearDown() override { detect_results_free(&r); }

    void add(const std::string &k, const std::string &v)
    {
        ASSERT_EQ(0, detect_result_add(&r, k.data(), k.size(), v.data(), v.size()));
    }
    void item(const std::string &name, const char *value)
    {
        char *copy = value ? strdup(value) : nullptr;
        ASSERT_EQ(0, detect_result_list_add(&r, name.data(), name.size(), copy,
                                            value ? strlen(value) : 0));
    }
};

/* Checks the red-black invariants below `n` and answers its black height. */
template <class N>
int black_height(const N *n, const N *parent)
{
    if (!n)
        return 1;
    EXPECT_EQ(parent, n->parent);
    if (n->color == VEXA_RB_RED) {
        EXPECT_TRUE(!n->left || n->left->color == VEXA_RB_BLACK);
        EXPECT_TRUE(!n->right || n->right->color == VEXA_RB_BLACK);
    }
    int l = black_height(n->left, n), r = black_height(n->right, n);
    EXPECT_EQ(l, r);
    return l + (n->color == VEXA_RB_BLACK);
}

TEST_F(Results, CountsKeysAndValues)
{
    add("READ", "SELECT");
    add("READ", "SELECT");
    EXPECT_EQ("READ{SELECT:2}2", dump_results(&r));
    add("READ", "UNION");
    EXPECT_EQ("READ{SELECT:2,UNION:1}3", dump_results(&r));

    const detect_result_key *k = detect_result_key_find(&r, "READ", 4);
    ASSERT_NE(nullptr, k);
    EXPECT_STREQ("READ", k->text); /* the copy is terminated */
    EXPECT_EQ(2u, detect_result_value_find(k, "SELECT", 6)->count);
    EXPECT_EQ(nullptr, detect_result_value_find(k, "SELEC", 5));
    EXPECT_EQ(nullptr, detect_result_key_find(&r, "READS", 5));
}

TEST_F(Results, TextsSortByBytesThenLength)
{
    for (const char *k : {"WRITE", "READS", "READ", "INSTR", "READ"})
        add(k, "x");
    EXPECT_EQ("INSTR{x:1}1 READ{x:2}2 READS{x:1}1 WRITE{x:1}1", dump_results(&r));

    /* Values of one key follow the same order; a zero byte is an ordinary
     * byte and the empty text sorts first. */
    add("K", std::string("a\0b", 3));
    add("K", "a");
    add("K", "");
    add("K", "\xff");
    add("K", "B");
    const detect_result_key *k = detect_result_key_find(&r, "K", 1);
    std::vector<std::string> order;
    for (const detect_result_value *v = detect_result_value_first(k); v; v = detect_result_value_next(v))
        order.emplace_back(v->text, v->len);
    EXPECT_EQ((std::vector<std::string>{"", "B", "a", std::string("a\0b", 3), "\xff"}), order);
}

TEST_F(Results, ManyKeysKeepTheTreeBalancedAndOrdered)
{
    std::mt19937 rng(7);
    std::set<std::string> want;
    for (int i = 0; i < 2000; i++) {
        std::string k(1 + rng() % 6, 'a');
        for (char &c : k)
            c = static_cast<char>('a' + rng() % 4);
        want.insert(k);
        add(k, std::to_string(i % 3));
    }
    std::vector<std::string> got;
    for (const detect_result_key *k = detect_result_key_first(&r); k; k = detect_result_key_next(k))
        got.emplace_back(k->text, k->len);
    EXPECT_EQ(std::vector<std::string>(want.begin(), want.end()), got);
    EXPECT_EQ(VEXA_RB_BLACK, r.keys->color);
    black_height<detect_result_key>(r.keys, nullptr);
}

TEST_F(Results, ListKeepsOrderAndOwnsValues)
{
    item("DATA", "abc");
    item("NAME", "t");
    item("DATA", nullptr);
    EXPECT_EQ(" | DATA=abc NAME=t DATA=", dump_results(&r));
    EXPECT_EQ(nullptr, r.keys); /* listed results are no keys */
    EXPECT_EQ(&r.head->next->next->next, r.tail);
}

TEST_F(Results, FreeResetsButKeepsDisabled)
{
    add("INSTR", "OR");
    item("DATA", "1");
    r.flags = DETECT_TYPE_FINISHED | DETECT_TYPE_DISABLED | DETECT_TYPE_REJECTED;
    EXPECT_EQ(0, detect_results_free(&r));
    EXPECT_EQ(DETECT_TYPE_DISABLED, r.flags);
    EXPECT_EQ(nullptr, r.keys);
    EXPECT_EQ(nullptr, r.head);
    EXPECT_EQ(&r.head, r.tail);
    EXPECT_EQ(0, detect_results_free(&r)); /* empty: nothing to do */

    /* The holder is usable again. */
    add("WRITE", "DROP");
    item("NAME", "x");
    EXPECT_EQ("WRITE{DROP:1}1 | NAME=x", dump_results(&r));
}

/* A recycling holder (as every context type has) filled and freed again and
 * again, with texts small and large and items owning or borrowing their
 * values, holds exactly what a plain holder holds after the same calls,
 * keeps at most DETECT_RESULT_SPARE_MAX spare blocks, and frees the
 * borrowed texts never (they belong to the caller). */
TEST(ResultsRecycling, RefilledHolderAnswersAsAPlainOne)
{
    detect_results plain, recycled;
    detect_results_init(&plain);
    detect_results_init_recycling(&recycled);
    std::mt19937 rng(5);
    std::vector<std::string> borrowed;
    for (int round = 0; round < 60; round++) {
        borrowed.clear();
        borrowed.reserve(200);
        const int n = static_cast<int>(rng() % 200);
        for (int i = 0; i < n; i++) {
            const std::string key = rng() % 8 ? "INSTR" : std::string(1 + rng() % 80, 'K');
            const std::string val(rng() % 4 ? 1 + rng() % 12 : 30 + rng() % 100, static_cast<char>('a' + rng() % 5));
            const std::string name = rng() % 8 ? "DATA" : std::string(40 + rng() % 40, 'N');
            for (detect_results *h : {&plain, &recycled}) {
                switch (i % 3) {
                case 0:
                    ASSERT_EQ(0, detect_result_add(h, key.data(), key.size(), val.data(), val.size()));
                    break;
                case 1:
                    ASSERT_EQ(0, detect_result_list_add(h, name.data(), name.size(), strdup(val.c_str()), val.size()));
                    break;
                default:
                    if (h == &plain)
                        borrowed.push_back(val);
                    ASSERT_EQ(0, detect_result_list_add_borrowed(h, name.data(), name.size(), borrowed.back().data(),
                                                                 borrowed.back().size()));
                }
            }
        }
        ASSERT_EQ(dump_results(&plain), dump_results(&recycled)) << "round " << round;
        detect_results_free(&plain);
        detect_results_free(&recycled);
        EXPECT_LE(recycled.spare_count, DETECT_RESULT_SPARE_MAX);
        EXPECT_EQ(nullptr, recycled.keys);
        EXPECT_EQ(&recycled.head, recycled.tail);
    }
    EXPECT_EQ(DETECT_RESULT_SPARE_MAX, recycled.spare_count);
    EXPECT_EQ(0u, plain.spare_count);
    detect_results_release(&recycled);
    EXPECT_EQ(nullptr, recycled.spare);
    detect_results_release(&plain);
}

} // namespace
