// The IP-list database (see iplist_db.h).
#include "iplist_db.h"

#include <charconv>
#include <cstring>

namespace jorvane::jcli::iplist {

namespace {

using sync::Blob;
using sync::SqlValue;

// Stores the cloud's IP-list events in a SQLite file and remembers how far the event stream has
// been read. `open` applies the schema and prepares the statements that the other methods reuse.
// `sync` fetches one page, turns its events into rows through `event_to_row`, and hands them to
// `save_rows`, which writes rows and new continuation in one transaction. `current_continuation`
// reads that position back for a later start, and `clear_expired` drops rows whose time has
// passed.
constexpr int kTables = 4;
// Indexed by the numeric value of `row.table`, so the order here, in `kDelete` and in `Table` must
// agree. Placeholders follow the order in which `save_row` builds its arguments: keys, pool, list,
// client, then event type, expiry and tag. `is_subnet` is left out because a trigger sets it.
constexpr const char* kInsert[kTables] = {
    "INSERT INTO ip_v4_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type, expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO ip_v6_rules(ip_from, ip_to, pool_id, list, client_uuid, event_type, expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO source_rules(source_type_id, source, pool_id, list, client_uuid, event_type, expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO session_rules(session_id, pool_id, list, client_uuid, event_type, expired_at, tag) VALUES (?, ?, ?, ?, ?, ?, ?)",
};
// Matches on keys, pool, list and client only; event type, expiry and tag play no part. The tables
// have no unique constraint, so one delete removes all the duplicates of a rule.
constexpr const char* kDelete[kTables] = {
    "DELETE FROM ip_v4_rules WHERE ip_from = ? AND ip_to = ? AND pool_id = ? AND list = ? AND client_uuid = ?",
    "DELETE FROM ip_v6_rules WHERE ip_from = ? AND ip_to = ? AND pool_id = ? AND list = ? AND client_uuid = ?",
    "DELETE FROM source_rules WHERE source_type_id = ? AND source = ? AND pool_id = ? AND list = ? AND client_uuid = ?",
    "DELETE FROM session_rules WHERE session_id = ? AND pool_id = ? AND list = ? AND client_uuid = ?",
};
constexpr const char* kSaveContinuation = "INSERT INTO exports_history VALUES (?, strftime('%s','now'))";
// Picks the row inserted last, not the largest continuation. A position older than 86400 seconds,
// one day, gives no row, which `current_continuation` reports as 0.
constexpr const char* kCurrentContinuation =
    "SELECT continuation FROM exports_history\n"
    "WHERE exported_at > (strftime('%s','now') - 86400)\n"
    "ORDER BY rowid DESC LIMIT 1";
// The comparison is strict: at time 1000 a rule that expires at 999 goes and one that expires at
// 1000 stays. `strftime` returns text, but SQLite compares it as a number because the column has
// integer affinity. History rows go after the same day that `kCurrentContinuation` looks back.
constexpr const char* kClearExpired =
    "DELETE FROM ip_v4_rules WHERE expired_at < strftime('%s','now');"
    "DELETE FROM ip_v6_rules WHERE expired_at < strftime('%s','now');"
    "DELETE FROM source_rules WHERE expired_at < strftime('%s','now');"
    "DELETE FROM session_rules WHERE expired_at < strftime('%s','now');"
    "DELETE FROM exports_history WHERE exported_at < (strftime('%s','now') - 86400);";

// Event types whose tag is the author trigger id; those in the next list take the abuse event id.
// Names must match exactly, and a type in neither list, other than "manual", leaves the tag unset.
const std::vector<std::string> kAuthorTriggerTypes = {"bola", "enum", "brute", "dirbust", "vectors", "rate_limit",
                                                      "query_anomaly", "session_anomaly", "ai_prompt_injection",
                                                      "ai_prompt_retrieval"};
const std::vector<std::string> kAbuseEventTypes = {"scraping", "api_abuse", "account_takeover", "security_crawlers",
                                                   "resource_consumption"};

bool among(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// A value that holds neither number nor text becomes the literal "<nil>", so the stored tag is
// then that text and not NULL.
std::string info_text(const svc::japi::IntOrText& v) {
  if (const int64_t* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const std::string* t = std::get_if<std::string>(&v)) return *t;
  return "<nil>";
}

// These numbers are stored in the `list` column and used to match deletes, so changing one would
// orphan the rows already in the file. Names are case-sensitive.
Result<int64_t> list_number(const std::string& name) {
  if (name == "white") return int64_t{0};
  if (name == "black") return int64_t{1};
  if (name == "grey" || name == "gray") return int64_t{2};
  return Error("event: invalid list: " + name);
}

int64_t be32(const std::string& b) {
  return (int64_t{static_cast<unsigned char>(b[0])} << 24) | (int64_t{static_cast<unsigned char>(b[1])} << 16) |
         (int64_t{static_cast<unsigned char>(b[2])} << 8) | int64_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

// Run on each open, so every statement has to tolerate objects that exist; for the same reason an
// edited definition doesn't reach a table already in a file. IPv6 bounds are blobs, which SQLite
// compares byte by byte, so the CHECK and the indexes rely on both ends being 16 bytes in network
// order. The triggers derive `is_subnet` from the bounds (0 for a single address), and the partial
// indexes split the rows on it.
const char* const kIpListSchema = R"sql(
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

// Converts without touching the database, so a bad event can be refused before a transaction
// starts. The status is copied unchecked; `save_row` judges it.
Result<EventRow> event_to_row(const svc::japi::IPListEvent& e) {
  EventRow row;
  Result<int64_t> list = list_number(e.list);
  if (!list.ok()) return list.error();
  if (e.rule_type == "ip_range") {
    Result<IpRangeBytes> r = parse_ip_range_bytes(e.value);
    if (!r.ok()) return Error::wrap("event: invalid ip range value: %w", r.error());
    size_t colons = 0;
    for (char c : e.value) colons += c == ':';
    if (colons > 1) {
      if (r->first.size() != 16) return Error("event: ip range value is not an IPv6");
      row.table = Table::v6;
      row.key1 = Blob{r->first};
      row.key2 = Blob{r->last};
    } else {
      if (r->first.size() != 4) return Error("event: ip range value is not an IPv4");
      row.table = Table::v4;
      row.key1 = be32(r->first);
      row.key2 = be32(r->last);
    }
  } else if (e.rule_type == "country" || e.rule_type == "datacenter" || e.rule_type == "proxy_type") {
    row.table = Table::source;
    // Source kinds share one table and are told apart by this number: country 1, datacenter 2,
    // proxy_type 3.
    row.key1 = int64_t{e.rule_type == "country" ? 1 : e.rule_type == "datacenter" ? 2 : 3};
    row.key2 = e.value;
  } else if (e.rule_type == "session") {
    // A session has a single key; `key2` stays unset and `save_row` leaves it out.
    row.table = Table::session;
    row.key1 = e.value;
  } else {
    return Error("event: invalid rule_type: " + e.rule_type);
  }
  row.pool_id = e.pool_id;
  row.list = *list;
  row.client_uuid = e.client_uuid;
  row.event_type = e.type;
  row.expired_at = e.expired_at;
  row.status = e.status;
  // Manual rules are stored under the event type "blocked_source", with the rule's id as tag.
  if (e.type == "manual") {
    row.tag = std::to_string(e.rule_id);
    row.event_type = "blocked_source";
  } else if (among(kAuthorTriggerTypes, e.type)) {
    row.tag = info_text(e.additional_info.author_trigger_id);
  } else if (among(kAbuseEventTypes, e.type)) {
    row.tag = info_text(e.additional_info.abuse_event_id);
  }
  return row;
}

// Attributes are set twice, once for a file that is already there and again at the end, since
// opening may have created it. Both results are dropped, so a failure there doesn't stop the open.
Result<std::unique_ptr<IpListDb>> IpListDb::open(const IpListCfg& cfg) {
  const std::string file = cfg.get_file_name();
  (void)sync::fix_database_attributes(cfg.get_file_path(), file, cfg);
  Result<std::unique_ptr<sync::SqliteDb>> db = sync::SqliteDb::open(file, cfg.journal);
  if (!db.ok()) return db.error();
  std::unique_ptr<IpListDb> out(new IpListDb(cfg, std::move(*db)));
  // The schema must come before `prepare`, because SQLite refuses to prepare a statement on a
  // table that doesn't exist.
  if (Status st = out->db_->exec(kIpListSchema); !st.ok()) return st.error();
  if (Status st = out->prepare(); !st.ok()) return st.error();
  (void)sync::fix_database_attributes(cfg.get_file_path(), file, cfg);
  return out;
}

IpListDb::~IpListDb() = default;

// Compiles each statement once for the life of the object; the first failure ends it, and `open`
// then discards the half-filled object.
Status IpListDb::prepare() {
  for (int t = 0; t < kTables; ++t) {
    Result<std::unique_ptr<sync::Statement>> ins = db_->prepare(kInsert[t]);
    if (!ins.ok()) return ins.error();
    insert_[t] = std::move(*ins);
    Result<std::unique_ptr<sync::Statement>> del = db_->prepare(kDelete[t]);
    if (!del.ok()) return del.error();
    delete_[t] = std::move(*del);
  }
  Result<std::unique_ptr<sync::Statement>> h = db_->prepare(kSaveContinuation);
  if (!h.ok()) return h.error();
  history_ = std::move(*h);
  Result<std::unique_ptr<sync::Statement>> c = db_->prepare(kCurrentContinuation);
  if (!c.ok()) return c.error();
  current_ = std::move(*c);
  return Status::success();
}

// Builds the arguments in placeholder order, starting with the part that insert and delete share.
// An active IPv4 rule binds 2 + 3 + 3 = 8 values and its delete 5; a session, with one key, binds
// 7 and 4.
Status IpListDb::save_row(const EventRow& row) {
  const int t = static_cast<int>(row.table);
  std::vector<SqlValue> args{row.key1};
  if (row.table != Table::session) args.push_back(row.key2);
  args.insert(args.end(), {row.pool_id, row.list, row.client_uuid});
  sync::Statement* stmt = nullptr;
  if (row.status == "active") {
    stmt = insert_[t].get();
    args.insert(args.end(), {row.event_type, row.expired_at});
    // A missing tag is bound as NULL, keeping the argument count equal to the placeholders.
    args.push_back(row.tag ? SqlValue(*row.tag) : SqlValue(nullptr));
  } else if (row.status == "deleted") {
    stmt = delete_[t].get();
  } else {
    return Error("save event: unexpected event status: " + row.status);
  }
  // The number returned is not looked at, so deleting a rule that isn't stored counts as success.
  Result<int64_t> done = stmt->exec(args);
  if (!done.ok()) return Error::wrap("save event: exec: %w", done.error());
  return Status::success();
}

// Rows and continuation are committed together. If the position were saved first, a failure would
// lose events; if it were saved later, a page could be inserted twice.
Status IpListDb::save_rows(const std::vector<EventRow>& rows, int64_t continuation) {
  if (Status st = db_->begin(); !st.ok()) return Error::wrap("save events: transaction begin: %w", st.error());
  // Gathers every failure after `begin` into one exit, so the rollback below covers a failed row,
  // history insert or commit alike. SQLite can leave a transaction open when a commit fails, for
  // instance when the database is busy.
  auto body = [&]() -> Status {
    for (const EventRow& r : rows)
      if (Status st = save_row(r); !st.ok()) return Error::wrap("save events: %w", st.error());
    if (Result<int64_t> h = history_->exec({continuation}); !h.ok())
      return Error::wrap("save events: %w", Error::wrap("save continuation: exec: %w", h.error()));
    if (Status st = db_->commit(); !st.ok()) return Error::wrap("save events: transaction commit: %w", st.error());
    return Status::success();
  };
  Status st = body();
  if (!st.ok()) db_->rollback();
  return st;
}

// Handles one page per call. On failure no new continuation is returned, so the caller can ask
// again from the old one.
Result<SyncResult> IpListDb::sync(svc::japi::Api& api, int64_t continuation, const BadEventSink& on_bad_event) {
  auto fail = [](Error e) { return Error::wrap("iplist: sync: %w", std::move(e)); };
  svc::japi::IPListEventsArgs args;
  args.client_id = cfg_.client_id;
  args.continuation = std::to_string(continuation);
  args.exclude_expired = cfg_.exclude_expired;
  args.limit = cfg_.limit;
  args.no_wait = cfg_.no_wait;
  args.version = kIpListEventsVersion;
  Result<svc::japi::IPListEventsResponse> page = api.ip_list_events(args);
  if (!page.ok()) return fail(Error::wrap("get events: api error: %w", page.error()));
  SyncResult out;
  out.continuation = continuation;
  std::vector<EventRow> rows;
  rows.reserve(page->objects.size());
  for (const svc::japi::IPListEvent& e : page->objects) {
    Result<EventRow> row = event_to_row(e);
    if (row.ok()) {
      rows.push_back(std::move(*row));
      continue;
    }
    // A bad event is counted and reported but doesn't hold up the page: of three events with one
    // bad, two are stored, one is skipped and the continuation still moves past all three.
    ++out.skipped;
    if (on_bad_event) on_bad_event(e, row.error());
  }
  // An empty page returns before its continuation is read: the caller gets back the position it
  // passed in, and no history row is written.
  if (page->objects.empty()) return out;
  int64_t next = 0;
  const std::string& c = page->continuation;
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), next);
  // `from_chars` stops at the first character that doesn't fit, so "12x" is caught by the end
  // check and a number too large for 64 bits by `ec`. Nothing has been written at this point.
  if (c.empty() || ec != std::errc() || end != c.data() + c.size())
    return fail(Error("get events: invalid continuation: \"" + c + "\" is no decimal integer"));
  if (Status st = save_rows(rows, next); !st.ok()) return fail(st.error());
  // Filled in only after the commit, so the result never reports rows or a position that aren't in
  // the file.
  out.stored = rows.size();
  out.continuation = next;
  return out;
}

Result<int64_t> IpListDb::current_continuation() {
  Result<std::vector<std::vector<SqlValue>>> rows = current_->query({});
  if (!rows.ok()) return rows.error();
  // No recent history row, or a value that isn't an integer, means starting from 0.
  if (rows->empty() || !std::holds_alternative<int64_t>((*rows)[0][0])) return int64_t{0};
  return std::get<int64_t>((*rows)[0][0]);
}

Status IpListDb::clear_expired() { return db_->exec(kClearExpired); }

}  // namespace jorvane::jcli::iplist
