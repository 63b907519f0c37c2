// The option maps that consumers send, read into records: what a consumer
// says when it registers a processing queue (which requests it wants, a
// filter list; the queue's options; how to thin out what passes, the
// throttling), and the options of a select over the request storage.  All
// arrive as MessagePack values; the Unwrap functions read them.
//
// Filter semantics (`FilterPass`):
//   1. an empty list passes every request;
//   2. elements are OR-ed: the first element that passes decides;
//   3. an element with request_type "session_api" passes by `withSessionApi`
//      and the partner test;
//   4. any other element passes when every condition it sets holds:
//        attack        set: the request's Attack equals it
//        jwt           true: the request carries a JWT (false: no condition)
//        cred_stuff    true: the request carries credentials (false: none)
//        acl_list      non-empty: the request's acl_list tag is one of them
//        app_ids       non-empty: the request's application is one of them
//      and the partner test;
//   5. partner test: partner_client_uuid unset, or equal to the request's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/request.h"
#include "svc_error.h"

namespace jorvane::jstore::model {

// One filter element; every field optional.
struct FilterOptions {
  std::optional<std::string> PartnerClientUUID;  // "partner_client_uuid"
  std::optional<std::string> RequestType;        // "request_type"
  std::optional<bool> KessrinActive;             // "kessrin_active"
  std::optional<bool> Attack;                    // "attack"
  std::optional<bool> Jwt;                       // "jwt"
  std::optional<bool> CredStuff;                 // "cred_stuff"
  std::vector<std::string> AclList;              // "acl_list"
  std::vector<int64_t> AppIds;                   // "app_ids"
};

// A predicate over a request's meta; a queue holds one.
using RequestFilter = std::function<bool(const RequestMeta&)>;

bool FilterPass(const std::vector<FilterOptions>& list, const RequestMeta* meta);
bool withSessionApi(const FilterOptions& element, const RequestMeta& meta);
RequestFilter FilterFromFilterOptions(std::vector<FilterOptions> list);

// The default queue's filter: requests with an attack whose acl_list tag is
// "none", "block" or "grey".
RequestFilter NewReqexpFilter();

inline constexpr std::string_view kNoAckMode = "no_ack";
inline constexpr uint64_t kDefaultInactiveTTL = 300;  // seconds
inline constexpr uint64_t kDefaultTTR = 300;          // seconds
// A ring allocates its slots at once: registrations may not ask for more.
inline constexpr uint64_t kMaxQueueCapacity = 1000000;

struct TubeOptions {
  uint64_t TTR = kDefaultTTR;  // seconds to acknowledge a taken id
  std::string Mode;            // "no_ack": no acknowledgement
};

struct QueueOptions {
  uint64_t Capacity = 0;
  uint64_t InactiveTTL = kDefaultInactiveTTL;  // seconds without a take
  TubeOptions Tube;
};

struct ThrottleOptions {
  uint64_t Percents = 0;                 // share let through beyond the limit
  float ThresholdPeriodInSeconds = 0;    // rate-limit window
  uint64_t ThresholdValue = 0;           // requests per window
};

// Each takes one encoded MessagePack value.
//
// Filter: nil gives the empty list; a map is a one-element list; a list of
// maps is decoded element by element; unknown keys are ignored.  Failures
// read "could not decode filter: ...".
svc::Result<std::vector<FilterOptions>> UnwrapFilterOptions(std::string_view value);
// Queue options: defaults first (capacity = defaultCapacity), then what the
// map holds; nil gives the defaults.  A capacity of 0 takes the default (a
// ring without slots could hold nothing); one above kMaxQueueCapacity is
// refused.  Failures read "could not decode queue options: ...".
svc::Result<QueueOptions> UnwrapQueueOptions(uint64_t defaultCapacity, std::string_view value);
// Throttle options: the value must be a map ("argument is not a map: %v").
// "percents" is taken when unsigned; "threshold" when a list of two: the
// period as a float or unsigned, the value as unsigned or a float (truncated).
// A shorter list, or a non-zero value with a period under one second (a
// window that could never let anything through), is refused.
svc::Result<ThrottleOptions> UnwrapThrottleOptions(std::string_view value);

// Options of a select over the stored requests.
struct RequestsSelectOptions {
  std::string Iterator = "GT";  // "iterator"
  uint64_t Limit = 100;         // "limit"
};

// Nil or a map; failures read "could not decode requests select options: ...".
svc::Result<RequestsSelectOptions> UnwrapRequestsSelectOptions(std::string_view value);

}  // namespace jorvane::jstore::model
