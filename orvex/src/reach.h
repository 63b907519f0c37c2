// Backward reachability over a complete automaton given as a target function.
#ifndef ORVEX_REACH_H
#define ORVEX_REACH_H

#include <cstdint>
#include <vector>

namespace orvex {

// live[s] is 1 when some final state can be reached from s.  `target(s, c)`
// gives the state reached from s on class c (0 <= c < classes), `final(s)`
// whether s is final.
template <class Target, class Final>
std::vector<uint8_t> live_states(uint32_t states, uint32_t classes, Target target, Final final)
{
    std::vector<uint32_t> pred_start(size_t{states} + 1, 0);
    for (uint32_t s = 0; s < states; ++s)
        for (uint32_t c = 0; c < classes; ++c)
            ++pred_start[target(s, c) + 1];
    for (uint32_t t = 0; t < states; ++t)
        pred_start[t + 1] += pred_start[t];
    std::vector<uint32_t> pred(pred_start[states]);
    std::vector<uint32_t> fill(pred_start.begin(), pred_start.end() - 1);
    for (uint32_t s = 0; s < states; ++s)
        for (uint32_t c = 0; c < classes; ++c)
            pred[fill[target(s, c)]++] = s;

    std::vector<uint8_t> live(states, 0);
    std::vector<uint32_t> queue;
    for (uint32_t s = 0; s < states; ++s) {
        if (final(s)) {
            live[s] = 1;
            queue.push_back(s);
        }
    }
    while (!queue.empty()) {
        uint32_t t = queue.back();
        queue.pop_back();
        for (uint32_t i = pred_start[t]; i < pred_start[t + 1]; ++i) {
            if (!live[pred[i]]) {
                live[pred[i]] = 1;
                queue.push_back(pred[i]);
            }
        }
    }
    return live;
}

}  // namespace orvex

#endif  // ORVEX_REACH_H
