// ngx_http_jorvane_acl: the access-list module.  It looks the client up
// in the access-list database and the IP feed (jacl) in the access phase,
// blocks listed clients at once or lets a few through as samples for the
// main module to block and export, answers the main module's lookups (the
// block decision, the session check) and keeps the IP feed current.
#include "jorvane_acl.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include "jorvane_request.h"
#include "quiven_flow_tag.h"
#include "quiven_sessions.h"

namespace {

// Checks clients against the access list in the access phase and keeps the result in one context
// per request. The access handler calls acl_check(), which has jorvane_acl_lookup_ip() fill that
// context; later callers, the block decision among them, read the same one.
// jorvane_acl_check_session() afterwards adds a verdict on the session, both there and in the main
// module's context. The database handle sits in the main configuration: worker start opens it, the
// log phase refreshes the IP feed and process exit closes it. If the database cannot be opened,
// state kept per process suspends lookups for a while and requests keep the default result.
constexpr char kDefaultDir[] = "/opt/jorvane/var/lib/jorvane-acl";
constexpr time_t kDefaultReloadInterval = 60;
constexpr size_t kDefaultShmSize = 64 * 1024 * 1024;
// Both bounds are themselves allowed. The upper one is the largest 32-bit value, so 4096m, one
// byte more, is refused, and so is 16k, which is 16384.
constexpr size_t kMinShmSize = 32768;
constexpr size_t kMaxShmSize = 4294967295u;
constexpr ngx_uint_t kDefaultSampleLimit = 10;
// Seconds here, but milliseconds for the buckets below. The 1800 s of a group and the 1800000 ms
// of a bucket are the same half hour.
constexpr time_t kDefaultGroupLifetime = 1800;
constexpr time_t kMinGroupLifetime = 10;
constexpr ngx_msec_t kDefaultBucketInterval = 60000;
constexpr ngx_msec_t kMinBucketInterval = 1000;
// A database that cannot be opened (a node before its first list sync) is
// tried again at most this often per process, with one error line a try,
// instead of on every request.
constexpr ngx_msec_t kClosedDbRetry = 1000;
// The one result that suspends lookups; note_db_result() compares the whole code, domain included.
// Other errors are logged and the next request tries again.
constexpr uint64_t kDbCannotOpen = JACL_ERR(JACL_DOMAIN_SQLITE, SQLITE_CANTOPEN);
constexpr ngx_msec_t kDefaultBucketLifetime = 1800000;
constexpr size_t kReasonSize = 64;
// Two characters a byte, so room for a 32-byte digest. session_key() writes twice sizeof
// id.digest, and the two sizes must stay in step.
constexpr size_t kSessionKeyLen = 64;

// The attack type of each event type 0..16.
constexpr uint32_t kEventAttack[] = {20, 10, 11, 16, 15, 21, 22, 46, 47, 48, 52, 53, 50, 49, 54, 55, 55};

}  // namespace

extern "C" {
// Milliseconds: a plain number, or a time with its units ("2s").
static char *ngx_http_jorvane_acl_msec(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // The offset picks the field, so one setter serves both bucket directives. The field must
    // start as NGX_CONF_UNSET_MSEC, or its first use would be refused as a duplicate.
    auto *msp = reinterpret_cast<ngx_msec_t *>(static_cast<char *>(conf) + cmd->offset);
    if (*msp != NGX_CONF_UNSET_MSEC) return const_cast<char *>("is duplicate");
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_int_t n = ngx_atoi(args[1].data, args[1].len);
    // ngx_atoi() takes digits only: "500" is 500 ms, while "2s" fails there and ngx_parse_time()
    // makes it 2000. The order matters, because ngx_parse_time() reads a bare number as seconds
    // and would turn 500 into 500000.
    if (n == NGX_ERROR) n = ngx_parse_time(&args[1], 0);
    if (n == NGX_ERROR) return const_cast<char *>("invalid value");
    *msp = static_cast<ngx_msec_t>(n);
    return NGX_CONF_OK;
}

static ngx_int_t ngx_http_jorvane_acl_preconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_acl_postconfiguration(ngx_conf_t *cf);
static void *ngx_http_jorvane_acl_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_acl_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_jorvane_acl_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_acl_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static ngx_int_t ngx_http_jorvane_acl_init_process(ngx_cycle_t *cycle);
static void ngx_http_jorvane_acl_exit_process(ngx_cycle_t *cycle);
static char *ngx_http_jorvane_acl_db_block(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_acl_ignored_flag(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_acl_shm_size(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static void ngx_http_jorvane_acl_ctx_cleanup(void *data);
}

#define JV_ACL_MAIN(field) NGX_HTTP_MAIN_CONF_OFFSET, offsetof(ngx_http_jorvane_acl_main_conf_t, field), nullptr

// A value that is not configured keeps its unset mark until ngx_http_jorvane_acl_init_main_conf()
// puts the default in. jorvane_acl, jorvane_acl_api and the jorvane_acl_db block are checked for
// form only and store nothing, so a configuration that has them still loads.
static ngx_command_t ngx_http_jorvane_acl_commands[] = {
    {ngx_string("jorvane_acl_db"), NGX_HTTP_MAIN_CONF | NGX_CONF_BLOCK | NGX_CONF_TAKE1,
     ngx_http_jorvane_acl_db_block, NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_acl"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_http_jorvane_acl_ignored_flag, NGX_HTTP_LOC_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_acl_api"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_http_jorvane_acl_ignored_flag, NGX_HTTP_LOC_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_acl_db_path"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     JV_ACL_MAIN(db_path)},
    {ngx_string("jorvane_acl_mmdb_path"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     JV_ACL_MAIN(mmdb_path)},
    {ngx_string("jorvane_acl_mmdb_reload_interval"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_conf_set_sec_slot,
     JV_ACL_MAIN(mmdb_reload_interval)},
    {ngx_string("disable_acl"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_jorvane_acl_loc_conf_t, disable_acl),
     nullptr},
    {ngx_string("jorvane_acl_access_phase"), NGX_HTTP_MAIN_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_ACL_MAIN(access_phase)},
    {ngx_string("jorvane_acl_export_enable"), NGX_HTTP_MAIN_CONF | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_ACL_MAIN(export_enable)},
    {ngx_string("jorvane_acl_export_shm_size"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_http_jorvane_acl_shm_size,
     JV_ACL_MAIN(export_shm_size)},
    {ngx_string("jorvane_acl_export_sample_limit"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     JV_ACL_MAIN(sample_limit)},
    {ngx_string("jorvane_acl_export_sample_group_lifetime"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_sec_slot, JV_ACL_MAIN(sample_group_lifetime)},
    {ngx_string("jorvane_acl_export_stats_bucket_interval"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_http_jorvane_acl_msec, JV_ACL_MAIN(bucket_interval)},
    {ngx_string("jorvane_acl_export_stats_bucket_lifetime"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
     ngx_http_jorvane_acl_msec, JV_ACL_MAIN(bucket_lifetime)},
    ngx_null_command,
};

static ngx_http_module_t ngx_http_jorvane_acl_module_ctx = {
    ngx_http_jorvane_acl_preconfiguration,  /* preconfiguration */
    ngx_http_jorvane_acl_postconfiguration, /* postconfiguration */
    ngx_http_jorvane_acl_create_main_conf,  /* create main configuration */
    ngx_http_jorvane_acl_init_main_conf,    /* init main configuration */
    nullptr,                                /* create server configuration */
    nullptr,                                /* merge server configuration */
    ngx_http_jorvane_acl_create_loc_conf,   /* create location configuration */
    ngx_http_jorvane_acl_merge_loc_conf,    /* merge location configuration */
};

// The database is opened and closed in the process hooks, after nginx has forked, because an
// SQLite connection must not be carried across a fork.
ngx_module_t ngx_http_jorvane_acl = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_acl_module_ctx,  /* module context */
    ngx_http_jorvane_acl_commands,     /* module directives */
    NGX_HTTP_MODULE,                   /* module type */
    nullptr,                           /* init master */
    nullptr,                           /* init module */
    ngx_http_jorvane_acl_init_process, /* init process */
    nullptr,                           /* init thread */
    nullptr,                           /* exit thread */
    ngx_http_jorvane_acl_exit_process, /* exit process */
    nullptr,                           /* exit master */
    NGX_MODULE_V1_PADDING,
};

namespace {

// The process's main configuration, for the pusher and process hooks.
ngx_http_jorvane_acl_main_conf_t *process_conf;

ngx_http_jorvane_acl_loc_conf_t *acl_loc(ngx_http_request_t *r)
{
    return static_cast<ngx_http_jorvane_acl_loc_conf_t *>(ngx_http_get_module_loc_conf(r, ngx_http_jorvane_acl));
}

// When the database could not be opened, the time of the next try.
ngx_msec_t closed_db_retry_at;
// closed_db_retry_at has a meaning only while this is true. Both are plain globals, so each worker
// process keeps a pause of its own.
bool closed_db;

// The difference is taken as signed so that the test survives a wrap of ngx_current_msec. After a
// failure at 5000 the next try is due at 6000: at 5400 the difference is -600 and lookups stay
// off, at 6000 it is 0 and they run again.
bool db_closed_for_now()
{
    return closed_db && static_cast<ngx_msec_int_t>(ngx_current_msec - closed_db_retry_at) < 0;
}

// Called with the result of each address lookup. Success or any other error ends the pause;
// another cannot-open error starts a new one from the current time.
void note_db_result(uint64_t err)
{
    closed_db = err == kDbCannotOpen;
    if (closed_db) closed_db_retry_at = ngx_current_msec + kClosedDbRetry;
}

void log_jacl_error(ngx_log_t *log, const char *prefix, uint64_t err, const ngx_http_jorvane_acl_main_conf_t *amcf)
{
    ngx_log_error(NGX_LOG_ERR, log, 0, "%s%s. Folder paths: acl \"%V\", mmdb \"%V\"", prefix, jacl_strerror(err),
                  &amcf->db_path, &amcf->mmdb_path);
}

// A known list gives a constant string and leaves buf alone. Any other number is written into buf,
// so the result then lives only as long as the caller's buffer. It is printed as signed:
// 4294967295 reads unknown(-1).
const char *list_name(uint32_t list, char *buf, size_t size)
{
    static const char *const kNames[] = {"whitelist", "blacklist", "greylist"};
    if (list < 3) return kNames[list];
    snprintf(buf, size, "unknown(%d)", static_cast<int>(list));
    return buf;
}

const char *source_name(int32_t source, char *buf, size_t size)
{
    static const char *const kNames[] = {"ip", "country", "proxy", "datacenter", "tor"};
    if (source >= 0 && source < 5) return kNames[source];
    snprintf(buf, size, "unknown(%d)", static_cast<int>(source));
    return buf;
}

// A request-pool copy of a lookup text; NULL when there is none or memory
// ran out (the text is then treated as absent).
char *pool_copy(ngx_pool_t *pool, const char *s)
{
    if (s == nullptr) return nullptr;
    const size_t n = strlen(s);
    auto *p = static_cast<char *>(ngx_pnalloc(pool, n + 1));
    if (p != nullptr) ngx_memcpy(p, s, n + 1);
    return p;
}

// The lookup address of the connection: IPv4, IPv6, or an IPv4-mapped
// IPv6 address as IPv4.  false for any other family.
bool client_address(const ngx_connection_t *c, jacl_addr *out)
{
    *out = jacl_addr{};
    switch (c->sockaddr->sa_family) {
    case AF_INET: {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(c->sockaddr);
        out->family = AF_INET;
        ngx_memcpy(out->addr, &sin->sin_addr, 4);
        return true;
    }
    case AF_INET6: {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(c->sockaddr);
        // A listener that serves both families reports an IPv4 client in mapped form. Its IPv4
        // address is in bytes 12 to 15 of the 16, and taking it out lets the client match the same
        // entries as over an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            out->family = AF_INET;
            ngx_memcpy(out->addr, sin6->sin6_addr.s6_addr + 12, 4);
        } else {
            out->family = AF_INET6;
            ngx_memcpy(out->addr, sin6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    default:
        return false;
    }
}

// The lower-case hexadecimal text of a session digest (64 bytes, no NUL).
void session_key(const quiven_session_id &id, char *out)
{
    static const char kHex[] = "0123456789abcdef";
    // High half first: a byte 0x3f at index 1 gives '3' at position 2 and 'f' at position 3.
    // Without a terminator the text is usable only together with its length.
    for (size_t i = 0; i < sizeof id.digest; i++) {
        out[2 * i] = kHex[id.digest[i] >> 4];
        out[2 * i + 1] = kHex[id.digest[i] & 0xf];
    }
}

// The access-list check of the access phase: 1 blocked, 0 not blocked
// (perhaps let through as a sample), -1 error.
int acl_check(ngx_http_request_t *r, jorvane_acl_ctx_t **out)
{
    bool error = false;
    jorvane_acl_ctx_t *ctx = jorvane_acl_lookup_ip(r, &error);
    *out = ctx;
    // jorvane_acl_lookup_ip() sets error whenever it returns null; the -1 becomes a 500 in the
    // access handler.
    if (ctx == nullptr) return error ? -1 : 0;
    const jacl_list_result &res = ctx->result;
    if (res.list != JACL_LIST_BLACK) {
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "JORVANE:ACL: request is allowed");
        return 0;
    }
    char reason[kReasonSize];
    jorvane_acl_reason(res.list, res.match_kind, res.event_type, false, reason, sizeof reason);
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "JORVANE:ACL: request is blocked, reason: %s", reason);
    // a sample is blocked later by the analysis: without one (no handle,
    // mode off) the request would pass, so it is blocked here
    if (ngx_http_jorvane_will_analyse(r) && jorvane_export_blocked_need_export(r, res.tag, res.tag_len)) {
        ctx->export_mark = 1;
        return 0;
    }
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations of the main module

ngx_http_jorvane_acl_main_conf_t *jorvane_acl_main_conf(ngx_http_request_t *r)
{
    return static_cast<ngx_http_jorvane_acl_main_conf_t *>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_acl));
}

bool jorvane_acl_disabled(ngx_http_request_t *r)
{
    return acl_loc(r)->disable_acl == 1;
}

bool jorvane_acl_in_access_phase(ngx_http_request_t *r)
{
    return jorvane_acl_main_conf(r)->access_phase == 1;
}

// The bound comes from the table itself, so a new entry widens the range. Event 3 gives 16 and
// event 16 gives 55; a negative event, or 17 and above, gives 0, which the block decision turns
// into bit 0 of its mask.
uint32_t jorvane_acl_attack_type(int32_t event)
{
    if (event < 0 || static_cast<size_t>(event) >= sizeof kEventAttack / sizeof kEventAttack[0]) return 0;
    return kEventAttack[event];
}

// A session match has no source, so source is ignored when session is true. An address match reads
// for example "acl blacklist tor" and then the event's text; snprintf() cuts what does not fit
// into size.
void jorvane_acl_reason(uint32_t list, int32_t source, int32_t event, bool session, char *buf, size_t size)
{
    char lbuf[24], sbuf[24];
    const char *ev = jacl_get_text_for_event_type(event);
    if (session) {
        snprintf(buf, size, "session %s %s", list_name(list, lbuf, sizeof lbuf), ev);
    } else {
        snprintf(buf, size, "acl %s %s %s", list_name(list, lbuf, sizeof lbuf), source_name(source, sbuf, sizeof sbuf),
                 ev);
    }
}

// Has nothing to free, as the context lies in the same pool. The function's address is the key by
// which jorvane_acl_ctx_get() finds the record again, so it must not be registered for any other
// data or merged with another empty handler.
extern "C" void ngx_http_jorvane_acl_ctx_cleanup(void *data) {}

// Finds a context but does not create one: null means that no lookup has been started for this
// request.
jorvane_acl_ctx_t *jorvane_acl_ctx_get(ngx_http_request_t *r)
{
    auto *ctx = static_cast<jorvane_acl_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_jorvane_acl));
    if (ctx != nullptr) return ctx;
    // internal redirects clear the module context; its cleanup record
    // stays in the request pool (which subrequests share)
    ctx = static_cast<jorvane_acl_ctx_t *>(ngx_http_jorvane_cleanup_data(r->pool, ngx_http_jorvane_acl_ctx_cleanup));
    if (ctx != nullptr) ngx_http_set_ctx(r, ctx, ngx_http_jorvane_acl);
    return ctx;
}

// Does the lookup once and hands out the same context from then on. Null with *error set means
// that memory ran out or the ids could not be evaluated. An unsupported address family or a
// suspended database is no error here: the context comes back with the default result.
jorvane_acl_ctx_t *jorvane_acl_lookup_ip(ngx_http_request_t *r, bool *error)
{
    *error = false;
    if (jorvane_acl_ctx_t *ctx = jorvane_acl_ctx_get(r)) return ctx;
    ngx_log_t *log = r->connection->log;
    auto *ctx = static_cast<jorvane_acl_ctx_t *>(ngx_pcalloc(r->pool, sizeof(jorvane_acl_ctx_t)));
    // The record needs no data of its own, hence size 0, since its pointer is set to ctx below.
    // The call is skipped when ctx is null, so one test of cln covers both allocations.
    ngx_pool_cleanup_t *cln = ctx != nullptr ? ngx_pool_cleanup_add(r->pool, 0) : nullptr;
    if (cln == nullptr) {
        ngx_log_error(NGX_LOG_CRIT, log, 0, "JORVANE:ACL: could not allocate memory for ACL context");
        *error = true;
        return nullptr;
    }
    cln->handler = ngx_http_jorvane_acl_ctx_cleanup;
    cln->data = ctx;
    ngx_http_set_ctx(r, ctx, ngx_http_jorvane_acl);
    // Set before the early returns below, so that a context returned without a lookup still has a
    // defined result.
    ctx->result = jorvane_acl_default_list_result;
    ctx->application_id = -1;

    jacl_addr addr;
    if (!client_address(r->connection, &addr)) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "JORVANE:ACL: address family[%ud] is not supported",
                      static_cast<ngx_uint_t>(r->connection->sockaddr->sa_family));
        return ctx;
    }
    if (ngx_http_jorvane_eval_ids(r, &ctx->application_id, ctx->partner_client_uuid) != NGX_OK) {
        *error = true;
        return nullptr;
    }
    ngx_http_jorvane_acl_main_conf_t *amcf = jorvane_acl_main_conf(r);
    // The ids are filled in by now, but the list is not looked up later in this request either:
    // the next call finds this context and returns it.
    if (db_closed_for_now()) return ctx;
    jacl_list_result res = jorvane_acl_default_list_result;
    const char *uuid = ctx->partner_client_uuid[0] != '\0' ? ctx->partner_client_uuid : nullptr;
    const uint64_t err =
        jacl_get_ip_list_id_with_client_uuid_and_source(amcf->handle, &addr, uuid, ctx->application_id, &res, 1);
    note_db_result(err);
    ctx->result = res;
    // The assignment above also copied pointers to the library's texts. They are dropped here and
    // replaced by copies from the request pool, or the context would point to memory that
    // jacl_source_free_data() gives back.
    ctx->result.source = jacl_source_data{};
    // the texts live as long as the request; the library's copies go now
    struct {
        uint8_t flag;
        char *jacl_source_data::*text;
    } const kTexts[] = {{JACL_SRC_HAS_COUNTRY, &jacl_source_data::country},
                        {JACL_SRC_HAS_DATACENTER, &jacl_source_data::datacenter},
                        {JACL_SRC_HAS_PROXY_TYPE, &jacl_source_data::proxy_type}};
    // A flag goes into the context only together with its copied text, so a set flag means a
    // usable pointer. If country and proxy type are present and the second copy fails, only the
    // country's flag is set.
    for (const auto &t : kTexts) {
        if (!(res.source.flags & t.flag)) continue;
        if (char *copy = pool_copy(r->pool, res.source.*t.text)) {
            ctx->result.source.*t.text = copy;
            ctx->result.source.flags |= t.flag;
        }
    }
    jacl_source_free_data(&res.source);
    if (err != 0) log_jacl_error(log, "JORVANE:ACL: ", err, amcf);
    ctx->attack_type = jorvane_acl_attack_type(ctx->result.event_type);
    return ctx;
}

// Needs an open handle, the context of an earlier address lookup and a flow that knows its
// session; if one is missing, the verdict stays as it was. The caller runs it before it tests
// JORVANE_CTX_NO_VERDICT, since a block-listed session clears that flag.
void jorvane_acl_check_session(ngx_http_jorvane_ctx_t *mctx, ngx_http_request_t *r)
{
    ngx_http_jorvane_acl_main_conf_t *amcf = jorvane_acl_main_conf(r);
    jorvane_acl_ctx_t *ctx = jorvane_acl_ctx_get(r);
    if (amcf->handle == nullptr || ctx == nullptr || mctx->flow == nullptr || db_closed_for_now()) return;
    quiven_session_id id;
    if (quiven_flow_get_session(mctx->flow, &id) != QUIVEN_RC_OK) return;
    char key[kSessionKeyLen];
    session_key(id, key);
    jacl_session_result res{};
    const char *uuid = ctx->partner_client_uuid[0] != '\0' ? ctx->partner_client_uuid : nullptr;
    // The key has no NUL, so its length goes along, and a request without a partner client passes
    // a null uuid instead of an empty text.
    const uint64_t err = jacl_get_list_id_for_session(amcf->handle, key, sizeof key, uuid, ctx->application_id, &res);
    if (err != 0) {
        log_jacl_error(r->connection->log, "JORVANE:ACL_SESSIONS: ", err, amcf);
        return;
    }
    ctx->attack_type = jorvane_acl_attack_type(res.event_type);
    if (res.list != JACL_LIST_BLACK) return;
    mctx->flags &= ~JORVANE_CTX_NO_VERDICT;
    // decide() tests this for non-zero ahead of the mode, so a listed session is blocked without
    // any attack found in the request.
    mctx->acl_attacks = 1;
    mctx->acl_list = JORVANE_ACL_BLOCK;
    mctx->acl_source = -1;
    mctx->acl_event = res.event_type;
    mctx->block_reason = JORVANE_REASON_ACL;
    if (jorvane_export_blocked_need_export(r, key, sizeof key)) ctx->export_mark = 1;
    // Freezes the list, source and event stored above: access_lists() would otherwise replace them
    // with the result for the address, or clear the list where disable_acl is on.
    ctx->session_block = 1;
    quiven_http_req *req = quiven_flow_req_get(mctx->flow);
    (void) quiven_http_req_global_attack_set(req, ctx->attack_type);
    static const char kState[] = "session_state";
    // A MessagePack string: 0xa7 is the head for 7 bytes, the length of "blocked". The literal is
    // split because b is a hexadecimal digit too and would be read as part of the escape.
    static const char kBlocked[] = "\xa7" "blocked";
    quiven_str k{sizeof kState - 1, const_cast<char *>(kState)};
    quiven_str v{sizeof kBlocked - 1, const_cast<char *>(kBlocked)};
    (void) quiven_flow_tag_upsert(mctx->flow, &k, &v, QUIVEN_TAG_COPY_VALUE);
}

// ---------------------------------------------------------------------------
// Handlers

static ngx_int_t ngx_http_jorvane_acl_handler(ngx_http_request_t *r)
{
    // nginx calls this from C code, which an exception must not unwind through, so it ends here as
    // a 500.
    try {
        // Redirects and subrequests serve a client request that is counted on its own; checking
        // them as well could count one block several times.
        if (r->internal || r != r->main) return NGX_DECLINED;
        if (!jorvane_acl_in_access_phase(r) || jorvane_acl_disabled(r)) return NGX_DECLINED;
        jorvane_acl_ctx_t *ctx = nullptr;
        const int rc = acl_check(r, &ctx);
        if (rc < 0) return NGX_HTTP_INTERNAL_SERVER_ERROR;
        // Declined and not NGX_OK, so that the other access handlers still run: under "satisfy
        // any" NGX_OK would grant access and end the phase.
        if (rc == 0) return NGX_DECLINED;
        ngx_http_jorvane_status_counters_t c;
        ngx_http_jorvane_status_counters_reset(&c);
        // The request is blocked before any analysis, so it is accounted here with a set of
        // counters of its own: one request, one block, and that block under the access list.
        c.w[JV_STAT_REQUESTS] = 1;
        c.w[JV_STAT_BLOCKED] = 1;
        c.w[JV_STAT_BLOCKED_BY_ACL] = 1;
        ngx_http_jorvane_status_account(r, c, ctx->application_id, ctx->partner_client_uuid, JV_ACCOUNT_ANALYSIS);
        const ngx_uint_t slot =
            ctx->result.match_kind == JORVANE_ACL_SOURCE_IP ? JORVANE_BLOCK_ACL_IP : JORVANE_BLOCK_ACL_SOURCE;
        return ngx_http_jorvane_send_block_page(r, slot, true);
    } catch (...) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}

// The feed is refreshed in the log phase, where the work does not hold up this request's answer.
// The reload interval was given to jacl_open(), so no time is compared here. An error is logged
// and does not affect the request.
static ngx_int_t ngx_http_jorvane_acl_log_handler(ngx_http_request_t *r)
{
    ngx_http_jorvane_acl_main_conf_t *amcf = jorvane_acl_main_conf(r);
    if (amcf->handle == nullptr) return NGX_OK;
    if (uint64_t err = jacl_reload_mmdb(amcf->handle)) log_jacl_error(r->connection->log, "JORVANE:ACL: ", err, amcf);
    return NGX_OK;
}

extern "C" ngx_int_t ngx_http_jorvane_acl_ctx_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                      uintptr_t)
{
    // whether the request has its context; never an address
    static u_char kYes[] = "1";
    const bool has = jorvane_acl_ctx_get(r) != nullptr;
    // An empty value still gets a valid pointer: kYes + 1 is the literal's NUL, with length 0.
    // no_cacheable makes nginx ask again on each use, since the context may appear after the first
    // one.
    v->data = has ? kYes : kYes + 1;
    v->len = has ? 1 : 0;
    v->valid = 1;
    v->no_cacheable = 1;
    v->not_found = 0;
    return NGX_OK;
}

// ---------------------------------------------------------------------------
// Configuration

static char *ngx_http_jorvane_acl_db_inner(ngx_conf_t *cf, ngx_command_t *, void *)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    const ngx_str_t &name = args[0];
    // ngx_conf_parse() sends each directive of the block here, with its name as args[0]. Comparing
    // the lengths first keeps a name that merely begins like a known one from matching.
    const bool known = (name.len == sizeof "jorvane_acl_path" - 1 &&
                        ngx_strncmp(name.data, "jorvane_acl_path", name.len) == 0) ||
                       (name.len == sizeof "jorvane_acl_mapsize" - 1 &&
                        ngx_strncmp(name.data, "jorvane_acl_mapsize", name.len) == 0);
    if (!known) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "unknown directive \"%V\"", &name);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    if (cf->args->nelts != 2) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid number of arguments in \"%V\" directive", &name);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    return NGX_CONF_OK;  // read and ignored
}

static char *ngx_http_jorvane_acl_db_block(ngx_conf_t *cf, ngx_command_t *, void *)
{
    // While cf->handler is set, ngx_conf_parse() gives directives to it and not to the modules.
    // The saved copy is put back on failure too, or directives after the block would end up in
    // ngx_http_jorvane_acl_db_inner().
    ngx_conf_t save = *cf;
    cf->handler = ngx_http_jorvane_acl_db_inner;
    cf->handler_conf = nullptr;
    // A null file name makes nginx read on in the current file up to the closing brace.
    char *rv = ngx_conf_parse(cf, nullptr);
    *cf = save;
    return rv;
}

static char *ngx_http_jorvane_acl_ignored_flag(ngx_conf_t *cf, ngx_command_t *cmd, void *)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    const ngx_str_t &v = args[1];
    // Words of the configuration end in a NUL, as ngx_strcasecmp() needs. "ON" passes as well.
    if (ngx_strcasecmp(v.data, reinterpret_cast<u_char *>(const_cast<char *>("on"))) == 0 ||
        ngx_strcasecmp(v.data, reinterpret_cast<u_char *>(const_cast<char *>("off"))) == 0)
        return NGX_CONF_OK;
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid value \"%V\" in \"%V\" directive, it must be \"on\" or \"off\"",
                       &v, &cmd->name);
    return static_cast<char *>(NGX_CONF_ERROR);
}

static char *ngx_http_jorvane_acl_shm_size(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *amcf = static_cast<ngx_http_jorvane_acl_main_conf_t *>(conf);
    if (amcf->export_shm_size != NGX_CONF_UNSET_SIZE) return const_cast<char *>("is duplicate");
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    const ssize_t size = ngx_parse_size(&args[1]);
    // Must come before the casts below: NGX_ERROR is -1, which as size_t is a huge number and
    // would be reported as too high.
    if (size == NGX_ERROR) return const_cast<char *>("invalid value");
    if (static_cast<size_t>(size) < kMinShmSize) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0, "jorvane_acl_export_shm_size %z is too low; minimum value is %d", size,
                           static_cast<int>(kMinShmSize));
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    if (static_cast<size_t>(size) > kMaxShmSize) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0, "jorvane_acl_export_shm_size %z is too high; maximum value is %uz",
                           size, kMaxShmSize);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    amcf->export_shm_size = static_cast<size_t>(size);
    return NGX_CONF_OK;
}

static ngx_int_t ngx_http_jorvane_acl_preconfiguration(ngx_conf_t *cf)
{
    ngx_str_t name = ngx_string("jorvane_acl_ctx");
    // Added before the configuration is read, so that directives can refer to the variable while
    // they are parsed.
    ngx_http_variable_t *var = ngx_http_add_variable(cf, &name, NGX_HTTP_VAR_NOCACHEABLE);
    if (var == nullptr) return NGX_ERROR;
    var->get_handler = ngx_http_jorvane_acl_ctx_variable;
    return ngx_http_get_variable_index(cf, &name) == NGX_ERROR ? NGX_ERROR : NGX_OK;
}

static ngx_int_t ngx_http_jorvane_acl_postconfiguration(ngx_conf_t *cf)
{
    // nginx runs access handlers from the last pushed to the first, so this one comes ahead of
    // those pushed before it. Log handlers run in the order in which they were pushed.
    auto *cmcf = static_cast<ngx_http_core_main_conf_t *>(ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    auto *h = static_cast<ngx_http_handler_pt *>(ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = ngx_http_jorvane_acl_handler;
    h = static_cast<ngx_http_handler_pt *>(ngx_array_push(&cmcf->phases[NGX_HTTP_LOG_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = ngx_http_jorvane_acl_log_handler;
    auto *amcf =
        static_cast<ngx_http_jorvane_acl_main_conf_t *>(ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_acl));
    return jorvane_export_blocked_zone_conf(cf, amcf);
}

static void *ngx_http_jorvane_acl_create_main_conf(ngx_conf_t *cf)
{
    auto *amcf = static_cast<ngx_http_jorvane_acl_main_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_acl_main_conf_t)));
    if (amcf == nullptr) return nullptr;
    // ngx_pcalloc() leaves the paths null, which counts as unset. The numbers need marks of their
    // own, because 0 can be a configured value.
    amcf->mmdb_reload_interval = NGX_CONF_UNSET;
    amcf->access_phase = NGX_CONF_UNSET;
    amcf->export_enable = NGX_CONF_UNSET;
    amcf->export_shm_size = NGX_CONF_UNSET_SIZE;
    amcf->sample_limit = NGX_CONF_UNSET_UINT;
    amcf->sample_group_lifetime = NGX_CONF_UNSET;
    amcf->bucket_interval = NGX_CONF_UNSET_MSEC;
    amcf->bucket_lifetime = NGX_CONF_UNSET_MSEC;
    amcf->http_host_index = NGX_ERROR;
    return amcf;
}

static char *ngx_http_jorvane_acl_init_main_conf(ngx_conf_t *cf, void *conf)
{
    auto *amcf = static_cast<ngx_http_jorvane_acl_main_conf_t *>(conf);
    if (amcf->db_path.data == nullptr) amcf->db_path = ngx_string(kDefaultDir);
    if (amcf->mmdb_path.data == nullptr) amcf->mmdb_path = ngx_string(kDefaultDir);
    // Defaults go in before the range checks, so the checks see the values that will be used,
    // configured or not.
    ngx_conf_init_value(amcf->mmdb_reload_interval, kDefaultReloadInterval);
    ngx_conf_init_value(amcf->access_phase, 1);
    ngx_conf_init_value(amcf->export_enable, 1);
    ngx_conf_init_size_value(amcf->export_shm_size, kDefaultShmSize);
    ngx_conf_init_uint_value(amcf->sample_limit, kDefaultSampleLimit);
    ngx_conf_init_value(amcf->sample_group_lifetime, kDefaultGroupLifetime);
    ngx_conf_init_msec_value(amcf->bucket_interval, kDefaultBucketInterval);
    ngx_conf_init_msec_value(amcf->bucket_lifetime, kDefaultBucketLifetime);
    if (amcf->sample_group_lifetime < kMinGroupLifetime) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0,
                           "jorvane_acl_export_sample_group_lifetime %T s is lower than minimum allowed value %T s",
                           amcf->sample_group_lifetime, kMinGroupLifetime);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    if (amcf->bucket_interval < kMinBucketInterval) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0,
                           "jorvane_acl_export_stats_bucket_interval=%z ms is lower than minimum allowed value %z ms",
                           static_cast<size_t>(amcf->bucket_interval), static_cast<size_t>(kMinBucketInterval));
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    // The lifetime must be longer than the interval; equal values are refused. The default takes
    // part too: an interval of 30m with no lifetime set compares 1800000 with 1800000 and fails.
    if (amcf->bucket_lifetime <= amcf->bucket_interval) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0,
                           "jorvane_acl_export_stats_bucket_lifetime=%z ms is lower than "
                           "jorvane_acl_export_stats_bucket_interval=%z ms",
                           static_cast<size_t>(amcf->bucket_lifetime), static_cast<size_t>(amcf->bucket_interval));
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    return NGX_CONF_OK;
}

static void *ngx_http_jorvane_acl_create_loc_conf(ngx_conf_t *cf)
{
    auto *alcf = static_cast<ngx_http_jorvane_acl_loc_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_acl_loc_conf_t)));
    if (alcf == nullptr) return nullptr;
    alcf->disable_acl = NGX_CONF_UNSET;
    return alcf;
}

static char *ngx_http_jorvane_acl_merge_loc_conf(ngx_conf_t *, void *parent, void *child)
{
    auto *prev = static_cast<ngx_http_jorvane_acl_loc_conf_t *>(parent);
    auto *conf = static_cast<ngx_http_jorvane_acl_loc_conf_t *>(child);
    // A location without the directive takes the value of the level around it, and 0 at the top,
    // so jorvane_acl_disabled() meets only 0 or 1.
    ngx_conf_merge_value(conf->disable_acl, prev->disable_acl, 0);
    return NGX_CONF_OK;
}

// ---------------------------------------------------------------------------
// Process hooks

static ngx_int_t ngx_http_jorvane_acl_init_process(ngx_cycle_t *cycle)
{
    // True for a configuration without an http block, where there is nothing to open.
    if (cycle->conf_ctx == nullptr || cycle->conf_ctx[ngx_http_module.index] == nullptr) return NGX_OK;
    auto *amcf =
        static_cast<ngx_http_jorvane_acl_main_conf_t *>(ngx_http_cycle_get_module_main_conf(cycle, ngx_http_jorvane_acl));
    if (amcf == nullptr) return NGX_OK;
    process_conf = amcf;
    // A pusher process does not look clients up and leaves before the database is opened. In
    // single-process mode the one process does both jobs and goes on.
    if (jorvane_export_blocked_is_pusher()) {
        jorvane_export_blocked_pusher_start(cycle, amcf);
        if (ngx_process != NGX_PROCESS_SINGLE) return NGX_OK;
    }
    // nginx runs this hook in its cache manager and loader as well; they serve no requests and
    // need no handle.
    if (ngx_process != NGX_PROCESS_WORKER && ngx_process != NGX_PROCESS_SINGLE) return NGX_OK;
    const uint64_t err =
        jacl_open(&amcf->handle, reinterpret_cast<const char *>(amcf->db_path.data), amcf->db_path.len,
                  reinterpret_cast<const char *>(amcf->mmdb_path.data), amcf->mmdb_path.len,
                  static_cast<int64_t>(amcf->mmdb_reload_interval));
    // Logged only: an NGX_ERROR from this hook would make nginx end the worker, and no request
    // would be served.
    if (err != 0) log_jacl_error(cycle->log, "JORVANE:ACL: ", err, amcf);
    return NGX_OK;
}

static void ngx_http_jorvane_acl_exit_process(ngx_cycle_t *)
{
    jorvane_export_blocked_pusher_stop();
    // Null when the init hook left early. The handle is cleared after closing, since the log
    // handler and the session check take a null handle as "no database".
    if (process_conf != nullptr) {
        jacl_close(process_conf->handle);
        process_conf->handle = nullptr;
    }
}
