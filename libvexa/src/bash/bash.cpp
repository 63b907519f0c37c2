/*
 * bash.cpp: the shell-command detector `bash`: its context types and the
 * descriptor operations (detect_driver.h) over its lexer and push parser.
 *
 * The word context starts inside a quoted word: the grammar's word_mark
 * reduction, made right after WORD_START is pushed, tells the lexer to read
 * the first token as the tail of a quoted word.
 */
#include <stddef.h>
#include <string.h>

#include "bash.h"
#include "bash_grammar.h"
#include "detect_driver.h"

static_assert(YYPUSH_MORE == DETECT_PUSH_MORE);

namespace {

const detect_ctx_type bash_types[] = {
    {"rce", 3, 0, BASH_RCE_START, 0},
    {"word", 4, 0, BASH_WORD_START, 0},
};

struct bash_traits {
    typedef bash_ctx state;
    typedef bash_value value;

    static bool prepare(bash_ctx *st)
    {
        st->ps = st->kept ? st->kept : bash_pstate_new();
        st->kept = nullptr;
        if (!st->ps)
            return false;
        if (bash_lexer_start(st) != 0) {
            release(st);
            return false;
        }
        return true;
    }

    static void release(bash_ctx *st)
    {
        if (st->ps && detect_type_is_finished(&st->head))
            st->kept = st->ps;
        else if (st->ps)
            bash_pstate_delete(st->ps);
        st->ps = nullptr;
        bash_lexer_stop(st);
    }

    static void discard(bash_ctx *st)
    {
        bash_lexer_free(st);  // the buffers kept between values
        if (st->kept) {
            bash_pstate_delete(st->kept);
            st->kept = nullptr;
        }
    }

    static bool running(const bash_ctx *st) { return st->ps != nullptr; }
    static detect_re2c_ctx *input(bash_ctx *st) { return &st->in; }
    static int lex(bash_ctx *st, bash_value *v) { return bash_get_token(st, v); }
    static int parse(bash_ctx *st, int tok, bash_value *v) { return bash_push_parse(st->ps, tok, v, st); }
    static void value_free(bash_value *v) { bash_symbol_free(v); }
};

typedef detect_driver<bash_traits> driver;

enum : uint8_t {
    SCAN_QUIET = 0x1, /* [A-Za-z0-9_.,:%+@/-] */
    SCAN_BLANK = 0x2, /* space, tab */
};

/* Quiet bytes are neither metacharacters nor quotes, nor start an
 * expansion, an escape, a comment, a glob, a brace or an assignment. */
struct scan_table {
    uint8_t cls[256];
    constexpr scan_table() : cls{}
    {
        for (int c = 0; c < 256; c++) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                cls[c] = SCAN_QUIET;
        }
        for (const char *q = "_.,:%+@/-"; *q; q++)
            cls[static_cast<unsigned char>(*q)] = SCAN_QUIET;
        cls[static_cast<unsigned char>(' ')] = SCAN_BLANK;
        cls[static_cast<unsigned char>('\t')] = SCAN_BLANK;
    }
};

constexpr scan_table scan;

/* The end of the run of class `cls` from i, at most len. */
inline uint64_t scan_run(const unsigned char *p, uint64_t i, uint64_t len, uint8_t cls)
{
    while (i < len && scan.cls[p[i]] == cls)
        i++;
    return i;
}

/* The words the command context reads as something else than a WORD when
 * they stand alone. */
bool reserved_alone(const unsigned char *p, uint64_t len)
{
    struct word {
        const char *text;
        uint64_t len;
    };
    static constexpr word words[] = {
        {"case", 4}, {"coproc", 6}, {"elif", 4}, {"else", 4}, {"esac", 4}, {"fi", 2}, {"for", 3},
        {"function", 8}, {"if", 2}, {"select", 6}, {"then", 4}, {"time", 4}, {"until", 5},
        {"while", 5}, {"done", 4}, {"do", 2}, {"in", 2}, {"-p", 2}, {"--", 2},
    };
    for (const word &w : words)
        if (w.len == len && w.text[0] == p[0] && memcmp(w.text, p, len) == 0)
            return true;
    return false;
}

/*
 * An input of quiet bytes and blanks is a list of words to both context
 * types.  The word context reads it all as its first token (which runs to
 * the first quote, of which there is none): a WORD without INSTR.  The
 * command context reads each word as a WORD (or a reserved word, where one
 * may stand): the first word stands where a command may start, so it is
 * quiet only when it is no reserved word and names no command.  After it,
 * every word is an argument, a WORD without INSTR: no reserved word is read
 * after a WORD that does not follow `function` or `coproc`, save `in`, an
 * IN that no rule takes after a simple command (a syntax error; only the
 * for, select and case rules record an IN).  Only values carrying INSTR
 * are recorded and neither type reports on a parse alone: such an input
 * records nothing and cannot report.
 */
bool bash_quiet(const unsigned char *p, uint64_t len)
{
    const uint64_t first = scan_run(p, 0, len, SCAN_BLANK);
    const uint64_t first_end = scan_run(p, first, len, SCAN_QUIET);
    for (uint64_t i = first_end; i < len;) {
        const uint64_t at = i;
        i = scan_run(p, i, len, SCAN_BLANK);
        if (i == at)
            return false;
        i = scan_run(p, i, len, SCAN_QUIET);
    }
    const uint64_t first_len = first_end - first;
    return !reserved_alone(p + first, first_len) &&
           !(first_len && bash_word_is_command(p + first, static_cast<size_t>(first_len)));
}

detect_ctx *bash_create(const detect_parser *parser)
{
    return detect_ctx_new(parser, bash_types, 2, sizeof(bash_ctx), offsetof(bash_ctx, results));
}

} // namespace

extern const detect_parser detect_bash_parser = {
    "bash", 4, nullptr, nullptr, bash_create,
    driver::destroy, driver::start, driver::stop, driver::add_data, bash_quiet,
};
