// The IP-feed job against the fake cloud: when a feed is downloaded, how
// it is unpacked and checked, and the failures that keep the old feed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <pwd.h>

#include "jcli_test_dir.h"
#include "jobs/ipfeed/ipfeed_job.h"
#include "svc_http_client.h"
#include "sync_test_kit.h"

namespace jorvane::jcli {
namespace {

using svc::testing::FakeCloud;
using svc::testing::FakeReply;
using testing::code_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the feed job against a fake cloud that serves both the feed description, with its digest
// and download address, and the packed feed itself. The fixture points the job's file prefix at a
// temporary directory, so the installed file can be read, checked for mode and owner, or prepared
// in advance. A test chooses the offered digest and body, runs the job and then compares the file,
// the status and the number of downloads. Digests are computed over the unpacked bytes, and an
// offer must be in place before the run that is to see it.
std::string md5_hex(const std::string& data, bool upper = false) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// One call makes one gzip member, so two results joined together form a valid stream of two
// members.
std::string gz(const std::string& s) { return *svc::http::gzip(s); }

// Bytes that do not compress much.
std::string noise(size_t n) {
  std::string out;
  // The fixed seed yields the same bytes each time, so a feed taken from one fixture equals that
  // of the next. The seed must not be 0, as these shifts and xors would then give zeros forever.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>(x & 0xff);
  }
  return out;
}

struct Node {
  TempDir dir;
  FakeCloud cloud;
  LogCapture logs;
  svc::Registry registry;
  // Members are built in the order of declaration, so dir has to stand above env, which uses its
  // path.
  ScopedEnv env{{"JORVANE_JCLI_PREFIX", dir.path()}};
  // The long tail of noise keeps the packed feed well above 600 bytes, the point at which a
  // failure case below cuts it.
  const std::string feed = std::string("\xab\xcd\xefMaxMind.com") + noise(5000);
  Node() {
    std::system(("mkdir -p '" + dir.path() + "/var/lib/jorvane-acl'").c_str());
    NodeConfig cfg = new_node_config();
    cfg.api.host = "127.0.0.1";
    cfg.api.port = cloud.port();
    cfg.api.use_ssl = false;
    cfg.api.retry_max = 0;
    EXPECT_TRUE(cfg.write(conf()).ok());
    cloud.exempt("/feed.gz");
    offer(md5_hex(feed), FakeReply::json(200, gz(feed)));
  }
  std::string conf() const { return dir.file("node.yaml"); }
  std::string file() const { return dir.path() + "/var/lib/jorvane-acl/ipfeeds.mmdb"; }
  void offer(const std::string& md5, FakeReply download) {
    // The size given is 1, far from the real one, and the installs below still succeed, so the job
    // does not hold the feed to it.
    cloud.standing("/v1/ipfeeds", FakeReply::json(200, R"({"md5":")" + md5 + R"(","size":1,"url":")" +
                                                           cloud.base() + R"(/feed.gz","version":3})"));
    cloud.standing("/feed.gz", std::move(download));
  }
  Status run() {
    CmdLine c;
    c.args["ipfeed"] = {"-cfg", conf(), "-log-level", "debug"};
    sync::JobEnv e;
    e.registry = &registry;
    e.logger = logs.logger();
    e.download_wait_min = e.download_wait_max = std::chrono::milliseconds(1);
    return (*ipfeed::IpFeedJob::create(c, false, e))->start(svc::Context::background());
  }
  size_t downloads() const { return cloud.requests_to("/feed.gz").size(); }
  bool no_temporaries() const {
    std::string cmd = "ls '" + dir.path() + "/var/lib/jorvane-acl' | grep -c '\\.tmp$' >/dev/null";
    // The shell returns the status of grep, which is 0 when at least one name matches. A nonzero
    // status therefore means no name ending in .tmp was found.
    return std::system(cmd.c_str()) != 0;
  }
};

TEST(IpFeed, FeedsThatAreInstalled) {
  // The temporary fixture serves just to copy the feed out, so that the digests in the table can
  // be computed before the real fixtures exist.
  const std::string feed = Node().feed;
  struct Row {
    const char* name;
    std::string md5;
    std::string body;
  } rows[] = {
      {"one member", md5_hex(feed), gz(feed)},
      {"two members", md5_hex(feed), gz(feed.substr(0, 100)) + gz(feed.substr(100))},
      {"digest in capitals", md5_hex(feed, true), gz(feed)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node n;
    // This plays a temporary file abandoned by an earlier run. The job has to clear it away, which
    // no_temporaries checks later.
    testing::write_text(n.file() + ".4242.tmp", "left over");
    n.offer(r.md5, FakeReply::json(200, r.body));
    ASSERT_TRUE(n.run().ok()) << n.logs.text();
    EXPECT_EQ(testing::read_text(n.file()), feed);
    struct stat st = testing::stat_of(n.file());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The host running this test needs a jorvane account, since the expected owner is looked up by
    // that name.
    EXPECT_EQ(st.st_uid, getpwnam("jorvane")->pw_uid);
    EXPECT_TRUE(n.no_temporaries());
    // The next run finds the feed current: no download, attributes again.
    ::chmod(n.file().c_str(), 0600);
    ASSERT_TRUE(n.run().ok());
    // The count covers both runs: one download for the first, none for the second, which still
    // puts the mode back from 0600 to 0644.
    EXPECT_EQ(n.downloads(), 1u);
    EXPECT_EQ(testing::stat_of(n.file()).st_mode & 07777, 0644u);
  }
}

TEST(IpFeed, FailuresKeepTheOldFeed) {
  const std::string feed = Node().feed;
  FakeReply cut = FakeReply::json(200, gz(feed).substr(0, 40));
  cut.cut_short = 100;
  // The rows fail at successive stages. The cut transfer fails as an http get, whereas the
  // 600-byte piece arrives whole and fails in unpacking. The 404 page is reported by the gzip
  // reader and not by its status, and the wrong digest is noticed after unpacking.
  struct Row {
    const char* name;
    std::string md5;
    FakeReply reply;
    std::string error;
  } rows[] = {
      {"an error page that is not gzip", md5_hex(feed), FakeReply::json(404, "<html>not here</html>"),
       "ipfeed: getFeed: readAll: new gzip reader: "},
      {"wrong md5", md5_hex("other"), FakeReply::json(200, gz(feed)),
       "ipfeed: new data MD5 checksum (" + md5_hex(feed) + ") doesn't match MD5 (" + md5_hex("other") + ") from the API"},
      {"a gzip stream cut inside a member", md5_hex(feed), FakeReply::json(200, gz(feed).substr(0, 600)),
       "ipfeed: getFeed: readAll: copy to temp file: unexpected EOF"},
      {"a body cut short", md5_hex(feed), cut, "ipfeed: getFeed: http get: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Node n;
    testing::write_text(n.file(), "old feed");
    // An unchanged inode shows that the old file was left in place, not replaced by a new one with
    // the same content.
    const ino_t inode = testing::stat_of(n.file()).st_ino;
    n.offer(r.md5, r.reply);
    Status st = n.run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(code_of(st), kDataProcessing);
    EXPECT_NE(st.error().text().find("can't execute ip source list synchronization: jorvane error in ipfeed #2: " + r.error),
              std::string::npos)
        << st.error().text();
    EXPECT_EQ(testing::read_text(n.file()), "old feed");
    EXPECT_EQ(testing::stat_of(n.file()).st_ino, inode);
    EXPECT_TRUE(n.no_temporaries());
  }
}

TEST(IpFeed, UnpackedFeedIsBounded) {
  TempDir d;
  int fd = ::open(d.file("t").c_str(), O_RDWR | O_CREAT, 0600);
  ipfeed::GunzipToFile g(fd, d.file("t"), 1000);
  ASSERT_TRUE(g.reset().ok());
  // 5000 equal bytes pack into far fewer than 1000, so the limit is shown to apply to the unpacked
  // size and not to the input.
  Status st = g.feed(gz(std::string(5000, 'z')));
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "copy to temp file: unpacked feed larger than 1000 bytes");
}

TEST(IpFeed, CloudFailureAndEmptyDigestWithoutAFile) {
  Node n;
  n.cloud.standing("/v1/ipfeeds", FakeReply::json(500, "{}"));
  Status st = n.run();
  EXPECT_EQ(code_of(st), kCloudApi);
  EXPECT_NE(st.error().text().find("ipfeed: api ipfeed: "), std::string::npos);
  // With an empty digest and no file, the job takes the feed as current and downloads nothing. It
  // then fails on setting the attributes of a file that does not exist.
  n.offer("", FakeReply::json(200, ""));
  st = n.run();
  EXPECT_EQ(code_of(st), kDataProcessing);
  EXPECT_NE(st.error().text().find("ipfeed: fix attributes: "), std::string::npos) << st.error().text();
  EXPECT_EQ(n.downloads(), 0u);
}

}  // namespace
}  // namespace jorvane::jcli
