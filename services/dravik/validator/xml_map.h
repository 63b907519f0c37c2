// An XML body as a generic mapping, for the unknown-parameter detection.
//
// The root element's name is the single top-level key.  An element with
// child elements or attributes becomes an object of its children's names,
// each attribute under its name with "-" in front and its text, if any,
// under "#text"; an element with text only becomes that text (an empty
// element the empty text); a name that repeats becomes an array of the
// values in order.  Namespace prefixes are dropped; texts are trimmed.
//
// Hostile documents: a document type declaration (and so every entity
// declaration, internal or external) is refused before it is read, no
// entity but the five predefined ones and character references is
// expanded, nothing is fetched, and nesting deeper than kMaxXMLDepth is
// refused.  Each refusal is a decoding failure.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "svc_error.h"

namespace jorvane::dravik::validator {

inline constexpr size_t kMaxXMLDepth = 256;

svc::Result<nlohmann::json> DecodeXMLMap(std::string_view document);

}  // namespace jorvane::dravik::validator
