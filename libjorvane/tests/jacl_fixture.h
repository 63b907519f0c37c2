// Fixtures of the access-list tests and benchmark: an IP-list database
// with the synchronisation job's schema, written through the sqlite3
// library, and IP feeds written by jacl_write_feed.pl.
#ifndef JACL_FIXTURE_H
#define JACL_FIXTURE_H

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jacl_fixture {

// The job's schema, as it runs it at every open.
inline const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ip_v4_rules (
  ip_from INTEGER NOT NULL, ip_to INTEGER NOT NULL,
  is_subnet INTEGER NOT NULL DEFAULT 0, pool_id INTEGER NOT NULL,
  list INTEGER NOT NULL, expired_at INTEGER NOT NULL, client_uuid TEXT NOT NULL,
  event_type TEXT NOT NULL, tag TEXT, CHECK (ip_from <= ip_to));
CREATE TABLE IF NOT EXISTS ip_v6_rules (
  ip_from BLOB NOT NULL, ip_to BLOB NOT NULL,
  is_subnet INTEGER NOT NULL DEFAULT 0, pool_id INTEGER NOT NULL,
  list INTEGER NOT NULL, expired_at INTEGER NOT NULL, client_uuid TEXT NOT NULL,
  event_type TEXT NOT NULL, tag TEXT, CHECK (ip_from <= ip_to));
CREATE TABLE IF NOT EXISTS source_rules (
  source TEXT NOT NULL, source_type_id INTEGER NOT NULL, pool_id INTEGER NOT NULL,
  list INTEGER NOT NULL, expired_at INTEGER NOT NULL, client_uuid TEXT NOT NULL,
  event_type TEXT NOT NULL, tag TEXT);
CREATE TABLE IF NOT EXISTS session_rules (
  session_id TEXT NOT NULL, pool_id INTEGER NOT NULL, list INTEGER NOT NULL,
  expired_at INTEGER NOT NULL, client_uuid TEXT NOT NULL, event_type TEXT NOT NULL,
  tag TEXT);
CREATE TABLE IF NOT EXISTS exports_history (
  continuation INTEGER NOT NULL, exported_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS v6_list_single_ip_index ON ip_v6_rules
  (list, pool_id, is_subnet, ip_from) WHERE is_subnet = 0;
CREATE INDEX IF NOT EXISTS v6_list_subnet_ip_index ON ip_v6_rules
  (list, pool_id, is_subnet, ip_from) WHERE is_subnet = 1;
CREATE INDEX IF NOT EXISTS v6_list_single_ip_client_uuid_index ON ip_v6_rules
  (client_uuid, list, pool_id, is_subnet, ip_from) WHERE is_subnet = 0;
CREATE INDEX IF NOT EXISTS v6_list_subnet_ip_client_uuid_index ON ip_v6_rules
  (client_uuid, list, pool_id, is_subnet, ip_from) WHERE is_subnet = 1;
CREATE INDEX IF NOT EXISTS v6_expired_at_index ON ip_v6_rules (expired_at);
CREATE TRIGGER IF NOT EXISTS ip_v6_rules_auto_subnet_insert AFTER INSERT ON ip_v6_rules
  BEGIN UPDATE ip_v6_rules SET is_subnet = (NEW.ip_from != NEW.ip_to)
  WHERE ROWID = NEW.ROWID; END;
CREATE TRIGGER IF NOT EXISTS ip_v6_rules_auto_subnet_update
  AFTER UPDATE OF ip_from, ip_to ON ip_v6_rules
  BEGIN UPDATE ip_v6_rules SET is_subnet = (NEW.ip_from != NEW.ip_to)
  WHERE ROWID = NEW.ROWID; END;
CREATE INDEX IF NOT EXISTS v4_list_single_ip_index ON ip_v4_rules
  (list, pool_id, is_subnet, ip_from) WHERE is_subnet = 0;
CREATE INDEX IF NOT EXISTS v4_list_subnet_ip_index ON ip_v4_rules
  (list, pool_id, is_subnet, ip_from) WHERE is_subnet = 1;
CREATE INDEX IF NOT EXISTS v4_list_single_ip_client_uuid_index ON ip_v4_rules
  (client_uuid, list, pool_id, is_subnet, ip_from) WHERE is_subnet = 0;
CREATE INDEX IF NOT EXISTS v4_list_subnet_ip_client_uuid_index ON ip_v4_rules
  (client_uuid, list, pool_id, is_subnet, ip_from) WHERE is_subnet = 1;
CREATE INDEX IF NOT EXISTS v4_expired_at_index ON ip_v4_rules (expired_at);
CREATE TRIGGER IF NOT EXISTS ip_v4_rules_auto_subnet_insert AFTER INSERT ON ip_v4_rules
  BEGIN UPDATE ip_v4_rules SET is_subnet = (NEW.ip_from != NEW.ip_to)
  WHERE ROWID = NEW.ROWID; END;
CREATE TRIGGER IF NOT EXISTS ip_v4_rules_auto_subnet_update
  AFTER UPDATE OF ip_from, ip_to ON ip_v4_rules
  BEGIN UPDATE ip_v4_rules SET is_subnet = (NEW.ip_from != NEW.ip_to)
  WHERE ROWID = NEW.ROWID; END;
CREATE INDEX IF NOT EXISTS source_list_index ON source_rules
  (source, source_type_id, list, pool_id);
CREATE INDEX IF NOT EXISTS source_list_client_uuid_index ON source_rules
  (client_uuid, source, source_type_id, list, pool_id);
CREATE INDEX IF NOT EXISTS source_expired_at_index ON source_rules (expired_at);
CREATE INDEX IF NOT EXISTS session_rules_index ON session_rules (session_id, list, pool_id);
CREATE INDEX IF NOT EXISTS session_rules_client_uuid_index ON session_rules
  (client_uuid, session_id, list, pool_id);
CREATE INDEX IF NOT EXISTS session_expired_at_index ON session_rules (expired_at);
CREATE INDEX IF NOT EXISTS exports_history_index ON exports_history
  (continuation, exported_at);
)sql";

// A bound value of a fixture row: an integer, a text, a blob or NULL.
struct Value {
    // A default-constructed Value is an SQL NULL, which is what an omitted tag argument becomes.
    enum Kind { Null, Int, Text, Blob } kind = Null;
    int64_t i = 0;
    // Holds the bytes of both Text and Blob; the length is kept with them, so zero bytes inside a
    // blob survive.
    std::string s;

    Value() = default;
    // The constructors are implicit so that argument lists can mix numbers and strings. The int
    // overload is needed beside the int64_t one: a literal 0 would otherwise be ambiguous with the
    // null pointer of const char *.
    Value(int v) : kind(Int), i(v) {}
    Value(int64_t v) : kind(Int), i(v) {}
    // A null pointer becomes SQL NULL; building a std::string from it would be undefined.
    Value(const char *v) : kind(v ? Text : Null), s(v ? v : "") {}
    Value(std::string v) : kind(Text), s(std::move(v)) {}
    // Blobs need a named function because a char pointer given to a constructor is taken as
    // zero-terminated text. The n bytes are copied, so the caller's buffer may go away afterwards.
    static Value blob(const void *p, size_t n)
    {
        Value v;
        v.kind = Blob;
        v.s.assign(static_cast<const char *>(p), n);
        return v;
    }
};

// A read-write connection to the fixture database, in WAL mode as the
// job keeps it.  Every call aborts the test program on an SQLite error.
class Db {
public:
    // Creates the file when it is absent, but not its directory, which must exist already. Opening
    // an existing database keeps its rows, as every statement of the schema says IF NOT EXISTS.
    explicit Db(const std::string &path)
    {
        check(sqlite3_open_v2(path.c_str(), &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              "open");
        // WAL lets other connections read while this one writes, which tests need when they change
        // a database that a handle has open.
        exec("PRAGMA journal_mode=WAL");
        exec(kSchema);
    }
    // SQLite refuses to close a connection with live statements; run() finalizes its own before
    // returning.
    ~Db() { sqlite3_close(db_); }
    // A copy would close the same connection twice.
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    // Takes one or more statements separated by semicolons, without parameters. The SQL text
    // doubles as the label in the error message.
    void exec(const char *sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

    // Runs a single statement that returns no rows, with args bound by position: args[0] goes to
    // the first question mark. A placeholder beyond the end of args stays NULL.
    void run(const char *sql, const std::vector<Value> &args)
    {
        sqlite3_stmt *st = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), sql);
        for (size_t i = 0; i < args.size(); i++) {
            const Value &v = args[i];
            // SQLite numbers parameters from 1, the vector from 0.
            int idx = (int)i + 1;
            switch (v.kind) {
            case Value::Null: sqlite3_bind_null(st, idx); break;
            case Value::Int: sqlite3_bind_int64(st, idx, v.i); break;
            case Value::Text:
                // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. The explicit
                // length is passed for the same reason as for blobs: the content need not end at a
                // zero byte.
                sqlite3_bind_text(st, idx, v.s.data(), (int)v.s.size(), SQLITE_TRANSIENT);
                break;
            case Value::Blob:
                sqlite3_bind_blob(st, idx, v.s.data(), (int)v.s.size(), SQLITE_TRANSIENT);
                break;
            }
        }
        // One step completes an insert, including the triggers it fires. A failed constraint, such
        // as ip_from above ip_to, shows up here.
        int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        // Success is SQLITE_DONE, which check() would treat as an error, so it is sorted out
        // first. A statement that yields a row aborts too.
        if (rc != SQLITE_DONE)
            check(rc, sql);
    }

    // The job's insert statements.
    void v4(uint32_t from, uint32_t to, int64_t pool, int list, const char *uuid,
            const char *event, int64_t expires, Value tag = Value())
    {
        run("INSERT INTO ip_v4_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type,"
            " expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {(int64_t)from, (int64_t)to, pool, list, uuid, event, expires, tag});
    }
    // Bounds are 16 bytes with the most significant first. SQLite compares blobs bytewise from the
    // start, so only in that order does ip_from <= ip_to agree with the numeric order of the
    // addresses.
    void v6(const uint8_t from[16], const uint8_t to[16], int64_t pool, int list,
            const char *uuid, const char *event, int64_t expires, Value tag = Value())
    {
        run("INSERT INTO ip_v6_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type,"
            " expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {Value::blob(from, 16), Value::blob(to, 16), pool, list, uuid, event, expires,
             tag});
    }
    void source(int type, const char *value, int64_t pool, int list, const char *uuid,
                const char *event, int64_t expires, Value tag = Value())
    {
        // The type comes before the source here, unlike in the table definition; the values must
        // follow the column list of this statement.
        run("INSERT INTO source_rules(source_type_id, source, pool_id, list, client_uuid,"
            " event_type, expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {type, value, pool, list, uuid, event, expires, tag});
    }
    void session(const std::string &id, int64_t pool, int list, const char *uuid,
                 const char *event, int64_t expires, Value tag = Value())
    {
        // Seven columns, one fewer than for addresses: a session has a single key instead of two
        // bounds.
        run("INSERT INTO session_rules(session_id, pool_id, list, client_uuid, event_type,"
            " expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, pool, list, uuid, event, expires, tag});
    }

    // The connection stays owned by this object: callers must not close it, nor use it after the
    // object is gone.
    sqlite3 *raw() { return db_; }

private:
    // Aborts instead of reporting a test failure, so that nothing runs on a half-filled database
    // and programs without a test framework can use the class.
    void check(int rc, const char *what)
    {
        if (rc != SQLITE_OK) {
            // Without a connection there is no stored message, so the text comes from the code
            // alone.
            fprintf(stderr, "fixture database: %s: %s\n", what,
                    db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            abort();
        }
    }

    sqlite3 *db_ = nullptr;
};

// The unsigned value of a dotted IPv4 address.
inline uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Writes "<dir>/ipfeeds.mmdb" from the record lines of jacl_write_feed.pl.
inline bool write_feed(const std::string &script, const std::string &dir,
                       const std::string &records)
{
    std::string input = dir + "/feed-records.txt";
    FILE *f = fopen(input.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs(records.c_str(), f);
    // Closing flushes the records to disk; the script started below reads the file by its name.
    fclose(f);
    // The quotes keep a directory name with spaces in one argument.
    std::string cmd = "perl '" + script + "' '" + dir + "/ipfeeds.mmdb' < '" + input + "'";
    // Zero means that the shell ran and the script exited with success; any other result gives
    // false.
    return system(cmd.c_str()) == 0;
}

// The feed writer script, which sits beside this header: found through the
// source tree CTest names, else through this header's compiled-in path
// (which a compiler cache may have made relative to another directory).
inline std::string feed_script()
{
    // A variable that is set but empty counts as unset.
    if (const char* src = std::getenv("JV_SOURCE_DIR"); src && *src)
        return std::string(src) + "/libjorvane/tests/jacl_write_feed.pl";
    std::string here = __FILE__;
    size_t slash = here.rfind('/');
    // Replaces the last path component: "a/tests/jacl_fixture.h" gives
    // "a/tests/jacl_write_feed.pl". A bare file name has no slash and gives the current directory.
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) +
           "/jacl_write_feed.pl";
}

}  // namespace jacl_fixture

#endif  // JACL_FIXTURE_H
