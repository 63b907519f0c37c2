// Local reference following (see references.h).
#include "references.h"

#include "jsonschema.h"

namespace jorvane::dravik::validator {

// Resolves one "$ref" per round against `tree`, returning `node` itself when it is no reference.
// The hop bound also ends a circle of references, which then gives whichever node was reached,
// still a reference.
const nlohmann::json* FollowReferences(const nlohmann::json& tree, const nlohmann::json& node) {
  const nlohmann::json* at = &node;
  for (int hops = 0; hops < kMaxReferenceHops && at->is_object(); ++hops) {
    auto ref = at->find("$ref");
    if (ref == at->end() || !ref->is_string()) return at;
    const std::string& text = ref->get_ref<const std::string&>();
    if (text.rfind('#', 0) != 0) return nullptr;
    at = jsonschema::resolve_pointer(tree, std::string_view(text).substr(1));
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace jorvane::dravik::validator
