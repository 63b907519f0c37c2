// Blocked-request statistics over the store protocol: merge, read and ack
// with the services' store client, the refusals that keep the connection
// and the errors that close it, the web-server module's merge frames byte
// for byte, and the same road driven by tarantool's net.box against the
// real binary.
#include <gtest/gtest.h>

#include <map>

#include "in_process_store.h"
#include "jstore_test_harness.h"
#include "mp_encode.h"
#include "raw_client.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jstore {
namespace {

namespace mp = svc::mp;
using testing::InProcessStore;
using testing::Mp;

// A limit of 3 lets four records overflow a batch. The first cleanup pass comes after a minute, so
// it does not return read records to waiting in the middle of a short test.
void small_batches(Config& c) {
  c.blocked_stat_storage.max_size = 3;
  c.blocked_stat_storage.ack_period = std::chrono::seconds(300);
  c.blocked_stat_storage.cleanup_period = std::chrono::seconds(60);
}

// Encodes one record without an id, which leaves the store to derive it from the other fields; two
// calls with the same client, application and timestamp should therefore merge.
std::string record(const std::string& client, int64_t app, uint64_t ts, uint64_t hits) {
  std::string r;
  mp::Writer(r).map(4).str("client_uuid").str(client).str("application_id").integer(app).str("timestamp").uint(ts)
      .str("hit_count").uint(hits);
  return r;
}

// Builds the call's argument tuple [[record, ...]]: the outer array of one is the argument list,
// the inner one the batch. The records are already encoded, so they are appended raw.
std::string batch(std::initializer_list<std::string> records) {
  std::string t;
  mp::Writer w(t);
  w.array(1).array(static_cast<uint32_t>(records.size()));
  for (const std::string& r : records) w.raw(r);
  return t;
}

// Records of a read reply [[record, ...]] by client uuid: (id, hits).
std::map<std::string, std::pair<std::string, uint64_t>> read_records(const mp::Value& data) {
  std::map<std::string, std::pair<std::string, uint64_t>> out;
  mp::Elements outer(data);
  mp::Value list;
  // A reply of another shape gives an empty map, so the caller's size check fails instead of this
  // helper.
  if (!outer.next(&list) || list.kind() != mp::Kind::array) return out;
  mp::Elements it(list);
  mp::Value rec;
  while (it.next(&rec)) {
    mp::Elements kv(rec);
    mp::Value k, v;
    std::string id, client;
    uint64_t hits = 0;
    // Keys may come in any order, and unknown ones are passed over with their values. Both calls
    // to next must succeed, so a key without a value ends the loop.
    while (kv.next(&k) && kv.next(&v)) {
      std::string_view key = k.as_str().value_or("");
      if (key == "id") id = std::string(v.as_str().value_or(""));
      // A client that is not a string shows up as "<nil>", which tells it apart from an empty one.
      if (key == "client_uuid") client = std::string(v.as_str().value_or("<nil>"));
      if (key == "hit_count") hits = v.as_uint().value_or(0);
    }
    out[client] = {id, hits};
  }
  return out;
}

// Turns the records just read into the argument tuple of an ack, [[id, ...]]. The map is sorted by
// client, so repeated calls give the same bytes, which the comparison in MergeReadAck depends on.
std::string id_array(const std::map<std::string, std::pair<std::string, uint64_t>>& records) {
  std::string t;
  mp::Writer w(t);
  w.array(1).array(static_cast<uint32_t>(records.size()));
  for (const auto& [client, r] : records) w.str(r.first);
  return t;
}

// Follows two records through the whole cycle: a is merged with 2 and then 5 hits, b once with 1,
// so the read must give 7 and 1. After the ack nothing may be left to read or to acknowledge.
TEST(BlockedStatRoad, MergeReadAck) {
  InProcessStore store(small_batches);
  auto c = store.client();
  ASSERT_TRUE(c->call("jorvane.blocked_stat.merge", batch({record("a", 1, 60, 2), record("b", 1, 60, 1)})).ok());
  auto merged = c->call("jorvane.blocked_stat.merge", batch({record("a", 1, 60, 5)}));
  ASSERT_TRUE(merged.ok());
  // The merge answers with the hits it was sent, 5, and not with the sum of 7 now waiting.
  EXPECT_NE(mp::to_text(merged->data()).find("hit_count:5"), std::string::npos) << mp::to_text(merged->data());

  // Limit 0 asks for the storage's maximum, so both records come back.
  auto read = c->call("jorvane.blocked_stat.read", std::string(Mp().arr(1).u(0)));
  ASSERT_TRUE(read.ok());
  auto records = read_records(read->data());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["a"].second, 7u);
  EXPECT_EQ(records["b"].second, 1u);
  auto ack = c->call("jorvane.blocked_stat.ack", id_array(records));
  ASSERT_TRUE(ack.ok());
  // The first byte of the request is the header of the one-element argument list. Without it the
  // rest is the bare id array, which the reply must equal byte for byte.
  EXPECT_EQ(ack->data().bytes(), std::string_view(id_array(records)).substr(1));  // the ids as given
  auto empty = c->call("jorvane.blocked_stat.read", std::string(Mp().arr(1).u(10)));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(mp::to_text(empty->data()), "[]");
  EXPECT_EQ(store.service().stat_storage().unacked(), 0u);
}

// Separates two kinds of failure: a refused batch gets an error reply and the connection goes on,
// while a malformed call ends the connection.
TEST(BlockedStatRoad, RefusalsKeepTheConnectionErrorsCloseIt) {
  InProcessStore store(small_batches);
  auto c = store.client();
  // The first batch is one record too long. The second pairs a valid record with one whose
  // application_id is 0, and the valid one must not be stored either.
  struct Refused {
    std::string tuple, text;
  } refused[] = {
      {batch({record("a", 1, 60, 1), record("b", 1, 60, 1), record("c", 1, 60, 1), record("d", 1, 60, 1)}),
       "stats bulk is too long 4, only 3 can be processed"},
      {batch({record("a", 1, 60, 1), record("b", 0, 60, 1)}), "invalid blocked stat: {id: application_id:0"},
  };
  for (const Refused& r : refused) {
    auto reply = c->call("jorvane.blocked_stat.merge", r.tuple);
    ASSERT_FALSE(reply.ok()) << r.text;
    EXPECT_NE(reply.error().text().find(r.text), std::string::npos) << reply.error().text();
    EXPECT_FALSE(reply.error().is(svc::kStoreConnectionClosed)) << r.text;
    // The ping goes over the same client, which shows that the connection still answers after the
    // refusal.
    EXPECT_TRUE(c->ping().ok()) << r.text;
  }
  // Zero waiting records proves that neither batch was merged in part.
  EXPECT_EQ(store.service().stat_storage().waiting(), 0u);

  // The client sees only that the connection was closed, so the precise reason is looked for in
  // the store's log.
  struct Closing {
    std::string name, tuple, logged;
  } closing[] = {
      {"jorvane.blocked_stat.merge", Mp().arr(1).s("x"), "jorvane.blocked_stat.merge first arg has wrong type string"},
      {"jorvane.blocked_stat.merge", Mp().arr(0), "jorvane.blocked_stat.merge requires at least one argument"},
      {"jorvane.blocked_stat.merge", Mp().arr(1).arr(1).map(1).s("hit_count").s("1"),
       "could not decode blocked stat: 'hit_count' expected an unsigned integer, got string"},
      {"jorvane.blocked_stat.read", Mp().arr(1).s("1"), "jorvane.blocked_stat.read limit arg has wrong type string"},
      {"jorvane.blocked_stat.ack", Mp().arr(1).arr(1).u(1), "jorvane.blocked_stat.ack id has wrong type uint64"},
      {"jorvane.blocked_stat.ack", Mp().arr(1).u(1), "jorvane.blocked_stat.ack first arg has wrong type uint64"},
  };
  for (const Closing& k : closing) {
    // Each case needs a client of its own, because the call before it ended its connection.
    auto cc = store.client();
    auto r = cc->call(k.name, k.tuple);
    ASSERT_FALSE(r.ok()) << k.logged;
    EXPECT_TRUE(r.error().is(svc::kStoreConnectionClosed)) << k.logged;
    EXPECT_TRUE(store.logged(k.logged)) << k.logged;
  }
}

// The module's frame of a merge: its 35-byte call template, then the tuple
// [[record, ...]] with the record maps as they are.
std::string module_frame(const std::vector<std::string>& records) {
  const std::string name = "jorvane.blocked_stat.merge";
  // The length 7 is given explicitly because the bytes contain zeros, which would cut a plain C
  // string short. 0xba is the MessagePack header of a 26-byte string, the length of `name`, so the
  // two must change together. The total is 7 + 1 + 26 + 1 = 35 bytes.
  std::string tmpl = std::string("\x82\x00\x06\x01\x00\x82\x22", 7) + "\xba" + name + "\x21";
  Mp tuple;
  tuple.byte(0x91).arr(static_cast<uint32_t>(records.size()));
  std::string t = tuple;
  for (const std::string& r : records) t += r;
  // The length prefix counts the template and the tuple but not itself.
  std::string frame = Mp().u(t.size() + tmpl.size());
  return frame + tmpl + t;
}

// One record of the module per statistics-group kind 0 to 6.
std::string module_record(int kind, uint32_t hits) {
  Mp m;
  // The map header is written before its entries, so each figure must equal the number of pairs
  // that follow: four common ones, plus three for kind 0, none for kind 1 and one for each other
  // kind. A wrong figure would make the decoder misread the rest of the frame.
  static const uint32_t kEntries[] = {7, 4, 5, 5, 5, 5, 5};
  // The application id is -1 here and must be accepted, unlike the 0 refused in the test above.
  // The client name carries the kind, so the results can be looked up by it.
  m.map(kEntries[kind]).s("client_uuid").s("c-" + std::to_string(kind)).s("application_id").i8(-1);
  m.s("timestamp").u(1700000040).s("hit_count").u(hits);
  switch (kind) {
    case 0: m.s("block_rule_id").s("r1").s("attack_type").s("sqli").s("domain").nil(); break;
    case 2: m.s("attack_type").s("xss"); break;
    case 3: m.s("domain").s("d.example"); break;
    case 4: m.s("country").s("NL"); break;
    case 5: m.s("datacenter").s("dc1"); break;
    case 6: m.s("proxy_type").s("tor"); break;
    default: break;
  }
  return m;
}

// Sends the raw frames over a socket, then checks the sums through the ordinary client. The
// default configuration is used because seven records would not fit the limit of 3 set by
// small_batches.
TEST(BlockedStatRoad, ModuleFramesEndToEnd) {
  InProcessStore store;
  std::vector<std::string> first, second;
  for (int kind = 0; kind <= 6; ++kind) {
    first.push_back(module_record(kind, 2));
    second.push_back(module_record(kind, static_cast<uint32_t>(kind + 1)));
  }
  {
    testing::Client raw(store.port());
    // Both frames leave in one send, so the store has to split them by their length prefixes and
    // answer each.
    raw.send(module_frame(first) + module_frame(second));  // pipelined, sync 0 both
    for (int i = 0; i < 2; ++i) {
      auto r = raw.reply();
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->code, 0u);
      // Each reply lists seven records: the first merge admits them as new, the second updates
      // them.
      EXPECT_EQ(r->data.count().value_or(0), 7u);
    }
  }
  // A record that does not decode closes that connection only, merging nothing.
  {
    testing::Client bad(store.port());
    std::string broken = Mp().map(2).s("application_id").i8(1).s("timestamp").s("soon");
    // The valid record has kind 4 and 50 hits. If it were merged despite its broken neighbour, c-4
    // would read 57 instead of 7 below.
    bad.send(module_frame({module_record(4, 50), broken}));
    EXPECT_FALSE(bad.reply().ok());
    EXPECT_TRUE(bad.closed_by_peer());
  }
  auto c = store.client();
  auto read = c->call("jorvane.blocked_stat.read", std::string(Mp().arr(1).u(100)));
  ASSERT_TRUE(read.ok());
  auto records = read_records(read->data());
  ASSERT_EQ(records.size(), 7u) << mp::to_text(read->data());
  // The first frame gave 2 hits and the second kind + 1, so kind 0 must show 3 and kind 6 must
  // show 9.
  for (int kind = 0; kind <= 6; ++kind) EXPECT_EQ(records["c-" + std::to_string(kind)].second, 2u + kind + 1) << kind;
  ASSERT_TRUE(c->call("jorvane.blocked_stat.ack", id_array(records)).ok());
  EXPECT_EQ(store.service().stat_storage().unacked(), 0u);
  EXPECT_EQ(store.service().stat_storage().waiting(), 0u);
}

// Repeats the cycle with an independent client and a separately started store, so an encoding
// mistake shared by the C++ client and the in-process store would show here.
TEST(BlockedStatRoad, NetBox) {
  using namespace jorvane::jstore::testing;
  TempDir dir;
  // Port 0 lets the system pick a free port; the script takes the actual one as its first
  // argument. maxSize 3 makes the four-record batch in the script too long.
  write_file(dir / "jstore.yaml",
             "service:\n  address: \"127.0.0.1:0\"\n  maxMemory: 1073741824\n  logLevel: info\n"
             "blockedStatStorage:\n  maxSize: 3\n");
  // The script prints one line per step for the checks below. Braces around a call collect its
  // return values, so # counts them: a merge or ack returns one value per record or id, an empty
  // read none. A read with records returns a single list, which is why that call has no braces.
  write_file(dir / "client.lua", R"lua(
local net = require('net.box')
local c = net.connect('127.0.0.1:' .. arg[1], {wait_connected = true, connect_timeout = 10})
if not c:is_connected() then print('not connected') os.exit(3) end
local function rec(client, hits)
  return {client_uuid = client, application_id = 7, timestamp = 1700000040, hit_count = hits}
end
local m = {c:call('jorvane.blocked_stat.merge', {{rec('a', 2), rec('b', 1)}})}
print('merged ' .. #m)
c:call('jorvane.blocked_stat.merge', {{rec('a', 5)}})
local read = c:call('jorvane.blocked_stat.read', {0})
local hits, ids = {}, {}
for _, r in ipairs(read) do hits[r.client_uuid] = r.hit_count ids[#ids + 1] = r.id end
print('read ' .. #read .. ' a ' .. hits.a .. ' b ' .. hits.b)
print('acked ' .. #{c:call('jorvane.blocked_stat.ack', {ids})})
print('empty ' .. #{c:call('jorvane.blocked_stat.read', {0})})
local ok, err = pcall(c.call, c, 'jorvane.blocked_stat.merge', {{rec('a', 1), rec('b', 1), rec('c', 1), rec('d', 1)}})
print('long ' .. tostring(ok) .. ' ' .. tostring(err.code) .. ' ' .. tostring(err.message))
print('ping ' .. tostring(c:ping()))
local bad = pcall(c.call, c, 'jorvane.blocked_stat.read', {'x'})
print('wrong type ' .. tostring(bad) .. ' connected ' .. tostring(c:is_connected()))
os.exit(0)
)lua");
  NetBoxRun run = run_netbox(dir);
  EXPECT_EQ(run.status, 0) << run.out;
  // Every expected text must be followed by a line break, so "acked 2" does not match "acked 20".
  // The whole output is shown on a mismatch.
  for (const std::string want : {"merged 2", "read 2 a 7 b 1", "acked 2", "empty 0",
                                 "long false 115 stats bulk is too long 4, only 3 can be processed", "ping true",
                                 "wrong type false connected false"})
    EXPECT_NE(run.out.find(want + "\n"), std::string::npos) << want << "\n" << run.out;
  // The store must also exit cleanly after the script has had its last connection closed by a
  // malformed call.
  EXPECT_EQ(run.store_status, 0);
}

}  // namespace
}  // namespace jorvane::jstore
