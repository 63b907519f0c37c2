// A JSON parser for request bodies: a tree of nlohmann values, nesting
// bounded, reusable through a pool.
//
//   - Nesting deeper than kMaxJSONDepth arrays and objects is a parse
//     error ("nesting deeper than 512 levels"), found before the deeper
//     values are built, so a million "[" cost one pass and no tree.
//   - Of a repeated key the last value is kept.
//   - A parser keeps its work stack between uses; `JsonParserPool` hands a
//     parser to one caller at a time and is safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "svc_error.h"

namespace jorvane::dravik::validator {

inline constexpr size_t kMaxJSONDepth = 512;

class JsonParser {
 public:
  // Parses `text` into `out`; on failure `out` is null and the error names
  // the byte position.
  svc::Status Parse(std::string_view text, nlohmann::json& out);

 private:
  std::vector<nlohmann::json*> stack_;
};

class JsonParserPool {
 public:
  // A parser of the pool, or a new one when the pool is empty.
  std::unique_ptr<JsonParser> Take();
  void Give(std::unique_ptr<JsonParser> parser);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<JsonParser>> free_;
};

// Takes a parser for a scope and gives it back at its end.
class PooledParser {
 public:
  explicit PooledParser(JsonParserPool& pool) : pool_(pool), parser_(pool.Take()) {}
  ~PooledParser() { pool_.Give(std::move(parser_)); }
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;
  JsonParser& operator*() { return *parser_; }
  JsonParser* operator->() { return parser_.get(); }

 private:
  JsonParserPool& pool_;
  std::unique_ptr<JsonParser> parser_;
};

}  // namespace jorvane::dravik::validator
