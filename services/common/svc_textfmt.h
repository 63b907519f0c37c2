// Printed forms of values, as every service writes them into messages.
//
// The services quote many message texts whose placeholders have fixed
// meanings: %v a value in its default printed form, %q a quoted text, %T
// the name of a value's kind, %x bytes as lower-case hex digits, %#x a
// number in hex with a leading 0x, %d a decimal number, %f a number with
// six decimals, %w the text of an inner error, %% a percent sign.  This
// header renders those forms and fills such formats, so that the store,
// the job runner and the validation service print a value the same way.
//
// Printed forms:
//   unsigned / signed integer   decimal digits, "-" for negatives
//   float                       the shortest text that reads back as the
//                               same number; exponent form ("1e+06",
//                               "1.5e-05") when the decimal exponent is
//                               below -4 or at least 6 (32-bit floats are
//                               shortened to 32-bit precision)
//   boolean                     true / false
//   bytes as a list             "[1 2 255]"
//   quoted text                 "..." with \a \b \f \n \r \t \v \\ \"
//                               escaped, other control bytes and bytes
//                               that are not UTF-8 as \xNN, C1 controls
//                               and non-characters as \uNNNN; printable
//                               UTF-8 is kept
#ifndef JORVANE_SVC_TEXTFMT_H
#define JORVANE_SVC_TEXTFMT_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "svc_error.h"

namespace jorvane::svc {

// One argument of Format.  A text argument is used as it is by %v, %s and
// %T (callers pass the kind name for %T) and quoted by %q; numbers follow
// the table above.
class FmtArg {
public:
    enum class Kind { Text, Uint, Int, Float64, Float32, Bool };

    FmtArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
    FmtArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
    FmtArg(const char* text) : kind_(Kind::Text), text_(text) {}
    FmtArg(bool b) : kind_(Kind::Bool), u_(b) {}
    FmtArg(uint64_t u) : kind_(Kind::Uint), u_(u) {}
    FmtArg(unsigned u) : kind_(Kind::Uint), u_(u) {}
    FmtArg(int64_t i) : kind_(Kind::Int), i_(i) {}
    FmtArg(int i) : kind_(Kind::Int), i_(i) {}
    FmtArg(double d) : kind_(Kind::Float64), d_(d) {}
    static FmtArg Float32(float f) {
        FmtArg a(static_cast<double>(f));
        a.kind_ = Kind::Float32;
        return a;
    }

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    uint64_t uint_value() const { return u_; }
    int64_t int_value() const { return i_; }
    double float_value() const { return d_; }

private:
    Kind kind_;
    std::string_view text_;
    uint64_t u_ = 0;
    int64_t i_ = 0;
    double d_ = 0;
};

// Fills the verbs of fmt from args in order.  A verb without an argument
// prints "%!v(MISSING)", surplus arguments are appended as "%!(EXTRA ...)",
// so a wrong call shows in the text instead of failing.
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args);

std::string FormatFloat(double d);   // 64-bit float, default form
std::string FormatFloat32(float f);  // 32-bit float, default form
std::string FormatFixed(double d, int decimals = 6);  // %f
std::string Quote(std::string_view text);              // %q
std::string HexBytes(std::string_view bytes);          // %x
// The bytes an even number of hex digits (either case) stand for; false,
// with `out` left unspecified, for any other text.
bool HexToBytes(std::string_view hex, std::string* out);
std::string HexPrefixed(uint64_t u);                   // %#x
std::string ByteList(std::string_view bytes);          // [1 2 3]

// The whole of `text` as a decimal unsigned 64-bit number, or the error
// `strconv.ParseUint: parsing "<text>": invalid syntax` ("value out of
// range" when it has too many digits), as the services' texts quote it.
Result<uint64_t> ParseUint(std::string_view text);

// Length of the UTF-8 sequence that starts at s[i], its code point in *cp;
// 0 when the bytes there are not a valid shortest-form sequence (surrogates
// and code points above U+10FFFF included).
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t* cp);

}  // namespace jorvane::svc

#endif
