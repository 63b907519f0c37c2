// The standard process metrics of the Prometheus text format, read from
// /proc for this process at each call:
//
//   process_cpu_seconds_total        counter  user + system CPU time
//   process_open_fds                 gauge    open file descriptors
//   process_max_fds                  gauge    the soft limit of descriptors
//   process_virtual_memory_bytes     gauge    virtual memory size
//   process_resident_memory_bytes    gauge    resident set size
//   process_start_time_seconds       gauge    start time, seconds since the epoch
//
// A figure that cannot be read is left out.
#pragma once

#include <string>

namespace jorvane::svc {

std::string process_metrics_text();

}  // namespace jorvane::svc
