/*
 * runner.h: the loading functions of orvex-runner, exported from its
 * dynamic symbol table beside the whole orvex_* interface.
 *
 * Every expression is compiled surrounded (it matches anywhere inside a
 * text), with the full Latin-1 input encoding, and then either glued onto
 * the accumulated scanner (plain or lazy glue) or, in multi mode, appended
 * to a list that is glued once after the last option.  Failures print one
 * line to standard error and return an errno value; the expression counter
 * numbers expressions from 1 in those messages.
 */
#ifndef ORVEX_RUNNER_H
#define ORVEX_RUNNER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "orvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scanners collected in multi mode.  Appending to a full list doubles its
 * capacity (64 entries when it has none). */
typedef struct runner_scanner_list {
    orvex_scanner **items;
    size_t count;
    size_t capacity;
} runner_scanner_list;

/* Settings and state shared by every way of adding a scanner. */
typedef struct runner_load_options {
    bool case_insensitive;
    bool lazy;
    bool relocatable;
    bool multi;
    size_t max_size; /* glue size limit, 0: the glue's default */
} runner_load_options;

/* Reads one line: at most n-1 bytes up to the next newline (zero bytes
 * included), then the newline itself when it follows the text directly.
 * A longer line leaves its next byte in the input for the next call.
 * Returns the number of bytes stored, or -1 when the input is at its end
 * (or fails) before anything was read. */
ssize_t runner_getline(char *buffer, size_t n, FILE *input);

/* Compiles every line of the file ("-": standard input) as one expression,
 * skipping empty lines; lines longer than 1,048,575 bytes come as pieces of
 * that size.  0, or the errno value of the first failure. */
int runner_load_regexps(orvex_scanner **accumulated, runner_scanner_list *list,
                        const char *file_name, bool case_insensitive, bool lazy,
                        bool relocatable, bool multi, size_t max_size, size_t *counter);

/* Compiles the whole file ("-": standard input), newlines included, as one
 * expression.  0, or an errno value. */
int runner_load_regexp_raw(orvex_scanner **accumulated, runner_scanner_list *list,
                           const char *file_name, bool case_insensitive, bool lazy,
                           bool relocatable, bool multi, size_t max_size, size_t *counter);

/* ---- used by the program itself (not exported) ------------------------------ */

/* Compiles one expression with the number *counter (then incremented) and
 * adds it as runner_add_scanner does.  0, or an errno value. */
int runner_compile_one(orvex_scanner **accumulated, runner_scanner_list *list,
                       const char *pattern, size_t length, const runner_load_options *opts,
                       size_t *counter);

/* Adds a scanner that the caller gives away: in multi mode it is appended
 * to the list, otherwise it becomes or is glued onto the accumulated
 * scanner (number: the expression counter value of the glue message).  On
 * failure the scanner is destroyed.  0, or an errno value. */
int runner_add_scanner(orvex_scanner **accumulated, runner_scanner_list *list,
                       orvex_scanner *scanner, const runner_load_options *opts, size_t number);

/* Makes room for one more item in a growable array of count items: a full
 * array is reallocated to twice its capacity, or to first_capacity when it
 * has none.  0, or ENOMEM after "Cannot realloc" (the array is unchanged). */
int runner_make_room(void **items, size_t count, size_t *capacity, size_t item_size,
                     size_t first_capacity);

/* Appends to the list, growing it; "Cannot realloc" on failure.  0 or ENOMEM. */
int runner_list_append(runner_scanner_list *list, orvex_scanner *scanner);

/* Destroys the listed scanners and releases the array. */
void runner_list_clear(runner_scanner_list *list);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_RUNNER_H */
