// The IP-list database (6/jorvane_acl.db): the node's white, black and grey
// lists of address ranges, sources and sessions, as the cloud's IP-list
// events make them, read by the access-list facility of the library from
// other processes while this writer works (WAL journal).
//
// Layout: the tables, indexes and triggers of `kIpListSchema`, run at
// every open (a file that has them is unchanged).  Range bounds are stored
// as the reader expects: IPv4 as the unsigned 32-bit number of the four
// bytes read big-endian, IPv6 (IPv4-mapped blocks included) as 16 bytes in
// network order.  Lists: white 0, black 1, grey and gray 2.
//
// A page of events is stored in one transaction together with its row of
// exports_history.  An event that cannot be converted (unknown list or rule
// type, a range that does not parse or has the wrong family) is left out
// and handed to the caller's `on_bad_event`; the rest of the page is stored
// with the page's continuation, so one malformed event never stops the
// export.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jcli_nodeconfig.h"
#include "jobs/frame/sqlite_db.h"
#include "svc_japi.h"

namespace jorvane::jcli::iplist {

extern const char* const kIpListSchema;
inline constexpr int64_t kIpListEventsVersion = 3;
inline constexpr int64_t kHistoryWindowSeconds = 86400;

enum class Table { v4, v6, source, session };

// One event as a row.
struct EventRow {
  Table table = Table::v4;
  sync::SqlValue key1;  // ip_from, source_type_id or session_id
  sync::SqlValue key2;  // ip_to or source; unused for sessions
  int64_t pool_id = 0;
  int64_t list = 0;
  std::string client_uuid;
  std::string event_type;
  int64_t expired_at = 0;
  std::optional<std::string> tag;
  std::string status;
};

// The row of an event, or "event: ..." (invalid list, rule_type, ip range).
Result<EventRow> event_to_row(const svc::japi::IPListEvent& event);

struct SyncResult {
  size_t stored = 0;
  size_t skipped = 0;
  int64_t continuation = 0;
};

using BadEventSink = std::function<void(const svc::japi::IPListEvent& event, const Error& why)>;

class IpListDb {
 public:
  // Directory and file with their attributes, the schema, the statements.
  static Result<std::unique_ptr<IpListDb>> open(const IpListCfg& cfg);
  ~IpListDb();

  // Reads the page after `continuation` and stores it (see the top).
  Result<SyncResult> sync(svc::japi::Api& api, int64_t continuation, const BadEventSink& on_bad_event);
  // Stores converted rows and the continuation in one transaction.
  Status save_rows(const std::vector<EventRow>& rows, int64_t continuation);
  // The continuation of the newest page stored less than a day ago, else 0.
  Result<int64_t> current_continuation();
  Status clear_expired();
  const std::string& path() const { return db_->path(); }

 private:
  IpListDb(const IpListCfg& cfg, std::unique_ptr<sync::SqliteDb> db) : cfg_(cfg), db_(std::move(db)) {}
  Status prepare();
  Status save_row(const EventRow& row);

  IpListCfg cfg_;
  std::unique_ptr<sync::SqliteDb> db_;
  std::unique_ptr<sync::Statement> insert_[4], delete_[4], history_, current_;
};

}  // namespace jorvane::jcli::iplist
