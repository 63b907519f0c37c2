/*
 * jorvane_request.h: the road of a request through the module: its
 * context, the access and precontent phases, the request-body filter, the
 * filtration mode, the block decision and the block pages.
 */
#ifndef JORVANE_REQUEST_H
#define JORVANE_REQUEST_H

#include "ngx_http_jorvane_module.h"

#include "quiven.h"
#include "quiven_flow.h"
#include "jorvane_stream_core.h"
#include "tws.h"

#include "jorvane_status_core.h"

/* Bits of ngx_http_jorvane_ctx_t.flags. */
#define JORVANE_CTX_ACTIVE 0x01u
#define JORVANE_CTX_OVERLIMIT_COUNTED 0x02u
#define JORVANE_CTX_MEMLIMIT 0x04u
#define JORVANE_CTX_ERROR_REPORTED 0x08u
#define JORVANE_CTX_WORKER_MEMORY 0x10u
#define JORVANE_CTX_NO_VERDICT 0x20u
#define JORVANE_CTX_BLOCKED 0x40u
#define JORVANE_CTX_RESET_CONNECTION 0x80u

/* Stages (bits 4-7 of stream_flags). */
enum jorvane_stage : uint8_t {
    JORVANE_STAGE_NONE = 0,
    JORVANE_STAGE_ACCESS = 1,
    JORVANE_STAGE_PRECONTENT = 2,
    JORVANE_STAGE_BODY = 3,
    JORVANE_STAGE_STREAM = 4,
};

/* Bits of stream_flags below the stage. */
#define JORVANE_STREAM_ACTIVE 0x01u
#define JORVANE_STREAM_KIND_SHIFT 1
#define JORVANE_STREAM_KIND_MASK 0x06u
#define JORVANE_STREAM_EXPORT_ALL 0x08u

/* Kinds of analysed streams. */
#define JORVANE_STREAM_WEBSOCKET 1u
#define JORVANE_STREAM_GRPC 2u

/* Directions of a stream: server to client, client to server. */
#define JORVANE_DIR_TO_CLIENT 0
#define JORVANE_DIR_TO_SERVER 1

/* The sending side of one direction of an upgraded connection. */
struct ngx_http_jorvane_stream_dir_t {
    ngx_connection_t *conn;  /* the hooked connection */
    ngx_send_pt send;        /* nginx's own */
    size_t consumed;         /* analysed and not sent yet */
    size_t pending;          /* analysed, held while a message is delayed */
    jorvane_stream_carry carry; /* unfinished frame header kept for the next read */
};

/* Bits of export_flags. */
#define JORVANE_EXPORT_SIZE_LIMIT 0x1u
#define JORVANE_EXPORT_NOT_ARMED 0x2u

/* Block reasons. */
enum jorvane_block_reason : uint32_t {
    JORVANE_REASON_NONE = 0,
    JORVANE_REASON_ATTACK = 1,
    JORVANE_REASON_OVERLIMIT = 2,
    JORVANE_REASON_ACL = 3,
    JORVANE_REASON_KESSRIN = 4,
};

/* Access-list lists. */
enum jorvane_acl_list : uint32_t {
    JORVANE_ACL_ALLOW = 0,
    JORVANE_ACL_BLOCK = 1,
    JORVANE_ACL_GREY = 2,
    JORVANE_ACL_NONE = 3,
};

/* Values of the kessrin headers. */
#define JORVANE_KESSRIN_BLOCK 2

/* Mode numbers beyond the configuration's. */
#define JORVANE_MODE_DEFAULT 6
#define JORVANE_MODE_INVALID (-1)


struct ngx_http_jorvane_mode_t {
    uint32_t final_mode;
    int32_t directive;       /* -1: unknown */
    uint8_t resolved;
};

#define JORVANE_UUID_SIZE (JORVANE_UUID_LEN + 1)

struct ngx_http_jorvane_ctx_t {
    uint64_t attack_mask;
    uint64_t acl_attacks;
    ngx_http_request_t *request;
    ngx_pool_t *pool;
    quiven_flow *flow;
    quiven_entry *body_entry;
    uint8_t flags;           /* JORVANE_CTX_* */
    uint8_t stream_flags;    /* stage in bits 4-7 */
    uint8_t export_flags;    /* JORVANE_EXPORT_* */
    uint64_t slice_msec;
    int64_t application_id;
    char partner_client_uuid[JORVANE_UUID_SIZE];
    ngx_http_jorvane_status_counters_t counters;
    ngx_http_jorvane_mode_t mode;
    uint32_t kessrin_mode;
    uint32_t kessrin_status;
    uint32_t block_reason;
    uint32_t acl_list;
    int32_t acl_source;
    int32_t acl_event;
    uint64_t serialized_size;
    ngx_event_t delay_event;
    ngx_chain_t *processed;
    ngx_chain_t *held;
    uint64_t h2_stream_len;
    /* the validation subrequest */
    uint8_t specx_sent;
    uint8_t specx_done;
    uint8_t specx_block;
    uint64_t specx_request_length;
    struct timespec specx_start; /* raw monotonic clock */
    ngx_http_request_t *specx_subrequest;
    /* stream analysis (ngx_http_jorvane_stream.cpp) */
    tws_conn *stream;
    int32_t stream_mode;
    int64_t stream_bytes_left;   /* -1: no limit */
    uint64_t message_seq;
    char protocol[16];
    size_t protocol_len;
    ngx_http_jorvane_stream_dir_t dirs[2];
};

/* ---- context (ngx_http_jorvane_request.cpp) ------------------------- */

ngx_http_jorvane_loc_conf_t *ngx_http_jorvane_loc(ngx_http_request_t *r);
/* The location's analysis handle when it can be used, else NULL. */
quiven_handle *ngx_http_jorvane_usable_handle(const ngx_http_jorvane_loc_conf_t *lcf);
/* The request's context: attached, or found again after an internal
 * redirect by its request-pool cleanup record (then attached again). */
ngx_http_jorvane_ctx_t *ngx_http_jorvane_get_ctx(ngx_http_request_t *r);
ngx_int_t ngx_http_jorvane_create_ctx(ngx_http_request_t *r);
/* The data of the pool's first cleanup record with this handler, or NULL. */
void *ngx_http_jorvane_cleanup_data(ngx_pool_t *pool, ngx_pool_cleanup_pt handler);
/* Whether the request will be analysed here (a usable handle, a mode
 * other than off). */
bool ngx_http_jorvane_will_analyse(ngx_http_request_t *r);
/* The location's application id and partner client uuid (37 bytes, all
 * zero when none); NGX_ERROR when a variable setting failed. */
ngx_int_t ngx_http_jorvane_eval_ids(ngx_http_request_t *r, int64_t *application_id, char *partner_client_uuid);
int ngx_http_jorvane_flow_run(quiven_flow *flow);
/* Starts a new time slice unless one began at this msec tick. */
void ngx_http_jorvane_new_slice(ngx_http_jorvane_ctx_t *ctx);

/* HTTP/2 (ngx_http_jorvane_h2.cpp): whether the request's connection sent
 * GOAWAY; queue a GOAWAY frame (NO_ERROR, the last processed stream) on it. */
bool ngx_http_jorvane_h2_goaway_sent(ngx_http_request_t *r);

/* Finalize and commit the request once; 0 or -1. */
int ngx_http_jorvane_finalize(ngx_http_jorvane_ctx_t *ctx);
/* Export: the final fields, the tags, the serialization; 0 or
 * -1.  The log-phase handler around it. */
int ngx_http_jorvane_export_request(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx);
ngx_int_t ngx_http_jorvane_log_handler(ngx_http_request_t *r);
/* Ends the request's analysis: counters, the flow freed. */
void ngx_http_jorvane_analysis_end(ngx_http_jorvane_ctx_t *ctx);
ngx_int_t ngx_http_jorvane_h2_send_goaway(ngx_http_request_t *r);
/* One run of a phase handler: a block candidate is noted with its
 * attacks, an error reported, a used-up slice delays the request; the
 * run's result. */
int ngx_http_jorvane_phase_run(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx);
void ngx_http_jorvane_report_error(ngx_http_jorvane_ctx_t *ctx, ngx_log_t *log);
void ngx_http_jorvane_worker_memory_exhausted(ngx_log_t *log);
void ngx_http_jorvane_set_stage(ngx_http_jorvane_ctx_t *ctx, uint8_t stage);
uint8_t ngx_http_jorvane_stage(const ngx_http_jorvane_ctx_t *ctx);
uint64_t ngx_http_jorvane_aggr_attacks(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx);
extern "C" void ngx_http_jorvane_ctx_cleanup(void *data);

/* Flow tags: now in nanoseconds, and an unsigned number; the tag update's
 * result. */
int ngx_http_jorvane_tag_now(quiven_flow *flow, const char *key);
int ngx_http_jorvane_tag_uint(quiven_flow *flow, const char *key, uint64_t value);

/* ---- response filters (ngx_http_jorvane_response.cpp) ---------------- */

/* Values of a response switch for a request. */
#define JORVANE_SWITCH_INVALID 0
#define JORVANE_SWITCH_OFF 1
#define JORVANE_SWITCH_ON 2

ngx_int_t ngx_http_jorvane_switch_value(ngx_http_request_t *r, const jorvane_flag_var_t &sw);
/* Removes every response header of that (lower-case) name; "server" also
 * keeps nginx from adding its own. */
void ngx_http_jorvane_remove_header(ngx_http_request_t *r, ngx_list_t *list, const ngx_str_t &lower);
ngx_table_elt_t *ngx_http_jorvane_find_header(ngx_list_t *list, const ngx_str_t &lower);
/* Response body bytes into the analysis (or the stream); 0 or -1. */
int ngx_http_jorvane_feed_response(ngx_http_jorvane_ctx_t *ctx, const u_char *bytes, size_t len, bool last);
void ngx_http_jorvane_response_filters_init();
ngx_int_t ngx_http_jorvane_header_filter(ngx_http_request_t *r);
ngx_int_t ngx_http_jorvane_body_filter(ngx_http_request_t *r, ngx_chain_t *in);

/* ---- stream analysis (ngx_http_jorvane_stream.cpp) ------------------- */

/* Starts message analysis of an upgraded stream; 0 or -1. */
int ngx_http_jorvane_stream_start(ngx_http_jorvane_ctx_t *ctx, ngx_http_request_t *r, ngx_http_upstream_t *u,
                                  unsigned kind);
/* Stream bytes into the message framing; 0, -1 (error or blocked) or -6
 * (reset the connection).  *consumed: the bytes that may be sent on. */
int ngx_http_jorvane_stream_feed(ngx_http_request_t *r, bool from_upstream, const u_char *bytes, size_t len,
                                 size_t *consumed);
/* Every buffer of a chain as stream data; 0 or -1. */
int ngx_http_jorvane_stream_feed_chain(ngx_http_jorvane_ctx_t *ctx, ngx_chain_t *in, bool from_upstream);
/* The resume of a delayed message. */
void ngx_http_jorvane_stream_resume(ngx_http_jorvane_ctx_t *ctx);
/* Drops the stream connection (request cleanup). */
void ngx_http_jorvane_stream_destroy(ngx_http_jorvane_ctx_t *ctx);

/* ---- status zone and page (ngx_http_jorvane_status.cpp) ----------- */

/* Adds the status zone to the configuration (postconfiguration). */
ngx_int_t ngx_http_jorvane_status_zone_conf(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf);
/* Accounts the request's counters of one kind into the zone (a full split
 * area is warned about). */
void ngx_http_jorvane_status_split_add(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx, int kind);
/* The same for a record of the request's own (the access-list module's
 * immediate blocks, which have no context of this module). */
void ngx_http_jorvane_status_account(ngx_http_request_t *r, const ngx_http_jorvane_status_counters_t &counters,
                                     int64_t application_id, const char *partner_client_uuid, int kind);
/* The log-phase byte accounting. */
ngx_int_t ngx_http_jorvane_log_bytes_handler(ngx_http_request_t *r);
/* Counted without the mutex: the first from a fatal-signal handler. */
void ngx_http_jorvane_status_segfault_inc();
void ngx_http_jorvane_status_memfault_inc();
ngx_int_t ngx_http_jorvane_status_handler(ngx_http_request_t *r);

/* ---- filtration mode ------------------------------------------------- */

ngx_int_t ngx_http_jorvane_parse_mode(const u_char *text, size_t len);
ngx_int_t ngx_http_jorvane_get_mode(ngx_http_request_t *r);
uint32_t ngx_http_jorvane_final_mode(const ngx_http_jorvane_loc_conf_t *lcf, ngx_http_jorvane_ctx_t *ctx,
                                     ngx_http_jorvane_mode_t *rec);
bool ngx_http_jorvane_fail_closed(ngx_http_request_t *r, ngx_int_t mode);
const char *ngx_http_jorvane_mode_name(uint32_t mode);

/* ---- headers --------------------------------------------------------- */

/* Whether a header's lower-case name equals name (given in lower case). */
bool ngx_http_jorvane_name_equal_lower(const ngx_table_elt_t *h, const char *name, size_t len);
/* Appends a header to a list; NULL when memory runs out. */
ngx_table_elt_t *ngx_http_jorvane_add_header(ngx_list_t *headers, ngx_pool_t *pool, const char *name,
                                             const ngx_str_t &value);
/* Records and removes the kessrin headers (and the internal headers a
 * client must not send) from the request's header list. */
void jorvane_filter_request_headers(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx);
/* Removes every request header whose name is name (given in lower case). */
void ngx_http_jorvane_remove_request_header(ngx_http_request_t *r, const char *name);
ngx_uint_t ngx_http_jorvane_kessrin_mode_parse(const u_char *value, size_t len);
ngx_uint_t ngx_http_jorvane_kessrin_status_parse(const u_char *value, size_t len);

/* ---- variables ------------------------------------------------------- */

ngx_int_t ngx_http_jorvane_add_variables(ngx_conf_t *cf);
/* Indexes of the nginx variables the request side reads. */
ngx_int_t ngx_http_jorvane_resolve_variables(ngx_conf_t *cf);

/* ---- validation subrequest (ngx_http_jorvane_specx.cpp) ----------- */

/* The validation step of the precontent phase: NGX_DECLINED when the
 * request goes on (validated, not due, or no fallback location), else the
 * phase handler's result (the body is being read, or an error). */
ngx_int_t ngx_http_jorvane_specx_attempt(ngx_http_request_t *r, ngx_http_jorvane_ctx_t *ctx);
/* Whether a subrequest was issued and its answer has not arrived. */
bool ngx_http_jorvane_specx_waiting(const ngx_http_jorvane_ctx_t *ctx);
/* The request-body post-handler that issues the subrequest, and the
 * handler of its answer. */
extern "C" void ngx_http_jorvane_specx_issue(ngx_http_request_t *r);
extern "C" ngx_int_t ngx_http_jorvane_specx_answer(ngx_http_request_t *sr, void *data, ngx_int_t rc);

/* ---- body, decision, block pages (ngx_http_jorvane_block.cpp) ------ */

ngx_int_t ngx_http_jorvane_access_handler(ngx_http_request_t *r);
ngx_int_t ngx_http_jorvane_precontent_handler(ngx_http_request_t *r);
ngx_int_t ngx_http_jorvane_request_body_filter(ngx_http_request_t *r, ngx_chain_t *in);
void ngx_http_jorvane_set_next_request_body_filter(ngx_http_request_body_filter_pt next);
void ngx_http_jorvane_delay(ngx_http_jorvane_ctx_t *ctx);
void ngx_http_jorvane_delay_cancel(ngx_http_jorvane_ctx_t *ctx);
extern "C" void ngx_http_jorvane_resume(ngx_event_t *ev);
/* The block decision of a finished analysis in that mode: 1 block (the
 * block page slot in *slot), 0 pass. */
int ngx_http_jorvane_decide(ngx_http_jorvane_ctx_t *ctx, uint32_t mode, ngx_uint_t *slot);
/* Marks the request blocked and counts it. */
void ngx_http_jorvane_count_blocked(ngx_http_jorvane_ctx_t *ctx);
/* Releases the chain links of processed and held to the pool. */
void ngx_http_jorvane_release_chains(ngx_http_jorvane_ctx_t *ctx);

/* Block pages: configuration-time store and request-time sending. */
char *ngx_http_jorvane_block_page_conf(ngx_conf_t *cf, jorvane_block_page_t *slot, const ngx_str_t &page);
char *ngx_http_jorvane_block_page_merge(ngx_conf_t *cf, const jorvane_block_page_t *prev,
                                        jorvane_block_page_t *conf);
char *ngx_http_jorvane_block_page_dirs(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf);
ngx_int_t ngx_http_jorvane_send_block_page(ngx_http_request_t *r, ngx_uint_t slot, bool finalize);

#endif /* JORVANE_REQUEST_H */
