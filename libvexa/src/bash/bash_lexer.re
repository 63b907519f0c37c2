/*
 * bash_lexer.re: the shell detector's lexer, an re2c scanner with storable
 * state (re2c -f -c) over the streaming input buffer.
 *
 * Conditions:
 *   cmd      the start of a token: blanks, operators, reserved words (only
 *            where a command may start), $-forms, REDIR_WORD, "((";
 *   word     inside a word: bytes are copied into the word buffer as they
 *            are read and the token start follows the cursor (run by run,
 *            see word_run_end), so a word is carried across any number of chunk
 *            boundaries while only the lookahead of the current rule is kept;
 *   sq, dq   inside '...' and "..." (no expansion, no escapes);
 *   esc      after a backslash;
 *   var      $name: the name goes into the name buffer;
 *   bvar1    the first byte after ${ (always part of the name, even a `}`);
 *   bvar     the rest of ${name}, up to the next `}`;
 *   comment  # to the end of the line;
 *   arith    after "((" at a token start: scanned up to the first `)` with
 *            the token start kept, since the scan may be undone;
 *   qword    the first token of the word context: the bytes up to the
 *            first quote of either kind.
 * After each token the condition is cmd again.
 *
 * Metacharacters end a word and delimit reserved words: NUL, tab, newline,
 * CR, space, & ( ) ; < > ` |.  A NUL ends the input where a token starts
 * (also in the middle of the data); inside a word or quotes only the zero
 * padding after the final chunk does, and a NUL of the data is stored.
 *
 * End of a word, in this order: a word with no stored byte is a plain WORD;
 * a word with `=` is an ASSIGNMENT_WORD (and its variable is assigned unless
 * the name is known already); after a WORD it is an argument, a plain WORD;
 * otherwise it is a WORD that carries BASH_VALUE_INSTR when it names a known
 * command (bash_word_is_command).
 *
 * "((": the outcome of the scan depends only on where the first `)` after
 * the two parentheses lies and on the byte after it.  When the scan is
 * undone (that `)` is not followed by another, or the input ends first),
 * every "((" that starts before that `)` would find the same `)`, so its
 * offset is remembered in arith_close and such a "((" is undone at once:
 * a run of parentheses costs linear time, not quadratic.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "bash.h"
#include "bash_grammar.h"
#include "vexa_rbtree.h"

/*!max:re2c*/
/*!conditions:re2c*/

namespace {

typedef const unsigned char *cptr;

/* Moves the token start to the cursor, counting the bytes passed. */
inline void mark(bash_ctx *st)
{
    st->tok_off += static_cast<uint64_t>(st->in.pos - st->in.tok);
    st->in.tok = st->in.pos;
}

/*
 * Runs: the bytes of a word, a quoted part, a comment or the first token of
 * the word context are read run by run up to the limit of what is in hand,
 * after the rule's first byte.  A run that meets the end of a chunk ends
 * there and the next chunk starts a new one, so the token start never stays
 * behind across chunks (which would have the input buffer keep and refill
 * the run byte by byte).  The runs reach buf_push in order, which stores
 * them as one; when they pass BASH_BUF_MAX together, one of them fails as
 * the whole would have, and LEX_ERROR ends the parse the same way.
 */
/* The bytes of a plain word run: [^\x00\t\n\r &();<>`|'"\\$]. */
struct word_table {
    bool plain[256];
    constexpr word_table() : plain{}
    {
        for (int c = 1; c < 256; c++) {
            bool meta = false;
            for (const char *q = "\t\n\r &();<>`|'\"\\$"; *q; q++)
                meta = meta || c == static_cast<unsigned char>(*q);
            plain[c] = !meta;
        }
    }
};

constexpr word_table words;

/* The end of the plain word run from p, at most lim (four bytes a round). */
inline cptr word_run_end(cptr p, cptr lim)
{
    while (lim - p >= 4) {
        if (!words.plain[p[0]])
            return p;
        if (!words.plain[p[1]])
            return p + 1;
        if (!words.plain[p[2]])
            return p + 2;
        if (!words.plain[p[3]])
            return p + 3;
        p += 4;
    }
    while (p < lim && words.plain[*p])
        ++p;
    return p;
}

/* The end of the run from p, at most lim, of bytes other than NUL and the
 * stop bytes: [^'\x00] inside '...', [^"\x00] inside "...", [^\n\x00] in a
 * comment, [^'"\x00] for the word context's first token. */
inline cptr stop_run_end(cptr p, cptr lim, const char *stops)
{
    cptr end = lim;
    for (const char *s = stops; *s; s++)
        if (const void *q = memchr(p, *s, static_cast<size_t>(end - p)))
            end = static_cast<cptr>(q);
    if (const void *q = memchr(p, 0, static_cast<size_t>(end - p)))
        end = static_cast<cptr>(q);
    return end;
}

/* Appends n bytes; false past `max` bytes in all or when memory runs out. */
bool buf_append(bash_buf *b, const unsigned char *p, size_t n, size_t max)
{
    if (n == 0)
        return true;
    if (b->len + n > max)
        return false;
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : BASH_BUF_INIT;
        while (cap < b->len + n)
            cap *= 2;
        unsigned char *m = static_cast<unsigned char *>(realloc(b->bytes, cap));
        if (!m)
            return false;
        b->bytes = m;
        b->cap = cap;
    }
    memcpy(b->bytes + b->len, p, n);
    b->len += n;
    return true;
}

bool buf_push(bash_buf *b, const unsigned char *p, size_t n)
{
    return buf_append(b, p, n, BASH_BUF_MAX);
}

void buf_free(bash_buf *b)
{
    free(b->bytes);
    b->bytes = nullptr;
    b->len = b->cap = 0;
}

const char *const token_names[] = {
    /* 258 */ "RCE_START", "WORD_START", "WORD", "?", "IF", "THEN", "ELSE", "ELIF",
    /* 266 */ "FI", "CASE", "ESAC", "FOR", "SELECT", "WHILE", "UNTIL", "DO",
    /* 274 */ "DONE", "IN", "FUNCTION", "TIME", "TIMEOPT", "TIMEIGN", "BEGIN", "END",
    /* 282 */ "BANG", "COND_START", "COND_END", "COPROC", "ASSIGNMENT_WORD", "REDIR_WORD",
    /* 288 */ "?", "ARITH_FOR_EXPRS", "?", "SUBST_START", "LESS_LESS_LESS",
    /* 293 */ "LESS_LESS_MINUS", "AND_GREATER_GREATER", "SEMI_SEMI_AND", "LESS_LESS",
    /* 297 */ "LESS_GREATER", "LESS_AND", "GREATER_GREATER", "GREATER_AND", "GREATER_BAR",
    /* 302 */ "AND_GREATER", "AND_AND", "OR_OR", "SEMI_SEMI", "SEMI_AND", "BAR_AND",
    /* 308 */ "LEX_ERROR",
};

/* The text of a one-character token: the character itself. */
const char one_chars[] = "\n\r&();<>`|";

int emit(bash_ctx *st, bash_value *out, int kind, uint32_t flags)
{
    out->kind = kind;
    out->flags = flags;
    out->text = nullptr;
    out->len = 0;
    if (kind >= 258 && kind <= BASH_LEX_ERROR) {
        if (kind != BASH_SUBST_START && (kind < BASH_LESS_LESS_LESS || kind > BASH_BAR_AND)) {
            out->text = const_cast<char *>(token_names[kind - 258]);
            out->len = strlen(out->text);
        }
    } else if (kind > 0) {
        const char *c = static_cast<const char *>(memchr(one_chars, kind, sizeof(one_chars) - 1));
        if (c) {
            out->text = const_cast<char *>(c);
            out->len = 1;
        }
    }
    st->prev = st->last;
    st->last = kind;
    st->cond = yyccmd;
    return kind;
}

int lex_error(bash_ctx *st, bash_value *out)
{
    buf_free(&st->word);
    buf_free(&st->name);
    return emit(st, out, BASH_LEX_ERROR, 0);
}

/* A keyword where a command may start, else a plain WORD. */
int reserved(bash_ctx *st, bash_value *out, int kind)
{
    if (bash_cmd_position(st))
        return emit(st, out, kind, BASH_VALUE_INSTR);
    return emit(st, out, BASH_WORD, 0);
}

int plain_word(bash_ctx *st, bash_value *out)
{
    st->word.len = 0;
    return emit(st, out, BASH_WORD, 0);
}

bash_var *var_find(bash_var *root, const unsigned char *name, size_t len)
{
    return vexa_rb_find(root, [&](const bash_var *v) {
        return vexa_text_cmp(name, len, v->name, v->name_len);
    });
}

/* Enters a variable into the tree unless its name is known (the first
 * assignment wins).  False when memory runs out. */
bool var_insert(bash_ctx *st, const unsigned char *name, size_t name_len,
                const unsigned char *value, size_t value_len)
{
    if (var_find(st->vars, name, name_len))
        return true;
    bash_var *v = static_cast<bash_var *>(malloc(sizeof(bash_var) + name_len + value_len + 2));
    if (!v)
        return false;
    char *n = v->bytes;
    if (name_len)
        memcpy(n, name, name_len);
    n[name_len] = '\0';
    char *val = n + name_len + 1;
    if (value_len)
        memcpy(val, value, value_len);
    val[value_len] = '\0';
    v->name = n;
    v->name_len = name_len;
    v->value = val;
    v->value_len = value_len;
    vexa_rb_insert(&st->vars, v, [&](const bash_var *at) {
        return vexa_text_cmp(name, name_len, at->name, at->name_len);
    });
    return true;
}

/*
 * Assignments are only looked up by an expansion, so they are written down
 * in order (a record: the two lengths, then the name and the value) and
 * entered into the tree when an expansion comes or the records fill
 * BASH_VARS_PENDING_MAX bytes.  Entering them in order keeps the first
 * assignment of a name, as entering each at once would.
 */
typedef uint16_t var_len;
static_assert(BASH_BUF_MAX <= UINT16_MAX, "a name or value length fits a record");
constexpr size_t kRecordHead = 2 * sizeof(var_len);

bool vars_flush(bash_ctx *st)
{
    const unsigned char *p = st->assigned.bytes;
    const unsigned char *end = p + st->assigned.len;
    while (p < end) {
        var_len n, v;
        memcpy(&n, p, sizeof n);
        memcpy(&v, p + sizeof n, sizeof v);
        p += kRecordHead;
        if (!var_insert(st, p, n, p + n, v))
            return false;
        p += n + v;
    }
    st->assigned.len = 0;
    return true;
}

/* Assigns a variable (see above).  False when memory runs out. */
bool var_set(bash_ctx *st, const unsigned char *name, size_t name_len,
             const unsigned char *value, size_t value_len)
{
    const size_t need = kRecordHead + name_len + value_len;
    if (st->assigned.len + need > BASH_VARS_PENDING_MAX && !vars_flush(st))
        return false;
    const var_len lens[2] = {static_cast<var_len>(name_len), static_cast<var_len>(value_len)};
    size_t at = st->assigned.len;
    if (!buf_append(&st->assigned, reinterpret_cast<const unsigned char *>(lens), sizeof lens,
                    BASH_VARS_PENDING_MAX) ||
        !buf_append(&st->assigned, name, name_len, BASH_VARS_PENDING_MAX) ||
        !buf_append(&st->assigned, value, value_len, BASH_VARS_PENDING_MAX)) {
        st->assigned.len = at;
        return false;
    }
    return true;
}

/* The end of a word (see the file comment). */
int finish_word(bash_ctx *st, bash_value *out)
{
    bash_buf *w = &st->word;
    if (w->len == 0)
        return plain_word(st, out);
    const unsigned char *eq = static_cast<const unsigned char *>(memchr(w->bytes, '=', w->len));
    if (eq) {
        size_t n = static_cast<size_t>(eq - w->bytes);
        if (!var_set(st, w->bytes, n, eq + 1, w->len - n - 1))
            return lex_error(st, out);
        w->len = 0;
        return emit(st, out, BASH_ASSIGNMENT_WORD, 0);
    }
    if (st->last == BASH_WORD)
        return plain_word(st, out);
    bool cmd = bash_word_is_command(w->bytes, w->len);
    w->len = 0;
    return emit(st, out, BASH_WORD, cmd ? BASH_VALUE_INSTR : 0);
}

/* A word directly followed by < or >: after <& or >&, a word that begins
 * with a digit or is {...} is a plain WORD as it stands. */
int finish_word_at_redirect(bash_ctx *st, bash_value *out)
{
    const bash_buf *w = &st->word;
    if ((st->last == BASH_LESS_AND || st->last == BASH_GREATER_AND) && w->len > 0 &&
        ((w->bytes[0] >= '0' && w->bytes[0] <= '9') ||
         (w->bytes[0] == '{' && w->bytes[w->len - 1] == '}')))
        return plain_word(st, out);
    return finish_word(st, out);
}

/*
 * Expands the variable in the name buffer into the word.  0 when the word
 * goes on; otherwise the token that ends it (a space or tab in the value
 * ends the word at once; an overlong word is LEX_ERROR).
 */
int expand(bash_ctx *st, bash_value *out)
{
    if (!vars_flush(st))
        return lex_error(st, out);
    const bash_var *v = var_find(st->vars, st->name.bytes, st->name.len);
    st->name.len = 0;
    if (!v)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(v->value);
    for (size_t i = 0; i < v->value_len; i++) {
        if (p[i] == ' ' || p[i] == '\t')
            return finish_word(st, out);
        if (!buf_push(&st->word, p + i, 1))
            return lex_error(st, out);
    }
    return 0;
}

inline bool padding(const bash_ctx *st, cptr p)
{
    return detect_re2c_is_padding(&st->in, p);
}

} // namespace

namespace {

/* Forgets the input, the variables and the buffered bytes; the word, name
 * and assignment buffers stay for the next value. */
void lexer_clear(bash_ctx *st)
{
    detect_re2c_reset(&st->in);
    st->word.len = 0;
    st->name.len = 0;
    st->assigned.len = 0;
    vexa_rb_postorder(st->vars, [](bash_var *v) { free(v); });
    st->vars = nullptr;
}

} // namespace

int bash_lexer_start(bash_ctx *st)
{
    lexer_clear(st);
    st->inside_word = 0;
    st->state = -1;
    st->cond = yyccmd;
    st->accept = 0;
    st->tok_off = 0;
    st->arith_close = 0;
    st->last = '\n';
    st->prev = 0;
    static const unsigned char ifs[] = "IFS";
    static const unsigned char space[] = " ";
    return var_set(st, ifs, 3, space, 1) ? 0 : ENOMEM;
}

void bash_lexer_stop(bash_ctx *st)
{
    lexer_clear(st);
}

void bash_lexer_free(bash_ctx *st)
{
    lexer_clear(st);
    buf_free(&st->word);
    buf_free(&st->name);
    buf_free(&st->assigned);
}

bool bash_cmd_position(const bash_ctx *st)
{
    switch (st->last) {
    case 0: case '\n': case '&': case '(': case ')': case ';': case '|':
    case BASH_IF: case BASH_THEN: case BASH_ELSE: case BASH_ELIF: case BASH_FI:
    case BASH_ESAC: case BASH_WHILE: case BASH_UNTIL: case BASH_DO: case BASH_DONE:
    case BASH_TIME: case BASH_TIMEOPT: case BASH_TIMEIGN: case BASH_BANG: case BASH_COPROC:
    case BASH_SEMI_SEMI_AND: case BASH_AND_AND: case BASH_OR_OR: case BASH_SEMI_SEMI:
    case BASH_SEMI_AND: case BASH_BAR_AND:
        return true;
    case BASH_WORD:
        return st->prev == BASH_FUNCTION || st->prev == BASH_COPROC;
    default:
        return false;
    }
}

const char *bash_token_name(int kind)
{
    switch (kind) {
    case 0: return "END";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '&': return "'&'";
    case '(': return "'('";
    case ')': return "')'";
    case ';': return "';'";
    case '<': return "'<'";
    case '>': return "'>'";
    case '`': return "'`'";
    case '|': return "'|'";
    default:
        if (kind >= 258 && kind <= BASH_LEX_ERROR)
            return token_names[kind - 258];
        return "?";
    }
}

void bash_symbol_free(bash_value *v)
{
    if (v->flags & BASH_VALUE_NEEDFREE)
        free(v->text);
    v->text = nullptr;
    v->len = 0;
    v->flags = 0;
}

void bash_value_store(bash_ctx *st, bash_value *v)
{
    if ((v->flags & BASH_VALUE_INSTR) && v->text)
        detect_result_add(&st->results, "INSTR", 5, v->text, v->len);
    bash_symbol_free(v);
}

int bash_get_token(bash_ctx *st, bash_value *out)
{
    const unsigned char *lim;
    unsigned char yych;

    if (st->state == -1) {
        mark(st);
        if (st->inside_word & 1) {
            st->inside_word &= static_cast<uint8_t>(~1u);
            st->word.len = 0;
            st->cond = yycqword;
        }
    }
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

        meta  = [\x00\t\n\r &();<>`|];
        plain = [^\x00\t\n\r &();<>`|'"\\$];
        first = [A-Za-z_];

        <cmd> [ \t]+          { mark(st); continue; }
        <cmd> "\x00"          { st->in.pos = st->in.tok; return emit(st, out, 0, 0); }
        <cmd> "\n"            { return emit(st, out, '\n', 0); }
        <cmd> "\r"            { return emit(st, out, '\r', 0); }
        <cmd> ")"             { return emit(st, out, ')', 0); }
        <cmd> "#" => comment  { mark(st); continue; }

        <cmd> "&&"            { return emit(st, out, BASH_AND_AND, 0); }
        <cmd> "&>>"           { return emit(st, out, BASH_AND_GREATER_GREATER, 0); }
        <cmd> "&>"            { return emit(st, out, BASH_AND_GREATER, 0); }
        <cmd> "&"             { return emit(st, out, '&', 0); }
        <cmd> ";;&"           { return emit(st, out, BASH_SEMI_SEMI_AND, 0); }
        <cmd> ";;"            { return emit(st, out, BASH_SEMI_SEMI, 0); }
        <cmd> ";&"            { return emit(st, out, BASH_SEMI_AND, 0); }
        <cmd> ";"             { return emit(st, out, ';', 0); }
        <cmd> "<&"            { return emit(st, out, BASH_LESS_AND, 0); }
        <cmd> "<(" | ">("     { return emit(st, out, BASH_SUBST_START, 0); }
        <cmd> "<<-"           { return emit(st, out, BASH_LESS_LESS_MINUS, 0); }
        <cmd> "<<<"           { return emit(st, out, BASH_LESS_LESS_LESS, 0); }
        <cmd> "<<"            { return emit(st, out, BASH_LESS_LESS, 0); }
        <cmd> "<>"            { return emit(st, out, BASH_LESS_GREATER, 0); }
        <cmd> "<"             { return emit(st, out, '<', 0); }
        <cmd> ">&"            { return emit(st, out, BASH_GREATER_AND, 0); }
        <cmd> ">>"            { return emit(st, out, BASH_GREATER_GREATER, 0); }
        <cmd> ">|"            { return emit(st, out, BASH_GREATER_BAR, 0); }
        <cmd> ">"             { return emit(st, out, '>', 0); }
        <cmd> "|&"            { return emit(st, out, BASH_BAR_AND, 0); }
        <cmd> "||"            { return emit(st, out, BASH_OR_OR, 0); }
        <cmd> "|"             { return emit(st, out, '|', 0); }
        <cmd> "("             { return emit(st, out, '(', 0); }

        <cmd> "(("            {
            if (st->tok_off + 2 <= st->arith_close) {
                st->in.pos = st->in.tok + 1;
                return emit(st, out, '(', 0);
            }
            st->cond = yycarith;
            continue;
        }

        <cmd> "``"            { mark(st); continue; }
        <cmd> "`"             { return emit(st, out, '`', 0); }

        <cmd> "$" [!*@0-9-]   { st->word.len = 0; mark(st); st->cond = yycword; continue; }
        <cmd> "$()"           { mark(st); continue; }
        <cmd> "$("            { return emit(st, out, BASH_SUBST_START, 0); }
        <cmd> "$" / first     { st->word.len = 0; st->name.len = 0; mark(st); st->cond = yycvar; continue; }
        <cmd> "${" / meta     {
            st->word.len = 0;
            if (!buf_push(&st->word, st->in.tok, 2))
                return lex_error(st, out);
            mark(st);
            st->cond = yycword;
            continue;
        }
        <cmd> "${"            { st->word.len = 0; st->name.len = 0; mark(st); st->cond = yycbvar1; continue; }
        <cmd> "$"             {
            st->word.len = 0;
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            st->cond = yycword;
            continue;
        }

        <cmd> "case" / meta     { return reserved(st, out, BASH_CASE); }
        <cmd> "coproc" / meta   { return reserved(st, out, BASH_COPROC); }
        <cmd> "elif" / meta     { return reserved(st, out, BASH_ELIF); }
        <cmd> "else" / meta     { return reserved(st, out, BASH_ELSE); }
        <cmd> "esac" / meta     { return reserved(st, out, BASH_ESAC); }
        <cmd> "fi" / meta       { return reserved(st, out, BASH_FI); }
        <cmd> "for" / meta      { return reserved(st, out, BASH_FOR); }
        <cmd> "function" / meta { return reserved(st, out, BASH_FUNCTION); }
        <cmd> "if" / meta       { return reserved(st, out, BASH_IF); }
        <cmd> "select" / meta   { return reserved(st, out, BASH_SELECT); }
        <cmd> "then" / meta     { return reserved(st, out, BASH_THEN); }
        <cmd> "time" / meta     { return reserved(st, out, BASH_TIME); }
        <cmd> "until" / meta    { return reserved(st, out, BASH_UNTIL); }
        <cmd> "while" / meta    { return reserved(st, out, BASH_WHILE); }
        <cmd> "done" / meta     { return reserved(st, out, BASH_DONE); }
        <cmd> "}" / meta        { return reserved(st, out, BASH_END); }
        <cmd> "!" / meta        { return reserved(st, out, BASH_BANG); }
        <cmd> "[[" / meta       { return reserved(st, out, BASH_COND_START); }
        <cmd> "]]" / meta       { return reserved(st, out, BASH_COND_END); }
        <cmd> "do" / meta       {
            if (st->last == '\n' || st->last == ';' || st->last == BASH_ARITH_FOR_EXPRS ||
                (st->last == BASH_WORD && (st->prev == BASH_FOR || st->prev == BASH_SELECT)))
                return emit(st, out, BASH_DO, BASH_VALUE_INSTR);
            return reserved(st, out, BASH_DO);
        }
        <cmd> "in" / meta       {
            if (st->last == BASH_WORD || st->last == '\n')
                return emit(st, out, BASH_IN, BASH_VALUE_INSTR);
            return reserved(st, out, BASH_IN);
        }
        <cmd> "{" / meta        {
            if (st->last == BASH_ARITH_FOR_EXPRS)
                return emit(st, out, BASH_BEGIN, BASH_VALUE_INSTR);
            return reserved(st, out, BASH_BEGIN);
        }
        <cmd> "-p" / meta       {
            if (st->last == BASH_TIME)
                return emit(st, out, BASH_TIMEOPT, BASH_VALUE_INSTR);
            return reserved(st, out, BASH_TIMEOPT);
        }
        <cmd> "--" / meta       {
            if (st->last == BASH_TIMEOPT)
                return emit(st, out, BASH_TIMEIGN, BASH_VALUE_INSTR);
            return reserved(st, out, BASH_TIMEIGN);
        }

        <cmd> "{" first [A-Za-z0-9_]* "}" / [<>] { return emit(st, out, BASH_REDIR_WORD, 0); }

        <cmd> *               { st->in.pos = st->in.tok; st->word.len = 0; st->cond = yycword; continue; }

        <word> plain          {
            st->in.pos = word_run_end(st->in.pos, lim);
            if (!buf_push(&st->word, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok)))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <word> "'" => sq      { mark(st); continue; }
        <word> "\"" => dq     { mark(st); continue; }
        <word> "\\" => esc    { mark(st); continue; }
        <word> "$" [!*@0-9-]  { mark(st); continue; }
        <word> "$()"          { mark(st); continue; }
        <word> "$("           { st->in.pos = st->in.tok; return finish_word(st, out); }
        <word> "$" / first    { st->name.len = 0; mark(st); st->cond = yycvar; continue; }
        <word> "${" / meta    {
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            st->in.pos = st->in.tok + 1;
            mark(st);
            continue;
        }
        <word> "${"           { st->name.len = 0; mark(st); st->cond = yycbvar1; continue; }
        <word> "$"            {
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <word> "``"           { mark(st); continue; }
        <word> "`"            { st->in.pos = st->in.tok; return finish_word(st, out); }
        <word> "\x00"         {
            if (padding(st, st->in.tok)) {
                st->in.pos = st->in.tok;
                return finish_word(st, out);
            }
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <word> [<>]           { st->in.pos = st->in.tok; return finish_word_at_redirect(st, out); }
        <word> [\t\n\r &();|] { st->in.pos = st->in.tok; return finish_word(st, out); }

        <sq> [^'\x00]         {
            st->in.pos = stop_run_end(st->in.pos, lim, "'");
            if (!buf_push(&st->word, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok)))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <sq> "'" => word      { mark(st); continue; }
        <dq> [^"\x00]         {
            st->in.pos = stop_run_end(st->in.pos, lim, "\"");
            if (!buf_push(&st->word, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok)))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <dq> "\"" => word     { mark(st); continue; }
        <sq, dq> "\x00"       {
            if (padding(st, st->in.tok)) {
                st->in.pos = st->in.tok;  /* unclosed: a plain WORD as it stands */
                return plain_word(st, out);
            }
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            continue;
        }

        <esc> meta            { st->in.pos = st->in.tok; return finish_word_at_redirect(st, out); }
        <esc> *               {
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            st->cond = yycword;
            continue;
        }

        <var> [A-Za-z0-9_]+   {
            if (!buf_push(&st->name, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok)))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <var> *               {
            st->in.pos = st->in.tok;
            st->cond = yycword;
            int r = expand(st, out);
            if (r)
                return r;
            continue;
        }

        <bvar1> *             {
            if (st->in.tok[0] == 0 && padding(st, st->in.tok))
                return lex_error(st, out);  /* never closed */
            if (!buf_push(&st->name, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            st->cond = yycbvar;
            continue;
        }
        <bvar> [^}\x00]+      {
            if (!buf_push(&st->name, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok)))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <bvar> "\x00"         {
            if (padding(st, st->in.tok))
                return lex_error(st, out);  /* never closed */
            if (!buf_push(&st->name, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <bvar> "}"            {
            mark(st);
            st->cond = yycword;
            int r = expand(st, out);
            if (r)
                return r;
            continue;
        }

        <comment> [^\n\x00]   { st->in.pos = stop_run_end(st->in.pos, lim, "\n"); mark(st); continue; }
        <comment> "\n" => cmd { mark(st); continue; }
        <comment> "\x00"      {
            if (padding(st, st->in.tok)) {
                st->in.pos = st->in.tok;
                st->cond = yyccmd;
            } else {
                mark(st);
            }
            continue;
        }

        <arith> [^)\x00]+     { continue; }
        <arith> "\x00"        {
            if (padding(st, st->in.pos - 1)) {
                st->arith_close = UINT64_MAX;
                st->in.pos = st->in.tok + 1;
                return emit(st, out, '(', 0);
            }
            continue;
        }
        <arith> "))"          {
            if (st->last == BASH_FOR)
                return emit(st, out, BASH_ARITH_FOR_EXPRS, BASH_VALUE_INSTR);
            return lex_error(st, out);
        }
        <arith> ")"           {
            st->arith_close = st->tok_off + static_cast<uint64_t>(st->in.pos - 1 - st->in.tok);
            st->in.pos = st->in.tok + 1;
            return emit(st, out, '(', 0);
        }

        <qword> [^'"\x00]     {
            st->in.pos = stop_run_end(st->in.pos, lim, "'\"");
            if (!buf_push(&st->word, st->in.tok, static_cast<size_t>(st->in.pos - st->in.tok)))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        <qword> ['"]          { mark(st); return finish_word(st, out); }
        <qword> "\x00"        {
            if (padding(st, st->in.tok)) {
                st->in.pos = st->in.tok;
                return plain_word(st, out);
            }
            if (!buf_push(&st->word, st->in.tok, 1))
                return lex_error(st, out);
            mark(st);
            continue;
        }
        */
    }
}
