// The jobs' SQLite files (see sqlite_db.h).
#include "sqlite_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "svc_files.h"

namespace jorvane::jcli::sync {

// Wraps one SQLite connection and its prepared statements, and turns failing result codes into
// marked errors. SqliteDb::open makes the connection, prepare hands out Statements that hold a raw
// pointer to it, and both ways of running a Statement go through bind first. The mark is how
// is_db_corrupted tells SQLite's codes from other numbers. The last two functions work on the file
// system alone and treat the database, its -wal and its -shm as one set.
const svc::ErrorMark kSqliteMark{"sqlite"};

Error sqlite_error(sqlite3* db, int rc, std::string_view what) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code: the extended read error 266 becomes 10, SQLITE_IOERR.
  Error e(std::string(what) + ": " + msg, rc & 0xff);
  e.set_mark(kSqliteMark);
  return e;
}

bool is_db_corrupted(const Status& st) {
  if (st.ok()) return false;
  const Error* e = st.error().find(kSqliteMark);
  if (e == nullptr) return false;
  int code = e->code();
  return code == SQLITE_IOERR || code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind(const std::vector<SqlValue>& args) {
  // SQLite refuses to bind to a statement that is in the middle of a run, hence the reset. A reset
  // keeps the old values, so they are cleared too, and a parameter without an argument is then
  // NULL instead of the last call's value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite counts parameters from 1.
    int at = static_cast<int>(i) + 1, rc = SQLITE_OK;
    const SqlValue& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt_, at);
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, at, *n);
    } else if (const std::string* t = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the arguments need not outlive the
      // call.
      rc = sqlite3_bind_text(stmt_, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      const std::string& b = std::get<Blob>(v).bytes;
      rc = sqlite3_bind_blob(stmt_, at, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return sqlite_error(db_, rc, "bind");
  }
  return Status::success();
}

Result<int64_t> Statement::exec(const std::vector<SqlValue>& args) {
  if (Status st = bind(args); !st.ok()) return st.error();
  int rc;
  // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  sqlite3_reset(stmt_);
  if (rc != SQLITE_DONE) return sqlite_error(db_, rc, "step");
  // The count is that of the latest INSERT, UPDATE or DELETE on the connection; other kinds of
  // statement leave it unchanged.
  return static_cast<int64_t>(sqlite3_changes(db_));
}

Result<std::vector<std::vector<SqlValue>>> Statement::query(const std::vector<SqlValue>& args) {
  if (Status st = bind(args); !st.ok()) return st.error();
  std::vector<std::vector<SqlValue>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    std::vector<SqlValue> row;
    for (int c = 0; c < sqlite3_column_count(stmt_); ++c) {
      switch (sqlite3_column_type(stmt_, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, c))); break;
        case SQLITE_NULL: row.emplace_back(nullptr); break;
        case SQLITE_BLOB:
          row.emplace_back(Blob{std::string(static_cast<const char*>(sqlite3_column_blob(stmt_, c)),
                                            static_cast<size_t>(sqlite3_column_bytes(stmt_, c)))});
          break;
        // Takes text and also REAL, for which SqlValue has no type of its own: SQLite converts 1.5
        // to "1.5".
        default:
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c)),
                                       static_cast<size_t>(sqlite3_column_bytes(stmt_, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_reset(stmt_);
  if (rc != SQLITE_DONE) return sqlite_error(db_, rc, "step");
  return rows;
}

Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const std::string& path, const std::string& journal) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that holds the message, so the error is built
    // before the handle is closed. Closing a null handle does nothing.
    Error e = sqlite_error(db, rc, "open " + path);
    sqlite3_close(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // From here the object owns the connection, and an early return closes it.
  std::unique_ptr<SqliteDb> out(new SqliteDb(db, path));
  // The journal mode is a word of the settings, never SQL from outside.
  std::string mode;
  for (char c : journal)
    if (std::isalpha(static_cast<unsigned char>(c))) mode += c;
  if (Status st = out->exec("PRAGMA journal_mode=" + (mode.empty() ? std::string("WAL") : mode)); !st.ok())
    return st.error();
  return out;
}

// The v2 close defers the real closing until the last Statement is finalized, so a Statement may
// be destroyed after its database object.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

Status SqliteDb::exec(std::string_view sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "exec");
  return Status::success();
}

Result<std::unique_ptr<Statement>> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // Only the first statement of the text is compiled, and the rest is ignored; exec runs a whole
  // sequence.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "prepare");
  return std::unique_ptr<Statement>(new Statement(db_, s));
}

Status fix_database_attributes(const std::string& dir, const std::string& file, const DatabaseFileCfg& cfg) {
  // mkdir -p, one element at a time.
  for (size_t at = 1; at <= dir.size(); ++at) {
    // For "/a/b" the cuts fall at 2 and 4, making "/a" and then "/a/b". Starting at 1 passes over
    // the leading slash. A directory that exists already is accepted.
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), cfg.path_mode.bits) != 0 && errno != EEXIST)
      return Error(svc::errno_text("mkdir", part, errno));
  }
  if (Status st = fix_file_attributes(dir, cfg.owner, cfg.group, cfg.path_mode.bits); !st.ok()) return st;
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
    // The side files come and go with the journal mode, so a missing one is no error.
    if (::access(f.c_str(), F_OK) != 0) continue;
    if (Status st = fix_file_attributes(f, cfg.owner, cfg.group, cfg.file_mode.bits); !st.ok()) return st;
  }
  return Status::success();
}

void remove_database(const std::string& file) {
  // A -wal left behind could be picked up by a new database of the same name. Failures are
  // ignored, so missing files do no harm.
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) ::unlink(f.c_str());
}

}  // namespace jorvane::jcli::sync
