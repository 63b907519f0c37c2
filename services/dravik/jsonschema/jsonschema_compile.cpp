// Compiling schemas: a check of the document's references and patterns, then
// valijson's schema parser, then the RE2 programs of every pattern.
//
// The check comes first because valijson's parser follows reference chains
// by recursion without a guard: a chain of references that closes on itself
// never ends, and a remote reference fails with a text that does not name
// it.  The check walks the same keywords valijson parses, from each root,
// following local references:
//
//   in place    $ref, allOf, anyOf, oneOf, not, dependencies (schemas),
//               if, then, else               the same instance again
//   descending  properties, patternProperties, additionalProperties, items,
//               additionalItems, contains, propertyNames
//
// A cycle made only of in-place edges would check one instance forever; it
// is refused.  Cycles through a descending edge (tree schemas) are fine: the
// walk then goes no deeper than the instance.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "jsonschema_int.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema_parser.hpp>

namespace jorvane::dravik::jsonschema {
namespace {

using nlohmann::json;

// Schema nodes along one path of the walk, at most; deeper documents are
// refused before valijson's recursive parser sees them.
constexpr size_t kMaxSchemaDepth = 256;

// The walk in expand and the choice of valijson's parser version both ask this, so the two stay in
// step. OpenAPI 3.0 falls on the draft 4 side.
bool is_draft7(Dialect d) { return d == Dialect::kDraft7 || d == Dialect::kOpenAPI31; }

// Decodes one reference token of a JSON pointer taken from a URI fragment.
bool decode_token(std::string_view in, std::string& out) {
  // The caller reuses one string for successive tokens, so it must be emptied first.
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two characters after the percent sign; a token ending in "%4" fails here
      // instead of being read past its end.
      if (i + 2 >= in.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives hi 4 and lo 1, so 4 * 16 + 1 = 65, the letter A. The index moves by 2 below
      // because the loop's own increment covers the third character.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  // Tilde escapes are undone after the percent escapes because a tilde may itself arrive as "%7E":
  // "a%7E1b" becomes "a~1b" and then "a/b".
  std::string unescaped;
  for (size_t i = 0; i < out.size(); ++i) {
    // One left-to-right pass handles both escapes, so "~01" yields "~1" and is not unescaped a
    // second time into a slash.
    if (out[i] == '~' && i + 1 < out.size() && (out[i + 1] == '0' || out[i + 1] == '1')) {
      unescaped.push_back(out[i + 1] == '0' ? '~' : '/');
      ++i;
    } else if (out[i] == '~') {
      // A tilde that ends the token or is followed by something other than 0 or 1 is malformed,
      // and the whole pointer then resolves to nothing.
      return false;
    } else {
      unescaped.push_back(out[i]);
    }
  }
  out = std::move(unescaped);
  return true;
}

// Reverses the tilde step of decode_token: the key "a/b" becomes "a~1b". Percent signs are left
// alone, since the paths built from it go into error messages and are not resolved again.
std::string escape_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

std::string shown(const std::string& pointer) { return pointer.empty() ? "#" : "#" + pointer; }

// One step from a schema node to a subschema or a reference target. The pointer refers into the
// checked document, the path serves error messages, and in_place tells the cycle search whether
// the step stays on the same instance.
struct Edge {
  const json* to;
  std::string path;
  bool in_place;
};

// The check of references and patterns (see the file comment).
class Checker {
 public:
  Checker(const json& doc, Dialect dialect) : doc_(doc), dialect_(dialect) {}

  // Walks from each root in turn into one shared graph, then searches that graph for in-place
  // cycles. The search comes last because it relies on the target of each edge having been
  // expanded.
  svc::Status run(const std::vector<std::string>& roots) {
    for (const auto& pointer : roots) {
      const json* root = resolve_pointer(doc_, pointer);
      if (root == nullptr) return svc::Error("schema pointer '" + pointer + "' names nothing in the document");
      if (auto st = walk(root, pointer); !st) return st;
    }
    return find_in_place_cycle();
  }

  // Handed out non-const because PatternBinder adds programs for texts the walk did not meet. run
  // fills the map, so it has to come first.
  std::map<std::string, std::shared_ptr<const RE2>>& patterns() { return patterns_; }

 private:
  // Nodes are keyed by the address of their JSON value, so a schema reached both by its own place
  // and by a reference is one node. path is the one by which it was first reached.
  struct Node {
    std::string path;
    std::vector<Edge> edges;
  };

  // Depth-first over schema nodes; each node is expanded once.
  svc::Status walk(const json* root, const std::string& root_path) {
    // next is the index of the edge to follow when this frame is on top of the stack again.
    struct Frame {
      const json* node;
      size_t next = 0;
    };
    // A root that an earlier root already led to needs no second walk.
    if (nodes_.count(root)) return {};
    std::vector<Frame> stack;
    if (auto st = expand(root, root_path); !st) return st;
    stack.push_back({root});
    while (!stack.empty()) {
      Frame& top = stack.back();
      // This reference stays valid while expand inserts into nodes_ below, since an unordered_map
      // does not move its elements when it rehashes.
      const auto& edges = nodes_[top.node].edges;
      if (top.next == edges.size()) {
        stack.pop_back();
        continue;
      }
      const Edge& e = edges[top.next++];
      // Skipping expanded targets is what lets the walk of a recursive schema end, such as
      // {"properties": {"child": {"$ref": "#"}}}.
      if (nodes_.count(e.to)) continue;
      // The stack holds the path from the root to the current node, so a path of 256 nodes passes
      // and a 257th node, if not yet expanded, is refused.
      if (stack.size() >= kMaxSchemaDepth)
        return svc::Error("schema nesting at " + shown(e.path) + " is deeper than " +
                          std::to_string(kMaxSchemaDepth) + " levels");
      const json* to = e.to;
      std::string path = e.path;
      // Expansion must precede the push: the loop reads the edges of the top frame, and an
      // unexpanded node would look like one without children.
      if (auto st = expand(to, path); !st) return st;
      stack.push_back({to});
    }
    return {};
  }

  // Compiles each distinct text once; later uses share the first program. RE2 has no lookahead or
  // backreferences, so a pattern such as "(?=a)" fails here. RE2's own logging is switched off
  // because the error text goes back to the caller.
  svc::Status add_pattern(const std::string& pattern, const std::string& where) {
    if (patterns_.count(pattern)) return {};
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<RE2>(pattern, options);
    if (!re->ok())
      return svc::Error("pattern at " + shown(where) + " is not supported: " + re->error());
    patterns_.emplace(pattern, std::move(re));
    return {};
  }

  // Records the node's edges and compiles its patterns.
  svc::Status expand(const json* node, const std::string& path) {
    // The entry is made even when the value is not an object, so a boolean schema counts as
    // visited and has an empty edge list.
    Node& n = nodes_[node];
    n.path = path;
    if (!node->is_object()) return {};
    auto ref = node->find("$ref");
    // A reference stands in for its siblings: the target becomes the node's one edge, and keywords
    // beside "$ref" are neither walked nor have their patterns compiled here.
    if (ref != node->end() && ref->is_string()) {
      const std::string& text = ref->get_ref<const std::string&>();
      size_t hash = text.find('#');
      // A text without "#" gives npos, which also differs from 0, so "other.json" and
      // "other.json#/a" are both refused while "#/a" goes on.
      if (hash != 0)
        return svc::Error("reference '" + text + "' at " + shown(path) +
                          " is not local: only references into the same document are followed");
      std::string_view fragment = std::string_view(text).substr(1);
      // "#" alone leaves an empty fragment and resolves to the document itself. A named anchor
      // such as "#pet" does not start with a slash and is reported as naming nothing.
      const json* target = resolve_pointer(doc_, fragment);
      if (target == nullptr)
        return svc::Error("reference '" + text + "' at " + shown(path) + " names nothing in the document");
      nodes_[node].edges.push_back({target, std::string(fragment), true});
      return {};
    }
    auto child = [&](const json& v, const std::string& p, bool in_place) {
      nodes_[node].edges.push_back({&v, p, in_place});
    };
    // Covers the shapes a keyword may take: a list, as in allOf, gives one edge per element with
    // its index in the path, a single object or boolean gives one edge, and other types add none.
    auto members = [&](const char* key, bool in_place) {
      auto it = node->find(key);
      if (it == node->end()) return;
      std::string base = path + "/" + key;
      if (it->is_array()) {
        for (size_t i = 0; i < it->size(); ++i) child((*it)[i], base + "/" + std::to_string(i), in_place);
      } else if (it->is_object() || it->is_boolean()) {
        child(*it, base, in_place);
      }
    };
    // Adds an edge for the members of a map from names to schemas. With objects_only, dependencies
    // of {"a": ["b"], "c": {}} give one edge, for c, because the list under a holds property names
    // and is no schema.
    auto map_of = [&](const char* key, bool in_place, bool objects_only) {
      auto it = node->find(key);
      if (it == node->end() || !it->is_object()) return;
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (objects_only && !m->is_object() && !m->is_boolean()) continue;
        child(*m, path + "/" + key + "/" + escape_token(m.key()), in_place);
      }
    };
    members("allOf", true);
    members("anyOf", true);
    members("oneOf", true);
    members("not", true);
    map_of("dependencies", true, true);
    // The keywords followed here have to match what valijson reads for the same dialect; one
    // missing from the walk could carry a cycle into the parser unchecked.
    if (is_draft7(dialect_)) {
      members("if", true);
      members("then", true);
      members("else", true);
      members("contains", false);
      members("propertyNames", false);
    }
    map_of("properties", false, false);
    map_of("patternProperties", false, false);
    members("additionalProperties", false);
    members("items", false);
    members("additionalItems", false);
    if (auto it = node->find("pattern"); it != node->end() && it->is_string())
      if (auto st = add_pattern(it->get<std::string>(), path + "/pattern"); !st) return st;
    // The keys of patternProperties are themselves regular expressions, so they are compiled here,
    // while their values became edges above.
    if (auto it = node->find("patternProperties"); it != node->end() && it->is_object())
      for (auto m = it->begin(); m != it->end(); ++m)
        if (auto st = add_pattern(m.key(), path + "/patternProperties/" + escape_token(m.key())); !st) return st;
    return {};
  }

  // A cycle of in-place edges only: white/grey/black depth-first search.
  svc::Status find_in_place_cycle() {
    // Grey marks nodes on the current path, black those whose in-place edges are finished. kWhite
    // must stay the first value, because color[...] creates a missing entry as zero.
    enum Color : uint8_t { kWhite, kGrey, kBlack };
    std::unordered_map<const json*, Color> color;
    // walk has expanded each edge's target, so the nodes_[...] lookups inside this loop find
    // existing entries. An insertion here could rehash the map and invalidate the iteration.
    for (auto& [start, unused] : nodes_) {
      if (color[start] != kWhite) continue;
      std::vector<std::pair<const json*, size_t>> stack{{start, 0}};
      color[start] = kGrey;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& edges = nodes_[node].edges;
        if (next == edges.size()) {
          color[node] = kBlack;
          stack.pop_back();
          continue;
        }
        const Edge& e = edges[next++];
        // In {"properties": {"child": {"$ref": "#"}}} the edge from child to the root is in place,
        // but the one from the root to child descends and is skipped, so no cycle is seen.
        if (!e.in_place) continue;
        Color c = color[e.to];
        // A grey target lies on the current path, so this edge closes a cycle. A root of {"$ref":
        // "#"} does so with its first edge, which leads back to itself.
        if (c == kGrey) {
          return svc::Error("reference cycle through " + shown(nodes_[node].path) + " and " + shown(e.path) +
                            " never descends into the value");
        }
        if (c == kWhite) {
          color[e.to] = kGrey;
          stack.push_back({e.to, 0});
        }
      }
    }
    return {};
  }

  // Held by reference, and nodes_ is keyed by addresses inside it, so the document must outlive
  // the checker and stay unchanged.
  const json& doc_;
  Dialect dialect_;
  std::unordered_map<const json*, Node> nodes_;
  std::map<std::string, std::shared_ptr<const RE2>> patterns_;
};

// Turns an OpenAPI boolean keyword into a FlagConstraint during valijson's parse. A value of
// another type throws, which compile_impl turns into an error, so "nullable": "yes" fails the
// compile.
class FlagBuilder final : public valijson::ConstraintBuilder {
 public:
  FlagBuilder(FlagConstraint::Flag flag, const char* keyword) : flag_(flag), keyword_(keyword) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    if (!value.isBool()) throw std::runtime_error(std::string("'") + keyword_ + "' must be a boolean");
    return new FlagConstraint(flag_, value.asBool());
  }

 private:
  FlagConstraint::Flag flag_;
  // Kept as a bare pointer, so the text must outlive the builder; compile_impl passes string
  // literals.
  const char* keyword_;
};

// Collects every subschema once and binds each pattern text to its program.
class PatternBinder final : public valijson::constraints::ConstraintVisitor {
 public:
  PatternBinder(CompiledSet& set, std::map<std::string, std::shared_ptr<const RE2>>& programs)
      : set_(set), programs_(programs) {}

  // Uses a work list in place of recursion, and seen_ keeps a subschema from being queued twice,
  // so recursive schemas end. It may be called for several roots in turn; parts they share are
  // bound once.
  svc::Status bind(const valijson::Subschema* root) {
    push(root);
    // A failed bind_text is noted in status_, because several visits drop the results of their
    // callbacks; the loop stops on it here.
    while (!todo_.empty() && status_.ok()) {
      const valijson::Subschema* s = todo_.back();
      todo_.pop_back();
      valijson::Subschema::ApplyFunction fn = [this](const valijson::constraints::Constraint& c) {
        return c.accept(*this);
      };
      s->apply(fn);
    }
    return status_;
  }

  bool visit(const AllOfConstraint& c) override { return subs(c); }
  bool visit(const AnyOfConstraint& c) override { return subs(c); }
  bool visit(const OneOfConstraint& c) override { return subs(c); }
  // An absent then or else comes as a null pointer, which push ignores.
  bool visit(const ConditionalConstraint& c) override {
    push(c.getIfSubschema());
    push(c.getThenSubschema());
    push(c.getElseSubschema());
    return true;
  }
  bool visit(const ConstConstraint&) override { return true; }
  bool visit(const ContainsConstraint& c) override { return push(c.getSubschema()); }
  bool visit(const DependenciesConstraint& c) override {
    c.applyToSchemaDependencies([this](const auto&, const valijson::Subschema* s) { return push(s); });
    return true;
  }
  bool visit(const EnumConstraint&) override { return true; }
  bool visit(const FormatConstraint&) override { return true; }
  bool visit(const LinearItemsConstraint& c) override {
    c.applyToItemSubschemas([this](unsigned, const valijson::Subschema* s) { return push(s); });
    return push(c.getAdditionalItemsSubschema());
  }
  bool visit(const MaximumConstraint&) override { return true; }
  bool visit(const MaxItemsConstraint&) override { return true; }
  bool visit(const MaxLengthConstraint&) override { return true; }
  bool visit(const MaxPropertiesConstraint&) override { return true; }
  bool visit(const MinimumConstraint&) override { return true; }
  bool visit(const MinItemsConstraint&) override { return true; }
  bool visit(const MinLengthConstraint&) override { return true; }
  bool visit(const MinPropertiesConstraint&) override { return true; }
  bool visit(const MultipleOfDoubleConstraint&) override { return true; }
  bool visit(const MultipleOfIntConstraint&) override { return true; }
  bool visit(const NotConstraint& c) override { return push(c.getSubschema()); }
  bool visit(const PatternConstraint& c) override {
    // The key is the address of the constraint object itself, so a lookup through pattern_for
    // needs that same address.
    return bind_text(&c, c.getPattern<std::allocator<char>>());
  }
  // FlagConstraint arrives here through its base class; it holds neither subschemas nor patterns.
  bool visit(const PolyConstraint&) override { return true; }
  bool visit(const PropertiesConstraint& c) override {
    c.applyToProperties([this](const auto&, const valijson::Subschema* s) { return push(s); });
    c.applyToPatternProperties([this](const auto& key, const valijson::Subschema* s) {
      // Here the key is the address of the pattern string inside the constraint, since one
      // PropertiesConstraint can hold several patterns.
      return bind_text(&key, std::string(key.c_str())) && push(s);
    });
    return push(c.getAdditionalPropertiesSubschema());
  }
  bool visit(const PropertyNamesConstraint& c) override { return push(c.getSubschema()); }
  bool visit(const RequiredConstraint&) override { return true; }
  bool visit(const SingularItemsConstraint& c) override { return push(c.getItemsSubschema()); }
  bool visit(const TypeConstraint& c) override {
    c.applyToSchemaTypes([this](unsigned, const valijson::Subschema* s) { return push(s); });
    return true;
  }
  bool visit(const UniqueItemsConstraint&) override { return true; }

 private:
  template <typename C>
  bool subs(const C& c) {
    c.applyToSubschemas([this](unsigned, const valijson::Subschema* s) { return push(s); });
    return true;
  }
  bool push(const valijson::Subschema* s) {
    // Null stands for an absent optional subschema. The result is true in either case, so that the
    // iteration calling this goes on.
    if (s != nullptr && seen_.insert(s).second) todo_.push_back(s);
    return true;
  }
  bool bind_text(const void* key, const std::string& text) {
    auto it = programs_.find(text);
    if (it == programs_.end()) {
      // A pattern the check did not reach (valijson read more than it did).
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_shared<RE2>(text, options);
      if (!re->ok()) {
        status_ = svc::Error("pattern '" + text + "' is not supported: " + re->error());
        return false;
      }
      it = programs_.emplace(text, std::move(re)).first;
    }
    // Shares ownership of the program, which therefore outlives the checker's map once compiling
    // is over.
    set_.patterns.emplace(key, it->second);
    return true;
  }

  // Both references must outlive the binder. programs_ is the checker's own map, so a program
  // added by bind_text serves later uses of the same text.
  CompiledSet& set_;
  std::map<std::string, std::shared_ptr<const RE2>>& programs_;
  std::vector<const valijson::Subschema*> todo_;
  std::unordered_set<const valijson::Subschema*> seen_;
  svc::Status status_;
};

// The member subschemas of the root's anyOf (compile_all's wrapper).
class MemberCollector final : public valijson::constraints::ConstraintVisitor {
 public:
  std::vector<const valijson::Subschema*> members;
  // Does not descend into the members, so an anyOf nested inside one of them is not collected.
  bool visit(const AnyOfConstraint& c) override {
    c.applyToSubschemas([this](unsigned, const valijson::Subschema* s) {
      members.push_back(s);
      return true;
    });
    return true;
  }
// The visitor interface is abstract, so each constraint type needs an override before the class
// can be instantiated. A type newly added to valijson has to be added here and in PatternBinder.
#define JV_IGNORE(T) \
  bool visit(const T&) override { return true; }
  JV_IGNORE(AllOfConstraint)
  JV_IGNORE(ConditionalConstraint)
  JV_IGNORE(ConstConstraint)
  JV_IGNORE(ContainsConstraint)
  JV_IGNORE(DependenciesConstraint)
  JV_IGNORE(EnumConstraint)
  JV_IGNORE(FormatConstraint)
  JV_IGNORE(LinearItemsConstraint)
  JV_IGNORE(MaximumConstraint)
  JV_IGNORE(MaxItemsConstraint)
  JV_IGNORE(MaxLengthConstraint)
  JV_IGNORE(MaxPropertiesConstraint)
  JV_IGNORE(MinimumConstraint)
  JV_IGNORE(MinItemsConstraint)
  JV_IGNORE(MinLengthConstraint)
  JV_IGNORE(MinPropertiesConstraint)
  JV_IGNORE(MultipleOfDoubleConstraint)
  JV_IGNORE(MultipleOfIntConstraint)
  JV_IGNORE(NotConstraint)
  JV_IGNORE(OneOfConstraint)
  JV_IGNORE(PatternConstraint)
  JV_IGNORE(PolyConstraint)
  JV_IGNORE(PropertiesConstraint)
  JV_IGNORE(PropertyNamesConstraint)
  JV_IGNORE(RequiredConstraint)
  JV_IGNORE(SingularItemsConstraint)
  JV_IGNORE(TypeConstraint)
  JV_IGNORE(UniqueItemsConstraint)
#undef JV_IGNORE
};

// Keywords valijson reads on a schema object; compile_all's wrapper root
// drops them so that the document's own top level adds no constraint.
constexpr const char* kRootKeywords[] = {
    "id", "$id", "$ref", "allOf", "anyOf", "oneOf", "not", "const", "contains", "dependencies",
    "description", "enum", "format", "items", "additionalItems", "if", "then", "else", "maximum",
    "exclusiveMaximum", "minimum", "exclusiveMinimum", "maxItems", "maxLength", "maxProperties",
    "minItems", "minLength", "minProperties", "multipleOf", "divisibleBy", "pattern", "properties",
    "patternProperties", "additionalProperties", "propertyNames", "required", "title", "type",
    "uniqueItems", "nullable", "readOnly", "disallow", "extends"};

// Does the work of compile and compile_all. Null pointers mean the document is itself the one
// schema; otherwise the result has one schema per pointer, in the same order.
svc::Result<std::vector<Schema>> compile_impl(const json& document, const std::vector<std::string>* pointers,
                                              Dialect dialect) {
  Checker checker(document, dialect);
  const std::vector<std::string> whole{""};
  if (auto st = checker.run(pointers ? *pointers : whole); !st) return st.error();

  // The set gets its final place on the heap before parsing, because the binder records addresses
  // inside its schema; it must not be copied or moved afterwards.
  auto set = std::make_shared<CompiledSet>();
  try {
    valijson::SchemaParser parser(is_draft7(dialect) ? valijson::SchemaParser::kDraft7
                                                     : valijson::SchemaParser::kDraft4);
    // The parser takes ownership of the builders. OpenAPI 3.0 gets both flags, 3.1 gets readOnly
    // alone, and the plain drafts get neither.
    if (dialect == Dialect::kOpenAPI30)
      parser.addConstraintBuilder("nullable", new FlagBuilder(FlagConstraint::kNullable, "nullable"));
    if (dialect == Dialect::kOpenAPI30 || dialect == Dialect::kOpenAPI31)
      parser.addConstraintBuilder("readOnly", new FlagBuilder(FlagConstraint::kReadOnly, "readOnly"));
    std::vector<const valijson::Subschema*> roots;
    if (pointers == nullptr) {
      parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(document), set->schema);
      roots.push_back(set->schema.root());
    } else {
      // A copy, since keywords are erased from it. The other members stay, so
      // "#/components/schemas/Pet" still resolves inside the wrapper.
      json wrapper = document.is_object() ? document : json::object();
      for (const char* k : kRootKeywords) wrapper.erase(k);
      // Must follow the erasing, which drops "anyOf" too. The list then holds one reference per
      // pointer: "/components/schemas/Pet" becomes {"$ref": "#/components/schemas/Pet"}.
      json& members = wrapper["anyOf"] = json::array();
      for (const auto& p : *pointers) members.push_back({{"$ref", "#" + p}});
      parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(wrapper), set->schema);
      MemberCollector collector;
      valijson::Subschema::ApplyFunction fn = [&](const valijson::constraints::Constraint& c) {
        return c.accept(collector);
      };
      set->schema.root()->apply(fn);
      roots = std::move(collector.members);
      // Callers match schemas to pointers by position, so a differing count would pair them
      // wrongly.
      if (roots.size() != pointers->size()) return svc::Error("schema set lost a member while compiling");
    }
    PatternBinder binder(*set, checker.patterns());
    for (const auto* r : roots)
      if (auto st = binder.bind(r); !st) return st.error();
    // Each Schema is handed this shared owner with a bare root pointer into the set, so the set
    // has to live as long as the last of them.
    std::shared_ptr<const CompiledSet> owner = set;
    std::vector<Schema> out;
    out.reserve(roots.size());
    for (const auto* r : roots) out.push_back(CompiledSet::make_schema(owner, r));
    return out;
  } catch (const std::exception& e) {
    return svc::Error(std::string("schema does not compile: ") + e.what());
  }
}

}  // namespace

// Returns an address inside root, which the checker uses as the node's identity, or null when the
// pointer is malformed or names nothing. A pointer that is not empty must start with a slash.
const json* resolve_pointer(const json& root, std::string_view pointer) {
  const json* node = &root;
  if (pointer.empty()) return node;
  if (pointer.front() != '/') return nullptr;
  std::string token;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    // Splitting comes before decoding, so "/a~1b" is the single key "a/b". A lone "/" names the
    // member whose key is empty.
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!decode_token(raw, token)) return nullptr;
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      // "0" and "10" are indexes; "01" and "-" are not. The limit of nine digits keeps stoul from
      // overflowing and throwing.
      if (token.empty() || token.size() > 9 || !std::all_of(token.begin(), token.end(), ::isdigit) ||
          (token.size() > 1 && token[0] == '0'))
        return nullptr;
      size_t index = std::stoul(token);
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return node;
    pos = end + 1;
  }
}

svc::Result<Schema> compile(const json& document, Dialect dialect) {
  auto r = compile_impl(document, nullptr, dialect);
  if (!r) return r.error();
  // Without pointers compile_impl yields exactly one schema, so front is there to take.
  return std::move(r.value().front());
}

svc::Result<std::vector<Schema>> compile_all(const json& document, const std::vector<std::string>& pointers,
                                             Dialect dialect) {
  return compile_impl(document, &pointers, dialect);
}

}  // namespace jorvane::dravik::jsonschema
