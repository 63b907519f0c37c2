// Container heap forms and stores in heaps: a sample of every container
// kind written into the testing heap (which moves on every growth) and into
// a file-backed shared map, read in place by a forked process that maps the
// sealed file read-only and hashes with the writer's key; the exact byte
// layouts; writers refused by a read-only map or a full heap; and damaged
// heaps (every word overwritten, every truncation) refused, not followed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/quiven_buffer.h"
#include "core/quiven_store.h"
#include "log_capture.h"
#include "misc/quiven_utils.h"
#include "quiven.h"
#include "shm/jorvane_shm_map.h"

namespace {

// ---- heaps for the tests ----------------------------------------------------------

// A logger that enables nothing, for the calls whose messages a test does
// not look at (functions that log need one).
jlog *quiet()
{
    // Created at the first call and then shared. It is not released, so it can be used at any
    // point, including in the forked child.
    static jlog *log = jlog_create();
    return log;
}

// A heap over a buffer of fixed room whose extend refuses any need past it
// with ENOSPC: every writer can be made to fail at every reservation.
struct BoundedHeap {
    // Has to stay the first member: extend receives only the quiven_heap pointer and casts it back
    // to the whole struct.
    quiven_heap heap;
    std::vector<char> buf;

    // The base points into buf, which is not resized afterwards. The object must not be copied,
    // since the copy's base would still point into the first object's buffer.
    explicit BoundedHeap(uint64_t room) : buf(room)
    {
        quiven_heap_init(&heap);
        heap.base = buf.data();
        heap.extend = [](quiven_heap *h, uint64_t need, jlog *) {
            auto *b = reinterpret_cast<BoundedHeap *>(h);
            // The size grows only as far as it is asked to, and a need equal to the room still
            // succeeds. A nonzero return is the error number that the writers leave in errno.
            if (need > b->buf.size())
                return ENOSPC;
            h->size = need;
            return 0;
        };
    }
};

// A read-only view of exactly these bytes, so that the sanitizer sees any
// read past them.
struct ViewHeap {
    quiven_heap heap;
    std::vector<char> bytes;

    explicit ViewHeap(std::vector<char> b) : bytes(std::move(b))
    {
        quiven_heap_init(&heap);
        heap.base = bytes.data();
        // With size and used both at the end there is no spare room, so a reservation has to go
        // through extend, which refuses it.
        heap.size = heap.used = bytes.size();
        heap.extend = [](quiven_heap *, uint64_t, jlog *) { return EROFS; };
    }
};

std::vector<char> bytes_of(const quiven_heap *h) { return std::vector<char>(h->base, h->base + h->used); }

// Turns an address back into an offset, the form in which heap references are stored. The address
// must lie in this heap and must not be null.
int64_t off_of(const quiven_heap *heap, const char *p) { return p - heap->base; }

// The heap string at a value address, or "<refused>".
std::string text_at(const quiven_heap *heap, const char *p)
{
    if (p == nullptr)
        return "<none>";
    uint64_t len;
    const char *s = quiven_heap_str_at(heap, off_of(heap, p), &len);
    return s == nullptr ? "<refused>" : std::string(s, len);
}

// ---- the sample -------------------------------------------------------------------------
//
// root (offset 0, 48 bytes, as a heap header): word 24 the writer's hash
// key, word 32 the payload of the index, a plain hash map from store name
// to the store's header offset (written with quiven_utils_shm_offset_write).
// Values are texts, written as heap strings by write_text.

int write_text(int64_t slot, void *value, quiven_heap *heap, void *)
{
    // Containers also call this for slots that hold nothing, and those have to be marked as none
    // explicitly.
    if (value == nullptr)
        return quiven_heap_store<int64_t>(heap, slot, QUIVEN_HEAP_NONE) ? 0 : -1;
    const auto *s = static_cast<const std::string *>(value);
    // Writing the string may grow the heap and move it. The slot is therefore passed as an offset
    // and stored to only afterwards; an address taken before this call could be stale.
    const int64_t off = quiven_str_to_shm(heap, s->data(), s->size(), quiet());
    return off >= 0 && quiven_heap_store<int64_t>(heap, slot, off) ? 0 : -1;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;  // key, text

// Drives both sides: Sample builds its stores from these entries, and check_sample compares what
// it reads from a heap with them.
struct Expect {
    const char *name;
    // The store type number, used as an argument for creating the store and as the index into
    // quiven_store_shm_ops.
    uint32_t type;
    Pairs pairs;             // in iteration order (hash maps: sorted)
    // Keys for which a lookup has to give null.
    std::vector<std::string> absent;
};

std::string hkey(int i) { return "name-" + std::to_string(i); }

const std::vector<Expect> &expected()
{
    static const std::vector<Expect> e = [] {
        std::vector<Expect> v;
        // Index 2 is not put at all, so the vector has a hole: its length is 4 although only three
        // slots hold a value.
        v.push_back({"vector", 1, {{"0", "v0"}, {"1", "v1"}, {"2", "<none>"}, {"3", "v3"}}, {"4", "9", "100"}});
        v.push_back({"stub", 2, {{"0", "only"}}, {}});
        v.push_back({"stub-empty", 2, {}, {"0"}});
        Pairs h;
        for (int i = 0; i < 40; i++)
            h.push_back({hkey(i), "value-" + std::to_string(i)});
        // The empty key and the seven-byte key with a NUL inside show that keys go by length.
        // "nul" and the eight-byte variant are listed as absent, and a comparison that stopped at
        // the NUL would find them.
        h.push_back({"", "empty key"});
        h.push_back({std::string("nul\0key", 7), "nul"});
        std::sort(h.begin(), h.end());
        v.push_back({"hash", 3, h, {"name-40", "nul", "name-", std::string("nul\0key\0", 8)}});
        v.push_back({"hash-empty", 3, {}, {"", "x"}});
        // A direct map iterates in insertion order, so the pairs stand as 3, 1, 6. The absent keys
        // 8 and 99 lie beyond its capacity of 8, while 0, 2 and 7 are unused slots within it.
        v.push_back({"direct", 4, {{"3", "d3"}, {"1", "d1"}, {"6", "d6"}}, {"0", "2", "7", "8", "99"}});
        // The largest 32-bit key has its neighbour below among the absent ones, so a search that
        // goes wrong at the upper end of the key range would show.
        v.push_back({"array", 5,
                     {{"0", "a0"}, {"10", "a10"}, {"20", "a20"}, {"30", "a30"}, {"4294967295", "amax"}},
                     {"5", "15", "31", "4294967294"}});
        v.push_back({"array-empty", 5, {}, {"0"}});
        return v;
    }();
    return e;
}

// The hash map takes the text as its key, while the other types take the number it spells, cut to
// 32 bits.
quiven_store_key key_for(uint32_t type, const std::string &k)
{
    quiven_store_key key{};
    if (type == QUIVEN_STORE_HASHMAP)
        quiven_store_key_set_str(&key, k.data(), k.size());
    else
        quiven_store_key_set_int(&key, uint32_t(std::stoul(k)));
    return key;
}

// The in-memory sample: stores built from the expectations (the values
// are the texts of `texts`, which outlive the stores).
struct Sample {
    // The destructor's body frees the stores through this environment, which works because members
    // are destroyed only after the body has run.
    TestEnv t;
    std::map<std::string, quiven_store *> stores;
    // The stores hold the addresses of these strings. Each string has an allocation of its own so
    // that its address stays the same when the vector grows.
    std::vector<std::unique_ptr<std::string>> texts;

    Sample()
    {
        for (const Expect &e : expected()) {
            // Only the direct map is given a capacity. Eight slots cover its keys up to 6 and
            // leave 7 as an unused one.
            quiven_store *s = quiven_store_create(t.e(), e.type, e.type == 4 ? 8 : 0);
            EXPECT_NE(s, nullptr);
            // insertion order: the direct map's is fixed, the others' does
            // not show in the heap
            for (const auto &[k, v] : e.pairs) {
                if (v == "<none>")
                    continue;
                texts.push_back(std::make_unique<std::string>(v));
                const quiven_store_key key = key_for(e.type, k);
                EXPECT_EQ(s->put(t.e(), s, &key, texts.back().get(), QUIVEN_HASHMAP_PUT_COPY), 0);
            }
            stores[e.name] = s;
        }
    }
    ~Sample()
    {
        for (auto &[n, s] : stores)
            quiven_store_free(t.mem(), s);
    }

    // The direct map's insertion order must be 3, 1, 6: the expectation
    // lists it so.

    // Writes the sample; false at the first failure.
    bool write(quiven_heap *heap, jlog *log)
    {
        // The root has to land at offset 0, so the heap must be empty when the sample is written.
        if (quiven_heap_reserve(heap, 48, log) != 0)
            return false;
        // A reader in another process needs this key to find the right bucket; its own key would
        // lead it elsewhere.
        quiven_heap_store<uint64_t>(heap, 24, quiven_hash_key_get());
        quiven_hashmap index;
        if (quiven_hashmap_init(t.e(), &index, 0) != 0)
            return false;
        bool ok = true;
        for (const Expect &e : expected()) {
            // Offset 0 belongs to the root, so a valid store header is greater than 0. The
            // header's offset is stored in the index as if it were a pointer and is not
            // dereferenced there.
            const int64_t header = stores[e.name]->to_shm(stores[e.name], heap, write_text, nullptr, log);
            ok = ok && header > 0 &&
                 quiven_hashmap_put(t.e(), &index, e.name, strlen(e.name),
                                    reinterpret_cast<void *>(intptr_t{header}), 0) == 0;
        }
        // The index goes last because it holds the offsets of the headers written before it. It
        // therefore occupies the end of the heap, which is why losing even the last byte damages
        // something that readers need.
        const int64_t payload =
            ok ? quiven_hashmap_to_shm(&index, heap, quiven_utils_shm_offset_write, nullptr, log) : -1;
        // Runs whether or not the writes succeeded, so a failed write does not leak the in-memory
        // index.
        quiven_hashmap_deinit(t.mem(), &index);
        return payload > 0 && quiven_heap_store<int64_t>(heap, 32, payload);
    }
};

// The converter of the merges: the stored value's address itself.
void *take_stored(void *, const quiven_heap *, const char *stored, void *)
{
    // The merged store then holds addresses inside the heap and is usable only as long as that
    // heap stays where it is.
    return const_cast<char *>(stored);
}

// The reverse of key_for, so that keys met during iteration can be compared with the expectations'
// texts.
std::string key_text(uint32_t type, const quiven_store_key &k)
{
    return type == QUIVEN_STORE_HASHMAP ? std::string(k.str.data, k.str.len) : std::to_string(k.num);
}

// Reads every value of the sample in place, then merges every store into
// a fresh one.  "" when all is as written, else the first difference or
// refusal.
std::string check_sample(const quiven_heap *heap, const quiven_env *env)
{
    uint64_t hash_key;
    int64_t index;
    // These loads check their range, so a heap too short to hold the root is refused here.
    if (!quiven_heap_load(heap, 24, &hash_key) || !quiven_heap_load(heap, 32, &index))
        return "refused root";
    for (const Expect &e : expected()) {
        const std::string where = std::string(e.name) + ": ";
        // Uses the key read from the root, not the one of the running process.
        const char *h = quiven_hashmap_shm_get(heap, index, hash_key, e.name, strlen(e.name));
        if (h == nullptr)
            return where + "not in the index";
        const int64_t header = off_of(heap, h);
        if (quiven_store_shm_type(heap, header) != e.type)
            return where + "wrong type";
        const quiven_store_shm_row &row = quiven_store_shm_ops[e.type];
        uint32_t present = 0;
        for (const auto &[k, v] : e.pairs) {
            present += v != "<none>";
            const quiven_store_key key = key_for(e.type, k);
            if (text_at(heap, row.get(heap, header, &key)) != v)
                return where + "wrong value of " + k;
        }
        for (const std::string &k : e.absent) {
            const quiven_store_key key = key_for(e.type, k);
            if (row.get(heap, header, &key) != nullptr)
                return where + "found absent " + k;
        }
        // A vector's length includes its empty slots, 4 for the sample with three values. The
        // other types count only what is set.
        const uint32_t want_len = e.type == 1 ? uint32_t(e.pairs.size()) : present;
        if (row.len(heap, header) != want_len || quiven_store_shm_len(heap, header) != want_len)
            return where + "wrong len";

        // A null iter_init marks a type that can't be iterated.
        if (row.iter_init != nullptr) {
            Pairs seen;
            quiven_shm_iter it;
            for (row.iter_init(&it, header, heap); it.slot != nullptr; row.iter_next(&it, header, heap)) {
                quiven_store_key k{};
                if (row.iter_key(&it, &k, header, heap) != 0)
                    return where + "refused key";
                seen.push_back({key_text(e.type, k), text_at(heap, quiven_shm_iter_value(heap, &it))});
                // A damaged heap could make the iteration go round for ever. Stopping at one
                // element too many bounds it, and the surplus element already makes the comparison
                // below fail.
                if (seen.size() > e.pairs.size())
                    break;
            }
            // The order within a hash map depends on its buckets, and so on the random key, so it
            // is sorted like the expectation. The other types have to come out in exactly the
            // listed order.
            if (e.type == QUIVEN_STORE_HASHMAP)
                std::sort(seen.begin(), seen.end());
            if (seen != e.pairs)
                return where + "wrong iteration";
        }

        if (e.type == QUIVEN_STORE_VECTOR)
            continue;  // no from_shm
        quiven_store *fresh = quiven_store_create(env, e.type, e.type == 4 ? 8 : 0);
        const int rc = fresh->from_shm(env, heap, fresh, header, take_stored, nullptr);
        std::string why;
        if (rc != 0) {
            why = where + "merge refused";
        } else if (fresh->count(fresh) != present) {
            // The target starts empty, so after the merge it has to hold just the values that are
            // set.
            why = where + "wrong merged count";
        } else {
            for (const auto &[k, v] : e.pairs) {
                const quiven_store_key key = key_for(e.type, k);
                if (text_at(heap, static_cast<const char *>(fresh->get(fresh, &key))) != v)
                    why = where + "wrong merged value of " + k;
            }
        }
        // The store is freed before the verdict is returned. Damaged heaps make many merges fail,
        // and each of those would otherwise leak a store.
        quiven_store_free(env->mem, fresh);
        if (!why.empty())
            return why;
    }

    // a key held in a buffer chain, in pieces
    quiven_buf_chain chain;
    quiven_buf_chain_init(&chain);
    // The loop above has already found "hash" in the index, so this result can't be null here.
    const char *h = quiven_hashmap_shm_get(heap, index, hash_key, "hash", 4);
    const int64_t payload = quiven_store_shm_payload(heap, off_of(heap, h));
    std::string why;
    // The pieces join to "name-17". The empty one in between must change neither the hash nor the
    // comparison.
    for (const char *piece : {"na", "", "me-1", "7"})
        if (quiven_buf_chain_insert(env, &chain, piece, strlen(piece), 0) != 0)
            why = "no memory";
    if (why.empty() && text_at(heap, quiven_hashmap_shm_get_parts(heap, payload, hash_key, &chain)) != "value-17")
        why = "hash: wrong value by parts";
    quiven_buf_chain_deinit(env->mem, &chain);
    return why;
}

class StoreShm : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(quiven_utils_data_random_bytes_init(), 0);
        // Layouts depend on this key, as it decides the bucket of each hash map key. The forked
        // child repeats this pair of calls to get a different one.
        ASSERT_EQ(quiven_hash_key_gen(nullptr), 0);
        // An array and not a pointer to the literal, because mkdtemp replaces the X characters in
        // place.
        char tmpl[] = "/tmp/store_shm_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
};

struct HeapUnref {
    // Lets a unique_ptr own a heap reference; a test that stops at a failed assertion still drops
    // it.
    void operator()(quiven_heap *h) const { quiven_heap_unref(h, nullptr); }
};
using HeapPtr = std::unique_ptr<quiven_heap, HeapUnref>;
// A map is owned through the heap embedded in it. The null case is handled apart because there is
// no member to point at when opening failed.
HeapPtr map_ptr(jorvane_shm_map *m) { return HeapPtr(m != nullptr ? &m->heap : nullptr); }

// ---- the sample everywhere ------------------------------------------------------------

TEST_F(StoreShm, EveryKindIsReadInPlaceByAnotherProcessWithTheWritersKey)
{
    Sample sample;
    HeapPtr testing(quiven_heap_create(QUIVEN_HEAP_F_TESTING, quiet()));
    const std::string p = path("sample");
    HeapPtr shared = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 0, quiet()));
    ASSERT_TRUE(testing && shared);
    ASSERT_TRUE(sample.write(testing.get(), quiet()));
    ASSERT_TRUE(sample.write(shared.get(), quiet()));
    auto *t = reinterpret_cast<quiven_heap_testing *>(testing.get());
    EXPECT_GT(testing->base - t->real, 8 * 100);  // it moved on every growth
    ASSERT_EQ(testing->used, shared->used);
    // The two heaps lie at different addresses and grew differently, so equal bytes mean that
    // nothing written depends on an address. It also needs the same hash key and the same order of
    // reservations for both.
    EXPECT_EQ(memcmp(testing->base, shared->base, shared->used), 0);
    EXPECT_EQ(check_sample(testing.get(), sample.t.e()), "");
    ASSERT_EQ(quiven_heap_seal(shared.get(), quiet()), 0);

    // Kept in a variable because the child generates a new key before it needs the writer's.
    const uint64_t writer_key = quiven_hash_key_get();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, so it runs neither the rest of the test program
    // nor the parent's destructors. Its code tells what failed: 10 the key, 11 the map, 12 the
    // sample, 13 an own key that missed nothing.
    if (pid == 0) {
        // a key of this process's own, unlike the writer's
        if (quiven_utils_data_random_bytes_init() != 0 || quiven_hash_key_gen(nullptr) != 0 ||
            quiven_hash_key_get() == writer_key)
            _exit(10);
        jorvane_shm_map *ro = jorvane_shm_open_map_ro(p.c_str(), quiet());
        if (ro == nullptr)
            _exit(11);
        int code = 0;
        {
            // The scope ends before the map is dropped and before _exit, which would not run the
            // environment's destructor.
            TestEnv env;
            const std::string why = check_sample(&ro->heap, env.e());
            if (!why.empty()) {
                // A failed expectation in the child would not reach the parent's results, so the
                // reason is printed and only the code is passed on.
                fprintf(stderr, "child: %s\n", why.c_str());
                code = 12;
            }
            // the own key would miss keys of the writer's hash map
            const quiven_heap *h = &ro->heap;
            int64_t index;
            quiven_heap_load(h, 32, &index);
            const int64_t hash = quiven_store_shm_payload(
                h, off_of(h, quiven_hashmap_shm_get(h, index, writer_key, "hash", 4)));
            // One miss among the 40 keys is enough. With a different hash key some names can still
            // fall into their old bucket by chance, so a full count of misses can't be expected.
            int missed = 0;
            for (int i = 0; i < 40; i++)
                missed += quiven_hashmap_shm_get(h, hash, quiven_hash_key_get(), hkey(i).data(),
                                                 hkey(i).size()) == nullptr;
            if (code == 0 && missed == 0)
                code = 13;
        }
        quiven_heap_unref(&ro->heap, nullptr);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, for instance by a bad read in the map, fails here, before its
    // exit status is looked at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- exact layouts ------------------------------------------------------------------------

std::vector<char> le(std::initializer_list<std::pair<int, int64_t>> words)
{
    // Each pair is a size in bytes and a value, written with the lowest byte first: {4, 10} gives
    // 0a 00 00 00. {8, -1} gives eight ff bytes, the mark of an empty slot, and {7, 0} spells out
    // seven bytes of padding.
    std::vector<char> out;
    for (const auto &[size, v] : words)
        for (int i = 0; i < size; i++)
            out.push_back(char(uint64_t(v) >> (8 * i)));
    return out;
}

std::vector<char> at(const quiven_heap *h, int64_t off, uint64_t n)
{
    // Copies the bytes, so the result stays valid when a later write moves the heap. It does no
    // range check of its own.
    return std::vector<char>(h->base + off, h->base + off + n);
}

// quiven_utils_shm_offset_write stores a value pointer as an offset, so this lets a test choose
// the exact word that must show up in a slot. The result points at nothing and must not be
// dereferenced.
void *V(int64_t off) { return reinterpret_cast<void *>(intptr_t{off}); }

TEST(StoreShmLayout, ContainerPayloads)
{
    TestEnv t;
    HeapPtr heap(quiven_heap_create(QUIVEN_HEAP_F_TESTING, quiet()));
    ASSERT_NE(heap, nullptr);
    quiven_heap *h = heap.get();
    ASSERT_EQ(quiven_heap_reserve(h, 4, quiet()), 0);  // payloads start 8-aligned after it

    // direct map of capacity 8 holding 3 and 1, in that order
    quiven_directmap dm;
    ASSERT_EQ(quiven_directmap_init(t.e(), &dm, 8), 0);
    quiven_directmap_put(&dm, 3, V(0x300));
    quiven_directmap_put(&dm, 1, V(0x100));
    int64_t off = quiven_directmap_to_shm(&dm, h, quiven_utils_shm_offset_write, nullptr, quiet());
    EXPECT_EQ(off, 8);
    // Count 2 and capacity 8, then eight slots indexed by key, then the keys in insertion order: 4
    // + 4 + 8 * 8 + 2 * 4 = 80 bytes.
    EXPECT_EQ(at(h, off, 80), le({{4, 2}, {4, 8}, {8, -1}, {8, 0x100}, {8, -1}, {8, 0x300}, {8, -1},
                                  {8, -1}, {8, -1}, {8, -1}, {4, 3}, {4, 1}}));
    EXPECT_EQ(h->used, uint64_t(off) + 80);
    quiven_directmap_deinit(t.mem(), &dm);

    // array maps: empty is 8 bytes; three keys go out in key order, unpadded
    quiven_arraymap am;
    ASSERT_EQ(quiven_arraymap_init(t.e(), &am, 0), 0);
    off = quiven_arraymap_to_shm(&am, h, quiven_utils_shm_offset_write, nullptr, quiet());
    EXPECT_EQ(at(h, off, 8), le({{4, 0}, {4, 0}}));
    EXPECT_EQ(h->used, uint64_t(off) + 8);
    // Put out of order on purpose: the heap form has to list 10, 20, 30, which a reader can search
    // by order. Count and padding take 8 bytes, three values 24 and three keys 12, together 44.
    quiven_arraymap_put(t.e(), &am, 30, V(0x30));
    quiven_arraymap_put(t.e(), &am, 10, V(0x10));
    quiven_arraymap_put(t.e(), &am, 20, V(0x20));
    off = quiven_arraymap_to_shm(&am, h, quiven_utils_shm_offset_write, nullptr, quiet());
    EXPECT_EQ(at(h, off, 44),
              le({{4, 3}, {4, 0}, {8, 0x10}, {8, 0x20}, {8, 0x30}, {4, 10}, {4, 20}, {4, 30}}));
    EXPECT_EQ(h->used, uint64_t(off) + 44);
    quiven_arraymap_deinit(t.mem(), &am);

    // vector: every slot up to the capacity; those past len are none even
    // when they held something before a pop
    quiven_vector vec;
    ASSERT_EQ(quiven_vector_init(t.e(), &vec, 3), 0);
    quiven_vector_push(t.e(), &vec, V(0x8));
    quiven_vector_push(t.e(), &vec, V(0x18));
    quiven_vector_push(t.e(), &vec, V(0x28));
    // Takes 0x28 out again, so the length is 2 with a capacity of 3, and the third slot must be
    // written as none whatever memory still holds there.
    quiven_vector_pop(&vec);
    off = quiven_vector_to_shm(&vec, h, quiven_utils_shm_offset_write, nullptr, quiet());
    EXPECT_EQ(at(h, off, 32), le({{4, 3}, {4, 2}, {8, 0x8}, {8, 0x18}, {8, -1}}));
    // Without a value writer the shape stays the same, capacity and length included, but each slot
    // is none.
    off = quiven_vector_to_shm(&vec, h, nullptr, nullptr, quiet());
    EXPECT_EQ(at(h, off, 32), le({{4, 3}, {4, 2}, {8, -1}, {8, -1}, {8, -1}}));
    quiven_vector_deinit(t.mem(), &vec);

    // stubs, set and not
    quiven_stub *stub = quiven_stub_alloc(t.e());
    ASSERT_NE(stub, nullptr);
    off = quiven_stub_to_shm(stub, h, quiven_utils_shm_offset_write, nullptr, quiet());
    // One byte says whether the stub is set, seven bytes pad, and the value word follows at offset
    // 8.
    EXPECT_EQ(at(h, off, 16), le({{1, 0}, {7, 0}, {8, -1}}));
    quiven_stub_set(stub, V(0x40));
    off = quiven_stub_to_shm(stub, h, quiven_utils_shm_offset_write, nullptr, quiet());
    EXPECT_EQ(at(h, off, 16), le({{1, 1}, {7, 0}, {8, 0x40}}));
    quiven_stub_free(t.mem(), stub);

    // heap strings
    off = quiven_str_to_shm(h, "abc", 3, quiet());
    // A heap string is its 8-byte length, the bytes and a closing NUL that the length does not
    // count, so "abc" takes 12 bytes.
    EXPECT_EQ(at(h, off, 12), le({{8, 3}, {1, 'a'}, {1, 'b'}, {1, 'c'}, {1, 0}}));
    // A null source with a length of 2 still gets its room, filled with zeros: 8 + 2 + 1 = 11
    // bytes.
    off = quiven_str_to_shm(h, nullptr, 2, quiet());
    EXPECT_EQ(at(h, off, 11), le({{8, 2}, {1, 0}, {1, 0}, {1, 0}}));
}

// The hash map payload, its bucket blocks and key strings, placed in the
// order the writer reserves them.
TEST(StoreShmLayout, HashMapPayloadBlocksAndKeys)
{
    TestEnv t;
    HeapPtr heap(quiven_heap_create(QUIVEN_HEAP_F_TESTING, quiet()));
    quiven_heap *h = heap.get();
    quiven_hashmap map;
    ASSERT_EQ(quiven_hashmap_init_ext(t.e(), &map, 4, 0), 0);  // 4 buckets, threshold 3
    const char *keys[] = {"a", "bb"};
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(quiven_hashmap_put(t.e(), &map, keys[i], strlen(keys[i]), V(0x10 * (i + 1)), 0), 0);
    // The second pass writes the same map again behind the first copy, so it also checks a payload
    // that does not start at the beginning of the heap.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "with values" : "without a writer");
        const int64_t off =
            quiven_hashmap_to_shm(&map, h, pass == 0 ? quiven_utils_shm_offset_write : nullptr, nullptr, quiet());
        ASSERT_GE(off, 0);
        // The 16-byte head: buckets, entries, threshold and a zero word. Four 8-byte bucket words
        // follow, which puts the first block 48 bytes after the payload's start.
        std::vector<char> want = le({{4, 4}, {4, 2}, {4, 3}, {4, 0}});
        int64_t pos = off + 48;
        std::vector<std::vector<char>> after;  // blocks and key strings, in placement order
        // Walks the real table instead of assuming buckets, because the key is random and "a" and
        // "bb" may or may not share one. The expected bytes are built for whichever case occurs.
        for (uint32_t b = 0; b < 4; b++) {
            if (map.table[b] == nullptr) {
                auto w = le({{8, -1}});
                want.insert(want.end(), w.begin(), w.end());
                continue;
            }
            std::vector<const quiven_hashmap_entry *> chain;
            for (const quiven_hashmap_entry *e = map.table[b]; e != nullptr; e = e->next)
                chain.push_back(e);
            // Rounds up to a multiple of 8: 50 becomes 57 and, with the low three bits cleared,
            // 56.
            pos = (pos + 7) & ~int64_t{7};
            const int64_t block = pos;
            auto w = le({{8, block}});
            want.insert(want.end(), w.begin(), w.end());
            // A block is an 8-byte entry count and 16 bytes for each entry, the offsets of its key
            // and its value. The key strings come after the complete block, not between its
            // entries.
            pos += 8 + 16 * int64_t(chain.size());
            std::vector<char> blk = le({{8, int64_t(chain.size())}});
            for (const quiven_hashmap_entry *e : chain) {
                pos = (pos + 7) & ~int64_t{7};
                auto pair = le({{8, pos}, {8, pass == 0 ? reinterpret_cast<intptr_t>(e->value) : -1}});
                blk.insert(blk.end(), pair.begin(), pair.end());
                // Length word and NUL make 9 bytes besides the key itself. If both keys share a
                // block at 48, the strings start at 48 + 8 + 32 = 88; with "a" first, that one
                // ends at 98 and "bb" is placed at 104.
                pos += 9 + int64_t(e->key.len);
            }
            EXPECT_EQ(at(h, block, blk.size()), blk);
        }
        EXPECT_EQ(at(h, off, 48), want);
        // The last key string is not padded, so the heap ends right after its NUL.
        EXPECT_EQ(h->used, uint64_t(pos));

        for (int i = 0; i < 2; i++) {
            const char *v = quiven_hashmap_shm_get(h, off, quiven_hash_key_get(), keys[i], strlen(keys[i]));
            if (pass == 0) {
                // The lookup turns the stored offset into an address in the heap. The address is
                // only compared, as nothing was written there to be read as a value.
                EXPECT_EQ(v, h->base + 0x10 * (i + 1));
            } else {
                EXPECT_EQ(v, nullptr);  // the key is there, its value is none
            }
        }
    }
    quiven_hashmap_deinit(t.mem(), &map);
}

TEST(StoreShmLayout, StoreHeaders)
{
    TestEnv t;
    HeapPtr heap(quiven_heap_create(QUIVEN_HEAP_F_TESTING, quiet()));
    quiven_heap *h = heap.get();
    const struct {
        uint32_t type;
        // The second header byte: 1 for the hash map, which has string keys, and 2 for the four
        // other types.
        uint8_t kinds;
    } cases[] = {{1, 2}, {2, 2}, {3, 1}, {4, 2}, {5, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        quiven_store *s = quiven_store_create(t.e(), c.type, 2);
        ASSERT_NE(s, nullptr);
        // Without this odd byte the heap might happen to be aligned already, and the check that
        // the header starts at a multiple of 8 would prove nothing.
        const int64_t odd = quiven_heap_reserve(h, 1, quiet());  // leaves used unaligned
        ASSERT_EQ(odd + 1, int64_t(h->used));
        const int64_t header = s->to_shm(s, h, nullptr, nullptr, quiet());
        ASSERT_GT(header, 0);
        EXPECT_EQ(header % 8, 0);
        // Type, kinds and six zero bytes fill the first word and the payload's offset the second.
        // The payload follows directly, 16 bytes after the header's start.
        EXPECT_EQ(at(h, header, 16), le({{1, c.type}, {1, c.kinds}, {6, 0}, {8, header + 16}}));
        EXPECT_EQ(quiven_store_shm_type(h, header), c.type);
        EXPECT_EQ(quiven_store_shm_payload(h, header), header + 16);
        quiven_store_free(t.mem(), s);
    }
    // Type 0 stands for no store. The second offset lies within the heap, but only 8 of the 16
    // header bytes fit before its end.
    EXPECT_EQ(quiven_store_shm_type(h, -16), 0u);
    EXPECT_EQ(quiven_store_shm_type(h, int64_t(h->used) - 8), 0u);
    quiven_store_key k{};
    EXPECT_EQ(quiven_store_shm_get(h, int64_t(h->used), &k), nullptr);
    EXPECT_EQ(quiven_store_shm_len(h, -1), 0u);
}

// ---- refusals ---------------------------------------------------------------------------

TEST_F(StoreShm, ReadOnlyMapRefusesEveryWriter)
{
    const std::string p = path("ro");
    {
        HeapPtr w = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 4096, quiet()));
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(quiven_heap_reserve(w.get(), 64, quiet()), 0);
        ASSERT_EQ(quiven_heap_seal(w.get(), quiet()), 0);
    }
    Sample sample;
    LoggedEnv t;
    HeapPtr ro = map_ptr(jorvane_shm_open_map_ro(p.c_str(), t.env.log));
    ASSERT_NE(ro, nullptr);
    const struct {
        const char *store;
        const char *message;
    } cases[] = {
        {"vector", "core.store.vector: memory allocation error"},
        {"stub", "core.store.stub: memory allocation error"},
        {"hash", "core.store.hash: memory allocation error for map"},
        {"direct", "core.store.direct: memory allocation error"},
        {"array", "core.store.array: memory allocation error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store);
        quiven_store *s = sample.stores[c.store];
        // Cleared before each call, so that EROFS must come from this call and not from an earlier
        // one.
        errno = 0;
        EXPECT_EQ(s->to_shm(s, ro.get(), write_text, nullptr, t.env.log), -1);
        EXPECT_EQ(errno, EROFS);
        // Drops the lines of the attempt at the header, so that the next take returns those of the
        // payload alone.
        t.take();
        // Moving the end back from 64 to 48 leaves exactly the 16 bytes of a header. The header
        // can be reserved without extending, and the refusal comes at the payload. As the pages
        // are read-only, a writer has to get both reservations before it fills in anything.
        ro->used = 48;  // room for a header, none for a payload
        errno = 0;
        EXPECT_EQ(s->to_shm(s, ro.get(), write_text, nullptr, t.env.log), -1);
        EXPECT_EQ(errno, EROFS);
        const std::vector<std::string> said = t.take();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[0], "shm.map: illegal attempt to extend RO shared memory");
        EXPECT_EQ(said[1], c.message);
        // Makes the heap full again, so that the next store fails at its header first, as this one
        // did.
        ro->used = 64;
    }
    errno = 0;
    EXPECT_EQ(quiven_str_to_shm(ro.get(), "x", 1, quiet()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(ro->used, 64u);
}

// Every reservation of every writer fails in turn (a heap of growing room):
// the writer says which, returns -1 with the heap's errno, and never
// writes past what it reserved (the buffer is exactly the room).
TEST(StoreShmFailures, EveryReservationCanFail)
{
    Sample sample;
    for (const Expect &e : expected()) {
        quiven_store *s = sample.stores[e.name];
        std::vector<std::string> messages;
        // A new heap for each size, four bytes larger than the last. As the room grows, the
        // failure moves from the header through the payload and blocks to the strings, until the
        // store fits and the loop ends.
        for (uint64_t room = 0;; room += 4) {
            SCOPED_TRACE(std::string(e.name) + " room " + std::to_string(room));
            LoggedEnv t;
            BoundedHeap b(room);
            errno = 0;
            const int64_t header = s->to_shm(s, &b.heap, write_text, nullptr, t.env.log);
            if (header >= 0) {
                // The heap was empty, so the header of a complete store sits at its very start.
                EXPECT_EQ(header, 0);
                break;
            }
            EXPECT_EQ(errno, ENOSPC);
            EXPECT_LE(b.heap.used, room);
            const std::vector<std::string> said = t.take();
            // The texts report to quiet(), so a failure inside write_text brings no message of its
            // own here and the list can be empty.
            if (!said.empty())
                messages.push_back(said[0]);
            // Stops a writer that fails at any size, which would otherwise keep this loop running.
            ASSERT_LT(room, 8192u);
        }
        // Removes only neighbouring repeats, such as the same header message for rooms 0, 4, 8 and
        // 12. A message can come back later when entries and keys take turns, so the checks below
        // search the list instead of comparing it whole.
        messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
        SCOPED_TRACE(e.name);
        // With room 0 the 16-byte header is the first thing that can't be reserved, whatever the
        // type.
        EXPECT_EQ(messages.front(), "core.store: memory allocation error for storeshm");
        if (e.type == QUIVEN_STORE_HASHMAP && !e.pairs.empty()) {
            EXPECT_NE(std::find(messages.begin(), messages.end(),
                                "core.store.hash: memory allocation error for a hash entry"),
                      messages.end());
            EXPECT_NE(std::find(messages.begin(), messages.end(),
                                "core.store.hash: memory allocation error for key name"),
                      messages.end());
        }
    }
}

TEST_F(StoreShm, ReadersRefuseMissingAndMismatchedStores)
{
    Sample sample;
    HeapPtr heap(quiven_heap_create(QUIVEN_HEAP_F_TESTING, quiet()));
    ASSERT_TRUE(sample.write(heap.get(), quiet()));
    LoggedEnv t;
    int64_t index;
    ASSERT_TRUE(quiven_heap_load(heap.get(), 32, &index));
    const int64_t hash_header = off_of(
        heap.get(), quiven_hashmap_shm_get(heap.get(), index, quiven_hash_key_get(), "hash", 4));

    // A vector offers no merge, which is why check_sample skips that step for it.
    EXPECT_EQ(sample.stores["vector"]->from_shm, nullptr);
    quiven_store *array = quiven_store_create(t.e(), QUIVEN_STORE_ARRAYMAP, 0);
    EXPECT_EQ(array->from_shm(t.e(), heap.get(), array, hash_header, take_stored, nullptr), -4);
    EXPECT_EQ(t.take(), std::vector<std::string>{
                            "core.store: store type mismatch: expected = 5, got from shm 3\n"});
    // Offsets before the start and at the end return the same code as a type mismatch but take
    // another path: they set the corruption error and log nothing.
    EXPECT_EQ(array->from_shm(t.e(), heap.get(), array, -1, take_stored, nullptr), -4);
    EXPECT_EQ(array->from_shm(t.e(), heap.get(), array, int64_t(heap->used), take_stored, nullptr), -4);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_CORRUPTED);
    EXPECT_TRUE(t.take().empty());
    quiven_store_free(t.mem(), array);

    // no converter, or one that gives none, fails at the first element;
    // an empty container needs no converter
    quiven_store *hash = quiven_store_create(t.e(), QUIVEN_STORE_HASHMAP, 0);
    EXPECT_EQ(hash->from_shm(t.e(), heap.get(), hash, hash_header, nullptr, nullptr), -1);
    auto none = [](void *, const quiven_heap *, const char *, void *) -> void * { return nullptr; };
    EXPECT_EQ(hash->from_shm(t.e(), heap.get(), hash, hash_header, none, nullptr), -1);
    // A merge that fails at its first element must leave the target empty. The same store is used
    // for the merges that follow.
    EXPECT_EQ(hash->count(hash), 0u);
    const int64_t empty_header = off_of(
        heap.get(), quiven_hashmap_shm_get(heap.get(), index, quiven_hash_key_get(), "hash-empty", 10));
    EXPECT_EQ(hash->from_shm(t.e(), heap.get(), hash, empty_header, nullptr, nullptr), 0);

    // a merge keeps what the target holds and sees it as the existing value
    quiven_store_key k{};
    // One key that the heap also has and one that it lacks, to tell a replaced value from a kept
    // one.
    quiven_store_key_set_str(&k, "name-3", 6);
    std::string mine = "mine";
    ASSERT_EQ(hash->put(t.e(), hash, &k, &mine, 0), 0);
    quiven_store_key_set_str(&k, "own", 3);
    ASSERT_EQ(hash->put(t.e(), hash, &k, &mine, 0), 0);
    auto keep_existing = [](void *existing, const quiven_heap *, const char *stored, void *) -> void * {
        return existing != nullptr ? existing : const_cast<char *>(stored);
    };
    ASSERT_EQ(hash->from_shm(t.e(), heap.get(), hash, hash_header, keep_existing, nullptr), 0);
    // The heap's map has 42 keys and the target held 2, of which "name-3" is common to both: 42 +
    // 2 - 1 = 43.
    EXPECT_EQ(hash->count(hash), 43u);
    // The key still spells "own" from the last put.
    EXPECT_EQ(hash->get(hash, &k), &mine);
    quiven_store_key_set_str(&k, "name-3", 6);
    EXPECT_EQ(hash->get(hash, &k), &mine);
    quiven_store_key_set_str(&k, "name-4", 6);
    EXPECT_EQ(text_at(heap.get(), static_cast<const char *>(hash->get(hash, &k))), "value-4");
    quiven_store_free(t.mem(), hash);

    // the key's heap string reaches the converter of the _with_key form
    quiven_hashmap target;
    ASSERT_EQ(quiven_hashmap_init(t.e(), &target, 0), 0);
    // The returned value has to be non-null, since null counts as a failure. The key's own bytes
    // serve for that, while the vector behind user collects the texts.
    auto with_key = [](void *, const quiven_heap *, const char *, void *user, const quiven_str *key) -> void * {
        static_cast<std::vector<std::string> *>(user)->emplace_back(key->data, key->len);
        return key->data;
    };
    std::vector<std::string> keys;
    ASSERT_EQ(quiven_hashmap_from_shm_with_key(&target, quiven_store_shm_payload(heap.get(), hash_header),
                                               quiven_hash_key_get(), with_key, &keys, 0, t.e(), heap.get()),
              0);
    EXPECT_EQ(keys.size(), 42u);
    EXPECT_EQ(quiven_hashmap_len(&target), 42u);
    // the borrowed keys point into the heap
    const quiven_hashmap_entry *e0 = quiven_hashmap_entry_at(&target, 0);
    // No key was copied, so this map depends on the heap and has to be released before it.
    EXPECT_TRUE(e0->key.data >= heap->base && e0->key.data < heap->base + heap->used);
    EXPECT_EQ(e0->flags, 0);
    quiven_hashmap_deinit(t.mem(), &target);

    // a key the merge would hash into another bucket (another writer's key)
    // is corrupt
    ASSERT_EQ(quiven_hashmap_init(t.e(), &target, 0), 0);
    // Changing one bit of the hash key is enough: the merge checks that a stored key belongs in
    // the bucket where it was found, and with 42 keys some will not.
    EXPECT_EQ(quiven_hashmap_from_shm(&target, quiven_store_shm_payload(heap.get(), hash_header),
                                      quiven_hash_key_get() ^ 1, take_stored, nullptr, 0, t.e(), heap.get()),
              -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_CORRUPTED);
    quiven_hashmap_deinit(t.mem(), &target);

    // a direct map too small for the stored keys
    quiven_store *small = quiven_store_create(t.e(), QUIVEN_STORE_DIRECTMAP, 4);
    const int64_t direct_header = off_of(
        heap.get(), quiven_hashmap_shm_get(heap.get(), index, quiven_hash_key_get(), "direct", 6));
    EXPECT_EQ(small->from_shm(t.e(), heap.get(), small, direct_header, take_stored, nullptr), -1);
    quiven_store_free(t.mem(), small);
}

// ---- damaged heaps -------------------------------------------------------------------------

// Every word of the sample overwritten with hostile values, every
// truncation: the readers stay within the bytes (the sanitizer watches an
// exact-size buffer), never loop without end, and a truncated heap is
// always refused.
TEST_F(StoreShm, DamagedHeapsAreRefusedNotFollowed)
{
    Sample sample;
    HeapPtr heap(quiven_heap_create(QUIVEN_HEAP_F_TESTING, quiet()));
    ASSERT_TRUE(sample.write(heap.get(), quiet()));
    const std::vector<char> good = bytes_of(heap.get());
    const int64_t n = int64_t(good.size());
    TestEnv t;
    {
        ViewHeap v(good);
        // The undamaged bytes have to pass in the same kind of view, or the refusals counted below
        // would say nothing about the damage.
        ASSERT_EQ(check_sample(&v.heap, t.e()), "");
    }

    size_t refused = 0, runs = 0;
    // Among these are the mark for none, the root itself, the last byte, the end and just past it,
    // and the extremes where adding a size would overflow. 0x100000000 has a zero low half, which
    // catches an offset cut to 32 bits.
    const int64_t hostile64[] = {-1, 0, 8, n - 1, n, n + 8, INT64_MAX, INT64_MIN, 0x100000000LL};
    const uint32_t hostile32[] = {0, 1, 0x7fffffff, 0xffffffff, uint32_t(n)};
    // Steps through whole words, each of them tried with nine 64-bit values and five 32-bit values
    // in either half, 19 runs a word.
    for (int64_t w = 0; w + 8 <= n; w += 8) {
        for (int64_t v : hostile64) {
            std::vector<char> bad = good;
            memcpy(bad.data() + w, &v, 8);
            ViewHeap h(bad);
            // A single run may be accepted, because the value can equal what was there or hit a
            // byte that no reader looks at. So refusals are only counted, and the real demand is
            // that the call returns.
            refused += !check_sample(&h.heap, t.e()).empty();
            runs++;
        }
        for (int half = 0; half < 2; half++)
            for (uint32_t v : hostile32) {
                std::vector<char> bad = good;
                // Counts and capacities are 4-byte fields that share a word, so each half is
                // damaged alone while its neighbour stays valid.
                memcpy(bad.data() + w + 4 * half, &v, 4);
                ViewHeap h(bad);
                refused += !check_sample(&h.heap, t.e()).empty();
                runs++;
            }
    }
    // most words matter; some are padding or unwritten
    EXPECT_GT(refused, runs / 2);

    for (int64_t len = 0; len < n; len++) {
        ViewHeap h(std::vector<char>(good.begin(), good.begin() + len));
        // Unlike an overwritten word, a shortened heap can't go unnoticed: the index lies at the
        // end, and check_sample looks up each store's name in it.
        ASSERT_NE(check_sample(&h.heap, t.e()), "") << "truncated to " << len;
    }
}

// The same through files: a truncated or corrupted heap file maps, and is
// refused.
TEST_F(StoreShm, DamagedHeapFilesAreRefused)
{
    Sample sample;
    const std::string p = path("good");
    {
        HeapPtr w = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 0, quiet()));
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(sample.write(w.get(), quiet()));
        ASSERT_EQ(quiven_heap_seal(w.get(), quiet()), 0);
    }
    std::vector<char> good;
    {
        HeapPtr r = map_ptr(jorvane_shm_open_map_ro(p.c_str(), quiet()));
        ASSERT_NE(r, nullptr);
        // Taken from the read-only map, so the damaged files start from what a reader really sees.
        good = bytes_of(r.get());
        ASSERT_EQ(check_sample(r.get(), sample.t.e()), "");
    }
    const int64_t n = int64_t(good.size());
    // Returns a patched copy and leaves the good bytes alone. It replaces eight bytes, so a patch
    // at the index covers the bucket count and the entry count after it.
    auto with = [&](int64_t off, int64_t v) {
        std::vector<char> b = good;
        memcpy(b.data() + off, &v, 8);
        return b;
    };
    int64_t index;
    memcpy(&index, good.data() + 32, 8);
    uint32_t buckets;
    memcpy(&buckets, good.data() + index, 4);
    // Finds the word that a lookup of "hash" reads first, so that the damage is sure to be met.
    // The bucket count is a power of two and serves as a mask: with 4 buckets a hash ending in 6
    // gives 6 & 3 = 2, the word at index + 16 + 16.
    const int64_t hash_bucket =
        index + 16 + 8 * int64_t(quiven_halfsiphash("hash", 4, quiven_hash_key_get()) & (buckets - 1));
    const struct {
        const char *name;
        std::vector<char> bytes;
    } cases[] = {
        {"truncated to the header", std::vector<char>(good.begin(), good.begin() + 48)},
        {"truncated by one byte", std::vector<char>(good.begin(), good.end() - 1)},
        {"truncated to half", std::vector<char>(good.begin(), good.begin() + n / 2)},
        {"index far away", with(32, INT64_MAX - 4)},
        {"index bucket count huge", with(index, 0x80000000)},
        {"index bucket past the end", with(hash_bucket, n - 8)},
        {"index bucket before the start", with(hash_bucket, -16)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One file is rewritten for each case. The map of the case before is gone by then, as its
        // owner ends with the loop body.
        const std::string q = path("bad");
        FILE *f = fopen(q.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        HeapPtr r = map_ptr(jorvane_shm_open_map_ro(q.c_str(), quiet()));
        // Opening does not look at the contents, so even a shortened file maps. The refusal has to
        // come from the readers.
        ASSERT_NE(r, nullptr);
        EXPECT_NE(check_sample(r.get(), sample.t.e()), "");
    }
}

}  // namespace
