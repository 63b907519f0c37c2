// Extensions: the negotiation header, the extension slot and
// permessage-deflate.
//
// Header grammar accepted by tws_extensions_set (SP = space or tab):
//
//   list      = *( SP* [ extension ] SP* "," ) SP* [ extension ]
//   extension = name *( SP* ";" SP* param )
//   param     = [ pname [ SP* "=" SP* ( token | quoted ) ] ]   (empty only
//               when another ";" follows)
//   quoted    = '"' *( char | "\" char ) '"'
//
// Extensions other than permessage-deflate are skipped up to the next
// comma outside a quoted string.  Parameters are collected (the first ten)
// but change nothing.
//
// permessage-deflate: every direction has a raw inflate stream (window
// bits 15) that keeps its window from message to message.  Senders strip
// the 00 00 FF FF tail of the sync flush that ends each message; it is fed
// back after a message's last byte.

#include <cerrno>
#include <cstring>

#include "tws_internal.h"

namespace {

constexpr size_t kDiscardSize = 16384;
// zlib counts in uInt; input and output are handed over in parts of this size.
constexpr uint64_t kZlibPart = uint64_t{1} << 30;
const uint8_t kSyncTail[4] = {0x00, 0x00, 0xff, 0xff};
const char kDeflateOffer[] = "permessage-deflate";

inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

voidpf zlib_alloc(voidpf, uInt items, uInt size)
{
    size_t n;
    if (__builtin_mul_overflow(static_cast<size_t>(items), static_cast<size_t>(size), &n))
        return Z_NULL;
    return tws_zalloc(n);
}

void zlib_free(voidpf, voidpf block) { tws_free(block); }

int deflate_start(tws_conn *conn, tws_ext *)
{
    for (tws_flow &flow : conn->flows) {
        if (flow.inflate_ready)
            continue;
        memset(&flow.inflate, 0, sizeof(flow.inflate));
        flow.inflate.zalloc = zlib_alloc;
        flow.inflate.zfree = zlib_free;
        flow.inflate.opaque = Z_NULL;
        if (inflateInit2(&flow.inflate, -15) != Z_OK)
            return EINVAL;
        flow.inflate_ready = 1;
    }
    return 0;
}

void deflate_stop(tws_conn *conn, tws_ext *)
{
    for (tws_flow &flow : conn->flows) {
        if (flow.inflate_ready) {
            inflateEnd(&flow.inflate);
            flow.inflate_ready = 0;
        }
    }
}

// ---- header scanning ------------------------------------------------------

struct Scan {
    const char *p;
    const char *end;

    bool done() const { return p == end; }
    char c() const { return *p; }
    void skip_ws()
    {
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
    }
    // Advances to the first of `stops` or the end.
    void run_to(const char *stops)
    {
        while (p < end && strchr(stops, *p) == nullptr)
            p++;
    }
    // At an opening quote: steps past the closing one; false when the text
    // ends inside the string.
    bool skip_quoted()
    {
        for (p++; p < end; p++) {
            if (*p == '\\') {
                if (++p == end)
                    return false;
            } else if (*p == '"') {
                p++;
                return true;
            }
        }
        return false;
    }
};

// Skips an unknown extension's parameters up to and past the next comma
// outside quotes.  71 when the text ends inside quotes.
int skip_extension(Scan &s)
{
    while (!s.done()) {
        if (s.c() == '"') {
            if (!s.skip_quoted())
                return EPROTO;
        } else if (s.c() == ',') {
            s.p++;
            return 0;
        } else {
            s.p++;
        }
    }
    return 0;
}

// Reads the parameters of a permessage-deflate offer, up to and past the
// comma that ends it.
int read_deflate_params(Scan &s, tws_ext_param *params, uint32_t *count)
{
    *count = 0;
    for (;;) {
        s.skip_ws();
        if (s.done())
            return 0;
        if (s.c() == ',') {
            s.p++;
            return 0;
        }
        if (s.c() != ';')
            return EPROTO;
        s.p++;
        s.skip_ws();
        const char *name = s.p;
        s.run_to(" \t=,;");
        const char *name_end = s.p;
        if (name == name_end) {
            if (s.done() || s.c() != ';')
                return EPROTO;
            continue;
        }
        const char *value = nullptr;
        const char *value_end = nullptr;
        s.skip_ws();
        if (!s.done() && s.c() == '=') {
            s.p++;
            s.skip_ws();
            if (!s.done() && s.c() == '"') {
                value = s.p + 1;
                if (!s.skip_quoted())
                    return EPROTO;
                value_end = s.p - 1;
            } else {
                value = s.p;
                s.run_to(" \t,;");
                value_end = s.p;
            }
        } else if (!s.done() && s.c() != ',' && s.c() != ';') {
            return EPROTO;
        }
        if (*count < TWS_EXT_PARAMS_MAX) {
            tws_ext_param &prm = params[(*count)++];
            prm.name = name;
            prm.name_len = static_cast<uint32_t>(name_end - name);
            prm.value = value;
            prm.value_len = value != nullptr ? static_cast<uint32_t>(value_end - value) : 0;
        }
    }
}

}  // namespace

extern "C" {

QUIVEN_EXPORT void tws_exts_init(tws_conn *conn)
{
    memset(&conn->ext, 0, sizeof(conn->ext));
    conn->ext_count = 0;
}

QUIVEN_EXPORT int tws_exts_start(tws_conn *conn)
{
    for (uint32_t i = 0; i < conn->ext_count; i++) {
        if (conn->ext.start != nullptr) {
            int rc = conn->ext.start(conn, &conn->ext);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

QUIVEN_EXPORT void tws_exts_deinit(tws_conn *conn)
{
    for (uint32_t i = 0; i < conn->ext_count; i++) {
        if (conn->ext.stop != nullptr)
            conn->ext.stop(conn, &conn->ext);
    }
    tws_exts_init(conn);
}

QUIVEN_EXPORT tws_ext *tws_ext_find(tws_conn *conn, uint32_t id)
{
    return conn->ext_count > 0 && conn->ext.id == id ? &conn->ext : nullptr;
}

QUIVEN_EXPORT tws_ext *tws_ext_add(tws_conn *conn)
{
    if (conn->ext_count > 0) {
        errno = ENOMEM;
        return nullptr;
    }
    memset(&conn->ext, 0, sizeof(conn->ext));
    conn->ext_count = 1;
    return &conn->ext;
}

QUIVEN_EXPORT int tws_ext_deflate_cfgload(tws_conn *conn, const tws_ext_param *, uint32_t)
{
    if (tws_ext_find(conn, TWS_EXT_DEFLATE) != nullptr)
        return 0;
    tws_ext *ext = tws_ext_add(conn);
    if (ext == nullptr)
        return ENOMEM;
    ext->id = TWS_EXT_DEFLATE;
    ext->name = "deflate";
    ext->name_len = 7;
    ext->start = deflate_start;
    ext->stop = deflate_stop;
    return 0;
}

QUIVEN_EXPORT int tws_extensions_set(tws_conn *conn, const char *text, ssize_t len)
{
    if (conn == nullptr || (text == nullptr && len != 0))
        return EINVAL;
    if (len < 0)
        len = static_cast<ssize_t>(strlen(text));
    Scan s{text, text + len};
    for (;;) {
        s.skip_ws();
        if (s.done())
            return 0;
        const char *name = s.p;
        s.run_to(" \t,;");
        const size_t name_len = static_cast<size_t>(s.p - name);
        if (name_len == 0) {
            if (s.c() != ',')
                return EPROTO;
            s.p++;
            continue;
        }
        if (name_len != sizeof(kDeflateOffer) - 1 || memcmp(name, kDeflateOffer, name_len) != 0) {
            int rc = skip_extension(s);
            if (rc != 0)
                return rc;
            continue;
        }
        tws_ext_param params[TWS_EXT_PARAMS_MAX];
        uint32_t count;
        int rc = read_deflate_params(s, params, &count);
        if (rc == 0)
            rc = tws_ext_deflate_cfgload(conn, params, count);
        if (rc != 0)
            return rc;
    }
}

QUIVEN_EXPORT int tws_ext_deflate_decode_final(tws_flow *flow, const uint8_t *in, size_t len,
                                               int final)
{
    if (flow == nullptr || !flow->inflate_ready || (in == nullptr && len > 0))
        return EINVAL;
    z_stream *z = &flow->inflate;
    tws_buffer *buf = &flow->cur->buf;
    const uint64_t request = len > UINT64_MAX / 4 ? UINT64_MAX : (len * 4 > 32 ? len * 4 : 32);
    uint8_t *discard = nullptr;
    const uint8_t *next = in;
    uint64_t in_left = len;
    int flush = Z_NO_FLUSH;
    bool tail_fed = false;
    bool out_full = false;  // the last call filled its output: more may be pending
    int rc = 0;

    z->avail_in = 0;
    for (;;) {
        if (z->avail_in == 0) {
            if (in_left > 0) {
                const uint64_t part = min_u64(in_left, kZlibPart);
                z->next_in = const_cast<Bytef *>(next);
                z->avail_in = static_cast<uInt>(part);
                next += part;
                in_left -= part;
            } else if (final && !tail_fed) {
                z->next_in = const_cast<Bytef *>(kSyncTail);
                z->avail_in = sizeof(kSyncTail);
                tail_fed = true;
                flush = Z_SYNC_FLUSH;
            } else if (!out_full) {
                break;
            }
        }

        uint8_t *out;
        uint64_t space = min_u64(tws_buffer_tail_room(buf), tws_buffer_room(buf));
        if (space == 0) {
            uint64_t granted;
            rc = tws_buffer_try_alloc__(buf, request, 1, 0, &granted);
            if (rc != 0)
                break;
            if (granted > 0)
                space = min_u64(tws_buffer_tail_room(buf), tws_buffer_room(buf));
        }
        const bool kept = space > 0;
        if (kept) {
            out = tws_buffer_tail(buf);
        } else {
            // Over the limit: inflate into a scratch area and drop the output,
            // so that the stream stays in step for later messages.
            if (discard == nullptr) {
                discard = static_cast<uint8_t *>(tws_zalloc(kDiscardSize));
                if (discard == nullptr) {
                    rc = ENOMEM;
                    break;
                }
            }
            out = discard;
            space = kDiscardSize;
        }
        space = min_u64(space, kZlibPart);
        z->next_out = out;
        z->avail_out = static_cast<uInt>(space);
        const int zr = inflate(z, flush);
        const uint64_t produced = space - z->avail_out;
        if (kept)
            tws_buffer_commit(buf, produced);
        out_full = z->avail_out == 0;
        if (zr == Z_STREAM_END) {
            // A sender may end the deflate stream with a final block; the
            // next message starts a new one.
            inflateReset(z);
            continue;
        }
        if (zr == Z_BUF_ERROR && z->avail_in == 0) {
            out_full = false;  // nothing pending: the input is used up
            continue;
        }
        if (zr != Z_OK) {
            rc = zr == Z_MEM_ERROR ? ENOMEM : EINVAL;
            break;
        }
    }
    tws_free(discard);
    z->next_in = Z_NULL;
    z->avail_in = 0;
    z->next_out = Z_NULL;
    z->avail_out = 0;
    return rc;
}

}  // extern "C"
