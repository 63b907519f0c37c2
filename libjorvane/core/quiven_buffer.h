// Buffer chains: the bytes of one entry as a list of chunks.
//
// Data that arrives in pieces is held without copying where the caller keeps
// it alive (borrowed chunks), small pieces are gathered into power-of-two
// buffers of at least 128 bytes, and no buffer grows past 4,194,176 bytes,
// so large data becomes several chunks.  Parsers walk any range of a chain
// piece by piece (quiven_buf_ptr_foreach).
//
//   chain.first -> [chunk] -> [chunk] -> ... -> [last chunk]
//   chain.link  ------------------------------------^ (its `next` field;
//                                          &chain.first while empty)
//
// Invariants:
//   1. total is the sum of the chunks' len;
//   2. allocated != 0 only when the last chunk owns its buffer, which is
//      allocated bytes long, with len <= allocated;
//   3. a chunk with END_OF_PART holds the last bytes of a logical piece
//      (one value among several); later bytes may still be appended to it.
// The chain's *mark* (set by quiven_buf_chain_set_final) freezes the last
// chunk's spare room: finalize leaves it, additions fill it first.  No byte
// already in a marked chain moves again: only a new last chunk, whose insert
// clears the mark, can grow.
//
// An adopted buffer (QUIVEN_BUF_ADOPT) belongs to the chain as soon as it is
// passed, also when the call fails: it is then freed.
#ifndef QUIVEN_BUFFER_H
#define QUIVEN_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"
#include "quiven_str.h"

// quiven_buf_chunk.flags
#define QUIVEN_BUF_CHUNK_END 0x01  // end of part
#define QUIVEN_BUF_CHUNK_OWNS 0x02

// quiven_buf_chain.flags: bit 0 the mark, bits 1-5 log2 of the smallest
// buffer the chain allocates, bits 6-7 the owner's.
#define QUIVEN_BUF_CHAIN_MARK 0x01
#define QUIVEN_BUF_CHAIN_OWNER_BITS 0xC0

// Flags of quiven_buf_chain_insert and quiven_buf_chain_add_grow.  Neither
// ADOPT nor COPY: the chain borrows the caller's bytes, which must live as
// long as the chain.
#define QUIVEN_BUF_END 0x01    // the bytes end a part (implies EXACT)
#define QUIVEN_BUF_ADOPT 0x02  // the buffer (same memory handle) passes to the chain
#define QUIVEN_BUF_COPY 0x04
#define QUIVEN_BUF_MARK 0x10   // set the chain's mark after adding
#define QUIVEN_BUF_EXACT 0x20  // no spare room
#define QUIVEN_BUF_NEW 0x40    // always start a new chunk

#define QUIVEN_BUF_MAX_BUFFER 4194176u   // 0x3FFF80
#define QUIVEN_BUF_GATHER_LIMIT 16320u   // borrowed bytes are gathered below this
#define QUIVEN_BUF_GATHER_TAIL 511u      // into a borrowed tail of at most this

struct quiven_buf_chunk {
    uint8_t flags;
    uint64_t len;
    char *data;
    quiven_buf_chunk *next;
};

struct quiven_buf_chain {
    uint32_t allocated;  // the last chunk's buffer size while it owns one
    uint8_t flags;
    uint64_t total;
    quiven_buf_chunk *first;
    quiven_buf_chunk **link;
};

// A position: chunk NULL is before the first chunk; pos counts from the
// start of the chain, off from the start of the chunk.
struct quiven_buf_ptr {
    quiven_buf_chunk *chunk;
    uint64_t pos;
    uint64_t off;
};

// One piece handed to a walk's callback: the bytes and whether they end a
// part.
struct quiven_buf_piece {
    const quiven_str *str;
    uint8_t end;
};

// Called with the position where the piece starts.  0 goes on, -2 goes on
// and is remembered, anything else stops the walk and is its result.
typedef int (*quiven_buf_foreach_cb)(const quiven_buf_ptr *pos, const quiven_buf_piece *piece,
                                     void *ud);

// No chunks; keeps the owner's flag bits.
void quiven_buf_chain_init(quiven_buf_chain *chain);
// Frees the chunks and the buffers they own; init again before reuse.
void quiven_buf_chain_deinit(quiven_mem_handle *mem, quiven_buf_chain *chain);
// Appends a new chunk.
int quiven_buf_chain_insert(const quiven_env *env, quiven_buf_chain *chain, const char *bytes,
                            uint64_t len, uint32_t flags);
// Appends bytes, growing or filling the last chunk where that is cheaper.
int quiven_buf_chain_add_grow(const quiven_env *env, quiven_buf_chain *chain, const char *bytes,
                              uint64_t len, uint32_t flags);
// Gives the last chunk's spare room back (unless the mark is set).
int quiven_buf_chain_finalize(const quiven_env *env, quiven_buf_chain *chain);
int quiven_buf_chain_set_final(const quiven_env *env, quiven_buf_chain *chain);
// The last chunk's end-of-part bit; 0 for an empty chain.
int quiven_buf_chain_tail_is_final(const quiven_buf_chain *chain);

// Walks [from, to) (to NULL: the end of the chain) piece by piece.  Returns
// the value that stopped the walk, else -2 when a callback returned it,
// else 0.
int quiven_buf_ptr_foreach(const quiven_buf_chain *chain, const quiven_buf_ptr *from,
                           const quiven_buf_ptr *to, quiven_buf_foreach_cb cb, void *ud);
// Moves pos n bytes on (at most to the end); 1 when it reached the end.
int quiven_buf_ptr_advance(quiven_buf_ptr *pos, const quiven_buf_chain *chain, uint64_t n);

#endif  // QUIVEN_BUFFER_H
