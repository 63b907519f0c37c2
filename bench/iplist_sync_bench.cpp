// The IP-list and IP-feed jobs at scale: 1,000,000 address ranges converted
// from events and stored in pages of 1,000 (the cloud's page size) into the
// IP-list database (counters: per page, file size); the first jacl lookup
// after a commit over those 1,000,000 ranges (the reader takes its index
// again); and a 100 MB feed downloaded from the fake cloud on the loopback,
// unpacked, digested and installed by the IP-feed job, beside the unpacking
// and digesting alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_cloud.h"
#include "jacl.h"
#include "jcli_nodeconfig.h"
#include "jobs/ipfeed/ipfeed_job.h"
#include "jobs/iplist/iplist_db.h"
#include "svc_http_client.h"

namespace {

using namespace jorvane;
using namespace jorvane::jcli;

constexpr int kPages = 1000;
constexpr int kPageSize = 1000;
// 100 shifted by 20 is 104857600 bytes, the size the installed file is compared with.
constexpr size_t kFeedBytes = size_t{100} << 20;
const char* const kClient = "c-1";

// An expiry a day ahead keeps the rows unexpired for the length of a run.
int64_t in_a_day() { return static_cast<int64_t>(::time(nullptr)) + 86400; }

// mkdtemp rewrites the string's own buffer, and the result is copied into the returned string.
std::string temp_dir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + ".XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Range n of the 1,000,000: a /28 of 10.0.0.0/4 and up for even n, a /64 of
// 2001:db8::/32 for odd n, over the three lists.
svc::japi::IPListEvent range_event(uint32_t n) {
  svc::japi::IPListEvent e;
  e.client_uuid = kClient;
  e.type = "brute";
  e.expired_at = in_a_day();
  // The lists take turns: n = 0 is black, 1 white, 2 gray, 3 black again.
  e.list = n % 3 == 0 ? "black" : n % 3 == 1 ? "white" : "gray";
  e.rule_type = "ip_range";
  e.status = "active";
  e.rule_id = n;
  e.additional_info.author_trigger_id = int64_t{17};
  if (n % 2 == 0) {
    const uint32_t a = 0x10000000u + (n / 2) * 16;
    e.value = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
              "." + std::to_string(a & 255) + "/28";
  } else {
    char text[64];
    // n / 2 is split over two groups: n = 3 gives 2001:db8:0:1::/64, and n = 131073 gives
    // 2001:db8:1:0::/64.
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", (n / 2) >> 16, (n / 2) & 0xffff);
    e.value = text;
  }
  return e;
}

// The database with the 1,000,000 ranges, stored once by the first
// benchmark that needs it.
struct StoredDb {
  std::string root = temp_dir("iplist_bench");
  IpListCfg cfg;
  std::unique_ptr<iplist::IpListDb> db;
  double store_seconds = 0;

  // The time taken covers converting the events as well as saving the pages, but not opening the
  // database.
  StoredDb() {
    cfg.file_path = root;
    Result<std::unique_ptr<iplist::IpListDb>> opened = iplist::IpListDb::open(cfg);
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    const auto start = std::chrono::steady_clock::now();
    for (int page = 0; page < kPages; ++page) {
      std::vector<iplist::EventRow> rows;
      rows.reserve(kPageSize);
      for (int i = 0; i < kPageSize; ++i) {
        // Page and position combine into a running number, so page 2, position 5 is range 2005 and
        // none repeats.
        Result<iplist::EventRow> row = iplist::event_to_row(range_event(static_cast<uint32_t>(page * kPageSize + i)));
        if (!row.ok()) std::abort();
        rows.push_back(std::move(*row));
      }
      // Pages are saved with the numbers 1 to 1000; the lookup benchmark carries on from 1001.
      if (!db->save_rows(rows, page + 1).ok()) std::abort();
    }
    store_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ~StoredDb() { std::filesystem::remove_all(root); }
};

// Whichever benchmark calls first pays for the store. The static is destroyed at exit, which
// removes the directory.
StoredDb& stored() {
  static StoredDb s;
  return s;
}

void BM_StoreMillionRangesInPages(benchmark::State& state) {
  for (auto _ : state) {
    StoredDb& s = stored();
    // The reported time is the one recorded while the database was built, so a further iteration
    // would only repeat the same figure. At 20 seconds, for example, it gives 20 ms a page and
    // 50000 ranges a second.
    state.SetIterationTime(s.store_seconds);
    state.counters["page_ms"] = s.store_seconds * 1000 / kPages;
    state.counters["ranges_per_s"] = kPages * kPageSize / s.store_seconds;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(s.db->path())) / (1 << 20);
  }
}

// Each iteration commits one new address untimed, then times the lookup that follows.
void BM_FirstLookupAfterCommitAtMillion(benchmark::State& state) {
  StoredDb& s = stored();
  const std::string& dir = s.root;  // jacl reads <dir>/6/jorvane_acl.db
  const std::string no_feed = temp_dir("iplist_bench_feed");
  jacl_handle* h = nullptr;
  // Without a feed the open reports it; the handle serves the database.
  (void)jacl_open(&h, dir.c_str(), dir.size(), no_feed.c_str(), no_feed.size(), 0);
  // The handle is tested rather than the return code, because opening without a feed reports an
  // error and still yields a usable handle.
  if (h == nullptr) {
    state.SkipWithError("jacl_open");
    return;
  }
  jacl_addr a{};
  a.family = 2;
  jacl_list_result r{};
  (void)jacl_get_ip_list_id_with_client_uuid_and_source(h, &a, kClient, 0, &r, 0);  // the first index
  uint32_t next = 0xc0a80000u;
  int64_t continuation = kPages + 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Range 0 serves as a template: its other fields stay the same in every round, and only the
    // list and the value are set anew.
    svc::japi::IPListEvent e = range_event(0);
    e.list = "black";
    e.value = std::to_string(next >> 24) + "." + std::to_string((next >> 16) & 255) + "." +
              std::to_string((next >> 8) & 255) + "." + std::to_string(next & 255) + "/32";
    Result<iplist::EventRow> row = iplist::event_to_row(e);
    if (!row.ok() || !s.db->save_rows({*row}, continuation++).ok()) {
      state.SkipWithError("save");
      break;
    }
    // The address is stored highest byte first: 192, 168, 0, 0 for the first round.
    for (int b = 0; b < 4; ++b) a.addr[b] = static_cast<uint8_t>(next >> (24 - 8 * b));
    state.ResumeTiming();
    // Resetting the result stops the previous round's black from passing the check below.
    r = jorvane_acl_default_list_result;
    const uint64_t err = jacl_get_ip_list_id_with_client_uuid_and_source(h, &a, kClient, 0, &r, 0);
    if (err != 0 || r.list != JACL_LIST_BLACK) {
      state.SkipWithError(("committed row not seen: " + std::string(err ? jacl_strerror(err) : "") + " list " +
                           std::to_string(r.list)).c_str());
      break;
    }
    // Moving to the next address means each round looks for one that was absent before its own
    // commit.
    ++next;
  }
  jacl_close(h);
  std::filesystem::remove_all(no_feed);
}

// Feed bytes that gzip shrinks to about three quarters (counter gz_MiB).
std::string feed_bytes() {
  std::string out(kFeedBytes, '\0');
  // A fixed nonzero start makes the generator yield the same feed in every run.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // One byte in four keeps all 8 bits and the other three only their low 4, so 20 bits of every
    // 32 vary and gzip has something to remove.
    out[i] = static_cast<char>(i % 4 == 0 ? (x & 0xff) : (x & 0x0f));
  }
  return out;
}

const std::string& feed() {
  static const std::string f = feed_bytes();
  return f;
}
// The packed feed is made once and shared by the benchmarks, so a call made before a timing loop
// keeps compression out of the measurement.
const std::string& feed_gz() {
  static const std::string g = *svc::http::gzip(feed());
  return g;
}

void BM_UnpackAndDigestFeed(benchmark::State& state) {
  const std::string& gz = feed_gz();
  const std::string dir = temp_dir("ipfeed_bench");
  const std::string path = dir + "/feed.tmp";
  constexpr size_t kChunk = 64 << 10;
  for (auto _ : state) {
    // O_TRUNC empties the file left by the previous iteration.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ipfeed::GunzipToFile out(fd, path, ipfeed::kMaxFeedBytes);
    if (!out.reset().ok()) state.SkipWithError("reset");
    // The input arrives in 64 KiB pieces, and substr shortens the last one to what remains.
    for (size_t at = 0; at < gz.size(); at += kChunk)
      if (!out.feed(std::string_view(gz).substr(at, kChunk)).ok()) state.SkipWithError("feed");
    if (!out.finish().ok()) state.SkipWithError("finish");
    ::close(fd);
  }
  // Throughput counts unpacked bytes, not the smaller gzip input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFeedBytes));
  std::filesystem::remove_all(dir);
}

// The digest comes from the same unpacker the previous benchmark times, here fed the whole input
// in one piece. A failed finish gives an empty string.
std::string md5_of_feed() {
  const std::string dir = temp_dir("ipfeed_bench");
  const std::string path = dir + "/feed.tmp";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ipfeed::GunzipToFile out(fd, path, ipfeed::kMaxFeedBytes);
  (void)out.reset();
  (void)out.feed(feed_gz());
  Result<std::string> md5 = out.finish();
  ::close(fd);
  std::filesystem::remove_all(dir);
  return md5.ok() ? *md5 : std::string();
}

// The whole job, one-shot: the cloud's digest, the download on the
// loopback, unpacking, digest, sync, attributes and rename.
void BM_InstallHundredMegabyteFeed(benchmark::State& state) {
  const std::string root = temp_dir("ipfeed_bench");
  ::setenv("JORVANE_JCLI_PREFIX", root.c_str(), 1);
  std::filesystem::create_directories(root + "/var/lib/jorvane-acl");
  svc::testing::FakeCloud cloud;
  cloud.exempt("/feed.gz");
  // The digest is worked out once while this answer is built, before the timing loop begins.
  cloud.standing("/v1/ipfeeds", svc::testing::FakeReply::json(200, R"({"md5":")" + md5_of_feed() + R"(","size":1,"url":")" +
                                                                      cloud.base() + R"(/feed.gz","version":3})"));
  cloud.standing("/feed.gz", svc::testing::FakeReply::json(200, feed_gz()));
  NodeConfig cfg = new_node_config();
  cfg.api.host = "127.0.0.1";
  cfg.api.port = cloud.port();
  cfg.api.use_ssl = false;
  cfg.api.retry_max = 0;
  if (!cfg.write(root + "/node.yaml").ok()) state.SkipWithError("node.yaml");
  const std::string target = root + "/var/lib/jorvane-acl/ipfeeds.mmdb";
  svc::Registry registry;
  for (auto _ : state) {
    state.PauseTiming();
    // The installed feed is removed first, so every iteration has to put the file in place again.
    std::filesystem::remove(target);
    CmdLine c;
    c.args["ipfeed"] = {"-cfg", root + "/node.yaml", "-log-level", "error"};
    sync::JobEnv e;
    e.registry = &registry;
    Result<JoberPtr> job = ipfeed::IpFeedJob::create(c, false, e);
    state.ResumeTiming();
    // Creating the job falls in the paused part; only start is timed.
    if (!job.ok() || !(*job)->start(svc::Context::background()).ok()) state.SkipWithError("ipfeed run");
  }
  // This looks at the file left by the last iteration, once timing is over.
  if (std::filesystem::file_size(target) != kFeedBytes) state.SkipWithError("feed not installed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFeedBytes));
  state.counters["gz_MiB"] = static_cast<double>(feed_gz().size()) / (1 << 20);
  std::filesystem::remove_all(root);
}

// Manual time makes the benchmark use the value given to SetIterationTime, and one iteration is
// enough because the store happens once.
BENCHMARK(BM_StoreMillionRangesInPages)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FirstLookupAfterCommitAtMillion)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UnpackAndDigestFeed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InstallHundredMegabyteFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
