// Complete deterministic automata over letter classes.
//
// A Dfa partitions the alphabet (codes 0..259 without the empty word 257)
// into letter classes and gives every state one target per class, so it
// is complete: a text that can no longer be accepted ends in a dead state.
// Produced by determinize() from an Fsm and reduced by minimize(), which
// returns the canonical form: minimal, states numbered breadth-first from
// the initial state (number 0) over the classes in order, classes merged
// when their columns are equal and numbered by their first code.  Two
// automata of one language therefore minimize to the same Dfa.
#ifndef ORVEX_DFA_H
#define ORVEX_DFA_H

#include <array>
#include <cstdint>
#include <vector>

#include "scanner_layout.h"

namespace orvex {

class Fsm;

struct Dfa {
    static constexpr uint16_t kNoClass = 0xFFFF;

    uint32_t states = 0;
    uint32_t initial = 0;
    uint32_t classes = 0;
    std::array<uint16_t, layout::kCodes> class_of{};  // kNoClass for 257
    std::vector<uint32_t> next;                       // states * classes
    std::vector<uint8_t> final;                       // per state

    uint32_t target(uint32_t s, uint32_t c) const { return next[size_t{s} * classes + c]; }
    uint32_t target_on_code(uint32_t s, unsigned code) const { return target(s, class_of[code]); }

    // States from which no final state can be reached.
    std::vector<uint8_t> dead_states() const;
};

// Subset construction over letter classes.  Throws ComplexityError past
// kMaxDeterminizedStates new states or the memory budget.
Dfa determinize(const Fsm &fsm);

// The canonical minimal form of a complete automaton.
Dfa minimize(const Dfa &dfa);

}  // namespace orvex

#endif  // ORVEX_DFA_H
