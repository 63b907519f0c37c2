// The stamp loader (see quiven_token.h): stamp records, the strict-stamp
// tables, the non-strict stamps with their per-index lists, and the list
// of distinct stamp numbers.
//
// A stamp value is "<number> <kind> <attack type> [^]<token>:<token>...",
// kind 0 strict (the tokens on consecutive footsteps), 1 non-strict (in
// that order, anything between); "^" anchors a stamp at the first footstep.
//
// Strict table rows for a stamp of record index r with tokens t0..tn-1
// (bit r of the cells of every token index whose number is ti):
//
//   row 32  in: t0        end: t0 when n = 1          (the stream's first footstep)
//   row 0   in: t0 unless anchored, end: t0 when n = 1
//   row i   in: ti        end: ti when i = n-1         (1 <= i <= 31)

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexadet/quiven_token.h"

namespace {

constexpr char kFacility[] = "metric.token";

struct stamp_fields {
    unsigned number;
    int kind;
    int attack;
    char text[QUIVEN_STAMP_VALUE_MAX + 1];
};

int stamp_bad(jlog *log, int code, const char *value)
{
    JLOG(log, JLOG_ERR, kFacility, "parsing error, please check heur stamp %s", value);
    quiven_set_last_error(code);
    return QUIVEN_RC_FAIL;
}

// The length and field checks of both passes.
int stamp_scan(jlog *log, const char *value, stamp_fields *f)
{
    if (std::strlen(value) > QUIVEN_STAMP_VALUE_MAX) {
        JLOG(log, JLOG_ERR, kFacility, "stamp length exceeds limit, please check heur stamp %s", value);
        quiven_set_last_error(QUIVEN_ERR_STAMP_LEN);
        return QUIVEN_RC_FAIL;
    }
    if (std::sscanf(value, "%u %d %d %64s", &f->number, &f->kind, &f->attack, f->text) != 4)
        return stamp_bad(log, QUIVEN_ERR_STAMP_INVALID, value);
    return QUIVEN_RC_OK;
}

// The stamp text: OK with the tokens and the anchor, or the last error.
int stamp_parse(jlog *log, const char *text, int32_t *tokens, uint64_t *count, bool *anchored)
{
    const char *p = text;
    *anchored = *p == '^';
    if (*anchored)
        p++;
    *count = 0;
    for (;;) {
        const char *end = std::strchr(p, ':');
        if (!(*p >= '0' && *p <= '9')) {
            JLOG(log, JLOG_ERR, kFacility, "stamp parse error");
            return QUIVEN_ERR_STAMP_INVALID;
        }
        unsigned long long v = std::strtoull(p, nullptr, 10);
        if (v > static_cast<unsigned long long>(QUIVEN_TOKEN_NUMBER_MAX)) {
            JLOG(log, JLOG_ERR, kFacility, "stamp parse error");
            return QUIVEN_ERR_STAMP_INVALID;
        }
        if (*count == QUIVEN_STAMP_TOKENS) {
            JLOG(log, JLOG_ERR, kFacility, "stamp size exceeds limit");
            return QUIVEN_ERR_STAMP_SIZE;
        }
        tokens[(*count)++] = static_cast<int32_t>(v);
        if (end == nullptr)
            return QUIVEN_RC_OK;
        p = end + 1;
    }
}

void bit_set(uint64_t *set, uint64_t r)
{
    set[r / 64] |= uint64_t{1} << (r % 64);
}

int strict_add(quiven_token_group *g, uint64_t r, const int32_t *tokens, uint64_t n, bool anchored)
{
    const quiven_token_lexer &lx = g->lexer;
    g->strict_count++;
    if (n > g->strict_max_len)
        g->strict_max_len = static_cast<uint32_t>(n);
    for (uint64_t i = 0; i < n; i++) {
        bool last = i + 1 == n;
        for (uint32_t t = 0; t < lx.next; t++) {
            if (lx.ids[t] != tokens[i])
                continue;
            const quiven_stamp_table *tb = &g->strict;
            if (i == 0) {
                bit_set(quiven_stamp_table_set(tb, QUIVEN_STAMP_ANCHOR_ROW, t, QUIVEN_TOKEN_IN), r);
                if (last)
                    bit_set(quiven_stamp_table_set(tb, QUIVEN_STAMP_ANCHOR_ROW, t, QUIVEN_TOKEN_END), r);
                if (!anchored)
                    bit_set(quiven_stamp_table_set(tb, 0, t, QUIVEN_TOKEN_IN), r);
                if (last)
                    bit_set(quiven_stamp_table_set(tb, 0, t, QUIVEN_TOKEN_END), r);
            } else {
                auto row = static_cast<uint32_t>(i);
                bit_set(quiven_stamp_table_set(tb, row, t, QUIVEN_TOKEN_IN), r);
                if (last)
                    bit_set(quiven_stamp_table_set(tb, row, t, QUIVEN_TOKEN_END), r);
            }
        }
    }
    return QUIVEN_RC_OK;
}

int nonstrict_add(const quiven_env *env, quiven_token_group *g, uint64_t r, const int32_t *tokens,
                  uint64_t n)
{
    jlog *log = env->log;
    if (g->nonstrict_count == g->nonstrict_capacity) {
        uint32_t cap = g->nonstrict_capacity == 0 ? 8 : g->nonstrict_capacity * 2;
        auto *a = static_cast<quiven_nonstrict_stamp *>(
            quiven_mem_realloc(env, g->nonstrict, cap * sizeof(quiven_nonstrict_stamp)));
        if (a == nullptr) {
            JLOG(log, JLOG_ERR, kFacility, "could not allocate memory for nonstrict stamps numbers");
            return QUIVEN_RC_FAIL;
        }
        g->nonstrict = a;
        g->nonstrict_capacity = cap;
    }
    uint32_t p = g->nonstrict_count++;
    quiven_nonstrict_stamp &ns = g->nonstrict[p];
    for (uint32_t i = 0; i < QUIVEN_STAMP_TOKENS; i++)
        ns.tokens[i] = i < n ? tokens[i] : -1;
    ns.record = static_cast<uint32_t>(r);
    const quiven_token_lexer &lx = g->lexer;
    if (g->index_stamps == nullptr) {
        g->index_stamps = static_cast<uint32_t **>(quiven_mem_calloc(env, lx.next, sizeof(uint32_t *)));
        g->index_stamps_len = static_cast<uint16_t *>(quiven_mem_calloc(env, lx.next, sizeof(uint16_t)));
        if (g->index_stamps == nullptr || g->index_stamps_len == nullptr) {
            JLOG(log, JLOG_ERR, kFacility, "can't allocate memory for nonstrict stamps");
            return QUIVEN_RC_FAIL;
        }
    }
    for (uint64_t i = 0; i < n; i++)
        for (uint32_t t = 0; t < lx.next; t++) {
            if (lx.ids[t] != tokens[i])
                continue;
            uint16_t len = g->index_stamps_len[t];
            if (len > 0 && g->index_stamps[t][len - 1] == p)
                continue;  // this stamp is listed here already (its entries come last)
            auto *l = static_cast<uint32_t *>(
                quiven_mem_realloc(env, g->index_stamps[t], (len + 1u) * sizeof(uint32_t)));
            if (l == nullptr) {
                JLOG(log, JLOG_ERR, kFacility, "can't allocate memory for nonstrict stamps");
                return QUIVEN_RC_FAIL;
            }
            l[len] = p;
            g->index_stamps[t] = l;
            g->index_stamps_len[t] = static_cast<uint16_t>(len + 1);
        }
    return QUIVEN_RC_OK;
}

}  // namespace

int quiven_token_load_stamps(const quiven_env *env, quiven_token_group_rec *recs,
                             const char *const *stamps, size_t stamp_count,
                             quiven_token_state *state)
{
    jlog *log = env->log;
    stamp_fields f;
    // First pass: checks and counts.
    for (size_t s = 0; s < stamp_count; s++) {
        if (stamp_scan(log, stamps[s], &f) != QUIVEN_RC_OK)
            return -1;
        for (uint32_t g = 0; g < state->group_count; g++) {
            if (!quiven_token_group_applies(&recs[g], f.attack))
                continue;
            if (f.kind == QUIVEN_STAMP_STRICT)
                recs[g].strict_count++;
            else if (f.kind == QUIVEN_STAMP_NONSTRICT)
                recs[g].nonstrict_count++;
            else
                return stamp_bad(log, QUIVEN_ERR_STAMP_INVALID, stamps[s]);
        }
    }
    // Allocation per group.
    for (uint32_t g = 0; g < state->group_count; g++) {
        quiven_token_group *grp = &state->groups[g];
        grp->strict.cells = grp->lexer.next;
        grp->strict.words = static_cast<uint32_t>((stamp_count + 63) / 64);
        size_t sets = static_cast<size_t>(QUIVEN_STAMP_ROWS) * grp->strict.cells * 2 * grp->strict.words;
        if (sets > 0) {
            grp->strict.bits = static_cast<uint64_t *>(quiven_mem_calloc(env, sets, 8));
            if (grp->strict.bits == nullptr) {
                JLOG(log, JLOG_ERR, kFacility, "could not reallocate memory for strict heuristic stamps array");
                return -1;
            }
        }
        if (recs[g].nonstrict_count > 0) {
            grp->nonstrict = static_cast<quiven_nonstrict_stamp *>(
                quiven_mem_malloc(env, recs[g].nonstrict_count * sizeof(quiven_nonstrict_stamp)));
            if (grp->nonstrict == nullptr) {
                JLOG(log, JLOG_ERR, kFacility,
                     "could not reallocate memory for non strict heuristic stamps array");
                return -1;
            }
            grp->nonstrict_capacity = recs[g].nonstrict_count;
        }
        if (stamp_count > 0) {
            grp->records = static_cast<quiven_stamp_record *>(
                quiven_mem_calloc(env, stamp_count, sizeof(quiven_stamp_record)));
            if (grp->records == nullptr) {
                JLOG(log, JLOG_ERR, kFacility, "could not allocate memory for heur stamps info");
                return -1;
            }
            grp->record_count = stamp_count;
        }
    }
    if (stamp_count == 0)
        return 0;
    state->stamp_numbers = static_cast<uint32_t *>(quiven_mem_malloc(env, stamp_count * sizeof(uint32_t)));
    if (state->stamp_numbers == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error (index2stamp)");
        return -1;
    }
    // Second pass: records and tables.
    int32_t tokens[QUIVEN_STAMP_TOKENS];
    for (size_t s = 0; s < stamp_count; s++) {
        if (stamp_scan(log, stamps[s], &f) != QUIVEN_RC_OK)
            return -1;
        uint64_t n;
        bool anchored;
        int r = stamp_parse(log, f.text, tokens, &n, &anchored);
        if (r != QUIVEN_RC_OK)
            return stamp_bad(log, r, stamps[s]);
        uint32_t &count = state->stamp_number_count;
        if (count == 0 || state->stamp_numbers[count - 1] != f.number)
            state->stamp_numbers[count++] = f.number;
        for (uint32_t g = 0; g < state->group_count; g++) {
            if (!quiven_token_group_applies(&recs[g], f.attack))
                continue;
            quiven_token_group *grp = &state->groups[g];
            quiven_stamp_record &rec = grp->records[s];
            rec.kind = static_cast<uint8_t>(f.kind & 3);
            rec.number_index = count - 1;
            rec.id = static_cast<int32_t>(f.number);
            rec.attack_type = f.attack;
            rec.tokens = static_cast<int32_t *>(quiven_mem_malloc(env, n * sizeof(int32_t)));
            if (rec.tokens == nullptr) {
                JLOG(log, JLOG_ERR, kFacility, "could not allocate memory for stamp in stamp info");
                return -1;
            }
            std::memcpy(rec.tokens, tokens, n * sizeof(int32_t));
            rec.count = n;
            if (f.kind == QUIVEN_STAMP_STRICT)
                r = strict_add(grp, s, tokens, n, anchored);
            else if (f.kind == QUIVEN_STAMP_NONSTRICT)
                r = nonstrict_add(env, grp, s, tokens, n);
            else
                return stamp_bad(log, QUIVEN_ERR_STAMP_INVALID, stamps[s]);
            if (r != QUIVEN_RC_OK)
                return -1;
        }
    }
    JLOG(log, JLOG_DBG, kFacility, "%u unique stamps numbers loaded", state->stamp_number_count);
    return 0;
}
