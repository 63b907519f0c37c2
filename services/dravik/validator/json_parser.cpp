// The bounded JSON body parser (see json_parser.h): nlohmann's SAX reader
// with a builder of our own that counts the nesting.
#include "json_parser.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;

// Builds a JSON tree from parser events: each value goes into the container on top of a stack of
// open ones, and opening a container pushes it. The stack belongs to the JsonParser, so its memory
// is reused, and it is emptied around each parse because its pointers lead into the caller's tree.
// The pool locks only to take or give a parser, not while one parses.
constexpr size_t kPoolKeeps = 64;  // parsers kept for reuse at most

class Builder : public nlohmann::json_sax<json> {
 public:
  Builder(json& root, std::vector<json*>& stack) : root_(root), stack_(stack) { stack_.clear(); }

  bool null() override { return put(json()); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at ...": the text
    // after the library's tag.
    std::string_view what = ex.what();
    if (size_t tag = what.find("] "); what.rfind("[json.exception", 0) == 0 && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The pointers on the stack stay good because only the top container grows: an array can move
  // its elements, but while one of them is open nothing is added to that array.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key finds its old slot here, and the next line replaces the value: {"a":1,"a":2}
    // gives 2.
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& v) {
    // The root is opened at size 0, so 512 levels fit and the 513th is refused. The text is set
    // here because stopping from this event does not call parse_error.
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*>& stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

svc::Status JsonParser::Parse(std::string_view text, json& out) {
  out = json();
  Builder builder(out, stack_);
  // The last two arguments make text after the value an error and comments an error.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  stack_.clear();
  if (ok) return {};
  // Drops the part of the tree built before the failure.
  out = json();
  return svc::Error(builder.error().empty() ? "invalid JSON" : builder.error());
}

std::unique_ptr<JsonParser> JsonParserPool::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.empty()) return std::make_unique<JsonParser>();
  auto parser = std::move(free_.back());
  free_.pop_back();
  return parser;
}

void JsonParserPool::Give(std::unique_ptr<JsonParser> parser) {
  if (!parser) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < kPoolKeeps) free_.push_back(std::move(parser));
}

}  // namespace jorvane::dravik::validator
