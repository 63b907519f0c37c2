// The request parser: decides whether a request taken from the store queue
// is worth learning from, and if so turns it into a ParsedRequest whose
// points are annotated with sensitive-data and authentication findings.
//
// Steps, in order; the first failure drops the request:
//   1. adapter: header, tags, iterator
//   2. extension whitelist (when enabled)
//   3. tags: no attack type
//   4. header: status 2xx, method GET PUT POST PATCH DELETE, host not a
//      loopback name, path parts well formed, no static-file or source-map
//      extension
//   5. points: pass 1 "get" and "post" (every value; the style is settled
//      here), pass 2 "header" and "response_header" (non-empty; scanner
//      check), pass 3 "response_body" (non-empty)
//   6. the type parser of the style
//   7. partner client uuid tag
//   8. sensitive data on the configured share of requests (masked samples)
//   9. authentication on the configured points
//
// One parser serves every processor task; it keeps no per-request state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apid_adapter.h"
#include "apid_authdetect.h"
#include "apid_config.h"
#include "apid_model.h"
#include "apid_types.h"

namespace jorvane::apid {

inline constexpr double kRuleScoreThreshold = 0.3;

class RequestParser {
 public:
  // The four type parsers go to the slots of their entry types; GraphQL,
  // SOAP and gRPC are also the detectors of step 5.
  RequestParser(std::shared_ptr<const Adapter> adapter, std::shared_ptr<const types::Parser> graphql,
                std::shared_ptr<const types::Parser> rest, std::shared_ptr<const types::Parser> soap,
                std::shared_ptr<const types::Parser> grpc);

  svc::Result<ParsedRequest> ParseRequest(std::string_view bytes, const Config& cfg) const;

 private:
  struct Points {
    EntryPointsByType by_type;
    EntryType type = EntryType::Unknown;
  };
  svc::Result<Points> extract_valid_points(PointIterator& it, const EntryTypes& enabled) const;

  std::shared_ptr<const Adapter> adapter_;
  std::shared_ptr<const types::Parser> ordered_[kEntryTypeCount];
  std::vector<const types::TypeDetector*> detectors_;
  Chain auth_chain_;
};

// The steps, exposed for their tests.
svc::Status ValidateTags(const Tags& tags);
svc::Status ValidateHeader(const RequestHeader& h);
svc::Status ValidatePath(const Path& p);
// The decoder's point as texts: array indices fold into "_all"; a multipart
// file stops the point and its value becomes "file_content".
svc::Result<EntryPoint> EntryPointFromAnySlice(const std::vector<sreq::ValuePtr>& elements, std::string value);
// The entity of the best-scoring recogniser at or above the threshold.
std::string DetectPII(const Point& point, std::string_view value, const std::vector<Recognizer>* recognizers,
                      const SkipRecognizers* skip);
// The masked sample, or "" when too few runes (or none) were masked.
std::string MaskValue(std::string_view value, bool mask_symbols, double min_part, double keep_part);
void DetectAndSetPII(ParsedRequest& r, const Config& cfg);
void DetectAndSetAuth(ParsedRequest& r, const Trie& matcher, const Chain& chain);

}  // namespace jorvane::apid
