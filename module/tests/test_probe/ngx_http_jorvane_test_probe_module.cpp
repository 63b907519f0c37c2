// Test-only nginx module, loaded beside ngx_http_jorvane_module by the
// end-to-end tests:
//   jorvane_log_probe [MASK];  (http) in every worker, makes a logger
//       through the logging bridge, as the main module does for its
//       workers, and writes one library message of each severity through
//       it (no MASK: the default mask of the error log's level);
//   $jorvane_test_loc_conf, $jorvane_test_main_conf: the main module's
//       merged location and main configuration of the request as
//       "key=value" words, so that tests read what the directives and the
//       merge made of a configuration through nginx itself;
//   $jorvane_test_modules: the names of the cycle's modules in nginx's
//       order, space separated;
//   $jorvane_test_handle: the process's instance summary and the state of
//       the location's analysis handle;
//   $jorvane_test_ctx: what the request context recorded (kessrin header
//       values, whether a flow exists), "none" without a context;
//   $jorvane_test_stall: sets the serving worker's stall mark $arg_stall
//       seconds back (as if it had entered the analysis library then) and
//       gives "pid=N slot=I", or "none" without a slot;
//   $jorvane_test_export: the serving process's export channel: queued
//       messages and bytes, connections, sent, lost, export errors, as
//       "key=value" words ("none" when the main module has no channel
//       counters to give).

#include <string>

#include "jorvane_context.h"
#include "jorvane_log.h"
#include "jorvane_request.h"
#include "jorvane_slots_core.h"
#include "ngx_http_jorvane_module.h"
#include "quiven_rules.h"

namespace {

// Gives tests a view into a running nginx through one directive and a set of variables. The
// directive's settings are stored here while the configuration is read, and each starting worker
// uses them to write its probe messages. The variables are registered before the http block is
// parsed; when one is evaluated, its handler passes a fill function to set_variable(), which finds
// the main module's context index, collects the text in a dump and copies it into the request's
// pool. The handlers only read the main module's state, except for the stall variable, which
// writes to the shared worker table.
struct probe_conf {
    ngx_flag_t enabled;
    ngx_str_t mask;
};

}  // namespace

extern "C" {
// nginx's module list is C code and refers to this symbol by its plain name, so it needs C
// linkage.
extern ngx_module_t ngx_http_jorvane_test_probe_module;
static ngx_int_t ngx_http_jorvane_test_probe_preconfiguration(ngx_conf_t *cf);
static void *ngx_http_jorvane_test_probe_create_main_conf(ngx_conf_t *cf);
static char *ngx_http_jorvane_log_probe(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_jorvane_test_probe_init_process(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_jorvane_test_loc_conf_variable(ngx_http_request_t *r,
                                                         ngx_http_variable_value_t *v,
                                                         uintptr_t data);
static ngx_int_t ngx_http_jorvane_test_main_conf_variable(ngx_http_request_t *r,
                                                          ngx_http_variable_value_t *v,
                                                          uintptr_t data);
static ngx_int_t ngx_http_jorvane_test_modules_variable(ngx_http_request_t *r,
                                                        ngx_http_variable_value_t *v,
                                                        uintptr_t data);
static ngx_int_t ngx_http_jorvane_test_handle_variable(ngx_http_request_t *r,
                                                       ngx_http_variable_value_t *v,
                                                       uintptr_t data);
static ngx_int_t ngx_http_jorvane_test_ctx_variable(ngx_http_request_t *r,
                                                    ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_jorvane_test_stall_variable(ngx_http_request_t *r,
                                                      ngx_http_variable_value_t *v, uintptr_t data);
static ngx_int_t ngx_http_jorvane_test_export_variable(ngx_http_request_t *r,
                                                       ngx_http_variable_value_t *v, uintptr_t data);
}

// The mask argument is optional, and NGX_HTTP_MAIN_CONF_OFFSET makes nginx pass this module's main
// configuration as conf.
static ngx_command_t ngx_http_jorvane_test_probe_commands[] = {
    {ngx_string("jorvane_log_probe"), NGX_HTTP_MAIN_CONF | NGX_CONF_NOARGS | NGX_CONF_TAKE1,
     ngx_http_jorvane_log_probe, NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    ngx_null_command,
};

// There is no init or merge step, so the zeroed structure from the create function holds the
// defaults: probe off, mask empty.
static ngx_http_module_t ngx_http_jorvane_test_probe_module_ctx = {
    ngx_http_jorvane_test_probe_preconfiguration, nullptr,
    ngx_http_jorvane_test_probe_create_main_conf, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ngx_module_t ngx_http_jorvane_test_probe_module = {
    NGX_MODULE_V1,
    &ngx_http_jorvane_test_probe_module_ctx, ngx_http_jorvane_test_probe_commands, NGX_HTTP_MODULE,
    nullptr, nullptr, ngx_http_jorvane_test_probe_init_process, nullptr, nullptr, nullptr, nullptr,
    NGX_MODULE_V1_PADDING,
};

// Marked as not cacheable, because a value such as the export counters may change between two uses
// in one request. The entry with an empty name ends the table.
static ngx_http_variable_t ngx_http_jorvane_test_probe_vars[] = {
    {ngx_string("jorvane_test_loc_conf"), nullptr, ngx_http_jorvane_test_loc_conf_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("jorvane_test_main_conf"), nullptr, ngx_http_jorvane_test_main_conf_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("jorvane_test_modules"), nullptr, ngx_http_jorvane_test_modules_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("jorvane_test_handle"), nullptr, ngx_http_jorvane_test_handle_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("jorvane_test_ctx"), nullptr, ngx_http_jorvane_test_ctx_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("jorvane_test_stall"), nullptr, ngx_http_jorvane_test_stall_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("jorvane_test_export"), nullptr, ngx_http_jorvane_test_export_variable, 0,
     NGX_HTTP_VAR_NOCACHEABLE, 0},
    ngx_http_null_variable,
};

// Runs before the directives of the http block are read, so the configuration can use the
// variables anywhere in it.
static ngx_int_t ngx_http_jorvane_test_probe_preconfiguration(ngx_conf_t *cf)
{
    for (ngx_http_variable_t *v = ngx_http_jorvane_test_probe_vars; v->name.len; v++) {
        ngx_http_variable_t *var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == nullptr) return NGX_ERROR;
        // The handler is set on the variable nginx returns, not on the table entry. The data value
        // is not carried over; it is 0 throughout the table, and the handlers do not use it.
        var->get_handler = v->get_handler;
    }
    return NGX_OK;
}

static void *ngx_http_jorvane_test_probe_create_main_conf(ngx_conf_t *cf)
{
    // The zero fill matters: enabled and mask.len are read in each worker even when the directive
    // was never given. A null result makes nginx reject the configuration.
    return ngx_pcalloc(cf->pool, sizeof(probe_conf));
}

static char *ngx_http_jorvane_log_probe(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *pc = static_cast<probe_conf *>(conf);
    pc->enabled = 1;
    // Element 0 is the directive's own name, so the mask is element 1. Only the pointer and length
    // are copied; the text stays in the configuration's pool. Without an argument the mask stays
    // empty, which init_process takes as a request for the default.
    if (cf->args->nelts > 1) pc->mask = static_cast<ngx_str_t *>(cf->args->elts)[1];
    return NGX_CONF_OK;
}

// Each message ends in the name of its severity, so a test can tell from the error log alone which
// severities the mask let through.
static void ngx_http_jorvane_log_probe_emit(jlog *log)
{
    JLOG(log, JLOG_TRACE, "probe", "probe message %s", "trace");
    JLOG(log, JLOG_DBG, "probe", "probe message %s", "dbg");
    JLOG(log, JLOG_INFO, "probe", "probe message %s", "info");
    JLOG(log, JLOG_NOTICE, "probe", "probe message %s", "notice");
    JLOG(log, JLOG_WARN, "probe", "probe message %s", "warn");
    JLOG(log, JLOG_ERR, "probe", "probe message %s", "err");
    JLOG(log, JLOG_CRIT, "probe", "probe message %s", "crit");
    JLOG(log, JLOG_ALERT, "probe", "probe message %s", "alert");
    JLOG(log, JLOG_EMERG, "probe", "probe message %s", "emerg");
}

static ngx_int_t ngx_http_jorvane_test_probe_init_process(ngx_cycle_t *cycle)
{
    // Without an http block there is no http configuration, and the lookup below would give a null
    // pointer that is then dereferenced.
    if (cycle->conf_ctx[ngx_http_module.index] == nullptr) return NGX_OK;
    auto *pc = static_cast<probe_conf *>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_jorvane_test_probe_module));
    if (!pc->enabled) return NGX_OK;
    // Works on a copy, so a default filled in here does not alter the stored configuration.
    ngx_str_t mask = pc->mask;
    if (mask.len == 0) jorvane_log_mask_default(&mask, cycle->log->log_level);
    jlog *log = jorvane_log_create(&mask, cycle->log);
    // An error from this hook makes the worker exit, so a mask that gives no logger shows up as a
    // failed start and not as missing messages.
    if (log == nullptr) return NGX_ERROR;
    ngx_http_jorvane_log_probe_emit(log);
    // The logger is needed only for these messages, so the reference is dropped at once.
    jlog_unref(log);
    return NGX_OK;
}

// ---------------------------------------------------------------------------
// Configuration dumps

namespace {

// The main module's context index, found by its name.
ngx_int_t jorvane_ctx_index()
{
    // The array ends with a null pointer. The result is the index among http modules, which is the
    // one that loc_conf, main_conf and ctx are addressed by, and not the module's index among all
    // modules. NGX_ERROR means that the main module is not loaded.
    for (ngx_uint_t i = 0; ngx_cycle->modules[i]; i++) {
        if (ngx_strcmp(ngx_cycle->modules[i]->name, "ngx_http_jorvane_module") == 0)
            return static_cast<ngx_int_t>(ngx_cycle->modules[i]->ctx_index);
    }
    return NGX_ERROR;
}

// Builds the text as key=value words. Values are not escaped, so one that contains a space reads
// as more than one word.
struct dump {
    std::string out;

    // Writes the separator and "key=", then leaves the text open for a value. Callers with list
    // values append to out themselves, so an empty list prints as a bare "key=".
    void key(const char *k)
    {
        if (!out.empty()) out += ' ';
        out += k;
        out += '=';
    }
    void str(const char *k, const ngx_str_t &s)
    {
        key(k);
        out.append(reinterpret_cast<const char *>(s.data), s.len);
    }
    // A flag left unset prints as -1 here, the value of NGX_CONF_UNSET.
    void num(const char *k, long long n)
    {
        key(k);
        out += std::to_string(n);
    }
    void unum(const char *k, unsigned long long n)
    {
        key(k);
        out += std::to_string(n);
    }
    // sizes and flags that may stay unset print "unset"
    void size(const char *k, size_t n)
    {
        key(k);
        // The unset marker is the largest size_t, which would otherwise print as a huge number.
        out += n == NGX_CONF_UNSET_SIZE ? std::string("unset") : std::to_string(n);
    }
    void flag_var(const char *k, const jorvane_flag_var_t &fv)
    {
        key(k);
        // A flag bound to a variable prints the variable's name with a dollar sign, since its
        // value is known only per request. Anything that is neither a variable nor on prints as
        // off, including a flag left unset.
        if (fv.value == JORVANE_FLAGVAR_VARIABLE) {
            out += '$';
            out.append(reinterpret_cast<const char *>(fv.name.data), fv.name.len);
        } else {
            out += fv.value == JORVANE_FLAGVAR_ON ? "on" : "off";
        }
    }
};

// Several settings are printed twice, as the text that was written and as the number made of it,
// so a test can check the parsing as well as the merge.
void dump_loc(dump &d, const ngx_http_jorvane_loc_conf_t *c)
{
    d.str("mode", c->mode_text);
    d.unum("mode_n", c->mode);
    d.str("override", c->override_text);
    d.unum("override_n", c->override);
    // The names are matched to the block pages by position, so this table needs an entry for each
    // of the JORVANE_BLOCK_SLOTS, in the same order.
    static const char *const slots[] = {"page_attack", "page_acl_ip", "page_acl_source"};
    for (ngx_uint_t s = 0; s < JORVANE_BLOCK_SLOTS; s++) {
        const jorvane_block_page_t &bp = c->block_pages[s];
        d.key(slots[s]);
        d.out.append(reinterpret_cast<const char *>(bp.path.data), bp.path.len);
        // Prints path, response code and file flag: path /b with code 403 and the flag clear gives
        // "/b,403,0".
        d.out += ',' + std::to_string(bp.response_code) + ',' + std::to_string(bp.is_file);
    }
    d.str("quivendb", c->quivendb_path);
    d.str("custom_ruleset", c->custom_ruleset_path);
    d.num("double_decode", c->double_decode);
    d.str("partner", c->partner_client.text);
    d.unum("partner_kind", c->partner_client.kind);
    d.str("app", c->application.text);
    d.unum("app_kind", c->application.kind);
    d.unum("app_n", c->application.number);
    d.num("attacks_version", c->attacks_version);
    d.num("time_limit", c->process_time_limit);
    d.unum("time_limit_block", c->time_limit_block);
    d.unum("timeslice", c->timeslice);
    d.flag_var("parse_response", c->parse_response);
    d.flag_var("unpack_response", c->unpack_response);
    d.num("parse_html", c->parse_html_response);
    d.flag_var("parse_websocket", c->parse_websocket);
    d.num("fallback", c->fallback);
    d.num("status", c->status);
    d.unum("status_format", c->status_format);
    d.unum("force_mask", c->force_mask);
    static const char *const forces[] = {"force_time", "force_size", "force_status",
                                         "force_addr", "force_port"};
    for (ngx_uint_t t = 0; t < JORVANE_FORCE_TYPES; t++) {
        // Bit t of the mask tells whether force[t] was set, so the names above must follow the bit
        // order. A mask of 5 (bits 0 and 2) prints force_time and force_status and leaves the
        // others out.
        if (!(c->force_mask & (1u << t))) continue;
        d.str(forces[t], c->force[t].value);
        d.out += ',' + std::to_string(c->force[t].number);
    }
    d.key("parsers");
    // The unset marker is a non-null pointer that must not be followed, so both it and null are
    // tested. Either one prints an empty list.
    if (c->parsers_disabled != NGX_CONF_UNSET_PTR && c->parsers_disabled != nullptr) {
        const auto *p = static_cast<const ngx_str_t *>(c->parsers_disabled->elts);
        for (ngx_uint_t i = 0; i < c->parsers_disabled->nelts; i++) {
            if (i) d.out += ',';
            d.out.append(reinterpret_cast<const char *>(p[i].data), p[i].len);
        }
    }
    d.num("parsers_apply", c->parsers_disable_apply);
    d.size("ruleset_mem", c->general_ruleset_memory_limit);
    d.size("request_mem", c->request_memory_limit);
    d.size("chunk", c->request_chunk_size);
    d.num("stalled", c->stalled_worker_timeout);
    d.key("tags");
    // The array is used without a test for null or unset, so the merged configuration must hold
    // one even when there are no tags. Entries print as name:value, joined by commas.
    const auto *t = static_cast<const jorvane_tag_t *>(c->tags->elts);
    for (ngx_uint_t i = 0; i < c->tags->nelts; i++) {
        if (i) d.out += ',';
        d.out.append(reinterpret_cast<const char *>(t[i].name.data), t[i].name.len);
        d.out += ':';
        d.out.append(reinterpret_cast<const char *>(t[i].value.data), t[i].value.len);
    }
    d.unum("valued_tags", c->valued_tags);
    d.num("specx", c->enable_specx);
    d.num("libvexa", c->enable_libvexa);
    d.num("kessrin", c->handle_kessrin_headers);
    d.num("flow_stats", c->additional_flow_stats);
    d.num("memlimit_debug", c->memlimit_debug);
    d.size("h2_len", c->http_v2_stream_max_len);
    d.size("headers_size", c->max_request_headers_size);
    d.size("body_size", c->max_request_body_size);
    d.size("stream_size", c->max_request_stream_size);
    d.size("message_size", c->max_request_stream_message_size);
    d.unum("status_group", c->status_group);
    d.str("status_group_name", c->status_group_name);
    d.num("revision", c->config_revision);
    d.unum("token_mask", c->token_group_disable);
    d.num("export_streams", c->export_streams);
}

void dump_main(dump &d, const ngx_http_jorvane_main_conf_t *c)
{
    d.str("cache_path", c->cache_path);
    d.str("mask_master", c->log_mask_master);
    d.str("mask_worker", c->log_mask_worker);
    d.unum("flags", c->flags);
    d.unum("backend", c->backend);
    d.num("attempts", c->connect_attempts);
    d.unum("reconnect", c->reconnect_interval);
    d.unum("connect_timeout", c->connect_timeout);
    d.key("upstream");
    // Without an upstream the key is still printed, with an empty value.
    if (c->upstream) d.out.append(reinterpret_cast<const char *>(c->upstream->host.data), c->upstream->host.len);
    d.num("ssl", c->store_ssl);
    d.num("insecure", c->store_insecure);
    d.num("skip_host_check", c->store_skip_host_check);
    d.size("queue_limit", c->queue_limit);
    d.size("queue_memory", c->queue_memory_limit);
    d.unum("file_check", c->file_check_interval);
    d.num("slots", c->status_split_slots);
    d.num("mode_seen", c->mode_seen);
    d.key("labels");
    const auto *l = static_cast<const jorvane_partner_label_t *>(c->partner_labels->elts);
    for (ngx_uint_t i = 0; i < c->partner_labels->nelts; i++) {
        if (i) d.out += ',';
        // The uuid is appended by its fixed length and needs no terminator.
        d.out.append(reinterpret_cast<const char *>(l[i].uuid), JORVANE_UUID_LEN);
        d.out += ':';
        d.out.append(reinterpret_cast<const char *>(l[i].label.data), l[i].label.len);
    }
    d.key("groups");
    const auto *g = static_cast<const jorvane_status_group_t *>(c->status_groups->elts);
    for (ngx_uint_t i = 0; i < c->status_groups->nelts; i++) {
        if (i) d.out += ',';
        d.out.append(reinterpret_cast<const char *>(g[i].name.data), g[i].name.len);
        d.out += ':' + std::to_string(g[i].number);
    }
}

template <typename Fill>
ngx_int_t set_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v, Fill fill)
{
    // The index is looked up before fill runs, so a fill function may use it without a check. If
    // the main module is absent, evaluating the variable fails.
    ngx_int_t idx = jorvane_ctx_index();
    if (idx == NGX_ERROR) return NGX_ERROR;
    // Building the string can throw when memory runs out, and an exception must not pass through
    // nginx's C frames. It becomes an ordinary NGX_ERROR.
    try {
        dump d;
        fill(d, idx);
        // The dump is gone when this function returns, so the text is copied into the request's
        // pool, which lives as long as the request. nginx goes by the length, so no terminator is
        // added.
        auto *p = static_cast<u_char *>(ngx_pnalloc(r->pool, d.out.size()));
        if (p == nullptr) return NGX_ERROR;
        ngx_memcpy(p, d.out.data(), d.out.size());
        v->data = p;
        v->len = d.out.size();
        v->valid = 1;
        // Makes nginx call the handler again at the next use that asks for a fresh value, in line
        // with the flag in the table.
        v->no_cacheable = 1;
        v->not_found = 0;
        return NGX_OK;
    } catch (...) {
        return NGX_ERROR;
    }
}

}  // namespace

static ngx_int_t ngx_http_jorvane_test_loc_conf_variable(ngx_http_request_t *r,
                                                         ngx_http_variable_value_t *v,
                                                         uintptr_t data)
{
    return set_variable(r, v, [r](dump &d, ngx_int_t idx) {
        // This is the configuration of the location handling the request at that moment; after an
        // internal redirect it is the new location's.
        dump_loc(d, static_cast<const ngx_http_jorvane_loc_conf_t *>(r->loc_conf[idx]));
    });
}

static ngx_int_t ngx_http_jorvane_test_main_conf_variable(ngx_http_request_t *r,
                                                          ngx_http_variable_value_t *v,
                                                          uintptr_t data)
{
    return set_variable(r, v, [r](dump &d, ngx_int_t idx) {
        dump_main(d, static_cast<const ngx_http_jorvane_main_conf_t *>(r->main_conf[idx]));
    });
}

static ngx_int_t ngx_http_jorvane_test_modules_variable(ngx_http_request_t *r,
                                                        ngx_http_variable_value_t *v,
                                                        uintptr_t data)
{
    // Needs no configuration and ignores the index, but as set_variable() looks it up first, this
    // variable too fails without the main module.
    return set_variable(r, v, [](dump &d, ngx_int_t) {
        for (ngx_uint_t i = 0; ngx_cycle->modules[i]; i++) {
            if (i) d.out += ' ';
            d.out += ngx_cycle->modules[i]->name;
        }
    });
}

static ngx_int_t ngx_http_jorvane_test_handle_variable(ngx_http_request_t *r,
                                                       ngx_http_variable_value_t *v,
                                                       uintptr_t data)
{
    return set_variable(r, v, [r](dump &d, ngx_int_t idx) {
        const auto *mcf = static_cast<const ngx_http_jorvane_main_conf_t *>(r->main_conf[idx]);
        const auto *lcf = static_cast<const ngx_http_jorvane_loc_conf_t *>(r->loc_conf[idx]);
        // Without a summary these keys are left out altogether, which a test can tell apart from
        // counts of zero.
        if (const jorvane_instances_t *s = mcf->instances) {
            d.unum("success", s->success);
            d.unum("fallback", s->fallback);
            d.unum("failed", s->failed);
            d.unum("total", s->total);
            // The sum_ prefix keeps the summary's ids apart from the db_id and lom_id printed
            // below for the location's own handle.
            d.unum("sum_db_id", s->db_id);
            d.unum("sum_lom_id", s->lom_id);
        }
        d.unum("contexts", mcf->contexts->nelts);
        const jorvane_handle_node_t *n = lcf->node;
        d.key("node");
        // A location without a node ends the text at "node=none"; the keys after it would all need
        // the node.
        if (n == nullptr) {
            d.out += "none";
            return;
        }
        d.out += (n->flags & JORVANE_NODE_ACTIVE) ? "active" : "inactive";
        d.num("handle", n->handle != nullptr);
        d.num("backup", (n->context->flags & JORVANE_CONTEXT_BACKUP) != 0);
        d.num("failed", (n->context->flags & JORVANE_CONTEXT_FAILED) != 0);
        // 1 when the node has no source node.
        d.num("base", n->source == nullptr);
        d.num("limit", static_cast<long long>(n->mem_limit));
        // Without a handle the id prints as 0 and the library is not asked, so the handle key
        // above is needed to read a 0 correctly.
        d.unum("db_id", n->handle ? quiven_db_id_get(n->handle) : 0);
        d.unum("lom_id", n->handle ? quiven_ts_id_get(n->handle) : 0);
        d.str("shm", n->context->shm_path);
    });
}

static ngx_int_t ngx_http_jorvane_test_ctx_variable(ngx_http_request_t *r,
                                                    ngx_http_variable_value_t *v, uintptr_t data)
{
    return set_variable(r, v, [r](dump &d, ngx_int_t idx) {
        const auto *ctx = static_cast<const ngx_http_jorvane_ctx_t *>(r->ctx[idx]);
        // The context is null until the main module has set one for this request. nginx also
        // clears the contexts on an internal redirect, so "none" can appear again later in the
        // same request.
        if (ctx == nullptr) {
            d.out = "none";
            return;
        }
        d.unum("kessrin_mode", ctx->kessrin_mode);
        d.unum("kessrin_status", ctx->kessrin_status);
        d.num("flow", ctx->flow != nullptr);
    });
}

static ngx_int_t ngx_http_jorvane_test_stall_variable(ngx_http_request_t *r,
                                                      ngx_http_variable_value_t *v, uintptr_t data)
{
    return set_variable(r, v, [r](dump &d, ngx_int_t) {
        auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(r->main_conf[jorvane_ctx_index()]);
        // Without a worker zone the table stays null, the loop below does not run, and the answer
        // is "none".
        auto *t = mcf->worker_zone ? static_cast<jorvane_worker_table_t *>(mcf->worker_zone->data) : nullptr;
        ngx_str_t arg;
        // A request without the argument sets the mark to the present second. An empty or
        // non-numeric argument makes ngx_atoi return NGX_ERROR, which is negative, so no mark is
        // set and the answer is "none".
        ngx_int_t back = 0;
        if (ngx_http_arg(r, reinterpret_cast<u_char *>(const_cast<char *>("stall")), 5, &arg) == NGX_OK)
            back = ngx_atoi(arg.data, arg.len);
        // Set first and replaced only once the slot is found, so each way of not finding one gives
        // the same answer.
        d.out = "none";
        for (int i = 0; t != nullptr && back >= 0 && i < JV_WORKER_SLOTS; i++) {
            // A slot belongs to the process whose id it holds, so this finds the serving worker's
            // own slot and leaves other workers' marks alone.
            if (t->slots[i].pid != ngx_pid) continue;
            struct timespec ts{};
            // The mark is in seconds of the monotonic clock, not in wall-clock time. At clock
            // second 5000, stall=30 stores 4970, which makes the worker look 30 seconds into a
            // call.
            clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
            // The table is shared between processes, so the mark is stored atomically and a reader
            // elsewhere cannot see half of it. Nothing here takes the mark back afterwards.
            __atomic_store_n(&t->slots[i].time, static_cast<uint64_t>(ts.tv_sec - back), __ATOMIC_SEQ_CST);
            d.out.clear();
            d.num("pid", ngx_pid);
            d.num("slot", i);
            break;
        }
    });
}

static ngx_int_t ngx_http_jorvane_test_export_variable(ngx_http_request_t *r,
                                                       ngx_http_variable_value_t *v, uintptr_t data)
{
    return set_variable(r, v, [r](dump &d, ngx_int_t idx) {
        auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(r->main_conf[idx]);
        // The counters come through a function pointer in the main configuration, which may be
        // null; the answer is then "none" and not a row of zeros.
        if (mcf == nullptr || mcf->export_counters == nullptr) {
            d.out = "none";
            return;
        }
        uint64_t c[6] = {};
        mcf->export_counters(c);
        // The names are matched to the counters by position, so their order must be the one in
        // which export_counters fills the array. The callback gets no length and must not write
        // more than six values.
        static const char *const names[6] = {"queued", "bytes", "connections", "sent", "lost", "errors"};
        for (int i = 0; i < 6; i++) d.unum(names[i], c[i]);
    });
}
