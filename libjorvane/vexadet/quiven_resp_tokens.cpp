// Response tokens and stamps (see quiven_resp.h).
//
// The tokenizer reads the window from `scan`: at each position the longest
// lexer token of the single group (lowest index among equals, through the
// group's automaton, or its bit sets when it has none) is a match;
// bytes that start none pass one at a time.  A position is read only when
// h bytes follow it (h: the lexer's positions) or the body has ended, so
// every position is decided on the same bytes in any chunking.  A match of
// the open footstep's token number extends it; any other closes it.
//
// The strict matcher starts at each closed footstep that has the group's
// longest strict stamp length of footsteps after it (or any, once the body
// ended) and walks the rows of the group's index (quiven_stamp_index, the
// request side's): the longest stamp wins, among equals the lowest record
// index.

#include <algorithm>
#include <cstring>

#include "core/quiven_vector.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "qvdb/quiven_db.h"
#include "vexadet/quiven_resp.h"

namespace {

constexpr char kFacility[] = "metric.token";

// The longest lexer token at text[0..avail): its length (0: none) and index.
uint32_t longest_token(const quiven_token_lexer *lx, const uint8_t *text, uint64_t avail,
                       uint64_t *live, int32_t *index)
{
    const uint32_t words = lx->words;
    if (words == 0 || lx->rows == 0)
        return 0;
    const uint64_t *in0 = quiven_token_lexer_set(lx, 0, text[0], QUIVEN_TOKEN_IN);
    bool any = false;
    for (uint32_t w = 0; w < words; w++) {
        live[w] = in0[w];
        any |= live[w] != 0;
    }
    uint32_t best = 0;
    const uint64_t max = std::min<uint64_t>(avail, lx->positions);
    for (uint32_t k = 0; any && k < max; k++) {
        if (k > 0) {
            const uint64_t *in = quiven_token_lexer_set(lx, k, text[k], QUIVEN_TOKEN_IN);
            any = false;
            for (uint32_t w = 0; w < words; w++) {
                live[w] &= in[w];
                any |= live[w] != 0;
            }
            if (!any)
                break;
        }
        const uint64_t *end = quiven_token_lexer_set(lx, k, text[k], QUIVEN_TOKEN_END);
        for (uint32_t w = 0; w < words; w++) {
            uint64_t hit = live[w] & end[w];
            if (hit != 0) {
                best = k + 1;
                *index = static_cast<int32_t>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(hit)));
                break;
            }
        }
    }
    return best;
}

int steps_push(const quiven_env *env, quiven_resp_token_state *st, const quiven_resp_footstep &f)
{
    if (st->step_count == st->step_cap) {
        // Made at the first footstep: most flows never see a response body.
        uint32_t cap = st->step_cap == 0 ? QUIVEN_RESP_FOOTSTEPS : st->step_cap * 2;
        auto *n = static_cast<quiven_resp_footstep *>(
            quiven_mem_realloc(env, st->steps, cap * sizeof(quiven_resp_footstep)));
        if (n == nullptr) {
            JLOG(env->log, JLOG_ERR, kFacility, "could not allocate mem");
            return QUIVEN_RC_FAIL;
        }
        st->steps = n;
        st->step_cap = cap;
    }
    st->steps[st->step_count++] = f;
    return QUIVEN_RC_OK;
}

// Appends the chunk to the window, first dropping what lies more than the
// window's size behind both the scan and the oldest waiting excerpt.
int window_add(const quiven_env *env, quiven_resp_token_state *st, const char *data, uint64_t len)
{
    uint64_t keep_from = st->scan > QUIVEN_RESP_WINDOW ? st->scan - QUIVEN_RESP_WINDOW : 0;
    for (uint32_t i = 0; i < st->pending_count; i++)
        keep_from = std::min(keep_from, std::max(st->pending[i].from, st->win_base));
    if (keep_from > st->win_base) {
        uint64_t drop = std::min(keep_from - st->win_base, st->win_len);
        std::memmove(st->win, st->win + drop, st->win_len - drop);
        st->win_len -= drop;
        st->win_base += drop;
    }
    if (st->win_len + len > st->win_cap) {
        uint64_t cap = std::max<uint64_t>(st->win_cap * 2, st->win_len + len);
        auto *n = static_cast<char *>(quiven_mem_realloc(env, st->win, cap));
        if (n == nullptr) {
            JLOG(env->log, JLOG_ERR, kFacility, "could not allocate out_buf");
            return QUIVEN_RC_FAIL;
        }
        st->win = n;
        st->win_cap = cap;
    }
    if (len > 0)
        std::memcpy(st->win + st->win_len, data, len);
    st->win_len += len;
    st->body_len += len;
    return QUIVEN_RC_OK;
}

// A token of n bytes at body position p (lowest index `index` among the
// longest): a match of the open footstep's token number extends it, any
// other closes it.  0 or -1.
int token_found(const quiven_env *env, quiven_resp_token_state *st, const quiven_token_lexer *lx, uint64_t p,
                uint32_t n, int32_t index)
{
    const int32_t token = index >= 0 && static_cast<uint32_t>(index) < lx->capacity ? lx->ids[index] : -1;
    if (token == -1)
        return QUIVEN_RC_OK;
    if (st->open.token == token) {
        st->open.len = p + n - st->open.start;
        return QUIVEN_RC_OK;
    }
    if (st->open.token != -1 && steps_push(env, st, st->open) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    st->open = quiven_resp_footstep{p, n, token, index};
    return QUIVEN_RC_OK;
}

// The positions below `stop` through the group's automaton: a byte that
// begins no token costs one lookup, a candidate one a byte.  The new scan
// position, or UINT64_MAX on failure.
uint64_t tokenize_dfa(const quiven_env *env, quiven_resp_token_state *st, const quiven_token_group *g,
                      const uint8_t *base, uint64_t p, uint64_t stop, uint64_t end)
{
    const quiven_token_dfa *a = &g->dfa;
    const uint32_t classes = a->class_count;
    while (p < stop) {
        const uint8_t *text = base + p;
        uint32_t s = a->next[QUIVEN_TOKEN_DFA_ROOT * classes + a->classes[text[0]]];
        if (s == QUIVEN_TOKEN_DFA_DEAD) {
            p++;
            continue;
        }
        const uint64_t max = std::min<uint64_t>(end - p, g->lexer.positions);
        int32_t index = a->end[s];
        uint32_t n = index >= 0 ? 1 : 0;
        for (uint32_t k = 1; k < max; k++) {
            s = a->next[s * classes + a->classes[text[k]]];
            if (s == QUIVEN_TOKEN_DFA_DEAD)
                break;
            if (a->end[s] >= 0) {
                n = k + 1;
                index = a->end[s];
            }
        }
        if (n == 0) {
            p++;
            continue;
        }
        if (token_found(env, st, &g->lexer, p, n, index) != QUIVEN_RC_OK)
            return UINT64_MAX;
        p += n;
    }
    return p;
}

// Tokenizes the window from the scan position; closed footsteps go to steps.
int tokenize(const quiven_env *env, quiven_resp_token_state *st, const quiven_token_group *g,
             uint64_t *live)
{
    const quiven_token_lexer *lx = &g->lexer;
    const uint64_t h = std::max<uint32_t>(lx->positions, 1);
    const uint64_t end = st->body_len;
    const auto *base = reinterpret_cast<const uint8_t *>(st->win) - st->win_base;
    uint64_t p = st->scan;
    if (g->dfa.next != nullptr) {
        // A position is decided once h bytes follow it or the body ended.
        const uint64_t stop = st->ended ? end : end >= h ? end - h + 1 : 0;
        p = tokenize_dfa(env, st, g, base, p, stop, end);
        if (p == UINT64_MAX)
            return QUIVEN_RC_FAIL;
    }
    while (p < end && (st->ended || end - p >= h)) {
        int32_t index = -1;
        uint32_t n = longest_token(lx, base + p, end - p, live, &index);
        if (n == 0) {
            p++;
            continue;
        }
        if (token_found(env, st, lx, p, n, index) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        p += n;
    }
    st->scan = p;
    if (st->ended && st->open.token != -1) {
        if (steps_push(env, st, st->open) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        st->open.token = -1;
    }
    return QUIVEN_RC_OK;
}

// The excerpt bytes the window holds of [from, to) appended to the match.
void excerpt_fill(quiven_resp_token_state *st, quiven_resp_pending *pd)
{
    quiven_rsp_token_match *m = pd->match;
    uint64_t have = m->len_flag & ~QUIVEN_RSP_TOKEN_FLAG;
    uint64_t at = pd->from + have;
    uint64_t upto = std::min(pd->to, st->body_len);
    if (at < st->win_base || upto <= at)
        return;
    std::memcpy(const_cast<char *>(m->text) + have, st->win + (at - st->win_base), upto - at);
    m->len_flag = (m->len_flag & QUIVEN_RSP_TOKEN_FLAG) | (have + (upto - at));
}

int match_add(const quiven_env *env, quiven_resp_token_state *st, const quiven_token_group *g,
              int record, uint64_t start, uint64_t len, quiven_vector *matches)
{
    const quiven_stamp_record &rec = g->records[record];
    auto *m = static_cast<quiven_rsp_token_match *>(quiven_mem_calloc(env, 1, sizeof(quiven_rsp_token_match)));
    if (m == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate mem");
        return QUIVEN_RC_FAIL;
    }
    m->first = rec.id;
    m->second = rec.attack_type;
    if (len != 0) {
        uint64_t from = start > QUIVEN_RESP_EXCERPT_SIDE ? start - QUIVEN_RESP_EXCERPT_SIDE : 0;
        from = std::max(from, st->win_base);
        uint64_t to = start + len + QUIVEN_RESP_EXCERPT_SIDE;
        char *text = static_cast<char *>(quiven_mem_malloc(env, to - from));
        if (text == nullptr) {
            quiven_mem_free(env->mem, m);
            JLOG(env->log, JLOG_ERR, kFacility, "could not allocate mem");
            return QUIVEN_RC_FAIL;
        }
        m->text = text;
        st->pending[st->pending_count] = quiven_resp_pending{m, from, to};
        excerpt_fill(st, &st->pending[st->pending_count]);
        st->pending_count++;
    }
    if (quiven_vector_push(env, matches, m) != QUIVEN_RC_OK) {
        if (len != 0)
            st->pending_count--;
        quiven_mem_free(env->mem, const_cast<char *>(m->text));
        quiven_mem_free(env->mem, m);
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate mem");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// The lowest candidate of the walk that footstep k ends (the set's words
// ascending), or -1.
inline int64_t resp_lowest_end(const uint64_t *bits, const uint32_t *word, uint32_t count, const uint64_t *end)
{
    for (uint32_t j = 0; j < count; j++) {
        const uint64_t e = bits[j] & end[word[j]];
        if (e != 0)
            return static_cast<int64_t>(word[j]) * 64 + __builtin_ctzll(e);
    }
    return -1;
}

// Strict stamps from each closed footstep that has enough footsteps after it,
// over the group's index: a start walks only the words its footstep's row-0
// set has, and only the candidates still alive go on (`set`: 2 * strict_words
// words of scratch).  The index numbers the strict records in record order,
// so its lowest local number is the lowest record.
int match_steps(const quiven_env *env, quiven_resp_token_state *st, const quiven_token_group *g,
                uint64_t *set, quiven_vector *matches)
{
    const quiven_stamp_index *x = g->index;
    const uint32_t maxlen = g->strict_max_len;
    uint32_t p = 0;
    if (g->strict_count == 0 || maxlen == 0 || x == nullptr || x->strict_local == 0) {
        st->step_count = 0;
        return QUIVEN_RC_OK;
    }
    uint64_t *bits = set;
    auto *word = reinterpret_cast<uint32_t *>(set + x->strict_words);
    for (; p < st->step_count; p++) {
        if (!st->ended && st->step_count - p < maxlen)
            break;
        if (st->results >= QUIVEN_RESP_RESULTS)
            continue;
        const quiven_resp_footstep &f0 = st->steps[p];
        const auto i0 = static_cast<uint32_t>(f0.index);
        if (i0 >= x->cells || x->start_off[i0] == x->start_off[i0 + 1])
            continue;
        const uint64_t *in = quiven_stamp_index_set(x, 0, i0, QUIVEN_TOKEN_IN);
        uint32_t count = 0;
        for (uint32_t j = x->start_off[i0]; j < x->start_off[i0 + 1]; j++) {
            word[count] = x->start_words[j];
            bits[count++] = in[x->start_words[j]];
        }
        int64_t cand = resp_lowest_end(bits, word, count, quiven_stamp_index_set(x, 0, i0, QUIVEN_TOKEN_END));
        uint32_t cand_end = p;
        for (uint32_t k = 1; count > 0 && k < maxlen && p + k < st->step_count; k++) {
            const auto ik = static_cast<uint32_t>(st->steps[p + k].index);
            if (ik >= x->cells)
                break;
            const uint64_t *rin = quiven_stamp_index_set(x, k, ik, QUIVEN_TOKEN_IN);
            uint32_t kept = 0;
            for (uint32_t j = 0; j < count; j++) {
                const uint64_t a = bits[j] & rin[word[j]];
                if (a != 0) {
                    word[kept] = word[j];
                    bits[kept++] = a;
                }
            }
            count = kept;
            const int64_t found = resp_lowest_end(bits, word, count, quiven_stamp_index_set(x, k, ik, QUIVEN_TOKEN_END));
            if (found >= 0) {
                cand = found;
                cand_end = p + k;
            }
        }
        if (cand < 0)
            continue;
        const uint32_t record = x->strict_records[cand];
        if (record >= g->record_count)
            continue;
        const quiven_resp_footstep &fe = st->steps[cand_end];
        if (match_add(env, st, g, static_cast<int>(record), f0.start, fe.start + fe.len - f0.start, matches) !=
            QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        st->results++;
    }
    if (p > 0) {
        std::memmove(st->steps, st->steps + p, (st->step_count - p) * sizeof(quiven_resp_footstep));
        st->step_count -= p;
    }
    return QUIVEN_RC_OK;
}

// Completes the waiting excerpts that the body now covers.
void pending_update(quiven_resp_token_state *st)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < st->pending_count; i++) {
        quiven_resp_pending &pd = st->pending[i];
        excerpt_fill(st, &pd);
        if (!st->ended && st->body_len < pd.to)
            st->pending[kept++] = pd;
    }
    st->pending_count = kept;
}

// A new body after the end of the last one (websocket messages): positions
// start again at 0; the flow's result count stays.
void body_restart(quiven_resp_token_state *st)
{
    st->win_len = 0;
    st->win_base = 0;
    st->scan = 0;
    st->body_len = 0;
    st->open.token = -1;
    st->step_count = 0;
    st->pending_count = 0;
    st->ended = false;
}

}  // namespace

quiven_resp_token_state *quiven_resp_token_state_alloc(const quiven_env *env)
{
    quiven_mem_owned<quiven_resp_token_state> st(
        env->mem, static_cast<quiven_resp_token_state *>(quiven_mem_calloc(env, 1, sizeof(quiven_resp_token_state))));
    if (!st) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return nullptr;
    }
    st->open.token = -1;
    return st.release();
}

void quiven_resp_token_state_free(quiven_mem_handle *mem, quiven_resp_token_state *state)
{
    if (state == nullptr)
        return;
    quiven_mem_free(mem, state->steps);
    quiven_mem_free(mem, state->win);
    quiven_mem_free(mem, state);
}

void quiven_resp_tokens_flush(quiven_resp_token_state *state)
{
    if (state == nullptr)
        return;
    for (uint32_t i = 0; i < state->pending_count; i++)
        excerpt_fill(state, &state->pending[i]);
    state->pending_count = 0;
}

int quiven_resp_tokens_process(const quiven_env *env, quiven_resp_token_state *state,
                               const quiven_token_state *ctx, const quiven_resp_piece *pieces,
                               size_t count, quiven_vector *matches)
{
    if (ctx == nullptr || ctx->group_count == 0)
        return QUIVEN_RC_OK;
    if (state == nullptr || (pieces == nullptr && count != 0) || matches == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "incorrect args");
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    const quiven_token_group *g = &ctx->groups[0];
    // Scratch for the tokenizer's live set, then for the strict candidates.
    const uint32_t words = std::max(g->lexer.words, g->index != nullptr ? 2 * g->index->strict_words : 0);
    quiven_mem_owned<uint64_t> scratch(
        env->mem, static_cast<uint64_t *>(quiven_mem_malloc(env, (words + 1) * sizeof(uint64_t))));
    if (!scratch) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate mem");
        return QUIVEN_RC_FAIL;
    }
    int result = QUIVEN_RC_OK;
    for (size_t i = 0; i < count; i++) {
        if (state->ended)
            body_restart(state);  // the next message of an upgraded stream
        if (window_add(env, state, pieces[i].data, pieces[i].len) != QUIVEN_RC_OK) {
            result = QUIVEN_RC_FAIL;
            continue;
        }
        state->ended = pieces[i].last;
        if (tokenize(env, state, g, scratch.get()) != QUIVEN_RC_OK ||
            match_steps(env, state, g, scratch.get(), matches) != QUIVEN_RC_OK)
            result = QUIVEN_RC_FAIL;
        pending_update(state);
    }
    return result;
}

int quiven_resp_token_init(quiven_token_state **slot, quiven_handle *handle,
                           quiven_shm_loader *loader, jlog *log)
{
    *slot = nullptr;
    const quiven_db_ctx *db = nullptr;
    if (quiven_db_get(handle, loader, log, &db) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (db == nullptr)
        return QUIVEN_RC_OK;
    const quiven_env env{log, handle->mem};
    quiven_db_values tokens, stamps;
    if (quiven_db_values_get(&env, db, "HEUR_TOKEN_RESPONSE", &tokens) != QUIVEN_RC_OK ||
        quiven_db_values_get(&env, db, "HEUR_STAMP_RESPONSE", &stamps) != QUIVEN_RC_OK) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error");
        return QUIVEN_RC_FAIL;
    }
    *slot = quiven_token_alloc_init(&env, nullptr, 0, tokens.items.get(), tokens.count,
                                    stamps.items.get(), stamps.count);
    return *slot != nullptr ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}
