// Fuzz target: point and value bytes through the text steps of the request
// parser.  The input is split at its first zero byte into a point (its
// elements separated by '/') and a value; both go through the tokenizer,
// the authentication chain, the sensitive-data score, the masking (at
// several settings) and the path checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apid_authdetect.h"
#include "apid_parser.h"
#include "apid_pii.h"

using namespace jorvane::apid;

namespace {

Point split_point(std::string_view s) {
  Point p;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '/') {
      p.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return p;
}

const std::vector<Recognizer>& recognizers() {
  static const std::vector<Recognizer> kRules = [] {
    std::vector<Recognizer> out;
    PIIRecogniserRule email{"cloud", true, "g", "email", "EMAIL", {{"e", "[a-z0-9.]+@[a-z0-9]+\\.[a-z]+", 0.6}},
                            {{"mail", 0.3, false}}};
    PIIRecogniserRule card{"cloud", true, "g", "card", "CARD", {{"c", "\\b[0-9]{13,16}\\b", 0.5}},
                           {{"card", 0.4, true}, {"number", 0.1, false}}};
    for (const auto& r : {email, card}) out.push_back(*NewRecognizer(r));
    return out;
  }();
  return kRules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t zero = in.find('\0');
  std::string_view point_bytes = in.substr(0, zero);
  std::string_view value = zero == std::string_view::npos ? std::string_view() : in.substr(zero + 1);
  Point point = split_point(point_bytes);

  static const Chain chain;
  AuthType auth = chain.Detect(value, point);
  if (!auth.empty() && value.empty()) std::abort();

  std::unique_ptr<TokenSet> tokens = TokenizePoint(point);
  for (const Recognizer& r : recognizers()) {
    double s = r.GetPointScore(tokens.get(), value);
    if (s < 0 || s > 1) std::abort();
  }
  std::string entity = DetectPII(point, value, &recognizers(), nullptr);

  for (double keep : {0.0, 0.3, 0.5}) {
    for (bool symbols : {false, true}) {
      std::string sample = MaskValue(value, symbols, 0.2, keep);
      // A sample masks at least one rune.
      if (!sample.empty() && sample.find('*') == std::string::npos) std::abort();
    }
  }

  (void)ValidatePath(Path(point));
  EntryPoint a{point, std::string(value)};
  EntryPoint b{point, {}};
  b.point.push_back("x");
  if (a.IsPrefixFor(a, false)) std::abort();
  if (!a.IsPrefixFor(b, false)) std::abort();
  return 0;
}
