// The received request's helpers (see request.h).
#include "request.h"

#include "body_decoding.h"

namespace jorvane::dravik::validator {
namespace {

// Reads a received request: ASCII text helpers, the argument and cookie parsers built on them, and
// the accessors of Request. Query arguments, decoded body and parsed JSON are each made once
// behind their own flag in the cache, so later changes to the request do not show in them. Parsing
// the JSON triggers the body's decoding, which looks up the encoding header.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Blank text must leave here, as there is no first or last position to cut at.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string_view MediaTypeOf(std::string_view content_type) {
  return Trim(content_type.substr(0, content_type.find(';')));
}

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz" stay as
    // written.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits before decoding, so "%26" and "%3D" inside a name or value do not separate anything.
// Repeated names stay, in order.
std::vector<Argument> ParseArguments(std::string_view text) {
  std::vector<Argument> args;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the loop would read the same text
    // forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    Argument& a = args.emplace_back();
    a.name = PercentDecode(piece.substr(0, eq), true);
    if (eq != std::string_view::npos) a.value = PercentDecode(piece.substr(eq + 1), true);
  }
  return args;
}

// The first header of that name wins, and the view points into its stored value.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

const std::vector<Argument>& Request::query_args() const {
  std::call_once(cache_->query_once, [&] { cache_->query_args = ParseArguments(query); });
  return cache_->query_args;
}

// Gathers the pairs of every Cookie header in order; unlike query arguments they are not
// percent-decoded.
std::vector<Argument> Request::cookies() const {
  std::vector<Argument> out;
  for (const auto& h : headers) {
    if (!EqualFold(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      Argument& a = out.emplace_back();
      a.name = std::string(Trim(piece.substr(0, eq)));
      if (eq != std::string_view::npos) {
        std::string_view value = Trim(piece.substr(eq + 1));
        // The size check keeps a lone quote from counting as both ends, where size - 2 would wrap.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        a.value = std::string(value);
      }
    }
  }
  return out;
}

const Request::Decoded& Request::decoded_body() const {
  std::call_once(cache_->body_once, [&] {
    Decoded& d = cache_->decoded;
    auto encoding = header("Content-Encoding");
    if (!encoding || encoding->empty()) {
      d.bytes = body;
      return;
    }
    auto decoded = GetDecompressedRequestBody(body, *encoding, max_decoded_body);
    if (!decoded) {
      d.status = decoded.error();
      return;
    }
    // Moved into the cache before `bytes` is set from it, since the local result ends with this
    // lambda.
    cache_->decoded_storage = std::move(decoded.value());
    d.bytes = cache_->decoded_storage;
  });
  return cache_->decoded;
}

// Only the call that does the parsing uses its `parser`. A failed decoding shows in
// decoded_body().status, so look there first.
const Request::ParsedJSON& Request::json_body(JsonParser& parser) const {
  std::call_once(cache_->json_once, [&] {
    cache_->parsed.status = parser.Parse(decoded_body().bytes, cache_->parsed.value);
  });
  return cache_->parsed;
}

}  // namespace jorvane::dravik::validator
