// Input encodings: how the characters of a pattern become byte sequences.
//
//   number  encoding     a character stands for         the dot
//   0       Latin-1      its byte, for codes below 0x80   any byte
//   1       UTF-8        its UTF-8 form, up to 0x10FFFF   any UTF-8 sequence
//   2       full Latin-1 the byte of its low eight bits   any byte
//
// Full Latin-1 (the default) represents the codes 0..0xFF and the widened
// pattern bytes 0xFFFFFF80..0xFFFFFFFF (each standing for its low byte);
// codes in between, such as the Cyrillic letters of \c, have no form in a
// one-byte encoding.  A character without a form contributes nothing: a set
// made only of such characters matches nothing.
//
// A negated set is the dot minus the set's characters.
#ifndef ORVEX_ENCODING_H
#define ORVEX_ENCODING_H

#include "fsm.h"
#include "syntax.h"

namespace orvex {

enum class InputEncoding : int {
    kLatin1 = 0,
    kUtf8 = 1,
    kLatin1Full = 2,
};

class Encoding {
public:
    virtual ~Encoding() = default;

    // One character of the set.
    virtual Fsm chars(const CharSet &set) const = 0;
    // One character of the dot that is not in the set.
    virtual Fsm chars_except(const CharSet &set) const = 0;
    virtual Fsm dot() const = 0;

    // Shared instances, created on first use.
    static const Encoding &get(InputEncoding e);
};

}  // namespace orvex

#endif  // ORVEX_ENCODING_H
