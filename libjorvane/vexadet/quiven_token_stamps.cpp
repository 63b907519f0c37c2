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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexadet/quiven_token.h"

namespace {

// Turns stamp strings into per-group lookup data in two passes, then compiles that data into a
// compact index. quiven_token_load_stamps checks the strings and counts the kinds per group, sizes
// the arrays from those counts, then parses the tokens into records, strict bit tables and
// non-strict lists. The position of a stamp in the input array is its record index throughout, so
// it also serves as its bit number in the strict table. quiven_stamp_index_build reads all of this
// and so has to run last. The lexers must be filled beforehand, because table widths and token
// lookups come from them.
constexpr char kFacility[] = "metric.token";

// The scan can write 64 characters and a terminator into text, so QUIVEN_STAMP_VALUE_MAX must not
// drop below 64.
struct stamp_fields {
    unsigned number;
    int kind;
    int attack;
    char text[QUIVEN_STAMP_VALUE_MAX + 1];
};

// Returns the failure code itself, so a caller can log, set the last error and leave in one
// statement.
int stamp_bad(jlog *log, int code, const char *value)
{
    JLOG(log, JLOG_ERR, kFacility, "parsing error, please check heur stamp %s", value);
    quiven_set_last_error(code);
    return QUIVEN_RC_FAIL;
}

// The length and field checks of both passes.
int stamp_scan(jlog *log, const char *value, stamp_fields *f)
{
    // The whole value is measured, leading numbers and spaces included, so the fourth field taken
    // from it below cannot be longer than text holds.
    if (std::strlen(value) > QUIVEN_STAMP_VALUE_MAX) {
        JLOG(log, JLOG_ERR, kFacility, "stamp length exceeds limit, please check heur stamp %s", value);
        quiven_set_last_error(QUIVEN_ERR_STAMP_LEN);
        return QUIVEN_RC_FAIL;
    }
    // "12 0 3 ^7:9" gives number 12, kind 0, attack type 3 and text "^7:9". The kind is only read
    // here; the loader decides whether it is a known one.
    if (std::sscanf(value, "%u %d %d %64s", &f->number, &f->kind, &f->attack, f->text) != 4)
        return stamp_bad(log, QUIVEN_ERR_STAMP_INVALID, value);
    return QUIVEN_RC_OK;
}

// The stamp text: OK with the tokens and the anchor, or the last error.
int stamp_parse(jlog *log, const char *text, int32_t *tokens, uint64_t *count, bool *anchored)
{
    // "^5:12:7" sets anchored and yields tokens 5, 12, 7 with a count of 3. Success implies at
    // least one token, which the callers rely on.
    const char *p = text;
    *anchored = *p == '^';
    if (*anchored)
        p++;
    *count = 0;
    for (;;) {
        const char *end = std::strchr(p, ':');
        // Demanding a digit rejects empty tokens, as in "5::7" or a trailing colon, and also signs
        // and spaces, which strtoull would accept: "-1" would wrap to a huge value instead of
        // failing.
        if (!(*p >= '0' && *p <= '9')) {
            JLOG(log, JLOG_ERR, kFacility, "stamp parse error");
            return QUIVEN_ERR_STAMP_INVALID;
        }
        unsigned long long v = std::strtoull(p, nullptr, 10);
        // The comparison is made at full width, before the cast to int32_t. A number too long for
        // strtoull comes back as its maximum and fails here too.
        if (v > static_cast<unsigned long long>(QUIVEN_TOKEN_NUMBER_MAX)) {
            JLOG(log, JLOG_ERR, kFacility, "stamp parse error");
            return QUIVEN_ERR_STAMP_INVALID;
        }
        // Tested before the store, so a stamp of exactly QUIVEN_STAMP_TOKENS tokens passes and one
        // more fails without writing beyond the caller's array.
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

// Record 70 becomes bit 6 of word 1.
void bit_set(uint64_t *set, uint64_t r)
{
    set[r / 64] |= uint64_t{1} << (r % 64);
}

// Several token indexes can carry the same number, so the whole lexer is searched for each token
// and every match gets the bit. An unanchored stamp 5:7 at record 3 sets bit 3 in the IN sets of
// number 5 in rows 32 and 0, and in both the IN and END sets of number 7 in row 1.
int strict_add(quiven_token_group *g, uint64_t r, const int32_t *tokens, uint64_t n, bool anchored)
{
    const quiven_token_lexer &lx = g->lexer;
    g->strict_count++;
    // The longest strict stamp decides how many rows the index keeps.
    if (n > g->strict_max_len)
        g->strict_max_len = static_cast<uint32_t>(n);
    for (uint64_t i = 0; i < n; i++) {
        bool last = i + 1 == n;
        for (uint32_t t = 0; t < lx.next; t++) {
            if (lx.ids[t] != tokens[i])
                continue;
            const quiven_stamp_table *tb = &g->strict;
            if (i == 0) {
                // The first-footstep row takes anchored and unanchored stamps alike, so it alone
                // covers every strict start at that position.
                bit_set(quiven_stamp_table_set(tb, QUIVEN_STAMP_ANCHOR_ROW, t, QUIVEN_TOKEN_IN), r);
                if (last)
                    bit_set(quiven_stamp_table_set(tb, QUIVEN_STAMP_ANCHOR_ROW, t, QUIVEN_TOKEN_END), r);
                if (!anchored)
                    bit_set(quiven_stamp_table_set(tb, 0, t, QUIVEN_TOKEN_IN), r);
                // An anchored one-token stamp gets an END bit in row 0 but no IN bit. The index
                // combines the two with AND, so such a stamp does not count as a one-token match
                // there.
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

// Appends the stamp to the group's array and lists its position under each token index that
// carries one of its numbers.
int nonstrict_add(const quiven_env *env, quiven_token_group *g, uint64_t r, const int32_t *tokens,
                  uint64_t n)
{
    jlog *log = env->log;
    // The loader reserves the counted number of entries up front, so growth matters only for a
    // group without that reserve. The new pointer is tested before it replaces the old one, which
    // leaves the group's array and capacity unchanged on failure.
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
    // The position, not the record index, is what the per-index lists store. It rises with each
    // stamp, which keeps those lists in ascending order.
    uint32_t p = g->nonstrict_count++;
    quiven_nonstrict_stamp &ns = g->nonstrict[p];
    // Parsed tokens are never negative, so -1 marks the unused tail.
    for (uint32_t i = 0; i < QUIVEN_STAMP_TOKENS; i++)
        ns.tokens[i] = i < n ? tokens[i] : -1;
    ns.record = static_cast<uint32_t>(r);
    const quiven_token_lexer &lx = g->lexer;
    // Created with the group's first non-strict stamp; the index builder takes a null pointer here
    // to mean that there are no lists.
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
            // A stamp such as 5:9:5 reaches the indexes of number 5 twice. Looking at the last
            // entry is enough to catch that, and it keeps each list free of duplicates, as the
            // binary search in nonstrict_index expects.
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

// Returns 0 on success and a failure code otherwise. The groups and their lexers must be ready,
// and the counts in recs are added to, not reset. After a failure, whatever was allocated so far
// stays attached to the state; nothing is released here.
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
            // One stamp can apply to several groups and is then counted, and later stored, once in
            // each.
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
        // The sets have a bit for every stamp in the input, whatever its kind or group, so the
        // input position can be used directly as the bit number. 65 stamps need 2 words.
        grp->strict.words = static_cast<uint32_t>((stamp_count + 63) / 64);
        // The factor 2 covers the IN and END sets of each cell. With no stamps or no token indexes
        // the product is zero and no table is allocated.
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
            // Zeroed memory matters: a stamp that does not apply to this group leaves its record
            // with null tokens. As kind 0 means strict, that null is what tells an unused record
            // from a strict one.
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
    // Sized for the worst case, in which every stamp has a different number.
    state->stamp_numbers = static_cast<uint32_t *>(quiven_mem_malloc(env, stamp_count * sizeof(uint32_t)));
    if (state->stamp_numbers == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error (index2stamp)");
        return -1;
    }
    // Second pass: records and tables.
    int32_t tokens[QUIVEN_STAMP_TOKENS];
    for (size_t s = 0; s < stamp_count; s++) {
        // One stamp_fields is reused for all stamps, so the fields have to be read again here.
        if (stamp_scan(log, stamps[s], &f) != QUIVEN_RC_OK)
            return -1;
        uint64_t n;
        bool anchored;
        int r = stamp_parse(log, f.text, tokens, &n, &anchored);
        if (r != QUIVEN_RC_OK)
            return stamp_bad(log, r, stamps[s]);
        uint32_t &count = state->stamp_number_count;
        // Only the last entry is compared, so stamps with equal numbers share an entry when they
        // stand next to each other. Numbers 10, 10, 12 give two entries and number_index values 0,
        // 0, 1.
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
            // Each group holds its own copy of the tokens. There is at least one token, so the
            // size is never zero.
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
    // Built only after the last stamp, because the index borrows pointers to the per-index lists,
    // and those lists can move while stamps are still being added.
    for (uint32_t g = 0; g < state->group_count; g++)
        if (quiven_stamp_index_build(env, &state->groups[g]) != QUIVEN_RC_OK)
            return -1;
    JLOG(log, JLOG_DBG, kFacility, "%u unique stamps numbers loaded", state->stamp_number_count);
    return 0;
}

// ---- the matchers' index ------------------------------------------------------------------

namespace {

// Zero elements give null without touching ok, so null alone is not a failure. As ok is only ever
// cleared, several calls can share one flag and be tested together.
template <typename T>
T *index_calloc(const quiven_env *env, size_t n, bool *ok)
{
    if (n == 0)
        return nullptr;
    auto *p = static_cast<T *>(quiven_mem_calloc(env, n, sizeof(T)));
    if (p == nullptr)
        *ok = false;
    return p;
}

// The strict part: local numbers, the rows over them, the start words.
bool strict_index(const quiven_env *env, const quiven_token_group *g, quiven_stamp_index *x)
{
    bool ok = true;
    const quiven_stamp_table &t = g->strict;
    // Maps record indexes to dense strict numbers, so the index spends no bits on other records.
    // If records 0, 1, 2 are strict, non-strict, strict, then record 0 becomes 0 and record 2
    // becomes 1.
    quiven_mem_owned<uint32_t> local(env->mem, index_calloc<uint32_t>(env, g->record_count, &ok));
    if (!ok)
        return false;
    for (uint64_t r = 0; r < g->record_count; r++) {
        const quiven_stamp_record &rec = g->records[r];
        if (rec.tokens != nullptr && rec.kind == QUIVEN_STAMP_STRICT)
            local.get()[r] = x->strict_local++;
    }
    x->strict_words = (x->strict_local + 63) / 64;
    // One row per token position plus the first-footstep row, which moves to the end. A longest
    // stamp of 3 tokens gives 4 rows, with the first-footstep row at 3.
    x->strict_rows = g->strict_max_len + 1;
    x->strict_records = index_calloc<uint32_t>(env, x->strict_local, &ok);
    x->strict_bits = index_calloc<uint64_t>(
        env, static_cast<size_t>(x->strict_rows) * x->cells * 2 * x->strict_words, &ok);
    // Two blocks of cells + 1 offsets, one for row 0 and one for the first-footstep row; the extra
    // slot closes the last cell's range.
    x->start_off = index_calloc<uint32_t>(env, 2 * (static_cast<size_t>(x->cells) + 1), &ok);
    if (!ok || x->strict_local == 0)
        return ok;
    // The reverse map, leading from a dense number back to its record.
    for (uint64_t r = 0; r < g->record_count; r++) {
        const quiven_stamp_record &rec = g->records[r];
        if (rec.tokens != nullptr && rec.kind == QUIVEN_STAMP_STRICT)
            x->strict_records[local.get()[r]] = static_cast<uint32_t>(r);
    }
    for (uint32_t row = 0; row < x->strict_rows; row++) {
        // Only the last row is taken from elsewhere, namely from the table's row 32.
        const uint32_t from = row + 1 == x->strict_rows ? QUIVEN_STAMP_ANCHOR_ROW : row;
        for (uint32_t cell = 0; cell < x->cells; cell++)
            for (uint32_t which = 0; which < 2; which++) {
                const uint64_t *src = quiven_stamp_table_set(&t, from, cell, which);
                auto *dst = const_cast<uint64_t *>(quiven_stamp_index_set(x, row, cell, which));
                for (uint32_t w = 0; w < t.words; w++)
                    for (uint64_t bits = src[w]; bits != 0; bits &= bits - 1) {
                        const uint32_t l = local.get()[w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))];
                        dst[l / 64] |= UINT64_C(1) << (l % 64);
                    }
            }
    }
    // The start words of row 0 and of the anchored row.
    const uint32_t start_rows[2] = {0, x->strict_rows - 1};
    // Counted first and filled afterwards with the same test, so the array has exactly the size
    // needed.
    size_t total = 0;
    for (uint32_t s = 0; s < 2; s++)
        for (uint32_t cell = 0; cell < x->cells; cell++) {
            const uint64_t *in = quiven_stamp_index_set(x, start_rows[s], cell, QUIVEN_TOKEN_IN);
            for (uint32_t w = 0; w < x->strict_words; w++)
                total += in[w] != 0;
        }
    x->start_words = index_calloc<uint32_t>(env, total, &ok);
    if (!ok)
        return false;
    uint32_t n = 0;
    for (uint32_t s = 0; s < 2; s++) {
        // The words for a cell are start_words[off[cell]] up to, but not including,
        // start_words[off[cell + 1]]. With 3 cells the second block begins at slot 4, and its
        // offsets carry on from the first block's because n is not reset.
        uint32_t *off = x->start_off + s * (x->cells + 1);
        for (uint32_t cell = 0; cell < x->cells; cell++) {
            off[cell] = n;
            const uint64_t *in = quiven_stamp_index_set(x, start_rows[s], cell, QUIVEN_TOKEN_IN);
            for (uint32_t w = 0; w < x->strict_words; w++)
                if (in[w] != 0)
                    x->start_words[n++] = w;
        }
        off[x->cells] = n;
    }
    // One-token stamps.
    total = 0;
    for (uint32_t s = 0; s < 2; s++)
        for (uint32_t cell = 0; cell < x->cells; cell++) {
            // A stamp is complete after one token when its bit is in both the IN and the END set
            // of a start row.
            const uint64_t *in = quiven_stamp_index_set(x, start_rows[s], cell, QUIVEN_TOKEN_IN);
            const uint64_t *end = quiven_stamp_index_set(x, start_rows[s], cell, QUIVEN_TOKEN_END);
            for (uint32_t w = 0; w < x->strict_words; w++)
                total += (in[w] & end[w]) != 0;
        }
    x->single_off = index_calloc<uint32_t>(env, 2 * (static_cast<size_t>(x->cells) + 1), &ok);
    x->single_word = index_calloc<uint32_t>(env, total, &ok);
    x->single_bits = index_calloc<uint64_t>(env, total, &ok);
    if (!ok)
        return false;
    n = 0;
    for (uint32_t s = 0; s < 2; s++) {
        uint32_t *off = x->single_off + s * (x->cells + 1);
        for (uint32_t cell = 0; cell < x->cells; cell++) {
            off[cell] = n;
            const uint64_t *in = quiven_stamp_index_set(x, start_rows[s], cell, QUIVEN_TOKEN_IN);
            const uint64_t *end = quiven_stamp_index_set(x, start_rows[s], cell, QUIVEN_TOKEN_END);
            for (uint32_t w = 0; w < x->strict_words; w++)
                if ((in[w] & end[w]) != 0) {
                    // The combined bits are kept beside their word number, so they can be read
                    // without going back to the rows.
                    x->single_word[n] = w;
                    x->single_bits[n++] = in[w] & end[w];
                }
        }
        off[x->cells] = n;
    }
    // Pairs of the first two footsteps (row 1 exists with stamps of two
    // tokens or more).
    x->pair_words = (x->cells + 63) / 64;
    // With fewer than 3 rows the longest stamp has one token, and row 1 would be the
    // first-footstep row, not a second position. pairs then stays null.
    if (x->strict_rows < 3)
        return true;
    x->pairs = index_calloc<uint64_t>(env, 4 * static_cast<size_t>(x->cells) * x->pair_words, &ok);
    if (!ok)
        return false;
    for (uint32_t s = 0; s < 2; s++)
        for (uint32_t which = 0; which < 2; which++)
            for (uint32_t a = 0; a < x->cells; a++) {
                const uint32_t *off = x->start_off + s * (x->cells + 1);
                const uint64_t *in = quiven_stamp_index_set(x, start_rows[s], a, QUIVEN_TOKEN_IN);
                // Four blocks, chosen by start row and by IN or END, each with one bit row per
                // first token. For s = 1, which = 1, 100 cells, 2 words per row and a = 10, the
                // offset is (3 * 100 + 10) * 2 = 620.
                uint64_t *row = x->pairs + ((static_cast<size_t>(s) * 2 + which) * x->cells + a) * x->pair_words;
                for (uint32_t b = 0; b < x->cells; b++) {
                    const uint64_t *next = quiven_stamp_index_set(x, 1, b, which);
                    // Words in which the first token starts no stamp would AND to zero, so only
                    // its start words are tried. One shared stamp is enough to set the pair's bit,
                    // hence the break.
                    for (uint32_t j = off[a]; j < off[a + 1]; j++)
                        if ((in[x->start_words[j]] & next[x->start_words[j]]) != 0) {
                            row[b / 64] |= UINT64_C(1) << (b % 64);
                            break;
                        }
                }
            }
    return true;
}

// The non-strict part: keys, waiting bits and the waiting sets of a new
// stream.  Every token index with one number has the same list (the loader
// appends a stamp to all of them at once), so a key takes the first.
bool nonstrict_index(const quiven_env *env, const quiven_token_group *g, quiven_stamp_index *x)
{
    bool ok = true;
    const quiven_token_lexer &lx = g->lexer;
    x->ns_words = (g->nonstrict_count + 63) / 64;
    x->key_ident = QUIVEN_STAMP_NO_KEY;
    x->index_key = index_calloc<uint32_t>(env, lx.next, &ok);
    quiven_mem_owned<int32_t> numbers(env->mem, index_calloc<int32_t>(env, lx.next, &ok));
    quiven_mem_owned<uint16_t> lens(env->mem, index_calloc<uint16_t>(env, lx.next, &ok));
    x->key_list = index_calloc<const uint32_t *>(env, lx.next, &ok);
    // One slot more than there can be keys, because key k writes its end into slot k + 1. Slot 0
    // stays zero from the allocation.
    x->key_word = index_calloc<uint32_t>(env, static_cast<size_t>(lx.next) + 1, &ok);
    if (!ok)
        return false;
    for (uint32_t idx = 0; idx < lx.next; idx++) {
        x->index_key[idx] = QUIVEN_STAMP_NO_KEY;
        const int32_t number = lx.ids[idx];
        // Indexes without a number or without stamps keep QUIVEN_STAMP_NO_KEY.
        if (number < 0 || g->index_stamps[idx] == nullptr || g->index_stamps_len[idx] == 0)
            continue;
        uint32_t k = 0;
        while (k < x->key_count && numbers.get()[k] != number)
            k++;
        if (k == x->key_count) {
            numbers.get()[k] = number;
            lens.get()[k] = g->index_stamps_len[idx];
            // Borrowed from the group, not copied.
            x->key_list[k] = g->index_stamps[idx];
            // Running total of the words needed for one waiting bit per list entry. Lists of 70
            // and 3 stamps give 0, 2, 3, so the second key's bits start at bit 128.
            x->key_word[k + 1] = x->key_word[k] + (g->index_stamps_len[idx] + 63u) / 64u;
            if (x->key_word[k + 1] - x->key_word[k] > x->key_words_max)
                x->key_words_max = x->key_word[k + 1] - x->key_word[k];
            if (number == QUIVEN_TOKEN_IDENT)
                x->key_ident = k;
            x->key_count++;
        }
        x->index_key[idx] = k;
    }
    // These sizes depend on the keys found above, so they need a second round of allocation.
    x->key_member = index_calloc<uint64_t>(env, static_cast<size_t>(x->key_count) * x->ns_words, &ok);
    x->wait_bit = index_calloc<uint32_t>(env, static_cast<size_t>(g->nonstrict_count) * QUIVEN_STAMP_WAIT_BITS, &ok);
    x->wait_init = index_calloc<uint64_t>(env, x->key_word[x->key_count], &ok);
    if (!ok)
        return false;
    for (uint32_t k = 0; k < x->key_count; k++)
        for (uint16_t j = 0; j < lens.get()[k]; j++) {
            const uint32_t p = x->key_list[k][j];
            // Records which non-strict stamps contain the key's number, by position in the group's
            // array.
            x->key_member[static_cast<size_t>(k) * x->ns_words + p / 64] |= UINT64_C(1) << (p % 64);
        }
    for (uint32_t p = 0; p < g->nonstrict_count; p++) {
        const quiven_nonstrict_stamp &ns = g->nonstrict[p];
        const uint64_t count = g->records[ns.record].count;
        uint32_t *bits = x->wait_bit + static_cast<size_t>(p) * QUIVEN_STAMP_WAIT_BITS;
        for (uint32_t i = 0; i < QUIVEN_STAMP_WAIT_BITS; i++) {
            // The slot just after the last token says the stamp is complete. For two tokens, slots
            // 0 and 1 hold waiting bits, slot 2 the done mark and later slots no bit.
            bits[i] = i == count ? QUIVEN_STAMP_DONE_BIT : QUIVEN_STAMP_NO_BIT;
            if (i >= count)
                continue;
            uint32_t k = 0;
            while (k < x->key_count && numbers.get()[k] != ns.tokens[i])
                k++;
            if (k == x->key_count)
                continue;  // no token has this number: the stamp waits for ever
            const uint32_t *list = x->key_list[k];
            // The waiting bit is the key's first bit plus the stamp's rank in the key's list: the
            // third stamp of a key starting at word 2 gets 2 * 64 + 2 = 130.
            const uint32_t *at = std::lower_bound(list, list + lens.get()[k], p);
            if (at != list + lens.get()[k] && *at == p)
                bits[i] = x->key_word[k] * 64 + static_cast<uint32_t>(at - list);
        }
        // A new stream waits for the first token of each stamp and nothing else.
        // QUIVEN_STAMP_NO_BIT is a marker, not a position, so it must not be used as an offset.
        if (count > 0 && bits[0] != QUIVEN_STAMP_NO_BIT)
            x->wait_init[bits[0] / 64] |= UINT64_C(1) << (bits[0] % 64);
    }
    return true;
}

}  // namespace

// Accepts null and a partly built index. The memory handle has to belong to the environment that
// built it.
void quiven_stamp_index_free(quiven_mem_handle *mem, quiven_stamp_index *x)
{
    if (x == nullptr)
        return;
    quiven_mem_free(mem, x->strict_records);
    quiven_mem_free(mem, x->strict_bits);
    quiven_mem_free(mem, x->start_off);
    quiven_mem_free(mem, x->start_words);
    quiven_mem_free(mem, x->single_off);
    quiven_mem_free(mem, x->single_word);
    quiven_mem_free(mem, x->single_bits);
    quiven_mem_free(mem, x->pairs);
    quiven_mem_free(mem, x->index_key);
    quiven_mem_free(mem, x->key_word);
    // Frees the array of pointers only; the lists it points to belong to the group.
    quiven_mem_free(mem, const_cast<uint32_t **>(x->key_list));
    quiven_mem_free(mem, x->key_member);
    quiven_mem_free(mem, x->wait_bit);
    quiven_mem_free(mem, x->wait_init);
    quiven_mem_free(mem, x);
}

// A group without usable stamps succeeds with its index pointer left as it was. On failure the
// partly built index stays in g->index, where quiven_stamp_index_free can release it.
int quiven_stamp_index_build(const quiven_env *env, quiven_token_group *g)
{
    if (g->records == nullptr || (g->strict_count == 0 && g->nonstrict_count == 0))
        return QUIVEN_RC_OK;
    // Zeroed, so a part that is skipped below reads as zero counts and null arrays.
    g->index = static_cast<quiven_stamp_index *>(quiven_mem_calloc(env, 1, sizeof(quiven_stamp_index)));
    bool ok = g->index != nullptr;
    if (ok) {
        // Set before strict_index runs, since that sizes its rows and offsets from it.
        g->index->cells = g->strict.cells;
        if (g->strict_count > 0)
            ok = strict_index(env, g, g->index);
        if (ok && g->nonstrict_count > 0 && g->index_stamps != nullptr)
            ok = nonstrict_index(env, g, g->index);
    }
    if (!ok) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for the stamp index");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}
