// The command-line groups (see jcli_cmdline.h).
#include "jcli_cmdline.h"

namespace jorvane::jcli {

namespace {
constexpr std::string_view kJobPrefix = "job:";
bool is_job_arg(std::string_view a) { return a.substr(0, kJobPrefix.size()) == kJobPrefix; }
}  // namespace

// Returns a copy. A name without a group gives an empty list and no new entry, so a lookup leaves
// the map unchanged.
Args CmdLine::args_for_job(const std::string& name) const {
  auto it = args.find(name);
  return it == args.end() ? Args{} : it->second;
}

void CmdLine::append_args_for_job(const std::string& name, const Args& more) {
  Args& list = args[name];
  list.insert(list.end(), more.begin(), more.end());
}

void CmdLine::prepend_args_for_job(const std::string& name, const Args& front) {
  // operator[] creates the group when the name has none, even if `front` is empty.
  Args& list = args[name];
  list.insert(list.begin(), front.begin(), front.end());
}

void CmdLine::prepend_flags_for_job(const std::string& name, const svc::FlagSet& flags,
                                    const std::vector<std::pair<std::string, std::string>>& names_and_values) {
  for (const auto& [flag, value] : names_and_values) {
    if (!flags.is_set(flag)) continue;
    prepend_args_for_job(name, {"-" + flag, value});
  }
}

CmdLine parse_cmd_line(const Args& args) {
  CmdLine c;
  size_t i = 0;
  // {"run", "-x", "job:pii", "-h"} files "-x" under "run" and "-h" under "pii". When the first
  // argument is already a "job:" one, `prog_name` stays empty and `i` stays 0, so the loop still
  // sees that argument and opens its group.
  if (!args.empty() && !is_job_arg(args[0])) {
    c.prog_name = args[0];
    i = 1;
  }
  std::string current = c.prog_name;
  for (; i < args.size(); ++i) {
    if (is_job_arg(args[i])) {
      current = args[i].substr(kJobPrefix.size());
      continue;
    }
    c.args[current].push_back(args[i]);
  }
  return c;
}

bool args_contain_help(const Args& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-help" || a == "--h" || a == "-h") return true;
  return false;
}

}  // namespace jorvane::jcli
