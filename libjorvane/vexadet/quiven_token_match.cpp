// Stamp matching on entries: the token stream of an entry (one tokenizer
// and two matchers per token group), the strict matcher over a bounded
// footstep buffer, the non-strict steps, and the saving of found stamps
// into the entry's found-stamp list and the flow's attack groups.
//
// Per group and call (s_token_entry_process_groups):
//
//   tokenizer --footsteps--> buffer [cursor .. count)  --strict--> found
//                               \--new footsteps------ --non-strict--> found
//   then the buffer is compacted (footsteps before the cursor dropped), and
//   the pass repeats while it produced footsteps and room is left.
//
// Invariants:
//   1. a strict stamp is reported at most once per entry and group: the
//      done set keeps every record completed so far, also those that were
//      not reported because a lower record completed from the same start;
//   2. the buffer holds at most 16 times the longest strict stamp; what
//      lies before the cursor can begin no stamp any more;
//   3. a group without strict stamps but with non-strict ones gets a
//      buffer of its own, emptied after each pass, so its stamps are found;
//      a group without any stamp tokenizes nothing;
//   4. the entry's found-stamp list is sorted by stamp number (as the
//      engine's signed 32-bit ids compare) and holds at most 64 items.

#include <cstdio>
#include <cstring>

#include "core/quiven_bits.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"
#include "vexadet/quiven_token.h"

namespace {

constexpr char kFacility[] = "metric.token";

// Scratch of one strict start: the sets of the candidate (A), of the
// stamps ending (B), of the next footstep (N) and of the completed (D).
struct strict_scratch {
    uint64_t *a;
    uint64_t *b;
    uint64_t *n;
    uint64_t *d;
};

strict_scratch scratch_of(const quiven_stamps_strict *m, uint32_t words)
{
    uint64_t *base = m->done + words;
    return strict_scratch{base, base + words, base + 2 * words, base + 3 * words};
}

// The sets of a footstep in a row of the strict table (with those of the
// identifier for a word-flagged lexer token).
void load_step(const quiven_stamp_table *t, uint32_t row, const quiven_token_footstep &fs,
               uint64_t *in, uint64_t *end)
{
    const uint32_t w = t->words;
    std::memcpy(in, quiven_stamp_table_set(t, row, static_cast<uint32_t>(fs.index), QUIVEN_TOKEN_IN),
                w * sizeof(uint64_t));
    std::memcpy(end, quiven_stamp_table_set(t, row, static_cast<uint32_t>(fs.index), QUIVEN_TOKEN_END),
                w * sizeof(uint64_t));
    if (fs.start & QUIVEN_FOOTSTEP_WORD) {
        quiven_bits_or(in, quiven_stamp_table_set(t, row, 0, QUIVEN_TOKEN_IN), in, w);
        quiven_bits_or(end, quiven_stamp_table_set(t, row, 0, QUIVEN_TOKEN_END), end, w);
    }
}

// The lowest bit of a that is not in b; -1 when none.
int64_t lowest_new(const uint64_t *a, const uint64_t *b, uint32_t words)
{
    for (uint32_t i = 0; i < words; i++) {
        uint64_t x = a[i] & ~b[i];
        if (x != 0)
            return static_cast<int64_t>(i) * 64 + __builtin_ctzll(x);
    }
    return -1;
}

uint64_t step_start(const quiven_token_footstep &fs)
{
    return fs.start & QUIVEN_FOOTSTEP_VALUE;
}
uint64_t step_len(const quiven_token_footstep &fs)
{
    return fs.len & QUIVEN_FOOTSTEP_VALUE;
}

quiven_stamp_match found_stamp(const quiven_stamp_record *rec, uint64_t start, uint64_t end,
                               const quiven_flow *flow)
{
    quiven_stamp_match m{};
    m.stamp = rec;
    m.offset = start & QUIVEN_STAMP_MATCH_OFFSET;
    m.len = (end > start ? end - start : 0) & QUIVEN_STAMP_MATCH_LEN;
    if (flow != nullptr && quiven_token_stamp_experimental(flow, rec->id))
        m.len |= QUIVEN_STAMP_MATCH_EXPERIMENTAL;
    return m;
}

bool debug_on(jlog *log)
{
    return ((log->severities >> JLOG_DBG) & 1u) &&
           jlog_test(log, kFacility, sizeof(kFacility) - 1, JLOG_DBG, 0) == 0;
}

// Appends a formatted piece of at most 16 characters.
void text_add(char *text, size_t cap, size_t *len, const char *piece)
{
    size_t n = std::strlen(piece);
    if (n > 16)
        n = 16;
    if (*len + n + 1 > cap)
        return;
    std::memcpy(text + *len, piece, n);
    *len += n;
    text[*len] = 0;
}

struct group_pass {
    const quiven_token_group *g;
    quiven_token_stream_group *sg;
    quiven_stamp_match *found;  // the group's found stamps
    uint32_t found_count;
    uint32_t room;              // what the group may still find
};

// The non-strict stamps over the new footsteps [from, to).
void nonstrict_run(group_pass *p, uint32_t from, uint32_t to, quiven_entry *entry, quiven_flow *flow)
{
    const quiven_token_group *g = p->g;
    quiven_token_stream_group *sg = p->sg;
    const uint32_t words = (sg->nonstrict_count + 63) / 64;
    for (uint32_t i = from; i < to && p->found_count < p->room; i++) {
        const quiven_token_footstep &fs = sg->strict.steps[i];
        auto step_list = [&](uint32_t idx, bool skip_advanced) {
            if (g->index_stamps == nullptr || g->index_stamps[idx] == nullptr)
                return;
            for (uint16_t j = 0; j < g->index_stamps_len[idx] && p->found_count < p->room; j++) {
                uint32_t s = g->index_stamps[idx][j];
                quiven_nonstrict_state &st = sg->nonstrict[s];
                if (st.flags & QUIVEN_NONSTRICT_FOUND)
                    continue;
                if (skip_advanced && ((sg->advanced[s / 64] >> (s % 64)) & 1))
                    continue;
                uint32_t before = st.progress;
                uint32_t items = 0;
                s_stamps_nonstrict_step(&st, g, s, &fs, 1, p->found + p->found_count, &items, entry, flow);
                p->found_count += items;
                if (st.progress != before)
                    sg->advanced[s / 64] |= UINT64_C(1) << (s % 64);
            }
        };
        step_list(static_cast<uint32_t>(fs.index), false);
        if (fs.start & QUIVEN_FOOTSTEP_WORD)
            step_list(0, true);
        std::memset(sg->advanced, 0, words * sizeof(uint64_t));
    }
}

}  // namespace

bool quiven_token_stamp_experimental(const quiven_flow *flow, int32_t number)
{
    if (flow->handle == nullptr || flow->ts_heap == nullptr)
        return false;
    const void *root = quiven_handle_module_data_get(flow->handle, quiven_module_ts.index);
    if (root == nullptr)
        return false;
    const quiven_ts_root *r = quiven_ts_root_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, root));
    if (r == nullptr || r->exp_stamps < 0)
        return false;
    const quiven_ts_stamps *stamps = quiven_ts_stamps_at(flow->ts_heap, r->exp_stamps);
    return stamps != nullptr && quiven_ts_stamps_contains(stamps, number) != 0;
}

// ---- the stream -------------------------------------------------------------------------

int quiven_stamps_strict_stream_init(const quiven_env *env, quiven_stamps_strict *m,
                                     const quiven_token_group *g)
{
    *m = quiven_stamps_strict{};
    uint32_t capacity = 0;
    if (g->strict_count > 0)
        capacity = QUIVEN_TOKEN_STRICT_STEPS * g->strict_max_len;
    else if (g->nonstrict_count > 0)
        capacity = QUIVEN_TOKEN_NONSTRICT_STEPS;
    if (capacity == 0)
        return QUIVEN_RC_OK;
    const uint32_t words = g->strict.words;
    m->done = static_cast<uint64_t *>(quiven_mem_calloc(env, 5 * static_cast<size_t>(words) + 1, sizeof(uint64_t)));
    m->steps = static_cast<quiven_token_footstep *>(
        quiven_mem_malloc(env, capacity * sizeof(quiven_token_footstep)));
    if (m->done == nullptr || m->steps == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for tokens");
        return QUIVEN_RC_FAIL;
    }
    m->capacity = capacity;
    return QUIVEN_RC_OK;
}

void quiven_token_stream_free(quiven_mem_handle *mem, quiven_token_stream *stream)
{
    if (stream == nullptr)
        return;
    for (uint32_t i = 0; i < stream->count; i++) {
        quiven_token_stream_group &sg = stream->groups[i];
        quiven_tokenizer_deinit(mem, &sg.tok);
        quiven_mem_free(mem, sg.strict.done);
        quiven_mem_free(mem, sg.strict.steps);
        quiven_mem_free(mem, sg.nonstrict);
        quiven_mem_free(mem, sg.advanced);
    }
    quiven_mem_free(mem, stream);
}

quiven_token_stream *quiven_token_stream_group_init(const quiven_env *env,
                                                    const quiven_token_state *state)
{
    auto *s = static_cast<quiven_token_stream *>(quiven_mem_calloc(
        env, 1, sizeof(quiven_token_stream) + state->group_count * sizeof(quiven_token_stream_group)));
    if (s == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation failure");
        return nullptr;
    }
    quiven_owned<quiven_token_stream, quiven_mem_handle, quiven_token_stream_free> owned(env->mem, s);
    s->count = state->group_count;
    for (uint32_t i = 0; i < state->group_count; i++) {
        const quiven_token_group *g = &state->groups[i];
        quiven_token_stream_group &sg = s->groups[i];
        if (quiven_tokenizer_init(env, &sg.tok, g) != QUIVEN_RC_OK) {
            JLOG(env->log, JLOG_ERR, kFacility, "memory allocation failure");
            return nullptr;
        }
        if (quiven_stamps_strict_stream_init(env, &sg.strict, g) != QUIVEN_RC_OK)
            return nullptr;
        if (g->nonstrict_count > 0) {
            sg.nonstrict_count = g->nonstrict_count;
            sg.nonstrict = static_cast<quiven_nonstrict_state *>(
                quiven_mem_calloc(env, g->nonstrict_count, sizeof(quiven_nonstrict_state)));
            sg.advanced = static_cast<uint64_t *>(
                quiven_mem_calloc(env, (g->nonstrict_count + 63) / 64, sizeof(uint64_t)));
            if (sg.nonstrict == nullptr || sg.advanced == nullptr) {
                JLOG(env->log, JLOG_ERR, kFacility, "memory allocation failure");
                return nullptr;
            }
        }
    }
    return owned.release();
}

// ---- the matchers -------------------------------------------------------------------------

int quiven_stamps_strict_stream(quiven_stamps_strict *m, const quiven_token_group *g,
                                quiven_stamp_match *out, uint32_t *items, bool final,
                                quiven_entry *, quiven_flow *flow, const jlog *log)
{
    const uint32_t room = *items;
    *items = 0;
    if (g->strict_count == 0 || m->steps == nullptr)
        return QUIVEN_RC_OK;
    const quiven_stamp_table *t = &g->strict;
    const uint32_t w = t->words;
    const uint32_t maxlen = g->strict_max_len;
    strict_scratch x = scratch_of(m, w);
    std::memcpy(x.d, m->done, w * sizeof(uint64_t));
    while (*items < room) {
        const uint32_t avail = m->count - m->cursor;
        if (avail < maxlen && (avail == 0 || !final))
            break;
        const quiven_token_footstep *steps = m->steps + m->cursor;
        const uint32_t row = (m->flags & QUIVEN_STRICT_STARTED) ? 0 : QUIVEN_STAMP_ANCHOR_ROW;
        m->flags |= QUIVEN_STRICT_STARTED;
        // The sets of a footstep: the table's own rows unless the word
        // flag asks for the identifier's too.
        const uint64_t *in, *end;
        auto sets = [&](uint32_t r, const quiven_token_footstep &fs, uint64_t *in_buf, uint64_t *end_buf) {
            if (fs.start & QUIVEN_FOOTSTEP_WORD) {
                load_step(t, r, fs, in_buf, end_buf);
                in = in_buf;
                end = end_buf;
            } else {
                in = quiven_stamp_table_set(t, r, static_cast<uint32_t>(fs.index), QUIVEN_TOKEN_IN);
                end = quiven_stamp_table_set(t, r, static_cast<uint32_t>(fs.index), QUIVEN_TOKEN_END);
            }
        };
        sets(row, steps[0], x.a, x.b);
        if (quiven_bits_is_zero(in, w)) {
            m->cursor++;  // begins no stamp
            continue;
        }
        if (in != x.a)
            std::memcpy(x.a, in, w * sizeof(uint64_t));
        quiven_bits_or_and(x.d, x.a, end, x.d, w);
        const uint32_t lim = avail < maxlen ? avail : maxlen;
        for (uint32_t k = 1; k < lim; k++) {
            sets(k, steps[k], x.n, x.b);
            const uint64_t *next = in;
            if (steps[k].token == QUIVEN_TOKEN_IDENT && (steps[k].len & QUIVEN_FOOTSTEP_REPEAT))
                next = end;  // a run of identifiers can only end a stamp
            if (!quiven_bits_and(x.a, next, x.a, w))
                break;
            quiven_bits_or_and(x.d, x.a, end, x.d, w);
        }
        if (quiven_bits_equal(x.d, m->done, w)) {
            m->cursor++;
            continue;
        }
        const int64_t r = lowest_new(x.d, m->done, w);
        std::memcpy(m->done, x.d, w * sizeof(uint64_t));
        const quiven_stamp_record *rec = &g->records[r];
        if (rec->count == 0) {
            JLOG(const_cast<jlog *>(log), JLOG_ERR, kFacility, "stamp_len cannot be zero");
            return QUIVEN_RC_FAIL;
        }
        const auto n = static_cast<uint32_t>(rec->count);
        const quiven_token_footstep &first = steps[0];
        const quiven_token_footstep &last = steps[n - 1];
        uint64_t start = step_start(first);
        if (first.len & QUIVEN_FOOTSTEP_REPEAT)
            start += step_len(first);
        out[(*items)++] = found_stamp(rec, start, step_start(last) + step_len(last), flow);
        m->cursor += (n > 1 && (last.len & QUIVEN_FOOTSTEP_REPEAT)) ? n - 1 : n;
    }
    return QUIVEN_RC_OK;
}

int s_stamps_nonstrict_step(quiven_nonstrict_state *st, const quiven_token_group *g,
                            uint32_t stamp, const quiven_token_footstep *steps, uint32_t count,
                            quiven_stamp_match *out, uint32_t *items, quiven_entry *,
                            quiven_flow *flow)
{
    const quiven_nonstrict_stamp &ns = g->nonstrict[stamp];
    const quiven_stamp_record *rec = &g->records[ns.record];
    for (uint32_t i = 0; i < count && st->progress < rec->count; i++) {
        const quiven_token_footstep &fs = steps[i];
        const int32_t want = ns.tokens[st->progress];
        if (fs.token != want && !((fs.start & QUIVEN_FOOTSTEP_WORD) && want == QUIVEN_TOKEN_IDENT))
            continue;
        if (st->progress++ == 0)
            st->start = step_start(fs);
        if (st->progress == rec->count) {
            st->flags |= QUIVEN_NONSTRICT_FOUND;
            out[(*items)++] = found_stamp(rec, st->start, step_start(fs) + step_len(fs), flow);
            return QUIVEN_RC_OK;
        }
    }
    return QUIVEN_RC_OK;
}

// ---- the run of an entry ------------------------------------------------------------------

int s_token_entry_process_groups(const quiven_token_state *state, quiven_token_stream *stream,
                                 const quiven_buf_chain *chain, const quiven_buf_ptr *end,
                                 uint32_t room, quiven_entry *entry, quiven_flow *flow,
                                 const jlog *log, quiven_token_debug_fn debug,
                                 quiven_token_save_fn save)
{
    quiven_buf_ptr fallback;
    if (end == nullptr) {
        fallback = quiven_token_chain_end(chain);
        end = &fallback;
    }
    const bool final = quiven_token_data_final(end);
    quiven_stamp_match found[QUIVEN_TOKEN_ENTRY_STAMPS];
    if (room > QUIVEN_TOKEN_ENTRY_STAMPS)
        room = QUIVEN_TOKEN_ENTRY_STAMPS;
    uint32_t total = 0;
    for (uint32_t gi = 0; gi < stream->count && total < room; gi++) {
        const quiven_token_group *g = &state->groups[gi];
        quiven_token_stream_group *sg = &stream->groups[gi];
        quiven_stamps_strict *m = &sg->strict;
        if (m->steps == nullptr)
            continue;
        group_pass p{g, sg, found, 0, room - total};
        bool progress;
        do {
            progress = false;
            const uint32_t free_slots = m->capacity - m->count;
            uint32_t n = free_slots;
            s_token_stream_next(&sg->tok, m->steps + m->count, &n, g, chain, end);
            const uint32_t from = m->count;
            m->count += n;
            if (n > 0 && debug != nullptr && debug(m->steps + from, n, gi, flow, entry) != 0)
                return QUIVEN_RC_FAIL;
            uint32_t items = p.room - p.found_count;
            if (quiven_stamps_strict_stream(m, g, found + p.found_count, &items, final && n < free_slots,
                                            entry, flow, log) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            p.found_count += items;
            if (n > 0 && p.found_count < p.room && sg->nonstrict_count > 0)
                nonstrict_run(&p, from, m->count, entry, flow);
            if (g->strict_count == 0) {
                m->count = 0;  // the buffer only carries footsteps to the non-strict steps
            } else if (m->cursor > 0) {
                std::memmove(m->steps, m->steps + m->cursor, (m->count - m->cursor) * sizeof(quiven_token_footstep));
                m->count -= m->cursor;
                m->cursor = 0;
                progress = true;
            }
            progress = progress || n > 0;
        } while (progress && p.found_count < p.room);
        if (p.found_count > 0 && save != nullptr && save(found, p.found_count, gi, flow, entry) != 0)
            return QUIVEN_RC_FAIL;
        total += p.found_count;
    }
    return QUIVEN_RC_OK;
}

// ---- saving and debugging -----------------------------------------------------------------

int quiven_token_stamp_save(const quiven_stamp_match *found, uint32_t count, uint32_t group,
                            quiven_flow *flow, quiven_entry *entry)
{
    quiven_env *env = &flow->env;
    if (debug_on(env->log)) {
        char text[QUIVEN_TOKEN_ENTRY_STAMPS * 16 + 1] = "";
        size_t len = 0;
        for (uint32_t i = 0; i < count; i++) {
            char piece[32];
            std::snprintf(piece, sizeof(piece), "%d,", found[i].stamp->id);
            text_add(text, sizeof(text), &len, piece);
        }
        if (len > 0)
            text[len - 1] = 0;
        JLOG(env->log, JLOG_DBG, kFacility, "group %u: stamps found: %s", group, text);
    }
    quiven_metrics_entry *me = &entry->metrics;
    for (uint32_t i = 0; i < count; i++) {
        const quiven_stamp_match &f = found[i];
        const int32_t id = f.stamp->id;
        uint32_t lo = 0, hi = me->stamp_count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (me->stamps[mid].stamp->id < id)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < me->stamp_count && me->stamps[lo].stamp->id == id) {
            me->stamps[lo] = f;
        } else {
            auto *grown = static_cast<quiven_stamp_match *>(
                quiven_mem_realloc(env, me->stamps, (me->stamp_count + 1) * sizeof(quiven_stamp_match)));
            if (grown == nullptr) {
                JLOG(env->log, JLOG_ERR, kFacility, "Cannot save a stamp");
                return QUIVEN_RC_FAIL;
            }
            me->stamps = grown;
            std::memmove(grown + lo + 1, grown + lo, (me->stamp_count - lo) * sizeof(quiven_stamp_match));
            grown[lo] = f;
            me->stamp_count++;
        }
        quiven_gattack_item item{};
        item.id = id;
        const bool experimental =
            (f.len & QUIVEN_STAMP_MATCH_EXPERIMENTAL) != 0 || quiven_entry_is_experimental(entry);
        if (quiven_gattack_entry_add_attack(flow, entry, &item, static_cast<uint32_t>(f.stamp->attack_type),
                                            experimental, QUIVEN_GA_STAMP) != QUIVEN_RC_OK) {
            JLOG(env->log, JLOG_ERR, kFacility, "Cannot process new stamp for attack groups");
            return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}

int quiven_tokens_debug_print(const quiven_token_footstep *steps, uint32_t count, uint32_t group,
                              quiven_flow *flow, quiven_entry *)
{
    if (flow == nullptr || !debug_on(flow->env.log))
        return QUIVEN_RC_OK;
    constexpr size_t kMax = 512;  // footsteps per line
    char text[kMax * 16 + 1] = "";
    size_t len = 0;
    for (uint32_t i = 0; i < count && i < kMax; i++) {
        char piece[32];
        if (steps[i].start & QUIVEN_FOOTSTEP_WORD)
            std::snprintf(piece, sizeof(piece), "[%d,%u]:", steps[i].token, 0u);
        else
            std::snprintf(piece, sizeof(piece), "%d:", steps[i].token);
        text_add(text, sizeof(text), &len, piece);
    }
    if (len > 0)
        text[len - 1] = 0;
    JLOG(flow->env.log, JLOG_DBG, kFacility, "group %u: tokens found: %s", group, text);
    return QUIVEN_RC_OK;
}
