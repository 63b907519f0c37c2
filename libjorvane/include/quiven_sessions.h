/*
 * quiven_sessions.h: the session identifier of a request and the entries
 * that carry rate-limit identifiers.
 *
 * The custom ruleset names request points whose values together identify
 * a client session: each point is one numbered part of a session rule.
 * Once every part of a rule has been seen, the session identifier is the
 * SHA-256 digest of the parts' bytes, part 0 first, with nothing between
 * them (so the parts ("ab", "c") and ("a", "bc") give the same digest;
 * the cloud reads this digest as it is).  Where several rules are
 * complete, the lowest rule id wins.
 *
 * The ruleset can also mark points as rate-limit identifiers with options
 * for the web server's rate limiting; the entries met at such points are
 * walked with quiven_rate_limit_sids_first / _next.
 *
 * Threads: as the flow, one at a time.
 */
#ifndef QUIVEN_SESSIONS_H
#define QUIVEN_SESSIONS_H

#include <stddef.h>
#include <stdint.h>

#include "quiven.h"
#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_flow quiven_flow;
typedef struct quiven_entry quiven_entry;

/* The session identifier of a request. */
typedef struct quiven_session_id {
    uint32_t rule_id;
    uint8_t digest[32]; /* SHA-256 */
} quiven_session_id;

/* The rate-limit options of a point, as the custom ruleset gives them; the
 * web server interprets them.  suffix points at suffix_len bytes of the
 * ruleset's key suffix (in the shared rule heap, not NUL-terminated for the
 * reader's purposes) or is NULL when the point has none. */
typedef struct quiven_rate_limit_options {
    int32_t rate;
    int32_t burst;
    int32_t delay;
    uint16_t rsp_status;
    const char *suffix;
    uint64_t suffix_len;
} quiven_rate_limit_options;

/* Computes the session identifier into out (and remembers it for the
 * serialized request).  OK; FAIL when no session rule is complete or the
 * digest fails (out is then untouched). */
QUIVEN_EXPORT int quiven_flow_get_session(quiven_flow *flow, quiven_session_id *out);

/* The rate-limit options of an entry's ruleset point into out.  OK; FAIL
 * when the entry's point has none (out untouched). */
QUIVEN_EXPORT int quiven_rate_limit_entry_options(quiven_flow *flow, const quiven_entry *entry,
                                                  quiven_rate_limit_options *out);
/* Restarts the walk over the entries at rate-limit points and gives the
 * first; NULL when there is none. */
QUIVEN_EXPORT quiven_entry *quiven_rate_limit_sids_first(quiven_flow *flow);
/* The next entry of the walk; NULL after the last (until restarted). */
QUIVEN_EXPORT quiven_entry *quiven_rate_limit_sids_next(quiven_flow *flow);

/* Copies an entry's bytes (a rate-limit selection's value, say) into buf,
 * at most cap of them; the number copied. */
QUIVEN_EXPORT size_t quiven_entry_extract_data(const quiven_entry *entry, char *buf, size_t cap);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_SESSIONS_H */
