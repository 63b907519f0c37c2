// Loading one OpenAPI 3 document: the model, the schemas, the checks.  The
// steps and their error texts are described in openapi_document.h.
#include "openapi_document.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_set>

#include "openapi_tree.h"

namespace jorvane::dravik::openapi {
namespace {

using nlohmann::json;
namespace js = jorvane::dravik::jsonschema;

// Reference hops followed for one parameter, body or path item at most.
constexpr size_t kMaxReferenceHops = 64;

// The methods of a path item, in the standard's order.
constexpr const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Keywords beside `$ref` that say nothing about the value.
bool annotation(const std::string& key) {
  static const std::set<std::string> kAnnotations = {"description", "summary", "title", "example", "examples",
                                                     "deprecated", "$comment", "externalDocs", "xml"};
  // rfind limited to position 0 tests for a prefix: "x-note" is an annotation, "max-x-" is not.
  return kAnnotations.count(key) || key.rfind("x-", 0) == 0;
}

// JSON Schema 2020-12 keywords of OpenAPI 3.1 with no draft 7 counterpart.
constexpr const char* kUnsupported31[] = {"unevaluatedProperties", "unevaluatedItems", "$dynamicRef",
                                          "$dynamicAnchor", "$recursiveRef", "$recursiveAnchor"};

// The root pointer is empty, so it reads as a bare "#".
std::string shown(const std::string& pointer) { return "#" + pointer; }

// A "required" flag: anything but a boolean reads as false here (json's
// value() would throw), and the schema check then refuses the document.
bool required_flag(const json& object) {
  auto it = object.find("required");
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A node and the pointer leading to it from the root, without the "#". The two must change
// together: reads go through `node`, which the tree owns, while error texts and schema pointers
// are built from `pointer`.
struct Located {
  const json* node;
  std::string pointer;
};

// Follows `$ref` from `at` to a node that is not a reference.
svc::Result<Located> follow(const json& root, Located at) {
  std::set<const json*> seen;
  while (at.node->is_object() && at.node->contains("$ref")) {
    const json& ref = (*at.node)["$ref"];
    if (!ref.is_string()) return svc::Error("the $ref at " + shown(at.pointer) + " is not a text");
    const std::string& text = ref.get_ref<const std::string&>();
    if (text.empty() || text[0] != '#')
      return svc::Error("reference '" + text + "' at " + shown(at.pointer) +
                        " is not local: only references into the same document are followed");
    const json* target = js::resolve_pointer(root, std::string_view(text).substr(1));
    if (target == nullptr) return svc::Error("reference '" + text + "' at " + shown(at.pointer) + " names nothing");
    // The set holds the targets visited so far. A reference into A, where A refers to B and B back
    // to A, gives the targets A, B and A again, and the second A is refused. The size test ends a
    // long chain without a cycle with the same error.
    if (!seen.insert(target).second || seen.size() > kMaxReferenceHops)
      return svc::Error("reference cycle through '" + text + "' at " + shown(at.pointer));
    // The result names the place of the definition, not of the reference, so pointers that callers
    // extend from it need not lead through a `$ref`.
    at = {target, text.substr(1)};
  }
  return at;
}

// Keeps both levels of the format: the list holds alternatives, and one requirement holds the
// schemes needed together. An empty list and an empty requirement are both valid results.
svc::Result<SecurityList> read_security(const json& node, const std::string& pointer) {
  if (!node.is_array()) return svc::Error("security at " + shown(pointer) + " is not a list");
  SecurityList list;
  for (const auto& req : node) {
    if (!req.is_object()) return svc::Error("a security requirement at " + shown(pointer) + " is not a mapping");
    SecurityRequirement& r = list.emplace_back();
    for (auto it = req.begin(); it != req.end(); ++it) {
      std::vector<std::string> scopes;
      // A scheme is kept even when its value is not a list; it then has no scopes. Entries that
      // are not texts are passed over without an error.
      if (it->is_array())
        for (const auto& s : *it)
          if (s.is_string()) scopes.push_back(s.get<std::string>());
      r.emplace_back(it.key(), std::move(scopes));
    }
  }
  return list;
}

// Builds the model of one tree; the schemas are collected, not compiled.
class ModelBuilder {
 public:
  // The calls must come in the order build, register_uses, prepare_schemas. The first fills the
  // model, the second takes pointers into the finished model, and the third works through those
  // pointers and rewrites the tree. Tree, path order and model are held by reference and must
  // outlive the builder.
  ModelBuilder(json& tree, const std::vector<std::string>& path_order, Model& model)
      : tree_(tree), path_order_(path_order), model_(model) {}

  svc::Status build() {
    auto version = tree_.find("openapi");
    if (version == tree_.end()) {
      auto swagger = tree_.find("swagger");
      return svc::Error("documents of version " + (swagger->is_string() ? swagger->get<std::string>() : "2") +
                        " (\"swagger\") are not read: only OpenAPI 3.0 and 3.1 are supported");
    }
    if (!version->is_string()) return svc::Error("the \"openapi\" field is not a text");
    model_.version = version->get<std::string>();
    // Only the start of the version is compared, so "3.0.3" selects the 3.0 dialect. The dialect
    // later decides how schemas are rewritten and compiled and which checks ValidateOAS makes.
    if (model_.version.rfind("3.0", 0) == 0) {
      model_.dialect = js::Dialect::kOpenAPI30;
    } else if (model_.version.rfind("3.1", 0) == 0) {
      model_.dialect = js::Dialect::kOpenAPI31;
    } else {
      return svc::Error("OpenAPI version \"" + model_.version + "\" is not supported: only 3.0 and 3.1 are read");
    }
    if (auto sec = tree_.find("security"); sec != tree_.end()) {
      auto list = read_security(*sec, "/security");
      if (!list) return list.error();
      model_.security = std::move(list.value());
    }
    auto paths = tree_.find("paths");
    // Missing paths are no error at this stage: the build succeeds with has_paths false, and
    // ValidateOAS decides whether the document may do without them.
    if (paths == tree_.end() || paths->is_null()) return {};
    if (!paths->is_object()) return svc::Error("\"paths\" is not a mapping");
    model_.has_paths = true;
    // The model follows `path_order_`, because json keeps object keys sorted. Its entries must be
    // keys of `paths`: this non-const operator[] would add a null for an unknown one, which
    // read_path_item then refuses.
    for (const auto& key : path_order_) {
      auto item = read_path_item(key, (*paths)[key]);
      if (!item) return item.error();
      model_.paths.push_back(std::move(item.value()));
    }
    return {};
  }

  // Rewrites the schemas the model uses (see normalize) and collects their
  // property lists; gives the pointers to compile, in the order of `uses_`.
  svc::Status prepare_schemas(std::vector<std::string>& pointers) {
    // All rewriting comes before any collecting, because collect_properties stops at a `$ref` and
    // so counts on its siblings having been moved into an allOf.
    for (SchemaUse* use : uses_)
      if (auto st = normalize(use->pointer); !st) return st;
    for (SchemaUse* use : uses_) {
      // The set leaves the names sorted and without duplicates. `seen` starts empty for each use,
      // because two uses of one schema must both list its names.
      std::set<std::string> names;
      std::unordered_set<const json*> seen;
      if (const json* node = js::resolve_pointer(tree_, use->pointer))
        collect_properties(*node, names, seen, use->has_properties, 0);
      use->properties.assign(names.begin(), names.end());
      // Added even when the pointer resolves to nothing, so that pointers[i] still belongs to
      // uses_[i]; BuildModel hands out the compiled schemas by that index.
      pointers.push_back(use->pointer);
    }
    return {};
  }

  const std::vector<SchemaUse*>& uses() const { return uses_; }

 private:
  svc::Result<PathItem> read_path_item(const std::string& key, const json& raw) {
    std::string pointer = "/paths/" + js::pointer_token(key);
    auto at = follow(tree_, {&raw, pointer});
    if (!at) return at.error();
    const json& node = *at->node;
    if (!node.is_object()) return svc::Error("the path item at " + shown(pointer) + " is not a mapping");
    PathItem item;
    item.path = key;
    item.node = &node;
    // From here on pointers start at `at->pointer`, the place reached after following a `$ref`.
    // These parameters stay with the path item and are not merged into those of its operations.
    if (auto st = read_parameters(node, at->pointer, item.parameters); !st) return st.error();
    // Looking up the known methods, rather than looping over the node's keys, leaves fields such
    // as "summary" alone and gives the operations a fixed order.
    for (const char* method : kMethods) {
      auto op = node.find(method);
      if (op == node.end()) continue;
      std::string op_pointer = at->pointer + "/" + method;
      if (!op->is_object()) return svc::Error("the operation at " + shown(op_pointer) + " is not a mapping");
      Operation& o = item.operations.emplace_back();
      o.method = method;
      o.node = &*op;
      if (auto st = read_parameters(*op, op_pointer, o.parameters); !st) return st.error();
      if (auto sec = op->find("security"); sec != op->end()) {
        auto list = read_security(*sec, op_pointer + "/security");
        if (!list) return list.error();
        // Tells an empty `security` list, which lifts the global requirement, from no `security`
        // at all. copyGlobalSecurityToPathItems relies on the difference.
        o.has_security = true;
        o.security = std::move(list.value());
      }
      if (auto body = op->find("requestBody"); body != op->end()) {
        auto rb = read_body(*body, op_pointer + "/requestBody");
        if (!rb) return rb.error();
        o.request_body = std::move(rb.value());
      }
    }
    return item;
  }

  svc::Status read_parameters(const json& holder, const std::string& pointer, std::vector<Parameter>& out) {
    auto list = holder.find("parameters");
    if (list == holder.end()) return {};
    if (!list->is_array()) return svc::Error("parameters at " + shown(pointer) + " are not a list");
    for (size_t i = 0; i < list->size(); ++i) {
      auto at = follow(tree_, {&(*list)[i], pointer + "/parameters/" + std::to_string(i)});
      if (!at) return at.error();
      const json& p = *at->node;
      // The contains tests must come first, because operator[] on a const json requires the key to
      // exist.
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("in") || !p["in"].is_string())
        return svc::Error("the parameter at " + shown(at->pointer) + " has no name or location");
      Parameter& param = out.emplace_back();
      param.name = p["name"].get<std::string>();
      param.in = p["in"].get<std::string>();
      param.required = required_flag(p);
      param.node = &p;
      // `schema` takes precedence over `content`, and of `content` only the first entry in key
      // order is used. A parameter with neither is kept, with its `schema` left empty.
      if (p.contains("schema")) {
        param.schema = SchemaUse{at->pointer + "/schema"};
      } else if (auto content = p.find("content"); content != p.end() && content->is_object() && !content->empty()) {
        auto first = content->begin();
        if (first->is_object() && first->contains("schema"))
          param.schema = SchemaUse{at->pointer + "/content/" + js::pointer_token(first.key()) + "/schema"};
      }
    }
    return {};
  }

  svc::Result<RequestBody> read_body(const json& raw, const std::string& pointer) {
    auto at = follow(tree_, {&raw, pointer});
    if (!at) return at.error();
    const json& b = *at->node;
    if (!b.is_object()) return svc::Error("the request body at " + shown(at->pointer) + " is not a mapping");
    RequestBody body;
    body.node = &b;
    body.required = required_flag(b);
    // A body without a `content` mapping is kept with an empty list. Likewise a media type without
    // a schema keeps `schema` empty, and register_uses passes over it.
    if (auto content = b.find("content"); content != b.end() && content->is_object()) {
      for (auto it = content->begin(); it != content->end(); ++it) {
        MediaType& m = body.content.emplace_back();
        m.name = it.key();
        m.node = &*it;
        if (it->is_object() && it->contains("schema"))
          m.schema = SchemaUse{at->pointer + "/content/" + js::pointer_token(it.key()) + "/schema"};
      }
    }
    return body;
  }

  // Makes a schema the dialect's compiler reads as meant:
  //   - `$ref` with sibling keywords: allOf of the reference and the siblings;
  //   - OpenAPI 3.1: prefixItems/items as items/additionalItems,
  //     dependentRequired and dependentSchemas as dependencies; keywords
  //     without a draft 7 counterpart are refused.
  // Each node is rewritten once, before its subschemas are visited; the tree
  // is ours until the document is published.
  svc::Status normalize(const std::string& root_pointer) {
    const json* root = js::resolve_pointer(tree_, root_pointer);
    if (root == nullptr) return {};
    std::vector<Located> todo{{root, root_pointer}};
    while (!todo.empty()) {
      Located at = todo.back();
      todo.pop_back();
      // Shared by all uses and keyed by address. It ends the walk of recursive schemas and spares
      // a definition used by many operations from being walked again.
      if (!normalized_.insert(at.node).second) continue;
      json& node = const_cast<json&>(*at.node);
      if (!node.is_object()) continue;
      // Mapping comes before the `$ref` step, so siblings that move into an allOf already have
      // their draft 7 form, and for_each_subschema below finds the subschemas under their new
      // keywords.
      if (model_.dialect == js::Dialect::kOpenAPI31)
        if (auto st = map_2020_12(node, at.pointer); !st) return st;
      auto ref = node.find("$ref");
      if (ref != node.end() && ref->is_string()) {
        bool siblings = std::any_of(node.items().begin(), node.items().end(),
                                    [](const auto& kv) { return kv.key() != "$ref" && !annotation(kv.key()); });
        // With only annotations beside it, the reference stands as it is. Its target is queued, so
        // that the definition it names is rewritten too.
        if (!siblings) {
          const std::string& text = ref->get_ref<const std::string&>();
          if (!text.empty() && text[0] == '#')
            if (const json* target = js::resolve_pointer(tree_, std::string_view(text).substr(1)))
              todo.push_back({target, text.substr(1)});
          continue;  // a remote reference is refused by the compiler, by name
        }
        // The reference is copied out before erase, which ends the iterator `ref`. {"$ref": "#/x",
        // "maxLength": 5} becomes {"allOf": [{"$ref": "#/x"}, {"maxLength": 5}]}. Both members are
        // then queued below, which is how the target of this reference is reached.
        json ref_only = {{"$ref", *ref}};
        node.erase("$ref");
        json rest = std::move(node);
        node = {{"allOf", json::array({std::move(ref_only), std::move(rest)})}};
      }
      // Must follow the rewriting, because it queues addresses of children in the node's new form.
      js::for_each_subschema(node, model_.dialect, [&](const json& child, const std::string& rel, bool) {
        todo.push_back({&child, at.pointer + rel});
      });
    }
    return {};
  }

  svc::Status map_2020_12(json& node, const std::string& pointer) {
    for (const char* key : kUnsupported31)
      if (node.contains(key))
        return svc::Error("schema keyword '" + std::string(key) + "' at " + shown(pointer) +
                          " is not supported (no draft 7 counterpart)");
    if (auto prefix = node.find("prefixItems"); prefix != node.end()) {
      // The old `items` is copied out because the next line overwrites it. prefixItems [A, B] with
      // items C becomes items [A, B] with additionalItems C; without an `items`, no
      // additionalItems is written here. A false `items` is not null, so it carries over and still
      // forbids further items.
      json items = node.contains("items") ? node["items"] : json();
      node["items"] = std::move(*prefix);
      node.erase("prefixItems");
      if (!items.is_null()) node["additionalItems"] = std::move(items);
    }
    for (const char* key : {"dependentRequired", "dependentSchemas"}) {
      auto it = node.find(key);
      if (it == node.end()) continue;
      // Both keywords can go into one mapping, because draft 7's `dependencies` takes either a
      // list of names or a schema for a property.
      json& deps = node["dependencies"];
      if (!deps.is_object()) deps = json::object();
      if (it->is_object())
        for (auto d = it->begin(); d != it->end(); ++d) deps[d.key()] = *d;
      node.erase(key);
    }
    return {};
  }

  // Property names through `$ref` and allOf (after normalize, a `$ref` with
  // siblings is an allOf, so both lists are merged here).
  void collect_properties(const json& node, std::set<std::string>& names, std::unordered_set<const json*>& seen,
                          bool& found, size_t depth) {
    // `seen` ends reference cycles, and the depth limit bounds the recursion on long chains.
    // Boolean schemas stop here too, as they have no properties.
    if (depth > kMaxTreeDepth || !node.is_object() || !seen.insert(&node).second) return;
    if (auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
      const std::string& text = ref->get_ref<const std::string&>();
      if (!text.empty() && text[0] == '#')
        if (const json* target = js::resolve_pointer(tree_, std::string_view(text).substr(1)))
          collect_properties(*target, names, seen, found, depth + 1);
      return;
    }
    if (auto props = node.find("properties"); props != node.end() && props->is_object()) {
      // Set even for an empty mapping, so a schema with an empty `properties` can be told from one
      // that has none.
      found = true;
      for (auto it = props->begin(); it != props->end(); ++it) names.insert(it.key());
    }
    // Members of an allOf all apply at once, so their names add up. Names found only under anyOf
    // or oneOf are not collected.
    if (auto all = node.find("allOf"); all != node.end() && all->is_array())
      for (const auto& member : *all) collect_properties(member, names, seen, found, depth + 1);
  }

 public:
  // Registers every schema use of the model (after build).
  void register_uses() {
    auto add = [&](std::optional<SchemaUse>& use) {
      // These pointers go into the model's vectors, so nothing may be added to the model
      // afterwards. The order in which uses are added here is also the order of the pointers to
      // compile.
      if (use) uses_.push_back(&*use);
    };
    for (auto& item : model_.paths) {
      for (auto& p : item.parameters) add(p.schema);
      for (auto& op : item.operations) {
        for (auto& p : op.parameters) add(p.schema);
        if (op.request_body)
          for (auto& m : op.request_body->content) add(m.schema);
      }
    }
  }

 private:
  json& tree_;
  const std::vector<std::string>& path_order_;
  Model& model_;
  std::vector<SchemaUse*> uses_;
  std::unordered_set<const json*> normalized_;
};

// The deepest first failure of a tree, as "#<pointer>: <message>".
std::string first_failure(const js::ValidationError& root) {
  std::string best_text = "#: " + root.message();
  size_t best_depth = 0;
  bool have = false;
  struct Frame {
    const js::ValidationError* e;
    std::string pointer;
    size_t depth;
  };
  std::vector<Frame> todo{{&root, "", 0}};
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    std::string pointer = f.pointer;
    // A cause's location starts at its wrapping error, so it is appended to that error's pointer.
    // An error at ["info"] with a cause at ["title"] gives "#/info/title" at depth 2.
    for (const auto& seg : f.e->location) pointer += "/" + js::pointer_token(seg);
    size_t depth = f.depth + f.e->location.size();
    // Errors with causes only wrap others, so just the leaves compete. The strict comparison keeps
    // the first of several equally deep ones.
    if (f.e->causes.empty() && (!have || depth > best_depth)) {
      best_text = "#" + pointer + ": " + f.e->message();
      best_depth = depth;
      have = true;
    }
    // Pushed in reverse so that the stack returns the causes in the order they were recorded.
    for (auto it = f.e->causes.rbegin(); it != f.e->causes.rend(); ++it) todo.push_back({&*it, pointer, depth});
  }
  return best_text;
}

// Read from disk at run time, so the file must be installed wherever 3.0 documents are checked;
// without it, ValidateOAS passes on the error from meta_schema_30.
const char* const kMetaSchemaPath = "/usr/share/openapi-specification/schemas/v3.0/schema.json";

// The OpenAPI 3.0 schema, compiled on first use.
const svc::Result<js::Schema>& meta_schema_30() {
  // A local static is initialised once, even when several threads arrive together. A failure is
  // kept as well, so a file that appears later is not picked up until the process restarts.
  static const svc::Result<js::Schema> schema = []() -> svc::Result<js::Schema> {
    std::ifstream in(kMetaSchemaPath);
    // The false argument turns off exceptions: an unreadable or malformed file gives a discarded
    // value, which is tested next.
    json doc = json::parse(in, nullptr, false);
    if (!in.is_open() || doc.is_discarded())
      return svc::Error(std::string("the OpenAPI 3.0 schema cannot be read from ") + kMetaSchemaPath);
    return js::compile(doc, js::Dialect::kDraft4);
  }();
  return schema;
}

// "<fixed>: schema version '<version>', schema ID <id>".  A "%w" inside the
// version text would be taken for the cause's place, so it is broken up.
std::string context(std::string_view fixed, std::string_view version, int64_t id) {
  std::string v(version);
  // "1%w" becomes "1% w". The search resumes beyond the inserted blank, so each occurrence is
  // handled once.
  for (size_t at = v.find("%w"); at != std::string::npos; at = v.find("%w", at + 2)) v.insert(at + 1, " ");
  return std::string(fixed) + ": schema version '" + v + "', schema ID " + std::to_string(id);
}

}  // namespace

// Compares the whole name exactly, without wildcards, parameters or case folding. The result
// points into `content`, or is null when nothing matches.
const MediaType* RequestBody::find(std::string_view media_type) const {
  for (const auto& m : content)
    if (m.name == media_type) return &m;
  return nullptr;
}

// Methods are stored in lower case, so "GET" finds nothing; the caller has to convert first.
const Operation* PathItem::find(std::string_view lower_method) const {
  for (const auto& op : operations)
    if (op.method == lower_method) return &op;
  return nullptr;
}

// Fills only the tree and the path order; the model stays empty until BuildModel runs.
svc::Result<std::shared_ptr<OpenAPIDocument>> read_document(std::string_view content) {
  auto tree = read_document_tree(content);
  if (!tree) return tree.error();
  auto doc = std::make_shared<OpenAPIDocument>();
  doc->tree_ = std::move(tree->root);
  doc->path_order_ = std::move(tree->path_order);
  return doc;
}

svc::Status BuildModel(OpenAPIDocument& document) {
  // A repeated call does nothing, so copyGlobalSecurityToPathItems can call this without knowing
  // whether a model exists. The model is built aside and stored last, so an early error leaves
  // `model_` and `built_` as they were.
  if (document.built_) return {};
  Model model;
  ModelBuilder builder(document.tree_, document.path_order_, model);
  if (auto st = builder.build(); !st) return st;
  builder.register_uses();
  std::vector<std::string> pointers;
  if (auto st = builder.prepare_schemas(pointers); !st) return st;
  if (!pointers.empty()) {
    auto compiled = js::compile_all(document.tree_, pointers, model.dialect);
    if (compiled) {
      // Relies on compile_all giving one schema for each pointer, in the same order.
      for (size_t i = 0; i < pointers.size(); ++i) builder.uses()[i]->schema = std::move(compiled.value()[i]);
    } else {
      // A compile failure is kept instead of returned, so the build succeeds and ValidateOAS
      // reports it. Through ParseOAS it therefore carries the validation code, not the parsing
      // one.
      document.schema_errors_.push_back(compiled.error());
    }
  }
  // Comes after the schemas are filled in, since uses() points into `model`. The nodes in the
  // model point into `document.tree_`, which must not be replaced from here on.
  document.model_ = std::move(model);
  document.built_ = true;
  return {};
}

svc::Status copyGlobalSecurityToPathItems(OpenAPIDocument& document) {
  if (auto st = BuildModel(document); !st) return st;
  Model& model = document.model_;
  if (!model.has_paths) return {};
  // An operation with its own list keeps it, even an empty one. has_security stays false on those
  // filled here, so running this again gives the same result.
  for (auto& item : model.paths)
    for (auto& op : item.operations)
      if (!op.has_security) op.security = model.security;
  return {};
}

svc::Status ValidateOAS(const OpenAPIDocument& document) {
  // BuildModel fills both this list and the dialect tested below, so it must have run first.
  if (!document.schema_errors_.empty()) return svc::Error::join(document.schema_errors_);
  const json& tree = document.tree_;
  if (document.model_.dialect == js::Dialect::kOpenAPI31) {
    // A 3.1 document gets only these structural checks, because the schema file loaded further
    // down describes 3.0.
    if (!tree.contains("info") || !tree["info"].is_object()) return svc::Error("#: missing properties: 'info'");
    if (!tree.contains("paths") && !tree.contains("components") && !tree.contains("webhooks"))
      return svc::Error("#: one of 'paths', 'components' or 'webhooks' is required");
    return {};
  }
  const auto& meta = meta_schema_30();
  if (!meta) return meta.error();
  js::ValidationError error;
  js::ValidateOptions options;
  // Bounds the errors recorded for one document; first_failure chooses only among those.
  options.max_errors = 1000;
  // A document without paths loads (it has no operation to match); the 3.0
  // schema would require the field, so it is checked with an empty one.
  if (!tree.contains("paths")) {
    // The document is const, so the empty `paths` goes into a copy and the document itself stays
    // without the field.
    json with_paths = tree;
    with_paths["paths"] = json::object();
    if (meta->validate(with_paths, options, &error)) return {};
    return svc::Error(first_failure(error));
  }
  if (meta->validate(tree, options, &error)) return {};
  return svc::Error(first_failure(error));
}

svc::Result<std::shared_ptr<const OpenAPIDocument>> ParseOAS(std::string_view content, std::string_view schemaVersion,
                                                             int64_t schemaID) {
  // Reading and building the model share this text and its code, so a caller sees a failure in
  // either as a parsing error.
  const std::string parsing = context(kParsingError, schemaVersion, schemaID);
  auto doc = read_document(content);
  if (!doc) return svc::Error::wrap(parsing, doc.error(), kParsingErrorCode);
  if (auto st = copyGlobalSecurityToPathItems(**doc); !st) return svc::Error::wrap(parsing, st.error(), kParsingErrorCode);
  // Comes last because it needs the dialect and the compile errors left by the step before. It has
  // its own text and code, so a caller can tell a document that cannot be read from one that
  // breaks the rules.
  if (auto st = ValidateOAS(**doc); !st)
    return svc::Error(context(kValidationError, schemaVersion, schemaID) + ": " + st.error().text() + ": ",
                      kValidationErrorCode);
  // Handed out as const only now, when the rewriting of the tree and the filling in of security
  // are done.
  return std::shared_ptr<const OpenAPIDocument>(std::move(doc.value()));
}

}  // namespace jorvane::dravik::openapi
