/*
 * runner.c: how orvex-runner turns expressions into one scanner.
 *
 * Each expression is lexed with the default full Latin-1 encoding (every
 * pattern byte stands for itself), surrounded so that it matches anywhere
 * inside a text, and compiled to the kind the relocatable setting selects.
 * Outside multi mode the new scanner is glued onto the accumulated one at
 * once (the accumulated scanner's expressions keep their numbers, the new
 * one's follow); in multi mode it only joins a list that is glued in one
 * construction after the last option.
 */
#include "runner.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Expression files are read in lines of at most this many bytes. */
#define RUNNER_REGEXP_LINE_BUFFER (1024u * 1024u)
/* A whole-file expression starts in a buffer of this size, then doubles. */
#define RUNNER_RAW_BUFFER_START 64u

ssize_t runner_getline(char *buffer, size_t n, FILE *input)
{
    size_t stored = 0;
    int ch = 0; /* not EOF: with n == 1 the newline check below still runs */

    if (n == 0)
        return -1;
    flockfile(input);
    while (stored + 1 < n) {
        ch = getc_unlocked(input);
        if (ch == EOF || ch == '\n')
            break;
        buffer[stored++] = (char)ch;
    }
    if (stored + 1 == n && ch != EOF && ch != '\n') {
        /* The text filled the buffer: take the newline if it comes next,
         * otherwise leave that byte to the next call. */
        ch = getc_unlocked(input);
        if (ch != EOF && ch != '\n')
            ungetc(ch, input);
    }
    if (ch == '\n')
        buffer[stored++] = '\n';
    funlockfile(input);
    /* A read error ends the input like its end; callers tell them apart
     * with ferror(). */
    if (stored == 0 && ch == EOF)
        return -1;
    return (ssize_t)stored;
}

int runner_make_room(void **items, size_t count, size_t *capacity, size_t item_size,
                     size_t first_capacity)
{
    if (count < *capacity)
        return 0;
    size_t grown_capacity = *capacity ? *capacity * 2 : first_capacity;
    void *grown = NULL;
    if (grown_capacity <= SIZE_MAX / item_size)
        grown = realloc(*items, grown_capacity * item_size);
    if (!grown) {
        fprintf(stderr, "Cannot realloc: %s\n", strerror(ENOMEM));
        return ENOMEM;
    }
    *items = grown;
    *capacity = grown_capacity;
    return 0;
}

int runner_list_append(runner_scanner_list *list, orvex_scanner *scanner)
{
    void *items = list->items;
    int rc = runner_make_room(&items, list->count, &list->capacity, sizeof *list->items, 64);
    list->items = items;
    if (rc)
        return rc;
    list->items[list->count++] = scanner;
    return 0;
}

void runner_list_clear(runner_scanner_list *list)
{
    for (size_t i = 0; i < list->count; ++i)
        orvex_scanner_destroy(list->items[i]);
    free(list->items);
    list->items = NULL;
    list->count = 0;
    list->capacity = 0;
}

int runner_add_scanner(orvex_scanner **accumulated, runner_scanner_list *list,
                       orvex_scanner *scanner, const runner_load_options *opts, size_t number)
{
    if (opts->multi) {
        int rc = runner_list_append(list, scanner);
        if (rc)
            orvex_scanner_destroy(scanner);
        *accumulated = NULL;
        return rc;
    }
    if (!*accumulated) {
        *accumulated = scanner;
        return 0;
    }
    orvex_scanner *glued = opts->lazy ? orvex_scanner_glue_lazy(*accumulated, scanner, opts->max_size)
                                      : orvex_scanner_glue(*accumulated, scanner, opts->max_size);
    if (!glued) {
        int err = errno;
        fprintf(stderr, "Cannot glue%s on regexp %zu: %s\n", opts->lazy ? "_lazy" : "", number,
                strerror(err));
        orvex_scanner_destroy(scanner);
        return err;
    }
    orvex_scanner_destroy(*accumulated);
    orvex_scanner_destroy(scanner);
    *accumulated = glued;
    return 0;
}

int runner_compile_one(orvex_scanner **accumulated, runner_scanner_list *list,
                       const char *pattern, size_t length, const runner_load_options *opts,
                       size_t *counter)
{
    size_t number = (*counter)++;
    int err;

    orvex_lexer *lexer = orvex_lexer_create();
    if (!lexer) {
        err = errno;
        fprintf(stderr, "Cannot create a lexer: %s\n", strerror(err));
        return err;
    }
    err = opts->case_insensitive ? orvex_lexer_set_ci(lexer) : 0;
    if (!err)
        err = orvex_lexer_assign(lexer, pattern, (ptrdiff_t)length);
    if (err) {
        fprintf(stderr, "Cannot parse regexp[%zu]: %s\n", number, strerror(err));
        orvex_lexer_destroy(lexer);
        return err;
    }
    orvex_fsm *fsm = orvex_lexer_parse(lexer);
    err = errno;
    orvex_lexer_destroy(lexer);
    if (!fsm) {
        fprintf(stderr, "Cannot parse regexp[%zu]: %s\n", number, strerror(err));
        return err;
    }

    orvex_scanner *scanner = NULL;
    err = orvex_fsm_surround(fsm);
    if (!err) {
        scanner = orvex_fsm_compile2(fsm, opts->relocatable ? ORVEX_SCANNER_RELOCATABLE : 0u);
        if (!scanner)
            err = errno;
    }
    orvex_fsm_destroy(fsm);
    if (!scanner) {
        fprintf(stderr, "Cannot compile regexp[%zu]: %s\n", number, strerror(err));
        return err;
    }
    return runner_add_scanner(accumulated, list, scanner, opts, number);
}

static FILE *open_input(const char *file_name)
{
    if (strcmp(file_name, "-") == 0)
        return stdin;
    FILE *f = fopen(file_name, "rb");
    if (!f)
        fprintf(stderr, "Cannot open [%s]: %s\n", file_name, strerror(errno));
    return f;
}

static void close_input(FILE *f)
{
    if (f != stdin)
        fclose(f);
}

int runner_load_regexps(orvex_scanner **accumulated, runner_scanner_list *list,
                        const char *file_name, bool case_insensitive, bool lazy,
                        bool relocatable, bool multi, size_t max_size, size_t *counter)
{
    const runner_load_options opts = {case_insensitive, lazy, relocatable, multi, max_size};
    char *line = malloc(RUNNER_REGEXP_LINE_BUFFER);
    if (!line) {
        fprintf(stderr, "Cannot allocate memory for regexp [%s]: %s\n", file_name,
                strerror(ENOMEM));
        return ENOMEM;
    }
    FILE *f = open_input(file_name);
    if (!f) {
        int err = errno;
        free(line);
        return err;
    }

    int rc = 0;
    for (;;) {
        ssize_t n = runner_getline(line, RUNNER_REGEXP_LINE_BUFFER, f);
        if (n < 0) {
            if (ferror(f)) {
                fprintf(stderr, "Cannot read [%s]: %s\n", file_name, strerror(EIO));
                rc = EIO;
            }
            break;
        }
        size_t length = (size_t)n;
        if (length && line[length - 1] == '\n')
            --length;
        if (!length)
            continue;
        rc = runner_compile_one(accumulated, list, line, length, &opts, counter);
        if (rc)
            break;
    }
    close_input(f);
    free(line);
    return rc;
}

int runner_load_regexp_raw(orvex_scanner **accumulated, runner_scanner_list *list,
                           const char *file_name, bool case_insensitive, bool lazy,
                           bool relocatable, bool multi, size_t max_size, size_t *counter)
{
    const runner_load_options opts = {case_insensitive, lazy, relocatable, multi, max_size};
    FILE *f = open_input(file_name);
    if (!f)
        return errno;

    size_t capacity = RUNNER_RAW_BUFFER_START, length = 0;
    char *data = malloc(capacity);
    int rc = data ? 0 : ENOMEM;
    while (!rc) {
        if (length == capacity) {
            char *grown = capacity <= SIZE_MAX / 2 ? realloc(data, capacity * 2) : NULL;
            if (!grown) {
                rc = ENOMEM;
                break;
            }
            data = grown;
            capacity *= 2;
        }
        size_t got = fread(data + length, 1, capacity - length, f);
        length += got;
        if (got == 0) {
            if (ferror(f)) {
                fprintf(stderr, "Cannot read [%s]: %s\n", file_name, strerror(EIO));
                rc = EIO;
            }
            break;
        }
    }
    if (rc == ENOMEM)
        fprintf(stderr, "Cannot read [%s]: %s\n", file_name, strerror(ENOMEM));
    close_input(f);
    if (!rc)
        rc = runner_compile_one(accumulated, list, data, length, &opts, counter);
    free(data);
    return rc;
}
