// Single-slot holder.

#include "core/quiven_stub.h"

quiven_stub *quiven_stub_alloc(const quiven_env *env)
{
    auto *stub = static_cast<quiven_stub *>(quiven_mem_malloc(env, sizeof(quiven_stub)));
    if (stub == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.stub", "memory allocation error for stub stucture");
        return nullptr;
    }
    stub->flags = 0;
    stub->value = nullptr;
    return stub;
}

// The former pointer is dropped, not freed. A null value still marks the stub as set, so it counts
// as one.
void quiven_stub_set(quiven_stub *stub, void *value)
{
    stub->flags |= QUIVEN_STUB_SET;
    stub->value = value;
}

void *quiven_stub_get(const quiven_stub *stub) { return stub->value; }

// The value has to be reset along with the bit, because quiven_stub_get returns it without looking
// at the flag.
void quiven_stub_clear(quiven_stub *stub)
{
    stub->flags &= static_cast<uint8_t>(~QUIVEN_STUB_SET);
    stub->value = nullptr;
}

// The mask doubles as the count only because QUIVEN_STUB_SET is bit 0.
uint32_t quiven_stub_count(const quiven_stub *stub) { return stub->flags & QUIVEN_STUB_SET; }

void quiven_stub_free(quiven_mem_handle *mem, quiven_stub *stub) { quiven_mem_free(mem, stub); }

void quiven_stub_iter_init(quiven_stub_iter *it, quiven_stub *stub)
{
    it->stub = stub;
    it->done = 0;
}

bool quiven_stub_iter_has_next(const quiven_stub_iter *it)
{
    return it->done == 0 && (it->stub->flags & QUIVEN_STUB_SET);
}

// Tests neither done nor the set bit, so ask quiven_stub_iter_has_next first.
void *quiven_stub_iter_next(quiven_stub_iter *it)
{
    it->done = 1;
    return it->stub->value;
}

// The slot points into the stub itself and is good only while the stub lives.
void quiven_stub_iter_next_kv(quiven_stub_iter *it, uint32_t *key, void ***slot)
{
    it->done = 1;
    *key = 0;
    *slot = &it->stub->value;
}

// ---- heap form --------------------------------------------------------------

int64_t quiven_stub_to_shm(const quiven_stub *stub, quiven_heap *heap,
                           quiven_shm_value_writer writer, void *user, jlog *log)
{
    const int64_t off = quiven_heap_reserve(heap, 16, log);
    if (off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "core.store.stub", "memory allocation error");
        return -1;
    }
    const bool set = stub->flags & QUIVEN_STUB_SET;
    quiven_heap_store<uint8_t>(heap, off, set ? 1 : 0);
    // An unset stub passes no writer, which stores -1. A set stub without a writer also stores -1
    // though its flag byte is 1, so readers go by the offset.
    if (quiven_shm_write_value(heap, off + 8, stub->value, set ? writer : nullptr, user) != 0)
        return -1;
    return off;
}

const char *quiven_stub_shm_get(const quiven_heap *heap, int64_t payload)
{
    int64_t v;
    if (quiven_heap_span(heap, payload, 16) == nullptr || !quiven_heap_load(heap, payload + 8, &v))
        return nullptr;
    return quiven_shm_value_at(heap, v);
}

// Counts through the getter, so a set stub written without a value has length 0 here.
uint32_t quiven_stub_shm_len(const quiven_heap *heap, int64_t payload)
{
    return quiven_stub_shm_get(heap, payload) != nullptr ? 1 : 0;
}
