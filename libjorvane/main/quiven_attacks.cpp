// Attack type names and the vulnerability-units set of a request.

#include "main/quiven_attacks.h"

namespace {

// Keeps the attack units of a request in one sorted array and tells which attack types are
// present. Adding and removing both go through quiven_vuln_find, which also gives the insertion
// place, so each change keeps the order that the bisection relies on. The mask functions compute
// their result from the counts and not from the stored mask. The names below are indexed by the
// numeric type, so their order must follow the enum: index 30 is "data_bomb".
constexpr const char *kAttackNames[QUIVEN_ATTACK_TYPES] = {
    "warn", "xss", "sqli", "rce", "xxe", "ptrav", "crlf", "redir",
    "nosqli", "infoleak", "brute", "dirbust", "marker", "ldapi", "scanner", "bot",
    "bola", "mass_assignment", "apileak", "ssrf", "blocked_source", "api_abuse",
    "vectors", "unused0", "credential_stuffing", "ssi", "mail_injection", "ssti",
    "invalid_xml", "overlimit_res", "data_bomb", "vpatch", "undefined_endpoint",
    "undefined_parameter", "missing_auth", "missing_parameter",
    "invalid_parameter_value", "invalid_request", "processing_overlimit",
    "gql_depth", "gql_value_size", "gql_aliases", "gql_doc_size",
    "gql_docs_per_batch", "gql_introspection", "gql_debug", "account_takeover",
    "security_crawlers", "scraping", "rate_limit", "enum", "file_upload_violation",
    "resource_consumption", "session_anomaly", "query_anomaly", "ai_attack",
};

// Key order: by type, then global 0 before global 1.
inline int compare_key(uint32_t type, bool global, const quiven_vuln_unit &u)
{
    if (type != u.type)
        return type < u.type ? -1 : 1;
    // The types are equal here. The resulting order is, for example, (2, false), (2, true), (3,
    // false).
    if (global != static_cast<bool>(u.global))
        return global ? 1 : -1;
    return 0;
}

}  // namespace

extern "C" QUIVEN_EXPORT const char *quiven_vuln_get_attack_type_name(uint32_t type)
{
    // A number past the table gives null, so callers must be ready for that.
    return type < QUIVEN_ATTACK_TYPES ? kAttackNames[type] : nullptr;
}

void quiven_vuln_init(quiven_mem_handle *, quiven_vuln *v)
{
    v->mask = 0;
    v->units = nullptr;
    v->capacity = 0;
    v->count = 0;
}

// Only the array goes back; the fields keep their values, so quiven_vuln_init must run before the
// set is used again.
void quiven_vuln_free(quiven_mem_handle *mem, quiven_vuln *v)
{
    quiven_mem_free(mem, v->units);
}

// Checks both ends before bisecting, so adding in ascending order costs
// two comparisons.
bool quiven_vuln_find(const quiven_vuln *v, uint32_t type, uint32_t *pos, bool global)
{
    *pos = 0;
    if (v->count == 0)
        return false;
    int c = compare_key(type, global, v->units[0]);
    // A key at or before the first unit belongs at 0, which *pos already holds.
    if (c <= 0)
        return c == 0;
    uint32_t last = v->count - 1;
    c = compare_key(type, global, v->units[last]);
    if (c >= 0) {
        *pos = c == 0 ? last : v->count;
        return c == 0;
    }
    // From here units[lo] is below the key and units[hi] above it, and each step keeps that. Once
    // they are neighbours the key is absent and belongs at lo + 1: with types 1, 4, 9, 12 and key
    // 5, lo goes 0, 1 and hi 3, 2, so the place is 2.
    uint32_t lo = 0, hi = last;
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        c = compare_key(type, global, v->units[mid]);
        if (c == 0) {
            *pos = mid;
            return true;
        }
        if (c > 0)
            lo = mid;
        else
            hi = mid;
    }
    *pos = lo + 1;
    return false;
}

int quiven_vuln_add_attack(const quiven_env *env, quiven_vuln *v, uint32_t type,
                           uint32_t amount, bool global)
{
    v->mask |= uint64_t{1} << (type % 64);
    uint32_t pos;
    // A unit emptied earlier is found too and counts up again, so no second unit with the same key
    // appears.
    if (quiven_vuln_find(v, type, &pos, global)) {
        v->units[pos].count += amount;
        return 0;
    }
    if (v->count == v->capacity) {
        uint32_t cap = v->capacity == 0 ? 1 : v->capacity * 2;
        // The result stays in a local until it is known to be non-null; storing it at once would
        // lose the old array on failure.
        auto *units = static_cast<quiven_vuln_unit *>(
            quiven_mem_realloc(env, v->units, sizeof(quiven_vuln_unit) * cap));
        if (units == nullptr) {
            JLOG(env->log, JLOG_ERR, "main.attacks", "Cannot extend units array to[%u]", cap);
            return -1;
        }
        v->units = units;
        v->capacity = cap;
    }
    // Units from pos on move up by one, the last first, so that none is overwritten before it is
    // copied.
    for (uint32_t i = v->count; i > pos; i--)
        v->units[i] = v->units[i - 1];
    v->count++;
    quiven_vuln_unit &u = v->units[pos];
    u.type = type & 0x3F;
    u.global = global;
    u.spare = 0;
    u.count = amount;
    return 0;
}

// Returns 1 while the unit still has a count, 0 when it was emptied and -1 when there was nothing
// to remove. From a count of 5, removing 3 leaves 2 and returns 1; removing 9 empties it and
// returns 0.
int quiven_vuln_remove_attack(quiven_vuln *v, uint32_t type, uint32_t amount, bool global)
{
    uint32_t pos;
    if (!quiven_vuln_find(v, type, &pos, global) || v->units[pos].count == 0)
        return -1;
    quiven_vuln_unit &u = v->units[pos];
    if (u.count > amount) {
        u.count -= amount;
        return 1;
    }
    u.count = 0;
    // The other unit of this type sits just before (for global 1) or just
    // after (for global 0).
    const quiven_vuln_unit *other = nullptr;
    if (global && pos > 0)
        other = &v->units[pos - 1];
    else if (!global && pos + 1 < v->count)
        other = &v->units[pos + 1];
    // The mask has one bit per type for both scopes, so it is cleared only when the other unit is
    // absent or empty.
    if (other == nullptr || other->type != type || other->count == 0)
        v->mask &= ~(uint64_t{1} << (type % 64));
    return 0;
}

uint64_t quiven_vuln_mask_get(const quiven_vuln *v)
{
    uint64_t m = 0;
    for (uint32_t i = 0; i < v->count; i++)
        if (v->units[i].count != 0)
            m |= uint64_t{1} << v->units[i].type;
    return m;
}

uint64_t quiven_vuln_mask_by_scope(const quiven_vuln *v, bool global)
{
    uint64_t m = 0;
    for (uint32_t i = 0; i < v->count; i++)
        if (v->units[i].count != 0 && static_cast<bool>(v->units[i].global) == global)
            m |= uint64_t{1} << v->units[i].type;
    return m;
}

uint64_t quiven_vuln_mask_above(const quiven_vuln *v, quiven_vuln_threshold_fn fn, void *ctx)
{
    uint64_t m = 0;
    for (uint32_t i = 0; i < v->count; i++) {
        const quiven_vuln_unit &u = v->units[i];
        // The comparison is strict: a threshold of 3 passes a count of 4 but not 3. Without a
        // function each non-empty unit passes.
        if (u.count != 0 && (fn == nullptr || u.count > fn(&u, ctx)))
            m |= uint64_t{1} << u.type;
    }
    return m;
}

bool quiven_vuln_has_type(const quiven_vuln *v, uint32_t type)
{
    uint32_t pos;
    // The global unit sits right after the non-global one or, when that one is absent, at the
    // insertion place the search returned, so one search serves both.
    if (quiven_vuln_find(v, type, &pos, false)) {
        if (v->units[pos].count != 0)
            return true;
        pos++;
    }
    return pos < v->count && v->units[pos].type == type && v->units[pos].count != 0;
}
