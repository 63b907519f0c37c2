// The interfaces of the API-style parsers (REST, GraphQL, SOAP, gRPC).
//
// The request parser asks the detectors about each request point while the
// style is open (GraphQL, SOAP, gRPC in this order; REST is the fallback
// and never claims), then hands the whole request to the parser of the
// style found.  Parsers are shared by every task: they keep no state
// between calls.
#pragma once

#include "apid_model.h"
#include "svc_error.h"

namespace jorvane::apid::types {

class TypeDetector {
 public:
  virtual ~TypeDetector() = default;
  // Unknown when the point is not of this parser's style.
  virtual EntryType EntryTypeByPoint(const Point& point) const = 0;
};

class Parser : public TypeDetector {
 public:
  virtual svc::Result<ParsedRequest> ParseRequest(const RequestInfo& info) const = 0;
};

}  // namespace jorvane::apid::types
