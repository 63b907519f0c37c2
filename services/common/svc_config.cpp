// Layered configuration (see svc_config.h).
#include "svc_config.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "svc_duration.h"

extern char** environ;

namespace jorvane::svc {
namespace {

// Folds ASCII letters only; other bytes, such as those of UTF-8 text, pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

Error cannot_parse(std::string_view path, std::string_view type, std::string_view value) {
  return Error(format_text("cannot parse '%s' as %s: %q", {path, type, value}));
}

}  // namespace

EnvList process_environment() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Only the first '=' splits, so "A=b=c" gives the name A and the value "b=c".
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    env.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

// Walks the name part by part: "TLS__CERT_FILE" gives "tls", then a dot, then "certFile".
std::string env_name_to_path(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t sep = name.find("__", start);
    std::string_view part = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Testing start as well keeps the dot after an empty first part: "__A" becomes ".a", which
    // overlay_env can then refuse.
    if (!out.empty() || start > 0) out += '.';
    bool upper_next = false, first = true;
    for (char c : part) {
      if (c == '_') {
        // An underscore at the head of a part is dropped without raising the next letter: "A___B"
        // splits into "A" and "_B" and gives "a.b".
        upper_next = !first;
        continue;
      }
      char l = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
      if (upper_next && l >= 'a' && l <= 'z') l = char(l - 32);
      out += l;
      // Any other character uses up the raise, a digit included: "A_1B" gives "a1b".
      upper_next = false;
      first = false;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

std::optional<bool> parse_bool_word(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

Result<std::string> read_small_file(const std::string& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(format_text("open %s: %s", {path, std::strerror(errno)}));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason of the failed read is kept first.
      int err = errno;
      ::close(fd);
      return Error(format_text("read %s: %s", {path, std::strerror(err)}));
    }
    if (n == 0) break;
    // Checked before the append, so text never grows past max_size; a file of exactly that size is
    // accepted.
    if (text.size() + size_t(n) > max_size) {
      ::close(fd);
      return Error(format_text("read %s: larger than %d bytes", {path, std::to_string(max_size)}));
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

Result<ConfigLayers> ConfigLayers::from_yaml_file(const std::string& path) {
  Result<std::string> text = read_small_file(path, kMaxConfigFileSize);
  if (!text.ok()) return text.error();
  Result<ConfigLayers> r = from_yaml_text(*text);
  if (!r.ok()) return Error::wrap(format_text("parse %s: ", {path}) + "%w", r.error());
  return r;
}

Result<ConfigLayers> ConfigLayers::from_yaml_text(std::string_view text) {
  ConfigLayers layers;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the added one. Its exceptions derive from
    // std::exception, so their handler has to stand before the general one.
    return Error(format_text("yaml: line %d: %s", {std::to_string(e.mark.line + 1), e.msg}));
  } catch (const std::exception& e) {
    return Error(format_text("yaml: %s", {e.what()}));
  }
  if (root.IsNull()) return layers;
  if (!root.IsMap()) return Error("yaml: the document is not a mapping of sections");
  layers.flatten(root, "");
  return layers;
}

// Recurses into mappings and stores only their leaves, so a mapping has no entry of its own.
// {Service: {TLS: {Enabled: true}}} becomes "service.tls.enabled" with the text "true". Keys that
// differ only in case share a path, and the later one wins.
void ConfigLayers::flatten(const YAML::Node& node, const std::string& path) {
  for (const auto& kv : node) {
    std::string key = lower(kv.first.Scalar());
    std::string full = path.empty() ? key : path + "." + key;
    const YAML::Node& v = kv.second;
    if (v.IsMap()) {
      flatten(v, full);
    } else if (v.IsSequence()) {
      // A sequence keeps its node beside an empty text; the typed readers tell it from a scalar by
      // that node.
      values_[full] = Value{"", v};
    } else if (v.IsScalar()) {
      values_[full] = Value{v.Scalar(), std::nullopt};
    }
    // null values are left out: they read as absent
  }
}

Status ConfigLayers::overlay_env(std::string_view prefix, const EnvList& env) {
  // Collected apart from values_, so an error in any variable leaves the configuration as it was.
  std::map<std::string, std::string> layer;
  for (const auto& [name, value] : env) {
    // The prefix match is case-sensitive, and a name equal to the prefix is skipped because it
    // leaves no key.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string path = lower(env_name_to_path(std::string_view(name).substr(prefix.size())));
    if (path.empty() || path.front() == '.' || path.back() == '.' || path.find("..") != std::string::npos)
      return Error(format_text("environment variable %s names an empty key", {name}));
    // Different names can fold to one path: after the prefix, A_B and AB both give "ab", and the
    // later one in env wins.
    layer[path] = value;
  }
  // A key that is also a section of another key cannot be decoded.
  for (auto it = layer.begin(); it != layer.end(); ++it) {
    auto next = std::next(it);
    if (next != layer.end() && next->first.size() > it->first.size() &&
        next->first.compare(0, it->first.size(), it->first) == 0 && next->first[it->first.size()] == '.')
      return Error(format_text("environment key '%s' is both a value and a section", {it->first}));
  }
  // The new entry has no node, so a variable also replaces a sequence from the file at the same
  // path.
  for (auto& [path, value] : layer) values_[path] = Value{std::move(value), std::nullopt};
  return Status::success();
}

// Folds the path as the stored keys were folded. The pointer leads into values_, so it must not
// outlive this object.
const ConfigLayers::Value* ConfigLayers::find(std::string_view path) const {
  auto it = values_.find(lower(path));
  return it == values_.end() ? nullptr : &it->second;
}

bool ConfigLayers::has(std::string_view path) const { return find(path) != nullptr; }

Result<std::optional<bool>> ConfigLayers::get_bool(std::string_view path) const {
  const Value* v = find(path);
  // Absent is a successful result holding an empty optional, here and in the other typed readers,
  // so callers must check both layers.
  if (v == nullptr) return std::optional<bool>();
  if (v->node) return cannot_parse(path, "bool", "<section>");
  std::optional<bool> b = parse_bool_word(v->text);
  if (!b) return cannot_parse(path, "bool", v->text);
  return b;
}

Result<std::optional<uint64_t>> ConfigLayers::get_uint(std::string_view path) const {
  const Value* v = find(path);
  if (v == nullptr) return std::optional<uint64_t>();
  if (v->node) return cannot_parse(path, "uint", "<section>");
  const std::string& t = v->text;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be digits and fit: "12x", "-1", "+5" and a number past 64 bits fail here
  // and go on to the bool words, which refuse them.
  if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return std::optional<uint64_t>(out);
  if (std::optional<bool> b = parse_bool_word(t)) return std::optional<uint64_t>(*b ? 1 : 0);
  return cannot_parse(path, "uint", t);
}

Result<std::optional<int64_t>> ConfigLayers::get_int(std::string_view path) const {
  const Value* v = find(path);
  if (v == nullptr) return std::optional<int64_t>();
  if (v->node) return cannot_parse(path, "int", "<section>");
  const std::string& t = v->text;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return std::optional<int64_t>(out);
  // Reached by words such as "true"; "1" and "0" were already taken as digits above.
  if (std::optional<bool> b = parse_bool_word(t)) return std::optional<int64_t>(*b ? 1 : 0);
  return cannot_parse(path, "int", t);
}

Result<std::optional<std::string>> ConfigLayers::get_text(std::string_view path) const {
  const Value* v = find(path);
  if (v == nullptr) return std::optional<std::string>();
  if (v->node) return cannot_parse(path, "string", "<section>");
  return std::optional<std::string>(v->text);
}

Result<std::optional<std::chrono::seconds>> ConfigLayers::get_seconds(std::string_view path) const {
  // Inherits the rules of get_int: "true" reads as one second, "30s" is refused, and the error
  // names the type int.
  Result<std::optional<int64_t>> n = get_int(path);
  if (!n.ok()) return n.error();
  if (!n->has_value()) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(std::chrono::seconds(**n));
}

Result<std::optional<std::chrono::nanoseconds>> ConfigLayers::get_duration(std::string_view path) const {
  const Value* v = find(path);
  if (v == nullptr) return std::optional<std::chrono::nanoseconds>();
  int64_t secs = 0;
  const std::string& t = v->text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (!v->node && !t.empty() && ec == std::errc() && end == t.data() + t.size()) {
    // Keeps the conversion to nanoseconds within 64 bits: 9223372036 seconds pass, 9223372037 are
    // refused.
    if (secs > INT64_MAX / 1000000000 || secs < INT64_MIN / 1000000000) return cannot_parse(path, "duration", t);
    return std::optional<std::chrono::nanoseconds>(std::chrono::seconds(secs));
  }
  Result<std::chrono::nanoseconds> d = parse_duration(t);
  if (v->node || !d.ok()) return cannot_parse(path, "duration", v->node ? "<section>" : t);
  return std::optional<std::chrono::nanoseconds>(*d);
}

std::optional<YAML::Node> ConfigLayers::get_node(std::string_view path) const {
  const Value* v = find(path);
  // A scalar gives std::nullopt just like an absent path. The returned node shares its data with
  // the stored one, as yaml-cpp nodes do, so changing it changes the configuration.
  if (v == nullptr || !v->node) return std::nullopt;
  return v->node;
}

}  // namespace jorvane::svc
