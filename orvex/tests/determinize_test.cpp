// The subset construction against a direct simulation of the automaton.
//
// Random automata over three letters, some made of one random block copied
// several times with arcs into the same block or the next copy (the shape
// counted repetitions take, which the construction handles as spans of
// states), others wholly random (neighbouring states with arcs of equal
// letters to unrelated states).  Every text up to a length is fed to both.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "dfa.h"
#include "fsm.h"

namespace {

constexpr uint16_t kLetters[] = {'a', 'b', 'c'};

// The states reached from `from` by empty words.
std::set<uint32_t> close(const orvex::Fsm &fsm, std::set<uint32_t> from)
{
    std::vector<uint32_t> work(from.begin(), from.end());
    while (!work.empty()) {
        uint32_t q = work.back();
        work.pop_back();
        for (const orvex::Arc &a : fsm.arcs())
            if (a.from == q && a.epsilon() && from.insert(a.to).second)
                work.push_back(a.to);
    }
    return from;
}

bool nfa_accepts(const orvex::Fsm &fsm, const std::vector<uint16_t> &text)
{
    std::set<uint32_t> now = close(fsm, {fsm.initial()});
    for (uint16_t c : text) {
        std::set<uint32_t> next;
        for (const orvex::Arc &a : fsm.arcs())
            if (!a.epsilon() && now.count(a.from) && a.lo <= c && c <= a.hi)
                next.insert(a.to);
        now = close(fsm, next);
    }
    for (uint32_t q : now)
        if (fsm.is_final(q))
            return true;
    return false;
}

bool dfa_accepts(const orvex::Dfa &dfa, const std::vector<uint16_t> &text)
{
    uint32_t s = dfa.initial;
    for (uint16_t c : text)
        s = dfa.target_on_code(s, c);
    return dfa.final[s] != 0;
}

void add_arc(orvex::Fsm &fsm, std::mt19937 &rng, uint32_t from, uint32_t to)
{
    int kind = std::uniform_int_distribution<int>(0, 4)(rng);
    if (kind == 4) {
        fsm.connect_epsilon(from, to);
    } else if (kind == 3) {
        fsm.connect(from, to, 'a', 'b');
    } else {
        fsm.connect(from, to, kLetters[kind], kLetters[kind]);
    }
}

// A block of `size` random states copied `copies` times: each arc of the
// block goes, in every copy, to the same state of the next copy or to one
// fixed state; a head state enters the first copy, the last copy leaves to
// a tail state.
orvex::Fsm copied_blocks(std::mt19937 &rng, uint32_t size, uint32_t copies)
{
    orvex::Fsm fsm;
    uint32_t head = 0;
    uint32_t first = fsm.add_states(size * copies + 1);
    uint32_t tail = first + size * copies;
    fsm.set_initial(head);
    fsm.set_final(tail, true);
    fsm.connect(head, first, 'a', 'c');
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    struct BlockArc {
        uint32_t from, to;
        bool next_copy;
        int kind;
    };
    std::vector<BlockArc> arcs;
    for (uint32_t i = 0, n = size + pick(size + 2); i < n; ++i)
        arcs.push_back({pick(size), pick(size), pick(3) != 0, static_cast<int>(pick(5))});
    for (uint32_t copy = 0; copy < copies; ++copy) {
        const uint32_t base = first + copy * size;
        for (const BlockArc &a : arcs) {
            uint32_t to = a.next_copy ? (copy + 1 < copies ? base + size + a.to : tail) : base + a.to;
            std::mt19937 fixed(a.kind);
            add_arc(fsm, fixed, base + a.from, to);
        }
        if (pick(2))
            fsm.connect_epsilon(base + pick(size), tail);
    }
    return fsm;
}

orvex::Fsm random_fsm(std::mt19937 &rng, uint32_t states)
{
    orvex::Fsm fsm;
    fsm.add_states(states - 1);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    for (uint32_t i = 0, n = states * 2; i < n; ++i)
        add_arc(fsm, rng, pick(states), pick(states));
    // Neighbours with arcs of one letter to unrelated states.
    for (uint32_t q = 0; q + 1 < states; q += 2) {
        fsm.connect(q, pick(states), 'a', 'a');
        fsm.connect(q + 1, pick(states), 'a', 'a');
    }
    fsm.set_final(pick(states), true);
    fsm.set_final(pick(states), true);
    return fsm;
}

void expect_same_language(const orvex::Fsm &fsm, int max_len, const char *what, int round)
{
    orvex::Dfa dfa = orvex::determinize(fsm);
    std::vector<uint16_t> text;
    // Every text over the three letters up to max_len, in counting order.
    for (int len = 0; len <= max_len; ++len) {
        text.assign(len, 'a');
        for (;;) {
            ASSERT_EQ(dfa_accepts(dfa, text), nfa_accepts(fsm, text)) << what << " round " << round << " length " << len;
            int i = len - 1;
            while (i >= 0 && text[i] == 'c')
                text[i--] = 'a';
            if (i < 0)
                break;
            ++text[i];
        }
    }
}

TEST(Determinize, CopiedBlocksMatchSimulation)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 150; ++round) {
        uint32_t size = 1 + round % 5;
        uint32_t copies = 3 + round % 6;
        expect_same_language(copied_blocks(rng, size, copies), 6, "copied blocks", round);
    }
}

TEST(Determinize, RandomAutomataMatchSimulation)
{
    std::mt19937 rng(9);
    for (int round = 0; round < 150; ++round)
        expect_same_language(random_fsm(rng, 3 + round % 10), 6, "random", round);
}

}  // namespace
