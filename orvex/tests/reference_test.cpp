// Random expressions checked against a deliberately naive reference.
//
// The generator builds an expression tree together with its pattern text.
// The reference decides, by dynamic programming over all substrings, which
// pieces of a code sequence (bytes and marks) the tree matches; it knows
// nothing of automata.  Every sequence over a small alphabet is then fed
// code by code to the compiled scanner, plain and surrounded, of both kinds,
// and the final flag after every prefix must equal the reference's answer.
// This covers the operators no other engine has (& and ~), marks anywhere,
// counts, case folding and the canonization of every compile.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <random>
#include <string>
#include <vector>

#include "orvex_test_util.h"

namespace {

// Random expression trees are checked here on two independent paths that must agree. Generator
// builds a tree and its pattern text together; the text is compiled into two scanners, while eval
// works on the tree alone and never reads the text. eval turns each node into a matrix of matched
// spans, combining its children's matrices bottom-up. The test then steps both scanners through a
// code sequence and compares their final flags with the matrix after every step. The marks take
// codes above 255, so a test for c < 256 tells bytes from marks.
constexpr int kBegin = 258;
constexpr int kEnd = 259;
// Spans end at 0 to 4, so a row needs five bits. One more code would multiply the sequences by
// six, and the literal 1296 in the test would have to follow.
constexpr int kMaxLen = 4;

// kCat, kAlt and kAnd combine all their kids; kNot and kRep read only kids[0]. The text carries no
// parentheses of its own around the whole, so the parent adds them where its operator binds
// tighter.
struct Expr {
    enum Kind { kEmpty, kSet, kDot, kBegin, kEnd, kCat, kAlt, kAnd, kNot, kRep } kind = kEmpty;
    std::bitset<256> bytes;  // kSet, before case folding
    bool negated = false;    // kSet: the dot minus `bytes`
    int min = 0, max = 0;    // kRep; max < 0 is unbounded
    std::vector<Expr> kids;
    std::string text;

    // True when a count can follow the text directly. kEmpty is left out because its text is
    // empty: a count on it has to print as "()*".
    bool atom() const { return kind == kSet || kind == kDot || kind == kBegin || kind == kEnd; }
};

// ---- the reference ------------------------------------------------------------

// m[i] has bit j set when the expression matches codes [i, j) of the sequence.
using Matrix = std::array<uint32_t, kMaxLen + 1>;

// Matches just the empty span at each position, which makes it the neutral element of compose and
// the zeroth power of a repetition.
Matrix identity(int n)
{
    Matrix m{};
    for (int i = 0; i <= n; ++i)
        m[i] = 1u << i;
    return m;
}

// Joins a span [i, k) of a with a span [k, j) of b. On the codes "ab", a[0] = 0b10 for 'a' and
// b[1] = 0b100 for 'b' give c[0] = 0b100, the span [0, 2). An empty row in a leaves an empty row
// in the result.
Matrix compose(const Matrix &a, const Matrix &b, int n)
{
    Matrix c{};
    for (int i = 0; i <= n; ++i)
        for (int k = i; k <= n; ++k)
            if (a[i] >> k & 1)
                c[i] |= b[k];
    return c;
}

// Adds the other case of each ASCII letter present; 0xE9 and other high bytes stay as they are.
std::bitset<256> folded(std::bitset<256> b, bool ci)
{
    if (!ci)
        return b;
    std::bitset<256> out = b;
    for (int c = 'A'; c <= 'Z'; ++c) {
        if (b[c] || b[c | 0x20]) {
            out.set(c);
            out.set(c | 0x20);
        }
    }
    return out;
}

// An entry [i, j) depends only on the codes inside that span, so one matrix for the whole sequence
// also answers for each of its prefixes. Unqualified kBegin and kEnd here are the mark codes, not
// the enumerators of Expr.
Matrix eval(const Expr &e, const std::vector<int> &s, bool ci)
{
    int n = static_cast<int>(s.size());
    Matrix m{};
    auto single = [&](auto pred) {
        for (int i = 0; i < n; ++i)
            if (pred(s[i]))
                m[i] |= 1u << (i + 1);
    };
    switch (e.kind) {
    case Expr::kEmpty:
        return identity(n);
    case Expr::kSet: {
        std::bitset<256> b = folded(e.bytes, ci);
        // Negation comes after folding, so [^a] ignoring case rejects both 'a' and 'A'. A negated
        // set still matches bytes only, never a mark.
        single([&](int c) { return c < 256 && b[c] != e.negated; });
        return m;
    }
    case Expr::kDot:
        single([](int c) { return c < 256; });
        return m;
    case Expr::kBegin:
        single([](int c) { return c == kBegin; });
        return m;
    case Expr::kEnd:
        single([](int c) { return c == kEnd; });
        return m;
    case Expr::kCat:
        m = identity(n);
        for (const Expr &k : e.kids)
            m = compose(m, eval(k, s, ci), n);
        return m;
    case Expr::kAlt:
        for (const Expr &k : e.kids) {
            Matrix x = eval(k, s, ci);
            for (int i = 0; i <= n; ++i)
                m[i] |= x[i];
        }
        return m;
    case Expr::kAnd:
        // Starts from the first kid, since intersecting with the zeroed m would leave nothing.
        m = eval(e.kids[0], s, ci);
        for (size_t j = 1; j < e.kids.size(); ++j) {
            Matrix x = eval(e.kids[j], s, ci);
            for (int i = 0; i <= n; ++i)
                m[i] &= x[i];
        }
        return m;
    case Expr::kNot: {
        Matrix x = eval(e.kids[0], s, ci);
        // The complement must keep only real spans, i <= j <= n. With n = 4 and i = 1 the mask is
        // 0b11111 & ~0b1 = 0b11110; without it, bits for ends before the start would be set and
        // compose would carry them on.
        for (int i = 0; i <= n; ++i)
            m[i] = ~x[i] & (((1u << (n + 1)) - 1) & ~((1u << i) - 1));
        return m;
    }
    case Expr::kRep: {
        Matrix x = eval(e.kids[0], s, ci);
        Matrix p = identity(n);
        for (int k = 0; k < e.min; ++k)
            p = compose(p, x, n);
        if (e.max < 0) {
            Matrix star = identity(n);
            // Each useful extra copy consumes at least one code, so n rounds already reach every
            // span and the loop ends even when x matches the empty text.
            for (int k = 0; k <= n; ++k) {
                Matrix grown = compose(star, x, n);
                for (int i = 0; i <= n; ++i)
                    star[i] |= grown[i];
            }
            return compose(p, star, n);
        }
        m = p;
        // p holds exactly k copies on entry and k + 1 after compose. For {1,3} the union is x, xx
        // and xxx; for {0} the loop is skipped and the identity remains.
        for (int k = e.min; k < e.max; ++k) {
            p = compose(p, x, n);
            for (int i = 0; i <= n; ++i)
                m[i] |= p[i];
        }
        return m;
    }
    }
    return m;
}

// ---- the generator ----------------------------------------------------------------

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Parentheses follow the binding order, loosest first: |, &, ~, concatenation, counts. A
    // missing pair would make the text mean something other than the tree and show up as a false
    // mismatch. Depth 0 forces an atom, which bounds the recursion.
    Expr expr(int depth)
    {
        int r = pick(100);
        if (depth == 0 || r < 35)
            return atom();
        Expr e;
        if (r < 50) {
            e.kind = Expr::kCat;
            for (int i = 0, n = 2 + pick(2); i < n; ++i)
                e.kids.push_back(expr(depth - 1));
            for (const Expr &k : e.kids)
                e.text += (k.kind == Expr::kAlt || k.kind == Expr::kAnd || k.kind == Expr::kNot ||
                           k.kind == Expr::kEmpty)
                              ? "(" + k.text + ")"
                              : k.text;
        } else if (r < 62 || r < 72) {
            e.kind = r < 62 ? Expr::kAlt : Expr::kAnd;
            const char *op = r < 62 ? "|" : "&";
            for (int i = 0; i < 2; ++i) {
                e.kids.push_back(expr(depth - 1));
                const Expr &k = e.kids.back();
                bool wrap = e.kind == Expr::kAnd && k.kind == Expr::kAlt;
                e.text += (i ? op : "") + (wrap ? "(" + k.text + ")" : k.text);
            }
        } else if (r < 82) {
            e.kind = Expr::kNot;
            e.kids.push_back(expr(depth - 1));
            const Expr &k = e.kids[0];
            bool wrap = k.kind == Expr::kAlt || k.kind == Expr::kAnd || k.kind == Expr::kNot;
            // No parentheses around a concatenation: "~ab" is the complement of the whole "ab", as
            // the tree has it.
            e.text = "~" + (wrap ? "(" + k.text + ")" : k.text);
        } else {
            e.kind = Expr::kRep;
            e.kids.push_back(expr(depth - 1));
            const Expr &k = e.kids[0];
            e.text = k.atom() ? k.text : "(" + k.text + ")";
            count(e);
        }
        return e;
    }

private:
    // Uniform in [0, n - 1], so n must be at least 1. The distribution's algorithm is left to the
    // standard library, so the same seed may give other patterns on another platform.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Sets the bounds and appends the matching suffix in one place, so the tree and the text
    // cannot drift apart. Short forms and their braced equivalents are both printed.
    void count(Expr &e)
    {
        switch (pick(6)) {
        case 0:
            e.min = 0, e.max = -1;
            e.text += pick(2) ? "*" : "{0,}";
            return;
        case 1:
            e.min = 1, e.max = -1;
            e.text += pick(2) ? "+" : "{1,}";
            return;
        case 2:
            e.min = 0, e.max = 1;
            e.text += pick(2) ? "?" : "{0,1}";
            return;
        case 3:
            e.min = e.max = pick(3);
            e.text += "{" + std::to_string(e.min) + "}";
            return;
        case 4:
            e.min = pick(3), e.max = -1;
            e.text += "{" + std::to_string(e.min) + ",}";
            return;
        default:
            e.min = pick(2), e.max = e.min + pick(3);
            e.text += "{" + std::to_string(e.min) + "," + std::to_string(e.max) + "}";
            return;
        }
    }

    struct Item {
        const char *text;
        const char *bytes;  // the bytes it stands for (for classes: see below)
    };

    Expr atom()
    {
        Expr e;
        int r = pick(100);
        if (r < 5)
            return e;  // the empty text, printed "()" where needed
        if (r < 12) {
            e.kind = Expr::kDot;
            e.text = ".";
            return e;
        }
        if (r < 18) {
            e.kind = pick(2) ? Expr::kBegin : Expr::kEnd;
            e.text = e.kind == Expr::kBegin ? "^" : "$";
            return e;
        }
        e.kind = Expr::kSet;
        if (r < 70) {
            static const Item singles[] = {
                {"a", "a"}, {"b", "b"}, {"A", "A"}, {"\xe9", "\xe9"}, {"\\x62", "b"},
                {"\\xe9", "\xe9"}, {"\\x{41}", "A"}, {"1", "1"}, {"\\.", "."},
            };
            // bytes lists what is excluded: \D is the dot minus the digits.
            static const Item negated[] = {{"\\D", "0123456789"}, {"\\L", nullptr}};
            if (pick(8) == 0) {
                const Item &it = negated[pick(2)];
                e.text = it.text;
                e.negated = true;
                add_bytes(e, it.bytes);
                return e;
            }
            // The 9 is the length of the table, as it is for items below; a new entry is never
            // drawn unless the number grows too.
            const Item &it = singles[pick(9)];
            e.text = it.text;
            add_bytes(e, it.bytes);
            return e;
        }
        static const Item items[] = {
            {"a", "a"}, {"b", "b"}, {"A", "A"}, {"\xe9", "\xe9"}, {"1", "1"},
            {"a-b", "ab"}, {"\\d", "0123456789"}, {"\\x41", "A"}, {"\\]", "]"},
        };
        e.negated = pick(3) == 0;
        e.text = e.negated ? "[^" : "[";
        for (int i = 0, n = 1 + pick(3); i < n; ++i) {
            const Item &it = items[pick(9)];
            e.text += it.text;
            add_bytes(e, it.bytes);
        }
        e.text += "]";
        return e;
    }

    // The cast matters for 0xE9: as a negative char it would become a huge index, and bitset::set
    // would throw.
    static void add_bytes(Expr &e, const char *bytes)
    {
        if (bytes == nullptr) {  // \L: the letters
            for (int c = 'A'; c <= 'Z'; ++c) {
                e.bytes.set(c);
                e.bytes.set(c | 0x20);
            }
            return;
        }
        for (const char *p = bytes; *p; ++p)
            e.bytes.set(static_cast<unsigned char>(*p));
    }

    std::mt19937 rng_;
};

TEST(Reference, RandomExpressionsAgreeOnEveryCodeSequence)
{
    static const int kAlphabet[] = {'a', 'b', 'A', 0xE9, kBegin, kEnd};
    constexpr int kSymbols = sizeof kAlphabet / sizeof kAlphabet[0];
    Generator gen(20240611);
    int checked = 0;
    for (int round = 0; round < 250; ++round) {
        Expr e = gen.expr(4);
        bool ci = round % 4 == 3;
        uint32_t flags = round % 2;
        auto plain = orvex_test::compile(e.text, {.ci = ci, .flags = flags});
        auto anywhere = orvex_test::compile(e.text, {.surround = true, .ci = ci, .flags = flags});
        ASSERT_TRUE(plain && anywhere) << "pattern [" << e.text << "] errno " << errno;

        std::vector<int> seq(kMaxLen);
        // Reads code as a base-6 number, lowest digit first: 8 gives the digits 2, 1, 0, 0, that
        // is 'A', 'b', 'a', 'a'.
        for (int code = 0; code < 1296; ++code) {  // kSymbols ^ kMaxLen sequences
            for (int i = 0, v = code; i < kMaxLen; ++i, v /= kSymbols)
                seq[i] = kAlphabet[v % kSymbols];
            Matrix m = eval(e, seq, ci);
            orvex_scanner_state p, a;
            orvex_scanner_init(plain.get(), &p);
            orvex_scanner_init(anywhere.get(), &a);
            bool seen = false;  // some substring of the prefix matches
            for (int k = 0; k <= kMaxLen; ++k) {
                if (k > 0) {
                    orvex_scanner_step(plain.get(), &p, static_cast<uint16_t>(seq[k - 1]));
                    orvex_scanner_step(anywhere.get(), &a, static_cast<uint16_t>(seq[k - 1]));
                }
                // Looks for a match ending exactly at k. seen is kept from shorter prefixes,
                // because the surrounded scanner must stay final once a match has gone by.
                for (int i = 0; i <= k; ++i)
                    seen = seen || (m[i] >> k & 1);
                bool whole = m[0] >> k & 1;
                if (orvex_scanner_final(plain.get(), &p) != whole ||
                    orvex_scanner_final(anywhere.get(), &a) != seen) {
                    std::string shown;
                    for (int i = 0; i < k; ++i)
                        shown += std::to_string(seq[i]) + " ";
                    FAIL() << "pattern [" << e.text << "] ci " << ci << " on codes " << shown
                           << ": expected whole " << whole << " anywhere " << seen;
                }
                ++checked;
            }
        }
    }
    // A full run makes 250 * 1296 * 5 = 1620000 comparisons, so this catches loops that were cut
    // down by mistake.
    EXPECT_GT(checked, 1000000);
}

}  // namespace
