// The store's HTTP endpoints, read with curl: "/metrics" checked by
// promtool and holding every family of the store (request codes by name,
// misses by queue), health and readiness, servers left off, the profiling
// index, and the debug dumps of stored requests page by page.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "in_process_store.h"
#include "jstore_endpoints.h"
#include "jstore_test_harness.h"
#include "mp_encode.h"
#include "raw_client.h"

namespace jorvane::jstore {
namespace {

using testing::InProcessStore;

// curl's answer: status line and headers, then the body ("-i").
std::string curl(uint16_t port, const std::string& path) {
  // The path goes into the shell command unquoted, so callers pass plain paths without spaces or
  // shell characters. The time limit ends a hung request after 20 seconds, and a failed curl gives
  // an empty string, since -s and the redirect drop its error text.
  std::string cmd = "curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(port) + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) pclose(p);
  return out;
}

// Cuts after the first blank line, skipping its four bytes: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n[]"
// gives "[]". An answer without a blank line, such as the empty string of a failed curl, gives an
// empty body.
std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// True when something accepts a TCP connection on the loopback port. The probe sends nothing and
// closes its socket either way; it shows that a server left off has not opened its port.
bool listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// promtool's findings over `text`, with its exit status.
std::set<std::string> promtool(const std::string& text, int* status) {
  // mkstemp writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/jstore_metrics_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // promtool reads the file through the shell's redirect, and 2>&1 joins its error stream to the
  // pipe, so findings are caught whichever stream they are printed on.
  FILE* p = popen((std::string("promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  std::set<std::string> lines;
  char buf[1024];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    std::string l(buf);
    // The newline goes, so that a finding compares and prints as plain text. Equal findings
    // collapse into one because the lines are kept in a set.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.insert(l);
  }
  *status = p != nullptr ? pclose(p) : -1;
  // Removed only after pclose has waited for promtool to end, so the file is there for as long as
  // the command needs it.
  unlink(path);
  return lines;
}

// Servers are configured with port 0, which lets the kernel pick a free one; this reads back the
// port they got. The result 0 means the server was not started, so tests assert on it before they
// build a URL.
uint16_t port_of(const svc::httpd::Server* s) { return s == nullptr ? 0 : s->local_endpoint().port(); }

TEST(StoreEndpoints, MetricsHoldEveryFamilyAndPassPromtool) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing (scripts/install-deps)";
  InProcessStore store([](Config& c) {
    c.metrics.listen_address = "127.0.0.1:0";
    c.metrics.protocol = "tcp";
  });
  // A code outside the name table, answered with error 48.
  {
    // The frame is built by hand to carry the code 20. Its one body byte, 0x80, is an empty
    // MessagePack map. The list further down expects this request under IPROTO_UNKNOWN with result
    // "success", although the answer is an error.
    testing::Client raw(store.port());
    std::string frame;
    svc::iproto::append_request(frame, 20, 1, std::string("\x80", 1));
    raw.send(frame);
    ASSERT_TRUE(raw.reply().ok());
  }
  // Misses of 3, then 2, ids whose requests are gone.
  auto gone = [&](uint64_t first, int n) {
    // The ids go straight into the queues and nothing is added to the request storage, so the take
    // that follows finds ids without a request and counts each as a miss. With first 9001 and n 3
    // the ids are 9001, 9002 and 9003.
    for (int i = 0; i < n; ++i) {
      model::RequestMeta m;
      m.RequestID = first + i;
      m.Attack = true;
      m.AclList = "none";
      store.service().queue_manager().AddToQueues(m);
    }
    auto c = store.client();
    std::string take;
    // The limit of 10 is above both batch sizes, so each take empties the queue and the size
    // expected at the end is 0.
    svc::mp::Writer(take).array(4).str("reqexp_all").uint(10).uint(0).boolean(true);
    ASSERT_TRUE(c->call("jorvane.requests_processing.take", take).ok());
  };
  // Two batches show that misses add up over takes: 3 + 2 gives the 5 expected for reqexp_all,
  // where a value overwritten by the last take would be 2. They also account for the two
  // IPROTO_CALL requests and the five puts.
  gone(9001, 3);
  gone(9101, 2);
  ASSERT_TRUE(store.client()->ping().ok());

  std::optional<svc::tcp::endpoint> at = store.service().metrics_exporter().listener_endpoint();
  ASSERT_TRUE(at);
  std::string answer = curl(at->port(), "/metrics");
  ASSERT_NE(answer.find("200 OK"), std::string::npos) << answer;
  std::string text = body_of(answer);
  // An entry that ends in a space fixes only the name and labels, because its value varies from
  // run to run. The others carry the value as well, including zeros: a family or label set has to
  // be present before its first event.
  for (const char* want : {
           "jorvane_jstore_connections_total{schema=\"TCP\"} ",
           "jorvane_jstore_connections_total{schema=\"TLS\"} 0",
           "jorvane_jstore_current_connections ",
           "jorvane_jstore_requests_total{code=\"IPROTO_UNKNOWN\",result=\"success\"} 1",
           "jorvane_jstore_requests_total{code=\"IPROTO_PING\",result=\"success\"} 1",
           "jorvane_jstore_requests_total{code=\"IPROTO_CALL\",result=\"success\"} 2",
           "jorvane_jstore_requests_total{code=\"IPROTO_SELECT\",result=\"failed\"} 0",
           "jorvane_jstore_requests_total{code=\"IPROTO_CALL_16\",result=\"success\"} 0",
           "jorvane_jstore_requests_total{code=\"IPROTO_ID\",result=\"success\"} 0",
           "jorvane_jstore_iproto_calls_total{func=\"jorvane.requests_processing.take\",result=\"success\"} 2",
           "jorvane_jstore_iproto_calls_total{func=\"box.space.requests:select\",result=\"failed\"} 0",
           "jorvane_jstore_request_storage_misses{queue=\"reqexp_all\"} 5",
           "jorvane_jstore_queue_take_requests{queue=\"reqexp_all\",result=\"success\"} ",
           "jorvane_jstore_queue_stats{queue=\"reqexp_all\",action=\"put\"} 5",
           "jorvane_jstore_queue_size{engine=\"ring\",name=\"reqexp_all\"} 0",
           "jorvane_jstore_queue_drops{queue=\"reqexp_all\"} 0",
           "jorvane_jstore_queue_throttled{queue=\"reqexp_all\"} 0",
           "jorvane_jstore_queue_ack_drops{queue=\"reqexp_all\"} 0",
           "jorvane_jstore_queue_ack_return{queue=\"reqexp_all\",result=\"failed\"} 0",
           "jorvane_jstore_kvstore_cleanups ",
           "jorvane_jstore_kvstore_errors{action=\"get_size\"} 0",
           "jorvane_jstore_kvstore_oom_errors_total 0",
           "jorvane_jstore_kvstore_insertions_total 0",
           "jorvane_jstore_kvstore_lost_insertions_total 0",
           "jorvane_jstore_kvstore_drops_total 0",
           "jorvane_jstore_kvstore_records_total 0",
           "jorvane_jstore_request_storage_rejects 0",
           "jorvane_jstore_request_storage_drops 0",
           "jorvane_jstore_request_storage_total_size ",
           "jorvane_jstore_request_storage_timeframe_size 0",
           "jorvane_jstore_blocked_stat_register_size 0",
           "jorvane_jstore_blocked_stat_unacked_size 0",
           "jorvane_jstore_blocked_stat_merged_new 0",
           "jorvane_jstore_blocked_stat_merged_updates 0",
           "jorvane_jstore_blocked_stat_rejected_full 0",
           "jorvane_jstore_blocked_stat_read_items 0",
           "jorvane_jstore_blocked_stat_ack_success 0",
           "jorvane_jstore_blocked_stat_ack_missed 0",
           "process_cpu_seconds_total ",
           "process_resident_memory_bytes ",
           "process_open_fds ",
       }) {
    // The newline in front ties the match to the start of a line, so a name inside a HELP or TYPE
    // comment does not count.
    EXPECT_NE(text.find(std::string("\n") + want), std::string::npos) << want;
  }
  // The text parses; what promtool finds is only the naming convention the
  // fixed names do not follow (and the missing help texts).
  int status = 0;
  for (const std::string& f : promtool(text, &status)) {
    bool lint = f.find("no help text") != std::string::npos || f.find("_total\" suffix") != std::string::npos ||
                f.find("\"_count\" suffix") != std::string::npos;
    EXPECT_TRUE(lint) << f;
  }
  // promtool ends with 3 when it has only lint findings and with 0 when it has none. A text it
  // cannot parse ends with another status and fails here.
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 0)) << status;
}

TEST(StoreEndpoints, HealthPprofAndServersLeftOff) {
  // The port is chosen beforehand because a server that is left off has no endpoint to ask. The
  // test needs a known number to probe after the store has started.
  uint16_t off_port = testing::free_port();
  InProcessStore store([off_port](Config& c) {
    c.health_check = {true, "127.0.0.1:0"};
    c.pprof = {false, "127.0.0.1:" + std::to_string(off_port)};
  });
  uint16_t health = port_of(store.service().health_server());
  ASSERT_NE(health, 0);
  std::string h = curl(health, "/health"), r = curl(health, "/ready");
  ASSERT_NE(h.find("HTTP/1.1 200 OK"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Type: application/json"), std::string::npos) << h;
  auto j = nlohmann::json::parse(body_of(h));
  EXPECT_EQ(j["status"], "OK");
  EXPECT_EQ(j["component"], (nlohmann::json{{"name", "jstore"}, {"version", "v1.0"}}));
  EXPECT_TRUE(j["timestamp"].is_string());
  // Only component and status are compared with /health. The timestamp belongs to each answer and
  // may differ between the two requests.
  auto jr = nlohmann::json::parse(body_of(r));
  EXPECT_EQ(jr["component"], j["component"]);
  EXPECT_EQ(jr["status"], j["status"]);
  EXPECT_NE(curl(health, "/other").find("404"), std::string::npos);
  EXPECT_EQ(store.service().pprof_server(), nullptr);
  EXPECT_FALSE(listening(off_port));

  // This second store runs beside the first, which port 0 allows without a clash. It turns on
  // profiling alone, so the checks at the end can show that health and metrics stay off when they
  // are not configured.
  InProcessStore profiled([](Config& c) { c.pprof = {true, "127.0.0.1:0"}; });
  uint16_t pprof = port_of(profiled.service().pprof_server());
  ASSERT_NE(pprof, 0);
  EXPECT_NE(body_of(curl(pprof, "/debug/pprof/")).find("cmdline"), std::string::npos);
  EXPECT_NE(curl(pprof, "/debug/pprof/cmdline").find("200 OK"), std::string::npos);
  EXPECT_NE(curl(pprof, "/debug/pprof/heap").find("404"), std::string::npos);
  EXPECT_EQ(profiled.service().health_server(), nullptr);
  EXPECT_FALSE(profiled.service().metrics_exporter().listener_endpoint());  // empty metrics address
}

TEST(StoreEndpoints, StartsWithTheCloudDown) {
  testing::TempDir dir;
  // Nothing listens on this port, so calls to the cloud fail by a refused connection, and
  // retry_max 0 in the node file asks for no further attempts.
  uint16_t closed = testing::free_port();
  testing::write_file(dir / "node.yaml", "api:\n  host: 127.0.0.1\n  port: " + std::to_string(closed) +
                                             "\n  use_ssl: false\n  uuid: u\n  secret: s\n  retry_max: 0\n");
  std::string node = (dir / "node.yaml").string();
  InProcessStore store([&node](Config& c) {
    c.api.node_config = node;
    c.metrics.push_enabled = true;
    c.metrics.push_url = "/v1/metrics";
    c.metrics.push_interval = std::chrono::seconds(30);
  });
  EXPECT_TRUE(store.client()->ping().ok());
  EXPECT_FALSE(store.service().metrics_exporter().running_push());
  EXPECT_TRUE(store.logged("failed to refresh metrics exporter settings"));
}

TEST(StoreEndpoints, DebugDumps) {
  ::setenv(kDebugEndpointEnv, "127.0.0.1:0", 1);
  // The variable is set only while this store is constructed and removed right after, so stores
  // built later in the same process do not open a debug server.
  InProcessStore store;
  ::unsetenv(kDebugEndpointEnv);
  uint16_t port = port_of(store.service().debug_server());
  ASSERT_NE(port, 0);
  EXPECT_NE(curl(port, "/last_request").find("HTTP/1.1 204"), std::string::npos);
  EXPECT_EQ(body_of(curl(port, "/snapshot")), "[]");

  request::Storage& requests = store.service().request_storage();
  ASSERT_TRUE(requests.Add("abc").ok());
  std::string last = curl(port, "/last_request");
  EXPECT_NE(last.find("HTTP/1.1 200"), std::string::npos) << last;
  // The first id is 1, and the raw bytes travel as base64: the three bytes "abc" become "YWJj",
  // while Size counts the bytes before encoding.
  EXPECT_EQ(body_of(last), R"({"ID":1,"Size":3,"RawRequest":"YWJj"})");

  // 2,500 in all: three pages, every request once, in id order.
  std::vector<std::string> bodies;
  for (int i = 2; i <= 2500; ++i) bodies.push_back("r" + std::to_string(i));
  // The views point into the strings of bodies, which therefore has to stay unchanged until the
  // call is done. With "abc" already stored, these 2,499 entries bring the total to 2,500.
  ASSERT_TRUE(requests.MultiAdd(std::vector<std::string_view>(bodies.begin(), bodies.end())).ok());
  std::string snap = curl(port, "/snapshot");
  EXPECT_NE(snap.find("Transfer-Encoding: chunked"), std::string::npos);
  // curl undoes the chunked encoding but still prints the header, so the body parses as one JSON
  // array even though it was sent in pieces.
  auto all = nlohmann::json::parse(body_of(snap));
  ASSERT_EQ(all.size(), 2500u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i]["ID"], i + 1);
  // Index 2499 is id 2500, whose body "r2500" has five bytes.
  EXPECT_EQ(all[2499]["Size"], 5);

  // A non-loopback address is refused.
  auto refused = StartDebugServer("0.0.0.0:0", requests, svc::Logger(svc::stdout_sink()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("not a loopback address"), std::string::npos);
}

}  // namespace
}  // namespace jorvane::jstore
