/*
 * jorvane_acl.h: the access lists of the module: the request's access-list
 * context, the lookups the main module asks for, the blocked-request
 * statistics zone with its sample decision, and the statistics pusher.
 */
#ifndef JORVANE_ACL_H
#define JORVANE_ACL_H

#include "ngx_http_jorvane_module.h"

#include "jacl.h"

struct ngx_http_jorvane_ctx_t;

/* Access-list source kinds of a lookup. */
enum jorvane_acl_source : int32_t {
    JORVANE_ACL_SOURCE_NONE = -1,
    JORVANE_ACL_SOURCE_IP = 0,
    JORVANE_ACL_SOURCE_COUNTRY = 1,
    JORVANE_ACL_SOURCE_PROXY = 2,
    JORVANE_ACL_SOURCE_DATACENTER = 3,
    JORVANE_ACL_SOURCE_TOR = 4,
};

/* The request's access-list context (request pool, zero-filled). */
struct jorvane_acl_ctx_t {
    jacl_list_result result;   /* source texts are request-pool copies */
    int64_t application_id;    /* -1: none */
    char partner_client_uuid[JORVANE_UUID_LEN + 1]; /* empty: none */
    uint32_t attack_type;
    uint8_t export_mark;       /* let through to be exported as a sample */
    uint32_t session_block;    /* a session rule blocked the request */
};

/* Main configuration of ngx_http_jorvane_acl. */
struct ngx_http_jorvane_acl_main_conf_t {
    ngx_str_t db_path;
    ngx_str_t mmdb_path;
    ngx_int_t mmdb_reload_interval;  /* seconds; 0: no reloading */
    jacl_handle *handle;             /* of the process */
    ngx_flag_t access_phase;
    ngx_flag_t export_enable;
    size_t export_shm_size;
    ngx_uint_t sample_limit;
    time_t sample_group_lifetime;    /* seconds */
    ngx_msec_t bucket_interval;      /* milliseconds */
    ngx_msec_t bucket_lifetime;      /* milliseconds */
    ngx_shm_zone_t *export_zone;     /* jorvane_export_blocked, or NULL */
    ngx_int_t http_host_index;
};

struct ngx_http_jorvane_acl_loc_conf_t {
    ngx_flag_t disable_acl;
};

ngx_http_jorvane_acl_main_conf_t *jorvane_acl_main_conf(ngx_http_request_t *r);
/* Whether the location skips the access-list check (disable_acl). */
bool jorvane_acl_disabled(ngx_http_request_t *r);
/* Whether the access-list module checks in the access phase. */
bool jorvane_acl_in_access_phase(ngx_http_request_t *r);

/* The request's context: attached, or found again after an internal
 * redirect through its request-pool cleanup record. */
jorvane_acl_ctx_t *jorvane_acl_ctx_get(ngx_http_request_t *r);
/* The client's lookup, made once per request; NULL with *error set when
 * memory or a setting failed. */
jorvane_acl_ctx_t *jorvane_acl_lookup_ip(ngx_http_request_t *r, bool *error);
/* The session lookup once the analysis has found the flow's session. */
void jorvane_acl_check_session(ngx_http_jorvane_ctx_t *ctx, ngx_http_request_t *r);
/* The text of an access-list block reason into buf (NUL-terminated). */
void jorvane_acl_reason(uint32_t list, int32_t source, int32_t event, bool session, char *buf, size_t size);
/* The attack type of an access-list event type. */
uint32_t jorvane_acl_attack_type(int32_t event);

/* ---- blocked-request statistics (jorvane_export_blocked.cpp) -------- */

/* Adds the zone when the export is on; NGX_ERROR fails the configuration. */
ngx_int_t jorvane_export_blocked_zone_conf(ngx_conf_t *cf, ngx_http_jorvane_acl_main_conf_t *amcf);
/* Whether this blocked request is let through to be exported as a sample;
 * false: blocked at once (and counted when memory allowed). */
bool jorvane_export_blocked_need_export(ngx_http_request_t *r, const char *rule, size_t rule_len);
/* The pusher: its process runs the slice timer (a no-op elsewhere). */
bool jorvane_export_blocked_is_pusher();
void jorvane_export_blocked_pusher_start(ngx_cycle_t *cycle, ngx_http_jorvane_acl_main_conf_t *amcf);
void jorvane_export_blocked_pusher_stop();
/* The master's release of ended groups and unreferenced nodes. */
void jorvane_export_blocked_release(ngx_cycle_t *cycle);

#endif /* JORVANE_ACL_H */
