// The GraphQL parser: one entry per top-level field of every operation,
// named by the operation type and the field; aliases are followed into the
// response; every entry also gets the request and response header points.
//
// A GraphQL point, with m the index of its first "gql":
//   ... gql  gql_<op>  <operation name>  hash  <field>  <field's own part>
//        m    m+1         m+2            m+3    m+4     m+5 ...
// where the own part names nested fields ("hash", name), arguments
// ("gql_arg"), aliases ("gql_alias"), directives ("gql_dir"), variables
// and fragments (skipped) and list positions ("array_all").
#pragma once

#include <array>
#include <string>

#include "apid_types.h"

namespace jorvane::apid::graphql {

struct ParserTypes {
  std::array<std::string, 2> Headers;
  std::array<std::string, 2> Payloads;
  std::string Response;
};

// "Boolean", "Int", "Float", "String"; "" (and skip) for an empty value.
std::pair<std::string, bool> GqlFieldType(std::string_view value);

class Parser final : public types::Parser {
 public:
  Parser(ParserTypes types, std::array<std::string, 5> response_point_prefix);
  EntryType EntryTypeByPoint(const Point& point) const override;
  // "unsupported protocol" when the request holds no GraphQL entry.
  svc::Result<ParsedRequest> ParseRequest(const RequestInfo& info) const override;

 private:
  ParserTypes types_;
  std::array<std::string, 5> prefix_;
};

}  // namespace jorvane::apid::graphql
