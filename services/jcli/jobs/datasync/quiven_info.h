// The analysis library's description file, libquiven.json: which format
// versions of the rule database and the custom ruleset the installed
// library loads.  Written at build time from the library's own bounds.
//
//     {"DB_VERSION":[2,...,10],"LOM_VERSION":[20,...,78],"SELECTORS_VERSION":[]}
//
// A missing key reads as an empty list; a value of another shape fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "svc_error.h"

namespace jorvane::jcli::quiven {

inline constexpr std::string_view kDefaultInfoPath = "/opt/jorvane/etc/jorvane/libquiven.json";
inline constexpr size_t kMaxInfoFileSize = 1 << 20;

struct Info {
  std::vector<uint32_t> db_version;
  std::vector<uint32_t> lom_version;
  std::vector<uint32_t> selectors_version;
};

// The file named by LIBQUIVENJSON, else the default path under the jobs'
// prefix.  Errors read "quiven: GetInfo: <cause>".
svc::Result<Info> get_info();
svc::Result<Info> parse_info(std::string_view json);

}  // namespace jorvane::jcli::quiven
