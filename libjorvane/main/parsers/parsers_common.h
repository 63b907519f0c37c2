// The parser registry and what every content parser shares: registration
// of a parser record (quiven_parser_ops, main/quiven_handle.h) on a handle
// for one point type, creation of instances and default arguments through
// the record, the argument operations of parsers without arguments of their
// own, the walk of a parse call over the entry's new bytes, and the
// finishing of an entry's parsers when the flow engine finishes the entry.
//
// A parser on an entry, from the flow engine's side:
//
//   entry --subentry of type T (parser slot: instance, arguments, context)
//              |  parse(sub, flow, window end) once per batch of new bytes
//              `- child store (created by the parser's first call) -> children
//
// Invariants:
//   1. a handle has one record per point type (0..65); a registration never
//      replaces one, and records are never removed;
//   2. arguments whose flag bit 0 (QUIVEN_PARSER_ARGS_SHARED) is set lie in
//      the custom ruleset's heap: no flow frees or writes them, and every
//      copy made of them (clone, merge) is owned by the flow;
//   3. a parse call walks the bytes from its start position (the start of
//      the data on the first call, else the entry's scan position) to the
//      window end, and each call sees the final piece at most once the data
//      are complete: an empty final piece is handed over when the window is
//      empty but the data ended since the last call (the byte walk itself
//      gives no piece for an empty window), so a parser finishes the same
//      way whether the last bytes came with the end mark or before it.
//
// Logs on "parser.common".  Results are the QUIVEN_RC_* codes.
#ifndef JV_PARSERS_COMMON_H
#define JV_PARSERS_COMMON_H

#include <cstddef>
#include <cstdint>

#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"

// ---- registry ---------------------------------------------------------------

// Registers `ops` for point type `type` while the handle is built (module
// init operations).  Checks, in order: type above 65 ("unsupported
// type[%u]", last error 4), a record already there ("parser already set for
// type[%u]", last error 4), the mandatory operations arg_alloc, arg_apply,
// arg_clone, arg_destroy, arg_shm_alloc, alloc, parse, destroy ("parser
// doesn't have %s defined", last error 52); each gives FAIL.  Then the
// parser's subkey (its name, bit = type, fixed with flag bit 1): a name
// that is registered already is accepted (the type gets no subkey bit of
// its own); a subkey failure is returned and the record is not stored.
// OK otherwise.
int quiven_handle_parser_add(quiven_handle *handle, uint32_t type, const quiven_parser_ops *ops,
                             jlog *log);

// The record registered for a type: quiven_parser_ops_get
// (main/quiven_handle.h).

// A new instance of the type's parser (its alloc with the flow's env,
// arguments and context); *out_ops, when given, gets the record.  Null for
// a type without a parser ("type[%u] is not a parser", last error 4; *out_ops
// untouched) or when alloc fails.
void *quiven_parser_create(quiven_flow *flow, uint32_t type, void *args, void *ctx,
                           const quiven_parser_ops **out_ops);

// Default arguments of the type's parser (its arg_alloc); *out_ops as above.
// Null for a type without a parser ("type[%u] is not a parser"), a record
// without arg_alloc ("parser[%.*s] cannot create arguments"), both with last
// error 4, or when arg_alloc fails.
void *quiven_parser_arg_create(quiven_flow *flow, uint32_t type,
                               const quiven_parser_ops **out_ops);

// ---- common argument operations ---------------------------------------------

// An owned 8-byte record, all zero; null after "memory allocation error".
void *quiven_parser_common_arg_alloc(const quiven_env *env);
// 8 zeroed bytes in the loader's heap; the key map is not read.  Their
// offset, or -1 (errno set, "memory allocation error").
int64_t quiven_parser_common_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
// Frees the current arguments unless null or shared, then points *args at
// the ruleset's.  OK.
int quiven_parser_common_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                   void *ruleset_args);
// An owned copy (shared bit cleared); null after "memory allocation error".
void *quiven_parser_common_arg_clone(const quiven_env *env, const void *args, uint32_t type);
// Frees an owned record; null and shared records are left alone.
void quiven_parser_common_arg_destroy(const quiven_env *env, void *args);

// Helpers of parsers with arguments or instances of their own.
// Zeroes the common header of a new record.  OK.
int quiven_parser_common_arg_init(const quiven_env *env, quiven_parser_args *args);
// Copies the ruleset's maximum level into owned arguments (nothing for null
// or shared ones).  OK.
int quiven_parser_common_arg_merge(quiven_parser_args *owned, const quiven_parser_args *ruleset);
// Instance set-up and clean-up, argument clean-up: every alloc, destroy and
// own arg_destroy runs them.  They hold nothing today and give OK.
int quiven_parser_common_init(const quiven_env *env, void *instance);
int quiven_parser_common_deinit(const quiven_env *env, void *instance);
int quiven_parser_common_arg_deinit(const quiven_env *env, void *args);

// Reserves n zeroed bytes at the next 8-aligned offset of the loader's heap.
// The offset, or -1 with errno set to the heap's error (the caller logs).
int64_t quiven_parser_shm_reserve(quiven_ts_loader *loader, uint64_t n);
// The loader's logger.
jlog *quiven_parser_loader_log(quiven_ts_loader *loader);
// The base of the loader's heap (valid until the heap grows again).
char *quiven_parser_loader_base(quiven_ts_loader *loader);

// ---- parse calls ------------------------------------------------------------

// One contiguous piece of the entry's bytes; final when it ends the data.
// OK goes on, ATTACK goes on and is remembered, anything else stops the walk.
using quiven_parser_step_fn = int (*)(void *user, const char *bytes, size_t len, bool final);

// The start position of a parse call: before the first byte while the
// subentry has no child store (the parser's first call), else the entry's
// scan position.  Take it before the parser creates its store.
quiven_buf_ptr quiven_parser_start_pos(const quiven_subentry *sub);

// Walks the entry's bytes from `start` to `end` piece by piece (invariant
// 3).  OK, ATTACK when a step returned it, or the value that stopped it.
int quiven_parser_walk(quiven_subentry *sub, const quiven_buf_ptr *start,
                       const quiven_buf_ptr *end, quiven_parser_step_fn step, void *user);

// Whether the bytes of a piece of `data` stay where they are for the
// entry's life, so that children may refer to them: always once the data
// are complete or the chain is marked; before that, not when they lie in a
// last chunk that owns its buffer (appending may move it).
bool quiven_parser_piece_stays(const quiven_buf_chain *data, const char *bytes, size_t len,
                               bool final);
// Whether pieces of a marked chain count as staying (on; tests compare with
// it off, when such pieces are copied as before the chain was marked).
void quiven_parser_borrow_marked_set(bool on);

// The flag with which a child takes bytes of a piece of `data`: 0 (the
// child refers to them) where they stay, else QUIVEN_ENTRY_BUF_COPY.
uint32_t quiven_parser_piece_flags(const quiven_buf_chain *data, const char *bytes, size_t len,
                                   bool final);

// The one child of a decoding parser: the subentry's stub store holding,
// under the integer key 0, an entry store with one value entry (kind 1).
// With `parent`, the child takes the parser that the parent names next
// (quiven_entry_parser_inherit).  The child, or null (FAIL; what was made
// goes with the subentry or is freed).
quiven_entry *quiven_parser_single_child(quiven_subentry *sub, quiven_flow *flow,
                                         quiven_entry *parent);

// ---- finishing ----------------------------------------------------------------

// The entry-finalise handler that every handle runs first: for each open
// parser subentry of the entry with an instance, in point-type order: when
// the entry's data ended with the end mark, destroy the instance (the
// parser has seen its final piece); otherwise run its finish (or, without
// one, finish and queue every unfinished entry below it that no nested
// parser owns) and then destroy it.  A finish result of ABSENT closes that
// subentry; any other failure ends the handler with FAIL at once.  ABSENT
// when a finish gave it (the entry's known type is then cleared), else OK.
int quiven_handle_callback(quiven_entry *entry, quiven_flow *flow);

// Closes a subentry: releases everything below it (its parser slot and
// record stay), lowers the owner's open-parser counts when it was open, and
// marks it closed.  Nothing for a closed one.  OK or FAIL.  (Defined by
// the flow engine's dynamic parsing, main/quiven_parser_dyn.cpp.)
int quiven_subentry_close(quiven_flow *flow, quiven_subentry *sub, uint32_t flags);

// A decoded child takes the parser its parent names next: the child's known
// type becomes the parent's second type (nothing more when there is none)
// and it gets the parent's inherited-type bit; when the parent has a parser
// subentry of that type holding arguments, the child gets a prepared parser
// subentry of the type with a clone of them.  OK or FAIL (the clone is
// freed).  (The flow engine's dynamic parsing, as above.)
int quiven_entry_parser_inherit(quiven_flow *flow, quiven_entry *parent, quiven_entry *child);

// Makes sure a parser type never runs on an entry: nothing when the type
// is switched off on the handle; else closes the entry's subentry of the
// type, or attaches a closed parser subentry of it.  OK or FAIL.  (The
// flow engine's dynamic parsing, as above.)
int quiven_entry_subentry_disable(quiven_entry *entry, uint32_t type, quiven_flow *flow);

#endif  // JV_PARSERS_COMMON_H
