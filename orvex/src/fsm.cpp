// Language operations on nondeterministic automata (Thompson-style
// composition with empty-word arcs; see fsm.h).
#include "fsm.h"

#include <algorithm>
#include <utility>

#include "errors.h"

namespace orvex {

// Builds automata by editing one list of states and arcs in place: an operand's states are
// renumbered behind the existing ones and joined to them by empty-word arcs. An automaton is held
// either as those lists or, after collapse(), as a shared Dfa alone; expand() rebuilds the lists
// when they are next needed. Edits drop the Dfa through changed(), while reads keep it.
// complement() and canonize() determinize only when no Dfa is kept, and intersect() is composed
// from complement() and alternate().
Fsm::Fsm() = default;

Fsm Fsm::empty_text()
{
    Fsm f;
    f.finals_.push_back(0);
    return f;
}

Fsm Fsm::codes(std::span<const CodeRange> ranges)
{
    Fsm f;
    if (ranges.empty())
        return f;
    f.add_states(1);
    for (const CodeRange &r : ranges)
        f.connect(0, 1, r.lo, r.hi);
    f.finals_.push_back(1);
    return f;
}

Fsm Fsm::from_dfa(const Dfa &dfa)
{
    Fsm f;
    f.add_states(dfa.states - 1);
    f.initial_ = dfa.initial;
    std::vector<uint8_t> dead = dfa.dead_states();
    for (uint32_t s = 0; s < dfa.states; ++s) {
        if (dfa.final[s])
            f.finals_.push_back(s);
        if (dead[s])
            continue;
        // Runs of consecutive codes with one target; a run never spans the
        // empty word 257, which is not a letter.
        uint32_t run_target = 0;
        int run_lo = -1;
        // The extra round at kCodes is no letter and only closes a run still open at the last
        // code.
        for (unsigned c = 0; c <= layout::kCodes; ++c) {
            bool letter = c < layout::kCodes && c != layout::kEpsilon;
            uint32_t t = letter ? dfa.target_on_code(s, c) : 0;
            bool live = letter && !dead[t];
            // If 97..99 lead to live state 5 and 100 to live state 6, code 100 writes the arc [97,
            // 99] and opens the next run in the same round.
            if (run_lo >= 0 && (!live || t != run_target)) {
                f.connect(s, run_target, static_cast<uint16_t>(run_lo), static_cast<uint16_t>(c - 1));
                run_lo = -1;
            }
            if (live && run_lo < 0) {
                run_lo = static_cast<int>(c);
                run_target = t;
            }
        }
    }
    return f;
}

void Fsm::expand() const
{
    if (!collapsed_)
        return;
    // from_dfa() may throw on the size limits, so the result is built aside and collapsed_ is
    // cleared last; a failure leaves the Dfa form intact.
    Fsm f = from_dfa(*canonical_);
    states_ = f.states_;
    initial_ = f.initial_;
    arcs_ = std::move(f.arcs_);
    finals_ = std::move(f.finals_);
    collapsed_ = false;
}

void Fsm::collapse(std::shared_ptr<const Dfa> dfa)
{
    canonical_ = std::move(dfa);
    collapsed_ = true;
    states_ = 0;
    initial_ = 0;
    std::vector<Arc>().swap(arcs_);
    std::vector<uint32_t>().swap(finals_);
}

uint32_t Fsm::add_states(uint32_t n)
{
    expand();
    if (size_t{states_} + n > kMaxFsmStates)
        throw ComplexityError("automaton has too many states");
    uint32_t first = states_;
    states_ += n;
    changed();
    return first;
}

void Fsm::check_arcs(size_t more) const
{
    if (arcs_.size() + more > kMaxFsmArcs)
        throw ComplexityError("automaton has too many transitions");
}

void Fsm::connect(uint32_t from, uint32_t to, uint16_t lo, uint16_t hi)
{
    expand();
    check_arcs(1);
    arcs_.push_back(Arc{from, to, lo, hi});
    changed();
}

bool Fsm::is_final(uint32_t s) const
{
    expand();
    return std::find(finals_.begin(), finals_.end(), s) != finals_.end();
}

void Fsm::set_final(uint32_t s, bool f)
{
    expand();
    auto it = std::find(finals_.begin(), finals_.end(), s);
    if (f && it == finals_.end())
        finals_.push_back(s);
    else if (!f && it != finals_.end())
        finals_.erase(it);
    changed();
}

void Fsm::set_initial(uint32_t s)
{
    expand();
    initial_ = s;
    changed();
}

void Fsm::append(const Fsm &other)
{
    expand();
    other.expand();
    // Copying keeps the operand's Dfa, so a canonized automaton appended to the empty text stays
    // canonized.
    if (states_ == 1 && arcs_.empty() && finals_.size() == 1) {  // the empty text
        *this = other;
        return;
    }
    // Both limits are tested before the lists change, so exceeding one leaves this automaton's
    // language as it was.
    check_arcs(other.arcs_.size() + finals_.size());
    uint32_t off = add_states(other.states_);
    for (const Arc &a : other.arcs_)
        arcs_.push_back(Arc{a.from + off, a.to + off, a.lo, a.hi});
    for (uint32_t f : finals_)
        arcs_.push_back(Arc{f, other.initial_ + off, layout::kEpsilon, layout::kEpsilon});
    finals_.clear();
    for (uint32_t f : other.finals_)
        finals_.push_back(f + off);
}

void Fsm::alternate(const Fsm &other)
{
    expand();
    other.expand();
    if (states_ == 1 && arcs_.empty() && finals_.empty()) {  // nothing
        *this = other;
        return;
    }
    check_arcs(other.arcs_.size() + 2);
    uint32_t off = add_states(other.states_ + 1);
    // With 3 states here and 2 in the operand, off is 3, the operand's states become 3 and 4, and
    // start is 5.
    uint32_t start = off + other.states_;
    for (const Arc &a : other.arcs_)
        arcs_.push_back(Arc{a.from + off, a.to + off, a.lo, a.hi});
    for (uint32_t f : other.finals_)
        finals_.push_back(f + off);
    connect_epsilon(start, initial_);
    connect_epsilon(start, other.initial_ + off);
    initial_ = start;
}

void Fsm::iterate()
{
    uint32_t start = add_states(1);
    check_arcs(finals_.size() + 1);
    for (uint32_t f : finals_)
        arcs_.push_back(Arc{f, start, layout::kEpsilon, layout::kEpsilon});
    connect_epsilon(start, initial_);
    finals_.push_back(start);
    initial_ = start;
}

void Fsm::make_optional()
{
    // A new initial state is needed because arcs may lead back into the old one: if a*b loops on
    // its initial state, marking that state final would also accept the text a.
    uint32_t start = add_states(1);
    connect_epsilon(start, initial_);
    finals_.push_back(start);
    initial_ = start;
}

void Fsm::repeat(uint32_t min, uint32_t max)
{
    expand();
    // {2,5} needs 2 + 3 = 5 copies and {2,} needs 2 + 1 = 3. min may not exceed max, or the
    // difference wraps.
    uint64_t copies = uint64_t{min} + (max == kUnbounded ? 1 : uint64_t{max} - min);
    // Estimated before copying, so huge counts fail early; the extra state per copy is the one
    // iterate() or make_optional() adds.
    if (copies * (uint64_t{states_} + 1) > kMaxFsmStates ||
        copies * (arcs_.size() + states_ + 2) > kMaxFsmArcs)
        throw ComplexityError("repetition count too large");
    Fsm x = std::move(*this);
    *this = empty_text();
    for (uint32_t i = 0; i < min; ++i)
        append(x);
    if (max == kUnbounded) {
        x.iterate();
        append(x);
    } else if (max > min) {
        // {2,4} becomes x x x? x?, which accepts two, three or four copies.
        x.make_optional();
        for (uint32_t i = min; i < max; ++i)
            append(x);
    }
}

void Fsm::surround()
{
    uint32_t before = add_states(2);
    uint32_t after = before + 1;
    check_arcs(finals_.size() + 5);
    for (uint32_t f : finals_)
        arcs_.push_back(Arc{f, after, layout::kEpsilon, layout::kEpsilon});
    // Two loops per state, because one range over all codes would take in the empty word.
    for (uint32_t s : {before, after}) {
        connect(s, s, 0, layout::kNeverCode);
        connect(s, s, layout::kBeginMark, layout::kEndMark);
    }
    connect_epsilon(before, initial_);
    finals_.assign(1, after);
    initial_ = before;
}

void Fsm::complement()
{
    // The Dfa may be shared with copies of this automaton, so the flip works on a copy of it.
    auto dfa = std::make_shared<Dfa>(canonical_ ? *canonical_ : minimize(determinize(*this)));
    // Flipping the final states of a minimal complete automaton leaves it
    // minimal, with the same numbering and classes.
    for (uint8_t &f : dfa->final)
        f = !f;
    collapse(std::move(dfa));
}

void Fsm::intersect(const Fsm &other)
{
    // a & b == ~(~a | ~b)
    Fsm b = other;
    // b was copied first, so other keeps its language and may even be this automaton itself.
    complement();
    b.complement();
    alternate(b);
    complement();
}

const Dfa &Fsm::canonize()
{
    if (!canonical_)
        collapse(std::make_shared<Dfa>(minimize(determinize(*this))));
    return *canonical_;
}

}  // namespace orvex
