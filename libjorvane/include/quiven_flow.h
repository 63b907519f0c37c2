/*
 * quiven_flow.h: flows, requests and entries, the analysis of one HTTP
 * transaction.
 *
 * A flow (quiven_flow) is created per request on a loaded handle
 * (quiven_handle.h).  The caller attaches a request (quiven_http_req) to
 * it, sets the request's fields, feeds the request's parts as entries
 * (quiven_entry: one value of the request, its bytes added in pieces),
 * runs the flow, reads the verdict and frees the flow.  Everything the
 * analysis allocates comes from the flow's own memory handle and is
 * released with the flow; entries, the request and their strings are
 * never freed on their own by the caller.
 *
 * A request has eight parts, each with its own entry once prepared:
 *   0 URI, 1 path, 2 query string, 3 request headers, 4 request body,
 *   5 response headers, 6 response body, 7 a spare part.
 *
 * Time.  A flow may carry a total CPU-time limit and a time slice; a run
 * that uses up its slice returns QUIVEN_RC_SLICE so that the caller can
 * resume it later, and once the total passes the limit the analysis ends
 * as over limit.  The chunk size bounds how much of an entry is scanned
 * per pass (0: the whole entry); setting a limit or a slice brings 8192
 * unless a chunk size was set explicitly.
 *
 * Results are those of quiven.h (QUIVEN_RC_*); each function lists its own.
 * Threads: a flow is used by one thread at a time.
 */
#ifndef QUIVEN_FLOW_PUBLIC_H
#define QUIVEN_FLOW_PUBLIC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "jlog.h"
#include "quiven.h"
#include "quiven_export.h"
#include "quiven_handle.h"
#include "quiven_str.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_flow quiven_flow;
typedef struct quiven_http_req quiven_http_req;
typedef struct quiven_entry quiven_entry;
struct quiven_store_key;

/* ---- flows ---------------------------------------------------------------- */

/*
 * A new flow on handle (which it references until it is freed).
 * allocator: 1 the library's private heap when the handle's custom ruleset
 * uses the active-set layout, else the process allocator; 2 the private
 * heap; anything else the process allocator.  mem_limit: bytes the flow may
 * hold at once (0: no limit of its own; the handle's shared limit applies
 * in any case).  NULL on failure (logged; last error 1 or 2, or what a
 * module's flow-init handler set).
 */
QUIVEN_EXPORT quiven_flow *quiven_flow_alloc_with_mem_allocator(quiven_handle *handle,
                                                                uint32_t allocator,
                                                                uint64_t mem_limit, jlog *log);
/* quiven_flow_alloc_with_mem_allocator with allocator 1. */
QUIVEN_EXPORT quiven_flow *quiven_flow_alloc(quiven_handle *handle, uint64_t mem_limit,
                                             jlog *log);
/* Frees the flow with its request, entries and everything they hold, and
 * drops its reference on the handle.  NULL does nothing. */
QUIVEN_EXPORT void quiven_flow_free(quiven_flow *flow);

/* Sets the total CPU-time limit (and the tag "__time_limit").  OK, or FAIL
 * when the tag cannot be written. */
QUIVEN_EXPORT int quiven_flow_limit_time(quiven_flow *flow, const struct timespec *limit);
/* Sets the time slice (tag "__timeslice").  OK or FAIL. */
QUIVEN_EXPORT int quiven_flow_timeslice_set(quiven_flow *flow, const struct timespec *slice);
/* Starts a new slice at the thread's CPU clock.  OK. */
QUIVEN_EXPORT int quiven_flow_timeslice_start(quiven_flow *flow);
/* Sets the chunk size explicitly (tag "__chunk_size").  OK or FAIL. */
QUIVEN_EXPORT int quiven_flow_chunk_size_set(quiven_flow *flow, uint64_t bytes);
/* Bytes of request-header values still accepted (UINT64_MAX: none).  OK. */
QUIVEN_EXPORT int quiven_flow_set_header_limit(quiven_flow *flow, uint64_t bytes);

/*
 * The flow's blocked state, kept in the tag "__blocked": state ATTACK (-2)
 * blocked, OK (0) passed, ABSENT (-4) no decision (the tag is removed).
 * set: OK; FAIL with last error 4 for any other state.  get: -2, 0 or -4;
 * FAIL with last error 4 when the tag holds anything but a boolean.
 */
QUIVEN_EXPORT int quiven_flow_set_blocked(quiven_flow *flow, int state);
QUIVEN_EXPORT int quiven_flow_get_blocked(quiven_flow *flow);

/* Whether the custom ruleset uses the active-set layout for this flow;
 * whether a custom ruleset takes part in it; whether it went over its
 * time limit. */
QUIVEN_EXPORT bool quiven_flow_use_active_set(const quiven_flow *flow);
QUIVEN_EXPORT bool quiven_flow_ts_isset(const quiven_flow *flow);
QUIVEN_EXPORT bool quiven_flow_time_overlimit(const quiven_flow *flow);
/* Copies the CPU and monotonic time spent in runs (either may be NULL).
 * OK. */
QUIVEN_EXPORT int quiven_flow_time_elapsed_get(const quiven_flow *flow, struct timespec *cpu,
                                               struct timespec *mono);

QUIVEN_EXPORT quiven_http_req *quiven_flow_req_get(const quiven_flow *flow);
QUIVEN_EXPORT quiven_handle *quiven_flow_handle_get(const quiven_flow *flow);
/* The flow's environment (struct quiven_env of the library). */
QUIVEN_EXPORT struct quiven_env *quiven_flow_get_env(quiven_flow *flow);
QUIVEN_EXPORT struct quiven_mem_handle *quiven_flow_get_mem_handle(const quiven_flow *flow);
/* Bytes the flow holds now, and at most. */
QUIVEN_EXPORT uint64_t quiven_flow_mem_allocated(const quiven_flow *flow);
QUIVEN_EXPORT uint64_t quiven_flow_mem_allocated_max(const quiven_flow *flow);
/* The absolute offset of the first request-body byte no scan has consumed
 * yet; 0 without a body entry. */
QUIVEN_EXPORT uint64_t quiven_flow_req_body_unprocessed_offset(const quiven_flow *flow);
/* Queues an entry for every phase of the next run.  OK. */
QUIVEN_EXPORT int quiven_flow_mark_pending_entry(quiven_flow *flow, quiven_entry *entry);
/*
 * Runs the flow's queued entries: each is selected against the custom
 * ruleset, scanned a window (the chunk size) at a time by the entry
 * handlers (heuristics, parsers) and checked.  OK: all queued work done;
 * SLICE: the time slice is used up with entries still queued (start a new
 * slice and call again); ATTACK: an entry reported attacks or the time
 * limit was passed; FAIL: failure, and every later run of the flow fails
 * at once with the same last error.
 */
QUIVEN_EXPORT int quiven_flow_run(quiven_flow *flow);
/* quiven_flow_mark_pending_entry, then quiven_flow_run. */
QUIVEN_EXPORT int quiven_flow_do(quiven_flow *flow, quiven_entry *entry);

/* ---- requests ---------------------------------------------------------------- */

/* The request of a flow, with its root entry and the part map.  NULL on
 * failure (logged). */
QUIVEN_EXPORT quiven_http_req *quiven_http_req_alloc(quiven_flow *flow);
/* The flow; NULL for a NULL request. */
QUIVEN_EXPORT quiven_flow *quiven_http_req_flow_get(const quiven_http_req *req);
QUIVEN_EXPORT quiven_entry *quiven_http_req_entry(const quiven_http_req *req);
/* The entry of part 0..7, or NULL while the part does not exist. */
QUIVEN_EXPORT quiven_entry *quiven_http_entry_get(const quiven_http_req *req, uint32_t part);

/* Records a request-level attack of that type once.  OK or FAIL. */
QUIVEN_EXPORT int quiven_http_req_global_attack_set(quiven_http_req *req, uint32_t type);
/* Attack-type masks: request-level units; experimental units; request-level
 * and grouped attacks together; the monitoring mask. */
QUIVEN_EXPORT uint64_t quiven_http_req_aggr_attacks_get(const quiven_http_req *req);
QUIVEN_EXPORT uint64_t quiven_http_req_aggr_exp_attacks_get(const quiven_http_req *req);
QUIVEN_EXPORT uint64_t quiven_http_req_aggr_attacks_get_v1(const quiven_http_req *req);
QUIVEN_EXPORT uint64_t quiven_http_req_attack_monitoring_mask_get(const quiven_http_req *req);
QUIVEN_EXPORT bool quiven_http_req_finalized(const quiven_http_req *req);
QUIVEN_EXPORT bool quiven_http_req_valid_get(const quiven_http_req *req);
QUIVEN_EXPORT double quiven_http_req_probability_get(const quiven_http_req *req);

/* Number fields: the setters store and give OK. */
QUIVEN_EXPORT int quiven_http_req_instance_set(quiven_http_req *req, int64_t id);
QUIVEN_EXPORT int64_t quiven_http_req_instance_get(const quiven_http_req *req);
QUIVEN_EXPORT int quiven_http_req_start_set(quiven_http_req *req, uint64_t seconds);
QUIVEN_EXPORT uint64_t quiven_http_req_start_get(const quiven_http_req *req);
QUIVEN_EXPORT int quiven_http_req_rsp_time_set(quiven_http_req *req, uint64_t value);
QUIVEN_EXPORT uint64_t quiven_http_req_rsp_time_get(const quiven_http_req *req);
QUIVEN_EXPORT int quiven_http_req_rsp_len_set(quiven_http_req *req, uint64_t value);
QUIVEN_EXPORT uint64_t quiven_http_req_rsp_len_get(const quiven_http_req *req);

/*
 * Text fields.  A setter replaces the field's text: copied when the low
 * byte of copy is non-zero, else referred to (the bytes must then live as
 * long as the flow).  OK, or FAIL (last error 1 or 2) when copying fails;
 * the field is then empty.  A getter gives a view of the text.
 */
#define QUIVEN_HTTP_STR_FIELD(name)                                                         \
    QUIVEN_EXPORT int quiven_http_req_##name##_set(quiven_http_req *req, const char *bytes, \
                                                   size_t len, int copy);                   \
    QUIVEN_EXPORT quiven_str quiven_http_req_##name##_get(const quiven_http_req *req);
QUIVEN_HTTP_STR_FIELD(scheme)
QUIVEN_HTTP_STR_FIELD(method)
QUIVEN_HTTP_STR_FIELD(rsp_status)
QUIVEN_HTTP_STR_FIELD(rem_addr)
QUIVEN_HTTP_STR_FIELD(srv_addr)
QUIVEN_HTTP_STR_FIELD(rem_port)
QUIVEN_HTTP_STR_FIELD(srv_port)
QUIVEN_HTTP_STR_FIELD(srv_proto)
QUIVEN_HTTP_STR_FIELD(client_uuid)
#undef QUIVEN_HTTP_STR_FIELD

/* The first data chunk of the first value of the request header of that
 * upper-case name (a view into the flow's memory), or a view with data
 * NULL when there is none. */
QUIVEN_EXPORT quiven_str quiven_http_req_header_value_get(const quiven_http_req *req,
                                                          const char *name);
/* Sets the body of a new gRPC message: the grpc parser on the body entry
 * with message number `message` under it; the new message entry, or NULL. */
QUIVEN_EXPORT quiven_entry *quiven_http_req_body_init_tree_grpc(quiven_http_req *req,
                                                                quiven_entry *body,
                                                                uint32_t message);

/*
 * The entry of a part, created when absent with the part's parser types:
 * 0 percent-decoding, 1 path, 2 query parameters, 4 by the request's
 * Content-Encoding and Content-Type headers (add the headers first), 7 the
 * spare part.  NULL on failure.
 */
QUIVEN_EXPORT quiven_entry *quiven_http_entry_prepare(quiven_http_req *req, uint32_t part);
/*
 * Adds one request header: the value is copied under the upper-cased name
 * (a name such as a[b] is split into nested keys; repeated names also get
 * their values joined by ","); last (low byte) ends the header part.  OK;
 * LIMIT when the value is longer than the header limit left (nothing is
 * stored); ATTACK passed up from combining; FAIL.
 */
QUIVEN_EXPORT int quiven_http_add_pending_header(quiven_http_req *req, const quiven_str *name,
                                                 const quiven_str *value, int last);
/* quiven_http_add_pending_header, then quiven_flow_run when the add gave
 * OK: the add's failure or the run's result. */
QUIVEN_EXPORT int quiven_http_add_header(quiven_http_req *req, const quiven_str *name,
                                         const quiven_str *value, int last);
/* Adds a named value (name: a store key) to a part (request headers: part
 * 3 with point type 2; response headers: part 5 with point type 51), then
 * runs the flow when the add gave OK. */
QUIVEN_EXPORT void quiven_http_add_pending_run(quiven_http_req *req, uint32_t part, uint32_t type,
                                               const struct quiven_store_key *name,
                                               const quiven_str *value, int last);
/*
 * Ends analysis of the request: attacks that the ruleset's stamps find in
 * the raw URI and also in a path element, the action name or extension or
 * a query parameter stay only on that component; the tree below `entry`
 * (the root entry) sets the invalid flag, the probability and the
 * credential records.  OK, FAIL or the walk's result.
 */
QUIVEN_EXPORT int quiven_http_req_commit(quiven_http_req *req, quiven_entry *entry);
/* Content-Encoding kinds. */
#define QUIVEN_CE_OTHER 0
#define QUIVEN_CE_IDENTITY 1
#define QUIVEN_CE_GZIP 2
#define QUIVEN_CE_DEFLATE 3
#define QUIVEN_CE_BR 4
/* Takes the next comma-separated item of a Content-Encoding value (value
 * is consumed): *kind gets its QUIVEN_CE_* kind.  OK, or LIMIT when the
 * value is empty. */
QUIVEN_EXPORT int quiven_http_content_encoding_next(quiven_str *value, int *kind);
/* 1 when a handle loads from a configuration whose files.<key> names the
 * file at path, else 0. */
QUIVEN_EXPORT int quiven_validate_data_file(const char *files_key, const char *path);

/* Sets the start time if unset, finishes the root and parts 1-4 and
 * queues them, writes the request-completion tags.  OK or FAIL. */
QUIVEN_EXPORT int quiven_http_req_finalize(quiven_http_req *req);
/* quiven_http_req_finalize, then ends the combined values of the query's
 * and the headers' containers.  OK, ATTACK or FAIL. */
QUIVEN_EXPORT int quiven_http_req_finalize_ext(quiven_http_req *req);
/* Removes the part's entry with everything below it so that a new body
 * (the next websocket message in part 4 or 6) can be fed. */
QUIVEN_EXPORT void quiven_http_req_body_deinit(quiven_http_req *req, uint32_t part);

/* ---- entries ----------------------------------------------------------------- */

/* Flags of quiven_entry_buf_add. */
#define QUIVEN_ENTRY_BUF_LAST 0x01u   /* the bytes end the entry's data */
#define QUIVEN_ENTRY_BUF_ADOPT 0x02u  /* the buffer (flow memory) passes to the entry */
#define QUIVEN_ENTRY_BUF_COPY 0x04u   /* the bytes are copied */
#define QUIVEN_ENTRY_BUF_NEW 0x08u    /* referred-to bytes start a chunk of their own */

/* A new entry of the flow (not in any store).  NULL on failure. */
QUIVEN_EXPORT quiven_entry *quiven_entry_alloc(quiven_flow *flow);
/* Drops one reference; at the last one frees the entry and everything
 * below it.  OK, or FAIL / ATTACK passed up from closing its parsers. */
QUIVEN_EXPORT int quiven_entry_free(quiven_flow *flow, quiven_entry *entry);
/*
 * Appends bytes to an entry.  Without ADOPT or COPY the entry refers to the
 * caller's bytes, which must live as long as the flow.  With LAST the
 * entry is finished.  Once the flow is over its time limit the bytes are
 * dropped and the result is OK.  OK or FAIL.
 */
QUIVEN_EXPORT int quiven_entry_buf_add(quiven_flow *flow, quiven_entry *entry, const char *bytes,
                                       size_t len, uint32_t flags);
QUIVEN_EXPORT int quiven_entry_buf_add_last(quiven_flow *flow, quiven_entry *entry);
/* Bytes the entry still accepts through quiven_entry_buf_add_with_limit
 * (UINT64_MAX: no limit).  set gives OK. */
QUIVEN_EXPORT int quiven_entry_set_data_limit(quiven_flow *flow, quiven_entry *entry,
                                              uint64_t bytes);
QUIVEN_EXPORT uint64_t quiven_entry_get_data_limit(const quiven_flow *flow,
                                                   const quiven_entry *entry);
/* quiven_entry_buf_add within the entry's data limit: adds what fits and
 * finishes the entry when the limit is reached.  OK, FAIL, or LIMIT once
 * the limit is used up (nothing more is added). */
QUIVEN_EXPORT int quiven_entry_buf_add_with_limit(quiven_flow *flow, quiven_entry *entry,
                                                  const char *bytes, size_t len,
                                                  uint32_t flags);
/* Bytes of the entry at a point (a NULL-terminated list of names from the
 * request's root) copied into buffer, at most capacity; ATTACK (-2) when
 * no entry lies there. */
QUIVEN_EXPORT int64_t quiven_get_entry_data_by_point(const quiven_http_req *req,
                                                     const char *const *point, char *buffer,
                                                     size_t capacity);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_FLOW_PUBLIC_H */
