// A writer of custom ruleset files for tests.  Objects are described by key
// names; the writer gives every name a legend code (names used as values,
// through tsw::key, too), emits ID and REF_SIMPLE like any other key, and
// writes the 16-byte header with the CRC of the payload.  Each layer can be
// corrupted for negative tests: header words, the CRC, legend codes and
// names, or the bytes of the finished file.
//
//   tsw::Ruleset rs;
//   rs.format = 69;
//   rs.root = tsw::obj({{"LOM", tsw::lom7()}});
//   std::string file = rs.file();
#ifndef JV_TESTS_TS_WRITER_H
#define JV_TESTS_TS_WRITER_H

#include <msgpuck.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsw {

struct Val;
struct Member;
struct NumMember;
struct KvMember;
using Pairs = std::vector<Member>;

struct Val {
    enum Kind { Uint, Int, Str, Bin, Arr, Obj, Key, Raw, NumMap, StrMap, AnyMap } kind = Uint;
    uint64_t u = 0;
    int64_t i = 0;
    std::string s;  // Str, Bin, Key (the name), Raw (encoded bytes)
    std::vector<Val> arr;
    Pairs obj;  // Obj (keys by legend code), StrMap (keys as strings)
    std::vector<NumMember> nums;  // NumMap: number keys
    std::vector<KvMember> kvs;    // AnyMap: keys of any kind
};

// A key of an object and its value.
struct Member {
    std::string key;
    Val val;
};

// A number key of a NumMap and its value.  (A std::pair of an incomplete
// Val is not allowed inside Val itself; clang's library refuses it.)
struct NumMember {
    uint64_t key;
    Val val;
};

// A key of any kind (a string, an array...) and its value.
struct KvMember {
    Val key;
    Val val;
};

inline Val u(uint64_t v)
{
    Val x;
    x.kind = Val::Uint;
    x.u = v;
    return x;
}
inline Val i(int64_t v)
{
    Val x;
    x.kind = Val::Int;
    x.i = v;
    return x;
}
inline Val str(std::string v)
{
    Val x;
    x.kind = Val::Str;
    x.s = std::move(v);
    return x;
}
inline Val bin(std::string v)
{
    Val x = str(std::move(v));
    x.kind = Val::Bin;
    return x;
}
inline Val arr(std::vector<Val> v)
{
    Val x;
    x.kind = Val::Arr;
    x.arr = std::move(v);
    return x;
}
inline Val obj(Pairs p)
{
    Val x;
    x.kind = Val::Obj;
    x.obj = std::move(p);
    return x;
}
// A map keyed by numbers (the expression catalogues).
inline Val num_map(std::vector<NumMember> p)
{
    Val x;
    x.kind = Val::NumMap;
    x.nums = std::move(p);
    return x;
}
// A map keyed by strings written as they are (names of members).
inline Val str_map(Pairs p)
{
    Val x;
    x.kind = Val::StrMap;
    x.obj = std::move(p);
    return x;
}
// A map whose keys are values of any kind, written as given.
inline Val any_map(std::vector<KvMember> p)
{
    Val x;
    x.kind = Val::AnyMap;
    x.kvs = std::move(p);
    return x;
}
// The legend code of a key name, as a value.
inline Val key(std::string name)
{
    Val x;
    x.kind = Val::Key;
    x.s = std::move(name);
    return x;
}
// Bytes written as they are (already MessagePack).
inline Val raw(std::string bytes)
{
    Val x;
    x.kind = Val::Raw;
    x.s = std::move(bytes);
    return x;
}
// An object with an id (ID comes first).
inline Val with_id(uint64_t id, Val o)
{
    o.obj.insert(o.obj.begin(), {"ID", u(id)});
    return o;
}
inline Val ref(uint64_t id)
{
    return obj({{"REF_SIMPLE", u(id)}});
}

// A rule set with its seven required keys, each an empty object.
inline Val lom7()
{
    return obj({{"GETS", obj({})},
                {"HEADERS", obj({})},
                {"POST", obj({})},
                {"PATHS", obj({})},
                {"ACTION_NAME", obj({})},
                {"ACTION_EXT", obj({})},
                {"URI", obj({})}});
}

// lom7 with the members given replacing those of the same key or added.
inline Val lom7_with(Pairs members)
{
    Val lom = lom7();
    for (auto &m : members) {
        bool replaced = false;
        for (auto &[k, v] : lom.obj)
            if (k == m.key) {
                v = m.val;
                replaced = true;
            }
        if (!replaced)
            lom.obj.push_back(m);
    }
    return lom;
}

// ---- encoding ---------------------------------------------------------------

inline void put_uint(std::string &o, uint64_t v)
{
    char b[16];
    o.append(b, mp_encode_uint(b, v) - b);
}
inline void put_int(std::string &o, int64_t v)
{
    char b[16];
    o.append(b, (v < 0 ? mp_encode_int(b, v) : mp_encode_uint(b, static_cast<uint64_t>(v))) - b);
}
inline void put_str(std::string &o, const std::string &s, bool binary = false)
{
    char b[16];
    const auto n = static_cast<uint32_t>(s.size());
    o.append(b, (binary ? mp_encode_binl(b, n) : mp_encode_strl(b, n)) - b);
    o += s;
}
inline void put_array(std::string &o, uint32_t n)
{
    char b[16];
    o.append(b, mp_encode_array(b, n) - b);
}
inline void put_map(std::string &o, uint32_t n)
{
    char b[16];
    o.append(b, mp_encode_map(b, n) - b);
}

inline uint32_t crc(const std::string &s)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(s.data()),
                                       static_cast<uInt>(s.size())));
}

inline void put_be32(std::string &o, uint32_t v)
{
    for (int sh = 24; sh >= 0; sh -= 8)
        o += static_cast<char>((v >> sh) & 0xff);
}

// A rule file: the 16-byte header, then the payload.
inline std::string with_header(uint32_t type, uint32_t format, uint32_t version,
                               const std::string &payload, std::optional<uint32_t> checksum = {})
{
    std::string f;
    put_be32(f, type);
    put_be32(f, format);
    put_be32(f, version);
    put_be32(f, checksum ? *checksum : crc(payload));
    return f + payload;
}

struct Ruleset {
    uint64_t format = 69;  // the document's format
    Val root = obj({});
    // Codes forced for some names; the others get the lowest free codes in
    // the order the names first appear.
    std::map<std::string, uint64_t> codes;
    // Legend entries written after the generated ones, as they are.
    std::vector<std::pair<std::string, uint64_t>> legend_extra;
    // Replaces the whole legend (already MessagePack) when set.
    std::optional<std::string> legend_raw;
    // Header words; header_format 0 takes the document's format.
    uint32_t header_type = 2;
    uint32_t header_format = 0;
    uint32_t header_version = 7;
    std::optional<uint32_t> checksum;  // the right CRC unless set

    std::map<std::string, uint64_t> legend() const
    {
        std::map<std::string, uint64_t> out = codes;
        std::vector<std::string> order;
        collect(root, order);
        std::map<uint64_t, bool> used;
        for (auto &[n, c] : codes)
            used[c] = true;
        uint64_t next = 0;
        for (const std::string &n : order) {
            if (out.count(n))
                continue;
            while (used.count(next))
                next++;
            out[n] = next;
            used[next] = true;
        }
        return out;
    }

    std::string payload() const
    {
        const auto leg = legend();
        std::string o;
        put_array(o, 3);
        put_uint(o, format);
        if (legend_raw) {
            o += *legend_raw;
        } else {
            put_map(o, static_cast<uint32_t>(leg.size() + legend_extra.size()));
            for (auto &[n, c] : leg) {
                put_str(o, n);
                put_uint(o, c);
            }
            for (auto &[n, c] : legend_extra) {
                put_str(o, n);
                put_uint(o, c);
            }
        }
        encode(o, root, leg);
        return o;
    }

    std::string file() const
    {
        return with_header(header_type, header_format ? header_format : static_cast<uint32_t>(format),
                           header_version, payload(), checksum);
    }

private:
    static void collect(const Val &v, std::vector<std::string> &order)
    {
        auto add = [&](const std::string &n) {
            for (const std::string &o : order)
                if (o == n)
                    return;
            order.push_back(n);
        };
        if (v.kind == Val::Key)
            add(v.s);
        for (const Val &e : v.arr)
            collect(e, order);
        for (const auto &[k, e] : v.obj) {
            if (v.kind == Val::Obj)
                add(k);
            collect(e, order);
        }
        for (const auto &[k, e] : v.nums)
            collect(e, order);
        for (const auto &[k, e] : v.kvs) {
            collect(k, order);
            collect(e, order);
        }
    }

    static void encode(std::string &o, const Val &v, const std::map<std::string, uint64_t> &leg)
    {
        switch (v.kind) {
        case Val::Uint: put_uint(o, v.u); break;
        case Val::Int: put_int(o, v.i); break;
        case Val::Str: put_str(o, v.s); break;
        case Val::Bin: put_str(o, v.s, true); break;
        case Val::Key: put_uint(o, leg.at(v.s)); break;
        case Val::Raw: o += v.s; break;
        case Val::Arr:
            put_array(o, static_cast<uint32_t>(v.arr.size()));
            for (const Val &e : v.arr)
                encode(o, e, leg);
            break;
        case Val::Obj:
            put_map(o, static_cast<uint32_t>(v.obj.size()));
            for (const auto &[k, e] : v.obj) {
                put_uint(o, leg.at(k));
                encode(o, e, leg);
            }
            break;
        case Val::StrMap:
            put_map(o, static_cast<uint32_t>(v.obj.size()));
            for (const auto &[k, e] : v.obj) {
                put_str(o, k);
                encode(o, e, leg);
            }
            break;
        case Val::AnyMap:
            put_map(o, static_cast<uint32_t>(v.kvs.size()));
            for (const auto &[k, e] : v.kvs) {
                encode(o, k, leg);
                encode(o, e, leg);
            }
            break;
        case Val::NumMap:
            put_map(o, static_cast<uint32_t>(v.nums.size()));
            for (const auto &[k, e] : v.nums) {
                put_uint(o, k);
                encode(o, e, leg);
            }
            break;
        }
    }
};

// A ruleset of either layout around one rule set: format 69, whose root
// action leads to it, or format 71, whose rule list holds it as the one
// rule that every request's active set merges.
inline Ruleset one_rule_set(Val lom, bool active_set)
{
    Ruleset rs;
    if (!active_set) {
        rs.format = 69;
        rs.root = obj({{"LOM", std::move(lom)}});
        return rs;
    }
    rs.format = 71;
    rs.root = obj({{"LOMS", arr({obj({{"LOM", std::move(lom)}})})},
                   {"CONDITIONS_FOREST", obj({{"LEAF_LOM_ID", arr({u(0)})}})},
                   {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({})}});
    return rs;
}

}  // namespace tsw

#endif  // JV_TESTS_TS_WRITER_H
