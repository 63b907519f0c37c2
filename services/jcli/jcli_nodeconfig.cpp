// node.yaml: model, defaults, reading with the legacy moves, writing (see
// jcli_nodeconfig.h).
#include "jcli_nodeconfig.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include "svc_config.h"

namespace jorvane::jcli {

namespace {

// valid_list() prints the modes in this order, and set() and valid() accept only these spellings.
constexpr std::string_view kModes[] = {Mode::kAll, Mode::kPostAnalytic, Mode::kFiltering};

// The job section keys: written as empty mappings, never read.
constexpr const char* kJobSectionKeys[] = {
    "apidisc", "apispec", "blkexp", "botexp", "cntexp", "cntsync", "credstuff", "datasync", "envexp",
    "ipfeed", "iplist", "metricsexp", "pii", "register", "reqexp", "reqstrip", "victoriametrics"};

// File paths joined as the file system reads them: no doubled or trailing "/".
std::string join_path(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // A separator is added only between parts, so a relative first part stays relative. "/a/" and
    // "3" give "/a/3".
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(p);
  }
  // Second pass: a part that itself begins with "/" leaves a double slash, as "a" and "/b" give
  // "a//b", which shrinks to "a/b". A lone "/" survives the trimming of trailing slashes.
  std::string clean;
  for (char c : out)
    if (!(c == '/' && !clean.empty() && clean.back() == '/')) clean += c;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// `err` receives the system error, which lets callers tell a missing file (ENOENT) from an
// unreadable one.
Result<std::string> read_file(const std::string& path, int* err) {
  return svc::read_file(path, svc::kMaxConfigFileSize, err);
}

// ---- typed readers of one key: absent or null keeps the default ----

Error type_error(std::string_view key, const YAML::Node& n, const char* want) {
  // Callers have already ruled out absent and null nodes, so what is neither scalar nor mapping is
  // a sequence. `port: abc` gives: node config: port: cannot read "abc" as an integer.
  std::string found = n.IsScalar() ? "\"" + n.Scalar() + "\"" : n.IsMap() ? "a mapping" : "a sequence";
  return Error(std::string("node config: ") + std::string(key) + ": cannot read " + found + " as " + want);
}

Status read_text(const YAML::Node& map, const char* key, std::string* out) {
  YAML::Node n = map[key];
  // The test for an absent key must come first, since yaml-cpp throws when IsNull() is asked of a
  // missing node. A quoted empty text is not null and does replace the default.
  if (!n || n.IsNull()) return Status::success();
  if (!n.IsScalar()) return type_error(key, n, "text");
  *out = n.Scalar();
  return Status::success();
}

Status read_int(const YAML::Node& map, const char* key, int64_t* out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return Status::success();
  // A quoted scalar is text, whatever it spells.
  if (!n.IsScalar() || n.Tag() == "!") return type_error(key, n, "an integer");
  // Decoded into a local, so a failed read leaves the default in `*out` untouched.
  int64_t v;
  if (!YAML::convert<int64_t>::decode(n, v)) return type_error(key, n, "an integer");
  *out = v;
  return Status::success();
}

Status read_bool(const YAML::Node& map, const char* key, bool* out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return Status::success();
  bool v;
  // The tag "!" marks a quoted scalar, so "true" in quotes is refused just as a quoted number is.
  if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) return type_error(key, n, "a boolean");
  *out = v;
  return Status::success();
}

Status read_duration(const YAML::Node& map, const char* key, Duration* out) {
  // Seeded with the current value, because read_int leaves it alone when the key is absent. The
  // file holds bare nanoseconds: 5000000000 is five seconds, while "5s" is an error.
  int64_t ns = out->count();
  Status s = read_int(map, key, &ns);
  if (!s) return s;
  *out = Duration(ns);
  return Status::success();
}

Status read_section(const YAML::Node& map, const char* key, YAML::Node* out) {
  YAML::Node n = map[key];
  // read_top reuses one node for several sections. Without this reset a missing jstore would be
  // read from the api section and take over its host and port.
  if (!n || n.IsNull()) {
    *out = YAML::Node();
    return Status::success();
  }
  if (!n.IsMap()) return type_error(key, n, "a mapping");
  *out = n;
  return Status::success();
}

// Returns from the enclosing reader at the first failed key. The do/while makes it a single
// statement, so it can follow an `if` without braces.
#define JV_READ(call) \
  do {                \
    Status s_ = call; \
    if (!s_) return s_; \
  } while (0)

// What an absent key means depends on what the caller put in `*out`: over the store defaults, a
// section with only `port: 3300` gives localhost:3300. Ranges are not checked here but by
// JstoreCfg::valid().
Status read_jstore(const YAML::Node& n, JstoreCfg* out) {
  JV_READ(read_text(n, "host", &out->host));
  JV_READ(read_int(n, "port", &out->port));
  return Status::success();
}

Status read_api(const YAML::Node& n, ApiConfig* api) {
  JV_READ(read_text(n, "uuid", &api->uuid));
  JV_READ(read_text(n, "secret", &api->secret));
  JV_READ(read_text(n, "regtoken", &api->regtoken));
  JV_READ(read_text(n, "host", &api->host));
  JV_READ(read_int(n, "port", &api->port));
  JV_READ(read_bool(n, "use_ssl", &api->use_ssl));
  JV_READ(read_bool(n, "ca_verify", &api->ca_verify));
  JV_READ(read_duration(n, "timeout", &api->timeout));
  JV_READ(read_duration(n, "retry_wait_min", &api->retry_wait_min));
  JV_READ(read_duration(n, "retry_wait_max", &api->retry_wait_max));
  JV_READ(read_int(n, "retry_max", &api->retry_max));
  return Status::success();
}

Status read_top(const YAML::Node& root, NodeConfig* cfg) {
  JV_READ(read_text(root, "hostname", &cfg->hostname));
  JV_READ(read_text(root, "labels", &cfg->labels));
  // Starts from the current mode so that a file without sub_type keeps "all". The alias
  // "postanalytics" is not translated on this path; only Mode::set() does that.
  std::string mode = cfg->mode.string();
  JV_READ(read_text(root, "sub_type", &mode));
  cfg->mode = Mode(mode);  // not checked when read
  JV_READ(read_text(root, "regtoken", &cfg->regtoken));
  YAML::Node section;
  JV_READ(read_section(root, "api", &section));
  if (section) JV_READ(read_api(section, &cfg->api));
  JV_READ(read_section(root, "jstore", &section));
  if (section) JV_READ(read_jstore(section, &cfg->jstore));
  JV_READ(read_section(root, "tarantool", &section));
  if (section) {
    // The legacy section starts empty, not from the store defaults.
    JstoreCfg tnt{"", 0};
    JV_READ(read_jstore(section, &tnt));
    cfg->tnt = tnt;
  }
  return Status::success();
}

#undef JV_READ

void emit_text(YAML::Emitter& out, const char* key, const std::string& value) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}
void emit_int(YAML::Emitter& out, const char* key, int64_t value) {
  out << YAML::Key << key << YAML::Value << value;
}
void emit_bool(YAML::Emitter& out, const char* key, bool value) {
  out << YAML::Key << key << YAML::Value << YAML::TrueFalseBool << value;
}
void emit_jstore(YAML::Emitter& out, const char* key, const JstoreCfg& s) {
  out << YAML::Key << key << YAML::Value << YAML::BeginMap;
  emit_text(out, "host", s.host);
  emit_int(out, "port", s.port);
  out << YAML::EndMap;
}

}  // namespace

// ---- Mode ----

std::string Mode::valid_list() {
  std::string out;
  for (std::string_view m : kModes) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Status Mode::set(std::string_view text) {
  std::string_view value = text == "postanalytics" ? kPostAnalytic : text;
  for (std::string_view m : kModes) {
    if (value == m) {
      // Assigned only on a match, so a refused value leaves the earlier mode in place.
      text_ = std::string(m);
      return Status::success();
    }
  }
  return Error(svc::format_text("invalid node mode value: %v", {text}));
}

// Needed because the constructor takes any text, including whatever sub_type held in the file.
bool Mode::valid() const {
  for (std::string_view m : kModes)
    if (text_ == m) return true;
  return false;
}

// ---- job sections ----

std::string DatabaseFileCfg::get_file_path() const { return join_path({file_path, directory}); }
std::string DatabaseFileCfg::get_file_name() const { return join_path({file_path, directory, file_name}); }

// These members belong to the base, so their defaults are set in the body. get_file_name() then
// gives /opt/jorvane/var/lib/jorvane-api/3/jorvane_api.db. `directory` is a view and must point at
// text that outlives the object, as a literal does.
ApiSpecCfg::ApiSpecCfg() {
  file_name = "jorvane_api.db";
  file_path = "/opt/jorvane/var/lib/jorvane-api/";
  directory = "3";
}

IpListCfg::IpListCfg() {
  file_name = "jorvane_acl.db";
  file_path = "/opt/jorvane/var/lib/jorvane-acl";
  directory = "6";
}

// ---- NodeConfig ----

NodeConfig new_node_config() { return NodeConfig(); }

// The output must be the same bytes for the same values, because write_ex compares it with the
// file to decide whether to write.
std::string NodeConfig::to_yaml() const {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  // Keys in sorted order: the job sections, empty, interleaved by name.
  auto sections_before = [&](std::string_view key, size_t& next) {
    constexpr size_t n = std::size(kJobSectionKeys);
    // Relies on kJobSectionKeys being sorted; `next` carries on from call to call, so each section
    // is written once. The call for "hostname" writes apidisc to envexp, the one for "jstore"
    // ipfeed and iplist.
    while (next < n && std::string_view(kJobSectionKeys[next]) < key) {
      out << YAML::Key << kJobSectionKeys[next] << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      ++next;
    }
  };
  size_t next = 0;
  sections_before("api", next);
  out << YAML::Key << "api" << YAML::Value << YAML::BeginMap;
  // The order here is kept by hand: a new api key has to go in at its alphabetical place.
  emit_bool(out, "ca_verify", api.ca_verify);
  emit_text(out, "host", api.host);
  emit_int(out, "port", api.port);
  emit_text(out, "regtoken", api.regtoken);
  emit_int(out, "retry_max", api.retry_max);
  emit_int(out, "retry_wait_max", api.retry_wait_max.count());
  emit_int(out, "retry_wait_min", api.retry_wait_min.count());
  emit_text(out, "secret", api.secret);
  emit_int(out, "timeout", api.timeout.count());
  emit_bool(out, "use_ssl", api.use_ssl);
  emit_text(out, "uuid", api.uuid);
  out << YAML::EndMap;
  sections_before("hostname", next);
  if (!hostname.empty()) emit_text(out, "hostname", hostname);
  sections_before("jstore", next);
  emit_jstore(out, "jstore", jstore);
  sections_before("labels", next);
  if (!labels.empty()) emit_text(out, "labels", labels);
  sections_before("regtoken", next);
  if (!regtoken.empty()) emit_text(out, "regtoken", regtoken);
  sections_before("sub_type", next);
  // Empty texts are left out. For hostname, labels and regtoken that reads back as empty, but an
  // empty mode reads back as "all".
  if (!mode.string().empty()) emit_text(out, "sub_type", mode.string());
  sections_before("tarantool", next);
  if (tnt) emit_jstore(out, "tarantool", *tnt);
  // "~" sorts after every lowercase letter, so this flushes what is left, here victoriametrics.
  sections_before("~", next);  // the rest
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return text;
}

// Lays the text over the defaults and leaves the legacy regtoken and tarantool values where they
// were read; get_node_config_ex moves them.
Result<NodeConfig> parse_node_config(std::string_view yaml) {
  NodeConfig cfg = new_node_config();
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Error(std::string("node config: ") + e.what());
  }
  // An empty document loads as null and gives plain defaults, while a top-level list or scalar is
  // an error.
  if (root && !root.IsNull()) {
    if (!root.IsMap()) return type_error("top level", root, "a mapping");
    Status s = read_top(root, &cfg);
    if (!s) return s.error();
  }
  return cfg;
}

Result<NodeConfig> get_node_config_ex(const std::string& path, bool allow_missing) {
  int err = 0;
  auto data = read_file(path, &err);
  Result<NodeConfig> parsed = new_node_config();
  if (!data) {
    // Only a missing file may fall back to the defaults. Any other failure, such as denied
    // permission, is returned even with `allow_missing`.
    if (!(err == ENOENT && allow_missing)) return data.error();
  } else {
    parsed = parse_node_config(*data);
    if (!parsed) return parsed.error();
  }
  // A reference into `parsed`, so the moves below change the value that is returned.
  NodeConfig& cfg = parsed.value();
  if (!cfg.regtoken.empty()) {
    // A token in the api section wins. The top-level one is cleared either way, so to_yaml()
    // doesn't write it again.
    if (cfg.api.regtoken.empty()) cfg.api.regtoken = cfg.regtoken;
    cfg.regtoken.clear();
  }
  // The defaults already make jstore valid, so the legacy address is used only when the file gives
  // jstore an empty host or a port below 1. It must itself have both a host and a port.
  if (!cfg.jstore.valid() && cfg.tnt && cfg.tnt->valid()) cfg.jstore = *cfg.tnt;
  cfg.tnt.reset();
  return parsed;
}

Status NodeConfig::write_ex(const std::string& path, bool skip_unchanged, const FileAttributes& attributes) const {
  std::string data = to_yaml();
  if (skip_unchanged) {
    int err = 0;
    auto current = read_file(path, &err);
    // A file that exists but can't be read stops the write with its error; a missing one goes on
    // to be created.
    if (!current && err != ENOENT) return current.error();
    // Equal bytes skip the write, yet owner, group and mode are still put right. A hand-edited
    // file with the same values in another layout differs and is rewritten.
    if (current && *current == data) return fix_file_attributes(path, attributes.owner, attributes.group, attributes.mode);
  }
  // The attributes are applied to the temporary path handed to the callback, not to `path`.
  return store_file(path, data, [&attributes](const std::string& temp) {
    return fix_file_attributes(temp, attributes.owner, attributes.group, attributes.mode);
  });
}

}  // namespace jorvane::jcli
