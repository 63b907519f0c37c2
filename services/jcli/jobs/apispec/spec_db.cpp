// The specification database (see spec_db.h).
#include "spec_db.h"

#include <charconv>
#include <cstdio>

namespace jorvane::jcli::apispec {

// Stores API documents and two event times in SQLite and converts between RFC 3339 text and Unix
// seconds. Public SpecDb methods that touch the data take mu_ once, while the helpers ending in
// _locked expect it to be held. Writes go through transaction(), so a failed step undoes the whole
// operation. A full round runs in a fixed order: is_clear_required() marks all rows and drops
// "sync", store() unmarks the listed rows, and clear_stalled() deletes the rest. In the other
// direction, applied_page() supplies the rows that mark_synced() later updates.
const char* const kSpecSchema =
    "CREATE TABLE IF NOT EXISTS openapi_schemas (\n"
    "  schema_id INTEGER PRIMARY KEY NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  schema_version TEXT NOT NULL,\n"
    "  schema_format INTEGER NOT NULL,\n"
    "  schema_content TEXT NOT NULL,\n"
    "  stalled INTEGER DEFAULT FALSE NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS openapi_schema_events (\n"
    "  type TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL\n"
    ");\n";

// The expressions in SET see the row as it was before the update, so the CASE compares old values
// with new ones although the same statement overwrites them. An "applied" row at version 100 stays
// "applied" if version, format and content all arrive unchanged, and becomes "new" if any of them
// differs.
const char* const kUpsertSpec =
    "INSERT INTO openapi_schemas(schema_id, status, schema_version, schema_format, schema_content, stalled)\n"
    "VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(schema_id) DO UPDATE SET\n"
    "status = (\n"
    "CASE\n"
    "WHEN schema_version != excluded.schema_version OR\n"
    "schema_format != excluded.schema_format OR\n"
    "schema_content != excluded.schema_content\n"
    "THEN excluded.status\n"
    "ELSE status\n"
    "END\n"
    "),\n"
    "schema_version = excluded.schema_version,\n"
    "schema_format = excluded.schema_format,\n"
    "schema_content = excluded.schema_content,\n"
    "stalled = excluded.stalled";

namespace {

// Sorting the text also sorts by time, because format_rfc3339() writes fixed-width fields, largest
// unit first, always in UTC.
constexpr const char* kEventTime =
    "SELECT created_at FROM openapi_schema_events WHERE type = ? ORDER BY created_at DESC LIMIT 1";
constexpr const char* kDeleteEvent = "DELETE FROM openapi_schema_events WHERE type = ?";
constexpr const char* kInsertEvent = "INSERT INTO openapi_schema_events(type, created_at) VALUES (?, ?)";
constexpr const char* kAppliedPage =
    "SELECT schema_id, schema_version\n"
    "FROM openapi_schemas\n"
    "WHERE status = 'applied' AND schema_id > ?\n"
    "ORDER BY schema_id LIMIT ?";
// The version test covers a document replaced between the report and this update: the newer
// version was not the one reported, so its row must keep its status.
constexpr const char* kMarkSynced =
    "UPDATE openapi_schemas SET status = 'synced'\n"
    "WHERE status = 'applied' AND schema_id = ? AND schema_version = ?";

// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the year's end. 2024-01-02 becomes year 2023, so era 5, yoe 23, doy 307 and doe 8707, and 5 *
  // 146097 + 8707 - 719468 = 19724 days.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1 and era -1, so yoe stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int64_t* out) {
  // The length is tested before any character is read, and the output is written only on success.
  if (at + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

Result<int64_t> run_exec(sync::SqliteDb& db, const char* sql, const std::vector<sync::SqlValue>& args) {
  Result<std::unique_ptr<sync::Statement>> st = db.prepare(sql);
  if (!st.ok()) return st.error();
  return (*st)->exec(args);
}

Result<std::vector<std::vector<sync::SqlValue>>> run_query(sync::SqliteDb& db, const char* sql,
                                                           const std::vector<sync::SqlValue>& args) {
  Result<std::unique_ptr<sync::Statement>> st = db.prepare(sql);
  if (!st.ok()) return st.error();
  return (*st)->query(args);
}

}  // namespace

Result<int64_t> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid syntax"); };
  int64_t y, mo, d, h, mi, se;
  // The order matters: the first digits() call and the size test come before any direct index. 20
  // characters is the shortest valid form, the one ending in "Z" without a fraction.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
    return bad();
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it. The fraction itself is dropped, so "05.9" counts
    // as 5 seconds.
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59)
      return bad();
    // The offset is subtracted at the end to reach UTC: "2024-01-02T03:04:05+02:00" has offset
    // 7200 and gives 1704164645 - 7200 = 1704157445, which is 01:04:05Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
         offset;
}

std::string format_rfc3339(int64_t t) {
  // Rounds down for times before 1970, so secs stays within 0 to 86399: t = -1 gives day -1 and
  // 86399 seconds, that is 1969-12-31T23:59:59Z.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // civil_from_days
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Reverses days_from_civil(). Day 19724 gives doe 8707, yoe 23, doy 307 and mp 10, so day 2 and
  // month 1; the year then goes from 2023 to 2024 because the month is January.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string spec_format(std::string_view mime_type) { return mime_type == "application/json" ? "json" : "yaml"; }

Result<std::unique_ptr<SpecDb>> SpecDb::open(const ApiSpecCfg& cfg) {
  const std::string file = cfg.get_file_name();
  (void)sync::fix_database_attributes(cfg.get_file_path(), file, cfg);
  Result<std::unique_ptr<sync::SqliteDb>> db = sync::SqliteDb::open(file, cfg.journal);
  if (!db.ok()) return db.error();
  std::unique_ptr<SpecDb> out(new SpecDb(std::move(*db)));
  // Harmless on an existing database, as the tables are created only if absent. The attributes are
  // applied again afterwards because the file may not have existed at the first call.
  if (Status st = out->db_->exec(kSpecSchema); !st.ok()) return st.error();
  (void)sync::fix_database_attributes(cfg.get_file_path(), file, cfg);
  return out;
}

// The caller must hold mu_, and the body must use only _locked helpers or db_ directly: std::mutex
// cannot be locked twice by one thread, and SQLite does not nest BEGIN. A failed commit is rolled
// back too, so the shared connection is not left inside a transaction.
template <typename F>
Status SpecDb::transaction(F body) {
  if (Status st = db_->begin(); !st.ok()) return st;
  if (Status st = body(); !st.ok()) {
    db_->rollback();
    return st;
  }
  if (Status st = db_->commit(); !st.ok()) {
    db_->rollback();
    return st;
  }
  return Status::success();
}

Result<std::optional<int64_t>> SpecDb::event_time_locked(std::string_view type) {
  auto rows = run_query(*db_, kEventTime, {std::string(type)});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<int64_t>();
  // A value that is not text is parsed as an empty string and so gives an error; it is not treated
  // as a missing row.
  const std::string* text = std::get_if<std::string>(&(*rows)[0][0]);
  Result<int64_t> t = parse_rfc3339(text ? *text : std::string());
  if (!t.ok()) return t.error();
  return std::optional<int64_t>(*t);
}

Result<std::optional<int64_t>> SpecDb::event_time(std::string_view type) {
  std::lock_guard lock(mu_);
  return event_time_locked(type);
}

// The table has no unique key, so deleting first is what keeps one row per type. Both callers run
// this inside a transaction; otherwise a failed insert would lose the old time.
Status SpecDb::set_event_time_locked(std::string_view type, int64_t t) {
  if (auto r = run_exec(*db_, kDeleteEvent, {std::string(type)}); !r.ok()) return r.error();
  if (auto r = run_exec(*db_, kInsertEvent, {std::string(type), format_rfc3339(t)}); !r.ok()) return r.error();
  return Status::success();
}

Status SpecDb::store(const std::vector<svc::japi::APISpecsItem>& items, int64_t sync_time) {
  std::lock_guard lock(mu_);
  return transaction([&]() -> Status {
    Result<std::unique_ptr<sync::Statement>> upsert = db_->prepare(kUpsertSpec);
    if (!upsert.ok()) return upsert.error();
    for (const svc::japi::APISpecsItem& item : items) {
      Result<int64_t> changed = parse_rfc3339(item.file_changed_at);
      if (!changed.ok()) return changed.error();
      // The version is bound as an integer, and the TEXT column turns it into decimal text. The
      // content is bound as a blob, which SQLite stores unconverted. The final 0 clears the
      // stalled mark.
      auto r = (*upsert)->exec({item.id, std::string("new"), *changed, spec_format(item.file.mime_type),
                                sync::Blob{item.file.content}, int64_t{0}});
      if (!r.ok()) return r.error();
    }
    // Part of the same transaction as the rows: a "sync" time without its documents would make the
    // next list skip them.
    return set_event_time_locked("sync", sync_time);
  });
}

// Both changes must happen together. If "sync" stayed, the next list would hold only recent
// changes, and clear_stalled() would delete every unchanged document.
Status SpecDb::mark_stalled_locked() {
  return transaction([&]() -> Status {
    if (auto r = run_exec(*db_, kDeleteEvent, {std::string("sync")}); !r.ok()) return r.error();
    if (Status st = db_->exec("UPDATE openapi_schemas SET stalled = 1"); !st.ok()) return st;
    return Status::success();
  });
}

Status SpecDb::mark_stalled() {
  std::lock_guard lock(mu_);
  return mark_stalled_locked();
}

Status SpecDb::clear_stalled(int64_t now) {
  std::lock_guard lock(mu_);
  return transaction([&]() -> Status {
    if (Status st = db_->exec("DELETE FROM openapi_schemas WHERE stalled = 1"); !st.ok()) return st;
    return set_event_time_locked("clean", now);
  });
}

// Not a pure query: when it returns true it has also called mark_stalled_locked(), so the caller
// should go on with an import and then clear_stalled().
Result<bool> SpecDb::is_clear_required(int64_t now, std::chrono::seconds clear_period) {
  std::lock_guard lock(mu_);
  Result<std::optional<int64_t>> t = event_time_locked("clean");
  if (!t.ok()) return t.error();
  // An age equal to the period is not yet due: with "clean" at 1000 and a period of 3600, 4600
  // returns false and 4601 goes on.
  if (t->has_value() && now - **t <= clear_period.count()) return false;
  (void)mark_stalled_locked();
  return true;
}

Result<std::vector<AppliedRow>> SpecDb::applied_page(int64_t cursor, int64_t limit) {
  std::lock_guard lock(mu_);
  auto rows = run_query(*db_, kAppliedPage, {cursor, limit});
  if (!rows.ok()) return rows.error();
  std::vector<AppliedRow> out;
  for (const auto& row : *rows) {
    AppliedRow a;
    if (const int64_t* id = std::get_if<int64_t>(&row[0])) a.id = *id;
    if (const std::string* v = std::get_if<std::string>(&row[1])) a.version_text = *v;
    if (const int64_t* v = std::get_if<int64_t>(&row[1])) a.version_text = std::to_string(*v);
    int64_t n = 0;
    const char* end = a.version_text.data() + a.version_text.size();
    auto [at, ec] = std::from_chars(a.version_text.data(), end, n);
    // The whole text must be a number that fits: "12x" or an overflowing value gives 0.
    // version_text keeps what was read, and mark_synced() compares with that.
    a.version = ec == std::errc() && at == end ? n : 0;
    out.push_back(std::move(a));
  }
  return out;
}

Status SpecDb::mark_synced(const std::vector<AppliedRow>& rows) {
  std::lock_guard lock(mu_);
  return transaction([&]() -> Status {
    Result<std::unique_ptr<sync::Statement>> mark = db_->prepare(kMarkSynced);
    if (!mark.ok()) return mark.error();
    // A row that no longer matches updates nothing, and that is not an error; a failed statement
    // undoes the marks of the whole page.
    for (const AppliedRow& r : rows)
      if (auto done = (*mark)->exec({r.id, r.version_text}); !done.ok()) return done.error();
    return Status::success();
  });
}

}  // namespace jorvane::jcli::apispec
