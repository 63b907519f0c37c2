// C binding of the lexer and the automaton (orvex_lexer_*, orvex_fsm_*).
// Every entry point catches every exception: std::bad_alloc becomes ENOMEM,
// any other failure the value the function documents.
#include <cerrno>
#include <cstring>
#include <new>

#include "handle.h"
#include "orvex.h"

using orvex::Fsm;

extern "C" {

orvex_lexer *orvex_lexer_create(void)
{
    try {
        return new orvex_lexer{};
    } catch (...) {
        // Creation reports whatever it catches as ENOMEM, through errno, since the NULL result
        // cannot carry a code.
        errno = ENOMEM;
        return nullptr;
    }
}

int orvex_lexer_set_ci(orvex_lexer *lexer)
{
    // One-way: Lexer has no setter that clears this, so a later case-sensitive pattern needs a new
    // lexer.
    lexer->lexer.set_case_insensitive();
    return 0;
}

int orvex_lexer_set_input_encoding(orvex_lexer *lexer, int encoding)
{
    // The cast is reached only for these three values; another number leaves the previous encoding
    // in place.
    switch (encoding) {
    case ORVEX_ENCODING_LATIN1:
    case ORVEX_ENCODING_UTF8:
    case ORVEX_ENCODING_LATIN1_FULL:
        lexer->lexer.set_encoding(static_cast<orvex::InputEncoding>(encoding));
        return 0;
    default:
        return EINVAL;
    }
}

int orvex_lexer_assign(orvex_lexer *lexer, const char *pattern, ptrdiff_t length)
{
    try {
        // A negative length means a NUL-terminated pattern, so "ab" with -1 gives n = 2; an
        // explicit length can include zero bytes.
        size_t n = length < 0 ? std::strlen(pattern) : static_cast<size_t>(length);
        lexer->lexer.assign(pattern, n);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

orvex_fsm *orvex_lexer_parse(orvex_lexer *lexer)
{
    try {
        // Parsing leaves the lexer's input intact; the caller owns the new handle and releases it
        // with orvex_fsm_destroy.
        return new orvex_fsm{lexer->lexer.parse()};
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        // SyntaxError and ComplexityError both end here, so errno does not tell them apart.
        errno = EINVAL;
    }
    return nullptr;
}

int orvex_lexer_destroy(orvex_lexer *lexer)
{
    delete lexer;
    return 0;
}

int orvex_fsm_surround(orvex_fsm *fsm)
{
    try {
        fsm->fsm.surround();
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

orvex_scanner *orvex_fsm_compile2(orvex_fsm *fsm, uint32_t flags)
{
    try {
        const orvex::Dfa &dfa = fsm->fsm.canonize();
        // The same flags choose the scanner kind and go to the handle, whose flags the glues
        // compare.
        return orvex::make_handle(orvex::build_scanner(dfa, orvex::kind_of_flags(flags)), flags);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        errno = EINVAL;
    }
    return nullptr;
}

orvex_scanner *orvex_fsm_compile(orvex_fsm *fsm)
{
    return orvex_fsm_compile2(fsm, 0);
}

int orvex_fsm_destroy(orvex_fsm *fsm)
{
    delete fsm;
    return 0;
}

}  // extern "C"
