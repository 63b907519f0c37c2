// Facility matcher for log masks, deciding the anchored subset of the
// pattern language described in jlog_matcher.h.
//
// Why the subset is exact: a surrounded pattern ^X$ matches a facility w
// when the text  <begin mark> w <end mark>  contains  <begin> u <end>  with
// u in X; the marks only occur at the two ends, so u = w, and w holds bytes
// only.  X is therefore only ever asked about byte strings, where '.'
// matches every byte and '~' is the complement within byte strings.  The
// empty pattern, surrounded, matches every text.
//
// Grammar accepted (anything else is ENOSYS; nothing is guessed):
//   pattern := ""  |  '^' seq '$'
//   alt     := conj ( '|' conj )*
//   conj    := neg ( '&' neg )*
//   neg     := '~' seq  |  seq
//   seq     := '(' alt ')'  |  literal* [ '.*' ]
//   literal := any byte but | ( ) . * + ? ^ $ \ [ ] { } & ~
//            | '\' followed by one of those
// A seq that is followed by anything but a closing token (| & ) $ end)
// would be a concatenation or a count, outside the subset.

#include "jlog/jlog_matcher.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

enum class Kind : uint8_t { kAll, kExact, kPrefix, kAlt, kAnd, kNot };

struct Node {
    Kind kind = Kind::kExact;
    std::string text;        // kExact, kPrefix
    std::vector<Node> kids;  // kAlt, kAnd: two or more; kNot: one
};

// Nesting depth past which a pattern is refused instead of recursing on.
constexpr int kMaxDepth = 200;

bool is_operator(char c)
{
    return strchr("|().*+?^$\\[]{}&~", c) != nullptr && c != '\0';
}

class Parser {
public:
    Parser(const char *p, uint32_t n) : p_(p), end_(p + n) {}

    // 0 and *out, or ENOSYS.
    int parse(Node *out)
    {
        if (p_ == end_) {
            out->kind = Kind::kAll;
            return 0;
        }
        if (!eat('^') || !seq(out, 0) || !eat('$') || p_ != end_)
            return ENOSYS;
        return 0;
    }

private:
    bool peek(char c) const { return p_ < end_ && *p_ == c; }
    bool eat(char c)
    {
        if (!peek(c))
            return false;
        p_++;
        return true;
    }

    // One operand list joined by sep; a single operand stays itself.
    template <typename Sub>
    bool list(Node *out, int depth, char sep, Kind kind, Sub sub)
    {
        Node first;
        if (!(this->*sub)(&first, depth))
            return false;
        if (!peek(sep)) {
            *out = std::move(first);
            return true;
        }
        out->kind = kind;
        out->kids.push_back(std::move(first));
        while (eat(sep)) {
            out->kids.emplace_back();
            if (!(this->*sub)(&out->kids.back(), depth))
                return false;
        }
        return true;
    }

    bool alt(Node *out, int depth) { return list(out, depth, '|', Kind::kAlt, &Parser::conj); }
    bool conj(Node *out, int depth) { return list(out, depth, '&', Kind::kAnd, &Parser::neg); }

    bool neg(Node *out, int depth)
    {
        if (!eat('~'))
            return seq(out, depth);
        out->kind = Kind::kNot;
        out->kids.emplace_back();
        return seq(&out->kids.back(), depth);
    }

    bool seq(Node *out, int depth)
    {
        if (eat('(')) {
            if (depth >= kMaxDepth)
                return false;
            return alt(out, depth + 1) && eat(')');
        }
        out->kind = Kind::kExact;
        while (p_ < end_) {
            char c = *p_;
            if (c == '\\') {
                if (end_ - p_ < 2 || !is_operator(p_[1]))
                    return false;  // class, \x sequence or error
                out->text.push_back(p_[1]);
                p_ += 2;
            } else if (is_operator(c)) {
                break;
            } else {
                out->text.push_back(c);
                p_++;
            }
        }
        if (peek('.')) {
            p_++;
            if (!eat('*'))
                return false;
            out->kind = Kind::kPrefix;
        }
        return true;
    }

    const char *p_;
    const char *end_;
};

bool same_bytes(const char *a, const std::string &b, size_t n)
{
    return n == 0 || memcmp(a, b.data(), n) == 0;
}

bool matches(const Node &n, const char *s, size_t len)
{
    switch (n.kind) {
    case Kind::kAll:
        return true;
    case Kind::kExact:
        return len == n.text.size() && same_bytes(s, n.text, len);
    case Kind::kPrefix:
        return len >= n.text.size() && same_bytes(s, n.text, n.text.size());
    case Kind::kAlt:
        for (const Node &k : n.kids)
            if (matches(k, s, len))
                return true;
        return false;
    case Kind::kAnd:
        for (const Node &k : n.kids)
            if (!matches(k, s, len))
                return false;
        return true;
    case Kind::kNot:
        return !matches(n.kids[0], s, len);
    }
    return false;
}

}  // namespace

struct jlog_matcher {
    std::vector<Node> patterns;
    std::vector<size_t> accepted;  // capacity kept at patterns.size()
};

int jlog_add_facility_pattern(jlog_matcher **m, const char *pattern, uint32_t len)
{
    try {
        Node node;
        int rc = Parser(pattern, len).parse(&node);
        if (rc != 0)
            return rc;
        jlog_matcher *dst = *m;
        jlog_matcher *fresh = nullptr;
        if (dst == nullptr)
            dst = fresh = new jlog_matcher;
        try {
            dst->accepted.reserve(dst->patterns.size() + 1);
            dst->patterns.push_back(std::move(node));
        } catch (...) {
            delete fresh;
            throw;
        }
        *m = dst;
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return ENOMEM;
    }
}

int jlog_matcher_run(jlog_matcher *m, const char *facility, uint32_t len,
                     const size_t **accepted, size_t *count)
{
    m->accepted.clear();
    for (size_t i = 0; i < m->patterns.size(); i++)
        if (matches(m->patterns[i], facility, len))
            m->accepted.push_back(i);  // within the reserved capacity
    *accepted = m->accepted.data();
    *count = m->accepted.size();
    return 0;
}

void jlog_matcher_destroy(jlog_matcher *m) { delete m; }
