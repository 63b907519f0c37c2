// The pattern lexer: a pattern text, its features and its input encoding.
//
// A Lexer holds the characters given by the last assign(), whether case is
// ignored, and the input encoding.  parse() reads the characters by the
// grammar below into a syntax tree and builds the automaton of the tree in
// the encoding; it does not consume the input, so a lexer can be parsed
// again or given a new pattern after a failure.
//
//   alternative   := conjunction ( '|' conjunction )*
//   conjunction   := negation ( '&' negation )*
//   negation      := concatenation | '~' concatenation
//   concatenation := iteration*
//   iteration     := term | term count
//   term          := character | '.' | '^' | '$' | '[' bracket ']' | '(' alternative ')'
//   count         := '*' | '+' | '?' | '{' n '}' | '{' n ',}' | '{' n ',' m '}'
#ifndef ORVEX_LEXER_H
#define ORVEX_LEXER_H

#include <cstddef>
#include <vector>

#include "encoding.h"
#include "fsm.h"
#include "syntax.h"

namespace orvex {

class Lexer {
public:
    // Replaces the input: every byte becomes one character, widened as a
    // signed 8-bit value.
    void assign(const char *pattern, size_t length);
    void set_case_insensitive() { case_insensitive_ = true; }
    void set_encoding(InputEncoding e) { encoding_ = e; }

    InputEncoding encoding() const { return encoding_; }
    bool case_insensitive() const { return case_insensitive_; }
    const std::vector<Char> &input() const { return input_; }

    // Throws SyntaxError for a malformed pattern, ComplexityError for one
    // whose automaton passes the limits.
    NodePtr parse_tree() const;
    Fsm parse() const;

private:
    std::vector<Char> input_;
    bool case_insensitive_ = false;
    InputEncoding encoding_ = InputEncoding::kLatin1Full;
};

// The automaton of a syntax tree in an encoding.
Fsm build_fsm(const Node &tree, const Encoding &encoding);

}  // namespace orvex

#endif  // ORVEX_LEXER_H
