// Command-line flags (see svc_flags.h).
#include "svc_flags.h"

#include <charconv>
#include <cstdio>

#include "svc_duration.h"
#include "svc_error.h"

namespace jorvane::svc {
namespace {

template <typename T>
bool parse_number(std::string_view t, T* out) {
  T v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
  *out = v;
  return true;
}

std::string quoted(std::string_view s) { return format_text("%q", {s}); }

}  // namespace

FlagSet::FlagSet(std::string program, std::function<void(std::string_view)> out)
    : program_(std::move(program)), out_(std::move(out)) {
  if (!out_) out_ = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
}

void FlagSet::add_string(std::string name, std::string* target, std::string usage) {
  Flag f{"string", std::move(usage), *target, false, true, target->empty(), nullptr};
  f.set = [target](std::string_view v) {
    *target = std::string(v);
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_bool(std::string name, bool* target, std::string usage) {
  Flag f{"", std::move(usage), *target ? "true" : "false", true, false, !*target, nullptr};
  f.set = [target](std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
      *target = true;
    } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
      *target = false;
    } else {
      return false;
    }
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_int(std::string name, int64_t* target, std::string usage) {
  Flag f{"int", std::move(usage), std::to_string(*target), false, false, *target == 0, nullptr};
  f.set = [target](std::string_view v) { return parse_number(v, target); };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_uint(std::string name, uint64_t* target, std::string usage) {
  Flag f{"uint", std::move(usage), std::to_string(*target), false, false, *target == 0, nullptr};
  f.set = [target](std::string_view v) { return parse_number(v, target); };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  Flag f{"duration", std::move(usage), format_duration(*target), false, false, target->count() == 0, nullptr};
  f.set = [target](std::string_view v) {
    Result<std::chrono::nanoseconds> d = parse_duration(v);
    if (!d.ok()) return false;
    *target = *d;
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

std::string FlagSet::usage() const {
  std::string u = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.type_name.empty()) line += " " + f.type_name;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.zero_default) line += " (default " + (f.is_string ? quoted(f.default_text) : f.default_text) + ")";
    u += line + "\n";
  }
  return u;
}

FlagSet::Outcome FlagSet::fail(std::string message) {
  error_ = message;
  out_(message + "\n");
  out_(usage());
  return Outcome::error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  positional_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        error_ = "flag: help requested";
        out_(usage());
        return Outcome::help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) value = "true";
      if (!f.set(value))
        return fail("invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": parse error");
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (!f.set(value))
      return fail("invalid value " + quoted(value) + " for flag -" + std::string(name) + ": parse error");
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace jorvane::svc
