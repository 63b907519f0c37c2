// Command-line flags: the single-dash rules, help, errors and usage text.
#include <gtest/gtest.h>

#include "svc_flags.h"

namespace jorvane::svc {
namespace {

// What one parse leaves behind: the outcome, the values the flags were bound to, the positionals
// and the printed text, so that a test can check them together.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string cfg;
  bool verbose;
  int64_t n;
  std::vector<std::string> rest;
  std::string printed;
};

// Binds the flags to the fields of p, so the values p starts with are the defaults: a row that
// leaves a flag out must see them again. Printed text is appended to p.printed, since the printer
// may be called more than once.
Parsed run(std::vector<std::string> args) {
  Parsed p{FlagSet::Outcome::ok, "/opt/jorvane/jstore/jstore.yaml", false, 0, {}, ""};
  FlagSet flags("jstore", [&p](std::string_view s) { p.printed += s; });
  flags.add_string("cfg", &p.cfg, "Configuration file path");
  flags.add_bool("v", &p.verbose, "verbose");
  flags.add_int("n", &p.n, "a number");
  p.outcome = flags.parse(args);
  // Read after parse(), which decides where the flags end and the positionals begin.
  p.rest = flags.positional();
  return p;
}

// The flags are listed as cfg, n, v although run() registers v before n. A default is shown for
// cfg alone: the 0 of n and the false of v are left out. The boolean has no type word and its text
// stays on the flag's own line.
const char kUsage[] =
    "Usage of jstore:\n"
    "  -cfg string\n"
    "    \tConfiguration file path (default \"/opt/jorvane/jstore/jstore.yaml\")\n"
    "  -n int\n"
    "    \ta number\n"
    "  -v\tverbose\n";

// Accepted command lines must set the values, split off the positionals and print nothing at all.
TEST(Flags, AcceptedForms) {
  using O = FlagSet::Outcome;
  // A row spells out the full result, defaults included. In {"-cfg", "-v"} the second argument is
  // the value of cfg although it looks like a flag, so verbose stays false. "--" ends the flags
  // and is dropped, while "-" ends them and stays as the first positional.
  struct Case {
    std::vector<std::string> args;
    std::string cfg;
    bool verbose;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/opt/jorvane/jstore/jstore.yaml", false, 0, {}},
      {{"-cfg", "/a.yaml"}, "/a.yaml", false, 0, {}},
      {{"--cfg=/b.yaml"}, "/b.yaml", false, 0, {}},
      {{"-cfg=", "-v"}, "", true, 0, {}},
      {{"-v=false", "-n", "-7"}, "/opt/jorvane/jstore/jstore.yaml", false, -7, {}},
      {{"-v", "x", "-n", "3"}, "/opt/jorvane/jstore/jstore.yaml", true, 0, {"x", "-n", "3"}},
      {{"--", "-v"}, "/opt/jorvane/jstore/jstore.yaml", false, 0, {"-v"}},
      {{"-", "-v"}, "/opt/jorvane/jstore/jstore.yaml", false, 0, {"-", "-v"}},
      {{"-cfg", "-v"}, "-v", false, 0, {}},
      // single-dash and double-dash long flags alike, "=" inside a value
      {{"--cfg", "/c.yaml", "--v", "--n=0x1f"}, "/c.yaml", true, 31, {}},
      {{"-cfg=a=b", "-v=true"}, "a=b", true, 0, {}},
      // a boolean takes no separate value: "true" is the first positional
      {{"-v", "true", "-n", "1"}, "/opt/jorvane/jstore/jstore.yaml", true, 0, {"true", "-n", "1"}},
      // after the first non-flag, help flags are positionals too
      {{"run", "-h"}, "/opt/jorvane/jstore/jstore.yaml", false, 0, {"run", "-h"}},
  };
  for (const Case& c : cases) {
    Parsed p = run(c.args);
    EXPECT_EQ(p.outcome, O::ok) << p.printed;
    EXPECT_EQ(p.cfg, c.cfg);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.printed, "");
  }
}

// For help and for errors the output is compared whole: the message, if there is one, directly
// followed by the usage text.
TEST(Flags, HelpAndErrorsPrintUsage) {
  using O = FlagSet::Outcome;
  // In {"-v", "-h", "-x"} the help flag ends the parse before the undefined -x is reached, so the
  // outcome is help and not an error.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string message;  // printed before the usage
  } cases[] = {
      {{"-h"}, O::help, ""},
      {{"--help"}, O::help, ""},
      {{"-help"}, O::help, ""},
      {{"--h"}, O::help, ""},
      {{"-v", "-h", "-x"}, O::help, ""},
      {{"-n", "1", "-n"}, O::error, "flag needs an argument: -n\n"},
      {{"-cfg=/a", "-y=1"}, O::error, "flag provided but not defined: -y\n"},
      {{"-x"}, O::error, "flag provided but not defined: -x\n"},
      {{"-cfg"}, O::error, "flag needs an argument: -cfg\n"},
      {{"---cfg"}, O::error, "bad flag syntax: ---cfg\n"},
      {{"-=x"}, O::error, "bad flag syntax: -=x\n"},
      {{"-n", "abc"}, O::error, "invalid value \"abc\" for flag -n: parse error\n"},
      {{"-v=maybe"}, O::error, "invalid boolean value \"maybe\" for -v: parse error\n"},
  };
  // The rows here have at least one argument, which the label c.args[0] relies on.
  for (const Case& c : cases) {
    Parsed p = run(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.printed, c.message + kUsage) << c.args[0];
  }
}

}  // namespace
}  // namespace jorvane::svc

namespace jorvane::svc {
namespace {

// Integer prefixes give 0x10 = 16, 010 = 8 (octal), -0b11 = -3 and 0o17 = 15. The boolean starts
// as true here, so that "-enabled=false" makes a visible change.
TEST(Flags, PrefixedIntegersBooleanPositionalAndIsSet) {
  // The names in `set` are the flags given on the command line, whatever their value: "--n 0"
  // counts as set though 0 is also the default. The -u after the positional "x" is not parsed and
  // stays unset.
  struct Case {
    std::vector<std::string> args;
    int64_t n;
    uint64_t u;
    bool enabled;
    std::vector<std::string> rest;
    std::vector<std::string> set;
  } cases[] = {
      {{"-n", "0x10", "-u=010"}, 16, 8, true, {}, {"n", "u"}},
      {{"-n=-0b11", "-u", "0o17"}, -3, 15, true, {}, {"n", "u"}},
      // A boolean takes its value only after "=": "false" stays a positional.
      {{"-enabled", "false"}, 0, 0, true, {"false"}, {"enabled"}},
      {{"-enabled=false"}, 0, 0, false, {}, {"enabled"}},
      {{"--n", "0", "x", "-u", "1"}, 0, 0, true, {"x", "-u", "1"}, {"n"}},
      {{}, 0, 0, true, {}, {}},
  };
  for (const Case& c : cases) {
    // Fresh variables for a row, because the flag set writes through the pointers and a value
    // would otherwise leak into the next row.
    int64_t n = 0;
    uint64_t u = 0;
    bool enabled = true;
    std::string printed;
    FlagSet fs("jcli", [&](std::string_view s) { printed += s; });
    fs.add_int("n", &n, "signed");
    fs.add_uint("u", &u, "unsigned");
    fs.add_bool("enabled", &enabled, "on");
    ASSERT_EQ(fs.parse(c.args), FlagSet::Outcome::ok) << printed;
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(u, c.u);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(fs.positional(), c.rest);
    // The three names are checked in both directions, so a flag wrongly reported as set fails as
    // well as one that is missed.
    for (const char* name : {"n", "u", "enabled"}) {
      bool want = std::find(c.set.begin(), c.set.end(), name) != c.set.end();
      EXPECT_EQ(fs.is_set(name), want) << name;
    }
  }
  // Refused integers: a prefix without digits, a 9 in an octal number, an underscore, a leading
  // space, and 2^63, one more than int64_t holds.
  int64_t n = 0;
  FlagSet fs("jcli", [](std::string_view) {});
  fs.add_int("n", &n, "signed");
  for (const char* bad : {"0x", "09", "1_000", " 1", "9223372036854775808"})
    EXPECT_EQ(fs.parse({"-n", bad}), FlagSet::Outcome::error) << bad;
}

}  // namespace
}  // namespace jorvane::svc

namespace jorvane::svc {
namespace {

// Durations add up their parts: 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 seconds.
TEST(Flags, Durations) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::chrono::nanoseconds d;
  } cases[] = {
      {{"-period", "1m30s"}, FlagSet::Outcome::ok, 90s},
      {{"--period=200ms"}, FlagSet::Outcome::ok, 200ms},
      {{"-period=1h2m3.5s"}, FlagSet::Outcome::ok, 1h + 2min + 3500ms},
      {{"-period", "5"}, FlagSet::Outcome::error, 10s},  // a unit is required
      {{"-period", "soon"}, FlagSet::Outcome::error, 10s},
  };
  for (const Case& c : cases) {
    // Starts at 10s, the value the error rows expect back: a refused duration must leave the
    // variable untouched.
    std::chrono::nanoseconds d = 10s;
    FlagSet fs("jcli", [](std::string_view) {});
    fs.add_duration("period", &d, "export period");
    EXPECT_EQ(fs.parse(c.args), c.outcome) << c.args[0];
    EXPECT_EQ(d, c.d) << c.args[0];
  }
}

}  // namespace
}  // namespace jorvane::svc
