// Duration text of the services' settings and logs: "1h30m", "200ms",
// "1.5s", "-2m3s".
//
// Grammar: [-+]? ( digits [ "." digits ] unit )+ , or the bare "0".
// Units: ns, us (also µs and μs), ms, s, m, h.  Fractions are exact to the
// nanosecond (extra digits are dropped); a value beyond the signed 64-bit
// nanosecond range is refused.  Formatting writes the shortest exact form
// with the largest units first and seconds fractional: 1h30m0s, 200ms, 1.5s,
// 0s, 1µs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::svc {

Result<std::chrono::nanoseconds> parse_duration(std::string_view text);
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace jorvane::svc
