// The automaton of a group's lexer (see quiven_token_dfa in quiven_token.h),
// made once per handle from the lexer's bit sets by the subset
// construction: starting from "every index live at position 0", each state
// and byte class gives the live set of the next position, and the set,
// its position and its lowest ending index name the next state.  Tokens
// are anchored at the candidate's first byte and have at most 127
// positions, so the states are the distinct live sets of prefixes; sets
// inside words can still multiply them, and a group that would pass the
// limits keeps its bit sets.
//
// The construction's working sets live in standard containers for the
// length of the load only; the tables it leaves are the handle's.

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexadet/quiven_token.h"

namespace {

constexpr char kFacility[] = "metric.token";

enum class build_rc { done, too_large };

struct dfa_draft {
    std::vector<uint8_t> classes;     // per byte
    std::vector<uint8_t> class_byte;  // one byte of each class
    std::vector<uint16_t> next;       // rows of the states made so far
    std::vector<int32_t> end;
};

// Bytes whose columns (the in and end sets of every position) are the same
// share a class.
void classes_make(const quiven_token_lexer *lx, dfa_draft *d)
{
    const size_t column = static_cast<size_t>(lx->positions) * 2 * lx->words;
    std::unordered_map<std::string, uint8_t> seen;
    std::string key(column * sizeof(uint64_t), '\0');
    d->classes.assign(256, 0);
    for (uint32_t b = 0; b < 256; b++) {
        auto *w = reinterpret_cast<uint64_t *>(key.data());
        for (uint32_t k = 0; k < lx->positions; k++)
            for (uint32_t which = QUIVEN_TOKEN_IN; which <= QUIVEN_TOKEN_END; which++) {
                std::memcpy(w, quiven_token_lexer_set(lx, k, b, which), lx->words * sizeof(uint64_t));
                w += lx->words;
            }
        auto [it, fresh] = seen.emplace(key, static_cast<uint8_t>(d->class_byte.size()));
        if (fresh)
            d->class_byte.push_back(static_cast<uint8_t>(b));
        d->classes[b] = it->second;
    }
}

build_rc states_make(const quiven_token_lexer *lx, dfa_draft *d)
{
    const uint32_t words = lx->words;
    const size_t classes = d->class_byte.size();
    // A state's key: its live words, its position and its end index.
    const size_t key_words = words + 1;
    std::vector<uint64_t> keys;
    std::unordered_map<std::string, uint32_t> ids;
    auto key_of = [&](uint32_t s) {
        return std::string(reinterpret_cast<const char *>(keys.data() + s * key_words), key_words * sizeof(uint64_t));
    };
    // The dead state, then the root: every index live at position 0.
    keys.assign(2 * key_words, 0);
    for (uint32_t i = 0; i < words; i++)
        keys[key_words + i] = ~uint64_t{0};
    keys[2 * key_words - 1] = uint64_t{UINT32_MAX};  // no end
    d->end = {-1, -1};
    ids.emplace(key_of(QUIVEN_TOKEN_DFA_ROOT), QUIVEN_TOKEN_DFA_ROOT);
    std::vector<uint64_t> live(key_words);
    const size_t cell_max = QUIVEN_TOKEN_DFA_BYTES_MAX / sizeof(uint16_t);
    d->next.assign(classes, 0);  // the dead row
    for (uint32_t s = QUIVEN_TOKEN_DFA_ROOT; s < d->end.size(); s++) {
        if ((static_cast<size_t>(s) + 1) * classes > cell_max)
            return build_rc::too_large;
        d->next.resize((static_cast<size_t>(s) + 1) * classes, 0);
        const uint64_t tail = keys[s * key_words + words];
        const auto k = static_cast<uint32_t>(tail >> 32);
        if (k >= lx->positions)
            continue;  // the candidate dies at its next byte
        for (size_t c = 0; c < classes; c++) {
            const uint8_t b = d->class_byte[c];
            const uint64_t *in = quiven_token_lexer_set(lx, k, b, QUIVEN_TOKEN_IN);
            const uint64_t *ends = quiven_token_lexer_set(lx, k, b, QUIVEN_TOKEN_END);
            uint64_t any = 0;
            int64_t end = -1;
            for (uint32_t i = 0; i < words; i++) {
                live[i] = keys[s * key_words + i] & in[i];
                any |= live[i];
                if (end < 0 && (live[i] & ends[i]) != 0)
                    end = static_cast<int64_t>(i) * 64 + __builtin_ctzll(live[i] & ends[i]);
            }
            if (any == 0)
                continue;
            live[words] = (static_cast<uint64_t>(k + 1) << 32) | static_cast<uint32_t>(end);
            const std::string key(reinterpret_cast<const char *>(live.data()), key_words * sizeof(uint64_t));
            auto [it, fresh] = ids.emplace(key, static_cast<uint32_t>(d->end.size()));
            if (fresh) {
                if (d->end.size() >= QUIVEN_TOKEN_DFA_STATES_MAX)
                    return build_rc::too_large;
                keys.insert(keys.end(), live.begin(), live.end());
                d->end.push_back(static_cast<int32_t>(end));
            }
            d->next[s * classes + c] = static_cast<uint16_t>(it->second);
        }
    }
    return build_rc::done;
}

}  // namespace

void quiven_token_dfa_free(quiven_mem_handle *mem, quiven_token_dfa *dfa)
{
    quiven_mem_free(mem, dfa->next);
    quiven_mem_free(mem, dfa->end);
    *dfa = quiven_token_dfa{};
}

int quiven_token_dfa_build(const quiven_env *env, quiven_token_group *g)
{
    g->dfa = quiven_token_dfa{};
    const quiven_token_lexer *lx = &g->lexer;
    if (lx->positions == 0 || lx->words == 0 || lx->bits == nullptr || lx->rows < lx->positions)
        return QUIVEN_RC_OK;
    dfa_draft d;
    try {
        classes_make(lx, &d);
        if (states_make(lx, &d) != build_rc::done)
            return QUIVEN_RC_OK;  // too large: the bit sets serve
    } catch (const std::bad_alloc &) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for heuristic tokens");
        return QUIVEN_RC_FAIL;
    }
    quiven_mem_owned<uint16_t> next(env->mem,
                                    static_cast<uint16_t *>(quiven_mem_malloc(env, d.next.size() * sizeof(uint16_t))));
    quiven_mem_owned<int32_t> end(env->mem,
                                  static_cast<int32_t *>(quiven_mem_malloc(env, d.end.size() * sizeof(int32_t))));
    if (!next || !end) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory for heuristic tokens");
        return QUIVEN_RC_FAIL;
    }
    std::memcpy(next.get(), d.next.data(), d.next.size() * sizeof(uint16_t));
    std::memcpy(end.get(), d.end.data(), d.end.size() * sizeof(int32_t));
    std::memcpy(g->dfa.classes, d.classes.data(), sizeof(g->dfa.classes));
    g->dfa.state_count = static_cast<uint32_t>(d.end.size());
    g->dfa.class_count = static_cast<uint32_t>(d.class_byte.size());
    g->dfa.end = end.release();
    g->dfa.next = next.release();
    return QUIVEN_RC_OK;
}
