// Blocked-request statistics records (see stat.h).
#include "model/stat.h"

#include <openssl/sha.h>

#include "svc_textfmt.h"

namespace jorvane::jstore::model {

namespace mp = svc::mp;
using svc::Error;

namespace {

// Builds, prints and converts the statistics record. DecodeStat fills one from a MessagePack map
// and EncodeStat writes the reply form, both going through one table of optional text fields. Key
// gives the text that BlockID hashes, so records that differ only in hits or stored id get the
// same computed id. add_part leaves an absent field out of that text, name included, so absent and
// empty give different keys.
void add_part(std::string& out, std::string_view name, const std::optional<std::string>& v) {
  if (!v) return;
  out += name;
  out += *v;
}

std::string optional_text(const std::optional<std::string>& v) { return v ? *v : "<nil>"; }

Error wrong_kind(std::string_view key, std::string_view wanted, mp::Kind got) {
  return Error("'" + std::string(key) + "' expected " + std::string(wanted) + ", got " +
               std::string(mp::type_name(got)));
}

// The optional text fields by key, in the order of the reply form.
struct OptionalText {
  std::string_view key;
  std::optional<std::string> Stat::*field;
};
// EncodeStat writes all of these, so a field added here changes its map count too: four fixed
// keys, these seven and "enqueued_at" make 12.
constexpr OptionalText kOptionalTexts[] = {
    {"client_uuid", &Stat::ClientUUID}, {"country", &Stat::Country},       {"domain", &Stat::Domain},
    {"attack_type", &Stat::AttackType}, {"datacenter", &Stat::DataCenter}, {"proxy_type", &Stat::ProxyType},
    {"block_rule_id", &Stat::BlockRuleID},
};

}  // namespace

bool Stat::Valid() const {
  // An optional field counts once it is present, even when empty. ClientUUID and the hits alone do
  // not make a record valid.
  if (TimeStamp != 0 && BlockRuleID) return true;
  return AppID != 0 || AttackType || Domain || Country || DataCenter || ProxyType;
}

std::string Stat::Key() const {
  // Order and spelling go into the hash, so changing either changes the ids. Timestamp 60 and
  // application 7 alone give "timestamp=60application_id=7".
  std::string out = "timestamp=" + std::to_string(TimeStamp);
  add_part(out, "client_uuid=", ClientUUID);
  add_part(out, "block_rule_id=", BlockRuleID);
  out += "application_id=" + std::to_string(AppID);
  add_part(out, "attack_type=", AttackType);
  add_part(out, "domain=", Domain);
  add_part(out, "country=", Country);
  add_part(out, "datacenter=", DataCenter);
  add_part(out, "proxy_type=", ProxyType);
  return out;
}

std::string Stat::BlockID() const {
  std::string key = Key();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return svc::HexBytes(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string Stat::Describe() const {
  return "{id:" + ID + " application_id:" + std::to_string(AppID) + " timestamp:" + std::to_string(TimeStamp) +
         " hit_count:" + std::to_string(HitCount) + " client_uuid:" + optional_text(ClientUUID) +
         " country:" + optional_text(Country) + " domain:" + optional_text(Domain) +
         " attack_type:" + optional_text(AttackType) + " datacenter:" + optional_text(DataCenter) +
         " proxy_type:" + optional_text(ProxyType) + " block_rule_id:" + optional_text(BlockRuleID) + "}";
}

svc::Result<Stat> DecodeStat(const mp::Value& value) {
  if (value.kind() != mp::Kind::map) return Error("expected a map, got " + std::string(mp::type_name(value.kind())));
  Stat s;
  mp::Elements it(value);
  mp::Value key, v;
  // Keys and values come as alternating elements, so each round takes two.
  while (it.next(&key) && it.next(&v)) {
    std::optional<std::string_view> name = key.as_str();
    // Skipping nil before the kind checks keeps it from being refused as a wrong kind; the field
    // keeps its default or what an earlier duplicate key gave it.
    if (!name || v.kind() == mp::Kind::nil) continue;
    if (*name == "id") {
      std::optional<std::string_view> t = v.as_str_or_bin();
      if (!t) return wrong_kind(*name, "a string", v.kind());
      s.ID = std::string(*t);
    } else if (*name == "application_id") {
      std::optional<int64_t> n = v.as_int();
      if (!n) return wrong_kind(*name, "an integer", v.kind());
      s.AppID = *n;
    } else if (*name == "timestamp" || *name == "hit_count") {
      std::optional<uint64_t> n = v.as_uint();
      if (!n) return wrong_kind(*name, "an unsigned integer", v.kind());
      (*name == "timestamp" ? s.TimeStamp : s.HitCount) = *n;
    } else {
      for (const OptionalText& o : kOptionalTexts) {
        if (*name != o.key) continue;
        std::optional<std::string_view> t = v.as_str_or_bin();
        if (!t) return wrong_kind(*name, "a string", v.kind());
        s.*o.field = std::string(*t);
      }
    }
  }
  return s;
}

void EncodeStat(mp::Writer& w, const Stat& s) {
  using namespace std::chrono;
  int64_t secs = Stat::kZeroTimeSeconds, nanos = 0;
  if (s.EnqueuedAt) {
    auto since = s.EnqueuedAt->time_since_epoch();
    // Rounding down rather than towards zero keeps the nanoseconds non-negative before the epoch:
    // half a second before it becomes second -1 and 500000000 nanoseconds.
    auto whole = floor<seconds>(since);
    secs = whole.count();
    nanos = duration_cast<nanoseconds>(since - whole).count();
  }
  w.map(12);
  w.str("id").str(s.ID);
  w.str("application_id").integer(s.AppID);
  w.str("timestamp").uint(s.TimeStamp);
  w.str("hit_count").uint(s.HitCount);
  for (const OptionalText& o : kOptionalTexts) {
    w.str(o.key);
    if (const std::optional<std::string>& v = s.*o.field) w.str(*v);
    else w.nil();
  }
  w.str("enqueued_at").array(2).integer(secs).integer(nanos);
}

}  // namespace jorvane::jstore::model
