// The services' structured logger: one JSON object per line.
//
// Line layout, keys in this order:
//
//     {"level":"info","component":"jstore",<event fields>,"time":"2026-12-17T04:30:00+00:00","message":"..."}
//
//   - "level": trace, debug, info, warn, error, fatal or panic;
//   - the logger's fixed fields (set with `with()`), in the order added;
//   - the event's fields, in the order added ("error" holds an error's text);
//   - "time": local time, RFC 3339 with seconds and the zone offset;
//   - "message": left out when empty.
//
// A logger writes an event when its level is at or above both the logger's
// own level and the process-wide level (`set_global_level`).  A fatal event
// is written, flushed, and then the process exits with status 1; a panic
// event is written and the process aborts.  Loggers are cheap values that
// share one sink; lines from many threads never interleave.
//
// Use:
//     Logger log = Logger(stdout_sink()).with("component", "jstore");
//     log.info("Endpoint started").str("address", a).str("protocol", p).send();
//     log.error("Error reading config file").err(e).send();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::svc {

enum class Level : int8_t { trace = -1, debug = 0, info, warn, error, fatal, panic, disabled };

// Parses a level name (trace, debug, info, warn, error, fatal, panic,
// disabled; "warning" too; letter case ignored; empty gives debug).
Result<Level> parse_level(std::string_view name);
std::string_view level_name(Level level);

void set_global_level(Level level);
Level global_level();

// Where finished lines go.  Each call gets one whole line with its "\n".
class Sink {
 public:
  explicit Sink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void write_line(std::string_view line);

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> write_;
};
using SinkPtr = std::shared_ptr<Sink>;

// The process's standard output (flushed after every line).
SinkPtr stdout_sink();

// Appends `text` to `out` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);

class Logger;

// One event under construction; written by `send()` (or dropped when the
// level filters it, in which case every call on it is a no-op).
class Event {
 public:
  Event(Event&&) = default;
  Event& operator=(Event&&) = delete;
  ~Event() = default;

  Event& str(std::string_view key, std::string_view value);
  Event& num(std::string_view key, int64_t value);
  Event& unum(std::string_view key, uint64_t value);
  Event& boolean(std::string_view key, bool value);
  // A value already written as JSON (an object, an array).
  Event& raw_json(std::string_view key, std::string_view json);
  Event& err(const Error& error);
  void send();

 private:
  friend class Logger;
  Event(const Logger& logger, Level level, std::string_view message);
  void key(std::string_view k);

  SinkPtr sink_;  // null when the event is filtered out
  Level level_;
  std::string message_;
  std::string line_;  // {"level":..., fixed fields, event fields so far
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(SinkPtr sink, Level level = Level::trace) : sink_(std::move(sink)), level_(level) {}

  // A copy with one more fixed field.
  Logger with(std::string_view key, std::string_view value) const;
  // A copy with its own level.
  Logger with_level(Level level) const;
  Level level() const { return level_; }
  bool enabled(Level level) const;

  Event trace(std::string_view message) const { return Event(*this, Level::trace, message); }
  Event debug(std::string_view message) const { return Event(*this, Level::debug, message); }
  Event info(std::string_view message) const { return Event(*this, Level::info, message); }
  Event warn(std::string_view message) const { return Event(*this, Level::warn, message); }
  Event error(std::string_view message) const { return Event(*this, Level::error, message); }
  Event fatal(std::string_view message) const { return Event(*this, Level::fatal, message); }
  Event panic(std::string_view message) const { return Event(*this, Level::panic, message); }

 private:
  friend class Event;

  SinkPtr sink_;
  Level level_ = Level::trace;
  std::string fixed_;  // ,"k":"v" pairs, already encoded
};

// Local time now in RFC 3339 with seconds and zone offset.
std::string rfc3339_now();

}  // namespace jorvane::svc
