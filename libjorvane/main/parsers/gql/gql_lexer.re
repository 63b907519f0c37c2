// The GraphQL lexer (see gql_lexer.h): an re2c scanner with storable state
// over the bytes of one piece (or the carry buffer), reading through a
// bounds-checked peek so that a piece needs no sentinel byte.
//
// A scan stops with kNeedMore when the bytes end; its re2c state stays in
// the lexer.  Called again with no new bytes, the scanner takes the end of
// input: at a token start the end rule, inside a token the longest token
// matched so far (the marker), or a lexical error when there is none.

#include <cstring>

#include "jlog.h"
#include "main/parsers/gql_lexer.h"
#include "gql_grammar.h"

namespace {

constexpr int kNeedMore = -2;
constexpr uint64_t kCarryInitial = 2048;

struct keyword {
    const char *text;
    int token;
};

constexpr keyword kKeywords[] = {
    {"query", GQL_QUERY},     {"mutation", GQL_MUTATION}, {"subscription", GQL_SUBSCRIPTION},
    {"fragment", GQL_FRAGMENT}, {"on", GQL_ON},          {"true", GQL_TRUE},
    {"false", GQL_FALSE},     {"null", GQL_NULL},
};

int name_token(const char *p, size_t n)
{
    for (const keyword &k : kKeywords)
        if (std::strlen(k.text) == n && std::memcmp(k.text, p, n) == 0)
            return k.token;
    return GQL_NAME;
}

// The next token from the lexer's bytes, its text in *value; kNeedMore
// when the bytes end first.
int scan(quiven_gql_lexer *lx, quiven_gql_str *value)
{
    unsigned char yych;
loop:
    if (lx->state == QUIVEN_GQL_LEX_IDLE)
        lx->tok = lx->cur;
    /*!getstate:re2c*/
    /*!re2c
        re2c:api = custom;
        re2c:api:style = free-form;
        re2c:define:YYCTYPE = "unsigned char";
        re2c:define:YYPEEK = "(lx->cur < lx->end ? static_cast<unsigned char>(*lx->cur) : 0)";
        re2c:define:YYSKIP = "++lx->cur;";
        re2c:define:YYBACKUP = "lx->mrk = lx->cur;";
        re2c:define:YYRESTORE = "lx->cur = lx->mrk;";
        re2c:define:YYLESSTHAN = "(lx->end - lx->cur < @@)";
        re2c:define:YYGETSTATE = "lx->state";
        re2c:define:YYSETSTATE = "lx->state = @@;";
        re2c:define:YYFILL = "return kNeedMore;";
        re2c:variable:yyaccept = "lx->accept";
        re2c:eof = 0;

        hex = [0-9A-Fa-f];
        strchar = [^"\\\n\r] | "\\" ["\\/bfnrt] | "\\u" hex{4} | "\\u{" hex{1,6} "}";
        quotes = "\"" "\""?;
        bescape = "\\" | "\\\"\"\"";
        bchar = [^"\\] | bescape | quotes [^"\\] | quotes bescape;
        number = "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?;

        *  { return QUIVEN_GQL_TOKEN_UNDEF; }
        $  { return QUIVEN_GQL_TOKEN_END; }

        [ \t\n\r,]+ | "#" [^\n\r]* | "\xEF\xBB\xBF" { goto loop; }

        "{"   { return GQL_LBRACE; }
        "}"   { return GQL_RBRACE; }
        "("   { return GQL_LPAREN; }
        ")"   { return GQL_RPAREN; }
        "["   { return GQL_LBRACKET; }
        "]"   { return GQL_RBRACKET; }
        ":"   { return GQL_COLON; }
        "="   { return GQL_EQUALS; }
        "!"   { return GQL_BANG; }
        "$"   { return GQL_DOLLAR; }
        "@"   { return GQL_AT; }
        "..." { return GQL_SPREAD; }

        number {
            *value = {static_cast<uint64_t>(lx->cur - lx->tok), lx->tok};
            return GQL_NUMBER;
        }
        [A-Za-z_][A-Za-z0-9_]* {
            *value = {static_cast<uint64_t>(lx->cur - lx->tok), lx->tok};
            return name_token(lx->tok, static_cast<size_t>(lx->cur - lx->tok));
        }
        "\"" strchar* "\"" {
            *value = {static_cast<uint64_t>(lx->cur - lx->tok - 2), lx->tok + 1};
            return GQL_STRING;
        }
        "\"\"\"" bchar* "\"\"\"" "\""? "\""? {
            *value = {static_cast<uint64_t>(lx->cur - lx->tok - 6), lx->tok + 3};
            return GQL_BLOCK_STRING;
        }
    */
}

void texts_free(quiven_gql_lexer *lx);

// True for the first byte of a run that the scanner skips (white space,
// a comment): a cut one needs none of its bytes kept.
bool skipped_run(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '#';
}

// Brings the token in progress and the piece together in the carry
// buffer and lexes on there.  false when the buffer cannot grow.
bool carry(quiven_gql_lexer *lx, const char *bytes, size_t len)
{
    uint64_t n = static_cast<uint64_t>(lx->cur - lx->tok);
    uint64_t mrk = lx->mrk >= lx->tok && lx->mrk <= lx->cur ? lx->mrk - lx->tok : 0;
    bool inside = lx->carry != nullptr && lx->tok >= lx->carry && lx->tok < lx->carry + lx->carry_cap;
    if (inside)
        std::memmove(lx->carry, lx->tok, n);
    uint64_t cap = lx->carry_cap != 0 ? lx->carry_cap : kCarryInitial;
    while (cap < n + len)
        cap *= 2;
    if (cap != lx->carry_cap) {
        auto *grown = static_cast<char *>(quiven_mem_realloc(lx->env, lx->carry, cap));
        if (grown == nullptr) {
            JLOG(lx->env->log, JLOG_ERR, "parser.gql", "memory allocation error");
            return false;
        }
        lx->carry = grown;
        lx->carry_cap = cap;
    }
    if (!inside)
        std::memcpy(lx->carry, lx->tok, n);
    if (len != 0)
        std::memcpy(lx->carry + n, bytes, len);
    lx->tok = lx->carry;
    lx->mrk = lx->carry + mrk;
    lx->cur = lx->carry + n;
    lx->end = lx->cur + len;
    return true;
}

}  // namespace

quiven_gql_lexer *quiven_gql_lexer_create(const quiven_env *env, quiven_gql_push_fn push,
                                          const quiven_gql_core_ctx *ctx)
{
    auto *lx = static_cast<quiven_gql_lexer *>(quiven_mem_calloc(env, 1, sizeof(quiven_gql_lexer)));
    if (lx == nullptr) {
        JLOG(env->log, JLOG_ERR, "parser.gql", "memory allocation error");
        return nullptr;
    }
    lx->ps = quiven_gql_pstate_new();
    if (lx->ps == nullptr) {
        JLOG(env->log, JLOG_ERR, "parser.gql", "memory allocation error");
        quiven_mem_free(env->mem, lx);
        return nullptr;
    }
    lx->env = env;
    lx->push = push;
    lx->ctx = *ctx;
    lx->state = QUIVEN_GQL_LEX_IDLE;
    return lx;
}

void quiven_gql_lexer_destroy(const quiven_env *env, quiven_gql_lexer *lx)
{
    if (lx == nullptr)
        return;
    quiven_gql_pstate_delete(lx->ps);
    texts_free(lx);
    quiven_mem_free(env->mem, lx->ctx.type_buf);
    quiven_mem_free(env->mem, lx->carry);
    quiven_mem_free(env->mem, lx);
}

// A block of token texts that the grammar may still hold.
struct quiven_gql_text_block {
    quiven_gql_text_block *next;
    uint64_t used;
    uint64_t cap;
    char data[];
};

namespace {

using text_block = quiven_gql_text_block;
constexpr uint64_t kTextBlock = 4096;

void texts_free(quiven_gql_lexer *lx)
{
    for (text_block *b = lx->texts; b != nullptr;) {
        text_block *next = b->next;
        quiven_mem_free(lx->env->mem, b);
        b = next;
    }
    lx->texts = nullptr;
}

// A copy of a token's text that lasts until the document ends, for text
// that the next piece may move or overwrite.  false when memory runs out.
bool text_keep(quiven_gql_lexer *lx, quiven_gql_str *value)
{
    auto *b = lx->texts;
    if (b == nullptr || b->cap - b->used < value->len) {
        uint64_t cap = value->len > kTextBlock ? value->len : kTextBlock;
        b = static_cast<text_block *>(quiven_mem_malloc(lx->env, sizeof(text_block) + cap));
        if (b == nullptr) {
            JLOG(lx->env->log, JLOG_ERR, "parser.gql", "memory allocation error");
            return false;
        }
        *b = {lx->texts, 0, cap};
        lx->texts = b;
    }
    char *copy = b->data + b->used;
    if (value->len != 0)
        std::memcpy(copy, value->text, value->len);
    b->used += value->len;
    value->text = copy;
    return true;
}

bool in_carry(const quiven_gql_lexer *lx, const char *p)
{
    return lx->carry != nullptr && p >= lx->carry && p < lx->carry + lx->carry_cap;
}

bool in_token(const quiven_gql_lexer *lx)
{
    return lx->state != QUIVEN_GQL_LEX_IDLE && lx->tok != nullptr && lx->tok < lx->cur;
}

// The document cannot go on: the error token makes the grammar abort, and
// the token in progress is dropped.
int lex_fail(quiven_gql_lexer *lx)
{
    quiven_gql_str none = {0, nullptr};
    lx->push(lx->ps, QUIVEN_GQL_TOKEN_ERROR, &none, &lx->ctx);
    lx->state = QUIVEN_GQL_LEX_IDLE;
    lx->tok = nullptr;
    texts_free(lx);
    return -1;
}

// After a piece that may move: the token in progress goes to the carry
// buffer (of a skipped run, its first byte alone tells what it was).
bool token_keep(quiven_gql_lexer *lx)
{
    if (!in_token(lx) || in_carry(lx, lx->tok))
        return true;
    if (skipped_run(*lx->tok))
        lx->cur = lx->tok + 1;
    return carry(lx, nullptr, 0);
}

}  // namespace

int quiven_gql_lex(quiven_gql_lexer *lx, const char *bytes, size_t len, bool final, bool stays)
{
    if (len == 0 && !final)
        return 0;
    if (!in_token(lx)) {
        lx->tok = lx->cur = lx->mrk = bytes;
        lx->end = bytes + len;
    } else if (bytes == lx->end) {
        lx->end = bytes + len;
    } else if (skipped_run(*lx->tok)) {
        lx->tok = lx->cur = bytes;
        lx->end = bytes + len;
    } else if (!carry(lx, bytes, len)) {
        return lex_fail(lx);
    }
    for (;;) {
        quiven_gql_str value = {0, nullptr};
        int token = scan(lx, &value);
        if (token == kNeedMore) {
            if (!final)
                return stays || token_keep(lx) ? 0 : lex_fail(lx);
            continue;  // the end of input: the scanner completes or refuses the token
        }
        if (value.text != nullptr && (!stays || in_carry(lx, value.text)) && !text_keep(lx, &value))
            return lex_fail(lx);
        int r = lx->push(lx->ps, token, &value, &lx->ctx);
        if (r != QUIVEN_GQL_PUSH_MORE)
            texts_free(lx);  // the grammar holds no value any more
        if (token == QUIVEN_GQL_TOKEN_UNDEF || r == QUIVEN_GQL_PUSH_ABORT ||
            r == QUIVEN_GQL_PUSH_EXHAUSTED)
            return -1;
        if (token == QUIVEN_GQL_TOKEN_END) {
            lx->tok = nullptr;
            return 0;
        }
    }
}
