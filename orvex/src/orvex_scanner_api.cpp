// C binding of scanners (orvex_scanner_*): matching and queries.  Nothing
// here allocates or throws; the run functions are the hot path of
// detection and go straight to the scanner's inline loops.
#include "handle.h"
#include "orvex.h"

using orvex::Scanner;

namespace {

// The only versions of the saved forms this engine writes.
constexpr int kRawFormatVersion = 7;
// Must be changed together with kPackedVersion in orvex_pack.cpp: that constant is what gets
// written and checked, and nothing ties the two.
constexpr int kPackedFormatVersion = 1;

const Scanner &sc(const orvex_scanner *h)
{
    return *h->scanner;
}

}  // namespace

extern "C" {

// Starts a text but does not feed the begin mark; callers follow with begin, any number of runs,
// then end.
int orvex_scanner_init(const orvex_scanner *scanner, orvex_scanner_state *state)
{
    *state = sc(scanner).initial();
    return 0;
}

int orvex_scanner_begin(const orvex_scanner *scanner, orvex_scanner_state *state)
{
    *state = sc(scanner).step(*state, orvex::layout::kBeginMark);
    return 0;
}

int orvex_scanner_end(const orvex_scanner *scanner, orvex_scanner_state *state)
{
    *state = sc(scanner).step(*state, orvex::layout::kEndMark);
    return 0;
}

// The code is 16 bits wide because there are 260 codes, more than a byte can number.
int orvex_scanner_step(const orvex_scanner *scanner, orvex_scanner_state *state, uint16_t code)
{
    *state = sc(scanner).step(*state, code);
    return 0;
}

// The state carries over between calls, so a text may be fed in pieces of any size; no marks are
// added here.
int orvex_scanner_run(const orvex_scanner *scanner, orvex_scanner_state *state, const void *data,
                      size_t length)
{
    auto p = static_cast<const unsigned char *>(data);
    *state = sc(scanner).run(*state, p, p + length);
    return 0;
}

// Gives the result of init, begin, run and end in one call. The incoming *state is ignored, so it
// need not be initialised.
int orvex_scanner_run_at_once(const orvex_scanner *scanner, orvex_scanner_state *state,
                              const void *data, size_t length)
{
    const Scanner &s = sc(scanner);
    auto p = static_cast<const unsigned char *>(data);
    uintptr_t st = s.step(s.initial(), orvex::layout::kBeginMark);
    st = s.run(st, p, p + length);
    *state = s.step(st, orvex::layout::kEndMark);
    return 0;
}

// The state word alone tells whether it is final, so the scanner argument goes unused.
int orvex_scanner_final(const orvex_scanner *, const orvex_scanner_state *state)
{
    return Scanner::is_final(*state) ? 1 : 0;
}

int orvex_scanner_accepted_regexps(const orvex_scanner *scanner, const orvex_scanner_state *state,
                                   const size_t **first, size_t *count)
{
    auto run = sc(scanner).accepted(*state);
    // The entries are 64-bit numbers handed out as size_t without copying, which needs both types
    // to have the same size.
    static_assert(sizeof(size_t) == sizeof(uint64_t));
    *first = reinterpret_cast<const size_t *>(run.data());
    *count = run.size();
    return 0;
}

size_t orvex_scanner_regexps_count(const orvex_scanner *scanner)
{
    return sc(scanner).regexps_count();
}

size_t orvex_scanner_states_count(const orvex_scanner *scanner)
{
    return sc(scanner).states_count();
}

size_t orvex_scanner_letters_count(const orvex_scanner *scanner)
{
    return sc(scanner).letters_count();
}

size_t orvex_scanner_bufsize(const orvex_scanner *scanner)
{
    return sc(scanner).bufsize();
}

bool orvex_scanner_empty(const orvex_scanner *scanner)
{
    return sc(scanner).empty();
}

// Null is accepted, since delete ignores it. A scanner made by orvex_scanner_mmap uses the image
// in place, so destroy it before unmapping.
int orvex_scanner_destroy(orvex_scanner *scanner)
{
    delete scanner;
    return 0;
}

// This is the version written; loading also takes version 6.
int orvex_scanner_raw_format_version(void)
{
    return kRawFormatVersion;
}

int orvex_scanner_packed_format_version(void)
{
    return kPackedFormatVersion;
}

}  // extern "C"
