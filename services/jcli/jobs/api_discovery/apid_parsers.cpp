// The request parser as the job builds it (see apid_parsers.h).
#include "apid_parsers.h"

#include "apid_graphql.h"
#include "apid_grpc.h"
#include "apid_rest.h"
#include "apid_soap.h"

namespace jorvane::apid {

// Gives each of the four API-style parsers the point names it works with and joins them with a
// stream adapter into one request parser.
std::shared_ptr<const RequestParser> NewDefaultRequestParser() {
  auto gql = std::make_shared<graphql::Parser>(
      graphql::ParserTypes{{"header", "response_header"}, {"get", "post"}, "response_body"},
      std::array<std::string, 5>{"response_body", "json_doc", "json_obj", "data", "json_obj"});
  auto rst = std::make_shared<rest::Parser>(
      std::array<std::string, 5>{"get", "post", "response_body", "header", "response_header"});
  auto sp = std::make_shared<soap::Parser>(soap::ParserTypes{"post", "response_body", {"header", "response_header"}});
  auto gr = std::make_shared<grpc::Parser>(grpc::ParserTypes{{"post", "response_body"}, {"header", "response_header"}});
  // The order must be that of the constructor: the four parameters have the same type, so swapped
  // arguments would still compile and land in the wrong slots.
  return std::make_shared<RequestParser>(std::make_shared<StreamAdapter>(), gql, rst, sp, gr);
}

}  // namespace jorvane::apid
