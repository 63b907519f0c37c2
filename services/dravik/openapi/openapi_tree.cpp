// JSON and YAML into one tree; see openapi_tree.h for the rules and bounds.
#include "openapi_tree.h"

#include <yaml.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace jorvane::dravik::openapi {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The explicit stack in YamlTreeBuilder and the recursion in to_tree both report excess depth
// through this one text.
std::string depth_error() {
  return "the document nests deeper than " + std::to_string(kMaxTreeDepth) + " levels";
}

// The tree budget: nodes left before the document counts as too large.
struct Budget {
  size_t left;
  bool take() { return take_many(1); }
  // Comparing before subtracting keeps the unsigned counter from wrapping, and a refused request
  // leaves it as it was.
  bool take_many(size_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
};

// ordered_json (document order) into json, depth and size bounded.
svc::Status to_tree(const ordered_json& in, json& out, size_t depth, Budget& budget) {
  // The root enters at depth 0, so a value at depth kMaxTreeDepth still passes. This test also
  // ends the recursion on deeply nested JSON, which reaches here without an earlier depth check.
  if (depth > kMaxTreeDepth) return svc::Error(depth_error());
  if (!budget.take()) return svc::Error("the document expands to too many values");
  if (in.is_object()) {
    // Set before the loop so that an empty object arrives as {} and not as null; the same holds
    // for arrays below.
    out = json::object();
    for (auto it = in.begin(); it != in.end(); ++it)
      if (auto st = to_tree(it.value(), out[it.key()], depth + 1, budget); !st) return st;
  } else if (in.is_array()) {
    out = json::array();
    for (const auto& item : in)
      if (auto st = to_tree(item, out.emplace_back(), depth + 1, budget); !st) return st;
  } else if (in.is_string()) {
    out = in.get_ref<const std::string&>();
  } else if (in.is_boolean()) {
    out = in.get<bool>();
  } else if (in.is_number_unsigned()) {
    // Tested ahead of the signed case because is_number_integer() is also true for unsigned
    // numbers. In the other order 18446744073709551615 would be read as int64_t and come out as
    // -1.
    out = in.get<uint64_t>();
  } else if (in.is_number_integer()) {
    out = in.get<int64_t>();
  } else if (in.is_number_float()) {
    out = in.get<double>();
  } else {
    out = nullptr;
  }
  return {};
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Empty input gives false, so a lone "-" or "+", whose body is empty, does not count as a number
// in core_scalar.
bool all_in(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

}  // namespace

// Types a plain scalar by trying null, booleans, infinities and NaN, integers, then floats; text
// that fits none of them is returned as a string. The words match by exact spelling, so "yes" and
// "tRue" stay strings.
json core_scalar(const std::string& text) {
  std::string_view s = text;
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  // The empty string has already returned as null, which makes s[0] valid here.
  std::string_view body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  try {
    if (all_in(body, "0123456789")) {
      // Negative numbers need stoll: stoull accepts a minus sign and wraps, turning "-1" into the
      // largest unsigned value. Other decimals use stoull to reach the full unsigned range. Base
      // 10 is the default, so "0123" is 123.
      if (s[0] == '-') return std::stoll(text);
      return std::stoull(text[0] == '+' ? text.substr(1) : text);
    }
    // The prefix must start the text: "0o17" gives 15 and, below, "0x1F" gives 31, while "-0x1F"
    // fails these tests and the float scan and stays a string.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_in(s.substr(2), "01234567"))
      return std::stoull(text.substr(2), nullptr, 8);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_in(s.substr(2), "0123456789abcdefABCDEF"))
      return std::stoull(text.substr(2), nullptr, 16);
  } catch (const std::out_of_range&) {
    return std::stod(text[0] == '+' ? text.substr(1) : text);  // a decimal beyond 64 bits
  }
  // [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
  size_t i = 0, n = body.size();
  // Consumes a run of digits from i and tells whether there was at least one.
  auto run = [&] {
    size_t start = i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i;
    return i > start;
  };
  bool mantissa = run();
  if (i < n && body[i] == '.') {
    ++i;
    // run() has to come first. With the operands swapped, the digit before the point in "1.5"
    // would short-circuit the call, the "5" would stay unread and the number would end up as text.
    // Keeping the old mantissa lets "1." pass, while "." alone fails.
    mantissa = run() || mantissa;
  }
  bool ok = mantissa;
  if (ok && i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '-' || body[i] == '+')) ++i;
    ok = run();
  }
  // The scan must reach the end because stod ignores trailing characters. For "3.0.3" it stops at
  // i = 3 of n = 5, so the version stays a string, whereas a plain 3.0 becomes a number.
  if (ok && i == n) {
    try {
      return std::stod(text[0] == '+' ? text.substr(1) : text);
    } catch (const std::out_of_range&) {
      // A well-formed float outside the range of double, such as 1e999, is kept as its text.
      return text;
    }
  }
  return text;
}

namespace {

// libyaml's parser and its current event, released on every path.
struct YamlParser {
  yaml_parser_t parser;
  yaml_event_t event;
  // Guards `event`, which holds nothing to free before the first successful next() or after a
  // failed one.
  bool have_event = false;
  YamlParser(std::string_view bytes) {
    yaml_parser_initialize(&parser);
    // libyaml keeps a pointer to these bytes and does not copy them, so they must outlive the
    // parser.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  ~YamlParser() {
    release();
    yaml_parser_delete(&parser);
  }
  // A copy would make two destructors free the same libyaml buffers.
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
  void release() {
    if (have_event) yaml_event_delete(&event);
    have_event = false;
  }
  // Frees the previous event first, so pointers taken from it are invalid after this call; keep
  // copies, as text_of makes.
  bool next() {
    release();
    have_event = yaml_parser_parse(&parser, &event) != 0;
    return have_event;
  }
};

// libyaml counts lines and columns from zero.
std::string at(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

svc::Error not_valid(const std::string& what) { return svc::Error("the document is not valid YAML: " + what); }

// Takes the length explicitly because a scalar may contain a NUL character through an escape.
std::string text_of(const yaml_char_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string text_of(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

constexpr char kStrTag[] = "tag:yaml.org,2002:str";
constexpr char kNonSpecificTag[] = "!";

// The first document of a YAML stream as a tree, built from the parser's
// events with an explicit stack (no recursion on the input's nesting).
class YamlTreeBuilder {
 public:
  explicit YamlTreeBuilder(Budget& budget) : budget_(budget) {}

  svc::Result<ordered_json> read(std::string_view bytes) {
    YamlParser p(bytes);
    bool document_seen = false;
    while (true) {
      if (!p.next()) return parse_error(p.parser);
      const yaml_event_t& e = p.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          // An empty stream arrives here with root_ still null; read_document_tree then rejects it
          // as not being an object.
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          if (document_seen)
            return not_valid("the stream holds more than one document (a second one at " + at(e.start_mark) + ")");
          document_seen = true;
          break;
        case YAML_SCALAR_EVENT: {
          std::string text = text_of(e.data.scalar.value, e.data.scalar.length);
          std::string tag = text_of(e.data.scalar.tag);
          // Untagged quoted and block scalars are text, so "true" in quotes stays a string. A tag
          // other than the two text tags sends the scalar through core_scalar, quoted or not.
          bool is_text = tag.empty() ? e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE
                                     : (tag == kStrTag || tag == kNonSpecificTag);
          // yaml-cpp's reading, kept: a plain null spelling as a key is "".
          std::string key = !is_text && core_scalar(text).is_null() ? std::string() : text;
          // Value and key are kept apart: a plain 200 is the number 200 as a value but "200" as a
          // key, which is how unquoted response codes remain usable names.
          ordered_json value = is_text ? ordered_json(text) : ordered_json(core_scalar(text));
          if (auto st = take(1, e.start_mark); !st) return st.error();
          // Must precede place(), which moves the value away.
          remember(e.data.scalar.anchor, value, 1, key);
          if (auto st = place(std::move(value), &key, e.start_mark); !st) return st.error();
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(text_of(e.data.alias.anchor));
          if (it == anchors_.end())
            return not_valid("the alias *" + text_of(e.data.alias.anchor) + " at " + at(e.start_mark) +
                             " names no anchor before it");
          // Charged before the copy is made, so an expansion over budget is refused without
          // building it. Aliasing an anchor of count 5 ten times costs 50 more.
          if (!budget_.take_many(it->second.count))
            return svc::Error("the document expands to too many values (YAML aliases)");
          const std::string* key = it->second.key ? &*it->second.key : nullptr;
          if (auto st = place(ordered_json(it->second.value), key, e.start_mark); !st) return st.error();
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool mapping = e.type == YAML_MAPPING_START_EVENT;
          // A scalar inside the deepest collection allowed here sits at depth kMaxTreeDepth, which
          // to_tree still admits.
          if (stack_.size() + 1 > kMaxTreeDepth) return svc::Error(depth_error());
          if (auto st = take(1, e.start_mark); !st) return st.error();
          Frame f;
          f.value = mapping ? ordered_json::object() : ordered_json::array();
          f.anchor = text_of(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
          // Read after the collection itself was charged, hence the + 1 when its count is worked
          // out at the end event.
          f.left_at_start = budget_.left;
          f.start = e.start_mark;
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The frame leaves the stack before place() runs, so the finished collection goes into
          // its parent and not into itself.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          if (!f.anchor.empty()) {
            // Registered only once the collection is complete, so an alias inside it cannot refer
            // to it. Reusing an anchor name replaces the earlier entry for later aliases.
            Anchor& a = anchors_[f.anchor];
            a.value = f.value;
            // For {a: 1, b: 2} the two keys and two values take 4 after the start, giving 5.
            // Aliases inside are included at their full count, so nested expansion multiplies here
            // as well.
            a.count = f.left_at_start - budget_.left + 1;
            // The name may have belonged to a scalar before; its old key text must not let this
            // collection serve as a mapping key.
            a.key.reset();
          }
          if (auto st = place(std::move(f.value), nullptr, f.start); !st) return st.error();
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  struct Frame {
    ordered_json value;
    std::string anchor;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    size_t left_at_start = 0;
    yaml_mark_t start{};
  };
  struct Anchor {
    ordered_json value;
    size_t count = 1;                // the values it expands to
    std::optional<std::string> key;  // a scalar's text as a key
  };

  svc::Status take(size_t n, const yaml_mark_t&) {
    if (!budget_.take_many(n)) return svc::Error("the document expands to too many values (YAML aliases)");
    return {};
  }

  void remember(const yaml_char_t* anchor, const ordered_json& value, size_t count, const std::string& key) {
    if (anchor == nullptr) return;
    Anchor& a = anchors_[text_of(anchor)];
    a.value = value;
    a.count = count;
    a.key = key;
  }

  // `value` into the open collection (or as the root); `key` is its text
  // as a mapping key, null for a collection.
  svc::Status place(ordered_json value, const std::string* key, const yaml_mark_t& mark) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return {};
    }
    // In a mapping the parser delivers key and value as successive nodes, and whether top.key is
    // set tells which one this is. For `a: 1` the first call stores "a" and the second files 1
    // under it.
    if (!top.key) {
      if (key == nullptr) return svc::Error("a mapping key at line " + std::to_string(mark.line + 1) + " is not a scalar");
      if (top.value.contains(*key))
        return not_valid("the key \"" + *key + "\" at " + at(mark) + " appears twice in its mapping");
      top.key = *key;
      return {};
    }
    top.value[*top.key] = std::move(value);
    top.key.reset();
    return {};
  }

  static svc::Error parse_error(const yaml_parser_t& p) {
    std::string what = "error at " + at(p.problem_mark) + ": " + (p.problem ? p.problem : "the parser failed");
    if (p.context) what += " (" + std::string(p.context) + " at " + at(p.context_mark) + ")";
    return not_valid(what);
  }

  // Shared with the caller by reference. The members below are not cleared between reads, so a
  // builder serves one document.
  Budget& budget_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchor> anchors_;
  ordered_json root_;
};

}  // namespace

svc::Result<ordered_json> read_yaml_tree(std::string_view bytes) {
  // The allowance grows with the input, so a long file gets room for its own values, while
  // aliases, which add values at little cost in bytes, run into the limit.
  Budget budget{kMaxTreeNodes + bytes.size()};
  return YamlTreeBuilder(budget).read(bytes);
}

svc::Result<DocumentTree> read_document_tree(std::string_view bytes) {
  // Removed first so that a JSON file with a byte order mark still shows '{' as its first
  // character.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  size_t first = bytes.find_first_not_of(" \t\r\n");
  ordered_json ordered;
  // Spent by to_tree alone; read_yaml_tree counts against a budget of its own.
  Budget budget{kMaxTreeNodes + bytes.size()};
  if (first != std::string_view::npos && bytes[first] == '{') {
    // nlohmann's parser keeps its own stack; the depth is bounded below.
    ordered = ordered_json::parse(bytes, nullptr, false);
    if (ordered.is_discarded()) {
      // The first parse reports failure without a reason; parsing again with exceptions on yields
      // the message.
      try {
        ordered = ordered_json::parse(bytes);
      } catch (const std::exception& e) {
        return svc::Error(std::string("the document is not valid JSON: ") + e.what());
      }
    }
  } else {
    auto yaml = read_yaml_tree(bytes);
    if (!yaml.ok()) return yaml.error();
    ordered = std::move(*yaml);
  }
  if (!ordered.is_object() || (!ordered.contains("openapi") && !ordered.contains("swagger")))
    return svc::Error("the document is not an OpenAPI document: it has no \"openapi\" or \"swagger\" field");
  DocumentTree tree;
  // The root sorts its keys, so the order of the paths is taken from `ordered` instead: "/b"
  // written before "/a" stays first in path_order.
  if (auto st = to_tree(ordered, tree.root, 0, budget); !st) return st.error();
  if (auto paths = ordered.find("paths"); paths != ordered.end() && paths->is_object())
    for (auto it = paths->begin(); it != paths->end(); ++it) tree.path_order.push_back(it.key());
  return tree;
}

}  // namespace jorvane::dravik::openapi
