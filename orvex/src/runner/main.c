/*
 * orvex-runner: compiles expressions (or takes saved scanners), glues them
 * into one scanner, and then saves it, describes it, or matches standard
 * input against it.
 *
 * Options act one by one in the order given: an expression is compiled and
 * glued when its option is read, with the case, relocation, lazy and size
 * settings in force then.  -b, -e, -I, -F, -p and -k act after the last
 * option, in this order of precedence:
 *
 *     nothing loaded    -> "Please specify at least one regexp", usage, 0
 *     multi mode        -> glue the collected list in one construction
 *     -e                -> exit 0
 *     -I                -> print the information block, exit 0
 *     neither -p nor -k -> match standard input (-F: as one stream)
 *     otherwise         -> write the packed file, then the raw image
 *
 * Output: one line per matched text, the accepted expression numbers
 * separated by single spaces, or "FAIL".  Messages go to standard error.
 * Status: 0 on success, after -h and when nothing was loaded; 1 otherwise.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner.h"

/* Line mode reads into a buffer of this size: texts of up to 65,535 bytes. */
#define RUNNER_LINE_BUFFER 65536u
/* -F reads in pieces of this size when no bunch size is given. */
#define RUNNER_STREAM_BUFFER 65536u

typedef struct runner_mapping {
    void *address;
    size_t length;
} runner_mapping;

typedef struct runner {
    orvex_scanner *accumulated;
    runner_scanner_list multi_list;
    /* Images mapped for -K: their scanners use them in place, so they stay
     * mapped until every scanner is destroyed at exit. */
    runner_mapping *mappings;
    size_t mappings_count, mappings_capacity;
    size_t counter; /* number of the next expression in messages, from 1 */
    runner_load_options opts;
    bool exit_after_load, show_info, raw_stdin;
    size_t bunch_size;
    const char *pack_file, *raw_file;
    const char *program;
} runner;

/* ---- usage ---------------------------------------------------------------- */

static const char *const kHelp[][2] = {
    {"-h", "Show this help message"},
    {"-L", "Enable relocatable mode [default is off]"},
    {"-i", "Set case insensitive matching"},
    {"-s", "Set case sensitive matching (default)"},
    {"-b", "Process by <bunch_size> bytes at once, 0 is no limit (default is 0)"},
    {"-e", "Exit just after regexps loading"},
    {"-p", "Store serialized regexp into platform agnostic <pack_file>"},
    {"-k", "Store serialized regexp into platform dependent <raw_file>"},
    {"-I", "Show loaded regexp internal information and exit"},
    {"-r", "Regexp"},
    {"-R", "File with regexps"},
    {"-f", "File with a regexp (raw data, as is, no delimiters)"},
    {"-F", "Raw stdin input (raw data, as is, no delimiters)"},
    {"-P", "Get serialized regexp from <pack_file>"},
    {"-K", "Get serialized regexp from <raw_file>"},
    {"-z", "Glue max_size limit [0 is default]"},
    {"-l", "Glue with lazy mode [default is off]"},
    {"-m", "Glue with multi mode, lazy mode is implied [default is off]"},
};

static void usage(const char *program)
{
    fprintf(stderr,
            "Usage:\n\t%s [-hiseIlLmF] [ -b <bunch_size> ] [ -p <pack_file> ] [-P <pack_file>] "
            "[-k <raw_file>] [-K <raw_file>] [ -r <regexp> ] [ -R <regexps_file> ] "
            "[ -f <regexp_file> ] [ -z <max_size> ]\n\n",
            program);
    for (size_t i = 0; i < sizeof kHelp / sizeof kHelp[0]; ++i)
        fprintf(stderr, "\t%s   %s\n", kHelp[i][0], kHelp[i][1]);
}

/* An unsigned decimal number: digits only, no sign, no overflow. */
static bool parse_size(const char *text, size_t *out)
{
    size_t value = 0;
    if (!*text)
        return false;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        size_t digit = (size_t)(*p - '0');
        if (value > (SIZE_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

/* ---- saved scanners in files ---------------------------------------------- */

/* Maps a whole file read-only for sequential reading.  0, or an errno value
 * after a message. */
static int map_file(const char *name, runner_mapping *out)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "Cannot open[%s]: %s\n", name, strerror(err));
        return err;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        fprintf(stderr, "Cannot fstat[%s]: %s\n", name, strerror(err));
        close(fd);
        return err;
    }
    if (st.st_size <= 0) {
        fprintf(stderr, "Empty file[%s]\n", name);
        close(fd);
        return EIO;
    }
    size_t length = (size_t)st.st_size;
    void *address = mmap(NULL, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        int err = errno;
        fprintf(stderr, "Cannot mmap file[%s]: %s\n", name, strerror(err));
        close(fd);
        return err;
    }
    if (madvise(address, length, MADV_SEQUENTIAL) != 0) {
        int err = errno;
        fprintf(stderr, "Cannot madvise on[%s]: %s\n", name, strerror(err));
        munmap(address, length);
        close(fd);
        return err;
    }
    close(fd);
    out->address = address;
    out->length = length;
    return 0;
}

/* -P: the packed scanner is copied out of the mapping, which goes at once. */
static int load_packed(runner *r, const char *name)
{
    runner_mapping m;
    int rc = map_file(name, &m);
    if (rc)
        return rc;
    orvex_scanner *scanner =
        orvex_scanner_unpack2(m.address, m.length, r->opts.relocatable ? ORVEX_SCANNER_RELOCATABLE : 0u);
    int err = errno;
    munmap(m.address, m.length);
    if (!scanner) {
        fprintf(stderr, "Cannot unpack[%s]: %s\n", name, strerror(err));
        return err;
    }
    return runner_add_scanner(&r->accumulated, &r->multi_list, scanner, &r->opts, r->counter++);
}

static int record_mapping(runner *r, runner_mapping m)
{
    void *items = r->mappings;
    int rc = runner_make_room(&items, r->mappings_count, &r->mappings_capacity, sizeof m, 1);
    r->mappings = items;
    if (rc)
        return rc;
    r->mappings[r->mappings_count++] = m;
    return 0;
}

/* -K: the raw image is used in place, so its mapping is kept until exit. */
static int load_raw(runner *r, const char *name)
{
    runner_mapping m;
    int rc = map_file(name, &m);
    if (rc)
        return rc;
    orvex_scanner *scanner = orvex_scanner_mmap(m.address, m.length, 0);
    if (!scanner) {
        int err = errno;
        fprintf(stderr, "Cannot deserialize[%s]: %s\n", name, strerror(err));
        munmap(m.address, m.length);
        return err;
    }
    rc = record_mapping(r, m);
    if (rc) {
        orvex_scanner_destroy(scanner);
        munmap(m.address, m.length);
        return rc;
    }
    return runner_add_scanner(&r->accumulated, &r->multi_list, scanner, &r->opts, r->counter++);
}

/* Writes the final scanner, packed or as a raw image; "-" is standard
 * output.  The file is created (mode 0644) and truncated before the scanner
 * is serialized.  0, or an errno value after a message. */
static int write_scanner(const orvex_scanner *scanner, const char *name, bool packed)
{
    bool to_stdout = strcmp(name, "-") == 0;
    int fd = STDOUT_FILENO;
    if (to_stdout) {
        fflush(stdout);
    } else {
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            fprintf(stderr, "Cannot open[%s]: %s\n", name, strerror(err));
            return err;
        }
    }
    int rc = 0;
    size_t length = 0;
    void *data = packed ? orvex_scanner_pack(scanner, &length) : orvex_scanner_save(scanner, &length);
    if (!data) {
        rc = errno;
        fprintf(stderr, "Cannot serialize: %s\n", strerror(rc));
    } else {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            rc = errno;
            fprintf(stderr, "Cannot write(2) into[%s]: %s\n", name, strerror(rc));
        } else if ((size_t)written != length) {
            fprintf(stderr, "Cannot write(2) %zu bytes, only %zi has been written\n", length, written);
            rc = EIO;
        }
    }
    if (!to_stdout)
        close(fd);
    free(data);
    return rc;
}

/* ---- matching --------------------------------------------------------------- */

static void print_accepted(const orvex_scanner *scanner, const orvex_scanner_state *state)
{
    const size_t *first = NULL;
    size_t count = 0;
    orvex_scanner_accepted_regexps(scanner, state, &first, &count);
    if (count == 0) {
        fputs("FAIL\n", stdout);
        return;
    }
    for (size_t i = 0; i + 1 < count; ++i)
        printf("%zu ", first[i]);
    printf("%zu\n", first[count - 1]);
}

/* One output line per line of standard input; a line longer than 65,535
 * bytes is matched as pieces of that size, each with its own output line. */
static int match_lines(const runner *r, const orvex_scanner *scanner)
{
    static char line[RUNNER_LINE_BUFFER];
    ssize_t n;
    while ((n = runner_getline(line, sizeof line, stdin)) >= 0) {
        size_t length = (size_t)n;
        if (length && line[length - 1] == '\n')
            --length;
        orvex_scanner_state state;
        if (r->bunch_size && length >= r->bunch_size) {
            orvex_scanner_init(scanner, &state);
            orvex_scanner_begin(scanner, &state);
            for (size_t at = 0; at < length; at += r->bunch_size) {
                size_t chunk = length - at < r->bunch_size ? length - at : r->bunch_size;
                orvex_scanner_run(scanner, &state, line + at, chunk);
            }
            orvex_scanner_end(scanner, &state);
        } else {
            orvex_scanner_run_at_once(scanner, &state, line, length);
        }
        print_accepted(scanner, &state);
    }
    /* A read error is not the end of the input: say so rather than exit 0
     * as if every line had been matched. */
    if (ferror(stdin)) {
        fprintf(stderr, "Cannot read stdin: %s\n", strerror(EIO));
        return 1;
    }
    return 0;
}

/* -F: all of standard input is one text, fed in pieces of the bunch size. */
static int match_stream(const runner *r, const orvex_scanner *scanner)
{
    size_t size = r->bunch_size ? r->bunch_size : RUNNER_STREAM_BUFFER;
    char *buffer = malloc(size);
    if (!buffer) {
        fprintf(stderr, "Cannot allocate memory for buffer: %s\n", strerror(ENOMEM));
        return 1;
    }
    orvex_scanner_state state;
    orvex_scanner_init(scanner, &state);
    orvex_scanner_begin(scanner, &state);
    size_t got;
    while ((got = fread(buffer, 1, size, stdin)) > 0)
        orvex_scanner_run(scanner, &state, buffer, got);
    free(buffer);
    if (ferror(stdin)) {
        fprintf(stderr, "Cannot read stdin: %s\n", strerror(EIO));
        return 1;
    }
    orvex_scanner_end(scanner, &state);
    print_accepted(scanner, &state);
    return 0;
}

/* ---- the run ------------------------------------------------------------------ */

static int read_options(runner *r, int argc, char **argv, bool *stop)
{
    /* "+": the first non-option argument ends the options. */
    static const char kOptions[] = "+hb:eiIlLmsFp:r:R:f:P:z:k:K:";
    runner_load_options *o = &r->opts;
    int c;
    *stop = false;
    while ((c = getopt(argc, argv, kOptions)) != -1) {
        int rc = 0;
        switch (c) {
        case 'h':
            usage(r->program);
            *stop = true;
            return 0;
        case 'L': o->relocatable = true; break;
        case 'i': o->case_insensitive = true; break;
        case 's': o->case_insensitive = false; break;
        case 'b':
            if (!parse_size(optarg, &r->bunch_size)) {
                fprintf(stderr, "Invalid syntax for -b [%s]\n", optarg);
                return 1;
            }
            break;
        case 'z':
            if (!parse_size(optarg, &o->max_size)) {
                fprintf(stderr, "Invalid syntax for -z [%s]\n", optarg);
                return 1;
            }
            break;
        case 'e': r->exit_after_load = true; break;
        case 'I': r->show_info = true; break;
        case 'F': r->raw_stdin = true; break;
        case 'p': r->pack_file = optarg; break;
        case 'k': r->raw_file = optarg; break;
        case 'l': o->lazy = true; break;
        case 'm':
            if (r->accumulated) {
                fputs("Multi mode should be specified before the first regexp\n", stderr);
                return 1;
            }
            o->multi = true;
            o->lazy = true;
            break;
        case 'r':
            rc = runner_compile_one(&r->accumulated, &r->multi_list, optarg, strlen(optarg), o,
                                    &r->counter);
            break;
        case 'R':
            rc = runner_load_regexps(&r->accumulated, &r->multi_list, optarg, o->case_insensitive,
                                     o->lazy, o->relocatable, o->multi, o->max_size, &r->counter);
            break;
        case 'f':
            rc = runner_load_regexp_raw(&r->accumulated, &r->multi_list, optarg,
                                        o->case_insensitive, o->lazy, o->relocatable, o->multi,
                                        o->max_size, &r->counter);
            break;
        case 'P': rc = load_packed(r, optarg); break;
        case 'K': rc = load_raw(r, optarg); break;
        default:
            usage(r->program);
            return 1;
        }
        if (rc)
            return 1;
    }
    return 0;
}

static int run(runner *r, int argc, char **argv)
{
    bool stop;
    int status = read_options(r, argc, argv, &stop);
    if (status || stop)
        return status;

    if (!r->accumulated && r->multi_list.count == 0) {
        fputs("Please specify at least one regexp\n", stderr);
        usage(r->program);
        return 0;
    }
    if (r->opts.multi) {
        orvex_scanner *glued =
            orvex_scanner_glue_multi_lazy(r->multi_list.items, r->multi_list.count, r->opts.max_size);
        if (!glued) {
            int err = errno;
            fprintf(stderr, "Cannot glue_multi_lazy for %zu regexps: %s\n", r->multi_list.count,
                    strerror(err));
            return 1;
        }
        runner_list_clear(&r->multi_list);
        r->accumulated = glued;
    }
    const orvex_scanner *scanner = r->accumulated;
    if (r->exit_after_load)
        return 0;
    if (r->show_info) {
        printf("Memory size: %zu\nStates count: %zu\nLetters count: %zu\nRegexps count: %zu\n"
               "Empty: %u\n",
               orvex_scanner_bufsize(scanner), orvex_scanner_states_count(scanner),
               orvex_scanner_letters_count(scanner), orvex_scanner_regexps_count(scanner),
               (unsigned)orvex_scanner_empty(scanner));
        return 0;
    }
    if (!r->pack_file && !r->raw_file)
        return r->raw_stdin ? match_stream(r, scanner) : match_lines(r, scanner);
    if (r->pack_file && write_scanner(scanner, r->pack_file, true) != 0)
        return 1;
    if (r->raw_file && write_scanner(scanner, r->raw_file, false) != 0)
        return 1;
    return 0;
}

static void clean_up(runner *r)
{
    orvex_scanner_destroy(r->accumulated);
    runner_list_clear(&r->multi_list);
    for (size_t i = 0; i < r->mappings_count; ++i)
        munmap(r->mappings[i].address, r->mappings[i].length);
    free(r->mappings);
}

int main(int argc, char **argv)
{
    runner r = {0};
    r.counter = 1;
    const char *name = argc > 0 && argv[0] ? argv[0] : "orvex-runner";
    const char *slash = strrchr(name, '/');
    r.program = slash ? slash + 1 : name;

    int status = run(&r, argc, argv);
    clean_up(&r);
    /* Output that never reached its file is no success either. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Cannot write stdout: %s\n", strerror(errno));
        status = 1;
    }
    return status;
}
