/*
 * orvex.h: the regular-expression engine as a plain C interface.
 *
 * One expression is compiled in four steps:
 *
 *     orvex_lexer *lx = orvex_lexer_create();       default: full Latin-1
 *     orvex_lexer_set_ci(lx);                        optional
 *     orvex_lexer_assign(lx, "ab+c", -1);
 *     orvex_fsm *fsm = orvex_lexer_parse(lx);        NULL + errno on error
 *     orvex_lexer_destroy(lx);
 *     orvex_fsm_surround(fsm);                       match anywhere (optional)
 *     orvex_scanner *sc = orvex_fsm_compile(fsm);    NULL + errno on error
 *     orvex_fsm_destroy(fsm);
 *
 * and run over input:
 *
 *     orvex_scanner_state st;
 *     orvex_scanner_run_at_once(sc, &st, text, len);  begin mark, bytes, end mark
 *     if (orvex_scanner_final(sc, &st)) ...
 *     orvex_scanner_destroy(sc);
 *
 * Error convention of every orvex_* function:
 *   - no exception ever leaves the interface;
 *   - functions that create an object return it, or NULL with errno set:
 *     ENOMEM (12) when memory ran out, EINVAL (22) when an expression does
 *     not parse or is too complicated to compile;
 *   - functions that change an object return 0 or an errno value and leave
 *     errno alone;
 *   - functions that only read return the value read and cannot fail;
 *   - destroy functions accept NULL and return 0.
 *
 * Pattern language (lowest precedence first): a|b alternation, a&b
 * intersection, ~abc complement of the concatenation that follows, then
 * concatenation of terms, each with at most one count (* + ? {n} {n,}
 * {n,m}).  Terms: a character, . (any character of the encoding), ^ and $
 * (the begin and end marks), [set] and [^set], (group).  Escapes: \ before
 * an operator character gives it literally; \d \s \l \c \w \n \r \t
 * are classes (upper case: negated); \xHH and \x{H...} give a code.  Any
 * other escape, a trailing backslash, an unbalanced parenthesis, a bad count
 * or a repeated count is a syntax error.
 *
 * Character codes of the automata: 0..255 bytes, 256 never produced by
 * input, 257 the empty word, 258 the begin mark, 259 the end mark.  An
 * automaton that is not surrounded has transitions on the marks only where
 * the pattern has ^ or $.
 *
 * Threads: a lexer, an automaton or a scan state is used by one caller at a
 * time; a scanner is only read by matching, so any number of passes, each
 * with its own state, may run over one scanner at once.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvex_lexer orvex_lexer;
typedef struct orvex_fsm orvex_fsm;
typedef struct orvex_scanner orvex_scanner;

/* The state of one pass over input: the position of the current state's
 * row in the scanner's tables.  Meaningful only with the scanner that set
 * it, while that scanner lives. */
typedef uintptr_t orvex_scanner_state;

/* Input encodings of a lexer. */
enum {
    ORVEX_ENCODING_LATIN1 = 0,      /* characters below 0x80 only; dot: any byte */
    ORVEX_ENCODING_UTF8 = 1,        /* characters as UTF-8; dot: one UTF-8 sequence */
    ORVEX_ENCODING_LATIN1_FULL = 2  /* default: every pattern byte is itself; dot: any byte */
};

/* Bit 0 of the flags word of a scanner: the relocatable kind. */
#define ORVEX_SCANNER_RELOCATABLE 1u

/* ---- lexer and automaton -------------------------------------------------- */

/* A new lexer: default features with '&' and '~', full Latin-1 input,
 * case respected.  NULL with errno ENOMEM. */
orvex_lexer *orvex_lexer_create(void);

/* Ignore case (ASCII letters) in patterns parsed from now on.  0, or 12. */
int orvex_lexer_set_ci(orvex_lexer *lexer);

/* Sets the input encoding (ORVEX_ENCODING_*).  0, or 22 for any other
 * number, which changes nothing. */
int orvex_lexer_set_input_encoding(orvex_lexer *lexer, int encoding);

/* Replaces the lexer's input by the pattern: each byte is one character.
 * A negative length means the pattern is zero-terminated.  0, or 12 when
 * memory ran out (the input then holds the bytes copied so far). */
int orvex_lexer_assign(orvex_lexer *lexer, const char *pattern, ptrdiff_t length);

/* Parses the lexer's input into a new automaton.  NULL with errno EINVAL
 * when the pattern does not parse or is too complicated, ENOMEM when memory
 * ran out; the lexer stays usable either way. */
orvex_fsm *orvex_lexer_parse(orvex_lexer *lexer);

int orvex_lexer_destroy(orvex_lexer *lexer);

/* Makes the automaton accept every text that contains a match anywhere,
 * begin and end marks included.  0, or 12 on any failure. */
int orvex_fsm_surround(orvex_fsm *fsm);

/* Compiles the automaton (which is left canonized: determinized and
 * minimized) into a scanner holding the one expression number 0.  Bit 0 of
 * the flags selects the relocatable kind; the flags word is stored in the
 * scanner.  NULL with errno ENOMEM, or EINVAL when the automaton passes the
 * determinization limit of 200,000 states. */
orvex_scanner *orvex_fsm_compile2(orvex_fsm *fsm, uint32_t flags);

/* orvex_fsm_compile2 with flags 0: a non-relocatable scanner. */
orvex_scanner *orvex_fsm_compile(orvex_fsm *fsm);

int orvex_fsm_destroy(orvex_fsm *fsm);

/* ---- scanners ---------------------------------------------------------------
 * A pass: orvex_scanner_init, orvex_scanner_begin, any number of
 * orvex_scanner_run / orvex_scanner_step, orvex_scanner_end, then
 * orvex_scanner_final or orvex_scanner_accepted_regexps.  Splitting the
 * input over several runs gives the same state as one run.  These functions
 * check nothing: they need a valid scanner and a state set by init or
 * run_at_once with that scanner. */

int orvex_scanner_init(const orvex_scanner *scanner, orvex_scanner_state *state);
int orvex_scanner_begin(const orvex_scanner *scanner, orvex_scanner_state *state);
int orvex_scanner_end(const orvex_scanner *scanner, orvex_scanner_state *state);

/* Feeds one code: a byte value 0..255, or a mark 258 / 259 (257, the
 * empty word, is no letter of any scanner and must not be fed). */
int orvex_scanner_step(const orvex_scanner *scanner, orvex_scanner_state *state, uint16_t code);

/* Feeds length bytes in order. */
int orvex_scanner_run(const orvex_scanner *scanner, orvex_scanner_state *state,
                      const void *data, size_t length);

/* A whole pass: init, begin mark, the bytes, end mark. */
int orvex_scanner_run_at_once(const orvex_scanner *scanner, orvex_scanner_state *state,
                              const void *data, size_t length);

/* 1 when some expression accepts in the state, else 0 (the scanner is not
 * read). */
int orvex_scanner_final(const orvex_scanner *scanner, const orvex_scanner_state *state);

/* The numbers of the expressions that accept in the state: *first points
 * into the scanner's own tables (valid while the scanner lives), *count is
 * their number (0 when nothing accepts).  Returns 0. */
int orvex_scanner_accepted_regexps(const orvex_scanner *scanner, const orvex_scanner_state *state,
                                   const size_t **first, size_t *count);

size_t orvex_scanner_regexps_count(const orvex_scanner *scanner); /* 0 when empty */
size_t orvex_scanner_states_count(const orvex_scanner *scanner);
size_t orvex_scanner_letters_count(const orvex_scanner *scanner);
size_t orvex_scanner_bufsize(const orvex_scanner *scanner);       /* bytes of the tables */
bool orvex_scanner_empty(const orvex_scanner *scanner);

int orvex_scanner_destroy(orvex_scanner *scanner);

/* ---- glue ----------------------------------------------------------------------
 * One scanner that runs the expressions of several in a single pass.  The
 * expressions of the first input keep their numbers and those of each later
 * input follow: the numbers of input i are increased by the expression
 * counts of the inputs before it (an empty scanner counts 0).
 *
 * max_size limits the states that the glue may create after the initial one
 * (0: the default of 80000); the table in which a glue finds the states it
 * has seen holds at most 262144, which bounds every glue whatever the limit.
 * The inputs are only read and stay the caller's; the result is the
 * caller's, released with orvex_scanner_destroy.  NULL with errno:
 *   EINVAL (22)      a NULL handle, or an empty list;
 *   EOPNOTSUPP (95)  inputs of different kinds (bit 0 of their flags);
 *   EOVERFLOW (75)   the glue passes the limit or fills the table, or every
 *                    input is empty;
 *   ENOMEM (12)      memory ran out, or the result would be too large.
 *
 * Surrounded expressions: the plain glue keeps every combination of
 * expressions already matched, so n of them that can match one without the
 * other need at least 2^n states (more than 16 never fit the default
 * limit); the lazy glues stop at the first match and stay near the sum of
 * the parts. */

/* The product of the two scanners: a state accepts the expressions of both
 * that accept there.  When one input is empty the result is a copy of the
 * other; a mapped input (orvex_scanner_mmap) is then copied by reference and
 * the result must not outlive its image.  The result's flags word is the
 * first input's. */
orvex_scanner *orvex_scanner_glue(const orvex_scanner *first, const orvex_scanner *second,
                                  size_t max_size);

/* As orvex_scanner_glue, but a state stops moving once either part accepts:
 * a pass ends in the state reached at the first position where some
 * expression accepts, and reports the expressions that accept there (an
 * expression that needs the end mark only when nothing accepted before the
 * end).  Never more states than the plain glue. */
orvex_scanner *orvex_scanner_glue_lazy(const orvex_scanner *first, const orvex_scanner *second,
                                       size_t max_size);

/* The lazy glue of count scanners in one construction, in array order: for
 * two scanners it accepts as orvex_scanner_glue_lazy of them.  One scanner
 * is copied as above.  The result's flags word is exactly its kind bit. */
orvex_scanner *orvex_scanner_glue_multi_lazy(orvex_scanner *const *scanners, size_t count,
                                             size_t max_size);

/* ---- end of glue ------------------------------------------------------------- */

/* Versions of the saved scanner forms. */
int orvex_scanner_raw_format_version(void);     /* 7 */
int orvex_scanner_packed_format_version(void);  /* 1 */

/* ==== saved scanners: the packed format and the raw image =====================
 *
 * Packed (version 1): MessagePack, the same bytes on every machine and for
 * both kinds; read back into either kind.  Raw image (version 7): the
 * relocatable tables as they lie in memory behind a native-order header,
 * usable in place on a machine of the same byte order and word size.
 *
 * Both readers take hostile input: bytes that are not a whole, well-formed
 * scanner give NULL with errno EIO (ENOMEM when memory ran out), never a
 * scanner that could read outside its tables.  Bytes after a complete
 * packed value or image are ignored.
 *
 * The writers return a buffer from malloc (release it with free) and store
 * its length first; NULL with errno ENOMEM on failure. */

/* The packed form of the scanner. */
void *orvex_scanner_pack(const orvex_scanner *scanner, size_t *length);

/* A new scanner from packed bytes, of the kind bit 0 of the flags selects;
 * the flags word is stored with bit 0 forced to that kind.  The bytes are
 * not referred to after the call. */
orvex_scanner *orvex_scanner_unpack2(const void *data, size_t length, uint32_t flags);

/* orvex_scanner_unpack2 with flags 0: a non-relocatable scanner. */
orvex_scanner *orvex_scanner_unpack(const void *data, size_t length);

/* The raw image of the scanner (a non-relocatable scanner is saved through
 * a relocatable copy, so both kinds save the same bytes). */
void *orvex_scanner_save(const orvex_scanner *scanner, size_t *length);

/* A new scanner with tables of its own from a raw image at any address, of
 * the kind bit 0 of the flags selects (stored as for unpack2). */
orvex_scanner *orvex_scanner_load(const void *data, size_t length, uint32_t flags);

/* A relocatable scanner whose tables are the image's own bytes: data must
 * be a multiple of 8 and stay mapped, readable and unchanged until the
 * scanner is destroyed.  The flags word is stored with bit 0 set.  The
 * image is checked once, in place; nothing is copied. */
orvex_scanner *orvex_scanner_mmap(const void *data, size_t length, uint32_t flags);

/* ==== end of saved scanners ==================================================== */

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_H */
