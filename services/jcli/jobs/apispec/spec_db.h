// The API-document database (3/jorvane_api.db): the node's OpenAPI
// documents as the cloud lists them, read by the request validation
// service (dravik) from another process (WAL journal).
//
// Table openapi_schemas, one row per document: schema_id, status
// ("new" when stored or changed, "applied" by the validation service,
// "synced" once the cloud has been told), schema_version (the Unix seconds
// of file_changed_at, stored as decimal text), schema_format ("json" for a
// mime type exactly "application/json", else "yaml"), schema_content (the
// downloaded bytes) and stalled (1 from the start of a full
// re-synchronisation until the cloud lists the row again).
// Table openapi_schema_events: at most one row per type, "sync" (the start
// of the last import that stored something: the next list asks only for
// what changed after it) and "clean" (the last removal of stalled rows);
// times as RFC 3339 text in UTC.
//
// One connection; every operation holds it to its end, a transaction
// included, so the tasks of one run may share the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jcli_nodeconfig.h"
#include "jobs/frame/sqlite_db.h"
#include "svc_japi.h"

namespace jorvane::jcli::apispec {

extern const char* const kSpecSchema;
extern const char* const kUpsertSpec;

// Unix seconds of an RFC 3339 time ("2024-01-02T03:04:05Z", fraction and
// a +hh:mm offset allowed), or "parsing time ...".
Result<int64_t> parse_rfc3339(std::string_view text);
// "2024-01-02T03:04:05Z".
std::string format_rfc3339(int64_t unix_seconds);
// "json" for exactly "application/json", else "yaml".
std::string spec_format(std::string_view mime_type);

// A row of the report: id and version (0 when the text is no integer).
struct AppliedRow {
  int64_t id = 0;
  int64_t version = 0;
  std::string version_text;
};

class SpecDb {
 public:
  // Directory and file with their attributes, then the schema.
  static Result<std::unique_ptr<SpecDb>> open(const ApiSpecCfg& cfg);

  // The time of the type's row, nullopt when none.
  Result<std::optional<int64_t>> event_time(std::string_view type);
  // Every item upserted and the "sync" time set, in one transaction.
  Status store(const std::vector<svc::japi::APISpecsItem>& items, int64_t sync_time);
  // The "sync" row goes and every row is stalled.
  Status mark_stalled();
  // Removes the stalled rows and records "clean" at `now`.
  Status clear_stalled(int64_t now);
  // Whether a full re-synchronisation is due (no "clean" row or one older
  // than `clear_period`); when due it is started.
  Result<bool> is_clear_required(int64_t now, std::chrono::seconds clear_period);
  // The applied rows after `cursor` by id, at most `limit`.
  Result<std::vector<AppliedRow>> applied_page(int64_t cursor, int64_t limit);
  // Marks "synced" the rows still applied at the version reported.
  Status mark_synced(const std::vector<AppliedRow>& rows);
  const std::string& path() const { return db_->path(); }

 private:
  explicit SpecDb(std::unique_ptr<sync::SqliteDb> db) : db_(std::move(db)) {}
  Result<std::optional<int64_t>> event_time_locked(std::string_view type);
  Status set_event_time_locked(std::string_view type, int64_t t);
  Status mark_stalled_locked();
  template <typename F>
  Status transaction(F body);

  std::mutex mu_;
  std::unique_ptr<sync::SqliteDb> db_;
};

}  // namespace jorvane::jcli::apispec
