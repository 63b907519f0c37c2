// Owning pointers for blocks of a memory handle.
//
// A build function allocates its pieces one after another; on the first
// failure everything made so far must go back to the memory handle.  With
// quiven_mem_owned the function is straight-line code: each piece is held
// by an owner that frees it through the handle in its destructor, and the
// successful path ends by taking the pieces out with release().
//
//   quiven_mem_owned<quiven_thing> t(env->mem, alloc(...));
//   if (!t) return nullptr;
//   if (fill(t.get()) != 0) return nullptr;    // freed here
//   return t.release();                        // kept
//
// quiven_owned<T, Free> does the same for records with their own release
// operation (Free(context, block)), such as entries and subentries whose
// release walks what hangs below them.
#ifndef QUIVEN_MEM_OWNED_H
#define QUIVEN_MEM_OWNED_H

#include <utility>

#include "core/quiven_memory.h"

template <typename T, typename Ctx, void (*Free)(Ctx *, T *)>
class quiven_owned {
public:
    quiven_owned() = default;
    quiven_owned(Ctx *ctx, T *block) : ctx_(ctx), block_(block) {}
    quiven_owned(const quiven_owned &) = delete;
    quiven_owned &operator=(const quiven_owned &) = delete;
    quiven_owned(quiven_owned &&o) noexcept : ctx_(o.ctx_), block_(o.release()) {}
    quiven_owned &operator=(quiven_owned &&o) noexcept
    {
        if (this != &o) {
            reset();
            ctx_ = o.ctx_;
            block_ = o.release();
        }
        return *this;
    }
    ~quiven_owned() { reset(); }

    T *get() const { return block_; }
    T *operator->() const { return block_; }
    T &operator*() const { return *block_; }
    explicit operator bool() const { return block_ != nullptr; }

    // Gives the block up: the caller owns it from now on.
    T *release() { return std::exchange(block_, nullptr); }
    // Frees the block held (if any) and holds `block` instead.
    void reset(T *block = nullptr)
    {
        T *old = std::exchange(block_, block);
        if (old != nullptr)
            Free(ctx_, old);
    }

private:
    Ctx *ctx_ = nullptr;
    T *block_ = nullptr;
};

template <typename T>
inline void quiven_mem_owned_free(quiven_mem_handle *mem, T *block)
{
    quiven_mem_free(mem, block);
}

// A block of a memory handle, freed with quiven_mem_free.
template <typename T>
using quiven_mem_owned = quiven_owned<T, quiven_mem_handle, quiven_mem_owned_free<T>>;

#endif  // QUIVEN_MEM_OWNED_H
