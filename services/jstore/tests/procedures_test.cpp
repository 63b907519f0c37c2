// The store procedures over TCP with the services' store client: the road
// of a request (add, register, take with and without bodies, ack), the
// refusals that keep the connection, the errors that close it, counters,
// the probes and statistics calls, what call logging shows, and the call
// metrics' labels.
#include <gtest/gtest.h>

#include <map>

#include "in_process_store.h"
#include "jstore_test_harness.h"
#include "mp_encode.h"
#include "svc_metrics.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jstore {
namespace {

namespace mp = svc::mp;
using testing::build_request;
using testing::Head;
using testing::InProcessStore;
using testing::Mp;
using testing::ack_tuple;

// Each call opens a connection of its own. The result can be null, so callers assert on it before
// use.
std::unique_ptr<svc::StoreClient> connect(InProcessStore& store) { return store.client(); }

// A failed call becomes a text starting with "error: ". The expected replies start with a bracket,
// so a failure cannot match one, and its reason shows up in the comparison's output.
std::string text(const svc::Result<svc::StoreReply>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return mp::to_text(r->data());
}

// The values are already encoded and are appended raw; passing plain text here would corrupt the
// map. The count is written before the pairs, as the format requires.
std::string tags_of(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Mp m;
  m.map(static_cast<uint32_t>(kv.size()));
  for (const auto& [k, v] : kv) m.s(k).raw(v);
  return m;
}

// A request the default queue takes: an attack, acl_list "none".
std::string attack_request(uint64_t start_time, std::string extra_tag = {}) {
  Head h;
  h.start_time = start_time;
  h.global_attack = 1;
  h.tags = extra_tag.empty() ? tags_of({{"acl_list", Mp().s("none")}})
                             : tags_of({{"acl_list", Mp().s("none")}, {"bola_counter", Mp().s(extra_tag)}});
  return build_request(h);
}

// Suits replies whose data starts with an id, such as [1] from add_request. A first value that is
// not an unsigned integer yields 0, which differs from the first id given out, 1.
uint64_t first_uint(const svc::StoreReply& r) {
  mp::Elements it(r.data());
  mp::Value v;
  EXPECT_TRUE(it.next(&v));
  return v.as_uint().value_or(0);
}

std::vector<testing::TakenTask> tasks_of(const svc::StoreReply& r) { return testing::taken_tasks(r.data()); }

// Call arguments travel as one array. The strings are written with their length, so encoded
// requests holding zero bytes pass through unchanged.
std::string str_tuple(std::initializer_list<std::string_view> items) {
  std::string t;
  mp::Writer w(t);
  w.array(static_cast<uint32_t>(items.size()));
  for (std::string_view s : items) w.str(s);
  return t;
}

// The take call expects four arguments in this order: queue, limit, a number that these tests keep
// at 0, and whether request bodies should come along.
std::string take_tuple(std::string_view queue, uint64_t limit, bool with_requests) {
  std::string t;
  mp::Writer(t).array(4).str(queue).uint(limit).uint(0).boolean(with_requests);
  return t;
}

// 0x90 is the encoding of an empty array, that is, a call with no arguments.
const std::string kEmpty = "\x90";

// Follows three requests through two queues, q1 and the default reqexp_all. The steps depend on
// each other: q1 is registered before the adds so that it receives them, and the statistics
// further down count the takes and acks made above them.
TEST(StoreProcedures, RequestRoad) {
  InProcessStore store;
  auto c = connect(store);
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->call("jorvane.requests_processing.register", str_tuple({"q1"}))), "[[]]");

  std::vector<std::string> sent;
  std::vector<uint64_t> ids;
  // The start times span 125 s, from 1700000000 to 1700000125, which is the value the
  // timeframe_size probe expects. The encoded requests are kept so that the bodies handed out
  // later can be compared byte for byte.
  for (uint64_t t : {1700000000u, 1700000010u, 1700000125u}) {
    sent.push_back(attack_request(t));
    auto r = c->call("jorvane.add_request", str_tuple({sent.back()}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ids.push_back(first_uint(*r));
  }
  // Ids must grow in the order of the adds, because the loop over the taken tasks expects that
  // same order.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  // Three queued requests, limit 10: all three, bodies unchanged.
  auto taken = c->call("jorvane.requests_processing.take", take_tuple("q1", 10, true));
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  std::vector<testing::TakenTask> tasks = tasks_of(*taken);
  ASSERT_EQ(tasks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tasks[i].id, ids[i]);
    // In these queues the task id and the request id are the same number, so the ids returned by
    // the adds can be used directly for the ack.
    EXPECT_EQ(tasks[i].request_id, ids[i]);
    ASSERT_TRUE(tasks[i].request);
    EXPECT_EQ(*tasks[i].request, sent[i]);
  }
  // All in flight now: the queue is empty.
  EXPECT_EQ(text(c->call("jorvane.requests_processing.take", take_tuple("q1", 10, true))), "[[]]");
  EXPECT_EQ(text(c->call("jorvane.requests_processing.ack", ack_tuple("q1", ids))),
            "[[" + std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " " + std::to_string(ids[2]) + "]]");
  // An ack with no ids gives no result value at all, "[]", which differs from one empty list,
  // "[[]]".
  EXPECT_EQ(text(c->call("jorvane.requests_processing.ack", ack_tuple("q1", {}))), "[]");

  // The default queue got them too; without bodies a task has no "request".
  auto light = c->call("jorvane.requests_processing.take", take_tuple("reqexp_all", 2, false));
  ASSERT_TRUE(light.ok());
  tasks = tasks_of(*light);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_FALSE(tasks[0].request);
  // The length leaves out tasks in flight: three were put and two are taken but not acked, so one
  // is left.
  EXPECT_EQ(text(c->call("box.space.reqexp_all:len", kEmpty)), "[1]");

  // Each queue keeps its own counters. q1 has acked its three tasks, while reqexp_all handed out
  // two and has no ack yet, so an ack in one queue does not touch the other.
  auto stats = c->call("jorvane.requests_processing.stats", kEmpty);
  EXPECT_EQ(text(stats), "[[map[q1:map[ack:3 put:3 take:3] reqexp_all:map[ack:0 put:3 take:2]]]]");

  // The select starts after the given id, since the default iterator is GT. Two rows follow
  // ids[0], so a single row in the reply shows that the limit of 1 was applied. They are still
  // present although q1 has acked all three requests.
  std::string select;
  mp::Writer(select).array(2).uint(ids[0]).map(1).str("limit").uint(1);
  auto rows = c->call("box.space.requests:select", select);
  ASSERT_TRUE(rows.ok());
  mp::Elements it(rows->data());
  mp::Value row;
  ASSERT_TRUE(it.next(&row));
  EXPECT_EQ(row.count(), 2u);
  EXPECT_FALSE(it.next(&row));  // the limit

  // Nothing lies beyond the newest id, so this select must come back as one empty list.
  std::string far;
  mp::Writer(far).array(2).uint(ids[2]).map(0);
  // Calls that need no more than a fixed reply, run on the state left by the steps above. Names
  // without a handler are answered with an empty result and keep the connection open, which lets
  // the loop go on after them.
  struct Probe {
    std::string name, tuple, reply;
  } probes[] = {
      {"box.space.requests:select", far, "[[]]"},
      {"jorvane.stat.last_request_id", kEmpty, "[" + std::to_string(ids[2]) + "]"},
      {"jorvane.stat.timeframe_size", kEmpty, "[125]"},
      {"jorvane.stat.export_delay", kEmpty, "[0]"},
      {"jorvane.stat.dropped_before_export", kEmpty, "[0]"},
      {"jorvane.stat.was_drops_before_export", kEmpty, "[0]"},
      {"jorvane.mark_processed_attacks", str_tuple({"1"}), "[]"},
      {"box.schema.func.exists", str_tuple({"x"}), "[[false]]"},
      {"jorvane.requests_processing.release", str_tuple({"q1"}), "[[]]"},
      {"box.space.foo:select", kEmpty, "[[]]"},
      {"jorvane.stat.unknown", kEmpty, "[[]]"},
  };
  for (const Probe& p : probes) EXPECT_EQ(text(c->call(p.name, p.tuple)), p.reply) << p.name;
  EXPECT_TRUE(store.logged("Calling unhandled function 'jorvane.requests_processing.release'"));
  EXPECT_TRUE(store.logged("Calling unhandled function 'jorvane.stat.unknown'"));
  // A select on another space gets the same empty reply as an unknown name, but it is a recognised
  // call and must not be logged as unhandled.
  EXPECT_FALSE(store.logged("Calling unhandled function 'box.space.foo:select'"));
}

// A refusal is an error reply with code 115 after which the same client goes on. The single
// connection used throughout is therefore part of the check.
TEST(StoreProcedures, RefusalsKeepTheConnection) {
  InProcessStore store;
  auto c = connect(store);
  ASSERT_TRUE(c);
  Head big;
  // The padding alone equals the limit of 1048576, so the head's own bytes push the request over
  // it. The expected text uses the real encoded size for that reason.
  big.body_padding = 1048576;
  std::string oversized = build_request(big);
  auto r = c->call("jorvane.add_request", str_tuple({oversized}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), 115);
  EXPECT_EQ(r.error().text(),
            "Request size " + std::to_string(oversized.size()) + " exceeds 1048576 maximum allowed size");
  // A head that cannot be read is refused and not stored.
  r = c->call("jorvane.add_request", str_tuple({"not a request"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), 115);
  // The last id is still 0 after two refusals, and the accepted request below gets id 1, so a
  // refused request uses up no id.
  EXPECT_EQ(text(c->call("jorvane.stat.last_request_id", kEmpty)), "[0]");
  EXPECT_TRUE(c->ping().ok());
  EXPECT_EQ(text(c->call("jorvane.add_request", str_tuple({attack_request(1700000000)}))), "[1]");
}

// One bad element does not fail the batch: the good ones are stored and the reply lists their ids
// alone, so it can be shorter than the input. The elements may be encoded as strings or as binary,
// and this batch has one good request of each kind.
TEST(StoreProcedures, AddRequestsLeavesOutUnreadableHeads) {
  InProcessStore store;
  auto c = connect(store);
  ASSERT_TRUE(c);
  auto r = c->call("jorvane.add_requests",
                   Mp().arr(1).arr(3).s(attack_request(1)).s("garbage").bin(attack_request(2)).str());
  EXPECT_EQ(text(r), "[1 2]");
  EXPECT_TRUE(store.logged("There were errors during batch requests batch"));
  // Both stored requests reached the default queue, so going through the batch call does not
  // bypass the queues.
  EXPECT_EQ(text(c->call("box.space.reqexp_all:len", kEmpty)), "[2]");
}

// Mistakes in the arguments, unlike refusals of a request's content, end the connection. The
// client does not get the reason in a reply, so the test looks for it in the store's log.
TEST(StoreProcedures, ErrorsCloseTheConnection) {
  InProcessStore store;
  Mp many;
  // The elements need not be readable requests, because the whole batch is turned down for its
  // count of 151.
  many.arr(1).arr(151);
  for (int i = 0; i < 151; ++i) many.s("x");
  struct Case {
    std::string name, tuple, logged;
  } cases[] = {
      {"jorvane.add_request", Mp().arr(1).u(5), "First argument to jorvane.add_request must be a string"},
      {"jorvane.add_request", kEmpty, "jorvane.add_request requires at least one argument"},
      {"jorvane.add_requests", many, "too much requests (151) for jorvane.add_requests"},
      {"jorvane.add_requests", Mp().arr(1).arr(2).s("a").u(1), "1 argument to jorvane.add_requests must be a string"},
      {"jorvane.add_requests", Mp().arr(1).s("a"), "jorvane.add_requests first arg has wrong type string"},
      {"jorvane.requests_processing.take", take_tuple("never", 1, true), "Queue with ID 'never' not found"},
      {"jorvane.requests_processing.take", take_tuple("reqexp_all", 0, true), "count must be positive"},
      {"jorvane.requests_processing.take", Mp().arr(4).s("q").i8(-1).u(0).b(true),
       "Second argument to jorvane.requests_processing.take must be a uint64 (limit)"},
      {"jorvane.requests_processing.ack", Mp().arr(3).s("q").arr(0).u(1), "jorvane.requests_processing.ack requires 2 arguments"},
      {"jorvane.requests_processing.ack", Mp().arr(2).s("reqexp_all").arr(1).s("x"),
       "Array of ids to jorvane.requests_processing.ack must be an uint64"},
      {"jorvane.requests_processing.register", Mp().arr(1).u(1),
       "First argument to jorvane.requests_processing.register must be a string (queueID)"},
      {"jorvane.requests_processing.register", Mp().arr(4).s("q").nil().nil().nil(),
       "Invalid fourth argument to jorvane.requests_processing.register (throttling)"},
      {"jorvane.requests_processing.stats", Mp().arr(1).u(1), "jorvane.requests_processing.stats should be called"},
      {"jorvane.counter.read", Mp().arr(1).s("1"), "First argument to jorvane.counter.read must be an int (limit)"},
      {"jorvane.mark_processed_attacks", kEmpty, "jorvane.mark_processed_attacks requires at least 1 argument"},
      {"jorvane.stat.timeframe_size", Mp().arr(1).u(1), "jorvane.stat.timeframe_size should be called without arguments"},
      {"box.space.nosuch:len", kEmpty, "Failed to get len for nosuch queue: Queue with ID 'nosuch' not found"},
      {"box.space.requests:select", Mp().arr(2).u(0).map(1).s("iterator").s("EQ"),
       "only supported iterator is GT, got EQ"},
  };
  for (const Case& k : cases) {
    // The failing call closes its connection, so each row needs a new one. The store is shared,
    // which also shows that it keeps serving after each error.
    auto c = connect(store);
    ASSERT_TRUE(c);
    auto r = c->call(k.name, k.tuple);
    ASSERT_FALSE(r.ok()) << k.logged;
    EXPECT_TRUE(r.error().is(svc::kStoreConnectionClosed)) << k.logged << ": " << r.error().text();
    // The ping confirms that the connection itself is gone and not merely the one call.
    EXPECT_FALSE(c->ping().ok()) << k.logged;
    EXPECT_TRUE(store.logged(k.logged)) << k.logged;
  }
}

// A single request with status 404 and a bola_counter tag yields three rows: one with an empty
// name, one named "dirbust" and one named after the tag. The start time 1700000005 is put down to
// 1699999980, a multiple of 60.
TEST(StoreProcedures, CounterRows) {
  InProcessStore store;
  auto c = connect(store);
  ASSERT_TRUE(c);
  Head h;
  h.start_time = 1700000005;  // bucket 1699999980
  h.status = "404";
  h.tags = tags_of({{"bola_counter", Mp().s("b1")}});
  ASSERT_TRUE(c->call("jorvane.add_request", str_tuple({build_request(h)})).ok());
  auto rows = c->call("jorvane.counter.read", Mp().arr(1).u(100).str());
  ASSERT_TRUE(rows.ok());
  // A multiset makes the check independent of row order and would still reveal a row delivered
  // twice.
  std::multiset<std::string> got;
  mp::Elements it(rows->data());
  mp::Value row;
  while (it.next(&row)) {
    EXPECT_EQ(row.count(), 7u);
    mp::Elements f(row);
    mp::Value v;
    std::vector<mp::Value> fields;
    while (f.next(&v)) fields.push_back(v);
    // The address is four raw bytes, 127.0.0.1. The explicit length is needed because the zero
    // bytes would otherwise end the literal early.
    EXPECT_EQ(fields[3].as_str(), std::string_view("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(fields[4].as_uint(), 1699999980u);
    // Joins fields 0, 1, 2, 5 and 6 into one key. For example "b1/-1/0/1/" has the name b1, the
    // numbers -1 and 0, a count of 1 and an empty last field.
    got.insert(std::string(fields[0].as_str().value_or("?")) + "/" + std::to_string(*fields[1].as_int()) + "/" +
               std::to_string(*fields[2].as_int()) + "/" + std::to_string(*fields[5].as_uint()) + "/" +
               std::string(fields[6].as_str().value_or("?")));
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"/-1/0/1/", "dirbust/-1/0/1/", "b1/-1/0/1/"}));
  // Reading takes the rows away, so a second read at once finds nothing. A reader that loses a
  // reply cannot ask for the same rows again.
  EXPECT_EQ(text(c->call("jorvane.counter.read", Mp().arr(1).u(100).str())), "[]");
  ASSERT_TRUE(c->call("jorvane.add_request", str_tuple({build_request(h)})).ok());
  // The request was added again, so rows are waiting once more. A limit of 0 still delivers one
  // row, not none and not all of them.
  auto one = c->call("jorvane.counter.read", Mp().arr(1).u(0).str());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->data().count(), 1u);
}

// The marker text is sent twice, inside a stored request and as a plain argument of an unknown
// procedure, so both logging paths are covered. Arguments may appear in the log only as a type and
// a size.
TEST(StoreProcedures, LogsAndMetricsShowNoArgumentBytes) {
  InProcessStore store;
  auto c = connect(store);
  ASSERT_TRUE(c);
  Head h;
  h.tags = tags_of({{"acl_list", Mp().s("session=s3cr3t-cookie")}});
  std::string req = build_request(h);
  ASSERT_TRUE(c->call("jorvane.add_request", str_tuple({req})).ok());
  EXPECT_EQ(text(c->call("no.such.procedure.a1b2", str_tuple({"s3cr3t-cookie"}))), "[[]]");
  // The size logged is that of the encoded argument, including the string's length prefix, so it
  // is computed from the encoding and not from req.size().
  EXPECT_TRUE(store.logged("Calling function 'jorvane.add_request' with arguments: [string(" +
                           std::to_string(Mp().s(req).str().size()) + " bytes)]"));
  EXPECT_TRUE(store.logged("Calling unhandled function 'no.such.procedure.a1b2' with arguments: [string("));
  EXPECT_FALSE(store.logged("s3cr3t"));
  // Only the names and labels of the series are searched for, not their values, so calls counted
  // elsewhere in the same process do not disturb the check.
  std::string exposed = svc::default_registry().expose();
  EXPECT_NE(exposed.find("jorvane_jstore_iproto_calls_total{func=\"unknown\",result=\"success\"}"), std::string::npos);
  EXPECT_NE(exposed.find("jorvane_jstore_iproto_calls_total{func=\"jorvane.add_request\",result=\"success\"}"),
            std::string::npos);
  // The log may show an unknown procedure's name, but the metrics put it under "unknown".
  // Otherwise each made-up name would create a time series of its own.
  EXPECT_EQ(exposed.find("a1b2"), std::string::npos);
}

// The same road driven by tarantool's net.box against the real binary.
TEST(StoreProcedures, NetBoxSequence) {
  using namespace jorvane::jstore::testing;
  TempDir dir;
  // Port 0 lets the system choose a free port; the script is given the real one through
  // plain_port().
  write_file(dir / "jstore.yaml", "service:\n  address: \"127.0.0.1:0\"\n  maxMemory: 1073741824\n  logLevel: info\n");
  // The encoded requests reach the script as files, since they are binary and the script has to
  // compare bodies with exactly what it sent.
  for (int i = 1; i <= 3; ++i) write_file(dir / ("r" + std::to_string(i)), attack_request(1700000000 + i));
  Head big;
  big.body_padding = 1048576;
  write_file(dir / "big", build_request(big));
  // This request has no acl_list tag, so the default queue does not take it, and the script finds
  // that queue's length at 0 even after adding it. It does count for the timeframe: 1700000005 -
  // 1700000001 = 4.
  Head h;
  h.status = "404";
  h.start_time = 1700000005;  // the bucket of the three others
  write_file(dir / "r404", build_request(h));
  // The order of the calls matters: the oversized add is followed by a ping on the same
  // connection, and the add with an integer comes last because it closes the connection. net.box
  // hands back the results unpacked, so a reply seen as [[]] by the other client prints as []
  // here.
  write_file(dir / "client.lua", R"lua(
local net = require('net.box')
local fio = require('fio')
local json = require('json')
local dir = arg[2]
local function read(name)
  local f = fio.open(dir .. '/' .. name, {'O_RDONLY'})
  local s = f:read(16 * 1024 * 1024)
  f:close()
  return s
end
local c = net.connect('127.0.0.1:' .. arg[1], {wait_connected = true, connect_timeout = 10})
if not c:is_connected() then print('not connected: ' .. tostring(c.error)) os.exit(3) end
print('register ' .. json.encode(c:call('jorvane.requests_processing.register', {'q1'})))
local sent, ids = {}, {}
for i = 1, 3 do
  sent[i] = read('r' .. i)
  ids[i] = c:call('jorvane.add_request', {sent[i]})
end
print('ids ' .. table.concat(ids, ','))
local tasks = c:call('jorvane.requests_processing.take', {'q1', 10, 0, true})
local same = 0
for i, t in ipairs(tasks) do
  if t.task_id == ids[i] and t.data.request_id == ids[i] and t.request == sent[i] then same = same + 1 end
end
print('taken ' .. #tasks .. ' same ' .. same)
print('again ' .. json.encode(c:call('jorvane.requests_processing.take', {'q1', 10, 0, true})))
local light = c:call('jorvane.requests_processing.take', {'reqexp_all', 10, 0, false})
print('light ' .. #light .. ' request ' .. tostring(light[1].request))
print('acked ' .. table.concat(c:call('jorvane.requests_processing.ack', {'q1', ids}), ','))
local ok, err = pcall(c.call, c, 'jorvane.add_request', {read('big')})
print('oversized ' .. tostring(ok) .. ' ' .. tostring(err.code) .. ' ' .. tostring(err.message))
print('ping ' .. tostring(c:ping()))
c:call('jorvane.add_request', {read('r404')})
local rows = {c:call('jorvane.counter.read', {100})}
print('rows ' .. #rows .. ' width ' .. #rows[1])
print('unknown ' .. json.encode(c:call('no.such.procedure', {})))
print('exists ' .. json.encode(c:call('box.schema.func.exists', {'f'})))
print('uuid ' .. c:call('box.info').uuid)
print('len ' .. c:call('box.space.reqexp_all:len'))
print('timeframe ' .. c:call('jorvane.stat.timeframe_size'))
local bad_ok = pcall(c.call, c, 'jorvane.add_request', {5})
print('integer ' .. tostring(bad_ok) .. ' connected ' .. tostring(c:is_connected()))
os.exit(0)
)lua");
  Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  // The script reads the port as arg[1] and the directory with the request files as arg[2].
  ChildProcess lua({"tarantool", (dir / "client.lua").string(), std::to_string(js.plain_port()), dir.path().string()},
                   {"HOME=" + dir.path().string()});
  // The output is read to its end before waiting for the exit, so that the child cannot get stuck
  // on output nobody reads.
  std::string out = lua.read_all(60s);
  EXPECT_EQ(lua.wait(30s), 0) << out;
  // The instance id differs between runs, so it is taken from the start-up log line and compared
  // with what box.info told the script.
  std::string uuid;
  for (const std::string& l : js.proc().lines())
    if (json_field(l, "message") == "jstore is running") uuid = json_field(l, "instanceUUID");
  // "rows 2" stands for the unnamed row and the "dirbust" row. The four requests share one time
  // bucket and have no bola_counter tag, so they do not add rows of their own.
  for (const std::string& want : std::vector<std::string>{
           "register []", "ids 1,2,3", "taken 3 same 3", "again []", "light 3 request nil", "acked 1,2,3",
           "oversized false 115 Request size " + std::to_string(build_request(big).size()) +
               " exceeds 1048576 maximum allowed size",
           "ping true", "rows 2 width 7", "unknown []", "exists [false]", "uuid " + uuid, "len 0",
           "timeframe 4", "integer false connected false"}) {
    // The line break at the end of each search makes the number match whole: "width 7" would
    // otherwise also be found in "width 70".
    EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << "\n" << out;
  }
  std::vector<std::string> rest;
  EXPECT_EQ(js.stop(&rest), 0);
}

}  // namespace
}  // namespace jorvane::jstore
