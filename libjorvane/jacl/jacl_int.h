// Internals shared by the access-list sources: the statement set of a
// database connection and the helpers of the lookups.
#ifndef JACL_INT_H
#define JACL_INT_H

#include <cstddef>
#include <cstdint>

#include "jacl.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jacl_impl {

inline uint64_t own_err(int32_t code) { return JACL_ERR(JACL_DOMAIN_OWN, code); }
inline uint64_t errno_err(int e) { return JACL_ERR(JACL_DOMAIN_ERRNO, e); }

// Size of the buffers the two file names are built in.
constexpr size_t kNameSize = 4096;

// Seconds of the coarse real-time clock; JACL_E_CLOCK when it fails.
uint64_t now_seconds(int64_t *now);

// Prepares the eight statements of a handle on db into stmts (slots of
// enum jacl_stmt_slot).  On failure the statements prepared so far are
// finalised and every slot is NULL; the SQLite code is returned.
int prepare_statements(sqlite3 *db, sqlite3_stmt **stmts);

// The address query with the IPv4 or IPv6 statement of addr's family;
// client_uuid is bound when stmt is of the with-uuid group.  Changes out
// only when a rule matched.
uint64_t query_address(sqlite3_stmt *stmt, const jacl_addr *addr, const char *client_uuid,
                       int64_t pool_id, jacl_list_result *out);

// The event-type number of a text column (-1 for NULL and unknown names)
// and a tag column cut to JACL_TAG_MAX bytes into tag, NUL-terminated.
int32_t event_type_of_column(sqlite3_stmt *st, int col);
void tag_of_column(sqlite3_stmt *st, int col, uint8_t *len, char *tag);

// The in-memory address index of a handle (jacl_index.cpp).  index_refresh
// builds it, or builds it again when another connection committed since;
// false when it cannot serve (database closed, copy failed).  index_query
// answers the address query through it: false when it cannot serve this
// address's family, and the SQL query must; otherwise out is set as the
// query sets it and *err holds the result.  index_free releases it (before
// the database is closed); index_bytes is its memory.
bool index_refresh(jacl_handle *h);
bool index_query(jacl_handle *h, const jacl_addr *addr, const char *client_uuid, int64_t pool_id,
                 jacl_list_result *out, uint64_t *err);
void index_free(jacl_handle *h);
size_t index_bytes(const jacl_handle *h);

}  // namespace jacl_impl

#endif  // JACL_INT_H
