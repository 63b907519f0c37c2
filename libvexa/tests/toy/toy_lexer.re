/*
 * toy_lexer.re: the toy detector's lexer, an re2c scanner with storable
 * state (re2c -f -c) over the streaming input buffer.
 *
 * Conditions:
 *   init     between tokens;
 *   str      inside a 'string': the text is copied byte by byte as it is
 *            read and the token start follows the cursor, so only the
 *            lookahead has to be kept across a chunk boundary;
 *   comment  inside a -- comment.
 * Names and numbers keep the token start where the token began and take
 * their text from the input buffer when they end, so their bytes are kept
 * across any number of chunk boundaries.
 */
#include <stdlib.h>
#include <string.h>

#include "toy.h"
#include "toy_grammar.h"

/*!max:re2c*/
/*!conditions:re2c*/

namespace {

/* Ends a token whose text is the input from the token start on. */
int take(toy_lexer *lx, toy_value *out, int kind)
{
    size_t n = static_cast<size_t>(lx->in.pos - lx->in.tok);
    char *t = static_cast<char *>(malloc(n + 1));
    if (!t)
        return TOY_REJECT;
    memcpy(t, lx->in.tok, n);
    t[n] = '\0';
    out->text = t;
    out->len = n;
    out->flags = TOY_VALUE_NEEDFREE;
    out->kind = kind;
    return kind;
}

int keyword(toy_value *out, int kind, const char *text, uint32_t flags)
{
    out->text = const_cast<char *>(text);
    out->len = strlen(text);
    out->flags = flags | TOY_VALUE_INSTR;
    out->kind = kind;
    return kind;
}

int punct(toy_lexer *lx, toy_value *out)
{
    static const char chars[] = "(),;=";
    const char *c = strchr(chars, lx->in.tok[0]);
    out->text = const_cast<char *>(c);
    out->len = 1;
    out->flags = 0;
    out->kind = lx->in.tok[0];
    return out->kind;
}

bool append(toy_lexer *lx, unsigned char c)
{
    if (lx->len == lx->cap) {
        size_t cap = lx->cap ? lx->cap * 2 : 32;
        if (cap > TOY_TEXT_MAX)
            return false;
        char *t = static_cast<char *>(realloc(lx->text, cap));
        if (!t)
            return false;
        lx->text = t;
        lx->cap = cap;
    }
    lx->text[lx->len++] = static_cast<char>(c);
    return true;
}

/* Ends a string: its text passes to the caller. */
int string_token(toy_lexer *lx, toy_value *out)
{
    char *t = static_cast<char *>(malloc(lx->len + 1));
    if (!t)
        return TOY_REJECT;
    if (lx->len)
        memcpy(t, lx->text, lx->len);
    t[lx->len] = '\0';
    out->text = t;
    out->len = lx->len;
    out->flags = TOY_VALUE_NEEDFREE;
    out->kind = TOY_STR;
    lx->len = 0;
    return TOY_STR;
}

} // namespace

void toy_lexer_init(toy_lexer *lx)
{
    memset(lx, 0, sizeof(*lx));
    detect_re2c_init(&lx->in);
    lx->state = -1;
    lx->cond = yycinit;
}

void toy_lexer_free(toy_lexer *lx)
{
    detect_re2c_free(&lx->in);
    free(lx->text);
    lx->text = nullptr;
    lx->len = lx->cap = 0;
}

int toy_get_token(toy_lexer *lx, toy_value *out)
{
    const unsigned char *lim;
    unsigned char yych;

    if (lx->state == -1) {
        lx->in.tok = lx->in.pos;
        if (lx->in_string == 1) {
            lx->in_string = 2;
            lx->cond = yycstr;
        }
    }
    int rc = detect_re2c_begin(&lx->in, &lim, YYMAXFILL);
    if (rc)
        return -rc;

    for (;;) {
        /*!getstate:re2c*/
        /*!re2c
        re2c:api:style = free-form;
        re2c:define:YYCTYPE = "unsigned char";
        re2c:define:YYCURSOR = "lx->in.pos";
        re2c:define:YYMARKER = "lx->in.mrk";
        re2c:define:YYCTXMARKER = "lx->in.ctxmrk";
        re2c:define:YYLIMIT = "lim";
        re2c:define:YYGETSTATE = "lx->state";
        re2c:define:YYSETSTATE = "lx->state = @@;";
        re2c:define:YYGETCONDITION = "lx->cond";
        re2c:define:YYSETCONDITION = "lx->cond = @@;";
        re2c:variable:yyaccept = "lx->accept";
        re2c:define:YYFILL = "{ int r_ = detect_re2c_yyfill(&lx->in, &lim, @@, YYMAXFILL); if (r_) return -r_; }";

        name = [A-Za-z_][A-Za-z_0-9]*;

        <init> [ \t\r\n]+      { lx->in.tok = lx->in.pos; continue; }
        <init> "\x00"          {
            if (detect_re2c_is_padding(&lx->in, lx->in.tok)) {
                lx->in.pos = lx->in.tok;  /* stay at the end */
                return 0;
            }
            lx->in.tok = lx->in.pos;
            continue;
        }
        <init> "--" => comment { lx->in.tok = lx->in.pos; continue; }
        <init> "waitfor delay" { return keyword(out, TOY_WAITFOR_DELAY, "WAITFOR_DELAY", 0); }
        <init> "select"        { return keyword(out, TOY_SELECT, "SELECT", TOY_VALUE_READ); }
        <init> "union"         { return keyword(out, TOY_UNION, "UNION", 0); }
        <init> "or"            { return keyword(out, TOY_OR, "OR", 0); }
        <init> name / [ ]* "(" { return take(lx, out, TOY_FUNC); }
        <init> name            { return take(lx, out, TOY_NAME); }
        <init> [0-9]+ ("." [0-9]+)? { return take(lx, out, TOY_NUM); }
        <init> "'" => str      { lx->len = 0; lx->in.tok = lx->in.pos; continue; }
        <init> [(),;=]         { return punct(lx, out); }
        <init> *               { return TOY_REJECT; }

        <str> "''"             { if (!append(lx, '\'')) return TOY_REJECT; lx->in.tok = lx->in.pos; continue; }
        <str> "'" => init      { return string_token(lx, out); }
        <str> "\x00"           {
            if (detect_re2c_is_padding(&lx->in, lx->in.tok)) {
                lx->in.pos = lx->in.tok;  /* the end token comes next */
                lx->cond = yycinit;
                return string_token(lx, out);
            }
            if (!append(lx, 0)) return TOY_REJECT;
            lx->in.tok = lx->in.pos;
            continue;
        }
        <str> *                { if (!append(lx, lx->in.tok[0])) return TOY_REJECT; lx->in.tok = lx->in.pos; continue; }

        <comment> "\n" => init { lx->in.tok = lx->in.pos; continue; }
        <comment> "\x00"       {
            if (detect_re2c_is_padding(&lx->in, lx->in.tok)) {
                lx->in.pos = lx->in.tok;
                lx->cond = yycinit;
                return 0;
            }
            lx->in.tok = lx->in.pos;
            continue;
        }
        <comment> *            { lx->in.tok = lx->in.pos; continue; }
        */
    }
}

const char *toy_token_name(int kind)
{
    switch (kind) {
    case 0: return "END";
    case TOY_NAME: return "NAME";
    case TOY_FUNC: return "FUNC";
    case TOY_NUM: return "NUM";
    case TOY_STR: return "STR";
    case TOY_SELECT: return "SELECT";
    case TOY_UNION: return "UNION";
    case TOY_OR: return "OR";
    case TOY_WAITFOR_DELAY: return "WAITFOR_DELAY";
    case TOY_REJECT: return "REJECT";
    case '(': return "'('";
    case ')': return "')'";
    case ',': return "','";
    case ';': return "';'";
    case '=': return "'='";
    default: return "?";
    }
}

void toy_value_free(toy_value *v)
{
    if (v->flags & TOY_VALUE_NEEDFREE)
        free(v->text);
    v->text = nullptr;
    v->len = 0;
    v->flags = 0;
}
