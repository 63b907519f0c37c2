// The store protocol server, in process over the loopback with a client
// built on the shared codec: greeting, the answers to each request code,
// refusals that keep or close the connection, pipelined calls, frames sent
// a byte at a time; then tarantool's net.box against the real binary.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <thread>

#include "jstore_service.h"
#include "in_process_store.h"
#include "raw_client.h"
#include "jstore_test_harness.h"
#include "svc_iproto.h"
#include "svc_msgpack.h"

namespace jorvane::jstore {
namespace {

namespace iproto = svc::iproto;
namespace mp = svc::mp;
using namespace jorvane::jstore::testing;

// Takes ints because values such as 0xce do not fit a signed char inside braces. Bytes are
// appended one by one, so zeros stay in the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A jstore service with test procedures.
class InProcessStore : public testing::InProcessStore {
 public:
  // Passes the hook that adds the procedures to the base class. Within this file the plain name
  // InProcessStore means this class, which hides the one of the same name from the testing
  // namespace.
  InProcessStore() : testing::InProcessStore({}, add_test_procedures) {}

 private:
  // The procedures cover the four ways a handler can end: with data, with a refusal that keeps the
  // connection, with an error that closes it, and with an exception.
  static void add_test_procedures(Service& service) {
    service.dispatcher().add("test.echo", [](const CallRequest& c) -> ProcedureResult {
      std::string data;
      // The reply data is a list of results, so the echoed tuple is wrapped once: [1 x] comes back
      // as [[1 x]].
      mp::Writer(data).array(1).raw(c.tuple.bytes());
      return std::optional<std::string>(data);
    });
    service.dispatcher().add("test.refuse", [](const CallRequest&) -> ProcedureResult {
      // Wrapping the error in skippable() is what turns it into a reply with a code; the bare
      // svc::Error of test.fail closes the connection instead.
      return skippable(iproto::kErrSkippable, svc::Error("Request size 9 exceeds 8 maximum allowed size"));
    });
    service.dispatcher().add("test.fail", [](const CallRequest&) -> ProcedureResult {
      return svc::Error("First argument to test.fail must be a string");
    });
    service.dispatcher().add("test.throw", [](const CallRequest&) -> ProcedureResult {
      // An exception must cost no more than the connection it occurred on; the closing test finds
      // it in the log and then pings the store again.
      throw std::runtime_error("boom");
    });
  }
};

// The default body 0x80 is an empty map, for requests that need no fields.
std::string request(int64_t code, uint64_t sync, const std::string& body = bytes({0x80})) {
  std::string out;
  iproto::append_request(out, code, sync, body);
  return out;
}

// The default tuple 0x90 is an empty array. A call must carry a tuple even without arguments,
// because a body lacking one closes the connection.
std::string call(uint64_t sync, const std::string& name, const std::string& tuple = bytes({0x90})) {
  return request(iproto::kCall, sync, iproto::call_body(name, tuple));
}

// Keeps a reply with no data apart from one with empty data: a ping gives "(none)", a select gives
// "[]".
std::string data_text(const iproto::Reply& r) { return r.data.data ? mp::to_text(r.data) : "(none)"; }

// All rows share one connection, so each reply also proves that the request before it, refused or
// not, left the stream in step. An unknown code without a sync is still answered, with sync 0.
TEST(StoreProtocol, AnswersPerRequestCode) {
  InProcessStore store;
  Client c(store.port());
  ASSERT_TRUE(iproto::parse_greeting(c.greeting()).ok());
  struct Case {
    std::string frame;
    bool error;
    uint32_t code;
    uint64_t sync;
    std::string data;  // mp::to_text of key 48, or the error text
    std::string body;  // mp::to_text of the whole body when no data
  } cases[] = {
      // {0: 64, 1: 7} {} framed by a positive fixint
      {bytes({0x06, 0x82, 0x00, 0x40, 0x01, 0x07, 0x80}), false, 0, 7, "(none)", ""},
      // a 16-byte payload after 0xcd 0x00 0x10; bytes after the body are ignored
      {bytes({0xcd, 0x00, 0x10, 0x82, 0x00, 0x40, 0x01, 0x08, 0x80}) + std::string(10, 'z'), false, 0, 8, "(none)", ""},
      {bytes({0x05, 0x82, 0x00, 0x40, 0x01, 0x09}), false, 0, 9, "(none)", ""},  // ping without a body
      {request(iproto::kSelect, 10), false, 0, 10, "[]", ""},
      {request(iproto::kId, 11), false, 0, 11, "(none)", "map[84:<nil> 85:[]]"},
      {request(iproto::kId, 12, bytes({0x81, 0x54, 0x03})), false, 0, 12, "(none)", "map[84:3 85:[]]"},
      {request(iproto::kInsert, 13), true, iproto::kErrUnknownRequestType, 13, "Ignoring unknown IPROTO_CODE: 2", ""},
      {bytes({0x03, 0x81, 0x00, 0x02}), true, iproto::kErrUnknownRequestType, 0, "Ignoring unknown IPROTO_CODE: 2", ""},
      {call(14, "box.info"), false, 0, 14, "", ""},
      {call(15, "box.schema.func.exists", bytes({0x91, 0xa1, 'f'})), false, 0, 15, "[[false]]", ""},
      {call(16, "jorvane.requests_processing.release", bytes({0x91, 0xa1, 'q'})), false, 0, 16, "[[]]", ""},
      {call(17, "test.echo", bytes({0x92, 0x01, 0xa1, 'x'})), false, 0, 17, "[[1 x]]", ""},
      {request(iproto::kCall16, 18, iproto::call_body("test.echo", bytes({0x90}))), false, 0, 18, "[[]]", ""},
      {call(19, "test.refuse"), true, iproto::kErrSkippable, 19, "Request size 9 exceeds 8 maximum allowed size", ""},
      {request(iproto::kPing, 20), false, 0, 20, "(none)", ""},
  };
  // Strictly one request and one reply at a time, so a reply that is missing or extra shows up as
  // a wrong sync in a later row.
  for (const Case& k : cases) {
    c.send(k.frame);
    svc::Result<iproto::Reply> r = c.reply();
    ASSERT_TRUE(r.ok()) << k.sync << ": " << r.error().text();
    EXPECT_EQ(r->is_error, k.error) << k.sync;
    EXPECT_EQ(r->code, k.code) << k.sync;
    EXPECT_EQ(r->sync, k.sync);
    EXPECT_EQ(r->schema_version, 0) << k.sync;
    if (k.error) {
      EXPECT_EQ(r->error, k.data) << k.sync;
    } else if (!k.data.empty()) {
      EXPECT_EQ(data_text(*r), k.data) << k.sync;
    }
    // The client has split the body into entries, so it is encoded again as a map to get a
    // printable form. In the kId rows key 84 returns the number the client sent, or nil when it
    // sent none.
    if (!k.body.empty()) {
      std::string body;
      mp::Writer w(body);
      w.map(static_cast<uint32_t>(r->body.entries.size()));
      for (const auto& [key, v] : r->body.entries) w.uint(key).raw(v.bytes());
      EXPECT_EQ(mp::to_text(mp::Reader(body).next().value()), k.body) << k.sync;
    }
  }
  EXPECT_TRUE(store.logged("Ignoring unknown IPROTO_CODE: 2"));
}

// The greeting and box.info must name the same instance. The id is cut from the greeting by
// position, 36 characters from offset 27, so a change in the length of the text before it breaks
// this test.
TEST(StoreProtocol, BoxInfoNamesTheGreetingsInstance) {
  InProcessStore store;
  Client c(store.port());
  std::string uuid = c.greeting().substr(27, 36);
  c.send(call(1, "box.info"));
  svc::Result<iproto::Reply> r = c.reply();
  ASSERT_TRUE(r.ok());
  // The store runs inside the test process, so the pid it reports is the test's own.
  EXPECT_EQ(data_text(*r), "[map[uuid:" + uuid + " pid:" + std::to_string(::getpid()) + "]]");
}

// Covers both ways in which TCP can cut the stream: several frames in one write, and one frame
// spread over many. Each echo carries sync - 100, so 102 must bring back [[2]], which ties the
// data to its own request.
TEST(StoreProtocol, PipelinedAndByteByByteInOrder) {
  InProcessStore store;
  Client c(store.port());
  std::string frames = call(101, "test.echo", bytes({0x91, 0x01})) + call(102, "test.echo", bytes({0x91, 0x02})) +
                       call(103, "test.echo", bytes({0x91, 0x03}));
  c.send(frames);
  for (uint64_t sync = 101; sync <= 103; ++sync) {
    svc::Result<iproto::Reply> r = c.reply();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sync, sync);
    EXPECT_EQ(data_text(*r), "[[" + std::to_string(sync - 100) + "]]");
  }
  // The same frames one byte per write.
  for (char ch : frames) {
    // The short pause keeps the writes apart, so the server tends to meet incomplete frames, even
    // an incomplete length, and has to hold what it has until the rest arrives.
    c.send(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (uint64_t sync = 101; sync <= 103; ++sync) {
    svc::Result<iproto::Reply> r = c.reply();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sync, sync);
  }
}

// Once framing, header or call body cannot be understood, the connection ends and the reason goes
// to the log. Some rows differ from accepted frames by one detail: a ping without a sync closes
// the connection, while the same ping with one is answered.
TEST(StoreProtocol, RequestsThatCloseTheConnection) {
  InProcessStore store;
  struct Case {
    std::string frame;
    std::string logged;
    bool error_reply;  // an error reply comes before the close
  } cases[] = {
      {bytes({0xd0}), "Unexpected length prefix: 0xd0", false},
      {bytes({0xce, 0x7f, 0xff, 0xff, 0xff}), "frame length 2147483647 exceeds the maximum of 1114112", true},
      {bytes({0x02, 0x91, 0x00}), "bad cast for header", false},
      {bytes({0x03, 0x81, 0x01, 0x05}), "IPROTO_CODE not found in header", false},
      {bytes({0x04, 0x81, 0x00, 0xa1, 'x'}), "IPROTO_CODE has unexpected type string", false},
      {bytes({0x03, 0x81, 0x00, 0x40}), "Error ignoring IPROTO_CODE: Error retrieving IPROTO_SYNC: IPROTO_SYNC not found in header", false},
      {bytes({0x03, 0x81, 0x00, 0x49}), "Error handling IPROTO_ID: Error retrieving IPROTO_SYNC", false},
      {request(iproto::kCall, 5, bytes({0x81, 0x21, 0x90})), "IPROTO_FUNCTION_NAME not found in request body", false},
      {request(iproto::kCall, 5, bytes({0x82, 0x22, 0x01, 0x21, 0x90})), "IPROTO_FUNCTION_NAME is not a string", false},
      {request(iproto::kCall, 5, bytes({0x81, 0x22, 0xa1, 'f'})), "IPROTO_TUPLE not found in request body", false},
      {request(iproto::kCall, 5, iproto::call_body("f", bytes({0x80}))), "IPROTO_TUPLE is not an array", false},
      {call(5, "test.fail"), "First argument to test.fail must be a string", false},
      {call(5, "test.throw"), "panic has occurred while processing connection", false},
      {bytes({0x03, 0x81, 0x00, 0x0a}) + iproto::call_body("f", bytes({0x90})), "Error retrieving IPROTO_SYNC", false},
  };
  // Each row uses a fresh client because the server closes the connection, while the store stays
  // the same for all rows.
  for (const Case& k : cases) {
    Client c(store.port());
    c.send(k.frame);
    // Only the oversized frame gets a reply before the close. Its length 0x7fffffff is 2147483647,
    // and no payload follows, so the server has to decide on the length alone without waiting for
    // the bytes.
    if (k.error_reply) {
      svc::Result<iproto::Reply> r = c.reply();
      ASSERT_TRUE(r.ok()) << k.logged;
      EXPECT_TRUE(r->is_error);
      EXPECT_EQ(r->code, iproto::kErrSkippable);
      EXPECT_EQ(r->error, k.logged);
    }
    EXPECT_TRUE(c.closed_by_peer()) << k.logged;
    EXPECT_TRUE(store.logged(k.logged)) << k.logged;
  }
  // The service goes on.
  Client after(store.port());
  // Shows that the failures above, the thrown exception among them, ended single connections and
  // not the service.
  after.send(request(iproto::kPing, 1));
  EXPECT_TRUE(after.reply().ok());
}

// Runs the script client.lua of `dir` with tarantool against the store's
// plain endpoint: what it printed (it must exit 0).
std::string net_box_run(const TempDir& dir, Jstore& js) {
  // The store must already be running, since its port is passed on the command line. A script that
  // cannot connect exits with 3 and so fails the exit check below with its output attached.
  ChildProcess lua({"tarantool", (dir / "client.lua").string(), std::to_string(js.plain_port())},
                   {"HOME=" + dir.path().string()});
  std::string out = lua.read_all(60s);
  EXPECT_EQ(lua.wait(30s), 0) << out;
  return out;
}

// tarantool's net.box as a client of the real binary.
TEST(StoreProtocol, NetBoxClient) {
  TempDir dir;
  write_file(dir / "jstore.yaml", "service:\n  address: \"127.0.0.1:0\"\n  maxMemory: 1073741824\n  logLevel: info\n");
  // The eval is wrapped in pcall because net.box raises the store's error. The second ping then
  // shows that an unknown request code, 8 here, leaves the connection usable.
  write_file(dir / "client.lua", R"lua(
local net = require('net.box')
local c = net.connect('127.0.0.1:' .. arg[1], {wait_connected = true, connect_timeout = 10})
if not c:is_connected() then print('not connected: ' .. tostring(c.error)) os.exit(3) end
print('ping ' .. tostring(c:ping()))
local info = c:call('box.info')
print('uuid ' .. tostring(info.uuid))
local ok, err = pcall(c.eval, c, 'return 1')
print('eval ' .. tostring(ok) .. ' ' .. tostring(err))
print('ping again ' .. tostring(c:ping()))
local r = c:call('jorvane.requests_processing.release', {'q'})
print('unhandled ' .. require('json').encode(r))
c:close()
os.exit(0)
)lua");
  Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  std::string out = net_box_run(dir, js);
  EXPECT_NE(out.find("ping true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("eval false Ignoring unknown IPROTO_CODE: 8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ping again true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("unhandled []\n"), std::string::npos) << out;  // [[]]: one empty result
  std::vector<std::string> rest;
  EXPECT_EQ(js.stop(&rest), 0);
  std::string uuid;
  for (const std::string& l : js.proc().lines())
    if (json_field(l, "message") == "jstore is running") uuid = json_field(l, "instanceUUID");
  // If the start-up line were missing, uuid would be empty and this search would fail, because the
  // script prints a real id.
  EXPECT_NE(out.find("uuid " + uuid + "\n"), std::string::npos) << out;
}

// net.box adding requests over the two size limits: over the request
// size the refusal's text comes back and the connection goes on; a frame
// over the frame limit is answered for its own call with the refusal's
// text, then the connection closes.
TEST(StoreProtocol, NetBoxReadsTheRefusalsOfOversizedAdds) {
  TempDir dir;
  // The frame limit follows maxAddRequestsBytes: 1 MiB + 64 KiB here.
  write_file(dir / "jstore.yaml",
             "service:\n  address: \"127.0.0.1:0\"\n  maxMemory: 1073741824\n  logLevel: info\n"
             "  maxAddRequestsBytes: 1048576\n");
  // The first string is one byte over the request limit, yet its frame stays below 1114112 =
  // 1048576 + 65536, so the procedure refuses it and the connection lives on. The second, 2000000
  // bytes, is over the frame limit itself. The script then waits for the state to change, since
  // the close may arrive after the error reply.
  write_file(dir / "client.lua", R"lua(
local net = require('net.box')
local c = net.connect('127.0.0.1:' .. arg[1], {wait_connected = true, connect_timeout = 10})
local ok, err = pcall(c.call, c, 'jorvane.add_request', {string.rep('x', 1048577)}, {timeout = 30})
print('over the request size: ' .. tostring(ok) .. ' ' .. tostring(err))
print('ping ' .. tostring(c:ping()))
ok, err = pcall(c.call, c, 'jorvane.add_request', {string.rep('x', 2000000)}, {timeout = 30})
print('over the frame size: ' .. tostring(ok) .. ' ' .. tostring(err))
c:wait_state({closed = true, error = true, error_reconnect = true}, 30)
print('then ' .. tostring(c.state) .. ' ' .. tostring(c.error))
os.exit(0)
)lua");
  Jstore js(dir / "jstore.yaml");
  ASSERT_TRUE(js.wait_running());
  std::string out = net_box_run(dir, js);
  // The exact number can be expected here because the procedure measures the decoded string, not
  // the frame around it.
  EXPECT_NE(out.find("over the request size: false Request size 1048577 exceeds 1048576 maximum allowed size\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ping true\n"), std::string::npos) << out;
  // The refusal names the frame's own length, which the client's encoding
  // decides.
  EXPECT_NE(out.find("over the frame size: false frame length "), std::string::npos) << out;
  EXPECT_NE(out.find(" exceeds the maximum of 1114112\n"), std::string::npos) << out;
  // The close comes from the store's side, after the refusal was delivered, so the client ends in
  // its error state and reports the peer as the cause.
  EXPECT_NE(out.find("then error Peer closed\n"), std::string::npos) << out;
  std::vector<std::string> rest;
  EXPECT_EQ(js.stop(&rest), 0);
}

}  // namespace
}  // namespace jorvane::jstore
