// Memory tiers: the row for a memory size, the storage share, and the
// socket buffer sizes worked out from the system's tcp_[rw]mem.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jstore_tiers.h"

namespace jorvane::jstore {
namespace {

constexpr uint64_t kGiB = 1073741824;

TEST(MemoryTiers, RowShareAndSoftLimit) {
  // A configured_percent of 0 takes the percentage from the row; another value, such as 90,
  // replaces it. A row applies from its limit upwards: 2 GiB - 1 still falls in the first row, 2
  // GiB is in the next, and 100 GiB stays in the 30 GiB row.
  struct Case {
    uint64_t max_memory;
    uint64_t configured_percent;
    uint64_t row_limit;
    uint64_t percent;
    uint64_t share;
  } cases[] = {
      {1 * kGiB, 0, 0, 75, 75 * (kGiB / 100)},  // 18 bytes below three quarters
      {2 * kGiB - 1, 0, 0, 75, 75 * ((2 * kGiB - 1) / 100)},
      {2 * kGiB, 0, 2147483648, 75, 75 * (2 * kGiB / 100)},
      {7 * kGiB, 0, 7516192768, 80, 80 * (7 * kGiB / 100)},
      {100 * kGiB, 0, 32212254720, 85, 85 * (100 * kGiB / 100)},
      {1 * kGiB, 90, 0, 90, 90 * (kGiB / 100)},
      {99, 0, 0, 75, 0},
  };
  for (const Case& c : cases) {
    const MemoryTier& t = choose_tier(c.max_memory);
    EXPECT_EQ(t.limit, c.row_limit) << c.max_memory;
    MemorySplit s = split_memory(c.max_memory, c.configured_percent, t);
    EXPECT_EQ(s.percent, c.percent) << c.max_memory;
    // The division by 100 comes first and drops the remainder: 1073741824 / 100 = 10737418, times
    // 75 is 805306350. For 99 bytes it gives 0, so the whole amount stays in the soft limit.
    EXPECT_EQ(s.share, c.share) << c.max_memory;
    EXPECT_EQ(s.soft_memory_limit, c.max_memory - c.share) << c.max_memory;
  }
  EXPECT_EQ(split_memory(kGiB, 0, choose_tier(kGiB)).share, 805306350u);
  EXPECT_EQ(kGiB * 3 / 4 - 805306350u, 18u);
  EXPECT_EQ(choose_tier(kGiB).read_tcp_buffer, 1572864u);
}

TEST(MemoryTiers, TcpBufferFromSystemFile) {
  // The three numbers are minimum, current value and maximum. Only the maximum caps the wanted
  // size: 1572864 becomes 1048576 in the second case, while a current value of 2097152 in the
  // third does not raise it.
  struct Case {
    std::string contents;
    uint64_t wanted;
    std::optional<uint64_t> size;
    std::string error;
  } cases[] = {
      {"4096 131072 6291456\n", 1572864, 1572864, ""},
      {"4096\t131072\t1048576\n", 1572864, 1048576, ""},
      {"4096 2097152 6291456\n", 1572864, 1572864, ""},
      {"4096 131072\n", 1572864, std::nullopt, "unexpected /proc/x format: 4096 131072\n"},
      {"4096 131072 6291456 7\n", 1572864, std::nullopt, "unexpected /proc/x format: 4096 131072 6291456 7\n"},
      {"4096 big 6291456", 1572864, std::nullopt,
       "failed to parse current value: strconv.ParseUint: parsing \"big\": invalid syntax"},
      {"4096 131072 -1", 1572864, std::nullopt,
       "failed to parse max limit: strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    svc::Result<uint64_t> r = tcp_buffer_size("/proc/x", c.contents, c.wanted);
    // This has to be an ASSERT: the branches below read *c.size or r.error(), which is valid only
    // if both agree on success.
    ASSERT_EQ(r.ok(), c.size.has_value()) << c.contents;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.size);
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(MemoryTiers, BothDirectionsFromFiles) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("jstore_tiers_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // file before they are read back.
  std::ofstream(dir / "rmem") << "4096 131072 1048576\n";
  std::ofstream(dir / "wmem") << "4096 16384 4194304\n";
  std::ofstream(dir / "two") << "4096 16384\n";
  svc::Result<TcpBuffers> b = calculate_tcp_buffers(kMemoryTiers[0], (dir / "rmem").string(), (dir / "wmem").string());
  ASSERT_TRUE(b.ok()) << b.error().text();
  // The first row wants 1572864 both ways. The read maximum of 1048576 cuts it down; the write
  // maximum of 4194304 leaves it whole.
  EXPECT_EQ(b->read, 1048576u);
  EXPECT_EQ(b->write, 1572864u);
  // The read file is good here, but one bad file fails the whole call, and the error names that
  // file.
  svc::Result<TcpBuffers> bad = calculate_tcp_buffers(kMemoryTiers[0], (dir / "rmem").string(), (dir / "two").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "unexpected " + (dir / "two").string() + " format: 4096 16384\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jorvane::jstore
