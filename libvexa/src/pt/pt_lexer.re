/*
 * pt_lexer.re: the path-traversal detector's lexer, an re2c scanner with
 * storable state (re2c -f -c) over the streaming input buffer.
 *
 * Conditions:
 *   init  the start of a token: a NUL is the end of the input (also in the
 *         middle of the data); a separator in any spelling is PT_SEP; two
 *         or three dots (each . or 0xC0 0xAE) directly before a separator
 *         or a NUL are PT_TRAV; a root directory name directly before a
 *         separator or a NUL is PT_ROOT (the longest name wins: .snapshots
 *         before .snap, lib64 before lib); the separator or NUL after a
 *         climb or a root name is matched, then given back;
 *         anything else starts a name;
 *   name  a plain name: its bytes are copied into the name buffer as they
 *         are read (the token start follows the cursor, also across the
 *         end of a chunk: see name_run_end), up to a separator
 *         or a NUL, which is consumed: PT_NAME is returned and the
 *         separator or the end is the pending token of the next call.
 * A 0xC0 or 0xC1 byte that does not start a separator pair is an ordinary
 * byte.  Names longer than PT_NAME_MAX are cut; bytes that cannot be stored
 * are dropped.
 */
#include <stdlib.h>
#include <string.h>

#include "pt.h"
#include "pt_grammar.h"

/*!max:re2c*/
/*!conditions:re2c*/

namespace {

inline void mark(pt_ctx *st)
{
    st->in.tok = st->in.pos;
}

/* The end of the run of plain name bytes from p, at most lim.  A name is
 * read run by run up to the limit of what is in hand: a run that meets the
 * end of a chunk ends there and the next chunk starts a new one, so the
 * token start never stays behind across chunks (which would have the input
 * buffer keep and refill the name byte by byte).  The runs of a name reach
 * name_push in order, which stores them as one. */
const unsigned char *name_run_end(const unsigned char *p, const unsigned char *lim)
{
    while (p < lim && *p != '/' && *p != '\\' && *p != 0xC0 && *p != 0xC1 && *p != 0)
        ++p;
    return p;
}

/* Stores name bytes as far as they fit; the rest is dropped. */
void name_push(pt_ctx *st, const unsigned char *p, size_t n)
{
    if (st->name_len + n > PT_NAME_MAX)
        n = PT_NAME_MAX - st->name_len;
    if (n == 0)
        return;
    if (st->name_len + n > st->name_cap) {
        size_t cap = st->name_cap ? st->name_cap : PT_NAME_INIT;
        while (cap < st->name_len + n)
            cap *= 2;
        unsigned char *m = static_cast<unsigned char *>(realloc(st->name, cap));
        if (!m)
            return;
        st->name = m;
        st->name_cap = cap;
    }
    memcpy(st->name + st->name_len, p, n);
    st->name_len += n;
}

int emit(pt_ctx *st, pt_value *out, int kind, const char *text, size_t len, uint32_t flags)
{
    out->kind = kind;
    out->text = const_cast<char *>(text);
    out->len = len;
    out->flags = flags;
    st->cond = yycinit;
    return kind;
}

int root(pt_ctx *st, pt_value *out)
{
    /* The bytes matched are the table's own spelling: keep a static copy. */
    static const char *const names[] = {
        ".snap", ".snapshots", "bin", "boot", "boot.ini", "cdrom", "dev", "devices", "etc",
        "export", "home", "kern", "kernel", "lib", "lib64", "libdata", "libexec", "lost+found",
        "media", "mnt", "net", "opt", "platform", "proc", "rescue", "root", "run", "sbin",
        "selinux", "srv", "stand", "sys", "system", "tmp", "usr", "var",
    };
    size_t n = static_cast<size_t>(st->in.pos - st->in.tok);
    for (const char *name : names) {
        if (strlen(name) == n && memcmp(name, st->in.tok, n) == 0)
            return emit(st, out, PT_ROOT, name, n, 0);
    }
    return emit(st, out, PT_ROOT, nullptr, 0, 0); /* not reached: the rule lists the same names */
}

/* Ends a name: its buffer passes to the token. */
int name_token(pt_ctx *st, pt_value *out, uint8_t pending)
{
    st->pending = pending;
    int kind = emit(st, out, PT_NAME, reinterpret_cast<char *>(st->name), st->name_len,
                    PT_VALUE_NEEDFREE);
    st->name = nullptr;
    st->name_len = st->name_cap = 0;
    return kind;
}

} // namespace

int pt_lexer_start(pt_ctx *st)
{
    pt_lexer_free(st);
    st->pending = 0;
    st->state = -1;
    st->cond = yycinit;
    st->accept = 0;
    return 0;
}

void pt_lexer_free(pt_ctx *st)
{
    detect_re2c_reset(&st->in);
    free(st->name);
    st->name = nullptr;
    st->name_len = st->name_cap = 0;
}

const char *pt_token_name(int kind)
{
    switch (kind) {
    case 0: return "END";
    case PT_START: return "PT_START";
    case PT_SEP: return "PT_SEP";
    case PT_TRAV: return "PT_TRAV";
    case PT_ROOT: return "PT_ROOT";
    case PT_NAME: return "PT_NAME";
    default: return "?";
    }
}

void pt_value_free(pt_value *v)
{
    if (v->flags & PT_VALUE_NEEDFREE)
        free(v->text);
    v->text = nullptr;
    v->len = 0;
    v->flags = 0;
}

void pt_store_data(pt_ctx *st, pt_value *v)
{
    switch (v->kind) {
    case PT_ROOT:
        if (v->text) {
            char *copy = static_cast<char *>(malloc(v->len ? v->len : 1));
            if (copy) {
                memcpy(copy, v->text, v->len);
                detect_result_list_add(&st->results, "NAME", 4, copy, v->len);
            }
        }
        break;
    case PT_NAME:
        /* The item takes the text over (and frees it if it cannot be kept). */
        detect_result_list_add(&st->results, "NAME", 4, v->text, v->text ? v->len : 0);
        v->flags = 0;
        break;
    case PT_SEP:
        if (v->flags & PT_VALUE_INSTR)
            detect_result_add(&st->results, "INSTR", 5, "sep", 3);
        break;
    case PT_TRAV:
        if (v->flags & PT_VALUE_INSTR)
            detect_result_add(&st->results, "INSTR", 5, "trav", 4);
        break;
    }
    pt_value_free(v);
}

int pt_get_token(pt_ctx *st, pt_value *out)
{
    const unsigned char *lim;
    unsigned char yych;

    if (st->pending) {
        uint8_t p = st->pending;
        st->pending = 0;
        if (p == 1)
            return emit(st, out, PT_SEP, nullptr, 0, PT_VALUE_INSTR);
        return emit(st, out, 0, nullptr, 0, 0);
    }
    if (st->state == -1)
        mark(st);
    int rc = detect_re2c_begin(&st->in, &lim, YYMAXFILL);
    if (rc)
        return -rc;

    for (;;) {
        /*!getstate:re2c*/
        /*!re2c
        re2c:api:style = free-form;
        re2c:define:YYCTYPE = "unsigned char";
        re2c:define:YYCURSOR = "st->in.pos";
        re2c:define:YYMARKER = "st->in.mrk";
        re2c:define:YYCTXMARKER = "st->in.ctxmrk";
        re2c:define:YYLIMIT = "lim";
        re2c:define:YYGETSTATE = "st->state";
        re2c:define:YYSETSTATE = "st->state = @@;";
        re2c:define:YYGETCONDITION = "st->cond";
        re2c:define:YYSETCONDITION = "st->cond = @@;";
        re2c:variable:yyaccept = "st->accept";
        re2c:define:YYFILL = "{ int r_ = detect_re2c_yyfill(&st->in, &lim, @@, YYMAXFILL); if (r_) return -r_; }";

        sep  = "/" | "\\" | "\xC0\xAF" | "\xC1\x9C";
        dot  = "." | "\xC0\xAE";
        end1 = [/\\\x00];
        end2 = "\xC0\xAF" | "\xC1\x9C";
        root = ".snap" | ".snapshots" | "bin" | "boot" | "boot.ini" | "cdrom" | "dev"
             | "devices" | "etc" | "export" | "home" | "kern" | "kernel" | "lib" | "lib64"
             | "libdata" | "libexec" | "lost+found" | "media" | "mnt" | "net" | "opt"
             | "platform" | "proc" | "rescue" | "root" | "run" | "sbin" | "selinux" | "srv"
             | "stand" | "sys" | "system" | "tmp" | "usr" | "var";

        <init> "\x00"          { st->in.pos = st->in.tok; return emit(st, out, 0, nullptr, 0, 0); }
        <init> sep             { return emit(st, out, PT_SEP, nullptr, 0, PT_VALUE_INSTR); }
        <init> dot dot dot? end1 { st->in.pos -= 1; return emit(st, out, PT_TRAV, nullptr, 0, PT_VALUE_INSTR); }
        <init> dot dot dot? end2 { st->in.pos -= 2; return emit(st, out, PT_TRAV, nullptr, 0, PT_VALUE_INSTR); }
        <init> root end1       { st->in.pos -= 1; return root(st, out); }
        <init> root end2       { st->in.pos -= 2; return root(st, out); }
        <init> *               {
            st->name_len = 0;
            name_push(st, st->in.tok, 1);
            mark(st);
            st->cond = yycname;
            continue;
        }

        <name> [^/\\\xC0\xC1\x00] {
            st->in.pos = name_run_end(st->in.pos, lim);
            name_push(st, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok));
            mark(st);
            continue;
        }
        <name> sep             { return name_token(st, out, 1); }
        <name> "\x00"          { return name_token(st, out, 2); }
        <name> [\xC0\xC1]      { name_push(st, st->in.tok, 1); mark(st); continue; }
        */
    }
}
