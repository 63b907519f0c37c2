// The walk that checks an instance against a compiled schema.
//
// Two modes share one visitor:
//   check    (`sink_` null) stops at the first failure and records nothing;
//            anyOf, oneOf, not and `if` members always run this way first.
//   collect  records every failure into `*sink_`, each at `path_`, the
//            segments from the instance of the error that will hold it.
// `Schema::validate` runs check mode, and only for an instance that fails
// runs collect mode, so a valid instance costs one pass.  Collect mode only
// enters subschemas already known to fail (the members of a failed anyOf,
// say) or the root, so every failure it records is real; past `max_errors`
// it records no more, and the verdict stays that of check mode.
//
// Every step into a child moves one level down the instance, and compiling
// refused cycles that stay on one instance, so the recursion depth is bounded
// by the instance's depth times the schema's in-place chain length.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "jsonschema_int.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>

namespace jorvane::dravik::jsonschema {
namespace {

using nlohmann::json;
using valijson::Subschema;
using valijson::constraints::Constraint;
using valijson::constraints::TypeConstraint;

// Gives the spelling used in the `names` of a kType failure. The switch has no default, so a
// compiler can warn about an enumerator without a case; the return after it covers a value outside
// the list.
std::string_view type_name(TypeConstraint::JsonType t) {
  switch (t) {
    case TypeConstraint::kAny: return "any";
    case TypeConstraint::kArray: return "array";
    case TypeConstraint::kBoolean: return "boolean";
    case TypeConstraint::kInteger: return "integer";
    case TypeConstraint::kNull: return "null";
    case TypeConstraint::kNumber: return "number";
    case TypeConstraint::kObject: return "object";
    case TypeConstraint::kString: return "string";
  }
  return "any";
}

// Decides "integer" by value, not by storage: 2.0 counts, 2.5 does not. Infinity equals its own
// floor, so without the isfinite test it would pass as integral.
bool is_integral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Calls a float such as 3.0 "integer", in step with what the kInteger case of the type check
// accepts. The default takes both the signed and the unsigned storage of integers; what is left
// after that, such as binary, reads "null".
std::string_view instance_type(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_float: return is_integral(v) ? "integer" : "number";
    default: return v.is_number() ? "integer" : "null";
  }
}

// Code points of a UTF-8 text (continuation bytes are not counted).
uint64_t code_points(const std::string& s) {
  uint64_t n = 0;
  // Masked with 0xC0, a continuation byte gives 0x80, so the comparison adds 0 for it and 1 for
  // the others. "né" is the bytes 6E C3 A9, which add 1, 1 and 0: two code points.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The value of a const or enum failure: scalars as they are, containers as
// a bounded text, so a failing enum on a large body stays small.
json found_value(const json& v) {
  constexpr size_t kMaxShown = 256;
  if (!v.is_structured()) {
    if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxShown)
      return v.get_ref<const std::string&>().substr(0, kMaxShown);
    return v;
  }
  // The replace handler substitutes bytes that are not valid UTF-8, where json's default handler
  // would throw out of the validation.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxShown) text.resize(kMaxShown);
  return text;
}

// Each constraint of a schema lands in the visit overload for its type, which reads the current
// value from `inst_` and the mode from `sink_`. A constraint that does not concern the value's
// type accepts it, so `maximum` does not refuse a text. Whatever changes `inst_`, `sub_`, `sink_`,
// `path_` or `in_place_` puts it back before returning, so a visitor can go on using them after a
// nested walk.
class Walker final : public valijson::constraints::ConstraintVisitor {
 public:
  Walker(const CompiledSet& set, const ValidateOptions& options) : set_(set), options_(options) {
    // The callable captures `this`, so a copied walker would still drive the one it was copied
    // from. Build a walker where it is used, as `Schema::validate` does.
    fn_ = [this](const Constraint& c) { return c.accept(*this); };
  }

  // Applies `s` to `v` in the mode given by `sink`.
  bool run(const Subschema* s, const json& v, std::vector<ValidationError>* sink) {
    auto saved_sink = sink_;
    // The old sink is put back at the end, so the mode holds for this run only.
    sink_ = sink;
    bool ok = apply(s, v);
    sink_ = saved_sink;
    return ok;
  }

 private:
  bool apply(const Subschema* s, const json& v) {
    // A schema that refuses everything has no constraints worth visiting, so it ends here, before
    // the state is switched. `path_` is already right, because `child` extends it before calling.
    if (s->getAlwaysInvalid()) {
      add(ErrorKind::kFalseSchema);
      return false;
    }
    const json* saved_inst = inst_;
    const Subschema* saved_sub = sub_;
    inst_ = &v;
    sub_ = s;
    in_place_.push_back(s);
    // With a sink, apply goes on after a failing constraint, so one value can give several errors;
    // applyStrict returns at the first false. A schema without constraints accepts the value
    // either way.
    bool ok = sink_ ? s->apply(fn_) : s->applyStrict(fn_);
    in_place_.pop_back();
    inst_ = saved_inst;
    sub_ = saved_sub;
    return ok;
  }

  // A child value: its failures go to the same sink, one segment further.
  bool child(const Subschema* s, const json& v, const std::string* key, size_t index) {
    size_t outer = in_place_base_;
    // Raising the base hides the parent value's schemas from read_only_property, which must see
    // only those applied to the child. They stay in `in_place_` below the base, and restoring the
    // base brings them back.
    in_place_base_ = in_place_.size();
    bool ok;
    if (sink_ == nullptr) {
      ok = apply(s, v);
    } else {
      // Only error locations need the segment, so check mode skips building it. A given `key` wins
      // over `index`; callers with a key pass 0.
      path_.push_back(key ? *key : std::to_string(index));
      ok = apply(s, v);
      path_.pop_back();
    }
    in_place_base_ = outer;
    return ok;
  }

  // Runs `s` on the current instance collecting into `out`, with locations
  // relative to the current instance (the causes of a wrapping error).
  bool member(const Subschema* s, std::vector<ValidationError>& out) {
    std::vector<std::string> saved_path;
    // The swap empties `path_` without copying it. In a walk standing at ["items", "3"], a cause
    // in the field "id" gets the location ["id"], while the wrapping error, added after the swap
    // back, gets ["items", "3"].
    saved_path.swap(path_);
    auto saved_sink = sink_;
    sink_ = &out;
    bool ok = apply(s, *inst_);
    sink_ = saved_sink;
    path_.swap(saved_path);
    return ok;
  }

  // Gives a verdict without recording, even from inside collect mode, so a probe that fails, such
  // as an anyOf member that does not fit, leaves no error behind. `path_` can stay as it is, since
  // nothing reads it while there is no sink.
  bool check(const Subschema* s, const json& v) {
    auto saved_sink = sink_;
    sink_ = nullptr;
    bool ok = apply(s, v);
    sink_ = saved_sink;
    return ok;
  }

  // Null means nothing was recorded, either in check mode or at the limit, so callers fill in
  // details behind a test and return false regardless. The pointer goes into the sink's vector and
  // holds only until the next error is added there. `recorded_` counts nested causes together with
  // outer errors.
  ValidationError* add(ErrorKind kind) {
    if (sink_ == nullptr || recorded_ >= options_.max_errors) return nullptr;
    ++recorded_;
    ValidationError& e = sink_->emplace_back();
    e.kind = kind;
    e.location = path_;
    return &e;
  }

  // Gives false whether or not an error was recorded, so a visitor can return it directly as its
  // verdict.
  bool wrap(ErrorKind kind, std::vector<ValidationError>&& causes) {
    if (ValidationError* e = add(kind)) e->causes = std::move(causes);
    return false;
  }

  // The allOf members of `s`, for the searches below.
  template <typename Fn>
  static void for_all_of(const Subschema* s, Fn&& fn) {
    Subschema::ApplyFunction each = [&](const Constraint& c) {
      if (auto* all = dynamic_cast<const AllOfConstraint*>(&c))
        all->applyToSubschemas([&](unsigned, const Subschema* m) { return fn(m), true; });
      return true;
    };
    s->apply(each);
  }

  // A flag constraint (nullable, readOnly) of `s` itself, false when absent.
  static bool flag(const Subschema* s, FlagConstraint::Flag which) {
    // Looks only at constraints attached to `s` directly; going through allOf is left to the
    // caller, as read_only does.
    bool value = false;
    Subschema::ApplyFunction fn = [&](const Constraint& c) {
      if (auto* f = dynamic_cast<const FlagConstraint*>(&c); f && f->flag() == which) value = f->value();
      return true;
    };
    s->apply(fn);
    return value;
  }

  // readOnly on `s` or on one of its allOf members (a `$ref` with a readOnly
  // sibling is such an allOf).
  static bool read_only(const Subschema* s) {
    if (flag(s, FlagConstraint::kReadOnly)) return true;
    bool found = false;
    for_all_of(s, [&](const Subschema* m) { found = found || flag(m, FlagConstraint::kReadOnly); });
    return found;
  }

  // Whether some schema applied to the current value, or an allOf member of
  // one, declares `name` as a readOnly property: `required` and `properties`
  // often sit in different members of one allOf.
  bool read_only_property(std::string_view name) const {
    // Starts from the schemas on the current value and widens through their allOf members. Take an
    // allOf of {required: [id]} and {properties: {id: {readOnly: true}}}: while the first member
    // is visited, the parent is still on the stack, and its allOf leads the search to the second.
    std::vector<const Subschema*> todo(in_place_.begin() + in_place_base_, in_place_.end());
    std::unordered_set<const Subschema*> seen;
    while (!todo.empty()) {
      const Subschema* s = todo.back();
      todo.pop_back();
      // A member can be reached both from the stack and through its parent's allOf. The set limits
      // each schema to one look and ends the search if members lead back to one another.
      if (!seen.insert(s).second) continue;
      bool hit = false;
      Subschema::ApplyFunction fn = [&](const Constraint& c) {
        if (auto* p = dynamic_cast<const PropertiesConstraint*>(&c)) {
          p->applyToProperties([&](const auto& key, const Subschema* ps) {
            if (std::string_view(key.data(), key.size()) == name && read_only(ps)) hit = true;
            return !hit;
          });
        }
        return !hit;
      };
      s->apply(fn);
      if (hit) return true;
      for_all_of(s, [&](const Subschema* m) { todo.push_back(m); });
    }
    return false;
  }

  // Records a failed numeric limit; the caller has already made the comparison and passes it as
  // `ok`. `exclusive` is kept so that message() can write the comparison sign with or without "=".
  bool bounded(bool ok, ErrorKind kind, double limit, bool exclusive) {
    if (ok) return true;
    if (ValidationError* e = add(kind)) {
      e->limit = limit;
      e->found = *inst_;
      e->exclusive = exclusive;
    }
    return false;
  }

  // The counterpart of `bounded` for sizes and positions. Both numbers are stored as uint64_t,
  // whatever type the constraint uses. A caller that already knows of the failure passes false as
  // `ok`.
  template <typename Count>
  bool counted(bool ok, ErrorKind kind, Count limit, Count found) {
    if (ok) return true;
    if (ValidationError* e = add(kind)) {
      e->limit = static_cast<uint64_t>(limit);
      e->found = static_cast<uint64_t>(found);
    }
    return false;
  }

 public:
  bool visit(const AllOfConstraint& c) override {
    bool ok = true;
    std::vector<ValidationError> causes;
    c.applyToSubschemas([&](unsigned, const Subschema* s) {
      // Check mode stops at the first failing member by returning its verdict to the loop. Collect
      // mode runs them all; members that pass add nothing to `causes`.
      if (sink_ == nullptr) return ok = apply(s, *inst_);
      if (!member(s, causes)) ok = false;
      return true;
    });
    return ok || wrap(ErrorKind::kAllOf, std::move(causes));
  }

  bool visit(const AnyOfConstraint& c) override {
    bool ok = false;
    // The callback returns false to stop, so the loop ends at the first member that accepts. Only
    // when all have refused, and there is a sink, are they run again for their causes.
    c.applyToSubschemas([&](unsigned, const Subschema* s) { return !(ok = check(s, *inst_)); });
    if (ok || sink_ == nullptr) return ok;
    std::vector<ValidationError> causes;
    c.applyToSubschemas([&](unsigned, const Subschema* s) { return member(s, causes), true; });
    return wrap(ErrorKind::kAnyOf, std::move(causes));
  }

  bool visit(const OneOfConstraint& c) override {
    std::vector<std::string> matched;
    c.applyToSubschemas([&](unsigned i, const Subschema* s) {
      if (check(s, *inst_)) matched.push_back(std::to_string(i));
      // Two matches settle the verdict, so check mode stops there. Collect mode goes on to name
      // every match: if members 0 and 2 accept, `names` becomes "0" and "2".
      return sink_ != nullptr || matched.size() < 2;
    });
    if (matched.size() == 1) return true;
    if (sink_ == nullptr) return false;
    if (!matched.empty()) {
      if (ValidationError* e = add(ErrorKind::kOneOf)) e->names = std::move(matched);
      return false;
    }
    // No member accepted, so the error carries causes instead of `names`; that tells this case
    // from several matches.
    std::vector<ValidationError> causes;
    c.applyToSubschemas([&](unsigned, const Subschema* s) { return member(s, causes), true; });
    return wrap(ErrorKind::kOneOf, std::move(causes));
  }

  bool visit(const NotConstraint& c) override {
    // Here the failure is that the subschema accepts, so there are no causes to collect and the
    // error stands alone.
    if (!check(c.getSubschema(), *inst_)) return true;
    add(ErrorKind::kNot);
    return false;
  }

  bool visit(const ConditionalConstraint& c) override {
    // A missing `if` counts as true and selects `then`. A failing `if` is not an error in itself:
    // it selects `else`, and an absent branch accepts the value.
    bool cond = c.getIfSubschema() == nullptr || check(c.getIfSubschema(), *inst_);
    const Subschema* branch = cond ? c.getThenSubschema() : c.getElseSubschema();
    if (branch == nullptr) return true;
    if (sink_ == nullptr) return apply(branch, *inst_);
    std::vector<ValidationError> causes;
    if (member(branch, causes)) return true;
    return wrap(cond ? ErrorKind::kIfThen : ErrorKind::kIfElse, std::move(causes));
  }

  bool visit(const ConstConstraint& c) override {
    // The true argument asks for a strict comparison, in which types must agree: the text "1" does
    // not equal the number 1.
    if (c.getValue()->equalTo(valijson::adapters::NlohmannJsonAdapter(*inst_), true)) return true;
    if (ValidationError* e = add(ErrorKind::kConst)) e->found = found_value(*inst_);
    return false;
  }

  bool visit(const EnumConstraint& c) override {
    bool ok = false;
    valijson::adapters::NlohmannJsonAdapter target(*inst_);
    c.applyToValues([&](const valijson::adapters::FrozenValue& v) { return !(ok = v.equalTo(target, true)); });
    if (ok) return true;
    if (ValidationError* e = add(ErrorKind::kEnum)) e->found = found_value(*inst_);
    return false;
  }

  bool visit(const ContainsConstraint& c) override {
    if (!inst_->is_array()) return true;
    // An empty array has no item that could match, so it falls through to the failure.
    for (const json& item : *inst_)
      if (check(c.getSubschema(), item)) return true;
    add(ErrorKind::kContains);
    return false;
  }

  bool visit(const DependenciesConstraint& c) override {
    if (!inst_->is_object()) return true;
    bool ok = true;
    c.applyToPropertyDependencies([&](const auto& name, const auto& needs) {
      // An absent property asks for nothing. With "card" needing "address" and "zip", an object
      // holding only "card" gives one error with the text "card" and the names "address" and
      // "zip"; an object without "card" passes.
      if (!inst_->contains(std::string_view(name.data(), name.size()))) return true;
      std::vector<std::string> missing;
      for (const auto& n : needs)
        if (!inst_->contains(std::string_view(n.data(), n.size()))) missing.emplace_back(n.c_str());
      if (missing.empty()) return true;
      ok = false;
      if (ValidationError* e = add(ErrorKind::kDependencies)) {
        e->text = name.c_str();
        e->names = std::move(missing);
      }
      return sink_ != nullptr;
    });
    if (!ok && sink_ == nullptr) return false;
    c.applyToSchemaDependencies([&](const auto& name, const Subschema* s) {
      if (!inst_->contains(std::string_view(name.data(), name.size()))) return true;
      // The schema applies to the whole object, not to the property's value. Its errors go
      // straight into the current sink at the current path, with no wrapping error around them.
      if (!apply(s, *inst_)) ok = false;
      return ok || sink_ != nullptr;
    });
    return ok;
  }

  bool visit(const FormatConstraint& c) override {
    if (format_holds(c.getFormat(), *inst_)) return true;
    if (ValidationError* e = add(ErrorKind::kFormat)) e->text = c.getFormat();
    return false;
  }

  bool visit(const SingularItemsConstraint& c) override {
    if (!inst_->is_array()) return true;
    bool ok = true;
    for (size_t i = 0; i < inst_->size(); ++i) {
      if (!child(c.getItemsSubschema(), (*inst_)[i], nullptr, i)) {
        ok = false;
        // Without a sink the first bad item settles the verdict; with one, the loop goes on so
        // that later items are reported too.
        if (sink_ == nullptr) break;
      }
    }
    return ok;
  }

  bool visit(const LinearItemsConstraint& c) override {
    if (!inst_->is_array()) return true;
    bool ok = true;
    size_t n = c.getItemSubschemaCount();
    c.applyToItemSubschemas([&](unsigned i, const Subschema* s) {
      // An array shorter than the list of schemas is accepted: positions without an item are not
      // checked.
      if (i >= inst_->size()) return false;
      if (!child(s, (*inst_)[i], nullptr, i)) ok = false;
      return ok || sink_ != nullptr;
    });
    if (!ok && sink_ == nullptr) return false;
    const Subschema* extra = c.getAdditionalItemsSubschema();
    // The shared empty subschema accepts anything and is recognised by its address, which spares a
    // visit to the remaining items. A null pointer means no further items are allowed: 2 schemas
    // against 5 items give limit 2 and found 5.
    if (inst_->size() <= n || extra == set_.schema.emptySubschema()) return ok;
    if (extra == nullptr) return counted(false, ErrorKind::kAdditionalItems, n, inst_->size()) && ok;
    for (size_t i = n; i < inst_->size(); ++i) {
      if (!child(extra, (*inst_)[i], nullptr, i)) {
        ok = false;
        if (sink_ == nullptr) break;
      }
    }
    return ok;
  }

  bool visit(const MaximumConstraint& c) override {
    if (!inst_->is_number()) return true;
    double v = inst_->get<double>(), limit = c.getMaximum();
    return bounded(c.getExclusiveMaximum() ? v < limit : v <= limit, ErrorKind::kMaximum, limit,
                   c.getExclusiveMaximum());
  }

  bool visit(const MinimumConstraint& c) override {
    if (!inst_->is_number()) return true;
    double v = inst_->get<double>(), limit = c.getMinimum();
    return bounded(c.getExclusiveMinimum() ? v > limit : v >= limit, ErrorKind::kMinimum, limit,
                   c.getExclusiveMinimum());
  }

  bool visit(const MaxItemsConstraint& c) override {
    if (!inst_->is_array()) return true;
    return counted(inst_->size() <= c.getMaxItems(), ErrorKind::kMaxItems, c.getMaxItems(), inst_->size());
  }
  bool visit(const MinItemsConstraint& c) override {
    if (!inst_->is_array()) return true;
    return counted(inst_->size() >= c.getMinItems(), ErrorKind::kMinItems, c.getMinItems(), inst_->size());
  }
  bool visit(const MaxLengthConstraint& c) override {
    if (!inst_->is_string()) return true;
    uint64_t n = code_points(inst_->get_ref<const std::string&>());
    return counted(n <= c.getMaxLength(), ErrorKind::kMaxLength, c.getMaxLength(), n);
  }
  bool visit(const MinLengthConstraint& c) override {
    if (!inst_->is_string()) return true;
    uint64_t n = code_points(inst_->get_ref<const std::string&>());
    return counted(n >= c.getMinLength(), ErrorKind::kMinLength, c.getMinLength(), n);
  }
  bool visit(const MaxPropertiesConstraint& c) override {
    if (!inst_->is_object()) return true;
    return counted(inst_->size() <= c.getMaxProperties(), ErrorKind::kMaxProperties, c.getMaxProperties(),
                   inst_->size());
  }
  bool visit(const MinPropertiesConstraint& c) override {
    if (!inst_->is_object()) return true;
    return counted(inst_->size() >= c.getMinProperties(), ErrorKind::kMinProperties, c.getMinProperties(),
                   inst_->size());
  }

  bool visit(const MultipleOfDoubleConstraint& c) override {
    if (!inst_->is_number()) return true;
    return multiple_of(c.getDivisor());
  }

  bool visit(const MultipleOfIntConstraint& c) override {
    if (!inst_->is_number()) return true;
    int64_t d = c.getDivisor();
    // A zero divisor accepts any number, and returning here keeps the remainders below from
    // dividing by zero.
    if (d == 0) return true;
    bool ok;
    // This test must come before is_number_integer, which is true for unsigned values too; a value
    // above INT64_MAX would change when read as int64_t.
    if (inst_->is_number_unsigned()) {
      // Takes the magnitude of a negative divisor without negating INT64_MIN, which would
      // overflow. For INT64_MIN, -(d + 1) is 2^63 - 1, and adding 1 as unsigned gives 2^63.
      ok = inst_->get<uint64_t>() % static_cast<uint64_t>(d < 0 ? -(d + 1) + 1ULL : d) == 0;
    } else if (inst_->is_number_integer()) {
      int64_t v = inst_->get<int64_t>();
      // INT64_MIN % -1 overflows, and -1 divides every integer, so that divisor is answered before
      // the remainder is taken.
      ok = d == -1 || v % d == 0;
    } else {
      return multiple_of(static_cast<double>(d));
    }
    if (ok) return true;
    if (ValidationError* e = add(ErrorKind::kMultipleOf)) {
      e->limit = d;
      e->found = *inst_;
    }
    return false;
  }

  bool visit(const PatternConstraint& c) override {
    if (!inst_->is_string()) return true;
    const RE2* re = set_.pattern_for(&c);
    // PartialMatch looks for the pattern anywhere in the text, so "b+" accepts "abc". A pattern
    // meant to cover the whole text has to anchor itself.
    if (re == nullptr || RE2::PartialMatch(inst_->get_ref<const std::string&>(), *re)) return true;
    if (ValidationError* e = add(ErrorKind::kPattern)) e->text = re->pattern();
    return false;
  }

  bool visit(const PolyConstraint&) override { return true; }

  bool visit(const PropertiesConstraint& c) override {
    if (!inst_->is_object()) return true;
    const json& obj = *inst_;
    const Subschema* extra = c.getAdditionalPropertiesSubschema();
    bool has_patterns = false;
    c.applyToPatternProperties([&](const auto&, const Subschema*) { return !(has_patterns = true); });
    // With additionalProperties open and no patterns, an undeclared key cannot fail, and `other`
    // returns at once for it.
    bool extras_free = extra == set_.schema.emptySubschema() && !has_patterns;
    bool ok = true;
    std::vector<std::string> refused;

    // Patterns apply to every key; additionalProperties to keys that neither
    // `properties` nor a pattern names.
    auto other = [&](const std::string& key, const json& value, bool declared) {
      if (extras_free) return true;
      bool named = declared;
      // A key can match several patterns and has to satisfy the schema of each. A match also
      // counts as naming the key, which keeps additionalProperties away from it.
      c.applyToPatternProperties([&](const auto& pattern, const Subschema* s) {
        const RE2* re = set_.pattern_for(&pattern);
        if (re != nullptr && RE2::PartialMatch(key, *re)) {
          named = true;
          if (!child(s, value, &key, 0)) ok = false;
        }
        return ok || sink_ != nullptr;
      });
      if (named || extra == set_.schema.emptySubschema()) return ok || sink_ != nullptr;
      if (extra == nullptr) {
        ok = false;
        // Refused keys are gathered, so one error at the object names them all instead of one
        // error for each key.
        if (sink_ != nullptr) refused.push_back(key);
      } else if (!child(extra, value, &key, 0)) {
        ok = false;
      }
      return ok || sink_ != nullptr;
    };

    // Both the instance's members and the declared properties are sorted by
    // bytes: one merge pass pairs them.
    auto it = obj.begin();
    c.applyToProperties([&](const auto& name, const Subschema* s) {
      std::string_view want(name.data(), name.size());
      // Take the members a, b, d and the declared properties b, c. For b, the loop hands a to
      // `other`, then b is paired and `it` moves to d. For c, d is neither smaller nor equal, so c
      // is absent, which is left to `required`. The loop after this call takes d.
      for (; it != obj.end() && std::string_view(it.key()) < want; ++it)
        if (!other(it.key(), it.value(), false)) return false;
      if (it != obj.end() && std::string_view(it.key()) == want) {
        if (!child(s, it.value(), &it.key(), 0)) ok = false;
        if (!ok && sink_ == nullptr) return false;
        // A declared key still has to meet the patterns; passing true only exempts it from
        // additionalProperties.
        if (!other(it.key(), it.value(), true)) return false;
        ++it;
      }
      return true;
    });
    // Takes the members that sort after the last declared property. In check mode an earlier
    // failure must skip this loop, because the verdict is settled and `it` may still stand on the
    // failing member.
    for (; (ok || sink_ != nullptr) && it != obj.end(); ++it) other(it.key(), it.value(), false);
    if (!refused.empty())
      if (ValidationError* e = add(ErrorKind::kAdditionalProperties)) e->names = std::move(refused);
    return ok;
  }

  bool visit(const PropertyNamesConstraint& c) override {
    if (!inst_->is_object()) return true;
    std::vector<std::string> refused;
    for (auto it = inst_->begin(); it != inst_->end(); ++it) {
      // The schema is given the key as a text value, not the member's own value. The error lists
      // only names, so a check is enough in collect mode too.
      if (check(c.getSubschema(), json(it.key()))) continue;
      if (sink_ == nullptr) return false;
      refused.push_back(it.key());
    }
    if (refused.empty()) return true;
    if (ValidationError* e = add(ErrorKind::kPropertyNames)) e->names = std::move(refused);
    return false;
  }

  bool visit(const RequiredConstraint& c) override {
    if (!inst_->is_object()) return true;
    std::vector<std::string> missing;
    c.applyToRequiredProperties([&](const auto& name) {
      std::string_view n(name.data(), name.size());
      if (inst_->contains(n)) return true;
      // In a request, a missing property that is declared readOnly is let through, since OpenAPI
      // applies its `required` to responses only. The search is the costliest test, so it runs
      // only for names that are absent.
      if (options_.request && read_only_property(n)) return true;
      missing.emplace_back(n);
      return sink_ != nullptr;
    });
    if (missing.empty()) return true;
    if (ValidationError* e = add(ErrorKind::kRequired)) e->names = std::move(missing);
    return false;
  }

  bool visit(const TypeConstraint& c) override {
    const json& v = *inst_;
    bool ok = false;
    // The types are alternatives, so the loop stops at the first that fits. kNumber accepts
    // integers as well.
    c.applyToNamedTypes([&](TypeConstraint::JsonType t) {
      switch (t) {
        case TypeConstraint::kAny: ok = true; break;
        case TypeConstraint::kArray: ok = v.is_array(); break;
        case TypeConstraint::kBoolean: ok = v.is_boolean(); break;
        case TypeConstraint::kInteger: ok = is_integral(v); break;
        case TypeConstraint::kNull: ok = v.is_null(); break;
        case TypeConstraint::kNumber: ok = v.is_number(); break;
        case TypeConstraint::kObject: ok = v.is_object(); break;
        case TypeConstraint::kString: ok = v.is_string(); break;
      }
      return !ok;
    });
    if (!ok) c.applyToSchemaTypes([&](unsigned, const Subschema* s) { return !(ok = check(s, v)); });
    // `sub_` is the schema holding this type constraint, because apply restores it after the
    // nested checks above. So nullable admits null only when it sits beside `type` in the same
    // schema.
    if (ok || (v.is_null() && flag(sub_, FlagConstraint::kNullable))) return true;
    if (ValidationError* e = add(ErrorKind::kType)) {
      c.applyToNamedTypes([&](TypeConstraint::JsonType t) {
        e->names.emplace_back(type_name(t));
        return true;
      });
      e->found = std::string(instance_type(v));
    }
    return false;
  }

  bool visit(const UniqueItemsConstraint&) override {
    if (!inst_->is_array() || inst_->size() < 2) return true;
    std::vector<std::pair<size_t, size_t>> hashed;  // (hash, index)
    hashed.reserve(inst_->size());
    for (size_t i = 0; i < inst_->size(); ++i) hashed.emplace_back(json_hash((*inst_)[i]), i);
    // Sorting by hash puts possible duplicates side by side, so only items of equal hash are
    // compared in full. This needs values that are json_equal to have the same json_hash; a hash
    // shared by different items costs only an extra comparison.
    std::sort(hashed.begin(), hashed.end());
    for (size_t a = 0; a < hashed.size(); ++a) {
      for (size_t b = a + 1; b < hashed.size() && hashed[b].first == hashed[a].first; ++b) {
        if (!json_equal((*inst_)[hashed[a].second], (*inst_)[hashed[b].second])) continue;
        size_t i = std::min(hashed[a].second, hashed[b].second), j = std::max(hashed[a].second, hashed[b].second);
        // The error holds the two positions, the lower as `limit` and the higher as `found`: [7,
        // 8, 7] gives 0 and 2.
        return counted(false, ErrorKind::kUniqueItems, i, j);
      }
    }
    return true;
  }

 private:
  bool multiple_of(double d) {
    double v = inst_->get<double>();
    bool ok = true;
    if (d != 0) {
      double q = v / d;
      // The tolerance absorbs the rounding of decimal fractions. 0.3 / 0.1 comes out as
      // 2.9999999999999996, well within 3e-9 of 3, so 0.3 counts as a multiple of 0.1; 0.35 / 0.1
      // is about 0.5 away from a whole number and fails. A quotient that is not finite fails as
      // well.
      ok = std::isfinite(q) && std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
    }
    if (ok) return true;
    if (ValidationError* e = add(ErrorKind::kMultipleOf)) {
      e->limit = d;
      e->found = *inst_;
    }
    return false;
  }

  // Held by reference, like the options below, so both must outlive the walker.
  const CompiledSet& set_;
  const ValidateOptions& options_;
  Subschema::ApplyFunction fn_;
  // Borrowed from the caller's value, which must not change during a walk.
  const json* inst_ = nullptr;
  const Subschema* sub_ = nullptr;
  std::vector<ValidationError>* sink_ = nullptr;
  std::vector<std::string> path_;
  // The schemas applied so far, outermost first; those from in_place_base_
  // on apply to the current value.
  std::vector<const Subschema*> in_place_;
  // An index rather than an iterator, because `in_place_` may reallocate as it grows.
  size_t in_place_base_ = 0;
  // Runs on across nested sinks for the walker's whole life, so `max_errors` limits the tree of
  // errors as a whole.
  size_t recorded_ = 0;
};

// The plain text of a value: texts without quotes, integral numbers without
// a fraction.
std::string plain(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 1e15 a whole double is exact and fits int64_t, so 5.0 is written as "5". Larger values
    // and fractions keep json's own notation.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  }
  if (v.is_null() && v.type() == json::value_t::null) return "null";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& names, bool quoted) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    if (quoted) out += '\'';
    out += names[i];
    if (quoted) out += '\'';
  }
  return out;
}

}  // namespace

// kind_info uses the kind as an index, so the table needs one row for each kind in the order of
// the enum. The check counts on kIfElse being the last enumerator.
static_assert(std::size(kKindTable) == static_cast<size_t>(ErrorKind::kIfElse) + 1);

const KindInfo& kind_info(ErrorKind kind) { return kKindTable[static_cast<size_t>(kind)]; }

std::string ValidationError::message() const {
  std::string_view format = kind_info(kind).format;
  std::string out;
  // Copies the format and replaces {limit}, {found}, {names}, {types}, {text} and {cmp}; an
  // unknown key adds nothing. A format containing "<{cmp} {limit}" would give "<= 5" for an
  // inclusive limit of 5 and "< 5" for an exclusive one. Inserted values are not scanned again, so
  // braces inside them stay as they are. Each "{" needs its "}", as there is no escape for a
  // literal brace.
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '{') {
      out.push_back(format[i++]);
      continue;
    }
    size_t end = format.find('}', i);
    std::string_view key = format.substr(i + 1, end - i - 1);
    if (key == "limit") out += plain(limit);
    else if (key == "found") out += plain(found);
    else if (key == "names") out += joined(names, true);
    else if (key == "types") out += joined(names, false);
    else if (key == "text") out += text;
    else if (key == "cmp") out += exclusive ? "" : "=";
    i = end + 1;
  }
  return out;
}

bool Schema::validate(const nlohmann::json& instance, const ValidateOptions& options, ValidationError* error) const {
  // A schema with no root accepts nothing, and `error` is left untouched in that case.
  if (root_ == nullptr) return false;
  const auto* root = static_cast<const Subschema*>(root_);
  Walker walker(*owner_, options);
  if (walker.run(root, instance, nullptr)) return true;
  // Without a place for errors the second walk is skipped. Otherwise the outer error is just a
  // holder: the failures become its causes, with locations that start at the instance's root.
  if (error != nullptr) {
    *error = ValidationError{};
    Walker collector(*owner_, options);
    collector.run(root, instance, &error->causes);
  }
  return false;
}

// Writes a location as a path expression: "items", "0", "unit price" become $.items[0]['unit
// price'], and an empty location is just $. Segments do not say whether they were a key or an
// index, so digits are put in brackets in both cases.
std::string path_form(const std::vector<std::string>& location) {
  std::string out = "$";
  for (const auto& seg : location) {
    bool digits = !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool ident = !seg.empty() && (std::isalpha(static_cast<unsigned char>(seg[0])) || seg[0] == '_') &&
                 std::all_of(seg.begin(), seg.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                 });
    if (digits) {
      out += "[" + seg + "]";
    } else if (ident) {
      out += "." + seg;
    } else {
      out += "['";
      // Backslashes and quotes are escaped so the closing quote stays unambiguous: the key it's
      // becomes ['it\'s'].
      for (char c : seg) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out.push_back(c);
      }
      out += "']";
    }
  }
  return out;
}

}  // namespace jorvane::dravik::jsonschema
