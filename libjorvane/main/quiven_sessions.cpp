// Sessions and rate-limit identifiers.
//
// A session rule of the custom ruleset names 1 to 16 request points, each
// one numbered part of the rule's identifier.  The entry check records the
// entries it meets at those points as session chunks; the flow keeps, per
// rule id, which parts it has seen:
//
//   flow->sessions: rule id -> quiven_session_rec
//                     parts   number of parts (fixed by the first chunk)
//                     present bit i: part i recorded
//                     entries entry of part i at index i (not owned)
//
// A record is complete when `present` == 2^parts - 1; the identifier is
// the SHA-256 of the parts' data chunks, part 0 first, each entry's chunks
// in chain order, with nothing between them.  That concatenation is what
// the cloud reads as the session digest, so it stays as it is, although
// the parts ("ab", "c") and ("a", "bc") give the same identifier.
//
// Rate-limit points: the entry check collects their entries in the flow's
// flagged entries; the web server walks them and reads each one's options.

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstring>

#include "main/quiven_flow_int.h"

namespace {

constexpr uint32_t kMaxParts = 16;
constexpr int kSha256NotSha224 = 0;

// The RATE_LIMIT_SID_POINT record of the ruleset heap (first layout).
bool complete(const quiven_session_rec *rec)
{
    return rec->present == static_cast<uint16_t>((1u << rec->parts) - 1u);
}

struct sha256_ctx {
    mbedtls_sha256_context c;
    sha256_ctx() { mbedtls_sha256_init(&c); }
    ~sha256_ctx() { mbedtls_sha256_free(&c); }
    sha256_ctx(const sha256_ctx &) = delete;
    sha256_ctx &operator=(const sha256_ctx &) = delete;
};

int digest_parts(const quiven_session_rec *rec, uint8_t out[32])
{
    sha256_ctx sha;
    if (mbedtls_sha256_starts_ret(&sha.c, kSha256NotSha224) != 0)
        return QUIVEN_RC_FAIL;
    for (uint32_t i = 0; i < rec->parts; i++) {
        const auto *e = static_cast<const quiven_entry *>(quiven_vector_get(&rec->entries, i));
        if (e == nullptr)
            continue;
        for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
            if (c->len != 0 &&
                mbedtls_sha256_update_ret(&sha.c, reinterpret_cast<const unsigned char *>(c->data),
                                          c->len) != 0)
                return QUIVEN_RC_FAIL;
    }
    return mbedtls_sha256_finish_ret(&sha.c, out) == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

void rec_free(quiven_mem_handle *mem, quiven_session_rec *rec)
{
    quiven_vector_deinit(mem, &rec->entries);
    quiven_mem_free(mem, rec);
}

}  // namespace

int quiven_sessions_insert_chunk(const quiven_env *env, quiven_arraymap *sessions,
                                 uint32_t rule_id, uint32_t part, uint32_t parts,
                                 quiven_entry *entry)
{
    if (parts > kMaxParts) {
        JLOG(env->log, JLOG_ERR, "main.sessions",
             "Session identifier has too many parts. The limit is 16");
        return QUIVEN_RC_FAIL;
    }
    auto *rec = static_cast<quiven_session_rec *>(quiven_arraymap_get(sessions, rule_id));
    if (rec == nullptr) {
        quiven_owned<quiven_session_rec, quiven_mem_handle, rec_free> fresh(
            env->mem, static_cast<quiven_session_rec *>(
                          quiven_mem_calloc(env, 1, sizeof(quiven_session_rec))));
        if (!fresh)
            return QUIVEN_RC_FAIL;
        // A zero capacity would mean the vector's default; a rule always
        // has at least one part.
        if (quiven_vector_init(env, &fresh->entries, parts != 0 ? parts : 1) != 0)
            return QUIVEN_RC_FAIL;
        fresh->parts = static_cast<uint16_t>(parts);
        if (quiven_arraymap_put(env, sessions, rule_id, fresh.get()) != 0)
            return QUIVEN_RC_FAIL;
        rec = fresh.release();
    }
    if (parts > rec->parts) {
        JLOG(env->log, JLOG_ERR, "main.sessions",
             "Session chunks number mismatch in the custom ruleset");
        return QUIVEN_RC_FAIL;
    }
    if (quiven_vector_set(env, &rec->entries, part, entry) != 0)
        return QUIVEN_RC_FAIL;
    rec->present = static_cast<uint16_t>(rec->present | ((1u << (part % 32)) & 0xffffu));
    return QUIVEN_RC_OK;
}

int quiven_sessions_get_session(jlog *log, const quiven_arraymap *sessions,
                                quiven_session_id *out)
{
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init_sorted(&it, sessions);
    while (quiven_arraymap_iter_has_next(&it)) {
        uint32_t rule_id;
        void **slot;
        quiven_arraymap_iter_next_kv(&it, &rule_id, &slot);
        const auto *rec = static_cast<const quiven_session_rec *>(*slot);
        if (rec == nullptr || !complete(rec))
            continue;
        JLOG(log, JLOG_DBG, "main.sessions", "Full session identifier for RULE_ID %d",
             static_cast<int>(rule_id));
        out->rule_id = rule_id;
        return digest_parts(rec, out->digest);
    }
    return QUIVEN_RC_FAIL;
}

void quiven_sessions_free(quiven_mem_handle *mem, quiven_arraymap *sessions)
{
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, sessions);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *rec = static_cast<quiven_session_rec *>(quiven_arraymap_iter_next(&it));
        if (rec != nullptr)
            rec_free(mem, rec);
    }
    quiven_arraymap_deinit(mem, sessions);
}

QUIVEN_EXPORT int quiven_flow_get_session(quiven_flow *flow, quiven_session_id *out)
{
    if (quiven_sessions_get_session(flow->env.log, &flow->sessions, &flow->session) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    flow->session_present = 1;
    *out = flow->session;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT int quiven_rate_limit_entry_options(quiven_flow *flow, const quiven_entry *entry,
                                                  quiven_rate_limit_options *out)
{
    return quiven_flow_rules(flow).node_rate_limit(quiven_flow_selected_rules(flow), quiven_entry_rule_node(entry), out)
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

QUIVEN_EXPORT quiven_entry *quiven_rate_limit_sids_first(quiven_flow *flow)
{
    quiven_vector_iter_init(&flow->flagged_iter, &flow->flagged);
    return quiven_rate_limit_sids_next(flow);
}

QUIVEN_EXPORT quiven_entry *quiven_rate_limit_sids_next(quiven_flow *flow)
{
    if (flow->flagged_iter.vec == nullptr || !quiven_vector_iter_has_next(&flow->flagged_iter))
        return nullptr;
    return static_cast<quiven_entry *>(quiven_vector_iter_next(&flow->flagged_iter));
}
