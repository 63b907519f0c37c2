// Bot request details: one serialized request of a client's queue turned
// into one record for the cloud's bot-protection and API-session analysis,
// or none.
//
//   tags ──> session flag ("api_session_mode" "enabled") or abuse flag
//            (apiAbuseModeEnabled); neither: no record
//   identification groups ──> the first group whose every point has a
//            value: session id = SHA-256 of the values joined without
//            separator; keys = the points' JSON texts; none: no record
//   export points ──> additional data: sensitive values as MD5 digests,
//            the others in clear (invalid UTF-8 and NUL as U+FFFD)
//   get/post entries ──> GraphQL operations ("query|users")
//   the request's fields and tags ──> the rest of the record
//
// The digests are unsalted on purpose: the cloud compares them across
// requests and nodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jcli_nodeconfig.h"
#include "jobs/botexp/botexp_settings.h"
#include "serializedrequest/serializedrequest.h"
#include "svc_error.h"
#include "svc_japi_records.h"

namespace jorvane::jcli::botexp {

using Tags = std::map<std::string, sreq::ValuePtr>;

namespace tagsdata {
struct TagsData {
  std::vector<int64_t> RuleIds;
  std::string SessionState;
  std::string IPState;
};
// A text, or bytes taken as text.
std::optional<std::string> strTag(const sreq::ValuePtr& v);
// "enum_rule_*" with a text longer than 3 whose rest after 3 characters is
// a decimal integer.
std::optional<int64_t> extractEnumRuleIDTag(std::string_view key, const sreq::ValuePtr& v);
TagsData ExtractData(const Tags& tags);
}  // namespace tagsdata

namespace entdata {
struct EntryData {
  std::string Type;  // "gql" or empty
  std::vector<std::string> Operations;
};
std::optional<std::string> identifyGQLEntryOperation(const sreq::Point& point);
std::string entryOperationByGQLSpecificTypeAndGQLEntryID(std::string_view type, std::string_view id);
svc::Result<EntryData> BuildEntryData(const sreq::Request& request);
}  // namespace entdata

struct Session {
  std::string Id;
  std::vector<std::string> Keys;
  std::map<std::string, std::string> AdditionalData;
};

struct KeyValue {
  std::string key;  // the JSON text of a point
  std::string value;
};

// The record of a request; none when it gives none.  Errors:
// "GetDetailsFromRequest(reqId=%v): %w".
svc::Result<std::optional<svc::japi::BotRequest>> GetDetailsFromRequest(const sreq::Request& request,
                                                                         uint64_t request_id,
                                                                         const ClientSettings& client,
                                                                         const NodeConfig& cfg);
svc::Result<std::optional<Session>> BuildSession(const sreq::Request& request, const ClientSettings& client);
// Keys and values of the first group that matched (both empty: none).
svc::Status buildSessionParams(const sreq::Request& request, const SessionIdentConf& conf,
                               std::vector<std::string>* keys, std::vector<std::string>* values);
std::string calculateSessionId(const std::vector<std::string>& values);
svc::Result<std::map<std::string, std::string>> buildAdditionalData(const sreq::Request& request,
                                                                    const SessionExportConf& conf);
svc::Result<std::optional<KeyValue>> getPoinValueByPoint(const sreq::Request& request, const sreq::Point& point);

// Every run of invalid UTF-8 as one U+FFFD, then every NUL as U+FFFD.
std::string replaceInvalidUTF8(std::string_view text);
// The tags in their default text forms, without "__request_body_chunks"
// and "lom_leaf_path".
std::map<std::string, std::string> stringifyTags(const Tags& tags);
bool apiAbuseModeEnabled(const Tags& tags, const ClientFilter& filter);
// A point as a compact JSON array: ["header","HOST"].
std::string point_json(const sreq::Point& point);
// 4 or 16 raw address bytes in text form (an IPv4-mapped address as IPv4);
// empty for none.
std::string address_text(std::string_view raw);

}  // namespace jorvane::jcli::botexp
