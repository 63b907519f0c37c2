/* Compiled as C: the public header must stay C.  One whole use of the
 * interface, called from scanner_test.cpp. */
#include <string.h>

#include "orvex.h"

int orvex_c_api_check(const char *pattern, const char *text)
{
    orvex_lexer *lx = orvex_lexer_create();
    if (!lx)
        return -1;
    orvex_lexer_assign(lx, pattern, -1);
    orvex_fsm *fsm = orvex_lexer_parse(lx);
    orvex_lexer_destroy(lx);
    if (!fsm)
        return -1;
    orvex_fsm_surround(fsm);
    orvex_scanner *sc = orvex_fsm_compile2(fsm, ORVEX_SCANNER_RELOCATABLE);
    orvex_fsm_destroy(fsm);
    if (!sc)
        return -1;
    orvex_scanner_state st;
    orvex_scanner_run_at_once(sc, &st, text, strlen(text));
    const size_t *first;
    size_t count;
    orvex_scanner_accepted_regexps(sc, &st, &first, &count);
    int result = count == 1 && first[0] == 0 && orvex_scanner_final(sc, &st) ? 1 : 0;
    orvex_scanner_destroy(sc);
    return result;
}
