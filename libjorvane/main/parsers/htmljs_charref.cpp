// Longest-prefix match over the sorted name table.
//
// Invariant of the loop at depth d: [lo, hi) are exactly the rows whose
// names begin with text[0..d).  In byte order a name comes before every
// longer name it is a prefix of, so when a row of length d exists it is
// rows[lo]: it matches, and being the longest match so far, it is kept.
// The rows longer than d are ordered by their byte d, so the rows that go
// on with text[d] are found by two binary searches.  Only text[0..31] is
// read, and only while some name is still possible.

#include "main/parsers/htmljs_charref.h"

#include <algorithm>

const htmljs_charref *htmljs_charref_lookup(const char *text)
{
    const htmljs_charref *lo = htmljs_charrefs;
    const htmljs_charref *hi = htmljs_charrefs + htmljs_charrefs_count;
    const htmljs_charref *best = nullptr;
    for (size_t d = 0; lo < hi; d++) {
        if (lo->len == d) {
            best = lo++;
            if (lo == hi)
                break;
        }
        if (d == HTMLJS_CHARREF_MAX_LEN)
            break;
        const auto c = uint8_t(text[d]);
        lo = std::lower_bound(lo, hi, c, [d](const htmljs_charref &r, uint8_t b) {
            return uint8_t(r.name[d]) < b;
        });
        hi = std::upper_bound(lo, hi, c, [d](uint8_t b, const htmljs_charref &r) {
            return b < uint8_t(r.name[d]);
        });
    }
    return best;
}
