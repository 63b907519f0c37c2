// A compact JSON writer for bodies whose shape a peer fixes.
//
// The cloud-bound bodies and the rendering of decoded JSON documents need
// what a general JSON library does not give: members in the order the
// caller writes them (declared order; callers that write maps sort keys
// themselves with SortedKeys), and the escaping those peers expect:
//
//   "  \  -> \" \\           U+2028 U+2029 -> \u2028 \u2029
//   \b \f \n \r \t           other bytes below 0x20 -> \u00XX
//   <  >  &  -> \u003c \u003e \u0026
//   bytes that are not valid UTF-8 -> U+FFFD (one per bad byte)
//
// Output is compact (no blanks, no line breaks).  Commas are placed by
// the writer; a caller only opens, writes and closes.  Floats are written
// in their shortest form (NaN and infinities, which JSON lacks, as null).
#ifndef JORVANE_SVC_JSON_WRITER_H
#define JORVANE_SVC_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jorvane::svc {

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view s);
    JsonWriter& Uint(uint64_t u);
    JsonWriter& Int(int64_t i);
    JsonWriter& Float(double d);
    JsonWriter& Bool(bool b);
    JsonWriter& Null();
    // An already-encoded JSON value, written as it is.
    JsonWriter& Raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

// s as a JSON string literal, quotes included, escaped as above.
std::string JsonQuote(std::string_view s);
void AppendJsonQuoted(std::string& out, std::string_view s);

}  // namespace jorvane::svc

#endif
