// Scanners for ruleset tests: packed scanners as the cloud ships them, and
// a run of a scanner image kept in a heap string.
#ifndef JV_TESTS_TS_SCANNERS_H
#define JV_TESTS_TS_SCANNERS_H

#include <gtest/gtest.h>
#include <orvex.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/quiven_heap.h"

namespace tsw {

// A packed scanner of the given patterns, expression i being pattern i;
// surrounded patterns match anywhere in the text (as entry expressions
// come), the others the whole text.
inline std::string packed(const std::vector<std::string> &patterns, bool surround = false)
{
    std::vector<orvex_scanner *> parts;
    for (const std::string &p : patterns) {
        orvex_lexer *lx = orvex_lexer_create();
        EXPECT_EQ(orvex_lexer_assign(lx, p.c_str(), -1), 0);
        orvex_fsm *fsm = orvex_lexer_parse(lx);
        EXPECT_NE(fsm, nullptr);
        if (surround) {
            EXPECT_EQ(orvex_fsm_surround(fsm), 0);
        }
        parts.push_back(orvex_fsm_compile(fsm));
        EXPECT_NE(parts.back(), nullptr);
        orvex_fsm_destroy(fsm);
        orvex_lexer_destroy(lx);
    }
    orvex_scanner *sc = parts.size() == 1 ? parts[0]
                                          : orvex_scanner_glue_multi_lazy(parts.data(), parts.size(), 0);
    EXPECT_NE(sc, nullptr);
    size_t n = 0;
    void *p = orvex_scanner_pack(sc, &n);
    std::string out(static_cast<char *>(p), n);
    free(p);
    if (parts.size() > 1)
        orvex_scanner_destroy(sc);
    for (orvex_scanner *s : parts)
        orvex_scanner_destroy(s);
    return out;
}

// The expression numbers that the scanner image in the heap string at off
// accepts on text; {-1} when the image does not map.
inline std::vector<int> scanner_accepts(const quiven_heap *heap, int64_t off, const std::string &text)
{
    uint64_t len = 0;
    const char *img = quiven_heap_str_at(heap, off, &len);
    orvex_scanner *sc = img != nullptr ? orvex_scanner_mmap(img, len, 0) : nullptr;
    if (sc == nullptr)
        return {-1};
    orvex_scanner_state st;
    orvex_scanner_run_at_once(sc, &st, text.data(), text.size());
    const size_t *first = nullptr;
    size_t n = 0;
    std::vector<int> out;
    if (orvex_scanner_accepted_regexps(sc, &st, &first, &n) == 0)
        for (size_t i = 0; i < n; i++)
            out.push_back(static_cast<int>(first[i]));
    orvex_scanner_destroy(sc);
    return out;
}

}  // namespace tsw

#endif  // JV_TESTS_TS_SCANNERS_H
