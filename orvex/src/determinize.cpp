// Subset construction: Fsm -> complete Dfa.
//
// 1. Letter classes.  Every arc carries a range of codes; two codes are in
//    one class when every distinct arc range holds both or neither of them.
//    The partition is refined range by range over the 259 letters (all codes
//    but the empty word), so its cost does not depend on the automaton's
//    size.
// 2. Subsets.  A DFA state is a sorted set of NFA states closed under empty
//    words, stored in one pool and found again through an open-addressing
//    hash table.  The empty set is a state like any other (the dead state),
//    so the result is complete.  The pool holds each set in its run form:
//    a run of three or more consecutive states is one word (its first state
//    with kRunBit) and its length, any other state is its own word.  The
//    form is unique per set, so sets compare and hash by it; the subsets of
//    long counted repetitions (thousands of states, nearly all in runs)
//    then take a few words each instead of kilobytes.
//    Subsets are also built in that form: NFA states are cut into segments
//    of consecutive states whose arcs match one to one (same letters, each
//    target either the next state's target plus one or the same state), so
//    a span of consecutive states inside a segment moves and closes as one
//    span.  Counted repetitions are such segments; the work per DFA state
//    then grows with the spans of its subset, not with its states.
// 3. Terminal states.  An NFA state that is final and loops to itself on
//    every letter accepts every continuation; any subset holding one is
//    replaced by a single absorbing final state that is not expanded.  This
//    keeps surrounded patterns from tracking partial matches after the first
//    complete one.
// 4. Limits.  More than kMaxDeterminizedStates states, or more than
//    kMaxDeterminizeBytes in subsets and rows, throws ComplexityError.  The
//    budget counts four bytes per state of every subset, whatever the form
//    it is stored in, so an automaton passes or fails it as it always has.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dfa.h"
#include "errors.h"
#include "fsm.h"

namespace orvex {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Marks the first state of a run in the pool; NFA states stay far below
// (kMaxFsmStates).
constexpr uint32_t kRunBit = 1u << 31;
constexpr uint32_t kMinRun = 3;
static_assert(kMaxFsmStates < kRunBit);

struct Edge {
    uint32_t to;
    uint32_t range;  // index into the distinct ranges
};

// Consecutive NFA states first .. first + count - 1.
struct Span {
    uint32_t first;
    uint32_t count;

    uint32_t end() const { return first + count; }
    bool operator==(const Span &) const = default;
};

class Determinizer {
public:
    explicit Determinizer(const Fsm &fsm) : fsm_(fsm) {}

    Dfa run();

private:
    void build_classes();
    void build_edges();
    void renumber();
    bool copies_match(uint32_t x, uint32_t period) const;
    void find_terminals();
    void build_segments();
    bool extends_segment(uint32_t start, uint32_t q);
    template <typename F>
    void for_each_piece(Span span, F f) const;
    void closure(const std::vector<Span> &seeds);
    uint32_t lookup();  // the DFA state of closure_ (inserted when new)
    uint32_t insert(bool absorbing, bool final);
    void check_budget() const;
    void encode();  // closure_ into encoded_
    template <typename F>
    void for_each_span(uint32_t d, F f) const;
    static uint64_t hash(const uint32_t *p, size_t n);

    const Fsm &fsm_;
    uint32_t nfa_states_ = 0;
    uint32_t initial_ = 0;
    std::vector<uint8_t> nfa_final_;

    // letter classes
    std::array<uint16_t, layout::kCodes> class_of_{};
    uint32_t classes_ = 0;
    std::vector<CodeRange> ranges_;
    std::vector<uint32_t> range_class_start_;
    std::vector<uint16_t> range_classes_;

    // NFA adjacency (CSR)
    std::vector<uint32_t> out_start_, eps_start_;
    std::vector<Edge> out_;
    std::vector<uint32_t> eps_;
    std::vector<uint8_t> terminal_;

    // segments: seg_end_[q] is one past the last state of q's segment; an
    // arc whose shift flag is set goes, from the next state of the
    // segment, to the next target
    std::vector<uint32_t> seg_end_;
    std::vector<uint8_t> out_shift_, eps_shift_;
    // prefix counts of terminal and final states
    std::vector<uint32_t> terminals_before_, finals_before_;

    // closure scratch
    std::vector<uint32_t> stamp_;
    uint32_t stamp_value_ = 0;
    std::vector<Span> work_;
    std::vector<Span> found_;
    std::vector<Span> closure_;      // sorted, maximal spans
    uint64_t closure_states_ = 0;
    std::vector<uint32_t> encoded_;  // closure_ in run form
    bool closure_terminal_ = false;

    // DFA states
    std::vector<uint32_t> pool_;        // subsets in run form
    uint64_t pool_states_ = 0;          // states of all subsets
    std::vector<uint64_t> subset_start_;
    std::vector<uint32_t> subset_words_;  // run-form length
    std::vector<uint8_t> absorbing_;
    std::vector<uint8_t> final_;
    std::vector<uint32_t> next_;
    std::vector<uint32_t> slots_;  // DFA state + 1, 0 for a free slot
    uint32_t absorbing_state_ = kNone;
};

Dfa Determinizer::run()
{
    nfa_states_ = fsm_.size();
    nfa_final_.assign(nfa_states_, 0);
    for (uint32_t s : fsm_.finals())
        nfa_final_[s] = 1;
    build_classes();
    build_edges();
    renumber();
    find_terminals();
    build_segments();
    stamp_.assign(nfa_states_, 0);
    slots_.assign(1024, 0);

    closure({Span{initial_, 1}});
    lookup();

    std::vector<std::vector<Span>> buckets(classes_);
    std::vector<uint32_t> touched;
    for (uint32_t d = 0; d < subset_words_.size(); ++d) {
        size_t row = size_t{d} * classes_;
        if (absorbing_[d]) {
            std::fill(next_.begin() + row, next_.begin() + row + classes_, d);
            continue;
        }
        for_each_span(d, [&](Span span) {
            for_each_piece(span, [&](Span piece) {
                const uint32_t q = piece.first;
                for (uint32_t e = out_start_[q]; e < out_start_[q + 1]; ++e) {
                    const Edge &edge = out_[e];
                    const Span target{edge.to, out_shift_[e] ? piece.count : 1};
                    for (uint32_t k = range_class_start_[edge.range];
                         k < range_class_start_[edge.range + 1]; ++k) {
                        std::vector<Span> &b = buckets[range_classes_[k]];
                        if (b.empty())
                            touched.push_back(range_classes_[k]);
                        b.push_back(target);
                    }
                }
            });
        });
        // Classes that no arc leaves by go to the dead state; classes with
        // the same bucket as the previous class go where it went.
        uint32_t dead = kNone;
        for (uint32_t c = 0; c < classes_; ++c) {
            uint32_t target;
            if (buckets[c].empty()) {
                if (dead == kNone) {
                    closure({});
                    dead = lookup();
                }
                target = dead;
            } else if (c > 0 && buckets[c] == buckets[c - 1]) {
                target = next_[row + c - 1];
            } else {
                closure(buckets[c]);
                target = lookup();
            }
            next_[row + c] = target;  // lookup() may have grown next_
        }
        for (uint32_t c : touched)
            buckets[c].clear();
        touched.clear();
    }

    Dfa dfa;
    dfa.states = static_cast<uint32_t>(subset_words_.size());
    dfa.initial = 0;
    dfa.classes = classes_;
    dfa.class_of = class_of_;
    dfa.next = std::move(next_);
    dfa.final = std::move(final_);
    return dfa;
}

void Determinizer::build_classes()
{
    for (const Arc &a : fsm_.arcs())
        if (!a.epsilon())
            ranges_.push_back(CodeRange{a.lo, a.hi});
    std::sort(ranges_.begin(), ranges_.end(), [](CodeRange x, CodeRange y) {
        return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi;
    });
    ranges_.erase(std::unique(ranges_.begin(), ranges_.end(),
                              [](CodeRange x, CodeRange y) { return x.lo == y.lo && x.hi == y.hi; }),
                  ranges_.end());

    class_of_.fill(0);
    class_of_[layout::kEpsilon] = Dfa::kNoClass;
    classes_ = 1;
    std::vector<int32_t> remap;
    for (const CodeRange &r : ranges_) {
        remap.assign(size_t{classes_} * 2, -1);
        uint32_t count = 0;
        for (unsigned c = 0; c < layout::kCodes; ++c) {
            if (c == layout::kEpsilon)
                continue;
            size_t key = size_t{class_of_[c]} * 2 + (r.lo <= c && c <= r.hi);
            if (remap[key] < 0)
                remap[key] = static_cast<int32_t>(count++);
            class_of_[c] = static_cast<uint16_t>(remap[key]);
        }
        classes_ = count;
    }

    range_class_start_.assign(ranges_.size() + 1, 0);
    std::vector<uint32_t> seen(classes_, kNone);
    for (uint32_t i = 0; i < ranges_.size(); ++i) {
        range_class_start_[i] = static_cast<uint32_t>(range_classes_.size());
        for (unsigned c = ranges_[i].lo; c <= ranges_[i].hi; ++c) {
            if (c == layout::kEpsilon)
                continue;
            uint16_t k = class_of_[c];
            if (seen[k] != i) {
                seen[k] = i;
                range_classes_.push_back(k);
            }
        }
    }
    range_class_start_[ranges_.size()] = static_cast<uint32_t>(range_classes_.size());
}

void Determinizer::build_edges()
{
    const std::vector<Arc> &arcs = fsm_.arcs();
    out_start_.assign(nfa_states_ + 1, 0);
    eps_start_.assign(nfa_states_ + 1, 0);
    for (const Arc &a : arcs)
        ++(a.epsilon() ? eps_start_ : out_start_)[a.from + 1];
    for (uint32_t s = 0; s < nfa_states_; ++s) {
        out_start_[s + 1] += out_start_[s];
        eps_start_[s + 1] += eps_start_[s];
    }
    out_.resize(out_start_[nfa_states_]);
    eps_.resize(eps_start_[nfa_states_]);
    std::vector<uint32_t> out_fill(out_start_.begin(), out_start_.end() - 1);
    std::vector<uint32_t> eps_fill(eps_start_.begin(), eps_start_.end() - 1);
    for (const Arc &a : arcs) {
        if (a.epsilon()) {
            eps_[eps_fill[a.from]++] = a.to;
            continue;
        }
        auto it = std::lower_bound(ranges_.begin(), ranges_.end(), a, [](CodeRange r, const Arc &x) {
            return r.lo != x.lo ? r.lo < x.lo : r.hi < x.hi;
        });
        out_[out_fill[a.from]++] = Edge{a.to, static_cast<uint32_t>(it - ranges_.begin())};
    }
}

// Whether the block of states x .. x + period - 1 repeats in the next
// block: each state of it has the arcs of its counterpart, each going to
// the same target or to the counterpart's target one block further.
bool Determinizer::copies_match(uint32_t x, uint32_t period) const
{
    for (uint32_t q = x; q < x + period; ++q) {
        const uint32_t c = q + period;
        if (out_start_[q + 1] - out_start_[q] != out_start_[c + 1] - out_start_[c] ||
            eps_start_[q + 1] - eps_start_[q] != eps_start_[c + 1] - eps_start_[c])
            return false;
        for (uint32_t k = 0; k < out_start_[q + 1] - out_start_[q]; ++k) {
            const Edge &a = out_[out_start_[q] + k];
            const Edge &b = out_[out_start_[c] + k];
            if (a.range != b.range || (b.to != a.to && b.to != a.to + period))
                return false;
        }
        for (uint32_t k = 0; k < eps_start_[q + 1] - eps_start_[q]; ++k) {
            const uint32_t a = eps_[eps_start_[q] + k];
            const uint32_t b = eps_[eps_start_[c] + k];
            if (b != a && b != a + period)
                return false;
        }
    }
    return true;
}

// A counted repetition lays its copies one after the other, so the states
// that play one part in every copy sit a copy's size apart.  Numbering
// each such part's states consecutively (all copies' first states, then
// all second states, ...) turns the copies into segments of consecutive
// states whose subsets move and close as spans.  The numbering is internal:
// the DFA states, their order and the budget do not depend on it.
void Determinizer::renumber()
{
    constexpr uint32_t kMaxPeriod = 16;
    std::vector<uint32_t> number(nfa_states_);
    uint32_t next = 0;
    for (uint32_t s = 0; s < nfa_states_;) {
        uint32_t best_period = 1;
        uint32_t best_copies = 1;
        for (uint32_t period = 2; period <= kMaxPeriod && s + 2 * period <= nfa_states_; ++period) {
            uint32_t copies = 1;
            while (s + (copies + 1) * period <= nfa_states_ && copies_match(s + (copies - 1) * period, period))
                ++copies;
            if (copies >= 3 && copies * period > best_copies * best_period) {
                best_period = period;
                best_copies = copies;
            }
        }
        for (uint32_t part = 0; part < best_period; ++part)
            for (uint32_t copy = 0; copy < best_copies; ++copy)
                number[s + copy * best_period + part] = next++;
        s += best_copies * best_period;
    }

    std::vector<uint32_t> out_start(nfa_states_ + 1, 0), eps_start(nfa_states_ + 1, 0);
    std::vector<uint8_t> final(nfa_states_);
    for (uint32_t q = 0; q < nfa_states_; ++q) {
        out_start[number[q] + 1] = out_start_[q + 1] - out_start_[q];
        eps_start[number[q] + 1] = eps_start_[q + 1] - eps_start_[q];
        final[number[q]] = nfa_final_[q];
    }
    for (uint32_t q = 0; q < nfa_states_; ++q) {
        out_start[q + 1] += out_start[q];
        eps_start[q + 1] += eps_start[q];
    }
    std::vector<Edge> out(out_.size());
    std::vector<uint32_t> eps(eps_.size());
    for (uint32_t q = 0; q < nfa_states_; ++q) {
        uint32_t o = out_start[number[q]];
        for (uint32_t e = out_start_[q]; e < out_start_[q + 1]; ++e)
            out[o++] = Edge{number[out_[e].to], out_[e].range};
        uint32_t p = eps_start[number[q]];
        for (uint32_t e = eps_start_[q]; e < eps_start_[q + 1]; ++e)
            eps[p++] = number[eps_[e]];
    }
    out_start_.swap(out_start);
    eps_start_.swap(eps_start);
    out_.swap(out);
    eps_.swap(eps);
    nfa_final_.swap(final);
    initial_ = number[fsm_.initial()];
}

void Determinizer::find_terminals()
{
    terminal_.assign(nfa_states_, 0);
    std::vector<uint32_t> seen(classes_, kNone);
    for (uint32_t q = 0; q < nfa_states_; ++q) {
        if (!nfa_final_[q])
            continue;
        uint32_t covered = 0;
        for (uint32_t e = out_start_[q]; e < out_start_[q + 1]; ++e) {
            if (out_[e].to != q)
                continue;
            uint32_t r = out_[e].range;
            for (uint32_t k = range_class_start_[r]; k < range_class_start_[r + 1]; ++k) {
                if (seen[range_classes_[k]] != q) {
                    seen[range_classes_[k]] = q;
                    ++covered;
                }
            }
        }
        terminal_[q] = covered == classes_;
    }
}

void Determinizer::build_segments()
{
    seg_end_.assign(nfa_states_, 0);
    out_shift_.assign(out_.size(), 0);
    eps_shift_.assign(eps_.size(), 0);
    uint32_t start = 0;
    for (uint32_t q = 1; q <= nfa_states_; ++q) {
        if (q < nfa_states_ && extends_segment(start, q))
            continue;
        for (uint32_t p = start; p < q; ++p)
            seg_end_[p] = q;
        start = q;
    }

    terminals_before_.assign(nfa_states_ + 1, 0);
    finals_before_.assign(nfa_states_ + 1, 0);
    for (uint32_t q = 0; q < nfa_states_; ++q) {
        terminals_before_[q + 1] = terminals_before_[q] + terminal_[q];
        finals_before_[q + 1] = finals_before_[q] + nfa_final_[q];
    }
}

// Whether q continues the segment that starts at start and ends at q - 1:
// its arcs pair one to one with those of q - 1, each going to the same
// target or to the next one, as the segment's first pair decided.
bool Determinizer::extends_segment(uint32_t start, uint32_t q)
{
    const uint32_t p = q - 1;
    const bool first_pair = p == start;
    const uint32_t outs = out_start_[q + 1] - out_start_[q];
    const uint32_t epss = eps_start_[q + 1] - eps_start_[q];
    if (outs != out_start_[p + 1] - out_start_[p] || epss != eps_start_[p + 1] - eps_start_[p])
        return false;
    auto fits = [&](uint32_t from, uint32_t to, uint8_t &shift) {
        bool shifted = to == from + 1;
        if (!shifted && to != from)
            return false;
        if (first_pair)
            shift = shifted;
        return shift == shifted;
    };
    for (uint32_t k = 0; k < outs; ++k) {
        const Edge &a = out_[out_start_[p] + k];
        const Edge &b = out_[out_start_[q] + k];
        if (a.range != b.range || !fits(a.to, b.to, out_shift_[out_start_[p] + k]))
            return false;
    }
    for (uint32_t k = 0; k < epss; ++k)
        if (!fits(eps_[eps_start_[p] + k], eps_[eps_start_[q] + k], eps_shift_[eps_start_[p] + k]))
            return false;
    // q takes the segment's flags, so any state of it can lead a piece.
    std::copy_n(out_shift_.begin() + out_start_[p], outs, out_shift_.begin() + out_start_[q]);
    std::copy_n(eps_shift_.begin() + eps_start_[p], epss, eps_shift_.begin() + eps_start_[q]);
    return true;
}

// Cuts a span at segment ends: within a piece every state's arcs follow
// those of its first state.
template <typename F>
void Determinizer::for_each_piece(Span span, F f) const
{
    uint32_t q = span.first;
    const uint32_t end = span.end();
    while (q < end) {
        const uint32_t stop = std::min(end, seg_end_[q]);
        f(Span{q, stop - q});
        q = stop;
    }
}

void Determinizer::closure(const std::vector<Span> &seeds)
{
    if (++stamp_value_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        stamp_value_ = 1;
    }
    closure_.clear();
    closure_states_ = 0;
    closure_terminal_ = false;
    found_.clear();
    work_.assign(seeds.begin(), seeds.end());
    while (!work_.empty()) {
        const Span w = work_.back();
        work_.pop_back();
        uint32_t q = w.first;
        const uint32_t end = w.end();
        while (q < end) {
            if (stamp_[q] == stamp_value_) {
                ++q;
                continue;
            }
            const uint32_t first = q;
            do
                stamp_[q++] = stamp_value_;
            while (q < end && stamp_[q] != stamp_value_);
            if (terminals_before_[q] != terminals_before_[first]) {
                closure_terminal_ = true;
                return;
            }
            found_.push_back(Span{first, q - first});
            for_each_piece(Span{first, q - first}, [&](Span piece) {
                for (uint32_t e = eps_start_[piece.first]; e < eps_start_[piece.first + 1]; ++e)
                    work_.push_back(Span{eps_[e], eps_shift_[e] ? piece.count : 1});
            });
        }
    }
    // Many small spans come out sorted cheaper from a scan of the stamps
    // than from a comparison sort.
    if (found_.size() > 64 && found_.size() * 16 > nfa_states_) {
        for (uint32_t q = 0; q < nfa_states_; ++q) {
            if (stamp_[q] != stamp_value_)
                continue;
            if (!closure_.empty() && closure_.back().end() == q)
                ++closure_.back().count;
            else
                closure_.push_back(Span{q, 1});
        }
    } else {
        std::sort(found_.begin(), found_.end(), [](Span a, Span b) { return a.first < b.first; });
        for (const Span &f : found_) {
            if (!closure_.empty() && closure_.back().end() == f.first)
                closure_.back().count += f.count;
            else
                closure_.push_back(f);
        }
    }
    for (const Span &c : closure_)
        closure_states_ += c.count;
}

void Determinizer::encode()
{
    encoded_.clear();
    for (const Span &c : closure_) {
        if (c.count >= kMinRun) {
            encoded_.push_back(c.first | kRunBit);
            encoded_.push_back(c.count);
        } else {
            for (uint32_t q = c.first; q < c.end(); ++q)
                encoded_.push_back(q);
        }
    }
}

template <typename F>
void Determinizer::for_each_span(uint32_t d, F f) const
{
    const uint32_t *w = pool_.data() + subset_start_[d];
    const uint32_t *end = w + subset_words_[d];
    while (w < end) {
        if (*w & kRunBit) {
            f(Span{*w & ~kRunBit, w[1]});
            w += 2;
        } else {
            f(Span{*w++, 1});
        }
    }
}

uint64_t Determinizer::hash(const uint32_t *p, size_t n)
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return h;
}

uint32_t Determinizer::lookup()
{
    if (closure_terminal_) {
        if (absorbing_state_ == kNone) {
            closure_.clear();
            closure_states_ = 0;
            encoded_.clear();
            absorbing_state_ = insert(true, true);
        }
        return absorbing_state_;
    }
    encode();
    size_t mask = slots_.size() - 1;
    size_t n = encoded_.size();
    for (size_t i = hash(encoded_.data(), n) & mask;; i = (i + 1) & mask) {
        uint32_t v = slots_[i];
        if (v == 0) {
            bool final = false;
            for (const Span &c : closure_)
                final = final || finals_before_[c.end()] != finals_before_[c.first];
            uint32_t d = insert(false, final);
            slots_[i] = d + 1;
            if (subset_words_.size() * 2 > slots_.size()) {
                std::vector<uint32_t> grown(slots_.size() * 2, 0);
                size_t gmask = grown.size() - 1;
                for (uint32_t s : slots_) {
                    if (s == 0 || absorbing_[s - 1])
                        continue;
                    size_t j = hash(pool_.data() + subset_start_[s - 1], subset_words_[s - 1]) & gmask;
                    while (grown[j] != 0)
                        j = (j + 1) & gmask;
                    grown[j] = s;
                }
                slots_.swap(grown);
            }
            return d;
        }
        uint32_t d = v - 1;
        if (subset_words_[d] == n &&
            std::equal(encoded_.begin(), encoded_.end(), pool_.begin() + subset_start_[d]))
            return d;
    }
}

uint32_t Determinizer::insert(bool absorbing, bool final)
{
    if (subset_words_.size() >= kMaxDeterminizedStates)
        throw ComplexityError("automaton too complicated: state limit reached");
    uint32_t d = static_cast<uint32_t>(subset_words_.size());
    subset_start_.push_back(pool_.size());
    subset_words_.push_back(static_cast<uint32_t>(encoded_.size()));
    pool_.insert(pool_.end(), encoded_.begin(), encoded_.end());
    pool_states_ += closure_states_;
    absorbing_.push_back(absorbing);
    final_.push_back(final);
    next_.resize(next_.size() + classes_, 0);
    check_budget();
    return d;
}

void Determinizer::check_budget() const
{
    size_t bytes = pool_states_ * 4 + next_.size() * 4 + subset_words_.size() * 14 + slots_.size() * 4;
    if (bytes > kMaxDeterminizeBytes)
        throw ComplexityError("automaton too complicated: memory budget reached");
}

}  // namespace

Dfa determinize(const Fsm &fsm)
{
    if (const Dfa *canonical = fsm.canonical_dfa())
        return *canonical;
    return Determinizer(fsm).run();
}

}  // namespace orvex
