// The gRPC parser: one entry per call ("RPC", the request path), holding
// the protobuf field points of the request and response bodies (element 1
// "grpc_all"; a trailing int32/int64/varint wire marker dropped) and every
// header point, typed "int64", "string" or "bytes".
#pragma once

#include <array>
#include <string>

#include "apid_types.h"

namespace jorvane::apid::grpc {

struct ParserTypes {
  std::array<std::string, 2> Body;
  std::array<std::string, 2> Header;
};

std::string FieldType(std::string_view value);

class Parser final : public types::Parser {
 public:
  explicit Parser(ParserTypes types);
  EntryType EntryTypeByPoint(const Point& point) const override;
  svc::Result<ParsedRequest> ParseRequest(const RequestInfo& info) const override;

 private:
  ParserTypes types_;
};

}  // namespace jorvane::apid::grpc
