// Facility matcher for log masks: a glued scanner of the orvex binding.
//
// A jlog_matcher pointer is the scanner handle itself (orvex_scanner *):
// the type only keeps the logger's header free of the binding.  Pattern i
// is the scanner's expression number i, because every new pattern is glued
// after the ones already there.

#include "jlog/jlog_matcher.h"

#include <cerrno>
#include <cstddef>

#include "orvex.h"

namespace {

orvex_scanner *scanner_of(jlog_matcher *m)
{
    return reinterpret_cast<orvex_scanner *>(m);
}

// The scanner of one surrounded pattern, or NULL with *rc set.
orvex_scanner *compile_pattern(const char *pattern, uint32_t len, int *rc)
{
    orvex_lexer *lexer = orvex_lexer_create();
    if (lexer == nullptr) {
        *rc = errno;
        return nullptr;
    }
    *rc = orvex_lexer_assign(lexer, pattern, static_cast<ptrdiff_t>(len));
    orvex_fsm *fsm = nullptr;
    if (*rc == 0) {
        fsm = orvex_lexer_parse(lexer);
        if (fsm == nullptr)
            *rc = errno;  // 22 when it does not parse, 12 for memory
    }
    orvex_lexer_destroy(lexer);
    if (fsm == nullptr)
        return nullptr;
    orvex_scanner *scanner = nullptr;
    if (orvex_fsm_surround(fsm) != 0) {
        *rc = ENOMEM;
    } else {
        scanner = orvex_fsm_compile(fsm);
        if (scanner == nullptr)
            *rc = errno;
    }
    orvex_fsm_destroy(fsm);
    return scanner;
}

}  // namespace

int jlog_add_facility_pattern(jlog_matcher **m, const char *pattern, uint32_t len)
{
    int rc = 0;
    orvex_scanner *added = compile_pattern(pattern, len, &rc);
    if (added == nullptr)
        return rc != 0 ? rc : ENOMEM;
    if (*m == nullptr) {
        *m = reinterpret_cast<jlog_matcher *>(added);
        return 0;
    }
    orvex_scanner *glued = orvex_scanner_glue(scanner_of(*m), added, 0);
    if (glued == nullptr) {
        rc = errno;  // 75 past the size limit, 12 for memory
        orvex_scanner_destroy(added);
        return rc != 0 ? rc : ENOMEM;
    }
    orvex_scanner_destroy(added);
    orvex_scanner_destroy(scanner_of(*m));
    *m = reinterpret_cast<jlog_matcher *>(glued);
    return 0;
}

int jlog_matcher_run(jlog_matcher *m, const char *facility, uint32_t len,
                     const size_t **accepted, size_t *count)
{
    orvex_scanner *scanner = scanner_of(m);
    orvex_scanner_state state;
    int rc = orvex_scanner_run_at_once(scanner, &state, facility, len);
    if (rc != 0)
        return rc;
    return orvex_scanner_accepted_regexps(scanner, &state, accepted, count);
}

void jlog_matcher_destroy(jlog_matcher *m)
{
    orvex_scanner_destroy(scanner_of(m));
}
