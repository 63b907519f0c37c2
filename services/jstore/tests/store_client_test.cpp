// The services' store client against a store in process: the road of a
// request, eight threads on one connection each getting its own replies, a
// failing call that ends the connection failing every pending call at once,
// deadlines, the reply bound, and connect failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "in_process_store.h"
#include "mp_encode.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jstore {
namespace {

namespace mp = svc::mp;
using namespace std::chrono_literals;
using testing::InProcessStore;

// A store with an echo and a slow procedure beside the real ones.
InProcessStore::Setup test_procedures() {
  return [](Service& s) {
    // The reply wraps the argument tuple, as it came, in an array of one: a call with ["after"] is
    // answered with [["after"]]. Callers can thus tell their own reply by its text.
    s.dispatcher().add("test.echo", [](const CallRequest& c) -> ProcedureResult {
      std::string data;
      mp::Writer(data).array(1).raw(c.tuple.bytes());
      return std::optional<std::string>(data);
    });
    s.dispatcher().add("test.slow", [](const CallRequest&) -> ProcedureResult {
      // 300 ms is long against the 50 ms deadline used below and short against the 5 second bound
      // on the whole pile of calls.
      std::this_thread::sleep_for(300ms);
      return std::optional<std::string>();
    });
  };
}

std::unique_ptr<svc::StoreClient> connect(InProcessStore& store, svc::StoreClientOptions o = {}) {
  return store.client(std::move(o));
}

std::string tuple_of(std::initializer_list<std::string_view> items) {
  std::string t;
  mp::Writer w(t);
  w.array(static_cast<uint32_t>(items.size()));
  for (std::string_view s : items) w.str(s);
  return t;
}

TEST(StoreClient, RequestRoad) {
  InProcessStore store;
  auto c = connect(store);
  ASSERT_TRUE(c);
  // The client holds the same instance UUID as the service it is connected to.
  EXPECT_EQ(c->instance_uuid(), store.service().instance_uuid());
  ASSERT_TRUE(c->ping().ok());
  auto reg = c->call("jorvane.requests_processing.register", tuple_of({"reqexp_all"}));
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(mp::to_text(reg->data()), "[[]]");
  testing::Head h;
  h.global_attack = 1;
  h.tags = testing::Mp().map(1).s("acl_list").s("block");
  std::string request = testing::build_request(h);
  // The request is packed on its own and travels as one string inside the argument tuple. The
  // reply carries the id given to it, 1, which the take and the ack below use.
  auto add = c->call("jorvane.add_request", tuple_of({request}));
  ASSERT_TRUE(add.ok()) << add.error().text();
  EXPECT_EQ(mp::to_text(add->data()), "[1]");
  std::string take;
  // The arguments are the queue, a count of 10, a size budget of 0 and a flag. A budget of 0 sets
  // no limit, as in the queue's own Dequeue.
  mp::Writer(take).array(4).str("reqexp_all").uint(10).uint(0).boolean(false);
  auto taken = c->call("jorvane.requests_processing.take", take);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(mp::to_text(taken->data()), "[[map[task_id:1 data:map[request_id:1]]]]");
  std::string ack;
  // Ids to acknowledge go in an array after the queue name; the reply lists the accepted ones.
  mp::Writer(ack).array(2).str("reqexp_all").array(1).uint(1);
  auto acked = c->call("jorvane.requests_processing.ack", ack);
  ASSERT_TRUE(acked.ok());
  EXPECT_EQ(mp::to_text(acked->data()), "[[1]]");
}

TEST(StoreClient, EightThreadsOneConnection) {
  InProcessStore store({}, test_procedures());
  auto c = connect(store);
  ASSERT_TRUE(c);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The text is unique over all 1600 calls, for example "3:17", so a reply handed to the
        // wrong thread or the wrong call shows up in wrong.
        std::string mine = std::to_string(t) + ":" + std::to_string(i);
        auto r = c->call("test.echo", tuple_of({mine}));
        if (!r.ok()) {
          ++failed;
          continue;
        }
        if (mp::to_text(r->data()) != "[[" + mine + "]]") ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(StoreClient, AnEndedConnectionFailsEveryPendingCallAtOnce) {
  InProcessStore store({}, test_procedures());
  auto c = connect(store);
  ASSERT_TRUE(c);
  // Calls pile up behind a slow one; the take on an unknown queue makes the
  // store close the connection; nothing may wait for a reply that never
  // comes.
  std::atomic<int> closed{0}, answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // "\x90" is an empty MessagePack array, a call without arguments. Each call ends either with
    // its reply or with the closed error, depending on how far the store got before it closed the
    // connection.
    threads.emplace_back([&] {
      auto r = c->call("test.slow", "\x90");
      if (r.ok()) ++answered;
      if (!r.ok() && r.error().is(svc::kStoreConnectionClosed)) ++closed;
    });
  }
  std::string take;
  mp::Writer(take).array(4).str("nosuchqueue").uint(1).uint(0).boolean(true);
  auto started = std::chrono::steady_clock::now();
  auto bad = c->call("jorvane.requests_processing.take", take);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(svc::kStoreConnectionClosed)) << bad.error().text();
  for (std::thread& t : threads) t.join();
  // Eight slow calls take 8 * 300 ms = 2.4 seconds even one after another, so passing 5 seconds
  // means that something waited for a reply that was not coming.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A call that failed for another reason, such as a timeout, would be in neither counter and make
  // the sum fall short of 8.
  EXPECT_EQ(closed + answered, 8);
  EXPECT_FALSE(c->connected());
  // The client does not reconnect by itself; calls after the end fail with the same error as the
  // pending ones.
  auto later = c->ping();
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is(svc::kStoreConnectionClosed));
  // The caller learns only that the connection closed; the reason is in the store's log.
  EXPECT_TRUE(store.logged("Queue with ID 'nosuchqueue' not found"));
}

TEST(StoreClient, DeadlinesAndTheReplyBound) {
  InProcessStore store({}, test_procedures());
  auto c = connect(store);
  ASSERT_TRUE(c);
  // The deadline passes after 50 ms while the procedure sleeps for 300, so the call gives up with
  // its reply still on the way.
  auto slow = c->call("test.slow", "\x90", std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(svc::kStoreCallTimeout));
  // The connection stays; the late reply is dropped, not given to the next.
  auto echo = c->call("test.echo", tuple_of({"after"}));
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(mp::to_text(echo->data()), "[[after]]");

  svc::StoreClientOptions small;
  // The echo of 100 characters cannot fit in 32 bytes. Unlike a missed deadline, an oversized
  // reply ends the connection, and the error text names the bound.
  small.max_reply_length = 32;
  auto d = connect(store, small);
  ASSERT_TRUE(d);
  auto big = d->call("test.echo", tuple_of({std::string(100, 'x')}));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(svc::kStoreConnectionClosed));
  EXPECT_NE(big.error().text().find("exceeds the maximum of 32"), std::string::npos) << big.error().text();
}

TEST(StoreClient, ConnectFailures) {
  int port = 0;
  {
    InProcessStore store;
    // The store is destroyed at the end of this block, which leaves a port number that was in use
    // a moment ago and has no listener now.
    port = store.port();
  }
  auto refused = svc::StoreClient::connect("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix; the system's own reason after it is left open.
  EXPECT_EQ(refused.error().text().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.error().text();
}

}  // namespace
}  // namespace jorvane::jstore
