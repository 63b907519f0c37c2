// Reading a request's meta from the head of its request stream (request.h).
#include <array>

#include "msgpack_read.h"
#include "request.h"
#include "svc_textfmt.h"

namespace jorvane::jstore::model {

namespace {

// Walks the request stream once, front to back, with a single reader: it skips the elements
// between two wanted ones, so the reads must stay in index order. Magic, version and array length
// are checked first, because all later positions depend on them. read_tags collects the raw tag
// values into an array indexed by Tag, and apply_tags converts them after the attack masks are
// read. The collected values are views, not copies, so the raw bytes must stay alive through the
// parse. A bad head element ends the parse with an error, while a known tag of an unexpected type
// leaves its field at the default.
constexpr std::string_view kInvalid = "serializedrequest: invalid request: ";

// Elements of the stream, by index.
enum Element : uint32_t {
  kMagic = 0,
  kVersion = 1,
  kRemoteAddr = 5,
  kStartTime = 9,
  kResponseStatus = 11,
  kGlobalAttackMask = 15,
  kTags = 27,
  kLocalAttackMask = 31,
};

// Field counts above these carry the local attack mask, and then the local
// experimental mask.
constexpr uint32_t kCountWithLocalAttack = 31;
constexpr uint32_t kCountWithLocalExperimental = 32;

// The tags the store reads; a later duplicate key replaces an earlier one,
// as decoding into a map would.
enum Tag : size_t {
  kTagApplications,
  kTagJwt,
  kTagHasCredentials,
  kTagAclList,
  kTagPartnerClientUUID,
  kTagApiSessionMode,
  kTagApiAbuseMode,
  kTagBruteCounter,
  kTagDirBustCounter,
  kTagBolaCounter,
  // Stays last: its value is the number of tags and sizes the arrays indexed by Tag.
  kTagCount,
};

// Same order as enum Tag, because read_tags uses the position of the matching name as the index of
// the value. A new tag goes into both at the same place.
constexpr std::array<std::string_view, kTagCount> kTagNames = {
    "applications",   "jwt",           "has_credentials", "acl_list",        "partner_client_uuid",
    "api_session_mode", "api_abuse_mode", "brute_counter", "dirbust_counter", "bola_counter",
};

std::string decimal(uint64_t v) { return std::to_string(v); }

// A signed decimal that fits 32 bits, with an optional sign.
std::optional<int32_t> parse_int32(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // The index moves past either sign; an empty text or a lone sign then has no digits left and
  // gives none.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    // Lets one more than INT32_MAX through, so that "-2147483648" still parses, and stops before v
    // can overflow however many digits follow. The same number without a minus fails the range
    // test below.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Callers pass the distance between two indices less the elements already read: from version to
// address that is 5 - 0 - 1 - 1 = 3, skipping elements 2, 3 and 4.
svc::Status skip_n(mp::Reader& r, int n) {
  for (int i = 0; i < n; ++i) {
    svc::Status st = r.skip();
    if (!st) return st;
  }
  return svc::Status::success();
}

// Reads the tags map: the last raw value of every tag the store knows.
svc::Status read_tags(mp::Reader& r, std::array<std::string_view, kTagCount>& tags) {
  auto type = r.peek();
  if (!type) return type.error();
  // peek leaves the value in place, so the nil still has to be skipped to bring the reader to
  // element 28.
  if (*type == mp::Type::nil) return r.skip();
  if (*type != mp::Type::map) {
    return svc::Error("serializedrequest: tags: invalid type, expected map[string]interface {}, got " +
                      std::string(mp::type_name(*type)));
  }
  return mp::for_each_pair(r, [&tags](std::string_view key, mp::Reader& v) -> svc::Result<bool> {
    // Keys of other types print as numbers, lists and the like: never a
    // tag name, so for_each_pair passes over them.
    for (size_t t = 0; t < kTagCount; ++t) {
      if (key != kTagNames[t]) continue;
      auto value = v.next_raw();
      if (!value) return value.error();
      // Kept raw, so that a tag of the wrong type does not fail the parse here.
      tags[t] = *value;
      return true;
    }
    return false;
  });
}

// A raw tag value as a boolean, when it is one.
std::optional<bool> bool_tag(std::string_view raw) {
  // MessagePack encodes a boolean in a single byte. A missing tag is an empty view and fails this
  // test too, so the field keeps its default.
  if (raw.size() != 1) return std::nullopt;
  uint8_t c = static_cast<uint8_t>(raw[0]);
  if (c == 0xc2) return false;
  if (c == 0xc3) return true;
  return std::nullopt;
}

void apply_tags(const std::array<std::string_view, kTagCount>& tags, RequestMeta& meta) {
  // A signed, text or missing value is no unsigned form and leaves Applications at -1.
  if (std::string_view raw = tags[kTagApplications]; mp::is_unsigned_form(raw)) {
    mp::Reader r(raw);
    if (auto v = r.read_uint()) meta.Applications = static_cast<int64_t>(*v);
  }
  if (auto b = bool_tag(tags[kTagJwt])) meta.IsJwt = *b;
  if (auto b = bool_tag(tags[kTagHasCredentials])) meta.IsCredStuff = *b;
  struct Optional {
    Tag tag;
    std::optional<std::string> RequestMeta::*field;
  };
  static constexpr Optional kOptional[] = {
      {kTagAclList, &RequestMeta::AclList},
      {kTagPartnerClientUUID, &RequestMeta::PartnerClientUUID},
      {kTagApiSessionMode, &RequestMeta::ApiSessionMode},
      {kTagApiAbuseMode, &RequestMeta::ApiAbuseMode},
  };
  for (const Optional& o : kOptional) {
    // An empty view means the key never came. An empty string in the stream still has its header
    // byte, so it gets through and sets the field to an empty text.
    if (!tags[o.tag].empty()) {
      if (auto s = strTag(tags[o.tag])) meta.*o.field = std::move(*s);
    }
  }
  struct Counter {
    Tag tag;
    std::string RequestMeta::*field;
  };
  static constexpr Counter kCounters[] = {
      {kTagBruteCounter, &RequestMeta::BruteCounter},
      {kTagDirBustCounter, &RequestMeta::DirBustCounter},
      {kTagBolaCounter, &RequestMeta::BolaCounter},
  };
  // These fields have no absent state: a missing or non-text tag keeps the default, "dirbust" for
  // DirBustCounter, while an empty text replaces it.
  for (const Counter& c : kCounters) {
    if (!tags[c.tag].empty()) {
      if (auto s = strTag(tags[c.tag])) meta.*c.field = std::move(*s);
    }
  }
}

}  // namespace

uint32_t fieldsCountByVersion(uint64_t version) {
  static constexpr uint32_t kCounts[] = {29, 31, 33, 33, 35, 37, 37, 38, 39};  // versions 9..17
  // Must come before the lookup: a version below 9 would wrap in the subtraction and one above 17
  // would run past the table. Version 12 gives kCounts[3], which is 33.
  if (version < 9 || version > 17) return 0;
  return kCounts[version - 9];
}

std::optional<std::string> strTag(std::string_view encoded_value) {
  if (encoded_value.empty()) return std::nullopt;
  mp::Type t = mp::kind_of(encoded_value[0]);
  if (t != mp::Type::str && t != mp::Type::bin) return std::nullopt;
  mp::Reader r(encoded_value);
  auto s = r.read_str();
  if (!s) return std::nullopt;
  return std::string(*s);
}

svc::Result<RequestMeta> ParseRequestMeta(const Request& request) {
  svc::Result<RequestMeta> meta = ParseRequestMeta(request.ID, request.RawRequest);
  // The record's own Size replaces the byte count set by the other overload; a failed parse has no
  // meta to write to.
  if (meta) meta->RequestSize = static_cast<uint64_t>(request.Size);
  return meta;
}

svc::Result<RequestMeta> ParseRequestMeta(uint64_t id, std::string_view raw) {
  if (raw.empty()) return svc::Error("empty request");
  mp::Reader r(raw);

  auto fields = r.read_array();
  if (!fields) return fields.error();
  if (*fields < 2) {
    return svc::Error(std::string(kInvalid) + "invalid fields number: can't get basic information");
  }
  auto magic = r.read_uint();
  if (!magic) return magic.error();
  if (*magic != kRequestMagic) {
    return svc::Error(std::string(kInvalid) + "invalid magic: " + svc::HexPrefixed(*magic));
  }
  auto version = r.read_uint();
  if (!version) return version.error();
  uint32_t expected = fieldsCountByVersion(*version);
  if (expected == 0) {
    return svc::Error(std::string(kInvalid) + "unsupported request version: " + decimal(*version));
  }
  // The fixed indices below rely on this exact match. Even the shortest array, 29 elements,
  // reaches the tags at index 27.
  if (*fields != expected) {
    return svc::Error(std::string(kInvalid) + "request version " + decimal(*version) +
                      ", invalid fields number, expecting " + decimal(expected) + ", got " +
                      decimal(*fields));
  }

  RequestMeta meta;
  meta.RequestID = id;
  meta.RequestSize = raw.size();

  if (svc::Status st = skip_n(r, kRemoteAddr - kVersion - 1); !st) return st.error();
  auto addr = r.read_str();
  if (!addr) return addr.error();
  if (addr->size() != 4 && addr->size() != 16) {
    return svc::Error("serializedrequest: remote addr: invalid ip value: " + svc::ByteList(*addr));
  }
  meta.RemoteAddr.assign(addr->data(), addr->size());

  if (svc::Status st = skip_n(r, kStartTime - kRemoteAddr - 1); !st) return st.error();
  auto start = r.read_uint();
  if (!start) return start.error();
  meta.StartTime = *start;

  if (svc::Status st = skip_n(r, kResponseStatus - kStartTime - 1); !st) return st.error();
  auto status = r.read_str();
  if (!status) return status.error();
  if (!status->empty()) {
    std::optional<int32_t> code = parse_int32(*status);
    if (!code) return svc::Error("serializedrequest: response status: invalid: " + svc::Quote(*status));
    meta.ResponseStatus = *code;
  }

  if (svc::Status st = skip_n(r, kGlobalAttackMask - kResponseStatus - 1); !st) return st.error();
  auto global_attack = r.read_uint();
  if (!global_attack) return global_attack.error();
  auto global_experimental = r.read_uint();
  if (!global_experimental) return global_experimental.error();

  // Two masks were read from index 15 on, hence the 2: 27 - 15 - 2 = 10 skips elements 17 to 26.
  if (svc::Status st = skip_n(r, kTags - kGlobalAttackMask - 2); !st) return st.error();
  std::array<std::string_view, kTagCount> tags{};
  if (svc::Status st = read_tags(r, tags); !st) return st.error();

  uint64_t local_attack = 0;
  uint64_t local_experimental = 0;
  // The constants are compared with a length, not an index. Version 10 has 31 elements, the last
  // at index 30, and reads neither local mask; version 11 has 33 and reads both.
  if (expected > kCountWithLocalAttack) {
    if (svc::Status st = skip_n(r, kLocalAttackMask - kTags - 1); !st) return st.error();
    auto la = r.read_uint();
    if (!la) return la.error();
    local_attack = *la;
    if (expected > kCountWithLocalExperimental) {
      auto le = r.read_uint();
      if (!le) return le.error();
      local_experimental = *le;
    }
  }
  meta.Attack = (*global_attack | *global_experimental | local_attack | local_experimental) != 0;
  apply_tags(tags, meta);
  return meta;
}

}  // namespace jorvane::jstore::model
