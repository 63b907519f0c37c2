// The MessagePack subset of the packed scanner format: unsigned integers,
// arrays, booleans and nil.
//
// The writer uses the shortest form of every value.  The reader accepts
// every form of each expected type (positive fixint, uint 8/16/32/64;
// fixarray, array 16/32), all big-endian, and refuses everything else:
//
//   "Read error"   the range ends before the value does;
//   "Parse error"  the first byte is of another type, or a type is asked
//                  for at the end of the range.
//
// The reader works on the caller's byte range and never reads outside it.
#ifndef ORVEX_MSGPACK_IO_H
#define ORVEX_MSGPACK_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "saved_format.h"

namespace orvex::mp {

class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}

    void uint(uint64_t v)
    {
        if (v < 0x80) {
            byte(static_cast<unsigned char>(v));
        } else if (v <= 0xFF) {
            byte(0xCC);
            be(v, 1);
        } else if (v <= 0xFFFF) {
            byte(0xCD);
            be(v, 2);
        } else if (v <= 0xFFFFFFFF) {
            byte(0xCE);
            be(v, 4);
        } else {
            byte(0xCF);
            be(v, 8);
        }
    }

    void array(uint32_t n)
    {
        if (n < 16) {
            byte(static_cast<unsigned char>(0x90 | n));
        } else if (n <= 0xFFFF) {
            byte(0xDC);
            be(n, 2);
        } else {
            byte(0xDD);
            be(n, 4);
        }
    }

    void boolean(bool v) { byte(v ? 0xC3 : 0xC2); }
    void nil() { byte(0xC0); }

private:
    void byte(unsigned char b) { out_.push_back(static_cast<char>(b)); }
    void be(uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            byte(static_cast<unsigned char>(v >> (8 * i)));
    }

    std::string &out_;
};

enum class Type { kNil, kUint, kBool, kArray, kOther };

class Reader {
public:
    Reader(const void *data, size_t length)
        : p_(static_cast<const unsigned char *>(data)), end_(p_ + length)
    {
    }

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }

    // The type of the next value, without reading it.
    Type peek() const
    {
        if (p_ == end_)
            throw FormatError("Parse error");
        unsigned char b = *p_;
        if (b < 0x80 || (b >= 0xCC && b <= 0xCF))
            return Type::kUint;
        if ((b & 0xF0) == 0x90 || b == 0xDC || b == 0xDD)
            return Type::kArray;
        if (b == 0xC2 || b == 0xC3)
            return Type::kBool;
        if (b == 0xC0)
            return Type::kNil;
        return Type::kOther;
    }

    uint64_t uint()
    {
        unsigned char b = first();
        if (b < 0x80)
            return b;
        if (b >= 0xCC && b <= 0xCF)
            return be(size_t{1} << (b - 0xCC));
        throw FormatError("Parse error");
    }

    uint32_t array()
    {
        unsigned char b = first();
        if ((b & 0xF0) == 0x90)
            return b & 0x0F;
        if (b == 0xDC)
            return static_cast<uint32_t>(be(2));
        if (b == 0xDD)
            return static_cast<uint32_t>(be(4));
        throw FormatError("Parse error");
    }

    bool boolean()
    {
        unsigned char b = first();
        if (b == 0xC2 || b == 0xC3)
            return b == 0xC3;
        throw FormatError("Parse error");
    }

    void nil()
    {
        if (first() != 0xC0)
            throw FormatError("Parse error");
    }

private:
    unsigned char first()
    {
        if (p_ == end_)
            throw FormatError("Read error");
        return *p_++;
    }

    uint64_t be(size_t bytes)
    {
        if (remaining() < bytes)
            throw FormatError("Read error");
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i)
            v = (v << 8) | *p_++;
        return v;
    }

    const unsigned char *p_;
    const unsigned char *end_;
};

}  // namespace orvex::mp

#endif  // ORVEX_MSGPACK_IO_H
