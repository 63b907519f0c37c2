// The store queue: the take-reply decoder, the arguments of the three
// procedures, and the queue worker against the real jstore binary
// (registration, a store restarted between ticks, a store down at start,
// a listener that greets and never answers).
#include <gtest/gtest.h>
#include <msgpuck.h>

#include <atomic>
#include <thread>

#include "apid_queue.h"
#include "jstore_test_harness.h"

namespace jorvane::apid {
namespace {

using namespace std::chrono_literals;
namespace jt = jstore::testing;

// MessagePack written with msgpuck.
struct W {
  // Bytes gathered so far. Each writer appends here and returns the object, so a whole message can
  // be built in one chained expression.
  std::string out;
  template <class F, class... A>
  W& put(F f, A... a) {
    // Sixteen bytes are enough because only headers and scalars pass through here, at most nine
    // bytes each in MessagePack. The encoder returns the position after its last byte, and the
    // difference from buf is the length to append.
    char buf[16];
    out.append(buf, static_cast<size_t>(f(buf, a...) - buf));
    return *this;
  }
  // Writes the header alone. The caller must follow it with exactly n values, or n key-value pairs
  // for a map, or the message is malformed.
  W& arr(uint32_t n) { return put(mp_encode_array, n); }
  W& map(uint32_t n) { return put(mp_encode_map, n); }
  W& u(uint64_t v) { return put(mp_encode_uint, v); }
  // For negative numbers only, since msgpuck's mp_encode_int requires a value below zero;
  // non-negative ones go through u.
  W& i(int64_t v) { return put(mp_encode_int, v); }
  W& s(std::string_view t) {
    // The payload is appended directly after its header and bypasses the small buffer, so text
    // length is not limited by it.
    put(mp_encode_strl, static_cast<uint32_t>(t.size()));
    out.append(t);
    return *this;
  }
  W& bin(std::string_view t) {
    put(mp_encode_binl, static_cast<uint32_t>(t.size()));
    out.append(t);
    return *this;
  }
  W& b(bool v) { return put(mp_encode_bool, v); }
};

svc::mp::Value value_of(const std::string& bytes) { return svc::mp::Value{bytes.data(), bytes.size()}; }

// The outer array holds the procedure's return values and its first element is the task list, so
// no values and an empty list both mean no tasks. Map keys may come in either order, and a request
// may be a string or binary.
TEST(TakeReplyTest, Rows) {
  struct Row {
    const char* name;
    std::string data;
    std::string want;  // tasks "id:request,..." or the error text
  } rows[] = {
      {"empty data", W().arr(0).out, ""},
      {"empty list", W().arr(1).arr(0).out, ""},
      {"two tasks", W().arr(1).arr(2).map(2).s("task_id").u(5).s("request").s("abc").map(2).s("request").bin("d").s("task_id").u(6).out,
       "5:abc,6:d,"},
      {"not a list", W().arr(1).map(0).out, "tarantool returned invalid response map[interface {}]interface {}, expected []any"},
      {"not a map", W().arr(1).arr(1).u(3).out, "request is uint64, expected map[any]any"},
      {"id text", W().arr(1).arr(1).map(2).s("task_id").s("5").s("request").s("x").out, "task_id is string, expected uint64"},
      {"id negative", W().arr(1).arr(1).map(2).s("task_id").i(-1).s("request").s("x").out, "task_id is int64, expected uint64"},
      {"no id", W().arr(1).arr(1).map(1).s("request").s("x").out, "task_id is <nil>, expected uint64"},
      {"request number", W().arr(1).arr(2).map(2).s("task_id").u(1).s("request").s("ok").map(2).s("task_id").u(2).s("request").u(9).out,
       "request is uint64, expected string"},
  };
  for (const Row& r : rows) {
    // One bad task fails the whole reply: in the last row the valid task 1 is not delivered,
    // because task 2 has a number as its request.
    Result<std::vector<RequestTask>> tasks = DecodeTakeReply(value_of(r.data));
    std::string got;
    if (tasks.ok()) {
      for (const RequestTask& t : *tasks) got += std::to_string(t.TaskID) + ":" + t.Request + ",";
    } else {
      got = tasks.error().text();
    }
    EXPECT_EQ(got, r.want) << r.name;
  }
}

// A store connection that records the calls and answers with `reply`.
struct RecordingConnection final : StoreConnection {
  // Not owned. The queue takes ownership of the connection, so the log lives in the test, where it
  // can still be read.
  std::vector<std::pair<std::string, std::string>>* calls;
  explicit RecordingConnection(std::vector<std::pair<std::string, std::string>>* c) : calls(c) {}
  Result<svc::StoreReply> Call(std::string_view procedure, std::string_view args) override {
    // The call is logged before the failure is returned, so the arguments can be checked although
    // no call succeeds.
    calls->emplace_back(procedure, args);
    return Error("no store here");
  }
  Result<svc::StoreReply> Ping() override { return Error("no store here"); }
  void Close() override {}
};

TEST(QueueConnectionTest, Arguments) {
  std::vector<std::pair<std::string, std::string>> calls;
  QueueConnection q("api_discovery", std::make_unique<RecordingConnection>(&calls));
  // Covers the number kinds that need different encodings: 600 as unsigned, -2 as signed and 1.5
  // as a double.
  Result<std::string> opts = JSONObjectToMsgPack(R"({"tube_options":{"ttr":600,"mode":"fifo","neg":-2,"f":1.5}})");
  ASSERT_TRUE(opts.ok());
  // Empty option text is accepted and is sent as an empty map, as the first expected message
  // shows.
  Status st = q.RegisterRequestsProcessor("", "");
  EXPECT_EQ(st.error().text(), "tarantool.conn.Call jorvane.requests_processing.register: no store here");
  (void)q.RegisterRequestsProcessor(*opts, "");
  (void)q.GetRequests(100, 0);
  (void)q.AckRequests({9, 3, 7});
  // Four requests give four calls, so a failed call is not repeated. The assertion also guards the
  // indexing below.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("jorvane.requests_processing.register"),
                                     W().arr(4).s("api_discovery").map(0).arr(1).map(0).map(0).out));
  // The keys are expected in the order of the JSON text, not sorted; a conversion that reordered
  // them would change the bytes and fail here.
  EXPECT_EQ(calls[1].second, W().arr(4).s("api_discovery").map(1).s("tube_options").map(4).s("ttr").u(600).s("mode").s("fifo")
                                 .s("neg").i(-2).s("f").put(mp_encode_double, 1.5).arr(1).map(0).map(0).out);
  EXPECT_EQ(calls[2], std::make_pair(std::string("jorvane.requests_processing.take"),
                                     W().arr(4).s("api_discovery").u(100).u(0).b(true).out));
  // Task ids go out in the order given, 9, 3, 7.
  EXPECT_EQ(calls[3], std::make_pair(std::string("jorvane.requests_processing.ack"),
                                     W().arr(2).s("api_discovery").arr(3).u(9).u(3).u(7).out));
  // Valid JSON is not enough: the top level must be an object, so an array and a plain string are
  // refused too.
  for (const char* bad : {"[1]", "nope", "\"x\""}) EXPECT_FALSE(JSONObjectToMsgPack(bad).ok()) << bad;
}

// Port 0 lets the system choose a free port, so tests must ask the running store for the real one
// after each start.
const std::string kStoreConfig =
    "service:\n"
    "  address: \"127.0.0.1:0\"\n"
    "  logLevel: info\n"
    "  maxMemory: 268435456\n";

struct QueueFixture : ::testing::Test {
  jt::TempDir dir;
  // Atomic because the refresher can read it on the daemon thread. It is read at each connect, so
  // storing a new port redirects the next connection.
  std::atomic<int> port{0};
  std::vector<std::string> reported;
  // Guards reported while the error callback appends to it.
  std::mutex mu;
  svc::ManualClock clock;
  std::shared_ptr<ConfigStore> store;

  QueueFixture() {
    JobCfg cfg;
    // RegistersAndRegistersAgainAfterARestart advances the manual clock by this same period to
    // cause one tick.
    cfg.ConfigWorkerPeriod = 10s;
    store = std::make_shared<ConfigStore>(cfg);
    jt::write_file(dir / "jstore.yaml", kStoreConfig);
  }
  // Builds a queue whose callbacks capture the fixture, so the queue must not outlive it. The
  // deadline is copied into the refresher and applies to each connection it makes.
  std::unique_ptr<Queue> queue(std::chrono::nanoseconds deadline = 2s) {
    StoreRefresher refresher = [this, deadline](const Context&, const svc::Logger&,
                                                std::unique_ptr<StoreConnection>* place) -> Status {
      Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(port.load()));
      // Returning here leaves *place untouched; it is assigned only once the connect has
      // succeeded.
      if (!c.ok()) return Error::wrap("tarantool connect error: %w", c.error());
      *place = std::make_unique<StoreClientConnection>(std::move(*c), deadline);
      return Status::success();
    };
    return std::make_unique<Queue>(svc::Logger(), "api_discovery", refresher, [this](const Error& e) {
      std::lock_guard lock(mu);
      reported.push_back(e.text());
    }, store, clock);
  }
  // The queues jstore lists, as text.
  std::string stats() {
    // Opens its own connection, so the answer does not depend on the state of the queue under
    // test.
    Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(port.load()));
    if (!c.ok()) return "connect: " + c.error().text();
    Result<svc::StoreReply> r = (*c)->call("jorvane.requests_processing.stats", W().arr(0).out);
    return r.ok() ? svc::mp::to_text(r->data()) : r.error().text();
  }
};

TEST_F(QueueFixture, RegistersAndRegistersAgainAfterARestart) {
  auto js = std::make_unique<jt::Jstore>(dir / "jstore.yaml");
  ASSERT_TRUE(js->wait_running());
  port = js->plain_port();
  auto q = queue();
  ASSERT_TRUE(q->Init({}).ok());
  ASSERT_TRUE(q->Conn());
  EXPECT_NE(stats().find("api_discovery"), std::string::npos) << stats();

  std::vector<std::string> rest;
  js->stop(&rest);
  js = std::make_unique<jt::Jstore>(dir / "jstore.yaml");
  ASSERT_TRUE(js->wait_running());
  port = js->plain_port();
  // The restarted store does not list the queue, so finding it at the end shows that the daemon
  // registered it again.
  EXPECT_EQ(stats().find("api_discovery"), std::string::npos);
  auto old = q->Conn();
  Context ctx;
  std::thread t([&] { q->RunAsDaemon(ctx); });
  // Advancing before the daemon waits on the clock could lose the tick, so the test first waits
  // for one waiter.
  clock.await_waiters(1);
  clock.advance(10s);
  // Polls in real time, for at least ten seconds before giving up, because the reconnect happens
  // on the other thread.
  for (int k = 0; k < 10000 && q->Conn() == old; k++) std::this_thread::sleep_for(1ms);
  // The cancel must come before the join, since the daemon runs until its context ends.
  ctx.cancel();
  t.join();
  EXPECT_NE(q->Conn(), old);
  EXPECT_NE(stats().find("api_discovery"), std::string::npos) << stats();
  js->stop(&rest);
}

TEST_F(QueueFixture, StoreDownAtStart) {
  int free_port = 0;
  {
    // A port nothing listens on: bound, then closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, so bind picks a free one and getsockname then
    // reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    free_port = ntohs(a.sin_port);
    ::close(fd);
  }
  port = free_port;
  auto q = queue();
  Status st = q->Init({});
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own connect message open.
  EXPECT_EQ(st.error().text().rfind("run queue: get new connection: tarantool connect error: ", 0), 0u) << st.error().text();
  // The failure is returned by Init and also reaches the callback, exactly once.
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_FALSE(q->Conn());
}

TEST_F(QueueFixture, SilentListenerFailsAtTheDeadline) {
  // Greets like the store, then reads and never answers.
  auto js = std::make_unique<jt::Jstore>(dir / "jstore.yaml");
  ASSERT_TRUE(js->wait_running());
  // A real greeting is captured from a running store and replayed, so the client gets past
  // connecting and fails later, at its first call.
  const std::string greeting = jt::read_from(js->plain_port(), 128);
  std::vector<std::string> rest;
  js->stop(&rest);
  ASSERT_EQ(greeting.size(), 128u);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::thread silent([&] {
    std::vector<int> fds;
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      // The 50 ms timeout brings the loop back to the stop flag; a blocking accept could keep the
      // thread from ending.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      (void)::write(fd, greeting.data(), greeting.size());
      // Kept open until the end, because closing would show the client a lost connection instead
      // of silence.
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
  });
  // A short deadline keeps the wait brief, as no answer will come.
  auto q = queue(200ms);
  Status st = q->Init({});
  ASSERT_FALSE(st.ok());
  // The prefix names the register step, which proves that connecting worked and the call itself
  // failed.
  EXPECT_EQ(st.error().text().rfind("run queue: register new queue: tarantool.conn.Call jorvane.requests_processing.register: ", 0), 0u)
      << st.error().text();
  // The thread uses lfd and stop by reference, so it must be told to stop and be joined before the
  // socket is closed.
  stop = true;
  silent.join();
  ::close(lfd);
}

}  // namespace
}  // namespace jorvane::apid
