// Decoders of the cloud's API-discovery replies (see apid_records.h).
//
// The reader is lenient the way the cloud's own clients are: a member of
// the wrong kind is an error, a missing or null member keeps its zero
// value, unknown members are ignored.
#include "apid_records.h"

#include <nlohmann/json.hpp>

namespace jorvane::apid {

// The switch has no default, so a compiler can warn when a new EntryType is not handled. Unknown,
// and any value outside the enumerators, counts as disabled.
bool EntryTypes::IsTypeEnabled(EntryType t) const {
  switch (t) {
    case EntryType::GQL: return Graphql;
    case EntryType::REST: return Rest;
    case EntryType::SOAP: return Soap;
    case EntryType::GRPC: return Grpc;
    case EntryType::Unknown: break;
  }
  return false;
}

namespace {

using nlohmann::json;

// Thrown by the helpers below and turned into an svc::Error by decode. It derives from no
// exception class, so the helpers must run inside decode or another handler for this type.
struct DecodeError {
  std::string text;
};

// Null stands for both a missing member and a JSON null, which is how the two come to be treated
// alike. The pointer refers into o and is valid only while the document lives.
const json* member(const json& o, const char* key) {
  if (!o.is_object()) throw DecodeError{"json: cannot unmarshal " + std::string(o.type_name()) + " into object"};
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void kind_error(const char* key, const json& v, const char* want) {
  throw DecodeError{std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key + " of type " + want};
}

// The overloads are chosen by the type of out. When the member is absent *out is not written, so
// the default in the target struct survives.
void get(const json& o, const char* key, bool* out) {
  if (const json* v = member(o, key)) {
    if (!v->is_boolean()) kind_error(key, *v, "bool");
    *out = v->get<bool>();
  }
}

void get(const json& o, const char* key, std::string* out) {
  if (const json* v = member(o, key)) {
    if (!v->is_string()) kind_error(key, *v, "string");
    *out = v->get<std::string>();
  }
}

void get(const json& o, const char* key, double* out) {
  if (const json* v = member(o, key)) {
    // Integers pass as well, so a score written as 1 is read as 1.0.
    if (!v->is_number()) kind_error(key, *v, "float64");
    *out = v->get<double>();
  }
}

// Accepts an integer, or a float without a fractional part: 3 and 3.0 both give 3, while 3.5 is a
// kind error.
void get(const json& o, const char* key, int64_t* out) {
  if (const json* v = member(o, key)) {
    if (v->is_number_integer()) *out = v->get<int64_t>();
    else if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>())))
      *out = static_cast<int64_t>(v->get<double>());
    else kind_error(key, *v, "int");
  }
}

// Appends the items in document order. A missing list leaves the vector as it was. A null item is
// still passed to each, which decides whether that is an error.
template <class T, class F>
void get_list(const json& o, const char* key, std::vector<T>* out, F each) {
  if (const json* v = member(o, key)) {
    if (!v->is_array()) kind_error(key, *v, "array");
    for (const json& item : *v) out->push_back(each(item));
  }
}

// Unlike a null member, a null inside a list of strings is an error, because the item reaches this
// check directly.
std::string text_item(const json& v) {
  if (!v.is_string()) kind_error("[]", v, "string");
  return v.get<std::string>();
}

// A null point gives an empty one, but a null element within a point is refused by text_item.
Point point_item(const json& v) {
  Point p;
  if (v.is_null()) return p;
  if (!v.is_array()) kind_error("point", v, "[]string");
  for (const json& e : v) p.push_back(text_item(e));
  return p;
}

// The payload under "body", or null.
template <class T, class F>
svc::Result<T> decode(std::string_view text, F fill) {
  // Both kinds of exception end here as an svc::Error, and a partly filled result is never
  // returned. The document lives through the call to fill, which the pointers from member depend
  // on.
  try {
    json doc = json::parse(text);
    T out{};
    if (!doc.is_object()) throw DecodeError{"json: cannot unmarshal " + std::string(doc.type_name()) + " into object"};
    // A reply without a body, or with a null one, succeeds and gives a default T; callers cannot
    // tell it from an empty body by the result.
    if (const json* body = member(doc, "body")) fill(*body, &out);
    return out;
  } catch (const DecodeError& e) {
    return svc::Error(e.text);
  } catch (const json::exception& e) {
    return svc::Error(e.what());
  }
}

}  // namespace

svc::Result<APIDiscoveryConfig> DecodeClientConfig(std::string_view text) {
  return decode<APIDiscoveryConfig>(text, [](const json& b, APIDiscoveryConfig* c) {
    get(b, "enabled", &c->Enabled);
    get(b, "ui_enabled", &c->UIEnabled);
    // Without this object the protocol flags keep the defaults of their struct; if it is present,
    // each flag missing from it does the same.
    if (const json* p = member(b, "protocols")) {
      get(*p, "rest", &c->Types.Rest);
      get(*p, "graphql", &c->Types.Graphql);
      get(*p, "soap", &c->Types.Soap);
      get(*p, "grpc", &c->Types.Grpc);
    }
    get(b, "type_detection_threshold", &c->TypeDetectionThreshold);
    get(b, "pii_detection_threshold", &c->PIIDetectionThreshold);
    get(b, "call_points_storage_limit", &c->CallPointsStorageLimit);
    if (const json* s = member(b, "sensitive_samples")) {
      get(*s, "enabled", &c->SensitiveSamples.Enabled);
      get(*s, "min_masked", &c->SensitiveSamples.MinMasked);
      get(*s, "max_masked", &c->SensitiveSamples.MaxMasked);
      get(*s, "mask_symbols", &c->SensitiveSamples.MaskSymbols);
    }
  });
}

svc::Result<ExtensionWhitelistResponseBody> DecodeExtensionWhitelist(std::string_view text) {
  return decode<ExtensionWhitelistResponseBody>(text, [](const json& b, ExtensionWhitelistResponseBody* w) {
    get_list(b, "extensions", &w->Extensions, text_item);
    get(b, "enabled", &w->Enabled);
  });
}

svc::Result<AuthParametersResponseBody> DecodeAuthParameters(std::string_view text) {
  return decode<AuthParametersResponseBody>(text, [](const json& b, AuthParametersResponseBody* a) {
    // A null entry in the list adds an empty point and is not skipped.
    get_list(b, "points", &a->Points, point_item);
  });
}

svc::Result<std::vector<PIIRecogniserRule>> DecodePIIRules(std::string_view text) {
  return decode<std::vector<PIIRecogniserRule>>(text, [](const json& b, std::vector<PIIRecogniserRule>* rules) {
    // An item that is not an object, null included, makes member throw, so one bad rule fails the
    // whole reply and no rules are returned.
    get_list(b, "objects", rules, [](const json& o) {
      PIIRecogniserRule r;
      get(o, "origin", &r.Origin);
      get(o, "enabled", &r.Enabled);
      get(o, "group", &r.Group);
      get(o, "name", &r.Name);
      get(o, "entity", &r.Entity);
      // A rule without this object is still kept, with no patterns and no context words.
      if (const json* c = member(o, "recognizer_configuration")) {
        // The regex is carried as plain text and not compiled here, so an invalid one does not
        // fail the decoding. Patterns and context words keep the order of the reply; no sorting by
        // score takes place.
        get_list(*c, "patterns", &r.Patterns, [](const json& p) {
          PIIPattern out;
          get(p, "name", &out.Name);
          get(p, "regex", &out.Regex);
          get(p, "score", &out.Score);
          return out;
        });
        get_list(*c, "context", &r.Context, [](const json& w) {
          PIIContext out;
          get(w, "word", &out.Word);
          get(w, "score", &out.Score);
          get(w, "is_definitive", &out.IsDefinitive);
          return out;
        });
      }
      return r;
    });
  });
}

svc::Result<std::vector<PointBlacklist>> DecodePointBlacklist(std::string_view text) {
  return decode<std::vector<PointBlacklist>>(text, [](const json& b, std::vector<PointBlacklist>* list) {
    get_list(b, "objects", list, [](const json& o) {
      PointBlacklist p;
      get(o, "id", &p.ID);
      // member filters out a null, so a missing and a null point both leave p.point empty, and the
      // entry is still added to the list.
      if (const json* pt = member(o, "point")) p.point = point_item(*pt);
      get(o, "entity", &p.Entity);
      return p;
    });
  });
}

}  // namespace jorvane::apid
