// Fuzz target: the four API-style parsers over points made from raw bytes.
// Each line of the input is one point: elements separated by '/', then
// '=' and the value; the first element names the section.  The first line
// is the request path (elements separated by '/').  Every parser gets the
// request; every point goes through every detector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apid_graphql.h"
#include "apid_grpc.h"
#include "apid_rest.h"
#include "apid_soap.h"

using namespace jorvane;
using namespace jorvane::apid;

namespace {

Point split(std::string_view s, char sep) {
  Point p;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      p.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const graphql::Parser gql({{"header", "response_header"}, {"get", "post"}, "response_body"},
                                   {"response_body", "json_doc", "json_obj", "data", "json_obj"});
  static const rest::Parser rst({"get", "post", "response_body", "header", "response_header"});
  static const soap::Parser sp({"post", "response_body", {"header", "response_header"}});
  static const grpc::Parser gr({{"post", "response_body"}, {"header", "response_header"}});
  static const types::Parser* const kParsers[] = {&gql, &rst, &sp, &gr};

  std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestInfo info;
  info.Header.HTTPMethod = "POST";
  size_t line_start = 0;
  bool first = true;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i != in.size() && in[i] != '\n') continue;
    std::string_view line = in.substr(line_start, i - line_start);
    line_start = i + 1;
    if (first) {
      Point path = split(line, '/');
      while (path.size() < 3) path.emplace_back();
      info.Header.HTTPPath = Path(std::move(path));
      first = false;
      continue;
    }
    size_t eq = line.find('=');
    EntryPoint p;
    p.point = split(line.substr(0, eq), '/');
    if (eq != std::string_view::npos) p.Value = line.substr(eq + 1);
    for (const types::Parser* parser : kParsers) (void)parser->EntryTypeByPoint(p.point);
    info.PointsByType[p.point.front()].push_back(std::move(p));
  }
  for (const types::Parser* parser : kParsers) {
    svc::Result<ParsedRequest> r = parser->ParseRequest(info);
    if (r.ok() && r->Entries.empty()) std::abort();  // a result names at least one operation
  }
  return 0;
}
