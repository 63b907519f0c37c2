// Streaming percent decoder with nested levels.
//
// Undoes %XY escapes in one pass over text that arrives in chunks, and the
// escapes that decoding itself produces (%2541 -> %41 -> A), up to a
// configured number of levels; '+' becomes a space up to another level.
// The result equals decoding the whole text repeatedly, one level per pass,
// and it does not depend on where the text was cut into chunks: an escape
// that is not decided yet stays pending in the decoder (never looked ahead
// for) and is resolved by the next chunk or written literally by the flush.
//
// Levels.  A '%' read from the input has level 0; a byte produced by
// decoding at level e (the e-th pass) has level e.  An escape whose '%' has
// level a completes at level a + 1.  The level limit is the configured
// maximum level plus one: an escape that would complete at the limit is
// written literally instead.
//
// The pending stack holds the escapes that are still open, bottom first:
//   entry {level, state}: state 0 empty, 1 a '%' awaiting its first digit,
//   anything else the first digit itself (awaiting the second).
// Invariants:
//   1. entries 0..top are non-empty, the others empty; the stack is empty
//      when entry 0 is;
//   2. levels strictly decrease from the bottom to the top, so the bottom
//      has the highest level, below the level limit, and the stack never
//      holds more than level-limit entries;
//   3. pending = the bytes that writing the stack out literally produces:
//      one per entry for its '%', one more per entry holding a digit.
// A digit read from the input is offered to the top entry; a byte that
// completes an escape is offered, in turn, to the entry below, so nested
// escapes resolve as soon as their last digit arrives.
#ifndef QUIVEN_PERCENT_H
#define QUIVEN_PERCENT_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"

// Limits and observations of one decoder; lives in its owner's context
// (owners keep a flag byte of their own right behind it).
struct quiven_percent_limits {
    uint32_t plus_limit;           // '+' at a level below this becomes a space (0: never)
    uint32_t level_limit;          // maximum level + 1
    uint32_t max_level_seen;       // highest level an escape completed at (limit included)
    uint32_t max_plus_level_seen;  // highest level above 0 at which '+' became a space
};

struct quiven_percent_entry {
    uint32_t level;
    uint8_t state;  // QUIVEN_PERCENT_EMPTY, QUIVEN_PERCENT_BARE or a hex digit
};

enum : uint8_t {
    QUIVEN_PERCENT_EMPTY = 0,
    QUIVEN_PERCENT_BARE = 1,
};

// Bits of quiven_percent.flags.
enum : uint8_t {
    QUIVEN_PERCENT_CHANGED = 0x01,  // an escape was decoded or '+' became a space
};

struct quiven_percent {
    quiven_percent_limits *limits;  // not owned
    quiven_percent_entry *stack;    // level_limit entries, owned
    uint32_t top;                   // index of the top entry
    uint32_t pending;               // bytes the stack would write out literally
    uint8_t flags;                  // QUIVEN_PERCENT_CHANGED
};

// Results of the escape steps.
enum {
    QUIVEN_PERCENT_DECIDED = -6,  // a decision was made (bytes written)
    QUIVEN_PERCENT_PENDING = -3,  // input or room ran out with an escape open
};

// The highest maximum level (and plus limit) a decoder takes: its level
// limit, max_level + 1, must fit in 32 bits.  Rule loaders refuse levels
// above it.
constexpr uint64_t QUIVEN_PERCENT_LEVEL_MAX = UINT32_MAX - 1;

// Sets the limits (plus_limit, max_level + 1, seen counters 0), clears the
// decoder and allocates its stack.  0, or -1 when the allocation fails or
// max_level is UINT32_MAX (last error 4).
int quiven_percent_init(const quiven_env *env, quiven_percent *d, quiven_percent_limits *limits,
                        uint32_t max_level, uint32_t plus_limit);
void quiven_percent_deinit(const quiven_env *env, quiven_percent *d);

// Decodes from the start of src.  On entry *src_len is the input length and
// *dst_len the output capacity; on return the bytes consumed and written.
// Room of quiven_percent_out_len(d, *src_len) makes all input consumed; a
// caller that gives less (but at least quiven_percent_pending_max) calls
// again with the rest.  Bytes of the room past *dst_len may be overwritten
// (never when dst overlaps src, which may be decoded in place: src == dst
// with nothing pending).  Always 0.
int quiven_percent_decode(quiven_percent *d, const char *src, size_t *src_len, char *dst,
                          size_t *dst_len);

// The same, but returns after one decision: QUIVEN_PERCENT_DECIDED, or
// QUIVEN_PERCENT_PENDING when the input or the room ran out first.
int quiven_percent_decode_char(quiven_percent *d, const char *src, size_t *src_len, char *dst,
                               size_t *dst_len);

// Writes the pending escapes out literally when *dst_len >= pending and sets
// *dst_len to the bytes written; with less room writes nothing, keeps them
// and sets *dst_len to 0.  Always 0.
int quiven_percent_flush(quiven_percent *d, char *dst, size_t *dst_len);

// n + pending: the room that decoding n more bytes can need.
size_t quiven_percent_out_len(const quiven_percent *d, size_t n);

// 2 * level limit + 1: the most one decision or a flush can write.
size_t quiven_percent_pending_max(const quiven_percent *d);

// The changed bit.
int quiven_percent_plus_seen(const quiven_percent *d);

// Applies new limits to a decoder (or, with d null, to a limits record only)
// that may already have decoded data.  -4, nothing changed, when the data
// seen so far conflicts with them: an escape already hit the old level
// limit, a '+' level already hit the old plus limit, the new limits are
// below what was seen, or an escape still open in the decoder would not fit
// the new level limit.  -1 when the stack cannot be reallocated (logged,
// old state kept).  0 otherwise.
int quiven_percent_set_new_args(const quiven_env *env, quiven_percent *d,
                                quiven_percent_limits *limits, uint32_t max_level,
                                uint32_t plus_limit);

// The escape step: entered with a non-empty stack, reads src from *sp and
// writes dst from *dp; QUIVEN_PERCENT_DECIDED or QUIVEN_PERCENT_PENDING.
int percent_parse_digit(quiven_percent *d, const char *src, size_t src_len, char *dst,
                        size_t dst_cap, size_t *sp, size_t *dp);

#endif  // QUIVEN_PERCENT_H
