// Incremental base64 decoder (standard and URL-safe alphabets, never mixed).
//
// The decoder takes a value in chunks of any size and writes every output
// byte as soon as its bits are complete, so one state carries a partial
// quantum from chunk to chunk.  Besides decoding, it records every
// irregularity it meets (sloppy padding, whitespace, leftover bits, a NUL)
// in `flags`, and keeps a few observations about the letters it saw in
// `pad` and `shape`: the base64 parser and the response checks read them
// to judge whether a value really is base64 rather than ordinary text, so
// the layout of quiven_b64_decoder is part of the interface.
//
// Per value: quiven_b64_decoder_init, quiven_b64_decode for each chunk,
// quiven_b64_decode_final after the last one.  The result of a value does
// not depend on where it was cut into chunks.
#ifndef QUIVEN_BASE64_H
#define QUIVEN_BASE64_H

#include <cstddef>
#include <cstdint>

// Report bits of quiven_b64_decoder.flags (only ever set).
enum : uint16_t {
    QUIVEN_B64_PAD_AT_QUANTUM = 0x0001,  // '=' at the start of a quantum
    QUIVEN_B64_PAD_SINGLE = 0x0002,      // final: one '=' where none or two were due
    QUIVEN_B64_PAD_MISPLACED = 0x0004,   // second '=' not after two characters
    QUIVEN_B64_PAD_THIRD = 0x0008,       // a third '='
    QUIVEN_B64_PAD_MISSING = 0x0010,     // final: 2 or 3 characters and no '='
    QUIVEN_B64_WS_AFTER_PAD = 0x0020,    // whitespace skipped after the padding
    QUIVEN_B64_WS_INSIDE = 0x0040,       // whitespace skipped before any padding
    QUIVEN_B64_NONCANONICAL = 0x0080,    // final: unused bits of the last quantum not zero
    QUIVEN_B64_NUL = 0x0100,             // a NUL byte ended the input
    QUIVEN_B64_DANGLING = 0x0200,        // final: one lone character in the last quantum
};

// Bits of quiven_b64_decoder.pad.
enum : uint8_t {
    QUIVEN_B64_PADS = 0x03,         // number of '=' accepted (0 to 3)
    QUIVEN_B64_AFTER_PADS = 0x04,   // a byte other than '=' followed the padding
    QUIVEN_B64_ALPHABET = 0x18,     // alphabet seen: 0 none yet, or one of:
    QUIVEN_B64_ALPHABET_STD = 0x08, //   '+' and '/'
    QUIVEN_B64_ALPHABET_URL = 0x10, //   '-' and '_'
    QUIVEN_B64_NO_UPPER = 0x20,     // no upper-case letter seen yet
    QUIVEN_B64_NO_LOWER = 0x40,     // no lower-case letter seen yet
    QUIVEN_B64_FIRST_UPPER = 0x80,  // the first character was an upper-case letter
};

// Bits of quiven_b64_decoder.shape.
enum : uint8_t {
    QUIVEN_B64_LOWER_TAIL = 0x01,  // every character after the first was lower-case
};

struct quiven_b64_decoder {
    uint32_t mode;   // stored by init, not consulted
    uint16_t flags;  // QUIVEN_B64_PAD_AT_QUANTUM ...
    uint8_t pad;     // QUIVEN_B64_PADS ...
    uint8_t shape;   // QUIVEN_B64_LOWER_TAIL
    uint64_t count;  // alphabet characters decoded so far
    uint8_t carry;   // high bits of the next output byte, already in place
};

// Always 0.
int quiven_b64_decoder_init(quiven_b64_decoder *d, uint32_t mode);

// Output room that n more input bytes can need: ceil(n / 4) * 3, or 0 once
// padding began or a NUL was met (callers then skip decoding).
size_t quiven_b64_decoded_len(const quiven_b64_decoder *d, size_t n);

// Decodes from the start of src.  On entry *src_len is the input length and
// *dst_len the output capacity; on return they hold the bytes consumed and
// written.  Decoding stops before a character that would write a byte into
// a full output; a capacity of quiven_b64_decoded_len(*src_len) takes the
// whole input.  0, or -4 when the input is not acceptable base64: the offending
// byte is not consumed and the bytes written before it stay valid.  A NUL
// byte stops the call (not consumed); every later chunk is then reported
// consumed with nothing written.
int quiven_b64_decode(quiven_b64_decoder *d, const char *src, size_t *src_len, char *dst,
                      size_t *dst_len);

// Ends the value: writes nothing (*len = 0), sets the final-step flags.
// 0, or -4 when the whole value was one base64 character.
int quiven_b64_decode_final(quiven_b64_decoder *d, char *out, size_t *len);

uint16_t quiven_b64_decoder_flags(const quiven_b64_decoder *d);

#endif  // QUIVEN_BASE64_H
