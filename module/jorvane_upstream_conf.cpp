// The configuration side of the export upstreams: node.yaml read into
// the main configuration, upstreams generated from configuration text
// (the cloud API's from node.yaml), the API default rule, and the TLS
// contexts of the two backends.
#include "jorvane_upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "jorvane_node_yaml.h"

namespace {

// Headroom for the literal words and three decimal numbers that api_upstream prints after the
// host; a 64-bit number takes at most 20 digits, so 512 bytes leave ample room.
constexpr size_t kApiUpstreamText = 512;  // the server line beside the host
constexpr ngx_uint_t kKeepalivePerThread = 16;
constexpr int kStoreVerifyDepth = 4;
constexpr char kApiUpstream[] = "_jorvane_api_upstream";
constexpr char kApiUpstreamDefault[] = "_jorvane_api_upstream_default";
constexpr char kStoreUpstreamDefault[] = "jorvane_tnt_upstream_default";
// max_fails=0 switches off nginx's failure accounting, so this only server is never set aside
// after errors. max_conns=1 together with keepalive 1 fits a single long-lived connection.
constexpr char kStoreUpstreamText[] = "server 127.0.0.1:3313 max_fails=0 fail_timeout=0 max_conns=1; keepalive 1;";

// The copy lives in the configuration pool and outlasts the std::string it came from. It carries a
// NUL that the length leaves out: "abc" takes 4 bytes and gets len 3. api_context relies on that
// NUL when it passes ca_file.data to C calls.
bool copy_str(ngx_conf_t *cf, const std::string &from, ngx_str_t *to)
{
    auto *p = static_cast<u_char *>(ngx_pnalloc(cf->pool, from.size() + 1));
    if (p == nullptr) return false;
    ngx_memcpy(p, from.data(), from.size());
    p[from.size()] = '\0';
    *to = {from.size(), p};
    return true;
}

// The level of a failed read: an explicit file is critical; the optional
// default one is quiet when it is simply not there.
ngx_uint_t failure_level(bool optional, jorvane_node_yaml_rc rc, int sys_errno)
{
    if (!optional) return NGX_LOG_CRIT;
    // Absence covers a missing file, a denied one and a path through something that is not a
    // directory. A file that opens but does not parse is still an error, even when optional:
    // someone put it there.
    if (rc == JORVANE_NODE_YAML_OPEN && (sys_errno == ENOENT || sys_errno == EACCES || sys_errno == ENOTDIR))
        return NGX_LOG_DEBUG;
    return NGX_LOG_ERR;
}

// Certificates are checked by the handshake's result, after it.
int verify_later(int, X509_STORE_CTX *)
{
    // Returning 1 lets the handshake run on past a chain error; OpenSSL keeps the error, which
    // SSL_get_verify_result then reports.
    return 1;
}

// A client context released with the configuration pool.
ngx_ssl_t *client_context(ngx_conf_t *cf, ngx_uint_t protocols)
{
    // Zeroed memory, so the fields not set here start out empty.
    auto *ssl = static_cast<ngx_ssl_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_ssl_t)));
    if (ssl == nullptr) return nullptr;
    ssl->log = cf->log;
    if (ngx_ssl_create(ssl, protocols, nullptr) != NGX_OK) return nullptr;
    // Registered only once the context exists, so the handler has something to free. Until then
    // nothing else owns the SSL_CTX, which is why a failed registration has to release it by hand.
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        ngx_ssl_cleanup_ctx(ssl);
        return nullptr;
    }
    cln->handler = ngx_ssl_cleanup_ctx;
    cln->data = ssl;
    return ssl;
}

// Needs mcf->node already filled from node.yaml. Encryption is set up in every successful case;
// ca_verify decides only whether peer verification and trust anchors are added.
ngx_int_t api_context(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    const jorvane_node_conf_t &node = mcf->node;
    mcf->api_ssl = client_context(cf, NGX_SSL_TLSv1_2);
    if (mcf->api_ssl == nullptr) return NGX_ERROR;
    if (!node.ca_verify) {
        ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                           "jorvane: ca_verify is off in the node configuration: the cloud API's certificate is not "
                           "checked");
        // Leaves before SSL_CTX_set_verify, so the context keeps OpenSSL's client default of not
        // verifying the peer.
        return NGX_OK;
    }
    SSL_CTX *ctx = mcf->api_ssl->ctx;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_later);
    // the named CA file, else the installed one, else the system's store
    const char *file = reinterpret_cast<const char *>(node.ca_file.data);
    // The fallback to the system's store is only for a file nobody named. A named file that cannot
    // be read goes on to the load below, fails there and stops the configuration, rather than
    // silently changing whom the node trusts.
    if (!node.ca_file_named && access(file, R_OK) != 0) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            ngx_ssl_error(NGX_LOG_EMERG, cf->log, 0, const_cast<char *>("SSL_CTX_set_default_verify_paths() failed"));
            return NGX_ERROR;
        }
        return NGX_OK;
    }
    // The file is read into the context at this point, so later changes to it take effect only
    // when the configuration is loaded again.
    if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1) {
        ngx_ssl_error(NGX_LOG_EMERG, cf->log, 0, const_cast<char *>("SSL_CTX_load_verify_locations(\"%s\") failed"),
                      file);
        return NGX_ERROR;
    }
    return NGX_OK;
}

// The store's context: TLS 1.2 and 1.3, the CA file as trust with depth
// 4, the client certificate and its key when given.
ngx_int_t store_context(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    mcf->store_ssl_ctx = client_context(cf, NGX_SSL_TLSv1_2 | NGX_SSL_TLSv1_3);
    if (mcf->store_ssl_ctx == nullptr) return NGX_ERROR;
    SSL_CTX *ctx = mcf->store_ssl_ctx->ctx;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_later);
    const auto *ca = reinterpret_cast<const char *>(mcf->store_ssl_ca_cert_file.data);
    if (mcf->store_ssl_ca_cert_file.len != 0) {
        SSL_CTX_set_verify_depth(ctx, kStoreVerifyDepth);
        if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
            ngx_ssl_error(NGX_LOG_EMERG, cf->log, 0, const_cast<char *>("SSL_CTX_load_verify_locations(\"%s\") failed"),
                          ca);
            return NGX_ERROR;
        }
    }
    // The key is looked at only inside this branch: a key file given without a certificate file
    // has no effect.
    if (mcf->store_ssl_cert_file.len != 0) {
        const auto *cert = reinterpret_cast<const char *>(mcf->store_ssl_cert_file.data);
        // Without a key file the certificate's own file is used for both, so one PEM holding the
        // chain and the key is enough.
        const auto *key = mcf->store_ssl_key_file.len != 0
                              ? reinterpret_cast<const char *>(mcf->store_ssl_key_file.data)
                              : cert;
        // The certificate goes in before the key because OpenSSL compares a key with the
        // certificate already loaded, so a mismatched pair fails here and not at the first
        // handshake.
        if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
            ngx_ssl_error(NGX_LOG_EMERG, cf->log, 0,
                          const_cast<char *>("SSL_CTX_use_certificate_chain_file(\"%s\") failed"), cert);
            return NGX_ERROR;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            ngx_ssl_error(NGX_LOG_EMERG, cf->log, 0, const_cast<char *>("SSL_CTX_use_PrivateKey_file(\"%s\") failed"),
                          key);
            return NGX_ERROR;
        }
    }
    return NGX_OK;
}

}  // namespace

// Parses into local C++ objects and touches *node only after the parse succeeded. A failed string
// copy can still leave *node partly filled, so callers must drop it on -1: the directive aborts
// the configuration, the default rule resets it.
int jorvane_node_yaml_read(ngx_conf_t *cf, const ngx_str_t *path, bool optional, jorvane_node_conf_t *node)
{
    // The strings below can throw, and an exception must not unwind into nginx's C frames, so
    // every one ends in the catch at the bottom.
    try {
        std::string name(reinterpret_cast<const char *>(path->data), path->len);
        jorvane_node_conf parsed;
        jorvane_node_yaml_error err;
        const jorvane_node_yaml_rc rc = jorvane_node_yaml_parse_file(name.c_str(), &parsed, &err);
        // Handled apart from the other codes because running out of memory is an emergency even
        // for the optional file.
        if (rc == JORVANE_NODE_YAML_MEMORY) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: memory allocation error");
            return -1;
        }
        if (rc != JORVANE_NODE_YAML_OK) {
            const ngx_uint_t level = failure_level(optional, rc, err.sys_errno);
            if (level == NGX_LOG_DEBUG) {
                // The debug macro also checks the HTTP debug mask, and it compiles to nothing in
                // an nginx built without debugging.
                ngx_log_debug1(NGX_LOG_DEBUG_HTTP, cf->log, 0, "%s", err.message.c_str());
            } else {
                ngx_conf_log_error(level, cf, 0, "%s", err.message.c_str());
            }
            return -1;
        }
        *node = jorvane_node_conf_t{};
        // Every string is duplicated because parsed is destroyed on return.
        if (!copy_str(cf, parsed.hostname, &node->hostname) || !copy_str(cf, parsed.uuid, &node->uuid) ||
            !copy_str(cf, parsed.secret, &node->secret) || !copy_str(cf, parsed.host, &node->host) ||
            !copy_str(cf, parsed.ca_file, &node->ca_file)) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: memory allocation error");
            return -1;
        }
        node->use_ssl = parsed.use_ssl;
        node->ca_verify = parsed.ca_verify;
        node->ca_file_named = parsed.ca_file_named;
        node->port = static_cast<ngx_uint_t>(parsed.port);
        node->threads = static_cast<ngx_uint_t>(parsed.threads);
        node->api_chunk = static_cast<size_t>(parsed.api_chunk);
        node->api_chunk_size = static_cast<size_t>(parsed.api_chunk_size);
        return 0;
    } catch (...) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: memory allocation error");
        return -1;
    }
}

// Does by hand what nginx does for an upstream block: registers the name, builds the per-module
// contexts, then runs the parser over text held in memory. cf->ctx must be the http context. The
// name is kept by pointer, so it has to live as long as the configuration; the callers here pass
// static constants. Returns null on any failure.
ngx_http_upstream_srv_conf_t *jorvane_upstream_add_hidden(ngx_conf_t *cf, const char *name, const ngx_str_t *text)
{
    ngx_url_t u;
    ngx_memzero(&u, sizeof u);
    u.host = {ngx_strlen(name), reinterpret_cast<u_char *>(const_cast<char *>(name))};
    u.no_resolve = 1;
    ngx_http_upstream_srv_conf_t *uscf =
        ngx_http_upstream_add(cf, &u,
                              NGX_HTTP_UPSTREAM_CREATE | NGX_HTTP_UPSTREAM_WEIGHT | NGX_HTTP_UPSTREAM_MAX_CONNS |
                                  NGX_HTTP_UPSTREAM_MAX_FAILS | NGX_HTTP_UPSTREAM_FAIL_TIMEOUT |
                                  NGX_HTTP_UPSTREAM_DOWN | NGX_HTTP_UPSTREAM_BACKUP);
    if (uscf == nullptr) return nullptr;

    // the contexts an upstream block gets
    auto *ctx = static_cast<ngx_http_conf_ctx_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_http_conf_ctx_t)));
    if (ctx == nullptr) return nullptr;
    // The main configurations are shared with the enclosing http block; only the server and
    // location levels are new.
    ctx->main_conf = static_cast<ngx_http_conf_ctx_t *>(cf->ctx)->main_conf;
    ctx->srv_conf = static_cast<void **>(ngx_pcalloc(cf->pool, sizeof(void *) * ngx_http_max_module));
    ctx->loc_conf = static_cast<void **>(ngx_pcalloc(cf->pool, sizeof(void *) * ngx_http_max_module));
    if (ctx->srv_conf == nullptr || ctx->loc_conf == nullptr) return nullptr;
    ctx->srv_conf[ngx_http_upstream_module.ctx_index] = uscf;
    // Both point to one array, so settings that directives such as keepalive store through ctx are
    // found later through uscf.
    uscf->srv_conf = ctx->srv_conf;
    for (ngx_uint_t m = 0; cf->cycle->modules[m]; m++) {
        // Only HTTP modules have a context of type ngx_http_module_t, so the cast below would be
        // wrong for the rest.
        if (cf->cycle->modules[m]->type != NGX_HTTP_MODULE) continue;
        auto *module = static_cast<ngx_http_module_t *>(cf->cycle->modules[m]->ctx);
        const ngx_uint_t i = cf->cycle->modules[m]->ctx_index;
        if (module->create_srv_conf != nullptr) {
            void *mconf = module->create_srv_conf(cf);
            if (mconf == nullptr) return nullptr;
            ctx->srv_conf[i] = mconf;
        }
        if (module->create_loc_conf != nullptr) {
            void *mconf = module->create_loc_conf(cf);
            if (mconf == nullptr) return nullptr;
            ctx->loc_conf[i] = mconf;
        }
    }
    // Set again in case a create hook in the loop filled this slot; the server directive must find
    // uscf here.
    ctx->srv_conf[ngx_http_upstream_module.ctx_index] = uscf;
    // Four is just the initial capacity; the array grows. It must exist before parsing, since each
    // server line appends to it.
    uscf->servers = ngx_array_create(cf->pool, 4, sizeof(ngx_http_upstream_server_t));
    if (uscf->servers == nullptr) return nullptr;

    // the text with its closing brace, parsed as the block's contents
    ngx_buf_t buf;
    ngx_memzero(&buf, sizeof buf);
    // One extra byte holds the brace: a 10-byte text becomes 11 bytes with '}' at index 10. The
    // parser takes it as the block's regular end; without it the input would end unexpectedly.
    auto *p = static_cast<u_char *>(ngx_pnalloc(cf->pool, text->len + 1));
    if (p == nullptr) return nullptr;
    ngx_memcpy(p, text->data, text->len);
    p[text->len] = '}';
    buf.start = buf.pos = p;
    buf.end = buf.last = p + text->len + 1;
    buf.temporary = 1;
    ngx_conf_file_t file;
    ngx_memzero(&file, sizeof file);
    // a valid descriptor makes the parser read a block; the empty file
    // information makes it stop at the buffer's end without reading
    file.file.fd = STDIN_FILENO;
    // This name and the line number below appear in parse errors, in place of those of the outer
    // configuration file.
    file.file.name = ngx_string("memblock");
    file.file.log = cf->log;
    file.buffer = &buf;
    file.line = 1;

    // cf belongs to the caller and is borrowed for the nested parse. It must be put back before
    // returning, as conf_file points to a local variable that dies with this call.
    ngx_conf_t saved = *cf;
    // A separate array, because the parser resets cf->args for each directive and would overwrite
    // the arguments of the outer one.
    cf->args = ngx_array_create(cf->pool, 8, sizeof(ngx_str_t));
    if (cf->args == nullptr) return nullptr;
    cf->ctx = ctx;
    // Limits the text to directives that are valid inside an upstream block.
    cf->cmd_type = NGX_HTTP_UPS_CONF;
    cf->conf_file = &file;
    char *rv = ngx_conf_parse(cf, nullptr);
    *cf = saved;
    if (rv != NGX_CONF_OK) return nullptr;
    // Text that parses may still name no server. The check follows the restore of cf, so the
    // message points to the outer file.
    if (uscf->servers->nelts == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "no servers are inside upstream");
        return nullptr;
    }
    return uscf;
}

// The cloud API's upstream from the node configuration just read.
static ngx_http_upstream_srv_conf_t *api_upstream(ngx_conf_t *cf, const char *name, const jorvane_node_conf_t &node)
{
    ngx_str_t text;
    text.data = static_cast<u_char *>(ngx_pnalloc(cf->pool, node.host.len + kApiUpstreamText));
    if (text.data == nullptr) return nullptr;
    // With threads at 4 the text ends in max_conns=4 and keepalive 64. ngx_snprintf adds no NUL,
    // so the length comes from the returned end pointer.
    u_char *end = ngx_snprintf(text.data, node.host.len + kApiUpstreamText,
                               "server %V:%ui max_fails=0 max_conns=%ui; keepalive %ui;", &node.host, node.port,
                               node.threads, node.threads * kKeepalivePerThread);
    text.len = static_cast<size_t>(end - text.data);
    return jorvane_upstream_add_hidden(cf, name, &text);
}

char *ngx_http_jorvane_api_conf(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *mcf = static_cast<ngx_http_jorvane_main_conf_t *>(conf);
    // nginx prints the returned text after the directive's name. A second use is refused before
    // the first one's node values are overwritten.
    if (mcf->api_upstream != nullptr) return const_cast<char *>("is duplicate");
    ngx_str_t path = static_cast<ngx_str_t *>(cf->args->elts)[1];
    // a relative name is read from the configuration's directory
    if (ngx_conf_full_name(cf->cycle, &path, 1) != NGX_OK) return static_cast<char *>(NGX_CONF_ERROR);
    // Not optional: a file named by the directive that cannot be read or parsed fails the
    // configuration.
    if (jorvane_node_yaml_read(cf, &path, false, &mcf->node) != 0) return static_cast<char *>(NGX_CONF_ERROR);
    mcf->api_conf = path;
    mcf->api_upstream = api_upstream(cf, kApiUpstream, mcf->node);
    return mcf->api_upstream != nullptr ? NGX_CONF_OK : static_cast<char *>(NGX_CONF_ERROR);
}

// Acts only when a mode was seen, the backend is the cloud API and neither upstream exists yet, so
// a repeated call after success does nothing.
ngx_int_t jorvane_upstream_api_default(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    if (!mcf->mode_seen || mcf->backend != JORVANE_BACKEND_API || mcf->api_upstream != nullptr ||
        mcf->api_upstream_default != nullptr)
        return NGX_OK;
    ngx_str_t path = {ngx_strlen(kJorvaneNodeYamlDefaultPath),
                      reinterpret_cast<u_char *>(const_cast<char *>(kJorvaneNodeYamlDefaultPath))};
    if (jorvane_node_yaml_read(cf, &path, true, &mcf->node) != 0) {
        // An unreadable default file is not fatal: the configuration goes on without this
        // upstream, and the reset removes whatever a half-finished copy left. Once the file has
        // been read, failing to build the upstream is an error.
        mcf->node = jorvane_node_conf_t{};
        return NGX_OK;
    }
    mcf->api_upstream_default = api_upstream(cf, kApiUpstreamDefault, mcf->node);
    return mcf->api_upstream_default != nullptr ? NGX_OK : NGX_ERROR;
}

ngx_int_t jorvane_upstream_store_default(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    if (mcf->store_upstream_default != nullptr) return NGX_OK;
    // The length excludes the terminating NUL, which would otherwise end up in the parsed text
    // before the closing brace.
    ngx_str_t text = {sizeof kStoreUpstreamText - 1,
                      reinterpret_cast<u_char *>(const_cast<char *>(kStoreUpstreamText))};
    mcf->store_upstream_default = jorvane_upstream_add_hidden(cf, kStoreUpstreamDefault, &text);
    return mcf->store_upstream_default != nullptr ? NGX_OK : NGX_ERROR;
}

// Runs after the backend and mcf->upstream have been chosen, as both decide which context, if any,
// is built.
ngx_int_t jorvane_upstream_ssl_init(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    if (mcf->backend == JORVANE_BACKEND_API && mcf->upstream != nullptr) {
        if (!mcf->node.use_ssl) {
            ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                               "jorvane: use_ssl is off in the node configuration: the node credentials travel to "
                               "the cloud API unencrypted");
            // No context is created on this path, so api_ssl is not set here.
            return NGX_OK;
        }
        return api_context(cf, mcf);
    }
    // TLS settings apply only to a store upstream that was configured. When the chosen one is the
    // generated local default instead, no context is made even with store_ssl on.
    if (mcf->backend == JORVANE_BACKEND_STORE && mcf->upstream != nullptr && mcf->upstream == mcf->store_upstream &&
        mcf->store_ssl)
        return store_context(cf, mcf);
    return NGX_OK;
}
