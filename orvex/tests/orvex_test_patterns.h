// Random patterns and texts from the syntax that this engine shares with
// the common backtracking and automaton engines, for differential tests.
//
// Patterns use the letters a b c A 0, the byte 0xE9, the dot, escapes and
// classes (\d \D \xHH \n), bracket sets, groups, alternatives and every
// kind of count; with anchors, '^' and '$' stand only at the ends of
// top-level alternatives, where they mean the same in every engine.  Texts
// are up to 8 bytes from those that the patterns name, a newline and a dot.
#ifndef ORVEX_TEST_PATTERNS_H
#define ORVEX_TEST_PATTERNS_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace orvex_test {

class PatternGenerator {
public:
    explicit PatternGenerator(uint32_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string pattern(bool anchors)
    {
        std::string out;
        for (int i = 0, n = pick(4) == 0 ? 2 : 1; i < n; ++i) {
            if (i)
                out += "|";
            if (anchors && pick(4) == 0)
                out += "^";
            out += concatenation(3);
            if (anchors && pick(4) == 0)
                out += "$";
        }
        return out;
    }

    std::string input()
    {
        static const char kBytes[] = {'a', 'b', 'c', 'A', '0', '\n', '\xe9', '.'};
        std::string s;
        for (int i = 0, n = pick(9); i < n; ++i)
            s += kBytes[pick(8)];
        return s;
    }

private:
    std::string concatenation(int depth)
    {
        std::string out;
        for (int i = 0, n = pick(4); i < n; ++i)
            out += iteration(depth);
        return out;
    }

    std::string alternative(int depth)
    {
        std::string out = concatenation(depth);
        for (int i = 0, n = pick(3); i < n; ++i)
            out += "|" + concatenation(depth);
        return out;
    }

    std::string iteration(int depth)
    {
        std::string t = term(depth);
        switch (pick(10)) {
        case 0:
            return t + "*";
        case 1:
            return t + "+";
        case 2:
            return t + "?";
        case 3:
            return t + "{" + std::to_string(pick(3)) + "}";
        case 4:
            return t + "{" + std::to_string(pick(2)) + ",}";
        case 5: {
            int lo = pick(3);
            return t + "{" + std::to_string(lo) + "," + std::to_string(lo + pick(3)) + "}";
        }
        default:
            return t;
        }
    }

    std::string term(int depth)
    {
        static const char *const kAtoms[] = {
            "a", "b", "c", "A", "0", "\xe9", ".", "\\.", "\\d", "\\D", "\\x61", "\\xe9", "\\n",
            "\\*", "\\\\", "]", "}",
        };
        static const char *const kItems[] = {
            "a", "b", "c", "A", "0", "\xe9", "a-c", "\\d", "\\n", "*", "\\]", "\\\\", "\\^",
        };
        int r = pick(100);
        if (depth > 0 && r < 20)
            return "(" + alternative(depth - 1) + ")";
        if (r < 35) {
            std::string s = pick(3) == 0 ? "[^" : "[";
            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                s += kItems[pick(sizeof kItems / sizeof kItems[0])];
            return s + "]";
        }
        return kAtoms[pick(sizeof kAtoms / sizeof kAtoms[0])];
    }

    std::mt19937 rng_;
};

// The text with bytes outside printable ASCII written as \xHH.
inline std::string show(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace orvex_test

#endif  // ORVEX_TEST_PATTERNS_H
