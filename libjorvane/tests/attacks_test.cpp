// Attack type names and the vulnerability-units set.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "main/quiven_attacks.h"

namespace {

// The position in the table is the type number (sqli is 2, ai_attack is 55), so the order is part
// of what is checked, and a new type needs its name at its own index.
const char *const kNames[] = {
    "warn", "xss", "sqli", "rce", "xxe", "ptrav", "crlf", "redir", "nosqli",
    "infoleak", "brute", "dirbust", "marker", "ldapi", "scanner", "bot", "bola",
    "mass_assignment", "apileak", "ssrf", "blocked_source", "api_abuse", "vectors",
    "unused0", "credential_stuffing", "ssi", "mail_injection", "ssti", "invalid_xml",
    "overlimit_res", "data_bomb", "vpatch", "undefined_endpoint", "undefined_parameter",
    "missing_auth", "missing_parameter", "invalid_parameter_value", "invalid_request",
    "processing_overlimit", "gql_depth", "gql_value_size", "gql_aliases", "gql_doc_size",
    "gql_docs_per_batch", "gql_introspection", "gql_debug", "account_takeover",
    "security_crawlers", "scraping", "rate_limit", "enum", "file_upload_violation",
    "resource_consumption", "session_anomaly", "query_anomaly", "ai_attack",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == QUIVEN_ATTACK_TYPES);

TEST(AttackTypes, Names)
{
    for (uint32_t i = 0; i < QUIVEN_ATTACK_TYPES; i++)
        EXPECT_STREQ(quiven_vuln_get_attack_type_name(i), kNames[i]) << i;
    // 56 is the first number past the table. 63 still fits in a unit and in the mask, yet it has
    // no name.
    for (uint32_t n : {56u, 63u, 64u, UINT32_MAX})
        EXPECT_EQ(quiven_vuln_get_attack_type_name(n), nullptr) << n;
}

// Gives every test its own empty set, with a log and a memory handle in env_.
class Vuln : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.log = jlog_create();
        env_.mem = quiven_mem_handle_alloc();
        quiven_vuln_init(env_.mem, &v_);
    }
    void TearDown() override
    {
        // The set is freed while the memory handle it was charged to is still held.
        quiven_vuln_free(env_.mem, &v_);
        quiven_mem_handle_unref(env_.mem);
        jlog_unref(env_.log);
    }
    // A failed ASSERT_EQ leaves only this helper; the test that called it goes on.
    void add(uint32_t type, uint32_t amount, bool global)
    {
        ASSERT_EQ(quiven_vuln_add_attack(&env_, &v_, type, amount, global), 0);
    }
    // (type, global, count) of every unit in array order.
    std::vector<std::tuple<int, int, uint32_t>> units() const
    {
        std::vector<std::tuple<int, int, uint32_t>> out;
        // Units whose count fell to 0 are listed too, so tests can see that removal keeps them.
        for (uint32_t i = 0; i < v_.count; i++)
            out.emplace_back(int(v_.units[i].type), int(v_.units[i].global), v_.units[i].count);
        return out;
    }

    quiven_env env_{};
    quiven_vuln v_{};
};

using U = std::tuple<int, int, uint32_t>;

// Within one type the local unit comes before the global one, and the mask has one bit per type
// whatever the scope.
TEST_F(Vuln, UnitsStaySortedByTypeThenScope)
{
    add(7, 1, false);
    add(7, 1, true);
    add(3, 1, false);
    EXPECT_EQ(units(), (std::vector<U>{{3, 0, 1}, {7, 0, 1}, {7, 1, 1}}));
    EXPECT_EQ(v_.mask, (1ull << 3) | (1ull << 7));

    // Insertion between, before and after existing units, in any order.
    add(5, 1, true);
    add(63, 1, false);
    add(0, 1, true);
    add(3, 1, true);
    add(0, 1, false);
    EXPECT_EQ(units(), (std::vector<U>{{0, 0, 1}, {0, 1, 1}, {3, 0, 1}, {3, 1, 1},
                                       {5, 1, 1}, {7, 0, 1}, {7, 1, 1}, {63, 0, 1}}));
    for (uint32_t i = 0; i < v_.count; i++) {
        // 99 is no valid index here, so a find that leaves pos unset would show.
        uint32_t pos = 99;
        EXPECT_TRUE(quiven_vuln_find(&v_, v_.units[i].type, &pos, v_.units[i].global));
        EXPECT_EQ(pos, i);
    }
    uint32_t pos = 99;
    // For a missing unit, pos is where it would be inserted: five units have a type below 6, so
    // the answer is 5.
    EXPECT_FALSE(quiven_vuln_find(&v_, 6, &pos, false));
    EXPECT_EQ(pos, 5u);
    // Only the local unit of 63 exists, at index 7, so its global twin would go to 8, the end of
    // the array.
    EXPECT_FALSE(quiven_vuln_find(&v_, 63, &pos, true));
    EXPECT_EQ(pos, 8u);
}

// Adding to an existing unit sums the amounts (1 + 2 = 3) and makes no second unit.
TEST_F(Vuln, SameUnitAccumulates)
{
    add(2, 1, false);
    add(2, 2, false);
    EXPECT_EQ(units(), (std::vector<U>{{2, 0, 3}}));
}

// The array grows only when full: the third add takes it from 2 to 4, the fifth from 4 to 8 and
// the ninth from 8 to 16.
TEST_F(Vuln, CapacityDoubles)
{
    std::vector<uint32_t> caps;
    for (uint32_t t = 0; t < 9; t++) {
        add(t, 1, false);
        caps.push_back(v_.capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
}

TEST_F(Vuln, RemoveKeepsZeroUnitAndClearsMaskOnlyWhenBothScopesAreZero)
{
    add(9, 1, false);
    add(9, 2, true);
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 9, 1, false), 0);
    EXPECT_EQ(units(), (std::vector<U>{{9, 0, 0}, {9, 1, 2}}));
    EXPECT_EQ(v_.mask, 1ull << 9);  // the global unit still counts
    // The unit is still in the array, but with count 0 it answers like one that was never added.
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 9, 1, false), -1);
    // One of the two is taken and one is left, so the result is 1 and the mask bit stays.
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 9, 1, true), 1);
    // Removing 5 from a count of 1 stops at 0 and does not wrap the unsigned count.
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 9, 5, true), 0);
    EXPECT_EQ(v_.mask, 0u);
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 9, 1, true), -1);
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 4, 1, true), -1);  // never added
    EXPECT_EQ(v_.count, 2u);
}

TEST_F(Vuln, RemoveLooksOnlyAtItsOwnTypeNeighbour)
{
    // (4,1) is removed; its neighbour before is (3,0), another type.
    add(3, 1, false);
    add(4, 1, true);
    // The unit (3,0) still counts 1, but it must not keep bit 4 set.
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 4, 1, true), 0);
    EXPECT_EQ(v_.mask, 1ull << 3);
    // (5,0) removed with (6,0) after it: bit 5 cleared, bit 6 kept.
    add(5, 1, false);
    add(6, 1, false);
    EXPECT_EQ(quiven_vuln_remove_attack(&v_, 5, 1, false), 0);
    EXPECT_EQ(v_.mask, (1ull << 3) | (1ull << 6));
}

// Compares v_.mask, which an owner may also set directly, with the masks worked out from units
// whose count is not 0.
TEST_F(Vuln, MasksIgnoreZeroUnitsAndDirectBits)
{
    add(1, 1, false);
    add(2, 1, true);
    add(3, 1, false);
    add(3, 1, true);
    // Type 3 now counts only in the global scope, so it is missing from the local mask below.
    quiven_vuln_remove_attack(&v_, 3, 1, false);
    v_.mask |= 1ull << 29;  // set directly by an owner, no unit
    EXPECT_EQ(quiven_vuln_mask_get(&v_), (1ull << 1) | (1ull << 2) | (1ull << 3));
    EXPECT_EQ(quiven_vuln_mask_by_scope(&v_, false), 1ull << 1);
    EXPECT_EQ(quiven_vuln_mask_by_scope(&v_, true), (1ull << 2) | (1ull << 3));
    quiven_vuln_remove_attack(&v_, 3, 1, true);
    EXPECT_EQ(quiven_vuln_mask_get(&v_), (1ull << 1) | (1ull << 2));
    // Removing type 3 cleared its own bit only; the bit set by hand survives.
    EXPECT_NE(v_.mask & (1ull << 29), 0u);
    EXPECT_FALSE(quiven_vuln_has_type(&v_, 29));
}

// Each unit is compared on its own, and its count must be greater than the threshold. Without a
// callback, a count of 1 is enough.
TEST_F(Vuln, MaskAboveThreshold)
{
    add(1, 1, false);
    add(2, 3, false);
    add(2, 1, true);
    EXPECT_EQ(quiven_vuln_mask_above(&v_, nullptr, nullptr), (1ull << 1) | (1ull << 2));
    auto two = [](const quiven_vuln_unit *, void *ctx) { return *static_cast<uint32_t *>(ctx); };
    uint32_t threshold = 2;
    // The local unit of type 2 passes with 3 > 2; type 1 has only 1.
    EXPECT_EQ(quiven_vuln_mask_above(&v_, two, &threshold), 1ull << 2);
    threshold = 3;
    // 3 is not above 3, and the two scopes of type 2 are not added up, as 3 + 1 = 4 would pass.
    EXPECT_EQ(quiven_vuln_mask_above(&v_, two, &threshold), 0u);
}

TEST_F(Vuln, HasTypeLooksAtBothScopes)
{
    EXPECT_FALSE(quiven_vuln_has_type(&v_, 29));
    add(29, 1, true);
    EXPECT_TRUE(quiven_vuln_has_type(&v_, 29));
    add(29, 1, false);
    quiven_vuln_remove_attack(&v_, 29, 1, false);
    EXPECT_TRUE(quiven_vuln_has_type(&v_, 29));  // local 0, global 1
    quiven_vuln_remove_attack(&v_, 29, 1, true);
    EXPECT_FALSE(quiven_vuln_has_type(&v_, 29));
    add(30, 1, false);
    // The search for 29 has the counting unit of type 30 right after it and must not take it for
    // its own.
    EXPECT_FALSE(quiven_vuln_has_type(&v_, 29));  // next unit is another type
    EXPECT_TRUE(quiven_vuln_has_type(&v_, 30));
}

// 63 is the largest value six bits hold and also the top bit of the 64-bit mask.
TEST_F(Vuln, UnitHoldsTypeInSixBits)
{
    add(63, 1, true);
    EXPECT_EQ(v_.units[0].type, 63);
    EXPECT_EQ(quiven_vuln_mask_get(&v_), 1ull << 63);
}

}  // namespace
