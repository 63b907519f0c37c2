// Shared by the saved-form tests and the fuzz target: seed scanners, and
// the whole-interface check of one untrusted input.
#ifndef ORVEX_SAVED_TEST_UTIL_H
#define ORVEX_SAVED_TEST_UTIL_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "handle.h"
#include "msgpack_io.h"
#include "orvex.h"
#include "scanner.h"

namespace orvex_saved_test {

// A scanner no single expression compiles to: three expressions, runs of
// two numbers, a class of its own for the marks.  Classes: 0 other, 1 'a',
// 2 'b', 3 the marks (every state stays put on them).
//   state 0 (initial): a -> 1, b -> 2, other -> 0       accepts nothing
//   state 1:           a -> 3, b -> 2, other -> 0       accepts 0, 2
//   state 2:           a -> 1, b -> 2, other -> 0       accepts 1
//   state 3:           everything -> 3                  accepts 0
inline orvex_scanner *hand_built(uint32_t flags)
{
    using orvex::layout::kBeginMark;
    using orvex::layout::kEndMark;
    using orvex::layout::kEpsilon;
    orvex::ScannerBuilder b(orvex::kind_of_flags(flags), 4, 4, 3, 4 + 4);
    for (unsigned code = 0; code < orvex::layout::kCodes; ++code)
        if (code != kEpsilon)
            b.set_letter(code, code == 'a'                                ? 1
                               : code == 'b'                              ? 2
                               : (code == kBeginMark || code == kEndMark) ? 3
                                                                          : 0);
    const uint32_t next[4][4] = {{0, 1, 2, 0}, {0, 3, 2, 1}, {0, 1, 2, 2}, {3, 3, 3, 3}};
    const std::vector<uint64_t> runs[4] = {{}, {0, 2}, {1}, {0}};
    for (uint32_t s = 0; s < 4; ++s) {
        for (uint32_t c = 0; c < 4; ++c)
            b.set_transition(s, c, next[s][c]);
        b.set_flags(s, runs[s].empty() ? 0 : orvex::layout::kFinalFlag);
        b.append_final_run(s, runs[s]);
    }
    b.build_shortcuts();
    b.set_initial(0);
    return orvex::make_handle(b.finish(), flags);
}

// A handle on the empty scanner of the kind bit 0 of the flags selects.
inline orvex_scanner *empty_scanner(uint32_t flags)
{
    orvex::ScannerKind kind = orvex::kind_of_flags(flags);
    return orvex::make_handle(orvex::Scanner::null(kind).deep_copy(kind), flags);
}

// A packed value as a tree, to edit packed scanners element by element.
// kOther stands for a number written in a signed form (int 8).

struct Value {
    orvex::mp::Type type = orvex::mp::Type::kNil;
    uint64_t number = 0;  // uint value, or boolean
    std::vector<Value> items;

    Value &operator[](size_t i) { return items.at(i); }
};

inline Value decode(orvex::mp::Reader &in)
{
    Value v;
    v.type = in.peek();
    switch (v.type) {
    case orvex::mp::Type::kNil: in.nil(); break;
    case orvex::mp::Type::kUint: v.number = in.uint(); break;
    case orvex::mp::Type::kBool: v.number = in.boolean(); break;
    case orvex::mp::Type::kArray:
        for (uint32_t i = 0, n = in.array(); i < n; ++i)
            v.items.push_back(decode(in));
        break;
    default: throw std::runtime_error("unexpected type");
    }
    return v;
}

inline Value decode(const std::string &s)
{
    orvex::mp::Reader in(s.data(), s.size());
    return decode(in);
}

inline void encode(std::string &s, const Value &v)
{
    orvex::mp::Writer out(s);
    switch (v.type) {
    case orvex::mp::Type::kNil: out.nil(); break;
    case orvex::mp::Type::kUint: out.uint(v.number); break;
    case orvex::mp::Type::kBool: out.boolean(v.number != 0); break;
    case orvex::mp::Type::kOther:  // the number as int 8
        s.push_back(static_cast<char>(0xD0));
        s.push_back(static_cast<char>(v.number));
        break;
    default:
        out.array(static_cast<uint32_t>(v.items.size()));
        for (const Value &item : v.items)
            encode(s, item);
    }
}

inline std::string encode(const Value &v)
{
    std::string s;
    encode(s, v);
    return s;
}

inline Value uint_value(uint64_t n)
{
    return Value{orvex::mp::Type::kUint, n, {}};
}

// The bytes of a saved form through the C interface ("" on failure).
inline std::string take(void *buffer, size_t length)
{
    if (!buffer)
        return {};
    std::string s(static_cast<const char *>(buffer), length);
    std::free(buffer);
    return s;
}

inline std::string pack(const orvex_scanner *sc)
{
    size_t n = 0;
    void *p = orvex_scanner_pack(sc, &n);
    return take(p, n);
}

inline std::string save(const orvex_scanner *sc)
{
    size_t n = 0;
    void *p = orvex_scanner_save(sc, &n);
    return take(p, n);
}

// Bytes at an 8-aligned address plus `shift`, in a heap block that ends
// where they end, so that the sanitizer sees any read past them.
class Placed {
public:
    explicit Placed(const std::string &bytes, size_t shift = 0)
        : raw_(static_cast<unsigned char *>(
              std::malloc(bytes.size() + shift ? bytes.size() + shift : 1))),
          shift_(shift)
    {
        // malloc gives at least 16-byte alignment on this platform.
        std::memcpy(raw_.get() + shift_, bytes.data(), bytes.size());
    }
    const void *data() const { return raw_.get() + shift_; }

private:
    struct Free {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> raw_;
    size_t shift_;
};

// Exactly-sized copy: `size` bytes and not one more.
inline std::unique_ptr<unsigned char[]> exact_copy(const uint8_t *data, size_t size)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[size ? size : 1]);
    if (size)
        std::memcpy(p.get(), data, size);
    return p;
}

// Runs a scanner that a reader accepted over every feedable code and a
// pseudo-random walk; returns "" or what went wrong.  A fault shows as a
// sanitizer report instead.
inline std::string exercise(const orvex_scanner *sc, uint32_t seed)
{
    const size_t regexps = orvex_scanner_regexps_count(sc);
    auto check_state = [&](orvex_scanner_state st) -> std::string {
        const size_t *first;
        size_t count;
        orvex_scanner_accepted_regexps(sc, &st, &first, &count);
        for (size_t i = 0; i < count; ++i)
            if (first[i] >= regexps)
                return "expression number out of range";
        (void)orvex_scanner_final(sc, &st);
        return {};
    };
    std::mt19937 rng(seed);
    std::string text(512, '\0');
    for (char &c : text)
        c = static_cast<char>(rng());
    orvex_scanner_state st;
    orvex_scanner_run_at_once(sc, &st, text.data(), text.size());
    if (auto e = check_state(st); !e.empty())
        return e;
    orvex_scanner_init(sc, &st);
    for (int i = 0; i < 2000; ++i) {
        unsigned r = rng() % 258;
        orvex_scanner_step(sc, &st, static_cast<uint16_t>(r < 256 ? r : r + 2));
        if (auto e = check_state(st); !e.empty())
            return e;
    }
    return {};
}

// Packed bytes with every mask [true, 0] written as [false, 0].  A mask
// word that is none of the format's forms (only a raw image can hold one)
// and whose two low bytes are zero packs as [true, 0], which reads back as
// the word 0 and packs as [false, 0]: the one change a second round trip
// may make.
inline std::string masks_normalized(const std::string &packed)
{
    Value v = decode(packed);
    if (v.items.size() == 2 && v[1].items.size() == 2 && v[1][1].items.size() == 9) {
        for (Value &row : v[1][1][8].items)
            for (Value &mask : row[2].items)
                if (mask[0].number == 1 && mask[1].number == 0)
                    mask[0].number = 0;
    }
    return encode(v);
}

// What every accepted scanner must also do: pack and save again, and read
// back from its own saved forms.  Packed bytes (up to masks_normalized) and
// relocatable images come back byte for byte; a non-relocatable copy of an
// image is rebuilt slot by slot (padding and all but the first word of each
// mask are the builder's), so it is compared through its packed form, which
// holds everything that has a meaning.
inline std::string round_trip(const orvex_scanner *sc)
{
    struct Del {
        void operator()(orvex_scanner *s) const { orvex_scanner_destroy(s); }
    };
    using Ptr = std::unique_ptr<orvex_scanner, Del>;
    std::string packed = pack(sc), image = save(sc);
    if (packed.empty() || image.empty())
        return "cannot pack or save an accepted scanner";
    const std::string normal = masks_normalized(packed);
    for (uint32_t flags : {0u, 1u}) {
        Ptr u(orvex_scanner_unpack2(packed.data(), packed.size(), flags));
        if (!u || pack(u.get()) != normal)
            return "packed form does not read back";
        Ptr l(orvex_scanner_load(image.data(), image.size(), flags));
        if (!l || (flags ? save(l.get()) != image : pack(l.get()) != packed))
            return "raw image does not read back";
    }
    Placed at(image);
    Ptr m(orvex_scanner_mmap(at.data(), image.size(), 0));
    if (!m || save(m.get()) != image)
        return "raw image does not map back";
    return {};
}

// One untrusted input through every reader: each gives a scanner that runs
// and round-trips, or NULL with errno EIO.  Returns "" or the violation;
// counts the scanners accepted in *accepted.
inline std::string check_saved_input(const uint8_t *data, size_t size, size_t *accepted = nullptr)
{
    auto bytes = exact_copy(data, size);
    uint32_t seed = static_cast<uint32_t>(size);
    auto judge = [&](orvex_scanner *sc, const char *reader) -> std::string {
        if (!sc)
            return errno == EIO ? std::string()
                                : std::string(reader) + ": errno " + std::to_string(errno);
        if (accepted)
            ++*accepted;
        std::string e = exercise(sc, seed);
        if (e.empty())
            e = round_trip(sc);
        orvex_scanner_destroy(sc);
        return e.empty() ? e : std::string(reader) + ": " + e;
    };
    for (uint32_t flags : {0u, 1u}) {
        errno = 0;
        if (auto e = judge(orvex_scanner_unpack2(bytes.get(), size, flags), "unpack"); !e.empty())
            return e;
        errno = 0;
        if (auto e = judge(orvex_scanner_load(bytes.get(), size, flags), "load"); !e.empty())
            return e;
    }
    errno = 0;
    orvex_scanner *mapped = orvex_scanner_mmap(bytes.get(), size, 0);
    if (reinterpret_cast<uintptr_t>(bytes.get()) % 8 != 0 && mapped)
        return "mmap accepted a misaligned image";
    return judge(mapped, "mmap");
}

}  // namespace orvex_saved_test

#endif  // ORVEX_SAVED_TEST_UTIL_H
