// Memory tiers and socket buffer sizes (see jstore_tiers.h).
#include "jstore_tiers.h"

#include "svc_textfmt.h"

#include <charconv>
#include <vector>

#include "svc_config.h"

namespace jorvane::jstore {

// The scan stops at the first limit above max_memory, so kMemoryTiers must be sorted by ascending
// limit. A limit equal to max_memory still qualifies, and a value below every limit gets the first
// tier.
const MemoryTier& choose_tier(uint64_t max_memory) {
  const MemoryTier* chosen = &kMemoryTiers[0];
  for (const MemoryTier& t : kMemoryTiers) {
    if (t.limit > max_memory) break;
    chosen = &t;
  }
  return *chosen;
}

MemorySplit split_memory(uint64_t max_memory, uint64_t configured_percent, const MemoryTier& tier) {
  // Zero means not configured and falls back to the tier's percentage.
  uint64_t percent = configured_percent != 0 ? configured_percent : tier.percent;
  // Dividing first keeps the product from overflowing but drops up to 99 bytes before the
  // percentage applies; the remainder takes them. With 1050 bytes and 20 percent, the share is 20
  // * 10 = 200 and the remainder 850.
  uint64_t share = percent * (max_memory / 100);
  return {percent, share, max_memory - share};
}

svc::Result<uint64_t> tcp_buffer_size(std::string_view path, std::string_view contents, uint64_t wanted) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < contents.size()) {
    while (i < contents.size() && (contents[i] == ' ' || contents[i] == '\t' || contents[i] == '\n')) ++i;
    size_t start = i;
    while (i < contents.size() && contents[i] != ' ' && contents[i] != '\t' && contents[i] != '\n') ++i;
    // The newline ending the text starts one more pass that finds no characters; without this test
    // it would count as a fourth field.
    if (i > start) fields.push_back(contents.substr(start, i - start));
  }
  if (fields.size() != 3) return svc::Error(svc::format_text("unexpected %s format: %s", {path, contents}));
  auto number = [](std::string_view t, uint64_t* out) -> svc::Status {
    svc::Result<uint64_t> v = svc::ParseUint(t);
    if (!v.ok()) return v.error();
    *out = *v;
    return svc::Status::success();
  };
  uint64_t current = 0, max = 0;
  if (svc::Status s = number(fields[1], &current); !s.ok())
    return svc::Error::wrap("failed to parse current value: %w", s.error());
  if (svc::Status s = number(fields[2], &max); !s.ok())
    return svc::Error::wrap("failed to parse max limit: %w", s.error());
  // The maximum caps the result only when the current value is below the wanted one: wanted 4000
  // with current 1000 and maximum 3000 gives 3000, but with current 5000 it gives 4000.
  if (current < wanted) return std::min(wanted, max);
  return wanted;
}

svc::Result<TcpBuffers> calculate_tcp_buffers(const MemoryTier& tier, const std::string& rmem_path,
                                              const std::string& wmem_path) {
  TcpBuffers out{};
  struct Direction {
    const std::string& path;
    uint64_t wanted;
    uint64_t* size;
  } dirs[] = {{rmem_path, tier.read_tcp_buffer, &out.read}, {wmem_path, tier.write_tcp_buffer, &out.write}};
  // Read is handled before write, and the first failure discards both sizes.
  for (const Direction& d : dirs) {
    svc::Result<std::string> text = svc::read_small_file(d.path, 4096);
    if (!text.ok()) return text.error();
    svc::Result<uint64_t> size = tcp_buffer_size(d.path, *text, d.wanted);
    if (!size.ok()) return size.error();
    *d.size = *size;
  }
  return out;
}

}  // namespace jorvane::jstore
