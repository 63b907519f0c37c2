// The JSON-line logger: key order, escaping, level filtering, fatal exit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "svc_log.h"

namespace jorvane::svc {
namespace {

// Checks the logger by capturing whole output lines in memory and comparing them as text. Captured
// supplies a sink that appends to its own vector, and without_time masks the varying timestamp
// after checking its shape. Filtering runs against both the logger's level and a process-wide one,
// which the test has to restore. The fatal case ends its process, so it runs as a death test.
struct Captured {
  std::vector<std::string> lines;
  // The lambda keeps this, so a copied Captured would hold a sink that still appends to the
  // original's lines. emplace_back turns the view into an owned string.
  SinkPtr sink = std::make_shared<Sink>([this](std::string_view l) { lines.emplace_back(l); });
};

// The line with its "time" value (checked for its RFC 3339 shape) replaced
// by "T", so that the line can be compared whole.
std::string without_time(std::string line) {
  const std::string key = "\"time\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no time in " << line;
    return line;
  }
  at += key.size();
  // 25 characters: 10 for the date, 1 for T, 8 for the clock time and 6 for the numeric offset.
  std::string t = line.substr(at, 25);  // 2026-12-17T04:30:00+00:00
  const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    // In the shape, d stands for a digit and + for either sign; other characters must match
    // exactly.
    bool ok = shape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : shape[i] == '+' ? (t[i] == '+' || t[i] == '-') : t[i] == shape[i];
    EXPECT_TRUE(ok) << "time " << t << " at " << i;
  }
  line.replace(at, 25, "T");
  return line;
}

TEST(Logger, KeyOrderAndEscaping) {
  Captured c;
  Logger log = Logger(c.sink).with("component", "jstore");
  log.info("Endpoint started").str("address", "127.0.0.1:3313").str("protocol", "tcp").send();
  log.error("Error reading config file").err(Error::wrap("open x: %w", Error("no such file"))).send();
  // An empty message leaves out the "message" key altogether. The unum value is 2^64-1, beyond any
  // signed 64-bit type, and raw_json goes in without quotes.
  log.debug("").num("n", -3).unum("u", 18446744073709551615ull).boolean("b", true).raw_json("config", "{\"a\":1}").send();
  log.warn("quote \" backslash \\ newline \n ctl \x01 utf8 \xc3\xa9").send();
  ASSERT_EQ(c.lines.size(), 4u);
  // Time and message close each line, after the event's own fields, although the message is passed
  // first.
  const char* want[] = {
      R"({"level":"info","component":"jstore","address":"127.0.0.1:3313","protocol":"tcp","time":"T","message":"Endpoint started"})"
      "\n",
      R"({"level":"error","component":"jstore","error":"open x: no such file","time":"T","message":"Error reading config file"})"
      "\n",
      R"({"level":"debug","component":"jstore","n":-3,"u":18446744073709551615,"b":true,"config":{"a":1},"time":"T"})"
      "\n",
      "{\"level\":\"warn\",\"component\":\"jstore\",\"time\":\"T\",\"message\":\"quote \\\" backslash \\\\ newline \\n ctl \\u0001 utf8 \xc3\xa9\"}\n",
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(without_time(c.lines[i]), want[i]);
    EXPECT_TRUE(nlohmann::json::accept(c.lines[i])) << c.lines[i];
  }
}

TEST(Logger, LevelsFilterByLoggerAndProcess) {
  struct Case {
    Level logger, global, event;
    bool written;
  } cases[] = {
      {Level::trace, Level::trace, Level::trace, true},
      {Level::info, Level::trace, Level::debug, false},
      {Level::info, Level::trace, Level::info, true},
      {Level::trace, Level::warn, Level::info, false},
      {Level::trace, Level::warn, Level::error, true},
      {Level::disabled, Level::trace, Level::panic, false},
      {Level::trace, Level::disabled, Level::error, false},
  };
  // An event must pass both thresholds: with logger trace and global warn, info is dropped and
  // error is written.
  for (const Case& k : cases) {
    Captured c;
    set_global_level(k.global);
    Logger log = Logger(c.sink, k.logger);
    if (k.event == Level::trace) log.trace("m").send();
    if (k.event == Level::debug) log.debug("m").send();
    if (k.event == Level::info) log.info("m").send();
    if (k.event == Level::error) log.error("m").send();
    if (k.event == Level::panic) {
      EXPECT_FALSE(log.enabled(Level::panic));
    }
    EXPECT_EQ(c.lines.size(), k.written ? 1u : 0u) << int(k.logger) << int(k.global) << int(k.event);
  }
  // The last row leaves the process level at disabled, which would silence later tests in the same
  // process.
  set_global_level(Level::trace);
  Logger none;
  none.error("nowhere").send();  // a logger without a sink writes nothing and does not crash
}

TEST(Logger, ParseLevel) {
  struct Case {
    std::string_view name;
    std::optional<Level> level;
  } cases[] = {
      {"trace", Level::trace}, {"DEBUG", Level::debug}, {"Info", Level::info},   {"warn", Level::warn},
      {"warning", Level::warn}, {"error", Level::error}, {"fatal", Level::fatal}, {"panic", Level::panic},
      {"disabled", Level::disabled}, {"", Level::debug}, {"loud", std::nullopt},
  };
  // Case does not matter, an empty name means debug, and an unknown name is an error. The ASSERT
  // keeps *r from being read when the two sides disagree.
  for (const Case& c : cases) {
    Result<Level> r = parse_level(c.name);
    ASSERT_EQ(r.ok(), c.level.has_value()) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.level) << c.name;
    }
  }
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger log = Logger(stdout_sink()).with("component", "jstore");
        log.fatal("Unsupported socket protocol: udp").send();
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace jorvane::svc
