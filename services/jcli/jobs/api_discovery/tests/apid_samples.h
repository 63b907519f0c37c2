// One request of each API style, as streams: the golden tests, the fuzz
// seeds and the benchmark read them.
#pragma once

#include <string>
#include <vector>

#include "apid_streams.h"

namespace jorvane::apid::test {

// POST /api/users/42 with a JSON body (an e-mail address, a card number and
// `padding` filler members), a bearer token and a session cookie.
inline StreamRequest RestSample(size_t padding = 0) {
  StreamRequest s;
  s.method = "POST";
  s.path = {"api", "users"};
  s.action_name = "42";
  s.headers = {{"HOST", "shop.example"}, {"AUTHORIZATION", "Bearer eyJhbGciOi.secret.token"},
               {"COOKIE", "session=5f2b8c1d"}, {"CONTENT-TYPE", "application/json"}};
  s.response_headers = {{"CONTENT-TYPE", "application/json"}};
  s.points = {{{"post", "json_doc", "json_obj", "email"}, "jane.doe@example.com"},
              {{"post", "json_doc", "json_obj", "card_number"}, "4111111111111111"},
              {{"post", "json_doc", "json_obj", "age"}, "31"},
              {{"post", "json_doc", "json_obj", "tags", "json_array", "0"}, "new"},
              {{"response_body", "json_doc", "json_obj", "id"}, "42"}};
  for (size_t k = 0; k < padding; k++)
    s.points.push_back({{"post", "json_doc", "json_obj", "note" + std::to_string(k)}, "lorem ipsum dolor sit amet"});
  return s;
}

// A GraphQL query of the field user with the alias u and an argument.
inline StreamRequest GraphQLSample() {
  StreamRequest s;
  s.method = "POST";
  s.path = {};
  s.action_name = "graphql";
  s.headers = {{"HOST", "shop.example"}};
  const std::vector<std::string> q = {"post", "json_doc", "json_obj", "query", "gql", "gql_query", "GetUser", "hash", "user"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> p = q;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  s.points = {{with({"gql_arg", "hash", "id"}), "5"},
              {with({"gql_alias"}), "u"},
              {with({"hash", "name"}), ""},
              {{"response_body", "json_doc", "json_obj", "data", "json_obj", "u", "json_obj", "name"}, "Jane"}};
  return s;
}

// A SOAP envelope calling urn:shop|GetUser with an id.
inline StreamRequest SoapSample() {
  StreamRequest s;
  s.method = "POST";
  s.action_name = "soap";
  s.headers = {{"HOST", "shop.example"}, {"SOAPACTION", "GetUser"}};
  s.points = {{{"post", "xml", "xml_tag", "s|Envelope", "xml_tag_array", "0", "xml_tag", "s|Body", "xml_tag_array", "0",
                "xml_tag", "urn:shop|GetUser", "xml_tag_array", "0", "xml_tag", "urn:shop|id"},
               "7"}};
  return s;
}

// A gRPC call of /shop.Cart/AddItem with two fields.
inline StreamRequest GrpcSample() {
  StreamRequest s;
  s.method = "POST";
  s.path = {"shop.Cart"};
  s.action_name = "AddItem";
  s.headers = {{"HOST", "shop.example"}, {"CONTENT-TYPE", "application/grpc"}};
  s.points = {{{"post", "grpc", "0", "protobuf", "1", "protobuf_varint"}, "150"},
              {{"post", "grpc", "0", "protobuf", "2"}, "sku-1"}};
  return s;
}

}  // namespace jorvane::apid::test
