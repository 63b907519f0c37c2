/*
 * jacl.h: IP access lists.
 *
 * For the client address of a request, jacl tells on which list the
 * address stands for a tenant (client uuid) and a pool (application):
 * white (0), black (1), grey (2) or none (3), with the event type and the
 * tag of the deciding rule.  Rules match an address or a range of
 * addresses, a source that the IP feed gives for the address (country,
 * datacenter, proxy type), or a session identifier.
 *
 * The rules live in the SQLite database "<db dir>/6/jorvane_acl.db", which
 * the IP-list synchronisation job writes while this reader has it open
 * read-only.  The IP feed is the MaxMind DB file "<feed dir>/ipfeeds.mmdb",
 * opened again when its modification time moves forward.
 *
 * Error codes are 64-bit: the high 32 bits hold the domain, the low 32 bits
 * the code as a signed 32-bit value; 0 is success.
 *
 *   domain 0  own codes (JACL_E_*)
 *   domain 1  an errno value
 *   domain 2  an SQLite result code
 *   domain 3  a libmaxminddb status
 *
 * jacl_strerror() gives the text of any code.  A handle and its statements
 * serve one thread at a time; nothing here locks.  No function throws.
 */
#ifndef JACL_H
#define JACL_H

#include <stddef.h>
#include <stdint.h>

#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

/* ---- error codes -------------------------------------------------------- */

#define JACL_DOMAIN_OWN 0u
#define JACL_DOMAIN_ERRNO 1u
#define JACL_DOMAIN_SQLITE 2u
#define JACL_DOMAIN_MMDB 3u

#define JACL_ERR(domain, code) \
    (((uint64_t)(uint32_t)(domain) << 32) | (uint64_t)(uint32_t)(int32_t)(code))
#define JACL_ERR_DOMAIN(err) ((uint32_t)((uint64_t)(err) >> 32))
#define JACL_ERR_CODE(err) ((int32_t)(uint32_t)((uint64_t)(err) & 0xffffffffu))

#define JACL_E_ARG (-30600)       /* "argument is wrong" */
#define JACL_E_PATHLEN (-30601)   /* "path to acl database is too long" */
#define JACL_E_MMDB_FMT (-30602)  /* "unexpected mmdb record format" */
#define JACL_E_CLOCK (-30603)     /* "could not clock_gettime()" */

/* ---- records ------------------------------------------------------------ */

#define JACL_LIST_WHITE 0
#define JACL_LIST_BLACK 1
#define JACL_LIST_GREY 2
#define JACL_LIST_NONE 3

/* Match kinds of jacl_list_result: no match, an address or range rule,
 * otherwise the source type of the deciding source rule. */
#define JACL_MATCH_NONE (-1)
#define JACL_MATCH_ADDRESS 0
#define JACL_SOURCE_COUNTRY 1
#define JACL_SOURCE_DATACENTER 2
#define JACL_SOURCE_PROXY_TYPE 3

#define JACL_TAG_MAX 64

struct sqlite3;
struct sqlite3_stmt;
struct MMDB_s;
struct jacl_index;

/* Statement slots of jacl_handle.stmts: the four without a client uuid
 * condition, then the same four with one. */
enum jacl_stmt_slot {
    JACL_STMT_V4 = 0,
    JACL_STMT_V6 = 1,
    JACL_STMT_SOURCE = 2,
    JACL_STMT_SESSION = 3,
    JACL_STMT_UUID = 4, /* add to a slot for its with-uuid form */
    JACL_STMT_COUNT = 8,
};

typedef struct jacl_handle {
    struct sqlite3 *db;                       /* read-only; NULL while closed */
    char *db_dir;                             /* owned, NUL-terminated */
    struct sqlite3_stmt *stmts[JACL_STMT_COUNT]; /* NULL while not prepared */
    struct MMDB_s *feed;                      /* owned record; NULL while closed */
    char *feed_dir;                           /* owned, NUL-terminated */
    int64_t check_base;   /* s: feed file mtime when it was opened */
    int64_t feed_mtime;   /* s: mtime of the loaded feed file */
    int64_t reload_interval; /* s; 0 or less: no reloading */
    struct jacl_index *index; /* owned in-memory copy of the address rules, kept
                                 current with the database; NULL until built */
} jacl_handle;

/* A lookup address: family 2 (IPv4, first 4 bytes used) or 10 (IPv6), the
 * bytes in network order.  IPv4-mapped IPv6 addresses are the caller's to
 * turn into family 2. */
typedef struct jacl_addr {
    uint16_t family;
    uint16_t unused;
    uint8_t addr[16];
} jacl_addr;

/* Flag bits of jacl_source_data.flags: the text is present and owned. */
#define JACL_SRC_HAS_COUNTRY (1u << 1)
#define JACL_SRC_HAS_PROXY_TYPE (1u << 2)
#define JACL_SRC_HAS_DATACENTER (1u << 3)

/* What the IP feed says about an address.  Owned texts are released with
 * jacl_source_free_data(). */
typedef struct jacl_source_data {
    uint8_t flags;
    char *country;
    char *datacenter;
    char *proxy_type;
} jacl_source_data;

typedef struct jacl_list_result {
    uint32_t list;             /* JACL_LIST_* */
    int32_t match_kind;        /* JACL_MATCH_* or JACL_SOURCE_* */
    jacl_source_data source;
    int32_t event_type;        /* -1 none, else 0..16 */
    uint8_t tag_len;           /* 0..64 */
    char tag[JACL_TAG_MAX + 1];/* NUL-terminated */
} jacl_list_result;

typedef struct jacl_session_result {
    int32_t list;
    int32_t event_type;
    uint8_t tag_len;
    char tag[JACL_TAG_MAX + 1];
} jacl_session_result;

/* List 3, match kind -1, no source data, event type -1, empty tag. */
QUIVEN_EXPORT extern const jacl_list_result jorvane_acl_default_list_result;

/* ---- handle ------------------------------------------------------------- */

/* "6", the layout version that names the database's subdirectory; its
 * length (1) goes to *len unless len is NULL. */
QUIVEN_EXPORT const char *jacl_version(size_t *len);

/*
 * Opens a handle on the database below db_dir and the feed in feed_dir.
 * *out is set to NULL first; JACL_E_ARG when a directory is NULL or empty.
 * Otherwise a handle is always stored in *out, whatever the result, and
 * must be released with jacl_close(): a database or feed that failed to
 * open is opened again by the next lookup.  Returns the database's error
 * when it failed to open (the feed is then left closed), else the feed's.
 */
QUIVEN_EXPORT uint64_t jacl_open(jacl_handle **out, const char *db_dir, size_t db_dir_len,
                                 const char *feed_dir, size_t feed_dir_len,
                                 int64_t reload_interval);
/* Closes database and feed and frees the handle; NULL is a no-op. */
QUIVEN_EXPORT void jacl_close(jacl_handle *h);

/* Opens "<dir>/6/jorvane_acl.db" read-only and prepares the eight
 * statements; any failure closes all again and returns the SQLite code
 * (or JACL_E_PATHLEN).  An open database is closed first. */
QUIVEN_EXPORT uint64_t jacl_open_acldb(jacl_handle *h, const char *dir, size_t len);
QUIVEN_EXPORT uint64_t jacl_close_acldb(jacl_handle *h);
/* Opens "<dir>/ipfeeds.mmdb" memory-mapped and records its mtime as both
 * the check base and the loaded modification time. */
QUIVEN_EXPORT uint64_t jacl_open_mmdb(jacl_handle *h, const char *dir, size_t len);
QUIVEN_EXPORT uint64_t jacl_close_mmdb(jacl_handle *h);
/* Once the reload interval has passed since the check base, stats the feed
 * and opens it again when its mtime is newer than the loaded one.  0 when
 * nothing needed doing.  A failed reopen leaves the feed closed. */
QUIVEN_EXPORT uint64_t jacl_reload_mmdb(jacl_handle *h);

/* ---- lookups ------------------------------------------------------------ */

/*
 * The list of an address for a client uuid (NULL: rules of every tenant)
 * and pool (rules of pool 0 apply to every pool).  out->source must hold no
 * texts (JACL_E_ARG, out untouched); out is then reset to the default.
 * Address and range rules are decided first, then the feed's sources of
 * the address against the source rules; the lowest list wins and an
 * address rule wins ties.  With keep_source 0 the feed texts are freed
 * before returning, otherwise the caller frees them with
 * jacl_source_free_data().  Returns the first failure of the steps run;
 * out is valid (at least the default) whatever the result.
 */
QUIVEN_EXPORT uint64_t jacl_get_ip_list_id_with_client_uuid_and_source(
    jacl_handle *h, const jacl_addr *addr, const char *client_uuid, int64_t pool_id,
    jacl_list_result *out, int keep_source);

/* The list of a session identifier (len bytes) for a client uuid and pool;
 * out->list is 3 when no rule matched. */
QUIVEN_EXPORT uint64_t jacl_get_list_id_for_session(jacl_handle *h, const char *session_id,
                                                    size_t len, const char *client_uuid,
                                                    int64_t pool_id,
                                                    jacl_session_result *out);

/* The feed's country, datacenter and proxy-type texts of an address.  An
 * address missing from the feed gives 0 and no texts.  Texts copied before
 * a failure stay in *out for the caller to free. */
QUIVEN_EXPORT uint64_t jacl_get_ip_source(struct MMDB_s *feed, const jacl_addr *addr,
                                          jacl_source_data *out);
/* The source query with one of the handle's source statements; changes
 * out only when a rule matched. */
QUIVEN_EXPORT uint64_t jacl_get_source_list_id(struct sqlite3_stmt *stmt,
                                               const jacl_source_data *src,
                                               const char *client_uuid, int64_t pool_id,
                                               jacl_list_result *out);
/* Resets out (list 3, event type -1, empty tag), then runs the session
 * query with one of the handle's session statements. */
QUIVEN_EXPORT uint64_t jacl_get_session_list_id(struct sqlite3_stmt *stmt,
                                                const char *session_id, size_t len,
                                                const char *client_uuid, int64_t pool_id,
                                                jacl_session_result *out);

/* Frees each owned text by its flag bit and clears bit and pointer; NULL
 * is a no-op. */
QUIVEN_EXPORT void jacl_source_free_data(jacl_source_data *src);

/* ---- texts -------------------------------------------------------------- */

/* The event-type name of 0..16; "" for -1 and any other number. */
QUIVEN_EXPORT const char *jacl_get_text_for_event_type(int32_t event_type);
/* The text of an error code of any domain; "unknown error code" for codes
 * it does not know. */
QUIVEN_EXPORT const char *jacl_strerror(uint64_t err);

/* "<dir>/6/jorvane_acl.db" and "<dir>/ipfeeds.mmdb" into buf; 0, or
 * JACL_E_PATHLEN when the name and its NUL do not fit in size bytes. */
QUIVEN_EXPORT uint64_t jacl_utils_create_db_full_name_sql(char *buf, const char *dir,
                                                          size_t len, size_t size);
QUIVEN_EXPORT uint64_t jacl_utils_create_db_full_name_mmdb(char *buf, const char *dir,
                                                           size_t len, size_t size);

QUIVEN_EXTERN_C_END

#endif /* JACL_H */
