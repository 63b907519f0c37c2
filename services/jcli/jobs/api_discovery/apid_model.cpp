// The request model (see apid_model.h).
#include "apid_model.h"

#include "apid_text.h"

namespace jorvane::apid {

// The switch has no default, so a number outside the enumerators drops through to the empty text.
// The flusher writes these names as "entry_type".
std::string_view EntryTypeString(EntryType t) {
  switch (t) {
    case EntryType::Unknown: return "unknown";
    case EntryType::GQL: return "gql";
    case EntryType::REST: return "rest";
    case EntryType::SOAP: return "soap";
    case EntryType::GRPC: return "grpc";
  }
  return "";
}

Path Path::New(std::vector<std::string> list, std::string action_name, std::string extension) {
  list.push_back(std::move(action_name));
  list.push_back(std::move(extension));
  return Path(std::move(list));
}

const std::string& Path::Extension() const {
  // The result is a reference, so an empty path needs a text that outlives the call.
  static const std::string kEmpty;
  return elements_.empty() ? kEmpty : elements_.back();
}

std::string Path::String() const {
  if (elements_.empty()) return "";
  std::string out;
  // The leading slash comes from the empty first element: "", "api", "list", "json" grows through
  // "", "/api" and "/api/list" and ends as "/api/list.json".
  for (size_t i = 0; i + 1 < elements_.size(); i++) {
    if (i) out += '/';
    out += elements_[i];
  }
  if (!elements_.back().empty()) out += "." + elements_.back();
  return out;
}

std::string_view EntryPoint::Type() const { return point.empty() ? std::string_view() : point.front(); }

bool IsNotSpace(char32_t rune) { return !IsUnicodeSpace(rune); }

bool IsBlank(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    Rune r = DecodeRune(utf8, i);
    if (!r.valid || IsNotSpace(r.value)) return false;
    i += r.size;
  }
  // Empty text has no rune that could fail, so it is blank.
  return true;
}

bool EntryPoint::IsPrefixFor(const EntryPoint& q, bool require_blank) const {
  // Equal lengths are refused too, so a point is not a prefix of itself; the check also keeps
  // q.point[i] in range.
  if (point.size() >= q.point.size()) return false;
  for (size_t i = point.size(); i-- > 0;)
    if (point[i] != q.point[i]) return false;
  return !require_blank || IsBlank(Value);
}

struct Trie::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> next;
  bool end = false;
};

// These members are defined here because destroying the unique_ptr needs the complete Node, which
// the header only declares.
Trie::Trie() = default;
Trie::~Trie() = default;
Trie::Trie(Trie&&) noexcept = default;
Trie& Trie::operator=(Trie&&) noexcept = default;

void Trie::Insert(const Point& path) {
  if (!root_) root_ = std::make_unique<Node>();
  Node* n = root_.get();
  for (const std::string& e : path) {
    std::unique_ptr<Node>& child = n->next[e];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  n->end = true;
}

bool Trie::Exists(const Point& path) const {
  // The root is missing until the first Insert.
  const Node* n = root_.get();
  if (!n) return false;
  for (const std::string& e : path) {
    auto it = n->next.find(e);
    if (it == n->next.end()) return false;
    n = it->second.get();
  }
  return n->end;
}

}  // namespace jorvane::apid
