// Duration text: accepted forms, refused forms with their messages, bounds,
// and formatting that reads back to the same value.
#include <gtest/gtest.h>

#include "svc_duration.h"

namespace jorvane::svc {
namespace {

using std::chrono::nanoseconds;
// Being 64 bits wide, it makes the products in the tables 64-bit too; 5400 * kSec would not fit in
// 32 bits.
constexpr int64_t kSec = 1000000000;

// The two non-ASCII rows are the micro sign U+00B5 and the Greek letter mu U+03BC, both taken as
// microseconds. The last three rows sit on the 64-bit limits: 2562047h47m16s is 9223372036
// seconds, and the fraction fills up the rest. The negative limit is one larger in magnitude and
// is accepted only with its sign.
TEST(Duration, ParseAccepted) {
  struct Case {
    std::string_view text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1h30m", 5400 * kSec},
      {"200ms", 200000000},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5 * kSec},
      {"-2m3s", -123 * kSec},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"3ns", 3},
      {"1.000000001s", 1000000001},
      {"0.1234567891s", 123456789},  // beyond the nanosecond: dropped
      {"2h45m10.5s", (2 * 3600 + 45 * 60 + 10) * kSec + 500000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = parse_duration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->count(), c.ns) << c.text;
  }
}

// Units are case-sensitive, and a unit runs on to the next digit or dot, which is why the space in
// "1s 2s" ends up in the quoted unit. For the range rows, 2562048h is 9223372800 seconds, just
// past the limit of 9223372036, and 5000000h is 1.8e19 ns, which fits an unsigned but not a signed
// 64-bit number.
TEST(Duration, ParseRefused) {
  struct Case {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10M", "time: unknown unit \"M\" in duration \"10M\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s 2s", "time: unknown unit \"s \" in duration \"1s 2s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"5000000h5000000h", "time: invalid duration \"5000000h5000000h\""},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = parse_duration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// From one minute up the seconds are written even when zero, as in 1m0s, whereas values below a
// second use the largest unit that fits. Fractions lose their trailing zeros.
TEST(Duration, FormatAndRoundTrip) {
  struct Case {
    int64_t ns;
    std::string_view text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {200000000, "200ms"},
      {1500000000, "1.5s"},
      {60 * kSec, "1m0s"},
      {5400 * kSec, "1h30m0s"},
      {-123 * kSec, "-2m3s"},
      {3600 * kSec + 1, "1h0m0.000000001s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text);
    // Reading the text back must give the identical count, including INT64_MIN, whose magnitude
    // has no positive int64_t counterpart.
    Result<nanoseconds> back = parse_duration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
}

}  // namespace
}  // namespace jorvane::svc
