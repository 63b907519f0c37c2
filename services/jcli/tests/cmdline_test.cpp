// Command-line groups: splitting, hand-down of flags, help words.
#include <gtest/gtest.h>

#include "jcli_cmdline.h"

namespace jorvane::jcli {
namespace {

// Shows only groups that have an entry in args, in the order of the map, so the expected texts
// list pii before reqexp whatever their order on the command line.
std::string dump(const CmdLine& c) {
  std::string out = "prog=" + c.prog_name;
  for (const auto& [name, args] : c.args) {
    out += " [" + name + ":";
    for (const std::string& a : args) out += " " + a;
    out += "]";
  }
  return out;
}

// The first argument is the program name unless it starts a group. Arguments before the first
// group belong to the program's own name, and a group named twice collects both parts in order.
TEST(CmdLine, Splitting) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, "prog="},
      {{"run"}, "prog=run"},
      {{"run", "-mode", "all"}, "prog=run [run: -mode all]"},
      {{"run", "job:reqexp", "-enabled=false", "job:pii", "-h"}, "prog=run [pii: -h] [reqexp: -enabled=false]"},
      {{"job:reqexp", "-a"}, "prog= [reqexp: -a]"},
      {{"run", "job:reqexp"}, "prog=run"},  // no argument after the group: no entry
      {{"run", "job:a", "1", "job:b", "2", "job:a", "3"}, "prog=run [a: 1 3] [b: 2]"},
      {{"run", "job:", "x"}, "prog=run [: x]"},
      {{"run", "-token", "job:secret"}, "prog=run [run: -token]"},  // any job: argument starts a group
  };
  for (const Case& k : cases) EXPECT_EQ(dump(parse_cmd_line(k.args)), k.want) << k.want;
}

TEST(CmdLine, PrependAndAppend) {
  CmdLine c = parse_cmd_line({"run", "-x"});
  c.append_args_for_job("run", {"-y"});
  c.prepend_args_for_job("run", {"-w"});
  c.append_args_for_job("new", {"1"});
  EXPECT_EQ(dump(c), "prog=run [new: 1] [run: -w -x -y]");
  EXPECT_TRUE(c.args_for_job("none").empty());

  std::string cfg = "/etc/n.yaml", level = "debug", mode = "all";
  // The callback discards whatever text the flag set would print.
  svc::FlagSet flags("jcli", [](std::string_view) {});
  flags.add_string("cfg", &cfg, "");
  flags.add_string("log-level", &level, "");
  flags.add_string("mode", &mode, "");
  ASSERT_EQ(flags.parse({"-mode", "filtering", "-cfg", "/n.yaml"}), svc::FlagSet::Outcome::ok);
  CmdLine d = parse_cmd_line({"run", "-mode", "all"});
  // The pairs are built after parsing, so cfg is already "/n.yaml". log-level is left out although
  // its variable holds "debug": being given counts, not having a value.
  d.prepend_flags_for_job("run", flags, {{"cfg", cfg}, {"log-level", level}, {"mode", mode}});
  // Pairs go to the front one after another; log-level was not given.
  EXPECT_EQ(dump(d), "prog=run [run: -mode filtering -cfg /n.yaml -mode all]");
}

TEST(CmdLine, HelpWords) {
  for (const char* w : {"--help", "-help", "--h", "-h"}) EXPECT_TRUE(args_contain_help({"a", w})) << w;
  // Only the four exact spellings count, with one or two dashes and in lower case.
  for (const char* w : {"help", "-hh", "---h", "-H"}) EXPECT_FALSE(args_contain_help({w})) << w;
}

}  // namespace
}  // namespace jorvane::jcli
