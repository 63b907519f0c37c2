// Log masks: the parser of mask texts and the test of one (facility,
// severity) pair against a logger's installed mask.  The grammar is the
// one documented in jlog.h.
#ifndef JLOG_MASK_H
#define JLOG_MASK_H

#include <cstdint>

#include "jlog.h"
#include "jlog/jlog_matcher.h"

// flags of jlog_mask_test: neither consult nor refresh the caches.
constexpr uint32_t JLOG_TEST_NOCACHE = 0x1;

// A parsed and compiled mask, not yet installed.
struct jlog_mask {
    uint32_t *entries;      // severity set per entry (malloc'ed)
    uint32_t count;
    uint32_t capacity;      // starts at 1, doubles
    jlog_matcher *matcher;  // pattern i belongs to entries[i]; NULL if count 0
};

// The pattern text of one entry's facility part.  text points either into
// the mask text (empty and "re:" forms) or at owned, which then holds the
// built name-list pattern in a buffer of size bytes (248, doubled as
// needed; the text is also terminated there).
struct jlog_pattern {
    const char *text;
    uint32_t len;
    char *owned;
    uint32_t size;
};

// Severity bits of one entry's severity part (len bytes); 0 or 22.
int jlog_mask_severities(const char *part, uint32_t len, uint32_t *bits);

// Pattern of one entry's facility part (len bytes, the text after '@');
// 0, 22 for a name that is only '!', 12 for memory.  Release with
// jlog_pattern_release.
int jlog_facility_pattern(const char *part, uint32_t len, jlog_pattern *out);
void jlog_pattern_release(jlog_pattern *p);

// Parses and compiles a whole mask text into out (zeroed first).  On error
// nothing is kept: out is empty again.
int jlog_mask_compile(const char *text, uint32_t len, jlog_mask *out);
void jlog_mask_release(jlog_mask *mask);

// The test used by jlog_test and jlog_log: 0 enabled, 13 denied, or an
// error of the matcher.  Caches are refreshed unless JLOG_TEST_NOCACHE.
int jlog_mask_test(jlog *log, const char *facility, uint32_t facility_len,
                   uint32_t severity, uint32_t flags);

#endif  // JLOG_MASK_H
