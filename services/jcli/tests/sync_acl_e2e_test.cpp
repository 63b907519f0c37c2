// The jcli binary writes the IP-list database and the IP feed that the
// library's access lists read: `init` with iplist and ipfeed against the
// fake cloud, then lookups through a jacl handle; a later `init` stores
// more pages and a new feed while the handle stays open, and each lookup
// answers the new state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "jacl.h"
#include "jacl_fixture.h"
#include "jcli_nodeconfig.h"
#include "jcli_test_dir.h"
#include "svc_http_client.h"
#include "svc_test_process.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::TempDir;

constexpr char kEvents[] = "/v4/ip_rules/export/events";
constexpr int64_t kReloadInterval = 1;

std::string md5_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) (out += digits[d[i] >> 4]) += digits[d[i] & 15];
  return out;
}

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
    cloud_.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7,"client_uuid":"c-1"}})"));
    cloud_.exempt("/feed.gz");
    acl_dir_ = dir_.path() + "/var/lib/jorvane-acl";
  }
  void TearDown() override {
    if (h_) jacl_close(h_);
  }
  void offer_feed(const std::string& records) {
    TempDir d;
    ASSERT_TRUE(jacl_fixture::write_feed(std::string(std::getenv("JV_SOURCE_DIR")) + "/libjorvane/tests/jacl_write_feed.pl",
                                         d.path(), records));
    std::string feed = feed_ = testing::read_text(d.file("ipfeeds.mmdb"));
    cloud_.standing("/v1/ipfeeds", FakeReply::json(200, R"({"md5":")" + md5_hex(feed) + R"(","url":")" +
                                                            cloud_.base() + R"(/feed.gz","size":1,"version":1})"));
    cloud_.standing("/feed.gz", FakeReply::json(200, *svc::http::gzip(feed)));
  }
  void init() {
    std::vector<std::string> argv = {"env", "JORVANE_JCLI_PREFIX=" + dir_.path(), "JORVANE_SYNCNODE=false", jcli_,
                                     "-cfg", dir_.file("node.yaml"), "-lock", dir_.file("lock"), "init",
                                     "job:register", "-enabled=false"};
    for (std::string& a : testing::jobs_off({"iplist", "ipfeed"})) argv.push_back(std::move(a));
    svc::testing::ChildProcess p(argv);
    std::string out;
    while (std::optional<std::string> line = p.read_line(std::chrono::seconds(60))) out += *line + "\n";
    ASSERT_EQ(p.wait(), 0) << out;
  }
  Lookup look(const char* text) {
    jacl_addr a = addr(text);
    jacl_list_result r = jorvane_acl_default_list_result;
    uint64_t err = jacl_get_ip_list_id_with_client_uuid_and_source(h_, &a, "c-1", 3, &r, 0);
    EXPECT_EQ(err, 0u) << jacl_strerror(err);
    return {r.list, r.match_kind, r.event_type < 0 ? "" : jacl_get_text_for_event_type(r.event_type),
            std::string(r.tag, r.tag_len)};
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

  // With the handle open: an address black-listed, another deleted, a new
  // feed; each lookup after the commit and the reload sees the new state.
  cloud_.script(kEvents, {FakeReply::json(200, page({ev("black", "ip_range", "10.9.9.9/32", "enum")}, "6")),
                          FakeReply::json(200, page({ev("white", "ip_range", "10.2.0.0/16", "brute", "deleted")}, "7"))});
  offer_feed("10.9.0.0/16 country=DE\n");
  init();
  struct stat st {};
  ASSERT_EQ(::stat((acl_dir_ + "/ipfeeds.mmdb").c_str(), &st), 0);
  struct timespec later[2] = {{st.st_mtim.tv_sec + 10, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (acl_dir_ + "/ipfeeds.mmdb").c_str(), later, 0), 0);
  EXPECT_EQ(testing::read_text(acl_dir_ + "/ipfeeds.mmdb"), feed_);
  h_->check_base -= kReloadInterval;  // the reload interval has passed
  EXPECT_EQ(jacl_reload_mmdb(h_), 0u);
  EXPECT_EQ(look("10.9.9.9"), (Lookup{JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "enum", "17"}));
  EXPECT_EQ(look("10.2.3.4"), (Lookup{JACL_LIST_NONE, JACL_MATCH_NONE, "", ""}));
  EXPECT_EQ(look("10.10.1.1"), (Lookup{JACL_LIST_NONE, JACL_MATCH_NONE, "", ""}));
  jacl_addr de = addr("10.9.1.1");
  jacl_source_data src{};
  ASSERT_EQ(jacl_get_ip_source(h_->feed, &de, &src), 0u);
  EXPECT_STREQ(src.country, "DE");
  jacl_source_free_data(&src);
  EXPECT_EQ(look("10.0.0.1"), (Lookup{JACL_LIST_BLACK, JACL_MATCH_ADDRESS, "blocked_source", "42"}));
}

}  // namespace
}  // namespace jorvane::jcli
