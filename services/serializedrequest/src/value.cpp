// Generic values and their MessagePack codec (value.h).
#include "serializedrequest/value.h"

#include <algorithm>
#include <cstring>

#include "svc_textfmt.h"

namespace sreq {

// Returns a reference, so an error without a node needs a string that outlives the call; the
// static empty one serves for that.
const std::string& Error::message() const {
    static const std::string kEmpty;
    return node_ ? node_->message : kEmpty;
}

// Starts at this error and follows the causes until one tests false. The text must be equal in
// full; a part of a message doesn't count.
bool Error::Wraps(std::string_view message) const {
    for (Error e = *this; e; e = e.Cause())
        if (e.message() == message) return true;
    return false;
}

ValuePtr MakeNil() { return std::make_shared<Value>(); }

// Str and Bin share member s, and List and Map share items, so kind alone tells them apart. A
// map's items are flat: key, value, key, value.
#define SREQ_MAKE(fn, type, k, member)  \
    ValuePtr fn(type x) {               \
        auto v = std::make_shared<Value>(); \
        v->kind = Kind::k;              \
        v->member = std::move(x);       \
        return v;                       \
    }
SREQ_MAKE(MakeBool, bool, Bool, b)
SREQ_MAKE(MakeUint, uint64_t, Uint, u)
SREQ_MAKE(MakeInt, int64_t, Int, i)
SREQ_MAKE(MakeFloat64, double, Float64, f)
SREQ_MAKE(MakeStr, std::string, Str, s)
SREQ_MAKE(MakeBin, std::string, Bin, s)
SREQ_MAKE(MakeList, std::vector<ValuePtr>, List, items)
SREQ_MAKE(MakeMap, std::vector<ValuePtr>, Map, items)
#undef SREQ_MAKE

ValuePtr MakeFloat32(float f) {
    auto v = std::make_shared<Value>();
    v->kind = Kind::Float32;
    // Held as a double. Widening a float is exact, so the encoder's cast back gives the same
    // number.
    v->f = f;
    return v;
}

const char* KindName(Kind k) {
    switch (k) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Uint: return "uint64";
    case Kind::Int: return "int64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Str: return "string";
    case Kind::Bin: return "bytes";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    }
    // Reached when the enum holds a number outside its named kinds. With no default label in the
    // switch, compilers can warn about a kind that was added but not named.
    return "unknown";
}

// A null pointer is treated as Nil, as ValueEqual and the encoder do.
const char* KindName(const ValuePtr& v) { return KindName(v ? v->kind : Kind::Nil); }

// Builds the text recursively. A list of 1, 2 and 3 reads "[1 2 3]", and a map with b=2 and a=1
// reads "map[a:1 b:2]".
std::string FormatValue(const ValuePtr& v) {
    if (!v) return "<nil>";
    switch (v->kind) {
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return v->b ? "true" : "false";
    case Kind::Uint: return std::to_string(v->u);
    case Kind::Int: return std::to_string(v->i);
    case Kind::Float32: return jorvane::svc::FormatFloat32(static_cast<float>(v->f));
    case Kind::Float64: return jorvane::svc::FormatFloat(v->f);
    case Kind::Str: return v->s;
    case Kind::Bin: return jorvane::svc::ByteList(v->s);
    case Kind::List: {
        std::string out = "[";
        for (size_t k = 0; k < v->items.size(); k++) {
            if (k) out += ' ';
            out += FormatValue(v->items[k]);
        }
        return out + "]";
    }
    case Kind::Map: {
        std::vector<std::pair<std::string, std::string>> members;
        // The bound needs a full pair, so a last key without a value is left out.
        for (size_t k = 0; k + 1 < v->items.size(); k += 2)
            members.emplace_back(FormatValue(v->items[k]), FormatValue(v->items[k + 1]));
        // Sorting by key text makes the output independent of member order; "10" comes before "9".
        // The sort is stable, so equal keys keep the order they had.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out = "map[";
        for (size_t k = 0; k < members.size(); k++) {
            if (k) out += ' ';
            out += members[k].first + ":" + members[k].second;
        }
        return out + "]";
    }
    }
    return "<nil>";
}

bool ValueEqual(const ValuePtr& a, const ValuePtr& b) {
    Kind ka = a ? a->kind : Kind::Nil, kb = b ? b->kind : Kind::Nil;
    // Kinds must agree before the contents count: Uint 5 differs from Int 5, and Str "a" from Bin
    // "a".
    if (ka != kb) return false;
    switch (ka) {
    case Kind::Nil: return true;
    case Kind::Bool: return a->b == b->b;
    case Kind::Uint: return a->u == b->u;
    case Kind::Int: return a->i == b->i;
    case Kind::Float32:
    case Kind::Float64: return a->f == b->f;
    case Kind::Str:
    case Kind::Bin: return a->s == b->s;
    case Kind::List:
    case Kind::Map:
        if (a->items.size() != b->items.size()) return false;
        // Items are compared by position, so two maps with the same pairs in another order are
        // unequal.
        for (size_t k = 0; k < a->items.size(); k++)
            if (!ValueEqual(a->items[k], b->items[k])) return false;
        return true;
    }
    return false;
}

ValuePtr CloneValue(const ValuePtr& v) {
    if (!v) return MakeNil();
    // This copies the pointers in items, so members are still shared until the loop replaces them
    // with clones of their own.
    auto c = std::make_shared<Value>(*v);
    for (ValuePtr& m : c->items) m = CloneValue(m);
    return c;
}

namespace {

// ---- decoding -------------------------------------------------------------

class Decoder {
public:
    // Keeps a view, so the bytes must outlive the decoder. The decoded values copy their text and
    // don't depend on the bytes.
    explicit Decoder(std::string_view bytes) : p_(bytes) {}

    Result<ValuePtr> Run() {
        ValuePtr v = value(0);
        if (err_) return {nullptr, err_};
        // The input must be exactly one value. The bytes 01 02 decode to 1 and then fail with one
        // trailing byte at offset 1.
        if (pos_ != p_.size())
            return {nullptr, Errorf("msgpack: %d trailing bytes after the value at offset %d",
                                    p_.size() - pos_, pos_)};
        return {v, {}};
    }

private:
    bool need(size_t n, const char* what) {
        // Subtracting is safe from wrapping because pos_ never passes the size, whereas pos_ + n
        // could overflow for a large n. The check doesn't move pos_.
        if (p_.size() - pos_ >= n) return true;
        if (!err_)
            err_ = Errorf("msgpack: unexpected end of data at offset %d reading %v (%d bytes "
                          "needed, %d left)",
                          pos_, what, n, p_.size() - pos_);
        return false;
    }

    // Reads big-endian: the bytes 01 02 give 258. There is no bounds check here, so need must have
    // succeeded for n first. The cast to unsigned char stops bytes from 0x80 up being
    // sign-extended.
    uint64_t be(size_t n) {
        uint64_t x = 0;
        for (size_t k = 0; k < n; k++) x = (x << 8) | static_cast<unsigned char>(p_[pos_ + k]);
        pos_ += n;
        return x;
    }

    ValuePtr fixed(size_t n, const char* what) {
        if (!need(n, what)) return nullptr;
        return MakeUint(be(n));
    }

    // The length and the body are checked separately, since the body's size is known only after
    // the length is read.
    ValuePtr text(Kind kind, size_t len_bytes, const char* what) {
        if (!need(len_bytes, what)) return nullptr;
        size_t len = be(len_bytes);
        return text_body(kind, len, what);
    }

    // Also called directly for fixstr, whose length sits in the type byte.
    ValuePtr text_body(Kind kind, size_t len, const char* what) {
        if (!need(len, what)) return nullptr;
        auto v = std::make_shared<Value>();
        v->kind = kind;
        v->s.assign(p_.data() + pos_, len);
        pos_ += len;
        return v;
    }

    ValuePtr container(Kind kind, uint64_t count, int depth, const char* what) {
        // A map header counts pairs, so a count of 2 means 4 values to read. Counts come from at
        // most four bytes, so doubling can't overflow 64 bits.
        uint64_t members = kind == Kind::Map ? count * 2 : count;
        // every member takes at least one byte: refuse a count the bytes
        // left cannot hold before reserving anything for it
        if (members > p_.size() - pos_) {
            err_ = Errorf("msgpack: %v of %d members at offset %d exceeds the %d bytes left", what,
                          count, pos_, p_.size() - pos_);
            return nullptr;
        }
        // The outermost value has depth 0. The test runs before the members are read, so an empty
        // container is held to the limit too, and the recursion stays bounded.
        if (depth + 1 > kMaxDepth) {
            err_ = Errorf("msgpack: nesting deeper than %d levels at offset %d", kMaxDepth, pos_);
            return nullptr;
        }
        auto v = std::make_shared<Value>();
        v->kind = kind;
        v->items.reserve(members);
        for (uint64_t k = 0; k < members; k++) {
            ValuePtr m = value(depth + 1);
            // Null means failure with err_ already set. An encoded nil is a real Value of kind
            // Nil, so the two can't be confused.
            if (!m) return nullptr;
            v->items.push_back(std::move(m));
        }
        return v;
    }

    ValuePtr signed_int(size_t n, const char* what) {
        if (!need(n, what)) return nullptr;
        uint64_t raw = be(n);
        int64_t x;
        // The narrowing cast restores the sign: one byte 0xfe is 254 in raw and becomes -2 as
        // int8_t.
        switch (n) {
        case 1: x = static_cast<int8_t>(raw); break;
        case 2: x = static_cast<int16_t>(raw); break;
        case 4: x = static_cast<int32_t>(raw); break;
        default: x = static_cast<int64_t>(raw); break;
        }
        // Non-negative numbers become Uint whichever form they were written in, so int 8 5 and
        // fixint 5 are equal under ValueEqual, which compares kinds.
        return x < 0 ? MakeInt(x) : MakeUint(static_cast<uint64_t>(x));
    }

    ValuePtr value(int depth) {
        if (!need(1, "a type byte")) return nullptr;
        // Offset of the type byte, saved because the next line moves pos_ past it and the errors
        // below report where the value began.
        size_t at = pos_;
        unsigned char c = static_cast<unsigned char>(p_[pos_++]);
        // The ranges that carry data in the type byte are tested before the switch: 0x92 is a list
        // of 2, 0xa3 a string of 3 bytes, 0xff the number -1.
        if (c <= 0x7f) return MakeUint(c);
        if (c >= 0xe0) return MakeInt(static_cast<int8_t>(c));
        if ((c & 0xf0) == 0x80) return container(Kind::Map, c & 0x0f, depth, "fixmap");
        if ((c & 0xf0) == 0x90) return container(Kind::List, c & 0x0f, depth, "fixarray");
        if ((c & 0xe0) == 0xa0) return text_body(Kind::Str, c & 0x1f, "fixstr");
        switch (c) {
        case 0xc0: return MakeNil();
        case 0xc2: return MakeBool(false);
        case 0xc3: return MakeBool(true);
        case 0xc4: return text(Kind::Bin, 1, "bin 8");
        case 0xc5: return text(Kind::Bin, 2, "bin 16");
        case 0xc6: return text(Kind::Bin, 4, "bin 32");
        case 0xca: {
            if (!need(4, "float 32")) return nullptr;
            uint32_t raw = static_cast<uint32_t>(be(4));
            float f;
            // Copies the bit pattern without converting the number: 0x3f800000 becomes 1.0.
            std::memcpy(&f, &raw, 4);
            return MakeFloat32(f);
        }
        case 0xcb: {
            if (!need(8, "float 64")) return nullptr;
            uint64_t raw = be(8);
            double d;
            std::memcpy(&d, &raw, 8);
            return MakeFloat64(d);
        }
        case 0xcc: return fixed(1, "uint 8");
        case 0xcd: return fixed(2, "uint 16");
        case 0xce: return fixed(4, "uint 32");
        case 0xcf: return fixed(8, "uint 64");
        case 0xd0: return signed_int(1, "int 8");
        case 0xd1: return signed_int(2, "int 16");
        case 0xd2: return signed_int(4, "int 32");
        case 0xd3: return signed_int(8, "int 64");
        case 0xd9: return text(Kind::Str, 1, "str 8");
        case 0xda: return text(Kind::Str, 2, "str 16");
        case 0xdb: return text(Kind::Str, 4, "str 32");
        case 0xdc:
        case 0xdd: {
            size_t n = c == 0xdc ? 2 : 4;
            const char* what = c == 0xdc ? "array 16" : "array 32";
            // The count bytes must be present before be reads them; container then checks the
            // count against what is left.
            if (!need(n, what)) return nullptr;
            return container(Kind::List, be(n), depth, what);
        }
        case 0xde:
        case 0xdf: {
            size_t n = c == 0xde ? 2 : 4;
            const char* what = c == 0xde ? "map 16" : "map 32";
            if (!need(n, what)) return nullptr;
            return container(Kind::Map, be(n), depth, what);
        }
        case 0xc1:
            err_ = Errorf("msgpack: invalid code %#x at offset %d", static_cast<unsigned>(c), at);
            return nullptr;
        default:  // 0xc7-0xc9, 0xd4-0xd8: extensions
            err_ = Errorf("msgpack: unknown extension (code %#x) at offset %d",
                          static_cast<unsigned>(c), at);
            return nullptr;
        }
    }

    std::string_view p_;
    size_t pos_ = 0;
    Error err_;
};

// ---- encoding -------------------------------------------------------------

class Encoder {
public:
    // Output is appended as the walk goes, so after an error the string holds a partial encoding.
    // Encode discards it in that case.
    Error Run(const ValuePtr& v, std::string* out) {
        out_ = out;
        return value(v, 0);
    }

private:
    void byte(unsigned c) { out_->push_back(static_cast<char>(c)); }
    void be(uint64_t x, int n) {
        for (int k = n - 1; k >= 0; k--) byte(static_cast<unsigned>((x >> (8 * k)) & 0xff));
    }

    // Picks the shortest form: 127 takes one byte, 128 becomes cc 80 and 256 becomes cd 01 00.
    void uint(uint64_t u) {
        if (u < 128) byte(static_cast<unsigned>(u));
        else if (u <= 0xff) byte(0xcc), be(u, 1);
        else if (u <= 0xffff) byte(0xcd), be(u, 2);
        else if (u <= 0xffffffff) byte(0xce), be(u, 4);
        else byte(0xcf), be(u, 8);
    }

    void sint(int64_t i) {
        // Int 5 and Uint 5 produce the same byte, and decoding gives back Uint.
        if (i >= 0) return uint(static_cast<uint64_t>(i));
        uint64_t raw = static_cast<uint64_t>(i);
        // Down to -32 the low byte of the two's complement form is itself the code: -32 is e0. The
        // next number, -33, becomes d0 df.
        if (i >= -32) byte(static_cast<unsigned>(raw & 0xff));
        else if (i >= INT8_MIN) byte(0xd0), be(raw, 1);
        else if (i >= INT16_MIN) byte(0xd1), be(raw, 2);
        else if (i >= INT32_MIN) byte(0xd2), be(raw, 4);
        else byte(0xd3), be(raw, 8);
    }

    void header(size_t n, unsigned fix, unsigned fix_limit, unsigned c16, unsigned c32) {
        // The limit is exclusive: 15 members fit in the first byte, 16 need the 16-bit form. Lists
        // and maps have no 8-bit form, unlike strings.
        if (n < fix_limit) byte(fix | static_cast<unsigned>(n));
        else if (n <= 0xffff) byte(c16), be(n, 2);
        else byte(c32), be(n, 4);
    }

    Error value(const ValuePtr& v, int depth) {
        // A value at depth kMaxDepth is still written and one below it is refused, which also
        // bounds the recursion.
        if (depth > kMaxDepth)
            return Errorf("msgpack: nesting deeper than %d levels", kMaxDepth);
        if (!v) {
            byte(0xc0);
            return {};
        }
        switch (v->kind) {
        case Kind::Nil: byte(0xc0); break;
        case Kind::Bool: byte(v->b ? 0xc3 : 0xc2); break;
        case Kind::Uint: uint(v->u); break;
        case Kind::Int: sint(v->i); break;
        case Kind::Float32: {
            float f = static_cast<float>(v->f);
            uint32_t raw;
            std::memcpy(&raw, &f, 4);
            byte(0xca), be(raw, 4);
            break;
        }
        case Kind::Float64: {
            uint64_t raw;
            std::memcpy(&raw, &v->f, 8);
            byte(0xcb), be(raw, 8);
            break;
        }
        case Kind::Str:
            // 31 bytes fit in the type byte as bf, while 32 need d9 20.
            if (v->s.size() < 32) byte(0xa0 | static_cast<unsigned>(v->s.size()));
            else if (v->s.size() <= 0xff) byte(0xd9), be(v->s.size(), 1);
            else if (v->s.size() <= 0xffff) byte(0xda), be(v->s.size(), 2);
            else byte(0xdb), be(v->s.size(), 4);
            out_->append(v->s);
            break;
        case Kind::Bin:
            // Bin has no short form, so even an empty one takes two bytes, c4 00.
            if (v->s.size() <= 0xff) byte(0xc4), be(v->s.size(), 1);
            else if (v->s.size() <= 0xffff) byte(0xc5), be(v->s.size(), 2);
            else byte(0xc6), be(v->s.size(), 4);
            out_->append(v->s);
            break;
        case Kind::List:
            header(v->items.size(), 0x90, 16, 0xdc, 0xdd);
            for (const ValuePtr& m : v->items)
                if (Error e = value(m, depth + 1)) return e;
            break;
        case Kind::Map:
            // The header carries the number of pairs, while the loop writes keys and values one
            // after another from the flat list.
            header(v->map_size(), 0x80, 16, 0xde, 0xdf);
            for (const ValuePtr& m : v->items)
                if (Error e = value(m, depth + 1)) return e;
            break;
        }
        return {};
    }

    std::string* out_ = nullptr;
};

}  // namespace

Result<ValuePtr> Decode(std::string_view bytes) { return Decoder(bytes).Run(); }

Result<std::string> Encode(const ValuePtr& v) {
    std::string out;
    // Returns an empty string with the error, not the partial output.
    if (Error e = Encoder().Run(v, &out)) return {{}, e};
    return {std::move(out), {}};
}

}  // namespace sreq
