/*
 * The detectors' corpus (the .txt files of tests/corpus; the line format is
 * described at the top of sqli.txt): every line names a detector, the kind
 * of value (attack, pass, benign), the context types that must report an
 * attack and the payload.  Each payload is run in one chunk and cut into
 * single bytes; every context type must answer as labelled, both ways.  The
 * summary per detector shows how many attacks it detects and how many
 * benign values it flags.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexa.h"
#include "vexa_corpus.h"
#include "vexa_test_util.h"

namespace {

using vexa_corpus::Entry;

std::vector<Entry> read_corpus(const std::string &dir)
{
    EXPECT_FALSE(vexa_corpus::files(dir).empty()) << "no corpus in " << dir;
    std::vector<std::string> bad;
    std::vector<Entry> out = vexa_corpus::read(dir, &bad);
    for (const std::string &where : bad)
        ADD_FAILURE() << where << ": malformed line";
    return out;
}

/* The answer of every context type for one chunking. */
std::vector<int> answers(const std::string &detector, const std::vector<vexa_test::Chunk> &chunks)
{
    return vexa_test::run_detector(detector.c_str(), chunks).attack;
}

/* The labelled answers: 1 for each type named (all for *, none for -). */
bool expected(const Entry &e, std::vector<int> *want)
{
    detect_ctx *ctx = detect_create(e.detector.c_str());
    if (!ctx)
        return false;
    uint32_t n = detect_ctx_count(ctx);
    want->assign(n, e.types == "*" ? 1 : 0);
    bool ok = true;
    if (e.types != "*" && e.types != "-") {
        size_t from = 0;
        while (from <= e.types.size()) {
            size_t comma = e.types.find(',', from);
            std::string name = e.types.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            uint32_t i = 0;
            for (; i < n; i++) {
                const detect_ctx_type *t = detect_ctx_get(ctx, i);
                if (name == std::string(t->name, t->name_len))
                    break;
            }
            if (i == n)
                ok = false;
            else
                (*want)[i] = 1;
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    detect_destroy(ctx);
    return ok;
}

std::string shown(const std::vector<int> &v)
{
    std::string s;
    for (int a : v)
        s += a ? '1' : '0';
    return s;
}

/* Every type's answer and results for the chunks: through the shortcuts,
 * or (full) with a finish callback, which makes every type lex and parse
 * every input. */
vexa_test::Outcome sqli_outcome(const std::vector<vexa_test::Chunk> &chunks, bool full)
{
    vexa_test::Outcome r;
    detect_ctx *ctx = detect_create("sqli");
    vexa_test::Finishes seen;
    if (full)
        seen.attach(ctx);
    EXPECT_EQ(0, detect_start(ctx));
    EXPECT_EQ(0, vexa_test::feed(ctx, chunks));
    for (uint32_t i = 0; i < detect_ctx_count(ctx); i++) {
        r.attack.push_back(detect_has_attack(ctx, i));
        r.results.push_back(vexa_test::dump_results(vexa_test::results_of(ctx, i)));
    }
    detect_destroy(ctx);
    return r;
}

bool sqli_quiet(const std::string &in)
{
    detect_ctx *probe = detect_create("sqli");
    const bool quiet = detect_input_is_quiet(probe, in.data(), in.size()) == 1;
    detect_destroy(probe);
    return quiet;
}

struct Tally {
    int attacks = 0, detected = 0, passes = 0, benign = 0, flagged = 0;
};

TEST(Corpus, EveryLabelHolds)
{
    ASSERT_EQ(0, detect_init());
    const std::vector<Entry> corpus = read_corpus(VEXA_CORPUS_DIR);
    std::map<std::string, Tally> tally;
    for (const Entry &e : corpus) {
        std::vector<int> want;
        if (!expected(e, &want)) {
            ADD_FAILURE() << e.where << ": unknown detector or context type";
            continue;
        }
        std::vector<int> got = answers(e.detector, vexa_test::cut(e.payload, {}));
        EXPECT_EQ(shown(want), shown(got)) << e.where << ": " << e.payload;
        std::vector<size_t> bytes;
        for (size_t c = 1; c < e.payload.size(); c++)
            bytes.push_back(c);
        EXPECT_EQ(shown(got), shown(answers(e.detector, vexa_test::cut(e.payload, bytes))))
            << e.where << ": cut into bytes";

        bool any = std::find(got.begin(), got.end(), 1) != got.end();
        Tally &t = tally[e.detector];
        if (e.kind == "attack") {
            t.attacks++;
            t.detected += any;
        } else if (e.kind == "pass") {
            t.passes++;
        } else {
            t.benign++;
            t.flagged += any;
        }
    }
    for (const auto &[name, t] : tally)
        printf("corpus %s: %d of %d attacks detected, %d passes on purpose, "
               "%d of %d benign values flagged\n",
               name.c_str(), t.detected, t.attacks, t.passes, t.flagged, t.benign);
    detect_deinit();
}

/* The shortcuts a context takes when no finish callback is set (a numeric
 * type answered by its twin, a type whose input is plain tokens answered
 * without its parser) against the full road, which a finish callback
 * forces: every type lexes and parses every input.  On every corpus payload
 * and on random values around the shortcuts' edges (plain tokens only,
 * plain tokens then a keyword or other punctuation, more plain tokens than
 * are held, a str context's first string, rejected bytes), whole and cut
 * at random, both give the same answers and results for every type. */
TEST(Corpus, ShortcutsAnswerAsTheFullParse)
{
    ASSERT_EQ(0, detect_init());
    std::vector<std::string> inputs;
    for (const Entry &e : read_corpus(VEXA_CORPUS_DIR))
        inputs.push_back(e.payload);
    static const char *const pieces[] = {
        "a ", "b1 ", "42 ", "1.5 ", "'s' ", "\"q\" ", "`b` ", "[n] ", "x'", "'", "0x1f ", "1e5 ",
        "\\N ", "1abc ", "t.c ", "or ", "select ", "union ", "(", ")", ",", ";", "=", "-", "*",
        ".", ":", "{", "}", "~", "+", "<=", "||", "&&", "--", "/*", "*/", "#", "\xe2", " ", "",
        "@v ", "$p ", "_x ", "\xc3\xa9 ", "waitfor delay ", "top ", "declare ", "exec ",
    };
    /* Records of a few tokens, next to plain ones (a name list, an
     * operator after a closer, a star after a dot). */
    for (const char *in : {"t.*", "a . b . *", "x.* ", "'s'.*", "1 top 5", "a) ) ,b", "(a", "x, *", "1) - 1",
                           "x) <= y", "declare @a, @b int", "exec p a, b=c", "a-b, c; d: e = f.g ~h +1"})
        inputs.push_back(in);
    std::mt19937 rng(3);
    for (int k = 0; k < 4000; k++)
        inputs.push_back(vexa_test::random_value(rng, pieces, 1 + k % 30));
    for (const std::string &in : inputs) {
        for (const auto &chunks : {vexa_test::cut(in, {}), vexa_test::random_cut(rng, in, rng() % 2 == 0)})
            ASSERT_EQ(sqli_outcome(chunks, true), sqli_outcome(chunks, false)) << vexa_test::show(chunks);
    }
    detect_deinit();
}

/* The SQL detector's quiet scan: every type reads an input it calls quiet
 * as plain tokens, so the full parse records nothing in any type, whole
 * and cut.  The inputs: the corpus, values at the scan's edges (keywords
 * behind numbers of every form, where a data type and its numeric twin
 * split a run differently; && and || among single & and |; a second
 * spelling; keywords in strings and after them, in comments, in
 * brackets, next to UTF-8) and random values over such pieces.  Most
 * benign corpus values must be quiet, or the scan saves nothing. */
TEST(Corpus, SqlQuietInputsRecordNothing)
{
    ASSERT_EQ(0, detect_init());
    std::vector<std::string> inputs;
    size_t benign = 0, benign_quiet = 0;
    for (const Entry &e : read_corpus(VEXA_CORPUS_DIR)) {
        inputs.push_back(e.payload);
        if (e.detector == "sqli" && e.kind == "benign") {
            benign++;
            benign_quiet += sqli_quiet(e.payload) ? 1 : 0;
        }
    }
    for (const char *in : {"1or 1=1", "0xaor 1=1", "0b1or 1=1", "1.eor 1=1", "1e5or 1=1", ".5or 1=1", "\\or 1=1",
                           "\\eor 1=1", "\\Nor 1=1", "x.or 1=1", "a&&b=1", "a||b=1", "a&b|c=1", "exec xp_cmdshell",
                           "data", "low_priority", "_utf8 x", "John-Smith 42", "\xc3\xa9 or 1=1", "or\xc3\xa9 1",
                           "k123", "1;drop", "#or\n1=1", "[or] 1", "1 -- or 1=1", "O'Brien", "x'1or 1=1", "x'-'1or'",
                           "a]1or 1=1", "\"x\"\"or 1=1", "`a`or`b`=1", "x'||'y"})
        inputs.push_back(in);
    static const char *const pieces[] = {
        "or", "and", "1", "0x", "0b", "a", "e", ".", "\\", "N", "_", "$", "@", "#", "\n", "-", "--", "&", "|",
        "=", ";", ",", ":", "~", "+", "<", " ", "\xc3\xa9", "\xc3", "[", "exec", "data", "select", "1e", "(",
        "'", "\"", "`", "]", "*", "/", "",
    };
    std::mt19937 rng(29);
    for (int k = 0; k < 6000; k++)
        inputs.push_back(vexa_test::random_value(rng, pieces, 1 + k % 12));
    size_t quiet = 0;
    for (const std::string &in : inputs) {
        if (!sqli_quiet(in))
            continue;
        quiet++;
        for (const auto &chunks : {vexa_test::cut(in, {}), vexa_test::random_cut(rng, in, rng() % 2 == 0)}) {
            const vexa_test::Outcome full = sqli_outcome(chunks, true);
            ASSERT_EQ(std::vector<int>(full.attack.size(), 0), full.attack) << vexa_test::show(chunks);
            ASSERT_EQ(std::vector<std::string>(full.results.size(), ""), full.results) << vexa_test::show(chunks);
        }
    }
    EXPECT_GT(quiet, 1000u);
    EXPECT_GT(2 * benign_quiet, benign) << benign_quiet << " of " << benign << " benign values are quiet";
    detect_deinit();
}

/* The quiet scans: every input a scan calls quiet is answered without an
 * attack by every context type of its detector (by the shell types also
 * without a record), whole and cut.  The
 * inputs: every corpus payload, values at the scans' edges (command names alone,
 * behind a path, as a glob or an expansion, first or after other words;
 * reserved words alone, inside others and among words; dots in every spelling, in a row and apart) and random
 * values over those pieces.  The scans must also call most plain words
 * quiet, or they would save nothing. */
TEST(Corpus, QuietInputsReportNothing)
{
    ASSERT_EQ(0, detect_init());
    std::vector<std::string> inputs;
    for (const Entry &e : read_corpus(VEXA_CORPUS_DIR))
        inputs.push_back(e.payload);
    for (const char *in : {"", "ls", "id", "cat", "wget", "sh", "/bin/ls", "/usr/bin/id", "x/bin/id", "bin/id",
                           "/usr/b?n/wget", "$ls", "l", "if", "ifx", "time", "-p", "--", "do", "in", "done",
                           "..", "...", "a..b", "../etc", ".\xC0\xAE/etc", "\xC0\xAE./etc", "\xC0\xAE\xC0\xAE/boot.ini",
                           "a.b.c", ". ./etc", "x/./etc", "k123", "name", "John", "2024-01-02", "a@b.c",
                           "50%", "a+b", "x,y:z", "a_b-c",
                           /* words and blanks: reserved words and commands first, after
                            * blanks, after another word (`in` and `do` look back a token) */
                           "value 71271", "John Smith", " ", "\t", "x ", "  ls", "\tls -l", "ls -l", "x ls",
                           "x  /bin/id", "a in b", "x in", "in x", "a do b", "for x in y", "select x in y",
                           "case x in", "time ls", "time -p x", "x -p -- y", "-p x", "function ls", "coproc ls",
                           "coproc x ls", "function x", "if x then y", "x if then fi", "x\tdone", "do x",
                           "while x do y done", "k1 k2 k3", "a\nls", "a\rls", "a\vls"})
        inputs.push_back(in);
    static const char *const pieces[] = {
        "a", "k1", "ls", "id", "cat", "/", "bin/", "/usr/", ".", "..", "\xC0", "\xAE", "\xC0\xAE", "etc",
        "-", "--", "p", "_", ",", ":", "%", "+", "@", "if", "time", "in", "do", " ", "'", "$", "=", "*",
        "\t", "  ", "for", "case", "function", "coproc", "select", "x in", "\n",
    };
    std::mt19937 rng(11);
    for (int k = 0; k < 4000; k++)
        inputs.push_back(vexa_test::random_value(rng, pieces, 1 + k % 8));
    size_t quiet_words = 0;
    for (const char *w : {"k123", "name", "John", "2024-01-02", "a@b.c", "50%", "a+b", "x,y:z", "a_b-c"}) {
        for (const char *detector : {"sqli", "bash", "pt"}) {
            detect_ctx *ctx = detect_create(detector);
            quiet_words += detect_input_is_quiet(ctx, w, strlen(w)) == 1 ? 1 : 0;
            detect_destroy(ctx);
        }
    }
    EXPECT_EQ(27u, quiet_words) << "plain words are quiet to every scan";
    {
        detect_ctx *bash = detect_create("bash");
        for (const char *w : {"value 71271", "John Smith", " leave it\tat the door 12 "})
            EXPECT_EQ(1, detect_input_is_quiet(bash, w, strlen(w))) << "words to the shell scan: " << w;
        detect_destroy(bash);
    }
    size_t quiet = 0;
    for (const char *detector : {"sqli", "bash", "pt"}) {
        detect_ctx *probe = detect_create(detector);
        ASSERT_NE(nullptr, probe);
        for (const std::string &in : inputs) {
            if (detect_input_is_quiet(probe, in.data(), in.size()) != 1)
                continue;
            quiet++;
            for (const auto &chunks : {vexa_test::cut(in, {}), vexa_test::random_cut(rng, in, rng() % 2 == 0)}) {
                const vexa_test::Outcome got = vexa_test::run_detector(detector, chunks);
                ASSERT_EQ(std::vector<int>(got.attack.size(), 0), got.attack)
                    << detector << " " << vexa_test::show(chunks);
                /* The path types record names on the way to no verdict;
                 * the shell types record only what could report. */
                if (strcmp(detector, "bash") == 0)
                    ASSERT_EQ(std::vector<std::string>(got.results.size(), ""), got.results)
                        << detector << " " << vexa_test::show(chunks);
            }
        }
        detect_destroy(probe);
    }
    EXPECT_GT(quiet, 1000u);
    EXPECT_EQ(0, detect_input_is_quiet(nullptr, "x", 1));
    detect_deinit();
}

} // namespace
