// The facility matcher of a log mask: a set of numbered patterns, each
// matching a facility when it matches anywhere inside the facility text
// (the pattern is "surrounded"), decided for all patterns in one run.
//
// Patterns are texts of the scanner binding's regular-expression language
// (explicit length, no terminator).  Pattern numbers follow the order of
// jlog_add_facility_pattern calls, starting at 0: the mask code relies on
// number i being the pattern of mask entry i.
//
// jlog_matcher is the glued scanner of the orvex binding: adding a pattern
// is lexer (default features, '&' and '~', full Latin-1, case-sensitive),
// parse, surround, compile (non-relocatable), then glue after the current
// scanner (size limit 0: 80000 states); a run is one pass with begin and
// end marks followed by the list of accepted numbers.
#ifndef JLOG_MATCHER_H
#define JLOG_MATCHER_H

#include <cstddef>
#include <cstdint>

struct jlog_matcher;

// Compiles pattern (len bytes) and appends it to *m as the next number;
// with *m NULL a new matcher holding only this pattern is made.  0 on
// success; on failure *m is left as it was and stays the caller's:
//   22 the pattern does not parse or is too complicated, 12 memory, 75 the
//   matcher grew too large.
int jlog_add_facility_pattern(jlog_matcher **m, const char *pattern, uint32_t len);

// Runs the facility text through m and gives the numbers of the accepting
// patterns in *accepted (count in *count; the array lies in m's tables and
// is valid until m is destroyed).  Does not allocate.  0, or the error of
// the match step.
int jlog_matcher_run(jlog_matcher *m, const char *facility, uint32_t len,
                     const size_t **accepted, size_t *count);

// Releases m; NULL is accepted.
void jlog_matcher_destroy(jlog_matcher *m);

#endif  // JLOG_MATCHER_H
