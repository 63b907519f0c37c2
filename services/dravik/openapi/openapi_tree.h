// Reading the bytes of a stored specification into one JSON tree.
//
// A document is JSON (its first byte, after white space and a byte order
// mark, is "{") or YAML.  YAML is parsed by libyaml's event parser (one
// document per stream; a second one, a key twice in a mapping or an alias
// before its anchor is a reading error; merge keys "<<" are plain keys, as
// the core schema has none) and read with the core schema of YAML 1.2:
// plain scalars become null, booleans, integers (decimal, 0o octal, 0x
// hexadecimal) and floats only in the core schema's spellings, every other
// scalar is a text; mapping keys are texts as written (a response key 200
// is the text "200").
//
// Bounds (a document may come from any writer of the database):
//   - nesting deeper than kMaxTreeDepth levels is a reading error;
//   - YAML aliases are expanded while the tree is built, and a tree of more
//     than kMaxTreeNodes plus one node per input byte is a reading error, so
//     nested aliases cannot blow the tree up exponentially.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "svc_error.h"

namespace jorvane::dravik::openapi {

inline constexpr size_t kMaxTreeDepth = 128;
inline constexpr size_t kMaxTreeNodes = 500000;

struct DocumentTree {
  nlohmann::json root;
  // The keys of the top-level "paths" mapping in the order written.
  std::vector<std::string> path_order;
};

// Reads JSON or YAML; the type check then requires a mapping with an
// "openapi" or a "swagger" key.
svc::Result<DocumentTree> read_document_tree(std::string_view bytes);

// The YAML side alone: the stream's document in document order, bounded as
// above (no type check).
svc::Result<nlohmann::ordered_json> read_yaml_tree(std::string_view bytes);

// A plain scalar under the core schema of YAML 1.2 (null, booleans,
// integers, floats in its spellings; every other text stays a text).
nlohmann::json core_scalar(const std::string& text);

}  // namespace jorvane::dravik::openapi
