// Typed stores, store keys, the store header in a heap, and the table of
// in-place read operations; also the shared steps of the container heap
// forms (core/quiven_shm_form.h).

#include "core/quiven_store.h"

#include <cstring>

#include "quiven.h"

// ---- shared steps of the heap forms -----------------------------------------------

const char *quiven_shm_iter_value(const quiven_heap *heap, const quiven_shm_iter *it)
{
    // A finished walk has no slot to read, so this test must come before the load below. The
    // caller sees the same null for a finished walk, a stored -1 and an offset outside the heap.
    if (it->slot == nullptr)
        return nullptr;
    // The slot's own 8 bytes were checked when the walk was set up or advanced. What they hold was
    // not, so the offset is checked here before it becomes an address.
    return quiven_shm_value_at(heap, quiven_shm_word<int64_t>(it->slot));
}

// Sets the four fields that a plain slot walk uses. The words for keys, tables and buckets stay as
// they were, so a container that needs them must fill them itself.
void quiven_shm_iter_slots(quiven_shm_iter *it, int64_t payload, const char *slots, uint64_t n)
{
    it->payload = payload;
    it->idx = 0;
    it->count = n;
    // With no slots the walk starts out finished, so the first quiven_shm_iter_value gives none
    // and nothing reads at slots.
    it->slot = n > 0 ? slots : nullptr;
}

// Calling this on a finished walk does nothing, so idx stays at count and the slot stays null.
void quiven_shm_iter_slots_next(quiven_shm_iter *it)
{
    if (it->slot == nullptr)
        return;
    // The index is raised before the test, so the slot never moves past the last element. With
    // count 3, two calls set idx to 1 and 2 and move the slot 8 bytes each; the third sets idx to
    // 3 and ends the walk.
    if (++it->idx < it->count)
        it->slot += 8;
    else
        quiven_shm_iter_end(it);
}

// Separates two cases that quiven_shm_value_at folds into one null: an element stored without a
// value, which a merge accepts, and an offset outside the used bytes, which must fail it.
bool quiven_shm_stored_value(const quiven_heap *heap, int64_t off, const char **out)
{
    *out = nullptr;
    // A negative offset means no value was stored. That is valid data, so the result is true with
    // *out left null.
    if (off < 0)
        return true;
    *out = quiven_shm_value_at(heap, off);
    return *out != nullptr;
}

// Returns the failure code itself, so a merging reader can set the last error and leave in one
// return statement.
int quiven_shm_corrupted()
{
    quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
    return -1;
}

// The slot is passed as an offset, not an address, because the writer may reserve memory and so
// move the heap. Nothing here records where the value went: the writer has to put the value's
// offset into the slot itself.
int quiven_shm_write_value(quiven_heap *heap, int64_t slot, void *value,
                           quiven_shm_value_writer writer, void *user)
{
    // Storing -1 first makes the slot read as absent if there is no writer, or if the writer fails
    // or declines before filling it. Without this, a reader could follow whatever bytes the
    // reservation left there.
    if (!quiven_heap_store<int64_t>(heap, slot, QUIVEN_HEAP_NONE))
        return -1;
    if (writer != nullptr && writer(slot, value, heap, user) != 0)
        return -1;
    return 0;
}

// ---- the operations of each type --------------------------------------------------

namespace {

// Masking with the kind bits keeps any other bit in flags from deciding whether the key is a
// number or a string.
inline bool int_key(const quiven_store_key *key)
{
    return (key->flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_INT;
}
inline bool str_key(const quiven_store_key *key)
{
    return (key->flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_STR;
}

// The cast is unchecked. It holds because quiven_store_create pairs each container with the kProto
// row of the same type, and that row's functions name the matching C. Putting a function in
// another type's row would reinterpret the container.
template <typename C>
inline C *cont(const quiven_store *store)
{
    return static_cast<C *>(store->container);
}

// Passes on the address of the element's value pointer rather than the value, so a caller can
// change the value in place during a walk.
inline void out_int(quiven_store_kv *out, uint32_t key, void **slot)
{
    quiven_store_key_set_int(&out->key, key);
    out->slot = slot;
}

// vector

int vector_put(const quiven_env *env, quiven_store *s, const quiven_store_key *key, void *value,
               uint32_t)
{
    // A key that is not a number fails with -1 before the container is touched. The other
    // number-keyed types below treat a wrong kind in the same way.
    return int_key(key) ? quiven_vector_set(env, cont<quiven_vector>(s), key->num, value) : -1;
}
void *vector_get(const quiven_store *s, const quiven_store_key *key)
{
    // A key of the wrong kind gives null, which the caller can't tell from a number that has no
    // value.
    return int_key(key) ? quiven_vector_get(cont<quiven_vector>(s), key->num) : nullptr;
}

// stub: the key is ignored

int stub_put(const quiven_env *, quiven_store *s, const quiven_store_key *, void *value, uint32_t)
{
    quiven_stub_set(cont<quiven_stub>(s), value);
    return 0;
}
void *stub_get(const quiven_store *s, const quiven_store_key *)
{
    return quiven_stub_get(cont<quiven_stub>(s));
}

// hash map: string keys; put passes the copy and adopt bits

int hash_put(const quiven_env *env, quiven_store *s, const quiven_store_key *key, void *value,
             uint32_t flags)
{
    if (!str_key(key))
        return -1;
    return quiven_hashmap_put(env, cont<quiven_hashmap>(s), key->str.data, key->str.len, value,
                              flags & (QUIVEN_HASHMAP_PUT_COPY | QUIVEN_HASHMAP_PUT_ADOPT));
}
void *hash_get(const quiven_store *s, const quiven_store_key *key)
{
    return str_key(key) ? quiven_hashmap_get(cont<quiven_hashmap>(s), key->str.data, key->str.len)
                        : nullptr;
}

} // namespace

// Looks the key up and keeps its hash in the probe, so that a quiven_store_put_probed for the same
// key need not hash the bytes again. A hash map store is recognised by its get function, so
// hash_get must stay the function in that type's kProto row.
void *quiven_store_get_probe(const quiven_store *store, const quiven_store_key *key,
                             quiven_store_probe *probe)
{
    // Cleared before any return, so a probe left by another store type or a wrong key kind sends
    // the later put down the plain path. On those paths probe->hash is not set, so hashed has to
    // be tested first.
    probe->hashed = false;
    if (store->get != hash_get)
        return store->get(store, key);
    if (!str_key(key))
        return nullptr;
    // The hash depends on the key's bytes and the process's hash key, not on the store. It stays
    // usable for the put as long as neither of these changes in between.
    probe->hash = quiven_halfsiphash(key->str.data, key->str.len, quiven_hash_key_get());
    probe->hashed = true;
    return quiven_hashmap_get_hashed(cont<quiven_hashmap>(store), key->str.data, key->str.len,
                                     probe->hash);
}

// The key must be the one the probe was filled for. The stored hash is passed on without being
// compared with the key, so a probe for other bytes would give the map a hash that does not belong
// to this key.
int quiven_store_put_probed(const quiven_env *env, quiven_store *store,
                            const quiven_store_key *key, void *value, uint32_t flags,
                            const quiven_store_probe *probe)
{
    // Three cases fall back to the store's own put: a probe without a hash, a store that is not a
    // hash map, and a key that is not a string. In the last case hash_put then rejects the key
    // with -1.
    if (!probe->hashed || store->put != hash_put || !str_key(key))
        return store->put(env, store, key, value, flags);
    return quiven_hashmap_put_hashed(env, cont<quiven_hashmap>(store), key->str.data,
                                     key->str.len, value,
                                     flags & (QUIVEN_HASHMAP_PUT_COPY | QUIVEN_HASHMAP_PUT_ADOPT),
                                     probe->hash);
}

namespace {

// direct map

int direct_put(const quiven_env *, quiven_store *s, const quiven_store_key *key, void *value,
               uint32_t)
{
    return int_key(key) ? quiven_directmap_put(cont<quiven_directmap>(s), key->num, value) : -1;
}

// The direct map is the one type with replace and delete operations. The other rows of kProto hold
// null there, so a caller must test the pointer before calling through it.
int direct_replace(quiven_store *s, const quiven_store_key *key, void *value)
{
    return int_key(key) ? quiven_directmap_replace(cont<quiven_directmap>(s), key->num, value) : -1;
}

int direct_del(quiven_store *s, const quiven_store_key *key)
{
    return int_key(key) ? quiven_directmap_del(cont<quiven_directmap>(s), key->num) : -1;
}
void *direct_get(const quiven_store *s, const quiven_store_key *key)
{
    return int_key(key) ? quiven_directmap_get(cont<quiven_directmap>(s), key->num) : nullptr;
}

// array map

int array_put(const quiven_env *env, quiven_store *s, const quiven_store_key *key, void *value,
              uint32_t)
{
    return int_key(key) ? quiven_arraymap_put(env, cont<quiven_arraymap>(s), key->num, value) : -1;
}
void *array_get(const quiven_store *s, const quiven_store_key *key)
{
    return int_key(key) ? quiven_arraymap_get(cont<quiven_arraymap>(s), key->num) : nullptr;
}

// The rest of each type's operations, written once over its container's
// functions (one row per container type).
template <typename C>
struct container_ops;

template <>
struct container_ops<quiven_vector> {
    // These names are what the store_* templates below call, so a new container type needs the
    // same set. They are constants bound at compile time, so the templates reach the container's
    // functions without a lookup at run time.
    static constexpr auto len = quiven_vector_len;
    static constexpr auto free = quiven_vector_free;
    static constexpr auto iter_init = quiven_vector_iter_init;
    static constexpr auto has_next = quiven_vector_iter_has_next;
    static constexpr auto next = quiven_vector_iter_next;
    static constexpr auto next_kv = quiven_vector_iter_next_kv;
    // The memory handle is unused here. The parameter exists so that store_clear can call each
    // container's clear in the same way, the hash map's included, which does need the handle.
    static void clear(quiven_mem_handle *, quiven_vector *c) { quiven_vector_clear(c); }
    static auto *iter(quiven_store_iter *it) { return &it->c.vector; }
    // The const form serves has_next, which must not change the iterator; the other form serves
    // init and the next functions, which do.
    static auto *iter(const quiven_store_iter *it) { return &it->c.vector; }
};

template <>
struct container_ops<quiven_stub> {
    static constexpr auto len = quiven_stub_count;
    static constexpr auto free = quiven_stub_free;
    static constexpr auto iter_init = quiven_stub_iter_init;
    static constexpr auto has_next = quiven_stub_iter_has_next;
    static constexpr auto next = quiven_stub_iter_next;
    static constexpr auto next_kv = quiven_stub_iter_next_kv;
    static void clear(quiven_mem_handle *, quiven_stub *c) { quiven_stub_clear(c); }
    static auto *iter(quiven_store_iter *it) { return &it->c.stub; }
    static auto *iter(const quiven_store_iter *it) { return &it->c.stub; }
};

template <>
struct container_ops<quiven_hashmap> {
    // There is no next_kv here because this map's keys are strings, while the general
    // store_next_kv expects a number. The specialisation of store_next_kv below takes its place;
    // without it, store_iter_init would not compile for this type.
    static constexpr auto len = quiven_hashmap_len;
    static constexpr auto free = quiven_hashmap_free;
    static constexpr auto iter_init = quiven_hashmap_iter_init;
    static constexpr auto has_next = quiven_hashmap_iter_has_next;
    static constexpr auto next = quiven_hashmap_iter_next;
    static constexpr auto clear = quiven_hashmap_clear;  // gives the entries back
    static auto *iter(quiven_store_iter *it) { return &it->c.hashmap; }
    static auto *iter(const quiven_store_iter *it) { return &it->c.hashmap; }
};

template <>
struct container_ops<quiven_directmap> {
    static constexpr auto len = quiven_directmap_len;
    static constexpr auto free = quiven_directmap_free;
    static constexpr auto iter_init = quiven_directmap_iter_init;
    static constexpr auto has_next = quiven_directmap_iter_has_next;
    static constexpr auto next = quiven_directmap_iter_next;
    static constexpr auto next_kv = quiven_directmap_iter_next_kv;
    static void clear(quiven_mem_handle *, quiven_directmap *c) { quiven_directmap_clear(c); }
    static auto *iter(quiven_store_iter *it) { return &it->c.directmap; }
    static auto *iter(const quiven_store_iter *it) { return &it->c.directmap; }
};

template <>
struct container_ops<quiven_arraymap> {
    static constexpr auto len = quiven_arraymap_len;
    static constexpr auto free = quiven_arraymap_free;
    static constexpr auto iter_init = quiven_arraymap_iter_init;
    static constexpr auto has_next = quiven_arraymap_iter_has_next;
    static constexpr auto next = quiven_arraymap_iter_next;
    static constexpr auto next_kv = quiven_arraymap_iter_next_kv;
    static void clear(quiven_mem_handle *, quiven_arraymap *c) { quiven_arraymap_clear(c); }
    static auto *iter(quiven_store_iter *it) { return &it->c.arraymap; }
    static auto *iter(const quiven_store_iter *it) { return &it->c.arraymap; }
};

// This and the templates that follow turn a container's functions into the untyped signatures a
// store holds. Each is instantiated once per container type and its address goes into that type's
// kProto row or into an iterator.
template <typename C>
uint32_t store_count(const quiven_store *s)
{
    return container_ops<C>::len(cont<C>(s));
}

template <typename C>
void store_clear(quiven_mem_handle *mem, quiven_store *s)
{
    container_ops<C>::clear(mem, cont<C>(s));
}

template <typename C>
void store_destroy(quiven_mem_handle *mem, quiven_store *s)
{
    // The container goes first, because the pointer to it is inside the store that the next line
    // frees. Both are released here, so the caller must not free the store again.
    container_ops<C>::free(mem, cont<C>(s));
    quiven_mem_free(mem, s);
}

template <typename C>
bool store_has_next(const quiven_store_iter *it)
{
    return container_ops<C>::has_next(container_ops<C>::iter(it));
}

template <typename C>
void *store_next(quiven_store_iter *it)
{
    return container_ops<C>::next(container_ops<C>::iter(it));
}

// The next key and slot: a number, but for the hash map's string keys.
template <typename C>
void store_next_kv(quiven_store_iter *it, quiven_store_kv *out)
{
    uint32_t k;
    void **slot;
    // k and slot have no value until next_kv sets them, and both are used right after. Ask
    // has_next before each call.
    container_ops<C>::next_kv(container_ops<C>::iter(it), &k, &slot);
    out_int(out, k, slot);
}

template <>
void store_next_kv<quiven_hashmap>(quiven_store_iter *it, quiven_store_kv *out)
{
    // The entry is used without a null test, so call this only while has_next reports another
    // element.
    quiven_hashmap_entry *e = quiven_hashmap_iter_next_entry(&it->c.hashmap);
    // The key refers to the entry's own bytes and is not a copy. It is good only as long as the
    // entry is; use quiven_store_key_copy to keep it longer.
    quiven_store_key_set_str(&out->key, e->key.data, e->key.len);
    out->slot = &e->value;
}

template <typename C>
void store_iter_init(quiven_store_iter *it, const quiven_store *s)
{
    // The container's part of the iterator is set up first. The three pointers then tie the
    // iterator to the type, so a caller can walk any store through it->has_next, it->next and
    // it->next_kv without knowing the container.
    container_ops<C>::iter_init(container_ops<C>::iter(it), cont<C>(s));
    it->has_next = store_has_next<C>;
    it->next = store_next<C>;
    it->next_kv = store_next_kv<C>;
}

// ---- the store header ----------------------------------------------------------------

// Reserves the header, writes the payload after it, then fills the header.
template <typename C, int64_t (*Write)(const C *, quiven_heap *, quiven_shm_value_writer, void *,
                                       jlog *)>
int64_t to_shm(const quiven_store *s, quiven_heap *heap, quiven_shm_value_writer writer, void *user,
               jlog *log)
{
    // The header is kept as an offset because Write may reserve more memory and move the heap,
    // which would leave an address pointing at the old place.
    const int64_t header = quiven_heap_reserve(heap, QUIVEN_STORE_SHM_HEADER, log);
    if (header < 0) {
        // errno holds the heap's error
        QUIVEN_SHM_WRITE_ERR(log, "core.store", "memory allocation error for storeshm");
        return -1;
    }
    const int64_t payload = Write(cont<C>(s), heap, writer, user, log);
    // A failed payload leaves the reserved header unfilled. Its offset is not returned, so no
    // caller learns of it, but the heap space stays used.
    if (payload < 0)
        return payload;
    quiven_heap_store<uint8_t>(heap, header, uint8_t(quiven_store_type_of(s)));
    // Keeps bits 7 and 8 of kind as a number from 0 to 3. For a vector, 0x101 >> 7 is 2, so 2 is
    // stored; for a hash map, 0x083 >> 7 is 1, so 1 is stored.
    quiven_heap_store<uint8_t>(heap, header + 1, uint8_t((s->kind >> 7) & 3));
    // The payload's offset is known only after Write has returned, which is why the header is
    // filled last. from_shm_header and quiven_store_shm_payload read it back from the same place,
    // 8 bytes in.
    quiven_heap_store<int64_t>(heap, header + 8, payload);
    return header;
}

// The payload of a header of the store's own type: 0, or -4 for a missing
// header or one of another type (logged).
int from_shm_header(const quiven_env *env, const quiven_heap *heap, const quiven_store *s,
                    int64_t header, int64_t *payload)
{
    // A negative header stands for a store that was not written. It is refused without a log line
    // or a last error, unlike the two cases below.
    if (header < 0)
        return -4;
    uint8_t type;
    if (quiven_heap_span(heap, header, QUIVEN_STORE_SHM_HEADER) == nullptr ||
        !quiven_heap_load(heap, header, &type) || !quiven_heap_load(heap, header + 8, payload)) {
        // Damage returns the same -4 as a missing header or a wrong type; the last error is what
        // tells it apart. The -1 of quiven_shm_corrupted is used for damage found after the
        // header.
        quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
        return -4;
    }
    // A payload can be read only by the container that wrote it, so the types must agree before
    // any handler looks at the payload.
    if (type != quiven_store_type_of(s)) {
        JLOG(env->log, JLOG_ERR, "core.store", "store type mismatch: expected = %d, got from shm %d\n",
             int(quiven_store_type_of(s)), int(type));
        return -4;
    }
    return 0;
}

// Every type's store as created, but for its container.
const quiven_store kProto[QUIVEN_STORE_TYPES] = {
    {},
    {0x101, nullptr, quiven_vector_to_shm_handler, nullptr, vector_put, nullptr, nullptr, vector_get,
     store_count<quiven_vector>, store_clear<quiven_vector>, store_destroy<quiven_vector>,
     store_iter_init<quiven_vector>},
    {0x102, nullptr, quiven_stub_to_shm_handler, quiven_stub_from_shm_handler, stub_put, nullptr,
     nullptr, stub_get, store_count<quiven_stub>, store_clear<quiven_stub>,
     store_destroy<quiven_stub>, store_iter_init<quiven_stub>},
    {0x083, nullptr, quiven_hashmap_to_shm_handler, quiven_hashmap_from_shm_handler, hash_put,
     nullptr, nullptr, hash_get, store_count<quiven_hashmap>, store_clear<quiven_hashmap>,
     store_destroy<quiven_hashmap>, store_iter_init<quiven_hashmap>},
    {0x104, nullptr, quiven_directmap_to_shm_handler, quiven_directmap_from_shm_handler,
     direct_put, direct_replace, direct_del, direct_get, store_count<quiven_directmap>,
     store_clear<quiven_directmap>, store_destroy<quiven_directmap>,
     store_iter_init<quiven_directmap>},
    {0x105, nullptr, quiven_arraymap_to_shm_handler, quiven_arraymap_from_shm_handler, array_put,
     nullptr, nullptr, array_get, store_count<quiven_arraymap>, store_clear<quiven_arraymap>,
     store_destroy<quiven_arraymap>, store_iter_init<quiven_arraymap>},
};

}  // namespace

// ---- stores ---------------------------------------------------------------------------

quiven_store *quiven_store_create(const quiven_env *env, uint32_t type, uint32_t capacity)
{
    auto *s = static_cast<quiven_store *>(quiven_mem_calloc(env, 1, sizeof(quiven_store)));
    if (s == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store", "memory allocation error");
        return nullptr;
    }
    // An unknown type is not an error: it becomes a store without a container.
    if (type >= QUIVEN_STORE_TYPES)
        type = QUIVEN_STORE_NONE;
    switch (type) {
    case QUIVEN_STORE_VECTOR:
        s->container = quiven_vector_alloc(env, capacity);
        break;
    case QUIVEN_STORE_STUB:
        s->container = quiven_stub_alloc(env);
        break;
    case QUIVEN_STORE_HASHMAP:
        s->container = quiven_hashmap_alloc(env, capacity);
        break;
    case QUIVEN_STORE_DIRECTMAP:
        s->container = quiven_directmap_alloc(env, capacity);
        break;
    case QUIVEN_STORE_ARRAYMAP:
        s->container = quiven_arraymap_alloc(env, capacity);
        break;
    default:
        // This store has no operations, since kProto is not applied to it. Callers must not call
        // through its function pointers; quiven_store_free copes because it tests destroy first.
        return s;
    }
    // The operations are not set yet, so the store is freed directly instead of through destroy,
    // which would try to free a container that does not exist.
    if (s->container == nullptr) {
        quiven_mem_free(env->mem, s);
        return nullptr;
    }
    // The assignment below replaces the whole struct, and kProto's container is null. Without
    // saving the pointer first, the new container would be lost.
    void *container = s->container;
    *s = kProto[type];
    s->container = container;
    return s;
}

void quiven_store_free(quiven_mem_handle *mem, quiven_store *store)
{
    if (store == nullptr)
        return;
    // destroy frees the container and the store together. A store of no type has no destroy and no
    // container, so freeing the struct is enough.
    if (store->destroy != nullptr)
        store->destroy(mem, store);
    else
        quiven_mem_free(mem, store);
}

// The key borrows the bytes, so they must outlive it. A string the key held before is overwritten,
// not released; call quiven_store_key_free first if the key owned one.
void quiven_store_key_set_str(quiven_store_key *key, const char *bytes, uint64_t len)
{
    key->flags = QUIVEN_STORE_KEY_STR;
    key->str = {0, len, const_cast<char *>(bytes)};
}

void quiven_store_key_set_int(quiven_store_key *key, uint32_t n)
{
    key->flags = QUIVEN_STORE_KEY_INT;
    key->num = n;
}

// Changes the kind and releases nothing. After a reset quiven_store_key_free no longer sees a
// string, so an owned string has to be freed before this call.
void quiven_store_key_reset(quiven_store_key *key) { key->flags = QUIVEN_STORE_KEY_NONE; }

int quiven_store_key_copy(const quiven_env *env, const quiven_store_key *source,
                          quiven_store_key *target, uint32_t flags)
{
    switch (source->flags & QUIVEN_STORE_KEY_KIND) {
    case QUIVEN_STORE_KEY_STR: {
        // Copy wins when both bits are given: the adopt bit is looked at only if the copy bit is
        // clear. With neither, the string is set up with no flags.
        const uint32_t how = (flags & QUIVEN_STORE_KEY_COPY)    ? QUIVEN_XSTR_COPY
                             : (flags & QUIVEN_STORE_KEY_ADOPT) ? QUIVEN_XSTR_ADOPT
                                                                : 0;
        // Built in a local first, so a failure leaves the target exactly as it was.
        quiven_xstr s;
        if (quiven_xstr_init(env, &s, source->str.data, source->str.len, how) != 0)
            return -1;
        target->flags = QUIVEN_STORE_KEY_STR;
        target->str = s;
        return 0;
    }
    case QUIVEN_STORE_KEY_INT:
        quiven_store_key_set_int(target, source->num);
        return 0;
    // A source without a key counts as success but does not write the target, so the target must
    // already hold a valid state of its own.
    default:
        return 0;
    }
}

// Safe to call for number and empty keys, which own nothing. The kind is not changed, so a freed
// string key still reads as a string until it is set or reset.
void quiven_store_key_free(quiven_mem_handle *mem, quiven_store_key *key)
{
    if ((key->flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_STR)
        quiven_xstr_deinit(mem, &key->str);
}

// ---- heap handlers ----------------------------------------------------------------------

int64_t quiven_vector_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                     quiven_shm_value_writer writer, void *user, jlog *log)
{
    // The handlers give each instance of to_shm a plain function name that kProto can refer to.
    // They return the header's offset, which is what the readers below expect, or a negative value
    // on failure.
    return to_shm<quiven_vector, quiven_vector_to_shm>(store, heap, writer, user, log);
}

int64_t quiven_stub_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                   quiven_shm_value_writer writer, void *user, jlog *log)
{
    return to_shm<quiven_stub, quiven_stub_to_shm>(store, heap, writer, user, log);
}

int64_t quiven_hashmap_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                      quiven_shm_value_writer writer, void *user, jlog *log)
{
    return to_shm<quiven_hashmap, quiven_hashmap_to_shm>(store, heap, writer, user, log);
}

int64_t quiven_directmap_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                        quiven_shm_value_writer writer, void *user, jlog *log)
{
    return to_shm<quiven_directmap, quiven_directmap_to_shm>(store, heap, writer, user, log);
}

int64_t quiven_arraymap_to_shm_handler(const quiven_store *store, quiven_heap *heap,
                                       quiven_shm_value_writer writer, void *user, jlog *log)
{
    return to_shm<quiven_arraymap, quiven_arraymap_to_shm>(store, heap, writer, user, log);
}

int quiven_stub_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                 quiven_store *store, int64_t header, quiven_shm_converter conv,
                                 void *user)
{
    int64_t payload, off;
    if (int rc = from_shm_header(env, heap, store, header, &payload))
        return rc;
    // A stub's payload is 16 bytes with the value's offset in the second 8. The whole payload must
    // lie in the used bytes, not just the word that is read.
    if (quiven_heap_span(heap, payload, 16) == nullptr || !quiven_heap_load(heap, payload + 8, &off))
        return quiven_shm_corrupted();
    // The stored stub was empty, so there is nothing to merge: the store keeps its value and the
    // call succeeds, even without a converter.
    if (off < 0)
        return 0;
    const char *stored;
    if (!quiven_shm_stored_value(heap, off, &stored))
        return quiven_shm_corrupted();
    // Tested this late on purpose of order: a missing converter fails the merge only once there is
    // a value to convert.
    if (conv == nullptr)
        return -1;
    auto *stub = cont<quiven_stub>(store);
    // The converter gets the current value too, so it can update and return it or build a new one.
    // If it returns null, the merge fails and the stub keeps what it had.
    void *v = conv(quiven_stub_get(stub), heap, stored, user);
    if (v == nullptr)
        return -1;
    quiven_stub_set(stub, v);
    return 0;
}

int quiven_hashmap_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                    quiven_store *store, int64_t header,
                                    quiven_shm_converter conv, void *user)
{
    int64_t payload;
    if (int rc = from_shm_header(env, heap, store, header, &payload))
        return rc;
    uint64_t hash_key;
    // The hash key comes from the heap, at the offset in the table's ctx, and not from
    // quiven_hash_key_get, because the stored map has to be read with the key that belongs to the
    // heap. shm_hash_get does the same.
    if (!quiven_heap_load(heap, int64_t(quiven_store_shm_ops[QUIVEN_STORE_HASHMAP].ctx), &hash_key))
        return quiven_shm_corrupted();
    return quiven_hashmap_from_shm(cont<quiven_hashmap>(store), payload, hash_key, conv, user, 0,
                                   env, heap);
}

int quiven_directmap_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                      quiven_store *store, int64_t header,
                                      quiven_shm_converter conv, void *user)
{
    int64_t payload;
    if (int rc = from_shm_header(env, heap, store, header, &payload))
        return rc;
    return quiven_directmap_from_shm(cont<quiven_directmap>(store), payload, conv, user, env, heap);
}

int quiven_arraymap_from_shm_handler(const quiven_env *env, const quiven_heap *heap,
                                     quiven_store *store, int64_t header,
                                     quiven_shm_converter conv, void *user)
{
    int64_t payload;
    if (int rc = from_shm_header(env, heap, store, header, &payload))
        return rc;
    return quiven_arraymap_from_shm(cont<quiven_arraymap>(store), payload, conv, user, env, heap);
}

// ---- reading in place -------------------------------------------------------------------

uint32_t quiven_store_shm_type(const quiven_heap *heap, int64_t header)
{
    uint8_t type;
    // Type 0 and numbers past the table count as no store. A nonzero result is therefore a valid
    // index into quiven_store_shm_ops, which quiven_store_shm_get and quiven_store_shm_len rely
    // on.
    if (quiven_heap_span(heap, header, QUIVEN_STORE_SHM_HEADER) == nullptr ||
        !quiven_heap_load(heap, header, &type) || type == 0 || type >= QUIVEN_STORE_TYPES)
        return 0;
    return type;
}

int64_t quiven_store_shm_payload(const quiven_heap *heap, int64_t header)
{
    int64_t payload;
    if (quiven_heap_span(heap, header, QUIVEN_STORE_SHM_HEADER) == nullptr ||
        !quiven_heap_load(heap, header + 8, &payload))
        return QUIVEN_HEAP_NONE;
    // This is the offset as stored. Only the header's place was checked, so the container's reader
    // still has to check the payload before following it.
    return payload;
}

namespace {

// The rows' operations.  A key of the wrong kind finds nothing.

const char *shm_vector_get(const quiven_heap *heap, int64_t header, const quiven_store_key *key)
{
    return int_key(key) ? quiven_vector_shm_get(heap, quiven_store_shm_payload(heap, header), key->num)
                        : nullptr;
}
uint32_t shm_vector_len(const quiven_heap *heap, int64_t header)
{
    return quiven_vector_shm_len(heap, quiven_store_shm_payload(heap, header));
}
void shm_vector_iter_init(quiven_shm_iter *it, int64_t header, const quiven_heap *heap)
{
    quiven_vector_shm_iter_init(it, heap, quiven_store_shm_payload(heap, header));
}
int shm_index_key(const quiven_shm_iter *it, quiven_store_key *key, int64_t, const quiven_heap *)
{
    // A vector stores no keys: an element's key is its position, which the slot walk counts in
    // idx.
    quiven_store_key_set_int(key, uint32_t(it->idx));
    return 0;
}
void shm_vector_iter_next(quiven_shm_iter *it, int64_t, const quiven_heap *)
{
    quiven_vector_shm_iter_next(it);
}

const char *shm_stub_get(const quiven_heap *heap, int64_t header, const quiven_store_key *)
{
    return quiven_stub_shm_get(heap, quiven_store_shm_payload(heap, header));
}
uint32_t shm_stub_len(const quiven_heap *heap, int64_t header)
{
    return quiven_stub_shm_len(heap, quiven_store_shm_payload(heap, header));
}

const char *shm_hash_get(const quiven_heap *heap, int64_t header, const quiven_store_key *key)
{
    uint64_t hash_key;
    // Without a readable hash key no lookup is possible, so this case reads as not found, the same
    // as a key that is not a string.
    if (!str_key(key) ||
        !quiven_heap_load(heap, int64_t(quiven_store_shm_ops[QUIVEN_STORE_HASHMAP].ctx), &hash_key))
        return nullptr;
    return quiven_hashmap_shm_get(heap, quiven_store_shm_payload(heap, header), hash_key,
                                  key->str.data, key->str.len);
}
uint32_t shm_hash_len(const quiven_heap *heap, int64_t header)
{
    return quiven_hashmap_shm_len(heap, quiven_store_shm_payload(heap, header));
}
void shm_hash_iter_init(quiven_shm_iter *it, int64_t header, const quiven_heap *heap)
{
    quiven_hashmap_shm_iter_init(it, heap, quiven_store_shm_payload(heap, header));
}
int shm_hash_iter_key(const quiven_shm_iter *it, quiven_store_key *key, int64_t,
                      const quiven_heap *heap)
{
    uint64_t len;
    const char *bytes = quiven_heap_str_at(heap, quiven_hashmap_shm_iter_key(it), &len);
    // The stored key's string does not check out, so the key is left unset and the caller must not
    // use it.
    if (bytes == nullptr)
        return -4;
    // The key points into the heap and is not copied, so it is good only while the heap stays
    // mapped and does not move.
    quiven_store_key_set_str(key, bytes, len);
    return 0;
}
void shm_hash_iter_next(quiven_shm_iter *it, int64_t, const quiven_heap *heap)
{
    // Unlike the other walks, this one needs the heap to advance, because the next pair may be in
    // another bucket block whose place has to be checked first.
    quiven_hashmap_shm_iter_next(it, heap);
}

const char *shm_direct_get(const quiven_heap *heap, int64_t header, const quiven_store_key *key)
{
    return int_key(key)
               ? quiven_directmap_shm_get(heap, quiven_store_shm_payload(heap, header), key->num)
               : nullptr;
}
uint32_t shm_direct_len(const quiven_heap *heap, int64_t header)
{
    return quiven_directmap_shm_len(heap, quiven_store_shm_payload(heap, header));
}
void shm_direct_iter_init(quiven_shm_iter *it, int64_t header, const quiven_heap *heap)
{
    quiven_directmap_shm_iter_init(it, heap, quiven_store_shm_payload(heap, header));
}
int shm_direct_iter_key(const quiven_shm_iter *it, quiven_store_key *key, int64_t,
                        const quiven_heap *)
{
    quiven_store_key_set_int(key, quiven_directmap_shm_iter_key(it));
    return 0;
}
void shm_direct_iter_next(quiven_shm_iter *it, int64_t, const quiven_heap *)
{
    quiven_directmap_shm_iter_next(it);
}

const char *shm_array_get(const quiven_heap *heap, int64_t header, const quiven_store_key *key)
{
    return int_key(key)
               ? quiven_arraymap_shm_get(heap, quiven_store_shm_payload(heap, header), key->num)
               : nullptr;
}
uint32_t shm_array_len(const quiven_heap *heap, int64_t header)
{
    return quiven_arraymap_shm_len(heap, quiven_store_shm_payload(heap, header));
}
void shm_array_iter_init(quiven_shm_iter *it, int64_t header, const quiven_heap *heap)
{
    quiven_arraymap_shm_iter_init(it, heap, quiven_store_shm_payload(heap, header));
}
int shm_array_iter_key(const quiven_shm_iter *it, quiven_store_key *key, int64_t,
                       const quiven_heap *)
{
    quiven_store_key_set_int(key, quiven_arraymap_shm_iter_key(it));
    return 0;
}
void shm_array_iter_next(quiven_shm_iter *it, int64_t, const quiven_heap *)
{
    quiven_arraymap_shm_iter_next(it);
}

}  // namespace

// The rows are indexed by store type. Row 0 is empty, so type 0 must be ruled out before a call,
// and the stub's row has no iteration functions, so test those for null. The table is not const
// because the hash map's ctx can be changed.
quiven_store_shm_row quiven_store_shm_ops[QUIVEN_STORE_TYPES] = {
    {},
    {0, shm_vector_get, shm_vector_len, shm_vector_iter_init, shm_index_key, shm_vector_iter_next},
    {0, shm_stub_get, shm_stub_len, nullptr, nullptr, nullptr},
    {QUIVEN_STORE_SHM_HASHKEY_OFFSET, shm_hash_get, shm_hash_len, shm_hash_iter_init,
     shm_hash_iter_key, shm_hash_iter_next},
    {0, shm_direct_get, shm_direct_len, shm_direct_iter_init, shm_direct_iter_key,
     shm_direct_iter_next},
    {0, shm_array_get, shm_array_len, shm_array_iter_init, shm_array_iter_key, shm_array_iter_next},
};

// Changes the offset for the whole process: later hash map reads and merges look for the hash key
// there in whichever heap they are given. It is a plain write, so set it before other threads
// start reading.
void quiven_store_shm_hashkey_offset_set(uint64_t off)
{
    quiven_store_shm_ops[QUIVEN_STORE_HASHMAP].ctx = off;
}

const char *quiven_store_shm_get(const quiven_heap *heap, int64_t header,
                                 const quiven_store_key *key)
{
    const uint32_t type = quiven_store_shm_type(heap, header);
    // Null covers a bad header, a key of the wrong kind, an absent key and an element without a
    // value; callers can't tell these apart.
    return type != 0 ? quiven_store_shm_ops[type].get(heap, header, key) : nullptr;
}

uint32_t quiven_store_shm_len(const quiven_heap *heap, int64_t header)
{
    const uint32_t type = quiven_store_shm_type(heap, header);
    return type != 0 ? quiven_store_shm_ops[type].len(heap, header) : 0;
}
