// The endpoints of the cloud API: one operation per endpoint, each a path,
// a body and a reply record over the machinery of svc_japi.cpp.
#include <algorithm>

#include "svc_japi.h"

namespace jorvane::svc::japi {

namespace {

// The reply's envelope with its body decoded as T.
template <typename T>
Result<T> body_as(Result<std::string> reply) {
  // A failed request passes through with its error untouched, so callers can nest the request in
  // this call and still test the error for kNotFound or kAccessDenied. The envelope is decoded
  // first, then its body, and either step can fail.
  if (!reply) return reply.error();
  Result<Envelope> env = decode_envelope(*reply);
  if (!env) return env.error();
  T out{};
  if (Status s = decode(env->body, &out); !s) return s.error();
  return out;
}

// The body value of the envelope, whatever it is.
Result<Json> any_body(Result<std::string> reply) {
  if (!reply) return reply.error();
  Result<Envelope> env = decode_envelope(*reply);
  if (!env) return env.error();
  return std::move(env->body);
}

// The reply's top level decoded as T.
template <typename T>
Result<T> top_as(Result<std::string> reply) {
  // For replies without an envelope around the record; a status field, as in the leaked passwords
  // reply, is then part of T itself.
  if (!reply) return reply.error();
  Result<Json> j = parse_json(*reply);
  if (!j) return j.error();
  T out{};
  if (Status s = decode(*j, &out); !s) return s.error();
  return out;
}

Error unexpected_status(int64_t status) {
  return Error("unexpected HTTP response status code " + std::to_string(status));
}

}  // namespace

Result<SamplingSettings> Api::sampling_settings() {
  Result<std::string> reply = post({"/v1/user"}, nullptr);
  if (!reply) return reply.error();
  // The raw text has to be logged before the next line moves it away.
  log_.debug("sampling settings").str("settings", *reply).send();
  return body_as<SamplingSettings>(std::move(reply));
}

Result<Node> Api::create_cloud_node(const CallContext& call, const std::string& hostname) {
  Body body;
  body["hostname"] = hostname;
  // The reply carries the node's credentials: never logged.
  return body_as<Node>(post_ex(call, "/v3/node/register", &body, kJson, false));
}

Result<CreateInstanceResponse> Api::create_instance(const CallContext& call,
                                                    const std::optional<std::string>& sub_type,
                                                    const std::optional<std::string>& hostname,
                                                    const std::map<std::string, std::string>& labels) {
  // The node number in the path comes from the user record, so nothing is posted when that record
  // can't be had. Here its `id` takes the node's place in the path, while heart_beat puts `id` in
  // the instance's place: an id of 7 gives "/v2/node/7/instance".
  Result<UserResponse> u = user(call);
  if (!u) return u.error();
  Body body;
  // The "labels" key is always sent, as null when there are none. The two optional fields below
  // are left out when unset, but an empty string that is set is still sent.
  body["labels"] = labels.empty() ? Body(nullptr) : Body(labels);
  if (sub_type) body["sub_type"] = *sub_type;
  if (hostname) body["hostname"] = *hostname;
  return body_as<CreateInstanceResponse>(
      post_ex(call, "/v2/node/" + std::to_string(u->id) + "/instance", &body, kJson, false));
}

Result<HeartBeatResponse> Api::heart_beat(const CallContext& call) {
  Result<UserResponse> u = user(call);
  if (!u) return u.error();
  // With cloud_node_id 12 and id 7 the path is "/v2/node/12/instance/7/action/heartbeat".
  std::string path = "/v2/node/" + std::to_string(u->cloud_node_id) + "/instance/" + std::to_string(u->id) +
                     "/action/heartbeat";
  return body_as<HeartBeatResponse>(post_ex(call, path, nullptr, kJson));
}

Status Api::delete_node(const CallContext& call, int64_t node_id, int64_t instance_id) {
  Result<std::string> r =
      delete_ex(call, "/v2/node/" + std::to_string(node_id) + "/instance/" + std::to_string(instance_id));
  // The wrapping keeps the cause's identity, so a caller can still tell an instance that is
  // already gone (kNotFound) from other failures. The text of a successful reply is not looked at.
  if (!r) return Error::wrap("japi: DeleteNode: %w", r.error());
  return Status::success();
}

Result<EnvExpResponse> Api::env_exp(const Body& body) {
  Result<Json> b = any_body(post({"/v2/node/stat/environment"}, &body));
  if (!b) return b.error();
  // Null is accepted and leaves `result` at its default. Any other type is refused before the get
  // below, which would throw on it; a number reads "expected string, got number".
  if (!b->is_null() && !b->is_string()) return Error(std::string("japi: decoding body: expected string, got ") + b->type_name());
  EnvExpResponse out;
  if (b->is_string()) out.result = b->get<std::string>();
  return out;
}

Result<NodeDataResponse> Api::node_data(const std::vector<ClientNodeDataInfo>& infos) {
  GetArgs args;
  for (const ClientNodeDataInfo& info : infos) {
    std::string key;
    if (info.type == "db")
      key = "quiven_formats[]";
    else if (info.type == "lom")
      key = "custom_ruleset_formats[]";
    else
      return Error("invalid type of node data: " + info.type);
    // Each version becomes a value of its own under the repeated key, so "db" with versions 1 and
    // 2 gives quiven_formats[] the values "1" and "2". Several infos of one type add to the same
    // list, and an info without versions adds no key. An unknown type fails the whole call before
    // any request is made.
    for (uint32_t v : info.supported_format_versions) args[key].push_back(std::to_string(v));
  }
  return body_as<NodeDataResponse>(get("/v4/node_data", &args));
}

Result<IPFeedResponse> Api::ip_feed() { return top_as<IPFeedResponse>(get("/v1/ipfeeds")); }

Result<IPListEventsResponse> Api::ip_list_events(const IPListEventsArgs& args) {
  Body body = encode(args);
  return body_as<IPListEventsResponse>(post({"/v4/ip_rules/export/events"}, &body));
}

Result<APISpecsResponse> Api::get_api_specs(const CallContext& call, const std::string& format, int64_t client_id,
                                            int64_t per_page, const std::string& changed_after, int64_t page) {
  GetArgs args;
  args["filter[format][]"] = {format};
  // Asking for format "3" also asks for "2", so such a caller must be ready for specs of both
  // formats; any other format is asked for alone.
  if (format == "3") args["filter[format][]"].push_back("2");
  args["filter[status]"] = {"ready"};
  args["filter[with_policy]"] = {"true"};
  // Together with the direction below, this asks for the specs with the oldest file change first.
  args["order_by[][name]"] = {"file_changed_at"};
  args["order_by[][direction]"] = {"asc"};
  args["per_page"] = {std::to_string(per_page)};
  args["filter[file_changed_after]"] = {changed_after};
  args["page"] = {std::to_string(page)};
  Result<APISpecsResponse> r =
      top_as<APISpecsResponse>(get_ex(call, "/v4/clients/" + std::to_string(client_id) + "/rules/api-specs", &args));
  if (!r) return Error::wrap("japi: GetAPISpecs: %w", r.error());
  return r;
}

Status Api::send_api_specs_stat(const CallContext& call, const APISpecsStat& stat) {
  Body body = encode(stat);
  Result<std::string> reply = post_ex(call, "/v2/node/stat/api_specs", &body, kJson);
  if (!reply) return reply.error();
  Result<Envelope> env = decode_envelope(*reply);
  if (!env) return env.error();
  // An accepted HTTP status is not enough: the envelope carries its own status, which must be
  // exactly 200 here. The body of the envelope is ignored.
  if (env->status != 200) return unexpected_status(env->status);
  return Status::success();
}

Result<nlohmann::json> Api::export_metrics(const NodeMetrics& metrics) {
  Body body = encode(metrics);
  return any_body(post({"/v1/objects/node/stat/bulk_create"}, &body));
}

Result<nlohmann::json> Api::export_counters(const Body& body) {
  return any_body(post_ex({}, "/v3/brute/counter", &body, kMsgpack));
}

Result<SyncCountersResponse> Api::sync_counters() {
  Result<std::string> reply = get("/v2/brute/violation");
  if (!reply) return reply.error();
  // This reply goes as raw text to a decoder of its own instead of through the envelope helpers.
  return decode_sync_counters(*reply);
}

Result<nlohmann::json> Api::send_blocked_stats(const CallContext& call, const BlockedStats& stats) {
  Body body = encode(stats);
  return any_body(post_ex(call, "/v2/attacks/blocked/stat", &body, kJson));
}

Result<LeakedPasswordsResponse> Api::check_leaked_passwords(const LeakedPasswordsRequest& request,
                                                            std::optional<LeakedPasswordsResponse>* reply_out) {
  Body body = encode(request);
  // The reply lists the leaked hashes that share the asked prefixes: it is
  // logged without its body (unsalted hashes crack offline).
  Result<LeakedPasswordsResponse> r =
      top_as<LeakedPasswordsResponse>(post_ex({}, "/v1/leaked/passwords", &body, kJson, false));
  if (!r) return r.error();
  // Filled before the status test, so the caller can read the reply behind a "bad response status"
  // error. It stays untouched when the request or the decoding fails, and may be null.
  if (reply_out) *reply_out = *r;
  if (r->status != 200) return Error("bad response status: " + std::to_string(r->status));
  return r;
}

Result<BotSettings> Api::bot_settings() {
  Result<std::string> reply = get("/v1/kessrin/api/settings/node");
  if (!reply) {
    // Not found counts as the feature being switched off and gives default settings as a success.
    // Other failures, access denied among them, are returned as errors, so callers don't mistake
    // an outage for "disabled".
    if (reply.error().is(kNotFound)) {
      log_.info("API bot settings").str("settings", "404 - disabled").send();
      return BotSettings{};
    }
    return reply.error();
  }
  log_.info("API bot settings").str("settings", *reply).send();
  Result<BotSettings> s = body_as<BotSettings>(std::move(reply));
  if (!s) return s;
  // The lists are put in one fixed order in place, so replies that differ only in the order of
  // entries give the same settings. With all_apps set the list of apps has no meaning and is
  // emptied: apps 3 and 1 become 1 and 3 without the flag, and nothing with it.
  for (auto& [name, client] : s->clients) {
    std::sort(client.acl_list.begin(), client.acl_list.end());
    if (client.all_apps)
      client.apps.clear();
    else
      std::sort(client.apps.begin(), client.apps.end());
  }
  return s;
}

Result<nlohmann::json> Api::bot_requests(const CallContext& call, const std::vector<BotRequest>& requests,
                                         bool compress) {
  Body body = Body::array();
  for (const BotRequest& r : requests) body.push_back(encode(r));
  // An empty batch is still posted, with null as its body instead of an empty array.
  if (requests.empty()) body = nullptr;
  // The records hold query values and session keys: the debug lines give
  // their count only.
  log_.debug("posting bot requests").num("records", static_cast<int64_t>(requests.size())).send();
  // Calls post_encoded directly because post_ex has no switch for the request body's logging: the
  // first flag keeps the records out of the log, the second lets the reply be logged.
  Result<std::string> reply =
      post_encoded(call, "/v2/kessrin/api/requests", body, compress ? kOctetStream : kJson, false, true);
  if (!reply) return reply.error();
  Result<Envelope> env = decode_envelope(*reply);
  if (!env) return env.error();
  // This endpoint reports success as 201 in the envelope, where send_api_specs_stat expects 200.
  if (env->status != 201) return unexpected_status(env->status);
  return std::move(env->body);
}

Result<SessionIdentResponse> Api::session_ident(int64_t client_id) {
  Result<std::string> reply =
      get("/v4/clients/" + std::to_string(client_id) + "/api_sessions/identifications/node");
  // Only a successful reply has text to log; a failure goes on to body_as, which returns its
  // error. The line must stay ahead of the move.
  if (reply) log_.debug("session identification settings").str("settings", *reply).send();
  return body_as<SessionIdentResponse>(std::move(reply));
}

Result<SessionExportResponse> Api::session_export(int64_t client_id) {
  Result<std::string> reply = get("/v4/clients/" + std::to_string(client_id) + "/api_sessions/export_configs/node");
  if (reply) log_.debug("session export config settings").str("settings", *reply).send();
  return body_as<SessionExportResponse>(std::move(reply));
}

Result<JWTSettingsResponse> Api::jwt_settings() {
  Result<std::string> reply = get("/v2/jwt/settings");
  if (reply) log_.info("API JWT settings").str("settings", *reply).send();
  return body_as<JWTSettingsResponse>(std::move(reply));
}

Result<nlohmann::json> Api::send_jwt_weak(const JWTWeak& weak) {
  Body body = encode(weak);
  return any_body(post_ex({}, "/v2/jwt/weak", &body, kMsgpack));
}

Result<nlohmann::json> Api::send_jwt_compromised(const JWTCompromised& compromised) {
  Body body = encode(compromised);
  return any_body(post_ex({}, "/v2/jwt/compromised", &body, kMsgpack));
}

Result<std::vector<Marker>> Api::get_markers(int64_t client_id, int64_t limit, int64_t offset) {
  Body body;
  // Indexing twice creates the inner object, giving
  // {"filter":{"clientid":5},"limit":100,"offset":0} for client 5 and a first page of 100.
  body["filter"]["clientid"] = client_id;
  body["limit"] = limit;
  body["offset"] = offset;
  return body_as<std::vector<Marker>>(post({"/v1/objects/client/marker"}, &body));
}

Result<std::vector<Marker>> Api::get_all_markers(int64_t client_id, int64_t limit) {
  std::vector<Marker> all;
  for (int64_t offset = 0;;) {
    Result<std::vector<Marker>> page = get_markers(client_id, limit, offset);
    // A failure on a later page drops the pages already collected, so callers never get a partial
    // list as a success.
    if (!page) return page.error();
    int64_t got = static_cast<int64_t>(page->size());
    all.insert(all.end(), page->begin(), page->end());
    // The offset advances by what was received, not by the limit, so no marker is skipped if a
    // page has another size than asked for.
    offset += got;
    // A page shorter than the limit is the last one. With a limit of 100 and 250 markers the
    // offsets are 0, 100 and 200, and the page of 50 ends the loop; with exactly 200 a third,
    // empty page is needed. A limit of zero or less returns after one page, since no page could be
    // shorter than it and the loop would not end.
    if (got < limit || limit <= 0) return all;
  }
}

}  // namespace jorvane::svc::japi
