// An allocator for standard containers that charges the loading process's
// memory handle, as every structure of a ruleset load must be.  A refused
// allocation throws std::bad_alloc (the memory handle has already set the
// last error); the loader catches it where it called the container, so no
// exception leaves the function that owns the container.
#ifndef TS_MEM_H
#define TS_MEM_H

#include <cstddef>
#include <new>

#include "core/quiven_memory.h"

template <typename T>
struct ts_mem_allocator {
    using value_type = T;
    const quiven_env *env;

    explicit ts_mem_allocator(const quiven_env *e) : env(e) {}
    template <typename U>
    ts_mem_allocator(const ts_mem_allocator<U> &o) : env(o.env)
    {
    }

    T *allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void *p = quiven_mem_malloc(env, n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { quiven_mem_free(env->mem, p); }

    template <typename U>
    bool operator==(const ts_mem_allocator<U> &o) const
    {
        return env == o.env;
    }
};

#endif  // TS_MEM_H
