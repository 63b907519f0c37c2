// The SOAP parser: one entry per request, named by the method element
// inside the envelope body ("OPERATION", namespace|Method).
//
// An envelope point, as the library splits XML:
//   0     1    2        3            5        6          8        9
//   post  xml  xml_tag  ns|Envelope  xml_tag  ns|Body    xml_tag  m|Method ...
// (elements 4 and 7 are not examined).  Namespaces are shortened: a tag in
// the namespace of the tag above it keeps only "|" and its local name.
#pragma once

#include <array>
#include <string>

#include "apid_types.h"

namespace jorvane::apid::soap {

struct ParserTypes {
  std::string Request;
  std::string Response;
  std::array<std::string, 2> Headers;
};

// "Boolean", "Decimal", "Float", "Duration", "URI", "String"; "" for empty.
std::string FieldType(std::string_view value);

class Parser final : public types::Parser {
 public:
  explicit Parser(ParserTypes types);
  EntryType EntryTypeByPoint(const Point& point) const override;
  // "no method in soap request", "too many methods in soap request: %v %v %w".
  svc::Result<ParsedRequest> ParseRequest(const RequestInfo& info) const override;

 private:
  ParserTypes types_;
};

}  // namespace jorvane::apid::soap
