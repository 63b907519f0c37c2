// The token state of the token module ("token", log facility
// "metric.token"): the read-only tables that every flow of a handle shares
// to cut values into tokens and to find stamps (sequences of token
// numbers) in them.  Built once per handle from the HEUR_TOKEN_GROUP,
// HEUR_TOKEN and HEUR_STAMP records of quiven.db.
//
//   quiven_token_state
//     groups[]  (in the order the group records first named them, at most 16)
//       lexer:  bits[position][byte][in|end][words]  token indexes as bits
//               ids[index] -> token number  (0 identifier, 1 number, -1 unused)
//       strict: table[33 rows][token index][in|end][record words]
//       non-strict stamps, per-index lists of them, stamp records
//       identifier characters: start, middle, ignored
//     stamp_numbers[]  distinct stamp numbers, ascending
//
// Invariants:
//   1. a loaded lexer holds exactly `positions` rows of 256 cells and every bit set
//      has `words` = ceil(next / 64) words once the load is done: only the
//      positions and the token indexes in use take room;
//   2. token index 0 is the identifier, 1 the number; real tokens take
//      indexes from 2 on, in record order, one per set token and one per
//      closed alternative of a word;
//   3. an expression without its closing "]" or ")" takes no index and
//      leaves no bit, so no later token matches bytes it never named;
//   4. a failed load frees everything it built and leaves the last error.
#ifndef QUIVEN_TOKEN_H
#define QUIVEN_TOKEN_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"
#include "main/quiven_main.h"
#include "quiven.h"

constexpr uint32_t QUIVEN_TOKEN_GROUPS_MAX = 16;
constexpr size_t QUIVEN_TOKEN_RECORD_MAX = 200;
constexpr uint32_t QUIVEN_TOKEN_POSITIONS = 128;  // a word has at most 127
constexpr uint32_t QUIVEN_TOKEN_POSITION_ENTRIES = 255;
constexpr uint32_t QUIVEN_TOKEN_CAPACITY = 256;
constexpr uint32_t QUIVEN_TOKEN_GROUP_PAIRS = 16;
constexpr size_t QUIVEN_STAMP_VALUE_MAX = 64;
constexpr uint32_t QUIVEN_STAMP_TOKENS = 32;
constexpr uint32_t QUIVEN_STAMP_ROWS = 33;  // positions 0..31, row 32 anchored first
constexpr uint32_t QUIVEN_STAMP_ANCHOR_ROW = 32;
constexpr int32_t QUIVEN_TOKEN_NUMBER_MAX = 2147483647;

// Pseudo-token numbers (and indexes) of the tokenizer.
constexpr int32_t QUIVEN_TOKEN_IDENT = 0;
constexpr int32_t QUIVEN_TOKEN_NUMBER = 1;

enum quiven_token_bit : uint32_t { QUIVEN_TOKEN_IN = 0, QUIVEN_TOKEN_END = 1 };

struct quiven_token_lexer {
    uint64_t *bits;      // positions * 256 * 2 * words
    int32_t *ids;        // capacity entries
    uint32_t positions;  // the longest token's positions (1 at least)
    uint32_t rows;       // positions the bit sets have room for (= positions when loaded)
    uint32_t next;       // next token index: the number of indexes in use
    uint32_t words;      // 64-bit words per bit set
    uint32_t capacity;   // token indexes the ids and bit sets have room for
};

// The bit set of (position, byte, in|end).
inline uint64_t *quiven_token_lexer_set(const quiven_token_lexer *lx, uint32_t pos, uint32_t byte,
                                        uint32_t which)
{
    return lx->bits + ((static_cast<size_t>(pos) * 256 + byte) * 2 + which) * lx->words;
}

enum quiven_stamp_kind : uint8_t { QUIVEN_STAMP_STRICT = 0, QUIVEN_STAMP_NONSTRICT = 1 };

struct quiven_stamp_record {
    uint8_t kind;  // two low bits
    uint32_t number_index;
    uint32_t number;
    uint32_t attack_type;
    int32_t *tokens;
    uint64_t count;  // 0: the value does not apply to the group
};

struct quiven_stamp_table {
    uint64_t *bits;      // 33 rows * cells * 2 * words
    uint32_t cells;      // token indexes per row
    uint32_t words;      // 64-bit words per bit set: ceil(records / 64)
};

inline uint64_t *quiven_stamp_table_set(const quiven_stamp_table *t, uint32_t row, uint32_t cell,
                                        uint32_t which)
{
    return t->bits + ((static_cast<size_t>(row) * t->cells + cell) * 2 + which) * t->words;
}

struct quiven_nonstrict_stamp {
    int32_t tokens[QUIVEN_STAMP_TOKENS];
    uint32_t record;
};

struct quiven_token_group {
    uint32_t id;
    quiven_token_lexer lexer;
    quiven_stamp_table strict;
    uint32_t strict_max_len;
    uint32_t strict_count;
    uint32_t nonstrict_count;
    uint32_t nonstrict_capacity;
    quiven_nonstrict_stamp *nonstrict;
    uint32_t **index_stamps;     // per token index: non-strict positions, or null
    uint16_t *index_stamps_len;  // per token index
    quiven_stamp_record *records;
    uint64_t record_count;
    char *start_chars;
    char *middle_chars;
    char *ignore_chars;
};

struct quiven_token_state {
    quiven_token_group *groups;
    uint32_t *stamp_numbers;
    uint32_t group_count;
    uint32_t stamp_number_count;
};

// The token state from the record values (zero-terminated, in database
// order; the stamp values sorted by number).  Null on failure, with
// everything freed and the last error set (17, 21, 22, 24, 25, 26, 28, or
// the memory layer's).
quiven_token_state *quiven_token_alloc_init(const quiven_env *env, const char *const *groups,
                                            size_t group_count, const char *const *tokens,
                                            size_t token_count, const char *const *stamps,
                                            size_t stamp_count);
void quiven_token_state_free(quiven_mem_handle *mem, quiven_token_state *state);
// quiven_token_state_free that accepts null.
void quiven_token_state_release(quiven_mem_handle *mem, quiven_token_state *state);

// Whether a stamp number is in the distinct list: 1 with its index, else 0.
int quiven_token_stamp_number_find(const quiven_token_state *state, uint32_t number,
                                   uint32_t *index);

// Bytes a lexer's tables take (bit sets and ids).
size_t quiven_token_lexer_bytes(const quiven_token_lexer *lexer);

// ---- the load (quiven_token_load.cpp, quiven_token_stamps.cpp) -------------------

// A group while the load runs.
struct quiven_token_group_rec {
    uint32_t id;
    int32_t *attack_types;
    uint32_t attack_count;
    uint32_t attack_capacity;
    char *start_chars;
    char *middle_chars;
    char *ignore_chars;
    uint32_t strict_count;
    uint32_t nonstrict_count;
};

// Whether a group's attack-type list holds the type or -1.
bool quiven_token_group_applies(const quiven_token_group_rec *rec, int32_t attack_type);

// The stamp loader: 0, or -1 with the last error set (the caller frees).
int quiven_token_load_stamps(const quiven_env *env, quiven_token_group_rec *recs,
                             const char *const *stamps, size_t stamp_count,
                             quiven_token_state *state);

// ---- the module ------------------------------------------------------------------

extern quiven_module quiven_module_token;

#endif  // QUIVEN_TOKEN_H
