// The nginx-free half of the host-executable check: digests, the two
// executable lists and the boolean words of the strict switch.
#include "jorvane_compat_core.h"

#include <mbedtls/sha256.h>

#include <cstring>
#include <strings.h>

namespace {

// Turns data into a SHA-256 hex digest and searches for it in two text forms: a fixed-size buffer
// with entries after a marker, and a file with one entry per line. Both searches compare bytes, so
// an entry has to be in lowercase, as the digest function writes it.
constexpr char kListMarkerEnd = '=';
constexpr std::size_t kListEntryStride = JORVANE_SHA256_HEX_LEN + 1;  // digest and a space

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Takes the whole word in either case: "Yes" is true, while "yes " with a space, an empty string
// and null are undetermined.
jorvane_bool jorvane_parse_bool(const char *text)
{
    if (text == nullptr) return JORVANE_BOOL_UNDETERMINED;
    static const char *const truths[] = {"on", "y", "yes", "true"};
    static const char *const falsehoods[] = {"off", "n", "no", "false"};
    if (std::strcmp(text, "1") == 0) return JORVANE_BOOL_TRUE;
    if (std::strcmp(text, "0") == 0) return JORVANE_BOOL_FALSE;
    for (const char *w : truths)
        if (strcasecmp(text, w) == 0) return JORVANE_BOOL_TRUE;
    for (const char *w : falsehoods)
        if (strcasecmp(text, w) == 0) return JORVANE_BOOL_FALSE;
    return JORVANE_BOOL_UNDETERMINED;
}

void jorvane_sha256_hex(const void *data, std::size_t len, char out[JORVANE_SHA256_HEX_LEN + 1])
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[32];
    mbedtls_sha256_ret(static_cast<const unsigned char *>(data), len, digest, 0);
    for (std::size_t i = 0; i < sizeof digest; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    out[JORVANE_SHA256_HEX_LEN] = '\0';
}

bool jorvane_compat_builtin_has(const char *list, const char *digest)
{
    const char *eq = static_cast<const char *>(std::memchr(list, kListMarkerEnd, JORVANE_COMPAT_LIST_SIZE));
    if (eq == nullptr) return false;
    // With the marker at index 9 the entries start at 10, 75, 140 and so on, 65 apart. The bound
    // is tested before list[pos] is read, so the search stays inside the buffer.
    std::size_t pos = static_cast<std::size_t>(eq - list) + 1;
    // An entry needs its 64 characters inside the buffer; the list ends
    // where the next entry would begin on the terminating zero.
    while (pos + JORVANE_SHA256_HEX_LEN <= JORVANE_COMPAT_LIST_SIZE && list[pos] != '\0') {
        if (std::memcmp(list + pos, digest, JORVANE_SHA256_HEX_LEN) == 0) return true;
        pos += kListEntryStride;
    }
    return false;
}

// The text needs no terminator, as len bounds each read. Leading blanks are skipped and whatever
// follows the 64 digits is ignored, so a line with a file name after the digest matches too. The
// last line may lack its newline.
bool jorvane_compat_exceptions_have(const char *text, std::size_t len, const char *digest)
{
    const char *p = text;
    const char *end = text + len;
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *line_end = nl ? nl : end;
        const char *s = p;
        while (s < line_end && is_blank(*s)) s++;
        if (static_cast<std::size_t>(line_end - s) >= JORVANE_SHA256_HEX_LEN &&
            std::memcmp(s, digest, JORVANE_SHA256_HEX_LEN) == 0)
            return true;
        p = nl ? nl + 1 : end;
    }
    return false;
}
