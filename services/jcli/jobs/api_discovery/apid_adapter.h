// The serialized-request adapter: the only place where API discovery reads
// the request stream format.  It decodes one request, fills its
// RequestHeader, gives its tags and an iterator that walks chosen sections.
//
// Calling order of the request parser, per request:
//   ParseRequestMetadata once, then three passes of
//   InitFiltered -> Next until done or error -> Close.
//
// The adapter keeps no state and serves every task; an iterator and the
// request it walks belong to one task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apid_model.h"
#include "serializedrequest/serializedrequest.h"
#include "svc_error.h"

namespace jorvane::apid {

using svc::Error;
using svc::Result;
using svc::Status;

// Tag name -> value as the decoder gives it ("__attack_type" an unsigned
// number, "partner_client_uuid" a text).
using Tags = std::map<std::string, sreq::ValuePtr>;
// Section name -> walked.
using IteratorFilter = sreq::SectionFilter;

// One step of a walk.  Point elements are texts (names) or integers
// (array indices), exactly as the decoder gives them.
struct PointStep {
  std::vector<sreq::ValuePtr> point;
  std::string value;
  bool done = false;
};

class PointIterator {
 public:
  virtual ~PointIterator() = default;
  // Starts a fresh walk over the selected sections (a failure leaves the
  // current walk in place).
  virtual Status InitFiltered(const IteratorFilter& filter) = 0;
  // "uninitialized Iterator" without a walk.
  virtual Result<PointStep> Next() = 0;
  virtual void Close() = 0;
};

struct RequestMetadata {
  RequestHeader header;
  Tags tags;
  std::unique_ptr<PointIterator> iterator;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<RequestMetadata> ParseRequestMetadata(std::string_view bytes) const = 0;
};

// The adapter over services/serializedrequest.
class StreamAdapter final : public Adapter {
 public:
  Result<RequestMetadata> ParseRequestMetadata(std::string_view bytes) const override;
};

// The address bytes (4 or 16) in text form: dotted IPv4, compressed IPv6.
std::string IPText(std::string_view raw);

}  // namespace jorvane::apid
