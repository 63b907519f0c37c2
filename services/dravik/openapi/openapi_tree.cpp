// JSON and YAML into one tree; see openapi_tree.h for the rules and bounds.
#include "openapi_tree.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

namespace jorvane::dravik::openapi {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string depth_error() {
  return "the document nests deeper than " + std::to_string(kMaxTreeDepth) + " levels";
}

// The tree budget: nodes left before the document counts as too large.
struct Budget {
  size_t left;
  bool take() { return left-- > 0; }
};

// ordered_json (document order) into json, depth and size bounded.
svc::Status to_tree(const ordered_json& in, json& out, size_t depth, Budget& budget) {
  if (depth > kMaxTreeDepth) return svc::Error(depth_error());
  if (!budget.take()) return svc::Error("the document expands to too many values");
  if (in.is_object()) {
    out = json::object();
    for (auto it = in.begin(); it != in.end(); ++it)
      if (auto st = to_tree(it.value(), out[it.key()], depth + 1, budget); !st) return st;
  } else if (in.is_array()) {
    out = json::array();
    for (const auto& item : in)
      if (auto st = to_tree(item, out.emplace_back(), depth + 1, budget); !st) return st;
  } else if (in.is_string()) {
    out = in.get_ref<const std::string&>();
  } else if (in.is_boolean()) {
    out = in.get<bool>();
  } else if (in.is_number_unsigned()) {
    out = in.get<uint64_t>();
  } else if (in.is_number_integer()) {
    out = in.get<int64_t>();
  } else if (in.is_number_float()) {
    out = in.get<double>();
  } else {
    out = nullptr;
  }
  return {};
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool all_in(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// A plain scalar under the core schema of YAML 1.2.
json core_scalar(const std::string& text) {
  std::string_view s = text;
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  try {
    if (all_in(body, "0123456789")) {
      if (s[0] == '-') return std::stoll(text);
      return std::stoull(text[0] == '+' ? text.substr(1) : text);
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_in(s.substr(2), "01234567"))
      return std::stoull(text.substr(2), nullptr, 8);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_in(s.substr(2), "0123456789abcdefABCDEF"))
      return std::stoull(text.substr(2), nullptr, 16);
  } catch (const std::out_of_range&) {
    return std::stod(text[0] == '+' ? text.substr(1) : text);  // a decimal beyond 64 bits
  }
  // [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
  size_t i = 0, n = body.size();
  auto run = [&] {
    size_t start = i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i;
    return i > start;
  };
  bool mantissa = run();
  if (i < n && body[i] == '.') {
    ++i;
    mantissa = run() || mantissa;
  }
  bool ok = mantissa;
  if (ok && i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '-' || body[i] == '+')) ++i;
    ok = run();
  }
  if (ok && i == n) {
    try {
      return std::stod(text[0] == '+' ? text.substr(1) : text);
    } catch (const std::out_of_range&) {
      return text;
    }
  }
  return text;
}

svc::Status yaml_to_tree(const YAML::Node& node, ordered_json& out, size_t depth, Budget& budget) {
  if (depth > kMaxTreeDepth) return svc::Error(depth_error());
  if (!budget.take()) return svc::Error("the document expands to too many values (YAML aliases)");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out = nullptr;
      return {};
    case YAML::NodeType::Scalar:
      // "!" marks a quoted scalar; "!!str" an explicit text.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") out = node.Scalar();
      else out = ordered_json(core_scalar(node.Scalar()));
      return {};
    case YAML::NodeType::Sequence:
      out = ordered_json::array();
      for (const auto& item : node)
        if (auto st = yaml_to_tree(item, out.emplace_back(), depth + 1, budget); !st) return st;
      return {};
    case YAML::NodeType::Map:
      out = ordered_json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          return svc::Error("a mapping key at line " + std::to_string(kv.first.Mark().line + 1) + " is not a scalar");
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        if (auto st = yaml_to_tree(kv.second, out[key], depth + 1, budget); !st) return st;
      }
      return {};
  }
  return {};
}

}  // namespace

svc::Result<DocumentTree> read_document_tree(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  size_t first = bytes.find_first_not_of(" \t\r\n");
  ordered_json ordered;
  Budget budget{kMaxTreeNodes + bytes.size()};
  if (first != std::string_view::npos && bytes[first] == '{') {
    // nlohmann's parser keeps its own stack; the depth is bounded below.
    ordered = ordered_json::parse(bytes, nullptr, false);
    if (ordered.is_discarded()) {
      try {
        (void)ordered_json::parse(bytes);
      } catch (const std::exception& e) {
        return svc::Error(std::string("the document is not valid JSON: ") + e.what());
      }
    }
  } else {
    try {
      YAML::Node node = YAML::Load(std::string(bytes));
      if (auto st = yaml_to_tree(node, ordered, 0, budget); !st) return st.error();
    } catch (const YAML::Exception& e) {
      return svc::Error(std::string("the document is not valid YAML: ") + e.what());
    }
    budget.left = kMaxTreeNodes + bytes.size();
  }
  if (!ordered.is_object() || (!ordered.contains("openapi") && !ordered.contains("swagger")))
    return svc::Error("the document is not an OpenAPI document: it has no \"openapi\" or \"swagger\" field");
  DocumentTree tree;
  if (auto st = to_tree(ordered, tree.root, 0, budget); !st) return st.error();
  if (auto paths = ordered.find("paths"); paths != ordered.end() && paths->is_object())
    for (auto it = paths->begin(); it != paths->end(); ++it) tree.path_order.push_back(it.key());
  return tree;
}

}  // namespace jorvane::dravik::openapi
