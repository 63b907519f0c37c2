// Named character references of HTML: the constant table of the HTML
// standard (2231 names, 106 of them legacy forms without the semicolon) and
// the longest-prefix matcher that the HTML/JavaScript unescaper asks after
// an ampersand.  The table is generated at build time by
// htmljs_charref_gen.py, sorted by the names' bytes.
#ifndef HTMLJS_CHARREF_H
#define HTMLJS_CHARREF_H

#include <cstddef>
#include <cstdint>

// The longest name, "CounterClockwiseContourIntegral;", has 32 bytes.
constexpr size_t HTMLJS_CHARREF_MAX_LEN = 32;

struct htmljs_charref {
    const char *name;         // NUL-terminated, with its ';' when it has one
    uint32_t len;             // bytes of name
    uint32_t count;           // code points: 1 or 2
    uint32_t codepoints[2];   // the second is 0 when count is 1
};

extern const htmljs_charref htmljs_charrefs[];
extern const size_t htmljs_charrefs_count;

// text: the bytes after an ampersand, at least 32 of them readable (pad the
// end of the data with zero bytes: no name holds one).  Returns the row of
// the longest name that text begins with, or null.  Reads at most the first
// 32 bytes; no allocation, no state.
const htmljs_charref *htmljs_charref_lookup(const char *text);

#endif  // HTMLJS_CHARREF_H
