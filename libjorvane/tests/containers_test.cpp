// Lists, vectors, stubs, vecs, pointer sets, array maps and direct maps:
// order, growth rules, and content kept when a growth fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/quiven_arraymap.h"
#include "core/quiven_directmap.h"
#include "core/quiven_list.h"
#include "core/quiven_stub.h"
#include "core/quiven_vec.h"
#include "core/quiven_vector.h"
#include "quiven.h"
#include "quiven_test_env.h"

namespace {

// Distinct fake pointers: the containers never dereference their values.
void *P(uintptr_t n) { return reinterpret_cast<void *>(n * 16); }

// Reads a list through its iterator and undoes P() by dividing by 16, so a test can compare the
// contents with plain numbers: P(3) is address 48 and comes back as 3. Nothing is popped or freed,
// so it can be called in the middle of a test.
std::vector<uintptr_t> list_items(const quiven_list *list)
{
    std::vector<uintptr_t> out;
    quiven_list_iter it;
    quiven_list_iter_init(&it, list);
    while (quiven_list_iter_has_next(&it))
        out.push_back(reinterpret_cast<uintptr_t>(quiven_list_iter_next(&it)) / 16);
    return out;
}

TEST(List, OrderPopAndIndexing)
{
    TestEnv t;
    quiven_list *list = quiven_list_alloc(t.e());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(quiven_list_pop_head(t.mem(), list), nullptr);
    ASSERT_EQ(quiven_list_add(t.e(), list, P(2)), 0);
    ASSERT_EQ(quiven_list_add(t.e(), list, P(3)), 0);
    // The head add comes last on purpose: 2 and 3 go to the tail and 1 in front, so the order 1,
    // 2, 3 shows that each call used its own end.
    ASSERT_EQ(quiven_list_add_head(t.e(), list, P(1)), 0);
    EXPECT_EQ(list_items(list), (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(quiven_list_count(list), 3u);
    EXPECT_EQ(quiven_list_get(list, 0), P(1));
    EXPECT_EQ(quiven_list_get(list, 2), P(3));
    // Index 3 is one past the last of three elements and reads as null.
    EXPECT_EQ(quiven_list_get(list, 3), nullptr);
    EXPECT_EQ(quiven_list_first(list), P(1));
    EXPECT_EQ(quiven_list_last(list), P(3));

    EXPECT_EQ(quiven_list_pop_head(t.mem(), list), P(1));
    EXPECT_EQ(quiven_list_pop_head(t.mem(), list), P(2));
    EXPECT_EQ(quiven_list_pop_head(t.mem(), list), P(3));
    EXPECT_EQ(quiven_list_pop_head(t.mem(), list), nullptr);
    // Both end pointers must be reset with the last pop. A last pointer left on the removed node
    // would give the tail add further down something stale to link to.
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(quiven_list_last(list), nullptr);

    // an emptied list takes new elements at both ends
    ASSERT_EQ(quiven_list_add_head(t.e(), list, P(5)), 0);
    ASSERT_EQ(quiven_list_add(t.e(), list, P(6)), 0);
    EXPECT_EQ(list_items(list), (std::vector<uintptr_t>{5, 6}));
    quiven_list_free(t.mem(), list);

    // A null list behaves as an empty one, for counting and for iterating, so callers need no
    // check of their own.
    EXPECT_EQ(quiven_list_count(nullptr), 0u);
    quiven_list_iter it;
    quiven_list_iter_init(&it, nullptr);
    EXPECT_FALSE(quiven_list_iter_has_next(&it));
    quiven_list_iter_init_empty(&it);
    EXPECT_FALSE(quiven_list_iter_has_next(&it));
}

TEST(List, KeepNodesSurvivesClearButNotClearNodes)
{
    TestEnv t;
    quiven_list list;
    quiven_list_init(&list);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(quiven_list_add(t.e(), &list, P(i)), 0);
    list.flags |= QUIVEN_LIST_KEEP_NODES;
    // The bytes charged while three nodes are alive. With the flag set, clear must leave this
    // figure and the count as they are.
    uint64_t charged = t.checker.allocated;
    quiven_list_clear(t.mem(), &list);
    EXPECT_EQ(quiven_list_count(&list), 3u);
    EXPECT_EQ(t.checker.allocated, charged);
    // This call ignores the flag. The list struct is on the stack and the pointers are fake, so
    // the nodes are the only charged memory and the total must fall to 0.
    quiven_list_clear_nodes(t.mem(), &list);
    EXPECT_EQ(quiven_list_count(&list), 0u);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(t.checker.allocated, 0u);
    quiven_list_clear(t.mem(), nullptr);
}

TEST(List, IteratorLetsTheCallerFreeReturnedData)
{
    TestEnv t;
    quiven_list list;
    quiven_list_init(&list);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(quiven_list_add(t.e(), &list, quiven_mem_malloc(t.e(), 32)), 0);
    quiven_list_iter it;
    quiven_list_iter_init(&it, &list);
    int n = 0;
    while (quiven_list_iter_has_next(&it)) {
        // The data is freed before the next has_next call, so the iterator must not need it to
        // move on. The nodes stay in place until the clear below.
        quiven_mem_free(t.mem(), quiven_list_iter_next(&it));
        n++;
    }
    EXPECT_EQ(n, 3);
    // Releases the nodes only. The three blocks were freed in the loop, so clear must not touch
    // the pointers it still holds.
    quiven_list_clear(t.mem(), &list);
}

TEST(List, FailedAddKeepsTheList)
{
    TestEnv t;
    quiven_list list;
    quiven_list_init(&list);
    ASSERT_EQ(quiven_list_add(t.e(), &list, P(1)), 0);
    t.limit();
    // The limit leaves no room for a node, so the add at either end returns -1 and must link
    // nothing.
    EXPECT_EQ(quiven_list_add(t.e(), &list, P(2)), -1);
    EXPECT_EQ(quiven_list_add_head(t.e(), &list, P(0)), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
    EXPECT_EQ(list_items(&list), (std::vector<uintptr_t>{1}));
    t.unlimit();
    quiven_list_clear(t.mem(), &list);
}

TEST(Vector, InitSetPushPop)
{
    TestEnv t;
    // A requested capacity of 0 selects the default of 10, with the slots already null.
    quiven_vector *v = quiven_vector_alloc(t.e(), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 10u);
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(v->items[i], nullptr);

    // Setting beyond the end makes the length index + 1, here 26, and must grow the storage past
    // the initial 10 slots.
    ASSERT_EQ(quiven_vector_set(t.e(), v, 25, P(25)), 0);
    EXPECT_EQ(quiven_vector_len(v), 26u);
    EXPECT_GE(v->capacity, 26u);
    // The loop runs to capacity, not to length, so the spare slots behind index 25 must be null as
    // well as the gap before it.
    for (uint32_t i = 0; i < v->capacity; i++) {
        if (i != 25) {
            ASSERT_EQ(v->items[i], nullptr) << i;
        }
    }
    ASSERT_EQ(quiven_vector_set(t.e(), v, 3, P(3)), 0);  // below len: len stays
    EXPECT_EQ(quiven_vector_len(v), 26u);

    // The push lands at index 26 and makes the length 27; the pop brings it back to 26, which puts
    // index 26 out of range again.
    ASSERT_EQ(quiven_vector_push(t.e(), v, P(26)), 0);
    EXPECT_EQ(quiven_vector_last(v), P(26));
    EXPECT_EQ(quiven_vector_pop(v), P(26));
    // the popped slot still holds its pointer but reads as absent
    EXPECT_EQ(quiven_vector_get(v, 26), nullptr);
    EXPECT_EQ(quiven_vector_get(v, 25), P(25));
    EXPECT_EQ(quiven_vector_get(v, 1000), nullptr);

    quiven_vector_clear(v);
    EXPECT_EQ(quiven_vector_len(v), 0u);
    EXPECT_EQ(quiven_vector_pop(v), nullptr);
    EXPECT_EQ(quiven_vector_last(v), nullptr);
    quiven_vector_free(t.mem(), v);
}

// Storage grows only if len + n exceeds the capacity, and then to the larger of twice the capacity
// and len + n. With capacity 10 and length 10, n = 1 needs 11 and gets 20, while n = 15 needs 25,
// more than 20, and gets 25. With length 4, n = 6 needs just 10 and nothing changes.
TEST(Vector, GrowthRule)
{
    TestEnv t;
    struct Case {
        uint32_t capacity, len, n, expect;
    };
    const Case cases[] = {
        {10, 10, 1, 20},    // doubling wins
        {10, 4, 6, 10},     // room enough: nothing
        {10, 10, 15, 25},   // need wins
    };
    for (const Case &c : cases) {
        quiven_vector v;
        ASSERT_EQ(quiven_vector_init(t.e(), &v, c.capacity), 0);
        // The length is set by hand, because prealloc works from the counts alone and no elements
        // are needed to reach each case.
        v.len = c.len;
        ASSERT_EQ(quiven_vector_prealloc(t.e(), &v, c.n), 0);
        EXPECT_EQ(v.capacity, c.expect) << c.capacity << "+" << c.n;
        quiven_vector_deinit(t.mem(), &v);
    }
}

TEST(Vector, FailedGrowthAndHugeIndexKeepTheVector)
{
    TestEnv t;
    quiven_vector v;
    ASSERT_EQ(quiven_vector_init(t.e(), &v, 2), 0);
    ASSERT_EQ(quiven_vector_push(t.e(), &v, P(1)), 0);
    ASSERT_EQ(quiven_vector_push(t.e(), &v, P(2)), 0);
    t.limit();
    // Both slots are taken, so the push has to grow the storage, as does the set at index 7.
    // Neither may change length or capacity when that fails.
    EXPECT_EQ(quiven_vector_push(t.e(), &v, P(3)), -1);
    EXPECT_EQ(quiven_vector_set(t.e(), &v, 7, P(7)), -1);
    t.unlimit();
    // The length needed would be index + 1, which wraps to 0 in 32 bits. It must be refused, and
    // the memory limit is lifted first so that it is not the cause.
    EXPECT_EQ(quiven_vector_set(t.e(), &v, UINT32_MAX, P(9)), -1);
    EXPECT_EQ(v.capacity, 2u);
    EXPECT_EQ(v.len, 2u);
    EXPECT_EQ(quiven_vector_get(&v, 1), P(2));
    quiven_vector_deinit(t.mem(), &v);
    quiven_vector_deinit(t.mem(), nullptr);
}

TEST(Vector, IterationGivesIndexAndSlot)
{
    TestEnv t;
    quiven_vector v;
    ASSERT_EQ(quiven_vector_init(t.e(), &v, 4), 0);
    // Setting index 2 alone makes the length 3 and leaves 0 and 1 null. The iterator visits those
    // empty slots too, hence the keys 0, 1, 2 below.
    ASSERT_EQ(quiven_vector_set(t.e(), &v, 2, P(2)), 0);
    quiven_vector_iter it;
    quiven_vector_iter_init(&it, &v);
    std::vector<uint32_t> keys;
    while (quiven_vector_iter_has_next(&it)) {
        uint32_t k;
        void **slot;
        // The slot is the address of the element inside the vector, so the write through it
        // changes the vector itself: index 0 then reads as P(100).
        quiven_vector_iter_next_kv(&it, &k, &slot);
        keys.push_back(k);
        *slot = P(100 + k);
    }
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(quiven_vector_get(&v, 0), P(100));
    quiven_vector_iter_init(&it, &v);
    EXPECT_EQ(quiven_vector_iter_next(&it), P(100));
    quiven_vector_deinit(t.mem(), &v);
}

TEST(Stub, HoldsOneValue)
{
    TestEnv t;
    quiven_stub *s = quiven_stub_alloc(t.e());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(quiven_stub_count(s), 0u);
    quiven_stub_iter it;
    quiven_stub_iter_init(&it, s);
    EXPECT_FALSE(quiven_stub_iter_has_next(&it));

    quiven_stub_set(s, P(4));
    EXPECT_EQ(quiven_stub_count(s), 1u);
    EXPECT_EQ(quiven_stub_get(s), P(4));
    // The iterator is set up again because the first one was made while the stub was empty.
    quiven_stub_iter_init(&it, s);
    ASSERT_TRUE(quiven_stub_iter_has_next(&it));
    // The starting values 99 and null differ from the expected ones, so the checks show that the
    // call really wrote both outputs.
    uint32_t k = 99;
    void **slot = nullptr;
    quiven_stub_iter_next_kv(&it, &k, &slot);
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(*slot, P(4));
    EXPECT_FALSE(quiven_stub_iter_has_next(&it));

    quiven_stub_clear(s);
    EXPECT_EQ(quiven_stub_count(s), 0u);
    EXPECT_EQ(quiven_stub_get(s), nullptr);
    quiven_stub_free(t.mem(), s);
}

TEST(Vec, CapacityDoublesFromOneAndCommitShrinks)
{
    TestEnv t;
    quiven_vec v;
    ASSERT_EQ(quiven_vec_init(t.e(), &v, 0, sizeof(uint64_t)), 0);
    EXPECT_EQ(v.items, nullptr);
    std::vector<uint64_t> caps;
    for (int i = 0; i < 4; i++) {
        // The length stays 0 throughout the loop, so growth depends on the capacity alone and not
        // on how full the vec is.
        ASSERT_EQ(quiven_vec_enlarge_capacity(t.e(), &v, sizeof(uint64_t)), 0);
        caps.push_back(v.capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint64_t>{1, 2, 4, 8}));
    auto *items = static_cast<uint64_t *>(v.items);
    for (uint64_t i = 0; i < 5; i++)
        items[v.length++] = i * i;

    // a failed growth keeps the vec
    t.limit();
    // Only 5 of 8 places are used, yet the call still tries to double the capacity and fails,
    // leaving the old block in use.
    EXPECT_EQ(quiven_vec_enlarge_capacity(t.e(), &v, sizeof(uint64_t)), -1);
    t.unlimit();
    EXPECT_EQ(v.capacity, 8u);

    ASSERT_EQ(quiven_vec_commit_(t.e(), &v, sizeof(uint64_t)), 0);
    EXPECT_EQ(v.capacity, 5u);
    // The checker counts 8 bytes on top of each block's payload: 5 * 8 + 8 = 48 here, and 3 * 4 +
    // 8 = 20 for the next vec.
    EXPECT_EQ(t.checker.allocated, 5 * sizeof(uint64_t) + 8);
    // The pointer is fetched again because commit may have moved the storage; the old one must not
    // be used after it.
    items = static_cast<uint64_t *>(v.items);
    EXPECT_EQ(items[4], 16u);
    quiven_vec_deinit(t.mem(), &v);
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.length, 0u);
    EXPECT_EQ(v.items, nullptr);

    ASSERT_EQ(quiven_vec_init(t.e(), &v, 3, 4), 0);
    EXPECT_EQ(t.checker.allocated, 12u + 8);
    ASSERT_EQ(quiven_vec_commit_(t.e(), &v, 4), 0);  // length 0: no storage left
    EXPECT_EQ(v.items, nullptr);
    EXPECT_EQ(v.capacity, 0u);
    // The byte size, about half of UINT64_MAX times 4, does not fit in 64 bits, so init must
    // refuse it instead of allocating a wrapped size.
    EXPECT_EQ(quiven_vec_init(t.e(), &v, UINT64_MAX / 2, 4), -1);
}

TEST(PtrSet, SortedByAddressWithSwitchedOffEntries)
{
    TestEnv t;
    quiven_ptrset s;
    quiven_ptrset_init(t.mem(), &s);
    uint64_t at;
    // A failed find still fills in the position where the pointer would go, which is 0 in an empty
    // set.
    EXPECT_FALSE(quiven_ptrset_find(&s, P(1), &at));
    EXPECT_EQ(at, 0u);
    // UINTPTR_MAX-ish and small addresses order as unsigned numbers
    std::vector<void *> adds = {P(50), P(10), P(30), P(70), P(20), P(60), P(40),
                                P(80), P(5),  reinterpret_cast<void *>(~uintptr_t{0} - 15)};
    for (void *p : adds)
        ASSERT_EQ(quiven_ptrset_add(t.e(), &s, p), 0);
    EXPECT_EQ(s.count, adds.size());
    EXPECT_EQ(s.capacity, 16u);  // 8, then doubled
    for (uint64_t i = 1; i < s.count; i++)
        EXPECT_LT(reinterpret_cast<uintptr_t>(s.entries[i - 1].ptr),
                  reinterpret_cast<uintptr_t>(s.entries[i].ptr));
    EXPECT_TRUE(quiven_ptrset_find(&s, P(30), &at));
    EXPECT_EQ(s.entries[at].ptr, P(30));
    // P(35) belongs between P(30) and P(40), so the position returned is that of P(40).
    EXPECT_FALSE(quiven_ptrset_find(&s, P(35), &at));
    EXPECT_EQ(s.entries[at].ptr, P(40));  // insertion point

    // remove and add again: one entry, count unchanged
    EXPECT_EQ(quiven_ptrset_remove(t.mem(), &s, P(30)), 0);
    EXPECT_EQ(quiven_ptrset_remove(t.mem(), &s, P(30)), 2);
    EXPECT_EQ(quiven_ptrset_remove(t.mem(), &s, P(31)), 2);
    // Find also reports switched-off entries, so a true result is not enough for membership: the
    // present field has to be read as well.
    ASSERT_TRUE(quiven_ptrset_find(&s, P(30), &at));
    EXPECT_EQ(s.entries[at].present, 0);
    ASSERT_EQ(quiven_ptrset_add(t.e(), &s, P(30)), 0);
    EXPECT_EQ(s.entries[at].present, 1);
    EXPECT_EQ(s.count, adds.size());

    // a switched-off entry at the insertion point is reused in place
    EXPECT_EQ(quiven_ptrset_remove(t.mem(), &s, P(40)), 0);
    // P(35) sorts to the place where P(40) sits switched off, so it takes that entry over. The
    // count stays at 10, the order still holds, and P(40) is now unknown to find rather than
    // merely switched off.
    ASSERT_EQ(quiven_ptrset_add(t.e(), &s, P(35)), 0);
    EXPECT_EQ(s.count, adds.size());
    EXPECT_FALSE(quiven_ptrset_find(&s, P(40), &at));
    EXPECT_TRUE(quiven_ptrset_find(&s, P(35), &at));

    quiven_ptrset_clear(t.mem(), &s);
    EXPECT_EQ(s.count, 0u);
    // Clear drops the entries but keeps the storage for later adds.
    EXPECT_EQ(s.capacity, 16u);
    quiven_ptrset_deinit(t.mem(), &s);
}

TEST(PtrSet, FailedGrowthReportsErrno)
{
    TestEnv t;
    quiven_ptrset s;
    quiven_ptrset_init(t.mem(), &s);
    for (uintptr_t i = 1; i <= 8; i++)
        ASSERT_EQ(quiven_ptrset_add(t.e(), &s, P(i)), 0);
    t.limit();
    // Eight entries fill the first capacity, so the ninth must grow it. The failure comes back as
    // a positive errno value, unlike the -1 of the other containers here.
    EXPECT_EQ(quiven_ptrset_add(t.e(), &s, P(9)), ENOMEM);
    EXPECT_EQ(s.count, 8u);
    t.unlimit();
    quiven_ptrset_deinit(t.mem(), &s);
}

// Collects the keys in key order or in insertion order. It also checks each value, so it fits only
// maps whose tests store P(k + 1) under key k.
std::vector<uint32_t> arraymap_keys(const quiven_arraymap *m, bool sorted)
{
    quiven_arraymap_iter it;
    if (sorted)
        quiven_arraymap_iter_init_sorted(&it, m);
    else
        quiven_arraymap_iter_init(&it, m);
    std::vector<uint32_t> keys;
    while (quiven_arraymap_iter_has_next(&it)) {
        uint32_t k;
        void **slot;
        quiven_arraymap_iter_next_kv(&it, &k, &slot);
        // The sum is 32-bit, so for key UINT32_MAX it wraps to 0 and the expected value is P(0), a
        // null pointer.
        EXPECT_EQ(*slot, P(k + 1));
        keys.push_back(k);
    }
    return keys;
}

// Checks the three invariants: sorted unique keys, insertion numbers a
// permutation of 0..count-1, order the inverse of ins.
void check_arraymap(const quiven_arraymap *m)
{
    // Each insertion number must be below count and not seen before; count entries passing both
    // tests can only be a permutation of 0..count-1.
    std::vector<bool> seen(m->count);
    for (uint32_t p = 0; p < m->count; p++) {
        if (p > 0) {
            ASSERT_LT(m->entries[p - 1].key, m->entries[p].key);
        }
        ASSERT_LT(m->entries[p].ins, m->count);
        ASSERT_FALSE(seen[m->entries[p].ins]);
        seen[m->entries[p].ins] = true;
        ASSERT_EQ(m->order[m->entries[p].ins], p);
    }
}

TEST(ArrayMap, KeyOrderAndInsertionOrder)
{
    TestEnv t;
    quiven_arraymap *m = quiven_arraymap_alloc(t.e(), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->entries, nullptr);
    std::vector<uint32_t> caps;
    for (uint32_t k : {30u, 10u, 20u}) {
        ASSERT_EQ(quiven_arraymap_put(t.e(), m, k, P(k + 1)), 0);
        caps.push_back(m->capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(arraymap_keys(m, true), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(arraymap_keys(m, false), (std::vector<uint32_t>{30, 10, 20}));
    // The order array leads from insertion number to position in the sorted entries. Key 30 went
    // in first and sorts last, so order[0] is 2, and entries[2].ins leads back to 0.
    EXPECT_EQ(m->order[0], 2u);
    EXPECT_EQ(m->order[1], 0u);
    EXPECT_EQ(m->order[2], 1u);
    EXPECT_EQ(m->entries[0].ins, 1u);
    EXPECT_EQ(m->entries[1].ins, 2u);
    EXPECT_EQ(m->entries[2].ins, 0u);

    // replacing keeps the insertion place
    ASSERT_EQ(quiven_arraymap_put(t.e(), m, 10, P(11)), 0);
    EXPECT_EQ(quiven_arraymap_len(m), 3u);
    EXPECT_EQ(arraymap_keys(m, false), (std::vector<uint32_t>{30, 10, 20}));

    // extremes order as unsigned numbers
    ASSERT_EQ(quiven_arraymap_put(t.e(), m, UINT32_MAX, P(0)), 0);
    ASSERT_EQ(quiven_arraymap_put(t.e(), m, 0, P(1)), 0);
    // The key listing is what shows UINT32_MAX to be present, since its value is null and a get
    // alone would look the same for an absent key.
    EXPECT_EQ(arraymap_keys(m, true), (std::vector<uint32_t>{0, 10, 20, 30, UINT32_MAX}));
    EXPECT_EQ(quiven_arraymap_get(m, UINT32_MAX), P(0));
    EXPECT_EQ(quiven_arraymap_get(m, 0), P(1));
    EXPECT_EQ(quiven_arraymap_get(m, 15), nullptr);
    check_arraymap(m);

    quiven_arraymap_clear(m);
    EXPECT_EQ(quiven_arraymap_len(m), 0u);
    EXPECT_EQ(quiven_arraymap_get(m, 10), nullptr);
    ASSERT_EQ(quiven_arraymap_put(t.e(), m, 7, P(8)), 0);
    // Insertion numbers start again at 0 after a clear; one carried on from before would lie
    // outside 0..count-1.
    EXPECT_EQ(m->entries[0].ins, 0u);
    quiven_arraymap_free(t.mem(), m);
}

TEST(ArrayMap, RandomInsertsKeepInvariantsAndAgreeWithBisection)
{
    TestEnv t;
    quiven_arraymap m;
    ASSERT_EQ(quiven_arraymap_init(t.e(), &m, 3), 0);
    std::vector<uint32_t> inserted;
    // A fixed start value gives the same keys on every run, and the unsigned arithmetic below
    // wraps by definition.
    uint32_t x = 12345;
    for (int i = 0; i < 300; i++) {
        x = x * 1103515245u + 12345u;
        // The low 8 bits are dropped because the low bits of such a generator repeat after short
        // periods. Keys fall in 0..499, so 300 draws can include repeats that exercise
        // replacement.
        uint32_t k = (x >> 8) % 500;
        // This must be read before the put. Null means absent here, because P(k + 1) is not null
        // for any key below 500.
        bool fresh = quiven_arraymap_get(&m, k) == nullptr;
        ASSERT_EQ(quiven_arraymap_put(t.e(), &m, k, P(k + 1)), 0);
        if (fresh)
            inserted.push_back(k);
    }
    check_arraymap(&m);
    EXPECT_EQ(arraymap_keys(&m, false), inserted);
    for (uint32_t k = 0; k < 500; k++) {
        bool in = std::find(inserted.begin(), inserted.end(), k) != inserted.end();
        EXPECT_EQ(quiven_arraymap_get(&m, k), in ? P(k + 1) : nullptr) << k;
    }
    quiven_arraymap_deinit(t.mem(), &m);
    EXPECT_EQ(m.capacity, 0u);
}

TEST(ArrayMap, FailedGrowthKeepsTheMap)
{
    TestEnv t;
    quiven_arraymap m;
    ASSERT_EQ(quiven_arraymap_init(t.e(), &m, 2), 0);
    ASSERT_EQ(quiven_arraymap_put(t.e(), &m, 5, P(6)), 0);
    ASSERT_EQ(quiven_arraymap_put(t.e(), &m, 1, P(2)), 0);
    // room for the grown entries array (4 x 16 bytes) but not the order array
    t.limit(4 * sizeof(quiven_arraymap_entry) - 2 * sizeof(quiven_arraymap_entry));
    // The limit allows 64 - 32 = 32 more bytes, enough for the entries but not for the order
    // array. The capacity may rise only once both have grown, or a later put would write past the
    // end of the order array.
    EXPECT_EQ(quiven_arraymap_put(t.e(), &m, 3, P(4)), -1);
    EXPECT_EQ(m.capacity, 2u);
    EXPECT_EQ(quiven_arraymap_len(&m), 2u);
    EXPECT_EQ(quiven_arraymap_get(&m, 3), nullptr);
    t.limit();
    // The retry starts from what the half-finished growth left behind, this time with no room at
    // all, and must still leave the map usable.
    EXPECT_EQ(quiven_arraymap_put(t.e(), &m, 3, P(4)), -1);
    t.unlimit();
    // a later growth works from the state left behind
    ASSERT_EQ(quiven_arraymap_put(t.e(), &m, 3, P(4)), 0);
    EXPECT_EQ(arraymap_keys(&m, true), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(arraymap_keys(&m, false), (std::vector<uint32_t>{5, 1, 3}));
    check_arraymap(&m);
    quiven_arraymap_deinit(t.mem(), &m);
}

// Lists the keys in iteration order, which the tests expect to be insertion order, and checks that
// each slot agrees with a direct get of the same key.
std::vector<uint32_t> directmap_keys(const quiven_directmap *m)
{
    quiven_directmap_iter it;
    quiven_directmap_iter_init(&it, m);
    std::vector<uint32_t> keys;
    while (quiven_directmap_iter_has_next(&it)) {
        uint32_t k;
        void **slot;
        quiven_directmap_iter_next_kv(&it, &k, &slot);
        EXPECT_EQ(*slot, quiven_directmap_get(m, k));
        keys.push_back(k);
    }
    return keys;
}

TEST(DirectMap, PutReplaceDeleteKeepInsertionOrder)
{
    TestEnv t;
    quiven_directmap *m = quiven_directmap_alloc(t.e(), 8);
    ASSERT_NE(m, nullptr);
    // The size is fixed at creation: put takes no environment to allocate from, so with 8 slots
    // the keys are 0..7 and key 8 is refused without being recorded.
    EXPECT_EQ(quiven_directmap_put(m, 8, P(1)), -1);
    EXPECT_EQ(quiven_directmap_len(m), 0u);
    EXPECT_EQ(quiven_directmap_get(m, 8), nullptr);
    EXPECT_EQ(quiven_directmap_get(m, UINT32_MAX), nullptr);

    for (uint32_t k : {5u, 1u, 7u})
        ASSERT_EQ(quiven_directmap_put(m, k, P(k)), 0);
    ASSERT_EQ(quiven_directmap_put(m, 1, P(11)), 0);  // present: value replaced only
    EXPECT_EQ(directmap_keys(m), (std::vector<uint32_t>{5, 1, 7}));
    EXPECT_EQ(quiven_directmap_get(m, 1), P(11));

    EXPECT_EQ(quiven_directmap_replace(m, 3, P(3)), -1);  // absent: not recorded
    EXPECT_EQ(quiven_directmap_get(m, 3), nullptr);
    EXPECT_EQ(quiven_directmap_replace(m, 9, P(3)), -1);
    EXPECT_EQ(quiven_directmap_replace(m, 7, P(17)), 0);
    EXPECT_EQ(quiven_directmap_get(m, 7), P(17));

    // Deleting closes the gap in the insertion order, so 5, 1, 7 becomes 5, 7. Deleting an absent
    // key and one out of range both give -1.
    EXPECT_EQ(quiven_directmap_del(m, 1), 0);
    EXPECT_EQ(directmap_keys(m), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(quiven_directmap_del(m, 1), -1);
    EXPECT_EQ(quiven_directmap_del(m, 8), -1);
    EXPECT_EQ(quiven_directmap_len(m), 2u);

    // a NULL value would make the key present and absent at once
    EXPECT_EQ(quiven_directmap_put(m, 2, nullptr), -1);
    EXPECT_EQ(quiven_directmap_replace(m, 5, nullptr), -1);
    EXPECT_EQ(directmap_keys(m), (std::vector<uint32_t>{5, 7}));

    quiven_directmap_clear(m);
    EXPECT_EQ(quiven_directmap_len(m), 0u);
    // Clear must empty the slots as well as the key list; a slot left filled would still make its
    // key look present to get.
    EXPECT_EQ(quiven_directmap_get(m, 5), nullptr);
    EXPECT_EQ(quiven_directmap_get(m, 7), nullptr);
    ASSERT_EQ(quiven_directmap_put(m, 0, P(1)), 0);
    EXPECT_EQ(directmap_keys(m), (std::vector<uint32_t>{0}));
    quiven_directmap_free(t.mem(), m);
}

TEST(DirectMap, FailedInitLeavesNothingAllocated)
{
    TestEnv t;
    quiven_directmap m;
    // Room 0 stops the first allocation. Room 72 is exactly the slot array, 8 pointers of 8 bytes
    // plus the 8 bytes counted per block, so the key array is the one to fail.
    for (uint64_t room : {uint64_t{0}, uint64_t{8 * 8 + 8}}) {  // slots fail, keys fail
        t.limit(room);
        EXPECT_EQ(quiven_directmap_init(t.e(), &m, 8), -1) << room;
        EXPECT_EQ(m.slots, nullptr);
        EXPECT_EQ(m.keys, nullptr);
        // In the second round the slots had already been allocated, so a failed init has to give
        // them back itself. The test calls no deinit on the map, and both pointers are null.
        EXPECT_EQ(t.checker.allocated, 0u);
    }
    t.unlimit();
    quiven_directmap_deinit(t.mem(), nullptr);
}

}  // namespace
