// MessagePack values as compact text for test expectations, read with
// msgpuck (not the library's writer): maps {k:v}, arrays [..], strings
// "..", booleans true/false, nil; other kinds "?".
#ifndef JV_TESTS_MP_RENDER_H
#define JV_TESTS_MP_RENDER_H

#include <msgpuck.h>

#include <string>

namespace jv_test {

inline std::string mp_render(const char **p)
{
    std::string o;
    switch (mp_typeof(**p)) {
    case MP_NIL: mp_decode_nil(p); return "nil";
    case MP_BOOL: return mp_decode_bool(p) ? "true" : "false";
    case MP_UINT: return std::to_string(mp_decode_uint(p));
    case MP_STR: {
        uint32_t n;
        const char *s = mp_decode_str(p, &n);
        return "\"" + std::string(s, n) + "\"";
    }
    case MP_ARRAY: {
        const uint32_t n = mp_decode_array(p);
        o = "[";
        for (uint32_t k = 0; k < n; k++)
            o += (k ? "," : "") + mp_render(p);
        return o + "]";
    }
    case MP_MAP: {
        const uint32_t n = mp_decode_map(p);
        o = "{";
        for (uint32_t k = 0; k < n; k++) {
            o += (k ? "," : "") + mp_render(p);
            o += ":" + mp_render(p);
        }
        return o + "}";
    }
    default: mp_next(p); return "?";
    }
}

}  // namespace jv_test

#endif  // JV_TESTS_MP_RENDER_H
