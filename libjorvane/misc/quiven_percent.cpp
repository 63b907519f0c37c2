// Streaming percent decoder with nested levels (see quiven_percent.h for
// the pending stack and its invariants).
//
// Room.  Let D be the bytes written in a call plus pending.  Every consumed
// input byte raises D by at most one (a decoded escape lowers it by two and
// its result raises it by one), so a call given n + pending bytes of room
// never runs out of it.  The checks below only guard callers that give
// less: a digit needs pending + 1 bytes (the worst case writes the whole
// stack and the digit), a '%' needs 2 (a push writes out at most the
// bottom entry), any other byte after an escape needs pending.

#include "misc/quiven_percent.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "misc/quiven_utils.h"
#include "quiven.h"

namespace {

struct io {
    const uint8_t *src;
    size_t len;
    char *dst;
    size_t cap;
    size_t sp;
    size_t dp;

    size_t room() const { return cap - dp; }
    void put(uint8_t c) { dst[dp++] = char(c); }
};

// Internal outcome of an offer or a push: the next input byte follows.
constexpr int kNext = 1;

inline bool stack_empty(const quiven_percent *d)
{
    return d->stack[0].state == QUIVEN_PERCENT_EMPTY;
}

// Writes the whole stack out literally and empties it; PENDING (nothing
// written) when the room is below pending.
int write_all(quiven_percent *d, io &o)
{
    if (stack_empty(d))
        return QUIVEN_PERCENT_DECIDED;
    if (o.room() < d->pending)
        return QUIVEN_PERCENT_PENDING;
    for (uint32_t i = 0; i <= d->top; i++) {
        quiven_percent_entry &e = d->stack[i];
        o.put('%');
        if (e.state != QUIVEN_PERCENT_BARE)
            o.put(e.state);
        e = quiven_percent_entry{};
    }
    d->top = 0;
    d->pending = 0;
    return QUIVEN_PERCENT_DECIDED;
}

// Writes out the bottom entry and moves the others down one place.
void write_bottom(quiven_percent *d, io &o)
{
    const quiven_percent_entry b = d->stack[0];
    o.put('%');
    d->pending--;
    if (b.state != QUIVEN_PERCENT_BARE) {
        o.put(b.state);
        d->pending--;
    }
    if (d->top > 0)
        memmove(d->stack, d->stack + 1, d->top * sizeof(d->stack[0]));
    d->stack[d->top] = quiven_percent_entry{};
    if (d->top > 0)
        d->top--;
}

// A new '%' of level a.  A '%' directly followed by another '%' of its own
// level cannot complete at the next level, so the top entry's level grows;
// entries below grow only where that would give two entries the same level
// (which keeps invariant 2).  The bottom entry leaves the stack when the
// stack is full or its level reaches the limit.
int push(quiven_percent *d, io &o, uint32_t a)
{
    if (o.room() < 2)
        return QUIVEN_PERCENT_PENDING;
    const uint32_t limit = d->limits->level_limit;
    if (!stack_empty(d)) {
        if (d->top == limit - 1)
            write_bottom(d, o);
        if (!stack_empty(d) && d->stack[d->top].level == a) {
            uint32_t i = d->top;
            d->stack[i].level++;
            while (i > 0 && d->stack[i - 1].level == d->stack[i].level) {
                i--;
                d->stack[i].level++;
            }
            if (d->stack[0].level == limit)
                write_bottom(d, o);
        }
        if (limit != 1 && !stack_empty(d))
            d->top++;
    }
    d->stack[d->top] = quiven_percent_entry{a, QUIVEN_PERCENT_BARE};
    d->pending++;
    return kNext;
}

// v completed an escape at level e and takes part in nothing further.
int final_byte(quiven_percent *d, io &o, uint8_t v, uint32_t e)
{
    write_all(d, o);
    quiven_percent_limits *lim = d->limits;
    if (v == '+' && e < lim->plus_limit) {
        v = ' ';
        d->flags |= QUIVEN_PERCENT_CHANGED;
        if (lim->max_plus_level_seen < e)
            lim->max_plus_level_seen = e;
    }
    o.put(v);
    return QUIVEN_PERCENT_DECIDED;
}

// Offers the digit c to the stack.  A byte that an escape produces is
// offered to the entry below in turn: whatever its level, it is the next
// byte that entry's escape sees once the levels between them are decoded.
int offer(quiven_percent *d, io &o, uint8_t c)
{
    quiven_percent_limits *lim = d->limits;
    for (;;) {
        if (stack_empty(d)) {
            o.put(c);
            return QUIVEN_PERCENT_DECIDED;
        }
        quiven_percent_entry &t = d->stack[d->top];
        if (t.state == QUIVEN_PERCENT_BARE) {
            t.state = c;
            d->pending++;
            return kNext;
        }
        const uint32_t e = t.level + 1;
        if (lim->max_level_seen < e)
            lim->max_level_seen = e;
        if (e == lim->level_limit) {
            write_all(d, o);
            o.put(c);
            return QUIVEN_PERCENT_DECIDED;
        }
        const uint8_t v = quiven_utils_hex_byte(t.state, c);
        d->flags |= QUIVEN_PERCENT_CHANGED;
        d->pending -= 2;
        t = quiven_percent_entry{};
        const bool below = d->top > 0;
        if (below)
            d->top--;
        if (v == '%')
            return push(d, o, e);  // room: at least pending + 1 >= 3 here
        if (!quiven_utils_is_hex(v))
            return final_byte(d, o, v, e);
        if (!below) {
            o.put(v);
            return QUIVEN_PERCENT_DECIDED;
        }
        c = v;
    }
}

// Values of hexadecimal digits; kNotHex for every other byte.
constexpr uint8_t kNotHex = 0xff;

constexpr std::array<uint8_t, 256> make_hex_values()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = kNotHex;
    for (int i = 0; i < 10; i++)
        t['0' + i] = uint8_t(i);
    for (int i = 0; i < 6; i++)
        t['A' + i] = t['a' + i] = uint8_t(10 + i);
    return t;
}

constexpr std::array<uint8_t, 256> kHexValue = make_hex_values();

// Length of the run at the start of p[0..n) free of '%' and, with plus,
// of '+', which decoding copies unchanged; out has room for n bytes.
// Blocks of 16 input bytes are stored to out as they are loaded, with
// spill (out does not overlap the input) the last one too, whose bytes
// past the run are scratch inside the room; without, only the blocks
// inside the run (out may then lie at or before p in one buffer: every
// store follows the load of the bytes it covers).  stored: the bytes of
// the run stored.
inline size_t scan_plain(const uint8_t *p, size_t n, char *out, bool plus, bool spill,
                         size_t &stored)
{
    stored = 0;
    if (!plus) {
        const void *hit = memchr(p, '%', n);
        return hit != nullptr ? size_t(static_cast<const uint8_t *>(hit) - p) : n;
    }
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i pct = _mm_set1_epi8('%'), pls = _mm_set1_epi8('+');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, pct), _mm_cmpeq_epi8(v, pls)));
        if (m != 0) {
            const size_t run = i + size_t(__builtin_ctz(unsigned(m)));
            if (spill) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
                stored = run;
            } else {
                stored = i;
            }
            return run;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
    }
    stored = i;
#else
    (void)spill;
#endif
    while (i < n && p[i] != '%' && p[i] != '+')
        i++;
    return i;
}

// Decodes while the stack is empty: plain runs, '+', escapes "%XY" whose
// byte opens nothing further and "%25XY" whose second level does not,
// each with the effect of taking its bytes one by one.  Stops at the end
// of input or room, or before a '%' that needs the escape steps (too
// little input or room left for the whole escape, a digit missing, a
// decoded '%' that opens more).
// apart: dst does not overlap the input, so blocks may spill scratch bytes
// into the room (see scan_plain).
void decode_plain(quiven_percent *d, const uint8_t *in, size_t n, char *dst, size_t cap,
                  bool apart, size_t &sp, size_t &dp)
{
    quiven_percent_limits *lim = d->limits;
    const bool plus = lim->plus_limit > 0;
    const bool literal = lim->level_limit == 1;   // escapes complete at the limit
    const bool plus_decoded = lim->plus_limit > 1;  // a decoded '+' becomes a space
    bool changed = false, escaped = false, plus_escaped = false;
    size_t i = sp, o = dp;
    while (i < n && o < cap) {
        const size_t room = std::min(n - i, cap - o);
        size_t stored;
        const size_t run = scan_plain(in + i, room, dst + o, plus, apart, stored);
        if (run - stored >= 16) {
            memmove(dst + o + stored, in + i + stored, run - stored);
        } else {
            for (size_t k = stored; k < run; k++)
                dst[o + k] = char(in[i + k]);
        }
        i += run;
        o += run;
        if (run == room)
            break;
        if (in[i] == '+') {
            dst[o++] = ' ';
            changed = true;
            i++;
            continue;
        }
        if (n - i < 3 || cap - o < 3)
            break;
        const uint8_t hi = kHexValue[in[i + 1]], lo = kHexValue[in[i + 2]];
        if ((hi | lo) > 15)
            break;
        if (literal) {
            escaped = true;
            dst[o] = '%';
            dst[o + 1] = char(in[i + 1]);
            dst[o + 2] = char(in[i + 2]);
            o += 3;
            i += 3;
            continue;
        }
        uint8_t v = uint8_t(hi << 4 | lo);
        if (v == '%') {
            // "%25XY": the decoded '%' opens an escape of level 1 that the
            // next two digits complete at level 2.
            if (n - i < 5)
                break;
            const uint8_t hi2 = kHexValue[in[i + 3]], lo2 = kHexValue[in[i + 4]];
            if ((hi2 | lo2) > 15)
                break;
            const uint8_t v2 = uint8_t(hi2 << 4 | lo2);
            if (lim->level_limit == 2) {
                // completes at the limit: written literally
                dst[o] = '%';
                dst[o + 1] = char(in[i + 3]);
                dst[o + 2] = char(in[i + 4]);
                o += 3;
            } else if (v2 == '%') {
                break;
            } else if (v2 == '+' && lim->plus_limit > 2) {
                dst[o++] = ' ';
                if (lim->max_plus_level_seen < 2)
                    lim->max_plus_level_seen = 2;
            } else {
                dst[o++] = char(v2);
            }
            if (lim->max_level_seen < 2)
                lim->max_level_seen = 2;
            escaped = changed = true;
            i += 5;
            continue;
        }
        escaped = changed = true;
        if (v == '+' && plus_decoded) {
            v = ' ';
            plus_escaped = true;
        }
        dst[o++] = char(v);
        i += 3;
    }
    if (changed)
        d->flags |= QUIVEN_PERCENT_CHANGED;
    if (escaped && lim->max_level_seen < 1)
        lim->max_level_seen = 1;
    if (plus_escaped && lim->max_plus_level_seen < 1)
        lim->max_plus_level_seen = 1;
    sp = i;
    dp = o;
}

}  // namespace

int percent_parse_digit(quiven_percent *d, const char *src, size_t src_len, char *dst,
                        size_t dst_cap, size_t *sp, size_t *dp)
{
    io o{reinterpret_cast<const uint8_t *>(src), src_len, dst, dst_cap, *sp, *dp};
    int rc = QUIVEN_PERCENT_PENDING;
    while (o.sp < o.len && o.dp < o.cap) {
        const uint8_t c = o.src[o.sp];
        if (c == '%') {
            if (push(d, o, 0) != kNext)
                break;
            o.sp++;
        } else if (quiven_utils_is_hex(c)) {
            if (o.room() < size_t(d->pending) + 1)
                break;
            o.sp++;
            if (offer(d, o, c) != kNext) {
                rc = QUIVEN_PERCENT_DECIDED;
                break;
            }
        } else {
            // The escape is broken: write it out, the byte itself is
            // plain text for the caller.
            rc = write_all(d, o);
            break;
        }
    }
    *sp = o.sp;
    *dp = o.dp;
    return rc;
}

int quiven_percent_init(const quiven_env *env, quiven_percent *d, quiven_percent_limits *limits,
                        uint32_t max_level, uint32_t plus_limit)
{
    if (max_level == UINT32_MAX) {
        JLOG(env->log, JLOG_ERR, "util.percent", "invalid decode level[%u]", max_level);
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return -1;
    }
    *limits = quiven_percent_limits{plus_limit, max_level + 1, 0, 0};
    d->limits = limits;
    d->top = 0;
    d->pending = 0;
    d->flags = 0;
    d->stack = static_cast<quiven_percent_entry *>(
        quiven_mem_calloc(env, size_t(max_level) + 1, sizeof(quiven_percent_entry)));
    return d->stack != nullptr ? 0 : -1;
}

void quiven_percent_deinit(const quiven_env *env, quiven_percent *d)
{
    quiven_mem_free(env->mem, d->stack);
    d->stack = nullptr;
}

int quiven_percent_decode(quiven_percent *d, const char *src, size_t *src_len, char *dst,
                          size_t *dst_len)
{
    const auto *in = reinterpret_cast<const uint8_t *>(src);
    const size_t n = *src_len, cap = *dst_len;
    const bool apart = reinterpret_cast<uintptr_t>(dst) + cap <= reinterpret_cast<uintptr_t>(in) ||
                       reinterpret_cast<uintptr_t>(in) + n <= reinterpret_cast<uintptr_t>(dst);
    size_t sp = 0, dp = 0;
    for (;;) {
        if (!stack_empty(d)) {
            if (percent_parse_digit(d, src, n, dst, cap, &sp, &dp) == QUIVEN_PERCENT_PENDING)
                break;
            continue;
        }
        decode_plain(d, in, n, dst, cap, apart, sp, dp);
        if (sp == n || dp == cap)
            break;
        sp++;  // the '%'
        d->stack[0] = quiven_percent_entry{0, QUIVEN_PERCENT_BARE};
        d->top = 0;
        d->pending = 1;
    }
    *src_len = sp;
    *dst_len = dp;
    return 0;
}

int quiven_percent_decode_char(quiven_percent *d, const char *src, size_t *src_len, char *dst,
                               size_t *dst_len)
{
    size_t sp = 0, dp = 0;
    int rc = QUIVEN_PERCENT_PENDING;
    if (*src_len > 0 && *dst_len > 0) {
        if (!stack_empty(d)) {
            rc = percent_parse_digit(d, src, *src_len, dst, *dst_len, &sp, &dp);
        } else if (src[0] != '%') {
            char c = src[0];
            if (c == '+' && d->limits->plus_limit > 0) {
                c = ' ';
                d->flags |= QUIVEN_PERCENT_CHANGED;
            }
            dst[dp++] = c;
            sp = 1;
            rc = QUIVEN_PERCENT_DECIDED;
        } else {
            sp = 1;
            d->stack[0] = quiven_percent_entry{0, QUIVEN_PERCENT_BARE};
            d->top = 0;
            d->pending = 1;
            rc = percent_parse_digit(d, src, *src_len, dst, *dst_len, &sp, &dp);
        }
    }
    *src_len = sp;
    *dst_len = dp;
    return rc;
}

int quiven_percent_flush(quiven_percent *d, char *dst, size_t *dst_len)
{
    if (*dst_len < d->pending) {
        *dst_len = 0;
        return 0;
    }
    io o{nullptr, 0, dst, *dst_len, 0, 0};
    write_all(d, o);
    *dst_len = o.dp;
    return 0;
}

size_t quiven_percent_out_len(const quiven_percent *d, size_t n) { return n + d->pending; }

size_t quiven_percent_pending_max(const quiven_percent *d)
{
    return 2 * size_t(d->limits->level_limit) + 1;
}

int quiven_percent_plus_seen(const quiven_percent *d) { return d->flags & QUIVEN_PERCENT_CHANGED; }

int quiven_percent_set_new_args(const quiven_env *env, quiven_percent *d,
                                quiven_percent_limits *limits, uint32_t max_level,
                                uint32_t plus_limit)
{
    if (limits->max_level_seen == limits->level_limit ||
        limits->max_plus_level_seen == limits->plus_limit ||
        limits->max_plus_level_seen > plus_limit ||
        uint64_t(limits->max_level_seen) > uint64_t(max_level) + 1 || max_level == UINT32_MAX)
        return -4;
    if (d != nullptr) {
        // The open escapes must fit the new stack: its bottom entry has the
        // highest level, and the entry count is at most that level + 1.
        if (!stack_empty(d) && d->stack[0].level > max_level)
            return -4;
        const size_t old_size = d->limits->level_limit;
        const size_t new_size = size_t(max_level) + 1;
        void *p = quiven_mem_realloc(env, d->stack, new_size * sizeof(quiven_percent_entry));
        if (p == nullptr) {
            JLOG(env->log, JLOG_ERR, "util.percent", "memory realloc error");
            return -1;
        }
        d->stack = static_cast<quiven_percent_entry *>(p);
        if (new_size > old_size)
            memset(d->stack + old_size, 0, (new_size - old_size) * sizeof(quiven_percent_entry));
    }
    limits->plus_limit = plus_limit;
    limits->level_limit = max_level + 1;
    return 0;
}
