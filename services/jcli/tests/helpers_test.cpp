// Shared helpers: environment readers, file modes, queue identifiers, the
// log level, store_file and fix_file_attributes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "jcli_helpers.h"
#include "jcli_test_dir.h"

namespace jorvane::jcli {
namespace {

using namespace std::chrono_literals;

// Tests the shared helpers one group at a time: environment readers, file modes, identifiers,
// address ranges, counters, dump files and queue options. The reader tests are tables run through
// one process-wide variable, which is set before each read and removed at the end. The file tests
// work in temporary directories and check what is left on disk as well as the returned status.
// Failures are mostly compared by the start of their text, since the rest can depend on the
// system.
constexpr const char* kVar = "JV_TEST_HELPER_VALUE";

void set_var(const char* value) {
  // A null pointer stands for an unset variable, which is not the same as an empty one: bool_env
  // gives false for "" and no value when unset.
  if (value == nullptr) unsetenv(kVar);
  else setenv(kVar, value, 1);
}

TEST(Env, Readers) {
  // Letter case is ignored, but white space is not trimmed, so " true" reads as false. A set value
  // that is not recognised is false and not an absent value.
  struct BoolCase { const char* v; std::optional<bool> want; } bools[] = {
      {"TRUE", true}, {"Yes", true}, {"1", true}, {" true", false}, {"on", false}, {"", false}, {nullptr, std::nullopt}};
  for (const auto& c : bools) {
    set_var(c.v);
    EXPECT_EQ(bool_env(kVar), c.want) << (c.v ? c.v : "unset");
  }
  // The prefix picks the base: 010 is octal 8, and 09 is refused because 9 is no octal digit.
  // White space on either side is refused too. A value one past INT64_MAX gives no value instead
  // of being clamped, while INT64_MIN itself still fits.
  struct IntCase { const char* v; std::optional<int64_t> want; } ints[] = {
      {"0x10", 16}, {"010", 8}, {"0o10", 8}, {"0b101", 5}, {"-12", -12}, {"+7", 7}, {"0", 0},
      {" 10", std::nullopt}, {"10 ", std::nullopt}, {"0x", std::nullopt}, {"09", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN}, {"", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : ints) {
    set_var(c.v);
    EXPECT_EQ(int64_env(kVar), c.want) << (c.v ? c.v : "unset");
  }
  // A bare number counts as seconds, fractions included, so 1.5 is 1500 ms. Unlike the integer
  // reader, this one accepts white space around the value.
  struct DurCase { const char* v; std::optional<std::chrono::nanoseconds> want; } durs[] = {
      {"90", 90s}, {"1.5", 1500ms}, {"2m", 2min}, {" 30s ", 30s}, {"1h30m", 90min}, {"abc", std::nullopt},
      {"", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : durs) {
    set_var(c.v);
    EXPECT_EQ(duration_env(kVar), c.want) << (c.v ? c.v : "unset");
  }
  // Suffixes are powers of 1024 in either case: 64 K is 64 * 1024 = 65536. 9999999999G would be
  // about 1.07e19, beyond the int64_t range, and gives no value. Hexadecimal is not accepted here.
  struct SizeCase { const char* v; std::optional<int64_t> want; } sizes[] = {
      {"512M", 536870912}, {"1g", 1073741824}, {"64 K", 65536}, {"10", 10}, {" 3k ", 3072},
      {"K", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"9999999999G", std::nullopt},
      {nullptr, std::nullopt}};
  for (const auto& c : sizes) {
    set_var(c.v);
    EXPECT_EQ(suffixed_size_env(kVar), c.want) << (c.v ? c.v : "unset");
  }
  unsetenv(kVar);
}

TEST(Env, LogLevel) {
  // Unset falls back to info, but a variable set to the empty string is accepted and returned
  // empty. The spelling is kept, so WARN does not come back in lower case.
  struct Case { const char* v; bool ok; const char* want; } cases[] = {
      {nullptr, true, "info"}, {"debug", true, "debug"}, {"WARN", true, "WARN"}, {"", true, ""},
      {"bogus", false, ""}};
  for (const auto& c : cases) {
    if (c.v == nullptr) unsetenv("JORVANE_LOG_LEVEL");
    else setenv("JORVANE_LOG_LEVEL", c.v, 1);
    auto r = jorvane_log_level();
    ASSERT_EQ(r.ok(), c.ok) << (c.v ? c.v : "unset");
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // rfind with position 0 matches at the very start or not at all, which makes it a prefix
      // check.
      EXPECT_EQ(r.error().text().rfind("JorvaneLogLevel: ", 0), 0u) << r.error().text();
    }
  }
  unsetenv("JORVANE_LOG_LEVEL");
}

TEST(FileMode, TextAndParse) {
  EXPECT_EQ(FileMode{0640}.text(), "0640");
  EXPECT_EQ(FileMode{0}.text(), "0");
  EXPECT_EQ(FileMode{0644}.text(), "0644");
  // All five spell the same mode: 0640 octal is 6 * 64 + 4 * 8 = 416, which is also 0x1a0.
  for (const char* t : {"0640", "416", "0x1a0", "0b110100000", "0o640"}) {
    auto m = FileMode::parse(t);
    ASSERT_TRUE(m.ok()) << t;
    EXPECT_EQ(m->bits, 0640u) << t;
  }
  // 4294967296 is 2^32, one more than 32 bits can hold, and 0999 fails because its leading zero
  // makes it octal.
  for (const char* t : {"", "0x", "rw-r-----", "0999", "4294967296", " 0640"}) EXPECT_FALSE(FileMode::parse(t).ok()) << t;
}

TEST(Helpers, TntProcessorId) {
  // Hyphens in both parts turn into underscores and one more underscore joins the parts. An empty
  // second part still leaves the joining one, as in a_b_.
  EXPECT_EQ(get_tnt_processor_id("botexp", "1b2c-33-aa"), "botexp_1b2c_33_aa");
  EXPECT_EQ(get_tnt_processor_id("a-b", ""), "a_b_");
}

using jorvane::jcli::testing::TempDir;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreFile, ReplacesWholeOrLeavesTheOld) {
  TempDir dir;
  std::string path = dir.file("target");
  std::ofstream(path) << "old";
  std::string seen;
  // The callback gets the path of the temporary file while the target still holds the old content.
  // An error from it stops the replacement and reaches the caller with its text unchanged.
  Status failed = store_file(path, "new", [&](const std::string& temp) -> Status {
    seen = temp;
    return Error("callback refused");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "callback refused");
  EXPECT_EQ(slurp(path), "old");
  // The one entry is the target itself, so the temporary file was removed after the refusal.
  EXPECT_EQ(dir.entries().size(), 1u);
  EXPECT_EQ(seen.rfind(path + ".", 0), 0u) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 4), ".tmp");

  // Attributes are set on the temporary file, before the content appears under the target name.
  // The unusual mode 0604 makes it plain that the final file took its mode from the callback.
  ASSERT_TRUE(store_file(path, "new", [](const std::string& temp) { return fix_file_attributes(temp, "root", "root", 0604); }).ok());
  EXPECT_EQ(slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(FixFileAttributes, ModeAlwaysOwnerOnlyAsRoot) {
  TempDir dir;
  std::string path = dir.file("f");
  std::ofstream(path) << "x";
  if (geteuid() == 0) {
    // As root a name that does not resolve is an error.
    EXPECT_FALSE(fix_file_attributes(path, "no-such-user-jv", "root", 0600).ok());
    EXPECT_FALSE(fix_file_attributes(path, "root", "no-such-group-jv", 0600).ok());
    EXPECT_TRUE(fix_file_attributes(path, "root", "root", 0600).ok());
  } else {
    // Without root rights only the mode changes, the names are not looked up.
    EXPECT_TRUE(fix_file_attributes(path, "no-such-user-jv", "no-such-group-jv", 0600).ok());
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The names resolve on an ordinary system, so for root as well as for other users it is the
  // missing file that causes this failure.
  Status missing = fix_file_attributes(dir.file("missing"), "root", "root", 0600);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace jorvane::jcli

namespace jorvane::jcli {
namespace {

TEST(Helpers, ParseIpRange) {
  struct Case {
    const char* cidr;
    const char* address;  // nullptr: refused
    const char* first;
    const char* last;
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.3", "10.1.2.0", "10.1.2.255"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3/0", "10.1.2.3", "0.0.0.0", "255.255.255.255"},
      {"192.168.7.9/21", "192.168.7.9", "192.168.0.0", "192.168.7.255"},
      {"2001:db8::1/64", "2001:db8::1", "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff"},
      {"::ffff:1.2.3.4/120", "1.2.3.4", "1.2.3.0", "1.2.3.255"},
      {"10.1.2.3/33", nullptr, nullptr, nullptr},
      {"10.1.2.3", nullptr, nullptr, nullptr},
      {"10.1.2/8", nullptr, nullptr, nullptr},
      {"::1/129", nullptr, nullptr, nullptr},
      {"10.1.2.3/-1", nullptr, nullptr, nullptr},
      {"10.1.2.3/", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse_ip_range(c.cidr);
    if (c.address == nullptr) {
      ASSERT_FALSE(r.ok()) << c.cidr;
      EXPECT_EQ(r.error().text(), std::string("invalid CIDR address: ") + c.cidr);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.cidr;
    EXPECT_EQ(r->address, c.address) << c.cidr;
    EXPECT_EQ(r->first, c.first) << c.cidr;
    EXPECT_EQ(r->last, c.last) << c.cidr;
  }
}

TEST(Helpers, StatCounterMirrorsTheMetric) {
  svc::Registry reg;
  auto metric = reg.counter("jorvane_jcli_test_total{component=\"x\"}");
  ASSERT_TRUE(metric.ok());
  StatCounter c(*metric);
  c.add(2);
  c.add(3);
  // Both additions must show up in the wrapper and in the registered metric, 2 + 3 = 5 on either
  // side.
  EXPECT_EQ(c.load(), 5u);
  EXPECT_EQ((*metric)->get(), 5u);
}

}  // namespace
}  // namespace jorvane::jcli

namespace jorvane::jcli {
namespace {

TEST(Helpers, Md5DumpAndDeleteByPattern) {
  TempDir dir;
  auto dumped = dump_data("hello\n", dir.file(""), "hits-*.json");
  ASSERT_TRUE(dumped.ok()) << dumped.error().text();
  EXPECT_EQ(slurp(*dumped), "hello\n");
  EXPECT_NE(dumped->find("/hits-"), std::string::npos);
  EXPECT_EQ(dumped->substr(dumped->size() - 5), ".json");
  auto no_star = dump_data("x", dir.file(""), "plain");
  ASSERT_TRUE(no_star.ok());
  EXPECT_NE(no_star->find("/plain"), std::string::npos);
  // A missing directory is an error and is not created on the way.
  EXPECT_EQ(dump_data("x", dir.file("missing"), "a*").error().text().rfind("DumpData: ", 0), 0u);

  auto md5 = calculate_file_md5_sum(*dumped);
  ASSERT_TRUE(md5.ok());
  // The digest is the 16 raw bytes, not 32 hexadecimal digits. The length is passed to the string
  // constructor because the array has no terminating zero.
  static const unsigned char kHello[16] = {0xb1, 0x94, 0x6a, 0xc9, 0x24, 0x92, 0xd2, 0x34,
                                           0x7c, 0x62, 0x35, 0xb4, 0xd2, 0x61, 0x11, 0x84};
  EXPECT_EQ(*md5, std::string(reinterpret_cast<const char*>(kHello), 16));
  EXPECT_EQ(calculate_file_md5_sum(dir.file("none")).error().text().rfind("CalculateFileMD5Sum: ", 0), 0u);

  std::string lines;
  // The sink writes into lines by reference, so lines is declared first and outlives the logger.
  svc::Logger log(std::make_shared<svc::Sink>([&](std::string_view s) { lines += s; }));
  // A match that cannot be removed (a non-empty directory) does not stop the others.
  ASSERT_EQ(mkdir(dir.file("hits-dir.json").c_str(), 0700), 0);
  std::ofstream(dir.file("hits-dir.json/inner")) << "x";
  // The pattern matches both the dumped file and the directory. The call reports the directory's
  // failure, yet the dumped file must be gone afterwards.
  Status s = delete_files_by_pattern(dir.file("hits-*.json"), log);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("failed to delete " + dir.file("hits-dir.json") + ": ", 0), 0u) << s.error().text();
  EXPECT_EQ(s.error().text().find('\n'), std::string::npos);  // one error
  EXPECT_FALSE(std::ifstream(*dumped).good());
  EXPECT_NE(lines.find("\"message\":\"deleted file\""), std::string::npos) << lines;
  lines.clear();
  // Finding nothing to delete counts as success and shows up in the log alone.
  EXPECT_TRUE(delete_files_by_pattern(dir.file("nothing-*"), log).ok());
  EXPECT_NE(lines.find("no files matching the pattern were found for deletion"), std::string::npos) << lines;
}

TEST(Helpers, TntProcessorOptions) {
  nlohmann::json empty = nlohmann::json::object();
  ASSERT_TRUE(set_tnt_processor_ttr(empty, 300).ok());
  ASSERT_TRUE(set_tnt_processor_mode(empty, "no_ack").ok());
  EXPECT_EQ(empty, nlohmann::json::parse(R"({"tube_options":{"ttr":300,"mode":"no_ack"}})"));

  // The two setters treat existing values differently: a ttr already present stays at 60, while
  // the mode is overwritten. Options outside tube_options are left as they were.
  nlohmann::json given = nlohmann::json::parse(R"({"capacity":5,"tube_options":{"ttr":60,"mode":"x"}})");
  ASSERT_TRUE(set_tnt_processor_ttr(given, 300).ok());
  ASSERT_TRUE(set_tnt_processor_mode(given, "no_ack").ok());
  EXPECT_EQ(given, nlohmann::json::parse(R"({"capacity":5,"tube_options":{"ttr":60,"mode":"no_ack"}})"));

  // A tube_options that is not an object is refused by both setters instead of being replaced.
  nlohmann::json bad = nlohmann::json::parse(R"({"tube_options":"fast"})");
  Status s = set_tnt_processor_ttr(bad, 300);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "unexpected tube_options type for tarantool processor general options, expected object, got string");
  EXPECT_FALSE(set_tnt_processor_mode(bad, "no_ack").ok());
}

}  // namespace
}  // namespace jorvane::jcli
