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

} // namespace
