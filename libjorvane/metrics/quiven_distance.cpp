// The distance module (metrics/quiven_distance.h): the byte class table
// from the general rule database, the phase-0 walk over new bytes and the
// per-entry state.

#include "metrics/quiven_distance.h"

#include <cstdio>
#include <cstring>

#include "core/quiven_vector.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "qvdb/quiven_db.h"

namespace {

// Scores entries by how close together their bad bytes lie. At module start the rule database's
// records are reduced to one class per byte value, and the resulting table is handed to the
// handle. For each entry that asks for the metric, the phase-0 handler fetches that table, makes a
// small state on first use and walks the new bytes through quiven_dist_chunk, which adds to the
// entry's metric. Finalizing drops the state and leaves the metric in place. The init step must
// clear the entry's fields before the handler first sees them.
constexpr char kFacility[] = "metric.dist";
constexpr size_t kBytes = 256;
constexpr double kPairWeight = 10.0;

// The records in the order they are read, with their class and form.
struct record_kind {
    const char *name;
    bool hex;
    bool bad;
};
constexpr record_kind kRecords[] = {
    {"BAD_HEX", true, true},
    {"BAD_PLAIN", false, true},
    {"IGNORE_HEX", true, false},
    {"IGNORE_PLAIN", false, false},
};

// One value: "0x%x" (the low 8 bits) or "%c" (the first character).
bool value_byte(const char *v, bool hex, uint8_t *out)
{
    // The literal 0x prefix is required: "0x41" gives 0x41, "41" does not match and is rejected,
    // and "0x141" is cut to 0x41.
    if (hex) {
        unsigned int n = 0;
        if (std::sscanf(v, "0x%x", &n) != 1)
            return false;
        *out = static_cast<uint8_t>(n & 0xffu);
        return true;
    }
    // An empty plain value names no byte; rejecting it makes the whole module init fail, as any
    // malformed record does.
    if (v[0] == '\0')
        return false;
    *out = static_cast<uint8_t>(v[0]);
    return true;
}

int dist_module_init(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    const quiven_db_ctx *db = nullptr;
    if (quiven_db_get(handle, loader, log, &db) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (db == nullptr)
        return QUIVEN_RC_OK;
    // At most one byte per value; the lists hold every byte value once at
    // most, as repeats change nothing.
    uint8_t bad[kBytes], ignored[kBytes];
    bool seen_bad[kBytes] = {}, seen_ignored[kBytes] = {};
    size_t nbad = 0, nignored = 0;
    for (const record_kind &k : kRecords) {
        const quiven_vector *list = quiven_db_records(db, k.name);
        // A null list counts as an empty one, so a database may leave out any of the four record
        // kinds.
        for (uint32_t i = 0; list != nullptr && i < list->len; i++) {
            const auto *v = static_cast<const quiven_str *>(list->items[i]);
            uint8_t b = 0;
            if (!value_byte(v->data, k.hex, &b)) {
                JLOG(log, JLOG_ERR, kFacility, "incorrect format of distance record");
                quiven_set_last_error(QUIVEN_ERR_DISTANCE_INVALID);
                return QUIVEN_RC_FAIL;
            }
            bool *seen = k.bad ? seen_bad : seen_ignored;
            if (!seen[b]) {
                seen[b] = true;
                (k.bad ? bad[nbad++] : ignored[nignored++]) = b;
            }
        }
    }
    // Ignored bytes alone can never form a pair, so no table is made and no handler is registered.
    if (nbad == 0)
        return QUIVEN_RC_OK;
    const quiven_env env{log, handle->mem};
    quiven_dist *table = quiven_dist_alloc(&env, ignored, nignored, bad, nbad);
    if (table == nullptr)
        return QUIVEN_RC_FAIL;
    const quiven_module_env menv{env, handle->heap};
    // Until the data set succeeds the table is still owned here, so a failure of either call frees
    // it. A later failure of the finalize registration must not free it, since the handle already
    // holds it.
    if (quiven_entry_proc_handler_set(handle, 0, quiven_dist_entry_handler, log) != 0 ||
        quiven_handle_module_data_set(handle, log, &quiven_module_distance, table) != 0) {
        quiven_dist_free(&menv, table);
        return QUIVEN_RC_FAIL;
    }
    // The table belongs to the handle from here on.
    return quiven_entry_finalize_handler_set(handle, quiven_dist_entry_finalize_handler, log);
}

}  // namespace

quiven_module quiven_module_distance = {
    .index = 0, .name_len = 8, .name = "distance", .flags = 1,
    .init = dist_module_init, .free = quiven_dist_free, .flow_free = nullptr,
    .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
    .after_load = nullptr,
};

// Builds the table from zeroed memory, so a byte in neither list is QUIVEN_DIST_ORDINARY without
// being written. Returns null with nothing left allocated when either allocation fails.
quiven_dist *quiven_dist_alloc(const quiven_env *env, const uint8_t *ignored, size_t nignored,
                               const uint8_t *bad, size_t nbad)
{
    auto *d = static_cast<quiven_dist *>(quiven_mem_calloc(env, 1, sizeof(quiven_dist)));
    if (d == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for distance");
        return nullptr;
    }
    d->classes = static_cast<int32_t *>(quiven_mem_calloc(env, kBytes, sizeof(int32_t)));
    if (d->classes == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for data");
        quiven_mem_free(env->mem, d);
        return nullptr;
    }
    // Ignored classes go in first so that the bad ones overwrite them. With 0x20 in both lists,
    // its class ends as QUIVEN_DIST_BAD; swapping the loops would turn that round.
    for (size_t i = 0; i < nignored; i++)
        d->classes[ignored[i]] = QUIVEN_DIST_IGNORED;
    for (size_t i = 0; i < nbad; i++)
        d->classes[bad[i]] = QUIVEN_DIST_BAD;
    return d;
}

void quiven_dist_free(const quiven_module_env *env, void *table)
{
    auto *d = static_cast<quiven_dist *>(table);
    if (d == nullptr)
        return;
    quiven_mem_free(env->env.mem, d->classes);
    quiven_mem_free(env->env.mem, d);
}

// Adds one piece to the running sum. For the bytes bad, ordinary, ignored, bad, bad, the counted
// positions are 0, 1, none, 2 and 3, so the pairs add 10/2 and 10/1, giving 15.
int quiven_dist_chunk(const quiven_buf_ptr *, const quiven_buf_piece *piece, void *user)
{
    auto *w = static_cast<quiven_dist_walk *>(user);
    const auto *p = reinterpret_cast<const uint8_t *>(piece->str->data);
    // The state and the sum in locals for the piece (the sum adds in the
    // same order, so it comes out the same to the bit).
    quiven_dist_state *st = w->state;
    uint64_t count = st->count;
    int64_t prev_bad = st->prev_bad;
    double metric = *w->metric;
    const int32_t *classes = w->classes;
    for (size_t i = 0, n = piece->str->len; i < n; i++) {
        const int32_t c = classes[p[i]];
        if (c == QUIVEN_DIST_IGNORED)
            continue;
        if (c == QUIVEN_DIST_BAD) {
            // The count rises after each bad byte, so the distance to the previous one is at least
            // 1 and the division never meets zero.
            if (prev_bad != -1)
                metric += kPairWeight / static_cast<double>(count - static_cast<uint64_t>(prev_bad));
            prev_bad = static_cast<int64_t>(count);
        }
        count++;
    }
    // Written back so that the next piece continues with the same positions; a pair split between
    // two pieces is then measured like any other.
    st->count = count;
    st->prev_bad = prev_bad;
    *w->metric = metric;
    return QUIVEN_RC_OK;
}

int quiven_dist_entry_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    if (!(entry->type & QUIVEN_ET_DISTANCE))
        return QUIVEN_RC_OK;
    const auto *d = static_cast<const quiven_dist *>(
        quiven_handle_module_data_get(flow->handle, quiven_module_distance.index));
    if (d == nullptr)
        return QUIVEN_RC_OK;
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    quiven_metrics_entry *m = &entry->metrics;
    auto *st = static_cast<quiven_dist_state *>(m->dist_state);
    // The state is made at the first call for an entry and reused by later ones. It comes from
    // unzeroed memory, so both fields must be set before the walk reads them.
    if (st == nullptr) {
        st = static_cast<quiven_dist_state *>(quiven_mem_malloc(&flow->env, sizeof(quiven_dist_state)));
        if (st == nullptr) {
            JLOG(flow->env.log, JLOG_ERR, kFacility, "cannot allocate state");
            return QUIVEN_RC_FAIL;
        }
        *st = quiven_dist_state{-1, 0};
        m->dist_state = st;
    }
    quiven_dist_walk w{d->classes, st, &m->distance};
    quiven_buf_ptr_foreach(&entry->data, &entry->scan_pos, end, quiven_dist_chunk, &w);
    return QUIVEN_RC_OK;
}

// Clearing the type bit makes later handler calls return at once, so no new state is allocated
// after this one is released.
int quiven_dist_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow)
{
    entry->type &= ~QUIVEN_ET_DISTANCE;
    quiven_mem_free(flow->env.mem, entry->metrics.dist_state);
    entry->metrics.dist_state = nullptr;
    return QUIVEN_RC_OK;
}

// The null state is what tells the handler to allocate one, so this has to run before the entry's
// first bytes are handled.
void quiven_dist_entry_init(const quiven_env *, quiven_metrics_entry *m)
{
    m->distance = 0;
    m->dist_state = nullptr;
}

// Releases the state of an entry that was not finalized; the pointer is cleared so that it cannot
// be released twice.
void quiven_dist_entry_free(quiven_mem_handle *mem, quiven_metrics_entry *m)
{
    quiven_mem_free(mem, m->dist_state);
    m->dist_state = nullptr;
}
