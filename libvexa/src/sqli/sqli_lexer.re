/*
 * sqli_lexer.re: the SQL detector's lexer, an re2c scanner with storable
 * state and conditions (re2c -f -c) over the streaming input buffer.
 *
 * It accepts the lexical forms of several SQL dialects at once and answers
 * TOK_REJECT for input that cannot be SQL text (bytes of three- and
 * four-byte UTF-8 sequences, lone continuation bytes, `?`, `]`).
 *
 * Conditions (which sub-scanner runs next):
 *
 *   init      between tokens; every multi-byte token of unbounded length
 *             starts here and moves to its own condition
 *   sstart    the first token of a str context: the rest of a quoted string
 *   sq dq bq  inside a '...', "..." or `...` string (the quote doubled
 *             stands for itself; no backslash escapes)
 *   br        inside a [bracketed name]
 *   word      inside a name (a keyword is matched whole in init)
 *   intro     after _latin1, _latin7 or _utf8: white space up to a quote
 *             drops the introducer, anything else makes it a name
 *   num frac exp0 exp   integer part, fraction, just after e, exponent
 *   hex bin binq        0x..., 0b... and b'...' literals
 *   op        inside a run of operator characters
 *   dot       the `.` after a name, as a token of its own (numeric types)
 *   copen     just after slash-star: M!version, and !version after
 *             operator characters, open an executable comment with the
 *             version number skipped; anything else is a block comment.
 *             (Slash-star-bang opening a token skips only those bytes.)
 *   lcomment bcomment   inside line comments (-- and #) and block comments
 *
 * Every condition but init reads one unit at a time and copies it into the
 * token text (sqli_text), then moves the token start to the cursor; so only
 * the lookahead of one unit has to be kept across a chunk boundary, and a
 * token's length is bounded by its text's maximum, not by the input buffer.
 * A unit that ends a token is not consumed: the `*` rules put the cursor
 * back on it.
 *
 * End of input: a zero byte in the padding after the final chunk
 * (detect_re2c_is_padding) gives 0 between tokens and ends a string or a
 * comment; the cursor stays on it.  A zero byte in the input is skipped
 * between tokens, kept in strings and ends a comment.
 */
#include <stdlib.h>
#include <string.h>

#include <array>

#include "sqli.h"
#include "sqli_grammar.h"

/*!max:re2c*/
/*!conditions:re2c*/

namespace {

struct keyword_def {
    int tok;
    const char *text;
};

/* Canonical texts of the keywords, and of the tokens the lexer makes of
 * operators (&& is AND, || is OR2). */
constexpr keyword_def keyword_defs[] = {
    {TOK_DISTINCT, "DISTINCT"}, {TOK_VARIADIC, "VARIADIC"}, {TOK_OR, "OR"},
    {TOK_OR2, "OR2"}, {TOK_AND, "AND"}, {TOK_IS, "IS"}, {TOK_NOT, "NOT"},
    {TOK_DIV, "DIV"}, {TOK_MOD, "MOD"}, {TOK_XOR, "XOR"}, {TOK_REGEXP, "REGEXP"},
    {TOK_BINARY, "BINARY"}, {TOK_SOUNDS, "SOUNDS"}, {TOK_OUTFILE, "OUTFILE"},
    {TOK_MATCH, "MATCH"}, {TOK_AGAINST, "AGAINST"}, {TOK_EXIST, "EXIST"},
    {TOK_COLLATE, "COLLATE"}, {TOK_UESCAPE, "UESCAPE"}, {TOK_FOR, "FOR"},
    {TOK_FROM, "FROM"}, {TOK_INTO, "INTO"}, {TOK_WHERE, "WHERE"}, {TOK_AS, "AS"},
    {TOK_ON, "ON"}, {TOK_USING, "USING"}, {TOK_UNION, "UNION"},
    {TOK_INTERSECT, "INTERSECT"}, {TOK_EXCEPT, "EXCEPT"}, {TOK_ALL, "ALL"},
    {TOK_ORDER, "ORDER"}, {TOK_GROUP, "GROUP"}, {TOK_BY, "BY"},
    {TOK_HAVING, "HAVING"}, {TOK_TOP, "TOP"}, {TOK_PERCENT, "PERCENT"},
    {TOK_FIRST, "FIRST"}, {TOK_DESC, "DESC"}, {TOK_ASC, "ASC"},
    {TOK_CROSS, "CROSS"}, {TOK_FULL, "FULL"}, {TOK_INNER, "INNER"},
    {TOK_LEFT, "LEFT"}, {TOK_RIGHT, "RIGHT"}, {TOK_LIMIT, "LIMIT"},
    {TOK_OFFSET, "OFFSET"}, {TOK_NATURAL, "NATURAL"}, {TOK_JOIN, "JOIN"},
    {TOK_SELECT, "SELECT"}, {TOK_UPDATE, "UPDATE"}, {TOK_INSERT, "INSERT"},
    {TOK_EXECUTE, "EXECUTE"}, {TOK_DELETE, "DELETE"}, {TOK_DROP, "DROP"},
    {TOK_SET, "SET"}, {TOK_BETWEEN, "BETWEEN"}, {TOK_LIKE, "LIKE"},
    {TOK_RLIKE, "RLIKE"}, {TOK_IN, "IN"}, {TOK_BOOLEAN, "BOOLEAN"},
    {TOK_MODE, "MODE"}, {TOK_CASE, "CASE"}, {TOK_WHEN, "WHEN"},
    {TOK_THEN, "THEN"}, {TOK_ELSE, "ELSE"}, {TOK_BEGIN, "BEGIN"},
    {TOK_END, "END"}, {TOK_WAITFOR, "WAITFOR"}, {TOK_DELAY, "DELAY"},
    {TOK_TIME, "TIME"}, {TOK_CREATE, "CREATE"}, {TOK_REPLACE, "REPLACE"},
    {TOK_FUNCTION, "FUNCTION"}, {TOK_RETURNS, "RETURNS"},
    {TOK_LANGUAGE, "LANGUAGE"}, {TOK_STRICT, "STRICT"},
    {TOK_SHUTDOWN, "SHUTDOWN"}, {TOK_DECLARE, "DECLARE"}, {TOK_TABLE, "TABLE"},
    {TOK_DATABASE, "DATABASE"}, {TOK_USE, "USE"}, {TOK_WHILE, "WHILE"},
    {TOK_IGNORE, "IGNORE"}, {TOK_LOW_PRIORITY, "LOW_PRIORITY"},
    {TOK_QUICK, "QUICK"}, {TOK_PRINT, "PRINT"}, {TOK_LOAD, "LOAD"},
    {TOK_DATA2, "DATA2"}, {TOK_XML, "XML"}, {TOK_CONCURRENT, "CONCURRENT"},
    {TOK_LOCAL, "LOCAL"}, {TOK_INFILE, "INFILE"}, {TOK_PROCEDURE, "PROCEDURE"},
    {TOK_GOTO, "GOTO"}, {TOK_CALL, "CALL"}, {TOK_CURSOR, "CURSOR"},
    {TOK_PATH, "PATH"}, {TOK_VALUES, "VALUES"}, {TOK_OPEN, "OPEN"},
    {TOK_OVER, "OVER"}, {TOK_WITHIN, "WITHIN"}, {TOK_ALTER, "ALTER"},
    {TOK_RECOVERY, "RECOVERY"}, {TOK_SIMPLE, "SIMPLE"}, {TOK_LOCK, "LOCK"},
    {TOK_SHARE, "SHARE"}, {TOK_IF, "IF"},
};

constexpr int kTokens = TOK_REJECT + 1;

constexpr auto keyword_texts = [] {
    std::array<const char *, kTokens> t{};
    for (const keyword_def &k : keyword_defs)
        t[k.tok] = k.text;
    return t;
}();

/* ---- keyword spellings ------------------------------------------------- */

/* The words the init rules below read as keywords: every keyword text in
 * lower case, but OR2 (only || gives it), with `data` for DATA2 and `exec`
 * as a second spelling of EXECUTE.  A keyword rule added below needs its
 * spelling here (sqli_test checks that each spelling lexes as its keyword
 * and each keyword text has a spelling). */
template <class F>
constexpr void for_each_spelling(F f)
{
    for (const keyword_def &k : keyword_defs) {
        if (k.tok != TOK_OR2)
            f(k.tok == TOK_DATA2 ? "data" : k.text);
    }
    f("exec");
}

constexpr uint64_t kSpellingMax = 12;

constexpr uint64_t text_len(const char *t)
{
    uint64_t n = 0;
    while (t[n])
        n++;
    return n;
}

/* Bit n of the entry of a letter: some spelling of n bytes begins with it
 * (no spelling begins with _). */
constexpr auto spelling_lengths = [] {
    std::array<uint16_t, 26> t{};
    for_each_spelling([&t](const char *text) { t[(text[0] | 0x20) - 'a'] |= 1u << text_len(text); });
    return t;
}();

/* A word of at most 16 bytes of [A-Za-z_], case folded, packed 8 a word. */
struct packed_word {
    uint64_t lo = 0, hi = 0;
    constexpr bool operator==(const packed_word &) const = default;
};

constexpr packed_word pack(const char *p, uint64_t n)
{
    packed_word w;
    for (uint64_t i = 0; i < n; i++) {
        const uint64_t c = static_cast<unsigned char>(p[i]) | 0x20u;
        (i < 8 ? w.lo : w.hi) |= c << (8 * (i % 8));
    }
    return w;
}

constexpr unsigned kSpellingSlots = 256;

constexpr unsigned slot_of(const packed_word &w)
{
    return static_cast<unsigned>(((w.lo ^ (w.hi * 31)) * 0x9E3779B97F4A7C15ull) >> 56);
}

/* Open addressing, linear probing; an empty slot is all zero. */
constexpr auto spelling_table = [] {
    std::array<packed_word, kSpellingSlots> t{};
    for_each_spelling([&t](const char *text) {
        const packed_word w = pack(text, text_len(text));
        unsigned s = slot_of(w);
        while (!(t[s] == packed_word{}))
            s = (s + 1) % kSpellingSlots;
        t[s] = w;
    });
    return t;
}();

static_assert(sizeof(keyword_defs) / sizeof(keyword_defs[0]) < kSpellingSlots / 2);

/* Whether the word (bytes of [A-Za-z_]) is a keyword spelling. */
bool is_spelling(const unsigned char *p, uint64_t n)
{
    const unsigned first = (p[0] | 0x20u) - 'a';
    if (n > kSpellingMax || first >= 26 || !((spelling_lengths[first] >> n) & 1u))
        return false;
    const packed_word w = pack(reinterpret_cast<const char *>(p), n);
    for (unsigned s = slot_of(w);; s = (s + 1) % kSpellingSlots) {
        if (spelling_table[s] == w)
            return true;
        if (spelling_table[s] == packed_word{})
            return false;
    }
}

/* The one-character tokens and their static texts. */
constexpr char punct_chars[] = "()*+,-.:;={}~";
constexpr const char *punct_texts[] = {"(", ")", "*", "+", ",", "-", ".", ":", ";", "=", "{", "}", "~"};
static_assert(sizeof(punct_texts) / sizeof(punct_texts[0]) == sizeof(punct_chars) - 1);

const char *punct_text(int c)
{
    const void *p = c > 0 && c < 128 ? memchr(punct_chars, c, sizeof(punct_chars) - 1) : nullptr;
    return p ? punct_texts[static_cast<const char *>(p) - punct_chars] : nullptr;
}

uint32_t keyword_flags(int tok)
{
    switch (tok) {
    case TOK_SELECT:
        return SQLI_VALUE_READ | SQLI_VALUE_INSTR;
    case TOK_DELETE: case TOK_DROP: case TOK_EXECUTE: case TOK_INSERT: case TOK_UPDATE:
        return SQLI_VALUE_WRITE | SQLI_VALUE_INSTR;
    default:
        return SQLI_VALUE_INSTR;
    }
}

int keyword(sqli_value *out, int tok)
{
    const char *t = keyword_texts[tok];
    out->text = const_cast<char *>(t);
    out->len = strlen(t);
    out->flags = keyword_flags(tok);
    out->kind = static_cast<uint32_t>(tok);
    return tok;
}

int punct(sqli_value *out, unsigned char c)
{
    out->text = const_cast<char *>(punct_text(c));
    out->len = 1;
    out->flags = SQLI_VALUE_INSTR;
    out->kind = c;
    return c;
}

/* ---- token text --------------------------------------------------------- */

/* Starts a token text of at most `max` bytes at the arena's top. */
void text_begin(sqli_ctx *st, uint64_t max)
{
    sqli_text *b = &st->lexer.buf;
    uint64_t avail;
    b->data = sqli_arena_top(&st->texts, &avail);
    b->len = 0;
    b->cap = avail < max ? avail : max;
    b->max_cap = max;
}

/* Forgets the partial text (the arena's top is where it was). */
void text_drop(sqli_ctx *st)
{
    sqli_text *b = &st->lexer.buf;
    b->data = nullptr;
    b->len = b->cap = 0;
}

/* Appends one byte; false when the text would pass its maximum or cannot
 * move to a new block (the caller rejects). */
bool text_put(sqli_ctx *st, unsigned char c)
{
    sqli_text *b = &st->lexer.buf;
    if (b->len == b->cap) {
        if (b->len + 1 > b->max_cap)
            return false;
        /* The block is full: the text so far moves to a new one that holds
         * its maximum. */
        uint64_t avail;
        char *p = sqli_arena_room(&st->texts, b->max_cap, &avail);
        if (!p)
            return false;
        if (b->len)
            memcpy(p, b->data, b->len);
        b->data = p;
        b->cap = b->max_cap;
    }
    b->data[b->len++] = static_cast<char>(c);
    return true;
}

/* Hands the text over with the value (it stays in the arena); the next
 * token starts a new one.  An empty text is none. */
int text_take(sqli_ctx *st, sqli_value *out, int tok, uint32_t flags)
{
    sqli_text *b = &st->lexer.buf;
    out->text = b->len ? b->data : nullptr;
    out->len = b->len;
    out->flags = flags | SQLI_VALUE_NEEDFREE;
    out->kind = static_cast<uint32_t>(tok);
    sqli_arena_commit(&st->texts, b->len);
    b->data = nullptr;
    b->len = b->cap = 0;
    return tok;
}

int reject(sqli_ctx *st)
{
    text_drop(st);
    st->lexer.cond = yycinit;
    return TOK_REJECT;
}

/* Ends an operator run: a lone * + - is that one-character token. */
int op_run(sqli_ctx *st, sqli_value *out)
{
    sqli_text *b = &st->lexer.buf;
    if (b->len == 1 && memchr("*+-", b->data[0], 3)) {
        unsigned char c = static_cast<unsigned char>(b->data[0]);
        b->len = 0;
        return punct(out, c);
    }
    return text_take(st, out, TOK_OPERATOR, SQLI_VALUE_INSTR);
}

} // namespace

void sqli_lexer_reset(sqli_ctx *st)
{
    sqli_lexer *lx = &st->lexer;
    lx->state = -1;
    lx->cond = yycinit;
    lx->accept = 0;
    lx->buf.data = nullptr;
    lx->buf.len = lx->buf.cap = 0;
    lx->buf.max_cap = SQLI_TEXT_NAME_MAX;
}

void sqli_lexer_free(sqli_ctx *st)
{
    text_drop(st);
}

/* Action helpers: take the next unit (the token start follows the cursor),
 * put the cursor back on the unit that ended a token, append bytes. */
#define NEXT { st->in.tok = st->in.pos; continue; }
#define UNREAD (st->in.pos = st->in.tok)
#define PUT(c) { if (!text_put(st, (c))) return reject(st); }
#define AT_END detect_re2c_is_padding(&st->in, st->in.tok)

int sqli_get_token(sqli_ctx *st, sqli_value *out)
{
    const unsigned char *lim;
    unsigned char yych;
    sqli_lexer *lx = &st->lexer;

    if (lx->state == -1) {
        st->in.tok = st->in.pos;
        if (st->in_string) {
            st->in_string = 0;
            lx->cond = yycsstart;
            text_begin(st, SQLI_TEXT_QUOTE_MAX);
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
        re2c:define:YYGETSTATE = "lx->state";
        re2c:define:YYSETSTATE = "lx->state = @@;";
        re2c:define:YYGETCONDITION = "lx->cond";
        re2c:define:YYSETCONDITION = "lx->cond = @@;";
        re2c:variable:yyaccept = "lx->accept";
        re2c:define:YYFILL = "{ int r_ = detect_re2c_yyfill(&st->in, &lim, @@, YYMAXFILL); if (r_) return -r_; }";

        ws      = [\x01-\x20\x7f\x80\x81\x88\x8d\x8f\x90\x98\x9d\xa0] | "\xc2\xa0";
        cont    = [\x80-\xbf];
        utf2    = [\xc0-\xdf] cont;
        kwend   = [^A-Za-z0-9_];
        nameend = [^A-Za-z0-9_$@#\xc0-\xdf];
        wstart  = [A-Za-z_$@];
        wchar   = [A-Za-z0-9_$@#];
        opchar  = [!%&+<=>^|*/\-];
        digits6 = [0-9]{0,6};
        intro   = '_latin1' | '_latin7' | '_utf8';

        <init> ws { NEXT }
        <init> "\x00"           {
            if (AT_END) {
                UNREAD;
                return 0;
            }
            NEXT
        }
        <init> "#"  => lcomment { NEXT }
        <init> "--" => lcomment { NEXT }
        <init> "/*" => copen    { NEXT }
        <init> "/*!" { NEXT }
        <init> "*/" { NEXT }

        <init> "'"  => sq       { text_begin(st, SQLI_TEXT_QUOTE_MAX); NEXT }
        <init> "\"" => dq       { text_begin(st, SQLI_TEXT_QUOTE_MAX); NEXT }
        <init> "`"  => bq       { text_begin(st, SQLI_TEXT_QUOTE_MAX); NEXT }
        <init> "["  => br       { text_begin(st, SQLI_TEXT_QUOTE_MAX); NEXT }
        <init> [nNxX] "'" => sq { text_begin(st, SQLI_TEXT_QUOTE_MAX); NEXT }

        <init> ([bB] "'" | "0b'") [01] => binq {
            text_begin(st, SQLI_TEXT_NAME_MAX);
            PUT('0') PUT('b') PUT(st->in.pos[-1])
            NEXT
        }
        <init> "0b" [01] => bin {
            text_begin(st, SQLI_TEXT_NAME_MAX);
            PUT('0') PUT('b') PUT(st->in.pos[-1])
            NEXT
        }
        <init> "0" [xX] => hex  { text_begin(st, SQLI_TEXT_HEX_MAX); PUT('0') PUT('x') NEXT }

        <init> intro / (ws | "'") => intro {
            text_begin(st, SQLI_TEXT_NAME_MAX);
            for (const unsigned char *p = st->in.tok; p < st->in.pos; p++)
                PUT(*p)
            NEXT
        }

        <init> [0-9] => num     { text_begin(st, SQLI_TEXT_NAME_MAX); PUT(st->in.tok[0]) NEXT }
        <init> "." [0-9] => frac {
            text_begin(st, SQLI_TEXT_NAME_MAX);
            PUT('.') PUT(st->in.tok[1])
            NEXT
        }
        <init> "\\N" / nameend  { text_begin(st, SQLI_TEXT_NAME_MAX); return text_take(st, out, TOK_NAME, 0); }
        <init> "\\" => num      { text_begin(st, SQLI_TEXT_NAME_MAX); PUT('\\') NEXT }

        <init> "&&"             { return keyword(out, TOK_AND); }
        <init> "||"             { return keyword(out, TOK_OR2); }
        <init> [(),:;={}~.]     { return punct(out, st->in.tok[0]); }
        <init> [!%*+<>^&|/\-] => op { text_begin(st, SQLI_TEXT_QUOTE_MAX); PUT(st->in.tok[0]) NEXT }

        <init> 'distinct' / kwend     { return keyword(out, TOK_DISTINCT); }
        <init> 'variadic' / kwend     { return keyword(out, TOK_VARIADIC); }
        <init> 'or' / kwend           { return keyword(out, TOK_OR); }
        <init> 'and' / kwend          { return keyword(out, TOK_AND); }
        <init> 'is' / kwend           { return keyword(out, TOK_IS); }
        <init> 'not' / kwend          { return keyword(out, TOK_NOT); }
        <init> 'div' / kwend          { return keyword(out, TOK_DIV); }
        <init> 'mod' / kwend          { return keyword(out, TOK_MOD); }
        <init> 'xor' / kwend          { return keyword(out, TOK_XOR); }
        <init> 'regexp' / kwend       { return keyword(out, TOK_REGEXP); }
        <init> 'binary' / kwend       { return keyword(out, TOK_BINARY); }
        <init> 'sounds' / kwend       { return keyword(out, TOK_SOUNDS); }
        <init> 'outfile' / kwend      { return keyword(out, TOK_OUTFILE); }
        <init> 'match' / kwend        { return keyword(out, TOK_MATCH); }
        <init> 'against' / kwend      { return keyword(out, TOK_AGAINST); }
        <init> 'exist' / kwend        { return keyword(out, TOK_EXIST); }
        <init> 'collate' / kwend      { return keyword(out, TOK_COLLATE); }
        <init> 'uescape' / kwend      { return keyword(out, TOK_UESCAPE); }
        <init> 'for' / kwend          { return keyword(out, TOK_FOR); }
        <init> 'from' / kwend         { return keyword(out, TOK_FROM); }
        <init> 'into' / kwend         { return keyword(out, TOK_INTO); }
        <init> 'where' / kwend        { return keyword(out, TOK_WHERE); }
        <init> 'as' / kwend           { return keyword(out, TOK_AS); }
        <init> 'on' / kwend           { return keyword(out, TOK_ON); }
        <init> 'using' / kwend        { return keyword(out, TOK_USING); }
        <init> 'union' / kwend        { return keyword(out, TOK_UNION); }
        <init> 'intersect' / kwend    { return keyword(out, TOK_INTERSECT); }
        <init> 'except' / kwend       { return keyword(out, TOK_EXCEPT); }
        <init> 'all' / kwend          { return keyword(out, TOK_ALL); }
        <init> 'order' / kwend        { return keyword(out, TOK_ORDER); }
        <init> 'group' / kwend        { return keyword(out, TOK_GROUP); }
        <init> 'by' / kwend           { return keyword(out, TOK_BY); }
        <init> 'having' / kwend       { return keyword(out, TOK_HAVING); }
        <init> 'top' / kwend          { return keyword(out, TOK_TOP); }
        <init> 'percent' / kwend      { return keyword(out, TOK_PERCENT); }
        <init> 'first' / kwend        { return keyword(out, TOK_FIRST); }
        <init> 'desc' / kwend         { return keyword(out, TOK_DESC); }
        <init> 'asc' / kwend          { return keyword(out, TOK_ASC); }
        <init> 'cross' / kwend        { return keyword(out, TOK_CROSS); }
        <init> 'full' / kwend         { return keyword(out, TOK_FULL); }
        <init> 'inner' / kwend        { return keyword(out, TOK_INNER); }
        <init> 'left' / kwend         { return keyword(out, TOK_LEFT); }
        <init> 'right' / kwend        { return keyword(out, TOK_RIGHT); }
        <init> 'limit' / kwend        { return keyword(out, TOK_LIMIT); }
        <init> 'offset' / kwend       { return keyword(out, TOK_OFFSET); }
        <init> 'natural' / kwend      { return keyword(out, TOK_NATURAL); }
        <init> 'join' / kwend         { return keyword(out, TOK_JOIN); }
        <init> 'select' / kwend       { return keyword(out, TOK_SELECT); }
        <init> 'update' / kwend       { return keyword(out, TOK_UPDATE); }
        <init> 'insert' / kwend       { return keyword(out, TOK_INSERT); }
        <init> ('exec' | 'execute') / kwend { return keyword(out, TOK_EXECUTE); }
        <init> 'delete' / kwend       { return keyword(out, TOK_DELETE); }
        <init> 'drop' / kwend         { return keyword(out, TOK_DROP); }
        <init> 'set' / kwend          { return keyword(out, TOK_SET); }
        <init> 'between' / kwend      { return keyword(out, TOK_BETWEEN); }
        <init> 'like' / kwend         { return keyword(out, TOK_LIKE); }
        <init> 'rlike' / kwend        { return keyword(out, TOK_RLIKE); }
        <init> 'in' / kwend           { return keyword(out, TOK_IN); }
        <init> 'boolean' / kwend      { return keyword(out, TOK_BOOLEAN); }
        <init> 'mode' / kwend         { return keyword(out, TOK_MODE); }
        <init> 'case' / kwend         { return keyword(out, TOK_CASE); }
        <init> 'when' / kwend         { return keyword(out, TOK_WHEN); }
        <init> 'then' / kwend         { return keyword(out, TOK_THEN); }
        <init> 'else' / kwend         { return keyword(out, TOK_ELSE); }
        <init> 'begin' / kwend        { return keyword(out, TOK_BEGIN); }
        <init> 'end' / kwend          { return keyword(out, TOK_END); }
        <init> 'waitfor' / kwend      { return keyword(out, TOK_WAITFOR); }
        <init> 'delay' / kwend        { return keyword(out, TOK_DELAY); }
        <init> 'time' / kwend         { return keyword(out, TOK_TIME); }
        <init> 'create' / kwend       { return keyword(out, TOK_CREATE); }
        <init> 'replace' / kwend      { return keyword(out, TOK_REPLACE); }
        <init> 'function' / kwend     { return keyword(out, TOK_FUNCTION); }
        <init> 'returns' / kwend      { return keyword(out, TOK_RETURNS); }
        <init> 'language' / kwend     { return keyword(out, TOK_LANGUAGE); }
        <init> 'strict' / kwend       { return keyword(out, TOK_STRICT); }
        <init> 'shutdown' / kwend     { return keyword(out, TOK_SHUTDOWN); }
        <init> 'declare' / kwend      { return keyword(out, TOK_DECLARE); }
        <init> 'table' / kwend        { return keyword(out, TOK_TABLE); }
        <init> 'database' / kwend     { return keyword(out, TOK_DATABASE); }
        <init> 'use' / kwend          { return keyword(out, TOK_USE); }
        <init> 'while' / kwend        { return keyword(out, TOK_WHILE); }
        <init> 'ignore' / kwend       { return keyword(out, TOK_IGNORE); }
        <init> 'low_priority' / kwend { return keyword(out, TOK_LOW_PRIORITY); }
        <init> 'quick' / kwend        { return keyword(out, TOK_QUICK); }
        <init> 'print' / kwend        { return keyword(out, TOK_PRINT); }
        <init> 'load' / kwend         { return keyword(out, TOK_LOAD); }
        <init> 'data' / kwend         { return keyword(out, TOK_DATA2); }
        <init> 'xml' / kwend          { return keyword(out, TOK_XML); }
        <init> 'concurrent' / kwend   { return keyword(out, TOK_CONCURRENT); }
        <init> 'local' / kwend        { return keyword(out, TOK_LOCAL); }
        <init> 'infile' / kwend       { return keyword(out, TOK_INFILE); }
        <init> 'procedure' / kwend    { return keyword(out, TOK_PROCEDURE); }
        <init> 'goto' / kwend         { return keyword(out, TOK_GOTO); }
        <init> 'call' / kwend         { return keyword(out, TOK_CALL); }
        <init> 'cursor' / kwend       { return keyword(out, TOK_CURSOR); }
        <init> 'path' / kwend         { return keyword(out, TOK_PATH); }
        <init> 'values' / kwend       { return keyword(out, TOK_VALUES); }
        <init> 'open' / kwend         { return keyword(out, TOK_OPEN); }
        <init> 'over' / kwend         { return keyword(out, TOK_OVER); }
        <init> 'within' / kwend       { return keyword(out, TOK_WITHIN); }
        <init> 'alter' / kwend        { return keyword(out, TOK_ALTER); }
        <init> 'recovery' / kwend     { return keyword(out, TOK_RECOVERY); }
        <init> 'simple' / kwend       { return keyword(out, TOK_SIMPLE); }
        <init> 'lock' / kwend         { return keyword(out, TOK_LOCK); }
        <init> 'share' / kwend        { return keyword(out, TOK_SHARE); }
        <init> 'if' / kwend           { return keyword(out, TOK_IF); }

        <init> wstart => word   { text_begin(st, SQLI_TEXT_NAME_MAX); PUT(st->in.tok[0]) NEXT }
        <init> utf2 => word     {
            text_begin(st, SQLI_TEXT_NAME_MAX);
            PUT(st->in.tok[0]) PUT(st->in.tok[1])
            NEXT
        }
        <init> *                { return reject(st); }

        <sstart> "''"           { PUT('\'') NEXT }
        <sstart> "\"\""         { PUT('"') NEXT }
        <sstart> "``"           { PUT('`') NEXT }
        <sstart> ['"`] => init  { return text_take(st, out, TOK_DATA, 0); }
        <sstart> "]" => init    { return text_take(st, out, TOK_NAME, 0); }
        <sstart> "\x00"         {
            if (AT_END) {
                UNREAD;
                lx->cond = yycinit;
                return text_take(st, out, TOK_DATA, 0);
            }
            PUT(0) NEXT
        }
        <sstart> *              { PUT(st->in.tok[0]) NEXT }

        <sq> "''"               { PUT('\'') NEXT }
        <sq> "'" => init        { return text_take(st, out, TOK_DATA, 0); }
        <dq> "\"\""             { PUT('"') NEXT }
        <dq> "\"" => init       { return text_take(st, out, TOK_DATA, 0); }
        <bq> "``"               { PUT('`') NEXT }
        <bq> "`" => init        { return text_take(st, out, TOK_DATA, 0); }
        <sq, dq, bq> "\x00"     {
            if (AT_END) {
                UNREAD;
                lx->cond = yycinit;
                return text_take(st, out, TOK_DATA, 0);
            }
            PUT(0) NEXT
        }
        <sq, dq, bq> *          { PUT(st->in.tok[0]) NEXT }

        <br> "]" => init        { return text_take(st, out, TOK_NAME, 0); }
        <br> "\x00"             {
            if (AT_END) {
                UNREAD;
                lx->cond = yycinit;
                return text_take(st, out, TOK_NAME, 0);
            }
            PUT(0) NEXT
        }
        <br> *                  { PUT(st->in.tok[0]) NEXT }

        <word> wchar            { PUT(st->in.tok[0]) NEXT }
        <word> utf2             { PUT(st->in.tok[0]) PUT(st->in.tok[1]) NEXT }
        <word> *                {
            UNREAD;
            lx->cond = (st->numeric && st->in.tok[0] == '.') ? yycdot : yycinit;
            return text_take(st, out, TOK_NAME, 0);
        }

        <dot> "." => init       { return punct(out, '.'); }
        <dot> * => init         { UNREAD; NEXT }

        <intro> ws { NEXT }
        <intro> "'" => sq       { text_begin(st, SQLI_TEXT_QUOTE_MAX); NEXT }
        <intro> * => init       { UNREAD; return text_take(st, out, TOK_NAME, 0); }

        <num> [0-9]             { PUT(st->in.tok[0]) NEXT }
        <num> "." => frac       { PUT('.') NEXT }
        <num, frac> [eE] => exp0 { PUT(st->in.tok[0]) NEXT }
        <frac, exp> [0-9]       { PUT(st->in.tok[0]) NEXT }
        <exp0> [0-9] => exp     { PUT(st->in.tok[0]) NEXT }
        <exp0, exp> "." => init { text_drop(st); return punct(out, '.'); }
        <num, exp0> wstart      {
            if (st->numeric) {
                lx->cond = yycword;
                PUT(st->in.tok[0])
                NEXT
            }
            UNREAD;
            lx->cond = yycinit;
            return text_take(st, out, TOK_NUM, 0);
        }
        <num, frac, exp0, exp> * => init { UNREAD; return text_take(st, out, TOK_NUM, 0); }

        <hex> [0-9A-Fa-f]       { PUT(st->in.tok[0]) NEXT }
        <hex> * => init         { UNREAD; return text_take(st, out, TOK_NUM, 0); }

        <bin, binq> [01]        { PUT(st->in.tok[0]) NEXT }
        <binq> "'" => init      { return text_take(st, out, TOK_DATA, 0); }
        <bin, binq> * => init   { UNREAD; return text_take(st, out, TOK_DATA, 0); }

        <op> "--" => lcomment   { return op_run(st, out); }
        <op> "/*" => copen      { return op_run(st, out); }
        <op> "*/" => init       { return op_run(st, out); }
        <op> opchar             { PUT(st->in.tok[0]) NEXT }
        <op> * => init          { UNREAD; return op_run(st, out); }

        <copen> "M"? "!" digits6 => init { NEXT }
        <copen> * => bcomment   { UNREAD; NEXT }

        <lcomment> [\n\r] => init { NEXT }
        <bcomment> "*/" => init { NEXT }
        <lcomment, bcomment> "\x00" => init {
            if (AT_END) {
                UNREAD;
                return 0;
            }
            NEXT
        }
        <lcomment, bcomment> * { NEXT }
        */
    }
}

const char *sqli_token_name(int kind)
{
    switch (kind) {
    case 0: return "END";
    case TOK_DATA: return "DATA";
    case TOK_NAME: return "NAME";
    case TOK_OPERATOR: return "OPERATOR";
    case TOK_NUM: return "NUM";
    case TOK_REJECT: return "REJECT";
    default: break;
    }
    if (kind > 0 && kind < kTokens && keyword_texts[kind])
        return keyword_texts[kind];
    const char *p = punct_text(kind);
    return p ? p : "?";
}

/* ---- quiet inputs -------------------------------------------------------- */

namespace {

/* Byte classes of the quiet scan (bits). */
constexpr uint8_t kWordByte = 1;    /* [A-Za-z0-9_] */
constexpr uint8_t kDigitByte = 2;   /* [0-9] (also a word byte) */
constexpr uint8_t kNeverByte = 4;   /* ( ) * { }: tokens that are not plain */
constexpr uint8_t kTwiceByte = 8;   /* & |: not plain when doubled */
constexpr uint8_t kNumberByte = 16; /* . \: a number may go on after them */

constexpr auto quiet_classes = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
            t[c] = kWordByte;
        else if (c >= '0' && c <= '9')
            t[c] = kWordByte | kDigitByte;
    }
    for (unsigned char c : {'(', ')', '*', '{', '}'})
        t[c] = kNeverByte;
    t['&'] = t['|'] = kTwiceByte;
    t['.'] = t['\\'] = kNumberByte;
    return t;
}();

/* Whether a keyword token can end at the end of the run [start, end) of
 * word bytes (`seen`: their classes or'ed; see sqli_input_is_quiet). */
bool run_may_end_in_keyword(const unsigned char *p, uint64_t start, uint64_t end, uint8_t seen)
{
    const bool inside_number = (quiet_classes[p[start]] & kDigitByte) ||
                               (start > 0 && (quiet_classes[p[start - 1]] & kNumberByte));
    if (!inside_number)
        return !(seen & kDigitByte) && end - start >= 2 && is_spelling(p + start, end - start);
    uint64_t from = end;
    while (from > start && end - from < kSpellingMax && !(quiet_classes[p[from - 1]] & kDigitByte))
        from--;
    for (; end - from >= 2; from++)
        if (is_spelling(p + from, end - from))
            return true;
    return false;
}

} // namespace

/*
 * Whether every context type reads the whole input as plain tokens (see
 * Plain inputs in sqli.cpp), so that none records or reports.
 *
 * A str type reads its first string (up to ' " ` or ]) and goes on in init
 * as the other types do from the start.  Of the tokens that are not plain:
 *   - ( ) * { } are their bytes alone, and TOK_AND and TOK_OR2 from init
 *     need && or ||: none of them may occur;
 *   - a keyword is its spelling followed by a byte outside [A-Za-z0-9_] (or
 *     the end), so it ends where a run of such bytes ends.  A run that
 *     begins with a letter or _ begins a token in init, or lies in a word,
 *     a string, a comment, a [name] (the lexer is in no other condition
 *     there), unless a number is being read: a number begins with a digit,
 *     or it reaches the run through a . or a \ (1.e, \e).  So for any other
 *     run a keyword can only be the whole run; for these, any suffix of the
 *     run's trailing letters.
 * Looser than the lexer (a keyword in a string or a comment counts too),
 * never tighter.
 */
bool sqli_input_is_quiet(const unsigned char *p, uint64_t len)
{
    uint64_t i = 0;
    while (i < len) {
        const uint8_t c = quiet_classes[p[i]];
        if (c & kWordByte) {
            const uint64_t start = i;
            uint8_t seen = 0;
            for (; i < len && (quiet_classes[p[i]] & kWordByte); i++)
                seen |= quiet_classes[p[i]];
            if (run_may_end_in_keyword(p, start, i, seen))
                return false;
            continue;
        }
        if ((c & kNeverByte) || ((c & kTwiceByte) && i + 1 < len && p[i + 1] == p[i]))
            return false;
        i++;
    }
    return true;
}
