// The token module "token": its record, init and free, the handlers it
// registers on the handle (flow init, entry processing in phase 0, entry
// finalize), the token part of every entry, the per-flow data and the
// flow's global stamp set.  Init builds the token state from the general
// rule database's HEUR_TOKEN_GROUP, HEUR_TOKEN and HEUR_STAMP records and
// keeps it as the module's handle data, read-only from then on; without
// the "__db__" module it stays inert (no state, no handlers).
//
// An entry's token analysis (bit QUIVEN_ET_TOKENS of its type word):
//
//   phase 0, each window:   stream created on first use, new bytes
//                           tokenized and matched (quiven_token_match.cpp)
//   finalize:               one more pass as if the last chunk were marked
//                           (when it is not), then the bit is cleared and
//                           the stream's block kept by the flow for the
//                           next entry's stream (or freed); the found
//                           stamps stay

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/quiven_vector.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "metrics/quiven_distance.h"
#include "metrics/quiven_template.h"
#include "qvdb/quiven_db.h"
#include "vexadet/quiven_token.h"

namespace {

// The number a stamp value begins with, read as "%u" reads it (decimal:
// "010" is 10, as the stamp loader reads it); false without one.
bool stamp_lead(const char *v, unsigned long long *n)
{
    while (std::isspace(static_cast<unsigned char>(*v)))
        v++;
    if (*v == '+')
        v++;
    if (!std::isdigit(static_cast<unsigned char>(*v)))
        return false;
    *n = std::strtoull(v, nullptr, 10);
    return true;
}

// Stamp values in ascending number order, values of equal numbers (and the
// values without a number, which come first) in their database order, so
// that the distinct-number list comes out sorted and without repeats.
void stamps_sort(const char **values, size_t count)
{
    std::stable_sort(values, values + count, [](const char *a, const char *b) {
        unsigned long long x = 0, y = 0;
        bool hx = stamp_lead(a, &x), hy = stamp_lead(b, &y);
        if (hx != hy)
            return !hx;
        return hx && x < y;
    });
}

constexpr char kFacility[] = "metric.token";

void token_module_free(const quiven_module_env *env, void *ctx)
{
    quiven_token_state_release(env->env.mem, static_cast<quiven_token_state *>(ctx));
}

int token_module_init(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    const quiven_db_ctx *db = nullptr;
    if (quiven_db_get(handle, loader, log, &db) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (db == nullptr)
        return QUIVEN_RC_OK;  // no general rule database: inert
    const quiven_env env{log, handle->mem};
    quiven_db_values groups, tokens, stamps;
    if (quiven_db_values_get(&env, db, "HEUR_TOKEN_GROUP", &groups) != QUIVEN_RC_OK ||
        quiven_db_values_get(&env, db, "HEUR_TOKEN", &tokens) != QUIVEN_RC_OK ||
        quiven_db_values_get(&env, db, "HEUR_STAMP", &stamps) != QUIVEN_RC_OK) {
        JLOG(log, JLOG_ERR, kFacility, "could not allocate memory for heuristic tokens");
        return QUIVEN_RC_FAIL;
    }
    stamps_sort(stamps.items.get(), stamps.count);
    quiven_token_state *state =
        quiven_token_alloc_init(&env, groups.items.get(), groups.count, tokens.items.get(),
                                tokens.count, stamps.items.get(), stamps.count);
    if (state == nullptr)
        return QUIVEN_RC_FAIL;
    const quiven_module_env menv{env, handle->heap};
    if (quiven_flow_init_handler_set(handle, quiven_token_flow_init_handler, log) != 0 ||
        quiven_entry_proc_handler_set(handle, 0, quiven_token_entry_proc_handler, log) != 0) {
        token_module_free(&menv, state);
        return QUIVEN_RC_FAIL;
    }
    if (quiven_handle_module_data_set(handle, log, &quiven_module_token, state) != 0) {
        token_module_free(&menv, state);
        return QUIVEN_RC_FAIL;
    }
    return quiven_entry_finalize_handler_set(handle, quiven_token_entry_finalize_handler, log);
}

// The global stamp set's walk: the found stamps of every entry not pending.
int global_stamps_visit(quiven_entry *entry, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *d = static_cast<quiven_token_flow_data *>(user);
    if (entry->marks & QUIVEN_EM_PENDING)
        return QUIVEN_RC_OK;
    for (uint32_t i = 0; i < entry->metrics.stamp_count; i++) {
        const quiven_stamp_record *rec = quiven_stamp_match_record(&entry->metrics.stamps[i]);
        const uint32_t bit = rec->number_index;
        if (bit / 64 < d->words)
            d->stamps[bit / 64] |= UINT64_C(1) << (bit % 64);
    }
    return QUIVEN_RC_OK;
}

}  // namespace

quiven_module quiven_module_token = {
    .index = 0, .name_len = 5, .name = "token", .flags = 1,
    .init = token_module_init, .free = token_module_free, .flow_free = quiven_token_flow_free,
    .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
    .after_load = nullptr,
};

quiven_token_flow_data *quiven_token_flow_data_get(const quiven_flow *flow)
{
    if (flow->module_ctx == nullptr)
        return nullptr;
    return static_cast<quiven_token_flow_data *>(
        quiven_module_ctx_get(flow->module_ctx, flow->handle->module_count, quiven_module_token.index));
}

int quiven_token_flow_init_handler(quiven_flow *flow, quiven_handle *handle)
{
    auto *d = static_cast<quiven_token_flow_data *>(
        quiven_mem_calloc(&flow->env, 1, sizeof(quiven_token_flow_data)));
    if (d == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "memory allocation error for token module data (flow)");
        return QUIVEN_RC_FAIL;
    }
    d->state = static_cast<const quiven_token_state *>(
        quiven_handle_module_data_get(handle, quiven_module_token.index));
    if (quiven_module_flow_ctx_set(flow->module_ctx, handle->module_count, &flow->env,
                                   &quiven_module_token, d) != 0) {
        quiven_token_flow_free(&flow->env, d);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void quiven_token_flow_free(const quiven_env *env, void *data)
{
    auto *d = static_cast<quiven_token_flow_data *>(data);
    if (d == nullptr)
        return;
    quiven_mem_free(env->mem, d->stamps);
    quiven_token_stream_free(env->mem, d->spare);
    quiven_mem_free(env->mem, d);
}

int s_token_entry_process(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    const auto *state = static_cast<const quiven_token_state *>(
        quiven_handle_module_data_get(flow->handle, quiven_module_token.index));
    if (state == nullptr)
        return QUIVEN_RC_OK;
    quiven_metrics_entry *m = &entry->metrics;
    auto *stream = static_cast<quiven_token_stream *>(m->token_state);
    if (stream == nullptr) {
        quiven_token_flow_data *d = quiven_token_flow_data_get(flow);
        if (d != nullptr && d->spare != nullptr && d->state == state) {
            stream = quiven_token_stream_lay(d->spare, state);
            d->spare = nullptr;
        } else {
            stream = quiven_token_stream_group_init(&flow->env, state);
        }
        if (stream == nullptr)
            return QUIVEN_RC_FAIL;
        m->token_state = stream;
    }
    if (m->stamp_count >= QUIVEN_TOKEN_ENTRY_STAMPS)
        return QUIVEN_RC_OK;
    return s_token_entry_process_groups(state, stream, &entry->data, end,
                                        QUIVEN_TOKEN_ENTRY_STAMPS - m->stamp_count, entry, flow,
                                        flow->env.log,
                                        quiven_tokens_debug_on(flow) ? quiven_tokens_debug_print : nullptr,
                                        quiven_token_stamp_save);
}

int quiven_token_entry_proc_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    if ((flow->mode & QUIVEN_FM_RESPONSE_PHASE) || !(entry->type & QUIVEN_ET_TOKENS))
        return QUIVEN_RC_OK;
    return s_token_entry_process(entry, flow, end) == QUIVEN_RC_OK ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

int quiven_token_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow)
{
    if ((entry->type & QUIVEN_ET_TOKENS) && entry->data.first != nullptr) {
        quiven_buf_ptr end = quiven_token_chain_end(&entry->data);
        quiven_buf_chunk *last = end.chunk;
        if (!(last->flags & QUIVEN_BUF_CHUNK_END)) {
            // Once more as if the last chunk were marked: the tokenizer
            // flushes its pending footsteps and the matchers run final.
            last->flags |= QUIVEN_BUF_CHUNK_END;
            int r = s_token_entry_process(entry, flow, &end);
            last->flags &= static_cast<uint8_t>(~QUIVEN_BUF_CHUNK_END);
            if (r != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
    }
    entry->type &= ~QUIVEN_ET_TOKENS;
    auto *stream = static_cast<quiven_token_stream *>(entry->metrics.token_state);
    quiven_token_flow_data *d = stream != nullptr ? quiven_token_flow_data_get(flow) : nullptr;
    const auto *state = static_cast<const quiven_token_state *>(
        quiven_handle_module_data_get(flow->handle, quiven_module_token.index));
    if (d != nullptr && d->spare == nullptr && d->state == state)
        d->spare = stream;  // the next entry's stream
    else
        quiven_token_stream_free(flow->env.mem, stream);
    entry->metrics.token_state = nullptr;
    return QUIVEN_RC_OK;
}

void quiven_token_entry_init(const quiven_env *, quiven_metrics_entry *m)
{
    m->stamp_count = 0;
    m->stamps = nullptr;
    m->token_state = nullptr;
}

void quiven_token_entry_free(quiven_mem_handle *mem, quiven_metrics_entry *m)
{
    quiven_mem_free(mem, m->stamps);
    quiven_token_stream_free(mem, static_cast<quiven_token_stream *>(m->token_state));
    m->stamps = nullptr;
    m->stamp_count = 0;
    m->token_state = nullptr;
}

int quiven_token_global_stamps_fill(quiven_token_flow_data *d, quiven_flow *flow)
{
    if (d->flags & QUIVEN_TOKEN_STAMPS_FILLED)
        return QUIVEN_RC_OK;
    if (d->state == nullptr || d->state->stamp_number_count == 0) {
        d->flags |= QUIVEN_TOKEN_STAMPS_FILLED;
        return QUIVEN_RC_OK;
    }
    const uint32_t words = (d->state->stamp_number_count + 63) / 64;
    if (d->stamps == nullptr)
        d->stamps = static_cast<uint64_t *>(quiven_mem_calloc(&flow->env, words, sizeof(uint64_t)));
    if (d->stamps == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "cannot allocate memory for stamp_indices[%u]", words);
        return QUIVEN_RC_FAIL;
    }
    d->words = words;
    quiven_entry *root = flow->req != nullptr ? flow->req->root : nullptr;
    int r = QUIVEN_RC_OK;
    if (root != nullptr) {
        quiven_entry_visitor v{};
        v.entry_cb = global_stamps_visit;
        v.flags = QUIVEN_VISIT_ENTER;
        r = quiven_entry_traverse(root, &v, d, &flow->env);
    }
    if (r == QUIVEN_RC_OK)
        d->flags |= QUIVEN_TOKEN_STAMPS_FILLED;
    return r;
}

// ---- the metric entry hooks -----------------------------------------------------------
// Every entry allocation clears, and every entry release frees, the
// per-entry data of the heuristics that measure entries.  They live here,
// in an object the module registry always links, so that they replace the
// engine's weak stand-ins in static links too.

int quiven_metrics_entry_init(const quiven_env *env, quiven_entry *entry)
{
    entry->metrics = quiven_metrics_entry{};
    quiven_template_entry_init(env, &entry->metrics);
    quiven_dist_entry_init(env, &entry->metrics);
    quiven_token_entry_init(env, &entry->metrics);
    return QUIVEN_RC_OK;
}

void quiven_metrics_entry_free(const quiven_env *env, quiven_entry *entry)
{
    quiven_template_entry_free(env->mem, &entry->metrics);
    quiven_dist_entry_free(env->mem, &entry->metrics);
    quiven_token_entry_free(env->mem, &entry->metrics);
    entry->metrics = quiven_metrics_entry{};
}
