// Nondeterministic finite automata over the 260-code alphabet.
//
// An Fsm is a set of states numbered 0..size()-1, an initial state, a set of
// final states and a list of arcs.  An arc carries a contiguous range of
// codes [lo, hi]; the range {257, 257} is the empty word (epsilon), which
// never shares an arc with other codes.  Sizes are bounded by kMaxFsmStates
// and kMaxFsmArcs (ComplexityError).
//
// Operations compose languages: append (concatenation), alternate (union),
// iterate (star), surround (match anywhere, marks included), complement
// (over the whole alphabet, marks included) and intersect.  canonize()
// replaces the automaton by its canonical minimal DFA and keeps that Dfa, so
// compiling a canonized automaton does not determinize it again.
#ifndef ORVEX_FSM_H
#define ORVEX_FSM_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dfa.h"
#include "scanner_layout.h"

namespace orvex {

struct CodeRange {
    uint16_t lo;
    uint16_t hi;
};

struct Arc {
    uint32_t from;
    uint32_t to;
    uint16_t lo;
    uint16_t hi;

    bool epsilon() const { return lo == layout::kEpsilon; }
};

class Fsm {
public:
    // The automaton that accepts nothing: one state, not final.
    Fsm();

    // The automaton that accepts only the empty text.
    static Fsm empty_text();
    // The automaton that accepts each single code of the given ranges
    // (nothing when there are none).
    static Fsm codes(std::span<const CodeRange> ranges);
    // The automaton of a complete deterministic automaton (arcs into states
    // that cannot reach a final state are left out).
    static Fsm from_dfa(const Dfa &dfa);

    uint32_t size() const { expand(); return states_; }
    uint32_t initial() const { expand(); return initial_; }
    bool is_final(uint32_t s) const;
    // The final states, each once, in no particular order.
    const std::vector<uint32_t> &finals() const { expand(); return finals_; }
    const std::vector<Arc> &arcs() const { expand(); return arcs_; }

    // ---- building ----------------------------------------------------------
    uint32_t add_states(uint32_t n);  // returns the first new state
    void connect(uint32_t from, uint32_t to, uint16_t lo, uint16_t hi);
    void connect_epsilon(uint32_t from, uint32_t to) { connect(from, to, layout::kEpsilon, layout::kEpsilon); }
    void set_final(uint32_t s, bool f);
    void set_initial(uint32_t s);

    // ---- language operations -----------------------------------------------
    void append(const Fsm &other);     // this then other
    void alternate(const Fsm &other);  // this or other
    void iterate();                    // this, any number of times
    void make_optional();              // this or the empty text
    void repeat(uint32_t min, uint32_t max);  // max == kUnbounded: open
    void surround();
    void complement();
    void intersect(const Fsm &other);

    // Determinize and minimize in place; returns the canonical Dfa, which
    // stays valid until the automaton changes.  The arcs of a canonized
    // automaton are rebuilt from the Dfa only when something asks for them.
    const Dfa &canonize();
    bool canonized() const { return canonical_ != nullptr; }
    const Dfa *canonical_dfa() const { return canonical_.get(); }

    static constexpr uint32_t kUnbounded = UINT32_MAX;

private:
    void changed()
    {
        expand();
        canonical_.reset();
    }
    void expand() const;
    void collapse(std::shared_ptr<const Dfa> dfa);
    void check_arcs(size_t more) const;

    // While `collapsed_` is set the automaton is only `canonical_`; the
    // other fields are filled from it on first use.
    mutable bool collapsed_ = false;
    mutable uint32_t states_ = 1;
    mutable uint32_t initial_ = 0;
    mutable std::vector<Arc> arcs_;
    mutable std::vector<uint32_t> finals_;
    std::shared_ptr<const Dfa> canonical_;
};

}  // namespace orvex

#endif  // ORVEX_FSM_H
