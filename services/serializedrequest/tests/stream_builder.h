// Test streams written with msgpuck, an encoder independent of the one
// under test.  Each test program includes this header once.
#ifndef SREQ_TESTS_STREAM_BUILDER_H
#define SREQ_TESTS_STREAM_BUILDER_H

#define MP_SOURCE 1
#include <msgpuck.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sreq_test {

// Appends MessagePack values in smallest form.
struct W {
    std::string out;

    template <class F, class... A>
    W& put(size_t max, F f, A... a) {
        char buf[16];
        char* end = f(buf, a...);
        out.append(buf, end - buf);
        (void)max;
        return *this;
    }
    W& arr(uint32_t n) { return put(5, mp_encode_array, n); }
    W& map(uint32_t n) { return put(5, mp_encode_map, n); }
    W& u(uint64_t x) { return put(9, mp_encode_uint, x); }
    W& i(int64_t x) { return x < 0 ? put(9, mp_encode_int, x) : u(static_cast<uint64_t>(x)); }
    W& nil() { return put(1, mp_encode_nil); }
    W& b(bool x) { return put(1, mp_encode_bool, x); }
    W& f64(double d) { return put(9, mp_encode_double, d); }
    W& s(const std::string& t) {
        char buf[8];
        char* end = mp_encode_strl(buf, static_cast<uint32_t>(t.size()));
        out.append(buf, end - buf);
        out += t;
        return *this;
    }
    W& raw(const std::string& bytes) {
        out += bytes;
        return *this;
    }
};

// The part written for "no data": eight nils, an empty list, an empty map.
inline void empty_part(W& w) {
    w.arr(10);
    for (int k = 0; k < 8; k++) w.nil();
    w.arr(0).map(0);
}

using VT = std::function<void(W&)>;  // writes the value-types map

// One entry: name (or none), value (or none), attack mask, value types.
inline void entry(W& w, const char* name, const char* value, uint64_t mask = 0,
                  const VT& vt = nullptr) {
    w.arr(2);
    if (name) {
        w.arr(10).s(name);
        for (int k = 0; k < 7; k++) w.nil();
        w.arr(0).map(0);
    } else {
        empty_part(w);
    }
    w.arr(10);
    if (value) w.s(value);
    else w.nil();
    w.u(0).f64(0).f64(0).u(mask).u(0).nil().nil().arr(0);
    if (vt) vt(w);
    else w.map(0);
}

inline std::string entry_bytes(const char* name, const char* value, uint64_t mask = 0,
                               const VT& vt = nullptr) {
    W w;
    entry(w, name, value, mask, vt);
    return w.out;
}

// A request of the given version whose fields have ordinary content; the
// overrides give the encoded bytes of single fields.
inline std::string request_bytes(uint64_t version, size_t fields,
                                 const std::map<size_t, std::string>& overrides = {}) {
    W w;
    w.arr(static_cast<uint32_t>(fields));
    for (size_t f = 0; f < fields; f++) {
        auto it = overrides.find(f);
        if (it != overrides.end()) {
            w.raw(it->second);
            continue;
        }
        switch (f) {
        case 0: w.u(0x50524551); break;
        case 1: w.u(version); break;
        case 2: w.i(-1); break;
        case 3: w.s("HTTPS"); break;
        case 4: w.s("http/1.1"); break;
        case 5: w.s(std::string("\x7f\x00\x00\x01", 4)); break;
        case 6: w.s("51234"); break;
        case 7: w.s(std::string(16, '\x01')); break;
        case 8: w.s("443"); break;
        case 9: w.u(1700000000); break;
        case 10: w.s("post"); break;
        case 11: w.s("200"); break;
        case 12: w.u(1234); break;
        case 13: w.u(17); break;
        case 14: w.b(true); break;
        case 15: w.u(0x6); break;
        case 16: w.u(0); break;
        case 17:
        case 18: w.f64(0.25); break;
        case 19:
            w.arr(2);
            entry(w, nullptr, "api");
            entry(w, nullptr, "login");
            break;
        case 22:
            w.map(2).s("HOST");
            entry(w, "Host", "example.com");
            w.s("AUTHORIZATION");
            entry(w, "Authorization", "Bearer s3cr3t");
            break;
        case 23:
            w.map(1).s("id");
            entry(w, "id", "42");
            break;
        case 24:
            w.map(0);
            break;
        case 27: w.map(1).s("detailed_export").s("disabled"); break;
        case 28: entry(w, nullptr, "/api/login?id=42"); break;
        case 29:
        case 35:
        case 36:
        case 37:
        case 38: w.arr(0); break;
        case 30: w.u(5000); break;
        case 31:
        case 32: w.u(0); break;
        case 33:
        case 34: w.map(0); break;
        default: w.nil(); break;
        }
    }
    return w.out;
}

inline size_t fields_of(uint64_t version) {
    static const std::map<uint64_t, size_t> kFields = {{9, 29},  {10, 31}, {11, 33},
                                                       {12, 33}, {13, 35}, {14, 37},
                                                       {15, 37}, {16, 38}, {17, 39}};
    return kFields.at(version);
}

inline std::string enc(const std::function<void(W&)>& f) {
    W w;
    f(w);
    return w.out;
}

}  // namespace sreq_test

#endif
