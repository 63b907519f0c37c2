// JSON-line logger (see svc_log.h).
#include "svc_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace jorvane::svc {
namespace {

// Builds one JSON line per log event and hands it to a shared sink. A Logger carries a sink, its
// own level and pre-encoded fixed fields; it creates an Event, which copies those fields, gathers
// more through chained calls and writes the line in send(). An event below the logger's or the
// process-wide level gets no sink, and that null sink makes the field calls do nothing. The
// process-wide level is atomic, so it can be changed while other threads log.
std::atomic<int> g_level{static_cast<int>(Level::trace)};

struct LevelName {
  Level level;
  std::string_view name;
};
constexpr LevelName kLevelNames[] = {
    {Level::trace, "trace"}, {Level::debug, "debug"}, {Level::info, "info"},
    {Level::warn, "warn"},   {Level::error, "error"}, {Level::fatal, "fatal"},
    {Level::panic, "panic"}, {Level::disabled, "disabled"},
};

// Only a is folded to lower case, so b must already be lower case, as the table names and
// "warning" are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<Level> parse_level(std::string_view name) {
  if (name.empty()) return Level::debug;
  if (iequals(name, "warning")) return Level::warn;
  for (const LevelName& l : kLevelNames)
    if (iequals(name, l.name)) return l.level;
  return Error(format_text("Unknown Level String: '%s', defaulting to NoLevel", {name}));
}

std::string_view level_name(Level level) {
  for (const LevelName& l : kLevelNames)
    if (l.level == level) return l.name;
  return "";
}

void set_global_level(Level level) { g_level.store(static_cast<int>(level)); }
Level global_level() { return static_cast<Level>(g_level.load()); }

void Sink::write_line(std::string_view line) {
  // The lock is held for the whole write, which keeps lines from different threads apart as long
  // as they share this Sink.
  std::lock_guard<std::mutex> lock(mu_);
  write_(line);
}

SinkPtr stdout_sink() {
  // One static sink means every caller shares one mutex; separate sinks on stdout would not
  // exclude each other.
  static SinkPtr sink = std::make_shared<Sink>([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  return sink;
}

void append_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
  // pass the c < 0x20 test and be escaped. Here they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

std::string rfc3339_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that the division works on a positive value: -12600 seconds
  // gives '-', 3 hours and 210 % 60 = 30 minutes, so "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

Logger Logger::with(std::string_view key, std::string_view value) const {
  Logger copy = *this;
  // The leading comma is right even for the first field, because the line always starts with
  // "level".
  copy.fixed_ += ',';
  append_json_string(copy.fixed_, key);
  copy.fixed_ += ':';
  append_json_string(copy.fixed_, value);
  return copy;
}

Logger Logger::with_level(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

bool Logger::enabled(Level level) const {
  // disabled needs its own test: as the highest level it would otherwise pass both thresholds.
  return sink_ && level != Level::disabled && level >= level_ && level >= global_level();
}

Event::Event(const Logger& logger, Level level, std::string_view message) : level_(level) {
  // level_ is already set at this point, so send() still ends the process for a filtered fatal or
  // panic event.
  if (!logger.enabled(level)) return;
  sink_ = logger.sink_;
  message_ = message;
  line_.reserve(128 + logger.fixed_.size());
  line_ = "{\"level\":\"";
  line_ += level_name(level);
  line_ += '"';
  line_ += logger.fixed_;
}

void Event::key(std::string_view k) {
  line_ += ',';
  append_json_string(line_, k);
  line_ += ':';
}

Event& Event::str(std::string_view k, std::string_view value) {
  if (!sink_) return *this;
  key(k);
  append_json_string(line_, value);
  return *this;
}

Event& Event::num(std::string_view k, int64_t value) {
  if (!sink_) return *this;
  key(k);
  line_ += std::to_string(value);
  return *this;
}

Event& Event::unum(std::string_view k, uint64_t value) {
  if (!sink_) return *this;
  key(k);
  line_ += std::to_string(value);
  return *this;
}

Event& Event::boolean(std::string_view k, bool value) {
  if (!sink_) return *this;
  key(k);
  line_ += value ? "true" : "false";
  return *this;
}

Event& Event::raw_json(std::string_view k, std::string_view json) {
  if (!sink_) return *this;
  key(k);
  line_ += json;
  return *this;
}

Event& Event::err(const Error& error) { return str("error", error.text()); }

// Nothing is written until this is called; an Event destroyed without it is lost.
void Event::send() {
  if (sink_) {
    key("time");
    append_json_string(line_, rfc3339_now());
    if (!message_.empty()) {
      key("message");
      append_json_string(line_, message_);
    }
    line_ += "}\n";
    sink_->write_line(line_);
    // Dropping the sink makes a second send(), or a later field call, write nothing.
    sink_.reset();
  }
  // Fatal ends the process at once: no destructors race the other threads.
  if (level_ == Level::fatal) {
    // _Exit() runs no exit handlers and does not flush stdio, so buffered output is pushed out
    // here first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (level_ == Level::panic) std::abort();
}

}  // namespace jorvane::svc
