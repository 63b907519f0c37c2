// MessagePack validation with container hints, and the skipper that uses
// them.  Decoding rides on msgpuck's first-byte table (mp_parser_hint):
//   l >= 0             a value of 1 + l bytes (this covers fixarray and
//                      fixmap with no elements);
//   MP_HINT < l < 0    fixarray or fixmap with -l elements;
//   l <= MP_HINT       a length or count follows (str/bin 8/16/32, ext
//                      8/16/32 with a type byte, array/map 16/32).
// The validator reads no byte at or past end.

#include "misc/jorvane_msgpuck.h"

#include <msgpuck.h>

#include <cerrno>
#include <cstring>

#include "quiven.h"

namespace {

constexpr uint32_t kFirstCapacity = 16;
constexpr uint64_t kMaxEntries = uint64_t{1} << 31;
constexpr unsigned char kNeverUsed = 0xc1;

enum class Step { value, container, bad };

uint32_t load_be(const char *p, uint32_t size)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; i++)
        v = v << 8 | u[i];
    return v;
}

// Reads the value whose first byte is at *cur (cur < end).  A scalar (and
// an empty container) is consumed whole: Step::value.  A container with
// elements leaves the cursor after its header and its element count in
// *count: Step::container.  Step::bad leaves the cursor where reading
// stopped.
Step read_head(const char **cur, const char *end, uint64_t *count)
{
    const char *p = *cur;
    const auto c = static_cast<unsigned char>(*p);
    if (c == kNeverUsed)
        return Step::bad;
    p++;
    const int l = mp_parser_hint[c];
    if (l >= 0) {
        if (end - p < l) {
            *cur = p;
            return Step::bad;
        }
        *cur = p + l;
        return Step::value;
    }
    if (l > MP_HINT) {
        *cur = p;
        *count = static_cast<uint64_t>(-l);
    } else {
        uint32_t size;  // bytes of the length or count field
        bool ext = false, map = false, data = true;
        switch (l) {
        case MP_HINT_STR_8: size = 1; break;
        case MP_HINT_STR_16: size = 2; break;
        case MP_HINT_STR_32: size = 4; break;
        case MP_HINT_EXT_8: size = 1; ext = true; break;
        case MP_HINT_EXT_16: size = 2; ext = true; break;
        case MP_HINT_EXT_32: size = 4; ext = true; break;
        case MP_HINT_ARRAY_16: size = 2; data = false; break;
        case MP_HINT_ARRAY_32: size = 4; data = false; break;
        case MP_HINT_MAP_16: size = 2; data = false; map = true; break;
        case MP_HINT_MAP_32: size = 4; data = false; map = true; break;
        default: *cur = p; return Step::bad;
        }
        if (static_cast<uint64_t>(end - p) < size + ext) {
            *cur = p;
            return Step::bad;
        }
        const uint64_t n = load_be(p, size);
        p += size + ext;
        *cur = p;
        if (data) {
            if (static_cast<uint64_t>(end - p) < n)
                return Step::bad;
            *cur = p + n;
            return Step::value;
        }
        *count = map ? 2 * n : n;
        if (*count == 0)
            return Step::value;
    }
    // Every element takes at least one byte: more elements than bytes left
    // is truncated data, found here before any count can grow unbounded.
    if (*count > static_cast<uint64_t>(end - *cur))
        return Step::bad;
    return Step::container;
}

// Doubles a hints or stack array (16 entries at first), through env.
int grow(const quiven_env *env, void **items, uint32_t *capacity, size_t entry)
{
    const uint64_t want = *capacity == 0 ? kFirstCapacity : uint64_t{*capacity} * 2;
    if (want > kMaxEntries) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return ENOMEM;
    }
    errno = 0;
    void *p = quiven_mem_realloc(env, *items, want * entry);
    if (p == nullptr)
        return errno != 0 ? errno : ENOMEM;
    *items = p;
    *capacity = static_cast<uint32_t>(want);
    return 0;
}

int check_plain(const char **cursor, const char *end)
{
    uint64_t left = 1;  // values still to read
    while (left > 0) {
        uint64_t count;
        if (*cursor >= end) {
            errno = EFAULT;
            return 1;
        }
        switch (read_head(cursor, end, &count)) {
        case Step::value: left--; break;
        case Step::container: left += count - 1; break;
        case Step::bad: errno = EFAULT; return 1;
        }
    }
    return 0;
}

int check_hinted(const quiven_env *env, const char **cursor, const char *end,
                 jorvane_mp_hints *hints, jorvane_mp_stack *stack)
{
    for (;;) {
        uint64_t count;
        if (*cursor >= end)
            return EFAULT;
        const char *start = *cursor;
        switch (read_head(cursor, end, &count)) {
        case Step::bad:
            return EFAULT;
        case Step::container: {
            int rc;
            if (stack->count == stack->capacity &&
                (rc = grow(env, reinterpret_cast<void **>(&stack->items), &stack->capacity,
                           sizeof(jorvane_mp_open))) != 0)
                return rc;
            if (hints->count == hints->capacity &&
                (rc = grow(env, reinterpret_cast<void **>(&hints->items), &hints->capacity,
                           sizeof(jorvane_mp_hint))) != 0)
                return rc;
            stack->items[stack->count++] = {hints->count, count};
            hints->items[hints->count++] = {start, 0, 0};
            continue;
        }
        case Step::value:
            break;
        }
        if (int rc = jorvane_mp_nexthint_shift(*cursor, stack, hints); rc != 0)
            return rc;
        if (stack->count == 0)
            return 0;
    }
}

// Index of the hint that starts at p, or -1 with *after set to the index of
// the first hint that starts after p.
int64_t find_hint(const jorvane_mp_hints *hints, uint64_t guess, const char *p,
                  uint64_t *after)
{
    const uint32_t n = hints->count;
    const jorvane_mp_hint *h = hints->items;
    if (guess < n && h[guess].start == p)
        return static_cast<int64_t>(guess);
    if (n == 0) {
        *after = 0;
        return -1;
    }
    if (h[0].start == p)
        return 0;
    if (h[n - 1].start == p)
        return n - 1;
    uint32_t lo = 0, hi = n;  // first index whose start >= p
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (h[mid].start < p)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < n && h[lo].start == p)
        return lo;
    *after = lo;
    return -1;
}

}  // namespace

int jorvane_mp_nexthint_shift(const char *cursor, jorvane_mp_stack *stack,
                              jorvane_mp_hints *hints)
{
    while (stack->count > 0) {
        jorvane_mp_open *top = &stack->items[stack->count - 1];
        if (--top->left > 0)
            return 0;
        jorvane_mp_hint *h = &hints->items[top->hint];
        const auto length = static_cast<uint64_t>(cursor - h->start);
        if (length < JORVANE_MP_HINT_MIN) {
            // Everything nested in it is shorter still and already gone, so
            // its hint is the last one recorded.
            hints->count--;
        } else {
            if (length > UINT32_MAX)
                return EFBIG;
            h->length = static_cast<uint32_t>(length);
            h->end = hints->count;
        }
        stack->count--;
    }
    return 0;
}

int jorvane_mp_check(const quiven_env *env, const char **cursor, const char *end,
                     jorvane_mp_hints *hints)
{
    if (hints == nullptr)
        return check_plain(cursor, end);
    hints->count = 0;
    jorvane_mp_stack stack = {nullptr, 0, 0};
    int rc = check_hinted(env, cursor, end, hints, &stack);
    quiven_mem_free(env->mem, stack.items);
    if (rc != 0)
        jorvane_mp_hints_free(env->mem, hints);
    return rc;
}

void jorvane_mp_next(const char **cursor, jorvane_mp_hint_pos *pos,
                     const jorvane_mp_hints *hints)
{
    const char *p = *cursor;
    if (hints != nullptr) {
        uint64_t after = 0;
        int64_t i = find_hint(hints, pos != nullptr ? pos->index : UINT64_MAX, p, &after);
        if (i >= 0) {
            const jorvane_mp_hint &h = hints->items[i];
            *cursor = p + h.length;
            if (pos != nullptr)
                pos->index = h.end;
            return;
        }
        if (pos != nullptr)
            pos->index = after;
    } else if (pos != nullptr) {
        pos->index = 0;
    }
    // Skip by decoding: the common short forms here, the rest in msgpuck.
    int left = 1;
    while (left > 0) {
        const auto c = static_cast<unsigned char>(*p);
        const int l = mp_parser_hint[c];
        if (l >= 0) {
            p += 1 + l;
            left--;
        } else if (c == 0xd9) {  // str8
            p += 2 + static_cast<unsigned char>(p[1]);
            left--;
        } else if (l > MP_HINT) {  // fixarray, fixmap
            p++;
            left += -l - 1;
        } else {
            mp_next_slowpath(&p, left);
            break;
        }
    }
    *cursor = p;
}

void jorvane_mp_hints_free(quiven_mem_handle *mem, jorvane_mp_hints *hints)
{
    quiven_mem_free(mem, hints->items);
    hints->items = nullptr;
    hints->capacity = 0;
    hints->count = 0;
}
