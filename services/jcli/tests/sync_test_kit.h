// Test kit of the synchronisation jobs: a logger the test reads, scoped
// environment variables, registration tokens, a cloud that registers
// nodes (on the fake cloud API), and rule files with valid headers.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fake_cloud.h"
#include "jcli_jerror.h"
#include "jcli_job.h"
#include "svc_log.h"

namespace jorvane::jcli::testing {

// The code of the coded job error in a result: 0 for success, -1 for an
// uncoded error.
inline int code_of(const svc::Error& e) {
  const svc::Error* j = find_jerror(e);
  return j ? j->code() : -1;
}
inline int code_of(const Status& st) { return st.ok() ? 0 : code_of(st.error()); }

// Lines of a logger, kept for the test.
class LogCapture {
 public:
  LogCapture()
      : lines_(std::make_shared<State>()),
        logger_(std::make_shared<svc::Sink>([s = lines_](std::string_view line) {
          std::lock_guard lock(s->mu);
          s->lines.emplace_back(line);
        })) {}
  const svc::Logger& logger() const { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const std::string& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }
  std::string text() const {
    std::string out;
    for (const std::string& l : lines()) out += l;
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> lines_;
  svc::Logger logger_;
};

// Environment variables set for a scope; the previous values come back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A registration token of 48 bytes and the credentials it stands for.
struct Token {
  std::string text;
  std::string uuid;
  std::string secret;
};
inline Token make_token(unsigned char seed) {
  unsigned char raw[48];
  for (int i = 0; i < 48; ++i) raw[i] = static_cast<unsigned char>(seed + i * 7);
  unsigned char b64[80] = {0};
  EVP_EncodeBlock(b64, raw, 48);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned char c : raw) {
    h += hex[c >> 4];
    h += hex[c & 15];
  }
  std::string u = h.substr(64);
  return {reinterpret_cast<char*>(b64), u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" +
                                            u.substr(16, 4) + "-" + u.substr(20, 12),
          h.substr(0, 64)};
}

// The jobs with code of their own, but register: every one of them runs
// under `jcli init` and `jcli run`.
// Every job of the registry with code of its own (the others are
// stand-ins) but the registration, which each test sets itself.
inline const std::vector<std::string>& jobs_with_code() {
  static const std::vector<std::string> jobs = [] {
    std::vector<std::string> out;
    for (const JobInfo& row : job_registry())
      if (job_constructor(row.name) && row.name != "register") out.push_back(row.name);
    return out;
  }();
  return jobs;
}
// "job:<name> -enabled=false" for each of them but those kept, so that a
// test of the binary runs only the jobs it is about.
inline std::vector<std::string> jobs_off(const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const std::string& j : jobs_with_code()) {
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == j;
    if (kept) continue;
    out.push_back("job:" + j);
    out.push_back("-enabled=false");
  }
  return out;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// A cloud that knows registration tokens and node instances.  Token users
// answer "/v1/user" with type `token_type`; an instance, created with the
// secret "s-<n>" and a fresh uuid, answers "node_instance".  A heartbeat
// is accepted from a live instance only.
class RegistrationCloud {
 public:
  static constexpr int64_t kTokenUserId = 3;
  static constexpr int64_t kCloudNodeId = 9;

  explicit RegistrationCloud(svc::testing::FakeCloud& cloud, std::string token_type = "node")
      : cloud_(cloud), token_type_(std::move(token_type)) {
    using svc::testing::FakeReply;
    using svc::testing::Recorded;
    cloud_.respond("/v1/user", [this](const Recorded& r) {
      std::lock_guard lock(mu_);
      std::string uuid = r.header("x-jorvaneapi-uuid"), secret = r.header("x-jorvaneapi-secret");
      auto inst = instances_.find(uuid);
      if (inst != instances_.end() && inst->second.secret == secret && inst->second.live)
        return FakeReply::json(200, R"({"status":200,"body":{"id":)" + std::to_string(inst->second.id) +
                                        R"(,"cloud_node_id":9,"type":"node_instance","clientid":1)" +
                                        (client_uuid_.empty() ? "" : R"(,"client_uuid":")" + client_uuid_ + "\"") +
                                        "}}");
      for (const Token& t : tokens_)
        if (t.uuid == uuid && t.secret == secret)
          return FakeReply::json(200, R"({"status":200,"body":{"id":3,"type":")" + token_type_ + R"(","clientid":1}})");
      return FakeReply::json(403, R"({"status":403,"body":"access denied"})");
    });
    cloud_.respond("/v2/node/3/instance", [this](const Recorded&) {
      std::lock_guard lock(mu_);
      Instance inst;
      inst.id = 100 + static_cast<int64_t>(instances_.size());
      inst.secret = "s-" + std::to_string(inst.id);
      std::string uuid = "00000000-0000-0000-0000-" + std::to_string(100000000000 + inst.id);
      instances_[uuid] = inst;
      last_uuid_ = uuid;
      return FakeReply::json(200, R"({"status":200,"body":{"uuid":")" + uuid + R"(","secret":")" + inst.secret + R"("}})");
    });
  }
  // The client uuid the instances' user replies carry (none by default).
  void set_client_uuid(std::string uuid) {
    std::lock_guard lock(mu_);
    client_uuid_ = std::move(uuid);
  }
  void add_token(const Token& t) {
    std::lock_guard lock(mu_);
    tokens_.push_back(t);
  }
  // Heartbeat paths of every instance made so far answer 200.
  void accept_heartbeats() {
    std::lock_guard lock(mu_);
    for (auto& [uuid, inst] : instances_)
      cloud_.standing("/v2/node/9/instance/" + std::to_string(inst.id) + "/action/heartbeat",
                      svc::testing::FakeReply::json(200, R"({"status":200,"body":{"result":"ok"}})"));
  }
  void kill(const std::string& uuid) {
    std::lock_guard lock(mu_);
    instances_[uuid].live = false;
  }
  std::string last_uuid() const {
    std::lock_guard lock(mu_);
    return last_uuid_;
  }
  std::string secret_of(const std::string& uuid) const {
    std::lock_guard lock(mu_);
    auto it = instances_.find(uuid);
    return it == instances_.end() ? std::string() : it->second.secret;
  }
  size_t instances() const {
    std::lock_guard lock(mu_);
    return instances_.size();
  }

 private:
  struct Instance {
    int64_t id = 0;
    std::string secret;
    bool live = true;
  };
  svc::testing::FakeCloud& cloud_;
  std::string token_type_;
  mutable std::mutex mu_;
  std::vector<Token> tokens_;
  std::map<std::string, Instance> instances_;
  std::string last_uuid_;
  std::string client_uuid_;
};

// A rule file: the 16-byte header (type, format, version, CRC-32 of the
// payload) and the payload.
inline std::string rule_file(uint32_t type, uint32_t format, uint32_t version, const std::string& payload,
                             std::optional<uint32_t> checksum = std::nullopt) {
  uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  std::string out;
  for (uint32_t w : {type, format, version, checksum.value_or(crc)})
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((w >> s) & 0xff);
  return out + payload;
}
inline uint32_t rule_file_checksum(const std::string& file) {
  uint32_t v = 0;
  for (int i = 12; i < 16; ++i) v = (v << 8) | static_cast<unsigned char>(file[i]);
  return v;
}

}  // namespace jorvane::jcli::testing
