// Incremental base64 decoder.
//
// Position in the quantum is count % 4; the carry holds the bits of the
// next output byte that are already known:
//
//   count % 4   character value v          output
//   0           carry = v << 2             -
//   1           carry | v >> 4             carry = v << 4
//   2           carry | v >> 2             carry = v << 6
//   3           carry | v                  -
//
// Once a '=' was accepted the decoder is in the padding phase: only more
// '=' (while nothing else followed them) and whitespace are acceptable.
//
// Only a character that writes a byte needs room; whitespace, padding and
// the first character of a quantum are taken even when the output is full.
// So n input bytes never need more than quiven_b64_decoded_len(n) bytes of
// room (any 4 consecutive characters write 3 bytes), and a chunk given that
// much is always taken whole.

#include "misc/quiven_base64.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kWhitespace = 64;
constexpr uint8_t kInvalid = 255;

constexpr std::array<uint8_t, 256> make_classes()
{
    std::array<uint8_t, 256> t{};
    for (auto &c : t)
        c = kInvalid;
    for (int i = 0; i < 26; i++) {
        t['A' + i] = uint8_t(i);
        t['a' + i] = uint8_t(26 + i);
    }
    for (int i = 0; i < 10; i++)
        t['0' + i] = uint8_t(52 + i);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = kWhitespace;
    return t;
}

constexpr std::array<uint8_t, 256> kClass = make_classes();

// Letter shape of the bytes the quantum fast path takes (letters and
// digits); 0 for every other byte.
constexpr uint8_t kDigit = 1, kUpper = 2, kLower = 4;

constexpr std::array<uint8_t, 256> make_shapes()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 26; i++) {
        t['A' + i] = kUpper;
        t['a' + i] = kLower;
    }
    for (int i = 0; i < 10; i++)
        t['0' + i] = kDigit;
    return t;
}

constexpr std::array<uint8_t, 256> kShape = make_shapes();

// The block tables: for the k-th character of a quantum, its value put in
// place among the quantum's 24 bits, and in the top byte its letter shape,
// or kStop for every byte the block path leaves to the character steps
// (whitespace, '=', NUL, anything not base64).  OR-ing the four entries of
// a quantum gives its three bytes and the union of the shapes.
constexpr uint32_t kBlockDigit = 1u << 24, kBlockUpper = 1u << 25, kBlockLower = 1u << 26;
constexpr uint32_t kBlockStd = 1u << 27, kBlockUrl = 1u << 28;  // '+' '/', '-' '_'
constexpr uint32_t kStop = 1u << 31;
constexpr uint32_t kBytesMask = 0xffffff;

constexpr std::array<uint32_t, 256> make_block_table(int shift)
{
    std::array<uint32_t, 256> t{};
    for (auto &e : t)
        e = kStop;
    for (int i = 0; i < 26; i++) {
        t['A' + i] = uint32_t(i) << shift | kBlockUpper;
        t['a' + i] = uint32_t(26 + i) << shift | kBlockLower;
    }
    for (int i = 0; i < 10; i++)
        t['0' + i] = uint32_t(52 + i) << shift | kBlockDigit;
    t['+'] = 62u << shift | kBlockStd;
    t['/'] = 63u << shift | kBlockStd;
    t['-'] = 62u << shift | kBlockUrl;
    t['_'] = 63u << shift | kBlockUrl;
    return t;
}

constexpr std::array<uint32_t, 256> kBlock0 = make_block_table(18), kBlock1 = make_block_table(12),
                                    kBlock2 = make_block_table(6), kBlock3 = make_block_table(0);

constexpr size_t kBlockChars = 16;  // four quanta
constexpr size_t kBlockBytes = 12;

inline uint32_t quantum_bits(const uint8_t *p)
{
    return kBlock0[p[0]] | kBlock1[p[1]] | kBlock2[p[2]] | kBlock3[p[3]];
}

// Decodes blocks of four quanta of alphabet characters (the symbols of
// one alphabet included) after the first quantum of the value, from
// the start of a quantum before any padding, with the same effect on the
// state as taking the characters one by one.  Stops before a block that
// holds any other byte or symbols of the alphabet not in use, which the
// quantum and character steps then take.  A block is read whole before
// any of it is written, so dst may be src (decoding in place).
void decode_blocks(quiven_b64_decoder *d, const uint8_t *in, size_t n, char *dst, size_t cap,
                   size_t &sp, size_t &dp)
{
    while (n - sp >= kBlockChars && cap - dp >= kBlockBytes) {
        const uint8_t *p = in + sp;
        const uint32_t w0 = quantum_bits(p), w1 = quantum_bits(p + 4), w2 = quantum_bits(p + 8),
                       w3 = quantum_bits(p + 12);
        const uint32_t any = w0 | w1 | w2 | w3;
        if (any & kStop)
            return;
        if (const uint32_t sym = any & (kBlockStd | kBlockUrl)) {
            if (sym == (kBlockStd | kBlockUrl))
                return;
            const uint8_t alphabet = sym == kBlockStd ? QUIVEN_B64_ALPHABET_STD : QUIVEN_B64_ALPHABET_URL;
            const uint8_t seen = d->pad & QUIVEN_B64_ALPHABET;
            if (seen == 0)
                d->pad |= alphabet;
            else if (seen != alphabet)
                return;
        }
        if (any & kBlockUpper)
            d->pad &= uint8_t(~QUIVEN_B64_NO_UPPER);
        if (any & kBlockLower)
            d->pad &= uint8_t(~QUIVEN_B64_NO_LOWER);
        if (any & (kBlockUpper | kBlockDigit | kBlockStd | kBlockUrl))
            d->shape &= uint8_t(~QUIVEN_B64_LOWER_TAIL);
        // 12 bytes, big-endian: w0 w1 w2 w3 of three bytes each
        const uint64_t head = uint64_t(w0 & kBytesMask) << 40 | uint64_t(w1 & kBytesMask) << 16 |
                              (w2 & kBytesMask) >> 8;
        const uint32_t tail = (w2 & 0xff) << 24 | (w3 & kBytesMask);
        const uint64_t head_be = __builtin_bswap64(head);
        const uint32_t tail_be = __builtin_bswap32(tail);
        memcpy(dst + dp, &head_be, 8);
        memcpy(dst + dp + 8, &tail_be, 4);
        // the third character of the last quantum: its low two bits lead
        // the byte that a fourth character would complete
        d->carry = uint8_t(kBlock2[p[14]]);
        d->count += kBlockChars;
        sp += kBlockChars;
        dp += kBlockBytes;
    }
}

// Decodes whole quanta of four letters or digits while the decoder stands
// at the start of a quantum before any padding, with the same effect on
// the state as taking the characters one by one.
void decode_quanta(quiven_b64_decoder *d, const uint8_t *in, size_t n, char *dst, size_t cap,
                   size_t &sp, size_t &dp)
{
    // One quantum, then blocks while they can be taken: a value that is not
    // plain base64 (whitespace after every character) costs one quantum
    // check per quantum, as before blocks.
    for (;;) {
        if (sp + 4 > n || cap - dp < 3)
            return;
        const uint8_t s0 = kShape[in[sp]], s1 = kShape[in[sp + 1]], s2 = kShape[in[sp + 2]],
                      s3 = kShape[in[sp + 3]];
        if ((s0 == 0) | (s1 == 0) | (s2 == 0) | (s3 == 0))
            return;
        const uint8_t any = s0 | s1 | s2 | s3;
        if (any & kUpper)
            d->pad &= uint8_t(~QUIVEN_B64_NO_UPPER);
        if (any & kLower)
            d->pad &= uint8_t(~QUIVEN_B64_NO_LOWER);
        const uint8_t after_first = d->count == 0 ? uint8_t(s1 | s2 | s3) : any;
        if (after_first & (kUpper | kDigit))
            d->shape &= uint8_t(~QUIVEN_B64_LOWER_TAIL);
        if (d->count == 0 && s0 == kUpper)
            d->pad |= QUIVEN_B64_FIRST_UPPER;
        const uint8_t a = kClass[in[sp]], b = kClass[in[sp + 1]], c = kClass[in[sp + 2]],
                      e = kClass[in[sp + 3]];
        dst[dp] = char(a << 2 | b >> 4);
        dst[dp + 1] = char(uint8_t(b << 4) | c >> 2);
        dst[dp + 2] = char(uint8_t(c << 6) | e);
        d->carry = uint8_t(c << 6);
        d->count += 4;
        sp += 4;
        dp += 3;
        decode_blocks(d, in, n, dst, cap, sp, dp);
    }
}

inline bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(uint8_t c) { return c >= 'a' && c <= 'z'; }

}  // namespace

int quiven_b64_decoder_init(quiven_b64_decoder *d, uint32_t mode)
{
    *d = quiven_b64_decoder{};
    d->mode = mode;
    d->pad = QUIVEN_B64_NO_UPPER | QUIVEN_B64_NO_LOWER;
    d->shape = QUIVEN_B64_LOWER_TAIL;
    return 0;
}

size_t quiven_b64_decoded_len(const quiven_b64_decoder *d, size_t n)
{
    if ((d->flags & QUIVEN_B64_NUL) || (d->pad & QUIVEN_B64_PADS))
        return 0;
    return (n / 4 + (n % 4 != 0)) * 3;
}

int quiven_b64_decode(quiven_b64_decoder *d, const char *src, size_t *src_len, char *dst,
                      size_t *dst_len)
{
    if (d->flags & QUIVEN_B64_NUL) {  // finished: swallow the chunk
        *dst_len = 0;
        return 0;
    }
    const auto *in = reinterpret_cast<const uint8_t *>(src);
    const size_t n = *src_len, cap = *dst_len;
    size_t sp = 0, dp = 0;
    int rc = 0;

    if (n == 0 || cap == 0) {
        *src_len = 0;
        *dst_len = 0;
        return 0;
    }
    while (sp < n) {
        if (d->count % 4 == 0 && !(d->pad & QUIVEN_B64_PADS)) {
            decode_quanta(d, in, n, dst, cap, sp, dp);
            if (sp == n)
                break;
        }
        const uint8_t c = in[sp];
        if (c == 0) {
            d->flags |= QUIVEN_B64_NUL;
            break;
        }
        if (d->pad & QUIVEN_B64_PADS) {
            if (c == '=' && !(d->pad & QUIVEN_B64_AFTER_PADS)) {
                const unsigned pads = d->pad & QUIVEN_B64_PADS;
                if (pads == 1 && d->count % 4 != 2)
                    d->flags |= QUIVEN_B64_PAD_MISPLACED;
                else if (pads == 2)
                    d->flags |= QUIVEN_B64_PAD_THIRD;
                if (pads < 3)
                    d->pad++;
                sp++;
                continue;
            }
            d->pad |= QUIVEN_B64_AFTER_PADS;
            if (kClass[c] != kWhitespace) {
                rc = -4;
                break;
            }
            d->flags |= QUIVEN_B64_WS_AFTER_PAD;
            sp++;
            continue;
        }
        if (c == '=') {
            const unsigned q = unsigned(d->count % 4);
            if (q == 1) {
                rc = -4;
                break;
            }
            if (q == 0)
                d->flags |= QUIVEN_B64_PAD_AT_QUANTUM;
            d->pad |= 1;
            sp++;
            continue;
        }
        const uint8_t v = kClass[c];
        if (v == kWhitespace) {
            d->flags |= QUIVEN_B64_WS_INSIDE;
            sp++;
            continue;
        }
        if (v == kInvalid) {
            rc = -4;
            break;
        }
        if (v >= 62) {
            const uint8_t alphabet =
                (c == '+' || c == '/') ? QUIVEN_B64_ALPHABET_STD : QUIVEN_B64_ALPHABET_URL;
            const uint8_t seen = d->pad & QUIVEN_B64_ALPHABET;
            if (seen == 0) {
                d->pad |= alphabet;
            } else if (seen != alphabet) {
                rc = -4;
                break;
            }
        }
        if (d->count % 4 != 0 && dp == cap)
            break;  // this character writes a byte and there is no room
        if (is_upper(c)) {
            d->pad &= uint8_t(~QUIVEN_B64_NO_UPPER);
            if (d->count == 0)
                d->pad |= QUIVEN_B64_FIRST_UPPER;
        } else if (is_lower(c)) {
            d->pad &= uint8_t(~QUIVEN_B64_NO_LOWER);
        }
        if (d->count > 0 && !is_lower(c))
            d->shape &= uint8_t(~QUIVEN_B64_LOWER_TAIL);

        switch (d->count % 4) {
        case 0:
            d->carry = uint8_t(v << 2);
            break;
        case 1:
            dst[dp++] = char(d->carry | (v >> 4));
            d->carry = uint8_t(v << 4);
            break;
        case 2:
            dst[dp++] = char(d->carry | (v >> 2));
            d->carry = uint8_t(v << 6);
            break;
        default:
            dst[dp++] = char(d->carry | v);
            break;
        }
        d->count++;
        sp++;
    }
    *src_len = sp;
    *dst_len = dp;
    return rc;
}

int quiven_b64_decode_final(quiven_b64_decoder *d, char *, size_t *len)
{
    *len = 0;
    const unsigned rem = unsigned(d->count % 4);
    const unsigned pads = d->pad & QUIVEN_B64_PADS;
    if (rem == 0) {
        if (pads == 1)
            d->flags |= QUIVEN_B64_PAD_SINGLE;
        return 0;
    }
    if (d->carry != 0)
        d->flags |= QUIVEN_B64_NONCANONICAL;
    if (pads != 0) {
        if (pads == 1 && rem != 3)
            d->flags |= QUIVEN_B64_PAD_SINGLE;
        return 0;
    }
    if (rem == 1) {
        if (d->count == 1)
            return -4;
        d->flags |= QUIVEN_B64_DANGLING;
        return 0;
    }
    d->flags |= QUIVEN_B64_PAD_MISSING;
    return 0;
}

uint16_t quiven_b64_decoder_flags(const quiven_b64_decoder *d) { return d->flags; }
