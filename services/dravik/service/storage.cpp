// The API document database readers (see storage.h).
#include "storage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace jorvane::dravik::storage {
namespace {

// Reads OpenAPI rows from an SQLite file, parses each into a document and serves the results from
// memory by schema ID. Rows are first collected in a private map, the parsed ones are published
// together under a lock, and for versions above 1 AfterLoad can then mark new rows as applied in
// the file. Lookups take the same lock shared. A failure to read or mark the rows yields a loader
// that reports not ready, together with the error.
constexpr const char* kSelectV1 = "select schema_id,schema_version,schema_format,schema_content from openapi_schemas";
constexpr const char* kSelectV2 =
    "select schema_id,schema_version,schema_format,schema_content,status from openapi_schemas";

// The file's status: an error only when it reports the file absent.
svc::Status check_exists(const std::string& path) {
  struct stat st;
  // Other stat failures, such as a directory without access, pass this check and are left for the
  // open to report.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return svc::Error("stat " + path + ": no such file or directory");
  return {};
}

// One open database handle, closed on every way out.
class Database {
 public:
  static svc::Result<std::unique_ptr<Database>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and not a new empty database.
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the handle, so one handle must not be
    // used by two threads at once; here each lives inside a single call.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when the open fails. It is owned before rc is
    // checked because message() reads the error text from it and the destructor has to close it.
    auto out = std::unique_ptr<Database>(new Database(db));
    if (rc != SQLITE_OK) return svc::Error("open " + path + ": " + out->message());
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return out;
  }
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* get() const { return db_; }
  std::string message() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string column_text(sqlite3_stmt* s, int i) {
  // The blob is fetched before its size, as SQLite advises for this pair of calls. The length does
  // not depend on a terminator, so embedded zero bytes survive. NULL and empty columns both give
  // an empty string.
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (p == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// Holds the contents of one table version. raw_ is working space that is used without the lock, so
// two loads must not run at once on one object; specs_, docs_ and ready_ are guarded by lock_.
class SQLLite : public DBOpenAPILoader {
 public:
  explicit SQLLite(int version) : version_(version) {}

  // Reads the rows of the table into RawSpecs (the row-reading half of Load).
  svc::Status LoadRawSpecs(const std::string& given) {
    std::string path = ResolvePath(given, version_);
    if (auto st = check_exists(path); !st) return st;
    auto db = Database::Open(path);
    if (!db) return db.error();
    Statement stmt((*db)->get(), version_ == 1 ? kSelectV1 : kSelectV2);
    if (!stmt.ok()) return svc::Error((*db)->message());
    std::map<int64_t, SpecificationRow> rows;
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return svc::Error((*db)->message());
      // The stored type is checked because sqlite3_column_int64 converts instead of failing: the
      // text "abc" would become ID 0. One such row fails the whole load.
      if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
        return svc::Error("converting schema_id: not an integer");
      SpecificationEntryV2 e;
      e.SchemaID = sqlite3_column_int64(stmt.get(), 0);
      e.SchemaVersion = column_text(stmt.get(), 1);
      e.SchemaFormat = column_text(stmt.get(), 2);
      e.SchemaContent = column_text(stmt.get(), 3);
      if (version_ == 1) {
        // The cast drops Status so that the variant holds the V1 alternative, which later code
        // tells apart by type. In either branch a repeated ID replaces the earlier row.
        rows[e.SchemaID] = static_cast<SpecificationEntryV1&>(e);
      } else {
        e.Status = column_text(stmt.get(), 4);
        rows[e.SchemaID] = std::move(e);
      }
    }
    // Assigned only after the last row, so an error midway leaves raw_ as it was.
    raw_ = std::move(rows);
    return {};
  }

  svc::Result<bool> Load(const std::string& path) override {
    if (auto st = LoadRawSpecs(path); !st) return st.error();
    std::vector<svc::Error> errors;
    std::map<int64_t, Document> docs;
    // Parsing runs without the lock, so lookups keep answering from the previous set. A row whose
    // document fails is dropped as well: with IDs 1, 2 and 3 and a bad 2, both published maps hold
    // 1 and 3, and the load still succeeds with the error kept in partial_.
    for (auto it = raw_.begin(); it != raw_.end();) {
      const SpecificationEntryV1& e = entry(it->second);
      auto doc = openapi::ParseOAS(e.SchemaContent, e.SchemaVersion, e.SchemaID);
      if (!doc) {
        errors.push_back(doc.error());
        it = raw_.erase(it);
        continue;
      }
      docs[e.SchemaID] = doc.value();
      ++it;
    }
    {
      // Both maps are replaced under one exclusive lock, so no lookup falls between new rows and
      // old documents.
      std::unique_lock lock(*lock_);
      specs_ = std::move(raw_);
      docs_ = std::move(docs);
    }
    // A moved-from map has unspecified contents, so it is emptied explicitly.
    raw_.clear();
    if (!errors.empty()) return load_error(svc::Error::join(errors));
    return true;
  }

  // Marks the new rows as applied, first in the file and, only if that worked, in memory. It goes
  // by specs_, so a row whose document failed to parse keeps its status in the file. Version 1 has
  // no status column to change.
  svc::Status AfterLoad(const std::string& given) override {
    if (version_ == 1) return {};
    std::string path = ResolvePath(given, version_);
    if (auto st = check_exists(path); !st) return st;
    auto db = Database::Open(path);
    if (!db) return db.error();
    std::vector<int64_t> marked;
    std::string list;
    {
      // Held only while the IDs are collected: the UPDATE may wait on a busy database, and lookups
      // should not wait with it.
      std::shared_lock lock(*lock_);
      for (const auto& [id, row] : specs_) {
        const auto* v2 = std::get_if<SpecificationEntryV2>(&row);
        if (v2 == nullptr || v2->Status != kStatusNew) continue;
        marked.push_back(id);
        if (!list.empty()) list += ",";
        list += std::to_string(id);  // integers only: the list cannot carry SQL
      }
    }
    if (marked.empty()) return {};
    std::string sql = "UPDATE openapi_schemas SET status = 'applied' WHERE schema_id IN (" + list + ")";
    char* err = nullptr;
    if (sqlite3_exec((*db)->get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases its buffer.
      std::string text = err != nullptr ? err : (*db)->message();
      sqlite3_free(err);
      return svc::Error(text);
    }
    std::unique_lock lock(*lock_);
    for (int64_t id : marked)
      if (auto* v2 = std::get_if<SpecificationEntryV2>(&specs_[id])) v2->Status = std::string(kStatusApplied);
    return {};
  }

  bool IsLoaded(int64_t id) const override {
    std::shared_lock lock(*lock_);
    return docs_.count(id) != 0;
  }
  bool IsReady() const override {
    std::shared_lock lock(*lock_);
    return ready_;
  }
  void set_ready(bool ready) {
    std::unique_lock lock(*lock_);
    ready_ = ready;
  }
  std::vector<int64_t> SchemaIDs() const override {
    std::shared_lock lock(*lock_);
    std::vector<int64_t> ids;
    ids.reserve(specs_.size());
    for (const auto& kv : specs_) ids.push_back(kv.first);  // the map keeps them sorted
    return ids;
  }
  Document Specification(int64_t id) const override {
    std::shared_lock lock(*lock_);
    auto it = docs_.find(id);
    return it == docs_.end() ? nullptr : it->second;
  }
  std::optional<SpecificationRow> SpecificationRaw(int64_t id) const override {
    std::shared_lock lock(*lock_);
    auto it = specs_.find(id);
    if (it == specs_.end()) return std::nullopt;
    return it->second;
  }
  std::string SpecificationRawContent(int64_t id) const override {
    std::shared_lock lock(*lock_);
    auto it = specs_.find(id);
    return it == specs_.end() ? std::string() : entry(it->second).SchemaContent;
  }
  std::string SpecificationVersion(int64_t id) const override {
    std::shared_lock lock(*lock_);
    auto it = specs_.find(id);
    return it == specs_.end() ? std::string() : entry(it->second).SchemaVersion;
  }
  int Version() const override { return version_; }

  // Version 1 compares the ID-to-version maps. Otherwise equal counts plus finding each of their
  // IDs here prove the same ID set: {1,2} against {1,3} passes the count and fails on 3. After
  // that, one row that is new or has another version is enough. The binary search relies on
  // SchemaIDs being sorted.
  bool ShouldUpdate(const DBOpenAPILoader& other) const override {
    if (version_ == 1) return getSchemaVersions(*this) != getSchemaVersions(other);
    std::vector<int64_t> mine = SchemaIDs(), theirs = other.SchemaIDs();
    if (mine.size() != theirs.size()) return true;
    for (int64_t id : theirs)
      if (!std::binary_search(mine.begin(), mine.end(), id)) return true;
    for (int64_t id : theirs) {
      auto row = other.SpecificationRaw(id);
      const auto* v2 = row ? std::get_if<SpecificationEntryV2>(&*row) : nullptr;
      if (v2 == nullptr) continue;
      if (v2->Status == kStatusNew) return true;
      if (v2->SchemaVersion != SpecificationVersion(id)) return true;
    }
    return false;
  }

 private:
  static const SpecificationEntryV1& entry(const SpecificationRow& row) {
    // V2 derives from V1, so both alternatives can be read through the base. The reference points
    // into row and is valid only as long as row is.
    if (const auto* v2 = std::get_if<SpecificationEntryV2>(&row)) return *v2;
    return std::get<SpecificationEntryV1>(row);
  }
  // A load whose documents partly failed: still loaded, with the errors.
  svc::Result<bool> load_error(svc::Error e) {
    partial_ = std::move(e);
    return true;
  }

 public:
  std::optional<svc::Error> partial_;

 private:
  int version_;
  std::shared_ptr<std::shared_mutex> lock_ = std::make_shared<std::shared_mutex>();
  bool ready_ = true;
  std::map<int64_t, SpecificationRow> raw_;  // rows being read, not yet published
  std::map<int64_t, SpecificationRow> specs_;
  std::map<int64_t, Document> docs_;
};

// Returns a loader in every case, and callers judge it by IsReady. Documents that failed to parse
// leave it ready with an error beside it, while a failed read or a failed marking makes it not
// ready.
Loaded build(int version, const std::string& path, bool markApplied) {
  auto reader = std::make_shared<SQLLite>(version);
  std::vector<svc::Error> errors;
  auto loaded = reader->Load(path);
  if (!loaded) {
    errors.push_back(loaded.error());
    reader->set_ready(false);
  } else {
    reader->set_ready(*loaded);
    if (reader->partial_) errors.push_back(*reader->partial_);
    if (markApplied && version != 1) {
      if (auto st = reader->AfterLoad(path); !st) {
        reader->set_ready(false);
        errors.push_back(st.error());
      }
    }
  }
  Loaded out{reader, std::nullopt};
  if (!errors.empty()) out.error = errors.size() == 1 ? errors[0] : svc::Error::join(errors);
  return out;
}

}  // namespace

std::string ResolvePath(const std::string& path, int version) {
  if (!path.empty()) return path;
  std::string out(kDefaultPathFormat);
  // Replaces the two characters "%d" with the version number, so version 2 puts "2" there. A path
  // that was given is used unchanged for every version.
  out.replace(out.find("%d"), 2, std::to_string(version));
  return out;
}

Loaded NewOpenAPIDBV1(const std::string& path) { return build(1, path, false); }
Loaded NewOpenAPIDBV2(const std::string& path, bool markApplied) { return build(2, path, markApplied); }
Loaded NewOpenAPIDBV3(const std::string& path, bool markApplied) { return build(3, path, markApplied); }

Loaded loadOpenAPIDBVersion(const std::string& path, int64_t version, bool markApplied) {
  switch (version) {
    case 1: return NewOpenAPIDBV1(path);
    case 2: return NewOpenAPIDBV2(path, markApplied);
    case 3: return NewOpenAPIDBV3(path, markApplied);
    default: break;
  }
  // For any other version number the newest layout is tried first and the first ready loader wins.
  // A table without a status column fails the V3 and V2 selects and so ends at V1, whose loader is
  // returned even when it is not ready.
  if (Loaded v3 = NewOpenAPIDBV3(path, markApplied); v3.loader->IsReady()) return v3;
  if (Loaded v2 = NewOpenAPIDBV2(path, markApplied); v2.loader->IsReady()) return v2;
  return NewOpenAPIDBV1(path);
}

std::map<int64_t, std::string> getSchemaVersions(const DBOpenAPILoader& loader) {
  std::map<int64_t, std::string> out;
  for (int64_t id : loader.SchemaIDs()) out[id] = loader.SpecificationVersion(id);
  return out;
}

}  // namespace jorvane::dravik::storage
