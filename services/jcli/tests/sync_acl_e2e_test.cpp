// The jcli binary writes the IP-list database and the IP feed that the
// library's access lists read: `init` with iplist and ipfeed against the
// fake cloud, then lookups through a jacl handle; then `jcli run` stores
// more pages and a new feed while the handle stays open, and each lookup
// answers the new state, never busy or corrupt.  At both states the
// index's answers over the job's file equal those of the reference query.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "jacl.h"
#include "jacl_fixture.h"
#include "jacl_reference.h"
#include "jcli_nodeconfig.h"
#include "jcli_test_dir.h"
#include "svc_http_client.h"
#include "svc_test_process.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;

using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::TempDir;

constexpr char kEvents[] = "/v4/ip_rules/export/events";
constexpr int64_t kReloadInterval = 1;

// Addresses at, inside and beside every range the rows below store.
const std::vector<const char*> kProbes = {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.1.255.255", "10.2.0.0", "10.2.3.4",
                                          "10.2.255.255", "10.3.0.0", "10.9.9.8", "10.9.9.9", "10.9.9.10",
                                          "2001:db8:0:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::", "2001:db8:1::7",
                                          "2001:db8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:2::", "::ffff:10.0.0.1"};

// The pause sits in the loop's step, so the first check is immediate. The call after the loop
// catches a condition that came true during the last 50 ms pause.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 60000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (f()) return true;
  return f();
}

std::string md5_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte gives its high four bits first, so 0xa3 becomes "a3"; the 16 bytes of an MD5 make 32
  // digits.
  for (unsigned i = 0; i < n; ++i) (out += digits[d[i] >> 4]) += digits[d[i] & 15];
  return out;
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The expiry
// lies in the year 2100, so the rules do not lapse during a test. The two ids differ so that a tag
// shows where it came from: a manual address rule answers with rule_id 42, a brute, bola or enum
// one with author_trigger_id 17.
std::string ev(const std::string& list, const std::string& rule_type, const std::string& value,
               const std::string& event_type, const std::string& status = "active") {
  return R"({"list":")" + list + R"(","rule_type":")" + rule_type + R"(","value":")" + value + R"(","status":")" +
         status + R"(","event_type":")" + event_type +
         R"(","expired_at":4102444800,"pool_id":0,"client_uuid":"c-1","rule_id":42,"additional_info":{"author_trigger_id":17}})";
}
std::string page(const std::vector<std::string>& events, const std::string& continuation) {
  std::string objs;
  for (const std::string& e : events) objs += (objs.empty() ? "" : ",") + e;
  return R"({"status":200,"body":{"continuation":")" + continuation + R"(","objects":[)" + objs + "]}}";
}

jacl_addr addr(const char* text) {
  jacl_addr a{};
  if (inet_pton(AF_INET, text, a.addr) == 1) {
    a.family = AF_INET;
  } else {
    inet_pton(AF_INET6, text, a.addr);
    a.family = AF_INET6;
  }
  return a;
}

// The answer is held in values of its own, with the event as text, so that tests can compare and
// print it whole.
struct Lookup {
  uint32_t list;
  int32_t match_kind;
  std::string event_type;
  std::string tag;
  bool operator==(const Lookup&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Lookup& l) {
  return o << "{" << l.list << "," << l.match_kind << "," << l.event_type << "," << l.tag << "}";
}

class AclEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    jcli_ = std::getenv("JV_JCLI") ? std::getenv("JV_JCLI") : "";
    if (jcli_.empty()) GTEST_SKIP() << "no jcli binary given";
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud_.port();
    cfg.api.use_ssl = false;
    cfg.api.retry_max = 0;
    ASSERT_TRUE(cfg.write(dir_.file("node.yaml")).ok());
    // The client c-1 is also the one in ev() and in the lookups; keep them alike.
    cloud_.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
    cloud_.exempt("/feed.gz");
    acl_dir_ = dir_.path() + "/var/lib/jorvane-acl";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp or a failed open, when there may be no handle.
    if (h_) jacl_close(h_);
  }
  void offer_feed(const std::string& records) {
    TempDir d;
    ASSERT_TRUE(jacl_fixture::write_feed(std::string(std::getenv("JV_SOURCE_DIR")) + "/libjorvane/tests/jacl_write_feed.pl",
                                         d.path(), records));
    // feed_ keeps the plain bytes because the installed file is compared with them later. The MD5
    // is also taken over the plain bytes, although the download is the gzip form.
    std::string feed = feed_ = testing::read_text(d.file("ipfeeds.mmdb"));
    cloud_.standing("/v1/ipfeeds", FakeReply::json(200, R"({"md5":")" + md5_hex(feed) + R"(","url":")" +
                                                            cloud_.base() + R"(/feed.gz","size":1,"version":1})"));
    cloud_.standing("/feed.gz", FakeReply::json(200, *svc::http::gzip(feed)));
  }
  std::vector<std::string> jcli_argv(const char* command) const {
    // env sets the variables for the child alone and then starts jcli. Options before the command
    // word belong to the program, those after a "job:" group to that job.
    std::vector<std::string> argv = {"env", "JORVANE_JCLI_PREFIX=" + dir_.path(), "JORVANE_SYNCNODE=false", jcli_,
                                     "-cfg", dir_.file("node.yaml"), "-lock", dir_.file("lock"), command,
                                     "job:register", "-enabled=false"};
    for (std::string& a : testing::jobs_off({"iplist", "ipfeed"})) argv.push_back(std::move(a));
    return argv;
  }
  void init() {
    svc::testing::ChildProcess p(jcli_argv("init"));
    std::string out;
    while (std::optional<std::string> line = p.read_line(std::chrono::seconds(60))) out += *line + "\n";
    ASSERT_EQ(p.wait(), 0) << out;
  }
  static Lookup look(jacl_handle* h, const jacl_addr& a, const char* uuid, int64_t pool) {
    jacl_list_result r = jorvane_acl_default_list_result;
    uint64_t err = jacl_get_ip_list_id_with_client_uuid_and_source(h, &a, uuid, pool, &r, 0);
    EXPECT_EQ(err, 0u) << jacl_strerror(err);
    // A negative event type has no text and becomes an empty string. The tag is taken by its
    // length, so it needs no terminator.
    return {r.list, r.match_kind, r.event_type < 0 ? "" : jacl_get_text_for_event_type(r.event_type),
            std::string(r.tag, r.tag_len)};
  }
  Lookup look(const char* text) { return look(h_, addr(text), "c-1", 3); }

  // The index of a handle without a feed against the reference query over
  // the job's file, for each address, with and without the client uuid
  // (and another client's), in pools 0 and 3.
  void expect_index_agrees_with_the_query(const std::vector<const char*>& addresses) {
    // An empty directory in place of the feed keeps country rules out of the answers, since the
    // reference is given only the database.
    TempDir no_feed;
    jacl_handle* opened = nullptr;
    // Without a feed the open reports it; the handle serves the database.
    (void)jacl_open(&opened, acl_dir_.c_str(), acl_dir_.size(), no_feed.path().c_str(), no_feed.path().size(), 0);
    // The owner takes the handle before the check, so it is closed on each way out; a null handle
    // is not passed to jacl_close.
    std::unique_ptr<jacl_handle, void (*)(jacl_handle*)> h(opened, jacl_close);
    ASSERT_NE(opened, nullptr);
    jacl_reference::Reference ref(acl_dir_ + "/6/jorvane_acl.db");
    // With kProbes, 17 addresses, 3 client values and 2 pools make 102 comparisons.
    for (const char* text : addresses)
      for (const char* uuid : {"c-1", "c-2", static_cast<const char*>(nullptr)})
        for (int64_t pool : {0, 3}) {
          const jacl_addr a = addr(text);
          const Lookup got = look(h.get(), a, uuid, pool);
          const jacl_reference::Answer want = ref.query(a, uuid, pool, ::time(nullptr));
          // The match kind is not taken from the reference but derived: without a feed, a hit can
          // only come from an address rule.
          EXPECT_EQ(got, (Lookup{want.list, want.list == JACL_LIST_NONE ? JACL_MATCH_NONE : JACL_MATCH_ADDRESS,
                                 want.event, want.tag}))
              << text << " uuid " << (uuid ? uuid : "(none)") << " pool " << pool;
        }
  }

  TempDir dir_;
  FakeCloud cloud_;
  std::string jcli_, acl_dir_, feed_;
  jacl_handle* h_ = nullptr;
};

TEST_F(AclEndToEnd, InitWritesWhatTheAccessListsRead) {
  offer_feed("10.10.0.0/16 country=NL\n2001:db8:5::/48 country=NL\n");
  cloud_.script(kEvents, {FakeReply::json(200, page({ev("black", "ip_range", "10.0.0.1/32", "manual"),
                                                     ev("white", "ip_range", "10.2.0.0/16", "brute"),
                                                     ev("grey", "ip_range", "2001:db8:1::/48", "bola"),
                                                     ev("black", "country", "NL", "scraping"),
                                                     ev("white", "session", "s-9", "manual")},
                                                    "5"))});
  cloud_.standing(kEvents, FakeReply::json(200, page({}, "0")));
  init();
  ASSERT_EQ(jacl_open(&h_, acl_dir_.c_str(), acl_dir_.size(), acl_dir_.c_str(), acl_dir_.size(), kReloadInterval), 0u);
  struct Row {
    const char* address;
    Lookup want;
  } rows[] = {
      {"10.0.0.1", {JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "blocked_source", "42"}},
      {"10.2.3.4", {JACL_LIST_WHITE, JACL_MATCH_ADDRESS, "brute", "17"}},
      {"2001:db8:1::7", {JACL_LIST_GREY, JACL_MATCH_ADDRESS, "bola", "17"}},
      {"10.10.1.1", {JACL_LIST_BLACK, JACL_SOURCE_COUNTRY, "scraping", "<nil>"}},
      {"2001:db8:5::1", {JACL_LIST_BLACK, JACL_SOURCE_COUNTRY, "scraping", "<nil>"}},
      {"10.9.9.9", {JACL_LIST_NONE, JACL_MATCH_NONE, "", ""}},
      {"2001:db8:9::1", {JACL_LIST_NONE, JACL_MATCH_NONE, "", ""}},
  };
  for (const Row& r : rows) EXPECT_EQ(look(r.address), r.want) << r.address;
  jacl_session_result s{};
  ASSERT_EQ(jacl_get_list_id_for_session(h_, "s-9", 3, "c-1", 3, &s), 0u);
  EXPECT_EQ(s.list, JACL_LIST_WHITE);

  expect_index_agrees_with_the_query(kProbes);

  // With the handle open, the daemon stores an address black-listed,
  // another deleted, and a new feed; each lookup after the commit and the
  // reload sees the new state.
  cloud_.script(kEvents, {FakeReply::json(200, page({ev("black", "ip_range", "10.9.9.9/32", "enum")}, "6")),
                          FakeReply::json(200, page({ev("white", "ip_range", "10.2.0.0/16", "brute", "deleted")}, "7"))});
  offer_feed("10.9.0.0/16 country=DE\n");
  svc::testing::ChildProcess run(jcli_argv("run"));
  std::string out;
  // The thread empties the child's output while the test polls. Until the join only EXPECT may be
  // used: an ASSERT would return with the thread still joinable, which ends the whole process. The
  // join also makes it safe to read out.
  std::thread reader([&] {
    while (std::optional<std::string> line = run.read_line(std::chrono::seconds(120))) out += *line + "\n";
  });
  const Lookup none{JACL_LIST_NONE, JACL_MATCH_NONE, "", ""};
  EXPECT_TRUE(eventually([&] { return look("10.2.3.4") == none; }));
  EXPECT_EQ(look("10.9.9.9"), (Lookup{JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "enum", "17"}));
  EXPECT_TRUE(eventually([&] { return testing::read_text(acl_dir_ + "/ipfeeds.mmdb") == feed_; }));
  run.signal(SIGTERM);
  reader.join();
  EXPECT_EQ(run.wait(), 0) << out;
  EXPECT_NE(out.find("jcli done"), std::string::npos) << out;
  expect_index_agrees_with_the_query(kProbes);
  struct stat st {};
  ASSERT_EQ(::stat((acl_dir_ + "/ipfeeds.mmdb").c_str(), &st), 0);
  // The entries are the access time and the modification time. Moving them 10 seconds ahead makes
  // the file's time differ from that of the feed opened earlier, even if both were written within
  // one second.
  struct timespec later[2] = {{st.st_mtim.tv_sec + 10, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (acl_dir_ + "/ipfeeds.mmdb").c_str(), later, 0), 0);
  h_->check_base -= kReloadInterval;  // the reload interval has passed
  EXPECT_EQ(jacl_reload_mmdb(h_), 0u);
  EXPECT_EQ(look("10.9.9.9"), (Lookup{JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "enum", "17"}));
  EXPECT_EQ(look("10.2.3.4"), (Lookup{JACL_LIST_NONE, JACL_MATCH_NONE, "", ""}));
  // The NL rule was not deleted, but the new feed no longer places this address in NL, so the rule
  // does not reach it.
  EXPECT_EQ(look("10.10.1.1"), (Lookup{JACL_LIST_NONE, JACL_MATCH_NONE, "", ""}));
  jacl_addr de = addr("10.9.1.1");
  jacl_source_data src{};
  ASSERT_EQ(jacl_get_ip_source(h_->feed, &de, &src), 0u);
  EXPECT_STREQ(src.country, "DE");
  jacl_source_free_data(&src);
  // The daemon's pages did not mention this rule and it is still there: events change the stored
  // state, they do not replace it.
  EXPECT_EQ(look("10.0.0.1"), (Lookup{JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "blocked_source", "42"}));
}

// Run by an unprivileged user, for whom the owner "jorvane" is out of
// reach: both jobs write their files with the modes set and the owner left
// as it is, and the access lists read them.
TEST_F(AclEndToEnd, UnprivilegedInitSetsOnlyTheModes) {
  constexpr uid_t kNobody = 65534;
  offer_feed("10.10.0.0/16 country=NL\n");
  cloud_.script(kEvents, {FakeReply::json(200, page({ev("black", "ip_range", "10.0.0.1/32", "manual"),
                                                     ev("black", "country", "NL", "scraping")},
                                                    "5"))});
  cloud_.standing(kEvents, FakeReply::json(200, page({}, "0")));
  // SetUp has already written node.yaml, so the chown covers it too. Both the chown and the
  // setpriv below need root.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + dir_.path() + "'").c_str()), 0);
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (std::string& a : jcli_argv("init")) argv.push_back(std::move(a));
  svc::testing::ChildProcess p(argv);
  std::string out;
  while (std::optional<std::string> line = p.read_line(std::chrono::seconds(60))) out += *line + "\n";
  ASSERT_EQ(p.wait(), 0) << out;
  struct Row {
    std::string path;
    mode_t mode;
  } rows[] = {{acl_dir_ + "/6", 0775},
              {acl_dir_ + "/6/jorvane_acl.db", 0664},
              {acl_dir_ + "/ipfeeds.mmdb", 0644}};
  for (const Row& r : rows) {
    struct stat st {};
    ASSERT_EQ(::stat(r.path.c_str(), &st), 0) << r.path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // one fails the test. Under the common umask 022 a plain create gives at most 0755 and 0644,
    // so 0775 and 0664 have to be set explicitly.
    EXPECT_EQ(st.st_mode & 07777, r.mode) << r.path;
    EXPECT_EQ(st.st_uid, kNobody) << r.path;
  }
  ASSERT_EQ(jacl_open(&h_, acl_dir_.c_str(), acl_dir_.size(), acl_dir_.c_str(), acl_dir_.size(), kReloadInterval), 0u);
  EXPECT_EQ(look("10.0.0.1"), (Lookup{JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "blocked_source", "42"}));
  EXPECT_EQ(look("10.10.1.1"), (Lookup{JACL_LIST_BLACK, JACL_SOURCE_COUNTRY, "scraping", "<nil>"}));
}

}  // namespace
}  // namespace jorvane::jcli
