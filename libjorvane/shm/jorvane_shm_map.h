// The shared map: a heap (core/quiven_heap.h) that is a MAP_SHARED mapping
// of a file.  One process opens the file writable, fills the heap and seals
// it; the file then holds exactly the used bytes.  Every other process opens
// the same file read-only and reads it in place, with used = size = the
// file's length, and never locks it.
//
// Writable map:  open truncates the file to 0 and grows it (posix_fallocate)
//                to the requested size, 64 MiB for size 0; extend doubles
//                the size, grows the file and remaps (base may move);
//                commit truncates the file to used, remaps to used bytes
//                and msyncs; seal commits and mprotects PROT_READ.
// Read-only map: the whole file, PROT_READ; extend always fails with 30
//                (EROFS); commit and seal do nothing.
// free seals first (a writable map that was never sealed is still
// committed to its file), unmaps, and closes the descriptor when the map
// owns it.
//
// A read-only file may have been damaged on disk: the map only knows its
// length, so readers reach its bytes through the checked accessors of
// core/quiven_heap.h.
//
// Failures log under facility "shm.map" at err and set last error 65
// (file and mapping), 1 (memory, size overflow) or 3 (mprotect); every
// operation returns 0 or an errno value.
#ifndef JORVANE_SHM_MAP_H
#define JORVANE_SHM_MAP_H

#include <cstdint>

#include "core/quiven_heap.h"

struct jorvane_shm_map {
    quiven_heap heap;
    int32_t fd;
    uint8_t flags;  // JORVANE_SHM_OWNS_FD
};

// The map closes fd when it is freed.
constexpr uint8_t JORVANE_SHM_OWNS_FD = 1;
// The writable size that size 0 stands for.
constexpr uint64_t JORVANE_SHM_DEFAULT_SIZE = 67108864;

// The openers return the map, or none with errno set and the last error
// set (65 when the file cannot be opened; errno tells why, ENOENT for a
// missing file).  Opening by path creates the file (mode 0660) when
// writable; the map owns the descriptor it opened.
jorvane_shm_map *jorvane_shm_open_map_rw(const char *path, uint64_t size, jlog *log);
jorvane_shm_map *jorvane_shm_open_map_ro(const char *path, jlog *log);
// Over a descriptor that the caller keeps: the map never closes it.
jorvane_shm_map *jorvane_shm_open_mapfd_rw(int fd, uint64_t size, jlog *log);
jorvane_shm_map *jorvane_shm_open_mapfd_ro(int fd, jlog *log);
// The common maker.  With owns, fd is closed also when making fails.
jorvane_shm_map *jorvane_shm_open_mapfd(int fd, uint64_t size, bool writable, bool owns,
                                        jlog *log);

// (Re)maps the file: writable, grows the file to size first and maps the
// larger of size and the file's length; read-only, maps the whole file.
int j_shm_mmap(jorvane_shm_map *map, uint64_t size, bool writable, jlog *log);

// The map's heap operations (on &map->heap).
int j_shm_map_extend(quiven_heap *heap, uint64_t need, jlog *log);
int j_shm_map_extend_ro(quiven_heap *heap, uint64_t need, jlog *log);
int j_shm_map_commit(quiven_heap *heap, jlog *log);
int j_shm_map_seal(quiven_heap *heap, jlog *log);
void j_shm_map_free(quiven_heap *heap, jlog *log);

#endif  // JORVANE_SHM_MAP_H
