// The gRPC parser (see apid_grpc.h).
#include "apid_grpc.h"

#include "apid_numbers.h"
#include "apid_text.h"

namespace jorvane::apid::grpc {
namespace {

// Builds a single entry per gRPC call from protobuf body points followed by header points.
// ParseRequest keeps the body points that is_protobuf_point accepts, trims their wire marker,
// types them by value with FieldType and folds a parent into the deeper point that follows it.
bool is_protobuf_point(const Point& p) { return p.size() > 2 && p[1] == "grpc_all"; }

bool strict_prefix(const Point& a, const Point& b) {
  if (a.size() >= b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

std::string FieldType(std::string_view v) {
  // Digits are valid UTF-8 as well, so the integer test has to come first.
  if (ParseIntLiteral(v, 64)) return "int64";
  if (ValidUTF8(v)) return "string";
  return "bytes";
}

Parser::Parser(ParserTypes types) : types_(std::move(types)) {}

EntryType Parser::EntryTypeByPoint(const Point& point) const {
  return is_protobuf_point(point) ? EntryType::GRPC : EntryType::Unknown;
}

svc::Result<ParsedRequest> Parser::ParseRequest(const RequestInfo& info) const {
  EntryPoints list;
  for (const std::string& type : types_.Body) {
    auto it = info.PointsByType.find(type);
    if (it == info.PointsByType.end()) continue;
    for (const EntryPoint& in : it->second) {
      if (!is_protobuf_point(in.point)) continue;
      EntryPoint p = in;
      const std::string& last = p.point.back();
      if (last == "protobuf_int32" || last == "protobuf_int64" || last == "protobuf_varint") p.point.pop_back();
      p.FieldType = FieldType(p.Value);
      // The stored point is already trimmed but in.point is not, so a field read as protobuf_int32
      // and right after as protobuf_int64 collapses to the later reading.
      if (!list.empty() && strict_prefix(list.back().point, in.point)) list.back() = std::move(p);
      else list.push_back(std::move(p));
    }
  }
  for (const std::string& type : types_.Header) {
    auto it = info.PointsByType.find(type);
    if (it == info.PointsByType.end()) continue;
    for (const EntryPoint& in : it->second) {
      EntryPoint p = in;
      p.FieldType = FieldType(p.Value);
      list.push_back(std::move(p));
    }
  }
  ParsedRequest r{info.Header, {}, {}};
  r.Entries.emplace(EntryHeader{EntryType::GRPC, "RPC", info.Header.HTTPPath.String()}, std::move(list));
  return r;
}

}  // namespace jorvane::apid::grpc
