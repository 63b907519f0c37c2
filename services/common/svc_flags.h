// Command-line flags with the single-dash long-flag rules of the services.
//
// Rules (what users of these programs type):
//   - a flag is "-name" or "--name"; its value follows as "-name=value" or
//     as the next argument "-name value" (bool flags take only the "=" form:
//     "-v" is true, "-v=false" is false);
//   - parsing stops at the first argument that is not a flag ("-" alone is
//     not a flag) or after "--"; what remains is positional;
//   - "-h" and "-help", when not defined, request help: the usage is printed
//     and parse returns `help`;
//   - errors print their message and the usage, and parse returns `error`:
//       "flag provided but not defined: -x"
//       "flag needs an argument: -cfg"
//       "bad flag syntax: ---x"
//       "invalid value \"abc\" for flag -n: parse error"
//
// Integer flags take a base prefix as the services' numbers do: 0x
// hexadecimal, 0o or a leading 0 octal, 0b binary, else decimal.
// `is_set(name)` tells a flag given on the command line from one that only
// has its default.
//
// Usage text: "Usage of <program>:\n", then one entry per flag sorted by
// name: "  -cfg string\n    \tConfiguration file path (default \"/x\")\n".
// A flag of one letter without a type name keeps its text on its own line
// ("  -v\tverbose\n"); defaults that are zero values are not shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jorvane::svc {

// Integer text whose base follows its prefix (see above); no blanks, an
// optional sign for the signed form.  nullopt when it does not parse or
// exceeds the range (`max` for the unsigned form).
std::optional<int64_t> parse_prefixed_int(std::string_view text);
std::optional<uint64_t> parse_prefixed_uint(std::string_view text, uint64_t max = UINT64_MAX);
// Decimal digits only, no sign.
std::optional<uint64_t> parse_decimal_digits(std::string_view text, uint64_t max = UINT64_MAX);

class FlagSet {
 public:
  enum class Outcome { ok, help, error };

  // `out` receives messages and usage (standard error when not given).
  explicit FlagSet(std::string program, std::function<void(std::string_view)> out = {});

  void add_string(std::string name, std::string* target, std::string usage);
  void add_bool(std::string name, bool* target, std::string usage);
  void add_int(std::string name, int64_t* target, std::string usage);
  void add_uint(std::string name, uint64_t* target, std::string usage);
  void add_duration(std::string name, std::chrono::nanoseconds* target, std::string usage);
  // A flag of the caller's own type: `set` takes the text and returns an
  // empty string, or the reason it refuses it ("invalid value \"x\" for flag
  // -mode: <reason>").  `default_text` is what the usage shows.
  void add_value(std::string name, std::string type_name, std::string default_text, std::string usage,
                 std::function<std::string(std::string_view)> set);

  // Parses `args` (without the program path).  Targets keep their values
  // as defaults until a flag sets them.
  Outcome parse(const std::vector<std::string>& args);
  const std::vector<std::string>& positional() const { return positional_; }
  // Whether the last parse met the flag (not only its default).
  bool is_set(std::string_view name) const { return set_.count(std::string(name)) != 0; }
  const std::string& error_text() const { return error_; }
  std::string usage() const;
  // The flag entries of `usage()` without its first line.
  std::string defaults() const;
  // Replaces the text printed with errors and help requests.
  void set_usage(std::function<std::string()> usage) { usage_fn_ = std::move(usage); }
  const std::string& program() const { return program_; }

 private:
  struct Flag {
    std::string type_name;  // "string", "int", ...; empty for bool
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    bool is_string = false;
    bool zero_default = false;
    std::function<bool(std::string_view)> set;  // false: bad value
    std::shared_ptr<std::string> why;           // add_value: the reason of the last refusal
  };
  Outcome fail(std::string message);

  std::string program_;
  std::function<void(std::string_view)> out_;
  std::map<std::string, Flag> flags_;  // sorted by name, as usage lists them
  std::vector<std::string> positional_;
  std::set<std::string> set_;
  std::string error_;
  std::function<std::string()> usage_fn_;
  std::string printed_usage() const { return usage_fn_ ? usage_fn_() : usage(); }
};

}  // namespace jorvane::svc
