// Minimization of complete automata and their canonical numbering.
//
// Hopcroft's partition refinement with a worklist of blocks: a block taken
// from the worklist splits every block by its predecessors on each letter
// class in turn.  When a block X splits, the smaller half gets a new number
// and is queued: if X was queued both halves are then queued, otherwise the
// smaller one suffices.  Predecessors are kept per target state as (source,
// class) pairs, so memory stays at two words per transition.
//
// The quotient is then made canonical: letter classes with equal columns are
// merged and numbered in the order of their first code, and states are
// numbered breadth-first from the initial state over the classes in order.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "dfa.h"
#include "reach.h"

namespace orvex {
namespace {

class Refiner {
public:
    explicit Refiner(const Dfa &dfa) : dfa_(dfa), n_(dfa.states), k_(dfa.classes) {}

    // Block number of every state once the partition is stable.
    std::vector<uint32_t> run(uint32_t &blocks);

private:
    void mark(uint32_t s);
    void split_touched();

    const Dfa &dfa_;
    uint32_t n_, k_;
    std::vector<uint32_t> elems_, loc_, blk_;
    std::vector<uint32_t> first_, end_, marked_end_;
    std::vector<uint32_t> touched_;
    std::vector<uint32_t> work_;
};

std::vector<uint32_t> Refiner::run(uint32_t &blocks)
{
    // Predecessors by target.
    std::vector<uint32_t> pred_start(size_t{n_} + 1, 0);
    for (uint32_t s = 0; s < n_; ++s)
        for (uint32_t c = 0; c < k_; ++c)
            ++pred_start[dfa_.target(s, c) + 1];
    for (uint32_t t = 0; t < n_; ++t)
        pred_start[t + 1] += pred_start[t];
    std::vector<uint32_t> pred_src(pred_start[n_]);
    std::vector<uint16_t> pred_cls(pred_start[n_]);
    {
        std::vector<uint32_t> fill(pred_start.begin(), pred_start.end() - 1);
        for (uint32_t s = 0; s < n_; ++s) {
            for (uint32_t c = 0; c < k_; ++c) {
                uint32_t i = fill[dfa_.target(s, c)]++;
                pred_src[i] = s;
                pred_cls[i] = static_cast<uint16_t>(c);
            }
        }
    }

    // Initial partition: non-final states, then final states.
    elems_.resize(n_);
    loc_.resize(n_);
    blk_.resize(n_);
    uint32_t pos = 0;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t start = pos;
        for (uint32_t s = 0; s < n_; ++s) {
            if ((dfa_.final[s] != 0) == (pass == 1)) {
                elems_[pos] = s;
                loc_[s] = pos++;
            }
        }
        if (pos > start) {
            uint32_t b = static_cast<uint32_t>(first_.size());
            for (uint32_t i = start; i < pos; ++i)
                blk_[elems_[i]] = b;
            first_.push_back(start);
            end_.push_back(pos);
            marked_end_.push_back(start);
        }
    }
    if (first_.size() == 2)
        work_.push_back(end_[0] - first_[0] <= end_[1] - first_[1] ? 0 : 1);

    std::vector<std::vector<uint32_t>> by_class(k_);
    std::vector<uint32_t> classes_touched;
    std::vector<uint32_t> splitter;
    while (!work_.empty()) {
        uint32_t b = work_.back();
        work_.pop_back();
        splitter.assign(elems_.begin() + first_[b], elems_.begin() + end_[b]);
        for (uint32_t t : splitter) {
            for (uint32_t i = pred_start[t]; i < pred_start[t + 1]; ++i) {
                std::vector<uint32_t> &list = by_class[pred_cls[i]];
                if (list.empty())
                    classes_touched.push_back(pred_cls[i]);
                list.push_back(pred_src[i]);
            }
        }
        for (uint32_t c : classes_touched) {
            for (uint32_t s : by_class[c])
                mark(s);
            split_touched();
            by_class[c].clear();
        }
        classes_touched.clear();
    }
    blocks = static_cast<uint32_t>(first_.size());
    return std::move(blk_);
}

void Refiner::mark(uint32_t s)
{
    uint32_t b = blk_[s];
    uint32_t p = loc_[s];
    uint32_t q = marked_end_[b];
    if (p < q)
        return;  // already marked
    if (q == first_[b])
        touched_.push_back(b);
    uint32_t other = elems_[q];
    elems_[q] = s;
    loc_[s] = q;
    elems_[p] = other;
    loc_[other] = p;
    marked_end_[b] = q + 1;
}

void Refiner::split_touched()
{
    for (uint32_t x : touched_) {
        uint32_t f = first_[x], m = marked_end_[x], e = end_[x];
        marked_end_[x] = f;
        if (m == e)
            continue;  // every state of x was marked
        uint32_t y = static_cast<uint32_t>(first_.size());
        if (m - f <= e - m) {
            first_.push_back(f);
            end_.push_back(m);
            first_[x] = m;
        } else {
            first_.push_back(m);
            end_.push_back(e);
            end_[x] = m;
        }
        marked_end_[x] = first_[x];
        marked_end_.push_back(first_[y]);
        for (uint32_t i = first_[y]; i < end_[y]; ++i)
            blk_[elems_[i]] = y;
        work_.push_back(y);
    }
    touched_.clear();
}

}  // namespace

std::vector<uint8_t> Dfa::dead_states() const
{
    std::vector<uint8_t> dead = live_states(
        states, classes, [this](uint32_t s, uint32_t c) { return target(s, c); },
        [this](uint32_t s) { return final[s] != 0; });
    for (uint8_t &d : dead)
        d = !d;
    return dead;
}

Dfa minimize(const Dfa &dfa)
{
    uint32_t blocks = 0;
    std::vector<uint32_t> block = Refiner(dfa).run(blocks);

    std::vector<uint32_t> rep(blocks);
    for (uint32_t s = dfa.states; s-- > 0;)
        rep[block[s]] = s;

    // Merge letter classes whose columns agree on the quotient.
    std::vector<uint32_t> group(dfa.classes);
    std::vector<uint32_t> group_rep;  // one old class per group
    {
        std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;
        for (uint32_t c = 0; c < dfa.classes; ++c) {
            uint64_t h = 0xCBF29CE484222325ull;
            for (uint32_t b = 0; b < blocks; ++b)
                h = (h ^ block[dfa.target(rep[b], c)]) * 0x100000001B3ull;
            std::vector<uint32_t> &cands = by_hash[h];
            uint32_t found = UINT32_MAX;
            for (uint32_t g : cands) {
                uint32_t other = group_rep[g];
                bool same = true;
                for (uint32_t b = 0; b < blocks && same; ++b)
                    same = block[dfa.target(rep[b], c)] == block[dfa.target(rep[b], other)];
                if (same) {
                    found = g;
                    break;
                }
            }
            if (found == UINT32_MAX) {
                found = static_cast<uint32_t>(group_rep.size());
                group_rep.push_back(c);
                cands.push_back(found);
            }
            group[c] = found;
        }
    }

    Dfa out;
    // Classes numbered by their first code.
    std::vector<uint32_t> class_number(group_rep.size(), UINT32_MAX);
    std::vector<uint32_t> class_source;  // new class -> old class
    for (unsigned code = 0; code < layout::kCodes; ++code) {
        if (dfa.class_of[code] == Dfa::kNoClass) {
            out.class_of[code] = Dfa::kNoClass;
            continue;
        }
        uint32_t g = group[dfa.class_of[code]];
        if (class_number[g] == UINT32_MAX) {
            class_number[g] = static_cast<uint32_t>(class_source.size());
            class_source.push_back(group_rep[g]);
        }
        out.class_of[code] = static_cast<uint16_t>(class_number[g]);
    }
    out.classes = static_cast<uint32_t>(class_source.size());

    // States numbered breadth-first.
    std::vector<uint32_t> number(blocks, UINT32_MAX);
    std::vector<uint32_t> order;
    order.reserve(blocks);
    number[block[dfa.initial]] = 0;
    order.push_back(block[dfa.initial]);
    for (size_t i = 0; i < order.size(); ++i) {
        uint32_t b = order[i];
        for (uint32_t c = 0; c < out.classes; ++c) {
            uint32_t t = block[dfa.target(rep[b], class_source[c])];
            if (number[t] == UINT32_MAX) {
                number[t] = static_cast<uint32_t>(order.size());
                order.push_back(t);
            }
        }
    }
    out.states = static_cast<uint32_t>(order.size());
    out.initial = 0;
    out.next.resize(size_t{out.states} * out.classes);
    out.final.resize(out.states);
    for (uint32_t i = 0; i < out.states; ++i) {
        uint32_t b = order[i];
        out.final[i] = dfa.final[rep[b]];
        for (uint32_t c = 0; c < out.classes; ++c)
            out.next[size_t{i} * out.classes + c] = number[block[dfa.target(rep[b], class_source[c])]];
    }
    return out;
}

}  // namespace orvex
