// Buffer chains: adding (insert, grow, fill), finalizing, walking.
//
// Decision table of quiven_buf_chain_add_grow, T being the last chunk and
// L = T.len + length:
//   no T, or NEW                             insert
//   length 0 and T ends a part               nothing
//   borrowing the bytes right after T's      extend T in place
//   chain mark set                           fill T's spare room, insert rest
//   T borrowed with more than 511 bytes      insert
//   L > 4,194,176                            finalize T, insert
//   copy or adopt                            grow T
//   borrow, L < 16,320                       grow T (the bytes are copied)
//   borrow otherwise                         finalize T, insert

#include "core/quiven_buffer.h"

#include <cstddef>
#include <cstring>

namespace {

// chain->link points at the next field of the last chunk, so stepping back by that field's offset
// gives the chunk. In an empty chain link points at chain->first instead, which is why that case
// must leave first.
inline quiven_buf_chunk *last_chunk(const quiven_buf_chain *chain)
{
    if (chain->first == nullptr)
        return nullptr;
    return reinterpret_cast<quiven_buf_chunk *>(reinterpret_cast<char *>(chain->link) -
                                                offsetof(quiven_buf_chunk, next));
}

// Buffer size for at least l bytes (l <= QUIVEN_BUF_MAX_BUFFER): the chain's
// smallest buffer, else l rounded up to a power of two; never above the
// largest buffer.
uint32_t size_rule(const quiven_buf_chain *chain, uint64_t l)
{
    // Bits 1 to 5 of the flags hold the exponent of the smallest buffer; the 7 set by init means
    // 128. Then l = 100 gives 128, and l = 300 gives 1 << 9 = 512. The test for l <= 1 keeps zero
    // away from the leading-zero count, which is undefined for it.
    uint64_t min = uint64_t{1} << ((chain->flags >> 1) & 0x1F);
    uint64_t n = l < min ? min : (l <= 1 ? 1 : uint64_t{1} << (64 - __builtin_clzll(l - 1)));
    return static_cast<uint32_t>(n > QUIVEN_BUF_MAX_BUFFER ? QUIVEN_BUF_MAX_BUFFER : n);
}

// Adopted bytes belong to the chain from the call on, even when the call fails. This releases them
// wherever they were copied or could not be stored.
inline void drop_adopted(const quiven_env *env, uint32_t flags, const char *bytes)
{
    if ((flags & QUIVEN_BUF_ADOPT) && bytes != nullptr)
        quiven_mem_free(env->mem, const_cast<char *>(bytes));
}

// Only ever sets the mark; clearing it is left to quiven_buf_chain_insert.
inline void set_mark_if(quiven_buf_chain *chain, uint32_t flags)
{
    if (flags & QUIVEN_BUF_MARK)
        chain->flags |= QUIVEN_BUF_CHAIN_MARK;
}

// Appends len bytes behind T, first growing T's buffer (or giving a
// borrowed T a buffer of its own) when they do not fit.
int grow(const quiven_env *env, quiven_buf_chain *chain, quiven_buf_chunk *t, const char *bytes,
         uint64_t len, uint32_t flags)
{
    // The caller has made sure that the sum neither overflows nor exceeds the largest buffer, so
    // the narrowing to 32 bits below loses nothing.
    uint64_t l = t->len + len;
    bool exact = flags & QUIVEN_BUF_EXACT;
    // allocated is 0 when T borrows its bytes or was made to exact size, so such a chunk gets a
    // new buffer here as soon as there is anything to hold.
    if (chain->allocated < l) {
        uint32_t n = exact ? static_cast<uint32_t>(l) : size_rule(chain, l);
        if (t->flags & QUIVEN_BUF_CHUNK_OWNS) {
            auto *p = static_cast<char *>(quiven_mem_realloc(env, t->data, n));
            if (p == nullptr) {
                JLOG(env->log, JLOG_ERR, "core.buf", "memory reallocation error, len[%zu -> %u]",
                     static_cast<size_t>(t->len), n);
                drop_adopted(env, flags, bytes);
                return -1;
            }
            t->data = p;
        } else {
            // Borrowed bytes are not the chain's to reallocate, so they are copied into a fresh
            // buffer, which T owns from then on.
            auto *p = static_cast<char *>(quiven_mem_malloc(env, n));
            if (p == nullptr) {
                JLOG(env->log, JLOG_ERR, "core.buf", "memory allocation error, len[%u]", n);
                drop_adopted(env, flags, bytes);
                return -1;
            }
            if (t->len > 0)
                memcpy(p, t->data, t->len);
            t->data = p;
            t->flags |= QUIVEN_BUF_CHUNK_OWNS;
        }
        chain->allocated = n;
    }
    if (len > 0)
        memcpy(t->data + t->len, bytes, len);
    // Must come after the copy, which reads from the adopted block.
    drop_adopted(env, flags, bytes);
    t->len = l;
    chain->total += len;
    if (flags & QUIVEN_BUF_END)
        t->flags |= QUIVEN_BUF_CHUNK_END;
    // Trims spare room when T already had a larger buffer. It has to run before the mark is set,
    // because finalize does nothing on a marked chain.
    int rc = exact ? quiven_buf_chain_finalize(env, chain) : 0;
    set_mark_if(chain, flags);
    return rc;
}

// The chain's mark is set: T's spare room is filled before anything else.
int fill(const quiven_env *env, quiven_buf_chain *chain, quiven_buf_chunk *t, const char *bytes,
         uint64_t len, uint32_t flags)
{
    // No growable buffer means no spare room, so the bytes become a chunk of their own.
    if (chain->allocated == 0)
        return quiven_buf_chain_insert(env, chain, bytes, len, flags);
    uint64_t room = chain->allocated - t->len;
    // With 128 allocated, 100 used and 50 arriving, k is 28 and rest is 22.
    uint64_t k = room < len ? room : len;
    uint64_t rest = len - k;
    // Also taken for a length of 0, which then adds an empty chunk.
    if (k == 0)
        return quiven_buf_chain_insert(env, chain, bytes, len, flags);
    bool adopt = flags & QUIVEN_BUF_ADOPT;
    // The remainder starts in the middle of the caller's block, so that block cannot be handed
    // over for it; borrowed bytes are copied here as well.
    uint32_t rest_flags = (flags & ~uint32_t{QUIVEN_BUF_ADOPT | QUIVEN_BUF_COPY}) | QUIVEN_BUF_COPY;
    // When the rest is more than half of what would fit, and the insert can take the block over at
    // its present size, adopting it whole replaces two copies. With k = 100, a rest of 60
    // qualifies and one of 50 does not.
    if (adopt && rest > 0 && rest > k / 2 && ((flags & QUIVEN_BUF_EXACT) || rest > QUIVEN_BUF_MAX_BUFFER))
        return quiven_buf_chain_insert(env, chain, bytes, len, flags);  // room stays unused
    memcpy(t->data + t->len, bytes, k);
    t->len += k;
    chain->total += k;
    int rc = 0;
    // The end of the part belongs to the chunk that receives the last byte: T if everything
    // fitted, otherwise the inserted chunk through rest_flags.
    if (rest == 0) {
        if (flags & QUIVEN_BUF_END)
            t->flags |= QUIVEN_BUF_CHUNK_END;
    } else if ((rc = quiven_buf_chain_insert(env, chain, bytes + k, rest, rest_flags)) != 0) {
        t->len -= k;  // the chain stays as it was
        chain->total -= k;
    }
    // Freed only now, because the insert above still reads the rest out of this block.
    drop_adopted(env, flags, bytes);
    return rc;
}

}  // namespace

void quiven_buf_chain_init(quiven_buf_chain *chain)
{
    chain->allocated = 0;
    // Reads the old flags to keep the owner bits, so they must hold a defined value before init is
    // called.
    chain->flags = static_cast<uint8_t>((chain->flags & QUIVEN_BUF_CHAIN_OWNER_BITS) | (7 << 1));
    chain->total = 0;
    chain->first = nullptr;
    chain->link = &chain->first;
}

void quiven_buf_chain_deinit(quiven_mem_handle *mem, quiven_buf_chain *chain)
{
    quiven_buf_chunk *c = chain->first;
    while (c != nullptr) {
        // Read before the chunk is freed.
        quiven_buf_chunk *next = c->next;
        // Borrowed bytes stay with whoever lent them.
        if (c->flags & QUIVEN_BUF_CHUNK_OWNS)
            quiven_mem_free(mem, c->data);
        quiven_mem_free(mem, c);
        c = next;
    }
    // The chain is empty and usable again; its flags, including the smallest-buffer exponent, are
    // left as they were.
    chain->first = nullptr;
    chain->link = &chain->first;
    chain->total = 0;
    chain->allocated = 0;
}

// Appends one new chunk whatever the last one looks like. The chain is touched only after every
// allocation has succeeded, so a failure leaves it unchanged.
int quiven_buf_chain_insert(const quiven_env *env, quiven_buf_chain *chain, const char *bytes,
                            uint64_t len, uint32_t flags)
{
    if (flags & QUIVEN_BUF_END)
        flags |= QUIVEN_BUF_EXACT;
    // Adopt wins when both flags are given.
    bool adopt = flags & QUIVEN_BUF_ADOPT;
    bool copy = !adopt && (flags & QUIVEN_BUF_COPY);
    auto *c = static_cast<quiven_buf_chunk *>(quiven_mem_malloc(env, sizeof(quiven_buf_chunk)));
    if (c == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.buf", "memory allocation error for buffer structure");
        drop_adopted(env, flags, bytes);
        return -1;
    }
    c->flags = 0;
    c->data = nullptr;
    uint32_t allocated = 0;
    if (len == 0) {
        drop_adopted(env, flags, bytes);
        if (!adopt && !copy)
            c->data = const_cast<char *>(bytes);  // borrowed bytes may continue here
    } else if (!adopt && !copy) {
        c->data = const_cast<char *>(bytes);
    } else if ((flags & (QUIVEN_BUF_EXACT | QUIVEN_BUF_NEW)) || len > QUIVEN_BUF_MAX_BUFFER) {
        // These chunks are exactly len bytes and allocated stays 0, so a later fill finds no room
        // in them and a later grow has to reallocate.
        if (adopt) {
            c->data = const_cast<char *>(bytes);
        } else {
            c->data = static_cast<char *>(quiven_mem_malloc(env, len));
            if (c->data == nullptr) {
                JLOG(env->log, JLOG_ERR, "core.buf", "memory allocation error, len[%zu]",
                     static_cast<size_t>(len));
                quiven_mem_free(env->mem, c);
                return -1;
            }
            memcpy(c->data, bytes, len);
        }
        c->flags |= QUIVEN_BUF_CHUNK_OWNS;
    } else {
        // len is at most the largest buffer here, so n is at least len and the difference becomes
        // spare room.
        uint32_t n = size_rule(chain, len);
        if (copy) {
            c->data = static_cast<char *>(quiven_mem_malloc(env, n));
            if (c->data == nullptr) {
                JLOG(env->log, JLOG_ERR, "core.buf", "memory allocation error, grow len[%u]", n);
                quiven_mem_free(env->mem, c);
                return -1;
            }
            memcpy(c->data, bytes, len);
        } else if (len == n) {
            // The adopted block already has the chosen size and is taken over as it is.
            c->data = const_cast<char *>(bytes);
        } else {
            // Enlarges the adopted block to make spare room. If that fails the old block still
            // exists and is dropped below.
            c->data = static_cast<char *>(quiven_mem_realloc(env, const_cast<char *>(bytes), n));
            if (c->data == nullptr) {
                JLOG(env->log, JLOG_ERR, "core.buf", "memory reallocation error, len[%zu -> %u]",
                     static_cast<size_t>(len), n);
                quiven_mem_free(env->mem, c);
                drop_adopted(env, flags, bytes);
                return -1;
            }
        }
        c->flags |= QUIVEN_BUF_CHUNK_OWNS;
        allocated = n;
    }
    c->len = len;
    if (flags & QUIVEN_BUF_END)
        c->flags |= QUIVEN_BUF_CHUNK_END;
    c->next = nullptr;
    *chain->link = c;
    // link moves on to the new chunk's next field, which last_chunk depends on.
    chain->link = &c->next;
    chain->total += len;
    // allocated describes the last chunk only. The previous chunk's spare room is forgotten here,
    // which is why add_grow finalizes before it inserts.
    chain->allocated = allocated;
    // The mark likewise applies to the new last chunk: it is taken from this call's flags, not
    // inherited.
    chain->flags = static_cast<uint8_t>((chain->flags & ~QUIVEN_BUF_CHAIN_MARK) |
                                        ((flags & QUIVEN_BUF_MARK) ? QUIVEN_BUF_CHAIN_MARK : 0));
    return 0;
}

int quiven_buf_chain_add_grow(const quiven_env *env, quiven_buf_chain *chain, const char *bytes,
                              uint64_t len, uint32_t flags)
{
    if (flags & QUIVEN_BUF_END)
        flags |= QUIVEN_BUF_EXACT;
    quiven_buf_chunk *t = last_chunk(chain);
    if (t == nullptr || (flags & QUIVEN_BUF_NEW))
        return quiven_buf_chain_insert(env, chain, bytes, len, flags);
    if (len == 0 && (t->flags & QUIVEN_BUF_CHUNK_END)) {
        drop_adopted(env, flags, bytes);
        return 0;
    }
    bool borrow = !(flags & (QUIVEN_BUF_ADOPT | QUIVEN_BUF_COPY));
    bool t_owns = t->flags & QUIVEN_BUF_CHUNK_OWNS;
    // Pieces borrowed one after another from the same memory merge without a copy: bytes 0 to 99
    // followed by 100 to 149 become one chunk of 150. Tested ahead of the size limits, which
    // concern buffers only.
    if (borrow && !t_owns && bytes == t->data + t->len) {
        t->len += len;
        if (flags & QUIVEN_BUF_END)
            t->flags |= QUIVEN_BUF_CHUNK_END;
        chain->total += len;
        set_mark_if(chain, flags);
        return 0;
    }
    if (chain->flags & QUIVEN_BUF_CHAIN_MARK)
        return fill(env, chain, t, bytes, len, flags);
    // A long borrowed chunk is left alone, since growing it would mean copying all of it.
    if (!t_owns && t->len > QUIVEN_BUF_GATHER_TAIL)
        return quiven_buf_chain_insert(env, chain, bytes, len, flags);
    uint64_t l;
    // The overflow test comes first, so a wrapped sum is not taken for a small one.
    bool big = __builtin_add_overflow(t->len, len, &l) || l > QUIVEN_BUF_MAX_BUFFER;
    // With 16,000 bytes in T, borrowing 319 more gives 16,319 and they are gathered into its
    // buffer; borrowing 320 reaches the limit and they get their own chunk.
    if (!big && (!borrow || l < QUIVEN_BUF_GATHER_LIMIT))
        return grow(env, chain, t, bytes, len, flags);
    // A failed shrink only leaves spare room behind; the bytes still go in.
    quiven_buf_chain_finalize(env, chain);
    return quiven_buf_chain_insert(env, chain, bytes, len, flags);
}

// Gives back the last chunk's spare room. Does nothing when there is none, or when the mark
// reserves it for fill.
int quiven_buf_chain_finalize(const quiven_env *env, quiven_buf_chain *chain)
{
    quiven_buf_chunk *t = last_chunk(chain);
    if ((chain->flags & QUIVEN_BUF_CHAIN_MARK) || chain->allocated == 0 || t == nullptr ||
        !(t->flags & QUIVEN_BUF_CHUNK_OWNS) || t->len == chain->allocated)
        return 0;
    // The length is not 0 here, because a buffer is allocated only to hold at least one byte.
    auto *p = static_cast<char *>(quiven_mem_realloc(env, t->data, t->len));
    if (p == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.buf", "memory shrink error, len[%u -> %zu]", chain->allocated,
             static_cast<size_t>(t->len));
        // The old buffer and allocated remain valid, so the chain can still be used after this
        // failure.
        return -1;
    }
    t->data = p;
    chain->allocated = static_cast<uint32_t>(t->len);
    return 0;
}

// From here on finalize leaves the spare room alone and add_grow hands new bytes to fill, until an
// insert without the mark flag clears it.
int quiven_buf_chain_set_final(const quiven_env *, quiven_buf_chain *chain)
{
    chain->flags |= QUIVEN_BUF_CHAIN_MARK;
    return 0;
}

// An empty chain gives 0.
int quiven_buf_chain_tail_is_final(const quiven_buf_chain *chain)
{
    const quiven_buf_chunk *t = last_chunk(chain);
    return t != nullptr && (t->flags & QUIVEN_BUF_CHUNK_END) ? 1 : 0;
}

namespace {

// One walk: hands pieces to the callback and keeps its -2 answers.
struct walk {
    quiven_buf_foreach_cb cb;
    void *ud;
    bool remembered;

    // 0: go on; anything else stops the walk with that result.
    int emit(const quiven_buf_ptr &at, const char *data, uint64_t n, bool end)
    {
        // Both structs live on this stack frame, so the callback must copy what it wants to keep
        // of them.
        quiven_str s = {n, const_cast<char *>(data)};
        quiven_buf_piece piece = {&s, static_cast<uint8_t>(end ? 1 : 0)};
        int rc = cb(&at, &piece, ud);
        // -2 does not stop the walk; it is reported at the end by result(), unless another
        // non-zero answer ends the walk first.
        if (rc == -2) {
            remembered = true;
            return 0;
        }
        return rc;
    }

    // The piece of the end chunk from at.off to off.
    int last_piece(const quiven_buf_ptr &at, uint64_t off)
    {
        const quiven_buf_chunk *c = at.chunk;
        uint64_t stop = off < c->len ? off : c->len;
        if (stop < at.off)
            return 0;
        // The end of a part is reported only when the piece reaches the end of the chunk. An empty
        // piece is passed on solely to carry that end.
        bool end = stop == c->len && (c->flags & QUIVEN_BUF_CHUNK_END);
        if (stop == at.off && !end)
            return 0;
        return emit(at, c->data + at.off, stop - at.off, end);
    }

    int result() const { return remembered ? -2 : 0; }
};

}  // namespace

// Example: with chunks of 10, 20 and 30 bytes, from offset 4 in the first to offset 5 in the
// third, the callback gets pieces of 6, 20 and 5 bytes.
int quiven_buf_ptr_foreach(const quiven_buf_chain *chain, const quiven_buf_ptr *from,
                           const quiven_buf_ptr *to, quiven_buf_foreach_cb cb, void *ud)
{
    walk w = {cb, ud, false};
    quiven_buf_ptr cur = *from;
    // A position without a chunk stands for the start of the chain.
    if (cur.chunk == nullptr) {
        cur.chunk = chain->first;
        cur.pos = 0;
        cur.off = 0;
    }
    if (cur.chunk == nullptr)
        return 0;
    // Left null when no end is given, which lets the loop run to the end of the chain.
    const quiven_buf_chunk *end_chunk = nullptr;
    uint64_t end_off = 0;
    if (to != nullptr) {
        end_chunk = to->chunk != nullptr ? to->chunk : chain->first;
        end_off = to->chunk != nullptr ? to->off : 0;
    }
    int rc;
    // Start and end share a chunk, so a single piece covers the range. A start at or past the
    // chunk's end yields nothing, not even its part end.
    if (end_chunk == cur.chunk) {
        if (cur.off >= cur.chunk->len)
            return 0;
        rc = w.last_piece(cur, end_off);
        return rc != 0 ? rc : w.result();
    }
    // A start inside a chunk delivers the remainder first, so the loop below deals with whole
    // chunks only.
    if (cur.off > 0) {
        const quiven_buf_chunk *c = cur.chunk;
        uint64_t off = cur.off < c->len ? cur.off : c->len;
        uint64_t n = c->len - off;
        bool end = c->flags & QUIVEN_BUF_CHUNK_END;
        cur.off = off;
        if ((n > 0 || end) && (rc = w.emit(cur, c->data + off, n, end)) != 0)
            return rc;
        // pos moves along with the pieces, so the callback sees each one's position in the whole
        // chain.
        cur.pos += n;
        cur.off = 0;
        cur.chunk = c->next;
    }
    // to must not lie before from: its chunk would not be met and the walk would run on to the
    // chain's end.
    while (cur.chunk != nullptr && cur.chunk != end_chunk) {
        const quiven_buf_chunk *c = cur.chunk;
        if ((rc = w.emit(cur, c->data, c->len, c->flags & QUIVEN_BUF_CHUNK_END)) != 0)
            return rc;
        cur.pos += c->len;
        cur.chunk = c->next;
    }
    if (cur.chunk != nullptr && (rc = w.last_piece(cur, end_off)) != 0)
        return rc;
    return w.result();
}

// Moves p forward by n bytes, stopping at the end of the chain, and returns 1 when n reaches or
// passes that end.
int quiven_buf_ptr_advance(quiven_buf_ptr *p, const quiven_buf_chain *chain, uint64_t n)
{
    uint64_t left = chain->total > p->pos ? chain->total - p->pos : 0;
    int reached = n >= left ? 1 : 0;
    uint64_t move = reached ? left : n;
    if (p->chunk == nullptr) {
        p->chunk = chain->first;
        p->pos = 0;
        p->off = 0;
    }
    // An empty chain has nothing to move through.
    if (p->chunk == nullptr)
        return reached;
    for (;;) {
        quiven_buf_chunk *c = p->chunk;
        if (p->off > c->len)
            p->off = c->len;
        uint64_t rest = c->len - p->off;
        // The last chunk takes whatever is left, so p ends up with a valid chunk.
        if (move <= rest || c->next == nullptr) {
            if (move > rest)
                move = rest;  // positions and totals disagree: stop at the end
            break;
        }
        move -= rest;
        p->pos += rest;
        p->off = 0;
        p->chunk = c->next;
    }
    p->off += move;
    p->pos += move;
    // A position at the end of a chunk is turned into the start of the next non-empty one, or of
    // the last chunk if all are empty. With chunks of 10, 0 and 20 bytes, advancing 10 from the
    // start lands at offset 0 of the third, with pos 10.
    if (p->off == p->chunk->len && p->chunk->next != nullptr) {
        quiven_buf_chunk *c = p->chunk->next;
        while (c->len == 0 && c->next != nullptr)
            c = c->next;
        p->chunk = c;
        p->off = 0;
    }
    return reached;
}
