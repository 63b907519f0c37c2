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
// Both matchers walk the group's load-time index (quiven_stamp_index): the
// strict one over the group's own records only, skipping starts that no
// stamp can use past their first footstep; the non-strict one touching per
// footstep only the stamps waiting for its token number.
//
// Invariants:
//   1. a strict stamp is reported at most once per entry and group: the
//      done set keeps every record completed so far, also those that were
//      not reported because a lower record completed from the same start;
//      a start cell is spent once all its one-token stamps are done;
//   2. the buffer holds at most 16 times the longest strict stamp; what
//      lies before the cursor can begin no stamp any more;
//   3. a group without strict stamps but with non-strict ones gets a
//      buffer of its own, emptied after each pass, so its stamps are found;
//      a group without any stamp tokenizes nothing;
//   4. the entry's found-stamp list is sorted by stamp number (as the
//      engine's signed 32-bit ids compare) and holds at most 64 items;
//   5. a non-strict stamp that is neither found nor stuck (its next token
//      number has no token index) has exactly one waiting bit set: the one
//      of its next token in that token's key.

#include <cstdio>
#include <cstring>

#include "main/quiven_handle.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"
#include "vexadet/quiven_token.h"

namespace {

constexpr char kFacility[] = "metric.token";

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

// One non-strict stamp advances on a footstep: its waiting bit moves to its
// next token's key; a stamp that completes is found.
inline void nonstrict_advance(group_pass *p, uint32_t s, const quiven_token_footstep &fs, quiven_flow *flow)
{
    const quiven_stamp_index *x = p->g->index;
    quiven_nonstrict_state &st = p->sg->nonstrict[s];
    const uint32_t *bits = x->wait_bit + static_cast<size_t>(s) * QUIVEN_STAMP_WAIT_BITS;
    uint64_t *waiting = p->sg->waiting;
    const uint32_t had = bits[st.progress];
    waiting[had / 64] &= ~(UINT64_C(1) << (had % 64));
    if (st.progress++ == 0)
        st.start = step_start(fs);
    const uint32_t next = bits[st.progress];
    if (next == QUIVEN_STAMP_DONE_BIT) {
        const quiven_stamp_record *rec = &p->g->records[p->g->nonstrict[s].record];
        st.flags |= QUIVEN_NONSTRICT_FOUND;
        p->found[p->found_count++] = found_stamp(rec, st.start, step_start(fs) + step_len(fs), flow);
    } else if (next != QUIVEN_STAMP_NO_BIT) {
        waiting[next / 64] |= UINT64_C(1) << (next % 64);
    }
}

// Walks the set bits of a key's waiting words (copied before the footstep)
// as stamp positions, ascending.
struct wait_walk {
    const uint64_t *words;
    const uint32_t *list;
    uint32_t count;
    uint32_t w = 0;
    uint64_t bits = 0;
    wait_walk(const uint64_t *words_, const uint32_t *list_, uint32_t count_)
        : words(words_), list(list_), count(count_), bits(count_ > 0 ? words_[0] : 0)
    {
    }
    // The next stamp, or UINT32_MAX.
    uint32_t next()
    {
        while (bits == 0) {
            if (++w >= count)
                return UINT32_MAX;
            bits = words[w];
        }
        const uint32_t j = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        return list[j];
    }
};

bool member(const uint64_t *set, uint32_t s)
{
    return (set[s / 64] >> (s % 64)) & 1;
}

// The non-strict stamps over the new footsteps [from, to).  A footstep
// advances the stamps waiting for its token number, and with the word flag
// those waiting for an identifier: first, in stamp order, those listed for
// the footstep's index, then those listed for the identifier alone (the
// order in which the lists are walked), until the room is used up.
void nonstrict_run(group_pass *p, uint32_t from, uint32_t to, quiven_flow *flow)
{
    const quiven_stamp_index *x = p->g->index;
    quiven_token_stream_group *sg = p->sg;
    if (x == nullptr || x->key_count == 0)
        return;
    const uint32_t kw = x->key_words_max;
    uint64_t *own = sg->waiting + x->key_word[x->key_count];  // scratch: the footstep's key
    uint64_t *ident = own + kw;                               // scratch: the identifier's key
    for (uint32_t i = from; i < to && p->found_count < p->room; i++) {
        const quiven_token_footstep &fs = sg->strict.steps[i];
        const uint32_t k = x->index_key[fs.index];
        const bool word = (fs.start & QUIVEN_FOOTSTEP_WORD) && x->key_ident != QUIVEN_STAMP_NO_KEY &&
                          k != x->key_ident;
        uint32_t own_words = 0, ident_words = 0;
        bool any = false;
        if (k != QUIVEN_STAMP_NO_KEY) {
            own_words = x->key_word[k + 1] - x->key_word[k];
            for (uint32_t w = 0; w < own_words; w++)
                any |= (own[w] = sg->waiting[x->key_word[k] + w]) != 0;
        }
        if (word) {
            ident_words = x->key_word[x->key_ident + 1] - x->key_word[x->key_ident];
            for (uint32_t w = 0; w < ident_words; w++)
                any |= (ident[w] = sg->waiting[x->key_word[x->key_ident] + w]) != 0;
        }
        if (!any)
            continue;
        const uint64_t *held = k != QUIVEN_STAMP_NO_KEY ? x->key_member + static_cast<size_t>(k) * x->ns_words : nullptr;
        // Listed for the footstep's index: its own waiters and the
        // identifier's waiters that hold its number, merged in stamp order.
        wait_walk a(own, k != QUIVEN_STAMP_NO_KEY ? x->key_list[k] : nullptr, own_words);
        wait_walk b(ident, word ? x->key_list[x->key_ident] : nullptr, ident_words);
        auto next_held = [&] {
            for (uint32_t s = b.next(); s != UINT32_MAX; s = b.next())
                if (held != nullptr && member(held, s))
                    return s;
            return UINT32_MAX;
        };
        uint32_t sa = a.next(), sb = word ? next_held() : UINT32_MAX;
        while ((sa != UINT32_MAX || sb != UINT32_MAX) && p->found_count < p->room) {
            if (sa < sb) {
                nonstrict_advance(p, sa, fs, flow);
                sa = a.next();
            } else {
                nonstrict_advance(p, sb, fs, flow);
                sb = next_held();
            }
        }
        if (!word)
            continue;
        // Then the identifier's waiters listed for the identifier only.
        wait_walk c(ident, x->key_list[x->key_ident], ident_words);
        for (uint32_t s = c.next(); s != UINT32_MAX && p->found_count < p->room; s = c.next())
            if (held == nullptr || !member(held, s))
                nonstrict_advance(p, s, fs, flow);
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

namespace {

// The pieces of one stream group.
quiven_token_stream_sizes sizes_of(const quiven_token_group *g)
{
    quiven_token_stream_sizes z{};
    z.live = (g->lexer.words != 0 ? g->lexer.words : 1) * sizeof(uint64_t);
    if (g->strict_count > 0)
        z.capacity = QUIVEN_TOKEN_STRICT_STEPS * g->strict_max_len;
    else if (g->nonstrict_count > 0)
        z.capacity = QUIVEN_TOKEN_NONSTRICT_STEPS;
    if (z.capacity == 0)
        return z;  // no stamp: nothing is tokenized
    const quiven_stamp_index *x = g->index;
    // The done set, the scratch of one start (the candidates' words and
    // their word numbers), then the spent bits of the start cells.
    const size_t spent = x != nullptr ? (2 * static_cast<size_t>(x->cells) + 63) / 64 : 0;
    z.done = (3 * static_cast<size_t>(x != nullptr ? x->strict_words : 0) + spent + 1) * sizeof(uint64_t);
    z.steps = z.capacity * sizeof(quiven_token_footstep);
    if (g->nonstrict_count > 0) {
        z.nonstrict = (g->nonstrict_count * sizeof(quiven_nonstrict_state) + 7) / 8 * 8;
        // The waiting sets, then two keys' words of scratch.
        const size_t sets = x != nullptr ? x->key_word[x->key_count] : 0;
        z.waiting_init = sets * sizeof(uint64_t);
        z.waiting = (sets + 2 * static_cast<size_t>(x != nullptr ? x->key_words_max : 0) + 1) * sizeof(uint64_t);
    }
    return z;
}

size_t stream_head_bytes(const quiven_token_state *state)
{
    return (sizeof(quiven_token_stream) + state->group_count * sizeof(quiven_token_stream_group) + 7) / 8 * 8;
}

}  // namespace

void quiven_token_stream_free(quiven_mem_handle *mem, quiven_token_stream *stream)
{
    quiven_mem_free(mem, stream);  // one block with all its groups' pieces
}

void quiven_token_stream_sizes_fill(quiven_token_state *state)
{
    state->stream_bytes = stream_head_bytes(state);
    state->stream_zeroed = 0;
    for (uint32_t i = 0; i < state->group_count; i++) {
        quiven_token_group *g = &state->groups[i];
        g->stream = sizes_of(g);
        const quiven_token_stream_sizes &z = g->stream;
        state->stream_zeroed += z.live + z.done + z.nonstrict;
        state->stream_bytes += z.live + z.done + z.steps + z.nonstrict + z.waiting;
    }
}

size_t quiven_token_stream_bytes(const quiven_token_state *state)
{
    return state->stream_bytes;
}

// The pieces that start zeroed (every group's live set, done set and
// non-strict states) lie together behind the head and are cleared with it
// at once; the footstep buffers and the waiting sets, copied from the
// index, follow.
quiven_token_stream *quiven_token_stream_lay(void *mem, const quiven_token_state *state)
{
    const size_t head = stream_head_bytes(state);
    auto *block = static_cast<char *>(mem);
    std::memset(block, 0, head + state->stream_zeroed);
    auto *s = reinterpret_cast<quiven_token_stream *>(block);
    s->count = state->group_count;
    char *zero_at = block + head;
    char *rest_at = zero_at + state->stream_zeroed;
    auto take = [](char *&at, size_t bytes) {
        char *p = at;
        at += bytes;
        return bytes > 0 ? p : nullptr;
    };
    for (uint32_t i = 0; i < state->group_count; i++) {
        const quiven_token_group *g = &state->groups[i];
        quiven_token_stream_group &sg = s->groups[i];
        const quiven_token_stream_sizes &z = g->stream;
        quiven_tokenizer_start(&sg.tok, reinterpret_cast<uint64_t *>(take(zero_at, z.live)));  // cleared with the head
        sg.strict.done = reinterpret_cast<uint64_t *>(take(zero_at, z.done));
        sg.nonstrict = reinterpret_cast<quiven_nonstrict_state *>(take(zero_at, z.nonstrict));
        sg.nonstrict_count = sg.nonstrict != nullptr ? g->nonstrict_count : 0;
        sg.strict.steps = reinterpret_cast<quiven_token_footstep *>(take(rest_at, z.steps));
        sg.strict.capacity = z.capacity;
        sg.waiting = reinterpret_cast<uint64_t *>(take(rest_at, z.waiting));
        if (z.waiting_init > 0)
            std::memcpy(sg.waiting, g->index->wait_init, z.waiting_init);
    }
    return s;
}

quiven_token_stream *quiven_token_stream_group_init(const quiven_env *env,
                                                    const quiven_token_state *state)
{
    void *block = quiven_mem_malloc(env, quiven_token_stream_bytes(state));
    if (block == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation failure");
        return nullptr;
    }
    return quiven_token_stream_lay(block, state);
}

// ---- the matchers -------------------------------------------------------------------------

namespace {

// The candidates of one strict start: the non-zero words of their set.
struct strict_walk {
    uint64_t *bits;
    uint32_t *word;
    uint32_t count;
};

// The strict records that footstep k of a start completes: the candidates
// that end there and are not done yet go into the done set; the lowest
// such local number is kept in *low.
inline void strict_ends(const strict_walk &c, const uint64_t *end, const uint64_t *end_ident,
                        uint64_t *done, int64_t *low)
{
    for (uint32_t j = 0; j < c.count; j++) {
        const uint32_t w = c.word[j];
        uint64_t e = end[w];
        if (end_ident != nullptr)
            e |= end_ident[w];
        const uint64_t x = c.bits[j] & e & ~done[w];
        if (x == 0)
            continue;
        done[w] |= x;
        const int64_t l = static_cast<int64_t>(w) * 64 + __builtin_ctzll(x);
        if (*low < 0 || l < *low)
            *low = l;
    }
}

// The one-token stamps of a start cell (start row srow: 0 row 0, 1
// anchored): those not done yet become done, and the cell is marked spent.
inline void strict_singles(const quiven_stamp_index *x, uint32_t srow, uint32_t cell, uint64_t *done,
                           uint64_t *spent, int64_t *low)
{
    const uint32_t bit = srow * x->cells + cell;
    if ((spent[bit / 64] >> (bit % 64)) & 1)
        return;
    const uint32_t *off = x->single_off + srow * (x->cells + 1);
    for (uint32_t j = off[cell]; j < off[cell + 1]; j++) {
        const uint32_t w = x->single_word[j];
        const uint64_t n = x->single_bits[j] & ~done[w];
        if (n == 0)
            continue;
        done[w] |= n;
        const int64_t l = static_cast<int64_t>(w) * 64 + __builtin_ctzll(n);
        if (*low < 0 || l < *low)
            *low = l;
    }
    spent[bit / 64] |= UINT64_C(1) << (bit % 64);  // all of them are done now
}

// The sets of footstep k of a start: what the candidates must hold to go
// on (row k "in", or "end" for a run of identifiers, which can only end a
// stamp) and what ends there, with the identifier's for the word flag.
struct step_sets {
    const uint64_t *next, *next_ident, *end, *end_ident;
    step_sets(const quiven_stamp_index *x, uint32_t k, const quiven_token_footstep &fs)
    {
        const auto i = static_cast<uint32_t>(fs.index);
        const bool word = (fs.start & QUIVEN_FOOTSTEP_WORD) != 0;
        const bool ends_only = fs.token == QUIVEN_TOKEN_IDENT && (fs.len & QUIVEN_FOOTSTEP_REPEAT);
        const uint32_t which = ends_only ? QUIVEN_TOKEN_END : QUIVEN_TOKEN_IN;
        next = quiven_stamp_index_set(x, k, i, which);
        end = quiven_stamp_index_set(x, k, i, QUIVEN_TOKEN_END);
        next_ident = word ? quiven_stamp_index_set(x, k, 0, which) : nullptr;
        end_ident = word ? quiven_stamp_index_set(x, k, 0, QUIVEN_TOKEN_END) : nullptr;
    }
    uint64_t next_of(uint32_t w) const { return next[w] | (next_ident != nullptr ? next_ident[w] : 0); }
};

// Whether any stamp goes on from the start footstep to the next one.
inline bool strict_pair(const quiven_stamp_index *x, bool first, const quiven_token_footstep &f0,
                        const quiven_token_footstep &f1)
{
    if (x->pairs == nullptr)
        return false;
    const bool ends_only = f1.token == QUIVEN_TOKEN_IDENT && (f1.len & QUIVEN_FOOTSTEP_REPEAT);
    const uint64_t *rows =
        x->pairs + (static_cast<size_t>(first ? 1 : 0) * 2 + (ends_only ? 1 : 0)) * x->cells * x->pair_words;
    auto has = [&](uint32_t a, uint32_t b) {
        return (rows[static_cast<size_t>(a) * x->pair_words + b / 64] >> (b % 64)) & 1;
    };
    const auto a = static_cast<uint32_t>(f0.index), b = static_cast<uint32_t>(f1.index);
    const bool wa = (f0.start & QUIVEN_FOOTSTEP_WORD) != 0, wb = (f1.start & QUIVEN_FOOTSTEP_WORD) != 0;
    return has(a, b) || (wb && has(a, 0)) || (wa && (has(0, b) || (wb && has(0, 0))));
}

// Moves the cursor of a started entry over the footsteps that begin no
// stamp (start row 0).  Whether one begins a stamp depends on its own
// index and word flag alone, so it may be passed before the footsteps
// after it have come.
inline void strict_skip_idle(quiven_stamps_strict *m, const quiven_stamp_index *x)
{
    const uint32_t *off = x->start_off;
    const bool ident_starts = off[0] != off[1];
    uint32_t c = m->cursor;
    while (c < m->count) {
        const quiven_token_footstep &fs = m->steps[c];
        const auto idx = static_cast<uint32_t>(fs.index);
        if (off[idx] != off[idx + 1] || (ident_starts && (fs.start & QUIVEN_FOOTSTEP_WORD)))
            break;
        c++;
    }
    m->cursor = c;
}

// Reports the stamp of local number `low` from the start at the cursor.
int strict_report(quiven_stamps_strict *m, const quiven_token_group *g, const quiven_stamp_index *x,
                  const quiven_token_footstep *steps, int64_t low, quiven_stamp_match *out, uint32_t *items,
                  const quiven_flow *flow, const jlog *log)
{
    const quiven_stamp_record *rec = &g->records[x->strict_records[low]];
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
    return QUIVEN_RC_OK;
}

}  // namespace

int quiven_stamps_strict_stream(quiven_stamps_strict *m, const quiven_token_group *g,
                                quiven_stamp_match *out, uint32_t *items, bool final,
                                quiven_entry *, quiven_flow *flow, const jlog *log)
{
    const uint32_t room = *items;
    *items = 0;
    const quiven_stamp_index *x = g->index;
    if (g->strict_count == 0 || m->steps == nullptr || x == nullptr || x->strict_local == 0)
        return QUIVEN_RC_OK;
    const uint32_t w = x->strict_words;
    const uint32_t maxlen = g->strict_max_len;
    const uint32_t anchor = x->strict_rows - 1;
    strict_walk c{m->done + w, reinterpret_cast<uint32_t *>(m->done + 2 * w), 0};
    uint64_t *spent = m->done + 3 * w;  // per start row and cell: its one-token stamps all done
    while (*items < room) {
        if (m->flags & QUIVEN_STRICT_STARTED)
            strict_skip_idle(m, x);
        const uint32_t avail = m->count - m->cursor;
        if (avail < maxlen && (avail == 0 || !final))
            break;
        const quiven_token_footstep *steps = m->steps + m->cursor;
        const bool first = !(m->flags & QUIVEN_STRICT_STARTED);
        const uint32_t row = first ? anchor : 0;
        m->flags |= QUIVEN_STRICT_STARTED;
        // The candidates: the start row's "in" set of the footstep's index,
        // with the identifier's for the word flag.
        const auto idx = static_cast<uint32_t>(steps[0].index);
        const bool word = (steps[0].start & QUIVEN_FOOTSTEP_WORD) != 0;
        const uint32_t *off = x->start_off + (first ? x->cells + 1 : 0);
        const uint32_t *own = x->start_words + off[idx], *own_end = x->start_words + off[idx + 1];
        const uint32_t *id = x->start_words + off[0], *id_end = word ? x->start_words + off[1] : id;
        if (own == own_end && id == id_end) {
            m->cursor++;  // begins no stamp
            continue;
        }
        // The one-token stamps of the start.
        int64_t low = -1;
        const uint32_t srow = first ? 1 : 0;
        strict_singles(x, srow, idx, m->done, spent, &low);
        if (word)
            strict_singles(x, srow, 0, m->done, spent, &low);
        const uint32_t lim = avail < maxlen ? avail : maxlen;
        if (lim < 2 || !strict_pair(x, first, steps[0], steps[1])) {
            if (low < 0)
                m->cursor++;
            else if (strict_report(m, g, x, steps, low, out, items, flow, log) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            continue;
        }
        // The candidates that go on to the second footstep, made from the
        // start words at once; then the later footsteps.
        const uint64_t *in = quiven_stamp_index_set(x, row, idx, QUIVEN_TOKEN_IN);
        const uint64_t *in_ident = word ? quiven_stamp_index_set(x, row, 0, QUIVEN_TOKEN_IN) : nullptr;
        step_sets k1(x, 1, steps[1]);
        c.count = 0;
        while (own != own_end || id != id_end) {
            uint32_t wn;
            if (id == id_end || (own != own_end && *own < *id))
                wn = *own++;
            else if (own == own_end || *id < *own)
                wn = *id++;
            else
                wn = (own++, *id++);
            const uint64_t a = (in[wn] | (in_ident != nullptr ? in_ident[wn] : 0)) & k1.next_of(wn);
            if (a != 0) {
                c.word[c.count] = wn;
                c.bits[c.count++] = a;
            }
        }
        if (c.count > 0)
            strict_ends(c, k1.end, k1.end_ident, m->done, &low);
        for (uint32_t k = 2; k < lim && c.count > 0; k++) {
            step_sets ks(x, k, steps[k]);
            uint32_t kept = 0;
            for (uint32_t j = 0; j < c.count; j++) {
                const uint32_t wn = c.word[j];
                const uint64_t a = c.bits[j] & ks.next_of(wn);
                if (a != 0) {
                    c.word[kept] = wn;
                    c.bits[kept++] = a;
                }
            }
            c.count = kept;
            if (kept > 0)
                strict_ends(c, ks.end, ks.end_ident, m->done, &low);
        }
        if (low < 0)
            m->cursor++;
        else if (strict_report(m, g, x, steps, low, out, items, flow, log) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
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
                nonstrict_run(&p, from, m->count, flow);
            if (g->strict_count == 0) {
                m->count = 0;  // the buffer only carries footsteps to the non-strict steps
            } else if (m->cursor > 0) {
                std::memmove(m->steps, m->steps + m->cursor, (m->count - m->cursor) * sizeof(quiven_token_footstep));
                m->count -= m->cursor;
                m->cursor = 0;
                progress = true;
            }
            // A tokenizer that left slots free has read all there is, and the
            // matchers have then taken what they can: another round finds
            // nothing.
            progress = (progress || n > 0) && n == free_slots;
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

bool quiven_tokens_debug_on(const quiven_flow *flow)
{
    return flow != nullptr && debug_on(flow->env.log);
}

int quiven_tokens_debug_print(const quiven_token_footstep *steps, uint32_t count, uint32_t group,
                              quiven_flow *flow, quiven_entry *)
{
    if (!quiven_tokens_debug_on(flow))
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
