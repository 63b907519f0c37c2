// The request model of API discovery: the values that travel between the
// steps of one request's road (adapter -> request parser -> type parser ->
// aggregation), and the point matcher through which the configured
// authentication points are recognised.
//
// A Path holds the request path in a fixed layout that the adapter builds:
//
//   index   0       1 .. n-3          n-2           n-1
//           ""      path segments     action name   action extension
//
// so an adapter-built path has at least three elements; ["", "api", "list",
// "json"] prints as /api/list.json.
//
// Every type here is a plain value without locks: one request is parsed by
// one task, and the result is handed over whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jorvane::apid {

// API styles; the numbers index the request parser's table of type parsers.
enum class EntryType : int {
  Unknown = 0,
  GQL = 1,
  REST = 2,
  SOAP = 3,
  GRPC = 4,
};
inline constexpr size_t kEntryTypeCount = 5;

// "unknown", "gql", "rest", "soap", "grpc"; the empty text for any other value.
std::string_view EntryTypeString(EntryType t);

// A detected authentication scheme ("basic", "bearer", ...); empty for none.
using AuthType = std::string;

using Point = std::vector<std::string>;

class Path {
 public:
  Path() = default;
  explicit Path(std::vector<std::string> elements) : elements_(std::move(elements)) {}
  // `list` followed by the action name and the extension.
  static Path New(std::vector<std::string> list, std::string action_name, std::string extension);

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  const std::string& operator[](size_t i) const { return elements_[i]; }
  std::string& operator[](size_t i) { return elements_[i]; }
  const std::vector<std::string>& elements() const { return elements_; }

  // Position i is the action name or the extension (i >= n - 2).
  bool IsAction(size_t i) const { return i + 2 >= elements_.size(); }
  bool IsExtension(size_t i) const { return i + 1 == elements_.size(); }
  // The last element; the empty text for an empty path.
  const std::string& Extension() const;
  // The first n-1 elements joined with "/", then "." and the extension when
  // it is not empty; the empty text for an empty path.
  std::string String() const;

  bool operator==(const Path&) const = default;

 private:
  std::vector<std::string> elements_;
};

struct RequestHeader {
  std::string ServerAddr;      // text form; empty when absent
  uint16_t ServerPort = 0;     // 0 when absent
  std::string HTTPHost;        // the Host header, else the server address
  std::string HTTPMethod;      // upper case
  Path HTTPPath;
  uint16_t HTTPCode = 0;       // response status
  std::string HTTPContentType; // the response's Content-Type
  std::string HTTPActionExt;
  int32_t ApplicationID = 0;

  bool operator==(const RequestHeader&) const = default;
};

struct EntryPoint {
  Point point;                 // section name first, "_all" for array indices
  std::string Value;
  std::string FieldType{};
  std::string FieldFormat{};
  bool SkipPII = false;
  std::string DiscoveredPII{};
  std::string PIISample{};
  bool PIIProbed = false;
  AuthType Auth{};

  // The section name (first element), or "" for an empty point.
  std::string_view Type() const;
  // This point is strictly shorter than `q`'s and equal to it on all its
  // elements; with `require_blank`, this value must also be blank (only
  // Unicode white space; an invalid byte counts as not blank).
  bool IsPrefixFor(const EntryPoint& q, bool require_blank) const;

  bool operator==(const EntryPoint&) const = default;
};

struct EntryHeader {
  EntryType Type = EntryType::Unknown;
  std::string Operation;
  std::string ID;

  auto operator<=>(const EntryHeader&) const = default;
};

using EntryPoints = std::vector<EntryPoint>;
// Section name -> entry points in extraction order.
using EntryPointsByType = std::map<std::string, EntryPoints, std::less<>>;
using EntryPointsByEntryHeader = std::map<EntryHeader, EntryPoints>;

struct RequestInfo {
  RequestHeader Header;
  EntryType Type = EntryType::Unknown;
  EntryPointsByType PointsByType;
};

struct ParsedRequest {
  RequestHeader Header;
  EntryPointsByEntryHeader Entries;
  std::string PartnerClientUUID;
};

// Unicode White_Space does not hold for the rune.
bool IsNotSpace(char32_t rune);
// Every rune of the UTF-8 text is white space (an invalid byte is not).
bool IsBlank(std::string_view utf8);

// The point matcher: exact, case-sensitive matching of whole points.
class Trie {
 public:
  Trie();
  ~Trie();
  Trie(Trie&&) noexcept;
  Trie& operator=(Trie&&) noexcept;

  // Marks the point; an empty point marks the root.
  void Insert(const Point& path);
  // The point was inserted (not one of its prefixes or extensions).
  bool Exists(const Point& path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace jorvane::apid
