// The JSON form of the finding records (see validation_error.h).
#include "validation_error.h"

namespace jorvane::dravik::validator {

// Appends one record to a writer the caller owns, which is how the two ToJSON overloads share one
// layout: one writes a single object, the other sets the same objects inside an array. Keys go out
// in the order of the calls, and an empty optional text or list leaves no key behind.
void WriteJSON(svc::JsonWriter& out, const ValidationError& error) {
  out.BeginObject();
  out.Key("message").String(error.Message);
  out.Key("code").String(error.Code);
  if (!error.SchemaVersion.empty()) out.Key("schema_version").String(error.SchemaVersion);
  out.Key("schema_id");
  // Presence is tested, not the value, so an id of 0 is written as 0.
  if (error.SchemaID) {
    out.Int(*error.SchemaID);
  } else {
    out.Null();
  }
  if (!error.Fields.empty()) {
    out.Key("related_fields").BeginArray();
    for (const auto& f : error.Fields) out.String(f);
    out.EndArray();
  }
  if (!error.FieldsDetails.empty()) {
    out.Key("related_fields_details").BeginArray();
    for (const auto& d : error.FieldsDetails) {
      out.BeginObject().Key("name").String(d.Name);
      if (!d.ExpectedType.empty()) out.Key("expected_type").String(d.ExpectedType);
      if (!d.Pattern.empty()) out.Key("pattern").String(d.Pattern);
      if (!d.CurrentValue.empty()) out.Key("current_value").String(d.CurrentValue);
      out.EndObject();
    }
    out.EndArray();
  }
  out.EndObject();
}

std::string ToJSON(const ValidationError& error) {
  svc::JsonWriter out;
  WriteJSON(out, error);
  return out.Take();
}

// An empty list still gives an array, "[]".
std::string ToJSON(const std::vector<ValidationError>& errors) {
  svc::JsonWriter out;
  out.BeginArray();
  for (const auto& e : errors) WriteJSON(out, e);
  out.EndArray();
  return out.Take();
}

}  // namespace jorvane::dravik::validator
