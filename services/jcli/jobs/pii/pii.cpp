// The process-wide masking state and the masking passes (see pii.h).
#include "pii.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "jcli_job.h"
#include "svc_rwlock.h"

namespace jorvane::jcli::pii {

namespace {

// Finds values that match the loaded sensitive-data patterns and replaces them with a short
// keyed-hash mask, in request entries and in the query part of URIs. One process-wide state holds
// the pattern set and a ready flag; maskers read it under a shared lock, and SetPatterns replaces
// it under an exclusive one. Until the flag is set, by SetPatterns or SetReady, the masking passes
// return an error instead of letting data through. Each value is lowered code point by code point
// before it is matched, but the mask is computed from the value as it was.
constexpr size_t kMaskDigits = 3;
constexpr UChar32 kReplacement = 0xFFFD;

// The loaded list, searched as one set: whether any pattern matches is all
// a value's test needs, so one pass of the set's automaton over the value
// stands for trying the patterns one by one.
struct Patterns {
  size_t count = 0;
  std::unique_ptr<re2::RE2::Set> set;  // null when empty
  bool empty() const { return count == 0; }
};

re2::RE2::Options pattern_options() {
  re2::RE2::Options options;
  // The library's own logging is off because SetPatterns logs each rejected pattern itself.
  options.set_log_errors(false);
  return options;
}

struct State {
  svc::WriterFirstMutex mu;
  // Starts as an empty list, never null, so readers dereference it without a test.
  std::shared_ptr<const Patterns> patterns = std::make_shared<const Patterns>();
  bool ready = false;
};

State& state() {
  static State s;
  return s;
}

// One code point of `s` at `*i` (advanced); kReplacement for a byte that
// does not start a valid sequence (shortest form, no surrogates, at most
// U+10FFFF).
UChar32 next_code_point(std::string_view s, size_t* i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(*i);
  size_t len = 0;
  // min is the smallest code point that needs this length; it serves to reject overlong forms
  // after the loop.
  UChar32 cp = 0, min = 0;
  if (c < 0x80) {
    ++*i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++*i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text consumes one byte only, as do the other failures, so
  // decoding resumes at the very next byte.
  if (*i + len > s.size()) {
    ++*i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(*i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum of 0x80, so it is refused. Only C0 is consumed; 80 then
  // fails on its own and the pair yields two replacements.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return kReplacement;
  }
  *i += len;
  return cp;
}

void append_utf8(std::string& out, UChar32 cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Under the read lock.
bool include(const Patterns& patterns, std::string_view value) {
  // Needed before the match, since an empty list has a null set.
  if (patterns.empty()) return false;
  // Only the value is lowered, so the literal letters of a pattern have to be in lower case to
  // match. The null argument asks for a yes or no without the list of matching patterns.
  return patterns.set->Match(LowerForMatch(value), nullptr);
}

// ---- form-encoded queries ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding with "+" as a space; false on a bad escape.
bool form_decode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out->push_back(' ');
    } else if (in[i] == '%') {
      // Two digits must follow the percent sign: "%4" fails, while "%41" gives "A".
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

void form_encode(std::string_view in, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  // Works on bytes, so a multi-byte character becomes several escapes. Escaping "&", "=", "+" and
  // "%" is what lets a rebuilt query split and decode back to the same pairs.
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// The checks of a URI reference the masking relies on: no control bytes,
// no bad escape outside the query.
svc::Status check_uri(std::string_view uri, size_t query_at) {
  // Control bytes are looked for in the whole URI, while escapes are checked only before query_at.
  // A bad escape in the query is no error: MaskURIEntry deals with it pair by pair.
  for (unsigned char c : uri)
    if (c < 0x20 || c == 0x7f) return svc::Error("parse " + svc::Quote(uri) + ": net/url: invalid control character in URL");
  std::string_view head = uri.substr(0, query_at);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '%') continue;
    if (i + 2 >= head.size() || hex_value(head[i + 1]) < 0 || hex_value(head[i + 2]) < 0)
      return svc::Error("parse " + svc::Quote(uri) + ": invalid URL escape " +
                        svc::Quote(head.substr(i, std::min<size_t>(3, head.size() - i))));
    i += 2;
  }
  return svc::Status::success();
}

}  // namespace

std::string LowerForMatch(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Invalid bytes become U+FFFD, so the matcher gets valid UTF-8 whatever the input. The result
  // can differ in length from the value and serves for matching only.
  for (size_t i = 0; i < value.size();) append_utf8(out, u_tolower(next_code_point(value, &i)));
  return out;
}

// The same value gives the same mask, so masked values can still be compared. Three hexadecimal
// digits allow 4096 masks, so different values may share one.
std::string MaskValue(std::string_view value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmptyKey[1] = {0};
  HMAC(EVP_sha256(), kEmptyKey, 0, reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Digits are added two at a time and then trimmed: bytes AB CD give "abcd", cut to "abc".
  for (unsigned int k = 0; k < len && hex.size() < kMaskDigits; ++k) {
    hex.push_back(kHex[digest[k] >> 4]);
    hex.push_back(kHex[digest[k] & 0xF]);
  }
  hex.resize(kMaskDigits);
  return hex;
}

bool IncludePIIDataForTest(std::string_view value) {
  std::shared_lock lock(state().mu);
  return include(*state().patterns, value);
}

bool IsReady() {
  std::shared_lock lock(state().mu);
  return state().ready;
}

void SetReady() {
  std::unique_lock lock(state().mu);
  // Leaves the patterns alone. With none loaded, the masking passes then succeed and change
  // nothing.
  state().ready = true;
}

// Builds and compiles the new set without the lock, so maskers are held up only for the swap.
// Returns the number of patterns accepted.
svc::Result<size_t> SetPatterns(const std::vector<std::string>& patterns) {
  auto next = std::make_shared<Patterns>();
  const re2::RE2::Options options = pattern_options();
  auto set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  for (const std::string& p : patterns) {
    std::string error;
    // A pattern that does not compile is logged and skipped; the others still take effect.
    if (set->Add(p, &error) < 0) {
      process_logger()
          .error(svc::format_text("can't compile sensitive data pattern '%s'", {p}))
          .str("pattern", p)
          .str("error", error)
          .send();
      continue;
    }
    ++next->count;
  }
  if (next->count != 0) {
    // The set has to be compiled before it can be matched. With no accepted pattern it stays null
    // and count stays 0.
    if (!set->Compile()) {
      // Past the automaton's memory budget: the list in use stays (masking
      // with none would send values out in clear).
      return svc::Error("sensitive data patterns are too large to compile together");
    }
    next->set = std::move(set);
  }
  // Read before next is moved from below.
  const size_t n = next->count;
  std::unique_lock lock(state().mu);
  state().patterns = std::move(next);
  state().ready = true;
  return n;
}

svc::Status MaskPIIData(const sreq::Request& request) {
  sreq::Result<sreq::EntryIterator> it = request.EntriesEx({});
  if (it.err) return it.err.ToSvcError();
  // Held for the whole pass, so every entry is tested against the same list and the reference
  // taken below stays valid. A SetPatterns call waits meanwhile.
  std::shared_lock lock(state().mu);
  if (!state().ready) return svc::Error(kRulesNotLoaded);
  const Patterns& patterns = *state().patterns;
  if (patterns.empty()) return svc::Status::success();
  for (;;) {
    sreq::IterStep step = it.value();
    if (step.err) {
      svc::Error e = step.err.ToSvcError();
      process_logger().error("entries iterator failed").err(e).send();
      return svc::Error::wrap("entries iterator failed: %w", e);
    }
    if (step.done) return svc::Status::success();
    std::string value = step.entry.String();
    if (!include(patterns, value)) continue;
    // An error stops the pass at once; entries masked before it stay masked.
    if (sreq::Error e = step.entry.MaskValue(MaskValue(value))) return e.ToSvcError();
  }
}

svc::Result<std::string> MaskURIEntry(std::string_view uri) {
  size_t hash = uri.find('#');
  std::string_view before_fragment = uri.substr(0, hash);
  size_t q = before_fragment.find('?');
  // Done before the ready test, so a malformed URI reports its parse error even when no rules are
  // loaded.
  if (svc::Status st = check_uri(uri, q == std::string_view::npos ? before_fragment.size() : q); !st.ok())
    return st.error();
  std::shared_lock lock(state().mu);
  if (!state().ready) return svc::Error(kRulesNotLoaded);
  if (q == std::string_view::npos) return std::string(uri);
  const Patterns& patterns = *state().patterns;
  std::string_view raw = before_fragment.substr(q + 1);

  // name -> values in order; pairs that do not decode are left out.
  std::map<std::string, std::vector<std::string>> names;
  bool changed = false;
  // The last pair ends at raw.size(), which puts start one past it and ends the loop: for "a=1",
  // amp is 3 and start becomes 4.
  for (size_t start = 0; start <= raw.size();) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string name, value;
    if (pair.find(';') != std::string_view::npos || !form_decode(raw_name, &name) || !form_decode(raw_value, &value)) {
      // Not read as a pair, so left out of a rebuilt query; its raw value
      // is still tested, and a match rebuilds the query without it.
      if (include(patterns, raw_value)) changed = true;
      continue;
    }
    if (include(patterns, value)) {
      value = MaskValue(value);
      changed = true;
    }
    names[name].push_back(std::move(value));
  }
  // Without a match the URI is returned byte for byte, with its order and escapes untouched.
  if (!changed) return std::string(uri);
  std::string query;
  // The map orders the names, so a rebuilt query is sorted: with the pattern \d{4}, "b=2&a=1234"
  // becomes "a=" plus the mask, then "&b=2". Values of a repeated name keep their order, and a
  // name without "=" gains one.
  for (const auto& [name, values] : names) {
    for (const std::string& v : values) {
      if (!query.empty()) query.push_back('&');
      form_encode(name, query);
      query.push_back('=');
      form_encode(v, query);
    }
  }
  // Path and fragment are copied as they were. If every pair was left out, the URI keeps a bare
  // "?".
  std::string out(before_fragment.substr(0, q));
  out += "?" + query;
  if (hash != std::string_view::npos) out += uri.substr(hash);
  return out;
}

void ResetForTest() {
  std::unique_lock lock(state().mu);
  // A fresh empty list rather than null, as readers dereference the pointer unchecked.
  state().patterns = std::make_shared<const Patterns>();
  state().ready = false;
}

}  // namespace jorvane::jcli::pii
