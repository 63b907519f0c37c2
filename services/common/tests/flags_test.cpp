// Command-line flags: the single-dash rules, help, errors and usage text.
#include <gtest/gtest.h>

#include "svc_flags.h"

namespace jorvane::svc {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string cfg;
  bool verbose;
  int64_t n;
  std::vector<std::string> rest;
  std::string printed;
};

Parsed run(std::vector<std::string> args) {
  Parsed p{FlagSet::Outcome::ok, "/opt/jorvane/jstore/jstore.yaml", false, 0, {}, ""};
  FlagSet flags("jstore", [&p](std::string_view s) { p.printed += s; });
  flags.add_string("cfg", &p.cfg, "Configuration file path");
  flags.add_bool("v", &p.verbose, "verbose");
  flags.add_int("n", &p.n, "a number");
  p.outcome = flags.parse(args);
  p.rest = flags.positional();
  return p;
}

const char kUsage[] =
    "Usage of jstore:\n"
    "  -cfg string\n"
    "    \tConfiguration file path (default \"/opt/jorvane/jstore/jstore.yaml\")\n"
    "  -n int\n"
    "    \ta number\n"
    "  -v\tverbose\n";

TEST(Flags, AcceptedForms) {
  using O = FlagSet::Outcome;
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

TEST(Flags, HelpAndErrorsPrintUsage) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string message;  // printed before the usage
  } cases[] = {
      {{"-h"}, O::help, ""},
      {{"--help"}, O::help, ""},
      {{"-x"}, O::error, "flag provided but not defined: -x\n"},
      {{"-cfg"}, O::error, "flag needs an argument: -cfg\n"},
      {{"---cfg"}, O::error, "bad flag syntax: ---cfg\n"},
      {{"-=x"}, O::error, "bad flag syntax: -=x\n"},
      {{"-n", "abc"}, O::error, "invalid value \"abc\" for flag -n: parse error\n"},
      {{"-v=maybe"}, O::error, "invalid boolean value \"maybe\" for -v: parse error\n"},
  };
  for (const Case& c : cases) {
    Parsed p = run(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.printed, c.message + kUsage) << c.args[0];
  }
}

}  // namespace
}  // namespace jorvane::svc
