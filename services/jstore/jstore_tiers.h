// Memory tiers: how the configured memory (service.maxMemory) is divided
// between the request storage and everything else, and the socket buffer
// sizes and storage tuning that go with each size of machine.
//
//   Limit (bytes)   Percent  Read/Write TCP buffer  Retries DropSize CacheSizeKb Cleanup% CleanupBatch%
//   0                 75     1572864 (1.5 MiB)        10      25      40000       80        6
//   2147483648 (2G)   75     2097152 (2 MiB)          10      50      60000       80        5
//   7516192768 (7G)   80     2097152                  10      75      80000       85        3
//   32212254720 (30G) 85     3145728 (3 MiB)          10     100     160000       90        2
//
// The row is the last whose Limit is at most maxMemory.  The request
// storage's share is P x floor(maxMemory / 100), with P the configured
// requestStorage.memoryPercent or the row's Percent; the rest is the "soft
// limit" of everything else.  Only the share is enforced, by the request
// storage's own limit; the soft limit is reported but not enforced: the C++
// heap has no soft limit to set, and the process's own memory apart from
// the request bodies is bounded by the per-connection and per-queue limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "svc_error.h"

namespace jorvane::jstore {

struct SqliteTuning {
  uint64_t retries;
  uint64_t drop_size;
  uint64_t cache_size_kb;
  uint64_t cleanup_threshold_percent;
  uint64_t cleanup_batch_size_percent;
};

struct MemoryTier {
  uint64_t limit;
  uint64_t percent;
  uint64_t read_tcp_buffer;
  uint64_t write_tcp_buffer;
  SqliteTuning sqlite;
};

inline constexpr MemoryTier kMemoryTiers[] = {
    {0, 75, 1572864, 1572864, {10, 25, 40000, 80, 6}},
    {2147483648ull, 75, 2097152, 2097152, {10, 50, 60000, 80, 5}},
    {7516192768ull, 80, 2097152, 2097152, {10, 75, 80000, 85, 3}},
    {32212254720ull, 85, 3145728, 3145728, {10, 100, 160000, 90, 2}},
};

const MemoryTier& choose_tier(uint64_t max_memory);

struct MemorySplit {
  uint64_t percent;            // the percent applied
  uint64_t share;              // bytes of the request storage
  uint64_t soft_memory_limit;  // maxMemory - share (not enforced)
};
MemorySplit split_memory(uint64_t max_memory, uint64_t configured_percent, const MemoryTier& tier);

inline constexpr char kTcpRmemPath[] = "/proc/sys/net/ipv4/tcp_rmem";
inline constexpr char kTcpWmemPath[] = "/proc/sys/net/ipv4/tcp_wmem";

struct TcpBuffers {
  uint64_t read;
  uint64_t write;
};

// The buffer size for one direction from the contents of its tcp_[rw]mem
// file: the wanted size, except that when the system default is below it
// the size is the smaller of the wanted size and the system maximum.
svc::Result<uint64_t> tcp_buffer_size(std::string_view path, std::string_view contents, uint64_t wanted);
// Both directions from the two /proc files (paths given for tests).
svc::Result<TcpBuffers> calculate_tcp_buffers(const MemoryTier& tier, const std::string& rmem_path = kTcpRmemPath,
                                              const std::string& wmem_path = kTcpWmemPath);

}  // namespace jorvane::jstore
