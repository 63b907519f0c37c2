// Request validation against one schema and the conversion of findings
// into coded records (see validate.h).
#include "validate.h"

#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "finding_texts.h"
#include "unknown_params.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;
namespace js = jorvane::dravik::jsonschema;

// The plain text of a value: a text without quotes, numbers in decimal.
std::string plain(const json& v) {
  // dump() would put quotes around a text, so it is returned directly.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    char buf[64];
    // Gives the shortest decimal form that reads back as the same double, so a limit of 2.0 is
    // shown as "2" where dump() would write "2.0". That form is far shorter than 64 characters.
    auto r = std::to_chars(buf, buf + sizeof(buf), v.get<double>());
    return std::string(buf, r.ptr);
  }
  return v.dump();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The three columns that DetailTable copies into a FieldTypeError; an empty one means there is
// nothing to tell.
struct Values {
  std::string expected_type, pattern, current_value;
};

Values values_of(const js::ValidationError* e) {
  Values v;
  if (e == nullptr) return v;
  // Puts the limit after the comparison: a minItems of 2 gives "items >= 2", shown beside the
  // value found.
  auto limit = [&](const char* format) { return std::string(format) + plain(e->limit); };
  switch (e->kind) {
    case js::ErrorKind::kMinItems: return {"", limit("items >= "), plain(e->found)};
    case js::ErrorKind::kMaxItems: return {"", limit("items <= "), plain(e->found)};
    case js::ErrorKind::kMinLength: return {"", limit("length >= "), plain(e->found)};
    case js::ErrorKind::kMaxLength: return {"", limit("length <= "), plain(e->found)};
    case js::ErrorKind::kMinProperties: return {"", limit("properties >= "), plain(e->found)};
    case js::ErrorKind::kMaxProperties: return {"", limit("properties <= "), plain(e->found)};
    case js::ErrorKind::kType: return {joined(e->names), "", ""};
    case js::ErrorKind::kRequired: return {"", "required", ""};
    case js::ErrorKind::kConst:
    case js::ErrorKind::kEnum: return {"", e->message(), plain(e->found)};
    default:
      // An error without causes shows its message as the pattern. One with causes leaves the
      // columns empty, since walk records each cause on its own.
      if (e->causes.empty()) return {"", e->message(), ""};
      return v;
  }
}

// The details of one finding by name, in order of first appearance.
class DetailTable {
 public:
  void record(const std::string& name, const std::string& reason, const js::ValidationError* error) {
    // A detail without a name could not be matched to a field, so it is dropped.
    if (name.empty()) return;
    Values v = values_of(error);
    auto it = index_.find(name);
    if (it == index_.end()) {
      // The index holds the position the new detail is about to take, so it has to be stored
      // before the push_back.
      index_.emplace(name, details_.size());
      details_.push_back({name, reason, v.expected_type, v.pattern, v.current_value});
      return;
    }
    FieldTypeError& d = details_[it->second];
    // A later error for the same name replaces these three, even with empty values, while the
    // reasons add up. They therefore describe the last error recorded.
    d.ExpectedType = v.expected_type;
    d.Pattern = v.pattern;
    d.CurrentValue = v.current_value;
    if (reason.empty()) return;
    if (d.Reason.empty()) {
      d.Reason = reason;
    } else if (d.Reason.find(reason) == std::string::npos) {
      d.Reason += "; " + reason;
    }
  }

  // Records the parent before its causes. Each cause's location is appended to that of its parent:
  // under request_body, "$.user" and then "$.age" give request_body.user.age.
  void walk(const js::ValidationError& e, const std::string& name) {
    std::string location = js::path_form(e.location);
    location = name + location.substr(1);  // "$" stands for the name
    // A schema error only wraps its causes, so it gets no detail of its own, but its location
    // still leads theirs.
    if (e.kind != js::ErrorKind::kSchema) record(location, e.message(), &e);
    for (const auto& cause : e.causes) walk(cause, location);
  }

  // Empties the details but not the index, so the table must not be used afterwards.
  std::vector<FieldTypeError> take() { return std::move(details_); }

 private:
  std::map<std::string, size_t> index_;
  std::vector<FieldTypeError> details_;
};

// Drops empty and repeated names when there are two or more.
void dedupe(std::vector<std::string>& fields) {
  // A single name is left as it is, even an empty one.
  if (fields.size() < 2) return;
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& f : fields)
    if (!f.empty() && seen.insert(f).second) out.push_back(std::move(f));
  fields = std::move(out);
}

// Carries only the group's message and the parameter's name; location and value type are not
// passed on, and no field details are filled in.
ValidationError unknown_parameter_record(const RequestUnknownParameterError& group, const RequestParameterDetails& p,
                                         int64_t schemaID) {
  ValidationError e;
  e.SchemaID = schemaID;
  e.Message = group.Message;
  e.Code = std::string(kCodeUnknownParameterFound);
  e.Fields = {p.Name};
  return e;
}

}  // namespace

// Only `text` is lowered, so `part` must be given in lower case or it cannot match.
bool contains(std::string_view text, std::string_view part) { return Lower(text).find(part) != std::string::npos; }

std::vector<std::string> quotedNames(std::string_view text) {
  // As the expression '([^']+)' finds them, leftmost first.
  std::vector<std::string> out;
  size_t i = text.find('\'');
  while (i != std::string_view::npos) {
    // Quotes are paired from the left, and the search goes on after the closing one. In "'a', 'b'"
    // this yields a and b, not the comma between them. An opening quote without a partner ends the
    // search.
    size_t close = text.find('\'', i + 1);
    if (close == std::string_view::npos) break;
    if (close == i + 1) {
      i = close;  // '' holds nothing: the second quote may open a name
      continue;
    }
    out.emplace_back(text.substr(i + 1, close - i - 1));
    i = text.find('\'', close + 1);
  }
  return out;
}

// Returns one name at most: the first quoted one is taken as the field, and later quoted texts are
// ignored.
std::vector<std::string> getFieldsFromMessage(std::string_view text) {
  auto names = quotedNames(text);
  if (names.empty()) return {};
  return {names.front()};
}

std::vector<FieldTypeError> getFieldsErrors(const Finding& finding, const std::string& baseName) {
  // The sources are tried from the most exact to the least: the parameter's context, the schema
  // failures, then the bare reason. The context names the parameter itself, so `baseName` is not
  // used here.
  if (finding.Context) {
    FieldTypeError d;
    d.Name = finding.ParameterName;
    d.ExpectedType = joined(finding.Context->Types);
    d.Pattern = finding.Context->Pattern;
    return {d};
  }
  if (!finding.SchemaFailures.empty()) {
    DetailTable table;
    std::unordered_set<const js::ValidationError*> walked;
    for (const auto& failure : finding.SchemaFailures) {
      // A failure with neither reason nor error tells nothing. If all are like this, the result is
      // an empty list, not the fallback below.
      if (failure.Reason.empty() && !failure.Error) continue;
      if (!failure.Error) {
        table.record(baseName, failure.Reason, nullptr);
      } else if (walked.insert(&*failure.Error).second) {
        table.walk(*failure.Error, baseName);
      }
    }
    return table.take();
  }
  FieldTypeError d;
  d.Name = baseName;
  d.Reason = finding.Reason;
  return {d};
}

FieldsResult checkParameterValidation(const Finding& finding) {
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kCodes = {
      {"path", {kCodePathParameterMissed, kCodePathParameterInvalidValue}},
      {"query", {kCodeQueryParameterMissed, kCodeQueryParameterInvalidValue}},
      {"cookie", {kCodeCookieParameterMissed, kCodeCookieParameterInvalidValue}},
      {"header", {kCodeHeaderMissed, kCodeHeaderInvalidValue}},
  };
  auto it = kCodes.find(finding.SubType);
  if (it == kCodes.end()) return {kCodeUnknownValidationError, {}, {}};
  FieldsResult r;
  // The location picks the pair of codes, and the wording of the message picks within it: "is
  // missing" gives the missed code, anything else the invalid value one. Rewording those messages
  // changes the codes.
  r.code = contains(finding.Message, "is missing") ? it->second.first : it->second.second;
  r.fields = getFieldsFromMessage(finding.Message);
  // Details are named after the field, so a message without a quoted name leaves only the code.
  if (!r.fields.empty()) r.details = getFieldsErrors(finding, r.fields.front());
  return r;
}

FieldsResult checkSecurityParameterValidation(const Finding& finding) {
  FieldsResult r;
  // Set before the early returns below, so a scheme without a known field still reports the failed
  // requirement.
  r.code = kCodeSecurityRequirementsFailed;
  std::string sub = Lower(finding.SubType);
  std::string name;
  if (sub == "basic" || sub == "bearer" || sub == "digest") {
    // These HTTP schemes send their credentials in the Authorization header, so that is the field
    // to name.
    name = "Authorization";
  } else if (sub == "apikey") {
    // For an API key the name differs per scheme and is taken from the first quoted text of the
    // hint.
    auto names = getFieldsFromMessage(finding.FixHint);
    if (names.empty()) return r;
    name = names.front();
  } else {
    return r;
  }
  r.fields = {name};
  FieldTypeError d;
  d.Name = name;
  d.Reason = finding.Reason;
  r.details = {d};
  return r;
}

FieldsResult checkRequestBodyValidation(const Finding& finding) {
  if (finding.SubType == kSubTypeContentType || finding.SubType == kSubTypeRequestBody)
    return {kCodeBodyParseError, {}, {}};
  if (finding.SubType != kSubTypeSchema) return {kCodeUnknownValidationError, {}, {}};
  // These texts are tested before the details are built, because a body that was not read, or is
  // empty, has no properties to report on.
  if (contains(finding.Reason, "cannot be decoded")) return {kCodeBodyParseError, {}, {}};
  if (contains(finding.Message, "body is empty") ||
      (!finding.SchemaFailures.empty() && contains(finding.SchemaFailures.front().Reason, "body is empty")))
    return {kCodeBodyMissed, {}, {}};

  FieldsResult r;
  bool missing = false;
  for (auto& d : getFieldsErrors(finding, "request_body")) {
    if (contains(d.Reason, "missing")) {
      // One missing property decides the code for the whole finding, even when other details
      // report invalid values.
      missing = true;
      auto names = quotedNames(d.Reason);
      r.fields.insert(r.fields.end(), names.begin(), names.end());
      // With a single name the detail is reused and keeps its pattern and other values. With
      // several, each name gets an entry of its own with those left empty, as they cannot be
      // assigned to one name.
      if (names.size() == 1) {
        d.Name = "request_body." + names.front();
        d.Reason = "missing property";
        r.details.push_back(std::move(d));
      } else {
        for (const auto& n : names) r.details.push_back({"request_body." + n, "missing property", "", "", ""});
      }
    } else {
      if (d.Name.find("request_body") != std::string::npos) {
        size_t dot = d.Name.rfind('.');
        // The field is the last part of the path: request_body.user.age gives age, and
        // request_body alone stays whole.
        r.fields.push_back(dot == std::string::npos ? d.Name : d.Name.substr(dot + 1));
      }
      r.details.push_back(std::move(d));
    }
  }
  r.code = missing ? kCodeBodyParameterMissed : kCodeBodyParameterInvalidValue;
  return r;
}

std::vector<ValidationError> ConvertOASValidationErrors(const std::vector<Finding>& findings, int64_t schemaID) {
  std::vector<ValidationError> out;
  for (const auto& f : findings) {
    // A finding with neither type nor message would give an empty record.
    if (f.Type.empty() && f.Message.empty()) continue;
    FieldsResult r;
    bool stop = false;
    if (f.Type == kTypePath && (f.SubType == kSubTypeMissing || f.SubType == kSubTypeMissingOperation)) {
      r.code = kCodeMethodAndPathNotFound;
      // Without a matching path or method, later findings have no operation to refer to, so the
      // loop ends once this record is stored.
      stop = true;
    } else if (f.Type == kTypeParameter) {
      r = checkParameterValidation(f);
    } else if (f.Type == kTypeSecurity) {
      r = checkSecurityParameterValidation(f);
    } else if (f.Type == kTypeRequestBody) {
      r = checkRequestBodyValidation(f);
    } else {
      r.code = kCodeUnknownValidationError;
    }
    // Only the field names are reduced; the details keep their own entries.
    dedupe(r.fields);
    ValidationError& e = out.emplace_back();
    e.Message = f.Message;
    e.Code = std::string(r.code);
    e.SchemaID = schemaID;
    e.Fields = std::move(r.fields);
    e.FieldsDetails = std::move(r.details);
    if (stop) break;
  }
  return out;
}

std::mt19937_64& SamplingGenerator() {
  // One generator per thread, seeded on its first use there, so callers need no lock. The
  // reference should not be handed to another thread.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

svc::Result<std::vector<ValidationError>> APIModeValidateRequest(const Request& request,
                                                                 const RequestValidator& requestValidator,
                                                                 const std::optional<openapi::PathDetails>& pathDetails,
                                                                 JsonParserPool& parserPool, ErrorTypeCounter& metrics,
                                                                 int64_t schemaID, bool unknownParametersDetection) {
  try {
    // A request that matches no operation is an ordinary result with one record, not an error. The
    // check also guards the pointers used below.
    if (!pathDetails || pathDetails->PathOp == nullptr || pathDetails->PathItem == nullptr) {
      ValidationError e;
      e.Message = std::string(kMethodAndPathNotFound);
      e.Code = std::string(kCodeMethodAndPathNotFound);
      e.SchemaID = schemaID;
      return std::vector<ValidationError>{std::move(e)};
    }
    // Has to precede validation, which would otherwise work on a body that could not be
    // decompressed. The request ends as an error here, with no records.
    if (const auto& decoded = request.decoded_body(); !decoded.status) {
      metrics.IncErrorTypeCounter(kErrorTypeDecompression, schemaID);
      return svc::Error::wrap(std::string(kErrorTypeDecompression), decoded.status.error());
    }
    std::vector<ValidationError> out;
    std::vector<Finding> findings;
    // Findings are converted only when validation fails; otherwise the list stays empty.
    if (!requestValidator.ValidateRequest(request, *pathDetails->PathItem, parserPool, findings))
      out = ConvertOASValidationErrors(findings, schemaID);
    // Runs whether or not validation passed, and its records follow the converted findings, one
    // per unknown parameter.
    if (unknownParametersDetection) {
      PooledParser parser(parserPool);
      UnknownParameters unknown =
          ValidateUnknownRequestParameters(request, *pathDetails, requestValidator, *parser);
      for (const auto& group : unknown.groups)
        for (const auto& p : group.Parameters) out.push_back(unknown_parameter_record(group, p, schemaID));
    }
    return out;
  } catch (const std::exception& ex) {
    // An exception from any step above is counted and turned into an error, so it does not reach
    // the caller. Records gathered so far are lost with it.
    metrics.IncErrorTypeCounter(kErrorTypeRequestProcessing, schemaID);
    return svc::Error(std::string("panic: ") + ex.what());
  } catch (...) {
    // Catches what does not derive from std::exception and so has no text to pass on.
    metrics.IncErrorTypeCounter(kErrorTypeRequestProcessing, schemaID);
    return svc::Error("panic: unknown failure");
  }
}

}  // namespace jorvane::dravik::validator
