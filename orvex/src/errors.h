// Failures of the engine and its size limits.
//
// The engine reports failures by exception; the C binding catches them at
// every entry point and turns them into errno values (std::bad_alloc into
// ENOMEM, everything else into the value each function documents).
#ifndef ORVEX_ERRORS_H
#define ORVEX_ERRORS_H

#include <cstddef>
#include <stdexcept>

namespace orvex {

// A pattern that breaks the syntax.
class SyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An automaton that grows past one of the limits below: the pattern is
// "too complicated".
class ComplexityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// New states that one determinization may create.
inline constexpr size_t kMaxDeterminizedStates = 200000;

// Bytes that one determinization may hold in state subsets and transition
// rows together.  Bounds the memory of patterns whose automata stay below
// the state limit but carry huge subsets (a long run of dots inside a
// surround, for instance).
inline constexpr size_t kMaxDeterminizeBytes = size_t{64} << 20;

// States and arcs of one nondeterministic automaton (counted repetitions
// copy their operand, so nested counts multiply).
inline constexpr size_t kMaxFsmStates = size_t{1} << 21;
inline constexpr size_t kMaxFsmArcs = size_t{1} << 22;

// Nesting of groups in one pattern (the parser and the automaton builder
// recurse once per level).
inline constexpr int kMaxNesting = 1000;

}  // namespace orvex

#endif  // ORVEX_ERRORS_H
