// The thread's last error: a number of one fixed table of texts, with an
// optional detail text composed by the caller.  Nothing resets it on
// success, so it is meaningful only right after a call that failed.

#include <cerrno>
#include <cstring>

#include "quiven.h"

namespace {

// Setters write one record per thread and getters read it back, so no locking is needed and one
// thread cannot see another's error. A code becomes text through a bounds-checked lookup in a
// constant table, and a stored detail text wins over the table text when the last message is asked
// for. Storing a plain code drops the detail by zeroing its length alone, so the stale bytes stay
// in the buffer and the length must be tested first.
constexpr int kErrorCount = 66;

// Index = error number.  The texts are read by the web-server module and
// written into its log lines as they are, misspellings included.  Reserved
// numbers have no text.
constexpr const char *kErrorText[kErrorCount] = {
    /*  0 */ "no error",
    /*  1 */ "could not allocate memory",
    /*  2 */ "memory limit has been reached",
    /*  3 */ "internal error",
    /*  4 */ "bad function arguments",
    /*  5 */ nullptr,
    /*  6 */ "cannot open the quiven.db file",
    /*  7 */ "quiven.db read error",
    /*  8 */ nullptr,
    /*  9 */ nullptr,
    /* 10 */ nullptr,
    /* 11 */ nullptr,
    /* 12 */ "the quiven.db file type is incorrect",
    /* 13 */ "the quiven.db string line length excceds limit",
    /* 14 */ "the quiven.db file bad checksum",
    /* 15 */ "the quiven.db type is incorrect",
    /* 16 */ "the quiven.db version is incorrect",
    /* 17 */ "the quiven.db content is bad",
    /* 18 */ "template string exceeds max length",
    /* 19 */ "template is invalid",
    /* 20 */ "number of templates exceeds limit",
    /* 21 */ "number of tokens exceeds limit",
    /* 22 */ "token is invalid",
    /* 23 */ "size of token exceeds max size",
    /* 24 */ "length of token string exceeds max length",
    /* 25 */ "size of stamp exceeds max size",
    /* 26 */ "stamp is invalid",
    /* 27 */ "number of stamps exceeds limit",
    /* 28 */ "string length of stamp exceeds max length",
    /* 29 */ "general ruleset action is invalid",
    /* 30 */ "general ruleset db selector is invalid",
    /* 31 */ "general ruleset db selector values is invalid",
    /* 32 */ "general ruleset db set is invalid",
    /* 33 */ "general ruleset db entry is invalid",
    /* 34 */ "general ruleset db map is invalid",
    /* 35 */ "cannot open general ruleset db file",
    /* 36 */ "general ruleset db structure unrecognized",
    /* 37 */ "general ruleset db file is not a regular file",
    /* 38 */ "general ruleset db file read error",
    /* 39 */ "general ruleset db type is incorrect",
    /* 40 */ "general ruleset db version is incorrect",
    /* 41 */ nullptr,
    /* 42 */ "general ruleset db data bad checksum",
    /* 43 */ "general ruleset db data unpack error",
    /* 44 */ "jstore socket create error",
    /* 45 */ "jstore allocation memory error",
    /* 46 */ "jstore connecting error",
    /* 47 */ "jstore reply error",
    /* 48 */ "jstore tupple insert error",
    /* 49 */ "could not resolve jstore hostname",
    /* 50 */ "jstore read data error",
    /* 51 */ "parser input is invalid",
    /* 52 */ "parser init error",
    /* 53 */ "the quiven.db file access denied",
    /* 54 */ "general ruleset db file access denied",
    /* 55 */ nullptr,
    /* 56 */ "regexp init error",
    /* 57 */ "a mandatory parameter for module is missing",
    /* 58 */ "distance record is invalid",
    /* 59 */ nullptr,
    /* 60 */ nullptr,
    /* 61 */ "libvexa mapping format is bad",
    /* 62 */ "configuration mapping data is incorrect in according libvexa types",
    /* 63 */ "shared memory file format mismatched",
    /* 64 */ "shared memory file is corrupted",
    /* 65 */ "shared memory file input/output error",
};

// Zero-initialised for each new thread, so a thread that has had no failure reads code 0 and "no
// error".
struct LastError {
    int32_t code;
    size_t detail_len;  // 0: no detail
    char detail[QUIVEN_ERROR_DETAIL_MAX + 1];
};

thread_local LastError t_last_error;

}  // namespace

extern "C" {

QUIVEN_EXPORT void quiven_set_last_error(int32_t code)
{
    t_last_error.code = code;
    t_last_error.detail_len = 0;
}

// Works on the value passed in, not on errno itself, so the caller can save errno before calls
// that might change it.
QUIVEN_EXPORT void quiven_set_last_error_by_errno(int err)
{
    switch (err) {
    case ENOMEM: quiven_set_last_error(QUIVEN_ERR_NOMEM); break;
    case EINVAL: quiven_set_last_error(QUIVEN_ERR_BADARGS); break;
    default: quiven_set_last_error(QUIVEN_ERR_INTERNAL); break;
    }
}

QUIVEN_EXPORT void quiven_set_last_detailed_error(int32_t code, const char *text)
{
    if (text == nullptr) {
        quiven_set_last_error(code);
        return;
    }
    // The bound is one more than the maximum, so a text of exactly the maximum length is accepted,
    // while a longer one measures as maximum + 1 without being read to its end.
    size_t len = strnlen(text, QUIVEN_ERROR_DETAIL_MAX + 1);
    if (len > QUIVEN_ERROR_DETAIL_MAX)
        return;  // too long: keep the previous code and detail
    // The extra byte is the terminating zero, which strnlen has found within the bound; the buffer
    // has room for it at the maximum length. A zero length leaves the message to the table.
    memcpy(t_last_error.detail, text, len + 1);
    t_last_error.detail_len = len;
    t_last_error.code = code;
}

QUIVEN_EXPORT int32_t quiven_get_last_error(void)
{
    return t_last_error.code;
}

QUIVEN_EXPORT const char *quiven_get_error_message(int32_t code)
{
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and yields
    // null, as 66 does. Reserved numbers such as 5 pass the check but also yield null, so callers
    // must expect it.
    uint32_t n = static_cast<uint32_t>(code);
    return n < kErrorCount ? kErrorText[n] : nullptr;
}

QUIVEN_EXPORT const char *quiven_get_last_error_message(void)
{
    // The detail is returned as a pointer into this thread's record, so the next detailed error on
    // the thread overwrites it; copy it to keep it longer.
    if (t_last_error.detail_len != 0)
        return t_last_error.detail;
    return quiven_get_error_message(t_last_error.code);
}

}  // extern "C"
