// Utilities shared across the analysis library (see misc/quiven_utils.h)
// and the process-wide random generator.

#include "misc/quiven_utils.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "core/quiven_heap.h"
#include "core/quiven_string.h"
#include "misc/quiven_percent.h"

// Provides text helpers (hex, boundary values, quoted strings, key=value lists, URIs) and a random
// generator shared by the whole process. Much of the parsing works in place or returns ranges that
// point into the caller's text, so that text must outlive the results. The URI steps meet in
// quiven_utils_uri_create: it splits the text into ranges, copies or decodes each part, and sends
// the path through decoding and then normalization. Random bytes are available only after a
// successful quiven_utils_data_random_bytes_init, and a mutex guards the generator's state.
#define UTILS_ERR(log, ...)                                      \
    do {                                                         \
        if ((log) != nullptr)                                    \
            JLOG((log), JLOG_ERR, "util.misc", __VA_ARGS__);     \
    } while (0)

namespace {

inline bool is_uri_delimiter(char c) { return c == '/' || c == '?' || c == '#'; }

const char *find(const char *from, const char *end, char c)
{
    // Null when c does not occur; from must not lie past end, or the length would wrap to a huge
    // value.
    return static_cast<const char *>(memchr(from, c, size_t(end - from)));
}

quiven_uri_range range(const char *from, const char *to) { return {from, size_t(to - from)}; }

}  // namespace

uint32_t quiven_utils_crc32(const void *data, uint32_t len)
{
    // With a null buffer zlib returns the starting value of the checksum.
    const uLong init = crc32(0L, Z_NULL, 0);
    return uint32_t(crc32(init, static_cast<const Bytef *>(data), len));
}

// Writes 2 * len characters without a terminator and returns the position after them, so calls can
// be chained. The byte 0x3f becomes "3f".
char *quiven_utils_hex_encode(char *dst, const void *src, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < len; i++) {
        *dst++ = kDigits[s[i] >> 4];
        *dst++ = kDigits[s[i] & 15];
    }
    return dst;
}

const char *quiven_utils_partial_match(const char *data, size_t len, const char *pattern,
                                       size_t pattern_len)
{
    // Tries the longest overlap first, so the result is the earliest place where the pattern may
    // have begun. With data "abc--" and pattern "--x", length 3 compares "c--" and fails, length 2
    // matches, and the result points at offset 3. A whole pattern at the end of data matches too.
    for (size_t i = std::min(len, pattern_len); i > 0; i--) {
        if (memcmp(data + len - i, pattern, i) == 0)
            return data + len - i;
    }
    return nullptr;
}

bool quiven_utils_boundary_find(const char *text, size_t len, const char **value,
                                size_t *value_len)
{
    static const char kName[] = "boundary";
    const quiven_str hay{len, const_cast<char *>(text)};
    const quiven_str needle{sizeof(kName) - 1, const_cast<char *>(kName)};
    quiven_str name;
    if (!quiven_str_case_substr(&hay, &needle, &name))
        return false;
    const char *end = text + len;
    const char *eq = find(name.data, end, '=');
    if (eq == nullptr)
        return false;
    const char *v = eq + 1;
    // A quoted value runs to the next quote, with backslashes taken as ordinary bytes; without a
    // closing quote the lookup fails.
    if (v < end && *v == '"') {
        const char *close = find(v + 1, end, '"');
        if (close == nullptr)
            return false;
        *value = v + 1;
        *value_len = size_t(close - v - 1);
        return true;
    }
    // An unquoted value ends at ',' or ';' or at the end of the text, so "boundary=ab;x" yields
    // "ab". Blanks are kept, and an empty value still counts as found.
    const char *stop = v;
    while (stop < end && *stop != ',' && *stop != ';')
        stop++;
    *value = v;
    *value_len = size_t(stop - v);
    return true;
}

bool quiven_utils_boundary_get(const char *text, size_t len, quiven_str *out)
{
    const char *v;
    size_t n;
    if (!quiven_utils_boundary_find(text, len, &v, &n))
        return false;
    // The result points into text and is not a copy.
    out->data = const_cast<char *>(v);
    out->len = n;
    return true;
}

// Needs NUL-terminated text. Writing starts one byte behind reading, over the opening quote, and
// no step writes more bytes than it reads, so unread input is never overwritten. The result starts
// at text, ends with a NUL, and the return value points just behind the closing quote. On failure
// the text may already be partly rewritten.
char *quiven_unescape_quoted_string_in_place(char *text, size_t *len, jlog *log)
{
    if (text[0] != '"') {
        UTILS_ERR(log, "input string must start with quotation mark");
        return nullptr;
    }
    char *w = text;
    char *r = text + 1;
    for (;;) {
        const char c = *r;
        if (c == '\0') {
            UTILS_ERR(log, "input string must end with quotation mark");
            return nullptr;
        }
        if (c == '"') {
            *w = '\0';
            *len = size_t(w - text);
            return r + 1;
        }
        if (c != '\\') {
            *w++ = c;
            r++;
            continue;
        }
        // This may be the terminator; the backslash is then kept and the next round reports the
        // missing quote.
        const char n = r[1];
        // Stays -1 for an escape that is not recognised; real results are 0 or more.
        int out = -1;
        switch (n) {
        case 'a': out = 0x07; break;
        case 'b': out = 0x08; break;
        case 'e': out = 0x1B; break;
        case 'f': out = 0x0C; break;
        case 'n': out = 0x0A; break;
        case 'r': out = 0x0D; break;
        case 't': out = 0x09; break;
        case 'v': out = 0x0B; break;
        case '\\':
        case '\'':
        case '"':
        case '?': out = uint8_t(n); break;
        case 'x':
            // The second digit is read only when the first is valid, so a terminator in r[2] stops
            // the test before r[3]. A decoded byte may be NUL, which is why callers get a length.
            if (quiven_utils_is_hex(uint8_t(r[2])) && quiven_utils_is_hex(uint8_t(r[3]))) {
                *w++ = char(quiven_utils_hex_byte(uint8_t(r[2]), uint8_t(r[3])));
                r += 4;
                continue;
            }
            break;
        default: break;
        }
        if (out >= 0) {
            *w++ = char(out);
            r += 2;
        } else {
            *w++ = '\\';  // kept; the next byte is read as an ordinary one
            r++;
        }
    }
}

// Cuts the text in place and hands each pair to on_pair as soon as it is parsed. Pairs reported
// before an error are not taken back, and *count tells how many there were. The text ends at a NUL
// or at a newline behind a value; empty text or a leading newline gives 0 pairs and success.
int quiven_utils_kv_split(char *text, uint32_t max_pairs, quiven_kv_pair_fn on_pair, void *user,
                          uint32_t *count, jlog *log)
{
    *count = 0;
    if (text[0] == '\0' || text[0] == '\n')
        return 0;
    // Checked up front because the loop delivers a pair before it compares the count with the
    // limit.
    if (max_pairs == 0) {
        UTILS_ERR(log, "too many kv pairs in [%s]", text);
        errno = EINVAL;
        return 22;
    }
    char *pos = text;
    for (;;) {
        char *eq = strchr(pos, '=');
        // An empty key, as in "=1", is refused like a missing '='.
        if (eq == nullptr || eq == pos) {
            UTILS_ERR(log, "incorrect kv string format: [%s]", text);
            errno = EINVAL;
            return 22;
        }
        *eq = '\0';
        char *value = eq + 1;
        size_t value_len;
        char *next;
        if (*value == '"') {
            next = quiven_unescape_quoted_string_in_place(value, &value_len, log);
            if (next == nullptr) {
                errno = EINVAL;
                return 22;
            }
        } else {
            next = value;
            while (*next != '\0' && *next != ' ' && *next != '\t' && *next != '\n')
                next++;
            value_len = size_t(next - value);
        }
        // Overwriting the blanks also terminates an unquoted value. A newline is left in place, so
        // a last value before one is bounded only by value_len.
        while (*next == ' ' || *next == '\t')
            *next++ = '\0';
        on_pair(user, *count, pos, size_t(eq - pos), value, value_len);
        ++*count;
        if (*next == '\0' || *next == '\n')
            return 0;
        // Reached only when more text follows, so exactly max_pairs pairs succeed: with a limit of
        // 2, "a=1 b=2" passes and a third pair fails after two were delivered.
        if (*count >= max_pairs) {
            UTILS_ERR(log, "too many kv pairs in [%s]", text);
            errno = EINVAL;
            return 22;
        }
        pos = next;
    }
}

namespace {

struct kv_arrays {
    quiven_str *keys;
    quiven_str *values;
};

void kv_store(void *user, uint32_t i, char *key, size_t key_len, char *value, size_t value_len)
{
    auto *a = static_cast<kv_arrays *>(user);
    // The index is the count of pairs before this one and stays below max_pairs, so both arrays
    // need max_pairs entries. The stored strings point into the split text.
    a->keys[i] = {key_len, key};
    a->values[i] = {value_len, value};
}

}  // namespace

int quiven_split_string_into_kv_pairs_in_place(char *text, uint32_t max_pairs, quiven_str *keys,
                                               quiven_str *values, uint32_t *count, jlog *log)
{
    kv_arrays a{keys, values};
    return quiven_utils_kv_split(text, max_pairs, kv_store, &a, count, log);
}

int quiven_utils_shm_offset_write(int64_t slot, void *value, quiven_heap *heap, void *)
{
    // The pointer's numeric value is itself the offset to store; it is not dereferenced. Null is
    // written as QUIVEN_HEAP_NONE.
    const int64_t off = value != nullptr ? int64_t(reinterpret_cast<intptr_t>(value))
                                         : QUIVEN_HEAP_NONE;
    return quiven_heap_store<int64_t>(heap, slot, off) ? 0 : -1;
}

void quiven_utils_uri_split(const char *text, size_t len, quiven_uri_ranges *out)
{
    *out = quiven_uri_ranges{};
    if (len == 0)
        return;
    const char *end = text + len;

    // scheme: text before a ':' that comes before any delimiter
    const char *q = text;
    // For "/a/b" this stops at the first byte, so there is no scheme, the authority is empty and
    // everything becomes the path.
    while (q < end && !is_uri_delimiter(*q) && *q != ':')
        q++;
    const char *auth = text;
    if (q < end && *q == ':') {
        if (q > text)
            out->scheme = range(text, q);
        auth = q + 1;
        // Any number of slashes is skipped, including none.
        while (auth < end && *auth == '/')
            auth++;
        if (auth == end)
            return;
    }

    const char *auth_end = auth;
    while (auth_end < end && !is_uri_delimiter(*auth_end))
        auth_end++;
    const char *host = auth;
    // Only the authority is searched, so an '@' in the path or query does not matter. The first
    // one ends the user part; "@h" leaves user and password unset.
    if (const char *at = find(auth, auth_end, '@')) {
        if (at > auth) {
            if (const char *colon = find(auth, at, ':')) {
                out->user = range(auth, colon);
                out->password = range(colon + 1, at);
            } else {
                out->user = range(auth, at);
            }
        }
        host = at + 1;
    }

    const size_t host_len = size_t(auth_end - host);
    if (host_len > 0) {
        const char *open = find(host, auth_end, '[');
        const char *close =
            (open != nullptr && open + 1 < auth_end) ? find(open + 1, auth_end, ']') : nullptr;
        if (close != nullptr) {
            out->flags |= QUIVEN_URI_HOST_BRACKETED;
            const size_t inner = size_t(close - open - 1);
            if (inner > 0)
                out->host = range(open + 1, close);
            // the port is looked for right behind "[inner]" as if the host
            // text began with the bracket
            const size_t k = inner + 2;
            // For "[::1]:80" inner is 3, so k is 5, the index of the ':' behind the bracket, and
            // the port starts at 6. The length test keeps host[k] in range and leaves the port
            // unset when nothing follows the colon.
            if (k + 1 < host_len && host[k] == ':')
                out->port = range(host + k + 1, auth_end);
        } else if (const char *colon = find(host, auth_end, ':')) {
            // Unlike the bracketed form, "h:" records a port that occurs but is empty.
            out->host = range(host, colon);
            out->port = range(colon + 1, auth_end);
        } else {
            out->host = range(host, auth_end);
        }
    }

    const char *r = auth_end;
    if (r < end && *r == '/') {
        const char *path_end = r;
        while (path_end < end && *path_end != '?' && *path_end != '#')
            path_end++;
        out->path = range(r, path_end);
        r = path_end;
    }
    // A '?' with nothing behind it leaves the query unset, as does "?#f", where r still moves on
    // to the '#' so that the fragment is found.
    if (r < end && *r == '?' && r + 1 < end) {
        const char *hash = find(r + 1, end, '#');
        const char *query_end = hash != nullptr ? hash : end;
        if (query_end > r + 1)
            out->query = range(r + 1, query_end);
        r = query_end;
    }
    if (r < end && *r == '#' && r + 1 < end)
        out->fragment = range(r + 1, end);
}

// Decodes one level in a single pass and leaves '+' alone. The output is never longer than the
// input, so len bytes of room are enough.
size_t quiven_utils_uri_unescape(const char *src, size_t len, char *dst)
{
    const auto *s = reinterpret_cast<const uint8_t *>(src);
    size_t o = 0, i = 0;
    while (i < len) {
        if (s[i] == '%' && i + 1 < len && quiven_utils_is_hex(s[i + 1])) {
            if (i + 2 < len && quiven_utils_is_hex(s[i + 2])) {
                dst[o++] = char(quiven_utils_hex_byte(s[i + 1], s[i + 2]));
                i += 3;
            } else {
                // An escape with one valid digit is copied as it stands, and the byte behind it is
                // examined afresh: "%4%41" becomes "%4A".
                dst[o++] = '%';
                dst[o++] = char(s[i + 1]);
                i += 2;
            }
            continue;
        }
        dst[o++] = char(s[i++]);
    }
    return o;
}

// Rewrites the path in place, merging repeated slashes and resolving dot segments: "/a/../b//./c"
// becomes "/b/c". Returns the new length, or -1 when ".." has no segment left to remove. No
// terminator is written.
int64_t quiven_utils_uri_path_normalize(char *path, size_t len)
{
    // o <= i throughout, so the output never overtakes the input
    size_t o = 0, i = 0;
    if (len > 0 && path[0] == '/')
        path[o++] = '/';
    while (i < len) {
        while (i < len && path[i] == '/')
            i++;
        if (i == len)
            break;
        const size_t start = i;
        while (i < len && path[i] != '/')
            i++;
        const size_t seg = i - start;
        const bool slash = i < len;
        // Dot segments are resolved only when a slash follows; as the last segment, "." or ".." is
        // copied like any other.
        if (slash && seg == 1 && path[start] == '.')
            continue;
        if (slash && seg == 2 && path[start] == '.' && path[start + 1] == '.') {
            // The output is empty or just the root slash here, so "/../a" fails.
            if (o <= 1)
                return -1;
            o--;  // the '/' that ended the segment before
            while (o > 0 && path[o - 1] != '/')
                o--;
            continue;
        }
        // Source and destination may overlap, which memcpy does not allow.
        memmove(path + o, path + start, seg);
        o += seg;
        if (slash)
            path[o++] = '/';
    }
    return int64_t(o);
}

char *quiven_utils_uri_path_build(const quiven_env *env, const char *path, size_t len,
                                  size_t *out_len)
{
    // At least one byte, because the fallback below stores '/' even for an empty path.
    auto *buf = static_cast<char *>(quiven_mem_malloc(env, std::max<size_t>(len, 1)));
    if (buf == nullptr) {
        UTILS_ERR(env->log, "memory allocation error");
        return nullptr;
    }
    quiven_percent dec;
    quiven_percent_limits limits;
    // One level and no plus handling: "%2541" becomes "%41" and '+' stays. Decoding comes before
    // normalization so that "%2e%2e/" is treated as a dot segment.
    if (quiven_percent_init(env, &dec, &limits, 1, 0) != 0) {
        quiven_mem_free(env->mem, buf);
        return nullptr;
    }
    // written + pending never exceeds the input, so len bytes hold both
    size_t in = len, written = len;
    quiven_percent_decode(&dec, path, &in, buf, &written);
    // The room left goes in and the bytes flushed come out: a path ending in "%4" still has 2
    // bytes pending, which are written here.
    size_t tail = len - written;
    quiven_percent_flush(&dec, buf + written, &tail);
    quiven_percent_deinit(env, &dec);

    const int64_t n = quiven_utils_uri_path_normalize(buf, written + tail);
    if (n < 0) {
        // An invalid path is not a failure for the caller; it is logged and replaced by "/".
        UTILS_ERR(env->log, "invalid uri error");
        buf[0] = '/';
        *out_len = 1;
    } else {
        *out_len = size_t(n);
    }
    return buf;
}

namespace {

// What an empty part that occurs points at: it owns nothing.
char g_empty_part[] = "";

// A part from its place in the text: unset when it does not occur, an
// empty text that is not owned when it is empty, else an owned copy,
// percent-decoded when asked.  -1 when memory runs out.
int uri_part(const quiven_env *env, quiven_xstr *part, const quiven_uri_range &r, bool decode)
{
    // The part keeps the zeros it was allocated with, which mark it as unset.
    if (r.data == nullptr)
        return 0;
    if (r.len == 0) {
        *part = {0, 0, g_empty_part};
        return 0;
    }
    if (!decode)
        return quiven_xstr_init(env, part, r.data, r.len, QUIVEN_XSTR_COPY);
    if (quiven_xstr_init(env, part, nullptr, r.len, QUIVEN_XSTR_ALLOC) != 0)
        return -1;
    // The buffer was sized for the undecoded text, so the length is reduced to what decoding
    // wrote.
    part->len = quiven_utils_uri_unescape(r.data, r.len, part->data);
    return 0;
}

}  // namespace

int quiven_utils_random_fill(quiven_random_fn fn, void *ctx, void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // CTR_DRBG refuses a larger single request, so the buffer is filled in pieces. If a later
        // piece fails, the earlier ones stay written and the generator's code is returned.
        const size_t n = std::min<size_t>(len, MBEDTLS_CTR_DRBG_MAX_REQUEST);
        if (int rc = fn(ctx, p, n))
            return rc;
        p += n;
        len -= n;
    }
    return 0;
}

namespace {

// The library-wide generator; seeded is read and written under the mutex.
pthread_mutex_t g_random_mutex = PTHREAD_MUTEX_INITIALIZER;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
bool g_seeded = false;

// The caller must hold g_random_mutex. The generator goes first because it keeps a pointer to the
// entropy context.
void random_free_locked()
{
    mbedtls_ctr_drbg_free(&g_drbg);
    mbedtls_entropy_free(&g_entropy);
    g_seeded = false;
}

}  // namespace

extern "C" {

QUIVEN_EXPORT int quiven_utils_ipv6_format_check(const char *text, size_t len)
{
    return len > 0 && memchr(text, ':', len) != nullptr;
}

QUIVEN_EXPORT quiven_uri *quiven_utils_uri_create(const quiven_env *env, const char *text,
                                                  size_t len)
{
    // Zeroed memory leaves each part unset, which lets the failure path destroy a partly filled
    // record.
    auto *uri = static_cast<quiven_uri *>(quiven_mem_calloc(env, 1, sizeof(quiven_uri)));
    if (uri == nullptr) {
        UTILS_ERR(env->log, "could not allocate memory");
        return nullptr;
    }
    quiven_uri_ranges r;
    quiven_utils_uri_split(text, len, &r);
    uri->flags = r.flags;
    // A bracketed host, and the port behind it, are copied without percent decoding.
    const bool bracketed = r.flags & QUIVEN_URI_HOST_BRACKETED;
    // The chain stops at the first part that fails; the remaining ones stay unset.
    bool ok = uri_part(env, &uri->scheme, r.scheme, false) == 0 &&
              uri_part(env, &uri->user, r.user, true) == 0 &&
              uri_part(env, &uri->password, r.password, true) == 0 &&
              uri_part(env, &uri->host, r.host, !bracketed) == 0 &&
              uri_part(env, &uri->port, r.port, !bracketed) == 0 &&
              uri_part(env, &uri->query, r.query, false) == 0 &&
              uri_part(env, &uri->fragment, r.fragment, false) == 0;
    if (ok && r.path.data != nullptr) {
        size_t n;
        // The built path is already an allocation of its own, so the part adopts the buffer
        // instead of copying it.
        char *path = quiven_utils_uri_path_build(env, r.path.data, r.path.len, &n);
        ok = path != nullptr && quiven_xstr_init(env, &uri->path, path, n, QUIVEN_XSTR_ADOPT) == 0;
    }
    if (!ok) {
        quiven_utils_uri_destroy(env, uri);
        return nullptr;
    }
    return uri;
}

QUIVEN_EXPORT void quiven_utils_uri_destroy(const quiven_env *env, quiven_uri *uri)
{
    if (uri == nullptr)
        return;
    for (quiven_xstr *part : {&uri->scheme, &uri->user, &uri->password, &uri->host, &uri->port,
                              &uri->path, &uri->query, &uri->fragment})
        quiven_xstr_deinit(env->mem, part);
    quiven_mem_free(env->mem, uri);
}

QUIVEN_EXPORT int quiven_utils_data_random_bytes_init(void)
{
    static const unsigned char kPersonalisation[] = "RANDOM_GEN";
    pthread_mutex_lock(&g_random_mutex);
    // A repeated call starts over with fresh contexts; the old ones are freed first so that their
    // resources are not lost. If seeding then fails, the generator stays unusable until a later
    // call succeeds.
    if (g_seeded)
        random_free_locked();
    mbedtls_entropy_init(&g_entropy);
    mbedtls_ctr_drbg_init(&g_drbg);
    // The size leaves out the string's terminator, so 10 bytes go into the seed.
    int rc = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, kPersonalisation,
                                   sizeof(kPersonalisation) - 1);
    if (rc != 0) {
        random_free_locked();
    } else {
        mbedtls_ctr_drbg_set_prediction_resistance(&g_drbg, MBEDTLS_CTR_DRBG_PR_OFF);
        g_seeded = true;
    }
    pthread_mutex_unlock(&g_random_mutex);
    return rc;
}

QUIVEN_EXPORT int quiven_utils_data_random_bytes(void *buf, size_t len)
{
    // Held for the whole fill, because each request changes the generator's state. Before a
    // successful init the buffer is left untouched and an error is returned.
    pthread_mutex_lock(&g_random_mutex);
    const int rc = g_seeded ? quiven_utils_random_fill(mbedtls_ctr_drbg_random, &g_drbg, buf, len)
                            : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    pthread_mutex_unlock(&g_random_mutex);
    return rc;
}

}  // extern "C"
