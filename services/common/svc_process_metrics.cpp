// Process metrics from /proc (see svc_process_metrics.h).
#include "svc_process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace jorvane::svc {

namespace {

// Appends one metric as its TYPE line followed by its sample line. Seventeen significant digits
// let a double survive the trip through text; with the stream's default of six, a start time of
// 1712345678 would print as 1.71235e+09.
void add(std::string& out, const char* name, const char* kind, double value) {
  std::ostringstream v;
  v.precision(17);
  v << value;
  out += std::string("# TYPE ") + name + " " + kind + "\n" + name + " " + v.str() + "\n";
}

// The fields of /proc/self/stat after the command name, numbered as in
// proc(5) (the first one after it is field 3).
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so only the last
  // ')' marks its end.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  // Three empty entries take indices 0 to 2, so the first word read lands at index 3 and the
  // vector can be indexed by field number.
  std::vector<std::string> fields(3);
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

long long boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

int open_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::string process_metrics_text() {
  std::string out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<std::string> f = stat_fields();
  constexpr size_t kUtime = 14, kStime = 15, kStart = 22, kVsize = 23, kRss = 24;
  // kRss is the highest index used, so this one check covers every field read below. An unreadable
  // stat file gives an empty vector, and the whole text is then empty.
  if (f.size() > kRss && ticks > 0) {
    add(out, "process_cpu_seconds_total", "counter", (std::stod(f[kUtime]) + std::stod(f[kStime])) / ticks);
    if (int n = open_fds(); n >= 0) add(out, "process_open_fds", "gauge", n);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) add(out, "process_max_fds", "gauge", static_cast<double>(lim.rlim_cur));
    add(out, "process_virtual_memory_bytes", "gauge", std::stod(f[kVsize]));
    // The resident size is counted in pages, unlike the virtual size above, which is already in
    // bytes.
    add(out, "process_resident_memory_bytes", "gauge", std::stod(f[kRss]) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
    // The start field counts ticks since boot: with a boot time of 1700000000, 100 ticks a second
    // and a field of 12345, the result is 1700000123.45.
    if (long long bt = boot_time(); bt >= 0)
      add(out, "process_start_time_seconds", "gauge", static_cast<double>(bt) + std::stod(f[kStart]) / ticks);
  }
  return out;
}

}  // namespace jorvane::svc
