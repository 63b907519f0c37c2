// Metering of store traffic: the four byte counters see what moves after
// the greeting, calls are counted and timed in truncated milliseconds
// whatever their outcome, and the switch turns it all off.
#include <gtest/gtest.h>

#include <cstdlib>

#include "in_process_store.h"
#include "jcli_metering.h"

namespace jorvane::jcli {
namespace {

using jstore::testing::InProcessStore;
using namespace std::chrono_literals;

// An absent name reads as UINT64_MAX, so a check against 0 passes only for a counter that is
// registered and has not moved.
uint64_t counter_value(svc::Registry& r, const std::string& name) {
  if (!r.contains(name)) return UINT64_MAX;
  return (*r.counter(name))->get();
}

// The switch is cleared before and after each test, so neither a value from the calling shell nor
// the one set in SwitchedOff reaches another test.
class Metering : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("JORVANE_THROUGHPUT_METRICS"); }
  void TearDown() override { unsetenv("JORVANE_THROUGHPUT_METRICS"); }
};

TEST_F(Metering, BytesAfterTheGreetingFillTheFourCounters) {
  InProcessStore store;
  svc::Registry reg;
  // The two hooks below hold references to these totals, so they are declared before the client
  // that is given the hooks.
  size_t rx_seen = 0, tx_seen = 0;
  svc::StoreClientOptions o = metered_store_options(
      "reqexp", {}, [&rx_seen](size_t n) { rx_seen += n; }, [&tx_seen](size_t n) { tx_seen += n; }, reg);
  auto c = svc::StoreClient::connect("127.0.0.1", store.port(), o);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(counter_value(reg, "jorvane_jcli_request_storage_bytes_rx_total"), 0u);  // the greeting is not counted
  ASSERT_TRUE((*c)->ping().ok());
  // A ping request: length 1 byte, header {0: 64, 1: 1} 5, body {} 1.
  EXPECT_EQ(counter_value(reg, "jorvane_jcli_request_storage_bytes_tx_total"), 7u);
  EXPECT_EQ(counter_value(reg, "jorvane_jcli_request_storage_bytes_tx{component=\"reqexp\"}"), 7u);
  // The reply's exact length is left open. With a single component, its own counter and the total
  // must agree.
  uint64_t rx = counter_value(reg, "jorvane_jcli_request_storage_bytes_rx{component=\"reqexp\"}");
  EXPECT_GT(rx, 5u);
  EXPECT_EQ(counter_value(reg, "jorvane_jcli_request_storage_bytes_rx_total"), rx);
  (*c)->close();
  // The caller's own hooks see the same amounts as the counters, so metering adds to them and does
  // not replace them.
  EXPECT_EQ(tx_seen, 7u);
  EXPECT_EQ(rx_seen, rx);
}

TEST_F(Metering, CallsAreCountedAndTimedWhateverTheOutcome) {
  InProcessStore store;
  svc::Registry reg;
  auto t0 = std::chrono::steady_clock::time_point(1s);
  // Clock readings in pairs, start and end of a call: the ping takes 999 µs and the read 1500 µs.
  // The recorder must read the clock exactly twice per call, or the pairs shift and both sums
  // change.
  std::vector<std::chrono::steady_clock::time_point> times = {t0, t0 + 999us, t0 + 2s, t0 + 2s + 1500us};
  size_t at = 0;
  StoreLatencyRecorder rec("cntexp", reg, [&] { return times[at++ % times.size()]; });
  auto c = svc::StoreClient::connect("127.0.0.1", store.port());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(rec.track_ping(**c).ok());
  (*c)->close();
  // The client is closed by now, which is what makes this call fail.
  EXPECT_FALSE(rec.track_call(**c, "jorvane.counter.read", "\x91\x00").ok());  // fails: still counted
  // The request count is per component, so both calls land here, while the latency summaries below
  // are split by method and hold one call each.
  EXPECT_EQ(counter_value(reg, "jorvane_jcli_request_storage_request_count{component=\"cntexp\"}"), 2u);
  auto ping = (*reg.summary("jorvane_jcli_request_storage_latency_ms{component=\"cntexp\",method=\"ping\"}",
                            {0.5, 0.9, 0.97, 0.99, 1}))
                  ->snapshot();
  EXPECT_EQ(ping.count, 1u);
  EXPECT_EQ(ping.sum, 0);  // 999 µs is 0 ms
  auto read = (*reg.summary("jorvane_jcli_request_storage_latency_ms{component=\"cntexp\",method=\"jorvane.counter.read\"}",
                            {0.5, 0.9, 0.97, 0.99, 1}))
                  ->snapshot();
  EXPECT_EQ(read.count, 1u);
  EXPECT_EQ(read.sum, 1);  // 1.5 ms is 1 ms
}

TEST_F(Metering, SwitchedOff) {
  // Set before the options and the recorder are made, so that both are built with the switch off.
  setenv("JORVANE_THROUGHPUT_METRICS", "false", 1);
  InProcessStore store;
  svc::Registry reg;
  bool called = false;
  svc::StoreClientOptions o =
      metered_store_options("off", {}, [&](size_t) { called = true; }, [&](size_t) { called = true; }, reg);
  // The receive hook passed in is dropped along with the counters: the returned options hold an
  // empty function.
  EXPECT_FALSE(o.on_bytes_received);
  StoreLatencyRecorder rec("off", reg);
  auto c = svc::StoreClient::connect("127.0.0.1", store.port(), o);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(rec.track_ping(**c).ok());
  EXPECT_FALSE(called);
  EXPECT_FALSE(reg.contains("jorvane_jcli_request_storage_bytes_rx_total"));
  EXPECT_FALSE(reg.contains("jorvane_jcli_request_storage_bytes_tx{component=\"off\"}"));
  // Unlike the byte counters, which are absent, the request counter is still registered and stays
  // at 0. If it were absent, counter_value would give UINT64_MAX and fail this check.
  EXPECT_EQ(counter_value(reg, "jorvane_jcli_request_storage_request_count{component=\"off\"}"), 0u);
}

}  // namespace
}  // namespace jorvane::jcli
