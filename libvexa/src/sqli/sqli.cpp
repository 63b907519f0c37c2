/*
 * sqli.cpp: the SQL detector `sqli`: its six context types, its descriptor
 * operations, and what its grammar records.
 *
 * Each context type lexes every chunk with its own input buffer and pushes
 * the tokens into its own push parser (sqli_grammar.y) until the lexer waits
 * for the next chunk or the type finishes.  A type finishes
 *   - when its parser stops asking for tokens (a syntax error it cannot
 *     recover from, or the stack passing 10000 entries): rejected;
 *   - on a lexer rejection (not SQL text, a token too long): rejected;
 *   - at the end of the input: rejected exactly when nothing was recorded;
 *   - at the stop.
 * Only a finish caused by a token of the input passes the finish callback's
 * result on.  So a type can report an attack only once the final chunk has
 * been handled: the whole input was taken and at least one keyword,
 * operator or punctuation value was recorded on the way.
 *
 * Twins.  A numeric type and the type of the same start token without it
 * (data and data_num, str and str_num, rce and rce_num) differ in two
 * places of the lexer only: a `.` right after a name, and a word start
 * right after the digits (or backslash) of a number.  An input without a
 * `.` and without a digit or backslash followed by a word start reaches
 * neither, so both lex it into the same tokens and parse them alike.  When
 * such an input comes whole, in the first and final chunk, and no finish
 * callback is set, the numeric type takes the finished answer of its twin
 * (results copied) instead of lexing and parsing the input again.
 *
 * Plain inputs.  Call plain the tokens TOK_DATA, TOK_NAME, TOK_NUM,
 * TOK_OPERATOR and the one-character tokens + - ~ , . : ; = (not plain:
 * every keyword, TOK_OR2 and TOK_AND among them, and ( ) * { }).  An input
 * whose tokens (as the type's lexer reads them, up to its end or up to a
 * TOK_REJECT) are all plain is never recorded and never reported:
 *   - a rule is reduced only once its whole right-hand side stands on the
 *     stack, and every terminal there but the start token is a token of
 *     the input.  Every rule that records (an action with R in
 *     sqli_grammar.y) has a token that is not plain in its right-hand
 *     side: a keyword, ( or * (star_name, select_head), directly or in a
 *     symbol that derives keywords only (cond_op, word_op, search_mode,
 *     quantifier_word, join_kind, delete_option, load_priority); but for
 *     three, which the automaton reaches only after such a token: after_value
 *     (only after closers, `)`), name_list (only after DECLARE) and
 *     exec_arg (only after EXECUTE);
 *   - the error token is shifted only in states after `(` or after ORDER
 *     BY, so a plain input never recovers from a syntax error: the parse
 *     aborts (rejected), or it takes the input to its end with nothing
 *     recorded (rejected), or the lexer rejects (rejected).
 * So, without a finish callback (which would see when the parse ends), a
 * type defers its parser: it holds the plain tokens it lexes and, at the
 * end of the input, finishes rejected with empty results, as the parse
 * would have; the parser has then seen no token and serves the next input
 * as it is.  At the first token that is not plain (or when the held tokens
 * fill SQLI_HELD_MAX) the start token and the held tokens are pushed in
 * order and the type goes on as usual.  The grammar sets the
 * start-inside-string flag as soon as it takes START_STR (rule
 * string_start), before any token is lexed, so a deferred str type sets it
 * itself.
 *
 * A str type's lexer reads everything up to the first ' " ` or ] as its
 * first token, so a whole input without them is one TOK_DATA (TOK_REJECT
 * past 1024 bytes) for both str types: plain, known without lexing.
 *
 * Shared lexing.  The lexer depends on the type only through `numeric` and
 * the start-inside-string flag (which only a str type sets), so an rce type
 * reads every input into the same tokens as the data type of the same
 * `numeric`.  Without a finish callback (which would see the order in
 * which types finish), an rce type that begins with its data type reads
 * that type's lexer: each token lexed goes to both while either runs (a
 * data type that has finished goes on lexing for its rce type), and the
 * rce type's own lexer and input buffer stay unused.  The rce type's
 * values borrow the data type's texts, which stay until the stop.
 *
 * Quiet inputs.  A scan of the bytes alone (sqli_input_is_quiet, in the
 * lexer's file since it follows the lexer's rules) tells an input that
 * every type reads as plain tokens: then, when it comes whole, every type
 * finishes rejected at once, none lexed; and the binding, which asks the
 * same scan (detect_input_is_quiet), gives such a value no context.
 */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "sqli.h"
#include "sqli_grammar.h"

namespace {

const detect_ctx_type sqli_types[] = {
    {"data", 4, 0, TOK_START_DATA, 0},
    {"str", 3, 0, TOK_START_STR, 0},
    {"rce", 3, DETECT_CTX_TYPE_ATTACK_ON_PARSE, TOK_START_RCE, 0},
    {"data_num", 8, 0, TOK_START_DATA, 1},
    {"str_num", 7, 0, TOK_START_STR, 1},
    {"rce_num", 7, DETECT_CTX_TYPE_ATTACK_ON_PARSE, TOK_START_RCE, 1},
};

constexpr uint32_t kTypes = sizeof(sqli_types) / sizeof(sqli_types[0]);

sqli_ctx *state_of(detect_ctx *ctx, uint32_t i)
{
    return reinterpret_cast<sqli_ctx *>(ctx->types[i]);
}

/* The type without `numeric` and with the same start token as type i, or
 * kTypes. */
constexpr uint32_t twin_of(uint32_t i)
{
    for (uint32_t j = 0; j < kTypes; j++)
        if (sqli_types[i].numeric && !sqli_types[j].numeric && sqli_types[j].start_tok == sqli_types[i].start_tok)
            return j;
    return kTypes;
}

bool is_word_start(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c == '@';
}

/* What one look at a whole input tells:
 *   numeric_blind  the lexer reads it alike with and without `numeric`: no
 *                  `.`, no digit or backslash followed by a word start (see
 *                  Twins above);
 *   quote_free     no ' " ` or ]: a str type's lexer reads all of it as its
 *                  first string (see Plain inputs above). */
struct input_look {
    bool numeric_blind = true;
    bool quote_free = true;
};

input_look look_at(const unsigned char *data, uint64_t len)
{
    input_look l;
    for (uint64_t i = 0; i < len; i++) {
        const unsigned char c = data[i];
        if (c == '.')
            l.numeric_blind = false;
        else if (((c >= '0' && c <= '9') || c == '\\') && i + 1 < len && is_word_start(data[i + 1]))
            l.numeric_blind = false;
        else if (c == '\'' || c == '"' || c == '`' || c == ']')
            l.quote_free = false;
    }
    return l;
}

/* The rce type that may read data type i's tokens (the same `numeric`;
 * see Shared lexing above), or kTypes. */
constexpr uint32_t reader_of(uint32_t i)
{
    for (uint32_t j = 0; j < kTypes; j++)
        if (sqli_types[i].start_tok == TOK_START_DATA && sqli_types[j].start_tok == TOK_START_RCE &&
            sqli_types[j].numeric == sqli_types[i].numeric)
            return j;
    return kTypes;
}

void push_start(sqli_ctx *st)
{
    sqli_value none = sqli_none();
    sqli_push_token(st, static_cast<int>(st->head.type->start_tok), &none);
}

/* Readies a running type for its first input: a fresh lexer and input
 * buffer when it lexes on its own, and without a finish callback its
 * parser is deferred (Plain inputs above), else it is given its start
 * token.  A type answered without lexing (a twin's answer, a plain or
 * quiet input) needs none of it.  The start token cannot end a parse. */
void begin(sqli_ctx *st, bool own_lexer)
{
    if (st->fed)
        return;
    st->fed = 1;
    st->in_string = 0;
    if (own_lexer) {
        detect_re2c_reset(&st->in);
        sqli_lexer_reset(st);
    }
    if (st->head.ctx->finish_cb == nullptr) {
        st->deferred = 1;
        st->held_count = 0;
        if (st->head.type->start_tok == TOK_START_STR)
            st->in_string = 1;
        return;
    }
    push_start(st);
}

bool is_plain(int tok)
{
    switch (tok) {
    case TOK_DATA: case TOK_NAME: case TOK_NUM: case TOK_OPERATOR:
    case '+': case '-': case '~': case ',': case '.': case ':': case ';': case '=':
        return true;
    default:
        return false;
    }
}

/* Ends the deferral: the parser takes the start token and the held tokens
 * in order, as it would have taken them one by one.  The lexer has read
 * its first token already, so the start-inside-string flag that the
 * grammar sets again is put back.  0 or a finish callback's answer. */
int undefer(sqli_ctx *st)
{
    st->deferred = 0;
    const uint8_t in_string = st->in_string;
    push_start(st);
    st->in_string = in_string;
    for (uint8_t k = 0; k < st->held_count; k++) {
        int rc = sqli_push_token(st, static_cast<int>(st->held[k].kind), &st->held[k]);
        if (rc)
            return rc;
    }
    st->held_count = 0;
    return 0;
}

/* Finishes a deferred type, rejected with nothing recorded, as its parse
 * of plain tokens would have ended. */
void finish_plain(sqli_ctx *st)
{
    st->deferred = 0;
    st->held_count = 0;
    st->results.flags |= DETECT_TYPE_REJECTED;
    detect_type_finish(&st->head);
}

/* Ends the input of a running type; the parse's answer is not passed on. */
void push_end(sqli_ctx *st)
{
    sqli_value none = sqli_none();
    sqli_push_token(st, 0, &none);
}

void type_free(sqli_ctx *st)
{
    if (st->ps) {
        sqli_pstate_delete(st->ps);
        st->ps = nullptr;
    }
    sqli_lexer_free(st);
    sqli_arena_free(&st->texts);
    detect_re2c_free(&st->in);
}

/* The end of one input: its lexer state is freed, the input buffer (reset
 * when the type next begins) and a parser whose parse has ended are kept
 * for the next input (its next push starts afresh), a parser still parsing
 * is freed.  The texts stay until every type's results are freed (a twin's
 * results borrow them). */
void type_end(sqli_ctx *st)
{
    if (st->ps && !detect_type_is_finished(&st->head)) {
        sqli_pstate_delete(st->ps);
        st->ps = nullptr;
    }
    sqli_lexer_free(st);
}

detect_ctx *sqli_create(const detect_parser *parser)
{
    detect_ctx *ctx = detect_ctx_new(parser, sqli_types, kTypes, sizeof(sqli_ctx),
                                     offsetof(sqli_ctx, results));
    if (!ctx)
        return nullptr;
    for (uint32_t i = 0; i < ctx->count; i++)
        state_of(ctx, i)->numeric = sqli_types[i].numeric;
    return ctx;
}

int sqli_destroy(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++)
        type_free(state_of(ctx, i));
    detect_ctx_delete(ctx);
    return 0;
}

int sqli_start(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++) {
        sqli_ctx *st = state_of(ctx, i);
        st->fed = 0;
        st->deferred = 0;
        st->held_count = 0;
        st->shared = 0;
        if (detect_type_is_finished(&st->head))
            continue;
        if (!st->ps)
            st->ps = sqli_pstate_new();
        if (!st->ps) {
            for (uint32_t j = 0; j < i; j++)
                type_free(state_of(ctx, j));
            return ENOMEM;
        }
    }
    return 0;
}

int sqli_stop(detect_ctx *ctx)
{
    for (uint32_t i = 0; i < ctx->count; i++) {
        sqli_ctx *st = state_of(ctx, i);
        if (st->ps && !detect_type_is_finished(&st->head)) {
            begin(st, true);
            if (st->deferred) {
                /* Nothing recorded and no callback to tell: the parser
                 * stays untouched. */
                finish_plain(st);
            } else {
                push_end(st);
            }
        }
        type_end(st);
        detect_results_free(&st->results);
    }
    for (uint32_t i = 0; i < ctx->count; i++)
        sqli_arena_reset(&state_of(ctx, i)->texts);
    return 0;
}

/* Gives the numeric type st, not begun, the finished answer of its
 * finished twin: the twin's results are copied (the list items borrow the
 * twin's texts, which stay until the stop) and the type finishes (its
 * parser, which has seen no token, serves the next input as it is).  0 or
 * ENOMEM. */
int take_twin_answer(sqli_ctx *st, const sqli_ctx *twin)
{
    if (detect_results_copy(&st->results, &twin->results))
        return ENOMEM;
    return detect_type_finish(&st->head);
}

/* Gives one token (or the lexer's answer tok <= 0) to a running type;
 * `*wait` is set when the type waits for the next chunk.  0, a finish
 * callback's answer, or an errno. */
int take_token(sqli_ctx *st, int tok, sqli_value v, int final, bool *wait)
{
    if (st->deferred) {
        if (is_plain(tok) && st->held_count < SQLI_HELD_MAX) {
            st->held[st->held_count++] = v;
            return 0;
        }
        if (tok == TOK_REJECT || tok == 0 || (tok == -DETECT_EAGAIN && final)) {
            finish_plain(st);
            return 0;
        }
        if (tok > 0) {
            int rc = undefer(st);
            if (rc)
                return rc;
        }
    }
    if (tok == TOK_REJECT) {
        push_end(st);
        st->results.flags |= DETECT_TYPE_REJECTED;
    } else if (tok > 0) {
        return sqli_push_token(st, tok, &v);
    } else if (tok == 0 || (tok == -DETECT_EAGAIN && final)) {
        push_end(st);
        /* Taken to the end: what was recorded decides, whatever a syntax
         * error at the end token said. */
        if (st->results.keys)
            st->results.flags &= static_cast<uint8_t>(~DETECT_TYPE_REJECTED);
        else
            st->results.flags |= DETECT_TYPE_REJECTED;
    } else if (tok == -DETECT_EAGAIN) {
        *wait = true;
    } else {
        return -tok;
    }
    return 0;
}

/* Lexes what st's input buffer holds and gives each token to st and to
 * `reader` (a type sharing st's lexer, or NULL), while either runs.  0 or
 * what take_token answers. */
int lex_for(sqli_ctx *st, sqli_ctx *reader, int final)
{
    for (;;) {
        const bool own = !detect_type_is_finished(&st->head);
        const bool other = reader && !detect_type_is_finished(&reader->head);
        if (!own && !other)
            return 0;
        sqli_value v = sqli_none();
        const int tok = sqli_get_token(st, &v);
        bool wait = false;
        int rc = own ? take_token(st, tok, v, final, &wait) : 0;
        if (rc == 0 && other)
            rc = take_token(reader, tok, v, final, &wait);
        if (rc || wait)
            return rc;
    }
}

int sqli_add_data(detect_ctx *ctx, const unsigned char *data, uint64_t len, int final)
{
    bool whole = final && ctx->finish_cb == nullptr;
    for (uint32_t i = 0; whole && i < ctx->count; i++)
        whole = !state_of(ctx, i)->fed;
    if (whole && sqli_input_is_quiet(data, len)) {
        for (uint32_t i = 0; i < ctx->count; i++) {
            sqli_ctx *st = state_of(ctx, i);
            if (detect_type_is_finished(&st->head))
                continue;
            st->fed = 1;
            finish_plain(st);
        }
        return 0;
    }
    const input_look look = whole ? look_at(data, len) : input_look{false, false};
    for (uint32_t i = 0; i < ctx->count; i++) {
        sqli_ctx *st = state_of(ctx, i);
        if (st->shared)
            continue;  // its tokens come with the lexing type's
        const uint32_t r = reader_of(i);
        sqli_ctx *reader = r < ctx->count && state_of(ctx, r)->shared ? state_of(ctx, r) : nullptr;
        if (detect_type_is_finished(&st->head) && (!reader || detect_type_is_finished(&reader->head)))
            continue;
        const uint32_t t = twin_of(i);
        if (look.numeric_blind && t < i && state_of(ctx, t)->fed && detect_type_is_finished(&state_of(ctx, t)->head)) {
            int rc = take_twin_answer(st, state_of(ctx, t));
            if (rc)
                return rc;
            continue;
        }
        /* A whole input a str type reads as one string (Plain inputs
         * above). */
        if (whole && st->head.type->start_tok == TOK_START_STR && look.quote_free) {
            st->fed = 1;
            finish_plain(st);
            continue;
        }
        if (!st->fed && r < ctx->count && ctx->finish_cb == nullptr) {
            sqli_ctx *rs = state_of(ctx, r);
            if (!rs->fed && !detect_type_is_finished(&rs->head)) {
                begin(rs, false);
                rs->shared = 1;
                reader = rs;
            }
        }
        begin(st, true);
        detect_re2c_add_data(&st->in, data, len, final);
        int rc = lex_for(st, reader, final);
        if (rc)
            return rc;
    }
    return 0;
}

} // namespace

/* ---- text arena ---------------------------------------------------------- */

namespace {

/* The first block's size, and the largest block kept from one input to the
 * next. */
constexpr uint64_t kArenaFirstBlock = 512;
constexpr uint64_t kArenaKeptBlock = 16384;

} // namespace

char *sqli_arena_top(const sqli_arena *a, uint64_t *avail)
{
    if (!a->cur) {
        *avail = 0;
        return nullptr;
    }
    *avail = a->cur->size - a->used;
    return a->cur->bytes + a->used;
}

char *sqli_arena_room(sqli_arena *a, uint64_t want, uint64_t *avail)
{
    if (a->cur && a->cur->size - a->used >= want)
        return sqli_arena_top(a, avail);
    /* Blocks double, so that a long input takes few of them. */
    uint64_t size = a->cur ? 2 * a->cur->size : kArenaFirstBlock;
    if (size < want)
        size = want;
    sqli_arena_block *b = static_cast<sqli_arena_block *>(malloc(sizeof(sqli_arena_block) + size));
    if (!b)
        return nullptr;
    b->prev = a->cur;
    b->size = size;
    a->cur = b;
    a->used = 0;
    *avail = size;
    return b->bytes;
}

void sqli_arena_commit(sqli_arena *a, uint64_t n)
{
    a->used += n;
}

void sqli_arena_reset(sqli_arena *a)
{
    if (!a->cur || (!a->cur->prev && a->cur->size <= kArenaKeptBlock)) {
        a->used = 0; /* nothing to free */
        return;
    }
    sqli_arena_block *keep = a->cur && a->cur->size <= kArenaKeptBlock ? a->cur : nullptr;
    for (sqli_arena_block *b = a->cur, *prev; b; b = prev) {
        prev = b->prev;
        if (b != keep)
            free(b);
    }
    if (keep)
        keep->prev = nullptr;
    a->cur = keep;
    a->used = 0;
}

void sqli_arena_free(sqli_arena *a)
{
    for (sqli_arena_block *b = a->cur, *prev; b; b = prev) {
        prev = b->prev;
        free(b);
    }
    a->cur = nullptr;
    a->used = 0;
}

/* ---- values and recording ---------------------------------------------- */

void sqli_value_free(sqli_value *v)
{
    v->text = nullptr;
    v->len = 0;
    v->flags &= ~SQLI_VALUE_NEEDFREE;
}

int sqli_value_join(sqli_ctx *st, sqli_value *a, sqli_value *b)
{
    if (b->len == 0) {
        sqli_value_free(b);
        return 0;
    }
    if (a->len == 0) {
        /* Nothing to keep of a: it takes b's text. */
        a->text = b->text;
        a->len = b->len;
    } else if ((a->flags & SQLI_VALUE_NEEDFREE) && a->text + a->len == b->text) {
        a->len += b->len;
    } else {
        uint64_t avail;
        char *t = sqli_arena_room(&st->texts, a->len + b->len, &avail);
        if (!t) {
            sqli_value_free(b);
            return ENOMEM;
        }
        memcpy(t, a->text, a->len);
        memcpy(t + a->len, b->text, b->len);
        sqli_arena_commit(&st->texts, a->len + b->len);
        a->text = t;
        a->len += b->len;
    }
    a->flags |= SQLI_VALUE_NEEDFREE;
    sqli_value_free(b);
    return 0;
}

int sqli_store_data(sqli_ctx *st, sqli_value *v)
{
    detect_results *r = &st->results;
    if (v->kind == TOK_DATA || v->kind == TOK_NUM || v->kind == TOK_NAME) {
        const char *name = v->kind == TOK_NAME ? "NAME" : "DATA";
        const char *text = (v->flags & SQLI_VALUE_NEEDFREE) ? v->text : nullptr;
        detect_result_list_add_borrowed(r, name, 4, text, text ? v->len : 0);
        v->text = nullptr;
        v->len = 0;
        v->flags &= ~SQLI_VALUE_NEEDFREE;
        return 0;
    }
    static const struct {
        uint32_t flag;
        const char *key;
    } keys[] = {{SQLI_VALUE_READ, "READ"}, {SQLI_VALUE_WRITE, "WRITE"}, {SQLI_VALUE_INSTR, "INSTR"}};
    for (const auto &k : keys)
        if (v->flags & k.flag)
            detect_result_add(r, k.key, strlen(k.key), v->text, v->len);
    sqli_value_free(v);
    return 0;
}

int sqli_push_token(sqli_ctx *st, int tok, sqli_value *v)
{
    if (detect_type_is_finished(&st->head)) {
        sqli_value_free(v);
        return 0;
    }
    int r = sqli_push_parse(st->ps, tok, v, st);
    if (r == YYPUSH_MORE)
        return 0;
    return detect_type_finish(&st->head);
}

extern const detect_parser detect_sqli_parser = {
    "sqli", 4, nullptr, nullptr, sqli_create,
    sqli_destroy, sqli_start, sqli_stop, sqli_add_data, sqli_input_is_quiet,
};
