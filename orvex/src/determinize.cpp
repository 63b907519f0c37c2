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

class Determinizer {
public:
    explicit Determinizer(const Fsm &fsm) : fsm_(fsm) {}

    Dfa run();

private:
    void build_classes();
    void build_edges();
    void find_terminals();
    void closure(const std::vector<uint32_t> &seeds);
    uint32_t lookup();  // the DFA state of closure_ (inserted when new)
    uint32_t insert(bool absorbing, bool final);
    void check_budget() const;
    void encode();  // closure_ into encoded_
    template <typename F>
    void for_each_state(uint32_t d, F f) const;
    static uint64_t hash(const uint32_t *p, size_t n);

    const Fsm &fsm_;
    uint32_t nfa_states_ = 0;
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

    // closure scratch
    std::vector<uint32_t> stamp_;
    uint32_t stamp_value_ = 0;
    std::vector<uint32_t> closure_;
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
    find_terminals();
    stamp_.assign(nfa_states_, 0);
    slots_.assign(1024, 0);

    closure({fsm_.initial()});
    lookup();

    std::vector<std::vector<uint32_t>> buckets(classes_);
    std::vector<uint32_t> touched;
    for (uint32_t d = 0; d < subset_words_.size(); ++d) {
        size_t row = size_t{d} * classes_;
        if (absorbing_[d]) {
            std::fill(next_.begin() + row, next_.begin() + row + classes_, d);
            continue;
        }
        for_each_state(d, [&](uint32_t q) {
            for (uint32_t e = out_start_[q]; e < out_start_[q + 1]; ++e) {
                const Edge &edge = out_[e];
                for (uint32_t k = range_class_start_[edge.range];
                     k < range_class_start_[edge.range + 1]; ++k) {
                    std::vector<uint32_t> &b = buckets[range_classes_[k]];
                    if (b.empty())
                        touched.push_back(range_classes_[k]);
                    b.push_back(edge.to);
                }
            }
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

void Determinizer::closure(const std::vector<uint32_t> &seeds)
{
    if (++stamp_value_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        stamp_value_ = 1;
    }
    // closure_ is its own work list: every state is stamped and appended
    // once, then its empty-word arcs are followed.
    closure_.clear();
    closure_terminal_ = false;
    for (uint32_t s : seeds) {
        if (stamp_[s] != stamp_value_) {
            stamp_[s] = stamp_value_;
            closure_.push_back(s);
        }
    }
    for (size_t i = 0; i < closure_.size(); ++i) {
        const uint32_t q = closure_[i];
        if (terminal_[q]) {
            closure_terminal_ = true;
            return;
        }
        for (uint32_t e = eps_start_[q]; e < eps_start_[q + 1]; ++e) {
            const uint32_t t = eps_[e];
            if (stamp_[t] != stamp_value_) {
                stamp_[t] = stamp_value_;
                closure_.push_back(t);
            }
        }
    }
    // Large subsets come out sorted cheaper from a scan of the stamps than
    // from a comparison sort.
    size_t k = closure_.size();
    if (k > 64 && k * 16 > nfa_states_) {
        closure_.clear();
        for (uint32_t q = 0; q < nfa_states_; ++q)
            if (stamp_[q] == stamp_value_)
                closure_.push_back(q);
    } else {
        std::sort(closure_.begin(), closure_.end());
    }
}

void Determinizer::encode()
{
    encoded_.clear();
    const size_t n = closure_.size();
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && closure_[j] == closure_[j - 1] + 1)
            ++j;
        if (j - i >= kMinRun) {
            encoded_.push_back(closure_[i] | kRunBit);
            encoded_.push_back(static_cast<uint32_t>(j - i));
        } else {
            encoded_.insert(encoded_.end(), closure_.begin() + i, closure_.begin() + j);
        }
        i = j;
    }
}

template <typename F>
void Determinizer::for_each_state(uint32_t d, F f) const
{
    const uint32_t *w = pool_.data() + subset_start_[d];
    const uint32_t *end = w + subset_words_[d];
    while (w < end) {
        if (*w & kRunBit) {
            const uint32_t first = *w & ~kRunBit;
            for (uint32_t q = first; q < first + w[1]; ++q)
                f(q);
            w += 2;
        } else {
            f(*w++);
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
            for (uint32_t q : closure_)
                final = final || nfa_final_[q];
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
    pool_states_ += closure_.size();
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
