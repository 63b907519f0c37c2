// A readable dump of a ParsedRequest for golden files: the header, then
// each entry with its points, one per line, in the entries' order.
#pragma once

#include <string>

#include "apid_model.h"
#include "svc_textfmt.h"

namespace jorvane::apid::test {

inline std::string DumpParsedRequest(const ParsedRequest& r) {
  const RequestHeader& h = r.Header;
  std::string out = svc::Format("header addr=%s port=%d host=%s method=%s path=%s code=%d ct=%q app=%d partner=%q\n",
                                {h.ServerAddr, h.ServerPort, h.HTTPHost, h.HTTPMethod, h.HTTPPath.String(), h.HTTPCode,
                                 h.HTTPContentType, h.ApplicationID, r.PartnerClientUUID});
  for (const auto& [eh, points] : r.Entries) {
    out += svc::Format("entry %s %s %s\n", {EntryTypeString(eh.Type), eh.Operation, eh.ID});
    for (const EntryPoint& p : points) {
      std::string point;
      for (const std::string& e : p.point) point += (point.empty() ? "" : "/") + e;
      out += svc::Format("  %s = %q type=%q format=%q", {point, p.Value, p.FieldType, p.FieldFormat});
      if (p.SkipPII) out += " skip";
      if (p.PIIProbed) out += svc::Format(" probed pii=%q sample=%q", {p.DiscoveredPII, p.PIISample});
      if (!p.Auth.empty()) out += " auth=" + p.Auth;
      out += "\n";
    }
  }
  return out;
}

}  // namespace jorvane::apid::test
