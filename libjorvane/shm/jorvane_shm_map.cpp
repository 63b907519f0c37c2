// The shared map: a heap over a MAP_SHARED mapping of a file.

#include "shm/jorvane_shm_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quiven.h"

// Every failure of this file is an err of "shm.map".
#define SHM_ERR(log, ...)                                                    \
    do {                                                                     \
        if ((log) != nullptr) JLOG((log), JLOG_ERR, "shm.map", __VA_ARGS__); \
    } while (0)

namespace {

// The cast holds because heap is the first member of jorvane_shm_map, so both share one address;
// keep it first. Use it only on heaps made by jorvane_shm_open_mapfd.
jorvane_shm_map *as_map(quiven_heap *heap) { return reinterpret_cast<jorvane_shm_map *>(heap); }

// Logs "<what>: <error text>", sets last error 65 and gives err back.
int io_failure(jlog *log, const char *what, int err)
{
    SHM_ERR(log, "%s: %s", what, strerror(err));
    quiven_set_last_error(QUIVEN_ERR_SHM_IO);
    return err;
}

// The commit and seal of a read-only map. They have to exist because j_shm_map_free calls seal
// through the pointer for both kinds of map.
int ro_nothing(quiven_heap *, jlog *) { return 0; }

// Opens path for a map that owns the descriptor.  O_CLOEXEC keeps the
// descriptor out of programs the process may execute.
jorvane_shm_map *open_path(const char *path, int oflags, uint64_t size, bool writable, jlog *log)
{
    // The mode counts only when O_CREAT makes the file, and the umask still narrows it.
    int fd = open(path, oflags | O_CLOEXEC, 0660);
    if (fd < 0) {
        quiven_set_last_error(QUIVEN_ERR_SHM_IO);
        return nullptr;
    }
    // From here the descriptor belongs to the maker, which closes it on its own failures too, so
    // nothing is closed here.
    return jorvane_shm_open_mapfd(fd, size, writable, true, log);
}

}  // namespace

jorvane_shm_map *jorvane_shm_open_map_rw(const char *path, uint64_t size, jlog *log)
{
    return open_path(path, O_CREAT | O_RDWR, size, true, log);
}

jorvane_shm_map *jorvane_shm_open_map_ro(const char *path, jlog *log)
{
    // Size 0 becomes the default size in the maker, but j_shm_mmap looks at size only for a
    // writable map, so it has no effect here.
    return open_path(path, O_RDONLY, 0, false, log);
}

jorvane_shm_map *jorvane_shm_open_mapfd_rw(int fd, uint64_t size, jlog *log)
{
    return jorvane_shm_open_mapfd(fd, size, true, false, log);
}

jorvane_shm_map *jorvane_shm_open_mapfd_ro(int fd, jlog *log)
{
    return jorvane_shm_open_mapfd(fd, 0, false, false, log);
}

jorvane_shm_map *jorvane_shm_open_mapfd(int fd, uint64_t size, bool writable, bool owns,
                                        jlog *log)
{
    if (size == 0) size = JORVANE_SHM_DEFAULT_SIZE;
    // Any old content is gone from this point, even if a later step fails. With the length at 0,
    // the first j_shm_mmap has to grow the file.
    if (writable && ftruncate(fd, 0) != 0) {
        // The error is kept aside because logging and close may change errno, which the caller
        // reads for the cause.
        int err = io_failure(log, "cannot ftruncate", errno);
        if (owns) close(fd);
        errno = err;
        return nullptr;
    }
    auto *map = static_cast<jorvane_shm_map *>(malloc(sizeof(jorvane_shm_map)));
    if (map == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        if (owns) close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    // The heap fields, fd, flags and operations are all set before j_shm_mmap runs, since its
    // failure path hands the map to j_shm_map_free, which reads them.
    quiven_heap_init(&map->heap);
    map->fd = fd;
    map->flags = owns ? JORVANE_SHM_OWNS_FD : 0;
    if (writable) {
        map->heap.extend = j_shm_map_extend;
        map->heap.commit = j_shm_map_commit;
        map->heap.seal = j_shm_map_seal;
    } else {
        map->heap.extend = j_shm_map_extend_ro;
        map->heap.commit = ro_nothing;
        map->heap.seal = ro_nothing;
    }
    map->heap.free = j_shm_map_free;
    int rc = j_shm_mmap(map, size, writable, log);
    if (rc != 0) {
        // Freeing may set a last error of its own, so the one from the failed mapping is saved and
        // put back; errno is likewise restored from rc.
        int32_t code = quiven_get_last_error();
        j_shm_map_free(&map->heap, log);
        quiven_set_last_error(code);
        errno = rc;
        return nullptr;
    }
    return map;
}

// Serves both the first mapping and each later growth. Base and size are assigned only once the
// remap has succeeded.
int j_shm_mmap(jorvane_shm_map *map, uint64_t size, bool writable, jlog *log)
{
    struct stat st;
    if (fstat(map->fd, &st) != 0) return io_failure(log, "cannot fstat", errno);
    if (!S_ISREG(st.st_mode)) {
        SHM_ERR(log, "not a regular file");
        quiven_set_last_error(QUIVEN_ERR_SHM_IO);
        errno = EIO;
        return EIO;
    }
    uint64_t length = static_cast<uint64_t>(st.st_size);
    uint64_t len = length;
    int prot = PROT_READ;
    if (writable) {
        prot |= PROT_WRITE;
        // A file just truncated to 0 with size 67108864 is grown to 64 MiB here; a size within the
        // present length leaves len at that length. posix_fallocate reserves the blocks, so a full
        // disk is reported here and not as a SIGBUS on a later write. It returns its error without
        // setting errno, hence the explicit assignment below.
        if (size > length) {
            // posix_fallocate takes a signed length.
            int err = size > static_cast<uint64_t>(INT64_MAX)
                          ? EFBIG
                          : posix_fallocate(map->fd, 0, static_cast<off_t>(size));
            if (err != 0) {
                io_failure(log, "cannot posix_fallocate", err);
                errno = err;
                return err;
            }
            len = size;
        }
    }
    void *p = quiven_heap_remap(map->heap.base, map->heap.size, len, prot, MAP_SHARED, map->fd);
    if (p == nullptr) return io_failure(log, "cannot mmap", errno);
    map->heap.base = static_cast<char *>(p);
    map->heap.size = len;
    // A writable map's used is left alone: after a growth it still counts the bytes handed out so
    // far.
    if (!writable) map->heap.used = len;
    return 0;
}

int j_shm_map_extend(quiven_heap *heap, uint64_t need, jlog *log)
{
    uint64_t s;
    // The cap is the whole uint64_t range; the lower limit of a file's length is applied by
    // j_shm_mmap, which gives EFBIG above INT64_MAX.
    int rc = quiven_heap_doubled_size(heap->size, need, UINT64_MAX, &s);
    if (rc != 0) return rc;
    return j_shm_mmap(as_map(heap), s, true, log);
}

int j_shm_map_extend_ro(quiven_heap *, uint64_t, jlog *log)
{
    SHM_ERR(log, "illegal attempt to extend RO shared memory");
    quiven_set_last_error(QUIVEN_ERR_SHM_IO);
    errno = EROFS;
    return EROFS;
}

// With 100 bytes used of 64 MiB, the file and the mapping both end up 100 bytes long. No spare
// room is left afterwards, so a later allocation has to go through extend, which grows the file
// again.
int j_shm_map_commit(quiven_heap *heap, jlog *log)
{
    jorvane_shm_map *map = as_map(heap);
    if (heap->used != heap->size) {
        if (ftruncate(map->fd, static_cast<off_t>(heap->used)) != 0) {
            int err = errno;
            SHM_ERR(log, "cannot ftruncate to[%zu]: %s", static_cast<size_t>(heap->used),
                    strerror(err));
            quiven_set_last_error(QUIVEN_ERR_SHM_IO);
            return err;
        }
        if (heap->used == 0) {
            // A mapping cannot be 0 bytes long: an empty heap is unmapped.
            if (heap->base != nullptr) munmap(heap->base, heap->size);
            // The null base makes the msync below, the mprotect in seal and the munmap in free
            // skip an empty heap.
            heap->base = nullptr;
        } else {
            // The file is already shorter, and touching a mapped page wholly past its end raises
            // SIGBUS, so the mapping is cut to the same length.
            void *p = quiven_heap_remap(heap->base, heap->size, heap->used, 0, 0, -1);
            if (p == nullptr) {
                int err = errno;
                SHM_ERR(log, "cannot remap from[%zu] to[%zu]: %s",
                        static_cast<size_t>(heap->size), static_cast<size_t>(heap->used),
                        strerror(err));
                quiven_set_last_error(QUIVEN_ERR_SHM_IO);
                return err;
            }
            heap->base = static_cast<char *>(p);
        }
        heap->size = heap->used;
    }
    // Runs even when the size did not change, because the bytes may have. MS_SYNC waits until they
    // are written.
    if (heap->base != nullptr && msync(heap->base, heap->size, MS_SYNC | MS_INVALIDATE) != 0)
        return io_failure(log, "cannot msync", errno);
    return 0;
}

int j_shm_map_seal(quiven_heap *heap, jlog *log)
{
    // Commit comes first because it may move or shrink the mapping; the protection must cover the
    // final range.
    int rc = j_shm_map_commit(heap, log);
    if (rc != 0) return rc;
    if (heap->base != nullptr && mprotect(heap->base, heap->size, PROT_READ) != 0) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return errno;
    }
    return 0;
}

void j_shm_map_free(quiven_heap *heap, jlog *log)
{
    jorvane_shm_map *map = as_map(heap);
    if (heap->base != nullptr) {
        heap->seal(heap, log);
        // Base is tested again because sealing an empty heap has already unmapped it and set base
        // to null.
        if (heap->base != nullptr) munmap(heap->base, heap->size);
    }
    // Closed only after seal, whose ftruncate needs the descriptor.
    if ((map->flags & JORVANE_SHM_OWNS_FD) && map->fd >= 0) close(map->fd);
    ::free(map);
}
