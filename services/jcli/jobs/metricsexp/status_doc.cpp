// The status document's decoder (see status_doc.h).
#include "status_doc.h"

#include <nlohmann/json.hpp>

namespace jorvane::jcli::metricsexp {

namespace {

using Json = nlohmann::json;
using svc::Error;
using svc::Status;

// Decodes the status document from JSON into plain structs. The small readers share one rule: a
// missing or null key leaves the target's default, and a value of the wrong kind gives an error
// naming the key. decode_status applies them to the top level, then to the node values, and last
// to the nested clients, where read_objects recurses through read_client. The first error abandons
// the whole document, so callers never see a half-filled one.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Status read_u64(const Json& obj, const char* key, uint64_t* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return Status::success();
  // The parser stores integer literals without a minus sign as unsigned, so 5 passes while -5 and
  // 5.0 are refused.
  if (!v->is_number_unsigned()) return Error(std::string(key) + ": not an unsigned integer: " + v->dump());
  *out = v->get<uint64_t>();
  return Status::success();
}

Status read_text(const Json& obj, const char* key, std::optional<std::string>* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return Status::success();
  if (!v->is_string()) return Error(std::string(key) + ": not a string");
  *out = v->get<std::string>();
  return Status::success();
}

// Used for the top level and for each client, application, host and group, so a counter added to
// this table is read at all of these levels.
Status read_counters(const Json& obj, Counters* c) {
  std::pair<const char*, uint64_t*> fields[] = {
      {"attacks", &c->attacks},         {"blocked", &c->blocked},
      {"blocked_by_acl", &c->blocked_by_acl}, {"blocked_by_kessrin", &c->blocked_by_kessrin},
      {"overlimits_time", &c->overlimits_time}, {"requests", &c->requests},
      {"time_detect", &c->time_detect}, {"messages", &c->messages},
      {"streams", &c->streams}};
  for (auto [key, out] : fields)
    if (Status st = read_u64(obj, key, out); !st.ok()) return st;
  return Status::success();
}

// Each object of the array under `key` read by `read`.
template <typename T, typename Read>
Status read_objects(const Json& obj, const char* key, std::vector<T>* out, Read read) {
  // T must have a Counters member named c. The counters are filled here, so `read` handles only
  // the fields particular to T.
  const Json* v = member(obj, key);
  if (v == nullptr) return Status::success();
  if (!v->is_array()) return Error(std::string(key) + ": not an array");
  for (const Json& item : *v) {
    if (!item.is_object()) return Error(std::string(key) + ": an element is not an object");
    T t;
    if (Status st = read_counters(item, &t.c); !st.ok()) return st;
    if (Status st = read(item, &t); !st.ok()) return st;
    out->push_back(std::move(t));
  }
  return Status::success();
}

// Called by read_objects once the client's own counters are in. Each nested list goes through
// read_objects again, so its elements get their counters in the same way.
Status read_client(const Json& item, ClientStatus* c) {
  if (Status st = read_text(item, "client_id", &c->client_id); !st.ok()) return st;
  if (Status st = read_objects(item, "applications", &c->applications, [](const Json& a, AppStatus* app) -> Status {
        const Json* v = member(a, "app_id");
        if (v == nullptr) return Status::success();
        // Also true for unsigned values, so both -1 and 7 are accepted as ids.
        if (!v->is_number_integer()) return Error("app_id: not an integer");
        app->app_id = v->get<int64_t>();
        return Status::success();
      });
      !st.ok())
    return st;
  if (Status st = read_objects(item, "hosts", &c->hosts,
                               [](const Json& h, HostStatus* host) { return read_text(h, "host", &host->host); });
      !st.ok())
    return st;
  return read_objects(item, "groups", &c->groups,
                      [](const Json& g, GroupStatus* group) { return read_text(g, "group", &group->group); });
}

}  // namespace

svc::Result<StatusDoc> decode_status(std::string_view text) {
  // The false argument turns parse exceptions off; malformed text comes back as a discarded value,
  // tested next.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error("not a JSON object");
  StatusDoc out;
  if (Status st = read_counters(doc, &out.c); !st.ok()) return st.error();
  // The node values, by the key they come from, in the order of kNodeSeries.
  static const char* const kKeys[] = {
      "tnt_errors", "api_errors", "requests_lost", "segfaults", "memfaults", "softmemfaults", "quiven_errors",
      nullptr, "db_id", "lom_id", "custom_ruleset_id", "db_apply_time", "lom_apply_time",
      "custom_ruleset_apply_time", nullptr, nullptr, nullptr, nullptr, "config_revision", "bytes_in", "bytes_out",
      "bytes_blocked_in", "bytes_blocked_out", "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out"};
  // Checks only the length. The order still has to be kept by hand: a key moved here without its
  // name in kNodeSeries would be forwarded under the wrong name.
  static_assert(sizeof kKeys / sizeof kKeys[0] == kNodeSeriesCount);
  // The null entries, 7 and 14 to 17, have no plain top-level key; the two blocks below fill them.
  for (size_t i = 0; i < kNodeSeriesCount; ++i)
    if (kKeys[i] != nullptr)
      if (Status st = read_u64(doc, kKeys[i], &out.node[i]); !st.ok()) return st.error();
  if (const Json* sw = member(doc, "stalled_workers")) {
    if (!sw->is_array()) return Error("stalled_workers: not an array");
    // Slot 7 is "stalled_workers" in kNodeSeries.
    out.node[7] = sw->size();
  }
  if (const Json* qi = member(doc, "quiven_instances")) {
    if (!qi->is_object()) return Error("quiven_instances: not an object");
    const char* keys[] = {"total", "success", "failed", "fallback"};
    // Slots 14 to 17 follow the order of keys: "failed" has i = 2 and lands in slot 16, which is
    // "quiven_instances-failed". Inserting a series before these slots means changing both fixed
    // offsets.
    for (size_t i = 0; i < 4; ++i)
      if (Status st = read_u64(*qi, keys[i], &out.node[14 + i]); !st.ok()) return st.error();
  }
  if (Status st = read_u64(doc, "startid", &out.startid); !st.ok()) return st.error();
  if (const Json* ts = member(doc, "timestamp")) {
    if (!ts->is_number()) return Error("timestamp: not a number");
    out.timestamp = ts->get<double>();
  }
  // Without "split" the client list stays empty and the decode still succeeds, leaving just the
  // node values to export.
  if (const Json* split = member(doc, "split")) {
    if (!split->is_object()) return Error("split: not an object");
    if (Status st = read_objects(*split, "clients", &out.clients, read_client); !st.ok()) return st.error();
  }
  return out;
}

}  // namespace jorvane::jcli::metricsexp
