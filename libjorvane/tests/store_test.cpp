// Typed stores in memory: the operation table of every type, keys of both
// kinds, iteration with in-place replacement, and store keys.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/quiven_store.h"
#include "log_capture.h"

namespace {

// Spreads small numbers into distinct, 16-aligned pointer values that serve only as tokens and are
// never dereferenced here. P(5) is address 80, which walk() divides by 16 to show 5 again; P(0) is
// null and so looks the same as an absent value.
void *P(uintptr_t n) { return reinterpret_cast<void *>(n * 16); }

// The key is zeroed before the setter runs, so no field is left indeterminate whichever ones the
// setter writes.
quiven_store_key ikey(uint32_t n)
{
    quiven_store_key k{};
    quiven_store_key_set_int(&k, n);
    return k;
}

// The key points at the caller's characters instead of copying them, so they must outlive every
// use of the key. The length leaves out the terminating zero.
quiven_store_key skey(const char *s)
{
    quiven_store_key k{};
    quiven_store_key_set_str(&k, s, strlen(s));
    return k;
}

// Deleter for unique_ptr: freeing a store needs the memory handle as well, so the deleter carries
// it. The tests declare their TestEnv before the pointer, so the store is destroyed first, while
// the handle is still valid.
struct StoreFree {
    quiven_mem_handle *mem;
    void operator()(quiven_store *s) const { quiven_store_free(mem, s); }
};

// "key=value" per element, in iteration order; values are P(n), shown as n.
std::vector<std::string> walk(quiven_store *s)
{
    std::vector<std::string> out;
    quiven_store_iter it;
    s->iter_init(&it, s);
    while (it.has_next(&it)) {
        quiven_store_kv kv;
        it.next_kv(&it, &kv);
        // String keys carry an explicit length, so the text is built from data and len and does
        // not rely on a terminator. Any other key is printed as its number.
        std::string k = kv.key.flags == QUIVEN_STORE_KEY_STR ? std::string(kv.key.str.data, kv.key.str.len)
                                                             : std::to_string(kv.key.num);
        // The slot is the address of the stored value, hence the extra dereference; an empty
        // vector element holds null and prints as 0.
        out.push_back(k + "=" + std::to_string(reinterpret_cast<uintptr_t>(*kv.slot) / 16));
    }
    return out;
}

TEST(Store, TypesKindsAndOperationSlots)
{
    const struct {
        uint32_t type;
        uint16_t kind;
        // One character per operation, x for a set pointer and - for a null one. Only type 4 fills
        // the fourth and fifth places, replace and del, so a caller must check those two before
        // using them on another type.
        const char *slots;  // to_shm from_shm put replace del get count clear destroy iter_init
    } cases[] = {
        {0, 0x000, "----------"}, {1, 0x101, "x-x--xxxxx"}, {2, 0x102, "xxx--xxxxx"},
        {3, 0x083, "xxx--xxxxx"}, {4, 0x104, "xxxxxxxxxx"}, {5, 0x105, "xxx--xxxxx"},
        {9, 0x000, "----------"},
    };
    TestEnv t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        quiven_store *s = quiven_store_create(t.e(), c.type, 4);
        // Types 0 and 9 also yield a store, but with kind 0, no container and an empty operation
        // table. A non-null result alone therefore does not mean that the store can be used.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->container == nullptr, c.kind == 0);
        // The order here must match the columns of the slots strings above, since the two are
        // compared position by position.
        const void *slots[] = {(void *)s->to_shm, (void *)s->from_shm, (void *)s->put,
                               (void *)s->replace, (void *)s->del, (void *)s->get,
                               (void *)s->count, (void *)s->clear, (void *)s->destroy,
                               (void *)s->iter_init};
        std::string have;
        for (const void *p : slots)
            have += p != nullptr ? 'x' : '-';
        EXPECT_EQ(have, c.slots);
        EXPECT_EQ(quiven_store_str_keyed(s), c.type == 3);
        quiven_store_free(t.mem(), s);
    }
    // Freeing a null store is allowed and does nothing that the test has to undo.
    quiven_store_free(t.mem(), nullptr);
}

TEST(Store, IntegerKeyedStores)
{
    TestEnv t;
    for (uint32_t type : {1u, 4u, 5u}) {
        SCOPED_TRACE(type);
        std::unique_ptr<quiven_store, StoreFree> s(quiven_store_create(t.e(), type, 8), {t.mem()});
        ASSERT_NE(s, nullptr);
        // The keys are deliberately out of numeric order, so that index order (1, 5, 7) and
        // insertion order (5, 1, 7) give different walks.
        for (uint32_t k : {5u, 1u, 7u}) {
            const quiven_store_key key = ikey(k);
            ASSERT_EQ(s->put(t.e(), s.get(), &key, P(k), 0), 0);
        }
        const quiven_store_key five = ikey(5), two = ikey(2), str = skey("5");
        EXPECT_EQ(s->get(s.get(), &five), P(5));
        EXPECT_EQ(s->get(s.get(), &two), nullptr);
        EXPECT_EQ(s->get(s.get(), &str), nullptr);  // a key of the other kind finds nothing
        EXPECT_EQ(s->put(t.e(), s.get(), &str, P(9), 0), -1);
        // vectors count up to the highest index, maps count keys
        EXPECT_EQ(s->count(s.get()), type == 1 ? 8u : 3u);
        const std::vector<std::string> want =
            type == 1 ? std::vector<std::string>{"0=0", "1=1", "2=0", "3=0", "4=0", "5=5", "6=0", "7=7"}
                      : std::vector<std::string>{"5=5", "1=1", "7=7"};  // insertion order
        EXPECT_EQ(walk(s.get()), want);

        // the slot of next_kv replaces the value in place
        quiven_store_iter it;
        // The loop below does not ask has_next, so it relies on key 5 being present. The vector
        // passes indexes 0 to 4 first, while the maps deliver 5 at the first step.
        s->iter_init(&it, s.get());
        quiven_store_kv kv;
        do
            it.next_kv(&it, &kv);
        while (kv.key.num != 5);
        *kv.slot = P(50);
        EXPECT_EQ(s->get(s.get(), &five), P(50));

        // Clearing empties the store but keeps it alive: count and get still work afterwards, and
        // the record itself is freed by the unique_ptr.
        s->clear(t.mem(), s.get());
        EXPECT_EQ(s->count(s.get()), 0u);
        EXPECT_EQ(s->get(s.get(), &five), nullptr);
    }
}

TEST(Store, DirectMapReplaceAndDelete)
{
    TestEnv t;
    std::unique_ptr<quiven_store, StoreFree> s(quiven_store_create(t.e(), 4, 8), {t.mem()});
    ASSERT_NE(s, nullptr);
    for (uint32_t k : {5u, 1u, 7u}) {
        const quiven_store_key key = ikey(k);
        ASSERT_EQ(s->put(t.e(), s.get(), &key, P(k), 0), 0);
    }
    // With capacity 8 the valid indexes are 0 to 7. So 8 is out of range, whereas 2 is in range
    // but unset, which tells the two kinds of refusal apart.
    const quiven_store_key one = ikey(1), two = ikey(2), eight = ikey(8);
    EXPECT_EQ(s->put(t.e(), s.get(), &eight, P(8), 0), -1);  // outside the capacity
    // Unlike put, replace never inserts: a key that is not there gives -1, and the final walk
    // shows no entry for 2.
    EXPECT_EQ(s->replace(s.get(), &two, P(2)), -1);
    EXPECT_EQ(s->replace(s.get(), &one, P(11)), 0);
    EXPECT_EQ(s->del(s.get(), &two), -1);
    EXPECT_EQ(s->del(s.get(), &one), 0);
    // Deleting from the middle keeps the insertion order of the remaining entries.
    EXPECT_EQ(walk(s.get()), (std::vector<std::string>{"5=5", "7=7"}));
}

TEST(Store, StubIgnoresItsKey)
{
    TestEnv t;
    std::unique_ptr<quiven_store, StoreFree> s(quiven_store_create(t.e(), 2, 0), {t.mem()});
    ASSERT_NE(s, nullptr);
    // One string key and one zeroed key reach the same value, because this type holds a single
    // value whatever the key. Iteration reports that value under integer key 0.
    const quiven_store_key any = skey("whatever"), none{};
    EXPECT_EQ(s->count(s.get()), 0u);
    EXPECT_TRUE(walk(s.get()).empty());
    ASSERT_EQ(s->put(t.e(), s.get(), &any, P(3), 0), 0);
    EXPECT_EQ(s->count(s.get()), 1u);
    EXPECT_EQ(s->get(s.get(), &none), P(3));
    EXPECT_EQ(walk(s.get()), std::vector<std::string>{"0=3"});
    s->clear(t.mem(), s.get());
    EXPECT_EQ(s->count(s.get()), 0u);
    EXPECT_EQ(s->get(s.get(), &any), nullptr);
}

TEST(Store, HashMapStoreKeysAndPutFlags)
{
    TestEnv t;
    std::unique_ptr<quiven_store, StoreFree> s(quiven_store_create(t.e(), 3, 2), {t.mem()});
    ASSERT_NE(s, nullptr);
    // A writable array rather than a literal, so that the bytes can be changed after the put to
    // prove that the store has its own copy.
    char buf[] = "copied";
    quiven_store_key k = skey(buf);
    // copy; bit 2 (refuse an existing key) is not passed on: a second put replaces
    ASSERT_EQ(s->put(t.e(), s.get(), &k, P(1), QUIVEN_HASHMAP_PUT_COPY | QUIVEN_HASHMAP_PUT_UNIQUE), 0);
    // This put does not ask for a copy, yet the entry keeps the key bytes copied by the first one;
    // only the value changes. Overwriting buf afterwards therefore leaves "copied" findable.
    ASSERT_EQ(s->put(t.e(), s.get(), &k, P(2), QUIVEN_HASHMAP_PUT_UNIQUE), 0);
    buf[0] = 'X';
    const quiven_store_key copied = skey("copied"), lent = skey("lent"), num = ikey(1);
    EXPECT_EQ(s->get(s.get(), &copied), P(2));
    ASSERT_EQ(s->put(t.e(), s.get(), &lent, P(3), 0), 0);
    EXPECT_EQ(s->put(t.e(), s.get(), &num, P(4), 0), -1);
    EXPECT_EQ(s->get(s.get(), &num), nullptr);
    EXPECT_EQ(s->count(s.get()), 2u);
    EXPECT_EQ(walk(s.get()), (std::vector<std::string>{"copied=2", "lent=3"}));

    // next_kv: borrowed views of the map's own bytes
    quiven_store_iter it;
    s->iter_init(&it, s.get());
    quiven_store_kv kv;
    it.next_kv(&it, &kv);
    EXPECT_EQ(kv.key.flags, QUIVEN_STORE_KEY_STR);
    // Without the owned flag the caller must not free these bytes; they belong to the entry, as
    // the pointer comparison below confirms.
    EXPECT_EQ(kv.key.str.flags, 0);
    EXPECT_EQ(kv.key.str.data, quiven_hashmap_entry_at(static_cast<quiven_hashmap *>(s->container), 0)->key.data);
}

// A look-up that keeps the key's hash for the put after a miss: every type,
// string and integer keys, repeats, and a hash map that grows on the way
// (capacity 2).  The put gets a copy of the looked-up bytes, as the entry
// stores give it.  Both stores must answer and hold the same.
TEST(Store, ProbedGetAndPutAnswerAsPlainOnes)
{
    TestEnv t;
    std::vector<std::string> words;
    // Each word is i % 9 repeated letters followed by i / 3: i = 1 gives "b0" and i = 10 gives
    // "a3". Lengths vary and the words share many prefixes and endings.
    for (int i = 0; i < 40; i++)
        words.push_back(std::string(size_t(i % 9), char('a' + i % 5)) + std::to_string(i / 3));
    words.push_back("");
    for (int i = 0; i < 40; i += 7)
        words.push_back(words[size_t(i)]);  // already there
    for (uint32_t type : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(type);
        std::unique_ptr<quiven_store, StoreFree> probed(quiven_store_create(t.e(), type, 2), {t.mem()}),
            plain(quiven_store_create(t.e(), type, 2), {t.mem()});
        ASSERT_NE(probed, nullptr);
        ASSERT_NE(plain, nullptr);
        const bool by_str = quiven_store_str_keyed(plain.get());
        auto key_of = [&](const std::string &w) {
            // Integer keys are the word length plus the last character modulo 3, so different
            // words can collide: "b0" and "a3" both become 2. Most keys also exceed the capacity
            // of 2, so puts may be refused, and the test compares the two results instead of
            // expecting 0.
            return by_str ? skey(w.c_str()) : ikey(uint32_t(w.size()) + (w.empty() ? 0u : uint32_t(w.back()) % 3));
        };
        for (size_t i = 0; i < words.size(); i++) {
            SCOPED_TRACE(words[i]);
            const quiven_store_key k = key_of(words[i]);
            quiven_store_probe probe;
            // The probe belongs to this key and this state of the store; it is used for the put
            // that directly follows, with no other change to the probed store in between.
            void *got = quiven_store_get_probe(probed.get(), &k, &probe);
            EXPECT_EQ(got, plain->get(plain.get(), &k));
            // A null result stands for a miss, so the stored values start at P(1): P(0) would be
            // null and a hit on it would be taken for a miss.
            if (got != nullptr)
                continue;
            // The second key has equal bytes at another address, so the probe must not depend on
            // the looked-up pointer. This string dies at the end of the pass, which is why the put
            // asks for a copy.
            const std::string copy = words[i];
            const quiven_store_key again = key_of(copy);
            EXPECT_EQ(quiven_store_put_probed(t.e(), probed.get(), &again, P(i + 1), QUIVEN_HASHMAP_PUT_COPY,
                                              &probe),
                      plain->put(t.e(), plain.get(), &again, P(i + 1), QUIVEN_HASHMAP_PUT_COPY));
        }
        EXPECT_EQ(walk(probed.get()), walk(plain.get()));
        // Looks everything up again once all puts are done, so entries placed by a probed put must
        // still be found after the map has grown.
        for (const std::string &w : words) {
            const quiven_store_key k = key_of(w);
            EXPECT_EQ(probed->get(probed.get(), &k), plain->get(plain.get(), &k)) << w;
        }
    }
}

TEST(Store, KeyCopyAndFree)
{
    TestEnv t;
    char bytes[] = "abc";
    const quiven_store_key src = skey(bytes);

    // Starts as an integer key to show that copying also switches the kind of the destination.
    quiven_store_key copy = ikey(7);
    ASSERT_EQ(quiven_store_key_copy(t.e(), &src, &copy, QUIVEN_STORE_KEY_COPY), 0);
    EXPECT_EQ(copy.flags, QUIVEN_STORE_KEY_STR);
    EXPECT_EQ(copy.str.flags, QUIVEN_XSTR_OWNED);
    EXPECT_NE(copy.str.data, bytes);
    EXPECT_EQ(std::string(copy.str.data, copy.str.len), "abc");
    EXPECT_GT(t.checker.allocated, 0u);
    quiven_store_key_free(t.mem(), &copy);
    EXPECT_EQ(t.checker.allocated, 0u);

    quiven_store_key borrowed{};
    ASSERT_EQ(quiven_store_key_copy(t.e(), &src, &borrowed, 0), 0);
    EXPECT_EQ(borrowed.str.data, bytes);
    EXPECT_EQ(borrowed.str.flags, 0);
    quiven_store_key_free(t.mem(), &borrowed);  // frees nothing

    // Adopting hands this block to the taker, so it must come from the same memory handle that
    // later frees the key. The giver still points at it and must not be freed as well.
    auto *own = static_cast<char *>(quiven_mem_malloc(t.e(), 3));
    memcpy(own, "xyz", 3);
    quiven_store_key giver{};
    quiven_store_key_set_str(&giver, own, 3);
    quiven_store_key taker{};
    ASSERT_EQ(quiven_store_key_copy(t.e(), &giver, &taker, QUIVEN_STORE_KEY_ADOPT), 0);
    EXPECT_EQ(taker.str.data, own);
    EXPECT_EQ(taker.str.flags, QUIVEN_XSTR_OWNED);
    quiven_store_key_free(t.mem(), &taker);  // the env's leak check sees it gone

    const quiven_store_key n = ikey(42);
    quiven_store_key target = skey("keep");
    ASSERT_EQ(quiven_store_key_copy(t.e(), &n, &target, QUIVEN_STORE_KEY_COPY), 0);
    EXPECT_EQ(target.flags, QUIVEN_STORE_KEY_INT);
    EXPECT_EQ(target.num, 42u);

    // Copying a key that has been reset succeeds but leaves the destination as it was, so 5
    // survives.
    quiven_store_key none{}, kept = ikey(5);
    quiven_store_key_reset(&none);
    ASSERT_EQ(quiven_store_key_copy(t.e(), &none, &kept, QUIVEN_STORE_KEY_COPY), 0);
    EXPECT_EQ(kept.flags, QUIVEN_STORE_KEY_INT);
    EXPECT_EQ(kept.num, 5u);

    // With no room left the copy of the bytes fails and returns -1. The destination was already
    // freed above, so nothing is lost by reusing it.
    t.limit(0);
    EXPECT_EQ(quiven_store_key_copy(t.e(), &src, &copy, QUIVEN_STORE_KEY_COPY), -1);
    t.unlimit();
}

// A store whose container (or record) cannot be allocated is none, and
// nothing stays allocated.
TEST(Store, CreationFailuresLeaveNothing)
{
    for (uint32_t type = 1; type <= 5; type++) {
        // Raises the room by 8 on each pass until creation succeeds, so that every allocation it
        // makes gets its turn to fail. Each pass has a fresh environment, which keeps logs and
        // allocations apart.
        for (uint64_t room = 0;; room += 8) {
            SCOPED_TRACE(std::to_string(type) + " room " + std::to_string(room));
            LoggedEnv t;
            t.limit(room);
            quiven_store *s = quiven_store_create(t.e(), type, 4);
            // The limit covers creation only and is lifted before anything else runs.
            t.unlimit();
            if (s != nullptr) {
                quiven_store_free(t.mem(), s);
                break;
            }
            const std::vector<std::string> said = t.take();
            ASSERT_GE(said.size(), 2u);
            if (room == 0) {
                EXPECT_EQ(said[1], "core.store: memory allocation error");
            }
            // Ends the test if creation still fails with 1024 bytes of room; otherwise a store
            // that can never be created would loop forever.
            ASSERT_LT(room, 1024u);
        }
    }
}

}  // namespace
