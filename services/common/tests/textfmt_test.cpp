// Printed forms of values and the filling of message formats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "svc_textfmt.h"

using namespace jorvane::svc;

namespace {

// The cases sit on both sides of the switch to exponent form: 123456 and 0.0001 print plainly, 1e6
// and 0.00001 with an exponent. Negative zero keeps its sign.
TEST(TextFmt, Floats) {
    struct Case {
        double d;
        const char* want;
    };
    const Case cases[] = {
        {0, "0"},         {-0.0, "-0"},         {1, "1"},           {0.5, "0.5"},
        {0.25, "0.25"},   {123456, "123456"},   {1e6, "1e+06"},     {1234567, "1.234567e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-1.5e-7, "-1.5e-07"}, {1e21, "1e+21"},
        {0.1, "0.1"},     {100, "100"},         {std::numeric_limits<double>::infinity(), "+Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.d), c.want) << c.d;
    // Widened to double, 0.1f is about 0.10000000149, so the digits have to be chosen at float
    // precision to give 0.1.
    EXPECT_EQ(FormatFloat32(0.1f), "0.1");
    EXPECT_EQ(FormatFixed(-1), "-1.000000");
}

TEST(TextFmt, Quote) {
    struct Case {
        // A std::string rather than a char pointer, so that the case starting with a NUL byte
        // keeps all three of its bytes.
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
        {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
        {"\xff" "a", "\"\\xffa\""},
        {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextFmt, Format) {
    struct Case {
        std::string got, want;
    };
    // %% uses up no argument, so the 3 goes to %d. Too few or too many arguments leave a marker in
    // the text.
    const Case cases[] = {
        {Format("invalid magic: %#x", {uint64_t{0x51455250}}), "invalid magic: 0x51455250"},
        {Format("port: %q", {"65536"}), "port: \"65536\""},
        {Format("expected %T, got %T", {"uint64", "string"}), "expected uint64, got string"},
        {Format("%v %v %v %v", {uint64_t{7}, int64_t{-3}, 0.5, true}), "7 -3 0.5 true"},
        {Format("hash %x", {std::string_view("\x01\xab", 2)}), "hash 01ab"},
        {Format("value: %f in %v", {-1.0, "[x]"}), "value: -1.000000 in [x]"},
        {Format("100%% of %d", {3}), "100% of 3"},
        {Format("%v and %v", {1}), "1 and %!v(MISSING)"},
        {Format("%v", {1, 2}), "1%!(EXTRA 2)"},
        {Format("wrapped: %w", {"inner"}), "wrapped: inner"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(ByteList(std::string_view("\x01\x00\xff", 3)), "[1 0 255]");
    EXPECT_EQ(HexBytes(""), "");
}

TEST(TextFmt, HexToBytesReadsWhatHexBytesWrites) {
    const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
    std::string out;
    ASSERT_TRUE(HexToBytes(HexBytes(bytes), &out));
    EXPECT_EQ(out, bytes);
    // out still holds the six bytes of the first call, so this also checks that a new result
    // replaces them.
    ASSERT_TRUE(HexToBytes("ABcd", &out));
    EXPECT_EQ(out, "\xab\xcd");
    // "abc" has an odd length; "0x01" has an even one and is refused for its x.
    for (std::string_view bad : {"abc", "0g", " 01", "0x01"}) EXPECT_FALSE(HexToBytes(bad, &out)) << bad;
}

}  // namespace
