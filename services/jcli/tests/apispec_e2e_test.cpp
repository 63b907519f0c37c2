// The jcli binary's specification job and the dravik binary over one
// database: the fake cloud lists documents, `jcli run job:apispec` stores
// them "new", dravik loads them ("applied") and answers validation requests
// by them, the job reports them ("synced") and the cloud receives their ids
// and versions.  A changed document comes back "new" and gives the new
// verdict; a document the cloud no longer lists goes at the next full
// re-synchronisation; a document that does not parse stays "new".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "jcli_test_dir.h"
#include "jobs/apispec/apispec_job.h"
#include "svc_local_http.h"
#include "svc_test_process.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;
using svc::testing::ChildProcess;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using svc::testing::Recorded;
using testing::TempDir;

// Runs the two real programs over one SQLite file, with a fake cloud on the other side. The
// fixture writes node.yaml, answers the list request from docs_ and serves each document under its
// own path; the test swaps the documents with offer while the job is stopped, then starts it
// again. Results are read from three places: the status column, dravik's answers and the versions
// reported to the cloud. The work happens in other processes, so most steps are awaited by
// polling.
constexpr const char* kList = "/v4/clients/7/rules/api-specs";
constexpr const char* kStat = "/v2/node/stat/api_specs";

// getenv gives null for an unset variable, and a std::string must not be built from null.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Gives back the program's output with a line break after every line, so a query result "new"
// reads "new\n". The exit code is dropped: a failed program shows only through its output.
std::string run_program(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv), {}, false);
  std::string out;
  while (std::optional<std::string> line = p.read_line(std::chrono::seconds(30))) out += *line + "\n";
  (void)p.wait();
  return out;
}

// The timeout lets a query wait up to 5 s for a lock, because the job and dravik work on the same
// file.
std::string sqlite3(const std::string& db, const std::string& sql) {
  return run_program({"sqlite3", "-cmd", ".timeout 5000", db, sql});
}

// Tries once more after the deadline, so a condition that came true during the last sleep still
// counts.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// Port 0 lets the system choose. The listener closes on return, which leaves the number for dravik
// to bind; 0 means that listening failed.
int free_port() {
  auto s = svc::http::LocalServer::listen("127.0.0.1:0");
  return s.ok() ? (*s)->port() : 0;
}

// Turns "a%3Ab+c" into "a:b c". An escape needs two characters after the percent sign; a cut one
// such as "%3" at the end is copied as it stands.
std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Each pair is decoded before the comparison, because the brackets of a key may arrive escaped:
// "p=1&filter%5Bx%5D=2" asked for "filter[x]" gives "2". A missing key gives an empty text, the
// same as an empty value.
std::string query_value(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string kv = url_decode(q.substr(0, amp));
    if (kv.rfind(std::string(key) + "=", 0) == 0) return kv.substr(key.size() + 1);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return "";
}

const char* kJsonSpec = R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{
 "/items":{"get":{"parameters":[{"name":"id","in":"query","required":true,"schema":{"type":"integer"}}],
 "responses":{"200":{"description":"ok"}}}}}})";
// Differs from the first version by the maximum of 2 as well as the version text, so id=3 turns
// from accepted to refused while id=2 stays accepted.
const char* kJsonSpecChanged = R"({"openapi":"3.0.3","info":{"title":"t","version":"2"},"paths":{
 "/items":{"get":{"parameters":[{"name":"id","in":"query","required":true,"schema":{"type":"integer","maximum":2}}],
 "responses":{"200":{"description":"ok"}}}}}})";
const char* kYamlSpec = R"(openapi: 3.0.3
info: {title: y, version: '1'}
paths:
  /y/{n}:
    get:
      parameters:
        - {name: n, in: path, required: true, schema: {type: integer}}
      responses:
        200:
          description: ok
)";
// The operation refers to a parameter, which in turn refers to a schema, so a right verdict needs
// both references followed.
const char* kRefSpec = R"({"openapi":"3.0.3","info":{"title":"r","version":"1"},
 "components":{"schemas":{"Id":{"type":"integer"}},"parameters":{"IdParam":{"name":"id","in":"query","required":true,
 "schema":{"$ref":"#/components/schemas/Id"}}}},
 "paths":{"/r":{"get":{"parameters":[{"$ref":"#/components/parameters/IdParam"}],"responses":{"200":{"description":"ok"}}}}}})";

struct Doc {
  int64_t id;
  std::string content;
  std::string mime;
  // RFC 3339 text. The test expects the same moment, in Unix seconds, as the version reported to
  // the cloud.
  std::string changed;
};

class ApiSpecEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    jcli_ = env_or_empty("JV_JCLI");
    dravik_ = env_or_empty("JV_DRAVIK");
    // The skip returns from SetUp, and the test body does not run.
    if (jcli_.empty() || dravik_.empty()) GTEST_SKIP() << "binaries not given";
    prefix_ = dir_.file("prefix");
    std::system(("mkdir -p '" + prefix_ + "/etc/jorvane'").c_str());
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud_.port();
    cfg.api.use_ssl = false;
    cfg.api.uuid = "n-1";
    cfg.api.secret = "s-1";
    ASSERT_TRUE(cfg.write(conf()).ok());
    cloud_.expect_credentials("n-1", "s-1");
    cloud_.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
    cloud_.standing(kStat, FakeReply::json(200, R"({"status":200,"body":{}})"));
    cloud_.respond(kList, [this](const Recorded& r) {
      const std::string after = query_value(r.query, "filter[file_changed_after]");
      // If the filter is missing or does not parse, bound holds an error and the whole list is
      // sent.
      Result<int64_t> bound = apispec::parse_rfc3339(after);
      nlohmann::json items = nlohmann::json::array();
      // The handler reads docs_ while the test may be replacing it in offer, which takes the same
      // lock.
      std::lock_guard lock(mu_);
      for (const Doc& d : docs_) {
        // Strictly later than the bound: a document changed in that very second is left out.
        if (bound.ok() && *apispec::parse_rfc3339(d.changed) <= *bound) continue;
        items.push_back({{"id", d.id},
                         {"file",
                          {{"signed_url", cloud_.base() + "/doc/" + std::to_string(d.id) + "?sig=x"},
                           {"checksum", apispec::checksum_text(d.content)},
                           {"mime_type", d.mime}}},
                         {"file_changed_at", d.changed}});
      }
      return FakeReply::json(200, nlohmann::json{{"items", items}, {"total_pages", 1}}.dump());
    });
  }
  // Every document is served before docs_ names it, so a list reply cannot point to a path that
  // has no answer yet. Paths from earlier offers are not withdrawn; a dropped document disappears
  // from the list only.
  void offer(std::vector<Doc> docs) {
    for (const Doc& d : docs) {
      cloud_.exempt("/doc/" + std::to_string(d.id));
      cloud_.standing("/doc/" + std::to_string(d.id), FakeReply::json(200, d.content));
    }
    std::lock_guard lock(mu_);
    docs_ = std::move(docs);
  }
  std::string conf() const { return prefix_ + "/etc/jorvane/node.yaml"; }
  std::string db() const { return prefix_ + "/var/lib/jorvane-api/3/jorvane_api.db"; }
  std::unique_ptr<ChildProcess> start_jcli() {
    std::vector<std::string> argv = {
        "env", "JORVANE_JCLI_PREFIX=" + prefix_, "JORVANE_SYNCNODE=false", jcli_, "-cfg", conf(), "-lock",
        dir_.file("jcli.lock"), "run", "job:register", "-enabled=false", "job:apispec", "-notify_period", "1s"};
    // Adds the arguments for the jobs other than apispec.
    for (std::string& a : testing::jobs_off({"apispec"})) argv.push_back(std::move(a));
    return std::make_unique<ChildProcess>(std::move(argv));
  }
  // Reads the output to its end before waiting, since a child blocked on a full pipe would not
  // exit. The pointer is emptied at the end so that the next start can fill it.
  void stop(std::unique_ptr<ChildProcess>& p) {
    p->signal(SIGTERM);
    std::string seen;
    while (std::optional<std::string> line = p->read_line(std::chrono::seconds(20))) seen += *line + "\n";
    EXPECT_EQ(p->wait(), 0) << seen;
    // The job's own runs end without error (jobs of other parts may log
    // theirs: no store runs here).
    std::istringstream lines(seen);
    for (std::string l; std::getline(lines, l);) {
      if (l.find(R"("component":"apispec")") != std::string::npos) {
        EXPECT_EQ(l.find("done with error"), std::string::npos) << l;
      }
    }
    p.reset();
  }
  // Takes new ports on each call and returns once the liveness page says "up". The update period
  // of 1 s keeps the polling in the test short.
  void start_dravik() {
    api_port_ = free_port();
    health_port_ = free_port();
    dravik_proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        dravik_, "--api-host", "http://127.0.0.1:" + std::to_string(api_port_), "--health-api-host",
        "127.0.0.1:" + std::to_string(health_port_), "--specification-update-period", "1s"},
        std::vector<std::string>{"SPECX_API_MODE_DEBUG_PATH_DB=" + db()});
    ASSERT_TRUE(eventually([&] {
      return run_program({"curl", "-s", "-w", "\\n", "http://127.0.0.1:" + std::to_string(health_port_) + "/v1/liveness"})
                 .find("up") != std::string::npos;
    }));
  }
  // dravik's answer body for `path` under the schema ids.
  std::string verdict(const std::string& ids, const std::string& path) {
    // curl ends the body with a line break: the reader gives whole lines.
    std::string out = run_program({"curl", "-s", "-w", "\\n", "-H", "X-JORVANE-SCHEMA-ID: " + ids,
                                   "http://127.0.0.1:" + std::to_string(api_port_) + path});
    // Removes the line break that run_program added, so the body can be compared whole.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Gives the status with a line break, or an empty text when there is no such row; the test uses
  // the latter to see a deletion.
  std::string status(int64_t id) {
    return sqlite3(db(), "SELECT status FROM openapi_schemas WHERE schema_id=" + std::to_string(id) + ";");
  }
  // The (id, version) pairs the cloud received.
  std::set<std::pair<int64_t, int64_t>> reported() {
    // Gathers from all requests since the fixture was made, across restarts of the job. After
    // document 1 changes, the set holds both of its versions, so later checks look for one pair
    // instead of comparing the whole set.
    std::set<std::pair<int64_t, int64_t>> out;
    for (const Recorded& r : cloud_.requests_to(kStat)) {
      const nlohmann::json body = nlohmann::json::parse(r.body);
      for (const auto& s : body["api_specs"]) out.insert({s["id"].get<int64_t>(), s["version"].get<int64_t>()});
    }
    return out;
  }

  TempDir dir_;
  FakeCloud cloud_;
  std::mutex mu_;
  std::vector<Doc> docs_;
  std::string prefix_, jcli_, dravik_;
  int api_port_ = 0, health_port_ = 0;
  // Declared last and so destroyed first: the process handle goes before the fake cloud and the
  // directory that holds the database.
  std::unique_ptr<ChildProcess> dravik_proc_;
};

// The cloud lists what changed after the job's last import: the first
// versions lie before the test, the changed one after the first import.
const int64_t kNow = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
// One day, 86400 s, before the test.
const int64_t kV1 = kNow - 86400;
// One hour ahead, so it is later than any import time recorded while the test runs, and the strict
// comparison in the list handler lets it through.
const int64_t kV2 = kNow + 3600;
const std::string kT1 = apispec::format_rfc3339(kV1);
const std::string kT2 = apispec::format_rfc3339(kV2);

TEST_F(ApiSpecEndToEnd, TheJobsDocumentsServedByDravik) {
  // One plain JSON document, one in YAML, one with references and one that is not valid JSON.
  offer({{1, kJsonSpec, "application/json", kT1},
         {2, kYamlSpec, "application/yaml", kT1},
         {3, kRefSpec, "application/json", kT1},
         {4, R"({"openapi": broken)", "application/json", kT1}});
  auto job = start_jcli();
  // Dravik is started only after the job has written a row, so the database it is pointed at
  // already exists.
  ASSERT_TRUE(eventually([&] { return status(1) == "new\n" || status(1) == "synced\n"; }));
  start_dravik();
  // Joining the three texts makes one poll succeed only when all three rows are synced at the same
  // time.
  ASSERT_TRUE(eventually([&] { return status(1) + status(2) + status(3) == "synced\nsynced\nsynced\n"; }))
      << status(1) << status(2) << status(3);
  EXPECT_EQ(status(4), "new\n");
  // The whole set is compared, which also shows that document 4 was not reported.
  EXPECT_EQ(reported(), (std::set<std::pair<int64_t, int64_t>>{{1, kV1}, {2, kV1}, {3, kV1}}));

  EXPECT_EQ(verdict("1", "/items?id=3"), R"({"summary":[{"schema_id":1,"status_code":200}]})");
  // Accepted requests are compared by the whole body, refused ones only by the summary at its
  // start, whatever else the answer carries.
  EXPECT_NE(verdict("1", "/items?id=x").find(R"({"summary":[{"schema_id":1,"status_code":403}])"), std::string::npos);
  EXPECT_EQ(verdict("2", "/y/12"), R"({"summary":[{"schema_id":2,"status_code":200}]})");
  EXPECT_EQ(verdict("3", "/r?id=5"), R"({"summary":[{"schema_id":3,"status_code":200}]})");
  EXPECT_NE(verdict("3", "/r?id=x").find(R"({"summary":[{"schema_id":3,"status_code":403}])"), std::string::npos);
  // Document 4 is in the database but was not loaded, and its id gets a 500, the same answer an
  // unknown id gets further down.
  EXPECT_EQ(verdict("4", "/items?id=3"), R"({"summary":[{"schema_id":4,"status_code":500}]})");

  // The cloud changes document 1: after a restart the row is new again,
  // dravik gives the new verdict and the cloud receives the new version.
  stop(job);
  // Only document 1 carries the later time; the others keep theirs.
  offer({{1, kJsonSpecChanged, "application/json", kT2},
         {2, kYamlSpec, "application/yaml", kT1},
         {3, kRefSpec, "application/json", kT1},
         {4, R"({"openapi": broken)", "application/json", kT1}});
  job = start_jcli();
  // Waits for the new version in the reports because the status would prove nothing: the row still
  // reads "synced" from the first round until the job stores the change.
  ASSERT_TRUE(eventually([&] { return reported().count({1, kV2}) == 1; })) << status(1);
  EXPECT_NE(verdict("1", "/items?id=3").find(R"({"summary":[{"schema_id":1,"status_code":403}])"), std::string::npos);
  EXPECT_EQ(verdict("1", "/items?id=2"), R"({"summary":[{"schema_id":1,"status_code":200}]})");
  EXPECT_EQ(status(1), "synced\n");

  // The cloud drops document 2: with the "clean" row aged, the next pass
  // removes it and dravik no longer knows it.
  stop(job);
  offer({{1, kJsonSpecChanged, "application/json", kT2},
         {3, kRefSpec, "application/json", kT1},
         {4, R"({"openapi": broken)", "application/json", kT1}});
  sqlite3(db(), "UPDATE openapi_schema_events SET created_at='2000-01-01T00:00:00Z' WHERE type='clean';");
  job = start_jcli();
  ASSERT_TRUE(eventually([&] { return status(2).empty(); }));
  // The row is gone from the database first; dravik drops its loaded copy at a later update, so
  // the verdict is polled too.
  EXPECT_TRUE(eventually([&] {
    return verdict("2", "/y/12") == R"({"summary":[{"schema_id":2,"status_code":500}]})";
  })) << verdict("2", "/y/12");
  EXPECT_EQ(status(4), "new\n");
  // Covers the reports of all three job runs.
  for (const auto& [id, version] : reported()) EXPECT_NE(id, 4);
  stop(job);
  dravik_proc_->signal(SIGTERM);
  // Dravik must end cleanly on SIGTERM, with exit code 0.
  EXPECT_EQ(dravik_proc_->wait(), 0);
}

}  // namespace
}  // namespace jorvane::jcli
