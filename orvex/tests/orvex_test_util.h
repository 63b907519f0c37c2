// Helpers shared by the engine's tests: compiling a pattern through the C
// interface and matching a text in the two usual ways.
#ifndef ORVEX_TEST_UTIL_H
#define ORVEX_TEST_UTIL_H

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvex.h"

namespace orvex_test {

struct ScannerDeleter {
    void operator()(orvex_scanner *s) const { orvex_scanner_destroy(s); }
};
struct FsmDeleter {
    void operator()(orvex_fsm *f) const { orvex_fsm_destroy(f); }
};
struct LexerDeleter {
    void operator()(orvex_lexer *l) const { orvex_lexer_destroy(l); }
};
using ScannerPtr = std::unique_ptr<orvex_scanner, ScannerDeleter>;
using FsmPtr = std::unique_ptr<orvex_fsm, FsmDeleter>;
using LexerPtr = std::unique_ptr<orvex_lexer, LexerDeleter>;

struct Options {
    bool surround = false;
    bool ci = false;
    int encoding = ORVEX_ENCODING_LATIN1_FULL;
    uint32_t flags = 0;
};

inline FsmPtr parse(std::string_view pattern, const Options &o = {})
{
    LexerPtr lx(orvex_lexer_create());
    if (!lx)
        return nullptr;
    if (o.ci)
        orvex_lexer_set_ci(lx.get());
    orvex_lexer_set_input_encoding(lx.get(), o.encoding);
    orvex_lexer_assign(lx.get(), pattern.data(), static_cast<ptrdiff_t>(pattern.size()));
    FsmPtr fsm(orvex_lexer_parse(lx.get()));
    if (fsm && o.surround && orvex_fsm_surround(fsm.get()) != 0)
        return nullptr;
    return fsm;
}

// The scanner of a pattern, or null with errno set.
inline ScannerPtr compile(std::string_view pattern, const Options &o = {})
{
    FsmPtr fsm = parse(pattern, o);
    if (!fsm)
        return nullptr;
    return ScannerPtr(orvex_fsm_compile2(fsm.get(), o.flags));
}

// 0 when the pattern parses, else the errno value of the failure.
inline int parse_error(std::string_view pattern, const Options &o = {})
{
    errno = 0;
    return parse(pattern, o) ? 0 : errno;
}

// A pass with begin and end marks.
inline bool accepts_marked(const orvex_scanner *s, std::string_view text)
{
    orvex_scanner_state st;
    orvex_scanner_run_at_once(s, &st, text.data(), text.size());
    return orvex_scanner_final(s, &st) != 0;
}

// A pass over the bytes alone, without marks: for whole-text matching with
// an automaton that is not surrounded.
inline bool accepts_plain(const orvex_scanner *s, std::string_view text)
{
    orvex_scanner_state st;
    orvex_scanner_init(s, &st);
    orvex_scanner_run(s, &st, text.data(), text.size());
    return orvex_scanner_final(s, &st) != 0;
}

inline std::vector<size_t> accepted(const orvex_scanner *s, const orvex_scanner_state &st)
{
    const size_t *first = nullptr;
    size_t count = 0;
    orvex_scanner_accepted_regexps(s, &st, &first, &count);
    return std::vector<size_t>(first, first + count);
}

}  // namespace orvex_test

#endif  // ORVEX_TEST_UTIL_H
