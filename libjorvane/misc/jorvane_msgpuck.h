// MessagePack validation with container hints.
//
// One validating pass over a MessagePack document records, for every array
// or map of at least 128 encoded bytes, where it starts, how long it is and
// which hint follows it.  Later walks skip such a container in one step
// (jorvane_mp_next) instead of decoding everything nested in it.
//
// Hints invariants, for a record filled by jorvane_mp_check:
//  1. items are in the order in which their containers start, so sorted by
//     start address;
//  2. items[i].length counts the whole container, header included, and is
//     at least JORVANE_MP_HINT_MIN;
//  3. items[i].end is the index of the first hint that starts after the
//     container: hints i+1 .. end-1 are the containers nested in it.
#ifndef JORVANE_MSGPUCK_H
#define JORVANE_MSGPUCK_H

#include <cstdint>

#include "core/quiven_memory.h"

// Containers shorter than this get no hint.
constexpr uint32_t JORVANE_MP_HINT_MIN = 128;

struct jorvane_mp_hint {
    const char *start;  // the container's first byte (its header)
    uint32_t length;    // bytes of the whole container
    uint32_t end;       // index of the first hint that starts after it
};

// Owned by the caller; items come from the memory handle of the env given to
// jorvane_mp_check and go back with jorvane_mp_hints_free.
struct jorvane_mp_hints {
    jorvane_mp_hint *items;
    uint32_t capacity;
    uint32_t count;
};

// Where a walker stands: the hint it expects next.
struct jorvane_mp_hint_pos {
    const jorvane_mp_hints *hints;
    uint64_t index;
};

// One open container of a validation: its hint and how many elements (a
// map's keys and values both count) are still to come.
struct jorvane_mp_open {
    uint32_t hint;
    uint64_t left;
};

struct jorvane_mp_stack {
    jorvane_mp_open *items;
    uint32_t capacity;
    uint32_t count;
};

// Validates the one MessagePack value at *cursor, which must end at or
// before end.  On return *cursor is just past the value, or where validation
// stopped (the offending byte, or the data start of a string, binary,
// extension or container that runs past end).
//
// Without hints: 0, or 1 with errno set to EFAULT for truncated or malformed
// data; env may be null.
// With hints (env required: the arrays are allocated through it): the
// record is emptied first (its array is kept for reuse);
// the result is 0, EFAULT (14) for truncated or malformed data, ENOMEM (12)
// when the hints or the stack would pass 2^31 entries (last error 1),
// EFBIG for a container of 4 GiB or more (its length does not fit a hint),
// or the errno of a failed allocation (the memory handle set the last
// error).  After any failure the record is empty and its array released.
//
// Malformed means the byte 0xc1, which MessagePack never uses.
int jorvane_mp_check(const quiven_env *env, const char **cursor, const char *end,
                     jorvane_mp_hints *hints);

// Moves *cursor past one value of data that jorvane_mp_check accepted with
// hints, jumping over a hinted container in one step, and sets pos->index
// (pos may be null) to the hint that follows: the hint's end when the
// value is hinted, else the first hint that starts after the old cursor.
// hints may be null.  Does no bounds checks.
void jorvane_mp_next(const char **cursor, jorvane_mp_hint_pos *pos,
                     const jorvane_mp_hints *hints);

// The closing step of a validation, run after a complete non-container
// value (or an empty container) that ends at cursor: counts it against the
// innermost open container; each container that so completes gets its
// length and end (or loses its hint when shorter than JORVANE_MP_HINT_MIN),
// is popped and counts as one element of its parent.  0, or EFBIG (hints
// and stack untouched beyond the containers already closed).  The value
// being validated is complete when the stack is empty afterwards.
int jorvane_mp_nexthint_shift(const char *cursor, jorvane_mp_stack *stack,
                              jorvane_mp_hints *hints);

// Releases the array of a hints record and empties it.
void jorvane_mp_hints_free(quiven_mem_handle *mem, jorvane_mp_hints *hints);

#endif  // JORVANE_MSGPUCK_H
