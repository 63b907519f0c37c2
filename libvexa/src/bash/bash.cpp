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
        bash_lexer_free(st);  // the variables kept between values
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

/* Bytes that are neither metacharacters nor quotes, nor start an
 * expansion, an escape, a comment, a glob, a brace or an assignment. */
bool quiet_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == ',' || c == ':' || c == '%' || c == '+' || c == '@' ||
           c == '/' || c == '-';
}

/* The words the command context reads as something else than a WORD when
 * they stand alone. */
bool reserved_alone(const unsigned char *p, uint64_t len)
{
    static const char *const words[] = {
        "case", "coproc", "elif", "else", "esac", "fi", "for", "function", "if", "select",
        "then", "time", "until", "while", "done", "do", "in", "-p", "--",
    };
    for (const char *w : words)
        if (strlen(w) == len && memcmp(w, p, len) == 0)
            return true;
    return false;
}

/*
 * An input of quiet bytes alone is one WORD to both context types: the
 * command context reads it as a word to the end of the input (unless it is
 * a reserved word alone), and the word context's first token runs to the
 * first quote, of which there is none.  Only values carrying INSTR are
 * recorded, neither type reports on a parse alone, and such a WORD carries
 * INSTR only when it names a command: an input of quiet bytes that names
 * no command cannot report.
 */
bool bash_quiet(const unsigned char *p, uint64_t len)
{
    for (uint64_t i = 0; i < len; i++)
        if (!quiet_byte(p[i]))
            return false;
    return !reserved_alone(p, len) && !bash_word_is_command(p, static_cast<size_t>(len));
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
