// Strings that may own their bytes.
#ifndef QUIVEN_STRING_H
#define QUIVEN_STRING_H

#include <cstdint>

#include "core/quiven_heap.h"
#include "core/quiven_memory.h"
#include "quiven_str.h"

// Flags of quiven_xstr_init and quiven_xstr_alloc.
#define QUIVEN_XSTR_ADOPT 0x01  // the bytes (env memory) pass to the string
#define QUIVEN_XSTR_COPY 0x02   // the bytes are copied
#define QUIVEN_XSTR_ALLOC 0x04  // room for len bytes, not filled
#define QUIVEN_XSTR_NUL 0x08    // one byte more; with COPY it is set to 0

// quiven_xstr and QUIVEN_XSTR_OWNED are in quiven_str.h.

// With COPY or ALLOC a buffer is allocated (none when its size is 0); else
// the string points at the bytes, owning them with ADOPT.  On failure the
// string is left empty and -1 returned.
int quiven_xstr_init(const quiven_env *env, quiven_xstr *s, const char *bytes, uint64_t len,
                     uint32_t flags);
quiven_xstr *quiven_xstr_alloc(const quiven_env *env, const char *bytes, uint64_t len,
                               uint32_t flags);
void quiven_xstr_deinit(quiven_mem_handle *mem, quiven_xstr *s);
void quiven_xstr_free(quiven_mem_handle *mem, quiven_xstr *s);

// A heap string (9 + len bytes at an 8-aligned offset: u64 len, the bytes,
// one 0 byte; core/quiven_heap.h reads it with quiven_heap_str_at).  With
// bytes none only the length and the 0 byte are written.  Its offset, or
// -1 with errno set (no message).  bytes may not point into the heap.
int64_t quiven_str_to_shm(quiven_heap *heap, const char *bytes, uint64_t len, jlog *log);

#endif  // QUIVEN_STRING_H
