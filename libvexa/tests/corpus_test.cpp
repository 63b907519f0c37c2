/*
 * The detectors' corpus (the .txt files of tests/corpus; the line format is
 * described at the top of sqli.txt): every line names a detector, the kind
 * of value (attack, pass, benign), the context types that must report an
 * attack and the payload.  Each payload is run in one chunk and cut into
 * single bytes; every context type must answer as labelled, both ways.  The
 * summary per detector shows how many attacks it detects and how many
 * benign values it flags.
 */
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexa.h"
#include "vexa_test_util.h"

namespace {

struct Entry {
    std::string where;    /* file:line */
    std::string detector;
    std::string kind;     /* attack, pass, benign */
    std::string types;    /* as written */
    std::string payload;  /* unescaped */
};

/* \\ \t \n \r \xHH; false on a bad escape. */
bool unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (++i == in.size())
            return false;
        switch (in[i]) {
        case '\\': *out += '\\'; break;
        case 't': *out += '\t'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 'x':
            if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                !isxdigit(static_cast<unsigned char>(in[i + 2])))
                return false;
            *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default:
            return false;
        }
    }
    return true;
}

/* Splits off the next field at white space; the rest starts after it. */
bool field(const std::string &line, size_t *pos, std::string *out)
{
    size_t b = line.find_first_not_of(" \t", *pos);
    if (b == std::string::npos)
        return false;
    size_t e = line.find_first_of(" \t", b);
    *out = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    *pos = e == std::string::npos ? line.size() : e;
    return true;
}

std::vector<Entry> read_corpus(const std::string &dir)
{
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
                files.push_back(n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty()) << "no corpus in " << dir;

    std::vector<Entry> out;
    for (const std::string &f : files) {
        std::ifstream in(dir + "/" + f, std::ios::binary);
        std::string line;
        for (int no = 1; std::getline(in, line); no++) {
            if (line.empty() || line[0] == '#')
                continue;
            Entry e;
            e.where = f + ":" + std::to_string(no);
            size_t pos = 0;
            bool ok = field(line, &pos, &e.detector) && field(line, &pos, &e.kind) &&
                      field(line, &pos, &e.types);
            size_t b = ok ? line.find_first_not_of(" \t", pos) : std::string::npos;
            ok = ok && b != std::string::npos && unescape(line.substr(b), &e.payload) &&
                 (e.kind == "attack" || e.kind == "pass" || e.kind == "benign");
            if (!ok) {
                ADD_FAILURE() << e.where << ": malformed line";
                continue;
            }
            out.push_back(e);
        }
    }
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

} // namespace
