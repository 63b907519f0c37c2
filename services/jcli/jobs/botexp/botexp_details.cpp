// Bot request details (see botexp_details.h).
#include "botexp_details.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "jobs/pii/pii.h"
#include "svc_json_writer.h"

namespace jorvane::jcli::botexp {

namespace japi = svc::japi;

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
// Integer division by this turns the microsecond tags "req_start" and "rsp_start" into whole
// seconds, dropping the rest: 1700000000999999 becomes 1700000000.
constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr size_t kEnumRulePrefixLength = 10;     // "enum_rule_"
constexpr size_t kEnumRuleValueSkip = 3;

svc::Error err_of(const sreq::Error& e) { return e.ToSvcError(); }

// The pointer refers into `tags`, so it holds as long as the map keeps that element. A null return
// lets callers tell a missing tag from one of the wrong kind.
const sreq::ValuePtr* tag(const Tags& tags, const char* key) {
  auto it = tags.find(key);
  return it == tags.end() ? nullptr : &it->second;
}
bool tag_is_text(const Tags& tags, const char* key, std::string_view want) {
  const sreq::ValuePtr* v = tag(tags, key);
  return v && sreq::IsKind(*v, sreq::Kind::Str) && (*v)->s == want;
}
// No conversion takes place: a tag of another kind, bytes included, counts as absent.
// `tagsdata::strTag` is the looser reading that takes bytes too.
std::optional<std::string> tag_text(const Tags& tags, const char* key) {
  const sreq::ValuePtr* v = tag(tags, key);
  if (!v || !sreq::IsKind(*v, sreq::Kind::Str)) return std::nullopt;
  return (*v)->s;
}
// A tag held as a signed integer or as text gives none, even if its number would fit.
std::optional<uint64_t> tag_uint(const Tags& tags, const char* key) {
  const sreq::ValuePtr* v = tag(tags, key);
  if (!v || !sreq::IsKind(*v, sreq::Kind::Uint)) return std::nullopt;
  return (*v)->u;
}

// `out` has room for the largest digest OpenSSL knows, and `n` receives the length `md` really
// has, so the same code serves MD5 (32 digits) and SHA-256 (64 digits). The high half of a byte
// comes first: 0xaf gives "af".
std::string hex_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    text += kHex[out[i] >> 4];
    text += kHex[out[i] & 0xf];
  }
  return text;
}

// Length of the valid UTF-8 sequence at `s[i]`, 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  // The range of the second byte. It is narrower after some lead bytes: 0xe0 and 0xf0 need a
  // higher start to rule out overlong forms, and 0xf4 a lower end to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  // 0xc0 and 0xc1 could start nothing but overlong forms of ASCII, so they fall through to the
  // final branch and give 0.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads of the following bytes: a sequence cut off by the end of the text
  // is invalid, and reading on would leave `s`.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

// The first value of a header, or of its array element 0; empty for none
// and on any error.
std::string getFirstHeader(const sreq::KeyedEntries& headers, std::string_view name) {
  for (const auto& [key, entry] : headers) {
    // The comparison is exact, so callers pass names in the upper-case form the entries use. The
    // first entry of that name decides; a later one is not tried even when the first has no value.
    if (key != name) continue;
    auto [v, err] = entry.ValueOrArrayElementValue(0);
    if (err || !v) return {};
    return *v;
  }
  return {};
}

svc::Result<std::string> remoteAddr(const sreq::Request& r) {
  auto [raw, err] = r.RemoteAddr();
  if (err) return err_of(err);
  // A missing address becomes the word "none", which then also serves as a session value where
  // "remote_addr" is an identification point.
  if (raw.empty()) return std::string("none");
  return address_text(raw);
}

svc::Result<std::optional<KeyValue>> entryToKeyValue(const sreq::Entry& e) {
  auto [v, err] = e.Value();
  if (err) return err_of(err);
  // An entry without a value is no error but a missing point, which makes an identification group
  // fail and leaves an export point out.
  if (!v) return std::optional<KeyValue>();
  // The key comes from the entry's own point, not from the configured one, so it shows the form
  // the request uses.
  return std::optional<KeyValue>(KeyValue{point_json(e.point()), std::move(*v)});
}

svc::Result<std::optional<KeyValue>> getEntryKeyValueByPoint(const sreq::Request& r, const sreq::Point& point) {
  // The client address is no entry: a point of this one element matches
  // every request.
  if (point.size() == 1 && sreq::IsKind(point.values()[0], sreq::Kind::Str) && point.values()[0]->s == "remote_addr") {
    svc::Result<std::string> addr = remoteAddr(r);
    if (!addr) return addr.error();
    // The key is written out in the same form `point_json` would give, so it looks like the keys
    // of real entries.
    return std::optional<KeyValue>(KeyValue{R"(["remote_addr"])", *addr});
  }
  // The configured point is brought to its normal form first, and the lookup uses that form rather
  // than the text from the settings.
  auto [forms, nerr] = point.Normalize();
  if (nerr) return err_of(nerr);
  auto [entry, err] = r.EntryByPoint(forms.lookup);
  if (err) return err_of(err);
  if (!entry) return std::optional<KeyValue>();
  return entryToKeyValue(entry);
}

svc::Result<std::optional<KeyValue>> getResponseKeyValueByPoint(const sreq::Request& r, const sreq::Point& point) {
  auto [forms, nerr] = point.Normalize();
  if (nerr) return err_of(nerr);
  auto [points, err] = r.ResponsePoints();
  if (err) return err_of(err);
  // The response points have no lookup by point here, so they are compared one by one with the
  // normalized form; the first equal one wins.
  for (const sreq::ResponsePoint& rp : points)
    if (rp.Point.Equal(forms.lookup)) return std::optional<KeyValue>(KeyValue{point_json(rp.Point), rp.Value});
  return std::optional<KeyValue>();
}

// The sum of the first list of "__request_body_chunks"; none when it is
// not a list of unsigned integers.
std::optional<uint64_t> request_size(const Tags& tags) {
  const sreq::ValuePtr* v = tag(tags, "__request_body_chunks");
  if (!v || !sreq::IsKind(*v, sreq::Kind::List) || (*v)->items.empty()) return std::nullopt;
  const sreq::ValuePtr& first = (*v)->items[0];
  if (!sreq::IsKind(first, sreq::Kind::List)) return std::nullopt;
  uint64_t sum = 0;
  // For [[10, 20], ...] the result is 30. An empty inner list gives 0, which differs from the none
  // of a missing or malformed tag, and one item of another kind discards the whole sum.
  for (const sreq::ValuePtr& n : first->items) {
    if (!sreq::IsKind(n, sreq::Kind::Uint)) return std::nullopt;
    sum += n->u;
  }
  return sum;
}

}  // namespace

// ---- tag data ----

namespace tagsdata {

std::optional<std::string> strTag(const sreq::ValuePtr& v) {
  if (sreq::IsKind(v, sreq::Kind::Str) || sreq::IsKind(v, sreq::Kind::Bin)) return v->s;
  return std::nullopt;
}

std::optional<int64_t> extractEnumRuleIDTag(std::string_view key, const sreq::ValuePtr& v) {
  if (key.size() < kEnumRulePrefixLength || key.substr(0, kEnumRulePrefixLength) != "enum_rule_") return std::nullopt;
  // The text must be longer than the skipped part, so that at least one character is left to
  // parse.
  if (!sreq::IsKind(v, sreq::Kind::Str) || v->s.size() <= kEnumRuleValueSkip) return std::nullopt;
  std::string_view digits = std::string_view(v->s).substr(kEnumRuleValueSkip);
  // `std::from_chars` takes a leading minus but no plus, so the plus is removed by hand. With the
  // text "abc+42" the skip leaves "+42" and the result is 42.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The number must use up the whole rest: "abc42x" gives none, as does a value outside the range
  // of int64_t.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return id;
}

TagsData ExtractData(const Tags& tags) {
  TagsData out;
  // The ids come out in the order of the tag names, since `tags` is a sorted map. Equal ids from
  // different tags are all kept.
  for (const auto& [key, value] : tags)
    if (std::optional<int64_t> id = extractEnumRuleIDTag(key, value)) out.RuleIds.push_back(*id);
  if (const sreq::ValuePtr* s = tag(tags, "session_state"))
    if (std::optional<std::string> text = strTag(*s)) out.SessionState = *text;
  if (const sreq::ValuePtr* acl = tag(tags, "acl_list")) {
    // Translates the tag's words into those of the record. A word outside this table leaves
    // `IPState` empty, the same as a missing tag.
    static const std::map<std::string, std::string> kStates = {
        {"grey", "greylisted"}, {"none", "nil"}, {"allow", "allowlisted"}, {"block", "blocked"}};
    if (std::optional<std::string> text = strTag(*acl))
      if (auto it = kStates.find(*text); it != kStates.end()) out.IPState = it->second;
  }
  return out;
}

}  // namespace tagsdata

// ---- entry data ----

namespace entdata {

std::string entryOperationByGQLSpecificTypeAndGQLEntryID(std::string_view type, std::string_view id) {
  // Drops the "gql_" prefix: "gql_query" and "users" give "query|users". A type without the prefix
  // is kept whole.
  if (type.size() > 3 && type.substr(0, 4) == "gql_") type.remove_prefix(4);
  return std::string(type) + "|" + std::string(id);
}

// Looks for three elements in a row: ["gql"], then a two-part operation such as ["gql_query",
// name], then ["hash", field]. The operation's own name is not used, so queries named differently
// that ask for the field "users" all give "query|users". The first ["gql"] element decides: if
// what follows does not fit, the result is none and the search does not go on.
std::optional<std::string> identifyGQLEntryOperation(const sreq::Point& point) {
  auto [elements, err] = point.Elements();
  if (err) return std::nullopt;
  // Returns a pointer into `elements`, which lives until the function ends. Null covers both a
  // missing part and one that is not text, so the checks below need one test for both.
  auto text_at = [](const sreq::Point& e, size_t i) -> const std::string* {
    if (e.size() <= i || !sreq::IsKind(e.values()[i], sreq::Kind::Str)) return nullptr;
    return &e.values()[i]->s;
  };
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string* name = text_at(elements[i], 0);
    if (elements[i].size() != 1 || !name || *name != "gql") continue;
    // Both following elements are read below, so they must exist.
    if (i + 2 >= elements.size()) return std::nullopt;
    const sreq::Point& op = elements[i + 1];
    const std::string* type = text_at(op, 0);
    if (op.size() != 2 || !type || (*type != "gql_query" && *type != "gql_mutation" && *type != "gql_subscription"))
      return std::nullopt;
    const sreq::Point& field = elements[i + 2];
    const std::string* hash = text_at(field, 0);
    const std::string* id = text_at(field, 1);
    // "__typename" and "__schema" are GraphQL introspection fields and name no operation of the
    // application.
    if (field.size() != 2 || !hash || *hash != "hash" || !id || *id == "__typename" || *id == "__schema")
      return std::nullopt;
    return entryOperationByGQLSpecificTypeAndGQLEntryID(*type, *id);
  }
  return std::nullopt;
}

svc::Result<EntryData> BuildEntryData(const sreq::Request& request) {
  EntryData out;
  auto [next, err] = request.EntriesEx({{"get", true}, {"post", true}});
  if (err) return err_of(err);
  for (;;) {
    sreq::IterStep step = next();
    // An iterator error ends the whole build instead of returning the operations found so far.
    if (step.err) return err_of(step.err);
    if (step.done) break;
    std::optional<std::string> op = identifyGQLEntryOperation(step.entry.point());
    // One operation can show up in several entries, so repeats are dropped. A linear search rather
    // than a set keeps the order in which operations first appear.
    if (op && std::find(out.Operations.begin(), out.Operations.end(), *op) == out.Operations.end())
      out.Operations.push_back(std::move(*op));
  }
  // The type follows from the operations alone; a request without any keeps it empty.
  if (!out.Operations.empty()) out.Type = "gql";
  return out;
}

}  // namespace entdata

// ---- helpers ----

std::string address_text(std::string_view raw) {
  // The 12 leading bytes that mark an IPv4 address inside an IPv6 one; the last four bytes are
  // then the IPv4 address. Writing it as IPv4 makes one client look the same over both kinds of
  // socket.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {0};
  // `inet_ntop` returns a pointer into `buf`; the return type turns it into a string before the
  // buffer goes out of scope.
  if (raw.size() == 4) return inet_ntop(AF_INET, raw.data(), buf, sizeof buf);
  if (raw.size() == 16) {
    if (std::memcmp(raw.data(), kMapped, sizeof kMapped) == 0) return inet_ntop(AF_INET, raw.data() + 12, buf, sizeof buf);
    return inet_ntop(AF_INET6, raw.data(), buf, sizeof buf);
  }
  return {};
}

// Integers stay bare and texts are quoted, so ["a",0] and ["a","0"] remain different keys. Kinds
// with no direct JSON form here are written as their default text.
std::string point_json(const sreq::Point& point) {
  svc::JsonWriter w;
  w.BeginArray();
  for (const sreq::ValuePtr& v : point.values()) {
    if (sreq::IsKind(v, sreq::Kind::Uint))
      w.Uint(v->u);
    else if (sreq::IsKind(v, sreq::Kind::Int))
      w.Int(v->i);
    else if (sreq::IsKind(v, sreq::Kind::Str) || sreq::IsKind(v, sreq::Kind::Bin))
      w.String(v->s);
    else
      w.String(sreq::FormatValue(v));
  }
  w.EndArray();
  return w.Take();
}

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence(text, i);
    if (n == 0) {
      // One mark stands for a whole run: "a", 0xff, 0xfe, "b" gives "a", one U+FFFD, "b".
      if (!in_run) out += kReplacement;
      in_run = true;
      // Moves by one byte, not by the length the lead byte promised, so a valid character right
      // after a broken start survives: 0xe2 followed by "(" gives U+FFFD and "(".
      ++i;
      continue;
    }
    in_run = false;
    // NUL is valid UTF-8 and so ends a run of invalid bytes; two NULs in a row give two marks, not
    // one.
    if (n == 1 && text[i] == '\0')
      out += kReplacement;
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::map<std::string, std::string> stringifyTags(const Tags& tags) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : tags) {
    if (key == "__request_body_chunks" || key == "lom_leaf_path") continue;
    out[key] = sreq::FormatValue(value);
  }
  return out;
}

// Each condition can veto, and a filter list restricts nothing when it is empty or when the
// request lacks the matching tag. With Apps {3, 5} a request of application 4 is refused, while
// one without an "applications" tag goes on to the ACL check.
bool apiAbuseModeEnabled(const Tags& tags, const ClientFilter& filter) {
  if (tag_is_text(tags, "api_abuse_mode", "disabled") || !filter.KessrinActive) return false;
  if (std::optional<uint64_t> app = tag_uint(tags, "applications"); app && !filter.Apps.empty()) {
    bool listed = false;
    // The sign test comes before the cast because a negative id would otherwise turn into a huge
    // unsigned number and could match.
    for (int64_t a : filter.Apps) listed = listed || (a >= 0 && static_cast<uint64_t>(a) == *app);
    if (!listed) return false;
  }
  std::optional<std::string> acl = tag_text(tags, "acl_list");
  if (!acl || filter.AclList.empty()) return true;
  return std::find(filter.AclList.begin(), filter.AclList.end(), *acl) != filter.AclList.end();
}

// The order of the values enters the digest, so reordering the points of an identification group
// changes the id of every session that group identifies.
std::string calculateSessionId(const std::vector<std::string>& values) {
  std::string joined;
  for (const std::string& v : values) joined += v;
  return hex_digest(EVP_sha256(), joined);
}

svc::Result<std::optional<KeyValue>> getPoinValueByPoint(const sreq::Request& request, const sreq::Point& point) {
  svc::Result<std::optional<KeyValue>> kv = getEntryKeyValueByPoint(request, point);
  // The response is consulted when the request lookup succeeded without a value. An error is
  // returned at once and does not lead to the second lookup.
  if (!kv || *kv) return kv;
  return getResponseKeyValueByPoint(request, point);
}

// Groups are tried in the order of the settings, and the first complete one wins. With groups {A,
// B} and {A}, a request that has A but not B is identified by the second. A lookup error stops the
// search instead of moving on to the next group.
svc::Status buildSessionParams(const sreq::Request& request, const SessionIdentConf& conf,
                               std::vector<std::string>* keys, std::vector<std::string>* values) {
  keys->clear();
  values->clear();
  for (const std::vector<sreq::Point>& group : conf.Groups) {
    // An empty group would count as complete with no keys and end the search, hiding the groups
    // after it.
    if (group.empty()) continue;
    // Collected per group, so the values of a group that fails halfway do not leak into the
    // result.
    std::vector<std::string> k, v;
    bool all = true;
    for (const sreq::Point& p : group) {
      svc::Result<std::optional<KeyValue>> kv = getPoinValueByPoint(request, p);
      if (!kv) return kv.error();
      if (!*kv) {
        all = false;
        break;
      }
      k.push_back(std::move((*kv)->key));
      v.push_back(std::move((*kv)->value));
    }
    if (all) {
      *keys = std::move(k);
      *values = std::move(v);
      return svc::Status::success();
    }
  }
  return svc::Status::success();
}

svc::Result<std::map<std::string, std::string>> buildAdditionalData(const sreq::Request& request,
                                                                    const SessionExportConf& conf) {
  std::map<std::string, std::string> out;
  // A point without a value is left out rather than stored empty. The key stays readable in both
  // loops; what differs is how the value is written.
  for (const sreq::Point& p : conf.SensitivePoints) {
    svc::Result<std::optional<KeyValue>> kv = getPoinValueByPoint(request, p);
    if (!kv) return kv.error();
    // The digest is taken over the raw bytes, before any UTF-8 replacement, so different invalid
    // texts keep different digests. Its hex form is plain ASCII and needs no replacement.
    if (*kv) out[(*kv)->key] = hex_digest(EVP_md5(), (*kv)->value);
  }
  for (const sreq::Point& p : conf.NotSensitivePoints) {
    svc::Result<std::optional<KeyValue>> kv = getPoinValueByPoint(request, p);
    if (!kv) return kv.error();
    if (*kv) out[(*kv)->key] = replaceInvalidUTF8((*kv)->value);
  }
  return out;
}

svc::Result<std::optional<Session>> BuildSession(const sreq::Request& request, const ClientSettings& client) {
  Session s;
  std::vector<std::string> values;
  if (svc::Status st = buildSessionParams(request, client.sessionIdentConf, &s.Keys, &values); !st.ok())
    return st.error();
  // A group that matched has at least one key, so empty keys mean that no group matched.
  if (s.Keys.empty()) return std::optional<Session>();
  // `Session` has no field for the values: they enter the id and are then dropped, while the keys
  // show which points were used.
  s.Id = calculateSessionId(values);
  // A client the export settings do not list has no additional data.
  if (client.sessionExportConf) {
    svc::Result<std::map<std::string, std::string>> data = buildAdditionalData(request, *client.sessionExportConf);
    if (!data) return data.error();
    s.AdditionalData = std::move(*data);
  }
  return std::optional<Session>(std::move(s));
}

// Works from the cheap checks to the dear ones: the mode flags from the tags, then the session,
// then the GraphQL entries and the remaining fields. None means the request is to be skipped,
// whereas an error means it could not be read; `Job::requests_poller` counts the two apart.
svc::Result<std::optional<japi::BotRequest>> GetDetailsFromRequest(const sreq::Request& request, uint64_t request_id,
                                                                   const ClientSettings& client, const NodeConfig& cfg) {
  auto fail = [&](const svc::Error& e) {
    return svc::Error::wrap("GetDetailsFromRequest(reqId=" + std::to_string(request_id) + "): %w", e);
  };
  auto [tags, terr] = request.Tags();
  if (terr) return fail(err_of(terr));
  const bool session_mode = tag_is_text(tags, "api_session_mode", "enabled");
  const bool abuse_mode = apiAbuseModeEnabled(tags, client.clientFilter);
  // One of the two modes is enough; the record carries both flags, so the receiver can tell which
  // one applies.
  if (!session_mode && !abuse_mode) return std::optional<japi::BotRequest>();
  svc::Result<std::optional<Session>> session = BuildSession(request, client);
  if (!session) return fail(session.error());
  if (!*session) return std::optional<japi::BotRequest>();
  svc::Result<entdata::EntryData> entry_data = entdata::BuildEntryData(request);
  if (!entry_data) return fail(entry_data.error());

  japi::BotRequest r;
  auto [app, aerr] = request.ApplicationID();
  if (aerr) return fail(err_of(aerr));
  svc::Result<std::string> ip = remoteAddr(request);
  if (!ip) return fail(ip.error());
  auto [method, merr] = request.Method();
  if (merr) return fail(err_of(merr));
  auto [status, serr] = request.ResponseStatus();
  if (serr) return fail(err_of(serr));
  auto [uri_entry, uerr] = request.URI();
  if (uerr) return fail(err_of(uerr));
  std::string uri = uri_entry.String();
  // Masking sees the full URI, query included. It therefore has to come before the cut at "?"
  // below, and its failure fails the whole record rather than letting the unmasked text through.
  if (cfg.pii.enabled) {
    svc::Result<std::string> masked = pii::MaskURIEntry(uri);
    if (!masked) return fail(masked.error());
    uri = std::move(*masked);
  }
  auto [server_raw, aderr] = request.ServerAddr();
  if (aderr) return fail(err_of(aderr));
  auto [port, perr] = request.ServerPort();
  if (perr) return fail(err_of(perr));
  const std::string node_ip = address_text(server_raw);
  auto [headers, herr] = request.Header();
  // Unreadable headers are tolerated, unlike the other fields: the three header fields stay empty
  // and the host gets its fallback below.
  if (!herr) {
    r.ua = getFirstHeader(headers, "USER-AGENT");
    r.host = getFirstHeader(headers, "HOST");
    r.ulvo_token = getFirstHeader(headers, "X-JORVANE-ULVO");
  }
  // Keeps the host non-empty, and names the node the request came through.
  if (r.host.empty()) r.host = "unknown_" + node_ip;
  if (tag_is_text(tags, "detailed_export", "disabled") || tag_is_text(tags, "detailed_export", "keep_headers"))
    uri = uri.substr(0, uri.find('?'));
  auto [response_length, lerr] = request.ResponseLength();
  if (lerr) return fail(err_of(lerr));
  tagsdata::TagsData td = tagsdata::ExtractData(tags);

  r.ip = std::move(*ip);
  r.method = std::move(method);
  r.uri = std::move(uri);
  r.app_id = app;
  // A request without a response status is recorded with 0.
  r.status = status.value_or(0);
  r.attack_types = request.AttacksV2Names("not_experimental");
  r.experimental_attack_types = request.AttacksV2Names("experimental");
  const sreq::ValuePtr* blocked = tag(tags, "__blocked");
  r.blocked = blocked && sreq::IsKind(*blocked, sreq::Kind::Bool) && (*blocked)->b;
  r.client_id = client.sessionIdentConf.ClientId;
  r.request_start = tag_uint(tags, "req_start").value_or(0) / kMicrosPerSecond;
  r.response_start = tag_uint(tags, "rsp_start").value_or(0) / kMicrosPerSecond;
  r.request_id = tag_text(tags, "__request_id").value_or("");
  r.request_size = request_size(tags);
  r.response_size = response_length;
  // The record holds the flags inverted. At least one of the two is false here, since requests
  // with neither mode have already been left out.
  r.api_abuse_disabled = !abuse_mode;
  r.api_session_disabled = !session_mode;
  r.valid_html = true;
  r.node_ip = node_ip;
  r.node_port = port;
  r.node_uuid = cfg.api.uuid;
  // The session, the entry data and the tag data are moved from here on, so nothing below may read
  // them again.
  r.session_id = std::move((*session)->Id);
  r.session_keys = std::move((*session)->Keys);
  r.additional_data = std::move((*session)->AdditionalData);
  r.tags = stringifyTags(tags);
  r.enum_rule_ids = std::move(td.RuleIds);
  r.entry_type = std::move(entry_data->Type);
  r.entry_operations = std::move(entry_data->Operations);
  r.session_state = std::move(td.SessionState);
  r.ip_state = std::move(td.IPState);
  return std::optional<japi::BotRequest>(std::move(r));
}

}  // namespace jorvane::jcli::botexp
