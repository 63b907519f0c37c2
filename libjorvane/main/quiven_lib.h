// Process-wide state of the analysis library, set once by the library
// constructor before any other call and read-only afterwards.
#ifndef QUIVEN_LIB_H
#define QUIVEN_LIB_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"

// The library constructor and destructor.  The platform runs them when the
// library is loaded and unloaded; they are also callable directly so that a
// program linking the static library can run them.  quiven_lib_init gives
// -1 when the random generator cannot be seeded (nothing else is set up
// then); quiven_lib_fini gives 0.
int quiven_lib_init();
int quiven_lib_fini();

// The library's default memory handle (no allocator, no checkers); null
// before start and after stop.
quiven_mem_handle *quiven_lib_default_mem();

// The shared-memory format identifier ("10.2.7": heap layout 10, header 2,
// raw scanner image version) and its length.
const char *quiven_lib_shm_format_id(size_t *len);

// The MessagePack value of the flow tag "libquiven_version": a fixstr of
// the five characters of the library version.
extern const uint8_t quiven_flow_tag_version[6];
void quiven_flow_tag_version_init();

#endif  // QUIVEN_LIB_H
