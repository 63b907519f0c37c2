// rulepack: writes the sample rule files of examples/rules/ from their
// readable descriptions, at build time.
//
//   rulepack db <records.txt> <quiven.db>       general rule database
//   rulepack ruleset <ruleset.txt> <rules.lom>  custom ruleset
//
// A records file holds one record per line, "<NAME> <value...>"; empty
// lines and lines starting with "#" are left out.  It is written after the
// database's 16-byte header (type 1, format 2, the version of its
// "version" line).
//
// A ruleset description is "format <n>", optionally "version <n>" (the
// file header's version, which nginx's status page shows as the ruleset's
// id; 7 when not given), followed by the root object's members.  Values:
//
//   123, -5        integers
//   "text"         a string (\" and \\ escaped)
//   true, false    booleans
//   NAME           a legend key used as a value (a context name, ...)
//   { KEY value }  an object keyed by legend names
//   { "k" value }  a map keyed by strings (the members of a hash point)
//   [ value... ]   an array
//   { 1 value... } a map keyed by numbers (the expression catalogue)
//   scanner [ "expression"... ]
//                  the expressions compiled (case ignored, found anywhere
//                  in a value) into one packed scanner
//
// "#" starts a comment up to the end of the line.  Every key and NAME gets
// its legend code from the ruleset writer of the library's tests.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orvex.h"
#include "ts_writer.h"

namespace {

struct Reader {
    std::string text;
    size_t at = 0;
    int line = 1;

    [[noreturn]] void fail(const std::string &why) const
    {
        throw std::runtime_error("line " + std::to_string(line) + ": " + why);
    }
    void skip()
    {
        while (at < text.size()) {
            const char c = text[at];
            if (c == '#') {
                while (at < text.size() && text[at] != '\n')
                    at++;
            } else if (c == '\n') {
                line++;
                at++;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
                at++;
            } else {
                return;
            }
        }
    }
    bool at_end()
    {
        skip();
        return at >= text.size();
    }
    char peek()
    {
        skip();
        return at < text.size() ? text[at] : '\0';
    }
    std::string word()
    {
        skip();
        const size_t b = at;
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_'))
            at++;
        if (b == at)
            fail("a name is expected");
        return text.substr(b, at - b);
    }
    std::string quoted()
    {
        std::string s;
        at++;  // the opening quote
        while (at < text.size() && text[at] != '"') {
            if (text[at] == '\n')
                fail("unterminated string");
            if (text[at] == '\\' && at + 1 < text.size())
                at++;
            s += text[at++];
        }
        if (at >= text.size())
            fail("unterminated string");
        at++;
        return s;
    }
    // { 1 value 2 value } after its brace: a map keyed by numbers.
    tsw::Val numbered()
    {
        std::vector<tsw::NumMember> members;
        while (peek() != '}') {
            if (at_end())
                fail("'}' is missing");
            const tsw::Val k = value();
            if (k.kind != tsw::Val::Uint)
                fail("a numbered map's keys are numbers");
            members.push_back({k.u, value()});
        }
        at++;
        return tsw::num_map(std::move(members));
    }
    // scanner [ "expression"... ]: the expressions compiled (case ignored,
    // matching anywhere in a value) and glued into one packed scanner.
    tsw::Val scanner()
    {
        const tsw::Val list = value();
        if (list.kind != tsw::Val::Arr || list.arr.empty())
            fail("a scanner is a list of expressions");
        std::vector<orvex_scanner *> parts;
        auto release = [&parts] {
            for (orvex_scanner *p : parts)
                orvex_scanner_destroy(p);
        };
        for (const tsw::Val &e : list.arr) {
            if (e.kind != tsw::Val::Str) {
                release();
                fail("a scanner's expressions are strings");
            }
            orvex_lexer *lx = orvex_lexer_create();
            orvex_fsm *fsm = nullptr;
            if (lx != nullptr && orvex_lexer_set_ci(lx) == 0 && orvex_lexer_assign(lx, e.s.c_str(), -1) == 0)
                fsm = orvex_lexer_parse(lx);
            if (lx != nullptr)
                orvex_lexer_destroy(lx);
            orvex_scanner *sc = fsm != nullptr && orvex_fsm_surround(fsm) == 0 ? orvex_fsm_compile(fsm) : nullptr;
            if (fsm != nullptr)
                orvex_fsm_destroy(fsm);
            if (sc == nullptr) {
                release();
                fail("expression " + e.s + " does not compile");
            }
            parts.push_back(sc);
        }
        orvex_scanner *glued = parts.size() == 1 ? parts[0] : orvex_scanner_glue_multi_lazy(parts.data(), parts.size(), 0);
        size_t n = 0;
        void *img = glued != nullptr ? orvex_scanner_pack(glued, &n) : nullptr;
        if (glued != nullptr && parts.size() > 1)
            orvex_scanner_destroy(glued);
        release();
        if (img == nullptr)
            fail("the expressions do not glue into one scanner");
        std::string bytes(static_cast<char *>(img), n);
        std::free(img);
        return tsw::bin(std::move(bytes));
    }
    tsw::Val value()
    {
        const char c = peek();
        if (c == '{') {
            at++;
            if (std::isdigit(static_cast<unsigned char>(peek())))
                return numbered();
            tsw::Pairs members;
            int quoted_keys = 0;
            while (peek() != '}') {
                if (at_end())
                    fail("'}' is missing");
                const bool q = peek() == '"';
                quoted_keys += q ? 1 : 0;
                std::string k = q ? quoted() : word();
                members.push_back({k, value()});
            }
            at++;
            if (quoted_keys != 0 && quoted_keys != static_cast<int>(members.size()))
                fail("an object's keys are either all names or all quoted strings");
            return quoted_keys != 0 ? tsw::str_map(std::move(members)) : tsw::obj(std::move(members));
        }
        if (c == '[') {
            at++;
            std::vector<tsw::Val> items;
            while (peek() != ']') {
                if (at_end())
                    fail("']' is missing");
                items.push_back(value());
            }
            at++;
            return tsw::arr(std::move(items));
        }
        if (c == '"')
            return tsw::str(quoted());
        if (text.compare(at, 8, "scanner ") == 0) {
            at += 8;
            return scanner();
        }
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            const bool neg = c == '-';
            if (neg)
                at++;
            const std::string digits = word();
            char *end = nullptr;
            const unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
            if (*end != '\0')
                fail("bad number " + digits);
            return neg ? tsw::i(-static_cast<long long>(v)) : tsw::u(v);
        }
        const std::string w = word();
        if (w == "true" || w == "false")
            return tsw::raw(w == "true" ? "\xc3" : "\xc2");
        return tsw::key(w);
    }
};

std::string slurp(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const char *path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error(std::string("cannot write ") + path);
}

std::string db_file(const std::string &text)
{
    std::istringstream in(text);
    std::string line, body;
    uint32_t version = 1;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("version ", 0) == 0) {
            version = static_cast<uint32_t>(std::stoul(line.substr(8)));
            continue;
        }
        body += line + "\n";
    }
    return tsw::with_header(1, 2, version, body);
}

std::string ruleset_file(const std::string &text)
{
    Reader r{text};
    if (r.word() != "format")
        r.fail("the description starts with \"format <n>\"");
    tsw::Val f = r.value();
    if (f.kind != tsw::Val::Uint)
        r.fail("the format is a number");
    tsw::Ruleset rs;
    tsw::Pairs root;
    while (!r.at_end()) {
        std::string k = r.word();
        tsw::Val v = r.value();
        if (k == "version" && root.empty()) {
            if (v.kind != tsw::Val::Uint || v.u > UINT32_MAX)
                r.fail("the version is a 32-bit number");
            rs.header_version = static_cast<uint32_t>(v.u);
            continue;
        }
        root.push_back({k, std::move(v)});
    }
    rs.format = f.u;
    rs.root = tsw::obj(std::move(root));
    return rs.file();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: rulepack db|ruleset <description> <output>\n";
        return 2;
    }
    try {
        const std::string what = argv[1], text = slurp(argv[2]);
        if (what == "db")
            spill(argv[3], db_file(text));
        else if (what == "ruleset")
            spill(argv[3], ruleset_file(text));
        else
            throw std::runtime_error("unknown kind " + what);
    } catch (const std::exception &e) {
        std::cerr << "rulepack: " << argv[2] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
