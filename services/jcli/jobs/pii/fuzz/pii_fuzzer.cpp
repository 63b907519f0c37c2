// libFuzzer target over what the masking and stripping jobs read from
// outside: URIs of the bot-session export (MaskURIEntry) and the two cloud
// replies (recognisers, allowlist).  The first byte picks the reader.
//
// MaskURIEntry must be idempotent: a masked URI holds no value a pattern
// matches (masks are hexadecimal digits, the patterns want four decimal
// digits or "xxx"), and a rebuilt query decodes to what it encodes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jobs/pii/pii.h"
#include "jobs/pii/pii_job.h"
#include "jobs/reqstrip/reqstrip_job.h"

// Seeds: with JV_FUZZ_SEEDS=<dir>, copies fuzz/corpus into <dir> and exits.
#ifdef PII_FUZZ_CORPUS_DIR
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("JV_FUZZ_SEEDS")) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(PII_FUZZ_CORPUS_DIR, ec))
      std::filesystem::copy_file(f.path(), std::filesystem::path(dir) / f.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    std::exit(0);
  }
  return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jorvane::jcli;
  static const bool loaded = pii::SetPatterns({"\\d{4}", "x{3}"}).ok();
  (void)loaded;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto once = pii::MaskURIEntry(in);
      if (!once.ok()) break;
      auto twice = pii::MaskURIEntry(*once);
      if (!twice.ok() || *twice != *once) abort();
      break;
    }
    case 1: (void)pii::ParseRecognizers(in); break;
    default: (void)reqstrip::ParseWhitelistResponse(in); break;
  }
  return 0;
}
