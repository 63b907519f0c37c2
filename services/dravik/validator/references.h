// Following local references ("$ref": "#/json/pointer") of a loaded
// document while reading its schemas and schemes.
#pragma once

#include <nlohmann/json.hpp>

namespace jorvane::dravik::validator {

// Reference hops followed at most; a longer chain ends where it is.
inline constexpr int kMaxReferenceHops = 32;

// The node `node` stands for: local references followed until a node that
// is not one; a reference that names nothing (or a remote one) gives null.
const nlohmann::json* FollowReferences(const nlohmann::json& tree, const nlohmann::json& node);

}  // namespace jorvane::dravik::validator
