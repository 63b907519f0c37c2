// The store protocol's client bytes: see jorvane_tnt_proto.h.
#include "jorvane_tnt_proto.h"

#include <cstring>

namespace {

// Encodes call frames and decodes replies as plain byte work, without I/O or allocation. A sender
// asks jorvane_tnt_batch_count how many queued messages make one frame, lets
// jorvane_tnt_frame_head write what precedes the first payload, and places the payloads behind it
// itself. For a reply, jorvane_tnt_reply_length sizes the packet and jorvane_tnt_reply_decode then
// walks it with the bounded reader. The only shared state is the table of call templates, built on
// first use and constant afterwards.
struct call_template {
    uint8_t bytes[128];
    size_t len;
};

// Prepares the part of a call that does not depend on its payloads. For the 19-character name of
// kind 0 the length is 7 + 1 + 19 + 1 = 28. A name has to fit the 128 bytes together with up to 13
// bytes around it.
call_template make_template(const char *name)
{
    call_template t{};
    uint8_t *p = t.bytes;
    const size_t n = std::strlen(name);
    const uint8_t head[] = {0x82, 0x00, 0x06, 0x01, 0x00, 0x82, 0x22};
    std::memcpy(p, head, sizeof head);
    p += sizeof head;
    p += jorvane_tnt_str_header(n, p);
    std::memcpy(p, name, n);
    p += n;
    *p++ = 0x21;
    t.len = static_cast<size_t>(p - t.bytes);
    return t;
}

const call_template &templates(unsigned kind)
{
    // Built once, on the first call. The index must be 0 or 1, which jorvane_tnt_template checks
    // before it comes here.
    static const call_template t[2] = {make_template("jorvane.add_request"),
                                       make_template("jorvane.blocked_stat.merge")};
    return t[kind];
}

uint8_t *put_be(uint8_t *p, uint64_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    return p + bytes;
}

uint64_t get_be(const uint8_t *p, unsigned bytes)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

// Writes the shortest MessagePack form and returns the position after it, at most 9 bytes on: 127
// stays one byte, 300 becomes 0xcd 0x01 0x2c.
uint8_t *put_uint(uint8_t *p, uint64_t v)
{
    if (v < 128) {
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    if (v < 256) {
        *p++ = 0xcc;
        return put_be(p, v, 1);
    }
    if (v < 65536) {
        *p++ = 0xcd;
        return put_be(p, v, 2);
    }
    if (v <= 0xffffffffu) {
        *p++ = 0xce;
        return put_be(p, v, 4);
    }
    *p++ = 0xcf;
    return put_be(p, v, 8);
}

// Must keep the thresholds of jorvane_tnt_str_header, because the frame length is computed from
// these sizes before the headers themselves are written.
size_t str_header_size(uint64_t len)
{
    return len < 32 ? 1 : len < 256 ? 2 : len < 65536 ? 3 : 5;
}

// Must agree with put_array_header for the same reason.
size_t array_header_size(uint64_t n)
{
    return n < 16 ? 1 : n < 65536 ? 3 : 5;
}

uint8_t *put_array_header(uint8_t *p, uint64_t n)
{
    if (n < 16) {
        *p++ = static_cast<uint8_t>(0x90 + n);
        return p;
    }
    if (n < 65536) {
        *p++ = 0xdc;
        return put_be(p, n, 2);
    }
    *p++ = 0xdd;
    return put_be(p, n, 4);
}

// ---- a bounded MessagePack reader --------------------------------------

struct reader {
    const uint8_t *p;
    const uint8_t *end;

    bool take(size_t n, const uint8_t **out = nullptr)
    {
        // Compares with the bytes left instead of forming p + n, which a length taken from the
        // input could carry past the end. On failure p stays where it was.
        if (static_cast<size_t>(end - p) < n) return false;
        if (out != nullptr) *out = p;
        p += n;
        return true;
    }
    bool be(unsigned bytes, uint64_t *v)
    {
        const uint8_t *q;
        if (!take(bytes, &q)) return false;
        *v = get_be(q, bytes);
        return true;
    }
    // an unsigned integer
    bool uint(uint64_t *v)
    {
        if (p >= end) return false;
        const uint8_t c = *p++;
        if (c < 0x80) {
            *v = c;
            return true;
        }
        // Signed integers and other types are refused, not converted.
        switch (c) {
        case 0xcc: return be(1, v);
        case 0xcd: return be(2, v);
        case 0xce: return be(4, v);
        case 0xcf: return be(8, v);
        default: return false;
        }
    }
    // a map header
    bool map(uint64_t *n)
    {
        if (p >= end) return false;
        const uint8_t c = *p++;
        if ((c & 0xf0) == 0x80) {
            *n = c & 0x0f;
            return true;
        }
        if (c == 0xde) return be(2, n);
        if (c == 0xdf) return be(4, n);
        return false;
    }
    bool is_array() const
    {
        // Only peeks, so that skip can afterwards consume the array from its header on.
        return p < end && ((*p & 0xf0) == 0x90 || *p == 0xdc || *p == 0xdd);
    }
    // a string: its bytes
    bool str(const uint8_t **s, uint64_t *len)
    {
        if (p >= end) return false;
        const uint8_t c = *p++;
        if ((c & 0xe0) == 0xa0) {
            *len = c & 0x1f;
        } else if (c == 0xd9 || c == 0xda || c == 0xdb) {
            if (!be(c == 0xd9 ? 1 : c == 0xda ? 2 : 4, len)) return false;
        } else {
            return false;
        }
        return take(*len, s);
    }
    // skips one value, nested ones included (iteratively: a count of the
    // values still to skip)
    bool skip()
    {
        // Nesting costs no stack this way. For [1, [2, 3]] the count goes 1, 0, 2, 1, 0, 2, 1, 0.
        uint64_t pending = 1;
        while (pending > 0) {
            pending--;
            if (p >= end) return false;
            const uint8_t c = *p++;
            uint64_t n = 0;
            if (c < 0x80 || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) continue;
            if ((c & 0xf0) == 0x80) {
                // An entry of a map is two values, its key and its value.
                n = 2 * static_cast<uint64_t>(c & 0x0f);
            } else if ((c & 0xf0) == 0x90) {
                n = c & 0x0f;
            } else if ((c & 0xe0) == 0xa0) {
                if (!take(c & 0x1f)) return false;
                continue;
            } else {
                uint64_t len = 0;
                switch (c) {
                case 0xc4: case 0xd9: if (!be(1, &len) || !take(len)) return false; continue;
                case 0xc5: case 0xda: if (!be(2, &len) || !take(len)) return false; continue;
                case 0xc6: case 0xdb: if (!be(4, &len) || !take(len)) return false; continue;
                // Extension values have a type byte besides their data, hence the extra one here
                // and in the fixed sizes below (0xd4: 1 + 1).
                case 0xc7: if (!be(1, &len) || !take(len + 1)) return false; continue;
                case 0xc8: if (!be(2, &len) || !take(len + 1)) return false; continue;
                case 0xc9: if (!be(4, &len) || !take(len + 1)) return false; continue;
                case 0xca: case 0xce: case 0xd2: if (!take(4)) return false; continue;
                case 0xcb: case 0xcf: case 0xd3: if (!take(8)) return false; continue;
                case 0xcc: case 0xd0: if (!take(1)) return false; continue;
                case 0xcd: case 0xd1: if (!take(2)) return false; continue;
                case 0xd4: if (!take(2)) return false; continue;
                case 0xd5: if (!take(3)) return false; continue;
                case 0xd6: if (!take(5)) return false; continue;
                case 0xd7: if (!take(9)) return false; continue;
                case 0xd8: if (!take(17)) return false; continue;
                case 0xdc: if (!be(2, &n)) return false; break;
                case 0xdd: if (!be(4, &n)) return false; break;
                case 0xde: if (!be(2, &n)) return false; n *= 2; break;
                case 0xdf: if (!be(4, &n)) return false; n *= 2; break;
                default: return false;  // 0xc1, never used
                }
            }
            // every element takes at least one byte: a count beyond the
            // bytes left cannot be complete
            if (n > static_cast<uint64_t>(end - p)) return false;
            pending += n;
        }
        return true;
    }
};

}  // namespace

size_t jorvane_tnt_template(unsigned kind, const uint8_t **bytes)
{
    // Unknown kinds are refused before the table is indexed. The returned bytes belong to the
    // static table, so callers neither free nor change them.
    if (kind > JORVANE_TNT_BLOCKED_STAT_MERGE) return 0;
    const call_template &t = templates(kind);
    if (bytes != nullptr) *bytes = t.bytes;
    return t.len;
}

size_t jorvane_tnt_batch_count(const unsigned *kinds, size_t n)
{
    if (n == 0) return 0;
    // Stopping at the first message of the other kind keeps the queue's order: kinds 1, 1, 0, 1 go
    // out as frames of 2, 1 and 1.
    if (kinds[0] != JORVANE_TNT_BLOCKED_STAT_MERGE) return 1;
    size_t k = 0;
    while (k < n && k < kJorvaneTntMergeMax && kinds[k] == JORVANE_TNT_BLOCKED_STAT_MERGE) k++;
    return k;
}

size_t jorvane_tnt_str_header(uint64_t len, uint8_t *out)
{
    uint8_t *p = out;
    if (len < 32) {
        *p++ = static_cast<uint8_t>(0xa0 + len);
    } else if (len < 256) {
        *p++ = 0xd9;
        p = put_be(p, len, 1);
    } else if (len < 65536) {
        *p++ = 0xda;
        p = put_be(p, len, 2);
    } else {
        *p++ = 0xdb;
        p = put_be(p, len, 4);
    }
    return static_cast<size_t>(p - out);
}

size_t jorvane_tnt_frame_head(unsigned kind, const uint64_t *lens, size_t n, uint8_t *out)
{
    const uint8_t *tpl;
    const size_t tpl_len = jorvane_tnt_template(kind, &tpl);
    if (tpl_len == 0 || n == 0) return 0;
    // The length covers all that follows the prefix, the payloads included although they are not
    // written here. One request of 100 bytes gives tuple = 1 + 100 + 2 = 103, so the prefix holds
    // 103 + 28 = 131 and the head takes 2 + 28 + 1 = 31 bytes.
    uint64_t tuple = array_header_size(n) + (kind == JORVANE_TNT_BLOCKED_STAT_MERGE ? 1 : 0);
    for (size_t i = 0; i < n; i++)
        tuple += lens[i] + (kind == JORVANE_TNT_ADD_REQUEST ? str_header_size(lens[i]) : 0);
    uint8_t *p = put_uint(out, tuple + tpl_len);
    std::memcpy(p, tpl, tpl_len);
    p += tpl_len;
    // The records travel as one argument: this is the outer array of one, and the header after it
    // opens the list of n. They get no string header, so each payload must already be encoded
    // MessagePack.
    if (kind == JORVANE_TNT_BLOCKED_STAT_MERGE) *p++ = 0x91;
    p = put_array_header(p, n);
    return static_cast<size_t>(p - out);
}

int jorvane_tnt_reply_length(const uint8_t *p, size_t have, size_t *prefix, uint64_t *length, unsigned *type)
{
    if (have == 0) return JORVANE_TNT_REPLY_MORE;
    const uint8_t c = p[0];
    if (type != nullptr) *type = c;
    if (c < 0x80) return JORVANE_TNT_REPLY_BAD;
    unsigned bytes;
    switch (c) {
    case 0xcc: bytes = 1; break;
    case 0xcd: bytes = 2; break;
    case 0xce: bytes = 4; break;
    case 0xcf: bytes = 8; break;
    default: return JORVANE_TNT_REPLY_TYPE;
    }
    if (have < 1 + bytes) return JORVANE_TNT_REPLY_MORE;
    if (bytes < 4) return JORVANE_TNT_REPLY_BAD;
    *prefix = 1 + bytes;
    *length = get_be(p + 1, bytes);
    return JORVANE_TNT_REPLY_OK;
}

int jorvane_tnt_reply_decode(const uint8_t *p, size_t n, const char **error, size_t *error_len)
{
    *error = nullptr;
    *error_len = 0;
    reader r{p, p + n};
    uint64_t entries;
    if (!r.map(&entries)) return JORVANE_TNT_REPLY_BAD;
    // A count larger than the packet can hold ends early, as reading a key fails at the end of the
    // bytes.
    for (uint64_t i = 0; i < entries; i++) {
        uint64_t key, value;
        if (!r.uint(&key)) return JORVANE_TNT_REPLY_BAD;
        if (key == 0 || key == 1) {
            if (!r.uint(&value)) return JORVANE_TNT_REPLY_BAD;
        } else if (!r.skip()) {
            return JORVANE_TNT_REPLY_BAD;
        }
    }
    if (!r.map(&entries)) return JORVANE_TNT_REPLY_BAD;
    for (uint64_t i = 0; i < entries; i++) {
        uint64_t key;
        if (!r.uint(&key)) return JORVANE_TNT_REPLY_BAD;
        if (key == 48) {
            if (!r.is_array() || !r.skip()) return JORVANE_TNT_REPLY_BAD;
        } else if (key == 49) {
            // The error text is not copied: *error points into the packet, has no terminating NUL
            // and lasts as long as those bytes. An empty text still makes *error non-null.
            const uint8_t *s;
            uint64_t len;
            if (!r.str(&s, &len)) return JORVANE_TNT_REPLY_BAD;
            *error = reinterpret_cast<const char *>(s);
            *error_len = static_cast<size_t>(len);
        } else if (!r.skip()) {
            return JORVANE_TNT_REPLY_BAD;
        }
    }
    return JORVANE_TNT_REPLY_OK;
}
