// Codecs of the cloud API records (see svc_japi_records.h).
#include "svc_japi_records.h"

#include <msgpuck.h>

#include <limits>
#include <type_traits>

namespace jorvane::svc::japi {

// Records nested in replies.
Status decode(const Json& j, IPListEvent* out);
// These declarations must stay ahead of the templates below: the qualified call japi::decode(v,
// out) considers just the overloads declared before the template that makes it. A new nested
// record needs its line here, or in the header, before a list, map or optional of it compiles.
Status decode(const Json& j, CloudNodeDataInfo* out);
Status decode(const Json& j, APISpecsItem* out);
Status decode(const Json& j, APISpecsFile* out);
Status decode(const Json& j, JWTClientSettings* out);
Status decode(const Json& j, SessionIdentResponseRule* out);
Status decode(const Json& j, SessionIdentResponseConfig* out);
Status decode(const Json& j, SessionIdentResponseClient* out);
Status decode(const Json& j, SessionExportResponseRule* out);
Status decode(const Json& j, SessionExportResponseConfig* out);
Status decode(const Json& j, SessionExportResponseClient* out);
Status decode(const Json& j, BotClientSettings* out);
Status decode(const Json& j, Marker* out);

namespace {

// The message names the kind that was found, not the value. A number outside its range therefore
// reads "expected integer, got number".
Error kind_error(std::string_view key, std::string_view want, const Json& got) {
  return Error("japi: decoding " + std::string(key) + ": expected " + std::string(want) + ", got " +
               std::string(got.type_name()));
}

// Null passes as an empty record. The field() calls that follow then find no object and leave the
// members as they were, so the caller keeps the defaults. `key` is just a label for the error
// text.
Status want_object(const Json& j, std::string_view key) {
  if (j.is_null() || j.is_object()) return Status::success();
  return kind_error(key, "object", j);
}

// read() and the decode() overloads call each other, which is how a map of lists of text resolves
// level by level. They are declared together before the first body because argument-dependent
// lookup does not reach into an unnamed namespace.
template <typename T>
Status read(const Json& v, std::string_view key, T* out);
template <typename T>
Status decode(const Json& v, std::string_view key, std::vector<T>* out);
template <typename T>
Status decode(const Json& v, std::string_view key, std::map<std::string, T>* out);
template <typename T>
Status decode(const Json& v, std::string_view key, std::optional<T>* out);
// The trailing return type removes this overload when T has no japi::decode of its own, so it
// takes part for records alone. For lists, maps and optionals the overloads above are more
// specialized and win.
template <typename T>
auto decode(const Json& v, std::string_view key, T* out) -> decltype(japi::decode(v, out));

// A key of an object: absent or null leaves `out` as it is.
template <typename T>
Status field(const Json& obj, const char* key, T* out) {
  // A null record that want_object() let through ends here, once for each of its fields.
  if (!obj.is_object()) return Status::success();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::success();
  return read(*it, key, out);
}

// Expects the enclosing function to name its parameters `j` and `out`, and returns from it on the
// first failure. Fields read before that point stay written, so a caller must not use `out` after
// an error.
#define JV_FIELD(key, member)                                      \
  do {                                                             \
    if (Status s_ = field(j, key, &out->member); !s_) return s_;   \
  } while (0)
// Belongs first in a decoder, because field() quietly accepts a value that is not an object.
// Without this check a list in place of a record would decode as an empty record.
#define JV_OBJECT(key)                                             \
  do {                                                             \
    if (Status s_ = want_object(j, key); !s_) return s_;           \
  } while (0)

// The JSON library stores a parsed number without a minus sign as unsigned and a negative one as
// signed, hence the two branches. Both compare against the range of T before narrowing, and `out`
// is untouched on failure.
template <typename T>
Status read_integer(const Json& v, std::string_view key, T* out, std::string_view name) {
  // Must come before the signed test, since is_number_integer() is also true for unsigned values.
  // Read as int64_t, 18446744073709551615 would turn into -1 and pass the range check of a signed
  // field.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For a uint32_t field 4294967295 is accepted and 4294967296 is refused. For an int64_t field
    // the limit is 9223372036854775807.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return kind_error(key, name, v);
    *out = static_cast<T>(u);
    return Status::success();
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested first, because the cast to uint64_t would turn -1 into a huge positive
      // number.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return kind_error(key, name, v);
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return kind_error(key, name, v);
    }
    *out = static_cast<T>(i);
    return Status::success();
  }
  // Floats end up here even when they are whole: 3.0 and 1e3 are parsed as floats and refused for
  // an integer field.
  return kind_error(key, name, v);
}

// Picks the reader from the type of the destination member at compile time, so the struct's
// declaration decides which JSON kind is accepted. Changing a member's type in the header changes
// what the wire may carry.
template <typename T>
Status read(const Json& v, std::string_view key, T* out) {
  // Tested before the integral case because bool is an integral type in C++; otherwise true and
  // false would go to read_integer() and be refused.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return kind_error(key, "boolean", v);
    *out = v.get<bool>();
    return Status::success();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(v, key, out, std::is_signed_v<T> ? "integer" : "unsigned integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers count as numbers too, so a rate sent as 1 is as good as 1.0.
    if (!v.is_number()) return kind_error(key, "number", v);
    *out = v.get<T>();
    return Status::success();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return kind_error(key, "string", v);
    *out = v.get<std::string>();
    return Status::success();
  } else if constexpr (std::is_same_v<T, Json>) {
    *out = v;
    // An untyped member takes a value of whatever kind and checks nothing, so its reader has to
    // check the kind itself.
    return Status::success();
  } else {
    // Overload resolution chooses between list, map, optional and nested record from the type of
    // `out`.
    return decode(v, key, out);
  }
}

template <typename T>
Status decode(const Json& v, std::string_view key, std::vector<T>* out) {
  if (v.is_null()) return Status::success();
  if (!v.is_array()) return kind_error(key, "array", v);
  // The reply replaces earlier contents instead of adding to them. If an item fails later, the
  // list is left holding the items before it.
  out->clear();
  out->reserve(v.size());
  for (const Json& item : v) {
    T t{};
    // A null item becomes a default value and is not dropped, so count and positions match the
    // reply: ["a", null] gives "a" and an empty text. A bad item is reported under the key of the
    // list, without its index.
    if (!item.is_null())
      if (Status s = read(item, key, &t); !s) return s;
    out->push_back(std::move(t));
  }
  return Status::success();
}

template <typename T>
Status decode(const Json& v, std::string_view key, std::map<std::string, T>* out) {
  if (v.is_null()) return Status::success();
  if (!v.is_object()) return kind_error(key, "object", v);
  out->clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    T t{};
    // Errors name the entry's own key, not the field that holds the map. With "clients": {"7": 5}
    // the message is "japi: decoding 7: expected object, got number". A null entry is kept with a
    // default value.
    if (!it->is_null())
      if (Status s = read(*it, it.key(), &t); !s) return s;
    out->emplace(it.key(), std::move(t));
  }
  return Status::success();
}

template <typename T>
Status decode(const Json& v, std::string_view key, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::success();
  }
  // Read into a local first, so a failure leaves the optional as it was instead of engaged with a
  // half-read value.
  T t{};
  if (Status s = read(v, key, &t); !s) return s;
  *out = std::move(t);
  return Status::success();
}

// Records nested in others: the key names the field for errors.
template <typename T>
auto decode(const Json& v, std::string_view key, T* out) -> decltype(japi::decode(v, out)) {
  // Checked here so that the error carries the real key. The record's own decoder knows just one
  // fixed label, such as "info" for both entries of NodeDataResponse.
  if (!v.is_null() && !v.is_object()) return kind_error(key, "object", v);
  return japi::decode(v, out);
}

// The raw JSON text of an IP list event id: one pair of enclosing quotes
// dropped (nothing unescaped), then an integer if it reads as one.
IntOrText int_or_text(const Json& v) {
  std::string raw = v.dump();
  if (v.is_string()) {
    // dump() escapes; the cloud's ids are plain, so the raw text is the
    // quoted form and dropping the quotes gives the inner text as sent.
    raw = raw.substr(1, raw.size() - 2);
  }
  // `s` is a view into `raw`, so `raw` must not change from here on.
  std::string_view s = raw;
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  bool digits = i < s.size();
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') digits = false;
  // Both 42 and "42" become the integer 42, and "+5" becomes 5. "12a", a lone "-" and 1.5 stay
  // text.
  if (digits) {
    try {
      size_t used = 0;
      long long n = std::stoll(raw, &used, 10);
      // A run of digits too long for 64 bits, such as 9223372036854775808, makes stoll throw; the
      // empty handler then lets it fall through and be returned as text, so no digit is lost.
      if (used == raw.size()) return static_cast<int64_t>(n);
    } catch (...) {
    }
  }
  return raw;
}

Status decode_event_info(const Json& v, IPListEventInfo* out) {
  if (v.is_null()) return Status::success();
  if (!v.is_object()) return kind_error("additional_info", "object", v);
  // An absent key leaves the variant in its empty state, which stays distinct from the integer 0.
  if (auto it = v.find("author_trigger_id"); it != v.end()) out->author_trigger_id = int_or_text(*it);
  if (auto it = v.find("abuse_event_id"); it != v.end()) out->abuse_event_id = int_or_text(*it);
  return Status::success();
}

}  // namespace


namespace {

// Replies nest a few levels; deeper ones are refused before a parser that
// recurses (or a copy of the tree) could run out of stack.
constexpr size_t kMaxDepth = 128;

// A plain scan in constant memory that counts brackets outside strings. It does not match bracket
// kinds or check syntax; that is left to the parser, which runs after it.
bool json_depth_ok(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 128 open levels pass and the 129th is refused.
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket with nothing open is ignored by the depth test above, which keeps the
      // unsigned counter from wrapping; the parser rejects such text later.
      --depth;
    }
  }
  return true;
}

// Walks one value with an explicit stack of counts, checking every header
// and scalar against the end (msgpuck's whole-value check adds counts in an
// int, so huge counts wrap and pass it).
bool msgpack_valid_and_shallow(std::string_view data) {
  const char* p = data.data();
  const char* end = data.data() + data.size();
  // One entry per open container, holding how many values it still expects. The first entry stands
  // for the single root value.
  std::vector<uint64_t> left{1};
  while (!left.empty()) {
    if (left.back() == 0) {
      left.pop_back();
      continue;
    }
    // The value is counted off before its header is read, because a container pushes its own entry
    // on top and this one is then no longer at the back.
    --left.back();
    // Values are still owed but the bytes have run out. This also ends the walk for a header that
    // claims billions of items: the count is just a stored number, and nothing is allocated for
    // it.
    if (p >= end) return false;
    switch (mp_typeof(*p)) {
      case MP_ARRAY:
        // Confirms that the whole header lies before `end`; mp_decode_array() reads it without
        // looking at the end.
        if (mp_check_array(p, end) > 0) return false;
        left.push_back(mp_decode_array(&p));
        break;
      case MP_MAP:
        if (mp_check_map(p, end) > 0) return false;
        // Each map entry is two values, a key and its value. The product needs 64 bits: 4294967295
        // entries make 8589934590 values, which would wrap in 32.
        left.push_back(2 * uint64_t(mp_decode_map(&p)));
        break;
      default: {
        const char* q = p;
        if (mp_check(&q, end) != 0) return false;  // a scalar: no counts
        p = q;
        break;
      }
    }
    // The extra one is the root's entry, so the limit is 128 nested containers, as for JSON. A
    // parent whose count has reached 0 stays on the stack until its last child is finished and so
    // still counts as a level.
    if (left.size() > kMaxDepth + 1) return false;
  }
  // Bytes after the root value are not looked at here; the strict flag of from_msgpack() in
  // decode_sync_counters() refuses them.
  return true;
}

}  // namespace

Result<Json> parse_json(std::string_view reply) {
  if (!json_depth_ok(reply)) return Error("japi: decoding reply: nested deeper than 128 levels");
  // The last two arguments mean no callback and no exceptions, so bad text comes back as a
  // discarded value, which must be tested before `j` is used.
  Json j = Json::parse(reply.begin(), reply.end(), nullptr, false);
  if (j.is_discarded()) return Error("japi: decoding reply: not valid JSON");
  return j;
}

Result<Envelope> decode_envelope(std::string_view reply) {
  Result<Json> j = parse_json(reply);
  if (!j) return j.error();
  // Unlike a nested record, a reply that is null at the top level is an error.
  if (!j->is_object()) return kind_error("reply", "object", *j);
  Envelope e;
  if (Status s = field(*j, "status", &e.status); !s) return s.error();
  // The body is moved out untouched for a later decode() into the right record. Without a body it
  // stays null, which the record decoders accept as empty.
  if (auto it = j->find("body"); it != j->end()) e.body = std::move(*it);
  return e;
}

Result<SyncCountersResponse> decode_sync_counters(std::string_view reply) {
  if (!msgpack_valid_and_shallow(reply))
    return Error("japi: decoding reply: not valid MessagePack or nested deeper than 128 levels");
  // The arguments after the range are strict, which refuses trailing bytes, and no exceptions,
  // which turns a failure into a discarded value. The depth check has to run first, as with JSON.
  Json j = Json::from_msgpack(reply.begin(), reply.end(), true, false);
  if (j.is_discarded()) return Error("japi: decoding reply: not valid MessagePack");
  if (!j.is_object()) return kind_error("reply", "object", j);
  SyncCountersResponse out;
  // Goes straight from the envelope to the typed record; a missing or null body gives three empty
  // lists.
  if (Status s = field(j, "body", &out); !s) return s.error();
  return out;
}

Status decode(const Json& j, UserResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("clientid", client_id);
  JV_FIELD("client_uuid", client_uuid);
  JV_FIELD("id", id);
  JV_FIELD("cloud_node_id", cloud_node_id);
  JV_FIELD("type", type);
  // The id may arrive under either key, and "clientid" wins unless it is 0. With "client_id" 7, a
  // "clientid" of 5 gives 5, while an absent one gives 7. Both are checked for kind, so a text
  // under "client_id" fails even when it would not be used.
  int64_t alt = 0;
  if (Status s = field(j, "client_id", &alt); !s) return s;
  if (out->client_id == 0 && alt != 0) out->client_id = alt;
  return Status::success();
}

Status decode(const Json& j, Node* out) {
  JV_OBJECT("body");
  JV_FIELD("token", token);
  return Status::success();
}

Status decode(const Json& j, CreateInstanceResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("uuid", uuid);
  JV_FIELD("secret", secret);
  return Status::success();
}

Status decode(const Json& j, HeartBeatResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("result", result);
  return Status::success();
}

Status decode(const Json& j, CloudNodeDataInfo* out) {
  JV_OBJECT("info");
  JV_FIELD("checksum", checksum);
  JV_FIELD("format", format);
  JV_FIELD("version", version);
  JV_FIELD("url", url);
  return Status::success();
}

// An absent or null entry leaves its optional empty, while {} gives a record of zeros, so callers
// can tell the two apart.
Status decode(const Json& j, NodeDataResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("attack_stamp_catalog", db_info);
  JV_FIELD("custom_ruleset", lom_info);
  return Status::success();
}

Status decode(const Json& j, IPFeedResponse* out) {
  JV_OBJECT("reply");
  JV_FIELD("md5", md5);
  JV_FIELD("size", size);
  JV_FIELD("url", url);
  JV_FIELD("version", version);
  return Status::success();
}

Status decode(const Json& j, IPListEvent* out) {
  JV_OBJECT("objects");
  // Handled apart from the macros because the ids inside may be integers or text, which read() has
  // no case for. On a null record find() returns end(), so nothing happens.
  if (auto it = j.find("additional_info"); it != j.end())
    if (Status s = decode_event_info(*it, &out->additional_info); !s) return s;
  JV_FIELD("author", author);
  JV_FIELD("client_id", client_id);
  JV_FIELD("client_uuid", client_uuid);
  JV_FIELD("event_type", type);
  JV_FIELD("expired_at", expired_at);
  JV_FIELD("list", list);
  JV_FIELD("pool_id", pool_id);
  JV_FIELD("rule_id", rule_id);
  JV_FIELD("rule_type", rule_type);
  JV_FIELD("status", status);
  JV_FIELD("value", value);
  return Status::success();
}

Status decode(const Json& j, IPListEventsResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("continuation", continuation);
  JV_FIELD("objects", objects);
  return Status::success();
}

Status decode(const Json& j, APISpecsFile* out) {
  JV_OBJECT("file");
  JV_FIELD("signed_url", signed_url);
  JV_FIELD("checksum", checksum);
  JV_FIELD("mime_type", mime_type);
  return Status::success();
}

Status decode(const Json& j, APISpecsItem* out) {
  JV_OBJECT("items");
  JV_FIELD("id", id);
  JV_FIELD("file", file);
  JV_FIELD("file_changed_at", file_changed_at);
  return Status::success();
}

Status decode(const Json& j, APISpecsResponse* out) {
  JV_OBJECT("reply");
  JV_FIELD("items", items);
  JV_FIELD("total_pages", total_pages);
  return Status::success();
}

Status decode(const Json& j, JWTClientSettings* out) {
  JV_OBJECT("clients");
  JV_FIELD("client_id", id);
  JV_FIELD("detect_rate", detect_rate);
  return Status::success();
}

// The map is keyed by the text keys of the reply. Each record also carries its own client id, and
// the two are not compared.
Status decode(const Json& j, JWTSettingsResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("partner", partner);
  JV_FIELD("clients", clients);
  return Status::success();
}

// The points stay untyped, so a null point remains in the map as a null value instead of being
// dropped.
Status decode(const Json& j, SessionIdentResponseRule* out) {
  JV_OBJECT("rules");
  JV_FIELD("points", points);
  JV_FIELD("priority", priority);
  return Status::success();
}

Status decode(const Json& j, SessionIdentResponseConfig* out) {
  JV_OBJECT("configs");
  JV_FIELD("rules", rules);
  return Status::success();
}

Status decode(const Json& j, SessionIdentResponseClient* out) {
  JV_OBJECT("clients");
  JV_FIELD("client_id", client_id);
  JV_FIELD("configs", configs);
  return Status::success();
}

Status decode(const Json& j, SessionIdentResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("partner_schema", partner);
  JV_FIELD("default", default_configs);
  JV_FIELD("clients", clients);
  return Status::success();
}

// For "point" null and absent are the same: field() returns before the optional is touched.
Status decode(const Json& j, SessionExportResponseRule* out) {
  JV_OBJECT("rules");
  JV_FIELD("point", point);
  JV_FIELD("sensitive", sensitive);
  return Status::success();
}

Status decode(const Json& j, SessionExportResponseConfig* out) {
  JV_OBJECT("configs");
  JV_FIELD("rules", rules);
  return Status::success();
}

Status decode(const Json& j, SessionExportResponseClient* out) {
  JV_OBJECT("clients");
  JV_FIELD("client_id", client_id);
  JV_FIELD("configs", configs);
  return Status::success();
}

Status decode(const Json& j, SessionExportResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("partner_schema", partner);
  JV_FIELD("default", default_configs);
  JV_FIELD("clients", clients);
  return Status::success();
}

Status decode(const Json& j, SamplingSettings* out) {
  JV_OBJECT("body");
  // A null body got past JV_OBJECT; stopping here keeps the defaults.
  if (!j.is_object()) return Status::success();
  auto it = j.find("session_sampling");
  if (it == j.end() || it->is_null()) return Status::success();
  if (!it->is_object()) return kind_error("session_sampling", "object", *it);
  const Json& s = *it;
  // Calls field() directly because JV_FIELD reads from `j`, and these keys sit one level down in
  // `s`.
  if (Status st = field(s, "period", &out->period); !st) return st;
  return field(s, "threshold", &out->threshold);
}

Status decode(const Json& j, BotClientSettings* out) {
  JV_OBJECT("clients");
  JV_FIELD("client_id", client_id);
  JV_FIELD("applications", apps);
  JV_FIELD("all_applications", all_apps);
  JV_FIELD("acl_list", acl_list);
  return Status::success();
}

Status decode(const Json& j, BotSettings* out) {
  JV_OBJECT("body");
  JV_FIELD("partner", partner);
  JV_FIELD("clients", clients);
  return Status::success();
}

// Both keys are read from `j` itself, so it takes the whole reply and not the body of an Envelope.
Status decode(const Json& j, LeakedPasswordsResponse* out) {
  JV_OBJECT("reply");
  JV_FIELD("status", status);
  JV_FIELD("body", body);
  return Status::success();
}

// Each value must be a list of lists. The innermost items are kept as raw JSON, so their kinds are
// left for the reader to check.
Status decode(const Json& j, SyncCountersResponse* out) {
  JV_OBJECT("body");
  JV_FIELD("bruteforce", bruteforce);
  JV_FIELD("dirbust", dirbust);
  JV_FIELD("bola", bola);
  return Status::success();
}

Status decode(const Json& j, Marker* out) {
  JV_OBJECT("body");
  JV_FIELD("clientid", client_id);
  JV_FIELD("id", id);
  JV_FIELD("poolid", pool_id);
  // Several keys here lack the underscore of their members. The pool is optional, so no pool
  // differs from pool 0.
  JV_FIELD("create_at", create_at);
  JV_FIELD("create_by", create_by);
  JV_FIELD("ip", ip);
  JV_FIELD("description", description);
  JV_FIELD("secret", secret);
  return Status::success();
}

// Resolves to the list overload, not back to this function, because that one takes three arguments
// and is more specialized than the one for records. Null leaves the list as it was.
Status decode(const Json& j, std::vector<Marker>* out) { return decode(j, "body", out); }

#undef JV_FIELD
#undef JV_OBJECT

// ---- encoders ----

namespace {

// Declared ahead for list_or_null(), whose call to encode() would not find functions of an unnamed
// namespace that appear after it.
OrderedJson encode(const MetricDetails& m);
OrderedJson encode(const ClientAndAppMetrics& m);
OrderedJson encode(const HostMetrics& h);
OrderedJson encode(const ClientAndDomainMetrics& m);
OrderedJson encode(const ClientAndGroupMetrics& m);
OrderedJson encode(const APISpecInfo& i);
OrderedJson encode(const BlockedBucket& b);
OrderedJson encode(const LeakedPasswordsFilter& f);

template <typename T>
OrderedJson list_or_null(const std::vector<T>& v) {
  // Callers that need [] or no key at all must handle the empty case themselves, as the domain
  // metrics and NodeMetrics do.
  if (v.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const T& x : v) {
    if constexpr (std::is_same_v<T, Json>)
      a.push_back(OrderedJson(x));
    else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>)
      a.push_back(x);
    else
      a.push_back(encode(x));
  }
  return a;
}

template <typename T>
OrderedJson opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// OrderedJson keeps keys in the order of insertion, so the order of these assignments, here and in
// the other encoders, is the order on the wire.
OrderedJson encode(const MetricDetails& m) {
  OrderedJson o;
  o["dsnames"] = list_or_null(m.dsnames);
  o["dstypes"] = list_or_null(m.dstypes);
  o["interval"] = m.interval;
  o["plugin"] = m.plugin;
  o["plugin_instance"] = m.plugin_instance;
  o["time"] = m.time;
  o["type"] = m.type;
  o["type_instance"] = m.type_instance;
  o["values"] = list_or_null(m.values);
  return o;
}

OrderedJson encode(const ClientAndAppMetrics& m) {
  OrderedJson o;
  o["app_id"] = m.app_id;
  o["client_uuid"] = opt(m.client_uuid);
  o["data"] = list_or_null(m.data);
  return o;
}

// The counters are written beside "host" in one flat object, with no level for `counts`.
OrderedJson encode(const HostMetrics& h) {
  OrderedJson o;
  o["attacks"] = h.counts.attacks;
  o["blocked"] = h.counts.blocked;
  o["blocked_by_acl"] = h.counts.blocked_by_acl;
  o["blocked_by_kessrin"] = h.counts.blocked_by_kessrin;
  o["overlimits_time"] = h.counts.overlimits_time;
  o["requests"] = h.counts.requests;
  o["time_detect"] = h.counts.time_detect;
  o["host"] = opt(h.host);
  return o;
}

OrderedJson encode(const ClientAndDomainMetrics& m) {
  OrderedJson o;
  o["client_uuid"] = opt(m.client_uuid);
  o["timestamp"] = m.timestamp;
  // The host list is never null: a client without hosts sends an empty list.
  OrderedJson hosts = list_or_null(m.hosts);
  o["hosts"] = hosts.is_null() ? OrderedJson::array() : std::move(hosts);
  return o;
}

OrderedJson encode(const ClientAndGroupMetrics& m) {
  OrderedJson o;
  o["group"] = opt(m.group);
  o["client_uuid"] = opt(m.client_uuid);
  o["data"] = list_or_null(m.data);
  return o;
}

OrderedJson encode(const APISpecInfo& i) {
  OrderedJson o;
  o["id"] = i.id;
  o["version"] = i.version;
  o["synced_at"] = i.synced_at;
  return o;
}

OrderedJson encode(const BlockedBucket& b) {
  OrderedJson o;
  o["application_id"] = b.app_id;
  o["timestamp"] = b.timestamp;
  o["hit_count"] = b.hit_count;
  o["client_uuid"] = opt(b.client_uuid);
  // The table points into `b` to avoid copies. An absent entry is left out entirely, unlike
  // client_uuid above, which is sent as null.
  const std::pair<const char*, const std::optional<std::string>*> omitted[] = {
      {"country", &b.country},         {"domain", &b.domain},         {"attack_type", &b.attack_type},
      {"datacenter", &b.datacenter},   {"proxy_type", &b.proxy_type}, {"block_rule_id", &b.block_rule_id}};
  for (auto& [key, value] : omitted)
    if (*value) o[key] = **value;
  return o;
}

OrderedJson encode(const LeakedPasswordsFilter& f) {
  OrderedJson o;
  o["type"] = f.type;
  o["value"] = f.value;
  return o;
}

}  // namespace

OrderedJson encode(const APISpecsStat& v) {
  OrderedJson o;
  o["api_specs"] = list_or_null(v.infos);
  return o;
}

OrderedJson encode(const JWTWeak& v) {
  OrderedJson o;
  o["parameter"] = v.parameter;
  o["status_code_group"] = v.status_code_group;
  o["domain"] = v.domain;
  o["alg"] = v.alg;
  o["client_id"] = v.client_id;
  o["jwt_headers"] = v.jwt_headers;
  return o;
}

// Builds on the weak record, so a key added there shows up here too, ahead of "compromised_key".
OrderedJson encode(const JWTCompromised& v) {
  OrderedJson o = encode(v.weak);
  o["compromised_key"] = v.compromised_key;
  return o;
}

OrderedJson encode(const NodeMetrics& v) {
  OrderedJson o;
  // Present even when empty, as null; the two groups below leave out their key instead.
  o["by_client_and_app"] = list_or_null(v.by_client_and_app);
  if (!v.by_client_and_domain.empty()) o["by_client_and_domain"] = list_or_null(v.by_client_and_domain);
  if (!v.by_client_and_group.empty()) o["by_client_and_group"] = list_or_null(v.by_client_and_group);
  return o;
}

OrderedJson encode(const BotRequest& r) {
  OrderedJson o;
  o["ip"] = r.ip;
  o["host"] = r.host;
  o["method"] = r.method;
  o["uri"] = r.uri;
  o["ua"] = r.ua;
  o["application_id"] = r.app_id;
  o["response_status_code"] = r.status;
  o["attack_types"] = list_or_null(r.attack_types);
  o["experimental_attack_types"] = list_or_null(r.experimental_attack_types);
  o["blocked"] = r.blocked;
  o["client_id"] = r.client_id;
  o["request_time"] = r.request_start;
  o["response_time"] = r.response_start;
  o["request_id"] = r.request_id;
  o["request_size"] = opt(r.request_size);
  o["response_size"] = r.response_size;
  o["api_abuse_disabled"] = r.api_abuse_disabled;
  o["api_sessions_disabled"] = r.api_session_disabled;
  o["valid_html"] = r.valid_html;
  o["node_ip"] = r.node_ip;
  o["node_port"] = opt(r.node_port);
  o["node_uuid"] = r.node_uuid;
  o["session_id"] = r.session_id;
  o["session_keys"] = list_or_null(r.session_keys);
  // Always objects: {} when empty.
  o["additional_data"] = OrderedJson::object();
  // The empty object assigned before the loop is what yields {} for an empty map; the loop alone
  // would not create the key. Entries go out sorted by key, the order of std::map.
  for (const auto& [k, v] : r.additional_data) o["additional_data"][k] = v;
  o["tags"] = OrderedJson::object();
  for (const auto& [k, v] : r.tags) o["tags"][k] = v;
  o["ulvo_token"] = r.ulvo_token;
  o["enum_rule_ids"] = list_or_null(r.enum_rule_ids);
  o["entry_type"] = r.entry_type;
  o["entry_operations"] = list_or_null(r.entry_operations);
  o["session_state"] = r.session_state;
  o["ip_state"] = r.ip_state;
  return o;
}

OrderedJson encode(const BlockedStats& v) {
  OrderedJson o;
  o["buckets"] = list_or_null(v.buckets);
  return o;
}

OrderedJson encode(const LeakedPasswordsRequest& v) {
  OrderedJson o;
  o["filters"] = list_or_null(v.filters);
  return o;
}

OrderedJson encode(const IPListEventsArgs& a) {
  // Starts as an object because a default OrderedJson is null, and a request with no argument set
  // would otherwise be sent as null instead of {}.
  OrderedJson o = OrderedJson::object();
  if (a.client_id) o["client_id"] = *a.client_id;
  if (a.continuation) {
    // The next page: the given continuation plus one; text that is not a
    // decimal integer counts as 0.
    int64_t n = 0;
    const std::string& c = *a.continuation;
    size_t i = (!c.empty() && (c[0] == '-' || c[0] == '+')) ? 1 : 0;
    // stoll() alone is too lenient: it skips leading spaces and stops at the first other
    // character, so "12abc" would count as 12. With this test it counts as 0.
    bool digits = i < c.size() && c.find_first_not_of("0123456789", i) == std::string::npos;
    if (digits) {
      try {
        n = std::stoll(c);
      } catch (...) {
        n = 0;
      }
    }
    // Sent as text, not as a number: "41" becomes "42", while "" and "abc" become "1". Digits
    // beyond 64 bits also count as 0 and give "1".
    o["continuation"] = std::to_string(n + 1);
  }
  // The tests ask whether a value was set, not whether it is true, so an explicit false or 0 is
  // still sent.
  if (a.exclude_expired) o["exclude_expired"] = *a.exclude_expired;
  if (a.limit) o["limit"] = *a.limit;
  if (a.no_wait) o["no_wait"] = *a.no_wait;
  if (a.version) o["version"] = *a.version;
  return o;
}

}  // namespace jorvane::svc::japi
