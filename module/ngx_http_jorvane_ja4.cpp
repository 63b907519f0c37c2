// JA4 fingerprints of TLS clients: the TLS library's message callback feeds
// the client's handshake to the parser (jorvane_ja4.h); the fingerprint and
// its raw form stay on the TLS connection for the request side.
#include <cstdlib>
#include <cstring>
#include <new>

#include "jorvane_ja4.h"
#include "ngx_http_jorvane_ja4.h"
#include "ngx_http_jorvane_module.h"

namespace {

// Takes a fingerprint from the first handshake bytes a client sends and later offers it to the
// request as a header. At configuration time the init function reserves three slots of
// per-connection data and installs a message callback on the TLS contexts of servers that ask for
// it. During a handshake the callback passes received bytes to a parser kept in one slot, and once
// that parser completes, copies of its two texts go into the other two. Request code then reads
// those slots, so init must have succeeded and the handshake must have run first. The TLS
// connection owns whatever its slots hold and frees it through the registered callbacks.
constexpr int kNoIndex = -1;
constexpr int kTlsHandshake = 22;
constexpr char kFingerprintHeader[] = "X-Jorvane-Fingerprint-JA4";
constexpr char kFingerprintHeaderLower[] = "x-jorvane-fingerprint-ja4";
constexpr char kNoFingerprint[] = "jorvane: fingerprint: no fingerprint calculated for the request due to error above";

// Indexed by the JORVANE_JA4_INDEX_* values. The initial -1 is also what SSL_get_ex_new_index
// returns on failure, so one constant covers both cases.
int g_index[JORVANE_JA4_INDEXES] = {kNoIndex, kNoIndex, kNoIndex};
bool g_init_done = false;
bool g_init_result = false;

// The TLS library may run this for a connection whose slot was never filled; a null pointer is
// harmless to free, as it is to the delete below.
void free_string(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) { std::free(ptr); }

extern "C" void ngx_http_jorvane_ja4_state_free(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<jorvane_ja4_parser *>(ptr);
}

void log_line(void *arg, const std::string &line)
{
    // The line goes in as an argument rather than as the format, so a percent sign in it is
    // printed literally.
    ngx_log_error(NGX_LOG_ERR, static_cast<ngx_log_t *>(arg), 0, "%s", line.c_str());
}

char *dup_string(const std::string &s)
{
    // Must be malloc, because free_string releases the copy with free. The extra byte carries the
    // terminator that readers of the slot depend on.
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Hands the built strings to the connection; false (logged) on failure.
bool attach(SSL *ssl, const jorvane_ja4_parser &parser, ngx_log_t *log)
{
    const struct {
        const std::string &text;
        int index;
        const char *stringify_error;
        const char *attach_error;
    } kStrings[] = {
        {parser.ja4(), g_index[JORVANE_JA4_INDEX_JA4], "jorvane: fingerprint: could not stringify JA4",
         "jorvane: fingerprint: could not set ex data(ja4)"},
        {parser.raw(), g_index[JORVANE_JA4_INDEX_RAW], "jorvane: fingerprint: could not stringify JA4_r",
         "jorvane: fingerprint: could not set ex data(ja4r)"},
    };
    for (const auto &s : kStrings) {
        char *copy = dup_string(s.text);
        const char *error = copy == nullptr ? s.stringify_error : nullptr;
        // On success the connection owns the copy; on failure the free callback will not see it,
        // so it is released here.
        if (copy != nullptr && SSL_set_ex_data(ssl, s.index, copy) != 1) {
            std::free(copy);
            error = s.attach_error;
        }
        if (error != nullptr) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "%s", error);
            ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: fingerprint: ja4 calculation error");
            return false;
        }
    }
    return true;
}

// Finds the connection's parser, or creates it on the first call, then gives it the new bytes. Its
// state decides whether there is anything left to do.
void feed(SSL *ssl, const unsigned char *buf, size_t len)
{
    ngx_log_t *log = ngx_http_jorvane_ssl_log(ssl);
    const int state_index = g_index[JORVANE_JA4_INDEX_STATE];
    auto *parser = static_cast<jorvane_ja4_parser *>(SSL_get_ex_data(ssl, state_index));
    if (parser == nullptr) {
        parser = new (std::nothrow) jorvane_ja4_parser(log_line, log);
        if (parser == nullptr) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: fingerprint: could not allocate memory(pfp)");
            ngx_log_error(NGX_LOG_ERR, log, 0, kNoFingerprint);
            return;
        }
        // Stored before any parsing, so that a parser still waiting for more input is found again
        // by the next callback.
        if (SSL_set_ex_data(ssl, state_index, parser) != 1) {
            delete parser;
            ngx_log_error(NGX_LOG_ERR, log, 0, "jorvane: fingerprint: could not set ex data(pfp)");
            ngx_log_error(NGX_LOG_ERR, log, 0, kNoFingerprint);
            return;
        }
    }
    // Later handshake messages of the same connection arrive here too, so a finished or failed
    // parser is never fed again.
    switch (parser->state()) {
    case jorvane_ja4_parser::status::complete:
        return;  // only the first ClientHello of a connection counts
    case jorvane_ja4_parser::status::failed:
        ngx_log_error(NGX_LOG_ERR, log, 0, kNoFingerprint);
        return;
    case jorvane_ja4_parser::status::parsing:
        break;
    }
    switch (parser->feed(buf, len)) {
    case jorvane_ja4_parser::status::parsing:
        return;
    case jorvane_ja4_parser::status::failed:
        ngx_log_error(NGX_LOG_ERR, log, 0, kNoFingerprint);
        return;
    case jorvane_ja4_parser::status::complete:
        if (!attach(ssl, *parser, log)) {
            ngx_log_error(NGX_LOG_ERR, log, 0, kNoFingerprint);
            return;
        }
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "jorvane: fingerprint: JA4=%s", parser->ja4().c_str());
        return;
    }
}

}  // namespace

ngx_log_t *ngx_http_jorvane_ssl_log(SSL *ssl)
{
    // Falls back to the cycle's log when the TLS object has no nginx connection attached, so
    // callers need no null check of their own.
    if (ssl != nullptr) {
        auto *c = static_cast<ngx_connection_t *>(SSL_get_ex_data(ssl, ngx_ssl_connection_index));
        if (c != nullptr && c->log != nullptr) return c->log;
    }
    return ngx_cycle->log;
}

extern "C" void ngx_http_jorvane_ja4_msg_callback(int write_p, int, int content_type, const void *buf, size_t len,
                                                  SSL *ssl, void *)
{
    // A zero write_p marks received data, which on a server's connection comes from the client;
    // content type 22 is the handshake.
    if (write_p != 0 || content_type != kTlsHandshake || buf == nullptr) return;
    // The caller is a C library, so no exception, such as a failed string allocation, may leave
    // this function.
    try {
        feed(ssl, static_cast<const unsigned char *>(buf), len);
    } catch (...) {
        ngx_log_error(NGX_LOG_ERR, ngx_http_jorvane_ssl_log(ssl), 0, kNoFingerprint);
    }
}

// The indexes once per process; the callback on the TLS contexts of every
// configuration read, so that a reloaded configuration keeps fingerprints.
ngx_int_t ngx_http_jorvane_ja4_init(ngx_conf_t *cf)
{
    if (!g_init_done) {
        // Set before the attempt, so a failure is final for the process: later configuration reads
        // skip the block and return 0. Reserved indexes are process-wide, and asking again on each
        // reload would use up new ones.
        g_init_done = true;
        g_init_result = true;
        static const struct {
            int slot;
            const char *name;
            CRYPTO_EX_free *free_fn;
        } kIndexes[] = {
            {JORVANE_JA4_INDEX_JA4, "ja4", free_string},
            {JORVANE_JA4_INDEX_RAW, "ja4", free_string},
            {JORVANE_JA4_INDEX_STATE, "private", ngx_http_jorvane_ja4_state_free},
        };
        for (const auto &ix : kIndexes) {
            g_index[ix.slot] = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, ix.free_fn);
            if (g_index[ix.slot] == kNoIndex) {
                ngx_log_error(NGX_LOG_ERR, cf->log, 0,
                              "jorvane: fingerprint: SSL_get_ex_new_index cannot allocate new index(%s)", ix.name);
                g_init_result = false;
                // Slots after the failed one keep -1; g_init_result stops the lookup function from
                // using them.
                break;
            }
        }
    }
    if (!g_init_result) return 0;

    auto *cmcf = jorvane_conf_cast<ngx_http_core_main_conf_t>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module));
    auto **servers = static_cast<ngx_http_core_srv_conf_t **>(cmcf->servers.elts);
    for (ngx_uint_t i = 0; i < cmcf->servers.nelts; i++) {
        void **srv_conf = servers[i]->ctx->srv_conf;
        auto *scf = static_cast<ngx_http_jorvane_srv_conf_t *>(srv_conf[ngx_http_jorvane_module.ctx_index]);
        auto *sscf = static_cast<ngx_http_ssl_srv_conf_t *>(srv_conf[ngx_http_ssl_module.ctx_index]);
        // The flag may also hold nginx's unset value, hence the test against 1. A server without
        // TLS has no context to put the callback on.
        if (scf == nullptr || scf->fingerprint != 1 || sscf == nullptr || sscf->ssl.ctx == nullptr) continue;
        SSL_CTX_set_msg_callback(sscf->ssl.ctx, ngx_http_jorvane_ja4_msg_callback);
    }
    return 1;
}

const char *ngx_http_jorvane_ja4_get(ngx_http_request_t *r, int which)
{
    // The upper bound shuts out the state slot as well: it holds a parser object, which must not
    // be read as text.
    if (r->connection->ssl == nullptr || !g_init_result || which < 0 || which >= JORVANE_JA4_INDEX_STATE)
        return nullptr;
    return static_cast<const char *>(SSL_get_ex_data(r->connection->ssl->connection, g_index[which]));
}

ngx_int_t ngx_http_jorvane_ja4_set_header(ngx_http_request_t *r)
{
    const char *ja4 = ngx_http_jorvane_ja4_get(r, JORVANE_JA4_INDEX_JA4);
    if (ja4 == nullptr) return NGX_OK;
    ngx_log_t *log = r->connection->log;
    ngx_table_elt_t *found = nullptr;
    // nginx keeps headers in a chain of arrays, so the outer loop walks the parts and the inner
    // one the elements; both stop at the first match.
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part != nullptr && found == nullptr;
         part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts && found == nullptr; i++) {
            // sizeof counts the terminator, so 26 - 1 gives the 25 characters of the name.
            // Comparing lengths first rules out names that merely start the same way.
            if (h[i].key.len == sizeof kFingerprintHeaderLower - 1 &&
                ngx_strncasecmp(h[i].key.data, (u_char *)kFingerprintHeaderLower, h[i].key.len) == 0)
                found = &h[i];
        }
    }
    if (found != nullptr) {
        ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0,
                       "Warning: fingerprint header already exists and has value of %V - spoofing?", &found->value);
    } else {
        found = static_cast<ngx_table_elt_t *>(ngx_list_push(&r->headers_in.headers));
        if (found == nullptr) {
            ngx_log_error(NGX_LOG_ERR, log, 0, "could not add fingerprint header");
            return NGX_ERROR;
        }
    }
    // Shared by both branches: a header found is overwritten in place, while a pushed element has
    // undefined contents until these fields are set.
    found->key.len = sizeof kFingerprintHeader - 1;
    found->key.data = (u_char *)kFingerprintHeader;
    found->lowcase_key = (u_char *)kFingerprintHeaderLower;
    found->hash = 1;
    found->value.len = std::strlen(ja4);
    // Points at the string owned by the TLS connection, without a copy, so the header value is
    // valid only as long as that connection's TLS object.
    found->value.data = (u_char *)ja4;
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, log, 0, "Setting fingerprint header to %s", ja4);
    return NGX_OK;
}
