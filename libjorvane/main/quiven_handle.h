// The analysis handle from the inside: its record, the parser record it
// keeps by point type, the subkey switches, the heap header that heap files
// begin with, and the calls that modules, flows and entries make on a
// handle.  The exported half is include/quiven_handle.h.
//
// Ownership.  A handle built by quiven_handle_alloc (a root) owns the
// module contexts, the parser table, the subkey map and the handler lists.
// A clone copies those pointers and owns none of them; it owns its record
// and its three subkey bit sets, and holds references on its parent, the
// heap and its memory handle.  Every clone references its parent, so a
// root outlives all clones made from it (directly or through other clones).
//
//                 root ---------------- owns: module_ctx, parsers, subkeys,
//                 ^  ^                        handler lists
//        parent   |  |  parent
//           clone A  clone B (with limit: own mem and checker)
//              ^
//              |  parent
//           clone C (of A: shares A's mem and checker)
//
// The heap header (offset 0 of every heap a handle writes; a file format).
// Six unsigned 64-bit little-endian words; offsets are from the heap's
// start, texts are heap strings (u64 length, the bytes, a 0 byte):
//
//   bytes  field       content
//   0-7    size        used length of the finished heap (= the file's
//                      length); 0 while the heap is being written
//   8-15   format_id   offset of the format identifier ("10.2.7"), stored
//                      without a terminating zero counted
//   16-23  version_id  offset of the version identifier; -1 for none
//   24-31  hash_key    the writer's hash key: every hash map in the heap
//                      was hashed with it, and readers look up with it
//   32-39  modules     offset of the module map (a heap hash map from
//                      module name to the offset of its object); -1 until
//                      the heap is finished
//   40-47  build_id    offset of the build identifier, stored with length
//                      37 (36 characters and their terminating zero)
//
// Invariants of a heap a handle reads: it is validated before anything in
// it is followed (length, size word, format identifier, build identifier),
// and even then every offset taken from it goes through the checked
// accessors of core/quiven_heap.h, as the file may have been damaged.
#ifndef QUIVEN_HANDLE_H
#define QUIVEN_HANDLE_H

#include <cstddef>
#include <cstdint>

// The exported half (angle brackets: "quiven_handle.h" would name this file).
#include <quiven_handle.h>

#include "core/quiven_hashmap.h"
#include "core/quiven_heap.h"
#include "core/quiven_memory.h"
#include "main/quiven_main.h"
#include "main/quiven_point_types.h"

struct quiven_subentry;

// ---- the parser record ------------------------------------------------------

// Bits of quiven_parser_ops::flags.
#define QUIVEN_PARSER_F_USELESS 0x1u  // a decoding parser with one child; dropped when useless
#define QUIVEN_PARSER_F_FIXED 0x2u    // its subkey may not be switched off
#define QUIVEN_PARSER_F_ARGS 0x4u     // needs arguments (fresh ones on demand)
#define QUIVEN_PARSER_F_GROUP 0x8u    // read by the attack grouping only

struct quiven_ts_loader;
struct quiven_hashmap;

// One parser, registered by a parser module's init for one point type
// (main/parsers/quiven_parsers_common.h).  The records are static data of
// the parser modules; a handle only points at them.  `name` is also the
// name of the parser's subkey.  All operations but ctx_alloc, ctx_free and
// finish are mandatory.  The field order is fixed.
struct quiven_parser_ops {
    uint64_t name_len;
    const char *name;
    uint32_t flags;
    // 0, -2 (stop; attacks or limits recorded), -4 (not this format) or a
    // failure.
    int (*parse)(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *window_end);
    void *(*alloc)(const quiven_env *env, void *args, void *ctx);
    void (*destroy)(const quiven_env *env, void *instance);
    void *(*ctx_alloc)(const quiven_env *env);
    void *(*arg_alloc)(const quiven_env *env);
    // Ruleset arguments written into the heap being loaded, from the key map
    // of one TYPES_ARGS entry (key name -> its MessagePack value, as
    // `const char *`): their offset, or -1.
    int64_t (*arg_shm_alloc)(quiven_ts_loader *loader, const quiven_hashmap *keys);
    int (*arg_apply)(const quiven_env *env, void *instance, void *ctx, void **args,
                     void *ruleset_args);
    void *(*arg_clone)(const quiven_env *env, const void *args, uint32_t type);
    void (*arg_destroy)(const quiven_env *env, void *args);
    void (*ctx_free)(const quiven_env *env, void *ctx);
    // 0, -4 (the data were not in this format after all) or a failure.
    int (*finish)(quiven_subentry *sub, quiven_flow *flow);
};

// Parser arguments begin with this word; bit 0: they lie in the shared
// heap (never freed).
struct quiven_parser_args {
    uint32_t flags;
    int32_t max_depth;  // 0 or negative: none
};
#define QUIVEN_PARSER_ARGS_SHARED 0x1u

// The record registered for a type, or null (also above 65).
const quiven_parser_ops *quiven_parser_ops_get(const quiven_handle *handle, uint32_t type);

// ---- the handle record --------------------------------------------------------

// Subkey bit numbers are 0 to 127; point types (0 to 65) are the numbers
// of parser subkeys.
#define QUIVEN_SUBKEY_BITS 128u
#define QUIVEN_SUBKEY_WORDS 2u

// Bit n is bit (n mod 64) of words[n / 64].
struct quiven_bitset {
    uint64_t *words;
    uint32_t count;  // QUIVEN_SUBKEY_WORDS
};

struct quiven_handle {
    int64_t refcount;  // changed only atomically; 1 after creation
    quiven_handle *parent;  // null for a root
    quiven_mem_handle *mem;  // everything the handle owns; no checker of its own
    quiven_heap *heap;       // the rule heap; referenced
    void **module_ctx;       // module_count slots, by module index
    uint32_t module_count;
    quiven_hashmap *subkeys;  // name -> uint32_t bit number
    quiven_bitset subkeys_enabled;
    quiven_bitset subkeys_known;
    quiven_bitset subkeys_fixed;
    const quiven_parser_ops *parsers[QUIVEN_PT_COUNT];
    quiven_handler_lists handlers;
    // Shared by every flow of the handle (and of its plain clones);
    // allocated with the process allocator and released with the last
    // reference on `mem`.
    quiven_mem_checker *checker;
    uint32_t ld_mode;
};

// ---- build identifier -----------------------------------------------------------

// The build identifier: 36 characters and a terminating zero, generated
// into the build (cmake/jv_build_id.cmake).
extern const char quiven_build_uuid_text[QUIVEN_BUILD_UUID_SIZE];

// ---- the heap header ----------------------------------------------------------

constexpr uint64_t QUIVEN_SHM_HEADER_SIZE = 48;
constexpr int64_t QUIVEN_SHM_HDR_SIZE = 0;
constexpr int64_t QUIVEN_SHM_HDR_FORMAT_ID = 8;
constexpr int64_t QUIVEN_SHM_HDR_VERSION_ID = 16;
constexpr int64_t QUIVEN_SHM_HDR_HASH_KEY = 24;
constexpr int64_t QUIVEN_SHM_HDR_MODULES = 32;
constexpr int64_t QUIVEN_SHM_HDR_BUILD_ID = 40;

// Writes the header at the start of a new, empty heap: format and build
// identifiers, this process's hash key, no version identifier, no module
// map, size 0.  0 or -1 (logged; errno holds the heap's error).
int quiven_handle_shm_create_header(jlog *log, quiven_heap *heap);

// Opens a private heap for the handle being built (testing: the moving
// testing heap, else an anonymous mapping), sets the loader's
// `shm_writing` and `private_heap` bits and writes the header; the handle
// and the loader take the heap.  0 or -1 (logged).
int quiven_handle_shm_open_heap(quiven_handle *handle, quiven_shm_loader *loader, bool testing,
                                jlog *log);

// Validates the header of a heap mapped read-only from a file (see the
// table above).  sev is the severity of the refusals that the
// configuration may soften ("read_errors_fatal"); mismatched format or
// build identifiers are reported at info whatever sev is.  0, or -1 with
// last error 63 or 64.
int quiven_handle_shm_validate(const quiven_heap *heap, uint32_t sev, jlog *log);

// While the heap is being written: stores the configured version
// identifier (when the configuration gave one) or else text (nothing when
// text is null) as the heap's version identifier.  Otherwise does nothing.
// 0 or -1 (logged).
int quiven_handle_shm_version_id_write(quiven_heap *heap, quiven_shm_loader *loader,
                                       const char *text, uint64_t len, jlog *log);

// Records where a module's object lies in the heap being written (only
// while `shm_writing` is set).  -1 with last error 65 (logged) when the
// module has recorded an object already; its first offset stays.
int quiven_handle_shm_module_set(quiven_shm_loader *loader, const quiven_module *module,
                                 int64_t offset);

// The module's object in the heap, or null: while the heap is being written
// from the loader's slot, afterwards from the heap's module map (looked up
// with the hash key of the header).  A finished heap is read-only.
const void *quiven_handle_shm_module_get(quiven_shm_loader *loader, const quiven_module *module);

// Finishes a written heap: the module map from the loader's slots, commit,
// the size word, seal.  0 or -1 (logged).
int quiven_handle_shm_finish(quiven_shm_loader *loader, jlog *log);

// ---- modules, handler lists, memory -----------------------------------------

void *quiven_handle_module_data_get(const quiven_handle *handle, uint32_t index);
// Stores a module's handle context, releasing an earlier one through the
// module's free (with the handle's logger, memory and heap).  0, or -1
// with last error 4 for a module outside the handle's table.
int quiven_handle_module_data_set(quiven_handle *handle, jlog *log, const quiven_module *module,
                                  void *ctx);

// Handler-list setters of module init operations: 0, or -1 (logged; last
// error 4 for a phase other than 0 and 1, or for a clone, which never
// appends).
int quiven_flow_init_handler_set(quiven_handle *handle, quiven_flow_init_fn cb, jlog *log);
int quiven_entry_finalize_handler_set(quiven_handle *handle, quiven_entry_finalize_fn cb,
                                      jlog *log);
int quiven_entry_proc_handler_set(quiven_handle *handle, uint32_t phase, quiven_entry_proc_fn cb,
                                  jlog *log);

// Adds the handle's shared checker to a new flow's memory handle (env->mem),
// so that every allocation of the flow is charged against the handle's
// limit too.  It must be the flow's first checker.  0 or -1 (last error 1).
int quiven_handle_mem_checker_add(const quiven_handle *handle, const quiven_env *env);

// ---- subkeys ------------------------------------------------------------------

// Registers a subkey while the handle is built: name (copied) -> bit; bit
// -1 takes the next number (the count of names registered).  Sets the bit
// in `subkeys_known`, and in `subkeys_fixed` when fixed; `subkeys_enabled`
// is made equal to `subkeys_known` when the build ends.  0; -3 when the
// name is registered already; -1 on allocation failure ("memory allocation
// error for subkey") or for a bit outside 0..127 (last error 4).  On -3
// and -1 the sets are unchanged.
int quiven_handle_subkey_add(quiven_handle *handle, const quiven_str *name, int32_t bit,
                             bool fixed, jlog *log);

// Whether bit n is set in a subkey set (false outside 0..127).
bool quiven_bitset_isset(const quiven_bitset *set, uint32_t n);

// The switch the flow engine tests before it starts the parser of a point
// type: the type's bit in `subkeys_enabled`.
inline bool quiven_handle_subkey_enabled(const quiven_handle *handle, uint32_t type)
{
    return quiven_bitset_isset(&handle->subkeys_enabled, type);
}

// ---- neighbours' hooks ------------------------------------------------------------
//
// Defined by the subsystems that own them (the child handler by the
// dynamic parsing, main/quiven_parser_dyn.cpp; the detector count by the
// detection binding, vexadet/quiven_ld.cpp).

// The parsers' finaliser, the first entry-finalise handler of every handle
// (main/parsers/quiven_parsers_common.cpp).
int quiven_handle_callback(quiven_entry *entry, quiven_flow *flow);
// The flow engine's child handler, the last phase-1 entry-processing
// handler of every handle.
int quiven_child_handler(quiven_entry *entry, quiven_flow *flow,
                         const quiven_buf_ptr *window_end);
// Number of detectors in the injection-syntax binding's handle context; 0
// when the module has none on this handle.
uint32_t quiven_ld_desc_count(const quiven_handle *handle);

#endif  // QUIVEN_HANDLE_H
