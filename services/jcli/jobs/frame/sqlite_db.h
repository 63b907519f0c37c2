// The SQLite files the jobs write (IP lists, specifications): one
// connection, every value bound, errors that carry SQLite's result code.
//
// An error of this file is marked `kSqliteMark` and carries the primary
// result code as its code, so `is_db_corrupted` finds SQLITE_IOERR (10),
// SQLITE_CORRUPT (11) and SQLITE_NOTADB (26) however deeply it is wrapped
// (coded job errors included).
// A locked file is waited for up to 5 s.
//
// Attributes: the directory and the file (with its -wal and -shm) get the
// owner, group and modes given; a failure there is the caller's to judge.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jcli_helpers.h"
#include "jcli_nodeconfig.h"

namespace jorvane::jcli::sync {

inline constexpr int kBusyTimeoutMs = 5000;

struct Blob {
  std::string bytes;
};
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string, Blob>;

class SqliteDb;

// A prepared statement, reset after each use.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();
  // Binds the values in order and runs to the end; the rows changed.
  Result<int64_t> exec(const std::vector<SqlValue>& args);
  // Binds and steps: each row's columns as values.
  Result<std::vector<std::vector<SqlValue>>> query(const std::vector<SqlValue>& args);

 private:
  friend class SqliteDb;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  Status bind(const std::vector<SqlValue>& args);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDb {
 public:
  // Opens (creating) `path` read-write with `journal` as its journal mode.
  static Result<std::unique_ptr<SqliteDb>> open(const std::string& path, const std::string& journal);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  Status exec(std::string_view sql);
  Result<std::unique_ptr<Statement>> prepare(std::string_view sql);
  Status begin() { return exec("BEGIN IMMEDIATE"); }
  Status commit() { return exec("COMMIT"); }
  void rollback() { (void)exec("ROLLBACK"); }
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  SqliteDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

extern const svc::ErrorMark kSqliteMark;
// "<what>: <sqlite message>" with the primary result code as the code.
Error sqlite_error(sqlite3* db, int rc, std::string_view what);
bool is_db_corrupted(const Status& st);

// The database file's directory with missing parents, then the owner,
// group and modes of the directory and of the file with its -wal and -shm
// (those that exist); the first failure.
Status fix_database_attributes(const std::string& dir, const std::string& file, const DatabaseFileCfg& cfg);
// Removes the file with its -wal and -shm.
void remove_database(const std::string& file);

}  // namespace jorvane::jcli::sync
