// The hash map: sizing and growth thresholds, insertion order through
// growth, key ownership (copy, adopt, borrow), refusing or replacing an
// existing key, and the map unchanged (with nothing leaked) when any of
// its allocations fails.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quiven_hashmap.h"
#include "log_capture.h"
#include "quiven.h"

namespace {

void *P(uintptr_t n) { return reinterpret_cast<void *>(n * 16); }

std::string key(int i) { return "key-" + std::to_string(i); }

// The keys in iteration order.
std::vector<std::string> keys_of(const quiven_hashmap *map)
{
    std::vector<std::string> out;
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, map);
    while (quiven_hashmap_iter_has_next(&it)) {
        const quiven_hashmap_entry *e = quiven_hashmap_iter_next_entry(&it);
        out.emplace_back(e->key.data, e->key.len);
    }
    return out;
}

// Refuses every request and remembers the byte count of the last one, so
// that a test can see what a map asked for without getting gigabytes.
size_t g_asked = 0;
void *refuse_malloc(const quiven_mem_allocator *, size_t n)
{
    g_asked = n;
    return nullptr;
}
void *refuse_calloc(const quiven_mem_allocator *, size_t count, size_t n)
{
    g_asked = count * n;
    return nullptr;
}
void *refuse_realloc(const quiven_mem_allocator *, void *, size_t n)
{
    g_asked = n;
    return nullptr;
}
void no_free(const quiven_mem_allocator *, void *) {}
const quiven_mem_allocator kRefusing = {0, refuse_malloc, refuse_calloc, no_free, refuse_realloc};

TEST(HashMap, InitialSizing)
{
    const struct {
        uint32_t capacity, flags, buckets, threshold;
    } cases[] = {
        {0, 0, 16, 12},
        {0, QUIVEN_HASHMAP_CAP_ELEMENTS, 16, 12},
        {10, QUIVEN_HASHMAP_CAP_ELEMENTS, 16, 10},  // 14 -> 16 buckets, 3/4 of 14
        {10, 0, 16, 7},
        {16, 0, 16, 12},
        {1, 0, 1, 0},
        {1, QUIVEN_HASHMAP_CAP_ELEMENTS, 2, 1},
        {3, QUIVEN_HASHMAP_CAP_ELEMENTS, 4, 3},
        {1000000, QUIVEN_HASHMAP_CAP_ELEMENTS, 1u << 21, 1000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " flags " + std::to_string(c.flags));
        TestEnv t;
        quiven_hashmap map;
        ASSERT_EQ(quiven_hashmap_init_ext(t.e(), &map, c.capacity, c.flags), 0);
        EXPECT_EQ(map.buckets, c.buckets);
        EXPECT_EQ(map.threshold, c.threshold);
        EXPECT_EQ(map.count, 0u);
        quiven_hashmap_deinit(t.mem(), &map);
    }
}

// Capacities at the limit: the sizes asked for are seen through an
// allocator that refuses everything.
TEST(HashMap, CapacityLimit)
{
    LoggedEnv t;
    quiven_hashmap map;
    g_asked = 0;
    EXPECT_EQ(quiven_hashmap_init_ext(t.e(), &map, (1u << 30) + 1, 0), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM);
    EXPECT_EQ(t.take(), std::vector<std::string>{
                            "core.store.hash: requested map capacity[1073741825] > maximum[1073741824]"});
    EXPECT_EQ(g_asked, 0u);

    t.env.mem->allocator = &kRefusing;
    const struct {
        uint32_t capacity, flags;
    } full[] = {{1u << 30, 0}, {1u << 30, QUIVEN_HASHMAP_CAP_ELEMENTS},
                {900000000, QUIVEN_HASHMAP_CAP_ELEMENTS}};
    for (const auto &c : full) {
        SCOPED_TRACE(c.capacity);
        g_asked = 0;
        EXPECT_EQ(quiven_hashmap_init_ext(t.e(), &map, c.capacity, c.flags), -1);
        EXPECT_EQ(map.buckets, 1u << 30);
        EXPECT_EQ(map.threshold, 805306368u);
        EXPECT_EQ(g_asked, (size_t(8) << 30) + 8);  // the zeroed table, with its header
        EXPECT_EQ(t.take(),
                  std::vector<std::string>{"core.store.hash: memory allocation error for table data"});
    }
    t.env.mem->allocator = nullptr;
}

// 16 buckets double when the 12th entry goes in, then at the 24th and the
// 48th; lookups and insertion order survive every growth.
TEST(HashMap, GrowthKeepsEntriesAndOrder)
{
    TestEnv t;
    quiven_hashmap *map = quiven_hashmap_alloc_ext(t.e(), 0, 0);
    ASSERT_NE(map, nullptr);
    std::vector<std::string> keys;
    for (int i = 1; i <= 100; i++) {
        keys.push_back(key(i));
        ASSERT_EQ(quiven_hashmap_put(t.e(), map, keys.back().data(), keys.back().size(), P(i),
                                     QUIVEN_HASHMAP_PUT_COPY),
                  0);
        const uint32_t want = i < 12 ? 16 : i < 24 ? 32 : i < 48 ? 64 : i < 96 ? 128 : 256;
        ASSERT_EQ(map->buckets, want) << "after " << i << " entries";
        EXPECT_EQ(map->threshold, want * 3 / 4);
    }
    EXPECT_EQ(quiven_hashmap_len(map), 100u);
    EXPECT_EQ(keys_of(map), keys);
    for (int i = 1; i <= 100; i++) {
        EXPECT_EQ(quiven_hashmap_get(map, keys[i - 1].data(), keys[i - 1].size()), P(i));
        EXPECT_EQ(quiven_hashmap_value_at(map, uint32_t(i - 1)), P(i));
    }
    EXPECT_EQ(quiven_hashmap_entry_at(map, 100), nullptr);
    EXPECT_EQ(quiven_hashmap_value_at(map, 100), nullptr);
    const quiven_str *k = quiven_hashmap_entry_key(quiven_hashmap_entry_at(map, 4));
    EXPECT_EQ(std::string(k->data, k->len), "key-5");
    EXPECT_EQ(quiven_hashmap_get(map, "key-101", 7), nullptr);

    // every entry sits in the bucket of its hash
    for (uint32_t b = 0; b < map->buckets; b++)
        for (const quiven_hashmap_entry *e = map->table[b]; e != nullptr; e = e->next)
            EXPECT_EQ(e->hash & (map->buckets - 1), b);

    // clear keeps the size; the map takes new entries afterwards
    quiven_hashmap_clear(t.mem(), map);
    EXPECT_EQ(quiven_hashmap_len(map), 0u);
    EXPECT_EQ(map->buckets, 256u);
    EXPECT_EQ(quiven_hashmap_get(map, "key-1", 5), nullptr);
    ASSERT_EQ(quiven_hashmap_put(t.e(), map, "key-1", 5, P(7), QUIVEN_HASHMAP_PUT_COPY), 0);
    EXPECT_EQ(quiven_hashmap_get(map, "key-1", 5), P(7));
    quiven_hashmap_free(t.mem(), map);
    quiven_hashmap_free(t.mem(), nullptr);
}

TEST(HashMap, KeysAndExistingKeys)
{
    TestEnv t;
    quiven_hashmap map;
    ASSERT_EQ(quiven_hashmap_init(t.e(), &map, 0), 0);

    // the empty key, keys with NUL bytes and keys that are prefixes of
    // others are all distinct
    const std::string nul("a\0b", 3), nul2("a\0c", 3);
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, nullptr, 0, P(1), 0), 0);
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, "a", 1, P(2), 0), 0);
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, nul.data(), 3, P(3), QUIVEN_HASHMAP_PUT_COPY), 0);
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, nul2.data(), 3, P(4), QUIVEN_HASHMAP_PUT_COPY), 0);
    EXPECT_EQ(quiven_hashmap_get(&map, "", 0), P(1));
    EXPECT_EQ(quiven_hashmap_get(&map, "a", 1), P(2));
    EXPECT_EQ(quiven_hashmap_get(&map, "a\0b", 3), P(3));
    EXPECT_EQ(quiven_hashmap_get(&map, "a\0c", 3), P(4));
    EXPECT_EQ(quiven_hashmap_get(&map, "a\0", 2), nullptr);

    // copy: the map's own NUL-terminated bytes; borrow: the caller's
    char buf[] = "mine";
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, buf, 4, P(5), QUIVEN_HASHMAP_PUT_COPY), 0);
    const quiven_hashmap_entry *copied = quiven_hashmap_entry_at(&map, 4);
    EXPECT_NE(copied->key.data, buf);
    EXPECT_EQ(copied->key.data[4], '\0');
    EXPECT_EQ(copied->flags & QUIVEN_HASHMAP_KEY_OWNED, QUIVEN_HASHMAP_KEY_OWNED);
    char lent[] = "lent";
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, lent, 4, P(6), 0), 0);
    EXPECT_EQ(quiven_hashmap_entry_at(&map, 5)->key.data, lent);
    EXPECT_EQ(quiven_hashmap_entry_at(&map, 5)->flags, 0);
    buf[0] = 'X';
    EXPECT_EQ(quiven_hashmap_get(&map, "mine", 4), P(5));

    // adopt: the map frees the key with the entry (the env's leak check)
    auto *adopted = static_cast<char *>(quiven_mem_malloc(t.e(), 7));
    memcpy(adopted, "adopted", 7);
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, adopted, 7, P(7), QUIVEN_HASHMAP_PUT_ADOPT), 0);
    EXPECT_EQ(quiven_hashmap_entry_at(&map, 6)->key.data, adopted);

    // an existing key: refused with UNIQUE, else replaced in place
    EXPECT_EQ(quiven_hashmap_put(t.e(), &map, "a", 1, P(20), QUIVEN_HASHMAP_PUT_UNIQUE), -3);
    EXPECT_EQ(quiven_hashmap_get(&map, "a", 1), P(2));
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, "a", 1, P(21), QUIVEN_HASHMAP_PUT_COPY), 0);
    EXPECT_EQ(quiven_hashmap_get(&map, "a", 1), P(21));
    EXPECT_EQ(quiven_hashmap_value_at(&map, 1), P(21));
    // a second adopted copy of a present key is dropped, the first stays
    auto *again = static_cast<char *>(quiven_mem_malloc(t.e(), 7));
    memcpy(again, "adopted", 7);
    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, again, 7, P(22), QUIVEN_HASHMAP_PUT_ADOPT), 0);
    EXPECT_EQ(quiven_hashmap_entry_at(&map, 6)->key.data, adopted);
    EXPECT_EQ(quiven_hashmap_get(&map, "adopted", 7), P(22));
    EXPECT_EQ(quiven_hashmap_len(&map), 7u);
    EXPECT_EQ(keys_of(&map), (std::vector<std::string>{"", "a", nul, nul2, "mine", "lent", "adopted"}));

    quiven_hashmap_deinit(t.mem(), &map);
    quiven_hashmap_deinit(t.mem(), nullptr);
}

// Every allocation of a put fails in turn, among them the growth at the
// 12th entry: the map keeps its entries and order, an adopted key is
// freed, and the env's leak check finds nothing left over.
TEST(HashMap, FailedPutsChangeNothing)
{
    const uint32_t flag_sets[] = {QUIVEN_HASHMAP_PUT_COPY, QUIVEN_HASHMAP_PUT_ADOPT, 0};
    for (uint32_t flags : flag_sets) {
        for (int fresh = 0; fresh < 2; fresh++) {
            // fresh: the 12th entry (a growth); else the 5th (no growth)
            const int before = fresh ? 11 : 4;
            for (uint64_t room = 0;; room += 8) {
                SCOPED_TRACE("flags " + std::to_string(flags) + " before " +
                             std::to_string(before) + " room " + std::to_string(room));
                LoggedEnv t;
                quiven_hashmap map;
                ASSERT_EQ(quiven_hashmap_init_ext(t.e(), &map, 0, 0), 0);
                std::vector<std::string> keys;
                for (int i = 0; i < before; i++) {
                    keys.push_back(key(i));
                    ASSERT_EQ(quiven_hashmap_put(t.e(), &map, keys[i].data(), keys[i].size(), P(i + 1),
                                                 QUIVEN_HASHMAP_PUT_COPY),
                              0);
                }
                const std::string k = "the new one";
                const char *bytes = k.data();
                if (flags == QUIVEN_HASHMAP_PUT_ADOPT) {
                    auto *own = static_cast<char *>(quiven_mem_malloc(t.e(), k.size()));
                    memcpy(own, k.data(), k.size());
                    bytes = own;
                }
                t.take();
                t.limit(room);
                const int rc = quiven_hashmap_put(t.e(), &map, bytes, k.size(), P(99), flags);
                t.unlimit();
                if (rc == 0) {
                    EXPECT_EQ(quiven_hashmap_get(&map, k.data(), k.size()), P(99));
                    keys.push_back(k);
                    EXPECT_EQ(keys_of(&map), keys);
                    quiven_hashmap_deinit(t.mem(), &map);
                    break;
                }
                ASSERT_EQ(rc, -1);
                EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
                EXPECT_EQ(quiven_hashmap_get(&map, k.data(), k.size()), nullptr);
                EXPECT_EQ(keys_of(&map), keys);
                EXPECT_EQ(map.buckets, 16u);
                for (int i = 0; i < before; i++)
                    EXPECT_EQ(quiven_hashmap_get(&map, keys[i].data(), keys[i].size()), P(i + 1));
                const std::vector<std::string> said = t.take();
                ASSERT_FALSE(said.empty());
                EXPECT_EQ(said[0], "core.mem: memory limit exceeded");
                quiven_hashmap_deinit(t.mem(), &map);
                ASSERT_LT(room, 4096u);
            }
        }
    }
}

}  // namespace
