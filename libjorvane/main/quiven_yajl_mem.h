// yajl's allocator over a memory handle.
//
// yajl cannot cope with a failed allocation (it writes through the block
// it asked for), so these functions never hand it null while the process
// has memory: a block that the handle refuses comes from the process
// allocator instead and sets `out_of_memory`.  The reader's user stops at
// its next callback or when yajl returns, whichever comes first, and
// frees the reader, which gives the process block back.  Each block
// remembers where it came from.
#ifndef QUIVEN_YAJL_MEM_H
#define QUIVEN_YAJL_MEM_H

#include <yajl/yajl_common.h>

#include "core/quiven_memory.h"

struct quiven_yajl_mem {
    const quiven_env *env;
    bool out_of_memory;
};

// The allocation functions for yajl_alloc, with m as their context (m
// must outlive the reader).
yajl_alloc_funcs quiven_yajl_alloc_funcs(quiven_yajl_mem *m);

#endif  // QUIVEN_YAJL_MEM_H
