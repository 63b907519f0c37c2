// The readers of the API document database `jorvane_api.db`.
//
// A reader is built in one go: it reads every row of `openapi_schemas`,
// parses each document, keeps the rows that parsed and their documents, and
// from then on answers lookups by schema id.  It is never reloaded in place;
// the updater builds a fresh one and swaps it in.  Three generations follow
// the table's layout versions:
//   1: schema_id, schema_version, schema_format, schema_content;
//   2: the same and `status` ("new" until a reader took the row into use,
//      then "applied"); `AfterLoad` marks the new rows it loaded "applied";
//   3: as 2, in its own default directory.
// An empty path means "/var/lib/jorvane-api/<version>/jorvane_api.db".  The
// file is opened read-write and never created; a statement waits up to 5 s
// while the synchronisation job holds the file locked.
//
// Version 3 documents reach the document reader as stored: it reads every
// YAML mapping key as text (a response key 200 is the text "200"), which is
// what the key normalisation of that version is for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "openapi_document.h"
#include "svc_error.h"

namespace jorvane::dravik::storage {

inline constexpr std::string_view kDefaultPathFormat = "/var/lib/jorvane-api/%d/jorvane_api.db";
inline constexpr std::string_view kStatusNew = "new";
inline constexpr std::string_view kStatusApplied = "applied";
inline constexpr int kBusyTimeoutMs = 5000;

struct SpecificationEntryV1 {
  int64_t SchemaID = 0;
  std::string SchemaVersion;
  std::string SchemaFormat;
  std::string SchemaContent;
};

struct SpecificationEntryV2 : SpecificationEntryV1 {
  std::string Status;
};

using SpecificationRow = std::variant<SpecificationEntryV1, SpecificationEntryV2>;
using Document = std::shared_ptr<const openapi::OpenAPIDocument>;

class DBOpenAPILoader {
 public:
  virtual ~DBOpenAPILoader() = default;
  virtual svc::Status AfterLoad(const std::string& path) = 0;
  virtual bool IsLoaded(int64_t schemaID) const = 0;
  virtual bool IsReady() const = 0;
  virtual svc::Result<bool> Load(const std::string& path) = 0;
  virtual std::vector<int64_t> SchemaIDs() const = 0;
  virtual bool ShouldUpdate(const DBOpenAPILoader& other) const = 0;
  virtual Document Specification(int64_t schemaID) const = 0;
  virtual std::optional<SpecificationRow> SpecificationRaw(int64_t schemaID) const = 0;
  virtual std::string SpecificationRawContent(int64_t schemaID) const = 0;
  virtual std::string SpecificationVersion(int64_t schemaID) const = 0;
  virtual int Version() const = 0;
};

using LoaderPtr = std::shared_ptr<DBOpenAPILoader>;

// The reader and the error of its construction; the reader is always set.
struct Loaded {
  LoaderPtr loader;
  std::optional<svc::Error> error;
};

Loaded NewOpenAPIDBV1(const std::string& path);
Loaded NewOpenAPIDBV2(const std::string& path, bool markApplied);
Loaded NewOpenAPIDBV3(const std::string& path, bool markApplied);
// Version 1, 2 or 3 forces that reader; any other value tries 3, 2, then 1
// and takes the first one that is ready (else version 1's).
Loaded loadOpenAPIDBVersion(const std::string& path, int64_t version, bool markApplied);

std::map<int64_t, std::string> getSchemaVersions(const DBOpenAPILoader& loader);

// The path a reader of `version` works on.
std::string ResolvePath(const std::string& path, int version);

}  // namespace jorvane::dravik::storage
