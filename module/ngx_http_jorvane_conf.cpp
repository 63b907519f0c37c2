// The configuration objects of ngx_http_jorvane_module: creation of the
// main, server and location configurations, what init main conf completes
// (logger, export limits, backend), and the merge by which a location
// inherits from its server and a server from the http level.
#include "ngx_http_jorvane_module.h"

#include <initializer_list>

#include "jorvane_compat.h"
#include "jorvane_context.h"
#include "jorvane_log.h"
#include "jorvane_request.h"
#include "jorvane_upstream.h"

namespace {

constexpr ngx_int_t kDefaultConnectAttempts = 10;
// Values of type ngx_msec_t are milliseconds, so this is 15 seconds; kDefaultStalledWorkerTimeout
// below is a time_t and counts whole seconds.
constexpr ngx_msec_t kDefaultReconnectInterval = 15000;
constexpr ngx_msec_t kDefaultConnectTimeout = 10000;
constexpr ngx_msec_t kExportTimeout = 60000;
constexpr ngx_msec_t kDefaultFileCheckInterval = 60000;
constexpr ngx_int_t kDefaultStatusSplitSlots = 16384;
constexpr size_t kDefaultQueueMemoryLimit = 104857600;  // 100 MiB
// 1 GiB, which applies to a location when neither it nor its parents set a limit.
constexpr size_t kDefaultGeneralRulesetMemoryLimit = 1073741824;
constexpr size_t kDefaultStreamMessageSize = 1048576;
constexpr ngx_int_t kDefaultProcessTimeLimit = 1000;
constexpr time_t kDefaultStalledWorkerTimeout = 5;
constexpr ngx_int_t kDefaultBlockPageCode = NGX_HTTP_FORBIDDEN;
// Upper bound that application_literal accepts: the largest signed 32-bit integer.
constexpr ngx_uint_t kMaxApplication = 2147483647;

const ngx_str_t kDefaultCachePath = ngx_string("/opt/jorvane/var/lib/nginx/jorvane/");
const ngx_str_t kDefaultQuivendbPath = ngx_string("/opt/jorvane/etc/jorvane/quiven.db");
const ngx_str_t kDefaultCustomRulesetPath = ngx_string("/opt/jorvane/etc/jorvane/custom_ruleset");
const ngx_str_t kModeOff = ngx_string("off");
const ngx_str_t kOverrideOn = ngx_string("on");

struct named_value {
    ngx_str_t name;
    ngx_uint_t value;
};

// The literal modes only. A mode given as an nginx variable has no entry here; the location merge
// recognises it by its "$" before it consults this table.
const named_value kModes[] = {
    {ngx_string("off"), JORVANE_MODE_OFF},
    {ngx_string("monitoring"), JORVANE_MODE_MONITORING},
    {ngx_string("safe_blocking"), JORVANE_MODE_SAFE_BLOCKING},
    {ngx_string("block"), JORVANE_MODE_BLOCK},
    {ngx_string("aggressive"), JORVANE_MODE_AGGRESSIVE},
};

const named_value kOverrides[] = {
    {ngx_string("off"), JORVANE_OVERRIDE_OFF},
    {ngx_string("strict"), JORVANE_OVERRIDE_STRICT},
    {ngx_string("on"), JORVANE_OVERRIDE_ON},
};

// The value of text among names, compared without regard to case on the
// exact length; false when it is none of them.
template <size_t N>
bool lookup_name(const named_value (&names)[N], const ngx_str_t &text, ngx_uint_t *value)
{
    for (const named_value &n : names) {
        // Comparing lengths first rejects prefixes, so "blocking" (8) does not match "block" (5),
        // and it keeps the comparison inside text, which need not be zero-terminated. On a miss
        // *value is left untouched.
        if (n.name.len == text.len && ngx_strncasecmp(n.name.data, text.data, text.len) == 0) {
            *value = n.value;
            return true;
        }
    }
    return false;
}

// Logs the text with the configuration file position and returns NGX_CONF_ERROR, which tells nginx
// that the message is already out. Functions that return a plain string instead leave the printing
// to nginx.
char *conf_error(ngx_conf_t *cf, const char *text)
{
    ngx_conf_log_error(NGX_LOG_CRIT, cf, 0, "%s", text);
    return static_cast<char *>(NGX_CONF_ERROR);
}

// Inherits a string on the data pointer, not the length. An explicitly configured empty string
// therefore counts as set: it blocks both the parent's value and the default, and is itself
// inherited further down.
void merge_str(ngx_str_t *conf, const ngx_str_t &prev, const ngx_str_t &dflt)
{
    if (conf->data != nullptr) return;
    *conf = prev.data != nullptr ? prev : dflt;
}

// Takes the parent's struct as a whole, so whatever it holds beside value stays consistent with
// it. Only when neither level set anything does the default go into value, leaving the other
// fields as they were.
void merge_flag_var(jorvane_flag_var_t *conf, const jorvane_flag_var_t &prev, ngx_int_t dflt)
{
    if (conf->value != NGX_CONF_UNSET) return;
    if (prev.value != NGX_CONF_UNSET) {
        *conf = prev;
    } else {
        conf->value = dflt;
    }
}

// Parses an application or partner-client text into value; literal is the
// check of a value that is not a variable.
template <typename Literal>
bool parse_id_value(jorvane_id_value_t *v, Literal literal)
{
    // Set first so that kind never keeps an older result: an empty text succeeds as "none", and a
    // rejected literal leaves "none" behind as well.
    v->kind = JORVANE_VALUE_NONE;
    if (v->text.len == 0) return true;
    // A lone "$" has no variable name, so it goes on to the literal check. For "$app" the hash is
    // taken over "app", without the dollar sign.
    if (v->text.data[0] == '$' && v->text.len > 1) {
        v->kind = JORVANE_VALUE_VARIABLE;
        v->var_hash = ngx_hash_key(v->text.data + 1, v->text.len - 1);
        return true;
    }
    // The callback both checks the text and stores the parsed form in v, so kind becomes LITERAL
    // only once that data is in place.
    if (!literal(v)) return false;
    v->kind = JORVANE_VALUE_LITERAL;
    return true;
}

bool application_literal(jorvane_id_value_t *v)
{
    ngx_int_t n = ngx_atoi(v->text.data, v->text.len);
    // Accepts 1 to 2147483647. ngx_atoi reports empty, non-numeric and overflowing text as
    // NGX_ERROR; "0" fails the lower bound. The sign is checked before the cast, so a negative
    // number never turns into a huge unsigned one.
    if (n == NGX_ERROR || n < 1 || static_cast<ngx_uint_t>(n) > kMaxApplication) return false;
    v->number = static_cast<ngx_uint_t>(n);
    return true;
}

bool partner_literal(jorvane_id_value_t *v)
{
    if (!jorvane_uuid_valid(&v->text)) return false;
    ngx_memcpy(v->uuid, v->text.data, JORVANE_UUID_LEN);
    return true;
}

// Unlike lookup_name this comparison is case-sensitive: "Env" and "env" are two different tags. A
// tag counts as present even if its value is empty.
bool has_tag(const ngx_array_t *tags, const ngx_str_t &name)
{
    const auto *t = static_cast<const jorvane_tag_t *>(tags->elts);
    for (ngx_uint_t i = 0; i < tags->nelts; i++) {
        if (t[i].name.len == name.len && ngx_strncmp(t[i].name.data, name.data, name.len) == 0)
            return true;
    }
    return false;
}

// Includes every jorvane_srv_include file at this point of the server
// block, as an "include" directive standing here would.
char *include_server_files(ngx_conf_t *cf, ngx_array_t *files)
{
    // This runs while nginx is still handling the directive that opened the location, and that
    // handler reads its own words from cf->args afterwards. Parsing an included file overwrites
    // the array cf->args points to, so a separate array is lent to the parser and the original
    // pointer is put back.
    ngx_array_t *saved = cf->args;
    ngx_array_t *args = ngx_array_create(cf->temp_pool, 2, sizeof(ngx_str_t));
    if (args == nullptr) {
        ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: could not create args array");
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    auto *file = static_cast<ngx_str_t *>(files->elts);
    char *rc = NGX_CONF_OK;
    for (ngx_uint_t i = 0; i < files->nelts && rc == NGX_CONF_OK; i++) {
        // The parser leaves the words of the last file's directives in this array, so it is
        // emptied and refilled before each file. The element pointer is fetched anew because the
        // array may have been reallocated as it grew.
        args->nelts = 0;
        auto *a = static_cast<ngx_str_t *>(ngx_array_push_n(args, 2));
        if (a == nullptr) {
            ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: could not push arg");
            rc = static_cast<char *>(NGX_CONF_ERROR);
            break;
        }
        ngx_str_set(&a[0], "include");
        a[1] = file[i];
        cf->args = args;
        // ngx_conf_include takes the file name from the second element of cf->args, which is why
        // the two words are laid out like a real directive. The first file that fails ends the
        // loop, and its result is returned.
        rc = ngx_conf_include(cf, nullptr, nullptr);
        cf->args = saved;
        if (rc == NGX_CONF_OK) {
            ngx_log_error(NGX_LOG_INFO, cf->log, 0, "jorvane: included %V", &file[i]);
        } else {
            ngx_log_error(NGX_LOG_CRIT, cf->log, 0, "jorvane: could not include %V", &file[i]);
        }
    }
    // Also covers the way out through break, so the caller gets its own argument array back on
    // every path past the allocation above.
    cf->args = saved;
    return rc;
}

// The cache path made absolute against the prefix without a trailing "/",
// and the shared-copy directory below it; both zero-terminated, both empty
// without a cache path.
ngx_int_t set_cache_dirs(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    // Works on a copy, so mcf->cache_path keeps the text as configured. The loop stops at length
    // 1, which leaves a bare "/" intact.
    ngx_str_t full = mcf->cache_path;
    while (full.len > 1 && full.data[full.len - 1] == '/') full.len--;
    // With an empty path cache_full and shm_dir keep the zeroes from ngx_pcalloc, and init main
    // conf skips the directory cleaning on that zero length.
    if (full.len == 0) return NGX_OK;
    if (ngx_conf_full_name(cf->cycle, &full, 0) != NGX_OK) return NGX_ERROR;
    static const char kShm[] = "/shm";
    // One block holds both strings. For "/a" that is "/a" plus terminator (3 bytes) and "/a/shm"
    // plus terminator (7 bytes), together 10 = 2 * 2 + 5 + 1, where sizeof(kShm) is 5 because it
    // counts its own terminator.
    u_char *p = static_cast<u_char *>(ngx_pnalloc(cf->pool, 2 * full.len + sizeof(kShm) + 1));
    if (p == nullptr) return NGX_ERROR;
    mcf->cache_full.data = p;
    mcf->cache_full.len = full.len;
    p = ngx_cpymem(p, full.data, full.len);
    *p++ = '\0';
    mcf->shm_dir.data = p;
    // The terminator counted by sizeof is taken off again: the default cache path gives
    // "/opt/jorvane/var/lib/nginx/jorvane/shm", four characters longer than cache_full.
    mcf->shm_dir.len = full.len + sizeof(kShm) - 1;
    p = ngx_cpymem(p, full.data, full.len);
    // Copies sizeof(kShm) bytes, so the terminator of shm_dir comes with the suffix.
    ngx_memcpy(p, kShm, sizeof(kShm));
    return NGX_OK;
}

}  // namespace

bool jorvane_uuid_valid(const ngx_str_t *text)
{
    if (text->len < JORVANE_UUID_LEN) return false;
    for (size_t i = 0; i < JORVANE_UUID_LEN; i++) {
        // Dashes belong at these four offsets and hex digits of either case everywhere else, which
        // gives groups of 8, 4, 4 and 4 characters before the last one.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Unsigned on purpose: isxdigit is undefined for negative values, which a plain char could
        // yield for bytes above 127.
        const u_char c = text->data[i];
        if (dash ? c != '-' : !isxdigit(c)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Main configuration

extern "C" void ngx_http_jorvane_main_conf_cleanup(void *data)
{
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(data);
    // Contexts go first, because freeing them still needs a logger. If configuration failed before
    // init main conf created master_log, the current logger stands in. Pool cleanups run before
    // the pool's memory is released, so mcf and its arrays are still readable here.
    jorvane_contexts_free(mcf->contexts, mcf->master_log != nullptr ? mcf->master_log
                                                                    : jorvane_log_current());
    if (mcf->master_log != nullptr) {
        jlog_unref(mcf->master_log);
        mcf->master_log = nullptr;
    }
}

void *ngx_http_jorvane_create_main_conf(ngx_conf_t *cf)
{
    // Returning null makes nginx abandon the configuration. The check is made on the process's
    // first cycle only, not again on a reload.
    if (jorvane_process.first_cycle && jorvane_check_executable() != 0) return nullptr;

    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_main_conf_t)));
    if (mcf == nullptr) return nullptr;

    // Fields that a directive may fill start as "unset", so that init main conf can tell a
    // configured 0 from no setting. The three export timeouts and the buffer size get their final
    // values right here and have no default step later.
    mcf->export_counters = jorvane_upstream_counters;
    mcf->connect_attempts = NGX_CONF_UNSET;
    mcf->reconnect_interval = NGX_CONF_UNSET_MSEC;
    mcf->connect_timeout = NGX_CONF_UNSET_MSEC;
    mcf->send_timeout = kExportTimeout;
    mcf->read_timeout = kExportTimeout;
    mcf->idle_timeout = kExportTimeout;
    mcf->buffer_size = ngx_pagesize;
    mcf->queue_limit = NGX_CONF_UNSET_SIZE;
    mcf->queue_memory_limit = NGX_CONF_UNSET_SIZE;
    mcf->file_check_interval = NGX_CONF_UNSET_MSEC;
    mcf->status_split_slots = NGX_CONF_UNSET;
    mcf->store_ssl = 0;
    mcf->store_insecure = NGX_CONF_UNSET;
    mcf->store_skip_host_check = NGX_CONF_UNSET;
    mcf->srv_includes = static_cast<ngx_array_t *>(NGX_CONF_UNSET_PTR);

    mcf->partner_labels = ngx_array_create(cf->pool, 1, sizeof(jorvane_partner_label_t));
    mcf->status_groups = ngx_array_create(cf->pool, 1, sizeof(jorvane_status_group_t));
    mcf->block_page_dirs = ngx_array_create(cf->pool, 4, sizeof(ngx_str_t));
    mcf->contexts = ngx_array_create(cf->pool, 2, sizeof(jorvane_context_t *));
    mcf->pages = ngx_array_create(cf->pool, 4, sizeof(jorvane_stored_page_t));
    if (mcf->pages == nullptr || mcf->partner_labels == nullptr || mcf->status_groups == nullptr ||
        mcf->block_page_dirs == nullptr || mcf->contexts == nullptr)
        return nullptr;

    // Registered after the arrays exist, since the handler passes mcf->contexts on. From here on a
    // failed or replaced configuration releases its contexts and its logger reference together
    // with the pool.
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) return nullptr;
    cln->handler = ngx_http_jorvane_main_conf_cleanup;
    cln->data = mcf;
    return mcf;
}

// nginx calls this once the http block has been read and before the server and location merges, so
// the logger, backend and cache directories are ready when the merges set up contexts. A plain
// string returned from here is printed by nginx after the name of the http directive.
char *ngx_http_jorvane_init_main_conf(ngx_conf_t *cf, void *conf)
{
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(conf);

    // The flag records that the mask came from the configuration; otherwise it is derived from the
    // level of the current log.
    if (mcf->log_mask_master.len != 0) {
        mcf->flags |= JORVANE_MCF_MASTER_MASK_GIVEN;
    } else {
        jorvane_log_mask_default(&mcf->log_mask_master, cf->log->log_level);
    }
    mcf->master_log = jorvane_log_create(&mcf->log_mask_master, cf->log);
    if (mcf->master_log == nullptr) return const_cast<char *>("cannot create quiven logger");

    // Export queue limits (0: no limit).  At least one always applies.
    if (mcf->queue_limit == 0 || mcf->queue_limit == NGX_CONF_UNSET_SIZE) {
        mcf->queue_limit = 0;
        // With no usable entry limit the memory limit cannot be switched off: unset and an
        // explicit 0 both become 104857600.
        if (mcf->queue_memory_limit == 0 || mcf->queue_memory_limit == NGX_CONF_UNSET_SIZE)
            mcf->queue_memory_limit = kDefaultQueueMemoryLimit;
    } else if (mcf->queue_memory_limit == NGX_CONF_UNSET_SIZE) {
        // An entry limit is enough by itself. A queue limit of 5000 with no memory limit gives
        // 5000 entries and 0, meaning unlimited memory.
        mcf->queue_memory_limit = 0;
    }

    // Export backend and the upstream the channel uses.
    const bool store = mcf->store_upstream != nullptr;
    const bool api = mcf->api_upstream != nullptr;
    // The backend is inferred only if none was chosen: an api upstream alone selects the api, and
    // a store upstream or nothing at all selects the store. With both upstreams given the choice
    // is ambiguous, whereas an explicit backend simply picks its own.
    if (mcf->backend == JORVANE_BACKEND_UNSET) {
        if (store && api) return const_cast<char *>("ambiguous jorvane upstream backend");
        mcf->backend = api ? JORVANE_BACKEND_API : JORVANE_BACKEND_STORE;
    }
    switch (mcf->backend) {
    case JORVANE_BACKEND_STORE:
        mcf->upstream = store ? mcf->store_upstream : mcf->store_upstream_default;
        break;
    case JORVANE_BACKEND_API:
        mcf->upstream = api ? mcf->api_upstream : mcf->api_upstream_default;
        // A missing api upstream is fatal only if mode_seen is set; otherwise the upstream stays
        // null and loading goes on. The store case accepts a null upstream without this check.
        if (mcf->upstream == nullptr && mcf->mode_seen) return const_cast<char *>("unconfigured api jorvane upstream");
        break;
    default:
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    if (jorvane_upstream_ssl_init(cf, mcf) != NGX_OK) return static_cast<char *>(NGX_CONF_ERROR);

    ngx_conf_init_value(mcf->connect_attempts, kDefaultConnectAttempts);
    ngx_conf_init_msec_value(mcf->reconnect_interval, kDefaultReconnectInterval);
    ngx_conf_init_msec_value(mcf->connect_timeout, kDefaultConnectTimeout);
    ngx_conf_init_msec_value(mcf->file_check_interval, kDefaultFileCheckInterval);
    ngx_conf_init_value(mcf->status_split_slots, kDefaultStatusSplitSlots);
    // Only a path that was never given gets the default; an explicitly empty one stays empty and
    // leads to no cache directories.
    if (mcf->cache_path.data == nullptr) mcf->cache_path = kDefaultCachePath;
    if (set_cache_dirs(cf, mcf) != NGX_OK) return static_cast<char *>(NGX_CONF_ERROR);
    // Has to follow set_cache_dirs, which fills shm_dir. Later cycles leave the directory alone.
    if (jorvane_process.first_cycle && mcf->shm_dir.len != 0)
        jorvane_clean_shm_dir(cf->log, &mcf->shm_dir);
    return NGX_CONF_OK;
}

// ---------------------------------------------------------------------------
// Server configuration

void *ngx_http_jorvane_create_srv_conf(ngx_conf_t *cf)
{
    auto *scf = static_cast<ngx_http_jorvane_srv_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_srv_conf_t)));
    if (scf == nullptr) return nullptr;
    // The zeroed included flag matters too: it starts at 0 for each server, so each one pulls in
    // the jorvane_srv_include files for itself.
    scf->fingerprint = NGX_CONF_UNSET;
    return scf;
}

char *ngx_http_jorvane_merge_srv_conf(ngx_conf_t *cf, void *parent, void *child)
{
    auto *prev = static_cast<ngx_http_jorvane_srv_conf_t *>(parent);
    auto *conf = static_cast<ngx_http_jorvane_srv_conf_t *>(child);
    ngx_conf_merge_value(conf->fingerprint, prev->fingerprint, 0);
    return NGX_CONF_OK;
}

// ---------------------------------------------------------------------------
// Location configuration

void *ngx_http_jorvane_create_loc_conf(ngx_conf_t *cf)
{
    // Zeroed memory is the "unset" state of the remaining fields: strings have a null data
    // pointer, force_mask has no bits, and parent stays null until the location merge sets it.
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_jorvane_loc_conf_t)));
    if (lcf == nullptr) return nullptr;

    lcf->mode = NGX_CONF_UNSET_UINT;
    lcf->override = NGX_CONF_UNSET_UINT;
    // Both fields need the marker in each slot, because 0 would otherwise look like a configured
    // value when the block pages are merged.
    for (jorvane_block_page_t &bp : lcf->block_pages) {
        bp.response_code = NGX_CONF_UNSET;
        bp.is_file = NGX_CONF_UNSET;
    }
    lcf->double_decode = NGX_CONF_UNSET;
    lcf->attacks_version = NGX_CONF_UNSET;
    lcf->process_time_limit = NGX_CONF_UNSET;
    lcf->time_limit_block = NGX_CONF_UNSET_UINT;
    lcf->timeslice = NGX_CONF_UNSET_MSEC;
    for (jorvane_flag_var_t *fv : {&lcf->parse_response, &lcf->unpack_response, &lcf->parse_websocket})
        fv->value = NGX_CONF_UNSET;
    lcf->parse_html_response = NGX_CONF_UNSET;
    lcf->fallback = NGX_CONF_UNSET;
    lcf->status = NGX_CONF_UNSET;
    lcf->status_format = NGX_CONF_UNSET_UINT;
    lcf->parsers_disabled = static_cast<ngx_array_t *>(NGX_CONF_UNSET_PTR);
    lcf->general_ruleset_memory_limit = NGX_CONF_UNSET_SIZE;
    lcf->request_memory_limit = NGX_CONF_UNSET_SIZE;
    lcf->request_chunk_size = NGX_CONF_UNSET_SIZE;
    lcf->stalled_worker_timeout = NGX_CONF_UNSET;
    lcf->enable_specx = NGX_CONF_UNSET;
    lcf->enable_libvexa = NGX_CONF_UNSET;
    lcf->handle_kessrin_headers = NGX_CONF_UNSET;
    lcf->additional_flow_stats = NGX_CONF_UNSET;
    lcf->memlimit_debug = NGX_CONF_UNSET;
    lcf->http_v2_stream_max_len = NGX_CONF_UNSET_SIZE;
    lcf->max_request_headers_size = NGX_CONF_UNSET_SIZE;
    lcf->max_request_body_size = NGX_CONF_UNSET_SIZE;
    lcf->max_request_stream_size = NGX_CONF_UNSET_SIZE;
    lcf->max_request_stream_message_size = NGX_CONF_UNSET_SIZE;
    lcf->status_group = NGX_CONF_UNSET_UINT;
    lcf->config_revision = NGX_CONF_UNSET;
    lcf->export_streams = NGX_CONF_UNSET;
    lcf->tags = ngx_array_create(cf->pool, 1, sizeof(jorvane_tag_t));
    if (lcf->tags == nullptr) return nullptr;

    // A block directly inside a server block: the server's first location
    // brings in the jorvane_srv_include files.
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_module));
    // cmd_type is SRV_CONF while a directive standing directly in a server block is processed. It
    // must be tested first: at the http level nginx calls this function before cf->ctx points to
    // the http configuration, so mcf may not be dereferenced there.
    if (cf->cmd_type == NGX_HTTP_SRV_CONF && mcf->srv_includes != NGX_CONF_UNSET_PTR &&
        mcf->srv_includes != nullptr) {
        auto *scf = static_cast<ngx_http_jorvane_srv_conf_t *>(
            ngx_http_conf_get_module_srv_conf(cf, ngx_http_jorvane_module));
        if (!scf->included) {
            // Set before the files are read, because a location inside an included file calls this
            // function again for the same server; without the flag the include would recurse.
            scf->included = 1;
            if (include_server_files(cf, mcf->srv_includes) != NGX_CONF_OK) return nullptr;
        }
    }
    return lcf;
}

// Called for a server against http, then for a location against its already merged server or
// enclosing location. The http level is never a child, so prev can still hold unset values and
// each step needs a default of its own. A failing step ends the loading of the configuration.
char *ngx_http_jorvane_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    auto *prev = static_cast<ngx_http_jorvane_loc_conf_t *>(parent);
    auto *conf = static_cast<ngx_http_jorvane_loc_conf_t *>(child);
    conf->parent = prev;

    // 1. status page (its handler is installed with the status page)
    if (conf->status == NGX_CONF_UNSET) {
        // The format travels with the status setting: a location that sets status itself does not
        // take the parent's format but falls back to JSON below.
        conf->status = prev->status == NGX_CONF_UNSET ? 0 : prev->status;
        conf->status_format = prev->status_format;
    }
    ngx_conf_init_uint_value(conf->status_format, JORVANE_STATUS_JSON);

    // 2. mode
    merge_str(&conf->mode_text, prev->mode_text, kModeOff);
    // The text is inherited rather than the number, and each level resolves it again. A lone "$"
    // is no variable and fails in the lookup.
    if (conf->mode_text.len > 1 && conf->mode_text.data[0] == '$') {
        conf->mode = JORVANE_MODE_VARIABLE;
    } else if (!lookup_name(kModes, conf->mode_text, &conf->mode)) {
        return conf_error(cf, "invalid value of \"jorvane_mode\"; must be 'off', 'monitoring', "
                              "'block', 'aggressive' or nginx variable only.");
    }

    // 3. forced response facts
    for (ngx_uint_t t = 0; t < JORVANE_FORCE_TYPES; t++) {
        // Bit t says that force[t] holds a value. With 0b01 here and 0b11 in the parent, only
        // entry 1 is copied and the mask becomes 0b11; the entry set here wins.
        if (!(conf->force_mask & (1u << t)) && (prev->force_mask & (1u << t))) {
            conf->force[t] = prev->force[t];
            conf->force_mask |= 1u << t;
        }
    }

    // 4. mode override
    merge_str(&conf->override_text, prev->override_text, kOverrideOn);
    if (!lookup_name(kOverrides, conf->override_text, &conf->override))
        return conf_error(cf, "invalid value of \"jorvane_mode_override\"; must be 'off', "
                              "'strict' or 'on'");

    // 5. valued tags of the parent that the location lacks
    const auto *ptag = static_cast<const jorvane_tag_t *>(prev->tags->elts);
    for (ngx_uint_t i = 0; i < prev->tags->nelts; i++) {
        // Parent tags without a value are not passed on, and a tag of the same name here blocks
        // the parent's even if its own value is empty. Since the growing array is searched, a name
        // that the parent lists twice is copied once.
        if (ptag[i].value.len == 0 || has_tag(conf->tags, ptag[i].name)) continue;
        auto *t = static_cast<jorvane_tag_t *>(ngx_array_push(conf->tags));
        if (t == nullptr) return static_cast<char *>(NGX_CONF_ERROR);
        *t = ptag[i];
        // Kept in step with the push, as inherited tags always have a value.
        conf->valued_tags++;
    }

    // 6. parser switches: applied where a list is set, and at the first
    // level below http
    if (conf->parsers_disabled != NGX_CONF_UNSET_PTR) {
        conf->parsers_disable_apply = 1;
    } else {
        conf->parsers_disabled = prev->parsers_disabled;
        // Only the http level has a null parent, so this is 1 for a server and 0 for a location
        // that merely inherits. When no level gave a list, parsers_disabled is still
        // NGX_CONF_UNSET_PTR here.
        conf->parsers_disable_apply = prev->parent == nullptr;
    }

    // 7. plain values
    merge_str(&conf->quivendb_path, prev->quivendb_path, kDefaultQuivendbPath);
    merge_str(&conf->custom_ruleset_path, prev->custom_ruleset_path, kDefaultCustomRulesetPath);
    ngx_conf_merge_value(conf->double_decode, prev->double_decode, 0);
    ngx_conf_merge_value(conf->attacks_version, prev->attacks_version, 1);
    ngx_conf_merge_value(conf->process_time_limit, prev->process_time_limit, kDefaultProcessTimeLimit);
    ngx_conf_merge_uint_value(conf->time_limit_block, prev->time_limit_block, JORVANE_TLB_ATTACK);
    ngx_conf_merge_msec_value(conf->timeslice, prev->timeslice, 0);
    merge_flag_var(&conf->parse_response, prev->parse_response, JORVANE_FLAGVAR_ON);
    merge_flag_var(&conf->unpack_response, prev->unpack_response, JORVANE_FLAGVAR_ON);
    merge_flag_var(&conf->parse_websocket, prev->parse_websocket, JORVANE_FLAGVAR_OFF);
    ngx_conf_merge_value(conf->parse_html_response, prev->parse_html_response, 1);
    ngx_conf_merge_value(conf->fallback, prev->fallback, 1);
    // Must precede the merge below, which would hide whether the limit was set at this very level
    // or came from the parent or the default.
    conf->memory_limit_set = conf->general_ruleset_memory_limit != NGX_CONF_UNSET_SIZE;
    ngx_conf_merge_size_value(conf->general_ruleset_memory_limit, prev->general_ruleset_memory_limit,
                              kDefaultGeneralRulesetMemoryLimit);
    ngx_conf_merge_size_value(conf->request_memory_limit, prev->request_memory_limit, 0);
    // Has no default: if no level sets it, the field keeps NGX_CONF_UNSET_SIZE. The same goes for
    // the four size limits merged in the loop further down.
    if (conf->request_chunk_size == NGX_CONF_UNSET_SIZE)
        conf->request_chunk_size = prev->request_chunk_size;
    ngx_conf_merge_sec_value(conf->stalled_worker_timeout, prev->stalled_worker_timeout,
                             kDefaultStalledWorkerTimeout);
    ngx_conf_merge_value(conf->enable_specx, prev->enable_specx, 1);
    ngx_conf_merge_value(conf->enable_libvexa, prev->enable_libvexa, 1);
    ngx_conf_merge_value(conf->handle_kessrin_headers, prev->handle_kessrin_headers, 0);
    ngx_conf_merge_value(conf->additional_flow_stats, prev->additional_flow_stats, 0);
    ngx_conf_merge_value(conf->memlimit_debug, prev->memlimit_debug, 1);
    for (auto field : {&ngx_http_jorvane_loc_conf_t::http_v2_stream_max_len,
                       &ngx_http_jorvane_loc_conf_t::max_request_headers_size,
                       &ngx_http_jorvane_loc_conf_t::max_request_body_size,
                       &ngx_http_jorvane_loc_conf_t::max_request_stream_size}) {
        if (conf->*field == NGX_CONF_UNSET_SIZE) conf->*field = prev->*field;
    }
    ngx_conf_merge_size_value(conf->max_request_stream_message_size,
                              prev->max_request_stream_message_size, kDefaultStreamMessageSize);

    // 8, 9. application and partner client
    if (conf->application.text.data == nullptr) conf->application.text = prev->application.text;
    // Parsed again at each level from the text that won, so kind and the number, uuid or variable
    // hash always match this location's own text.
    if (!parse_id_value(&conf->application, application_literal))
        return conf_error(cf, "invalid value of \"jorvane_application\"");
    if (conf->partner_client.text.data == nullptr)
        conf->partner_client.text = prev->partner_client.text;
    if (!parse_id_value(&conf->partner_client, partner_literal))
        return conf_error(cf, "invalid value of \"jorvane_partner_client_uuid\"");

    // 10. status group, revision, token groups, stream export
    if (conf->status_group == NGX_CONF_UNSET_UINT) {
        // Number and name are inherited together, so the name always belongs to the group chosen.
        conf->status_group = prev->status_group == NGX_CONF_UNSET_UINT ? 0 : prev->status_group;
        conf->status_group_name = prev->status_group_name;
    }
    ngx_conf_merge_value(conf->config_revision, prev->config_revision, 0);
    // Bits only accumulate on the way down: a location can disable more token groups than its
    // parent but cannot enable one again.
    conf->token_group_disable |= prev->token_group_disable;
    ngx_conf_merge_value(conf->export_streams, prev->export_streams, 0);

    // 11. rule files of an enabled location
    if (conf->mode != JORVANE_MODE_OFF) {
        // Both paths have non-empty defaults, so these errors arise only when a path was
        // explicitly set to an empty string. A mode taken from a variable counts as enabled, since
        // the request decides it.
        if (conf->quivendb_path.len == 0)
            return conf_error(cf, "jorvane enabled but neither \"jorvane_quivendb_path\" nor "
                                  "\"jorvane_global_trainingset_path\" exists");
        if (conf->custom_ruleset_path.len == 0)
            return conf_error(cf, "jorvane enabled but neither \"jorvane_custom_ruleset_path\" "
                                  "nor \"jorvane_local_trainingset_path\" exists");
    }

    // 12. block pages
    for (ngx_uint_t s = 0; s < JORVANE_BLOCK_SLOTS; s++) {
        if (ngx_http_jorvane_block_page_merge(cf, &prev->block_pages[s], &conf->block_pages[s]) != NGX_CONF_OK)
            return static_cast<char *>(NGX_CONF_ERROR);
    }

    // 13: a status location serves the page (the zone is added once the
    // whole configuration is read, when the slot count is known).
    if (conf->status == 1) {
        // During a merge nginx points the context at the level being merged, so this is the core
        // configuration of the same location. As status is inherited, nested locations get the
        // handler too unless they set status otherwise.
        auto *clcf = jorvane_conf_cast<ngx_http_core_loc_conf_t>(
            ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module));
        clcf->handler = ngx_http_jorvane_status_handler;
    }
    // 14: the analysis context and handle of an enabled location.
    if (conf->mode != JORVANE_MODE_OFF) return jorvane_context_setup(cf, conf);
    return NGX_CONF_OK;
}
