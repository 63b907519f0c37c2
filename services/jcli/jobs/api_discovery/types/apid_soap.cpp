// The SOAP parser (see apid_soap.h).
//
// Point-level outcomes, told apart by identity as two marks with the same
// text "not a soap body method":
//   kNotEnvelope   not an envelope point at all: dropped
//   kNotBody       an envelope point outside the request body (the
//                  envelope header, any response point): kept, but it
//                  names no method
#include "apid_soap.h"

#include "apid_numbers.h"
#include "svc_textfmt.h"

namespace jorvane::apid::soap {
namespace {

// Collects the points of a SOAP call under the single method its request body names.
// parse_entry_header sorts a point into one with a method, an envelope point without one, or a
// foreign one; parse_body_point drops the foreign ones, normalizes the rest and passes the method
// on. ParseRequest reads request points first, since only they settle the method, then appends
// response and header points.
const svc::ErrorMark kNotEnvelope{"not a soap body method"};
const svc::ErrorMark kNotBody{"not a soap body method"};

// One more than kMethodTag, so passing the size check makes every index used in parse_entry_header
// valid.
constexpr size_t kMinElements = 10;
constexpr size_t kEnvelopeTag = 3, kBodyTag = 6, kMethodTag = 9;
constexpr size_t kTagMarkers[] = {2, 5, 8};

svc::Error mark(svc::Error e, const svc::ErrorMark& m) {
  e.set_mark(m);
  return e;
}

// A point-level failure: the detail joined with the mark's own error.
svc::Error not_envelope(std::string detail) {
  return mark(svc::Error::join({svc::Error(std::move(detail)), svc::Error("not a soap body method")}), kNotEnvelope);
}

struct SoapName {
  bool has_bar = false;
  std::string local;
  std::string ns;

  static SoapName From(std::string_view s) {
    SoapName n;
    size_t last = s.rfind('|');
    if (last == std::string_view::npos) {
      n.local = s;
      return n;
    }
    n.has_bar = true;
    n.local = s.substr(last + 1);
    size_t prev = last == 0 ? std::string_view::npos : s.rfind('|', last - 1);
    // With three parts the middle one is dropped: "urn:a|s|Op" gives ns "urn:a" and local "Op", so
    // the same method under another prefix still compares equal.
    n.ns = prev == std::string_view::npos ? s.substr(0, last) : s.substr(0, prev);
    return n;
  }
  std::string String() const { return has_bar ? ns + "|" + local : local; }
};

// The method's entry header, or the point-level failure.
svc::Result<EntryHeader> parse_entry_header(const Point& p) {
  if (p.size() < kMinElements) return not_envelope(svc::Format("not enough words to parse %d", {p.size()}));
  for (size_t k : kTagMarkers)
    if (p[k] != "xml_tag") return not_envelope(svc::Format("wrong point struct expect %s, got %s", {"xml_tag", p[k]}));
  SoapName env = SoapName::From(p[kEnvelopeTag]);
  // Tested before the body so that a point with an accepted envelope but another second tag, or
  // one not from "post", is marked kNotBody and kept.
  if (p[1] != "xml" || !env.has_bar || env.local != "Envelope")
    return not_envelope(svc::Format("not valid envelope name %s %s %s", {p[1], p[2], p[3]}));
  if (SoapName::From(p[kBodyTag]).local != "Body" || p[0] != "post")
    return mark(svc::Error("not a soap body method"), kNotBody);
  return EntryHeader{EntryType::SOAP, "OPERATION", SoapName::From(p[kMethodTag]).String()};
}

// Writes a namespace only where it changes from the last one written. "urn:a|s|Envelope",
// "urn:a|s|Body", "urn:b|m|Op" become "urn:a|Envelope", "|Body", "urn:b|Op"; the bar stays and
// tells an inherited namespace from a name that had no bar.
svc::Result<Point> normalize_point(const Point& p) {
  if (!p.empty() && p.back() == "xml_tag") return not_envelope(svc::Format("invalid last soap point tag: %s", {p.back()}));
  Point out;
  out.reserve(p.size());
  std::string ns;
  for (size_t i = 0; i < p.size(); i++) {
    out.push_back(p[i]);
    if (p[i] != "xml_tag" || i + 1 >= p.size()) continue;
    SoapName n = SoapName::From(p[++i]);
    if (n.ns == ns) n.ns.clear();
    out.push_back(n.String());
    if (!n.ns.empty()) ns = n.ns;
  }
  return out;
}

struct ParsedBody {
  std::optional<EntryHeader> header;  // set when the point names a method
  EntryPoint point;
  bool dropped = false;
};

ParsedBody parse_body_point(const EntryPoint& in) {
  ParsedBody out;
  // Taken from the raw point, because normalizing may strip the namespace that belongs in the
  // method ID.
  svc::Result<EntryHeader> h = parse_entry_header(in.point);
  if (!h.ok() && h.error().is(kNotEnvelope)) {
    out.dropped = true;
    return out;
  }
  svc::Result<Point> norm = normalize_point(in.point);
  if (!norm.ok()) {
    out.dropped = true;
    return out;
  }
  out.point = in;
  out.point.point = std::move(*norm);
  out.point.FieldType = FieldType(in.Value);
  out.point.SkipPII = in.Value.empty();
  if (h.ok()) out.header = *h;
  return out;
}

std::string header_text(const EntryHeader& h) {
  return svc::Format("{%d %s %s}", {static_cast<int>(h.Type), h.Operation, h.ID});
}

}  // namespace

std::string FieldType(std::string_view v) {
  if (v.empty()) return "";
  for (std::string_view b : {"TRUE", "True", "true", "FALSE", "False", "false"})
    if (v == b) return "Boolean";
  // Whole numbers would also pass as floats, so Decimal is tested first; String is what remains
  // when no test accepts the value.
  if (ParseIntLiteral(v, 32)) return "Decimal";
  if (ParseFloatText(v, 64)) return "Float";
  if (IsRFC3339DateTime(v)) return "Duration";
  if (IsRequestURI(v)) return "URI";
  return "String";
}

Parser::Parser(ParserTypes types) : types_(std::move(types)) {}

// Only points that reach a method under a "post" body count; envelope header and response points
// give Unknown.
EntryType Parser::EntryTypeByPoint(const Point& point) const {
  return parse_entry_header(point).ok() ? EntryType::SOAP : EntryType::Unknown;
}

svc::Result<ParsedRequest> Parser::ParseRequest(const RequestInfo& info) const {
  EntryPoints list;
  std::optional<EntryHeader> method;
  if (auto it = info.PointsByType.find(types_.Request); it != info.PointsByType.end()) {
    for (const EntryPoint& in : it->second) {
      ParsedBody b = parse_body_point(in);
      if (b.dropped) continue;
      list.push_back(std::move(b.point));
      if (!b.header) continue;
      // Several points of one call can repeat the same method, so only a differing one is an
      // error.
      if (method && *method != *b.header)
        return svc::Error(svc::Format("too many methods in soap request: %v %v %v",
                                      {header_text(*method), header_text(*b.header), "<nil>"}));
      method = b.header;
    }
  }
  if (!method) return svc::Error("no method in soap request");
  if (auto it = info.PointsByType.find(types_.Response); it != info.PointsByType.end()) {
    for (const EntryPoint& in : it->second) {
      // A header found here is ignored: the response pass cannot add or change the method.
      ParsedBody b = parse_body_point(in);
      if (!b.dropped) list.push_back(std::move(b.point));
    }
  }
  for (const std::string& type : types_.Headers) {
    auto it = info.PointsByType.find(type);
    if (it == info.PointsByType.end()) continue;
    for (const EntryPoint& in : it->second) {
      EntryPoint p = in;
      p.FieldType = "String";
      // Unlike body points, header points are not typed by value, and their skip flag stays off
      // even when the value is empty.
      p.SkipPII = false;
      list.push_back(std::move(p));
    }
  }
  ParsedRequest r{info.Header, {}, {}};
  r.Entries.emplace(*method, std::move(list));
  return r;
}

}  // namespace jorvane::apid::soap
