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

void quiven_stub_set(quiven_stub *stub, void *value)
{
    stub->flags |= QUIVEN_STUB_SET;
    stub->value = value;
}

void *quiven_stub_get(const quiven_stub *stub) { return stub->value; }

void quiven_stub_clear(quiven_stub *stub)
{
    stub->flags &= static_cast<uint8_t>(~QUIVEN_STUB_SET);
    stub->value = nullptr;
}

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

void *quiven_stub_iter_next(quiven_stub_iter *it)
{
    it->done = 1;
    return it->stub->value;
}

void quiven_stub_iter_next_kv(quiven_stub_iter *it, uint32_t *key, void ***slot)
{
    it->done = 1;
    *key = 0;
    *slot = &it->stub->value;
}
