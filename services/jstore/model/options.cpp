// Queue filters, registration and select options (see options.h).
#include "model/options.h"

#include <cmath>

#include "model/msgpack_read.h"

namespace jorvane::jstore::model {

namespace {

using mp::Reader;
using mp::Type;

// Builds the refusal shared by the typed decoders below, naming the option key so that the message
// shows which entry was bad.
svc::Error wrong_type(std::string_view key, std::string_view wanted, Type got) {
  return svc::Error("'" + std::string(key) + "' expected " + std::string(wanted) + ", got " +
                    std::string(mp::type_name(got)));
}

// Typed readers of one value under `key`; nil is handled by the callers.
svc::Result<bool> decode_bool(Reader& r, std::string_view key) {
  // Looking at the kind first lets the refusal name the key and the type found, which the reader's
  // own error would not.
  auto t = r.peek();
  if (!t) return t.error();
  if (*t != Type::boolean) return wrong_type(key, "a bool", *t);
  return r.read_bool();
}

svc::Result<std::string> decode_string(Reader& r, std::string_view key) {
  auto t = r.peek();
  if (!t) return t.error();
  // read_str would take nil as an empty string. This check refuses it, which matters for list
  // elements, where walk_map does not filter nil out.
  if (*t != Type::str && *t != Type::bin) return wrong_type(key, "a string", *t);
  auto s = r.read_str();
  if (!s) return s.error();
  // Copied because the view points into the encoded message, which the decoded options may
  // outlive.
  return std::string(*s);
}

svc::Result<uint64_t> decode_uint(Reader& r, std::string_view key) {
  auto t = r.peek();
  if (!t) return t.error();
  if (*t != Type::uint && *t != Type::integer) return wrong_type(key, "an unsigned integer", *t);
  auto v = r.read_uint();
  if (!v) return v.error();
  // The sign matters only for the signed encodings. A signed encoding of 5 is accepted, while -1,
  // which read_uint returns as 0xffffffffffffffff, is refused here.
  if (*t == Type::integer && static_cast<int64_t>(*v) < 0) {
    return svc::Error("'" + std::string(key) + "' expected an unsigned integer, got " +
                      std::to_string(static_cast<int64_t>(*v)));
  }
  return *v;
}

svc::Result<int64_t> decode_int64(Reader& r, std::string_view key) {
  auto t = r.peek();
  if (!t) return t.error();
  if (*t != Type::uint && *t != Type::integer) return wrong_type(key, "an integer", *t);
  auto v = r.read_uint();
  if (!v) return v.error();
  // Only an unsigned encoding can exceed the range: 9223372036854775808 is refused. A signed one
  // already fits, and its bit pattern is cast back unchanged.
  if (*t == Type::uint && *v > static_cast<uint64_t>(INT64_MAX)) {
    return svc::Error("'" + std::string(key) + "' value " + std::to_string(*v) + " overflows int64");
  }
  return static_cast<int64_t>(*v);
}

// Decodes each element with the given decoder and stops at the first bad one, so no partial list
// reaches the caller.
template <typename T, typename Decode>
svc::Result<std::vector<T>> decode_list(Reader& r, std::string_view key, Decode decode) {
  auto t = r.peek();
  if (!t) return t.error();
  if (*t != Type::array) return wrong_type(key, "a list", *t);
  auto n = r.read_array();
  if (!n) return n.error();
  // Each element takes at least one byte, so a larger count cannot be met. Checking before reserve
  // stops a five-byte header that claims 4294967295 elements from causing a huge allocation.
  if (*n > r.left()) return svc::Error("msgpack: unexpected end of data");
  std::vector<T> out;
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto v = decode(r, key);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// Walks an option map: nil values leave their field unset, unknown keys
// and non-string keys are passed over.
template <typename Field>
svc::Status walk_map(Reader& r, Field field) {
  return mp::for_each_pair(r, [&field](std::string_view key, Reader& v) -> svc::Result<bool> {
    auto vt = v.peek();
    if (!vt) return vt.error();
    // false tells for_each_pair to skip the value. Answering true without reading it would make
    // the nil be taken for the next key.
    if (*vt == Type::nil) return false;
    return field(key, v);
  });
}

// Stores a decoded value and reports it as consumed. On error the field keeps what it had and the
// error ends the map walk.
template <typename T>
svc::Result<bool> set(std::optional<T>& out, svc::Result<T> v) {
  if (!v) return v.error();
  out = std::move(*v);
  return true;
}

// Builds one filter from a map. A nil element inside a filter list is refused here, since only a
// map is accepted. If a key is repeated with non-nil values, the later one replaces the earlier.
svc::Result<FilterOptions> decode_filter(Reader& r) {
  auto t = r.peek();
  if (!t) return t.error();
  if (*t != Type::map) return svc::Error("expected a map, got " + std::string(mp::type_name(*t)));
  FilterOptions f;
  svc::Status st = walk_map(r, [&f](std::string_view key, Reader& v) -> svc::Result<bool> {
    if (key == "partner_client_uuid") return set(f.PartnerClientUUID, decode_string(v, key));
    if (key == "request_type") return set(f.RequestType, decode_string(v, key));
    if (key == "kessrin_active") return set(f.KessrinActive, decode_bool(v, key));
    if (key == "attack") return set(f.Attack, decode_bool(v, key));
    if (key == "jwt") return set(f.Jwt, decode_bool(v, key));
    if (key == "cred_stuff") return set(f.CredStuff, decode_bool(v, key));
    if (key == "acl_list") {
      auto l = decode_list<std::string>(v, key, decode_string);
      if (!l) return l.error();
      f.AclList = std::move(*l);
      return true;
    }
    if (key == "app_ids") {
      auto l = decode_list<int64_t>(v, key, decode_int64);
      if (!l) return l.error();
      f.AppIds = std::move(*l);
      return true;
    }
    return false;
  });
  if (!st) return st.error();
  return f;
}

// A request without a value matches no list, not even one that contains an empty string.
bool contains(const std::vector<std::string>& list, const std::optional<std::string>& v) {
  if (!v) return false;
  for (const std::string& s : list)
    if (s == *v) return true;
  return false;
}

bool contains(const std::vector<int64_t>& list, int64_t v) {
  for (int64_t x : list)
    if (x == v) return true;
  return false;
}

// An unset filter UUID passes every request; a set one needs the request to carry the same UUID,
// so a request without one fails.
bool partner_passes(const FilterOptions& f, const RequestMeta& m) {
  return !f.PartnerClientUUID || (m.PartnerClientUUID && *m.PartnerClientUUID == *f.PartnerClientUUID);
}

// The criteria of one filter are joined by AND, and unset ones are passed over. The session_api
// type is decided first by its own rule, so Attack, Jwt and CredStuff are not consulted for it.
bool element_passes(const FilterOptions& f, const RequestMeta& m) {
  if (f.RequestType && *f.RequestType == "session_api") return withSessionApi(f, m) && partner_passes(f, m);
  // Attack works both ways: false selects requests that are not attacks. For Jwt and CredStuff
  // below, false means the same as unset.
  if (f.Attack && *f.Attack != m.Attack) return false;
  if (f.Jwt.value_or(false) && !m.IsJwt) return false;
  if (f.CredStuff.value_or(false) && !m.IsCredStuff) return false;
  if (!f.AclList.empty() && !contains(f.AclList, m.AclList)) return false;
  if (!f.AppIds.empty() && !contains(f.AppIds, m.Applications)) return false;
  return partner_passes(f, m);
}

// The period and value of a throttle threshold.
svc::Result<double> threshold_number(Reader& r, bool period) {
  auto t = r.peek();
  if (!t) return t.error();
  if (*t == Type::float32 || *t == Type::float64) {
    auto f = r.read_float();
    if (!f) return f.error();
    // The period keeps its fraction and the value loses it, so 2.9 stays 2.9 as a period but
    // becomes 2 as a value.
    return period ? *f : std::trunc(*f);
  }
  if (*t == Type::uint) {
    auto u = r.read_uint();
    if (!u) return u.error();
    return static_cast<double>(*u);
  }
  // Other types leave the field at 0.
  if (svc::Status st = r.skip(); !st) return st.error();
  // The element has been skipped by now, so the caller's next read starts at the following list
  // element.
  return 0.0;
}

}  // namespace

// An enabled ApiSessionMode passes at once, whatever the filter's other fields say. Otherwise
// ApiAbuseMode must be present and not "disabled", the filter must have KessrinActive true, and
// its lists must match. An empty list does not restrict.
bool withSessionApi(const FilterOptions& f, const RequestMeta& m) {
  if (m.ApiSessionMode && *m.ApiSessionMode == "enabled") return true;
  if (!m.ApiAbuseMode || *m.ApiAbuseMode == "disabled") return false;
  if (!f.KessrinActive.value_or(false)) return false;
  if (!f.AclList.empty() && !contains(f.AclList, m.AclList)) return false;
  if (!f.AppIds.empty() && !contains(f.AppIds, m.Applications)) return false;
  return true;
}

// Filters in the list are joined by OR: one match is enough. The empty list is tested before meta,
// so it passes even a null meta, while a non-empty list refuses null.
bool FilterPass(const std::vector<FilterOptions>& list, const RequestMeta* meta) {
  if (list.empty()) return true;
  if (meta == nullptr) return false;
  for (const FilterOptions& f : list)
    if (element_passes(f, *meta)) return true;
  return false;
}

RequestFilter FilterFromFilterOptions(std::vector<FilterOptions> list) {
  // The returned function holds the list through a shared pointer, so the list lives as long as
  // any copy of the function and copying does not duplicate it.
  auto shared = std::make_shared<const std::vector<FilterOptions>>(std::move(list));
  return [shared](const RequestMeta& meta) { return FilterPass(*shared, &meta); };
}

// Both conditions must hold: the request is an attack and its AclList is one of the three names. A
// request with no AclList is therefore refused.
RequestFilter NewReqexpFilter() {
  FilterOptions f;
  f.Attack = true;
  f.AclList = {"none", "block", "grey"};
  return FilterFromFilterOptions({f});
}

// Accepts nil, one map or an array of maps. Nil and an empty array both give an empty list, which
// FilterPass treats as no restriction. A value with no bytes at all is an error, unlike nil.
svc::Result<std::vector<FilterOptions>> UnwrapFilterOptions(std::string_view value) {
  auto fail = [](const svc::Error& e) { return svc::Error::wrap("could not decode filter: %w", e); };
  Reader r(value);
  auto t = r.peek();
  if (!t) return fail(t.error());
  std::vector<FilterOptions> out;
  if (*t == Type::nil) return out;
  // Anything else that is not an array goes to decode_filter as a single filter, which refuses it
  // with a type error unless it is a map.
  if (*t != Type::array) {
    auto f = decode_filter(r);
    if (!f) return fail(f.error());
    out.push_back(std::move(*f));
    return out;
  }
  auto n = r.read_array();
  if (!n) return fail(n.error());
  // Each filter needs at least one byte, so an impossible count fails before any element is
  // decoded.
  if (*n > r.left()) return fail(svc::Error("msgpack: unexpected end of data"));
  for (uint32_t i = 0; i < *n; ++i) {
    auto f = decode_filter(r);
    if (!f) return fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

// Starts from the default capacity and overwrites what the map supplies. Errors from the outer and
// the nested map both leave through fail, so the prefix is added once.
svc::Result<QueueOptions> UnwrapQueueOptions(uint64_t defaultCapacity, std::string_view value) {
  auto fail = [](const svc::Error& e) { return svc::Error::wrap("could not decode queue options: %w", e); };
  QueueOptions o;
  o.Capacity = defaultCapacity;
  Reader r(value);
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t == Type::nil) return o;
  if (*t != Type::map) return fail(svc::Error("expected a map, got " + std::string(mp::type_name(*t))));
  svc::Status st = walk_map(r, [&o](std::string_view key, Reader& v) -> svc::Result<bool> {
    if (key == "capacity" || key == "inactive_ttl") {
      auto u = decode_uint(v, key);
      if (!u) return u.error();
      (key == "capacity" ? o.Capacity : o.InactiveTTL) = *u;
      return true;
    }
    if (key != "tube_options") return false;
    auto tt = v.peek();
    if (!tt) return tt.error();
    if (*tt != Type::map) return wrong_type(key, "a map", *tt);
    // Walks the nested map with the same rules for nil and unknown keys. It consumes the whole
    // value, which is why the outer callback then answers true.
    svc::Status inner = walk_map(v, [&o](std::string_view k, Reader& w) -> svc::Result<bool> {
      if (k == "ttr") {
        auto u = decode_uint(w, k);
        if (!u) return u.error();
        o.Tube.TTR = *u;
        return true;
      }
      if (k == "mode") {
        auto s = decode_string(w, k);
        if (!s) return s.error();
        o.Tube.Mode = std::move(*s);
        return true;
      }
      return false;
    });
    if (!inner) return inner.error();
    return true;
  });
  if (!st) return fail(st.error());
  // An explicit capacity of 0 means the default. This runs before the limit check so that the
  // substituted default is checked as well.
  if (o.Capacity == 0) o.Capacity = defaultCapacity;
  if (o.Capacity > kMaxQueueCapacity) {
    return fail(svc::Error("capacity " + std::to_string(o.Capacity) + " is above the limit of " +
                           std::to_string(kMaxQueueCapacity)));
  }
  return o;
}

// Unlike the other option decoders here, this one refuses nil and returns its errors without a
// prefix.
svc::Result<ThrottleOptions> UnwrapThrottleOptions(std::string_view value) {
  Reader r(value);
  auto t = r.peek();
  if (!t) return t.error();
  if (*t != Type::map) return svc::Error("argument is not a map: " + std::string(mp::type_name(*t)));
  ThrottleOptions o;
  // Kept as a double for the final check, because the option field is a float: 0.99999999 would
  // round to 1.0f there and slip past the one-second minimum.
  double period = 0;
  svc::Status st = walk_map(r, [&](std::string_view key, Reader& v) -> svc::Result<bool> {
    if (key == "percents") {
      // Takes the value as raw bytes so that its encoding can be tested. The reader moves past it
      // either way, so the callback answers true even when Percents is left unset.
      auto raw = v.next_raw();
      if (!raw) return raw.error();
      if (mp::is_unsigned_form(*raw)) {
        Reader u(*raw);
        // Dereferenced without a check: next_raw has delivered a complete element and its form is
        // unsigned, so this read cannot fail.
        o.Percents = *u.read_uint();
      }
      return true;
    }
    if (key != "threshold") return false;
    auto lt = v.peek();
    if (!lt) return lt.error();
    if (*lt != Type::array) return false;  // not a list: left at 0
    auto n = v.read_array();
    if (!n) return n.error();
    // Longer lists are accepted. The first two elements count, and the loop below passes over the
    // rest so that the reader ends at the next key: for [1, 100, 7] it skips the 7.
    if (*n < 2) return svc::Error("threshold must be a list of a period and a value, got " +
                                  std::to_string(*n) + " elements");
    auto p = threshold_number(v, true);
    if (!p) return p.error();
    auto val = threshold_number(v, false);
    if (!val) return val.error();
    for (uint32_t i = 2; i < *n; ++i) {
      if (svc::Status s = v.skip(); !s) return s.error();
    }
    period = *p;
    o.ThresholdPeriodInSeconds = static_cast<float>(*p);
    // Converting a double of 2^64 or more to uint64_t is undefined, so such values are clamped
    // first. UINT64_MAX itself rounds up to 2^64 as a double and comes back as UINT64_MAX.
    // Negative numbers and NaN fail both comparisons and give 0.
    o.ThresholdValue = *val >= 1.8446744073709552e19 ? UINT64_MAX
                       : *val > 0                    ? static_cast<uint64_t>(*val)
                                                     : 0;
    return true;
  });
  if (!st) return st.error();
  // Written as a negation so that a NaN period is refused too. [0.5, 10] fails here, but [0.5,
  // 0.9] passes because its value was truncated to 0, and a zero threshold skips the check.
  if (o.ThresholdValue != 0 && !(period >= 1)) {
    return svc::Error("threshold period " + std::to_string(period) +
                      " s is under one second: the rate limit would never let a request through");
  }
  return o;
}

// Nil returns the options with their initial values, and a map changes just the keys it names.
// Type errors carry the key and the common prefix.
svc::Result<RequestsSelectOptions> UnwrapRequestsSelectOptions(std::string_view value) {
  auto fail = [](const svc::Error& e) { return svc::Error::wrap("could not decode requests select options: %w", e); };
  RequestsSelectOptions o;
  Reader r(value);
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t == Type::nil) return o;
  if (*t != Type::map) return fail(svc::Error("expected a map, got " + std::string(mp::type_name(*t))));
  svc::Status st = walk_map(r, [&o](std::string_view key, Reader& v) -> svc::Result<bool> {
    if (key == "iterator") {
      auto s = decode_string(v, key);
      if (!s) return s.error();
      o.Iterator = std::move(*s);
      return true;
    }
    if (key == "limit") {
      // decode_uint refuses a negative limit, so -1 cannot turn into a huge count.
      auto u = decode_uint(v, key);
      if (!u) return u.error();
      o.Limit = *u;
      return true;
    }
    return false;
  });
  if (!st) return fail(st.error());
  return o;
}

}  // namespace jorvane::jstore::model
