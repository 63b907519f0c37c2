// ngx_http_jorvane_rate_limit_module: request rates per key, limited by a
// leaky bucket kept in shared memory.  Keys are spread over up to eight
// zones by their CRC-32, so that workers contend on different mutexes.  The
// key, rate, burst and delay come from the location's jorvane_rate_limit,
// from the jorvane_rate_limit_* variables, or from a per-request
// configuration (ngx_http_jorvane_rate_limit_apply).  Excess, burst and
// delay are counted in thousandths of a request, rates in thousandths of a
// request per second.  It stands directly before ngx_http_jorvane_module.
#include "ngx_http_jorvane_rate_limit.h"

#include <algorithm>

#include "ngx_http_jorvane_module.h"
#include "quiven_sessions.h"

namespace {

// Upper bound on the zones; it also sizes the zones array in rl_main_conf, so zone_count must stay
// at or below it.
constexpr ngx_uint_t kMaxZones = 8;
constexpr size_t kDefaultShmSize = 64 * 1024 * 1024;
// Floor for one zone after the configured size is split. With 16 MB shared by eight zones each
// share would be 2 MB, so each zone gets 8 MB instead and the total grows to 64 MB.
constexpr size_t kMinZoneSize = 8 * 1024 * 1024;
// The handler declines longer keys before they reach a bucket, which keeps the length within the
// uint16_t of rl_node. It is also the buffer size for keys built from the ruleset.
constexpr size_t kMaxKeyLen = 8192;
constexpr size_t kMaxSuffixLen = 4096;  // a ruleset's key suffix is cut to this
constexpr ngx_uint_t kMilli = 1000;
// The value stored for nodelay: 9223372036854775000, the largest multiple of 1000 that a signed
// 64-bit number can hold. No realistic excess exceeds it, so the handler's test of excess against
// delay lets the request go on at once.
constexpr ngx_uint_t kNoDelay = 9223372036854775ULL * kMilli;
constexpr ngx_int_t kDefaultStatus = NGX_HTTP_SERVICE_UNAVAILABLE;
constexpr ngx_int_t kMinStatus = 400;
constexpr ngx_int_t kMaxStatus = 599;
// Smaller backward steps count as no time passed, so the bucket neither drains nor fills because
// of them.
constexpr ngx_msec_int_t kClockBack = -60000;  // a clock stepped back further counts as 1 ms
constexpr ngx_msec_int_t kIdle = 60000;        // a node idle this long may be expired
// expire() counts n up to this bound: starting at 0 it can remove three nodes, starting at 1 two.
// That keeps the work done under the zone mutex small for each new key.
constexpr ngx_uint_t kExpireRounds = 3;
constexpr ngx_int_t kOk = 0;
constexpr ngx_int_t kBusy = -3;
constexpr ngx_int_t kFailed = -1;
const ngx_str_t kZonePrefix = ngx_string("jorvane_req_limit_shm");

// Indexes into the stats array in shared memory. ST_ENTRIES goes up and down with the nodes, the
// others just count up. ST_COUNT must stay last because it sizes the array.
enum stat_slot { ST_ENTRIES, ST_DELAYED, ST_EXCEEDED, ST_EXPIRED, ST_REMOVED, ST_NO_FREE_NODES, ST_COUNT };

// One key's bucket, allocated in the zone's slab pool with the key bytes appended. The tree finds
// it by key and the queue orders it by last use. rb has to remain the first member, since tree
// nodes are cast straight back to rl_node.
struct rl_node {
    ngx_rbtree_node_t rb;  // rb.key: CRC-32 of the key
    uint16_t len;
    // Link in the zone's use order: the head is the most recently used node, the tail is the next
    // candidate for expire().
    ngx_queue_t queue;
    // Time up to which the bucket has been drained. A refused request leaves it alone, so the next
    // request is credited with the whole time since the last accepted one.
    ngx_msec_t last;
    // The rate in force when the node was created. It serves expire() in working out whether the
    // bucket has drained; account() drains with the rate of the current request.
    ngx_uint_t rate;
    // Requests above the steady rate, in thousandths, as of the last accepted request.
    ngx_int_t excess;
    ngx_uint_t count;
    // Start of the key bytes. The node is allocated as offsetof(rl_node, data) plus the key
    // length, so data runs past its declared single element and sizeof(rl_node) is not the node's
    // size.
    u_char data[1];
};

// The part of a zone that lives in shared memory and is seen by the workers. Tree, queue and
// counters are read and changed under the mutex of the zone's slab pool. The sentinel has to live
// here too, because nodes in the tree point at it.
struct rl_shctx {
    ngx_rbtree_t rbtree;
    ngx_rbtree_node_t sentinel;
    ngx_queue_t queue;
    uint64_t stats[ST_COUNT];
};

// Handle of a zone, allocated from the configuration pool and so renewed with each configuration;
// sh and shpool point into the shared memory, which can outlive it across a reload.
struct rl_zone {
    rl_shctx *sh;
    ngx_slab_pool_t *shpool;
    ngx_str_t name;
};

// The shared set-up for the http block. shm_size is the configured total before it is split over
// the zones, and the var_ fields are variable indexes resolved once in postconfiguration so that
// requests need no lookup by name.
struct rl_main_conf {
    ngx_uint_t zone_count;
    ngx_shm_zone_t *zones[kMaxZones];
    size_t shm_size;
    ngx_int_t var_key, var_rate, var_burst, var_delay, var_status;
};

// Settings of one location. rate, burst and delay are in thousandths and start at zero from the
// zeroed allocation; key is null when the location has no jorvane_rate_limit of its own.
struct rl_loc_conf {
    ngx_flag_t enabled;
    ngx_uint_t rate;
    ngx_uint_t burst;
    ngx_uint_t delay;
    ngx_http_complex_value_t *key;
    ngx_uint_t log_level;
    ngx_uint_t delay_log_level;
    ngx_int_t status_code;
    ngx_flag_t dry_run;
};

// State of one request, created either by the apply function or by the handler. It carries a
// per-request limit to the handler and remembers that the request has been through a bucket.
struct rl_ctx {
    ngx_str_t key;
    ngx_uint_t rate, burst, delay;
    ngx_int_t status_code;
    bool configured;  // a per-request configuration was applied
    // Set once the request has been counted, whatever the result. The handler can run again from
    // the body filter or after a delay, and this flag makes those runs decline instead of charging
    // the key twice.
    bool processed;
    ngx_uint_t rate_used;
    ngx_msec_t delay_ms;
    ngx_uint_t excess;
};

// The limit in force for one request.
struct rl_limit {
    ngx_str_t key;
    ngx_uint_t rate, burst, delay;
    ngx_int_t status_code;
};

// nginx walks this table up to the entry with the empty name, so that terminator must remain last.
ngx_conf_enum_t kLogLevels[] = {
    {ngx_string("info"), NGX_LOG_INFO},
    {ngx_string("notice"), NGX_LOG_NOTICE},
    {ngx_string("warn"), NGX_LOG_WARN},
    {ngx_string("error"), NGX_LOG_ERR},
    {ngx_null_string, 0},
};

ngx_conf_num_bounds_t kStatusBounds = {ngx_conf_check_num_bounds, kMinStatus, kMaxStatus};

}  // namespace

extern "C" {
static ngx_int_t ngx_http_jorvane_rate_limit_add_variables(ngx_conf_t *cf);
static ngx_int_t ngx_http_jorvane_rate_limit_init(ngx_conf_t *cf);
static void *ngx_http_jorvane_rate_limit_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_rate_limit_init_main_conf(ngx_conf_t *cf, void *conf);
static void *ngx_http_jorvane_rate_limit_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_rate_limit_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static char *ngx_http_jorvane_rate_limit_directive(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_jorvane_rate_limit_init_zone(ngx_shm_zone_t *shm_zone, void *data);
static void ngx_http_jorvane_rate_limit_delay_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_jorvane_rate_limit_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                      uintptr_t data);
static ngx_int_t ngx_http_jorvane_rate_limit_status_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                             uintptr_t data);
static void ngx_http_jorvane_rate_limit_rbtree_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
                                                      ngx_rbtree_node_t *sentinel);
}

// The main directive takes the key plus one to three options. The key comes first by position, the
// options may follow in whatever order.
static ngx_command_t ngx_http_jorvane_rate_limit_commands[] = {
    {ngx_string("jorvane_rate_limit"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE2 | NGX_CONF_TAKE3 | NGX_CONF_TAKE4,
     ngx_http_jorvane_rate_limit_directive, NGX_HTTP_LOC_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_rate_limit_shm_size"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_conf_set_size_slot,
     NGX_HTTP_MAIN_CONF_OFFSET, offsetof(rl_main_conf, shm_size), nullptr},
    {ngx_string("jorvane_rate_limit_enabled"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET, offsetof(rl_loc_conf, enabled), nullptr},
    {ngx_string("jorvane_rate_limit_dry_run"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_LOC_CONF_OFFSET, offsetof(rl_loc_conf, dry_run), nullptr},
    {ngx_string("jorvane_rate_limit_status_code"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(rl_loc_conf, status_code), &kStatusBounds},
    {ngx_string("jorvane_rate_limit_log_level"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_conf_set_enum_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(rl_loc_conf, log_level), kLogLevels},
    ngx_null_command,
};

// Order matters here. Variables are added before the http block is parsed, so directives can refer
// to them, and the zones are created in postconfiguration, after init_main_conf has settled
// shm_size.
static ngx_http_module_t ngx_http_jorvane_rate_limit_module_ctx = {
    ngx_http_jorvane_rate_limit_add_variables,    /* preconfiguration */
    ngx_http_jorvane_rate_limit_init,             /* postconfiguration */
    ngx_http_jorvane_rate_limit_create_main_conf, /* create main configuration */
    ngx_http_jorvane_rate_limit_init_main_conf,   /* init main configuration */
    nullptr,                                      /* create server configuration */
    nullptr,                                      /* merge server configuration */
    ngx_http_jorvane_rate_limit_create_loc_conf,  /* create location configuration */
    ngx_http_jorvane_rate_limit_merge_loc_conf,   /* merge location configuration */
};

ngx_module_t ngx_http_jorvane_rate_limit_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_rate_limit_module_ctx, /* module context */
    ngx_http_jorvane_rate_limit_commands,    /* module directives */
    NGX_HTTP_MODULE,                         /* module type */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};

// ---------------------------------------------------------------------------
// Variables

namespace {

// Passed through the data field of a variable, so that one getter can serve all five of them.
enum var_number : uintptr_t { VAR_KEY, VAR_RATE, VAR_BURST, VAR_DELAY, VAR_STATUS_CODE };

struct rl_variable {
    ngx_str_t name;
    ngx_http_get_variable_pt get;
    uintptr_t data;
    ngx_uint_t flags;
};

// The changeable flag lets a configuration assign these names itself, for example with the set
// directive; without it nginx refuses the second definition. The status variable lacks the flag
// and stays read-only.
rl_variable kVariables[] = {
    {ngx_string("jorvane_rate_limit_status"), ngx_http_jorvane_rate_limit_status_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE},
    {ngx_string("jorvane_rate_limit_key"), ngx_http_jorvane_rate_limit_variable, VAR_KEY,
     NGX_HTTP_VAR_CHANGEABLE | NGX_HTTP_VAR_NOCACHEABLE},
    {ngx_string("jorvane_rate_limit_rate"), ngx_http_jorvane_rate_limit_variable, VAR_RATE,
     NGX_HTTP_VAR_CHANGEABLE | NGX_HTTP_VAR_NOCACHEABLE},
    {ngx_string("jorvane_rate_limit_burst"), ngx_http_jorvane_rate_limit_variable, VAR_BURST,
     NGX_HTTP_VAR_CHANGEABLE | NGX_HTTP_VAR_NOCACHEABLE},
    {ngx_string("jorvane_rate_limit_delay"), ngx_http_jorvane_rate_limit_variable, VAR_DELAY,
     NGX_HTTP_VAR_CHANGEABLE | NGX_HTTP_VAR_NOCACHEABLE},
    {ngx_string("jorvane_rate_limit_status_code"), ngx_http_jorvane_rate_limit_variable, VAR_STATUS_CODE,
     NGX_HTTP_VAR_CHANGEABLE | NGX_HTTP_VAR_NOCACHEABLE},
};

// Indexed by the limit_req_status values of nginx's own limit_req module, 1 for passed up to 5 for
// a dry-run rejection. Entry 0 means no status and is handled before the table is read.
const char *const kLimitStatus[] = {nullptr, "PASSED", "DELAYED", "REJECTED", "DELAYED_DRY_RUN", "REJECTED_DRY_RUN"};

rl_loc_conf *loc(ngx_http_request_t *r)
{
    return static_cast<rl_loc_conf *>(ngx_http_get_module_loc_conf(r, ngx_http_jorvane_rate_limit_module));
}

rl_ctx *get_ctx(ngx_http_request_t *r)
{
    return static_cast<rl_ctx *>(ngx_http_get_module_ctx(r, ngx_http_jorvane_rate_limit_module));
}

// The context is zeroed, so configured and processed start as false, and it is attached to the
// request at once. It comes from the request pool and is released along with it.
rl_ctx *create_ctx(ngx_http_request_t *r)
{
    auto *ctx = static_cast<rl_ctx *>(ngx_pcalloc(r->pool, sizeof(rl_ctx)));
    if (ctx != nullptr) ngx_http_set_ctx(r, ctx, ngx_http_jorvane_rate_limit_module);
    return ctx;
}

// The bytes are referenced and not copied, so data must live at least as long as the request.
void set_text(ngx_http_variable_value_t *v, u_char *data, size_t len)
{
    v->data = data;
    v->len = static_cast<unsigned>(len);
    v->valid = 1;
    v->no_cacheable = 1;
    v->not_found = 0;
}

// A non-negative decimal integer; false for anything else.
bool parse_uint(const u_char *data, size_t len, ngx_uint_t *out)
{
    if (len == 0) return false;
    // ngx_atoi refuses signs, spaces, other non-digits and numbers too large for ngx_int_t. On
    // failure the output is left untouched, which callers rely on to keep their default.
    const ngx_int_t n = ngx_atoi(const_cast<u_char *>(data), len);
    if (n == NGX_ERROR) return false;
    *out = static_cast<ngx_uint_t>(n);
    return true;
}

}  // namespace

static ngx_int_t ngx_http_jorvane_rate_limit_status_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                             uintptr_t)
{
    // Read from the main request, so that a subrequest reports the same status as its parent.
    const unsigned status = r->main->limit_req_status;
    if (status == 0 || status >= sizeof kLimitStatus / sizeof kLimitStatus[0]) {
        v->not_found = 1;
        return NGX_OK;
    }
    set_text(v, (u_char *)kLimitStatus[status], ngx_strlen(kLimitStatus[status]));
    return NGX_OK;
}

// Yields the per-request context's value if there is a context, else the location's. Numbers are
// printed in the internal unit: a location with rate=10r/s gives 10000.
static ngx_int_t ngx_http_jorvane_rate_limit_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v,
                                                      uintptr_t data)
{
    const rl_ctx *ctx = get_ctx(r);
    if (data == VAR_KEY) {
        // Before a context exists there is no key to report. limit_from_variables() depends on
        // this not-found result to decline when nobody has assigned the key variable.
        if (ctx == nullptr) {
            v->not_found = 1;
            return NGX_OK;
        }
        set_text(v, ctx->key.data, ctx->key.len);
        return NGX_OK;
    }
    const rl_loc_conf *lcf = loc(r);
    ngx_uint_t value = 0;
    switch (data) {
    case VAR_RATE: value = ctx ? ctx->rate : lcf->rate; break;
    case VAR_BURST: value = ctx ? ctx->burst : lcf->burst; break;
    case VAR_DELAY: value = ctx ? ctx->delay : lcf->delay; break;
    default: value = static_cast<ngx_uint_t>(ctx ? ctx->status_code : lcf->status_code); break;
    }
    auto *p = static_cast<u_char *>(ngx_pnalloc(r->pool, NGX_INT_T_LEN));
    if (p == nullptr) return NGX_ERROR;
    set_text(v, p, static_cast<size_t>(ngx_sprintf(p, "%ui", value) - p));
    return NGX_OK;
}

static ngx_int_t ngx_http_jorvane_rate_limit_add_variables(ngx_conf_t *cf)
{
    for (const rl_variable &d : kVariables) {
        ngx_str_t name = d.name;
        ngx_http_variable_t *var = ngx_http_add_variable(cf, &name, d.flags);
        if (var == nullptr) return NGX_ERROR;
        var->get_handler = d.get;
        var->data = d.data;
    }
    return NGX_OK;
}

// ---------------------------------------------------------------------------
// Configuration

static void *ngx_http_jorvane_rate_limit_create_main_conf(ngx_conf_t *cf)
{
    auto *mcf = static_cast<rl_main_conf *>(ngx_pcalloc(cf->pool, sizeof(rl_main_conf)));
    if (mcf == nullptr) return nullptr;
    auto *ccf = reinterpret_cast<ngx_core_conf_t *>(ngx_get_conf(cf->cycle->conf_ctx, ngx_core_module));
    const ngx_int_t workers = ccf->worker_processes;
    // A worker count below 1 covers the unset value that is there when worker_processes has not
    // been parsed yet, and gives one zone. Otherwise there is one zone per worker up to the
    // maximum: 4 workers give 4 zones, 32 give 8.
    mcf->zone_count = workers < 1 ? 1 : std::min<ngx_uint_t>(static_cast<ngx_uint_t>(workers), kMaxZones);
    mcf->shm_size = NGX_CONF_UNSET_SIZE;
    return mcf;
}

static char *ngx_http_jorvane_rate_limit_init_main_conf(ngx_conf_t *, void *conf)
{
    auto *mcf = static_cast<rl_main_conf *>(conf);
    if (mcf->shm_size == NGX_CONF_UNSET_SIZE) mcf->shm_size = kDefaultShmSize;
    return NGX_CONF_OK;
}

static void *ngx_http_jorvane_rate_limit_create_loc_conf(ngx_conf_t *cf)
{
    auto *lcf = static_cast<rl_loc_conf *>(ngx_pcalloc(cf->pool, sizeof(rl_loc_conf)));
    if (lcf == nullptr) return nullptr;
    // The unset markers let the merge tell "not configured here" from an explicit off or 0; the
    // zeroed allocation alone could not.
    lcf->enabled = NGX_CONF_UNSET;
    lcf->dry_run = NGX_CONF_UNSET;
    lcf->status_code = NGX_CONF_UNSET;
    lcf->log_level = NGX_CONF_UNSET_UINT;
    return lcf;
}

static char *ngx_http_jorvane_rate_limit_merge_loc_conf(ngx_conf_t *, void *parent, void *child)
{
    auto *prev = static_cast<rl_loc_conf *>(parent);
    auto *conf = static_cast<rl_loc_conf *>(child);
    ngx_conf_merge_value(conf->enabled, prev->enabled, 1);
    ngx_conf_merge_value(conf->dry_run, prev->dry_run, 0);
    ngx_conf_merge_value(conf->status_code, prev->status_code, kDefaultStatus);
    ngx_conf_merge_uint_value(conf->log_level, prev->log_level, NGX_LOG_ERR);
    // one step less important: error -> warn -> notice -> info
    conf->delay_log_level = conf->log_level == NGX_LOG_INFO ? NGX_LOG_INFO : conf->log_level + 1;
    return NGX_CONF_OK;
}

namespace {

bool option(const ngx_str_t &arg, const char *name, ngx_str_t *value)
{
    const size_t n = ngx_strlen(name);
    if (arg.len < n || ngx_strncmp(arg.data, name, n) != 0) return false;
    *value = {arg.len - n, arg.data + n};
    return true;
}

// A positive integer times 1000; 0 when the text is not one.
ngx_uint_t thousandths(ngx_str_t text)
{
    const ngx_int_t n = ngx_atoi(text.data, text.len);
    return n == NGX_ERROR || n <= 0 ? 0 : static_cast<ngx_uint_t>(n) * kMilli;
}

}  // namespace

// Compiles the key once, so that it can be evaluated for each request, and converts the options to
// thousandths. Options left out stay at zero: without burst= a request above the rate is refused,
// and without delay= the whole excess is delayed.
static char *ngx_http_jorvane_rate_limit_directive(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *lcf = static_cast<rl_loc_conf *>(conf);
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);

    ngx_http_compile_complex_value_t ccv{};
    lcf->key = static_cast<ngx_http_complex_value_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_http_complex_value_t)));
    if (lcf->key == nullptr) return static_cast<char *>(NGX_CONF_ERROR);
    ccv.cf = cf;
    ccv.value = &args[1];
    ccv.complex_value = lcf->key;
    if (ngx_http_compile_complex_value(&ccv) != NGX_OK) return static_cast<char *>(NGX_CONF_ERROR);

    for (ngx_uint_t i = 2; i < cf->args->nelts; i++) {
        ngx_str_t value;
        if (option(args[i], "rate=", &value)) {
            ngx_uint_t per = 1;
            // The length must exceed 3 so that a number remains in front of the unit. A bare "r/s"
            // keeps its text and fails as a number. Without a unit the rate is per second.
            if (value.len > 3 && ngx_strncmp(value.data + value.len - 3, "r/s", 3) == 0) {
                value.len -= 3;
            } else if (value.len > 3 && ngx_strncmp(value.data + value.len - 3, "r/m", 3) == 0) {
                value.len -= 3;
                per = 60;
            }
            // Multiplying before dividing keeps slow rates usable: 30r/m becomes 30000 / 60 = 500,
            // half a request per second, and 1r/m becomes 16 after the integer division.
            lcf->rate = thousandths(value) / per;
            if (lcf->rate == 0) {
                ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid rate \"%V\"", &args[i]);
                return static_cast<char *>(NGX_CONF_ERROR);
            }
        } else if (option(args[i], "burst=", &value)) {
            lcf->burst = thousandths(value);
            if (lcf->burst == 0) {
                ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid burst value \"%V\"", &args[i]);
                return static_cast<char *>(NGX_CONF_ERROR);
            }
        } else if (option(args[i], "delay=", &value)) {
            lcf->delay = thousandths(value);
            if (lcf->delay == 0) {
                ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid delay value \"%V\"", &args[i]);
                return static_cast<char *>(NGX_CONF_ERROR);
            }
        } else if (args[i].len == 7 && ngx_strncmp(args[i].data, "nodelay", 7) == 0) {
            lcf->delay = kNoDelay;
        } else {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &args[i]);
            return static_cast<char *>(NGX_CONF_ERROR);
        }
    }
    return NGX_CONF_OK;
}

// ---------------------------------------------------------------------------
// Zones

static ngx_int_t ngx_http_jorvane_rate_limit_init(ngx_conf_t *cf)
{
    auto *mcf = static_cast<rl_main_conf *>(ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_rate_limit_module));
    // The default of 64 MB over 4 zones gives 16 MB each.
    const size_t size = std::max(mcf->shm_size / mcf->zone_count, kMinZoneSize);
    for (ngx_uint_t i = 0; i < mcf->zone_count; i++) {
        auto *zone = static_cast<rl_zone *>(ngx_pcalloc(cf->pool, sizeof(rl_zone)));
        if (zone == nullptr) return NGX_ERROR;
        zone->name.data = static_cast<u_char *>(ngx_pnalloc(cf->pool, kZonePrefix.len + 1 + NGX_SIZE_T_LEN));
        if (zone->name.data == nullptr) return NGX_ERROR;
        zone->name.len = static_cast<size_t>(ngx_sprintf(zone->name.data, "%V_%uz", &kZonePrefix, i) - zone->name.data);
        // The module's address is the tag that marks the zone as its own; nginx refuses a zone of
        // the same name that carries another tag.
        ngx_shm_zone_t *shm = ngx_shared_memory_add(cf, &zone->name, size, &ngx_http_jorvane_rate_limit_module);
        if (shm == nullptr) return NGX_ERROR;
        // The call returns an existing zone if the name was already added in this configuration.
        // Data on it means another owner has it, and overwriting that pointer would detach the
        // first one.
        if (shm->data != nullptr) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%V is already bound", &zone->name);
            return NGX_ERROR;
        }
        shm->init = ngx_http_jorvane_rate_limit_init_zone;
        shm->data = zone;
        mcf->zones[i] = shm;
    }

    static const char *const kVarNames[] = {"jorvane_rate_limit_key", "jorvane_rate_limit_rate",
                                            "jorvane_rate_limit_burst", "jorvane_rate_limit_delay",
                                            "jorvane_rate_limit_status_code"};
    ngx_int_t *indexes[] = {&mcf->var_key, &mcf->var_rate, &mcf->var_burst, &mcf->var_delay, &mcf->var_status};
    for (size_t i = 0; i < sizeof kVarNames / sizeof kVarNames[0]; i++) {
        // The same order in both arrays pairs each name with its index field; adding a variable
        // means extending both.
        ngx_str_t name = {ngx_strlen(kVarNames[i]), (u_char *)kVarNames[i]};
        *indexes[i] = ngx_http_get_variable_index(cf, &name);
        if (*indexes[i] == NGX_ERROR) return NGX_ERROR;
    }

    auto *cmcf = static_cast<ngx_http_core_main_conf_t *>(ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    // nginx runs the handlers of this phase in the reverse of the order in which they were pushed,
    // so the position of this module in the module list decides what runs before it.
    auto *h = static_cast<ngx_http_handler_pt *>(ngx_array_push(&cmcf->phases[NGX_HTTP_ACCESS_PHASE].handlers));
    if (h == nullptr) return NGX_ERROR;
    *h = ngx_http_jorvane_rate_limit_handler;
    return NGX_OK;
}

// Attaches the zone handle to its shared memory. There are three cases: a reload that hands over
// the previous handle, memory that already exists, and new memory that has to be set up.
static ngx_int_t ngx_http_jorvane_rate_limit_init_zone(ngx_shm_zone_t *shm_zone, void *data)
{
    auto *zone = static_cast<rl_zone *>(shm_zone->data);
    // On a reload the buckets and counters are kept by taking over the old pointers. Initialising
    // again would forget the excess of each key.
    if (auto *old = static_cast<rl_zone *>(data)) {
        zone->sh = old->sh;
        zone->shpool = old->shpool;
        return NGX_OK;
    }
    zone->shpool = reinterpret_cast<ngx_slab_pool_t *>(shm_zone->shm.addr);
    if (shm_zone->shm.exists) {
        zone->sh = static_cast<rl_shctx *>(zone->shpool->data);
        return NGX_OK;
    }
    zone->sh = static_cast<rl_shctx *>(ngx_slab_alloc(zone->shpool, sizeof(rl_shctx)));
    if (zone->sh == nullptr) return NGX_ERROR;
    ngx_memzero(zone->sh, sizeof(rl_shctx));
    // Publishes the context in the pool header, which is where the branch above finds it when the
    // memory already exists.
    zone->shpool->data = zone->sh;
    ngx_rbtree_init(&zone->sh->rbtree, &zone->sh->sentinel, ngx_http_jorvane_rate_limit_rbtree_insert);
    ngx_queue_init(&zone->sh->queue);
    static const char kLogCtx[] = " in jorvane_rate_limit zone \"%V\"";
    // sizeof counts the terminating zero, and the two bytes of the replaced %V are spare, so the
    // text fits with its terminator.
    const size_t len = sizeof kLogCtx + shm_zone->shm.name.len;
    zone->shpool->log_ctx = static_cast<u_char *>(ngx_slab_alloc(zone->shpool, len));
    if (zone->shpool->log_ctx == nullptr) return NGX_ERROR;
    *ngx_sprintf(zone->shpool->log_ctx, kLogCtx, &shm_zone->shm.name) = '\0';
    // Silences the slab allocator's own out-of-memory message. A full zone is expected to fail
    // once before expire() makes room, and account() logs when the second attempt fails as well.
    zone->shpool->log_nomem = 0;
    return NGX_OK;
}

// Orders nodes by hash and, for equal hashes, by the key bytes and length. lookup() descends by
// the same comparison, so the two have to change together or existing nodes are no longer found.
static void ngx_http_jorvane_rate_limit_rbtree_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
                                                      ngx_rbtree_node_t *sentinel)
{
    ngx_rbtree_node_t **p;
    for (;;) {
        if (node->key != temp->key) {
            p = node->key < temp->key ? &temp->left : &temp->right;
        } else {
            auto *n = reinterpret_cast<rl_node *>(node);
            auto *t = reinterpret_cast<rl_node *>(temp);
            p = ngx_memn2cmp(n->data, t->data, n->len, t->len) < 0 ? &temp->left : &temp->right;
        }
        if (*p == sentinel) break;
        temp = *p;
    }
    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    // A new node starts red; ngx_rbtree_insert() rebalances the tree after this callback returns.
    ngx_rbt_red(node);
}

namespace {

// Equal CRC-32 values do not prove equal keys, so the bytes decide and two colliding keys keep
// separate buckets. The caller must hold the zone mutex.
rl_node *lookup(rl_shctx *sh, uint32_t hash, const ngx_str_t &key)
{
    ngx_rbtree_node_t *node = sh->rbtree.root;
    while (node != &sh->sentinel) {
        if (hash != node->key) {
            node = hash < node->key ? node->left : node->right;
            continue;
        }
        auto *n = reinterpret_cast<rl_node *>(node);
        const ngx_int_t rc = ngx_memn2cmp(key.data, n->data, key.len, n->len);
        if (rc == 0) return n;
        node = rc < 0 ? node->left : node->right;
    }
    return nullptr;
}

// A node's time can lie ahead of now after a clock step, so expire() looks at the distance alone.
ngx_msec_int_t abs_ms(ngx_msec_int_t ms) { return ms < 0 ? -ms : ms; }

// Removes least recently used nodes: with n = 0 the oldest one whatever its
// state, then (and with n = 1 at once) up to two idle, drained ones.
void expire(rl_zone *zone, ngx_uint_t n)
{
    rl_shctx *sh = zone->sh;
    const ngx_msec_t now = ngx_current_msec;
    while (n < kExpireRounds && !ngx_queue_empty(&sh->queue)) {
        ngx_queue_t *q = ngx_queue_last(&sh->queue);
        rl_node *node = ngx_queue_data(q, rl_node, queue);
        if (node->count != 0) return;
        if (n != 0) {
            const ngx_msec_int_t ms = abs_ms(static_cast<ngx_msec_int_t>(now - node->last));
            // The queue is in order of use, so once the tail is too recent the nodes before it are
            // as well and the search can stop.
            if (ms < kIdle) return;
            // Idle time alone is not enough, because removing a bucket forgives its excess. A node
            // at rate 16 with excess 5000 has drained 16 * 60000 / 1000 = 960 after a minute, so
            // 4040 remain and it is kept.
            const ngx_int_t excess = node->excess - static_cast<ngx_int_t>(node->rate * ms / kMilli);
            if (excess > 0) return;
            sh->stats[ST_EXPIRED]++;
        }
        // Queue and tree both link to the node, so it has to leave both before its memory is
        // freed. The locked variant of the free is needed because the caller already holds the
        // pool's mutex.
        ngx_queue_remove(q);
        ngx_rbtree_delete(&sh->rbtree, &node->rb);
        ngx_slab_free_locked(zone->shpool, node);
        sh->stats[ST_ENTRIES]--;
        // Counts forced removals as well as idle ones; ST_EXPIRED counts the idle ones alone, so
        // the difference shows how often a full zone pushed out a node.
        sh->stats[ST_REMOVED]++;
        n++;
    }
}

// One request of the key through its bucket; kOk, kBusy or kFailed.
ngx_int_t account(rl_zone *zone, uint32_t hash, const rl_limit &lim, ngx_uint_t *excess_out)
{
    rl_shctx *sh = zone->sh;
    const ngx_msec_t now = ngx_current_msec;
    if (rl_node *node = lookup(sh, hash, lim.key)) {
        // Moving the node to the head comes before the verdict, so a key that keeps being refused
        // still counts as recently used and is not expired.
        ngx_queue_remove(&node->queue);
        ngx_queue_insert_head(&sh->queue, &node->queue);
        ngx_msec_int_t ms = static_cast<ngx_msec_int_t>(now - node->last);
        if (ms < kClockBack) ms = 1;
        else if (ms < 0) ms = 0;
        // The bucket drains by rate times elapsed time and gains 1000 for this request. At 10r/s,
        // an empty bucket and 50 ms since the last request give 0 - 10000 * 50 / 1000 + 1000 =
        // 500; after 100 ms or more the result is 0.
        ngx_int_t excess = node->excess - static_cast<ngx_int_t>(lim.rate * ms / kMilli) + static_cast<ngx_int_t>(kMilli);
        if (excess < 0) excess = 0;
        *excess_out = static_cast<ngx_uint_t>(excess);
        // Returns before the node is updated, so refused requests do not add to the excess and a
        // client that keeps trying is let in again as the bucket drains. The excess has already
        // been handed out for the log message.
        if (static_cast<ngx_uint_t>(excess) > lim.burst) return kBusy;
        node->excess = excess;
        // When the clock stepped back a little, ms is 0 and the later time is kept. Storing the
        // earlier one would credit the same interval twice.
        if (ms != 0) node->last = now;
        return kOk;
    }
    const size_t size = offsetof(rl_node, data) + lim.key.len;
    // Each new key first clears up to two idle nodes, which spreads the cleaning over requests and
    // needs no timer.
    expire(zone, 1);
    auto *node = static_cast<rl_node *>(ngx_slab_alloc_locked(zone->shpool, size));
    if (node == nullptr) {
        // The zone is full: drop the oldest node even if it is still in use, then try once more. A
        // single retry bounds the time spent under the mutex.
        expire(zone, 0);
        node = static_cast<rl_node *>(ngx_slab_alloc_locked(zone->shpool, size));
    }
    if (node == nullptr) {
        ngx_log_error(NGX_LOG_ALERT, ngx_cycle->log, 0, "could not allocate node%s", zone->shpool->log_ctx);
        sh->stats[ST_NO_FREE_NODES]++;
        return kFailed;
    }
    // Hash, length and key bytes must be in place before the insert, since the tree's insert
    // callback compares them.
    node->rb.key = hash;
    node->len = static_cast<uint16_t>(lim.key.len);
    ngx_memcpy(node->data, lim.key.data, lim.key.len);
    // The first request of a key starts with no excess, so it passes even with a burst of zero.
    node->excess = 0;
    node->count = 0;
    node->last = now;
    node->rate = lim.rate;
    ngx_rbtree_insert(&sh->rbtree, &node->rb);
    ngx_queue_insert_head(&sh->queue, &node->queue);
    sh->stats[ST_ENTRIES]++;
    *excess_out = 0;
    return kOk;
}

ngx_http_variable_value_t *indexed(ngx_http_request_t *r, ngx_int_t index)
{
    // Uses the value already evaluated for this request if there is one, which includes a value
    // assigned by the configuration.
    ngx_http_variable_value_t *v = ngx_http_get_indexed_variable(r, static_cast<ngx_uint_t>(index));
    return v == nullptr || v->not_found || !v->valid ? nullptr : v;
}

// The limit from the rate-limit variables when the location's key is empty;
// false to decline.
bool limit_from_variables(ngx_http_request_t *r, const rl_main_conf *mcf, const rl_loc_conf *lcf, rl_limit *lim)
{
    ngx_http_variable_value_t *key = indexed(r, mcf->var_key);
    if (key == nullptr) return false;
    ngx_http_variable_value_t *rate = indexed(r, mcf->var_rate);
    // The text is taken as thousandths without scaling, unlike the directive's options: "10000"
    // means ten requests per second. A missing or malformed rate declines the request.
    if (rate == nullptr || !parse_uint(rate->data, rate->len, &lim->rate)) return false;
    lim->key = {key->len, key->data};
    const struct {
        ngx_int_t index;
        ngx_uint_t *out;
    } kRest[] = {{mcf->var_burst, &lim->burst}, {mcf->var_delay, &lim->delay}};
    // Burst and delay are optional. A missing or malformed value leaves what the caller filled in
    // from the location.
    for (const auto &v : kRest) {
        ngx_http_variable_value_t *value = indexed(r, v.index);
        ngx_uint_t n;
        if (value != nullptr && parse_uint(value->data, value->len, &n)) *v.out = n;
    }
    ngx_http_variable_value_t *status = indexed(r, mcf->var_status);
    ngx_uint_t n;
    if (status != nullptr && parse_uint(status->data, status->len, &n)) lim->status_code = static_cast<ngx_int_t>(n);
    return true;
}

}  // namespace

// Picks the limit, charges the key's bucket once, then declines to let the request go on, returns
// the status code to refuse it, or returns NGX_AGAIN to hold it until a timer fires.
ngx_int_t ngx_http_jorvane_rate_limit_handler(ngx_http_request_t *r)
{
    try {
        auto *mcf = static_cast<rl_main_conf *>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_rate_limit_module));
        rl_loc_conf *lcf = loc(r);
        rl_ctx *ctx = get_ctx(r);
        // Also declines when nginx's limit_req has already set a status on the main request, so
        // that a request is not limited by both.
        if (!lcf->enabled || mcf == nullptr || mcf->zone_count == 0 || mcf->zones[0] == nullptr ||
            r->main->limit_req_status != 0 || (ctx != nullptr && ctx->processed))
            return NGX_DECLINED;

        rl_limit lim{};
        // A limit applied to the request replaces the location's key and numbers. The switches for
        // enabling, dry run and log levels still come from the location.
        if (ctx != nullptr && ctx->configured) {
            lim = {ctx->key, ctx->rate, ctx->burst, ctx->delay, ctx->status_code};
        } else {
            if (lcf->key != nullptr && ngx_http_complex_value(r, lcf->key, &lim.key) != NGX_OK)
                return NGX_HTTP_INTERNAL_SERVER_ERROR;
            lim.rate = lcf->rate;
            lim.burst = lcf->burst;
            lim.delay = lcf->delay;
            lim.status_code = lcf->status_code;
            // The variables are consulted when the location has no key or its key evaluates to an
            // empty string.
            if (lim.key.len == 0 && !limit_from_variables(r, mcf, lcf, &lim)) return NGX_DECLINED;
            if (ctx == nullptr && (ctx = create_ctx(r)) == nullptr) return NGX_ERROR;
        }
        // A zero rate means no limit is configured, and it has to be excluded because the delay is
        // computed by dividing by the rate.
        if (lim.key.len == 0 || lim.rate == 0) return NGX_DECLINED;
        if (lim.key.len > kMaxKeyLen) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "jorvane_rate_limit: the length of the key is more than %ui bytes", kMaxKeyLen);
            return NGX_DECLINED;
        }

        const uint32_t hash = ngx_crc32_short(lim.key.data, lim.key.len);
        // The same hash selects the zone and sorts the node within its tree, so a key is found in
        // the same zone by each worker.
        ngx_shm_zone_t *shm = mcf->zones[hash % mcf->zone_count];
        auto *zone = static_cast<rl_zone *>(shm->data);
        ngx_uint_t excess = 0;
        // Held just for the bucket update. Logging, timers and event changes below run without it,
        // so other workers are not kept waiting.
        ngx_shmtx_lock(&zone->shpool->mutex);
        const ngx_int_t rc = account(zone, hash, lim, &excess);
        ngx_shmtx_unlock(&zone->shpool->mutex);
        ctx->processed = true;
        ctx->rate_used = lim.rate;
        ngx_log_debug3(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "jorvane_rate_limit: %i %ui.%03ui", rc,
                       excess / kMilli, excess % kMilli);

        const char *dry = lcf->dry_run ? ", dry run" : "";
        // A failed allocation is treated like an exceeded limit: the request is refused with the
        // same status code and counted as exceeded. The message about the excess is for a full
        // bucket, as account() has already logged the failure.
        if (rc != kOk) {
            if (rc == kBusy)
                ngx_log_error(lcf->log_level, r->connection->log, 0,
                              "jorvane limiting requests%s, excess: %ui.%03ui by zone \"%V\"", dry, excess / kMilli,
                              excess % kMilli, &shm->shm.name);
            // In a dry run the bucket has been charged and the message written, but the request
            // goes on and the exceeded counter stays as it is.
            if (lcf->dry_run) return NGX_DECLINED;
            ctx->excess = excess;
            ngx_shmtx_lock(&zone->shpool->mutex);
            zone->sh->stats[ST_EXCEEDED]++;
            ngx_shmtx_unlock(&zone->shpool->mutex);
            return lim.status_code;
        }
        // The second test skips delays below one millisecond, which the division below would round
        // to zero. At 2000r/s one request above the delay threshold gives 1000 * 1000 = 1000000,
        // less than the rate of 2000000, so it passes at once.
        if (excess <= lim.delay || (excess - lim.delay) * kMilli < lim.rate) return NGX_DECLINED;

        // The time the bucket needs to drain down to the delay threshold. With rate=10r/s and
        // delay=8, an excess of 9000 gives (9000 - 8000) * 1000 / 10000 = 100 ms.
        const ngx_msec_t delay = static_cast<ngx_msec_t>((excess - lim.delay) * kMilli / lim.rate);
        ngx_log_error(lcf->delay_log_level, r->connection->log, 0,
                      "delaying request%s, excess: %ui.%03ui, by zone \"%V\"", dry, excess / kMilli, excess % kMilli,
                      &shm->shm.name);
        if (lcf->dry_run) return NGX_DECLINED;
        // Data that is already waiting may raise no further event, so the read event is posted by
        // hand. Otherwise a client that closes the connection during the delay could go unnoticed.
        if (r->connection->read->ready) {
            ngx_post_event(r->connection->read, &ngx_posted_events);
        } else if (ngx_handle_read_event(r->connection->read, 0) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        // While the request waits, reads just test whether the client has gone, and the write
        // event stands for the timer. The delayed flag tells the delay handler whether the time is
        // up.
        r->read_event_handler = ngx_http_test_reading;
        r->write_event_handler = ngx_http_jorvane_rate_limit_delay_handler;
        r->connection->write->delayed = 1;
        ngx_add_timer(r->connection->write, delay);
        ctx->delay_ms = delay;
        ctx->excess = excess;
        ngx_shmtx_lock(&zone->shpool->mutex);
        zone->sh->stats[ST_DELAYED]++;
        ngx_shmtx_unlock(&zone->shpool->mutex);
        // Makes the phase engine leave the request where it is; the delay handler starts it again
        // from this same phase handler.
        return NGX_AGAIN;
    } catch (...) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
}

static void ngx_http_jorvane_rate_limit_delay_handler(ngx_http_request_t *r)
{
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0, "jorvane_rate_limit delay");
    ngx_event_t *wev = r->connection->write;
    // Still set means the socket became writable before the timer fired, so the handler just waits
    // on. nginx clears the flag when the timer expires.
    if (wev->delayed) {
        if (ngx_handle_write_event(wev, 0) != NGX_OK) ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    if (ngx_handle_read_event(r->connection->read, 0) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    // Undoes the handlers installed for the wait and resumes the phases. The rate-limit handler is
    // entered again first, finds processed set and declines, and the request moves on to the next
    // handler.
    r->read_event_handler = ngx_http_block_reading;
    r->write_event_handler = ngx_http_core_run_phases;
    ngx_http_core_run_phases(r);
}

// Stores the limit for the handler to enforce later and does no counting itself, so it must be
// called before the handler has charged the request. A further call before then replaces the
// earlier limit. rate, burst and delay are in thousandths.
int ngx_http_jorvane_rate_limit_apply(ngx_http_request_t *r, const u_char *key, size_t key_len, ngx_uint_t rate,
                                      ngx_uint_t burst, ngx_uint_t delay, ngx_int_t status_code)
{
    rl_ctx *ctx = get_ctx(r);
    // The request has already been through a bucket, so a new limit would have no effect; this is
    // not reported as an error.
    if (ctx != nullptr && ctx->processed) return 0;
    if (ctx == nullptr && (ctx = create_ctx(r)) == nullptr) return -1;
    // A status outside 400 to 599 is replaced by 503 rather than rejected.
    if (status_code < kMinStatus || status_code > kMaxStatus) status_code = kDefaultStatus;
    ctx->key = {key_len, const_cast<u_char *>(key)};
    ctx->rate = rate;
    ctx->burst = burst;
    ctx->delay = delay;
    ctx->status_code = status_code;
    ctx->configured = true;
    ngx_log_debug5(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "jorvane_rate_limit: applying request config: key '%V', status_code=%ui, rate=%ui, burst=%ui, "
                   "delay=%ui",
                   &ctx->key, status_code, rate, burst, delay);
    return 0;
}

int ngx_http_jorvane_rate_limit_from_ruleset(ngx_http_request_t *r, quiven_flow *flow)
{
    try {
        quiven_entry *chosen = nullptr;
        quiven_rate_limit_options best{};
        // Goes through all the selections, because the one with the lowest rate can come last. An
        // entry whose options cannot be read is skipped and does not fail the request.
        for (quiven_entry *e = quiven_rate_limit_sids_first(flow); e != nullptr; e = quiven_rate_limit_sids_next(flow)) {
            quiven_rate_limit_options o{};
            if (quiven_rate_limit_entry_options(flow, e, &o) != 0) continue;
            // rates compare as the unsigned numbers the zone uses; the first wins ties
            if (chosen == nullptr || static_cast<uint32_t>(o.rate) < static_cast<uint32_t>(best.rate)) {
                chosen = e;
                best = o;
            }
        }
        if (chosen == nullptr) return 0;
        // The key goes into the request pool because the apply function keeps the pointer, and the
        // handler reads it after this function has returned.
        auto *key = static_cast<u_char *>(ngx_pnalloc(r->pool, kMaxKeyLen));
        if (key == nullptr) return -1;
        size_t len = quiven_entry_extract_data(chosen, reinterpret_cast<char *>(key), kMaxKeyLen);
        const size_t suffix_len = best.suffix == nullptr ? 0 : std::min<uint64_t>(best.suffix_len, kMaxSuffixLen);
        if (suffix_len != 0) {
            // The suffix is kept whole and the value gives way. A value of 8000 bytes with a
            // suffix of 500 is cut to 8192 - 500 = 7692. The subtraction cannot go below zero, as
            // the suffix is at most 4096 bytes.
            if (len + suffix_len > kMaxKeyLen) {
                ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                              "jorvane: jorvane_rate_limit key(len=%uz) overlapped by suffix(len=%uz)", len, suffix_len);
                len = kMaxKeyLen - suffix_len;
            }
            ngx_memcpy(key + len, best.suffix, suffix_len);
            len += suffix_len;
        }
        // The casts match the unsigned comparison above: a rate of -1 becomes 4294967295, the
        // highest rate, and does not turn into a huge 64-bit number.
        if (ngx_http_jorvane_rate_limit_apply(r, key, len, static_cast<uint32_t>(best.rate), static_cast<uint32_t>(best.burst),
                                              static_cast<uint32_t>(best.delay), best.rsp_status) != 0) {
            ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                           "jorvane: could not apply jorvane_rate_limit config from Custom Ruleset");
            return -1;
        }
        ngx_log_debug0(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                       "jorvane: applied jorvane_rate_limit config from Custom Ruleset");
        return 0;
    } catch (...) {
        return -1;
    }
}

// Each zone is read under its own mutex, so the figures of one zone agree with each other, while
// the sums may mix slightly different moments. The counters live in shared memory and cover the
// requests of all workers.
int ngx_http_jorvane_rate_limit_stats(ngx_http_request_t *r, jorvane_rate_limit_stats_t *out)
{
    auto *mcf = static_cast<rl_main_conf *>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_rate_limit_module));
    if (mcf == nullptr) return -1;
    *out = {};
    // This is the configured total, which can be smaller than the memory in use when the minimum
    // zone size applied. It and the zone count are filled in before the check, so they are set
    // even when -5 is returned.
    out->shm_zone_size = mcf->shm_size;
    out->buckets_count = mcf->zone_count;
    if (mcf->zone_count == 0 || mcf->zones[0] == nullptr) return -5;
    for (ngx_uint_t i = 0; i < mcf->zone_count; i++) {
        auto *zone = static_cast<rl_zone *>(mcf->zones[i]->data);
        // The handle is created with the configuration, before its shared memory is attached;
        // until then there is neither a mutex nor counters to read.
        if (zone->sh == nullptr) continue;
        ngx_shmtx_lock(&zone->shpool->mutex);
        out->entries += zone->sh->stats[ST_ENTRIES];
        out->delayed += zone->sh->stats[ST_DELAYED];
        out->exceeded += zone->sh->stats[ST_EXCEEDED];
        out->expired += zone->sh->stats[ST_EXPIRED];
        out->removed += zone->sh->stats[ST_REMOVED];
        out->no_free_nodes += zone->sh->stats[ST_NO_FREE_NODES];
        ngx_shmtx_unlock(&zone->shpool->mutex);
    }
    return 0;
}
