// The records that cross the wire between the node and the cloud API, with
// their decoders (replies) and encoders (bodies the node sends).
//
// Decoding is lenient about keys (unknown keys are ignored, missing keys
// and null leave the field empty) and strict about kinds: a value of the
// wrong kind (a text where a number belongs, a fraction or an out-of-range
// number for an integer field, a list where a record belongs) fails the
// whole decoding with "japi: decoding <key>: expected <kind>, got <kind>".
//
// Encoding: keys in declared order; a list or map that is empty goes out as
// null (as unset), optional fields are null unless documented as omitted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "svc_error.h"

namespace jorvane::svc::japi {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- received ----

struct UserResponse {
  int64_t client_id = 0;
  std::string client_uuid;
  int64_t id = 0;
  int64_t cloud_node_id = 0;
  std::string type;
  bool operator==(const UserResponse&) const = default;
};
struct Node {
  std::string token;
};
struct CreateInstanceResponse {
  std::string uuid;
  std::string secret;
};
struct HeartBeatResponse {
  std::string result;
};
struct EnvExpResponse {
  std::string result;
};
struct CloudNodeDataInfo {
  uint32_t checksum = 0;
  uint32_t format = 0;
  uint32_t version = 0;
  std::string url;
};
struct NodeDataResponse {
  std::optional<CloudNodeDataInfo> db_info;   // attack_stamp_catalog
  std::optional<CloudNodeDataInfo> lom_info;  // custom_ruleset
};
struct IPFeedResponse {
  std::string md5;
  int64_t size = 0;
  std::string url;
  int64_t version = 0;
};
// An integer, a text, or empty.
using IntOrText = std::variant<std::monostate, int64_t, std::string>;
struct IPListEventInfo {
  IntOrText author_trigger_id;
  IntOrText abuse_event_id;
};
struct IPListEvent {
  IPListEventInfo additional_info;
  std::string author;
  int64_t client_id = 0;
  std::string client_uuid;
  std::string type;  // event_type
  int64_t expired_at = 0;
  std::string list;
  int64_t pool_id = 0;
  int64_t rule_id = 0;
  std::string rule_type;
  std::string status;
  std::string value;
};
struct IPListEventsResponse {
  std::string continuation;
  std::vector<IPListEvent> objects;
};
struct APISpecsFile {
  std::string signed_url;
  std::string checksum;
  std::string mime_type;
  std::string content;  // filled by the caller with the downloaded bytes
};
struct APISpecsItem {
  int64_t id = 0;
  APISpecsFile file;
  std::string file_changed_at;
};
struct APISpecsResponse {
  std::vector<APISpecsItem> items;
  int64_t total_pages = 0;
};
struct JWTClientSettings {
  int64_t id = 0;  // client_id
  double detect_rate = 0;
};
struct JWTSettingsResponse {
  bool partner = false;
  std::map<std::string, JWTClientSettings> clients;
};
// A request point as the cloud writes it; read by the jobs' point parser.
using PointValue = Json;
struct SessionIdentResponseRule {
  std::map<std::string, PointValue> points;
  int64_t priority = 0;
};
struct SessionIdentResponseConfig {
  std::vector<SessionIdentResponseRule> rules;
};
struct SessionIdentResponseClient {
  int64_t client_id = 0;
  std::vector<SessionIdentResponseConfig> configs;
};
struct SessionIdentResponse {
  bool partner = false;  // partner_schema
  std::vector<SessionIdentResponseConfig> default_configs;
  std::map<std::string, SessionIdentResponseClient> clients;
};
struct SessionExportResponseRule {
  std::optional<PointValue> point;
  bool sensitive = false;
};
struct SessionExportResponseConfig {
  std::vector<SessionExportResponseRule> rules;
};
struct SessionExportResponseClient {
  int64_t client_id = 0;
  std::vector<SessionExportResponseConfig> configs;
};
struct SessionExportResponse {
  bool partner = false;
  std::vector<SessionExportResponseConfig> default_configs;
  std::map<std::string, SessionExportResponseClient> clients;
};
struct SamplingSettings {
  float period = 0;
  int64_t threshold = 0;
};
struct BotClientSettings {
  int64_t client_id = 0;
  std::vector<int64_t> apps;  // applications
  bool all_apps = false;      // all_applications
  std::vector<std::string> acl_list;
};
struct BotSettings {
  bool partner = false;
  std::map<std::string, BotClientSettings> clients;
};
struct LeakedPasswordsResponse {
  int64_t status = 0;
  std::map<std::string, std::vector<std::string>> body;
};
struct SyncCountersResponse {
  std::vector<std::vector<Json>> bruteforce, dirbust, bola;
};
struct Marker {
  int64_t client_id = 0;  // clientid
  int64_t id = 0;
  std::optional<int64_t> pool_id;
  int64_t create_at = 0;
  int64_t create_by = 0;
  std::string ip;
  std::string description;
  std::string secret;
};

// ---- sent ----

struct ClientNodeDataInfo {
  std::string type;  // "db" or "lom"
  std::vector<uint32_t> supported_format_versions;
};
struct IPListEventsArgs {
  std::optional<int64_t> client_id;
  std::optional<std::string> continuation;
  std::optional<bool> exclude_expired;
  std::optional<int64_t> limit;
  std::optional<bool> no_wait;
  std::optional<int64_t> version;
};
struct APISpecInfo {
  int64_t id = 0;
  int64_t version = 0;
  int64_t synced_at = 0;
};
struct APISpecsStat {
  std::vector<APISpecInfo> infos;
};
struct JWTWeak {
  std::string parameter;
  std::string status_code_group;
  std::string domain;
  std::string alg;
  int64_t client_id = 0;
  Json jwt_headers;
};
struct JWTCompromised {
  JWTWeak weak;
  std::string compromised_key;
};
struct MetricDetails {
  std::vector<std::string> dsnames, dstypes;
  int64_t interval = 0;
  std::string plugin, plugin_instance;
  double time = 0;
  std::string type, type_instance;
  std::vector<Json> values;
};
struct CommonMetrics {
  uint64_t attacks = 0, blocked = 0, blocked_by_acl = 0, blocked_by_kessrin = 0, overlimits_time = 0,
           requests = 0, time_detect = 0;
};
struct HostMetrics {
  CommonMetrics counts;
  std::optional<std::string> host;
};
struct ClientAndAppMetrics {
  int64_t app_id = 0;
  std::optional<std::string> client_uuid;
  std::vector<MetricDetails> data;
};
struct ClientAndDomainMetrics {
  std::optional<std::string> client_uuid;
  double timestamp = 0;
  std::vector<HostMetrics> hosts;
};
struct ClientAndGroupMetrics {
  std::optional<std::string> group;
  std::optional<std::string> client_uuid;
  std::vector<MetricDetails> data;
};
struct NodeMetrics {
  std::vector<ClientAndAppMetrics> by_client_and_app;
  std::vector<ClientAndDomainMetrics> by_client_and_domain;  // omitted when empty
  std::vector<ClientAndGroupMetrics> by_client_and_group;    // omitted when empty
};
struct BotRequest {
  std::string ip, host, method, uri, ua;
  int64_t app_id = 0;
  int64_t status = 0;
  std::vector<std::string> attack_types, experimental_attack_types;
  bool blocked = false;
  int64_t client_id = 0;
  uint64_t request_start = 0, response_start = 0;
  std::string request_id;
  std::optional<uint64_t> request_size;
  uint64_t response_size = 0;
  bool api_abuse_disabled = false, api_session_disabled = false, valid_html = false;
  std::string node_ip;
  std::optional<uint16_t> node_port;
  std::string node_uuid, session_id;
  std::vector<std::string> session_keys;
  std::map<std::string, std::string> additional_data, tags;
  std::string ulvo_token;
  std::vector<int64_t> enum_rule_ids;
  std::string entry_type;
  std::vector<std::string> entry_operations;
  std::string session_state, ip_state;
};
struct BlockedBucket {
  int64_t app_id = 0;
  uint64_t timestamp = 0;
  uint64_t hit_count = 0;
  std::optional<std::string> client_uuid;
  std::optional<std::string> country, domain, attack_type, datacenter, proxy_type, block_rule_id;  // omitted when absent
};
struct BlockedStats {
  std::vector<BlockedBucket> buckets;
};
struct LeakedPasswordsFilter {
  uint64_t type = 0;
  std::string value;
};
struct LeakedPasswordsRequest {
  std::vector<LeakedPasswordsFilter> filters;
};

// ---- codecs ----

// The envelope {"status", "body"} of most replies: parses `reply`, which
// must be an object.
struct Envelope {
  int64_t status = 0;
  Json body;
};
Result<Envelope> decode_envelope(std::string_view reply);
// The top level of a reply as JSON.
Result<Json> parse_json(std::string_view reply);
// The MessagePack envelope of "/v2/brute/violation" with its body.
Result<SyncCountersResponse> decode_sync_counters(std::string_view reply);

Status decode(const Json& j, UserResponse* out);
Status decode(const Json& j, Node* out);
Status decode(const Json& j, CreateInstanceResponse* out);
Status decode(const Json& j, HeartBeatResponse* out);
Status decode(const Json& j, NodeDataResponse* out);
Status decode(const Json& j, IPFeedResponse* out);
Status decode(const Json& j, IPListEventsResponse* out);
Status decode(const Json& j, APISpecsResponse* out);
Status decode(const Json& j, JWTSettingsResponse* out);
Status decode(const Json& j, SessionIdentResponse* out);
Status decode(const Json& j, SessionExportResponse* out);
Status decode(const Json& j, SamplingSettings* out);  // of {"session_sampling": ...}
Status decode(const Json& j, BotSettings* out);
Status decode(const Json& j, LeakedPasswordsResponse* out);
Status decode(const Json& j, SyncCountersResponse* out);
Status decode(const Json& j, std::vector<Marker>* out);

OrderedJson encode(const APISpecsStat& v);
OrderedJson encode(const JWTWeak& v);
OrderedJson encode(const JWTCompromised& v);
OrderedJson encode(const NodeMetrics& v);
OrderedJson encode(const BotRequest& v);
OrderedJson encode(const BlockedStats& v);
OrderedJson encode(const LeakedPasswordsRequest& v);
OrderedJson encode(const IPListEventsArgs& v);

}  // namespace jorvane::svc::japi
