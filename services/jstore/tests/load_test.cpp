// A bounded load run of the real binary on the loopback: 8 connections add
// 200,000 serialized requests of about 2 KB (`make test-long`, JV_TEST_LONG=1;
// 20,000 otherwise) while one consumer takes and acknowledges them.  Every add must get its id, the consumer must receive
// every request once (the backlog it leaves fits the memory share, so
// nothing may be evicted before it is taken), and the process's peak
// resident memory must stay within service.maxMemory plus kOverhead.  The
// add rate is printed, not asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include "in_process_store.h"
#include "jstore_test_harness.h"
#include "mp_encode.h"
#include "svc_msgpack.h"
#include "svc_store_client.h"

namespace jorvane::jstore {
namespace {

namespace mp = svc::mp;
using namespace jorvane::jstore::testing;

constexpr int kConnections = 8;
const char* const kLongRun = std::getenv("JV_TEST_LONG");
const int kRequests = kLongRun != nullptr && std::string_view(kLongRun) == "1" ? 200000 : 20000;
constexpr size_t kRequestSize = 2048;
constexpr uint64_t kMaxMemory = 512ull << 20;
// Beyond the configured maximum: the binary, the thread stacks, the
// sanitizers' shadow and bookkeeping of the test build (quarantine cut to
// 16 MiB below), and the take replies in flight.
constexpr uint64_t kOverhead = 256ull << 20;
constexpr auto kTimeLimit = std::chrono::seconds(240);

uint64_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string request_of_size(size_t size) {
  Head h;
  h.body_padding = 1;
  size_t base = build_request(h).size();
  h.body_padding = size - base + 1 - 1;  // a bin 8 header up to 255, bin 16 beyond
  std::string r = build_request(h);
  while (r.size() > size && h.body_padding > 0) {
    --h.body_padding;
    r = build_request(h);
  }
  return r;
}

TEST(StoreLoad, EightProducersOneConsumer) {
  TempDir dir;
  write_file(dir / "jstore.yaml", "service:\n  address: \"127.0.0.1:0\"\n  maxMemory: " + std::to_string(kMaxMemory) +
                                      "\n  logLevel: info\n");
  Jstore js(dir / "jstore.yaml", {"ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=0"});
  ASSERT_TRUE(js.wait_running());
  const uint16_t port = static_cast<uint16_t>(js.plain_port());
  const std::string request = request_of_size(kRequestSize);
  std::string add_tuple;
  mp::Writer(add_tuple).array(1).str(request);

  auto consumer_client = svc::StoreClient::connect("127.0.0.1", port);
  ASSERT_TRUE(consumer_client.ok()) << consumer_client.error().text();
  std::string reg;
  mp::Writer(reg).array(2).str("load").map(1).str("capacity").uint(kRequests);
  ASSERT_TRUE((*consumer_client)->call("jorvane.requests_processing.register", reg).ok());

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::atomic<int> added{0}, add_failures{0};
  std::atomic<bool> producers_done{false};
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kConnections; ++p) {
    producers.emplace_back([&] {
      auto c = svc::StoreClient::connect("127.0.0.1", port);
      if (!c.ok()) {
        add_failures += kRequests / kConnections;
        return;
      }
      for (int i = 0; i < kRequests / kConnections && std::chrono::steady_clock::now() < deadline; ++i) {
        auto r = (*c)->call("jorvane.add_request", add_tuple);
        (r.ok() ? added : add_failures)++;
      }
    });
  }

  std::set<uint64_t> received;
  size_t bad_bodies = 0;
  std::string take;
  mp::Writer(take).array(4).str("load").uint(1000).uint(0).boolean(true);
  svc::StoreClient& consumer = **consumer_client;
  while (received.size() < static_cast<size_t>(kRequests) && std::chrono::steady_clock::now() < deadline) {
    bool last_round = producers_done.load();
    auto r = consumer.call("jorvane.requests_processing.take", take);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<uint64_t> ids;
    for (const TakenTask& t : taken_tasks(r->data())) {
      ids.push_back(t.id);
      if (t.request != request) ++bad_bodies;
    }
    if (ids.empty()) {
      if (last_round && added + add_failures == kRequests) break;
      if (added + add_failures == kRequests) producers_done = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    received.insert(ids.begin(), ids.end());
    ASSERT_TRUE(consumer.call("jorvane.requests_processing.ack", ack_tuple("load", ids)).ok());
  }
  for (std::thread& t : producers) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uint64_t peak = peak_rss(js.proc().pid());

  EXPECT_EQ(added.load(), kRequests);
  EXPECT_EQ(add_failures.load(), 0);
  EXPECT_EQ(received.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(bad_bodies, 0u);
  EXPECT_LE(peak, kMaxMemory + kOverhead) << "peak resident memory " << (peak >> 20) << " MiB";
  std::printf("jstore load: %d adds of %zu bytes over %d connections in %.2f s: %.0f adds/s; %zu taken; peak RSS %llu MiB\n",
              added.load(), request.size(), kConnections, seconds, added.load() / seconds, received.size(),
              static_cast<unsigned long long>(peak >> 20));
  RecordProperty("adds_per_second", static_cast<int>(added.load() / seconds));
  std::vector<std::string> rest;
  EXPECT_EQ(js.stop(&rest), 0);
}

}  // namespace
}  // namespace jorvane::jstore
