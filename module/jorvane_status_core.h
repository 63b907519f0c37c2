/*
 * jorvane_status_core.h: the status zone's record and split area, the
 * accounting into them and the writers of the status document (JSON and
 * Prometheus text).  Free of nginx: the module holds the zone's mutex
 * around the accounting and hands the writers what it gathered.
 *
 * The zone holds one 256-byte record: 25 node-wide counters and the
 * header of the split area that follows it.  Split records (clients, the
 * applications and status groups of a client) are carved one after the
 * other from the area and never freed; each list is linked by a signed
 * offset from a record to the next one (0 ends it).  Stored addresses are
 * absolute: the zone is mapped at one address in every process.
 */
#ifndef JORVANE_STATUS_CORE_H
#define JORVANE_STATUS_CORE_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

/* Words of the counters (the request record and the zone's counters). */
enum jorvane_stat_word : unsigned {
    JV_STAT_REQUESTS = 0,
    JV_STAT_STREAMS = 1,
    JV_STAT_MESSAGES = 2,
    JV_STAT_ATTACKS = 3,
    JV_STAT_BLOCKED = 4,
    JV_STAT_BLOCKED_BY_ACL = 5,
    JV_STAT_BLOCKED_BY_KESSRIN = 6,
    JV_STAT_ACL_ALLOW_LIST = 7,
    JV_STAT_SPECX_TIMEOUTS = 8,
    JV_STAT_BYTES_IN = 9,
    JV_STAT_BYTES_OUT = 10,
    JV_STAT_BYTES_BLOCKED_IN = 11,
    JV_STAT_BYTES_BLOCKED_OUT = 12,
    JV_STAT_BYTES_BLOCKED_BY_ACL_IN = 13,
    JV_STAT_BYTES_BLOCKED_BY_ACL_OUT = 14,
    JV_STAT_TNT_ERRORS = 15,
    JV_STAT_API_ERRORS = 16,
    JV_STAT_REQUESTS_LOST = 17,
    JV_STAT_OVERLIMITS_TIME = 18,
    JV_STAT_SEGFAULTS = 19,
    JV_STAT_MEMFAULTS = 20,
    JV_STAT_SOFTMEMFAULTS = 21,
    JV_STAT_QUIVEN_ERRORS = 22,
    JV_STAT_TIME_SEC = 23,
    JV_STAT_TIME_NSEC = 24,
    JV_STAT_WORDS = 25,
};

/* The counters a request (or stream message) adds to the zone. */
struct ngx_http_jorvane_status_counters_t {
    uint64_t w[JV_STAT_WORDS];
};
/* Clears the record but the words a request never fills from itself. */
void ngx_http_jorvane_status_counters_reset(ngx_http_jorvane_status_counters_t *c);
/* Adds a detection time to the record's seconds and nanoseconds. */
void jorvane_status_add_time(ngx_http_jorvane_status_counters_t *c, uint64_t sec, uint64_t nsec);

/* Words of a split record's counter block. */
#define JV_BLOCK_WORDS 16

#define JV_CLIENT_ID_SIZE 37

struct jorvane_status_record_t {
    uint64_t counters[JV_STAT_WORDS];
    uint64_t area_base;     /* the address of this member */
    uint64_t next_free;
    uint64_t zone_end;
    uint64_t free_bytes;
    uint64_t area_size;
    uint64_t used_bytes;    /* counted from the area base */
    uint64_t first_client;  /* address, 0 when none */
};
static_assert(sizeof(jorvane_status_record_t) == 256);

struct jorvane_split_client_t {
    int64_t next;
    char id[JV_CLIENT_ID_SIZE];
    char pad[3];
    uint64_t block[JV_BLOCK_WORDS];
    uint64_t first_app;
    uint64_t first_group;
};
static_assert(sizeof(jorvane_split_client_t) == 192);

struct jorvane_split_app_t {
    int64_t next;
    int64_t id;
    uint64_t block[JV_BLOCK_WORDS];
};
static_assert(sizeof(jorvane_split_app_t) == 144);

struct jorvane_split_group_t {
    int64_t next;
    int64_t number;
    uint64_t name_len;
    uint64_t name_addr;     /* record + 160 */
    uint64_t block[JV_BLOCK_WORDS];
};
static_assert(sizeof(jorvane_split_group_t) == 160);

/* Accounting kinds. */
enum jorvane_stat_kind : int {
    JV_ACCOUNT_MEMORY = 0,   /* mode off: memory and library faults only */
    JV_ACCOUNT_ANALYSIS = 1, /* the end of an analysis */
    JV_ACCOUNT_BYTES = 2,    /* the log phase */
};

/* Export backends, as the main configuration numbers them. */
#define JV_STAT_BACKEND_STORE 1
#define JV_STAT_BACKEND_API 2

/* The request's place in the split. */
struct jorvane_split_key_t {
    const char *client_id;        /* JV_CLIENT_ID_SIZE bytes; all zero: none */
    int64_t app_id;
    int64_t group;                /* -1: none */
    std::string_view group_name;
};

/* A zeroed record at the start of a zone ending at zone_end gets its
 * split-area header. */
void jorvane_status_record_init(jorvane_status_record_t *rec, const unsigned char *zone_end);

/* Adds counters of one kind (the caller holds the zone's mutex).
 * export_errors and lost are the channel's counts since the last kind-1
 * accounting.  0, or -1 when the area has no room for a new record: what
 * was added stays. */
int jorvane_status_zone_add(jorvane_status_record_t *rec, const ngx_http_jorvane_status_counters_t &c,
                            unsigned backend, int kind, const jorvane_split_key_t &key, uint64_t export_errors,
                            uint64_t lost);

/* ---- the document ---------------------------------------------------- */

struct jorvane_status_file_t {
    uint64_t id;
    uint64_t size;
    uint64_t mod_time;
    std::string_view fname;
};

struct jorvane_status_stalled_t {
    uint64_t pid;
    uint64_t age;
};

struct jorvane_status_rate_limit_t {
    uint64_t shm_zone_size;
    uint32_t buckets_count;
    uint64_t entries, delayed, exceeded, expired, removed, no_free_nodes;
};

struct jorvane_status_label_t {
    std::string_view uuid;   /* 36 characters */
    std::string_view label;
};

/* What the page gathered: a copy of the counters, of the split area (used
 * bytes from the area base, whose address in the zone is split_base), and
 * the serving worker's facts. */
struct jorvane_status_doc_t {
    uint64_t counters[JV_STAT_WORDS] = {};
    const unsigned char *split = nullptr;
    size_t split_len = 0;
    uint64_t split_base = 0;
    uint64_t first_client = 0;
    uint64_t db_id = 0, lom_id = 0, lom_ver = 0;
    uint64_t db_apply_time = 0, lom_apply_time = 0;
    uint32_t inst_success = 0, inst_fallback = 0, inst_failed = 0;
    std::vector<jorvane_status_stalled_t> stalled;
    std::vector<jorvane_status_file_t> ts_files, db_files;
    uint64_t startid = 0;
    int64_t compatibility = 0;
    int64_t config_revision = 0;
    jorvane_status_rate_limit_t rate_limit = {};
    uint64_t ts_sec = 0, ts_usec = 0;
    std::vector<jorvane_status_label_t> labels;
};

/* Writes the document into out, or only measures it when out is NULL;
 * its length either way.  A split record found outside the copied area
 * ends its list. */
size_t jorvane_status_json(const jorvane_status_doc_t &doc, unsigned char *out);
size_t jorvane_status_prometheus(const jorvane_status_doc_t &doc, unsigned char *out);

/* JSON string escaping: the eight short escapes, \u00XX for the other
 * bytes below 0x20.  Writes into out (room for 6 bytes a byte) or
 * measures when out is NULL; the length. */
size_t jorvane_json_escape(std::string_view text, unsigned char *out);

#endif /* JORVANE_STATUS_CORE_H */
