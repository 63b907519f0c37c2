// The compact JSON writer: member order, commas and escaping.
#include <gtest/gtest.h>

#include "svc_json_writer.h"

using namespace jorvane::svc;

namespace {

// Pins the exact text the JSON writer produces, byte for byte. One test feeds single strings
// through JsonQuote, the other chains JsonWriter calls and compares the finished str().
TEST(JsonWriter, Escaping) {
    struct Case {
        // A std::string with an explicit length carries the case holding a NUL byte; a bare
        // literal would end at that byte.
        std::string in;
        const char* want;
    };
    // Undecodable input is replaced byte by byte with EF BF BD: FF FE gives two replacements, not
    // one for the run.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
        {"q\"\\", "\"q\\\"\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\u2028b\\u2029\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is not UTF-8
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut sequence
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriter, StructureInDeclaredOrder) {
    JsonWriter w;
    w.BeginObject()
        .Key("z").Uint(1)
        .Key("a").BeginArray().String("x").Int(-2).Bool(true).Null().Float(0.5).EndArray()
        .Key("empty").BeginArray().EndArray()
        .Key("o").BeginObject().EndObject()
        .Key("raw").Raw("{\"k\":1}")
        .EndObject();
    EXPECT_EQ(w.str(), "{\"z\":1,\"a\":[\"x\",-2,true,null,0.5],\"empty\":[],\"o\":{},\"raw\":{\"k\":1}}");
    // An object closed inside an array must still cause a comma before its next sibling.
    JsonWriter top;
    top.BeginArray().BeginObject().EndObject().BeginObject().Key("a").String("b").EndObject().EndArray();
    EXPECT_EQ(top.str(), "[{},{\"a\":\"b\"}]");
}

}  // namespace
