// A stored serialized request, and the little the store needs to know of it.
//
// The store keeps every accepted request's bytes unchanged (request storage)
// and reads only the head of its request stream once, into a `RequestMeta`,
// for the counters, the queue filters and the queues.  The stream is one
// MessagePack array; the elements read are:
//
//   index | element                         | read as
//   ------+---------------------------------+-------------------------------
//     0   | magic 0x50524551 ("PREQ")       | unsigned
//     1   | version, 9..17                  | unsigned; fixes the array length
//     5   | client address, 4 or 16 bytes   | str or bin (nil = empty)
//     9   | start time, seconds since epoch | unsigned
//    11   | response status, decimal text   | str (empty = 0)
//    15   | global attack mask              | unsigned
//    16   | global experimental mask        | unsigned
//    27   | tags map (nil = no tags)        | map, string keys
//    31   | local attack mask               | unsigned, versions 11 and later
//    32   | local experimental mask         | unsigned, versions 11 and later
//
// Array length by version: 9 -> 29, 10 -> 31, 11 -> 33, 12 -> 33, 13 -> 35,
// 14 -> 37, 15 -> 37, 16 -> 38, 17 -> 39.  Elements between the ones read
// are skipped whole; nothing after element 32 is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::jstore::model {

struct Request {
  uint64_t ID = 0;     // row id of the request storage, 1, 2, 3, ...
  int64_t Size = 0;    // length of RawRequest
  std::string RawRequest;
};

// Read-only after parsing.  Optional strings keep "absent" apart from
// "present and empty".
struct RequestMeta {
  uint64_t RequestID = 0;
  uint64_t RequestSize = 0;
  int64_t Applications = -1;  // tag "applications", unsigned forms only
  bool Attack = false;        // OR of the four attack masks is non-zero
  bool IsJwt = false;         // tag "jwt"
  bool IsCredStuff = false;   // tag "has_credentials"
  std::optional<std::string> AclList;            // tag "acl_list"
  std::optional<std::string> PartnerClientUUID;  // tag "partner_client_uuid"
  std::optional<std::string> ApiSessionMode;     // tag "api_session_mode"
  std::optional<std::string> ApiAbuseMode;       // tag "api_abuse_mode"
  std::string BruteCounter;                      // tag "brute_counter"
  std::string DirBustCounter = "dirbust";        // tag "dirbust_counter"
  std::string BolaCounter;                       // tag "bola_counter"
  std::string RemoteAddr;     // 4 or 16 raw bytes, as in the stream
  uint64_t StartTime = 0;
  int32_t ResponseStatus = 0;
};

// The stream's magic as an unsigned integer ("PREQ").
inline constexpr uint64_t kRequestMagic = 0x50524551;

// Array length of a supported version, 0 for an unsupported one.
uint32_t fieldsCountByVersion(uint64_t version);

// Parses the head of `request.RawRequest`.  Pure: safe from any thread.
// Errors carry the texts of the store ("empty request",
// "serializedrequest: invalid request: ...", "serializedrequest: remote
// addr: ...", "serializedrequest: response status: ...",
// "serializedrequest: tags: ...") or the MessagePack reader's own.
svc::Result<RequestMeta> ParseRequestMeta(const Request& request);
// The same over bytes that are not (yet) held in a `Request`.
svc::Result<RequestMeta> ParseRequestMeta(uint64_t id, std::string_view raw);

// One encoded tag value as text: a str or bin value gives its bytes (an
// empty one an empty string); every other type, nil included, gives none.
std::optional<std::string> strTag(std::string_view encoded_value);

}  // namespace jorvane::jstore::model
