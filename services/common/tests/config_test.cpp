// Layered configuration: environment names to paths, the overlay over a
// file, typed reads with their conversions and refusals, unreadable files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "svc_config.h"

namespace jorvane::svc {
namespace {

// The names arrive here with their prefix already removed. A double underscore becomes the dot
// between sections, while a single one disappears and puts the next letter in upper case, so
// MUTUAL_TLS turns into mutualTls. The last two rows show that an empty section is kept as a bare
// dot at this stage; it is overlay_env that refuses empty keys.
TEST(EnvNames, UpperSnakeToLowerCamelPaths) {
  struct Case {
    std::string_view name, path;
  } cases[] = {
      {"REQUEST_STORAGE__MAX_REQUEST_SIZE", "requestStorage.maxRequestSize"},
      {"SERVICE__TLS__ENABLED", "service.tls.enabled"},
      {"SERVICE__TLS__MUTUAL_TLS__CLIENT_CA_CERT_FILE", "service.tls.mutualTls.clientCaCertFile"},
      {"MAX_TAKE_BATCH_SIZE", "maxTakeBatchSize"},
      {"A", "a"},
      {"A__", "a."},
      {"__A", ".a"},
  };
  // The name is streamed into the message because all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(env_name_to_path(c.name), c.path) << c.name;
}

TEST(ConfigLayers, EnvironmentOverFileKeyByKey) {
  Result<ConfigLayers> r = ConfigLayers::from_yaml_text(R"(
service:
  address: "127.0.0.1:3313"
  logLevel: info
  tls:
    enabled: false
    minVersion: 2
requestStorage:
  maxRequestSize: 1000
queueManager:
  filters: [a, b]
empty:
)");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ConfigLayers& c = *r;
  // Only names that start with the prefix count, and what follows it is turned into a path. Two
  // variables replace a value of the file, leaving their neighbours such as logLevel and
  // minVersion as they were. The last entry is the bare prefix with no key after it, which must be
  // skipped without making the overlay fail.
  Status s = c.overlay_env("JORVANE_JSTORE__", {{"JORVANE_JSTORE__SERVICE__TLS__ENABLED", "true"},
                                                {"JORVANE_JSTORE__REQUEST_STORAGE__MAX_REQUEST_SIZE", "2048"},
                                                {"JORVANE_JSTORE__SERVICE__ADDRESS", "true"},
                                                {"OTHER__SERVICE__LOG_LEVEL", "error"},
                                                {"JORVANE_JSTORE__", "ignored: no key"}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*c.get_bool("service.tls.enabled").value(), true);
  EXPECT_EQ(*c.get_uint("requestStorage.maxRequestSize").value(), 2048u);
  EXPECT_EQ(*c.get_uint("REQUESTSTORAGE.MAXREQUESTSIZE").value(), 2048u);  // letter case is ignored
  EXPECT_EQ(*c.get_text("service.address").value(), "true");             // text keeps what was written
  EXPECT_EQ(*c.get_text("service.logLevel").value(), "info");            // other prefixes do not apply
  EXPECT_EQ(*c.get_int("service.tls.minVersion").value(), 2);
  // A key that is set nowhere is no error: the read succeeds and holds an empty optional. Callers
  // therefore have two things to check, the result first and then the optional inside it.
  EXPECT_FALSE(c.get_uint("service.tls.maxVersion").value().has_value());
  // A YAML key written without a value is null and counts as not set.
  EXPECT_FALSE(c.has("empty"));
  ASSERT_TRUE(c.get_node("queueManager.filters").has_value());
  EXPECT_EQ(c.get_node("queueManager.filters")->size(), 2u);
}

// In the four typed columns nullopt means that the read must be refused, not that the key is
// absent. The empty string is therefore a value that was set: every typed read refuses it, while
// get_text still returns it.
TEST(ConfigLayers, TypedReadsConvertOrRefuse) {
  struct Case {
    std::string_view value;
    std::optional<bool> b;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    // Nanoseconds. A bare integer is read as seconds, so "42" gives 42000000000, and 1h30m is 5400
    // seconds or 5400000000000. The two 20-digit rows are refused because that many seconds do not
    // fit.
    std::optional<int64_t> dur_ns;
  } cases[] = {
      {"true", true, 1, 1, std::nullopt},
      {"F", false, 0, 0, std::nullopt},
      {"1", true, 1, 1, 1000000000},
      {"0", false, 0, 0, 0},
      {"42", std::nullopt, 42, 42, 42000000000},
      {"-5", std::nullopt, std::nullopt, -5, -5000000000},
      {"18446744073709551615", std::nullopt, UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"10M", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1h30m", std::nullopt, std::nullopt, std::nullopt, 5400000000000},
      {"yes", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    ConfigLayers c = ConfigLayers::from_yaml_text("").value();
    // P_X loses its prefix and becomes the key x. The value comes in as environment text, so each
    // read has to do the conversion itself.
    ASSERT_TRUE(c.overlay_env("P_", {{"P_X", std::string(k.value)}}).ok());
    auto b = c.get_bool("x");
    auto u = c.get_uint("x");
    auto i = c.get_int("x");
    auto d = c.get_duration("x");
    // These four checks must stop the test on a mismatch, since the lines below take the value or
    // the error according to ok().
    ASSERT_EQ(b.ok(), k.b.has_value()) << k.value;
    ASSERT_EQ(u.ok(), k.u.has_value()) << k.value;
    ASSERT_EQ(i.ok(), k.i.has_value()) << k.value;
    ASSERT_EQ(d.ok(), k.dur_ns.has_value()) << k.value;
    // The first star opens the result and the second the optional inside it.
    EXPECT_EQ(b.ok() ? std::optional<bool>(**b) : std::nullopt, k.b) << k.value;
    EXPECT_EQ(u.ok() ? std::optional<uint64_t>(**u) : std::nullopt, k.u) << k.value;
    EXPECT_EQ(i.ok() ? std::optional<int64_t>(**i) : std::nullopt, k.i) << k.value;
    EXPECT_EQ(d.ok() ? std::optional<int64_t>((*d)->count()) : std::nullopt, k.dur_ns) << k.value;
    // On success both sides are empty; on refusal the message must name the key, the wanted kind
    // and the quoted raw value.
    EXPECT_EQ(u.ok() ? "" : u.error().text(), u.ok() ? "" : "cannot parse 'x' as uint: \"" + std::string(k.value) + "\"");
    EXPECT_EQ(*c.get_text("x").value(), k.value);
  }
}

// The first three rows fail while the YAML is read, the next two in the overlay. P_A together with
// P_A__B would make a both a number and a section, and the four underscores in P_A____B are two
// separators with nothing between them.
TEST(ConfigLayers, RefusedInputs) {
  struct Case {
    std::string_view yaml;
    EnvList env;
    std::string error;  // empty: accepted
  } cases[] = {
      {"service: [1, 2", {}, "yaml: line 1: end of sequence flow not found"},
      {"- a\n- b\n", {}, "yaml: the document is not a mapping of sections"},
      {"just text", {}, "yaml: the document is not a mapping of sections"},
      {"a: 1", {{"P_A", "1"}, {"P_A__B", "2"}}, "environment key 'a' is both a value and a section"},
      {"a: 1", {{"P_A____B", "1"}}, "environment variable P_A____B names an empty key"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    Result<ConfigLayers> r = ConfigLayers::from_yaml_text(c.yaml);
    std::string got;
    // The overlay runs only on a configuration that loaded, so got holds the first error of the
    // two steps, or stays empty.
    if (!r.ok()) {
      got = r.error().text();
    } else if (Status s = r->overlay_env("P_", c.env); !s.ok()) {
      got = s.error().text();
    }
    // Only the start of the message is compared, so further text after it is accepted. For a row
    // that expects no error this compares two empty strings and proves nothing, which is why the
    // next check is needed.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.yaml;
    EXPECT_EQ(got.empty(), c.error.empty()) << got;
  }
}

TEST(ConfigLayers, FilesMissingUnreadableOrValid) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that share the temporary directory apart.
  fs::path dir = fs::temp_directory_path() / ("svc_config_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(dir / "good.yaml") << "service:\n  maxMemory: 100\n";
  }
  Result<ConfigLayers> good = ConfigLayers::from_yaml_file((dir / "good.yaml").string());
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(*good->get_uint("service.maxMemory").value(), 100u);

  Result<ConfigLayers> missing = ConfigLayers::from_yaml_file((dir / "none.yaml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (dir / "none.yaml").string() + ": No such file or directory");

  Result<ConfigLayers> directory = ConfigLayers::from_yaml_file(dir.string());
  ASSERT_FALSE(directory.ok());  // a directory opens but cannot be read
  EXPECT_EQ(directory.error().text(), "read " + dir.string() + ": Is a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jorvane::svc
