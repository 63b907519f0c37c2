// Owned strings and the exported helpers on string views.

#include "core/quiven_string.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quiven.h"

namespace {

// Folds ASCII A to Z alone and leaves bytes above 0x7F as they are, whatever the locale, so the
// case-blind comparisons give the same answer in every process.
inline unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool case_equal_bytes(const char *a, const char *b, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The n test comes first because an empty view may carry a null pointer, which memcmp must not be
// given even for zero bytes.
inline bool equal_bytes(const char *a, const char *b, uint64_t n)
{
    return n == 0 || memcmp(a, b, n) == 0;
}

}  // namespace

// COPY or ALLOC decides first, so ADOPT has no effect beside them and the source bytes stay with
// the caller. A COPY of 5 bytes with NUL allocates 6 and sets data[5] to 0.
int quiven_xstr_init(const quiven_env *env, quiven_xstr *s, const char *bytes, uint64_t len,
                     uint32_t flags)
{
    if (flags & (QUIVEN_XSTR_COPY | QUIVEN_XSTR_ALLOC)) {
        uint64_t size = len;
        char *data = nullptr;
        // A len of UINT64_MAX would wrap size to 0, skip the allocation and report success for a
        // string without bytes.
        if ((flags & QUIVEN_XSTR_NUL) && __builtin_add_overflow(len, 1, &size)) {
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
            goto fail;
        }
        // Size 0 leaves data null and the string unowned. An empty string with NUL still gets one
        // byte, since its size is 1.
        if (size > 0) {
            data = static_cast<char *>(quiven_mem_malloc(env, size));
            if (data == nullptr)
                goto fail;
            // With ALLOC alone the buffer stays unfilled, the extra NUL byte included; the caller
            // writes both.
            if (flags & QUIVEN_XSTR_COPY) {
                if (len > 0)
                    memcpy(data, bytes, len);
                if (flags & QUIVEN_XSTR_NUL)
                    data[len] = '\0';
            }
        }
        s->flags = data != nullptr ? QUIVEN_XSTR_OWNED : 0;
        s->len = len;
        s->data = data;
        return 0;
    fail:
        JLOG(env->log, JLOG_ERR, "core.str", "memory allocation error for string data");
        s->flags = 0;
        s->len = 0;
        s->data = nullptr;
        return -1;
    }
    // Without ADOPT the string only borrows, so the bytes must outlive it and deinit will not free
    // them.
    s->flags = (flags & QUIVEN_XSTR_ADOPT) ? QUIVEN_XSTR_OWNED : 0;
    s->len = len;
    s->data = const_cast<char *>(bytes);
    return 0;
}

// The record and its bytes are separate allocations. This can fail with ADOPT only before the
// bytes are taken over, so on a null result they still belong to the caller.
quiven_xstr *quiven_xstr_alloc(const quiven_env *env, const char *bytes, uint64_t len,
                               uint32_t flags)
{
    auto *s = static_cast<quiven_xstr *>(quiven_mem_malloc(env, sizeof(quiven_xstr)));
    if (s == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.str", "memory allocation error for string stucture");
        return nullptr;
    }
    if (quiven_xstr_init(env, s, bytes, len, flags) != 0) {
        quiven_mem_free(env->mem, s);
        return nullptr;
    }
    return s;
}

// Resetting the fields drops the owned flag, so a second call on the same string frees nothing.
void quiven_xstr_deinit(quiven_mem_handle *mem, quiven_xstr *s)
{
    if (s == nullptr)
        return;
    if (s->flags & QUIVEN_XSTR_OWNED)
        quiven_mem_free(mem, s->data);
    s->flags = 0;
    s->len = 0;
    s->data = nullptr;
}

void quiven_xstr_free(quiven_mem_handle *mem, quiven_xstr *s)
{
    if (s == nullptr)
        return;
    quiven_xstr_deinit(mem, s);
    quiven_mem_free(mem, s);
}

int64_t quiven_str_to_shm(quiven_heap *heap, const char *bytes, uint64_t len, jlog *log)
{
    // Keeps 9 + len from wrapping to a small reservation that the copy would then overrun.
    if (len > UINT64_MAX - 9) {
        errno = EOVERFLOW;
        return -1;
    }
    // The 9 is 8 bytes of length plus the closing 0. For "abc" 12 bytes are reserved: the length
    // at off, the text from off + 8, the 0 at off + 11.
    const int64_t off = quiven_heap_reserve(heap, 9 + len, log);
    if (off < 0)
        return -1;
    quiven_heap_store<uint64_t>(heap, off, len);
    char *p = heap->base + off + 8;
    if (bytes != nullptr && len > 0)
        memcpy(p, bytes, len);
    p[len] = '\0';
    return off;
}

extern "C" {

// Strips spaces only, not tabs or newlines, and copies nothing: target becomes a view into the
// source's bytes. An empty source leaves target unwritten. Source and target may be the same view.
QUIVEN_EXPORT void quiven_str_ltrim(const quiven_str *source, quiven_str *target)
{
    if (source->len == 0)
        return;
    uint64_t i = 0;
    while (i < source->len && source->data[i] == ' ')
        i++;
    target->data = source->data + i;
    target->len = source->len - i;
}

QUIVEN_EXPORT uint64_t quiven_str_rtrim(const quiven_str *source, quiven_str *target)
{
    if (source->len == 0)
        return 0;
    uint64_t n = source->len;
    while (n > 0 && source->data[n - 1] == ' ')
        n--;
    target->data = source->data;
    target->len = n;
    return n;
}

QUIVEN_EXPORT void quiven_str_trim(const quiven_str *source, quiven_str *target)
{
    if (source->len == 0)
        return;
    // The second step trims target in place: "  ab " becomes "ab ", then "ab". The empty case has
    // to return earlier, as ltrim would not have written target and rtrim would read it. A source
    // of spaces alone ends with length 0.
    quiven_str_ltrim(source, target);
    quiven_str_rtrim(target, target);
}

// Copies into the buffer target already points at, which must have room for source->len bytes, as
// no capacity is checked. memmove allows the two to overlap.
QUIVEN_EXPORT uint64_t quiven_str_move(const quiven_str *source, quiven_str *target)
{
    if (source->len > 0)
        memmove(target->data, source->data, source->len);
    target->len = source->len;
    return source->len;
}

QUIVEN_EXPORT int64_t quiven_str_find(const quiven_str *s, char c)
{
    if (s->len == 0)
        return -1;
    const void *hit = memchr(s->data, c, s->len);
    return hit != nullptr ? static_cast<const char *>(hit) - s->data : -1;
}

// Cuts at the first c, which lands in neither part: "a=b=c" at '=' gives "a" and "b=c" (5 - 1 - 1
// = 3 bytes). s is read again after head is written, so head must not be s when tail is wanted.
// Without a match both stay untouched.
QUIVEN_EXPORT int quiven_str_split(const quiven_str *s, char c, quiven_str *head,
                                   quiven_str *tail)
{
    int64_t at = quiven_str_find(s, c);
    if (at < 0)
        return 0;
    uint64_t i = static_cast<uint64_t>(at);
    if (head != nullptr) {
        head->data = s->data;
        head->len = i;
    }
    if (tail != nullptr) {
        tail->data = s->data + i + 1;
        tail->len = s->len - i - 1;
    }
    return 1;
}

QUIVEN_EXPORT int quiven_str_extract(const quiven_str *s, char open, char close,
                                     quiven_str *out)
{
    // A close after any open is also after the first open, so the first open
    // decides.
    int64_t at = quiven_str_find(s, open);
    // An open in the last position has nothing after it, so no close can follow.
    if (at < 0 || static_cast<uint64_t>(at) + 1 >= s->len)
        return 0;
    // Searching only behind the open lets open and close be the same character. For "x(ab)" the
    // open is at 1, rest is "ab)" and the close at 2 gives "ab". The first close ends the text, so
    // nesting is not followed.
    quiven_str rest = {s->len - static_cast<uint64_t>(at) - 1, s->data + at + 1};
    int64_t end = quiven_str_find(&rest, close);
    if (end < 0)
        return 0;
    out->data = rest.data;
    out->len = static_cast<uint64_t>(end);
    return 1;
}

QUIVEN_EXPORT void quiven_str_to_upper(quiven_str *s)
{
    if (s->data == nullptr)
        return;
    // Unlike fold, toupper follows the C locale in force. It is undefined for negative values
    // other than EOF, hence the cast to unsigned char.
    for (uint64_t i = 0; i < s->len; i++)
        s->data[i] = static_cast<char>(toupper(static_cast<unsigned char>(s->data[i])));
}

QUIVEN_EXPORT void quiven_str_to_lower(quiven_str *s)
{
    if (s->data == nullptr)
        return;
    for (uint64_t i = 0; i < s->len; i++)
        s->data[i] = static_cast<char>(tolower(static_cast<unsigned char>(s->data[i])));
}

QUIVEN_EXPORT int quiven_str_equals(const quiven_str *a, const quiven_str *b)
{
    return a->len == b->len && equal_bytes(a->data, b->data, a->len);
}

QUIVEN_EXPORT int quiven_str_start_with(const quiven_str *s, const quiven_str *prefix)
{
    return prefix->len <= s->len && equal_bytes(s->data, prefix->data, prefix->len);
}

QUIVEN_EXPORT int quiven_str_case_equals(const quiven_str *a, const quiven_str *b)
{
    return a->len == b->len && case_equal_bytes(a->data, b->data, a->len);
}

QUIVEN_EXPORT int quiven_str_case_start_with(const quiven_str *s, const quiven_str *prefix)
{
    return prefix->len <= s->len && case_equal_bytes(s->data, prefix->data, prefix->len);
}

// Tries each start from the left, so out gets the first match, as a view of the haystack with its
// own letter case. An empty needle matches at 0, even in an empty haystack.
QUIVEN_EXPORT int quiven_str_case_substr(const quiven_str *haystack, const quiven_str *needle,
                                         quiven_str *out)
{
    if (needle->len > haystack->len)
        return 0;
    for (uint64_t i = 0; i + needle->len <= haystack->len; i++) {
        if (case_equal_bytes(haystack->data + i, needle->data, needle->len)) {
            if (out != nullptr) {
                out->len = needle->len;
                out->data = haystack->data + i;
            }
            return 1;
        }
    }
    return 0;
}

QUIVEN_EXPORT void quiven_str_print(const quiven_str *s)
{
    // The cast keeps a byte such as 0xff from being sign-extended and printed as ffffffff.
    for (uint64_t i = 0; i < s->len; i++)
        printf("\\x%02x", static_cast<unsigned char>(s->data[i]));
    printf("\n");
}

// Allocates the view alone; the bytes are borrowed and must outlive it.
QUIVEN_EXPORT quiven_str *quiven_str_alloc(const quiven_env *env, const char *bytes, uint64_t len)
{
    auto *s = static_cast<quiven_str *>(quiven_mem_malloc(env, sizeof(quiven_str)));
    if (s == nullptr)
        return nullptr;
    s->len = len;
    s->data = const_cast<char *>(bytes);
    return s;
}

// Appends what fits and returns the length the whole result would need, so a return above capacity
// means it was cut. With 3 bytes held, capacity 5 and a source of 4, two bytes are copied, len
// becomes 5 and 7 is returned. No 0 byte is added.
QUIVEN_EXPORT uint64_t quiven_str_cat(quiven_str *target, const quiven_str *source,
                                      uint64_t capacity)
{
    uint64_t former = target->len;
    if (former < capacity) {
        uint64_t room = capacity - former;
        uint64_t n = source->len < room ? source->len : room;
        if (n > 0)
            memmove(target->data + former, source->data, n);
        target->len = former + n;
    }
    return former + source->len;
}

}  // extern "C"
