// The module registry: the analysis modules (content parsers, the two rule
// databases, the detection heuristics) as one fixed, null-terminated table
// of static records, their selection by the configuration's "modules_mask",
// their load states while a handle is built, the handler lists through
// which modules hook into request processing, and the per-module context
// slots of handles, flows and entries.
//
// Order binds.  Modules are selected, initialised, read and given their
// places in the handler lists in table order, so a module may only depend
// on ("require") modules above it.
//
// The handle, the flow and the entry own the storage this file works on
// (context slot arrays, the five handler lists, the entry's module map);
// the functions below take those pieces, so that the handle's, flow's and
// entry's own accessors (quiven_handle_module_data_set,
// quiven_entry_proc_handler_set, ...) are thin forms over them.
//
// Load states of one module slot during a handle build:
//
//   (selected)  --init pass-->  present
//   present     --read pass / require: shm_read() == 0-->   present|loaded
//   present     --read pass / require: shm_read() == -4-->  present|absent
//
// `loaded` and `absent` exclude each other; `object` is set by the shared
// heap writer when the module recorded an object in the heap being written.
#ifndef QUIVEN_MAIN_H
#define QUIVEN_MAIN_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_arraymap.h"
#include "core/quiven_buffer.h"
#include "core/quiven_heap.h"
#include "core/quiven_list.h"
#include "core/quiven_memory.h"
#include "jlog.h"
#include "quiven_config.h"

struct quiven_handle;
struct quiven_flow;
struct quiven_entry;
struct quiven_shm_loader;

// The environment of a module's `free`: the handle's logger and memory
// handle, and the handle's heap (which may be null).
struct quiven_module_env {
    quiven_env env;
    quiven_heap *heap;
};

// Module operations; every one is optional (null when the module has none).
// 0 is success; any other result of init, version_id, shm_write and
// after_load fails the handle build.  shm_read may also return -4: the heap
// holds no object of this module.
using quiven_module_init_fn = int (*)(quiven_handle *handle, quiven_shm_loader *loader,
                                      jlog *log);
using quiven_module_free_fn = void (*)(const quiven_module_env *env, void *ctx);
// flow_free gets the flow's environment, entry_free the entry's.
using quiven_module_ctx_free_fn = void (*)(const quiven_env *env, void *ctx);
// Writes the 16-byte version identifier of the module's data file to out
// (out_len is 16).
using quiven_module_version_id_fn = int (*)(quiven_handle *handle, quiven_shm_loader *loader,
                                            uint8_t *out, size_t out_len, jlog *log);
using quiven_module_shm_fn = int (*)(quiven_handle *handle, quiven_shm_loader *loader,
                                     jlog *log);
using quiven_module_after_load_fn = int (*)(quiven_handle *handle, const quiven_conf *conf,
                                            jlog *log);

#define QUIVEN_MODULE_VERSION_ID_LEN 16

// One analysis module.  The records are static data of the modules;
// `index` is 0 in the record and written once at library start
// (quiven_module_ids_init); every per-module array is indexed by it.
struct quiven_module {
    uint32_t index;
    uint64_t name_len;
    const char *name;  // NUL-terminated
    uint64_t flags;    // 1 in every row
    quiven_module_init_fn init;
    quiven_module_free_fn free;
    quiven_module_ctx_free_fn flow_free;
    quiven_module_ctx_free_fn entry_free;
    quiven_module_version_id_fn version_id;
    quiven_module_shm_fn shm_write;
    quiven_module_shm_fn shm_read;
    quiven_module_after_load_fn after_load;
};

// The records of the table, one per module, in table order.  Each module
// defines its own record in its own source file.
extern quiven_module quiven_module_cookie;
extern quiven_module quiven_module_zlib;
extern quiven_module quiven_module_brotli;
extern quiven_module quiven_module_json;
extern quiven_module quiven_module_jwt;
extern quiven_module quiven_module_gql;
extern quiven_module quiven_module_grpc;
extern quiven_module quiven_module_protobuf;
extern quiven_module quiven_module_multipart;
extern quiven_module quiven_module_base64;
extern quiven_module quiven_module_percent;
extern quiven_module quiven_module_htmljs;
extern quiven_module quiven_module_path;
extern quiven_module quiven_module_action;
extern quiven_module quiven_module_urlenc;
extern quiven_module quiven_module_xml;
extern quiven_module quiven_module_viewstate;
extern quiven_module quiven_module_db;  // "__db__": the general rule database
extern quiven_module quiven_module_distance;
extern quiven_module quiven_module_template;
extern quiven_module quiven_module_token;
extern quiven_module quiven_module_response;
extern quiven_module quiven_module_vexadet;
extern quiven_module quiven_module_ts;  // "__ts__": the custom ruleset
extern quiven_module quiven_module_regexp;

#define QUIVEN_MODULE_ROWS 25

// The table: QUIVEN_MODULE_ROWS records, then a null pointer.
extern quiven_module *const quiven_module_registry[QUIVEN_MODULE_ROWS + 1];
// Number of records in the table; 0 until quiven_module_ids_init has run.
extern uint32_t quiven_module_count;

// Writes 0, 1, 2, ... into the index of every record of a null-terminated
// table, in order; returns the number of records.
uint32_t quiven_module_ids_number(quiven_module *const *table);
// Library start: numbers quiven_module_registry and stores the count.
void quiven_module_ids_init();

// The record of the table with that index, or null past the module count.
const quiven_module *quiven_module_by_index(uint32_t index);

// ---- selection ------------------------------------------------------------

// Appends to `selected` (a list of `const quiven_module *`), in table order,
// every module of the first `count` records of `table` that "modules_mask"
// selects:
//   - no "modules_mask" setting: every module;
//   - otherwise each element in order, starting from "not selected": an
//     empty element is skipped; a leading "!" negates; "all" matches every
//     module, "none" none, any other name the module of exactly that name;
//     a matching element selects, a matching negation deselects; the state
//     after the last element decides.
// An element that is not a string is skipped with a warning (one per
// element).  0, or -1 when the list cannot grow (the list then holds the
// modules appended so far).
int quiven_modules_select_from(const quiven_env *env, const quiven_conf *conf,
                               const quiven_module *const *table, uint32_t count,
                               quiven_list *selected);
// The same over quiven_module_registry and quiven_module_count.
int quiven_modules_select(const quiven_env *env, const quiven_conf *conf, quiven_list *selected);

// ---- the loader -------------------------------------------------------------

// Flag bits of quiven_shm_loader::flags.
#define QUIVEN_LOADER_SHM_WRITING 0x01u  // the heap is being written
#define QUIVEN_LOADER_PRIVATE_HEAP 0x02u // the heap is private memory, not a file
#define QUIVEN_LOADER_VERSION_ID_SET 0x04u  // the configuration gave the version id
#define QUIVEN_LOADER_PROBE 0x08u        // probe build: no module is initialised

// State bits of quiven_shm_loader_slot::state.
#define QUIVEN_MODULE_OBJECT 0x01u   // recorded an object in the heap being written
#define QUIVEN_MODULE_PRESENT 0x02u  // selected, and its initialisation step has run
#define QUIVEN_MODULE_LOADED 0x04u   // its shm_read returned 0
#define QUIVEN_MODULE_ABSENT 0x08u   // its shm_read returned -4
#define QUIVEN_MODULE_STATE_BITS 0x0fu

struct quiven_shm_loader_slot {
    int64_t offset;  // the module's object, relative to the heap base
    uint8_t state;
};

// The state of one handle build, passed to module operations.  The handle
// build owns it and its slot array (one slot per module, by index).
struct quiven_shm_loader {
    uint8_t flags;
    jlog *log;
    quiven_mem_handle *mem;  // of the handle under construction
    quiven_heap *heap;       // null until opened
    uint64_t version_id_len;
    const char *version_id;  // as the configuration gave it
    quiven_handle *handle;
    const quiven_conf *conf;
    quiven_shm_loader_slot *modules;
};

// The slot of a module, or null when its index lies past the module count
// or the loader has no slots.
quiven_shm_loader_slot *quiven_shm_loader_slot_of(quiven_shm_loader *loader,
                                                  const quiven_module *module);

// Clears the four state bits of every selected module's slot.
void quiven_modules_states_clear(quiven_shm_loader *loader, const quiven_list *selected);

// The passes of a handle build, over the selected modules in list order.
// Each returns 0, or -1 at the first failing module (what the module logged
// and set stands; the modules after it are not called).
//
// Initialisation: init, or, for a module without init, shm_write while the
// heap is being written; then the slot is `present`.
int quiven_modules_init_pass(quiven_handle *handle, quiven_shm_loader *loader,
                             const quiven_list *selected, jlog *log);
// Read (the heap is complete): shm_read of every `present` module that has
// one; -4 makes it `absent`, 0 `loaded`, anything else fails.
int quiven_modules_read_pass(quiven_handle *handle, quiven_shm_loader *loader,
                             const quiven_list *selected, jlog *log);
// After-load: takes the modules off `selected` one by one (nodes released
// through loader->mem) and calls after_load (handle, loader->conf, log) of
// every `present` one that has it.  On failure the rest stays in the list.
int quiven_modules_after_load_pass(quiven_handle *handle, quiven_shm_loader *loader,
                                   quiven_list *selected, jlog *log);

// Makes sure a module that another one depends on has read its object:
//   not `present` (not selected, or not initialised yet): -4;
//   no shm_read: 0;
//   `absent`: -4;
//   `loaded` and the heap is not being written: 0;
//   otherwise shm_read (handle, loader, log): -4 marks it `absent`, 0
//   `loaded`; any other result is returned and the state stays.
int quiven_handle_module_require(quiven_handle *handle, jlog *log, const quiven_module *module,
                                 quiven_shm_loader *loader);

// ---- handler lists --------------------------------------------------------

// Entry processing: called by the run loop for every scanned window of an
// entry; 0, -1 (failure) or -2 (attacks recorded or a limit passed).
using quiven_entry_proc_fn = int (*)(quiven_entry *entry, quiven_flow *flow,
                                     const quiven_buf_ptr *window_end);
// Flow creation; non-zero fails it.
using quiven_flow_init_fn = int (*)(quiven_flow *flow, quiven_handle *handle);
// Entry creation; non-zero fails it.
using quiven_entry_init_fn = int (*)(quiven_entry *entry, quiven_flow *flow);
// A finished entry: 0, -4 (scan again) or a failure.
using quiven_entry_finalize_fn = int (*)(quiven_entry *entry, quiven_flow *flow);

// A list holds callbacks of one kind only; the member read is the list's.
union quiven_handler_cb {
    quiven_entry_proc_fn entry_proc;
    quiven_flow_init_fn flow_init;
    quiven_entry_init_fn entry_init;
    quiven_entry_finalize_fn entry_finalize;
};

struct quiven_handler {
    quiven_handler_cb callback;
    quiven_handler *next;
};

// Singly linked; `tail` is the address of the last `next` link (of `head`
// when empty), so appending is constant time and callbacks run in the order
// they were appended.  `tail` points into the record itself: a copy (a
// handle's clone) may be walked but never appended to.
struct quiven_handler_list {
    quiven_handler *head;
    quiven_handler **tail;
};

#define QUIVEN_ENTRY_PROC_PHASES 2

// The handle's five lists, in the handle's field order.
struct quiven_handler_lists {
    quiven_handler_list entry_proc[QUIVEN_ENTRY_PROC_PHASES];
    quiven_handler_list flow_init;
    quiven_handler_list entry_init;
    quiven_handler_list entry_finalize;
};

void quiven_handler_list_init(quiven_handler_list *list);
void quiven_handler_lists_init(quiven_handler_lists *lists);
// Appends one node allocated from env->mem: 0, or -1 after logging "Cannot
// allocate memory" (the memory handle has set the last error); nothing is
// appended then.
int quiven_handler_list_append(const quiven_env *env, quiven_handler_list *list,
                               quiven_handler_cb callback);
// Releases the nodes; the list is empty afterwards.
void quiven_handler_list_release(quiven_mem_handle *mem, quiven_handler_list *list);
void quiven_handler_lists_release(quiven_mem_handle *mem, quiven_handler_lists *lists);

// The setters behind quiven_flow_init_handler_set,
// quiven_entry_finalize_handler_set and quiven_entry_proc_handler_set.
// A phase other than 0 and 1 logs "Unknown phase[%u]", sets last error 4
// and returns -1 without appending.
int quiven_handler_lists_flow_init_add(const quiven_env *env, quiven_handler_lists *lists,
                                       quiven_flow_init_fn callback);
int quiven_handler_lists_entry_finalize_add(const quiven_env *env, quiven_handler_lists *lists,
                                            quiven_entry_finalize_fn callback);
int quiven_handler_lists_entry_proc_add(const quiven_env *env, quiven_handler_lists *lists,
                                        uint32_t phase, quiven_entry_proc_fn callback);

// ---- module contexts ------------------------------------------------------

// Handles and flows keep one context slot per module (`count` slots, by
// module index); entries keep theirs in an array map keyed by module index.
// Storing over an old context releases it first with the module's own
// operation (free for handles, flow_free for flows, entry_free for
// entries); storing the context already held releases nothing.  A module
// without the operation just has its slot overwritten.

// The context in slot `index`, or null (also past `count`).
void *quiven_module_ctx_get(void *const *slots, uint32_t count, uint32_t index);
// 0, or -1 with last error 4 when the module's index lies past `count`.
int quiven_module_handle_ctx_set(void **slots, uint32_t count, const quiven_module_env *env,
                                 const quiven_module *module, void *ctx);
int quiven_module_flow_ctx_set(void **slots, uint32_t count, const quiven_env *env,
                               const quiven_module *module, void *ctx);
// Releases every context held (slot i with the `free` / `flow_free` of
// table[i]) and empties the slots; the slot array stays the caller's.
void quiven_module_handle_ctxs_release(void **slots, uint32_t count, const quiven_module_env *env,
                                       const quiven_module *const *table);
void quiven_module_flow_ctxs_release(void **slots, uint32_t count, const quiven_env *env,
                                     const quiven_module *const *table);

void *quiven_module_entry_ctx_get(const quiven_arraymap *map, uint32_t index);
// 0, or -1 after logging "Cannot store module context" when the map cannot
// grow (the context then stays the caller's).
int quiven_module_entry_ctx_set(const quiven_env *env, quiven_arraymap *map,
                                const quiven_module *module, void *ctx);
// Calls entry_free (env, context) of every module that has a context in
// the map (table[index] of the first `count` records; an index past them
// is left alone), then empties the map.  The map itself stays the
// caller's.
void quiven_module_entry_ctxs_release(const quiven_env *env, quiven_arraymap *map,
                                      const quiven_module *const *table, uint32_t count);

#endif  // QUIVEN_MAIN_H
