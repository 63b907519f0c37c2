// Syntax trees of patterns.
//
// The parser (lexer.cpp) turns a pattern into a Node tree; the automaton
// builder (fsm_build.cpp) turns the tree into an Fsm under an input
// encoding.  Characters are 32-bit codes: a pattern byte is widened as a
// signed 8-bit value (so 0x80..0xFF become 0xFFFFFF80..0xFFFFFFFF), a \x
// sequence gives its code as written.  Character sets are kept as sorted
// disjoint intervals of codes, never as enumerations, because a range such
// as "a" to a raw 0xFF byte spans almost the whole 32-bit space.
#ifndef ORVEX_SYNTAX_H
#define ORVEX_SYNTAX_H

#include <cstdint>
#include <memory>
#include <vector>

namespace orvex {

using Char = uint32_t;

struct CharRange {
    Char lo;
    Char hi;
};

class CharSet {
public:
    CharSet() = default;
    CharSet(Char c) { add(c, c); }

    void add(Char lo, Char hi);
    void add(const CharSet &other);
    // Adds the other case of every ASCII letter in the set.
    void fold_case();

    bool empty() const { return ranges_.empty(); }
    const std::vector<CharRange> &ranges() const { return ranges_; }

private:
    std::vector<CharRange> ranges_;  // sorted, disjoint, not adjacent
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
    enum class Kind : uint8_t {
        kEmpty,        // the empty text
        kChars,        // one character of `chars` (negated: of the dot, not of `chars`)
        kDot,          // one character of the encoding's dot
        kBegin,        // the begin mark
        kEnd,          // the end mark
        kConcat,       // kids in order
        kAlternative,  // any kid
        kConjunction,  // every kid
        kNegation,     // not kids[0]
        kRepeat,       // kids[0] between min and max times
    };
    static constexpr uint32_t kUnbounded = UINT32_MAX;

    explicit Node(Kind k) : kind(k) {}

    Kind kind;
    bool negated = false;
    CharSet chars;
    uint32_t min = 0;
    uint32_t max = 0;
    std::vector<NodePtr> kids;
};

}  // namespace orvex

#endif  // ORVEX_SYNTAX_H
