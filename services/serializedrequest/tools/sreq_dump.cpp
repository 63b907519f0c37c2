// sreq_dump: serialized requests, one a line in hexadecimal on standard
// input, printed one a line as JSON: method, URI, response status, client
// and server addresses and ports, response length, attack names and tags
// (text values as text, other kinds as null), or {"error": ...} for bytes
// that do not decode.
// For tests in Python that look into what the module exported.
#include <arpa/inet.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "serializedrequest/serializedrequest.h"
#include "svc_textfmt.h"

namespace {

// 4 or 16 address bytes as text; other sizes are left out.
void put_address(nlohmann::json& j, const char* key, const std::string& raw) {
  if (raw.size() != 4 && raw.size() != 16) return;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text) != nullptr) j[key] = text;
}

nlohmann::json describe(const std::string& bytes) {
  auto r = sreq::NewRequest(bytes);
  if (r.err) return {{"error", r.err.message()}};
  const sreq::Request& req = r.value;
  nlohmann::json j;
  j["method"] = req.Method().value;
  auto uri = req.URI();
  if (!uri.err) {
    auto text = sreq::JSON_EntryToString(uri.value);
    if (!text.err) j["uri"] = nlohmann::json::parse(text.value, nullptr, false);
  }
  auto status = req.ResponseStatus();
  j["status"] = !status.err && status.value ? nlohmann::json(*status.value) : nlohmann::json();
  auto port = req.RemotePort();
  j["remote_port"] = !port.err && port.value ? nlohmann::json(*port.value) : nlohmann::json();
  auto sport = req.ServerPort();
  j["server_port"] = !sport.err && sport.value ? nlohmann::json(*sport.value) : nlohmann::json();
  if (auto saddr = req.ServerAddr(); !saddr.err) put_address(j, "server_addr", saddr.value);
  if (auto raddr = req.RemoteAddr(); !raddr.err) put_address(j, "remote_addr", raddr.value);
  auto length = req.ResponseLength();
  if (!length.err) j["response_length"] = length.value;
  j["attacks"] = req.AttacksV2Names();
  if (auto tags = req.Tags(); !tags.err) {
    nlohmann::json t = nlohmann::json::object();
    for (const auto& [name, value] : tags.value)
      t[name] = value && sreq::IsKind(value, sreq::Kind::Str) ? nlohmann::json(value->s) : nlohmann::json();
    j["tags"] = t;
  }
  return j;
}

}  // namespace

int main() {
  std::string line, bytes;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::json j = jorvane::svc::HexToBytes(line, &bytes) ? describe(bytes) : nlohmann::json{{"error", "not hexadecimal"}};
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return 0;
}
