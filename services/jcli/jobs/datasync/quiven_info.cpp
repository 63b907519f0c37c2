// The library's description file (see quiven_info.h).
#include "quiven_info.h"

#include <nlohmann/json.hpp>

#include "jobs/frame/sync_frame.h"
#include "svc_files.h"

namespace jorvane::jcli::quiven {

namespace {

// Turns the JSON description into three lists of format numbers. get_info picks the path and loads
// the text, parse_info checks that the root is an object, and read_list fills one list for each
// key. The first failure ends the reading, and get_info adds its prefix to it.
svc::Status read_list(const nlohmann::json& doc, const char* key, std::vector<uint32_t>* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return svc::Status::success();
  if (!it->is_array()) return svc::Error(std::string(key) + ": not a list of numbers");
  for (const nlohmann::json& v : *it) {
    // A negative or fractional number is not of the unsigned kind and fails here. The 64-bit read
    // keeps 4294967296 from wrapping to 0 before the range is checked.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX)
      return svc::Error(std::string(key) + ": not a list of unsigned 32-bit numbers");
    out->push_back(v.get<uint32_t>());
  }
  return svc::Status::success();
}

}  // namespace

svc::Result<Info> parse_info(std::string_view json) {
  // With exceptions turned off, a syntax error comes back as a discarded value, so that is tested
  // first.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return svc::Error("invalid JSON");
  if (!doc.is_object()) return svc::Error("not a JSON object");
  Info info;
  for (auto [key, list] : {std::pair{"DB_VERSION", &info.db_version}, std::pair{"LOM_VERSION", &info.lom_version},
                           std::pair{"SELECTORS_VERSION", &info.selectors_version}})
    if (svc::Status st = read_list(doc, key, list); !st.ok()) return st.error();
  return info;
}

svc::Result<Info> get_info() {
  std::optional<std::string_view> env = svc::env_text("LIBQUIVENJSON");
  std::string path = env ? std::string(*env) : sync::under_prefix(kDefaultInfoPath);
  int err = 0;
  svc::Result<std::string> text = svc::read_file(path, kMaxInfoFileSize, &err);
  if (!text.ok()) return svc::Error::wrap("quiven: GetInfo: %w", text.error());
  svc::Result<Info> info = parse_info(*text);
  if (!info.ok()) return svc::Error::wrap("quiven: GetInfo: %w", info.error());
  return info;
}

}  // namespace jorvane::jcli::quiven
