// A blocked-request statistics record: the hits of one bucket (a minute of
// one tenant and one access-list or session block kind) as the web-server
// module sends them, and as the store keeps, merges and hands them out.
//
//   field        key               type
//   ID           "id"              string; empty: the store computes it
//   AppID        "application_id"  signed 64-bit
//   TimeStamp    "timestamp"       unsigned 64-bit (bucket time, seconds)
//   HitCount     "hit_count"       unsigned 64-bit
//   ClientUUID   "client_uuid"     optional string
//   Country      "country"         optional string
//   Domain       "domain"          optional string
//   AttackType   "attack_type"     optional string
//   DataCenter   "datacenter"      optional string
//   ProxyType    "proxy_type"      optional string
//   BlockRuleID  "block_rule_id"   optional string
//   EnqueuedAt   "enqueued_at"     time; replies only, never read from a merge
//
// Key text: "timestamp=T", then "client_uuid=..." and "block_rule_id=..."
// when present, "application_id=A", then when present "attack_type=",
// "domain=", "country=", "datacenter=", "proxy_type=" each with its text,
// with no separators.  Hits and id are not part of it.  The record's id is
// the SHA-256 of the key text in lower-case hexadecimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "svc_error.h"
#include "svc_msgpack.h"

namespace jorvane::jstore::model {

struct Stat {
  std::string ID;
  int64_t AppID = 0;
  uint64_t TimeStamp = 0;
  uint64_t HitCount = 0;
  std::optional<std::string> ClientUUID;
  std::optional<std::string> Country;
  std::optional<std::string> Domain;
  std::optional<std::string> AttackType;
  std::optional<std::string> DataCenter;
  std::optional<std::string> ProxyType;
  std::optional<std::string> BlockRuleID;
  // Unset until the record is first read: the zero time (year 1, earlier
  // than any real time), written as [-62135596800, 0].
  std::optional<std::chrono::system_clock::time_point> EnqueuedAt;
  static constexpr int64_t kZeroTimeSeconds = -62135596800LL;

  // (TimeStamp and BlockRuleID), or AppID, or any of AttackType, Domain,
  // Country, DataCenter, ProxyType.
  bool Valid() const;
  std::string Key() const;
  std::string BlockID() const;
  // The record with its field values, as the refusal of an invalid one
  // prints it: {id: application_id:0 timestamp:5 hit_count:1 ...}.
  std::string Describe() const;
};

// One record map of a merge argument: the keys above (except
// "enqueued_at"), nil for any of them leaving the field unset, other keys
// ignored.  A value of the wrong kind (a text where a number belongs, a
// negative timestamp or hit count) is an error naming the key.
svc::Result<Stat> DecodeStat(const svc::mp::Value& value);

// The record form of the merge and read replies: a map of the twelve keys
// in the table's order, absent strings as nil, "enqueued_at" as
// [seconds, nanoseconds] since the epoch.
void EncodeStat(svc::mp::Writer& w, const Stat& s);

}  // namespace jorvane::jstore::model
