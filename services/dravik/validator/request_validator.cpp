// The request validator (see request_validator.h).
#include "request_validator.h"

#include "finding_texts.h"
#include "references.h"
#include "validation_error.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;
namespace oa = jorvane::dravik::openapi;
namespace js = jorvane::dravik::jsonschema;

// Looks the schema up by its pointer in the raw document tree. The result may be null, which
// GetOASValidator tests before reading a type shape from it.
const json* schema_node(const oa::OpenAPIDocument& doc, const oa::SchemaUse& use) {
  return js::resolve_pointer(doc.tree(), use.pointer);
}

// Parameters are dropped and case folded first, so "Application/Problem+JSON; charset=utf-8"
// counts as JSON. The length test needs text before the suffix; a bare "+json" does not count.
bool is_json_media(std::string_view media_type) {
  std::string mt = Lower(MediaTypeOf(media_type));
  return mt == "application/json" || (mt.size() > 5 && mt.compare(mt.size() - 5, 5, "+json") == 0);
}

// The placeholders of a template and an expression with one group each.
// Literal text is used as written (as the path matching does) unless it
// holds groups of its own; then it is quoted.
std::unique_ptr<RE2> extraction(const std::string& path_template, std::vector<std::string>& names) {
  // Starts with one empty literal, and each placeholder opens another, so there is always one
  // literal more than names. "/pets/{id}/toys" gives the literals "/pets/" and "/toys" and the
  // name "id".
  std::vector<std::string> literals(1);
  for (size_t i = 0; i < path_template.size(); ++i) {
    char c = path_template[i];
    size_t close = c == '{' ? path_template.find('}', i + 1) : std::string::npos;
    // A brace opens a placeholder only when it is closed within the same segment and encloses at
    // least one character. Otherwise, as in "{}" or "{a/b}", it is kept as literal text.
    if (close != std::string::npos && close > i + 1 && path_template.find('/', i) > close) {
      names.push_back(path_template.substr(i + 1, close - i - 1));
      literals.emplace_back();
      i = close;
    } else {
      literals.back().push_back(c);
    }
  }
  RE2::Options options;
  options.set_log_errors(false);
  // The unquoted form is tried first. A literal with a group of its own would shift the group
  // numbers away from the names, so the count must agree: "/a(b)/{id}" has two groups for one
  // name, fails the first round and passes once quoted. Text that does not compile as an
  // expression also moves on to the quoted round.
  for (bool quote : {false, true}) {
    std::string text = "^";
    for (size_t i = 0; i < literals.size(); ++i) {
      text += quote ? RE2::QuoteMeta(literals[i]) : literals[i];
      if (i + 1 < literals.size()) text += "([^/]*)";
    }
    text += "$";
    auto re = std::make_unique<RE2>(text, options);
    if (re->ok() && re->NumberOfCapturingGroups() == static_cast<int>(names.size())) return re;
  }
  return nullptr;
}

// Reads the serialization style from the parameter's node and fills in defaults by location. The
// name has to be settled before explode, whose default is true for "form" alone: a query parameter
// with neither field becomes form with explode, one with "pipeDelimited" gets no explode.
Style style_of(const oa::Parameter& p) {
  Style s;
  const json& node = *p.node;
  if (auto it = node.find("style"); it != node.end() && it->is_string()) {
    s.name = it->get<std::string>();
  } else {
    s.name = p.in == "query" || p.in == "cookie" ? "form" : "simple";
  }
  if (auto it = node.find("explode"); it != node.end() && it->is_boolean()) {
    s.explode = it->get<bool>();
  } else {
    s.explode = s.name == "form";
  }
  return s;
}

// Collects the types and pattern that findings about a parameter carry as context. A missing
// schema, a dangling reference or a schema that is not an object gives an empty context, not an
// error. The type may be one text or a list, so ["string","null"] yields two entries.
ParameterSchema context_of(const json& tree, const json* schema) {
  ParameterSchema c;
  if (schema == nullptr) return c;
  const json* followed = FollowReferences(tree, *schema);
  if (followed == nullptr || !followed->is_object()) return c;
  const json& node = *followed;
  if (auto t = node.find("type"); t != node.end()) {
    if (t->is_string()) c.Types.push_back(t->get<std::string>());
    if (t->is_array())
      for (const auto& x : *t)
        if (x.is_string()) c.Types.push_back(x.get<std::string>());
  }
  if (auto p = node.find("pattern"); p != node.end() && p->is_string()) c.Pattern = p->get<std::string>();
  return c;
}

// The location is tested too, so a query parameter that happens to be named "Accept" is still
// checked.
bool ignored_header(const oa::Parameter& p) {
  return p.in == "header" &&
         (EqualFold(p.name, "Accept") || EqualFold(p.name, "Content-Type") || EqualFold(p.name, "Authorization"));
}

// Fills the fields shared by all parameter findings; check_parameter adds the context and schema
// failures where it has them.
Finding parameter_finding(const oa::Parameter& p, std::string message, std::string reason) {
  Finding f;
  f.Type = std::string(kTypeParameter);
  f.SubType = p.in;
  f.ParameterName = p.name;
  f.Message = std::move(message);
  f.Reason = std::move(reason);
  return f;
}

// Asks the body's own lookup first, then falls back to the bare type and the wildcards. The
// returned pointer refers into the document's content map, and check_body uses that address as the
// key into bodies_.
const oa::MediaType* find_media(const oa::RequestBody& body, std::string_view content_type) {
  if (const oa::MediaType* m = body.find(content_type)) return m;
  std::string mt = Lower(MediaTypeOf(content_type));
  if (mt.empty()) return nullptr;
  std::string wildcard = mt.substr(0, mt.find('/')) + "/*";
  for (std::string_view want : {std::string_view(mt), std::string_view(wildcard), std::string_view("*/*")})
    for (const auto& m : body.content)
      if (Lower(MediaTypeOf(m.name)) == want) return &m;
  return nullptr;
}

// Builds the object that the body schema is validated against. Array properties gather every
// occurrence and others keep the first: with "tag" an array, "tag=a&tag=b&n=1&n=2" gives two tags
// and n from "1". Names the shape does not know are kept with an unconstrained shape, so the
// schema still sees them.
json form_object(std::string_view body, const TypeShape& shape) {
  static const TypeShape kAny;
  json out = json::object();
  for (const auto& a : ParseArguments(body)) {
    auto it = shape.properties.find(a.name);
    const TypeShape& prop = it == shape.properties.end() ? kAny : *it->second;
    if (prop.is_array()) {
      // The first access creates a null member, which the next line turns into an array; later
      // occurrences find the array and append to it.
      json& list = out[a.name];
      if (!list.is_array()) list = json::array();
      list.push_back(TypedPrimitive(a.value, prop.items ? *prop.items : kAny));
    } else if (!out.contains(a.name)) {
      out[a.name] = TypedPrimitive(a.value, prop);
    }
  }
  return out;
}

}  // namespace

// Follows the first cause at each level down to an error without causes, which is the most
// specific reason on that branch. An error without causes gives its own message.
std::string FirstLeafMessage(const js::ValidationError& error) {
  const js::ValidationError* at = &error;
  while (!at->causes.empty()) at = &at->causes.front();
  return at->message();
}

// The pointers refer to the parameters inside the document model, not to copies, because params_
// is keyed by those addresses. Name and location must both agree to override: an "id" in the query
// leaves the path item's "id" in the path in force.
std::vector<const oa::Parameter*> EffectiveParameters(const oa::PathItem& item, const oa::Operation& op) {
  std::vector<const oa::Parameter*> out;
  for (const auto& p : op.parameters) out.push_back(&p);
  for (const auto& p : item.parameters) {
    bool overridden = false;
    for (const auto& q : op.parameters) overridden = overridden || (q.name == p.name && q.in == p.in);
    if (!overridden) out.push_back(&p);
  }
  return out;
}

// Precomputes what each request would otherwise derive again: styles, type shapes, path
// expressions and security schemes. The maps are keyed by addresses inside the document model, so
// the validator shares ownership of the document, and the path item given to ValidateRequest must
// come from that same document. The document pointer must not be null.
svc::Result<std::shared_ptr<const RequestValidator>> GetOASValidator(std::shared_ptr<const oa::OpenAPIDocument> document) {
  auto schemes = ReadSecuritySchemes(*document);
  if (!schemes) return schemes.error();
  auto v = std::shared_ptr<RequestValidator>(new RequestValidator());
  v->schemes_ = std::move(schemes.value());
  const json& tree = document->tree();
  auto add_param = [&](const oa::Parameter& p) {
    RequestValidator::ParamInfo info;
    info.style = style_of(p);
    const json* schema = p.schema ? schema_node(*document, *p.schema) : nullptr;
    if (schema != nullptr) info.shape = ReadTypeShape(tree, *schema);
    info.context = context_of(tree, schema);
    // A parameter described by content instead of a schema style is judged by the first media type
    // of that map.
    if (auto content = p.node->find("content"); content != p.node->end() && content->is_object() && !content->empty())
      info.json_content = is_json_media(content->begin().key());
    v->params_.emplace(&p, std::move(info));
  };
  // Parameters of the path item are registered even if some operation overrides them, since
  // another operation of the item may still use them.
  for (const auto& item : document->model().paths) {
    RequestValidator::PathInfo path;
    path.extract = extraction(item.path, path.names);
    v->paths_.emplace(&item, std::move(path));
    for (const auto& p : item.parameters) add_param(p);
    for (const auto& op : item.operations) {
      for (const auto& p : op.parameters) add_param(p);
      if (!op.request_body) continue;
      for (const auto& m : op.request_body->content)
        if (m.schema)
          if (const json* node = schema_node(*document, *m.schema)) v->bodies_.emplace(&m, ReadTypeShape(tree, *node));
    }
  }
  // Comes last because add_param and the loops above read through this pointer, which is empty
  // after the move.
  v->document_ = std::move(document);
  return std::shared_ptr<const RequestValidator>(std::move(v));
}

bool RequestValidator::ValidateRequest(const Request& request, const oa::PathItem& item, JsonParserPool& parsers,
                                       std::vector<Finding>& findings) const {
  // The caller's list may already hold findings, so the result compares sizes instead of testing
  // for an empty list.
  const size_t before = findings.size();
  const oa::Operation* op = item.find(Lower(request.method.empty() ? "GET" : request.method));
  if (op == nullptr) {
    Finding f;
    f.Type = std::string(kTypePath);
    f.SubType = std::string(kSubTypeMissingOperation);
    f.Message = std::string(kMethodAndPathNotFound);
    findings.push_back(std::move(f));
    return false;
  }
  const PathInfo* path = nullptr;
  std::vector<std::string> path_values;
  if (auto it = paths_.find(&item); it != paths_.end() && it->second.extract) {
    const RE2& re = *it->second.extract;
    // One slot more than there are names, because group 0 is the whole match.
    std::vector<re2::StringPiece> groups(it->second.names.size() + 1);
    if (re.Match(request.path, 0, request.path.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      path = &it->second;
      // Values are decoded only after the path was split, so an escaped slash stays inside its
      // value: "/pets/a%2Fb" gives "a/b" for "/pets/{id}". A "+" is left alone in paths.
      for (size_t i = 1; i < groups.size(); ++i)
        path_values.push_back(PercentDecode(std::string_view(groups[i].data(), groups[i].size()), false));
    }
  }
  for (const oa::Parameter* p : EffectiveParameters(item, *op)) check_parameter(request, *p, path, path_values, findings);
  check_body(request, *op, parsers, findings);
  CheckSecurity(request, op->security, schemes_, findings);
  return findings.size() == before;
}

void RequestValidator::check_parameter(const Request& request, const oa::Parameter& p, const PathInfo* path,
                                       const std::vector<std::string>& path_values,
                                       std::vector<Finding>& findings) const {
  if (ignored_header(p)) return;
  auto info_it = params_.find(&p);
  if (info_it == params_.end()) return;
  const ParamInfo& info = info_it->second;

  // The received text(s) of the parameter.
  std::optional<svc::Result<json>> value;
  // The two optionals keep three outcomes apart: no value means the parameter is absent, a value
  // holding an error means it could not be decoded, and otherwise it holds the typed JSON. The raw
  // text is set where a single text is still to be decoded below.
  std::optional<std::string> raw;
  if (p.in == "path") {
    if (path == nullptr) return;  // the template did not give its values
    for (size_t i = 0; i < path->names.size(); ++i)
      if (path->names[i] == p.name) raw = path_values[i];
    if (!raw) return;  // the template has no such placeholder
    // The placeholder's group also matches nothing, so "/pets/" fits "/pets/{id}" with an empty
    // value; it is treated as missing.
    if (raw->empty()) raw.reset();
  } else if (p.in == "header") {
    if (auto h = request.header(p.name)) raw = std::string(*h);
  } else if (p.in == "cookie") {
    for (const auto& c : request.cookies())
      if (c.name == p.name) {
        raw = c.value;
        break;
      }
  } else if (p.in == "query") {
    // JSON content sits whole in one argument, so the first of that name is enough. Styled values
    // get the full argument list, because a style may spread one parameter over several arguments.
    if (info.json_content) {
      for (const auto& a : request.query_args())
        if (a.name == p.name) {
          raw = a.value;
          break;
        }
    } else {
      value = DecodeQuery(request.query_args(), p.name, info.style, info.shape);
    }
  } else {
    return;
  }
  if (raw) {
    if (info.json_content) {
      // Parsing runs without exceptions; bad text comes back as a discarded value and becomes an
      // error result.
      json v = json::parse(*raw, nullptr, false);
      value = v.is_discarded() ? svc::Result<json>(svc::Error(texts::ContentUnreadable("invalid JSON"))) : svc::Result<json>(std::move(v));
    } else {
      value = DecodeSingle(*raw, p.name, info.style, info.shape);
    }
  }
  if (!value) {
    // A path parameter is reported as missing even when the document does not mark it required.
    if (p.required || p.in == "path")
      findings.push_back(parameter_finding(p, texts::ParameterMissing(p.name, p.in), std::string(texts::kReasonValueRequired)));
    return;
  }
  if (!*value) {
    std::string reason = value->error().text();
    Finding f = parameter_finding(p, texts::ParameterInvalid(p.name, p.in, reason), reason);
    f.Context = info.context;
    findings.push_back(std::move(f));
    return;
  }
  if (!p.schema || !p.schema->schema) return;
  js::ValidateOptions options;
  options.request = true;
  js::ValidationError error;
  if (p.schema->schema->validate(value->value(), options, &error)) return;
  // Taken before the error is moved into the finding below.
  std::string reason = FirstLeafMessage(error);
  Finding f = parameter_finding(p, texts::ParameterInvalid(p.name, p.in, reason), reason);
  f.Context = info.context;
  f.SchemaFailures.push_back({reason, std::move(error)});
  findings.push_back(std::move(f));
}

void RequestValidator::check_body(const Request& request, const oa::Operation& op, JsonParserPool& parsers,
                                  std::vector<Finding>& findings) const {
  if (!op.request_body) return;
  const oa::RequestBody& rb = *op.request_body;
  std::string_view body = request.decoded_body().bytes;
  auto body_finding = [&](std::string_view sub_type, std::string message, std::string reason) {
    Finding f;
    f.Type = std::string(kTypeRequestBody);
    f.SubType = std::string(sub_type);
    f.Message = std::move(message);
    f.Reason = std::move(reason);
    return f;
  };
  // Settled before the Content-Type is looked at, so a request without an optional body needs no
  // such header. The failure entry for a required body carries no schema error, as no schema was
  // run.
  if (body.empty()) {
    if (rb.required) {
      Finding f = body_finding(kSubTypeSchema, std::string(texts::kBodyEmpty), std::string(texts::kReasonBodyRequired));
      f.SchemaFailures.push_back({std::string(texts::kReasonBodyRequired), std::nullopt});
      findings.push_back(std::move(f));
    }
    return;
  }
  if (rb.content.empty()) return;
  std::string_view content_type = request.header("Content-Type").value_or("");
  const oa::MediaType* media = find_media(rb, content_type);
  if (media == nullptr) {
    findings.push_back(body_finding(kSubTypeContentType, texts::BodyContentType(content_type),
                                    "the content type is not one of the operation's"));
    return;
  }
  if (!media->schema || !media->schema->schema) return;
  auto shape_it = bodies_.find(media);
  static const TypeShape kAny;
  const TypeShape& shape = shape_it == bodies_.end() ? kAny : shape_it->second;

  std::string mt = Lower(MediaTypeOf(content_type));
  json instance;
  // Points at the local instance for form and text bodies, and is redirected to the request's
  // cached tree for JSON, which spares a copy of the tree.
  const json* checked = &instance;
  if (is_json_media(mt)) {
    PooledParser parser(parsers);
    const Request::ParsedJSON& parsed = request.json_body(*parser);
    if (!parsed.status) {
      const std::string error = parsed.status.error().text();
      std::string reason = texts::BodyUndecodableReason(error);
      Finding f = body_finding(kSubTypeSchema, texts::BodyUndecodable(error), reason);
      f.SchemaFailures.push_back({reason, std::nullopt});
      findings.push_back(std::move(f));
      return;
    }
    checked = &parsed.value;
  } else if (mt == "application/x-www-form-urlencoded") {
    instance = form_object(body, shape);
  } else if (mt == "text/plain") {
    instance = std::string(body);
  } else {
    return;  // present, and that is all that is checked of it
  }
  js::ValidateOptions options;
  options.request = true;
  js::ValidationError error;
  if (media->schema->schema->validate(*checked, options, &error)) return;
  std::string reason = FirstLeafMessage(error);
  Finding f = body_finding(kSubTypeSchema, std::string(texts::kBodySchema), reason);
  // Braced initializers run left to right, so the message is read before the error is moved away.
  // The entry keeps the top-level message while the finding's reason is the leaf's.
  f.SchemaFailures.push_back({error.message(), std::move(error)});
  findings.push_back(std::move(f));
}

}  // namespace jorvane::dravik::validator
