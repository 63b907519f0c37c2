// The YAML reading dravik had before libyaml: yaml-cpp 0.7's tree walked
// into document order under the same bounds.  Kept for the tests only, to
// show the new reader gives the same trees on every document the old one
// read (yaml-cpp stays a dependency of the services' configuration).  And
// the alias bomb the tests and the bench read.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "openapi_tree.h"

namespace jorvane::dravik::openapi::testing {

inline svc::Status yaml_cpp_walk(const YAML::Node& node, nlohmann::ordered_json& out, size_t depth, size_t& left) {
  if (depth > kMaxTreeDepth) return svc::Error("the document nests deeper than the limit");
  if (left-- == 0) return svc::Error("the document expands to too many values (YAML aliases)");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out = nullptr;
      return {};
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") out = node.Scalar();
      else out = nlohmann::ordered_json(core_scalar(node.Scalar()));
      return {};
    case YAML::NodeType::Sequence:
      out = nlohmann::ordered_json::array();
      for (const auto& item : node)
        if (auto st = yaml_cpp_walk(item, out.emplace_back(), depth + 1, left); !st) return st;
      return {};
    case YAML::NodeType::Map:
      out = nlohmann::ordered_json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          return svc::Error("a mapping key at line " + std::to_string(kv.first.Mark().line + 1) + " is not a scalar");
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        if (auto st = yaml_cpp_walk(kv.second, out[key], depth + 1, left); !st) return st;
      }
      return {};
  }
  return {};
}

inline svc::Result<nlohmann::ordered_json> yaml_cpp_tree(std::string_view bytes) {
  nlohmann::ordered_json out;
  size_t left = kMaxTreeNodes + bytes.size();
  try {
    YAML::Node node = YAML::Load(std::string(bytes));
    if (auto st = yaml_cpp_walk(node, out, 0, left); !st) return st.error();
  } catch (const YAML::Exception& e) {
    return svc::Error(std::string("the document is not valid YAML: ") + e.what());
  }
  return out;
}

// Nine levels of ten aliases: 10^9 values if expanded.
inline std::string alias_bomb() {
  std::string bomb = "openapi: 3.0.3\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  return bomb;
}

}  // namespace jorvane::dravik::openapi::testing
