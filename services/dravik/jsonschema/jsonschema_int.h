// Private to the JSON Schema compiler and walker: the compiled set's layout
// and the OpenAPI flag constraints that valijson carries for us.
#pragma once

#define VALIJSON_USE_EXCEPTIONS 1

#include <re2/re2.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/subschema.hpp>

#include "jsonschema.h"

namespace jorvane::dravik::jsonschema {

// `nullable: true` and `readOnly: true` of an OpenAPI Schema Object, kept on
// the subschema as a constraint that always passes; the walker reads them.
class FlagConstraint final : public valijson::constraints::PolyConstraint {
 public:
  enum Flag : uint8_t { kNullable, kReadOnly };
  FlagConstraint(Flag flag, bool value) : flag_(flag), value_(value) {}
  Flag flag() const { return flag_; }
  bool value() const { return value_; }
  bool validate(const valijson::adapters::Adapter&, const std::vector<std::string>&,
                valijson::ValidationResults*) const override {
    return true;
  }

 private:
  Constraint* cloneInto(void* where) const override { return new (where) FlagConstraint(*this); }
  size_t sizeOf() const override { return sizeof(FlagConstraint); }
  Flag flag_;
  bool value_;
};

class CompiledSet {
 public:
  valijson::Schema schema;
  // Compiled patterns by the address of the pattern text held in valijson's
  // constraint (a `pattern` or a key of `patternProperties`).
  std::unordered_map<const void*, std::shared_ptr<const RE2>> patterns;

  const RE2* pattern_for(const void* key) const {
    auto it = patterns.find(key);
    return it == patterns.end() ? nullptr : it->second.get();
  }

  static Schema make_schema(std::shared_ptr<const CompiledSet> owner, const void* root) {
    return Schema(std::move(owner), root);
  }
};

// Date, time and encoding checks of the asserted formats; true when
// `format` is not asserted or the value satisfies it.
bool format_holds(std::string_view format, const nlohmann::json& value);

// JSON equality with numbers compared by value (1 == 1.0) and its hash.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);
size_t json_hash(const nlohmann::json& v);

}  // namespace jorvane::dravik::jsonschema
