// The texts of the findings (see finding_texts.h).
#include "finding_texts.h"

namespace jorvane::dravik::validator::texts {
namespace {

// Builds the findings' messages, reasons and hints by joining fixed phrases with the caller's
// names, values and errors, which go in unchanged. The functions keep no state; the two small
// helpers here give the single quotes and the wording of places that the rules and texts share.
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Other locations come back as given; that view points at the caller's text, so it must be used
// while the text lives.
std::string_view place(std::string_view in) {
  if (in == "query") return "the query";
  if (in == "cookie") return "a cookie";
  if (in == "header") return "the header";
  return in;
}

}  // namespace

std::string ParameterMissing(std::string_view name, std::string_view in) {
  return "parameter " + quoted(name) + " in " + std::string(in) + " is missing";
}

// The reason is copied as it comes, so callers must keep "is missing" out of it for rule 1 of
// finding.h to hold.
std::string ParameterInvalid(std::string_view name, std::string_view in, std::string_view reason) {
  return "parameter " + quoted(name) + " in " + std::string(in) + " has an invalid value: " + std::string(reason);
}

std::string StyleUnreadable(std::string_view value, std::string_view style) {
  return "the value " + quoted(value) + " does not read in style " + std::string(style);
}

std::string ContentUnreadable(std::string_view error) { return "the value is not JSON: " + std::string(error); }

std::string BodyUndecodableReason(std::string_view error) { return "body cannot be decoded: " + std::string(error); }

// Built on the reason's text so that both hold the "cannot be decoded" of rule 2.
std::string BodyUndecodable(std::string_view error) {
  return "request body has an error: " + BodyUndecodableReason(error);
}

std::string BodyContentType(std::string_view content_type) {
  return "request body has an error: header Content-Type has an unexpected value " + quoted(content_type);
}

std::string SecurityFailed(std::string_view reason) {
  return "security requirements failed: " + std::string(reason);
}

std::string ApiKeyMissing(std::string_view name, std::string_view in) {
  return "the API key " + quoted(name) + " is not in " + std::string(place(in));
}

// ("k", "query") gives "send the API key 'k' in the query".
std::string ApiKeyHint(std::string_view name, std::string_view in) {
  return "send the API key " + quoted(name) + " in " + std::string(place(in));
}

std::string HttpSchemeMissing(std::string_view scheme) {
  return "no " + std::string(scheme) + " credentials in the Authorization header";
}

std::string HttpSchemeHint(std::string_view scheme) {
  return "send the 'Authorization' header with the " + std::string(scheme) + " scheme";
}

}  // namespace jorvane::dravik::validator::texts
