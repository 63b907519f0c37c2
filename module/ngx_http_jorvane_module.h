/*
 * ngx_http_jorvane_module.h: what the sources of the module share: the
 * five module records, the configuration objects of the main module and
 * the module-wide state of the process.
 *
 * The dynamic module holds five nginx HTTP modules, placed by the module
 * order list among nginx's own:
 *   ngx_http_jorvane_pre_log_module          directly before ngx_http_log_module:
 *                                           its log handlers run before the
 *                                           access log is written;
 *   ngx_http_jorvane_rate_limit_module       directly before
 *   ngx_http_jorvane_module                  directly before ngx_http_try_files_module;
 *   ngx_http_jorvane_pre_copy_filter_module  then
 *   ngx_http_jorvane_acl                     directly before ngx_http_copy_filter_module.
 */
#ifndef NGX_HTTP_JORVANE_MODULE_H
#define NGX_HTTP_JORVANE_MODULE_H

#include "ngx_nginx.h"

#include "jlog.h"

struct jorvane_handle_node_t;
struct jorvane_instances_t;

extern "C" {
extern ngx_module_t ngx_http_jorvane_module;
extern ngx_module_t ngx_http_jorvane_pre_log_module;
extern ngx_module_t ngx_http_jorvane_pre_copy_filter_module;
extern ngx_module_t ngx_http_jorvane_acl;
extern ngx_module_t ngx_http_jorvane_rate_limit_module;
}

/* Flags of ngx_http_jorvane_main_conf_t. */
#define JORVANE_MCF_MASTER_MASK_GIVEN 0x1u

/* Export backends. */
enum jorvane_backend : ngx_uint_t {
    JORVANE_BACKEND_UNSET = 0,
    JORVANE_BACKEND_STORE = 1, /* "tarantool": the local store service */
    JORVANE_BACKEND_API = 2,   /* "api": the cloud API */
};

/* The part of node.yaml the cloud backend uses; strings in the
 * configuration pool, NUL-terminated.  Zero until a file is read. */
typedef struct {
    ngx_str_t hostname;
    ngx_str_t uuid;
    ngx_str_t secret;        /* sent in the request head only, never logged */
    ngx_str_t host;
    ngx_str_t ca_file;
    ngx_flag_t use_ssl;
    ngx_flag_t ca_verify;
    ngx_flag_t ca_file_named;
    ngx_uint_t port;
    ngx_uint_t threads;
    size_t api_chunk;
    size_t api_chunk_size;
} jorvane_node_conf_t;

/* Filtration modes (the mode number of a location). */
enum jorvane_mode : ngx_uint_t {
    JORVANE_MODE_OFF = 0,
    JORVANE_MODE_MONITORING = 1,
    JORVANE_MODE_SAFE_BLOCKING = 2,
    JORVANE_MODE_BLOCK = 3,
    JORVANE_MODE_AGGRESSIVE = 4,
    JORVANE_MODE_VARIABLE = 5,
};

/* Values of jorvane_mode_allow_override. */
enum jorvane_override : ngx_uint_t {
    JORVANE_OVERRIDE_OFF = 0,
    JORVANE_OVERRIDE_STRICT = 1,
    JORVANE_OVERRIDE_ON = 2,
};

/* Values of jorvane_process_time_limit_block. */
enum jorvane_time_limit_block : ngx_uint_t {
    JORVANE_TLB_ATTACK = 0,
    JORVANE_TLB_OFF = 1,
    JORVANE_TLB_ON = 2,
};

/* Kinds of an application or partner-client value. */
enum jorvane_value_kind : ngx_uint_t {
    JORVANE_VALUE_NONE = 0,
    JORVANE_VALUE_LITERAL = 1,
    JORVANE_VALUE_VARIABLE = 2,
};

/* A flag-or-variable directive: JORVANE_FLAGVAR_* or NGX_CONF_UNSET. */
#define JORVANE_FLAGVAR_OFF 0
#define JORVANE_FLAGVAR_ON 1
#define JORVANE_FLAGVAR_VARIABLE 2
typedef struct {
    ngx_int_t value;
    ngx_int_t index;         /* of the variable */
    ngx_str_t name;          /* the variable's name without "$" */
} jorvane_flag_var_t;

/* Block-page slots, in slot order. */
enum jorvane_block_slot : ngx_uint_t {
    JORVANE_BLOCK_ATTACK = 0,
    JORVANE_BLOCK_ACL_IP = 1,
    JORVANE_BLOCK_ACL_SOURCE = 2,
    JORVANE_BLOCK_SLOTS = 3,
};

typedef struct {
    ngx_int_t response_code; /* NGX_CONF_UNSET: the merge makes it 403 */
    ngx_str_t path;          /* "&file", URI or "@named" */
    ngx_int_t is_file;       /* NGX_CONF_UNSET: the merge makes it 0 */
    ngx_http_complex_value_t *path_script; /* a path with variables, else NULL */
} jorvane_block_page_t;

/* A page of the block-page store: its real path and its content as a
 * script (variables expanded per request). */
typedef struct {
    ngx_str_t path;
    ngx_http_complex_value_t content;
} jorvane_stored_page_t;

/* Forced response facts of jorvane_force: the bit of each in the mask. */
enum jorvane_force_type : ngx_uint_t {
    JORVANE_FORCE_RESPONSE_TIME = 0,
    JORVANE_FORCE_RESPONSE_SIZE = 1,
    JORVANE_FORCE_RESPONSE_STATUS = 2,
    JORVANE_FORCE_SERVER_ADDR = 3,
    JORVANE_FORCE_SERVER_PORT = 4,
    JORVANE_FORCE_TYPES = 5,
};

typedef struct {
    ngx_str_t value;         /* the text; a variable begins with "$" */
    ngx_uint_t var_hash;     /* key hash of the variable's name */
    uint64_t number;         /* response_time and response_size literals */
} jorvane_force_t;

typedef struct {
    ngx_str_t name;
    ngx_str_t value;         /* empty for a tag without a value */
    ngx_array_t *lengths;    /* compiled value script */
    ngx_array_t *values;
} jorvane_tag_t;

typedef struct {
    ngx_uint_t number;       /* from 1, in order of first appearance */
    ngx_str_t name;
} jorvane_status_group_t;

#define JORVANE_UUID_LEN 36
typedef struct {
    u_char uuid[JORVANE_UUID_LEN];
    ngx_str_t label;
} jorvane_partner_label_t;

/* An application or partner-client value of a location. */
typedef struct {
    ngx_str_t text;
    ngx_uint_t var_hash;     /* for a variable: key hash of its name */
    ngx_uint_t kind;         /* jorvane_value_kind */
    ngx_uint_t number;       /* application literal */
    u_char uuid[JORVANE_UUID_LEN]; /* partner-client literal */
} jorvane_id_value_t;

/* Status document formats. */
#define JORVANE_STATUS_JSON 0
#define JORVANE_STATUS_PROMETHEUS 1

typedef struct {
    jlog *master_log;        /* the configuration's library logger */
    ngx_str_t cache_path;
    ngx_str_t log_mask_master;
    ngx_str_t log_mask_worker;
    ngx_uint_t backend;      /* jorvane_backend */
    ngx_int_t connect_attempts;
    ngx_msec_t reconnect_interval;
    ngx_msec_t connect_timeout;
    /* the chosen export upstream: the store upstream the channel sends to,
     * or for the cloud backend none until the node configuration is read */
    ngx_http_upstream_srv_conf_t *upstream;
    ngx_msec_t send_timeout; /* three export timeouts and the buffer size */
    ngx_msec_t read_timeout;
    ngx_msec_t idle_timeout;
    size_t buffer_size;
    ngx_http_upstream_srv_conf_t *store_upstream; /* jorvane_jstore_upstream */
    ngx_str_t api_conf;      /* jorvane_api_conf: the node configuration file */
    ngx_http_upstream_srv_conf_t *api_upstream;         /* from jorvane_api_conf */
    ngx_http_upstream_srv_conf_t *api_upstream_default; /* from the default node.yaml */
    ngx_http_upstream_srv_conf_t *store_upstream_default;
    jorvane_node_conf_t node;
    ngx_ssl_t *api_ssl;      /* cloud TLS context, with use_ssl */
    ngx_ssl_t *store_ssl_ctx; /* store TLS context, with ssl=on */
    ngx_flag_t store_ssl;    /* options of jorvane_jstore_upstream */
    ngx_flag_t store_insecure;
    ngx_flag_t store_skip_host_check;
    ngx_str_t store_ssl_cert_file;
    ngx_str_t store_ssl_key_file;
    ngx_str_t store_ssl_ca_cert_file;
    size_t queue_limit;      /* messages; 0 after init: no limit */
    size_t queue_memory_limit; /* bytes; 0 after init: no limit */
    ngx_msec_t file_check_interval;
    ngx_uint_t flags;        /* JORVANE_MCF_* */
    ngx_int_t status_split_slots;
    ngx_flag_t mode_seen;    /* a jorvane_mode other than "off" was given */
    ngx_array_t *block_page_dirs;  /* jorvane_block_page_add_dynamic_path: real paths */
    ngx_array_t *pages;            /* jorvane_stored_page_t */
    ngx_array_t *partner_labels;   /* jorvane_partner_label_t */
    ngx_array_t *srv_includes;     /* ngx_str_t, NGX_CONF_UNSET_PTR when none */
    ngx_array_t *status_groups;    /* jorvane_status_group_t */
    ngx_array_t *contexts;         /* jorvane_context_t *, in order of creation */
    ngx_str_t shm_dir;             /* cache path + "/shm", zero-terminated; empty: none */
    ngx_str_t cache_full;          /* cache path made absolute, no trailing "/" */
    ngx_path_t *cache_manager_path;
    jorvane_instances_t *instances; /* the process's summary */
    ngx_shm_zone_t *status_zone;   /* jorvane_stat */
    ngx_shm_zone_t *worker_zone;   /* jorvane_worker, with analysis contexts */
    /* the export channel's counters of this process; the test probe module
     * reads them through here, since the module exports nothing but nginx's
     * three lists */
    void (*export_counters)(uint64_t out[6]);
} ngx_http_jorvane_main_conf_t;

typedef struct {
    ngx_flag_t fingerprint;  /* jorvane_fingerprint */
    ngx_flag_t included;     /* the jorvane_srv_include files are in */
} ngx_http_jorvane_srv_conf_t;

typedef struct ngx_http_jorvane_loc_conf_s ngx_http_jorvane_loc_conf_t;
struct ngx_http_jorvane_loc_conf_s {
    ngx_str_t mode_text;
    ngx_uint_t mode;         /* jorvane_mode */
    ngx_str_t override_text;
    ngx_uint_t override;     /* jorvane_override */
    jorvane_block_page_t block_pages[JORVANE_BLOCK_SLOTS];
    ngx_str_t quivendb_path;
    ngx_str_t custom_ruleset_path;
    ngx_flag_t double_decode;
    jorvane_id_value_t partner_client;
    jorvane_id_value_t application;
    ngx_int_t attacks_version;
    ngx_int_t process_time_limit;
    ngx_uint_t time_limit_block;   /* jorvane_time_limit_block, NGX_CONF_UNSET_UINT */
    ngx_msec_t timeslice;
    jorvane_flag_var_t parse_response;
    jorvane_flag_var_t unpack_response;
    ngx_flag_t parse_html_response;
    jorvane_flag_var_t parse_websocket;
    ngx_flag_t fallback;
    ngx_flag_t status;
    ngx_uint_t status_format;      /* JORVANE_STATUS_*, NGX_CONF_UNSET_UINT */
    ngx_uint_t force_mask;
    jorvane_force_t force[JORVANE_FORCE_TYPES];
    ngx_array_t *parsers_disabled; /* ngx_str_t, NGX_CONF_UNSET_PTR when none */
    ngx_flag_t parsers_disable_apply;
    size_t general_ruleset_memory_limit;
    size_t request_memory_limit;
    size_t request_chunk_size;     /* may stay unset */
    time_t stalled_worker_timeout;
    ngx_http_jorvane_loc_conf_t *parent;
    ngx_array_t *tags;             /* jorvane_tag_t */
    ngx_uint_t valued_tags;
    ngx_flag_t enable_specx;
    ngx_flag_t enable_libvexa;
    ngx_flag_t handle_kessrin_headers;
    ngx_flag_t additional_flow_stats;
    ngx_flag_t memlimit_debug;
    size_t http_v2_stream_max_len;  /* these four may stay unset */
    size_t max_request_headers_size;
    size_t max_request_body_size;
    size_t max_request_stream_size;
    size_t max_request_stream_message_size;
    ngx_uint_t status_group;       /* 0: none */
    ngx_str_t status_group_name;
    ngx_int_t config_revision;
    uint64_t token_group_disable;  /* bit n: token group n is off */
    ngx_flag_t export_streams;
    jorvane_handle_node_t *node;   /* analysis handle of an enabled location */
    ngx_flag_t memory_limit_set;   /* jorvane_general_ruleset_memory_limit given here */
};

/* The directives of ngx_http_jorvane_module. */
extern ngx_command_t ngx_http_jorvane_commands[];

/* Configuration hooks of ngx_http_jorvane_module (ngx_http_jorvane_conf.cpp). */
extern "C" {
void *ngx_http_jorvane_create_main_conf(ngx_conf_t *cf);
char *ngx_http_jorvane_init_main_conf(ngx_conf_t *cf, void *conf);
void *ngx_http_jorvane_create_srv_conf(ngx_conf_t *cf);
char *ngx_http_jorvane_merge_srv_conf(ngx_conf_t *cf, void *parent, void *child);
void *ngx_http_jorvane_create_loc_conf(ngx_conf_t *cf);
char *ngx_http_jorvane_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
}

/* Whether text is a UUID: of its first 36 characters, the 9th, 14th, 19th
 * and 24th are "-" and the others hexadecimal digits. */
bool jorvane_uuid_valid(const ngx_str_t *text);

/*
 * Module-wide state of the process, outside every configuration pool: it
 * survives configuration reloads.
 */
struct jorvane_process_state {
    /* true until the end of the first init_module: gates the work done
     * once per master start and never on a reload */
    bool first_cycle = true;
    /* chosen once per master start; reported by the status page */
    uint64_t start_id = 0;
};

extern jorvane_process_state jorvane_process;

/* The main configuration of the cycle's http block, or NULL without one. */
ngx_http_jorvane_main_conf_t *ngx_http_jorvane_cycle_main_conf(ngx_cycle_t *cycle);

/* Empty pool-cleanup handler: the stream analysis finds its own cleanup
 * record among a pool's cleanups by it. */
extern "C" void ngx_http_jorvane_stream_cleanup_marker(void *data);

#endif /* NGX_HTTP_JORVANE_MODULE_H */
