// The command line of jcli split into groups: the command's own arguments,
// then one group per "job:<name>" argument.
//
//   jcli -mode filtering run -log-level debug job:reqexp -enabled=false job:pii -h
//        \_ top level ____/ \_ "run" ______/ \_ "reqexp" _________/ \_ "pii" /
//
// Rules of `parse_cmd_line`:
//   1. a first argument that does not begin with "job:" is the program name
//      (in practice the command) and is removed;
//   2. every argument beginning with "job:" starts the group named by its
//      rest ("job:" alone: the empty name) and is not filed itself;
//   3. every other argument is appended to the current group's list, which
//      starts as the program name's.
// A name gets an entry only when an argument follows its "job:"; a group
// given twice collects both in one list, in order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "svc_flags.h"

namespace jorvane::jcli {

using Args = std::vector<std::string>;

struct CmdLine {
  std::string prog_name;
  std::map<std::string, Args> args;

  Args args_for_job(const std::string& name) const;
  void append_args_for_job(const std::string& name, const Args& more);
  void prepend_args_for_job(const std::string& name, const Args& front);
  // For each named flag, in order, that `flags` met on its command line:
  // "-<name>" and the flag's value go to the front of the list (so the
  // pairs end up in the reverse of the given order).  `value_of` gives the
  // flag's current value as text.
  void prepend_flags_for_job(const std::string& name, const svc::FlagSet& flags,
                             const std::vector<std::pair<std::string, std::string>>& names_and_values);
};

CmdLine parse_cmd_line(const Args& args);
// Any argument exactly "--help", "-help", "--h" or "-h".
bool args_contain_help(const Args& args);

}  // namespace jorvane::jcli
