// The three input encodings (see encoding.h).
#include "encoding.h"

#include <bitset>
#include <vector>

namespace orvex {
namespace {

// Collects maximal runs of set bits, so neighbouring bytes share one range: 0x61, 0x62, 0x63 and
// 0x7A give [0x61, 0x63] and [0x7A, 0x7A].
Fsm byte_set_fsm(const std::bitset<256> &bytes)
{
    std::vector<CodeRange> ranges;
    for (unsigned b = 0; b < 256;) {
        if (!bytes[b]) {
            ++b;
            continue;
        }
        // e stays inclusive; the bound is tested before the bit because bitset's operator[] does
        // not check its index.
        unsigned e = b;
        while (e + 1 < 256 && bytes[e + 1])
            ++e;
        ranges.push_back(CodeRange{static_cast<uint16_t>(b), static_cast<uint16_t>(e)});
        b = e + 1;
    }
    return Fsm::codes(ranges);
}

// Latin-1 and full Latin-1: one byte per character.
class ByteEncoding final : public Encoding {
public:
    ByteEncoding(Char max_direct, bool widened) : max_direct_(max_direct), widened_(widened) {}

    Fsm chars(const CharSet &set) const override { return byte_set_fsm(bytes(set)); }
    // The complement runs over all 256 bytes, so bytes that bytes() can never set, such as 0x80 to
    // 0xFF when max_direct_ is 0x7F and widened_ is false, are accepted whatever the set holds.
    Fsm chars_except(const CharSet &set) const override { return byte_set_fsm(~bytes(set)); }
    Fsm dot() const override { return byte_set_fsm(std::bitset<256>().set()); }

private:
    static constexpr Char kWidenedFirst = 0xFFFFFF80;

    std::bitset<256> bytes(const CharSet &set) const
    {
        std::bitset<256> out;
        for (const CharRange &r : set.ranges()) {
            // The max_direct_ bound also keeps the index below 256; bitset::set throws beyond
            // that.
            for (Char c = r.lo; c <= r.hi && c <= max_direct_; ++c)
                out.set(c);
            if (widened_ && r.hi >= kWidenedFirst) {
                Char c = r.lo > kWidenedFirst ? r.lo : kWidenedFirst;
                // The exit test comes before the increment because r.hi may be the greatest 32-bit
                // value, where c <= r.hi would never turn false. Low bytes are kept: 0xFFFFFF80
                // sets bit 0x80 and 0xFFFFFFFF sets bit 0xFF.
                for (;; ++c) {
                    out.set(c & 0xFF);
                    if (c == r.hi)
                        break;
                }
            }
        }
        return out;
    }

    Char max_direct_;
    bool widened_;
};

// A sequence of byte ranges, one per byte of a UTF-8 form.
struct ByteSeq {
    unsigned length = 0;
    CodeRange bytes[4];
};

void add_sequence(Fsm &f, uint32_t start, uint32_t final, const ByteSeq &seq)
{
    uint32_t from = start;
    for (unsigned i = 0; i < seq.length; ++i) {
        // Inner states are new for each sequence, so byte ranges of different sequences cannot
        // mix; only the last arc enters the shared final state.
        uint32_t to = i + 1 == seq.length ? final : f.add_states(1);
        f.connect(from, to, seq.bytes[i].lo, seq.bytes[i].hi);
        from = to;
    }
}

// Writes only as many bytes as it returns, at most four. For example 0x20AC gives E2 82 AC.
unsigned utf8_encode(Char c, unsigned char *out)
{
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// Splits [lo, hi] (within 0..0x10FFFF) into ranges whose UTF-8 forms have
// one length and vary independently byte by byte.
void utf8_split(Char lo, Char hi, std::vector<ByteSeq> &out)
{
    static constexpr Char kLengthMax[] = {0x7F, 0x7FF, 0xFFFF};
    // Once no boundary lies inside the range, both ends encode to the same number of bytes, which
    // the pairing at the end relies on.
    for (Char m : kLengthMax) {
        if (lo <= m && hi > m) {
            utf8_split(lo, m, out);
            utf8_split(m + 1, hi, out);
            return;
        }
    }
    if (hi >= 0x80) {
        for (unsigned i = 1; i < 4; ++i) {
            // m covers the payload of the last i bytes. When the bits above it differ, those bytes
            // must run over their full 80..BF, so a partial block is cut off at either end. [0x90,
            // 0x150] becomes [0x90, 0xBF], [0xC0, 0x13F] and [0x140, 0x150]; the middle one is
            // C3..C4 followed by 80..BF.
            Char m = (Char{1} << (6 * i)) - 1;
            if ((lo & ~m) != (hi & ~m)) {
                if ((lo & m) != 0) {
                    utf8_split(lo, lo | m, out);
                    utf8_split((lo | m) + 1, hi, out);
                    return;
                }
                if ((hi & m) != m) {
                    // Cannot fall below lo: the high bits differ, so hi & ~m is greater than lo.
                    utf8_split(lo, (hi & ~m) - 1, out);
                    utf8_split(hi & ~m, hi, out);
                    return;
                }
            }
        }
    }
    unsigned char a[4], b[4];
    ByteSeq seq;
    seq.length = utf8_encode(lo, a);
    utf8_encode(hi, b);
    for (unsigned i = 0; i < seq.length; ++i)
        seq.bytes[i] = CodeRange{a[i], b[i]};
    out.push_back(seq);
}

class Utf8Encoding final : public Encoding {
public:
    Fsm chars(const CharSet &set) const override
    {
        std::vector<ByteSeq> seqs;
        for (const CharRange &r : set.ranges())
            if (r.lo <= kMaxCode)
                utf8_split(r.lo, r.hi < kMaxCode ? r.hi : kMaxCode, seqs);
        return sequences_fsm(seqs);
    }

    Fsm chars_except(const CharSet &set) const override
    {
        // dot & ~set == ~(~dot | set)
        Fsm f = dot();
        // Complementing twice keeps the result inside dot(). Overlong forms such as C0 80 stay
        // accepted for every set, since chars() yields only shortest forms.
        f.complement();
        f.alternate(chars(set));
        f.complement();
        return f;
    }

    // Any byte below 0x80, or a lead byte followed by as many continuation
    // bytes as it announces.
    Fsm dot() const override
    {
        static constexpr CodeRange kCont{0x80, 0xBF};
        std::vector<ByteSeq> seqs(4);
        seqs[0].length = 1;
        seqs[0].bytes[0] = CodeRange{0x00, 0x7F};
        seqs[1].length = 2;
        seqs[1].bytes[0] = CodeRange{0xC0, 0xDF};
        seqs[2].length = 3;
        seqs[2].bytes[0] = CodeRange{0xE0, 0xEF};
        seqs[3].length = 4;
        seqs[3].bytes[0] = CodeRange{0xF0, 0xF7};
        for (ByteSeq &s : seqs)
            for (unsigned i = 1; i < s.length; ++i)
                s.bytes[i] = kCont;
        return sequences_fsm(seqs);
    }

private:
    static constexpr Char kMaxCode = 0x10FFFF;

    static Fsm sequences_fsm(const std::vector<ByteSeq> &seqs)
    {
        Fsm f;
        // Returns before a final state is added, as no sequence would lead to it.
        if (seqs.empty())
            return f;
        uint32_t final = f.add_states(1);
        f.set_final(final, true);
        for (const ByteSeq &s : seqs)
            add_sequence(f, f.initial(), final, s);
        return f;
    }
};

}  // namespace

const Encoding &Encoding::get(InputEncoding e)
{
    // Built on the first call and shared by all callers, so the returned references stay valid
    // until program exit.
    static const ByteEncoding latin1(0x7F, false);
    static const Utf8Encoding utf8;
    static const ByteEncoding latin1_full(0xFF, true);
    switch (e) {
    case InputEncoding::kLatin1:
        return latin1;
    case InputEncoding::kUtf8:
        return utf8;
    case InputEncoding::kLatin1Full:
        break;
    }
    return latin1_full;
}

}  // namespace orvex
