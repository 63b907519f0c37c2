/*
 * vexa_corpus.h: the detectors' corpus (the .txt files of tests/corpus; the
 * line format is described at the top of sqli.txt) read into entries, for
 * the corpus test, the detection binding's differential test and the bench.
 */
#ifndef VEXA_CORPUS_H
#define VEXA_CORPUS_H

#include <ctype.h>
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vexa_corpus {

struct Entry {
    std::string where;    /* file:line */
    std::string detector;
    std::string kind;     /* attack, pass, benign */
    std::string types;    /* as written */
    std::string payload;  /* unescaped */
};

/* \\ \t \n \r \xHH; false on a bad escape. */
inline bool unescape(const std::string &in, std::string *out)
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
inline bool field(const std::string &line, size_t *pos, std::string *out)
{
    size_t b = line.find_first_not_of(" \t", *pos);
    if (b == std::string::npos)
        return false;
    size_t e = line.find_first_of(" \t", b);
    *out = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    *pos = e == std::string::npos ? line.size() : e;
    return true;
}

/* The .txt file names of dir, sorted. */
inline std::vector<std::string> files(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
                out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

/* Every entry of the corpus files of dir, in file and line order; the
 * file:line of each malformed line goes to *bad. */
inline std::vector<Entry> read(const std::string &dir, std::vector<std::string> *bad)
{
    std::vector<Entry> out;
    for (const std::string &f : files(dir)) {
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
            if (ok)
                out.push_back(e);
            else if (bad)
                bad->push_back(e.where);
        }
    }
    return out;
}

} // namespace vexa_corpus

#endif /* VEXA_CORPUS_H */
