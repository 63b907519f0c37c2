/*
 * jorvane_msgpack.h: the MessagePack forms the module writes into flow
 * tags, each in its smallest form.  The buffer must hold
 * JORVANE_MP_HEAD_MAX bytes.
 */
#ifndef JORVANE_MSGPACK_H
#define JORVANE_MSGPACK_H

#include <cstddef>
#include <cstdint>

#define JORVANE_MP_HEAD_MAX 9

namespace jorvane_mp {

inline size_t put_be(unsigned char *p, unsigned char tag, uint64_t v, int bytes)
{
    p[0] = tag;
    for (int i = 0; i < bytes; i++) p[1 + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    return 1 + static_cast<size_t>(bytes);
}

/* positive fixint, uint8, uint16, uint32, uint64 */
inline size_t uint(unsigned char *p, uint64_t v)
{
    if (v < 0x80) {
        p[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v <= 0xff) return put_be(p, 0xcc, v, 1);
    if (v <= 0xffff) return put_be(p, 0xcd, v, 2);
    if (v <= 0xffffffffu) return put_be(p, 0xce, v, 4);
    return put_be(p, 0xcf, v, 8);
}

/* the unsigned forms for v >= 0; negative fixint, int8 .. int64 below */
inline size_t sint(unsigned char *p, int64_t v)
{
    if (v >= 0) return uint(p, static_cast<uint64_t>(v));
    const auto u = static_cast<uint64_t>(v);
    if (v >= -32) {
        p[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v >= INT8_MIN) return put_be(p, 0xd0, u, 1);
    if (v >= INT16_MIN) return put_be(p, 0xd1, u, 2);
    if (v >= INT32_MIN) return put_be(p, 0xd2, u, 4);
    return put_be(p, 0xd3, u, 8);
}

/* fixstr, str8, str16, str32 head of a string of len bytes */
inline size_t str_head(unsigned char *p, size_t len)
{
    if (len < 32) {
        p[0] = static_cast<unsigned char>(0xa0 | len);
        return 1;
    }
    if (len <= 0xff) return put_be(p, 0xd9, len, 1);
    if (len <= 0xffff) return put_be(p, 0xda, len, 2);
    return put_be(p, 0xdb, len, 4);
}

}  // namespace jorvane_mp

#endif /* JORVANE_MSGPACK_H */
