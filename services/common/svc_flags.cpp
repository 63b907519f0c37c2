// Command-line flags (see svc_flags.h).
#include "svc_flags.h"

#include <cstdio>

#include "svc_duration.h"
#include "svc_error.h"

namespace jorvane::svc {
namespace {

// Parses command-line flags into variables the caller owns, and prints their usage text. Each
// `add_` method records a flag's default text and a setter that converts a value and stores it
// through the caller's pointer. `parse` then walks the arguments, looks up each name and calls its
// setter, stopping at the first error or the first argument that is not a flag. Flags have to be
// added before `parse` runs, and their targets must outlive the set.
std::string quoted(std::string_view s) { return format_text("%q", {s}); }

// Unsigned digits of `base`, all of them; nullopt on overflow past `max`.
std::optional<uint64_t> parse_digits(std::string_view s, unsigned base, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    // Letters count as digits from 10 up, so this is what refuses "8" in octal or "g" in
    // hexadecimal.
    if (d >= base) return std::nullopt;
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

}  // namespace

std::optional<uint64_t> parse_decimal_digits(std::string_view s, uint64_t max) { return parse_digits(s, 10, max); }

// Takes the base from the prefix: "0x1F" is 31, "0b101" is 5, and both "0o17" and "017" are 15. A
// lone "0" stays decimal, and a bare "0x" fails because no digits are left.
std::optional<uint64_t> parse_prefixed_uint(std::string_view s, uint64_t max) {
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  return parse_digits(s, base, max);
}

std::optional<int64_t> parse_prefixed_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative number may have a magnitude one larger, 2^63, to reach the lowest int64. A second
  // sign fails as a non-digit.
  auto v = parse_prefixed_uint(s, negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX));
  if (!v) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
}


FlagSet::FlagSet(std::string program, std::function<void(std::string_view)> out)
    : program_(std::move(program)), out_(std::move(out)) {
  if (!out_) out_ = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
}

// The default shown in the usage text is what the target holds at this moment, so set the variable
// before adding the flag. The same goes for the other typed `add_` methods. Adding a name again
// replaces the earlier flag.
void FlagSet::add_string(std::string name, std::string* target, std::string usage) {
  Flag f{"string", std::move(usage), *target, false, true, target->empty(), nullptr, nullptr};
  f.set = [target](std::string_view v) {
    *target = std::string(v);
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_bool(std::string name, bool* target, std::string usage) {
  // The empty type name keeps a value word out of the usage line, since a boolean flag can stand
  // alone.
  Flag f{"", std::move(usage), *target ? "true" : "false", true, false, !*target, nullptr, nullptr};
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
  Flag f{"int", std::move(usage), std::to_string(*target), false, false, *target == 0, nullptr, nullptr};
  f.set = [target](std::string_view v) {
    auto n = parse_prefixed_int(v);
    // On bad input the target keeps its earlier value.
    if (n) *target = *n;
    return n.has_value();
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_uint(std::string name, uint64_t* target, std::string usage) {
  Flag f{"uint", std::move(usage), std::to_string(*target), false, false, *target == 0, nullptr, nullptr};
  f.set = [target](std::string_view v) {
    auto n = parse_prefixed_uint(v);
    if (n) *target = *n;
    return n.has_value();
  };
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::add_duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  // The default is stored as formatted text, so 90 seconds shows as 1m30s.
  Flag f{"duration", std::move(usage), format_duration(*target), false, false, target->count() == 0, nullptr, nullptr};
  f.set = [target](std::string_view v) {
    Result<std::chrono::nanoseconds> d = parse_duration(v);
    if (!d.ok()) return false;
    *target = *d;
    return true;
  };
  flags_[std::move(name)] = std::move(f);
}

// For types the set does not know: `set` returns an empty string on success, otherwise the reason
// for the refusal, which `parse` puts into its error message.
void FlagSet::add_value(std::string name, std::string type_name, std::string default_text, std::string usage,
                        std::function<std::string(std::string_view)> set) {
  // Shared between the setter and the flag record, so the reason written by one is read through
  // the other even after the record has moved into `flags_`.
  auto why = std::make_shared<std::string>();
  Flag f{std::move(type_name), std::move(usage), default_text, false, true, default_text.empty(), nullptr, why};
  f.set = [why, set = std::move(set)](std::string_view v) {
    *why = set(v);
    return why->empty();
  };
  flags_[std::move(name)] = std::move(f);
}

std::string FlagSet::usage() const { return "Usage of " + program_ + ":\n" + defaults(); }

std::string FlagSet::defaults() const {
  std::string u;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.type_name.empty()) line += " " + f.type_name;
    // A line such as "  -v" is 4 characters long and keeps its description beside it after a tab;
    // longer ones put it on the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks inside a description get the same indent, so the text stays in its column.
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f.zero_default) line += " (default " + (f.is_string ? quoted(f.default_text) : f.default_text) + ")";
    u += line + "\n";
  }
  return u;
}

// Keeps the bare message in `error_`, then prints it followed by the usage text; `parse` returns
// the result directly.
FlagSet::Outcome FlagSet::fail(std::string message) {
  error_ = message;
  out_(message + "\n");
  out_(printed_usage());
  return Outcome::error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  // Clears the results of an earlier call, but not the targets, which keep the values they were
  // given.
  positional_.clear();
  set_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" counts as a positional argument, as does anything without a leading dash.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        // Steps over the "--" itself, so it does not end up among the positional arguments.
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c", and "-a=" gives an empty value
    // that still counts as present.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only if no flag of that name was added, so a program can define its own "h" or
      // "help".
      if (name == "help" || name == "h") {
        error_ = "flag: help requested";
        out_(printed_usage());
        return Outcome::help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& f = it->second;
    set_.insert(it->first);
    if (f.is_bool) {
      // A boolean flag does not take the next argument: in "-v false" the flag becomes true and
      // "false" ends the flags as a positional argument. Setting it to false needs "-v=false".
      if (!has_value) value = "true";
      if (!f.set(value))
        return fail("invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": parse error");
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next argument whatever it looks like, so "-n -5" passes "-5" as the value.
      value = args[++i];
    }
    if (!f.set(value))
      return fail("invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " +
                  (f.why && !f.why->empty() ? *f.why : std::string("parse error")));
  }
  // Reached only on success; after an error or a help request the positional list stays empty,
  // while flags handled before that point have already changed their targets.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace jorvane::svc
