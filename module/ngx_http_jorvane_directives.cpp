// The directives of ngx_http_jorvane_module and the handlers of those that
// are not plain nginx slot setters: deprecated aliases, flag-or-variable
// switches, forced response facts, tags, token-group bits, log masks,
// status groups, partner-client labels, block pages, the status switch and
// the export upstream.  Values whose use belongs to the request side, the
// rule loading, the export channel or the status page are only stored
// here.
#include "ngx_http_jorvane_module.h"

#include "jorvane_compat_core.h"
#include "jorvane_log.h"
#include "jorvane_request.h"
#include "jorvane_upstream.h"

#include <cerrno>
#include <cstring>

extern "C" {
// The handlers are declared ahead of their bodies because the deprecation records and the command
// table below take their addresses.
static char *ngx_http_jorvane_deprecated(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_shm_size(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_flag_var(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_mode_post(ngx_conf_t *cf, void *post, void *data);
static char *ngx_http_jorvane_status(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_upstream_backend(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_store_upstream(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_block_page(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_block_page_dynamic_path(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_force(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_token_group_disable(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_log_mask(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_set_tag(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_status_group(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_jorvane_partner_client_uuid(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
}

namespace {

// A deprecated alias and the directive it stands for write one field, and
// whichever comes last in a block wins: their setters overwrite instead of
// refusing a second value.
template <typename T, T Unset, char *(*Slot)(ngx_conf_t *, ngx_command_t *, void *)>
char *set_overwrite(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    *reinterpret_cast<T *>(static_cast<char *>(conf) + cmd->offset) = Unset;
    // The nginx slot setters answer "is duplicate" when the field no longer holds its unset value,
    // so the reset just before this call is what lets a second value in. T and Unset must be the
    // type and marker that Slot itself tests, and Slot finds the same field because it gets the
    // same cmd and conf.
    return Slot(cf, cmd, conf);
}

// Strings need their own version because ngx_conf_set_str_slot recognises an unset field by its
// null data pointer, not by a single marker value that could be passed as a template argument.
char *set_str_overwrite(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    *reinterpret_cast<ngx_str_t *>(static_cast<char *>(conf) + cmd->offset) = ngx_null_string;
    return ngx_conf_set_str_slot(cf, cmd, conf);
}

// With jorvane_ts_request_memory_limit 10m followed by jorvane_general_ruleset_memory_limit 20m in
// one block, the second call resets the field and stores 20971520. In the opposite order 10m would
// stay.
constexpr auto set_size_overwrite = set_overwrite<size_t, NGX_CONF_UNSET_SIZE, ngx_conf_set_size_slot>;

// The directive a deprecated one stands for, and how the value is stored.
struct deprecation {
    // Used only in the warning text. The field written comes from the offset in the alias's own
    // table entry, so that entry must name the same field as the entry of the replacement.
    const char *replacement;
    // Called with the alias's conf pointer and a copy of its command entry whose post is null.
    char *(*set)(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
};

// These records are not const because the post member of ngx_command_t is a plain void pointer,
// which the address of a const object does not convert to.
deprecation kUseApplication = {"jorvane_application", set_str_overwrite};
deprecation kUseQuivendb = {"jorvane_quivendb_path", set_str_overwrite};
deprecation kUseCustomRuleset = {"jorvane_custom_ruleset_path", set_str_overwrite};
deprecation kUseRulesetLimit = {"jorvane_general_ruleset_memory_limit", set_size_overwrite};
// The alias takes a single argument, so the option loop of the shared handler has nothing to read
// when it is entered this way. Unlike the other aliases this one does not overwrite: an upstream
// already set makes the handler report a duplicate.
deprecation kUseStoreUpstream = {"jorvane_jstore_upstream", ngx_http_jorvane_store_upstream};

// ngx_conf_set_str_slot calls this handler after it has stored the text, and passes the address of
// the stored string as data.
ngx_conf_post_t kModePost = {ngx_http_jorvane_mode_post};

// ngx_conf_set_enum_slot walks the list until it meets an entry with an empty name, so the last
// row must stay.
ngx_conf_enum_t kTimeLimitBlock[] = {
    {ngx_string("off"), JORVANE_TLB_OFF},
    {ngx_string("on"), JORVANE_TLB_ON},
    {ngx_string("attack"), JORVANE_TLB_ATTACK},
    {ngx_null_string, 0},
};

// The position of a name is its type number: it indexes the force array of the location and picks
// the bit in force_mask. The order must therefore agree with the JORVANE_FORCE_ constants that the
// handler compares against.
const ngx_str_t kForceTypes[JORVANE_FORCE_TYPES] = {
    ngx_string("response_time"), ngx_string("response_size"), ngx_string("response_status"),
    ngx_string("server_addr"),   ngx_string("server_port"),
};

// Width of the token_group_disable mask. A shift by 64 or more on a 64-bit value is undefined, so
// the handler refuses such bit numbers.
constexpr ngx_uint_t kTokenGroupBits = 64;

// A handler returns NGX_CONF_OK, NGX_CONF_ERROR or a text, which nginx logs after the directive's
// name, as in "jorvane_status" directive is duplicate. That is why these texts read as the end of
// a sentence. The cast only satisfies the handler's return type, and the text must not be written
// to.
char *conf_error_text(const char *text) { return const_cast<char *>(text); }

// Element 0 is the directive's own name and the arguments start at 1, so the handlers' test nelts
// < 3 means that just one argument was given.
ngx_str_t *args_of(ngx_conf_t *cf) { return static_cast<ngx_str_t *>(cf->args->elts); }

// The comparison is exact and case-sensitive. The length is checked first, so "offline" does not
// pass for "off".
bool str_eq(const ngx_str_t &s, const char *lit)
{
    size_t n = std::strlen(lit);
    return s.len == n && ngx_strncmp(s.data, lit, n) == 0;
}

// Also true when nothing follows the prefix, so a caller that cuts the prefix off must cope with
// an empty rest.
bool has_prefix(const ngx_str_t &s, const char *lit)
{
    size_t n = std::strlen(lit);
    return s.len >= n && ngx_strncmp(s.data, lit, n) == 0;
}

// For handlers that were given a location conf, or no conf at all, but need state shared by the
// whole http block, such as the status groups and the partner labels.
ngx_http_jorvane_main_conf_t *main_conf(ngx_conf_t *cf)
{
    return static_cast<ngx_http_jorvane_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_module));
}

// A boolean word of an option value ("ssl=on"); jorvane_parse_bool wants
// a terminated text, which nginx's argument strings are.
jorvane_bool option_bool(const ngx_str_t &arg, size_t prefix)
{
    return jorvane_parse_bool(reinterpret_cast<const char *>(arg.data + prefix));
}

}  // namespace

#define JV_M NGX_HTTP_MAIN_CONF
#define JV_MSL (NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF)
// Expands to two members of a command entry, the conf selector and the field offset. The selector
// decides which structure nginx passes as conf, so the two must always speak of the same
// structure; keeping them in one macro ensures it.
#define JV_LOC(field) NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_jorvane_loc_conf_t, field)
#define JV_MAIN(field) NGX_HTTP_MAIN_CONF_OFFSET, offsetof(ngx_http_jorvane_main_conf_t, field)

// nginx searches this table by name and stops at the null command. Handlers that cast conf to the
// whole structure do not need the offset, and several entries give 0 for it, while the slot
// setters and flag_var write wherever the offset points. In the entries served by
// ngx_http_jorvane_deprecated, post holds a deprecation record instead of a post handler. Entries
// of an alias and its replacement must name the same field.
ngx_command_t ngx_http_jorvane_commands[] = {
    {ngx_string("jorvane_jstore_upstream"), JV_M | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1234,
     ngx_http_jorvane_store_upstream, NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_jstore_ssl_cert_file"), JV_M | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, JV_MAIN(store_ssl_cert_file), nullptr},
    {ngx_string("jorvane_jstore_ssl_key_file"), JV_M | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, JV_MAIN(store_ssl_key_file), nullptr},
    {ngx_string("jorvane_jstore_ssl_ca_cert_file"), JV_M | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1,
     ngx_conf_set_str_slot, JV_MAIN(store_ssl_ca_cert_file), nullptr},
    {ngx_string("jorvane_tarantool_upstream"), JV_M | NGX_HTTP_LIF_CONF | NGX_CONF_TAKE1,
     ngx_http_jorvane_deprecated, NGX_HTTP_MAIN_CONF_OFFSET, 0, &kUseStoreUpstream},
    {ngx_string("jorvane_shm_size"), JV_MSL | NGX_CONF_TAKE1, ngx_http_jorvane_shm_size, 0, 0,
     nullptr},
    {ngx_string("jorvane_status"), NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE12,
     ngx_http_jorvane_status, JV_LOC(status), nullptr},
    {ngx_string("jorvane_status_split_shm_slots"), JV_M | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     JV_MAIN(status_split_slots), nullptr},
    {ngx_string("jorvane_instance"), JV_MSL | NGX_CONF_TAKE1, ngx_http_jorvane_deprecated,
     JV_LOC(application.text), &kUseApplication},
    {ngx_string("jorvane_application"), JV_MSL | NGX_CONF_TAKE1, set_str_overwrite,
     JV_LOC(application.text), nullptr},
    {ngx_string("jorvane_partner_client_uuid"), JV_MSL | NGX_CONF_TAKE12,
     ngx_http_jorvane_partner_client_uuid, JV_LOC(partner_client.text), nullptr},
    {ngx_string("jorvane_mode"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_str_slot, JV_LOC(mode_text),
     &kModePost},
    {ngx_string("jorvane_attacks_version"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     JV_LOC(attacks_version), nullptr},
    {ngx_string("jorvane_mode_allow_override"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     JV_LOC(override_text), nullptr},
    {ngx_string("jorvane_upstream_backend"), JV_M | NGX_CONF_TAKE1,
     ngx_http_jorvane_upstream_backend, JV_MAIN(backend), nullptr},
    {ngx_string("jorvane_api_conf"), JV_M | NGX_CONF_TAKE1, ngx_http_jorvane_api_conf,
     NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_upstream_connect_timeout"), JV_M | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, JV_MAIN(connect_timeout), nullptr},
    {ngx_string("jorvane_upstream_queue_limit"), JV_M | NGX_CONF_TAKE1, ngx_conf_set_size_slot,
     JV_MAIN(queue_limit), nullptr},
    {ngx_string("jorvane_upstream_queue_memory_limit"), JV_M | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, JV_MAIN(queue_memory_limit), nullptr},
    {ngx_string("jorvane_cache_path"), JV_M | NGX_CONF_TAKE1, ngx_conf_set_str_slot,
     JV_MAIN(cache_path), nullptr},
    {ngx_string("jorvane_fallback"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(fallback), nullptr},
    {ngx_string("jorvane_block_page_add_dynamic_path"), JV_M | NGX_CONF_1MORE,
     ngx_http_jorvane_block_page_dynamic_path, NGX_HTTP_MAIN_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_block_page"), JV_MSL | NGX_CONF_TAKE123, ngx_http_jorvane_block_page,
     JV_LOC(block_pages), nullptr},
    {ngx_string("jorvane_acl_block_page"), JV_MSL | NGX_CONF_TAKE12, ngx_http_jorvane_block_page,
     JV_LOC(block_pages), nullptr},
    {ngx_string("jorvane_force"), JV_MSL | NGX_CONF_TAKE2, ngx_http_jorvane_force,
     NGX_HTTP_LOC_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_global_trainingset_path"), JV_MSL | NGX_CONF_TAKE1,
     ngx_http_jorvane_deprecated, JV_LOC(quivendb_path), &kUseQuivendb},
    {ngx_string("jorvane_quivendb_path"), JV_MSL | NGX_CONF_TAKE1, set_str_overwrite,
     JV_LOC(quivendb_path), nullptr},
    {ngx_string("jorvane_local_trainingset_path"), JV_MSL | NGX_CONF_TAKE1,
     ngx_http_jorvane_deprecated, JV_LOC(custom_ruleset_path), &kUseCustomRuleset},
    {ngx_string("jorvane_custom_ruleset_path"), JV_MSL | NGX_CONF_TAKE1, set_str_overwrite,
     JV_LOC(custom_ruleset_path), nullptr},
    {ngx_string("jorvane_file_check_interval"), JV_M | NGX_CONF_TAKE1, ngx_conf_set_msec_slot,
     JV_MAIN(file_check_interval), nullptr},
    {ngx_string("jorvane_double_decode"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(double_decode), nullptr},
    {ngx_string("jorvane_upstream_reconnect_interval"), JV_M | NGX_CONF_TAKE1,
     ngx_conf_set_msec_slot, JV_MAIN(reconnect_interval), nullptr},
    {ngx_string("jorvane_upstream_connect_attempts"), JV_M | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     JV_MAIN(connect_attempts), nullptr},
    {ngx_string("jorvane_parse_response"), JV_MSL | NGX_CONF_TAKE1, ngx_http_jorvane_flag_var,
     JV_LOC(parse_response), nullptr},
    {ngx_string("jorvane_unpack_response"), JV_MSL | NGX_CONF_TAKE1, ngx_http_jorvane_flag_var,
     JV_LOC(unpack_response), nullptr},
    {ngx_string("jorvane_parse_html_response"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(parse_html_response), nullptr},
    {ngx_string("jorvane_parse_websocket"), JV_MSL | NGX_CONF_TAKE1, ngx_http_jorvane_flag_var,
     JV_LOC(parse_websocket), nullptr},
    {ngx_string("jorvane_parser_disable"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_str_array_slot,
     JV_LOC(parsers_disabled), nullptr},
    {ngx_string("jorvane_token_group_disable"), JV_MSL | NGX_CONF_TAKE1,
     ngx_http_jorvane_token_group_disable, JV_LOC(token_group_disable), nullptr},
    {ngx_string("jorvane_export_streams"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(export_streams), nullptr},
    {ngx_string("jorvane_ts_request_memory_limit"), JV_MSL | NGX_CONF_TAKE1,
     ngx_http_jorvane_deprecated, JV_LOC(general_ruleset_memory_limit), &kUseRulesetLimit},
    {ngx_string("jorvane_general_ruleset_memory_limit"), JV_MSL | NGX_CONF_TAKE1,
     set_size_overwrite, JV_LOC(general_ruleset_memory_limit), nullptr},
    {ngx_string("jorvane_request_memory_limit"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_size_slot,
     JV_LOC(request_memory_limit), nullptr},
    {ngx_string("jorvane_process_time_limit"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     JV_LOC(process_time_limit), nullptr},
    {ngx_string("jorvane_timeslice"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_msec_slot,
     JV_LOC(timeslice), nullptr},
    {ngx_string("jorvane_request_chunk_size"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_size_slot,
     JV_LOC(request_chunk_size), nullptr},
    {ngx_string("jorvane_process_time_limit_block"), JV_MSL | NGX_CONF_TAKE1,
     ngx_conf_set_enum_slot, JV_LOC(time_limit_block), kTimeLimitBlock},
    {ngx_string("jorvane_worker_rlimit_vmem"), JV_M | NGX_CONF_TAKE1, ngx_http_jorvane_deprecated,
     JV_LOC(general_ruleset_memory_limit), &kUseRulesetLimit},
    {ngx_string("jorvane_quiven_log_mask_master"), JV_M | NGX_CONF_TAKE1, ngx_http_jorvane_log_mask,
     JV_MAIN(log_mask_master), nullptr},
    {ngx_string("jorvane_quiven_log_mask_worker"), JV_M | NGX_CONF_TAKE1, ngx_http_jorvane_log_mask,
     JV_MAIN(log_mask_worker), nullptr},
    {ngx_string("jorvane_stalled_worker_timeout"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_sec_slot,
     JV_LOC(stalled_worker_timeout), nullptr},
    {ngx_string("jorvane_set_tag"), NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE12,
     ngx_http_jorvane_set_tag, NGX_HTTP_LOC_CONF_OFFSET, 0, nullptr},
    {ngx_string("jorvane_enable_specx"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(enable_specx), nullptr},
    {ngx_string("jorvane_enable_libvexa"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(enable_libvexa), nullptr},
    {ngx_string("jorvane_handle_kessrin_headers"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(handle_kessrin_headers), nullptr},
    {ngx_string("jorvane_additional_flow_stats"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(additional_flow_stats), nullptr},
    {ngx_string("jorvane_memlimit_debug"), JV_MSL | NGX_CONF_FLAG, ngx_conf_set_flag_slot,
     JV_LOC(memlimit_debug), nullptr},
    {ngx_string("jorvane_http_v2_stream_max_len"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_size_slot,
     JV_LOC(http_v2_stream_max_len), nullptr},
    {ngx_string("jorvane_srv_include"), JV_M | NGX_CONF_TAKE1, ngx_conf_set_str_array_slot,
     JV_MAIN(srv_includes), nullptr},
    {ngx_string("jorvane_max_request_headers_size"), JV_MSL | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, JV_LOC(max_request_headers_size), nullptr},
    {ngx_string("jorvane_max_request_body_size"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_size_slot,
     JV_LOC(max_request_body_size), nullptr},
    {ngx_string("jorvane_max_request_stream_size"), JV_MSL | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, JV_LOC(max_request_stream_size), nullptr},
    {ngx_string("jorvane_max_request_stream_message_size"), JV_MSL | NGX_CONF_TAKE1,
     ngx_conf_set_size_slot, JV_LOC(max_request_stream_message_size), nullptr},
    {ngx_string("jorvane_status_group"), JV_MSL | NGX_CONF_TAKE1, ngx_http_jorvane_status_group,
     JV_LOC(status_group_name), nullptr},
    {ngx_string("jorvane_config_revision"), JV_MSL | NGX_CONF_TAKE1, ngx_conf_set_num_slot,
     JV_LOC(config_revision), nullptr},
    {ngx_string("jorvane_fingerprint"), JV_M | NGX_HTTP_SRV_CONF | NGX_CONF_FLAG,
     ngx_conf_set_flag_slot, NGX_HTTP_SRV_CONF_OFFSET,
     offsetof(ngx_http_jorvane_srv_conf_t, fingerprint), nullptr},
    ngx_null_command,
};

// ---------------------------------------------------------------------------
// Aliases and ignored directives

static char *ngx_http_jorvane_deprecated(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // For jorvane_instance the record is kUseApplication: the warning names jorvane_application,
    // and set_str_overwrite then writes application.text through the offset of the alias's entry.
    // The warning does not stop the configuration from loading.
    const auto *d = static_cast<const deprecation *>(cmd->post);
    ngx_conf_log_error(NGX_LOG_WARN, cf, 0, "\"%V\" directive is deprecated, use \"%s\" instead",
                       &cmd->name, d->replacement);
    // the slot setters read cmd->post as their own post handler
    ngx_command_t plain = *cmd;
    plain.post = nullptr;
    // The result is passed on unchanged, so a bad value given through an alias fails just as it
    // would through the replacement.
    return d->set(cf, &plain, conf);
}

// The argument is neither parsed nor stored, so configurations that still carry the directive load
// with a warning whatever size they give.
static char *ngx_http_jorvane_shm_size(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_conf_log_error(NGX_LOG_WARN, cf, 0, "\"jorvane_shm_size\" is a deprecated");
    return NGX_CONF_OK;
}

// ---------------------------------------------------------------------------
// Location values

static char *ngx_http_jorvane_flag_var(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *fv = reinterpret_cast<jorvane_flag_var_t *>(static_cast<char *>(conf) + cmd->offset);
    // The value doubles as the marker that the directive was given, so it must start as
    // NGX_CONF_UNSET.
    if (fv->value != NGX_CONF_UNSET) return conf_error_text("is duplicate");
    ngx_str_t *value = args_of(cf);
    // The words on and off are matched without regard to case, so "On" is accepted.
    if (ngx_strcasecmp(value[1].data, reinterpret_cast<u_char *>(const_cast<char *>("on"))) == 0) {
        fv->value = JORVANE_FLAGVAR_ON;
    } else if (ngx_strcasecmp(value[1].data,
                              reinterpret_cast<u_char *>(const_cast<char *>("off"))) == 0) {
        fv->value = JORVANE_FLAGVAR_OFF;
    } else if (value[1].len > 1 && value[1].data[0] == '$') {
        // The name is kept without its dollar sign and points into the argument's own bytes:
        // "$parse_it" has length 9 and gives the name "parse_it" with length 8. A lone "$" fails
        // the length test above and ends in the error branch.
        fv->name = {value[1].len - 1, value[1].data + 1};
        // The index is resolved once at configuration time, so a request can fetch the variable by
        // number without a name lookup. The value becomes JORVANE_FLAGVAR_VARIABLE only after this
        // succeeds.
        fv->index = ngx_http_get_variable_index(cf, &fv->name);
        if (fv->index == NGX_ERROR) return static_cast<char *>(NGX_CONF_ERROR);
        fv->value = JORVANE_FLAGVAR_VARIABLE;
    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%s\" in \"%s\" directive, it must be \"on\" or "
                           "\"off\" or variable",
                           value[1].data, cmd->name.data);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    return NGX_CONF_OK;
}

// Runs as the post handler of jorvane_mode. A mode other than off means the module is in use
// somewhere, which is recorded for the whole http block and leads to the default upstreams being
// set up.
static char *ngx_http_jorvane_mode_post(ngx_conf_t *cf, void *post, void *data)
{
    const auto *mode = static_cast<const ngx_str_t *>(data);
    // Only the exact text "off" leaves early. The mode word is not validated here, so a variable
    // or any other text counts as the module being in use.
    if (str_eq(*mode, "off")) return NGX_CONF_OK;
    // A post handler gets the address of the field but no conf pointer, so the main conf has to be
    // reached through cf.
    ngx_http_jorvane_main_conf_t *mcf = main_conf(cf);
    mcf->mode_seen = 1;
    // The store default comes first and the API default is tried only if it succeeded. Either
    // failure stops the configuration from loading.
    if (jorvane_upstream_store_default(cf, mcf) != NGX_OK) return static_cast<char *>(NGX_CONF_ERROR);
    return jorvane_upstream_api_default(cf, mcf) == NGX_OK ? NGX_CONF_OK : static_cast<char *>(NGX_CONF_ERROR);
}

static char *ngx_http_jorvane_force(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(conf);
    ngx_str_t *value = args_of(cf);
    // The search leaves type at the index of the matching name, or at JORVANE_FORCE_TYPES when
    // there is none, so the check after the loop must come before type is used as an index or a
    // shift.
    ngx_uint_t type = 0;
    while (type < JORVANE_FORCE_TYPES && !(kForceTypes[type].len == value[1].len &&
                                           ngx_strncmp(kForceTypes[type].data, value[1].data,
                                                       value[1].len) == 0))
        type++;
    if (type == JORVANE_FORCE_TYPES) return conf_error_text("has invalid force type");
    // One bit for each type: response_status has index 2 and so uses mask value 4. A second
    // response_status in the same location is refused, while a different type is accepted.
    if (lcf->force_mask & (1u << type)) return conf_error_text("has duplicate force type");

    jorvane_force_t *f = &lcf->force[type];
    // The raw text is kept for every type. For response_status, server_addr and server_port with a
    // fixed value it is the only thing stored, and its form is not checked here.
    f->value = value[2];
    if (value[2].len > 0 && value[2].data[0] == '$') {
        // The hash covers the name without the dollar sign and is computed once here, so it need
        // not be worked out for each request. No number is stored in this case.
        f->var_hash = ngx_hash_key(value[2].data + 1, value[2].len - 1);
    } else if (type == JORVANE_FORCE_RESPONSE_TIME || type == JORVANE_FORCE_RESPONSE_SIZE) {
        // plain decimal digits, no suffix; a response time fits 32 bits
        off_t n = value[2].len ? ngx_atoof(value[2].data, value[2].len) : NGX_ERROR;
        // "1500" gives 1500, while "1.5", "10k" and an empty value are refused. ngx_atoof also
        // returns NGX_ERROR for a number too large for off_t.
        if (n == NGX_ERROR) return conf_error_text("invalid value");
        // For a response time 4294967295 is the largest value accepted and 4294967296 is refused.
        // A response size has no such limit.
        if (type == JORVANE_FORCE_RESPONSE_TIME && static_cast<uint64_t>(n) > UINT32_MAX)
            return conf_error_text("invalid value");
        f->number = static_cast<uint64_t>(n);
    }
    // The bit is set last, after the value was accepted. It marks the entry as filled, which the
    // entry itself does not show when its number is 0.
    lcf->force_mask |= 1u << type;
    return NGX_CONF_OK;
}

static char *ngx_http_jorvane_token_group_disable(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(conf);
    ngx_str_t *value = args_of(cf);
    ngx_int_t bit = ngx_atoi(value[1].data, value[1].len);
    // ngx_atoi accepts digits only, so a sign or a letter gives NGX_ERROR. The valid bit numbers
    // are 0 to 63.
    if (bit == NGX_ERROR || static_cast<ngx_uint_t>(bit) >= kTokenGroupBits)
        return conf_error_text("invalid bit number");
    // Repeated directives add up: 0 and then 3 give 1 | 8 = 9, and naming a bit twice changes
    // nothing. The one must be 64 bits wide before the shift, or the higher bits could not be
    // reached.
    lcf->token_group_disable |= uint64_t{1} << bit;
    return NGX_CONF_OK;
}

static char *ngx_http_jorvane_set_tag(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(conf);
    ngx_str_t *value = args_of(cf);
    // The tags array must already have been created for this location when the directive is
    // parsed.
    const auto *tags = static_cast<const jorvane_tag_t *>(lcf->tags->elts);
    for (ngx_uint_t i = 0; i < lcf->tags->nelts; i++) {
        if (tags[i].name.len == value[1].len &&
            ngx_strncmp(tags[i].name.data, value[1].data, value[1].len) == 0)
            return conf_error_text("duplicated tag");
    }
    // The push may move the array to a new place, so the tags pointer taken above must not be used
    // after this line.
    auto *tag = static_cast<jorvane_tag_t *>(ngx_array_push(lcf->tags));
    if (tag == nullptr) return static_cast<char *>(NGX_CONF_ERROR);
    // ngx_array_push does not clear the element. Besides leaving a tag without a value empty, the
    // zeroes matter to the script compiler, which creates the lengths and values arrays only when
    // their pointers are null.
    ngx_memzero(tag, sizeof(*tag));
    tag->name = value[1];
    if (cf->args->nelts < 3) return NGX_CONF_OK;

    tag->value = value[2];
    ngx_http_script_compile_t sc;
    // Unset members of the compile state must be zero, since the compiler reads them as options
    // and optional arrays.
    ngx_memzero(&sc, sizeof(sc));
    sc.cf = cf;
    sc.source = &tag->value;
    sc.lengths = &tag->lengths;
    sc.values = &tag->values;
    // The count is used to size the code arrays. A value without variables gives 0 and is still
    // compiled, into plain copy codes.
    sc.variables = ngx_http_script_variables_count(&tag->value);
    // Both flags make the compiler end its arrays with a null code, which is how a loop that runs
    // the codes knows where to stop.
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    if (ngx_http_script_compile(&sc) != NGX_OK) return conf_error_text("internal error");
    // Counts only the tags that carry a compiled value; a tag with just a name returned earlier.
    lcf->valued_tags++;
    return NGX_CONF_OK;
}

static char *ngx_http_jorvane_status_group(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // The slot setter stores the name and refuses a second jorvane_status_group in the same block,
    // so the code below can read the name from the location conf.
    char *rv = ngx_conf_set_str_slot(cf, cmd, conf);
    if (rv != NGX_CONF_OK) return rv;
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(conf);
    ngx_array_t *groups = main_conf(cf)->status_groups;
    auto *g = static_cast<jorvane_status_group_t *>(groups->elts);
    // The groups are shared by all blocks, so a name used in several places resolves to one
    // number. The lengths are compared first, which keeps "shop" apart from "shop2".
    for (ngx_uint_t i = 0; i < groups->nelts; i++) {
        if (g[i].name.len == lcf->status_group_name.len &&
            ngx_strncmp(g[i].name.data, lcf->status_group_name.data, g[i].name.len) == 0) {
            lcf->status_group = g[i].number;
            return NGX_CONF_OK;
        }
    }
    auto *ng = static_cast<jorvane_status_group_t *>(ngx_array_push(groups));
    if (ng == nullptr) return static_cast<char *>(NGX_CONF_ERROR);
    ng->name = lcf->status_group_name;
    // nelts already includes the new element, so numbering starts at 1 and 0 is never given to a
    // named group. With "shop", "blog" and "shop" again the locations get 1, 2 and 1.
    ng->number = groups->nelts;
    lcf->status_group = ng->number;
    return NGX_CONF_OK;
}

static char *ngx_http_jorvane_partner_client_uuid(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(conf);
    // A null data pointer means the directive was not yet given in this block.
    if (lcf->partner_client.text.data != nullptr) return conf_error_text("is duplicate");
    ngx_str_t *value = args_of(cf);
    // Without a label the text is accepted as it stands and may be a variable. The UUID check
    // below applies only when a label follows.
    lcf->partner_client.text = value[1];
    if (cf->args->nelts < 3) return NGX_CONF_OK;

    // A label belongs to one fixed UUID in the shared list, and a variable has no such value at
    // configuration time.
    if (value[1].len > 0 && value[1].data[0] == '$')
        return conf_error_text("can't label variable client_uuid");
    // This check has to come first: the code below compares and copies exactly JORVANE_UUID_LEN
    // bytes without looking at the length of the argument.
    if (!jorvane_uuid_valid(&value[1])) return conf_error_text("client_uuid invalid");
    ngx_array_t *labels = main_conf(cf)->partner_labels;
    auto *l = static_cast<jorvane_partner_label_t *>(labels->elts);
    for (ngx_uint_t i = 0; i < labels->nelts; i++) {
        if (ngx_strncmp(l[i].uuid, value[1].data, JORVANE_UUID_LEN) != 0) continue;
        // An entry recorded with an empty label takes the first label that is not empty.
        if (l[i].label.len == 0) {
            l[i].label = value[2];
            return NGX_CONF_OK;
        }
        // The same UUID may be labelled in several blocks as long as the text is the same. With
        // "east" recorded, another "east" passes and "west" fails.
        if (l[i].label.len != value[2].len ||
            ngx_strncmp(l[i].label.data, value[2].data, value[2].len) != 0)
            return conf_error_text("label mismatch");
        return NGX_CONF_OK;
    }
    auto *nl = static_cast<jorvane_partner_label_t *>(ngx_array_push(labels));
    if (nl == nullptr) return conf_error_text("out of memory");
    // The UUID is copied as a fixed run of bytes with no terminator added, which is why the search
    // above compares by length.
    ngx_memcpy(nl->uuid, value[1].data, JORVANE_UUID_LEN);
    nl->label = value[2];
    return NGX_CONF_OK;
}

// jorvane_block_page PAGE [response_code=N] [type=KIND,...]
// jorvane_acl_block_page PAGE [response_code=N]
// The page is "&file", a URI or "@named"; the page files themselves are
// read into the page store with the block pages.
static char *ngx_http_jorvane_block_page(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // The offset leads to an array with one slot for each block kind, shared by jorvane_block_page
    // and jorvane_acl_block_page.
    auto *slots = reinterpret_cast<jorvane_block_page_t *>(static_cast<char *>(conf) + cmd->offset);
    ngx_str_t *value = args_of(cf);
    const bool acl = str_eq(cmd->name, "jorvane_acl_block_page");
    // Without type=, jorvane_block_page fills slot 0 and jorvane_acl_block_page fills slots 1 and
    // 2. This order must match the kinds table below and the slots of the location conf.
    bool selected[JORVANE_BLOCK_SLOTS] = {!acl, acl, acl};
    bool typed = false;
    ngx_int_t code = NGX_HTTP_FORBIDDEN;
    bool code_given = false;
    static const ngx_str_t kinds[JORVANE_BLOCK_SLOTS] = {
        ngx_string("attack"), ngx_string("acl_ip"), ngx_string("acl_source")};

    for (ngx_uint_t i = 2; i < cf->args->nelts; i++) {
        const ngx_str_t &a = value[i];
        if (has_prefix(a, "response_code=")) {
            // 14 is the length of "response_code=", so "response_code=429" leaves three digits and
            // gives 429. An empty or non-numeric rest makes ngx_atoi return NGX_ERROR.
            code = ngx_atoi(a.data + 14, a.len - 14);
            code_given = true;
            if (code == NGX_ERROR) goto invalid;
            continue;
        }
        // A second type=, or one given to jorvane_acl_block_page, does not enter this branch and
        // runs on into the invalid label below.
        if (!acl && !typed && has_prefix(a, "type=")) {
            typed = true;
            bool seen[JORVANE_BLOCK_SLOTS] = {};
            u_char *p = a.data + 5, *end = a.data + a.len;
            // The test is <= so that an empty last item is still looked at: "type=" and
            // "type=attack," both reach the lookup with an empty kind and are refused. For
            // "type=attack,acl_ip" the items start at offsets 5 and 12; the second has no comma,
            // so comma becomes end, p moves one past it and the loop stops.
            while (p <= end) {
                u_char *comma = static_cast<u_char *>(ngx_strlchr(p, end, ','));
                if (comma == nullptr) comma = end;
                ngx_str_t kind = {static_cast<size_t>(comma - p), p};
                ngx_uint_t k = 0;
                while (k < JORVANE_BLOCK_SLOTS && !(kinds[k].len == kind.len &&
                                                    ngx_strncmp(kinds[k].data, kind.data, kind.len) == 0))
                    k++;
                // A kind may be named once only, so "type=attack,attack" is refused just like an
                // unknown word.
                if (k == JORVANE_BLOCK_SLOTS || seen[k]) goto invalid;
                seen[k] = true;
                p = comma + 1;
            }
            // The list replaces the default selection instead of adding to it: "type=acl_ip"
            // leaves the attack slot untouched.
            for (ngx_uint_t k = 0; k < JORVANE_BLOCK_SLOTS; k++) selected[k] = seen[k];
            continue;
        }
    // The label sits inside the loop so that the argument is still in scope for the message. It is
    // reached by the jumps above and also by falling through when no option matched.
    invalid:
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: invalid parameter \"%V\"", &a);
        return static_cast<char *>(NGX_CONF_ERROR);
    }

    const bool file = value[1].len > 0 && value[1].data[0] == '&';
    // Only a warning: the configured code applies to a page served from a file, while a URI or
    // named location brings the code of its own redirection.
    if (code_given && !file)
        ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                           "jorvane: \"%V\" will be overridden by redirection response code",
                           &value[1]);
    // The page is resolved once into a local, and only its path is copied to the selected slots.
    // On failure no slot has been changed.
    jorvane_block_page_t page{};
    if (ngx_http_jorvane_block_page_conf(cf, &page, value[1]) != NGX_CONF_OK)
        return static_cast<char *>(NGX_CONF_ERROR);
    for (ngx_uint_t k = 0; k < JORVANE_BLOCK_SLOTS; k++) {
        // Slots that were not selected keep what an earlier directive gave them, so one block can
        // combine a file for attacks with a URI for the two ACL kinds. A later directive for the
        // same slot replaces the earlier one.
        if (!selected[k]) continue;
        slots[k].is_file = file;
        slots[k].response_code = code;
        slots[k].path = page.path;
    }
    return NGX_CONF_OK;
}

// The table entry selects the main conf, so conf can be cast to it directly. The paths are not
// passed on as such and have to be taken from cf.
static char *ngx_http_jorvane_block_page_dynamic_path(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    return ngx_http_jorvane_block_page_dirs(cf, static_cast<ngx_http_jorvane_main_conf_t *>(conf));
}

static char *ngx_http_jorvane_status(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *lcf = static_cast<ngx_http_jorvane_loc_conf_t *>(conf);
    // The status field doubles as the marker that the directive was given, so it must start as
    // NGX_CONF_UNSET.
    if (lcf->status != NGX_CONF_UNSET) return conf_error_text("is duplicate");
    ngx_str_t *value = args_of(cf);
    if (ngx_strcasecmp(value[1].data, reinterpret_cast<u_char *>(const_cast<char *>("on"))) == 0) {
        lcf->status = 1;
    } else if (ngx_strcasecmp(value[1].data,
                              reinterpret_cast<u_char *>(const_cast<char *>("off"))) == 0) {
        lcf->status = 0;
    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%s\" in \"%V\" directive, it must be \"on\" or \"off\"",
                           value[1].data, &cmd->name);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    // JSON is the format when none is given, and it is set for "off" as well.
    lcf->status_format = JORVANE_STATUS_JSON;
    if (cf->args->nelts < 3) return NGX_CONF_OK;
    if (!has_prefix(value[2], "format=")) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "only 'format' option is allowed");
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    // 7 is the length of "format=", so "format=prometheus" leaves the ten bytes of "prometheus".
    // Unlike on and off, the format names are matched with case.
    ngx_str_t format = {value[2].len - 7, value[2].data + 7};
    if (str_eq(format, "json")) {
        lcf->status_format = JORVANE_STATUS_JSON;
    } else if (str_eq(format, "prometheus")) {
        lcf->status_format = JORVANE_STATUS_PROMETHEUS;
    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "'json' or 'prometheus' format values are allowed");
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    return NGX_CONF_OK;
}

// ---------------------------------------------------------------------------
// Main values

static char *ngx_http_jorvane_log_mask(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    // The text is stored first, and what follows only checks it, so that a bad mask stops the
    // configuration from loading.
    char *rv = ngx_conf_set_str_slot(cf, cmd, conf);
    if (rv != NGX_CONF_OK) return rv;
    const auto *mask = reinterpret_cast<const ngx_str_t *>(static_cast<char *>(conf) + cmd->offset);
    // The mask syntax belongs to the logging library, so it is tried on a throwaway logger and no
    // logger in use is changed.
    jlog *probe = jlog_create();
    if (probe == nullptr) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jlog_create(): %s", std::strerror(errno));
        return conf_error_text("cannot create jlog instance");
    }
    int rc = jlog_set_mask(probe, reinterpret_cast<const char *>(mask->data),
                           static_cast<uint32_t>(mask->len));
    // The probe is released before the result is examined, so both outcomes free it.
    jlog_unref(probe);
    if (rc != 0) {
        // jlog_set_mask reports its error number as the return value, whereas jlog_create above
        // leaves it in errno.
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jlog_set_mask(): %s", std::strerror(rc));
        return conf_error_text("invalid logger mask format");
    }
    return NGX_CONF_OK;
}

static char *ngx_http_jorvane_upstream_backend(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(conf);
    ngx_str_t *value = args_of(cf);
    // The word "tarantool" selects the store backend. There is no duplicate check, so a later
    // directive replaces the choice.
    if (str_eq(value[1], "tarantool")) {
        mcf->backend = JORVANE_BACKEND_STORE;
    } else if (str_eq(value[1], "api")) {
        mcf->backend = JORVANE_BACKEND_API;
    } else {
        return conf_error_text("has unknown value");
    }
    // Called for both backends and after the choice is stored. ngx_http_jorvane_mode_post makes
    // the same call after setting mode_seen, so whichever of the two directives comes last, the
    // call sees both values.
    return jorvane_upstream_api_default(cf, mcf) == NGX_OK ? NGX_CONF_OK : static_cast<char *>(NGX_CONF_ERROR);
}

// jorvane_jstore_upstream NAME [ssl=BOOL] [insecure=BOOL] [skip_host_check=BOOL]
// (and the deprecated jorvane_tarantool_upstream NAME): an upstream
// defined by an earlier upstream block.
static char *ngx_http_jorvane_store_upstream(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(conf);
    // The pointer is assigned only at the end of this handler, so a non-null value means an
    // upstream has already been settled.
    if (mcf->store_upstream != nullptr) return conf_error_text("is duplicate");
    ngx_str_t *value = args_of(cf);

    // Each option carries the address of the main conf field it sets. The prefixes include the
    // equals sign and none begins another, so an argument matches at most one of them.
    struct option {
        const char *prefix;
        const char *name;
        ngx_flag_t *field;
    } options[] = {
        {"ssl=", "ssl", &mcf->store_ssl},
        {"insecure=", "insecure", &mcf->store_insecure},
        {"skip_host_check=", "skip_host_check", &mcf->store_skip_host_check},
    };
    for (ngx_uint_t i = 2; i < cf->args->nelts; i++) {
        option *o = nullptr;
        for (option &c : options)
            if (has_prefix(value[i], c.prefix)) o = &c;
        if (o == nullptr) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "jorvane: unexpected parameter '%s' for %V directive",
                               value[i].data, &cmd->name);
            return static_cast<char *>(NGX_CONF_ERROR);
        }
        // The prefix length is where the word starts: for "ssl=on" it is 4 and "on" is parsed. A
        // word that is not a boolean comes back as JORVANE_BOOL_UNDETERMINED and must be caught
        // before it is turned into 0 or 1.
        jorvane_bool b = option_bool(value[i], std::strlen(o->prefix));
        if (b == JORVANE_BOOL_UNDETERMINED) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "jorvane: wrong value \"%s\" for \"%s\" parameter of %V directive",
                               value[i].data + std::strlen(o->prefix), o->name, &cmd->name);
            return static_cast<char *>(NGX_CONF_ERROR);
        }
        *o->field = b == JORVANE_BOOL_TRUE;
    }

    // The list holds what has been parsed so far, so an upstream block placed after this directive
    // is not found.
    auto *umcf = static_cast<ngx_http_upstream_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_upstream_module));
    auto **uscf = static_cast<ngx_http_upstream_srv_conf_t **>(umcf->upstreams.elts);
    ngx_http_upstream_srv_conf_t *found = nullptr;
    for (ngx_uint_t i = 0; i < umcf->upstreams.nelts; i++) {
        // The CREATE flag marks entries made by an upstream block. Entries that nginx adds
        // implicitly, for example for a host in proxy_pass, lack it and are skipped. Names are
        // compared without regard to case.
        if ((uscf[i]->flags & NGX_HTTP_UPSTREAM_CREATE) && uscf[i]->host.len == value[1].len &&
            ngx_strncasecmp(uscf[i]->host.data, value[1].data, value[1].len) == 0)
            found = uscf[i];
    }
    if (found == nullptr) return conf_error_text("refers a non-existent upstream");
    // The server list is needed further down, where its length is read, so a missing or empty one
    // has to be refused here.
    if (found->servers == nullptr || found->servers->nelts == 0)
        return conf_error_text("refers an upstream with no servers");

    if (!mcf->store_ssl) {
        if (mcf->store_insecure == 1) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "jorvane: \"insecure\" parameter of %V directive requires \"ssl\" "
                               "parameter to be enabled",
                               &cmd->name);
            return static_cast<char *>(NGX_CONF_ERROR);
        }
        if (mcf->store_skip_host_check == 1) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "jorvane: \"skip_host_check\" parameter of %V directive requires "
                               "\"ssl\" parameter to be enabled",
                               &cmd->name);
            return static_cast<char *>(NGX_CONF_ERROR);
        }
    } else {
        // Options that were left out still hold the unset marker, which is -1 and would count as
        // true in the tests below, so they become 0 first. Values given explicitly are kept.
        ngx_conf_init_value(mcf->store_insecure, 0);
        ngx_conf_init_value(mcf->store_skip_host_check, 0);
        if (mcf->store_insecure)
            ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                               "jorvane: \"insecure\" parameter of %V directive: the store's certificate is not "
                               "verified",
                               &cmd->name);
        // With ssl=on, an upstream of one server passes, while one with three servers needs
        // skip_host_check=on or insecure=on. The count is of server entries in the block, not of
        // addresses.
        if (!mcf->store_insecure && !mcf->store_skip_host_check && found->servers->nelts > 1)
            return conf_error_text("TLS host check for upstream with multiple servers is not yet "
                                   "supported");
    }
    // Assigned last, so the pointer is set by this handler only after the options and the upstream
    // have passed every check above.
    mcf->store_upstream = found;
    return NGX_CONF_OK;
}
