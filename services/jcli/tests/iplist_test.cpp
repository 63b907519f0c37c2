// The IP-list database and job against the fake cloud, with the rows read
// back by the sqlite3 program.
#include <gtest/gtest.h>

#include <cstdio>

#include "jacl_fixture.h"
#include "jcli_test_dir.h"
#include "jobs/iplist/iplist_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using svc::testing::Recorded;
using testing::code_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the IP-list job against a fake cloud that hands out pages of rule events, then reads the
// resulting database from outside with the sqlite3 program. Events are built as JSON text, grouped
// into pages with a continuation, and queued before a run. A one-shot run asks for pages until an
// empty one arrives, while the daemon pauses there and goes on until it is cancelled. The database
// stays in the fixture's directory between runs, so later runs in a test depend on the rows and
// continuations stored earlier.
constexpr char kEvents[] = "/v4/ip_rules/export/events";

// The sqlite3 program's output for `sql` on `db`.
std::string sqlite3(const std::string& db, const std::string& sql) {
  TempDir d;
  // The statement goes through a file, so its own quotes need no escaping in the shell command.
  testing::write_text(d.file("q.sql"), sql + "\n");
  // Error output is merged in, so a failing statement shows up as a mismatch in the compared text.
  std::string cmd = "sqlite3 '" + db + "' < '" + d.file("q.sql") + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

std::string event(const std::string& list, const std::string& rule_type, const std::string& value,
                  const std::string& event_type = "manual", const std::string& info = "{}",
                  const std::string& status = "active", int64_t expired_at = 4102444800) {
  // The info argument goes in unquoted and must itself be valid JSON. Pool 5, client c-1 and rule
  // 42 are fixed here and turn up again in the expected rows. The default expiry lies far ahead,
  // and passing 0 makes the event an expired one.
  return R"({"list":")" + list + R"(","rule_type":")" + rule_type + R"(","value":")" + value + R"(","status":")" +
         status + R"(","event_type":")" + event_type + R"(","expired_at":)" + std::to_string(expired_at) +
         R"(,"pool_id":5,"client_uuid":"c-1","rule_id":42,"additional_info":)" + info + "}";
}

std::string page(const std::vector<std::string>& events, const std::string& continuation) {
  std::string objs;
  for (const std::string& e : events) objs += (objs.empty() ? "" : ",") + e;
  return R"({"status":200,"body":{"continuation":")" + continuation + R"(","objects":[)" + objs + "]}}";
}

struct Node {
  TempDir dir;
  FakeCloud cloud;
  LogCapture logs;
  svc::Registry registry;
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", dir.path()}};
  Node() {
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    cfg.api.retry_max = 0;
    EXPECT_TRUE(cfg.write(conf()).ok());
    // The client id 7 in this answer is what the job must send back as client_id when it asks for
    // events.
    cloud.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
  }
  std::string conf() const { return dir.file("node.yaml"); }
  std::string db() const { return dir.path() + "/var/lib/jorvane-acl/6/jorvane_acl.db"; }
  Status run_once() {
    CmdLine c;
    c.args["iplist"] = {"-cfg", conf()};
    sync::JobEnv e;
    e.registry = &registry;
    e.logger = logs.logger();
    // Each call creates a new job that reads the config afresh, so what carries over from one run
    // to the next is on disk.
    return (*iplist::IpListJob::create(c, false, e))->start(svc::Context::background());
  }
  // Pages answered in order, then an empty page.
  void pages(std::vector<std::string> bodies) {
    std::vector<FakeReply> replies;
    for (auto& b : bodies) replies.push_back(FakeReply::json(200, std::move(b)));
    cloud.script(kEvents, std::move(replies));
    cloud.standing(kEvents, FakeReply::json(200, page({}, "0")));
  }
};

TEST(IpList, EventsBecomeTheReaderRows) {
  Node n;
  // The list is stored as a number: white 0, black 1, and 2 for both gray and grey. The match
  // respects case, so White is skipped. An address without a prefix length is skipped as well, and
  // one bad event does not stop the rest of the page.
  n.pages({page({event("gray", "ip_range", "10.1.2.3/32"), event("White", "ip_range", "10.0.0.0/8"),
                 event("black", "ip_range", "10.0.0.0/8", "brute", R"({"author_trigger_id":"17"})"),
                 event("grey", "ip_range", "2001:db8::/32", "brute"),
                 event("white", "ip_range", "::ffff:10.0.0.0/120", "scraping", R"({"abuse_event_id":9})"),
                 event("black", "ip_range", "10.0.0.1"), event("black", "country", "NL", "other"),
                 event("black", "datacenter", "aws"), event("white", "session", "s-1", "dirbust"),
                 event("black", "asn", "1")},
                "12")});
  ASSERT_TRUE(n.run_once().ok()) << n.logs.text();
  EXPECT_EQ(sqlite3(n.db(), "SELECT ip_from, ip_to, is_subnet, pool_id, list, client_uuid, event_type, tag "
                            "FROM ip_v4_rules ORDER BY rowid;"),
            "167838211|167838211|0|5|2|c-1|blocked_source|42\n"
            "167772160|184549375|1|5|1|c-1|brute|17\n");
  // IPv6 bounds are 16-byte values, hence hex(). The IPv4-mapped range stays in this table instead
  // of moving to the IPv4 one. A brute event without a trigger id gets the text <nil> as its tag.
  EXPECT_EQ(sqlite3(n.db(), "SELECT hex(ip_from), hex(ip_to), is_subnet, list, event_type, tag FROM ip_v6_rules "
                            "ORDER BY rowid;"),
            "20010DB8000000000000000000000000|20010DB8FFFFFFFFFFFFFFFFFFFFFFFF|1|2|brute|<nil>\n"
            "00000000000000000000FFFF0A000000|00000000000000000000FFFF0A0000FF|1|0|scraping|9\n");
  // quote() tells a real NULL from text: the event of type other has no tag at all, while the data
  // centre row holds the string 42.
  EXPECT_EQ(sqlite3(n.db(), "SELECT source, source_type_id, list, event_type, quote(tag) FROM source_rules;"),
            "NL|1|1|other|NULL\naws|2|1|blocked_source|'42'\n");
  EXPECT_EQ(sqlite3(n.db(), "SELECT session_id, list, tag FROM session_rules;"), "s-1|0|<nil>\n");
  // The empty page that ends the run also carries a continuation, "0", but leaves no row in the
  // history.
  EXPECT_EQ(sqlite3(n.db(), "SELECT continuation FROM exports_history;"), "12\n");
  // Three events were left out, each logged with its rule and reason and
  // counted under code 2.
  EXPECT_EQ(n.logs.count("ip list event skipped"), 3u);
  EXPECT_TRUE(n.logs.has("event: invalid list: White"));
  EXPECT_TRUE(n.logs.has("event: invalid ip range value: invalid CIDR address: 10.0.0.1"));
  EXPECT_TRUE(n.logs.has("event: invalid rule_type: asn"));
  EXPECT_NE(n.registry.expose().find(R"(jorvane_jcli_job_error{component="iplist",code="2"} 3)"), std::string::npos);
}

TEST(IpList, SchemaIsTheReadersSchema) {
  Node n;
  n.pages({});
  ASSERT_TRUE(n.run_once().ok()) << n.logs.text();
  TempDir d;
  std::string fixture = d.file("fixture.db");
  testing::write_text(d.file("schema.sql"), jacl_fixture::kSchema);
  std::system(("sqlite3 '" + fixture + "' < '" + d.file("schema.sql") + "'").c_str());
  // The two schemas are compared as text, so even spacing or the order of statements in the job's
  // SQL has to agree with the reader's schema.
  EXPECT_EQ(sqlite3(n.db(), ".schema"), sqlite3(fixture, ".schema"));
  EXPECT_EQ(testing::stat_of(n.db()).st_mode & 07777, 0664u);
  EXPECT_EQ(testing::stat_of(n.dir.path() + "/var/lib/jorvane-acl/6").st_mode & 07777, 0775u);
  // WAL mode is recorded in the database file, which is why a separate process can see it here.
  EXPECT_EQ(sqlite3(n.db(), "PRAGMA journal_mode;"), "wal\n");
}

TEST(IpList, InitReadsUntilAnEmptyPage) {
  Node n;
  std::vector<std::string> a, b;
  for (int i = 0; i < 1000; ++i) {
    // The split by 250 keeps the last octet in range and the addresses distinct: i = 999 gives
    // 10.0.3.249. A thousand events also fill the requested limit exactly.
    std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32";
    a.push_back(event("black", "ip_range", ip));
    // The second page deletes what the first one added, so the table ends up empty just if the
    // pages are applied in order.
    b.push_back(event("black", "ip_range", ip, "manual", "{}", "deleted"));
  }
  n.pages({page(a, "1000"), page(b, "2000")});
  ASSERT_TRUE(n.run_once().ok()) << n.logs.text();
  std::vector<Recorded> asked = n.cloud.requests_to(kEvents);
  ASSERT_EQ(asked.size(), 3u);
  // The job asks from one past the last stored continuation, as a string: 1 for an empty history,
  // then 1000 + 1 and 2000 + 1. The third answer is empty and ends the loop.
  const char* sent[] = {"1", "1001", "2001"};
  for (size_t i = 0; i < 3; ++i) {
    nlohmann::json body = nlohmann::json::parse(asked[i].body);
    EXPECT_EQ(body["continuation"], sent[i]);
    EXPECT_EQ(body["version"], 3);
    EXPECT_EQ(body["no_wait"], true);
    EXPECT_EQ(body["exclude_expired"], true);
    EXPECT_EQ(body["limit"], 1000);
    EXPECT_EQ(body["client_id"], 7);
  }
  EXPECT_EQ(sqlite3(n.db(), "SELECT count(*) FROM ip_v4_rules;"), "0\n");
  EXPECT_EQ(sqlite3(n.db(), "SELECT group_concat(continuation) FROM exports_history;"), "1000,2000\n");
}

TEST(IpList, ContinuationHistoryAndExpiry) {
  Node n;
  // A page whose continuation is no integer stores nothing.
  n.pages({page({event("black", "ip_range", "10.0.0.1/32")}, "x1")});
  Status st = n.run_once();
  EXPECT_EQ(code_of(st), kLocalDatabase);
  EXPECT_NE(st.error().text().find("can't sync ip list: iplist: sync: get events: invalid continuation"),
            std::string::npos)
      << st.error().text();
  // The page held a good event, so a count of 0 shows that rows and continuation are stored
  // together or not at all.
  EXPECT_EQ(sqlite3(n.db(), "SELECT count(*) FROM ip_v4_rules;"), "0\n");

  // Expired rows go at the start of a run; a history two days old gives 0.
  n.pages({page({event("black", "ip_range", "10.0.0.2/32", "manual", "{}", "active", 0),
                 event("black", "ip_range", "10.0.0.3/32")},
                "50")});
  ASSERT_TRUE(n.run_once().ok());
  // The event with expiry 0 is stored like the other one, because expired rows are cleared at the
  // start of a run, before its pages are read.
  EXPECT_EQ(sqlite3(n.db(), "SELECT count(*) FROM ip_v4_rules;"), "2\n");
  // 172800 seconds are 2 * 24 * 3600, which makes the stored continuation 50 two days old. The
  // next request then starts from 0 + 1 instead of 50 + 1.
  sqlite3(n.db(), "UPDATE exports_history SET exported_at = strftime('%s','now') - 172800;");
  n.pages({});
  ASSERT_TRUE(n.run_once().ok());
  EXPECT_EQ(sqlite3(n.db(), "SELECT ip_from FROM ip_v4_rules;"), "167772163\n");
  std::vector<Recorded> asked = n.cloud.requests_to(kEvents);
  EXPECT_EQ(nlohmann::json::parse(asked.back().body)["continuation"], "1");
}

TEST(IpList, PostAnalyticAsksNothingAndACorruptFileGoes) {
  Node n;
  NodeConfig cfg = *get_node_config(n.conf());
  cfg.mode = Mode(std::string(Mode::kPostAnalytic));
  ASSERT_TRUE(cfg.write(n.conf()).ok());
  ASSERT_TRUE(n.run_once().ok());
  // The cloud saw no request of any kind, not even the one for the user, so the mode is checked
  // before any call.
  EXPECT_TRUE(n.cloud.requests().empty());
  EXPECT_TRUE(n.logs.has("ip list synchronization skipped for node mode: post_analytic"));

  cfg.mode = Mode();
  ASSERT_TRUE(cfg.write(n.conf()).ok());
  n.pages({page({event("black", "ip_range", "10.0.0.3/32")}, "7")});
  ASSERT_TRUE(n.run_once().ok());
  // This overwrites the file header, so SQLite no longer takes the file for a database.
  testing::write_text(n.db(), std::string(4096, 'x'));
  testing::write_text(n.db() + "-wal", "stale");
  // The run that meets the corrupt file removes it together with its -wal companion and still
  // returns an error. Rebuilding is left to the next run, which starts again from 1 because the
  // stored 7 went with the file.
  Status st = n.run_once();
  EXPECT_EQ(code_of(st), kLocalDatabase);
  EXPECT_TRUE(n.logs.has("DB corrupted, removing"));
  EXPECT_FALSE(std::ifstream(n.db()).good());
  EXPECT_FALSE(std::ifstream(n.db() + "-wal").good());
  n.pages({});
  ASSERT_TRUE(n.run_once().ok());
  EXPECT_EQ(nlohmann::json::parse(n.cloud.requests_to(kEvents).back().body)["continuation"], "1");
}

TEST(IpList, DaemonPausesOnEmptyPagesAndStopsBetweenPages) {
  Node n;
  // Nothing advances this clock, so once the daemon pauses it stays there until the context is
  // cancelled.
  svc::ManualClock clock;
  n.pages({page({event("black", "ip_range", "10.0.0.9/32")}, "3")});
  CmdLine c;
  c.args["iplist"] = {"-cfg", n.conf()};
  sync::JobEnv e;
  e.clock = &clock;
  e.registry = &n.registry;
  e.logger = n.logs.logger();
  JoberPtr job = *iplist::IpListJob::create(c, true, e);
  svc::Context ctx = svc::Context::background().child();
  // The thread uses job and ctx by reference, so it must be joined before either goes out of
  // scope.
  std::thread t([&] { (void)job->start(ctx); });
  // Waiting for the job to sleep on the clock makes the request count stable. Without it the
  // checks below would race with the thread.
  clock.await_waiters(1);  // after the empty second page
  EXPECT_EQ(n.cloud.requests_to(kEvents).size(), 2u);
  nlohmann::json body = nlohmann::json::parse(n.cloud.requests_to(kEvents)[0].body);
  // A daemon lets the cloud hold the request and asks for expired events too, the opposite of what
  // the one-shot run sends for both flags.
  EXPECT_EQ(body["no_wait"], false);
  EXPECT_EQ(body["exclude_expired"], false);
  ctx.cancel();
  t.join();
  // Cancelling during the pause ends the job without a further request, and the row from the first
  // page stays stored.
  EXPECT_EQ(n.cloud.requests_to(kEvents).size(), 2u);
  EXPECT_EQ(sqlite3(n.db(), "SELECT count(*) FROM ip_v4_rules;"), "1\n");
}

}  // namespace
}  // namespace jorvane::jcli
