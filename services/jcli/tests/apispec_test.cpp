// The specification database and its job against the fake cloud; rows read
// back and changed by the sqlite3 program as the validation service would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "jcli_test_dir.h"
#include "jobs/apispec/apispec_job.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;
using apispec::ApiSpecJob;
using apispec::SpecDb;
using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using svc::testing::Recorded;
using testing::code_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The 7 must match the clientid that Node's /v1/user reply hands out; if the two differ, the job
// asks for a path with no reply registered here.
constexpr const char* kList = "/v4/clients/7/rules/api-specs";
constexpr const char* kStat = "/v2/node/stat/api_specs";

// Feeds the SQL to the sqlite3 program through a script file, so quotes inside the statement never
// reach the shell. Stderr is merged into the result and the exit status is dropped, so a failed
// statement shows up as unexpected text in a comparison. Each row comes back with its own newline.
std::string sqlite3(const std::string& db, const std::string& sql) {
  TempDir d;
  // The job may hold a lock on the same file, so the program waits up to 5 seconds for it instead
  // of failing at once with a busy error.
  testing::write_text(d.file("q.sql"), ".timeout 5000\n" + sql + "\n");
  std::string cmd = "sqlite3 '" + db + "' < '" + d.file("q.sql") + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the program to exit, so an UPDATE has finished before the caller goes on and
  // before the script's directory is removed.
  if (p) pclose(p);
  return out;
}

// Polls f about every 20 ms until it holds or the limit has passed. f may run many times, so it
// should only look at state, not change it.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep.
  return f();
}

// Builds a list entry as if its document were already downloaded; the signed URL and checksum stay
// unset. The default time parses to 1704164645, the schema_version that the tests below expect.
svc::japi::APISpecsItem item(int64_t id, std::string content, std::string mime = "application/json",
                             std::string changed = "2024-01-02T03:04:05Z") {
  svc::japi::APISpecsItem i;
  i.id = id;
  i.file.mime_type = std::move(mime);
  i.file.content = std::move(content);
  i.file_changed_at = std::move(changed);
  return i;
}

// Gives only the base directory; get_file_name() adds "/3/jorvane_api.db" to it.
ApiSpecCfg db_cfg(const TempDir& dir) {
  ApiSpecCfg c;
  c.file_path = dir.path() + "/api";
  return c;
}

TEST(ApiSpecDb, TimesFormatsAndChecksums) {
  EXPECT_EQ(*apispec::parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(*apispec::parse_rfc3339("2024-01-02T03:04:05Z"), 1704164645);
  // 05:04:05 at +02:00 is 03:04:05 UTC, the same second as the line before; the .123 fraction is
  // dropped.
  EXPECT_EQ(*apispec::parse_rfc3339("2024-01-02T05:04:05.123+02:00"), 1704164645);
  // Year 1 must survive parsing and formatting, since the first import asks the cloud for changes
  // since that time.
  EXPECT_EQ(*apispec::parse_rfc3339("0001-01-01T00:00:00Z"), -62135596800);
  EXPECT_FALSE(apispec::parse_rfc3339("2024-01-02 03:04:05Z").ok());
  EXPECT_FALSE(apispec::parse_rfc3339("yesterday").ok());
  EXPECT_EQ(apispec::format_rfc3339(1704164645), "2024-01-02T03:04:05Z");
  EXPECT_EQ(apispec::format_rfc3339(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(apispec::spec_format("application/json"), "json");
  // The match is exact: a charset parameter or other letter case already turns the format into
  // yaml, the result for whatever is not "application/json".
  EXPECT_EQ(apispec::spec_format("application/json; charset=utf-8"), "yaml");
  EXPECT_EQ(apispec::spec_format("APPLICATION/JSON"), "yaml");
  // The checksum is the CRC-32 written in decimal, with each digit's character code then written
  // in hex. For "abc" the CRC-32 is 891568578, so '8' gives 38, '9' gives 39, '1' gives 31 and so
  // on.
  EXPECT_EQ(apispec::checksum_text("abc"), "383931353638353738");
}

TEST(ApiSpecDb, EmptyTreeGetsDirectoryFileAndTablesAReopenKeepsRows) {
  TempDir dir;
  ApiSpecCfg c = db_cfg(dir);
  {
    auto db = SpecDb::open(c);
    ASSERT_TRUE(db.ok()) << db.error().text();
    // The second argument is the current time in Unix seconds; 100 comes back below as the event
    // time 00:01:40.
    ASSERT_TRUE((*db)->store({item(3, "{}")}, 100).ok());
  }
  EXPECT_EQ(c.get_file_name(), dir.path() + "/api/3/jorvane_api.db");
  // The trailing spaces are the column padding of the sqlite3 program, so this text depends on how
  // it lays out .tables.
  EXPECT_EQ(sqlite3(c.get_file_name(), ".tables"), "openapi_schema_events  openapi_schemas      \n");
  auto db = SpecDb::open(c);
  ASSERT_TRUE(db.ok());
  // The version is file_changed_at in Unix seconds, and typeof shows that the content was bound as
  // a blob although it is text.
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT schema_id, status, schema_version, schema_format, stalled, "
                                       "typeof(schema_content) FROM openapi_schemas;"),
            "3|new|1704164645|json|0|blob\n");
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT type, created_at FROM openapi_schema_events;"),
            "sync|1970-01-01T00:01:40Z\n");
}

TEST(ApiSpecDb, UnchangedImportsKeepTheStatusChangedOnesGoBackToNew) {
  TempDir dir;
  ApiSpecCfg c = db_cfg(dir);
  auto db = SpecDb::open(c);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->store({item(1, "a"), item(2, "b"), item(3, "c")}, 100).ok());
  // Plays the validation service: one row applied, two already synced. Setting stalled on every
  // row lets the next store show that it clears the flag.
  sqlite3(c.get_file_name(), "UPDATE openapi_schemas SET status='applied' WHERE schema_id=1;"
                             "UPDATE openapi_schemas SET status='synced' WHERE schema_id IN (2,3);"
                             "UPDATE openapi_schemas SET stalled=1;");
  // Rows 1 and 2 arrive unchanged, row 3 has new content and row 4 is unknown so far. All four
  // lose the stalled flag, but only 3 and 4 end up "new".
  ASSERT_TRUE((*db)->store({item(1, "a"), item(2, "b"), item(3, "cc"), item(4, "x", "text/yaml")}, 200).ok());
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT schema_id, status, schema_format, stalled FROM openapi_schemas "
                                       "ORDER BY schema_id;"),
            "1|applied|json|0\n2|synced|json|0\n3|new|json|0\n4|new|yaml|0\n");
  // A new version alone or a new format alone is a change too.
  ASSERT_TRUE((*db)->store({item(1, "a", "application/json", "2024-01-02T03:04:06Z"), item(2, "b", "x")}, 300).ok());
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT status FROM openapi_schemas WHERE schema_id IN (1,2);"), "new\nnew\n");
  // A time that can't be parsed fails the store, and the row must not appear with a made-up
  // version.
  EXPECT_FALSE((*db)->store({item(9, "z", "application/json", "not a time")}, 400).ok());
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT count(*) FROM openapi_schemas WHERE schema_id = 9;"), "0\n");
}

// Walks the cycle in order: is_clear_required marks the rows stalled, store takes the mark off the
// rows still listed, and clear_stalled deletes what is left marked. Swapping the last two would
// delete rows the cloud still has.
TEST(ApiSpecDb, FullResynchronisationCycle) {
  TempDir dir;
  ApiSpecCfg c = db_cfg(dir);
  auto db = SpecDb::open(c);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->store({item(1, "a"), item(2, "b")}, 100).ok());
  // No "clean" row: due, every row stalled, the "sync" row gone.
  EXPECT_EQ(*(*db)->is_clear_required(1000, 600s), true);
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT stalled FROM openapi_schemas; SELECT count(*) FROM "
                                       "openapi_schema_events WHERE type='sync';"),
            "1\n1\n0\n");
  ASSERT_TRUE((*db)->store({item(2, "b")}, 1000).ok());
  // Row 1 was not in the store above and is still stalled, so it goes. The call also writes the
  // "clean" event with time 1000, from which the next period is counted.
  ASSERT_TRUE((*db)->clear_stalled(1000).ok());
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT schema_id FROM openapi_schemas;"), "2\n");
  // A "clean" row exactly ClearPeriod old is not due; one second older is.
  EXPECT_EQ(*(*db)->is_clear_required(1600, 600s), false);
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT stalled FROM openapi_schemas;"), "0\n");
  EXPECT_EQ(*(*db)->is_clear_required(1601, 600s), true);
  // Clearing without stalled rows still records the time.
  sqlite3(c.get_file_name(), "UPDATE openapi_schemas SET stalled=0;");
  // 5000 seconds are 1 h 23 min 20 s, the time expected below. The single line of output also
  // shows that the new event replaced the old one.
  ASSERT_TRUE((*db)->clear_stalled(5000).ok());
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT type, created_at FROM openapi_schema_events WHERE type='clean';"),
            "clean|1970-01-01T01:23:20Z\n");
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT count(*) FROM openapi_schemas;"), "1\n");
  // A time that is no RFC 3339 text fails the read.
  sqlite3(c.get_file_name(), "UPDATE openapi_schema_events SET created_at='soon' WHERE type='clean';");
  EXPECT_FALSE((*db)->is_clear_required(6000, 600s).ok());
}

TEST(ApiSpecDb, MarkingSyncedOnlyWhatIsStillAppliedAtTheReportedVersion) {
  TempDir dir;
  ApiSpecCfg c = db_cfg(dir);
  auto db = SpecDb::open(c);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->store({item(3, "a"), item(7, "b"), item(12, "c")}, 100).ok());
  sqlite3(c.get_file_name(), "UPDATE openapi_schemas SET status='applied';");
  // Pages run by id: up to two applied rows with an id above 0, which gives 3 and 7. Row 12 is
  // left for the next page.
  auto page = (*db)->applied_page(0, 2);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, 3);
  EXPECT_EQ((*page)[1].version, 1704164645);
  // Row 7 went back to "new" at a new version before the marking.
  ASSERT_TRUE((*db)->store({item(7, "bb", "application/json", "2024-02-02T00:00:00Z")}, 200).ok());
  // The page still holds row 7 at its old version. Marking it from that page would hide the new
  // content from the validation service, so only row 3 changes.
  ASSERT_TRUE((*db)->mark_synced(*page).ok());
  EXPECT_EQ(sqlite3(c.get_file_name(), "SELECT schema_id, status FROM openapi_schemas ORDER BY schema_id;"),
            "3|synced\n7|new\n12|applied\n");
  // The next page starts after the last id seen, not at a row offset, so rows that leave the
  // applied state in between can't shift others out of view.
  auto next = (*db)->applied_page(7, 2);
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].id, 12);
}

// Decides whether the database file gets deleted, so the SQLite code has to be found through
// several layers of wrapping. A wrong yes would throw away good rows.
TEST(ApiSpecDb, CorruptionCodes) {
  // 26 is SQLITE_NOTADB. It is wrapped once as text, then given a job code, then wrapped again,
  // and must still be recognised.
  Error notadb = sync::sqlite_error(nullptr, 26, "open");
  Status coded = new_jerror(kLocalDatabase, "apispec", Status(Error::wrap("can't import specs: %w", notadb)));
  EXPECT_TRUE(sync::is_db_corrupted(Status(Error::wrap("x: %w", coded.error()))));
  // 5 is SQLITE_BUSY, a passing lock. It carries the same kLocalDatabase code as the case above,
  // so that code alone must not count as corruption.
  Error busy = sync::sqlite_error(nullptr, 5, "exec");
  EXPECT_FALSE(sync::is_db_corrupted(new_jerror(kLocalDatabase, "apispec", Status(busy))));
  EXPECT_FALSE(sync::is_db_corrupted(Status::success()));
}

// The list: one spec a call of `spec`, served by the fake at /spec/<id>.
struct Spec {
  int64_t id;
  std::string content;
  std::string mime = "application/json";
  std::string changed = "2024-01-02T03:04:05Z";
  std::string checksum = {};  // the right one when empty
};

// A complete node for one test: a temporary prefix, a fake cloud with default replies, and
// node.yaml pointing at it. Members are built in the order declared, so the prefix is in the
// environment before new_node_config() runs. Jobs hold a pointer to the registry, so a job still
// running must be stopped before its Node goes away; tests declare Running after Node for that.
struct Node {
  TempDir dir;
  FakeCloud cloud;
  LogCapture logs;
  svc::Registry registry;
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", dir.path()}};
  NodeConfig cfg = new_node_config();
  Node() {
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    // Without API retries a failing reply shows in the result at once, and the request counts in
    // the tests stay exact.
    cfg.api.retry_max = 0;
    cfg.api.uuid = "n-1";
    cfg.api.secret = "s-1";
    cloud.expect_credentials("n-1", "s-1");
    // The job reads its settings from the file, so the fields above must be set first. A test that
    // changes cfg later has to call write() again.
    write();
    cloud.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
    cloud.standing(kStat, FakeReply::json(200, R"({"status":200,"body":{}})"));
    list({});
  }
  // A method of its own because gtest's ASSERT macros return from the function and so can't stand
  // in a constructor.
  void write() { ASSERT_TRUE(cfg.write(conf()).ok()); }
  std::string conf() const { return dir.file("node.yaml"); }
  std::string db() const { return dir.path() + "/var/lib/jorvane-api/3/jorvane_api.db"; }
  // The query part stands in for a signature; replies and exemptions are registered for the path
  // without it.
  std::string url(int64_t id) const { return cloud.base() + "/spec/" + std::to_string(id) + "?sig=1"; }
  // The specs listed in pages of `per_page` (total_pages as given, or
  // computed when negative); the documents on credential-free paths.
  void list(std::vector<Spec> specs, int64_t total_pages = -1, size_t per_page = 1000) {
    for (const Spec& s : specs) {
      std::string path = "/spec/" + std::to_string(s.id);
      cloud.exempt(path);
      cloud.standing(path, FakeReply::json(200, s.content));
    }
    // The specs are captured by value because the handler outlives this call; the captured this
    // ties it to the Node staying in place.
    cloud.respond(kList, [this, specs, total_pages, per_page](const Recorded& r) {
      int64_t page = 1;
      for (std::string_view q = r.query; !q.empty();) {
        size_t amp = q.find('&');
        std::string_view kv = q.substr(0, amp);
        // Only a key that begins with "page=" counts, so a parameter such as per_page=1000 can't
        // be taken for the page number.
        if (kv.rfind("page=", 0) == 0) page = std::stoll(std::string(kv.substr(5)));
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      }
      nlohmann::json items = nlohmann::json::array();
      // Page 2 at 1000 a page covers indexes 1000 to 1999. A page past the end yields an empty
      // array, which a total_pages larger than the data relies on.
      for (size_t i = (page - 1) * per_page; i < specs.size() && i < page * per_page; ++i) {
        const Spec& s = specs[i];
        items.push_back({{"id", s.id},
                         {"file",
                          {{"signed_url", url(s.id)},
                           {"checksum", s.checksum.empty() ? apispec::checksum_text(s.content) : s.checksum},
                           {"mime_type", s.mime}}},
                         {"file_changed_at", s.changed}});
      }
      // Rounds up: 1001 specs at 1000 a page give (1001 + 999) / 1000 = 2. No specs give 0 pages.
      int64_t total = total_pages >= 0 ? total_pages : static_cast<int64_t>((specs.size() + per_page - 1) / per_page);
      return FakeReply::json(200, nlohmann::json{{"items", items}, {"total_pages", total}}.dump());
    });
  }
  // Makes a fresh job from node.yaml on each call. The extra flags come after -cfg, and downloads
  // are not retried, so one bad reply is enough to fail an import.
  std::shared_ptr<ApiSpecJob> job(bool daemon, std::vector<std::string> extra = {}) {
    CmdLine c;
    c.args["apispec"] = {"-cfg", conf()};
    for (auto& e : extra) c.args["apispec"].push_back(e);
    sync::JobEnv e;
    e.registry = &registry;
    e.logger = logs.logger();
    e.download_retry_max = 0;
    Result<JoberPtr> made = ApiSpecJob::create(c, daemon, e);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
    return std::static_pointer_cast<ApiSpecJob>(*made);
  }
  // A job that is no daemon does one import and returns, so its status is the outcome of that
  // import.
  Status init() { return job(false)->start(svc::Context::background()); }
  std::string rows() { return sqlite3(db(), "SELECT schema_id, status, schema_format FROM openapi_schemas ORDER BY 1;"); }
};

TEST(ApiSpec, FlagsAndRow) {
  CmdLine c;
  Result<JoberPtr> job = ApiSpecJob::create(c, true);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)->job_info().description, "Sync node API specs from cloud");
  EXPECT_EQ((*job)->retry_period(), 10s);
  // Zero and negative periods are refused. The last entry has a good duration, so there it is the
  // flag itself that is not accepted.
  for (const char* bad : {"-import_period=0s", "-notify_period=-1s", "-config-reload-time=0s", "-period=1m"}) {
    CmdLine b;
    b.args["apispec"] = {bad};
    Result<JoberPtr> refused = ApiSpecJob::create(b, true);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(code_of(refused.error()), kInitialization) << bad;
  }
}

TEST(ApiSpec, InitImportsTheListedSpecifications) {
  Node n;
  n.list({{1, R"({"openapi":"3.0.0"})"}, {2, "openapi: 3.0.0\n", "application/yaml"}});
  Status st = n.init();
  ASSERT_TRUE(st.ok()) << st.error().text() << n.logs.text();
  EXPECT_EQ(n.rows(), "1|new|json\n2|new|yaml\n");
  // The document ends with a newline and sqlite3 adds one after the row, hence two.
  EXPECT_EQ(sqlite3(n.db(), "SELECT schema_content FROM openapi_schemas WHERE schema_id=2;"), "openapi: 3.0.0\n\n");
  // The documents came without the node's credentials; the list asked for
  // everything.
  for (const Recorded& r : n.cloud.requests_to("/spec/1")) EXPECT_FALSE(r.has_header("x-jorvaneapi-secret"));
  std::vector<Recorded> lists = n.cloud.requests_to(kList);
  ASSERT_EQ(lists.size(), 1u);
  // With no earlier import the list is asked for from year 1; the colons are percent-encoded as
  // %3A in the query.
  EXPECT_NE(lists[0].query.find("0001-01-01T00%3A00%3A00Z"), std::string::npos) << lists[0].query;
  // The second init asks only for what changed after the first import.
  ASSERT_TRUE(n.init().ok());
  lists = n.cloud.requests_to(kList);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].query.find("0001-01-01"), std::string::npos) << lists[1].query;
  struct stat s {};
  ASSERT_EQ(::stat(n.db().c_str(), &s), 0);
  // The mask leaves only the permission bits. Group write matters because another service changes
  // rows in this file.
  EXPECT_EQ(s.st_mode & 0777, 0664u);
}

TEST(ApiSpec, AnEmptyListWritesNothing) {
  Node n;
  ASSERT_TRUE(n.init().ok());
  EXPECT_EQ(n.rows(), "");
  // The first run finds no "clean" event and records one. No "sync" event is written, since
  // nothing was imported.
  EXPECT_EQ(sqlite3(n.db(), "SELECT type FROM openapi_schema_events;"), "clean\n");
}

TEST(ApiSpec, PagesAsTheReplySays) {
  // The total in the reply decides, not the content: with total 3, pages 2 and 3 are empty and are
  // still requested. Totals of 0 and 1 both mean one request.
  for (auto [total, want] : {std::pair<int64_t, size_t>{3, 3}, {0, 1}, {1, 1}}) {
    Node n;
    n.list({{1, "a"}}, total);
    ASSERT_TRUE(n.init().ok());
    EXPECT_EQ(n.cloud.requests_to(kList).size(), want) << total;
  }
}

// Nine good documents don't save the import: nothing is stored unless each download worked. The
// two halves differ only in how spec 6 fails, which decides the code of the run.
TEST(ApiSpec, OneFailingDownloadAmongTenWritesNothing) {
  std::vector<Spec> ten;
  for (int64_t i = 1; i <= 10; ++i) ten.push_back({i, "doc " + std::to_string(i)});
  {
    Node n;
    n.list(ten);
    // Replaces the good reply that list() has just registered, so it must come after it.
    n.cloud.standing("/spec/6", FakeReply::json(404, "gone"));
    Status st = n.init();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(code_of(st), kDataProcessing);
    EXPECT_NE(st.error().text().find("can't import specs: spec id 6 file download error: "), std::string::npos);
    EXPECT_NE(st.error().text().find("status code 404"), std::string::npos)
        << st.error().text();
    EXPECT_EQ(n.rows(), "");
  }
  {
    Node n;
    n.list(ten);
    FakeReply drop;
    drop.drop = true;
    n.cloud.standing("/spec/6", drop);
    Status st = n.init();
    ASSERT_FALSE(st.ok());
    // A dropped connection has no HTTP status and ends with kLocalDatabase, where the 404 above
    // ends with kDataProcessing.
    EXPECT_EQ(code_of(st), kLocalDatabase) << st.error().text();
    EXPECT_NE(st.error().text().find("spec id 6 file download error: "), std::string::npos);
    EXPECT_EQ(n.rows(), "");
  }
}

TEST(ApiSpec, ChecksumMismatch) {
  Node n;
  // The checksum given is the plain decimal CRC-32 of "abc". The job compares against the hex form
  // of those digits, so even the right number in the wrong form is refused.
  n.list({{4, "abc", "application/json", "2024-01-02T03:04:05Z", "891568578"}});
  Status st = n.init();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(code_of(st), kDataProcessing);
  EXPECT_NE(st.error().text().find("spec id 4 checksum mismatch expected 891568578 actual 383931353638353738"),
            std::string::npos)
      << st.error().text();
}

TEST(ApiSpec, InitWithoutNodeYamlAndSkippedModes) {
  {
    Node n;
    ::unlink(n.conf().c_str());
    Status st = n.init();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(code_of(st), kRunFailed);
    EXPECT_NE(st.error().text().find("can't init node config: "), std::string::npos) << st.error().text();
  }
  {
    Node n;
    // The constructor has already written node.yaml, so the changed mode takes effect only through
    // the second write.
    ASSERT_TRUE(n.cfg.mode.set(Mode::kPostAnalytic).ok());
    n.write();
    ASSERT_TRUE(n.init().ok());
    // A skipped mode counts as success, but it must not leave a database file behind.
    EXPECT_TRUE(n.logs.has("synchronization skipped for node mode: post_analytic"));
    struct stat s {};
    EXPECT_NE(::stat(n.db().c_str(), &s), 0);
  }
  {
    // Disabled: node.yaml is still written back, no database.
    Node n;
    ::unlink(n.conf().c_str());
    testing::write_text(n.conf(), "api:\n  host: 127.0.0.1\n");
    ASSERT_TRUE(n.job(false, {"-enabled=false"})->start(svc::Context::background()).ok());
    // Any difference from the short text shows that the file was written again although the job is
    // disabled.
    EXPECT_NE(testing::read_text(n.conf()), "api:\n  host: 127.0.0.1\n");
    struct stat s {};
    EXPECT_NE(::stat(n.db().c_str(), &s), 0);
  }
}

// Only the import period has a floor: 30s is raised to 60s with a log line, while the 1s notify
// period stays as given. The retry period read after the run is 60s as well.
TEST(ApiSpec, ImportPeriodMinimum) {
  Node n;
  auto job = n.job(false, {"-import_period=30s", "-notify_period=1s"});
  ASSERT_TRUE(job->start(svc::Context::background()).ok());
  EXPECT_TRUE(n.logs.has("minimum period allowed is 1m0s"));
  EXPECT_EQ(job->core()->cfg.apispec.import_period, 60s);
  EXPECT_EQ(job->core()->cfg.apispec.notify_period, 1s);
  EXPECT_EQ(job->retry_period(), 60s);
}

// A daemon job on a thread of its own until the test ends it.
struct Running {
  // A child context, so stop() cancels this job alone.
  svc::Context ctx = svc::Context::background().child();
  std::shared_ptr<ApiSpecJob> job;
  std::thread thread;
  Status result = Status::success();
  // Starting the thread in the body means that every member, result included, is already built
  // when the lambda uses it through this.
  explicit Running(std::shared_ptr<ApiSpecJob> j) : job(std::move(j)) {
    thread = std::thread([this] { result = job->start(ctx); });
  }
  // Joins before it reads result, which the thread writes. A second call, such as the one from the
  // destructor, finds nothing to join and returns the same status.
  Status stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
    return result;
  }
  ~Running() { (void)stop(); }
};

// Reports go out in pages of 1000. The two counts sit on either side of that limit: 1000 rows must
// not cause an empty second request, and 1001 must send the last row in one.
TEST(ApiSpec, DaemonReportsAppliedRowsByPages) {
  for (int64_t count : {1000, 1001}) {
    Node n;
    Running r(n.job(true, {"-notify_period=200ms"}));
    ASSERT_TRUE(eventually([&] { return n.logs.has("specs imported") || n.logs.has("importing specs"); }));
    // Until the tables exist sqlite3 prints an error text, so "0\n" shows that the schema is ready
    // for the insert.
    ASSERT_TRUE(eventually([&] { return sqlite3(n.db(), "SELECT count(*) FROM openapi_schemas;") == "0\n"; }));
    // One statement adds all the rows, so the notifier sees either none or the full set. Rows
    // inserted one by one could be spread over more reports and upset the count below.
    sqlite3(n.db(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < " +
                        std::to_string(count) +
                        ") INSERT INTO openapi_schemas SELECT x, 'applied', '17', 'json', '{}', 0 FROM c;");
    ASSERT_TRUE(eventually([&] {
      return sqlite3(n.db(), "SELECT count(*) FROM openapi_schemas WHERE status='synced';") ==
             std::to_string(count) + "\n";
    })) << n.logs.text();
    std::vector<Recorded> stats = n.cloud.requests_to(kStat);
    ASSERT_EQ(stats.size(), count == 1000 ? 1u : 2u);
    nlohmann::json first = nlohmann::json::parse(stats[0].body);
    ASSERT_EQ(first["api_specs"].size(), 1000u);
    EXPECT_EQ(first["api_specs"][0]["id"], 1);
    // The version is stored as the text '17' and reported as a number.
    EXPECT_EQ(first["api_specs"][0]["version"], 17);
    if (count == 1001) {
      nlohmann::json second = nlohmann::json::parse(stats[1].body);
      ASSERT_EQ(second["api_specs"].size(), 1u);
      EXPECT_EQ(second["api_specs"][0]["id"], 1001);
    }
    EXPECT_TRUE(r.stop().ok());
    EXPECT_TRUE(n.logs.has("synchronization cancellation requested"));
    EXPECT_TRUE(n.logs.has("notifier stopped"));
    EXPECT_FALSE(n.logs.has("done with error"));
  }
}

TEST(ApiSpec, ARowBackToNewDuringTheReportStaysNew) {
  Node n;
  n.list({{5, "v1"}});
  ASSERT_TRUE(n.init().ok());
  sqlite3(n.db(), "UPDATE openapi_schemas SET status='applied';");
  // The handler runs while the job waits for its reply, which puts the change between reading the
  // page and marking it. The update gets through only if the job holds no database lock during the
  // request.
  n.cloud.respond(kStat, [&](const Recorded&) {
    // The cloud's copy changed and was imported while the report was out.
    sqlite3(n.db(), "UPDATE openapi_schemas SET status='new', schema_version='1800000000' WHERE schema_id=5;");
    return FakeReply::json(200, R"({"status":200,"body":{}})");
  });
  Running r(n.job(true, {"-notify_period=200ms"}));
  ASSERT_TRUE(eventually([&] { return !n.cloud.requests_to(kStat).empty(); }));
  // This line is logged after the marking, so only from here on does the status prove anything.
  ASSERT_TRUE(eventually([&] { return n.logs.has("applied specs synced"); }));
  EXPECT_EQ(sqlite3(n.db(), "SELECT status FROM openapi_schemas;"), "new\n");
}

TEST(ApiSpec, AFailedReportEndsTheRun) {
  Node n;
  n.list({{5, "v1"}});
  ASSERT_TRUE(n.init().ok());
  sqlite3(n.db(), "UPDATE openapi_schemas SET status='applied';");
  // The HTTP status is 200; the failure stands only in the body's status field and must still
  // count as one.
  n.cloud.standing(kStat, FakeReply::json(200, R"({"status":500,"body":{}})"));
  Running r(n.job(true, {"-notify_period=200ms"}));
  ASSERT_TRUE(eventually([&] { return n.logs.has("synchronization done with error"); })) << n.logs.text();
  // The row stays applied, so a later run can report it again.
  EXPECT_EQ(sqlite3(n.db(), "SELECT status FROM openapi_schemas;"), "applied\n");
  EXPECT_NE(n.registry.expose().find(R"(jorvane_jcli_job_error{component="apispec",code="1"} 1)"),
            std::string::npos)
      << n.registry.expose();
}

TEST(ApiSpec, StoppedDuringASlowDownloadEndsCleanly) {
  Node n;
  n.list({{1, "a"}});
  FakeReply slow = FakeReply::json(200, "a");
  // The delay is longer than the 2500 ms allowed for stopping, so the test passes only if
  // cancelling cuts the download off rather than waiting for it.
  slow.delay = 3000ms;
  n.cloud.standing("/spec/1", slow);
  Running r(n.job(true));
  // Stopping before the request is out would not test a running download.
  ASSERT_TRUE(eventually([&] { return !n.cloud.requests_to("/spec/1").empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(n.logs.has("specs poller stopped"));
  EXPECT_TRUE(n.logs.has("synchronization done"));
  EXPECT_FALSE(n.logs.has("done with error")) << n.logs.text();
  EXPECT_FALSE(n.logs.has("closed")) << n.logs.text();
  EXPECT_EQ(n.rows(), "");
}

TEST(ApiSpec, ACorruptDatabaseIsRemovedAndStartsAfresh) {
  Node n;
  ::mkdir((n.dir.path() + "/var").c_str(), 0775);
  ::mkdir((n.dir.path() + "/var/lib").c_str(), 0775);
  ::mkdir((n.dir.path() + "/var/lib/jorvane-api").c_str(), 0775);
  ::mkdir((n.dir.path() + "/var/lib/jorvane-api/3").c_str(), 0775);
  // 4096 bytes of 'x' have no SQLite header, so opening succeeds at most until the first read. The
  // directories are made one by one above because mkdir does not create parents.
  testing::write_text(n.db(), std::string(4096, 'x'));
  Status st = n.init();
  // The run that finds the damage still fails after removing the file; it is the next run that
  // builds a new database.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(code_of(st), kLocalDatabase);
  EXPECT_TRUE(n.logs.has("DB corrupted, removing"));
  struct stat s {};
  EXPECT_NE(::stat(n.db().c_str(), &s), 0);
  n.list({{1, "a"}});
  ASSERT_TRUE(n.init().ok());
  EXPECT_EQ(n.rows(), "1|new|json\n");
}

}  // namespace
}  // namespace jorvane::jcli
