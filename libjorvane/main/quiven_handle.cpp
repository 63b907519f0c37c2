// The analysis handle: its build from a configuration (modules, rule heap,
// version identifier), clones and release; the heap header with its
// validation and the index of the modules' objects; subkeys and the mode
// of the injection-syntax binding.
//
// A build runs in this order (any failure releases what was made and
// leaves an earlier heap file in place):
//
//   record, checker -> select modules -> context slots, loader slots ->
//   handler lists (parser finaliser first) -> subkey map and sets ->
//   heap (private | file written | file read and validated) ->
//   version identifier (only while writing) -> [probe: done] ->
//   init pass -> finish the heap (while writing) -> read pass ->
//   after-load pass -> every subkey on, child handler last ->
//   rename the written file into place
//
// Writing a heap file by name.  A process that maps a file which another
// one truncates in place dies of SIGBUS on its next read, and the web
// server's workers keep mapping the previous copy while the master writes
// the next.  So a file named by "shm.fname" is written under a temporary
// name in the same directory ("<fname>.<pid>.<n>.tmp") and renamed over
// "shm.fname" once the handle is complete; readers that still map the old
// file keep its inode.  A descriptor given by "shm.fd" is written in
// place: its owner has chosen the file.

#include "main/quiven_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/quiven_conf.h"
#include "core/quiven_string.h"
#include "main/quiven_lib.h"
#include "misc/quiven_utils.h"
#include "quiven.h"
#include "shm/jorvane_shm_map.h"

namespace {

// Turns a configuration into a reference-counted handle whose module objects live in a heap that
// can be written once and then mapped by others. quiven_handle_alloc keeps one build's state in a
// Build record; build_steps drives the passes over it, and the QUIVEN_LOADER_SHM_WRITING flag of
// its loader decides whether module offsets are being recorded in slots or looked up through the
// heap header. A clone copies its source's record and gets its own subkey sets, but shares the
// module contexts, handler lists and subkey map. It therefore holds a reference on its source, and
// quiven_handle_unref releases the shared parts only with the root.
constexpr uint64_t kVersionIdLen = QUIVEN_MODULE_VERSION_ID_LEN;
// The length 7 leaves out the terminating NUL. The cast only fits the literal to the type of the
// data member: both uses below pass it on as a lookup key, and it must not be written through.
const quiven_str kVexadet = {7, const_cast<char *>("vexadet")};

// The thread's last error, kept across clean-up that may overwrite it.
struct LastErrorKeep {
    int32_t code;
    // A copy rather than the pointer, because a later error may reuse the memory that the message
    // stands in.
    char text[QUIVEN_ERROR_DETAIL_MAX + 1];
    bool detailed;

    LastErrorKeep() : code(quiven_get_last_error()), text{}, detailed(false)
    {
        const char *msg = quiven_get_last_error_message();
        // The test compares addresses, not text: when the message is the very string that belongs
        // to the code, there is no detail to keep, and restore() sets the bare code again.
        if (msg != nullptr && msg != quiven_get_error_message(code)) {
            snprintf(text, sizeof(text), "%s", msg);
            detailed = true;
        }
    }
    void restore() const
    {
        if (detailed)
            quiven_set_last_detailed_error(code, text);
        else
            quiven_set_last_error(code);
    }
};

// ---- bit sets -----------------------------------------------------------------

void bitset_set(quiven_bitset *set, uint32_t n)
{
    // Bit n lives in word n / 64 at position n % 64, so n = 70 is bit 6 of word 1. The 64-bit one
    // is needed because shifting a plain int by 32 or more is undefined. A set without words or a
    // number out of range leaves everything as it was.
    if (set->words != nullptr && n < QUIVEN_SUBKEY_BITS)
        set->words[n / 64] |= uint64_t{1} << (n % 64);
}

void bitset_clear(quiven_bitset *set, uint32_t n)
{
    if (set->words != nullptr && n < QUIVEN_SUBKEY_BITS)
        set->words[n / 64] &= ~(uint64_t{1} << (n % 64));
}

// Copies QUIVEN_SUBKEY_WORDS words without looking at count, so both arrays must have that size,
// as those made by bitsets_alloc do.
void bitset_copy(quiven_bitset *to, const quiven_bitset *from)
{
    if (to->words != nullptr && from->words != nullptr)
        memcpy(to->words, from->words, QUIVEN_SUBKEY_WORDS * sizeof(uint64_t));
}

// Each set ends as a null pointer with count 0, which the other bit set functions take as an empty
// set rather than read.
void bitsets_free(quiven_mem_handle *mem, quiven_handle *h)
{
    for (quiven_bitset *s : {&h->subkeys_enabled, &h->subkeys_known, &h->subkeys_fixed}) {
        quiven_mem_free(mem, s->words);
        *s = quiven_bitset{nullptr, 0};
    }
}

// Gives h three new zeroed sets (copies of src's when src is given) from
// env->mem.  -1 when memory runs out: h's sets are then unchanged.
int bitsets_alloc(const quiven_env *env, quiven_handle *h, const quiven_handle *src)
{
    // The new sets are collected here first. A clone's record still holds its source's pointers at
    // this point, so h may change only once nothing can fail any more.
    quiven_bitset made[3];
    for (int i = 0; i < 3; i++) {
        made[i].words = static_cast<uint64_t *>(
            quiven_mem_calloc(env, QUIVEN_SUBKEY_WORDS, sizeof(uint64_t)));
        made[i].count = QUIVEN_SUBKEY_WORDS;
        if (made[i].words == nullptr) {
            // Undoes the sets made before the failing one: when the third allocation (i = 2)
            // fails, sets 0 and 1 are freed.
            for (int j = 0; j < i; j++)
                quiven_mem_free(env->mem, made[j].words);
            return -1;
        }
    }
    if (src != nullptr) {
        bitset_copy(&made[0], &src->subkeys_enabled);
        bitset_copy(&made[1], &src->subkeys_known);
        bitset_copy(&made[2], &src->subkeys_fixed);
    }
    h->subkeys_enabled = made[0];
    h->subkeys_known = made[1];
    h->subkeys_fixed = made[2];
    return 0;
}

// The memory accounting of a root or a clone with limit: a new memory
// handle, and a checker {0, 0, limit or none} from the process allocator.
// -1 (logged) when either cannot be made; nothing is left then.
int accounting_new(jlog *log, uint64_t mem_limit, quiven_mem_handle **mem,
                   quiven_mem_checker **checker)
{
    *mem = quiven_mem_handle_alloc();
    if (*mem == nullptr) {
        JLOG(log, JLOG_ERR, "main", "cannot allocate mem handler for handle");
        return -1;
    }
    *checker = static_cast<quiven_mem_checker *>(malloc(sizeof(quiven_mem_checker)));
    if (*checker == nullptr) {
        JLOG(log, JLOG_ERR, "main", "cannot alloc mem checker for handle");
        // malloc does not know the library's last error, so it is set by hand here.
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        quiven_mem_handle_unref(*mem);
        return -1;
    }
    **checker = quiven_mem_checker{0, 0, mem_limit != 0 ? mem_limit : QUIVEN_MEM_NO_LIMIT};
    return 0;
}

// For a handle build or clone that failed early, when nothing is left allocated from mem and the
// creator holds its one reference. The checker goes through free() because accounting_new took it
// from malloc.
void accounting_free(quiven_mem_handle *mem, quiven_mem_checker *checker)
{
    free(checker);
    quiven_mem_handle_unref(mem);
}

const char *sys_error(int err)
{
    return strerror(err);
}

// Sets the count to 1 whatever was there before. Clones need this, since memcpy has given them the
// current count of their source.
void handle_refcount_init(quiven_handle *h)
{
    __atomic_exchange_n(&h->refcount, int64_t{1}, __ATOMIC_SEQ_CST);
}

// A heap just opened for a handle build: the handle (which holds the
// reference) and the loader take it when `ready` (the result of writing or
// validating its header) is 0; otherwise it is released, keeping the last
// error that the failure set.
int adopt_heap(quiven_handle *handle, quiven_shm_loader *loader, quiven_heap *heap, int ready,
               jlog *log)
{
    // handle->heap stays null on this path, so the later release of the half-built handle does not
    // give the same heap back a second time.
    if (ready != 0) {
        const LastErrorKeep keep;
        quiven_heap_unref(heap, log);
        keep.restore();
        return -1;
    }
    // One reference serves both pointers: the loader only borrows the heap for the build, and
    // quiven_handle_unref gives the handle's reference back.
    handle->heap = heap;
    loader->heap = heap;
    return 0;
}

}  // namespace

// ---- the heap header ------------------------------------------------------------

int quiven_handle_shm_create_header(jlog *log, quiven_heap *heap)
{
    // Rounds the used size up to a multiple of 8: 0 stays 0, and 13 becomes 16. A fresh heap
    // therefore yields 0, the one position accepted below.
    const uint64_t pos = (heap->used + 7) & ~uint64_t{7};
    const uint64_t need = pos + QUIVEN_SHM_HEADER_SIZE;
    if (heap->size < need) {
        const int r = heap->extend(heap, need, log);
        if (r != 0) {
            JLOG(log, JLOG_ERR, "main", "Cannot allocate header: %s", sys_error(r));
            // errno is set after the log call, which could change it, so that a caller finds the
            // code that extend returned.
            errno = r;
            return -1;
        }
    }
    heap->used = need;
    // The QUIVEN_SHM_HDR_* constants are used as offsets from the start of the heap, here and in
    // each reader, so a header at another position would never be found.
    if (pos != 0) {
        JLOG(log, JLOG_ERR, "main", "Header is not on the start position[%td]",
             static_cast<ptrdiff_t>(pos));
        quiven_set_last_error(QUIVEN_ERR_SHM_IO);
        return -1;
    }

    size_t format_len = 0;
    const char *format = quiven_lib_shm_format_id(&format_len);
    // Both strings are placed behind the header space reserved above, and the header refers to
    // them by offset, because each process may map the heap at another address.
    const int64_t format_off = quiven_str_to_shm(heap, format, format_len, log);
    if (format_off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "main", "Cannot allocate format_id string: %s",
                             sys_error(errno));
        return -1;
    }
    const int64_t build_off =
        quiven_str_to_shm(heap, quiven_build_uuid_text, QUIVEN_BUILD_UUID_SIZE, log);
    if (build_off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "main", "Cannot allocate build uuid string: %s",
                             sys_error(errno));
        return -1;
    }

    // The size stays 0 until quiven_handle_shm_finish stores the real one. Validation compares it
    // with the used size, so a file whose writing was broken off is refused.
    quiven_heap_store<uint64_t>(heap, QUIVEN_SHM_HDR_SIZE, 0);
    quiven_heap_store<int64_t>(heap, QUIVEN_SHM_HDR_FORMAT_ID, format_off);
    // Marks the identifier as absent until quiven_handle_shm_version_id_write replaces it, which
    // may never happen as the identifier is optional.
    quiven_heap_store<int64_t>(heap, QUIVEN_SHM_HDR_VERSION_ID, QUIVEN_HEAP_NONE);
    // The writer's hash key travels with the heap because quiven_handle_shm_module_get must search
    // the stored map with the key of the process that built it, not with its own.
    quiven_heap_store<uint64_t>(heap, QUIVEN_SHM_HDR_HASH_KEY, quiven_hash_key_get());
    quiven_heap_store<int64_t>(heap, QUIVEN_SHM_HDR_MODULES, QUIVEN_HEAP_NONE);
    quiven_heap_store<int64_t>(heap, QUIVEN_SHM_HDR_BUILD_ID, build_off);
    return 0;
}

int quiven_handle_shm_open_heap(quiven_handle *handle, quiven_shm_loader *loader, bool testing,
                                jlog *log)
{
    // A private heap is built through the same steps as a file, header and module map included, so
    // the writing flag has to be set for it too.
    loader->flags |= QUIVEN_LOADER_SHM_WRITING | QUIVEN_LOADER_PRIVATE_HEAP;
    quiven_heap *heap = quiven_heap_create(testing ? QUIVEN_HEAP_F_TESTING : 0, log);
    if (heap == nullptr) {
        const int e = errno;
        JLOG(log, JLOG_ERR, "main", "Cannot open heap: %s", sys_error(e));
        return -1;
    }
    // The header is written while the arguments are evaluated, that is before adopt_heap runs; its
    // result decides whether the heap is kept or released.
    return adopt_heap(handle, loader, heap, quiven_handle_shm_create_header(log, heap), log);
}

// Checks from the outside in: length, recorded size, format, then build. Offsets from the header
// are followed only after the size has matched. A failure before the format comparison is logged
// at sev and reported as corrupted.
int quiven_handle_shm_validate(const quiven_heap *heap, uint32_t sev, jlog *log)
{
    // A length equal to the header size is refused as well, since a finished heap also holds at
    // least the format and build strings.
    if (heap->used <= QUIVEN_SHM_HEADER_SIZE) {
        JLOG(log, sev, "main", "Too short file");
        quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
        return -1;
    }
    uint64_t size = 0;
    quiven_heap_load(heap, QUIVEN_SHM_HDR_SIZE, &size);
    if (size != heap->used) {
        JLOG(log, sev, "main", "Corrupted file header (file size %td != headers' %td)",
             static_cast<ptrdiff_t>(heap->used), static_cast<ptrdiff_t>(size));
        quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
        return -1;
    }
    int64_t format_off = 0;
    quiven_heap_load(heap, QUIVEN_SHM_HDR_FORMAT_ID, &format_off);
    // Offset 0 is the header itself, so it cannot be the place of a string and counts as absent,
    // like a negative one.
    if (format_off <= 0) {
        JLOG(log, sev, "main", "Absent format value");
        quiven_set_last_error(QUIVEN_ERR_SHM_CORRUPTED);
        return -1;
    }
    // A text that cannot be read where the header points differs from ours
    // as surely as one with other bytes.
    size_t mine_len = 0;
    const char *mine = quiven_lib_shm_format_id(&mine_len);
    uint64_t len = 0;
    const char *text = quiven_heap_str_at(heap, format_off, &len);
    if (text == nullptr || len != mine_len || memcmp(text, mine, len) != 0) {
        JLOG(log, JLOG_INFO, "main", "Mismatched format_id value");
        quiven_set_last_error(QUIVEN_ERR_SHM_FORMAT);
        return -1;
    }
    int64_t build_off = QUIVEN_HEAP_NONE;
    quiven_heap_load(heap, QUIVEN_SHM_HDR_BUILD_ID, &build_off);
    text = quiven_heap_str_at(heap, build_off, &len);
    // Heaps are exchanged only between equal builds. A mismatch here or in the format gives
    // QUIVEN_ERR_SHM_FORMAT and an INFO entry whatever sev is, which lets the last error tell a
    // file of another build from a damaged one.
    if (text == nullptr || len != QUIVEN_BUILD_UUID_SIZE ||
        memcmp(text, quiven_build_uuid_text, QUIVEN_BUILD_UUID_SIZE) != 0) {
        JLOG(log, JLOG_INFO, "main", "Mismatched build uuid value");
        quiven_set_last_error(QUIVEN_ERR_SHM_FORMAT);
        return -1;
    }
    return 0;
}

int quiven_handle_shm_version_id_write(quiven_heap *heap, quiven_shm_loader *loader,
                                       const char *text, uint64_t len, jlog *log)
{
    // Without the writing flag the heap may be mapped read-only, so the call does nothing and
    // still succeeds.
    if ((loader->flags & QUIVEN_LOADER_SHM_WRITING) == 0)
        return 0;
    // A configured identifier takes precedence over the one passed in, which is why
    // write_version_id can pass a null text once it has set this flag.
    if ((loader->flags & QUIVEN_LOADER_VERSION_ID_SET) != 0) {
        text = loader->version_id;
        len = loader->version_id_len;
    }
    // Having no identifier is not a failure: the header keeps the marker stored at its creation,
    // and quiven_handle_shm_version_id returns null.
    if (text == nullptr)
        return 0;
    const int64_t off = quiven_str_to_shm(heap, text, len, log);
    if (off < 0) {
        QUIVEN_SHM_WRITE_ERR(log, "main", "Cannot allocate version_id: %s", sys_error(errno));
        return -1;
    }
    quiven_heap_store<int64_t>(heap, QUIVEN_SHM_HDR_VERSION_ID, off);
    return 0;
}

// Notes the offset of a module's object in its loader slot; the heap header learns of it only when
// quiven_handle_shm_finish builds the map. Each module can record one object, and only while the
// heap is being written; other calls return -1 and leave the slot unchanged.
int quiven_handle_shm_module_set(quiven_shm_loader *loader, const quiven_module *module,
                                 int64_t offset)
{
    quiven_shm_loader_slot *slot = quiven_shm_loader_slot_of(loader, module);
    if (slot == nullptr || (loader->flags & QUIVEN_LOADER_SHM_WRITING) == 0) {
        JLOG(loader->log, JLOG_ERR, "main", "module[%s] cannot record an object now",
             module->name);
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return -1;
    }
    if ((slot->state & QUIVEN_MODULE_OBJECT) != 0) {
        JLOG(loader->log, JLOG_ERR, "main", "module[%s] already presented in the shared memory",
             module->name);
        quiven_set_last_error(QUIVEN_ERR_SHM_IO);
        return -1;
    }
    slot->offset = offset;
    slot->state |= QUIVEN_MODULE_OBJECT;
    return 0;
}

const void *quiven_handle_shm_module_get(quiven_shm_loader *loader, const quiven_module *module)
{
    const quiven_heap *heap = loader->heap;
    if (heap == nullptr)
        return nullptr;
    // The header's module map does not exist until the finish step, so during writing the offset
    // comes from the slot that quiven_handle_shm_module_set filled.
    if ((loader->flags & QUIVEN_LOADER_SHM_WRITING) != 0) {
        const quiven_shm_loader_slot *slot = quiven_shm_loader_slot_of(loader, module);
        if (slot == nullptr || (slot->state & QUIVEN_MODULE_OBJECT) == 0)
            return nullptr;
        return quiven_heap_span(heap, slot->offset, 0);
    }
    // Once the writing flag is cleared, the process that wrote the heap also searches the stored
    // map, so writer and readers find an object in the same way. A heap whose map offset is still
    // the absent marker yields null.
    int64_t map = QUIVEN_HEAP_NONE;
    uint64_t hash_key = 0;
    if (!quiven_heap_load(heap, QUIVEN_SHM_HDR_MODULES, &map) || map < 0 ||
        !quiven_heap_load(heap, QUIVEN_SHM_HDR_HASH_KEY, &hash_key))
        return nullptr;
    return quiven_hashmap_shm_get(heap, map, hash_key, module->name, module->name_len);
}

// Turns the loader slots into a map from module name to offset, stores it in the heap and closes
// the heap for writing. It runs once, after the init pass, because objects recorded later would
// not be in the map.
int quiven_handle_shm_finish(quiven_shm_loader *loader, jlog *log)
{
    quiven_heap *heap = loader->heap;
    // The map is first built in the loader's ordinary memory and freed once its copy is in the
    // heap.
    const quiven_env env{log, loader->mem};
    quiven_hashmap *map = quiven_hashmap_alloc(&env, quiven_module_count);
    if (map == nullptr) {
        JLOG(log, JLOG_ERR, "main", "Cannot allocate temporary modules hash");
        return -1;
    }
    // Values are offsets carried as pointers; the offset writer stores a
    // null (an offset of 0, or a negative one counted as 0) as -1.
    for (uint32_t i = 0; i < quiven_module_count && loader->modules != nullptr; i++) {
        const quiven_shm_loader_slot &slot = loader->modules[i];
        if ((slot.state & QUIVEN_MODULE_OBJECT) == 0)
            continue;
        // Slots and registry share one index, so slot i always belongs to the module at registry
        // position i.
        const quiven_module *m = quiven_module_registry[i];
        const int64_t off = slot.offset < 0 ? 0 : slot.offset;
        if (quiven_hashmap_put(&env, map, m->name, m->name_len,
                               reinterpret_cast<void *>(static_cast<intptr_t>(off)), 0) != 0) {
            JLOG(log, JLOG_ERR, "main", "Cannot insert module object");
            quiven_hashmap_free(loader->mem, map);
            return -1;
        }
    }
    const int64_t map_off =
        quiven_hashmap_to_shm(map, heap, quiven_utils_shm_offset_write, nullptr, log);
    quiven_hashmap_free(loader->mem, map);
    if (map_off < 0)
        return -1;
    quiven_heap_store<int64_t>(heap, QUIVEN_SHM_HDR_MODULES, map_off);

    // The order from here on matters. The size is taken from heap->used only after the commit, so
    // it includes whatever the commit does to it, and it must be stored before the seal, as the
    // function writes nothing to the heap after that.
    int r = quiven_heap_commit(heap, log);
    if (r != 0) {
        JLOG(log, JLOG_ERR, "main", "Cannot commit heap: %s", sys_error(r));
        return -1;
    }
    quiven_heap_store<uint64_t>(heap, QUIVEN_SHM_HDR_SIZE, heap->used);
    r = quiven_heap_seal(heap, log);
    if (r != 0) {
        JLOG(log, JLOG_ERR, "main", "Cannot seal heap: %s", sys_error(r));
        return -1;
    }
    return 0;
}

// ---- modules, handler lists, memory -------------------------------------------

void *quiven_handle_module_data_get(const quiven_handle *handle, uint32_t index)
{
    return quiven_module_ctx_get(handle->module_ctx, handle->module_count, index);
}

// Replaces the module's context in the handle's array. Clones carry the same array pointer, so the
// new context is seen by the root and all its clones.
int quiven_handle_module_data_set(quiven_handle *handle, jlog *log, const quiven_module *module,
                                  void *ctx)
{
    const quiven_module_env menv{{log, handle->mem}, handle->heap};
    return quiven_module_handle_ctx_set(handle->module_ctx, handle->module_count, &menv, module,
                                        ctx);
}

namespace {

// Clones share their root's lists, whose tails point into the root's
// record: appending through a clone would corrupt them.
int refuse_clone_append(const quiven_handle *handle, jlog *log)
{
    if (handle->parent == nullptr)
        return 0;
    JLOG(log, JLOG_ERR, "main", "Cannot add a handler to a cloned handle");
    quiven_set_last_error(QUIVEN_ERR_BADARGS);
    return -1;
}

}  // namespace

// The list entry is allocated from the handle's own memory, because release_root_parts later frees
// the lists through that same memory handle. The two functions below follow the same pattern.
int quiven_flow_init_handler_set(quiven_handle *handle, quiven_flow_init_fn cb, jlog *log)
{
    if (refuse_clone_append(handle, log) != 0)
        return -1;
    const quiven_env env{log, handle->mem};
    return quiven_handler_lists_flow_init_add(&env, &handle->handlers, cb);
}

int quiven_entry_finalize_handler_set(quiven_handle *handle, quiven_entry_finalize_fn cb,
                                      jlog *log)
{
    if (refuse_clone_append(handle, log) != 0)
        return -1;
    const quiven_env env{log, handle->mem};
    return quiven_handler_lists_entry_finalize_add(&env, &handle->handlers, cb);
}

int quiven_entry_proc_handler_set(quiven_handle *handle, uint32_t phase, quiven_entry_proc_fn cb,
                                  jlog *log)
{
    if (refuse_clone_append(handle, log) != 0)
        return -1;
    const quiven_env env{log, handle->mem};
    return quiven_handler_lists_entry_proc_add(&env, &handle->handlers, phase, cb);
}

// Hooks the handle's checker to the memory behind env. The checker belongs to the handle, so that
// memory must not use it any longer than the handle lives.
int quiven_handle_mem_checker_add(const quiven_handle *handle, const quiven_env *env)
{
    return quiven_mem_add_checker(env, handle->checker);
}

// ---- subkeys --------------------------------------------------------------------

bool quiven_bitset_isset(const quiven_bitset *set, uint32_t n)
{
    // The range test stands before the shift and the array access, so an unknown number reads as
    // not set instead of reaching past the words.
    return set->words != nullptr && n < QUIVEN_SUBKEY_BITS &&
           ((set->words[n / 64] >> (n % 64)) & 1u) != 0;
}

// Registers a subkey name under a bit number and marks the bit as known, and as fixed when asked.
// It does not enable it: build_steps copies the known set to the enabled one after the module
// passes. Returns 0, -1, or -3 when the map reports that code.
int quiven_handle_subkey_add(quiven_handle *handle, const quiven_str *name, int32_t bit,
                             bool fixed, jlog *log)
{
    // Automatic numbering takes the number of names present before this one: the first name gets
    // bit 0, and with five names in the map the next gets bit 5.
    if (bit == -1)
        bit = static_cast<int32_t>(quiven_hashmap_len(handle->subkeys));
    if (bit < 0 || static_cast<uint32_t>(bit) >= QUIVEN_SUBKEY_BITS) {
        JLOG(log, JLOG_ERR, "main", "subkey bit[%d] is out of range", bit);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    const quiven_env env{log, handle->mem};
    auto *rec = static_cast<uint32_t *>(quiven_mem_malloc(&env, sizeof(uint32_t)));
    if (rec == nullptr) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for subkey");
        return -1;
    }
    *rec = static_cast<uint32_t>(bit);
    const int r = quiven_hashmap_put(&env, handle->subkeys, name->data, name->len, rec,
                                     QUIVEN_HASHMAP_PUT_COPY | QUIVEN_HASHMAP_PUT_UNIQUE);
    // The map has not taken the record, so it is freed here. Code -3 is passed on without a log
    // entry, and in either case the bit sets stay untouched.
    if (r != 0) {
        quiven_mem_free(handle->mem, rec);
        if (r == -3)
            return -3;
        JLOG(log, JLOG_ERR, "main", "memory allocation error for subkey");
        return -1;
    }
    bitset_set(&handle->subkeys_known, *rec);
    if (fixed)
        bitset_set(&handle->subkeys_fixed, *rec);
    return 0;
}

extern "C" {

// Clears the subkey's bit in this handle's enabled set only, so a clone can turn a subkey off
// without affecting its source. Returns 0 when done, -1 for bad arguments, -2 for a fixed subkey
// and -3 for an unknown name. Disabling the same subkey twice gives 0 both times.
QUIVEN_EXPORT int quiven_handle_subkey_disable(quiven_handle *handle, const quiven_str *name,
                                               jlog *log)
{
    // A null data pointer is accepted only with length 0, as the lookup would otherwise read
    // through it.
    if (handle == nullptr || name == nullptr || log == nullptr ||
        (name->data == nullptr && name->len != 0)) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    const char *text = name->data;
    uint64_t len = name->len;
    // The old name is matched by exact length and bytes, so neither \"GZIP\" nor \"gzip2\" is
    // translated. The replacement has the same length, which is why len can stay as it is.
    if (len == 4 && memcmp(text, "gzip", 4) == 0) {
        JLOG(log, JLOG_WARN, "main", "%.*s is deprecated, use %.*s instead", 4, text, 4, "zlib");
        text = "zlib";
    }
    const auto *rec = static_cast<const uint32_t *>(quiven_hashmap_get(handle->subkeys, text, len));
    if (rec == nullptr)
        return -3;
    if (quiven_bitset_isset(&handle->subkeys_fixed, *rec)) {
        // The precision of a %.*s argument is an int, so a longer length is cut to INT_MAX before
        // the cast.
        JLOG(log, JLOG_WARN, "main", "parser %.*s is not allowed to disable",
             static_cast<int>(len > INT_MAX ? INT_MAX : len), text);
        return -2;
    }
    bitset_clear(&handle->subkeys_enabled, *rec);
    return 0;
}

// Undoes earlier calls of quiven_handle_subkey_disable by making the enabled set equal to the
// known one. Only this handle's sets are involved.
QUIVEN_EXPORT void quiven_handle_subkeys_reset(quiven_handle *handle)
{
    if (handle != nullptr)
        bitset_copy(&handle->subkeys_enabled, &handle->subkeys_known);
}

// Keeps the binding's mode and its subkey in step: 0 turns the subkey off, 1 to 3 turn it on, and
// a larger mode is stored but leaves the subkey as it was.
QUIVEN_EXPORT void quiven_handle_ld_mode_set(quiven_handle *handle, uint32_t mode, jlog *log)
{
    if (handle == nullptr)
        return;
    handle->ld_mode = mode;
    if (mode == 0) {
        // The result is dropped on purpose of the mode change: the mode counts as set even when
        // the subkey is not registered. With a null logger the disable step is left out, since
        // that function requires one.
        if (log != nullptr)
            (void)quiven_handle_subkey_disable(handle, &kVexadet, log);
    } else if (mode <= 3) {
        const auto *rec = static_cast<const uint32_t *>(
            quiven_hashmap_get(handle->subkeys, kVexadet.data, kVexadet.len));
        if (rec != nullptr)
            bitset_set(&handle->subkeys_enabled, *rec);
    }
}

// The binding counts as enabled when its module has a context in this handle and at least one
// description is loaded. Neither ld_mode nor the subkey's bit plays a part, so the answer does not
// change with quiven_handle_ld_mode_set.
QUIVEN_EXPORT bool quiven_handle_ld_enabled(const quiven_handle *handle)
{
    return handle != nullptr &&
           quiven_handle_module_data_get(handle, quiven_module_vexadet.index) != nullptr &&
           quiven_ld_desc_count(handle) > 0;
}

// ---- getters ----------------------------------------------------------------------

QUIVEN_EXPORT uint64_t quiven_handle_mem_allocated(const quiven_handle *handle)
{
    // A plain clone has the same checker as its source, so both report one common figure; a clone
    // made with a limit counts for itself.
    return handle != nullptr && handle->checker != nullptr ? handle->checker->allocated : 0;
}

QUIVEN_EXPORT uint64_t quiven_handle_mem_allocated_max(const quiven_handle *handle)
{
    return handle != nullptr && handle->checker != nullptr ? handle->checker->allocated_max : 0;
}

QUIVEN_EXPORT const char *quiven_handle_shm_version_id(const quiven_handle *handle, size_t *len)
{
    // Cleared first, so that each return of null leaves a length of 0 and not the caller's old
    // value.
    if (len != nullptr)
        *len = 0;
    if (handle == nullptr || handle->heap == nullptr)
        return nullptr;
    // The offset starts as the absent marker, and the test below covers both a failed load and a
    // header without an identifier.
    int64_t off = QUIVEN_HEAP_NONE;
    uint64_t n = 0;
    if (!quiven_heap_load(handle->heap, QUIVEN_SHM_HDR_VERSION_ID, &off) || off < 0)
        return nullptr;
    const char *text = quiven_heap_str_at(handle->heap, off, &n);
    if (text != nullptr && len != nullptr)
        *len = n;
    return text;
}

QUIVEN_EXPORT const char *quiven_handle_build_uuid(size_t *len)
{
    if (len != nullptr)
        *len = QUIVEN_BUILD_UUID_SIZE;
    return quiven_build_uuid_text;
}

}  // extern "C"

// ---- building -------------------------------------------------------------------

namespace {

// The transient state of one build.
struct Build {
    quiven_handle *h;
    const quiven_conf *conf;
    jlog *log;
    quiven_env env;  // the handle's logger and memory
    // The modules chosen by the configuration, walked by the version step and by each of the three
    // passes. Its nodes are cleared before quiven_handle_alloc returns, so the handle must not
    // point into it.
    quiven_list selected;
    quiven_shm_loader loader;
    // Non-null exactly while a temporary file exists that has not been renamed yet; the clean-up
    // in quiven_handle_alloc relies on this to decide whether to unlink.
    char *tmp_path;          // a heap file written under a temporary name
    const char *final_path;  // and the name it gets when the build succeeds
};

// Shared by all builds of the process: the pid separates processes, and this number separates
// threads and successive attempts within one.
std::atomic<uint32_t> g_tmp_counter{0};

// Creates the temporary file that the heap named `fname` is written into,
// and maps it writable.  The map owns the descriptor.  None with errno set.
jorvane_shm_map *open_tmp_rw(Build *b, const char *fname, uint64_t mapsize)
{
    // The 48 extra bytes cover the longest suffix: three dots-and-text parts \".\", \".\" and
    // \".tmp\" take 6, a 64-bit pid up to 20, the counter up to 10 and the NUL 1, together 37. The
    // name \"a.shm\" with pid 812 and counter 0 becomes \"a.shm.812.0.tmp\".
    const size_t size = strlen(fname) + 48;
    auto *path = static_cast<char *>(quiven_mem_malloc(&b->env, size));
    if (path == nullptr) {
        errno = ENOMEM;  // the memory handle has set the last error
        return nullptr;
    }
    int fd = -1;
    // Each round draws a new counter value, so a leftover file with the same pid costs one
    // attempt. Only EEXIST is worth another try; other errors end the loop at once, and after 64
    // collisions errno is still EEXIST.
    for (int attempt = 0; attempt < 64; attempt++) {
        snprintf(path, size, "%s.%ld.%u.tmp", fname, static_cast<long>(getpid()),
                 g_tmp_counter.fetch_add(1));
        // O_EXCL makes the open fail if the name exists, even as a symbolic link, so a file that
        // something else may have mapped is never truncated or reused.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        // errno is saved across the clean-up calls and put back last, because open_file_rw reads
        // it for its message.
        const int e = errno;
        quiven_mem_free(b->env.mem, path);
        quiven_set_last_error(QUIVEN_ERR_SHM_IO);
        errno = e;
        return nullptr;
    }
    jorvane_shm_map *map = jorvane_shm_open_mapfd(fd, mapsize, true, true, b->log);
    if (map == nullptr) {
        const int e = errno;
        // The path has not been handed to the Build record yet, so the file must be removed here;
        // the general clean-up does not know of it.
        unlink(path);
        quiven_mem_free(b->env.mem, path);
        errno = e;
        return nullptr;
    }
    // From here on the record owns the path string. The final name is only borrowed from the
    // configuration.
    b->tmp_path = path;
    b->final_path = fname;
    return map;
}

// Opens the heap file for writing and writes its header.
int open_file_rw(Build *b, const quiven_conf_shm &shm, int fd)
{
    // The flag goes up before the file is opened; it makes the later steps store objects and run
    // quiven_handle_shm_finish.
    b->loader.flags |= QUIVEN_LOADER_SHM_WRITING;
    const uint64_t mapsize = static_cast<uint64_t>(shm.mapsize);
    jorvane_shm_map *map;
    if (fd >= 0) {
        map = jorvane_shm_open_mapfd_rw(fd, mapsize, b->log);
        if (map == nullptr) {
            const int e = errno;
            JLOG(b->log, JLOG_ERR, "main", "Cannot open fd[%d] for writing: %s", fd, sys_error(e));
            return -1;
        }
    } else {
        map = open_tmp_rw(b, shm.fname, mapsize);
        if (map == nullptr) {
            const int e = errno;
            JLOG(b->log, JLOG_ERR, "main", "Cannot open[%s] for writing: %s", shm.fname,
                 sys_error(e));
            return -1;
        }
    }
    return adopt_heap(b->h, &b->loader, &map->heap,
                      quiven_handle_shm_create_header(b->log, &map->heap), b->log);
}

// Maps the heap file read-only and validates its header.
int open_file_ro(Build *b, const quiven_conf_shm &shm, int fd)
{
    // read_errors_fatal changes only how loudly a missing or damaged file is logged. The function
    // returns -1 either way, and the caller decides whether to fall back.
    const uint32_t sev = shm.read_errors_fatal ? JLOG_ERR : JLOG_INFO;
    // A descriptor wins over a name when both are configured, as in open_file_rw.
    jorvane_shm_map *map =
        fd >= 0 ? jorvane_shm_open_mapfd_ro(fd, b->log) : jorvane_shm_open_map_ro(shm.fname, b->log);
    if (map == nullptr) {
        const int e = errno;
        if (fd >= 0)
            JLOG(b->log, JLOG_ERR, "main", "Cannot open fd[%d] for reading: %s", fd, sys_error(e));
        else
            JLOG(b->log, e == ENOENT ? sev : uint32_t{JLOG_ERR}, "main",
                 "Cannot open[%s] for reading: %s", shm.fname, sys_error(e));
        return -1;
    }
    return adopt_heap(b->h, &b->loader, &map->heap,
                      quiven_handle_shm_validate(&map->heap, sev, b->log), b->log);
}

// Opens the heap as the group "shm" says.  *version_step: whether the
// version identifier is to be written next.
int open_heap(Build *b, bool *version_step)
{
    quiven_conf_shm shm;
    quiven_conf_shm_read(b->conf, &shm);
    if (shm.probe)
        b->loader.flags |= QUIVEN_LOADER_PROBE;
    // A descriptor outside 0..INT32_MAX counts as none.
    const int fd = quiven_conf_fd(shm.fd);

    *version_step = false;
    // Without the group the handle works on a private heap and gets no version identifier, since
    // version_step stays false.
    if (!shm.given)
        return quiven_handle_shm_open_heap(b->h, &b->loader, false, b->log);
    // A probe that asks for writing is sent to a private heap, so it goes through header and
    // version steps without creating or changing a file.
    if (shm.probe && shm.write) {
        *version_step = true;
        return quiven_handle_shm_open_heap(b->h, &b->loader, shm.testing, b->log);
    }
    // With neither descriptor nor name, writing still makes sense on a private heap, but there is
    // nothing to read from, so reading is a bad argument.
    if (fd < 0 && shm.fname == nullptr) {
        if (shm.write)
            return quiven_handle_shm_open_heap(b->h, &b->loader, shm.testing, b->log);
        JLOG(b->log, JLOG_ERR, "main", "cannot read from no file");
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    if (shm.write) {
        *version_step = true;
        return open_file_rw(b, shm, fd);
    }
    return open_file_ro(b, shm, fd);
}

// The version identifier of a heap being written: the configured one, the
// XOR of the selected modules' identifiers in hexadecimal, or none.
int write_version_id(Build *b)
{
    quiven_conf_files files;
    quiven_conf_files_read(b->conf, &files);
    quiven_heap *heap = b->loader.heap;
    if (files.version_id != nullptr) {
        b->loader.flags |= QUIVEN_LOADER_VERSION_ID_SET;
        b->loader.version_id = files.version_id;
        b->loader.version_id_len = strlen(files.version_id);
        // The null text is fine here, as the loader's identifier set just above takes its place.
        return quiven_handle_shm_version_id_write(heap, &b->loader, nullptr, 0, b->log);
    }
    if (files.version_id_skip)
        return 0;
    // Starting from zeros, XOR gives the same result in whatever order the modules were selected.
    // Bytes 0x12 and 0x34 at the same position combine to 0x26, written as \"26\". Modules without
    // a version function have no influence.
    uint8_t acc[kVersionIdLen] = {};
    quiven_list_iter it;
    quiven_list_iter_init(&it, &b->selected);
    while (quiven_list_iter_has_next(&it)) {
        auto *m = static_cast<const quiven_module *>(quiven_list_iter_next(&it));
        if (m->version_id == nullptr)
            continue;
        // Zeroed anew for each module, so a function that fills only some bytes does not pass on
        // those of the module before.
        uint8_t id[kVersionIdLen] = {};
        if (m->version_id(b->h, &b->loader, id, sizeof(id), b->log) != 0)
            return -1;
        for (uint64_t i = 0; i < kVersionIdLen; i++)
            acc[i] ^= id[i];
    }
    // Two digits for each byte and no room for a NUL, so the length must always be passed along
    // with it.
    char hex[2 * kVersionIdLen];
    quiven_utils_hex_encode(hex, acc, sizeof(acc));
    return quiven_handle_shm_version_id_write(heap, &b->loader, hex, sizeof(hex), b->log);
}

// Steps 4 to 17 of a build (see the head of this file).
int build_steps(Build *b)
{
    quiven_handle *h = b->h;
    jlog *log = b->log;

    if (quiven_modules_select(&b->env, b->conf, &b->selected) != 0)
        return -1;

    const uint32_t count = quiven_module_count;
    if (count != 0) {
        // Zeroed slots matter for failures: if a later step breaks off, the release of the handle
        // walks this array and must find null where no context was set.
        h->module_ctx = static_cast<void **>(quiven_mem_calloc(&b->env, count, sizeof(void *)));
        if (h->module_ctx == nullptr) {
            JLOG(log, JLOG_ERR, "main", "Cannot allocate modules storage");
            return -1;
        }
    }
    h->module_count = count;

    // At least one slot is requested even with no modules, so that a null result can only mean
    // that memory ran out.
    b->loader.modules = static_cast<quiven_shm_loader_slot *>(
        quiven_mem_calloc(&b->env, count != 0 ? count : 1, sizeof(quiven_shm_loader_slot)));
    if (b->loader.modules == nullptr) {
        JLOG(log, JLOG_ERR, "main", "Cannot allocate modules information");
        return -1;
    }
    quiven_modules_states_clear(&b->loader, &b->selected);

    if (quiven_entry_finalize_handler_set(h, quiven_handle_callback, log) != 0)
        return -1;

    // Map and sets must exist before the module passes, since quiven_handle_subkey_add writes to
    // all of them.
    h->subkeys = quiven_hashmap_alloc(&b->env, 0);
    if (h->subkeys == nullptr || bitsets_alloc(&b->env, h, nullptr) != 0) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for subkey");
        return -1;
    }

    bool version_step = false;
    if (open_heap(b, &version_step) != 0)
        return -1;
    if (version_step && (b->loader.flags & QUIVEN_LOADER_SHM_WRITING) != 0 &&
        write_version_id(b) != 0)
        return -1;
    // A probe ends as a success with no pass run, so its handle has no subkeys enabled and no
    // child handler. It also has no temporary file, as open_heap does not send a probe to
    // open_file_rw.
    if ((b->loader.flags & QUIVEN_LOADER_PROBE) != 0)
        return 0;

    if (quiven_modules_init_pass(h, &b->loader, &b->selected, log) != 0)
        return -1;
    // Must come between the two passes: the init pass records the objects, and the read pass looks
    // them up through the map that this step stores. A heap opened for reading already has its
    // map.
    if ((b->loader.flags & QUIVEN_LOADER_SHM_WRITING) != 0 &&
        quiven_handle_shm_finish(&b->loader, log) != 0)
        return -1;
    // Switches quiven_handle_shm_module_get from the loader slots to the stored map. The cast is
    // there because ~ widens its operand to int.
    b->loader.flags &= static_cast<uint8_t>(~QUIVEN_LOADER_SHM_WRITING);
    if (quiven_modules_read_pass(h, &b->loader, &b->selected, log) != 0)
        return -1;
    if (quiven_modules_after_load_pass(h, &b->loader, &b->selected, log) != 0)
        return -1;

    // Done after the passes because a subkey registered by then is only known, not enabled; an
    // earlier copy would miss it.
    bitset_copy(&h->subkeys_enabled, &h->subkeys_known);
    return quiven_entry_proc_handler_set(h, 1, quiven_child_handler, log);
}

// Gives the written file its name.
int publish_file(Build *b)
{
    // Nothing to rename for a private heap, a descriptor or a heap opened for reading.
    if (b->tmp_path == nullptr)
        return 0;
    // rename replaces the target in one step, so another process opening the final name gets
    // either the old file or the complete new one. On failure tmp_path stays set, which leaves the
    // removal to the caller's clean-up.
    if (rename(b->tmp_path, b->final_path) != 0) {
        const int e = errno;
        JLOG(b->log, JLOG_ERR, "main", "Cannot rename[%s] to[%s]: %s", b->tmp_path,
             b->final_path, sys_error(e));
        quiven_set_last_error(QUIVEN_ERR_SHM_IO);
        return -1;
    }
    quiven_mem_free(b->env.mem, b->tmp_path);
    b->tmp_path = nullptr;
    return 0;
}

}  // namespace

extern "C" {

// Creates a root handle with one reference, owned by the caller, or returns null with the last
// error of the failing step. A mem_limit of 0 means no limit. All the handle's parts come from a
// memory handle made for it alone, except the checker.
QUIVEN_EXPORT quiven_handle *quiven_handle_alloc(const quiven_conf *conf, uint64_t mem_limit,
                                                 jlog *log)
{
    if (log == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    quiven_mem_handle *mem = nullptr;
    quiven_mem_checker *checker = nullptr;
    if (accounting_new(log, mem_limit, &mem, &checker) != 0)
        return nullptr;
    // Value initialisation zeroes the whole record, so tmp_path and the loader's slots, flags and
    // heap are null or 0 if the build stops before setting them.
    Build b{};
    b.env = quiven_env{log, mem};
    auto *h = static_cast<quiven_handle *>(quiven_mem_calloc(&b.env, 1, sizeof(quiven_handle)));
    if (h == nullptr) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for handle stucture");
        accounting_free(mem, checker);
        return nullptr;
    }
    handle_refcount_init(h);
    h->checker = checker;
    h->mem = mem;
    // The starting mode lies in the range 1 to 3, which matches the subkey being left on by
    // build_steps.
    h->ld_mode = 1;
    // The memory handle now has two references, the creator's and the one of h. The creator's
    // keeps mem usable for the clean-up below and is dropped on both ways out.
    mem->refs++;
    quiven_handler_lists_init(&h->handlers);

    b.h = h;
    b.conf = conf;
    b.log = log;
    quiven_list_init(&b.selected);
    b.loader.log = log;
    b.loader.mem = mem;
    b.loader.handle = h;
    b.loader.conf = conf;

    int r = build_steps(&b);
    // Renaming only after every step has succeeded keeps an incomplete heap from ever appearing
    // under the final name.
    if (r == 0)
        r = publish_file(&b);

    const LastErrorKeep keep;
    quiven_list_clear(mem, &b.selected);
    quiven_mem_free(mem, b.loader.modules);
    if (r != 0) {
        // No partly written file stays behind; an earlier one at the final
        // name was never touched.
        if (b.tmp_path != nullptr) {
            unlink(b.tmp_path);
            quiven_mem_free(mem, b.tmp_path);
        }
        // The creator's reference goes first, so that the handle's release
        // is the last one and takes the checker with it.
        quiven_mem_handle_unref(mem);
        quiven_handle_unref(h, log);
        keep.restore();
        return nullptr;
    }
    // Leaves the reference of h as the only one, so that the last quiven_handle_unref also ends
    // the memory handle.
    quiven_mem_handle_unref(mem);
    return h;
}

}  // extern "C"

// ---- references and clones --------------------------------------------------------

namespace {

// What a root owns and its clones only point to.
void release_root_parts(quiven_handle *h, jlog *log)
{
    quiven_mem_handle *mem = h->mem;
    // Contexts go first, while the heap and the handle's memory that their release functions
    // receive are still there. A build that failed early may have no array yet.
    if (h->module_ctx != nullptr) {
        const quiven_module_env menv{{log, mem}, h->heap};
        quiven_module_handle_ctxs_release(h->module_ctx, h->module_count, &menv,
                                          quiven_module_registry);
        quiven_mem_free(mem, h->module_ctx);
        h->module_ctx = nullptr;
    }
    quiven_handler_lists_release(mem, &h->handlers);
    if (h->subkeys != nullptr) {
        quiven_hashmap_iter it;
        quiven_hashmap_iter_init(&it, h->subkeys);
        // The map's values are the bit records allocated by quiven_handle_subkey_add; they have to
        // be freed one by one before the map that leads to them.
        while (quiven_hashmap_iter_has_next(&it))
            quiven_mem_free(mem, quiven_hashmap_iter_next(&it));
        quiven_hashmap_free(mem, h->subkeys);
        h->subkeys = nullptr;
    }
}

// Sets up a new clone record c of src (every field copied already): own
// subkey sets from env->mem, references on the heap and on src.  -1 when
// the sets cannot be allocated (c is then unchanged but for its sets).
int clone_finish(const quiven_env *env, quiven_handle *c, quiven_handle *src)
{
    // The only step that can fail comes first, so on -1 no reference has been taken and the caller
    // has just the record to free.
    if (bitsets_alloc(env, c, src) != 0)
        return -1;
    if (c->heap != nullptr)
        quiven_heap_ref(c->heap);
    // The reference keeps the source alive for as long as the clone uses its contexts, lists and
    // subkey map. A clone of a clone points to that clone, which makes a chain that ends at the
    // root.
    c->parent = src;
    quiven_handle_ref(src);
    handle_refcount_init(c);
    return 0;
}

}  // namespace

extern "C" {

QUIVEN_EXPORT void quiven_handle_ref(quiven_handle *handle)
{
    if (handle != nullptr)
        __atomic_add_fetch(&handle->refcount, 1, __ATOMIC_SEQ_CST);
}

// Returns 1 while other references remain and 0 when the handle is gone or was null. Releasing the
// last clone can free the whole chain, because each handle lets go of its parent in turn.
QUIVEN_EXPORT int quiven_handle_unref(quiven_handle *handle, jlog *log)
{
    if (handle == nullptr)
        return 0;
    if (__atomic_sub_fetch(&handle->refcount, 1, __ATOMIC_SEQ_CST) > 0)
        return 1;
    // A clone must not release the shared parts, so it only drops its parent. The parent may
    // vanish in this call, yet memory shared with it survives, as the clone holds its own
    // reference on mem.
    if (handle->parent != nullptr)
        quiven_handle_unref(handle->parent, log);
    else
        release_root_parts(handle, log);
    if (handle->heap != nullptr)
        quiven_heap_unref(handle->heap, log);
    // Both pointers are read before the record that holds them is freed.
    quiven_mem_handle *mem = handle->mem;
    quiven_mem_checker *checker = handle->checker;
    bitsets_free(mem, handle);
    quiven_mem_free(mem, handle);
    // Plain clones share memory handle and checker, so the checker may go only with the last
    // reference on the memory handle.
    if (quiven_mem_handle_unref(mem) == 0)
        free(checker);
    return 0;
}

// Makes a clone that shares the source's memory handle and checker, and so its limit. The subkey
// sets and ld_mode are copied as they stand now, and later changes on one side do not reach the
// other.
QUIVEN_EXPORT quiven_handle *quiven_handle_clone(quiven_handle *handle, jlog *log)
{
    if (handle == nullptr || log == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    const quiven_env env{log, handle->mem};
    auto *c = static_cast<quiven_handle *>(quiven_mem_malloc(&env, sizeof(quiven_handle)));
    if (c == nullptr) {
        JLOG(log, JLOG_ERR, "main", "memory allocation error for cloned handle");
        return nullptr;
    }
    // Counts the clone as a user of the memory handle, matching the quiven_mem_handle_unref in its
    // release; the failure path below takes it back.
    handle->mem->refs++;
    memcpy(c, handle, sizeof(*c));
    if (clone_finish(&env, c, handle) != 0) {
        quiven_mem_free(handle->mem, c);
        quiven_mem_handle_unref(handle->mem);
        JLOG(log, JLOG_ERR, "main", "memory allocation error for cloned subkey");
        return nullptr;
    }
    return c;
}

// Like quiven_handle_clone, but with memory and accounting of its own: the clone's record and sets
// come from a new memory handle, and a mem_limit of 0 means no limit, not the source's limit.
QUIVEN_EXPORT quiven_handle *quiven_handle_clone_with_limit(quiven_handle *handle,
                                                            uint64_t mem_limit, jlog *log)
{
    if (handle == nullptr || log == nullptr) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    quiven_mem_handle *mem = nullptr;
    quiven_mem_checker *checker = nullptr;
    if (accounting_new(log, mem_limit, &mem, &checker) != 0)
        return nullptr;
    const quiven_env env{log, mem};
    auto *c = static_cast<quiven_handle *>(quiven_mem_malloc(&env, sizeof(quiven_handle)));
    if (c == nullptr) {
        accounting_free(mem, checker);
        JLOG(log, JLOG_ERR, "main", "cannot alloc memory for cloned handle");
        return nullptr;
    }
    memcpy(c, handle, sizeof(*c));
    // The copied record still names the source's memory handle and checker. Both must be replaced,
    // or the clone's release would free its blocks through the wrong memory handle.
    c->mem = mem;
    c->checker = checker;
    // The new memory handle has just the creator's reference, which passes to the clone on
    // success; on failure it is dropped here together with the checker.
    if (clone_finish(&env, c, handle) != 0) {
        quiven_mem_free(mem, c);
        accounting_free(mem, checker);
        JLOG(log, JLOG_ERR, "main", "cannot alloc memory for cloned subkeys");
        return nullptr;
    }
    return c;
}

}  // extern "C"
