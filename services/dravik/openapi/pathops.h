// Path and operation matching: which operation of a document a request
// addresses.
//
// Every path template becomes one anchored RE2 expression when the schema's
// validator is built (`NewPathItemsOps`): each placeholder "{...}" (the
// longest run from a "{" to the last "}" before the next "/", at least one
// character inside) becomes "([^/]*)", and the text between placeholders is
// matched literally, so "/files/data.json" does not match
// "/files/data-json" and "/a+b" matches itself.
//
// `GetDetails` tests every template against the whole request path (one
// RE2::Set pass picks the matching ones) and keeps the most specific: fewest
// "{", then the longest template, then the smallest in byte order; the
// result does not depend on the order of the templates.  The method,
// lower-cased, is then looked up in that template's path item only.
//
// A `Paths` is immutable once built and safe for concurrent use.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openapi_document.h"
#include "svc_error.h"

namespace jorvane::dravik::openapi {

struct PathSpec {
  std::map<std::string, const Operation*> PathOps;  // lower-case method -> operation
  const openapi::PathItem* PathItem = nullptr;
  std::string Path;  // the template as written
};

struct PathDetails {
  const Operation* PathOp = nullptr;
  const openapi::PathItem* PathItem = nullptr;
  std::string Path;
};

class Paths {
 public:
  struct Entry {
    std::unique_ptr<RE2> regex;  // the key: two equal expressions are two entries
    PathSpec spec;
    size_t param_count = 0;  // "{" in the template
  };

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend svc::Result<std::shared_ptr<const Paths>> NewPathItemsOps(const std::shared_ptr<const OpenAPIDocument>&);
  friend std::optional<PathDetails> GetDetails(const Paths&, std::string_view, std::string_view);

  std::shared_ptr<const OpenAPIDocument> document_;  // keeps the operations alive
  std::vector<Entry> entries_;
  std::unique_ptr<RE2::Set> set_;  // all entries, index for index; null when it could not be built
};

// The anchored expression of a template, or the error RE2 gives for it.
svc::Result<std::unique_ptr<RE2>> PatternToRegex(std::string_view path_template);

// The expression text PatternToRegex compiles.
std::string PatternToRegexText(std::string_view path_template);

svc::Result<std::shared_ptr<const Paths>> NewPathItemsOps(const std::shared_ptr<const OpenAPIDocument>& document);

// The operation for `method` (as received) and `requestPath` (without the
// query), or none.
std::optional<PathDetails> GetDetails(const Paths& paths, std::string_view method, std::string_view requestPath);

}  // namespace jorvane::dravik::openapi
