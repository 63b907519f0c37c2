// Mask texts: parsing into per-entry severity sets and facility patterns,
// and the (facility, severity) test with its two one-facility caches.
//
// A mask text is entries separated by ';'.  Entry i gives entries[i] (its
// severity set) and pattern number i of the matcher; entries that are
// empty or blank take no number.  An entry is cut at its first '@'.
//
// The pattern of a facility name list is one anchored expression:
//     ^( item item ... )$
//     item of a positive name N:  [|](N|N\..*)     ('|' unless first)
//     item of the name "*":       [|](.*)
//     item of a negated name N:   &~(N|N\..*)      (first: ~(.*) before it)
// N escaped: a backslash before each of & ( ) * . \ | ~.  Since '&' binds
// tighter than '|', each positive name and the negated names right after
// it form one group: "a,!a.b,c" is (a minus a.b) or c.

#include "jlog/jlog_mask.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct Span {
    const char *p;
    uint32_t n;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

Span ltrim(Span s)
{
    while (s.n > 0 && is_blank(*s.p)) {
        s.p++;
        s.n--;
    }
    return s;
}

Span trim(Span s)
{
    s = ltrim(s);
    while (s.n > 0 && is_blank(s.p[s.n - 1]))
        s.n--;
    return s;
}

bool equals(Span s, const char *word, size_t len)
{
    return s.n == len && memcmp(s.p, word, len) == 0;
}

// Calls fn on every piece of s between separators, left to right; the
// first non-zero result stops the walk and is returned.
template <typename Fn>
int split(Span s, char sep, Fn fn)
{
    const char *p = s.p;
    const char *end = s.p + s.n;
    for (;;) {
        const char *q = p < end ? static_cast<const char *>(memchr(p, sep, size_t(end - p))) : nullptr;
        if (q == nullptr)
            q = end;
        int rc = fn(Span{p, uint32_t(q - p)});
        if (rc != 0)
            return rc;
        if (q == end)
            return 0;
        p = q + 1;
    }
}

// Calls fn(word, negated) on every word of a ','-separated list: blanks
// around a word are removed and empty words skipped; a leading '!' (and
// the blanks after it) negates the word, and a word that is only '!' is 22.
template <typename Fn>
int each_word(Span list, Fn fn)
{
    return split(list, ',', [&fn](Span w) {
        w = trim(w);
        if (w.n == 0)
            return 0;
        const bool negated = w.p[0] == '!';
        if (negated) {
            w = ltrim(Span{w.p + 1, w.n - 1});
            if (w.n == 0)
                return EINVAL;
        }
        return fn(w, negated);
    });
}

// Bits of one severity name with its suffix ('+', '-' or 0).
int severity_word_bits(Span name, char suffix, uint32_t *bits)
{
    if (equals(name, "all", 3)) {
        *bits = ~0u;
        return 0;
    }
    if (equals(name, "none", 4)) {
        *bits = suffix == '+' ? ~0u : 0u;
        return 0;
    }
    for (uint32_t n = 0;; n++) {
        const jlog_severity_desc *d = jlog_get_severity_desc(n);
        if (d == nullptr)
            return EINVAL;
        if (!equals(name, d->name, d->name_len))
            continue;
        if (suffix == '+')
            *bits = ~0u << n;
        else if (suffix == '-')
            *bits = (2u << n) - 1u;
        else
            *bits = 1u << n;
        return 0;
    }
}

constexpr uint32_t kPatternStart = 248;

// The growing text of a name-list pattern, kept terminated.
class PatternBuf {
public:
    ~PatternBuf() { free(data_); }

    // Room for n more bytes and the terminator; the size starts at 248
    // and doubles.
    int reserve(uint64_t n)
    {
        uint64_t need = uint64_t(len_) + n + 1;
        uint64_t size = size_ != 0 ? size_ : kPatternStart;
        while (size < need)
            size *= 2;
        if (size > UINT32_MAX)
            return ENOMEM;
        if (size == size_)
            return 0;
        char *d = static_cast<char *>(realloc(data_, size));
        if (d == nullptr)
            return ENOMEM;
        data_ = d;
        size_ = uint32_t(size);
        return 0;
    }

    // Callers reserve first.
    void put(const char *s, size_t n)
    {
        memcpy(data_ + len_, s, n);
        len_ += uint32_t(n);
        data_[len_] = '\0';
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put_escaped(Span s)
    {
        for (uint32_t i = 0; i < s.n; i++) {
            if (needs_escape(s.p[i]))
                data_[len_++] = '\\';
            data_[len_++] = s.p[i];
        }
        data_[len_] = '\0';
    }

    static bool needs_escape(char c) { return c != '\0' && strchr("&()*.\\|~", c) != nullptr; }
    static uint64_t escaped_len(Span s)
    {
        uint64_t n = s.n;
        for (uint32_t i = 0; i < s.n; i++)
            n += needs_escape(s.p[i]);
        return n;
    }

    void release_to(jlog_pattern *out)
    {
        out->text = data_;
        out->len = len_;
        out->owned = data_;
        out->size = size_;
        data_ = nullptr;
    }

private:
    char *data_ = nullptr;
    uint32_t len_ = 0;
    uint32_t size_ = 0;
};

int names_pattern(Span list, jlog_pattern *out)
{
    PatternBuf buf;
    int rc = buf.reserve(2);
    if (rc != 0)
        return rc;
    buf.put("^(");
    bool first = true;
    rc = each_word(list, [&](Span name, bool negated) {
        const char *prefix = negated ? "&~" : first ? "" : "|";
        const char *lead = negated && first ? "~(.*)" : "";
        const bool star = equals(name, "*", 1);
        const uint64_t esc = star ? 0 : PatternBuf::escaped_len(name);
        int r = buf.reserve(strlen(lead) + strlen(prefix) + (star ? 4 : 2 * esc + 7));
        if (r != 0)
            return r;
        buf.put(lead);
        buf.put(prefix);
        if (star) {
            buf.put("(.*)");
        } else {
            buf.put("(");
            buf.put_escaped(name);
            buf.put("|");
            buf.put_escaped(name);
            buf.put("\\..*)");
        }
        first = false;
        return 0;
    });
    if (rc == 0)
        rc = buf.reserve(2);
    if (rc != 0)
        return rc;
    buf.put(")$");
    buf.release_to(out);
    return 0;
}

int add_entry(jlog_mask *m, Span entry)
{
    entry = ltrim(entry);
    if (entry.n == 0)
        return 0;
    const char *at = static_cast<const char *>(memchr(entry.p, '@', entry.n));
    Span sev = entry;
    Span fac{entry.p + entry.n, 0};
    if (at != nullptr) {
        sev.n = uint32_t(at - entry.p);
        fac = Span{at + 1, uint32_t(entry.p + entry.n - at - 1)};
    }
    uint32_t bits;
    int rc = jlog_mask_severities(sev.p, sev.n, &bits);
    if (rc != 0)
        return rc;
    if (m->count == m->capacity) {
        uint32_t cap = m->capacity != 0 ? m->capacity * 2 : 1;
        auto *e = static_cast<uint32_t *>(realloc(m->entries, size_t(cap) * sizeof(uint32_t)));
        if (e == nullptr)
            return ENOMEM;
        m->entries = e;
        m->capacity = cap;
    }
    jlog_pattern pat;
    rc = jlog_facility_pattern(fac.p, fac.n, &pat);
    if (rc != 0)
        return rc;
    rc = jlog_add_facility_pattern(&m->matcher, pat.text, pat.len);
    jlog_pattern_release(&pat);
    if (rc != 0)
        return rc;
    m->entries[m->count++] = bits;
    return 0;
}

void refresh_cache(const char **facility, uint32_t *length, uint32_t *bits, const char *fac,
                   uint32_t len, uint32_t bit)
{
    if (*facility == fac && *length == len) {
        *bits |= bit;
    } else {
        *facility = fac;
        *length = len;
        *bits = bit;
    }
}

}  // namespace

int jlog_mask_severities(const char *part, uint32_t len, uint32_t *bits)
{
    uint32_t set = 0;
    int rc = each_word(Span{part, len}, [&](Span w, bool negated) {
        char suffix = 0;
        if (w.p[w.n - 1] == '+' || w.p[w.n - 1] == '-') {
            suffix = w.p[w.n - 1];
            w = trim(Span{w.p, w.n - 1});
            if (w.n == 0)
                return EINVAL;
        }
        uint32_t b;
        int r = severity_word_bits(w, suffix, &b);
        if (r != 0)
            return r;
        set = negated ? set & ~b : set | b;
        return 0;
    });
    if (rc == 0)
        *bits = set;
    return rc;
}

int jlog_facility_pattern(const char *part, uint32_t len, jlog_pattern *out)
{
    *out = jlog_pattern{"", 0, nullptr, 0};
    Span s = ltrim(Span{part, len});
    if (trim(s).n == 0)
        return 0;
    if (s.n >= 3 && memcmp(s.p, "re:", 3) == 0) {
        out->text = s.p + 3;
        out->len = s.n - 3;
        return 0;
    }
    return names_pattern(s, out);
}

void jlog_pattern_release(jlog_pattern *p)
{
    free(p->owned);
    *p = jlog_pattern{"", 0, nullptr, 0};
}

int jlog_mask_compile(const char *text, uint32_t len, jlog_mask *out)
{
    *out = jlog_mask{};
    if (len == 0)
        return 0;
    int rc = split(Span{text, len}, ';', [out](Span e) { return add_entry(out, e); });
    if (rc != 0)
        jlog_mask_release(out);
    return rc;
}

void jlog_mask_release(jlog_mask *mask)
{
    jlog_matcher_destroy(mask->matcher);
    free(mask->entries);
    *mask = jlog_mask{};
}

int jlog_mask_test(jlog *log, const char *facility, uint32_t facility_len, uint32_t severity,
                   uint32_t flags)
{
    if (severity >= 32)
        return EACCES;  // in no set
    const uint32_t bit = 1u << severity;
    const bool cached = (flags & JLOG_TEST_NOCACHE) == 0;
    if (cached && log->allowed_facility == facility && log->allowed_length == facility_len &&
        (log->allowed_severities & bit) != 0)
        return 0;
    uint32_t set = 0;
    if (log->matcher != nullptr) {
        const size_t *accepted;
        size_t count;
        int rc = jlog_matcher_run(log->matcher, facility, facility_len, &accepted, &count);
        if (rc != 0)
            return rc;
        for (size_t i = 0; i < count; i++)
            set |= log->entries[accepted[i]];
    }
    if ((set & bit) != 0) {
        if (cached)
            refresh_cache(&log->allowed_facility, &log->allowed_length, &log->allowed_severities,
                          facility, facility_len, bit);
        return 0;
    }
    if (cached)
        refresh_cache(&log->denied_facility, &log->denied_length, &log->denied_severities,
                      facility, facility_len, bit);
    return EACCES;
}
