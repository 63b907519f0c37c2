// The token loader: token-group records, token records and the lexers
// they compile into (see quiven_token.h).
//
// Expressions.  A token is a set "[...]" (one position: any of the listed
// bytes) or a word "(...)" (a sequence of positions, each a byte or a set;
// "(a)(b)" are two alternatives with one token number).  Letters match in
// both cases unless written as an escape.  Special bytes: in a set
// ( ) [ ] , \ and -, in a word ( ) [ and \.  Escapes: \\ \[ \] \, \- (sets),
// \\ \[ \( \) (words) and \0xHH in both.
//
// The bits of an expression are collected first and written into the
// lexer only when its "]" or ")" closes it (invariant 3 of the header).

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "main/quiven_mem_owned.h"
#include "misc/quiven_utils.h"
#include "vexadet/quiven_token.h"

namespace {

// Turns text records into the token state the matcher runs on. quiven_token_alloc_init drives it:
// group records are gathered in a load, groups_make turns them into groups with empty lexers, and
// token_load compiles a token's expression into the lexer of any group whose attack types apply.
// Within a lexer a closed expression owns one index, a bit number shared by the bit sets and the
// ids array. Group g of the state and record g of the load are the same group, so their order must
// not change between these steps. The lexers are shrunk only after the last token, then the
// automata, stamps and stream sizes are made from them.
constexpr char kFacility[] = "metric.token";

// ---- small owned arrays ---------------------------------------------------------

// One bit to set: (position, byte, in|end) of the expression's index.
struct lex_bit {
    // Positions are held in one byte, and bits_push narrows to it without a check, so a position
    // must stay below 256.
    uint8_t pos;
    uint8_t byte;
    uint8_t which;
};

// The list belongs to the compile function that declares it, which frees items on its way out.
// Setting len to 0 empties it for the next alternative and keeps the memory.
struct bit_list {
    lex_bit *items = nullptr;
    size_t len = 0;
    size_t cap = 0;
};

// Appends one bit, growing the array from 64 entries by doubling. When the growth fails, the list
// keeps its old array and length, so the caller can still free it.
int bits_push(const quiven_env *env, bit_list *l, uint32_t pos, uint32_t byte, uint32_t which)
{
    if (l->len == l->cap) {
        size_t cap = l->cap == 0 ? 64 : l->cap * 2;
        auto *p = static_cast<lex_bit *>(quiven_mem_realloc(env, l->items, cap * sizeof(lex_bit)));
        if (p == nullptr)
            return QUIVEN_RC_FAIL;
        l->items = p;
        l->cap = cap;
    }
    l->items[l->len++] = {static_cast<uint8_t>(pos), static_cast<uint8_t>(byte),
                          static_cast<uint8_t>(which)};
    return QUIVEN_RC_OK;
}

// Makes a terminated copy of n bytes that need not be terminated themselves, as with the slices of
// group_kv. The caller owns the result; null means out of memory.
char *str_copy(const quiven_env *env, const char *s, size_t n)
{
    auto *c = static_cast<char *>(quiven_mem_malloc(env, n + 1));
    if (c != nullptr) {
        std::memcpy(c, s, n);
        c[n] = '\0';
    }
    return c;
}

// ---- lexers ------------------------------------------------------------------------

size_t lexer_cells(uint32_t rows, uint32_t words)
{
    return static_cast<size_t>(rows) * 256 * 2 * words;
}

// Moves the bit sets to rows x words (kept bits copied, new ones zero).
int lexer_relayout(const quiven_env *env, quiven_token_lexer *lx, uint32_t rows, uint32_t words)
{
    auto *bits = static_cast<uint64_t *>(quiven_mem_calloc(env, lexer_cells(rows, words), 8));
    // A null result counts as a failure only when some cells were asked for.
    if (bits == nullptr && lexer_cells(rows, words) != 0)
        return QUIVEN_RC_FAIL;
    uint32_t keep_rows = rows < lx->rows ? rows : lx->rows;
    uint32_t keep_words = words < lx->words ? words : lx->words;
    // A row has 512 sets, and the rows come first in the order of sets, so the kept rows are a
    // prefix. The sets are copied one by one because their stride changes with words: going from 2
    // to 4 words, set 3 moves from word 6 to word 12.
    for (size_t set = 0; set < static_cast<size_t>(keep_rows) * 512; set++)
        std::memcpy(bits + set * words, lx->bits + set * lx->words, keep_words * 8);
    quiven_mem_free(env->mem, lx->bits);
    lx->bits = bits;
    lx->rows = rows;
    lx->words = words;
    return QUIVEN_RC_OK;
}

// Starts a lexer with one row and the two built-in indexes, 0 for identifiers and 1 for numbers,
// so the first compiled expression gets index 2. What was allocated before a failure stays in the
// lexer, and group_free releases it with the state.
int lexer_init(const quiven_env *env, quiven_token_lexer *lx)
{
    *lx = quiven_token_lexer{};
    lx->capacity = QUIVEN_TOKEN_CAPACITY;
    lx->ids = static_cast<int32_t *>(quiven_mem_malloc(env, lx->capacity * sizeof(int32_t)));
    // The division needs a capacity that is a multiple of 64, or the highest indexes would have no
    // word. Doubling the capacity later keeps this true.
    if (lx->ids == nullptr || lexer_relayout(env, lx, 1, lx->capacity / 64) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for heuristic tokens");
        return QUIVEN_RC_FAIL;
    }
    // An id of -1 marks an index that no token number has been given to yet.
    for (uint32_t i = 0; i < lx->capacity; i++)
        lx->ids[i] = -1;
    lx->ids[0] = QUIVEN_TOKEN_IDENT;
    lx->ids[1] = QUIVEN_TOKEN_NUMBER;
    // One position is counted even when no expression follows, so lexer_finish keeps at least one
    // row.
    lx->positions = 1;
    lx->next = 2;
    return QUIVEN_RC_OK;
}

// Writes the collected bits of a closed expression under the next index
// and takes it, doubling the capacity when the index reaches it.
int lexer_take_index(const quiven_env *env, quiven_token_lexer *lx, const bit_list *bits,
                     uint32_t positions)
{
    if (positions > lx->rows) {
        uint32_t rows = lx->rows;
        // Doubling relies on rows being at least 1, which lexer_init sets up. With 1 row and 5
        // positions it goes 1, 2, 4, 8.
        while (rows < positions)
            rows *= 2;
        // The cap cannot cut off needed rows: compile_word refuses an alternative as soon as its
        // position count reaches QUIVEN_TOKEN_POSITIONS, and compile_set asks for one row.
        if (rows > QUIVEN_TOKEN_POSITIONS)
            rows = QUIVEN_TOKEN_POSITIONS;
        if (lexer_relayout(env, lx, rows, lx->words) != QUIVEN_RC_OK) {
            JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for heuristic tokens");
            return QUIVEN_RC_FAIL;
        }
    }
    if (positions > lx->positions)
        lx->positions = positions;
    // Between calls next is below capacity, so this index already has its bit in the sets and its
    // slot in ids. Index 70, for instance, is bit 6 of word 1.
    uint32_t idx = lx->next;
    for (size_t i = 0; i < bits->len; i++) {
        const lex_bit &b = bits->items[i];
        quiven_token_lexer_set(lx, b.pos, b.byte, b.which)[idx / 64] |= uint64_t{1} << (idx % 64);
    }
    lx->next++;
    // Growing after the index is taken, not before the next one, keeps next below capacity for the
    // next call.
    if (lx->next < lx->capacity)
        return QUIVEN_RC_OK;
    uint32_t cap = lx->capacity * 2;
    auto *ids = static_cast<int32_t *>(quiven_mem_realloc(env, lx->ids, cap * sizeof(int32_t)));
    if (ids == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "must not exceed token capacity");
        return QUIVEN_RC_FAIL;
    }
    // The new array is stored at once because the realloc has already given up the old one. If the
    // relayout below fails, capacity is ahead of the bit sets, which is why callers must abandon
    // the load on a failure.
    lx->ids = ids;
    for (uint32_t i = lx->capacity; i < cap; i++)
        ids[i] = -1;
    lx->capacity = cap;
    if (lexer_relayout(env, lx, lx->rows, cap / 64) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, kFacility, "must not exceed token capacity");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Shrinks a loaded lexer to its positions and indexes in use.
int lexer_finish(const quiven_env *env, quiven_token_lexer *lx)
{
    // Rounds up to whole words: 2 indexes need 1 word, 64 need 1 and 65 need 2.
    uint32_t words = (lx->next + 63) / 64;
    if (lexer_relayout(env, lx, lx->positions, words) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for heuristic tokens");
        return QUIVEN_RC_FAIL;
    }
    // A failed shrink is ignored, since the old and larger array is still valid and holds the same
    // ids.
    if (auto *ids = static_cast<int32_t *>(quiven_mem_realloc(env, lx->ids, lx->next * sizeof(int32_t))))
        lx->ids = ids;
    lx->capacity = lx->next;
    return QUIVEN_RC_OK;
}

// ---- expressions --------------------------------------------------------------------

// Outcome of an expression: OK, or the last error to report (22, 21) or
// FAIL (memory; logged).
constexpr int kParseError = QUIVEN_ERR_TOKEN_INVALID;
constexpr int kSizeError = QUIVEN_ERR_TOKENS_LIMIT;

int expr_error(jlog *log, int code, const char *what)
{
    JLOG(log, JLOG_ERR, kFacility, "%s", what);
    return code;
}

// Returns 0 to 15, or -1 for a byte that is no hex digit; parse_escape checks for the -1 before it
// combines two digits.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An escape at s[i] (the backslash); `allowed` lists the bytes that may
// follow it as themselves.  OK with *byte and *i past it, or an error.
int parse_escape(const char *s, size_t len, size_t *i, const char *allowed, uint8_t *byte, jlog *log)
{
    if (*i + 1 >= len)
        return expr_error(log, kParseError, "token syntax error");
    char n = s[*i + 1];
    // The NUL test is needed because strchr also finds the terminator of allowed and would accept
    // a NUL as a listed byte.
    if (n != '\0' && std::strchr(allowed, n) != nullptr) {
        *byte = static_cast<uint8_t>(n);
        *i += 2;
        return QUIVEN_RC_OK;
    }
    // The form takes five bytes from the backslash on, so the last digit at *i + 4 must lie inside
    // the text. For \0x41 the digits 4 and 1 give 4 * 16 + 1 = 65. The x must be lower case, the
    // digits may have either case.
    if (n == '0' && *i + 4 < len + 0 && s[*i + 2] == 'x') {
        int hi = hex_digit(s[*i + 3]);
        int lo = hex_digit(s[*i + 4]);
        if (hi >= 0 && lo >= 0) {
            *byte = static_cast<uint8_t>(hi * 16 + lo);
            *i += 5;
            return QUIVEN_RC_OK;
        }
    }
    return expr_error(log, kParseError, "token parse error");
}

// Members of a set, each added at `pos` with the given bits.
struct set_out {
    // Borrowed from the caller, as is bits; a set_out owns nothing and lives for one set.
    const quiven_env *env;
    bit_list *bits;
    uint32_t pos;
    bool single;      // a single-set token: in and end bits
    uint32_t entries; // members listed at this position
};

// Adds one byte to the set. In a single-set token the only position is also the last, so the end
// bit goes in right here; in a word the end bits wait for the closing bracket, when the last
// position is known. The entry limit holds for word positions only and counts repeated bytes
// again.
int set_add_byte(set_out *o, uint32_t byte)
{
    if (!o->single && ++o->entries > QUIVEN_TOKEN_POSITION_ENTRIES)
        return expr_error(o->env->log, kParseError, "token parse error");
    if (bits_push(o->env, o->bits, o->pos, byte, QUIVEN_TOKEN_IN) != QUIVEN_RC_OK ||
        (o->single && bits_push(o->env, o->bits, o->pos, byte, QUIVEN_TOKEN_END) != QUIVEN_RC_OK))
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// An unescaped letter is added in upper and lower case and so uses two entries of a word position;
// any other byte uses one. c must be a byte value, as the ctype calls require.
int set_add_char(set_out *o, uint32_t c, bool letter)
{
    if (letter && std::isalpha(static_cast<int>(c))) {
        int r = set_add_byte(o, static_cast<uint32_t>(std::toupper(static_cast<int>(c))));
        return r != QUIVEN_RC_OK ? r : set_add_byte(o, static_cast<uint32_t>(std::tolower(static_cast<int>(c))));
    }
    return set_add_byte(o, c);
}

// Expects a to be no greater than b, which parse_set has checked. The 32-bit counter lets a range
// up to byte 255 end.
int set_add_range(set_out *o, uint32_t a, bool a_letter, uint32_t b, bool b_letter)
{
    // Both cases are added only when the two ends are unescaped letters of the same case: a-c
    // gives A, B, C, a, b, c. With ends of mixed case, such as A-z, or with an escaped end, the
    // range is taken as plain byte values, here 65 to 122 with the signs in between.
    bool same_case_letters = a_letter && b_letter && std::isalpha(static_cast<int>(a)) &&
                             std::isalpha(static_cast<int>(b)) &&
                             (std::isupper(static_cast<int>(a)) != 0) == (std::isupper(static_cast<int>(b)) != 0);
    if (same_case_letters) {
        uint32_t ua = static_cast<uint32_t>(std::toupper(static_cast<int>(a)));
        uint32_t ub = static_cast<uint32_t>(std::toupper(static_cast<int>(b)));
        for (uint32_t c = ua; c <= ub; c++)
            if (int r = set_add_byte(o, c); r != QUIVEN_RC_OK)
                return r;
        for (uint32_t c = ua; c <= ub; c++)
            if (int r = set_add_byte(o, static_cast<uint32_t>(std::tolower(static_cast<int>(c)))); r != QUIVEN_RC_OK)
                return r;
        return QUIVEN_RC_OK;
    }
    for (uint32_t c = a; c <= b; c++)
        if (int r = set_add_byte(o, c); r != QUIVEN_RC_OK)
            return r;
    return QUIVEN_RC_OK;
}

// A set from s[*i] (just after its "[") to its "]" or the end: *closed
// tells which.  OK or an error; *i ends after the "]".
int parse_set(const char *s, size_t len, size_t *i, set_out *o, bool *closed, jlog *log)
{
    int pending = -1;
    bool pending_letter = false;
    bool range = false;
    *closed = false;
    auto add = [&](uint32_t c, bool letter) -> int {
        if (range) {
            range = false;
            // A descending range such as c-a is refused, as set_add_range would loop zero times
            // and add nothing.
            if (static_cast<uint32_t>(pending) > c)
                return expr_error(log, kParseError, "token parse error");
            int r = set_add_range(o, static_cast<uint32_t>(pending), pending_letter, c, letter);
            // With pending cleared, a finished range cannot be the start of another: in "a-c-e"
            // the second dash finds nothing pending and is an error.
            pending = -1;
            return r;
        }
        if (pending >= 0)
            if (int r = set_add_char(o, static_cast<uint32_t>(pending), pending_letter); r != QUIVEN_RC_OK)
                return r;
        pending = static_cast<int>(c);
        pending_letter = letter;
        return QUIVEN_RC_OK;
    };
    while (*i < len) {
        auto c = static_cast<uint8_t>(s[*i]);
        int r = QUIVEN_RC_OK;
        if (c == '\\') {
            uint8_t b;
            r = parse_escape(s, len, i, "\\[],-", &b, log);
            if (r == QUIVEN_RC_OK)
                r = add(b, false);
        } else if (c == '-') {
            if (pending < 0 || range)
                return expr_error(log, kParseError, "token syntax error");
            range = true;
            (*i)++;
        } else if (c == ',') {
            if (range)
                return expr_error(log, kParseError, "token syntax error");
            if (pending >= 0)
                r = set_add_char(o, static_cast<uint32_t>(pending), pending_letter);
            pending = -1;
            (*i)++;
        } else if (c == '(' || c == ')' || c == '[') {
            return expr_error(log, kParseError, "token parse error");
        } else if (c == ']') {
            (*i)++;
            *closed = true;
            break;
        } else {
            r = add(c, true);
            (*i)++;
        }
        if (r != QUIVEN_RC_OK)
            return r;
    }
    // A dash with no upper end, as in "[a-]", is caught here, as the loop leaves at the bracket
    // with range still set.
    if (range)
        return expr_error(log, kParseError, "token syntax error");
    // The last member has had no successor to push it out, so it is added now.
    if (pending >= 0)
        return set_add_char(o, static_cast<uint32_t>(pending), pending_letter);
    return QUIVEN_RC_OK;
}

// A single-set token.
int compile_set(const quiven_env *env, quiven_token_lexer *lx, const char *s, size_t len,
                int32_t number)
{
    bit_list bits;
    set_out o{env, &bits, 0, true, 0};
    size_t i = 1;
    bool closed;
    int r = parse_set(s, len, &i, &o, &closed, env->log);
    // The index is read before lexer_take_index moves next on. The id is stored after that call,
    // since the call may move the ids array.
    uint32_t idx = lx->next;
    if (r == QUIVEN_RC_OK && closed && (r = lexer_take_index(env, lx, &bits, 1)) == QUIVEN_RC_OK)
        lx->ids[idx] = number;
    quiven_mem_free(env->mem, bits.items);
    return r;
}

// A word token: alternatives "(...)" one after another.
int compile_word(const quiven_env *env, quiven_token_lexer *lx, const char *s, size_t len,
                 int32_t number)
{
    jlog *log = env->log;
    bit_list bits;
    const uint32_t first = lx->next;
    uint32_t position = 0;
    int r = QUIVEN_RC_OK;
    size_t i = 1;
    // Adds one byte at the current position without moving on, so both cases of a letter land in
    // the same position; advance is called once they are in.
    auto literal = [&](uint32_t byte, bool fold) -> int {
        if (bits_push(env, &bits, position, byte, QUIVEN_TOKEN_IN) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (fold && std::isalpha(static_cast<int>(byte))) {
            uint32_t other = std::isupper(static_cast<int>(byte)) ? static_cast<uint32_t>(std::tolower(static_cast<int>(byte)))
                                                                   : static_cast<uint32_t>(std::toupper(static_cast<int>(byte)));
            if (bits_push(env, &bits, position, other, QUIVEN_TOKEN_IN) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
        return QUIVEN_RC_OK;
    };
    auto advance = [&]() -> int {
        // Because reaching the limit is already an error, an alternative has at most
        // QUIVEN_TOKEN_POSITIONS - 1 positions.
        if (++position >= QUIVEN_TOKEN_POSITIONS)
            return expr_error(log, kSizeError, "token size exceeds limit");
        return QUIVEN_RC_OK;
    };
    while (r == QUIVEN_RC_OK && i < len) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c == '\\') {
            uint8_t b;
            r = parse_escape(s, len, &i, "\\[()", &b, log);
            if (r == QUIVEN_RC_OK && (r = literal(b, false)) == QUIVEN_RC_OK)
                r = advance();
        } else if (c == '[') {
            i++;
            set_out o{env, &bits, position, false, 0};
            bool closed;
            // closed is not looked at: a set left open has used up the text, so the loop ends
            // before a ")" could take an index.
            r = parse_set(s, len, &i, &o, &closed, log);
            if (r == QUIVEN_RC_OK)
                r = advance();
        } else if (c == ')') {
            i++;
            // An empty alternative "()" takes no index.
            if (position == 0)
                continue;
            // The last position's bytes end the token.
            size_t n = bits.len;
            // The end bits are appended to the list being read, so the bound n is fixed first.
            // Items are reached by index because a push may move the array. For "(ab)" the bits of
            // b at position 1 gain an end bit and those of a do not.
            for (size_t k = 0; k < n && r == QUIVEN_RC_OK; k++)
                if (bits.items[k].pos == position - 1 &&
                    bits_push(env, &bits, position - 1, bits.items[k].byte, QUIVEN_TOKEN_END) != QUIVEN_RC_OK)
                    r = QUIVEN_RC_FAIL;
            if (r == QUIVEN_RC_OK)
                r = lexer_take_index(env, lx, &bits, position);
            bits.len = 0;
            position = 0;
        } else if (c == '(') {
            i++;
            bits.len = 0;  // a new alternative; an unclosed one leaves nothing
            position = 0;
        } else {
            i++;
            if ((r = literal(c, true)) == QUIVEN_RC_OK)
                r = advance();
        }
    }
    quiven_mem_free(env->mem, bits.items);
    if (r != QUIVEN_RC_OK)
        return r;
    // Alternatives took consecutive indexes from first on, so this range is exactly the indexes of
    // this token.
    for (uint32_t k = first; k < lx->next; k++)
        lx->ids[k] = number;
    return QUIVEN_RC_OK;
}

// ---- records ------------------------------------------------------------------------

struct load {
    // The records sit in a fixed array, so pointers into it stay valid while further groups are
    // appended.
    const quiven_env *env;
    quiven_token_group_rec recs[QUIVEN_TOKEN_GROUPS_MAX];
    uint32_t count = 0;
};

// Frees what the records still own. After groups_make the strings have moved away and their
// pointers are null, which leaves the attack types.
void recs_free(load *ld)
{
    for (uint32_t i = 0; i < ld->count; i++) {
        quiven_token_group_rec &r = ld->recs[i];
        quiven_mem_free(ld->env->mem, r.attack_types);
        quiven_mem_free(ld->env->mem, r.start_chars);
        quiven_mem_free(ld->env->mem, r.middle_chars);
        quiven_mem_free(ld->env->mem, r.ignore_chars);
    }
    ld->count = 0;
}

// A record the loader cannot read: last error 17 (the caller logs).
int bad_content()
{
    quiven_set_last_error(QUIVEN_ERR_DB_CONTENT);
    return QUIVEN_RC_FAIL;
}

// The record with that id, appended when new: its index, or -1.
int lookup_group(load *ld, uint32_t id)
{
    for (uint32_t i = 0; i < ld->count; i++)
        if (ld->recs[i].id == id)
            return static_cast<int>(i);
    if (ld->count == QUIVEN_TOKEN_GROUPS_MAX) {
        JLOG(ld->env->log, JLOG_ERR, kFacility, "too many token groups");
        bad_content();
        return -1;
    }
    quiven_token_group_rec &r = ld->recs[ld->count];
    r = quiven_token_group_rec{};
    r.id = id;
    return static_cast<int>(ld->count++);
}

// Adds a comma-separated list of numbers to the record, dropping duplicates. Blanks and tabs are
// allowed before a number but not after it, and an empty piece is an error, so "1, 2" is read
// while "1,,2" and "1," are refused. Numbers added before the bad piece stay in the record.
int attack_types_add(load *ld, quiven_token_group_rec *rec, const char *text)
{
    const char *p = text;
    for (;;) {
        const char *end = std::strchr(p, ',');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        char piece[32];
        size_t lead = 0;
        while (lead < n && (p[lead] == ' ' || p[lead] == '\t'))
            lead++;
        // A piece must leave room for its terminator, so it has 1 to 31 characters.
        bool ok = n - lead > 0 && n - lead < sizeof(piece);
        long v = 0;
        if (ok) {
            std::memcpy(piece, p + lead, n - lead);
            piece[n - lead] = '\0';
            char *stop;
            // strtol reports overflow through errno alone and does not clear it, so it must be 0
            // beforehand.
            errno = 0;
            v = std::strtol(piece, &stop, 10);
            // The int32 bounds matter where long is wider than 32 bits. The test of the first
            // character rejects white space that strtol would skip itself, such as a newline.
            ok = stop != piece && *stop == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX &&
                 (piece[0] == '-' || piece[0] == '+' || std::isdigit(static_cast<unsigned char>(piece[0])));
        }
        if (!ok) {
            quiven_mem_owned<char> shown(ld->env->mem, str_copy(ld->env, p, n));
            JLOG(ld->env->log, JLOG_ERR, kFacility, "cannot parse attack[%s]", shown ? shown.get() : "");
            return bad_content();
        }
        bool known = false;
        for (uint32_t k = 0; k < rec->attack_count; k++)
            known |= rec->attack_types[k] == static_cast<int32_t>(v);
        if (!known) {
            if (rec->attack_count == rec->attack_capacity) {
                uint32_t cap = rec->attack_capacity == 0 ? 4 : rec->attack_capacity * 2;
                auto *a = static_cast<int32_t *>(
                    quiven_mem_realloc(ld->env, rec->attack_types, cap * sizeof(int32_t)));
                if (a == nullptr) {
                    JLOG(ld->env->log, JLOG_ERR, kFacility, "could not allocate memory");
                    return QUIVEN_RC_FAIL;
                }
                rec->attack_types = a;
                rec->attack_capacity = cap;
            }
            rec->attack_types[rec->attack_count++] = static_cast<int32_t>(v);
        }
        if (end == nullptr)
            return QUIVEN_RC_OK;
        p = end + 1;
    }
}

// The copy is made before the old string is freed, so a failure leaves the slot as it was.
int set_string(load *ld, char **slot, const char *s, size_t n)
{
    char *c = str_copy(ld->env, s, n);
    if (c == nullptr) {
        JLOG(ld->env->log, JLOG_ERR, kFacility, "could not allocate memory for token groups");
        return QUIVEN_RC_FAIL;
    }
    quiven_mem_free(ld->env->mem, *slot);
    *slot = c;
    return QUIVEN_RC_OK;
}

// The positional form "id start middle attack-types".
int group_old(load *ld, const char *value)
{
    size_t n = std::strlen(value);
    // One block serves three fields of n + 1 bytes each. No field can be longer than the value
    // itself, which is what allows the scan below to use conversions without a width.
    quiven_mem_owned<char> buf(ld->env->mem, static_cast<char *>(quiven_mem_malloc(ld->env, 3 * (n + 1))));
    if (!buf) {
        JLOG(ld->env->log, JLOG_ERR, kFacility, "could not allocate memory for token groups");
        return QUIVEN_RC_FAIL;
    }
    char *start = buf.get(), *middle = start + n + 1, *list = middle + n + 1;
    unsigned id;
    // Suppressed conversions are not counted, so four means id, start, middle and list were all
    // read. The list conversion takes the rest of the line with its blanks, which attack_types_add
    // then handles.
    if (std::sscanf(value, "%u %s %s%*[ \t]%[^\n]", &id, start, middle, list) != 4)
    {
        JLOG(ld->env->log, JLOG_ERR, kFacility, "cannot parse string: %s", value);
        return bad_content();
    }
    int g = lookup_group(ld, id);
    if (g < 0)
        return QUIVEN_RC_FAIL;
    quiven_token_group_rec *rec = &ld->recs[g];
    if (set_string(ld, &rec->start_chars, start, std::strlen(start)) != QUIVEN_RC_OK ||
        set_string(ld, &rec->middle_chars, middle, std::strlen(middle)) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return attack_types_add(ld, rec, list);
}

bool key_is(const quiven_str &k, const char *name)
{
    return k.len == std::strlen(name) && std::memcmp(k.data, name, k.len) == 0;
}

// The key=value form.
int group_kv(load *ld, const char *value)
{
    jlog *log = ld->env->log;
    // The splitter works in place, so it gets a copy; value itself is still needed for the message
    // at the end.
    quiven_mem_owned<char> text(ld->env->mem, str_copy(ld->env, value, std::strlen(value)));
    if (!text) {
        JLOG(log, JLOG_ERR, kFacility, "could not allocate memory for token groups");
        return QUIVEN_RC_FAIL;
    }
    quiven_str keys[QUIVEN_TOKEN_GROUP_PAIRS];
    quiven_str values[QUIVEN_TOKEN_GROUP_PAIRS];
    uint32_t count = 0;
    if (quiven_split_string_into_kv_pairs_in_place(text.get(), QUIVEN_TOKEN_GROUP_PAIRS, keys, values,
                                                   &count, log) != 0)
        return bad_content();
    quiven_token_group_rec *rec = nullptr;
    bool seen_types = false, seen_start = false, seen_middle = false;
    for (uint32_t i = 0; i < count; i++) {
        // Keys and values are slices with a length. The number parsers and the log format need
        // terminated strings, hence the copies.
        quiven_mem_owned<char> v(ld->env->mem, str_copy(ld->env, values[i].data, values[i].len));
        quiven_mem_owned<char> k(ld->env->mem, str_copy(ld->env, keys[i].data, keys[i].len));
        if (!v || !k) {
            JLOG(log, JLOG_ERR, kFacility, "could not allocate memory for token groups");
            return QUIVEN_RC_FAIL;
        }
        if (key_is(keys[i], "id")) {
            char *stop;
            errno = 0;
            unsigned long long id = std::strtoull(v.get(), &stop, 10);
            // strtoull would accept a sign or leading blanks, so the first character must be a
            // digit. Together with the errno and UINT32_MAX tests this keeps the cast to 32 bits
            // exact.
            if (values[i].len == 0 || !std::isdigit(static_cast<unsigned char>(v.get()[0])) ||
                *stop != '\0' || errno != 0 || id > UINT32_MAX)
                return bad_content();
            int g = lookup_group(ld, static_cast<uint32_t>(id));
            if (g < 0)
                return QUIVEN_RC_FAIL;
            rec = &ld->recs[g];
            continue;
        }
        if (rec == nullptr) {
            JLOG(log, JLOG_ERR, kFacility, "\"id\" parameter must be specified first");
            return bad_content();
        }
        int r;
        if (key_is(keys[i], "attack_types")) {
            r = attack_types_add(ld, rec, v.get());
            seen_types = true;
        } else if (key_is(keys[i], "start_id_chars")) {
            r = set_string(ld, &rec->start_chars, values[i].data, values[i].len);
            seen_start = true;
        } else if (key_is(keys[i], "middle_id_chars")) {
            r = set_string(ld, &rec->middle_chars, values[i].data, values[i].len);
            seen_middle = true;
        } else if (key_is(keys[i], "ignore_id_chars")) {
            r = set_string(ld, &rec->ignore_chars, values[i].data, values[i].len);
        } else {
            JLOG(log, JLOG_ERR, kFacility, "unknown parameter \"%s\" for HEUR_TOKEN_GROUP", k.get());
            return bad_content();
        }
        if (r != QUIVEN_RC_OK)
            return r;
    }
    if (rec == nullptr || !seen_types || !seen_start || !seen_middle) {
        JLOG(log, JLOG_ERR, kFacility,
             "could not find all required fields for HEUR_TOKEN_GROUP value [%s]", value);
        return bad_content();
    }
    return QUIVEN_RC_OK;
}

// Used only when no group records were given, so the load is empty and the lookup has room for
// group 0; its result is therefore not tested. Attack type -1 makes the group apply to all tokens.
int group_default(load *ld)
{
    int g = lookup_group(ld, 0);
    quiven_token_group_rec *rec = &ld->recs[g];
    if (set_string(ld, &rec->start_chars, "_", 1) != QUIVEN_RC_OK ||
        set_string(ld, &rec->middle_chars, "_.", 2) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return attack_types_add(ld, rec, "-1");
}

// "parsing error, please check heur token %s" with a last error.
int token_bad(jlog *log, int code, const char *value)
{
    JLOG(log, JLOG_ERR, kFacility, "parsing error, please check heur token %s", value);
    quiven_set_last_error(code);
    return QUIVEN_RC_FAIL;
}

// Reads "number attack expression" when groups were given and "number expression" otherwise, then
// compiles the expression once per group that applies. A token that applies to no group is
// accepted without its expression being looked at.
int token_load(load *ld, quiven_token_state *state, const char *value, bool with_groups)
{
    jlog *log = ld->env->log;
    size_t n = std::strlen(value);
    if (n > QUIVEN_TOKEN_RECORD_MAX)
    {
        JLOG(log, JLOG_ERR, kFacility, "parsing error, token %s string length exceeds limit", value);
        quiven_set_last_error(QUIVEN_ERR_TOKEN_LEN);
        return QUIVEN_RC_FAIL;
    }
    // The scan formats store up to 200 characters and a terminator, so this buffer must never be
    // smaller than 201 bytes. The width and QUIVEN_TOKEN_RECORD_MAX have to be changed together.
    char expr[QUIVEN_TOKEN_RECORD_MAX + 1];
    unsigned number = 0;
    int attack = -1;
    int end = -1;
    int got = with_groups ? std::sscanf(value, "%u%*[ \t]%d%*[ \t]%200s%n", &number, &attack, expr, &end)
                          : std::sscanf(value, "%u%*[ \t]%200s%n", &number, expr, &end);
    // end keeps its -1 unless the scan got past the expression, and it must equal the length, so
    // trailing text or blanks are refused.
    if (got != (with_groups ? 3 : 2) || end < 0 || static_cast<size_t>(end) != n)
        return token_bad(log, QUIVEN_ERR_DB_CONTENT, value);
    // The number is parsed again in 64 bits, because one too large for %u could not be recognised
    // from the scanned value.
    if (std::strtoull(value, nullptr, 10) > static_cast<unsigned long long>(QUIVEN_TOKEN_NUMBER_MAX))
    {
        JLOG(log, JLOG_ERR, kFacility, "parsing error, number exceeds limit , please check heur token %s",
             value);
        quiven_set_last_error(QUIVEN_ERR_TOKENS_LIMIT);
        return QUIVEN_RC_FAIL;
    }
    size_t elen = std::strlen(expr);
    for (uint32_t g = 0; g < state->group_count; g++) {
        // Without groups attack is still -1, which matches the default group's list.
        if (!quiven_token_group_applies(&ld->recs[g], attack))
            continue;
        if (elen == 0 || (expr[0] != '(' && expr[0] != '['))
            return token_bad(log, QUIVEN_ERR_DB_CONTENT, value);
        quiven_token_lexer *lx = &state->groups[g].lexer;
        int r = expr[0] == '[' ? compile_set(ld->env, lx, expr, elen, static_cast<int32_t>(number))
                               : compile_word(ld->env, lx, expr, elen, static_cast<int32_t>(number));
        // A plain failure is passed on as it is; only the expression errors carry a code that
        // becomes the last error.
        if (r == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (r != QUIVEN_RC_OK)
            return token_bad(log, r, value);
    }
    return QUIVEN_RC_OK;
}

// Builds the state's groups from the records (their strings move over).
int groups_make(load *ld, quiven_token_state *state)
{
    state->groups = static_cast<quiven_token_group *>(
        quiven_mem_calloc(ld->env, ld->count, sizeof(quiven_token_group)));
    if (state->groups == nullptr) {
        JLOG(ld->env->log, JLOG_ERR, kFacility, "could not allocate memory for token groups");
        return QUIVEN_RC_FAIL;
    }
    // Set before the groups are filled. The block starts zeroed, so after a failure halfway the
    // state can be freed with its full count.
    state->group_count = ld->count;
    for (uint32_t g = 0; g < ld->count; g++) {
        quiven_token_group &grp = state->groups[g];
        quiven_token_group_rec &rec = ld->recs[g];
        grp.id = rec.id;
        if (rec.ignore_chars == nullptr && set_string(ld, &rec.ignore_chars, "", 0) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        // The exchange leaves null in the record, so each string has one owner and recs_free does
        // not free it again.
        grp.start_chars = std::exchange(rec.start_chars, nullptr);
        grp.middle_chars = std::exchange(rec.middle_chars, nullptr);
        grp.ignore_chars = std::exchange(rec.ignore_chars, nullptr);
        if (lexer_init(ld->env, &grp.lexer) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Must cope with a group whose building stopped early, so the arrays of pointers are tested before
// they are walked. The inner blocks go before the array that holds them.
void group_free(quiven_mem_handle *mem, quiven_token_group *g)
{
    quiven_mem_free(mem, g->lexer.bits);
    quiven_mem_free(mem, g->lexer.ids);
    quiven_token_dfa_free(mem, &g->dfa);
    quiven_mem_free(mem, g->strict.bits);
    quiven_stamp_index_free(mem, g->index);
    quiven_mem_free(mem, g->nonstrict);
    // index_stamps has one entry per lexer index, so the loop is bounded by next, which remains
    // readable after the lexer's own arrays are freed.
    if (g->index_stamps != nullptr)
        for (uint32_t i = 0; i < g->lexer.next; i++)
            quiven_mem_free(mem, g->index_stamps[i]);
    quiven_mem_free(mem, g->index_stamps);
    quiven_mem_free(mem, g->index_stamps_len);
    if (g->records != nullptr)
        for (uint64_t i = 0; i < g->record_count; i++)
            quiven_mem_free(mem, g->records[i].tokens);
    quiven_mem_free(mem, g->records);
    quiven_mem_free(mem, g->start_chars);
    quiven_mem_free(mem, g->middle_chars);
    quiven_mem_free(mem, g->ignore_chars);
}

}  // namespace

// The wildcard works in one direction: a -1 in the record covers any type, while asking for type
// -1 matches only a record that lists -1. A record without types applies to nothing.
bool quiven_token_group_applies(const quiven_token_group_rec *rec, int32_t attack_type)
{
    for (uint32_t i = 0; i < rec->attack_count; i++)
        if (rec->attack_types[i] == attack_type || rec->attack_types[i] == -1)
            return true;
    return false;
}

// Gives the size of the bit sets and ids, at 8 bytes per cell. After lexer_finish this is what the
// indexes and positions in use need, not the loading capacity.
size_t quiven_token_lexer_bytes(const quiven_token_lexer *lexer)
{
    return lexer_cells(lexer->rows, lexer->words) * 8 + lexer->capacity * sizeof(int32_t);
}

// The state must not be null; quiven_token_state_release is the variant that accepts null. A
// partly built state is fine.
void quiven_token_state_free(quiven_mem_handle *mem, quiven_token_state *state)
{
    if (state->groups != nullptr)
        for (uint32_t g = 0; g < state->group_count; g++)
            group_free(mem, &state->groups[g]);
    quiven_mem_free(mem, state->groups);
    quiven_mem_free(mem, state->stamp_numbers);
    quiven_mem_free(mem, state);
}

void quiven_token_state_release(quiven_mem_handle *mem, quiven_token_state *state)
{
    if (state != nullptr)
        quiven_token_state_free(mem, state);
}

// Returns a complete state that the caller owns, or null after the first failure, with all that
// was built until then freed by the two owner objects.
quiven_token_state *quiven_token_alloc_init(const quiven_env *env, const char *const *groups,
                                            size_t group_count, const char *const *tokens,
                                            size_t token_count, const char *const *stamps,
                                            size_t stamp_count)
{
    struct state_owner {
        quiven_mem_handle *mem;
        quiven_token_state *s;
        ~state_owner()
        {
            if (s != nullptr)
                quiven_token_state_free(mem, s);
        }
    } owner{env->mem, static_cast<quiven_token_state *>(quiven_mem_calloc(env, 1, sizeof(quiven_token_state)))};
    if (owner.s == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for token groups");
        return nullptr;
    }
    // The records live until the function returns, because the stamp loader reads them after the
    // groups have been made.
    struct load_owner {
        load ld;
        ~load_owner() { recs_free(&ld); }
    } lo{load{env, {}, 0}};
    load *ld = &lo.ld;
    for (size_t i = 0; i < group_count; i++) {
        const char *v = groups[i];
        // A leading digit selects the positional form; anything else, also an empty string, goes
        // to the key=value parser.
        int r = std::isdigit(static_cast<unsigned char>(v[0])) ? group_old(ld, v) : group_kv(ld, v);
        if (r != QUIVEN_RC_OK)
            return nullptr;
    }
    bool with_groups = group_count > 0;
    if (!with_groups && group_default(ld) != QUIVEN_RC_OK)
        return nullptr;
    if (groups_make(ld, owner.s) != QUIVEN_RC_OK)
        return nullptr;
    for (size_t i = 0; i < token_count; i++)
        if (token_load(ld, owner.s, tokens[i], with_groups) != QUIVEN_RC_OK)
            return nullptr;
    // Must follow the last token, since a finished lexer has no index left to take.
    for (uint32_t g = 0; g < owner.s->group_count; g++)
        if (lexer_finish(env, &owner.s->groups[g].lexer) != QUIVEN_RC_OK)
            return nullptr;
    for (uint32_t g = 0; g < owner.s->group_count; g++) {
        quiven_token_group_classes(&owner.s->groups[g]);
        if (quiven_token_dfa_build(env, &owner.s->groups[g]) != QUIVEN_RC_OK)
            return nullptr;
    }
    if (quiven_token_load_stamps(env, ld->recs, stamps, stamp_count, owner.s) != 0)
        return nullptr;
    // Comes last because the sizes depend on the shrunken lexer words and on the stamp counts and
    // index that the stamp loader fills in.
    quiven_token_stream_sizes_fill(owner.s);
    // Takes the state out of its owner, so the destructor finds null and frees nothing.
    return std::exchange(owner.s, nullptr);
}

// Binary search, which needs stamp_numbers in ascending unsigned order. In 3, 8, 12 a search for
// 12 looks at 8, moves lo to 2 and finds index 2. Returns 1 with *index set, or 0 with *index
// untouched, also for an empty list.
int quiven_token_stamp_number_find(const quiven_token_state *state, uint32_t number,
                                   uint32_t *index)
{
    uint32_t lo = 0, hi = state->stamp_number_count;
    while (lo < hi) {
        // Written this way, the midpoint cannot overflow, as lo + hi might.
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t v = state->stamp_numbers[mid];
        if (v == number) {
            *index = mid;
            return 1;
        }
        if (v < number)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}
