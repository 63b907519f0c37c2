// Pattern parsing: characters -> syntax tree (grammar in lexer.h).
//
// Lexical rules:
// - Operators outside brackets: | ( ) . * + ? { ^ $ [ & ~.  An unescaped
//   ']' or '}' is an ordinary character.
// - A backslash escapes the next character.  An escaped operator character
//   (| ( ) . * + ? ^ $ \ [ ] { } & ~) is that character; an escaped class
//   letter (d s l c w n r t, upper case negated) is its class; \xHH and
//   \x{H...} give a code up to 0x10FFFF; anything else escaped, and a
//   pattern that ends in a backslash, is an error.
// - Brackets: '^' first negates; \- and the escaped operator characters are
//   literal, classes and \x work, any other unescaped character (including
//   '[', a later '^' and a '-' that cannot form a range) is literal.  A
//   range is a character, '-', and an unescaped character or a \x code; a
//   range may not run backwards.  Negated classes may be combined only with
//   each other, never with positive items or in a negated bracket.
// - Counts follow a term: * + ? {n} {n,} {n,m} (m >= n); one count per term.
// - With case ignored every character set gains the other case of its ASCII
//   letters.
#include "lexer.h"

#include <utility>

#include "errors.h"

namespace orvex {

// ---- character sets -----------------------------------------------------------

void CharSet::add(Char lo, Char hi)
{
    std::vector<CharRange> out;
    out.reserve(ranges_.size() + 1);
    bool placed = false;
    for (const CharRange &r : ranges_) {
        // r lies wholly before [lo, hi] and does not touch it
        if (r.hi < lo && lo - r.hi > 1) {
            out.push_back(r);
            continue;
        }
        // r lies wholly after and does not touch it
        if (r.lo > hi && r.lo - hi > 1) {
            if (!placed) {
                out.push_back(CharRange{lo, hi});
                placed = true;
            }
            out.push_back(r);
            continue;
        }
        lo = r.lo < lo ? r.lo : lo;
        hi = r.hi > hi ? r.hi : hi;
    }
    if (!placed)
        out.push_back(CharRange{lo, hi});
    ranges_ = std::move(out);
}

void CharSet::add(const CharSet &other)
{
    for (const CharRange &r : other.ranges_)
        add(r.lo, r.hi);
}

void CharSet::fold_case()
{
    CharSet extra;
    for (const CharRange &r : ranges_) {
        for (Char base : {Char{'A'}, Char{'a'}}) {
            Char lo = r.lo > base ? r.lo : base;
            Char hi = r.hi < base + 25 ? r.hi : base + 25;
            if (lo <= hi)
                extra.add(lo ^ 0x20, hi ^ 0x20);
        }
    }
    add(extra);
}

namespace {

const CharSet &class_set(Char letter)
{
    static const CharSet digits = [] {
        CharSet s;
        s.add('0', '9');
        return s;
    }();
    static const CharSet spaces = [] {
        CharSet s;
        for (Char c : {Char{' '}, Char{'\t'}, Char{'\r'}, Char{'\n'}, Char{0xA0}})
            s.add(c, c);
        return s;
    }();
    static const CharSet latin = [] {
        CharSet s;
        s.add('A', 'Z');
        s.add('a', 'z');
        return s;
    }();
    static const CharSet cyrillic = [] {
        CharSet s;
        s.add(0x410, 0x44F);
        s.add(0x401, 0x401);
        s.add(0x451, 0x451);
        return s;
    }();
    static const CharSet word = [] {
        CharSet s = latin;
        s.add(cyrillic);
        return s;
    }();
    static const CharSet lf('\n'), cr('\r'), tab('\t');
    switch (letter) {
    case 'd':
        return digits;
    case 's':
        return spaces;
    case 'l':
        return latin;
    case 'c':
        return cyrillic;
    case 'w':
        return word;
    case 'n':
        return lf;
    case 'r':
        return cr;
    default:
        return tab;
    }
}

bool is_class_letter(Char c)
{
    switch (c | 0x20) {
    case 'd': case 's': case 'l': case 'c': case 'w': case 'n': case 'r': case 't':
        return c < 0x80;
    default:
        return false;
    }
}

bool is_operator(Char c)
{
    switch (c) {
    case '|': case '(': case ')': case '.': case '*': case '+': case '?': case '^':
    case '$': case '\\': case '[': case ']': case '{': case '}': case '&': case '~':
        return true;
    default:
        return false;
    }
}

bool is_count_start(Char c)
{
    return c == '*' || c == '+' || c == '?' || c == '{';
}

int hex_value(Char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return static_cast<int>((c | 0x20) - 'a' + 10);
    return -1;
}

NodePtr make(Node::Kind k)
{
    return std::make_unique<Node>(k);
}

class Parser {
public:
    Parser(const std::vector<Char> &input, bool ci)
        : p_(input.data()), end_(input.data() + input.size()), ci_(ci)
    {
    }

    NodePtr run()
    {
        NodePtr tree = alternative(0);
        if (p_ != end_)
            fail(*p_ == ')' ? "unbalanced parentheses" : "syntax error");
        return tree;
    }

private:
    [[noreturn]] static void fail(const char *what) { throw SyntaxError(what); }

    bool at(Char c) const { return p_ != end_ && *p_ == c; }

    NodePtr alternative(int depth)
    {
        return operands(Node::Kind::kAlternative, '|', &Parser::conjunction, depth);
    }

    NodePtr conjunction(int depth)
    {
        return operands(Node::Kind::kConjunction, '&', &Parser::negation, depth);
    }

    // operand ( op operand )*, as one node of `kind` when op occurs.
    NodePtr operands(Node::Kind kind, Char op, NodePtr (Parser::*operand)(int), int depth)
    {
        NodePtr first = (this->*operand)(depth);
        if (!at(op))
            return first;
        NodePtr all = make(kind);
        all->kids.push_back(std::move(first));
        while (at(op)) {
            ++p_;
            all->kids.push_back((this->*operand)(depth));
        }
        return all;
    }

    NodePtr negation(int depth)
    {
        if (!at('~'))
            return concatenation(depth);
        ++p_;
        NodePtr neg = make(Node::Kind::kNegation);
        neg->kids.push_back(concatenation(depth));
        return neg;
    }

    NodePtr concatenation(int depth)
    {
        NodePtr cat = make(Node::Kind::kConcat);
        while (p_ != end_ && *p_ != '|' && *p_ != '&' && *p_ != ')' && *p_ != '~') {
            if (is_count_start(*p_))
                fail("nothing to repeat");
            NodePtr t = term(depth);
            uint32_t min, max;
            if (count(min, max)) {
                if (p_ != end_ && is_count_start(*p_))
                    fail("repeated count");
                NodePtr rep = make(Node::Kind::kRepeat);
                rep->min = min;
                rep->max = max;
                rep->kids.push_back(std::move(t));
                t = std::move(rep);
            }
            cat->kids.push_back(std::move(t));
        }
        if (cat->kids.empty())
            return make(Node::Kind::kEmpty);
        if (cat->kids.size() == 1)
            return std::move(cat->kids[0]);
        return cat;
    }

    bool count(uint32_t &min, uint32_t &max)
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '*':
            ++p_;
            min = 0;
            max = Node::kUnbounded;
            return true;
        case '+':
            ++p_;
            min = 1;
            max = Node::kUnbounded;
            return true;
        case '?':
            ++p_;
            min = 0;
            max = 1;
            return true;
        case '{':
            break;
        default:
            return false;
        }
        ++p_;
        min = number();
        max = min;
        if (at(',')) {
            ++p_;
            max = at('}') ? Node::kUnbounded : number();
        }
        if (!at('}'))
            fail("bad count");
        ++p_;
        if (max < min)
            fail("bad count");
        return true;
    }

    uint32_t number()
    {
        static constexpr uint32_t kMaxCount = 1000000000;
        if (p_ == end_ || *p_ < '0' || *p_ > '9')
            fail("bad count");
        uint32_t n = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            n = n * 10 + (*p_++ - '0');
            if (n > kMaxCount)
                fail("count too large");
        }
        return n;
    }

    NodePtr term(int depth)
    {
        Char c = *p_++;
        switch (c) {
        case '(': {
            if (depth >= kMaxNesting)
                fail("groups nested too deeply");
            NodePtr inner = alternative(depth + 1);
            if (!at(')'))
                fail(p_ == end_ ? "unbalanced parentheses" : "syntax error");
            ++p_;
            return inner;
        }
        case '.':
            return make(Node::Kind::kDot);
        case '^':
            return make(Node::Kind::kBegin);
        case '$':
            return make(Node::Kind::kEnd);
        case '[':
            return bracket();
        case '\\':
            return escape();
        default:
            return chars(CharSet(c), false);
        }
    }

    NodePtr chars(CharSet set, bool negated)
    {
        if (ci_)
            set.fold_case();
        NodePtr n = make(Node::Kind::kChars);
        n->chars = std::move(set);
        n->negated = negated;
        return n;
    }

    NodePtr escape()
    {
        if (p_ == end_)
            fail("pattern ends with a backslash");
        Char e = *p_++;
        if (is_operator(e))
            return chars(CharSet(e), false);
        if (e == 'x')
            return chars(CharSet(hex()), false);
        if (is_class_letter(e))
            return chars(class_set(e | 0x20), (e & 0x20) == 0);
        fail("unknown escape");
    }

    // The code of a \x sequence; p_ is just past the 'x'.
    Char hex()
    {
        static constexpr Char kMaxCode = 0x10FFFF;
        Char v = 0;
        if (at('{')) {
            ++p_;
            unsigned digits = 0;
            for (; p_ != end_ && *p_ != '}'; ++p_, ++digits) {
                int d = hex_value(*p_);
                if (d < 0)
                    fail("bad hex sequence");
                v = v * 16 + static_cast<Char>(d);
                if (v > kMaxCode)
                    fail("hex code too large");
            }
            if (p_ == end_ || digits == 0)
                fail("bad hex sequence");
            ++p_;
            return v;
        }
        for (int i = 0; i < 2; ++i) {
            int d = p_ == end_ ? -1 : hex_value(*p_);
            if (d < 0)
                fail("bad hex sequence");
            v = v * 16 + static_cast<Char>(d);
            ++p_;
        }
        return v;
    }

    // One literal character of a bracket expression: unescaped, escaped, or
    // a \x code.  Returns false (consuming nothing) for a class escape.
    bool bracket_char(Char &c, bool &escaped)
    {
        if (*p_ != '\\') {
            c = *p_++;
            escaped = false;
            return true;
        }
        if (p_ + 1 == end_)
            fail("pattern ends with a backslash");
        Char e = p_[1];
        if (e == 'x') {
            p_ += 2;
            c = hex();
            escaped = false;  // a code, usable as a range end
            return true;
        }
        if (is_operator(e) || e == '-') {
            p_ += 2;
            c = e;
            escaped = true;
            return true;
        }
        if (is_class_letter(e))
            return false;
        fail("unknown escape");
    }

    NodePtr bracket()
    {
        CharSet positive, negative;
        bool negated_bracket = false, has_positive = false, has_negative = false;
        if (at('^')) {
            negated_bracket = true;
            ++p_;
        }
        for (;;) {
            if (p_ == end_)
                fail("missing ]");
            if (*p_ == ']') {
                ++p_;
                break;
            }
            Char lo;
            bool escaped;
            if (!bracket_char(lo, escaped)) {
                Char e = p_[1];
                p_ += 2;
                if (e & 0x20) {
                    positive.add(class_set(e));
                    has_positive = true;
                } else {
                    negative.add(class_set(e | 0x20));
                    has_negative = true;
                }
                continue;
            }
            has_positive = true;
            // A range needs '-' followed by something other than ']' that is
            // an unescaped character or a \x code.
            if (at('-') && p_ + 1 != end_ && p_[1] != ']') {
                const Char *save = p_;
                ++p_;
                Char hi;
                bool hi_escaped;
                if (bracket_char(hi, hi_escaped) && !hi_escaped) {
                    if (hi < lo)
                        fail("range out of order");
                    positive.add(lo, hi);
                    continue;
                }
                p_ = save;  // '-' is a literal, read next round
            }
            positive.add(lo, lo);
        }
        if (has_negative && (has_positive || negated_bracket))
            fail("positive and negative character ranges mixed");
        if (has_negative)
            return chars(std::move(negative), true);
        return chars(std::move(positive), negated_bracket);
    }

    const Char *p_;
    const Char *end_;
    bool ci_;
};

}  // namespace

// ---- Lexer ------------------------------------------------------------------

void Lexer::assign(const char *pattern, size_t length)
{
    input_.clear();
    for (size_t i = 0; i < length; ++i)
        input_.push_back(static_cast<Char>(static_cast<int32_t>(static_cast<signed char>(pattern[i]))));
}

NodePtr Lexer::parse_tree() const
{
    return Parser(input_, case_insensitive_).run();
}

Fsm Lexer::parse() const
{
    return build_fsm(*parse_tree(), Encoding::get(encoding_));
}

}  // namespace orvex
