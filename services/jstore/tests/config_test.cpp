// The store's configuration: environment overrides, clamps, defaults,
// special variables and refusals, as one table of (file, environment,
// expected field values or error).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jstore_config.h"

// Cases leave the error and code of accepted configurations out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace jorvane::jstore {
namespace {

using svc::EnvList;

// Feeds YAML text and a list of environment variables to the configuration reader and compares the
// result with a table. Each case goes through one temporary file and read_config; an accepted case
// is checked through small getter functions, a refused one by its exact error text and code. Two
// more tests cover files that cannot be opened, read or parsed, and the log lines that
// complete_config writes when it is given layers already in memory.
struct Expect {
  const char* what;
  uint64_t (*get)(const Config&);
  uint64_t value;
};

// Expands to two initialisers, the member's name and its getter, so {FIELD(x), 5} fills all three
// members of Expect. The lambda captures nothing and therefore converts to the plain function
// pointer. The cast brings flags, sizes and the count() of a period to one type; a negative value
// would show up as a very large number.
#define FIELD(member) #member, [](const Config& c) -> uint64_t { return static_cast<uint64_t>(c.member); }

// Cases rely on the order of these members, since the table fills them by position. A row that
// stops after expect leaves error empty and code 0, which makes it an accepted case. The code is
// compared only when an error is expected.
struct Case {
  const char* name;
  std::string yaml;
  EnvList env;
  std::vector<Expect> expect;
  std::string error;  // empty: accepted
  int code = 0;       // kConfigFatal for the fatal-level refusals
};

// Supplies the memory limit without which a configuration is refused. The text ends inside the
// service section, so a case that appends lines indented by two spaces adds service settings,
// while an unindented line opens a new section.
const std::string kMem = "service:\n  maxMemory: 1073741824\n";

// Most out-of-range sizes are moved to the nearest bound: a request size of 33554432 becomes
// 16777216 and one of 1000 becomes 1048576, item limits stay within 50 to 1000, and a queue
// capacity of 5 becomes 10000. Limits also act on each other: with both sizes at 1000,
// maxAddRequestsBytes rises to 1048576 along with the request size. Other settings are refused
// instead: fileMaxBytes under 1048576, negative periods, and a memoryPercent outside 50 to 95,
// except 0, which is accepted and kept as 0.
std::vector<Case> cases() {
  // SLAB_ALLOC_ARENA counts in units of 1073741824 bytes, so 1.5 gives 1610612736, and it wins
  // over maxMemory from the file. In other variables a double underscore separates sections and a
  // single one separates the words of a key, as in SERVICE__TLS__MIN_VERSION. Values from the
  // environment pass through the same bounds as those from the file: a take batch of 1048576 is
  // raised to 10485760, while 20000000 is kept. One name cannot be both a value and a section,
  // which is why SERVICE beside SERVICE__ADDRESS fails.
  return {
      {"defaults",
       kMem,
       {},
       {{FIELD(service.max_take_batch_size), 10485760},
        {FIELD(service.max_add_requests_items), 150},
        {FIELD(service.max_add_requests_bytes), 83886080},
        {FIELD(queue_manager.default_queue_capacity), 25000},
        {FIELD(request_storage.max_request_size), 1048576},
        {FIELD(counter_storage.max_size), 200000},
        {FIELD(queue_manager.file_max_bytes), 1073741824},
        {FIELD(service.tls.enabled), 0}}},
      {"SLAB_ALLOC_ARENA over the file", "service:\n  maxMemory: 100\n", {{"SLAB_ALLOC_ARENA", "1.5"}},
       {{FIELD(service.max_memory), 1610612736}}},
      {"SLAB_ALLOC_ARENA alone", "", {{"SLAB_ALLOC_ARENA", "2"}}, {{FIELD(service.max_memory), 2147483648}}},
      {"SLAB_ALLOC_ARENA not a number", "", {{"SLAB_ALLOC_ARENA", "lots"}}, {},
       "wrong SLAB_ALLOC_ARENA value: strconv.ParseFloat: parsing \"lots\": invalid syntax"},
      {"SLAB_ALLOC_ARENA negative", "", {{"SLAB_ALLOC_ARENA", "-1"}}, {},
       "wrong SLAB_ALLOC_ARENA value: strconv.ParseFloat: parsing \"-1\": value out of range"},
      {"SLAB_ALLOC_ARENA NaN", "", {{"SLAB_ALLOC_ARENA", "nan"}}, {},
       "wrong SLAB_ALLOC_ARENA value: strconv.ParseFloat: parsing \"nan\": value out of range"},
      {"no memory limit", "", {}, {},
       "service memory limit should be set via SLAB_ALLOC_ARENA env or service.maxMemory config setting"},
      {"maxRequestSize capped", kMem + "requestStorage:\n  maxRequestSize: 33554432\n", {},
       {{FIELD(request_storage.max_request_size), 16777216}}},
      {"maxRequestSize raised and maxAddRequestsBytes with it",
       kMem + "  maxAddRequestsBytes: 1000\nrequestStorage:\n  maxRequestSize: 1000\n", {},
       {{FIELD(request_storage.max_request_size), 1048576}, {FIELD(service.max_add_requests_bytes), 1048576}}},
      {"maxAddRequestsBytes capped", kMem + "  maxAddRequestsBytes: 999999999999\n", {},
       {{FIELD(service.max_add_requests_bytes), 134217728}}},
      {"maxAddRequestsItems raised", kMem + "  maxAddRequestsItems: 20\n", {},
       {{FIELD(service.max_add_requests_items), 50}}},
      {"maxAddRequestsItems capped", kMem + "  maxAddRequestsItems: 5000\n", {},
       {{FIELD(service.max_add_requests_items), 1000}}},
      {"take batch from its variable, raised", kMem, {{"JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE", "1048576"}},
       {{FIELD(service.max_take_batch_size), 10485760}}},
      {"take batch from its variable, kept", kMem, {{"JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE", "20000000"}},
       {{FIELD(service.max_take_batch_size), 20000000}}},
      {"take batch capped", kMem + "  maxTakeBatchSize: 99999999\n", {},
       {{FIELD(service.max_take_batch_size), 33554432}}},
      {"take batch variable with a unit", kMem, {{"JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE", "10M"}}, {},
       "wrong JORVANE_JSTORE__MAX_TAKE_BATCH_SIZE value: strconv.ParseUint: parsing \"10M\": invalid syntax"},
      {"TLS turned on by the environment", kMem + "  tls:\n    enabled: false\n",
       {{"JORVANE_JSTORE__SERVICE__TLS__ENABLED", "true"}}, {{FIELD(service.tls.enabled), 1}}},
      {"nested environment keys, any letter case in the file",
       kMem + "  TLS:\n    MUTUALTLS:\n      enabled: false\n",
       {{"JORVANE_JSTORE__SERVICE__TLS__MUTUAL_TLS__ENABLED", "1"},
        {"JORVANE_JSTORE__SERVICE__TLS__MIN_VERSION", "3"},
        {"JORVANE_JSTORE__REQUEST_STORAGE__MAX_REQUEST_SIZE", "2097152"}},
       {{FIELD(service.tls.mutual_tls_enabled), 1},
        {FIELD(service.tls.min_version), 3},
        {FIELD(request_storage.max_request_size), 2097152}}},
      {"memoryPercent 40", kMem + "requestStorage:\n  memoryPercent: 40\n", {}, {},
       "requestStorage.memoryPercent should be between 50 and 95"},
      {"memoryPercent 96", kMem + "requestStorage:\n  memoryPercent: 96\n", {}, {},
       "requestStorage.memoryPercent should be between 50 and 95"},
      {"memoryPercent 0", kMem + "requestStorage:\n  memoryPercent: 0\n", {},
       {{FIELD(request_storage.memory_percent), 0}}},
      {"memoryPercent 95", kMem + "requestStorage:\n  memoryPercent: 95\n", {},
       {{FIELD(request_storage.memory_percent), 95}}},
      {"counter size raised", kMem + "counterStorage:\n  maxSize: 5\n", {},
       {{FIELD(counter_storage.max_size), 10000}}},
      {"queue capacity raised", kMem + "queueManager:\n  defaultQueueCapacity: 5\n", {},
       {{FIELD(queue_manager.default_queue_capacity), 10000}}},
      {"queue capacity capped", kMem + "queueManager:\n  defaultQueueCapacity: 500000\n", {},
       {{FIELD(queue_manager.default_queue_capacity), 100000}}},
      {"file queue bound as configured", kMem + "queueManager:\n  fileMaxBytes: 1048576\n", {},
       {{FIELD(queue_manager.file_max_bytes), 1048576}}},
      {"file queue bound too small", kMem + "queueManager:\n  fileMaxBytes: 4096\n", {}, {},
       "queueManager.fileMaxBytes must be at least 1048576"},
      {"periods are seconds", kMem + "  freeOSMemoryPeriod: 30\nblockedStatStorage:\n  ackPeriod: 7\n", {},
       {{FIELD(service.free_os_memory_period.count()), 30}, {FIELD(blocked_stat_storage.ack_period.count()), 7}}},
      {"blocked statistics and refresh defaults", kMem, {},
       {{FIELD(blocked_stat_storage.max_size), 100000},
        {FIELD(blocked_stat_storage.cleanup_period.count()), 60},
        {FIELD(blocked_stat_storage.ack_period.count()), 300},
        {FIELD(service.api_config_refresh_period.count()), 60}}},
      {"blocked statistics as configured",
       kMem + "  apiConfigRefreshPeriod: 5\nblockedStatStorage:\n  maxSize: 10\n  cleanupPeriod: 2\n", {},
       {{FIELD(blocked_stat_storage.max_size), 10},
        {FIELD(blocked_stat_storage.cleanup_period.count()), 2},
        {FIELD(service.api_config_refresh_period.count()), 5}}},
      {"negative blocked statistics period", kMem + "blockedStatStorage:\n  cleanupPeriod: -1\n", {}, {},
       "blockedStatStorage.ackPeriod and blockedStatStorage.cleanupPeriod must not be negative"},
      {"negative refresh period", kMem + "  apiConfigRefreshPeriod: -5\n", {}, {},
       "service.apiConfigRefreshPeriod must not be negative"},
      {"metrics protocol udp", kMem + "metrics:\n  protocol: udp\n", {}, {},
       "Unsupported metrics socket protocol: udp", kConfigFatal},
      {"service protocol unix", kMem + "  protocol: unix\n", {}, {}, "Unsupported socket protocol: unix",
       kConfigFatal},
      {"TLS protocol from the environment", kMem, {{"JORVANE_JSTORE__SERVICE__TLS__PROTOCOL", "tcp5"}}, {},
       "Unsupported TLS socket protocol: tcp5", kConfigFatal},
      {"value of the wrong type", kMem + "  maxAddRequestsItems: many\n", {}, {},
       "cannot parse 'service.maxAddRequestsItems' as uint: \"many\""},
      {"bad environment layer", kMem, {{"JORVANE_JSTORE__SERVICE", "x"}, {"JORVANE_JSTORE__SERVICE__ADDRESS", "y"}},
       {}, "Failed to load env variables: environment key 'service' is both a value and a section", kConfigFatal},
  };
}

TEST(JstoreConfig, TableOfOverridesClampsAndRefusals) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  fs::path file = fs::temp_directory_path() / ("jstore_config_test_" + std::to_string(::getpid()) + ".yaml");
  for (const Case& c : cases()) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // read_config opens the file. Opening it also truncates, so no text of the previous case
    // remains.
    std::ofstream(file) << c.yaml;
    svc::Result<Config> r = read_config(file.string(), c.env, svc::Logger());
    if (!c.error.empty()) {
      // Has to stop the test on failure, because the lines below use the error, which an accepted
      // configuration does not have.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      // Ordinary refusals must carry code 0, so a refusal that turns fatal, or stops being fatal,
      // fails here even if its text is unchanged.
      EXPECT_EQ(r.error().find_code(), c.code) << c.name;
      // A refused case has no configuration to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    for (const Expect& e : c.expect) EXPECT_EQ(e.get(*r), e.value) << c.name << ": " << e.what;
    // Strings do not fit the numeric getters, so the protocols are checked here for every accepted
    // case. A new accepted row that sets another protocol would fail on these two lines.
    EXPECT_EQ(r->service.protocol, "tcp") << c.name;
    EXPECT_EQ(r->metrics.protocol, "tcp") << c.name;
  }
  fs::remove(file);
}

TEST(JstoreConfig, MissingUnreadableOrInvalidFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("jstore_config_files_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The list and the map are left open, which makes the parser fail after the file has been opened
  // and read.
  std::ofstream(dir / "bad.yaml") << "service: {maxMemory: [1,\n";
  // One case for each stage that can fail. The directory itself serves as the second path: it
  // exists, so the error comes from reading and not from opening.
  struct {
    fs::path path;
    // Only the beginning is compared, because the parser's message goes on with a line number and
    // details of its own.
    std::string prefix;
  } cases[] = {
      {dir / "missing.yaml", "open " + (dir / "missing.yaml").string() + ": No such file or directory"},
      {dir, "read " + dir.string() + ": Is a directory"},
      {dir / "bad.yaml", "parse " + (dir / "bad.yaml").string() + ": yaml: line "},
  };
  for (const auto& c : cases) {
    // The environment is empty and none of these files sets a memory limit, yet the file error is
    // the one reported, so loading comes before that check.
    svc::Result<Config> r = read_config(c.path.string(), {}, svc::Logger());
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text().substr(0, c.prefix.size()), c.prefix);
    // File errors carry no code, unlike the fatal-level refusals in the table.
    EXPECT_EQ(r.error().find_code(), 0);
  }
  fs::remove_all(dir);
}

TEST(JstoreConfig, EnrichedConfigurationIsLoggedAsJson) {
  std::vector<std::string> lines;
  // The sink writes into lines by reference, so lines has to be declared first and outlive it.
  // Each view is copied into a string of its own and stays usable after the call.
  auto sink = std::make_shared<svc::Sink>([&](std::string_view l) { lines.emplace_back(l); });
  svc::ConfigLayers layers = svc::ConfigLayers::from_yaml_text(kMem).value();
  // Starts from layers instead of a file, so nothing about file reading gets into the log. The
  // variable's 1 works out to 1073741824, the maxMemory looked for below.
  svc::Result<Config> r = complete_config(layers, {{"SLAB_ALLOC_ARENA", "1"}}, svc::Logger(sink));
  ASSERT_TRUE(r.ok());
  // One line for the single variable handled and one for the finished configuration. The indexing
  // below depends on both being there, so a wrong count must end the test.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"env\":\"SLAB_ALLOC_ARENA\",\"value\":\"1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"message\":\"trying to process env\""), std::string::npos);
  // The address is empty and the protocol already tcp though neither was set, so defaults are
  // filled in before the configuration is logged. The match also fixes the order of these first
  // keys.
  EXPECT_NE(lines[1].find("\"config\":{\"service\":{\"address\":\"\",\"protocol\":\"tcp\""), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("\"maxMemory\":1073741824"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"message\":\"enriched configuration\""), std::string::npos);
}

}  // namespace
}  // namespace jorvane::jstore
