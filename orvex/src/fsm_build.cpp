// Syntax tree -> automaton.  Intersection is built as ~(~a | ~b) and a
// complement determinizes and minimizes its operand, so both may fail with
// ComplexityError like a compile.
#include "lexer.h"

namespace orvex {

// Turns a syntax tree into an automaton by recursion: a node's children are built by further calls
// and merged into one Fsm. Leaves come from the encoding, or are single mark codes. Nodes with
// several children fold them from left to right, so the result grows in place.
Fsm build_fsm(const Node &n, const Encoding &enc)
{
    switch (n.kind) {
    case Node::Kind::kEmpty:
        return Fsm::empty_text();
    case Node::Kind::kChars:
        return n.negated ? enc.chars_except(n.chars) : enc.chars(n.chars);
    case Node::Kind::kDot:
        return enc.dot();
    case Node::Kind::kBegin: {
        const CodeRange mark[] = {{layout::kBeginMark, layout::kBeginMark}};
        return Fsm::codes(mark);
    }
    case Node::Kind::kEnd: {
        const CodeRange mark[] = {{layout::kEndMark, layout::kEndMark}};
        return Fsm::codes(mark);
    }
    case Node::Kind::kConcat: {
        // The empty text is neutral for append(), which simply takes over the first child.
        Fsm f = Fsm::empty_text();
        for (const NodePtr &k : n.kids)
            f.append(build_fsm(*k, enc));
        return f;
    }
    case Node::Kind::kAlternative: {
        Fsm f = build_fsm(*n.kids[0], enc);
        for (size_t i = 1; i < n.kids.size(); ++i)
            f.alternate(build_fsm(*n.kids[i], enc));
        return f;
    }
    case Node::Kind::kConjunction: {
        // The first child seeds the result, so the node must have one.
        Fsm f = build_fsm(*n.kids[0], enc);
        for (size_t i = 1; i < n.kids.size(); ++i)
            f.intersect(build_fsm(*n.kids[i], enc));
        return f;
    }
    case Node::Kind::kNegation: {
        Fsm f = build_fsm(*n.kids[0], enc);
        f.complement();
        return f;
    }
    case Node::Kind::kRepeat: {
        Fsm f = build_fsm(*n.kids[0], enc);
        // The tree and Fsm each define their own kUnbounded, so an open count is translated.
        f.repeat(n.min, n.max == Node::kUnbounded ? Fsm::kUnbounded : n.max);
        return f;
    }
    }
    return Fsm();
}

}  // namespace orvex
