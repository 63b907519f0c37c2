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

#include "core/quiven_buffer.h"
#include "core/quiven_memory.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_main.h"
#include "main/quiven_mem_owned.h"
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

// The lexer of a group as a deterministic automaton, built from its bit
// sets at load time (quiven_token_dfa.cpp).  A state stands for what a
// candidate's bit set and position would be: the token indexes still live
// after its bytes, how many non-ignored bytes it has read, and the lowest
// index that ended on the last of them.  So one table lookup per byte does
// what the bit-set step and end match do, with the same outcome.
//
//   next[state * class_count + classes[byte]] -> state (0: the candidate dies)
//   end[state]  the lowest token index that ends with the byte that led
//               to the state, or -1
//
// Invariants:
//   1. state 0 is dead (its row is zero), state 1 is before a candidate's
//      first byte (every index live, position 0);
//   2. two bytes share a class only when every position gives them the
//      same "in" and the same "end" set;
//   3. a state at the lexer's maximum positions has a zero row (the
//      candidate dies at its next byte, as the bit-set step does);
//   4. a group whose automaton would pass QUIVEN_TOKEN_DFA_STATES_MAX
//      states or QUIVEN_TOKEN_DFA_BYTES_MAX bytes has none (next null) and
//      keeps tokenizing with its bit sets.
constexpr uint32_t QUIVEN_TOKEN_DFA_DEAD = 0;
constexpr uint32_t QUIVEN_TOKEN_DFA_ROOT = 1;
constexpr uint32_t QUIVEN_TOKEN_DFA_STATES_MAX = 65535;
constexpr size_t QUIVEN_TOKEN_DFA_BYTES_MAX = size_t{8} << 20;

struct quiven_token_dfa {
    uint16_t *next;  // state_count * class_count cells; null: no automaton
    int32_t *end;    // state_count entries
    uint32_t state_count;
    uint32_t class_count;
    uint8_t classes[256];
};

enum quiven_stamp_kind : uint8_t { QUIVEN_STAMP_STRICT = 0, QUIVEN_STAMP_NONSTRICT = 1 };

// A stamp record begins with the engine's view of it (quiven_stamp_rec:
// the stamp number as `id` and the attack type), which found stamps point
// at; the token module turns such a pointer back into its record.
struct quiven_stamp_record : quiven_stamp_rec {
    uint8_t kind;  // two low bits
    uint32_t number_index;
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

// What the matchers walk instead of the rule-file layouts above: built
// from them once at load time (quiven_token_stamps.cpp) and charged to the
// handle with the rest of the state.
//
// Strict: the group's own strict records numbered 0.. in record order
// (so the lowest local bit is the lowest record), the table's rows 0 ..
// max_len - 1 and the anchored row over those numbers only; per start row
// (row 0, anchored) and cell the words of its "in" set that are not zero
// and the non-zero words of "in" AND "end" (the one-token stamps); and per
// start row, pair of cells and kind of the second footstep whether any
// stamp goes on from the first to the second (row 1 "in", or row 1 "end"
// for a run of identifiers).  Cells of one token number hold the same
// bits, so the sets of a word-flagged footstep, the OR of two cells, meet
// an "end" set only where each cell meets its own.
//
// Non-strict: the token numbers that non-strict stamps hold get keys; a
// stream keeps, per key, one bit per stamp of the key's list (the list of
// the token indexes with that number, ascending stamp positions): set
// while that stamp's next token is the key's number.  A footstep then
// touches only the stamps waiting for its token (or for the identifier).
constexpr uint32_t QUIVEN_STAMP_NO_KEY = UINT32_MAX;
constexpr uint32_t QUIVEN_STAMP_NO_BIT = UINT32_MAX;
constexpr uint32_t QUIVEN_STAMP_DONE_BIT = UINT32_MAX - 1;  // after the stamp's last token
constexpr uint32_t QUIVEN_STAMP_WAIT_BITS = QUIVEN_STAMP_TOKENS + 1;

struct quiven_stamp_index {
    // strict
    uint32_t strict_local;       // the group's strict records
    uint32_t strict_words;       // ceil(strict_local / 64)
    uint32_t strict_rows;        // max_len + 1: rows 0 .. max_len - 1, then the anchored row
    uint32_t cells;              // token indexes
    uint32_t *strict_records;    // local number -> record index
    uint64_t *strict_bits;       // [row][cell][in|end][strict_words]
    uint32_t *start_off;         // [row 0, anchored][cell + 1]: ranges of start_words
    uint32_t *start_words;       // word numbers of non-empty "in" words
    uint32_t *single_off;        // [row 0, anchored][cell + 1]: ranges of the two below
    uint32_t *single_word;       // word numbers of non-empty "in" AND "end" words
    uint64_t *single_bits;       // those words
    uint32_t pair_words;         // ceil(cells / 64)
    uint64_t *pairs;             // [row 0, anchored][in, end][cell][pair_words]: second cells
    // non-strict
    uint32_t ns_words;           // ceil(nonstrict_count / 64)
    uint32_t key_count;
    uint32_t key_ident;          // the key of token number 0, or QUIVEN_STAMP_NO_KEY
    uint32_t key_words_max;      // the widest key's words
    uint32_t *index_key;         // per token index: key or QUIVEN_STAMP_NO_KEY
    uint32_t *key_word;          // key_count + 1: first word of each key's waiting set
    const uint32_t **key_list;   // per key: its stamps (a token index's list)
    uint64_t *key_member;        // per key: ns_words words, the stamps holding its number
    uint32_t *wait_bit;          // per stamp, per token position and one past the last: its waiting
                                 // bit, QUIVEN_STAMP_NO_BIT or QUIVEN_STAMP_DONE_BIT
    uint64_t *wait_init;         // the waiting sets of a new stream: key_word[key_count] words
};

inline const uint64_t *quiven_stamp_index_set(const quiven_stamp_index *x, uint32_t row, uint32_t cell,
                                              uint32_t which)
{
    return x->strict_bits + ((static_cast<size_t>(row) * x->cells + cell) * 2 + which) * x->strict_words;
}

// The pieces of a group's part of an entry's token stream, in bytes
// (multiples of 8), fixed once the group is loaded.
struct quiven_token_stream_sizes {
    size_t live, done, steps, nonstrict, waiting, waiting_init;
    uint32_t capacity;  // footsteps the buffer holds; 0: nothing is tokenized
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
    uint8_t classes[256];  // the tokenizer's byte classes from the three strings
    // Per (position, byte): whether some lexer token may end there.
    uint64_t lexer_ends[QUIVEN_TOKEN_POSITIONS * 256 / 64];
    // The lexer as an automaton (next null: the bit sets serve).
    quiven_token_dfa dfa;
    quiven_stamp_index *index;  // null when the group has no stamp
    quiven_token_stream_sizes stream;
};

struct quiven_token_state {
    quiven_token_group *groups;
    uint32_t *stamp_numbers;
    uint32_t group_count;
    uint32_t stamp_number_count;
    size_t stream_bytes;   // the block of an entry's token stream
    size_t stream_zeroed;  // its bytes that start zeroed, after the head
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
// The matchers' index of a loaded group (none without stamps): 0 or -1.
int quiven_stamp_index_build(const quiven_env *env, quiven_token_group *g);
void quiven_stamp_index_free(quiven_mem_handle *mem, quiven_stamp_index *x);

// Builds the automaton of a loaded group whose byte classes are filled
// (none when it would be too large).  0, or -1 with the memory layer's
// last error ("could not allocate memory for heuristic tokens").
int quiven_token_dfa_build(const quiven_env *env, quiven_token_group *g);
void quiven_token_dfa_free(quiven_mem_handle *mem, quiven_token_dfa *dfa);

// ---- footsteps: the tokenizer (quiven_token_stream.cpp) ---------------------------
//
// A footstep is one token occurrence in an entry's bytes.  Positions count
// every byte of the entry from 0, across chunks; the length leaves out the
// group's ignored bytes inside the token.  Besides the lexer's tokens the
// tokenizer knows identifiers (token 0, index 0: a letter or start
// character, then letters, digits and middle characters) and numbers
// (token 1, index 1: decimal digits).  The longest lexer token wins, among
// tokens ending on one byte the lowest index; a token that began on the
// first byte of an identifier carries the word flag and wins only when it
// ends where the identifier ends.  Consecutive footsteps of one token
// number (none with the word flag) fold into the first, which gets the
// repeat flag.
//
// Tokenizer states:
//   0 between tokens   -> 1 digit, 2 identifier, 4 identifier with live
//                         lexer tokens, 3 other byte with live lexer tokens
//   1 number, 2 identifier: end before the first byte that does not continue
//   3 lexer token: on death back to the restart point (just after the
//     longest match, or one byte after the candidate's first byte)
//   4 identifier with live tokens: -> 2 (tokens die inside the identifier),
//     3 (tokens live past it), 0 (both end)
//   5 finished (the entry's last byte was read): nothing more

struct quiven_token_footstep {
    uint64_t start;    // bit 63: word flag
    uint64_t len;      // bit 63: repeat flag
    uint64_t ignored;  // ignored bytes inside the token
    int32_t token;     // 0 identifier, 1 number, else the HEUR_TOKEN number; -1 none
    int32_t index;     // token index in the group's lexer
};
constexpr uint64_t QUIVEN_FOOTSTEP_WORD = UINT64_C(1) << 63;    // in start
constexpr uint64_t QUIVEN_FOOTSTEP_REPEAT = UINT64_C(1) << 63;  // in len
constexpr uint64_t QUIVEN_FOOTSTEP_VALUE = QUIVEN_FOOTSTEP_WORD - 1;

enum quiven_tokenizer_state : uint8_t {
    QUIVEN_TOK_BETWEEN = 0,
    QUIVEN_TOK_NUMBER = 1,
    QUIVEN_TOK_IDENT = 2,
    QUIVEN_TOK_LEXER = 3,
    QUIVEN_TOK_IDENT_LEXER = 4,
    QUIVEN_TOK_DONE = 5,
};

// A candidate's best end so far: where its emitted footstep ends.
struct quiven_token_end {
    uint64_t pos;      // just after its last byte
    uint64_t ignored;  // ignored bytes inside it
};

// The tokenizer of one entry and group; zeroed, then `live` given the
// lexer's word count and `pending.token` set to -1
// (quiven_tokenizer_init).
struct quiven_tokenizer {
    quiven_buf_ptr at;       // the next byte (chunk null: not begun)
    quiven_buf_ptr restart;  // where scanning resumes when a candidate dies
    uint64_t *live;          // live token indexes of the candidate
    quiven_token_footstep pending;
    quiven_token_footstep cur;
    quiven_token_end match;  // the candidate's footstep end (last lexer end, or its fallback)
    quiven_token_end tail;   // just after the last non-ignored byte read in the token
    uint64_t tail_ignored;   // ignored bytes read since that byte
    uint32_t k;              // non-ignored bytes read since the candidate's first byte (bit sets only)
    uint32_t dfa_state;      // the candidate's automaton state, when the group has one
    uint8_t state;
};

// Sets up a zeroed tokenizer with a live set of the group lexer's words
// (from env memory).  0 or -1.
int quiven_tokenizer_init(const quiven_env *env, quiven_tokenizer *t, const quiven_token_group *g);
void quiven_tokenizer_deinit(quiven_mem_handle *mem, quiven_tokenizer *t);
// Sets up a tokenizer over a zeroed live set that the caller owns.
void quiven_tokenizer_reset(quiven_tokenizer *t, uint64_t *live);
// The same for a tokenizer whose bytes are zero already.
void quiven_tokenizer_start(quiven_tokenizer *t, uint64_t *live);

// Reads the entry's bytes from where the previous call stopped up to the
// chunk descriptor `end` (its chunk and the offset in it up to which it may
// be read; null: the end of the chain as it stands) and writes footsteps.
// *slots: free slots on entry, footsteps written on return.  The data are
// final when the descriptor's chunk carries QUIVEN_BUF_CHUNK_END and its
// offset is the chunk's length.  Always 0.
int s_token_stream_next(quiven_tokenizer *t, quiven_token_footstep *out, uint32_t *slots,
                        const quiven_token_group *g, const quiven_buf_chain *chain,
                        const quiven_buf_ptr *end);

// Fills a loaded group's byte classes (letters, digits and its identifier
// strings).
void quiven_token_group_classes(quiven_token_group *g);
// The descriptor of the end of a chain as it stands (chunk null: no data).
quiven_buf_ptr quiven_token_chain_end(const quiven_buf_chain *chain);
// Whether the descriptor ends the entry's data.
bool quiven_token_data_final(const quiven_buf_ptr *end);

// ---- stamp matching (quiven_token_match.cpp) --------------------------------------

// A found stamp in the engine's record (quiven_stamp_match): `stamp` points
// at the quiven_stamp_record.
inline const quiven_stamp_record *quiven_stamp_match_record(const quiven_stamp_match *m)
{
    return static_cast<const quiven_stamp_record *>(m->stamp);
}

// The strict matcher of one stream group.
struct quiven_stamps_strict {
    uint64_t *done;                // one bit per local strict record: completed so far; then scratch
    quiven_token_footstep *steps;  // null when the group has no stamp
    uint32_t capacity;
    uint32_t cursor;  // the next footstep that may begin a stamp
    uint32_t count;   // footsteps in the buffer
    uint8_t flags;    // QUIVEN_STRICT_STARTED
};
constexpr uint8_t QUIVEN_STRICT_STARTED = 0x01;  // the entry's first footstep began a stamp

struct quiven_nonstrict_state {
    uint64_t start;     // of the first matched footstep
    uint32_t progress;  // token numbers matched so far
    uint8_t flags;      // QUIVEN_NONSTRICT_FOUND
};
constexpr uint8_t QUIVEN_NONSTRICT_FOUND = 0x01;

struct quiven_token_stream_group {
    quiven_tokenizer tok;
    quiven_stamps_strict strict;
    quiven_nonstrict_state *nonstrict;  // nonstrict_count states
    uint32_t nonstrict_count;
    uint64_t *waiting;                  // per key: the stamps waiting for its number; then scratch
};

// The token stream of an entry: one stream group per token group.
struct quiven_token_stream {
    uint32_t count;
    quiven_token_stream_group groups[];
};

// An entry holds at most this many found stamps.
constexpr uint32_t QUIVEN_TOKEN_ENTRY_STAMPS = 64;
// Footsteps the buffer of a group without strict stamps holds.
constexpr uint32_t QUIVEN_TOKEN_NONSTRICT_STEPS = 16;
// The buffer of a group holds this many times its longest strict stamp.
constexpr uint32_t QUIVEN_TOKEN_STRICT_STEPS = 16;

// The stream of an entry in one block of env memory: the groups' tokenizer
// live sets, done sets, footstep buffers, non-strict states and waiting
// sets follow the groups.  Null on failure ("memory allocation failure").
quiven_token_stream *quiven_token_stream_group_init(const quiven_env *env,
                                                    const quiven_token_state *state);
void quiven_token_stream_free(quiven_mem_handle *mem, quiven_token_stream *stream);
// Sets the stream sizes of the state's groups and the stream's totals
// (done once the state is loaded).
void quiven_token_stream_sizes_fill(quiven_token_state *state);
// The bytes of the block of a stream of the state.
size_t quiven_token_stream_bytes(const quiven_token_state *state);
// Lays a new stream of the state out over a block of
// quiven_token_stream_bytes bytes (fresh or of an earlier stream of the
// same state): the same stream as quiven_token_stream_group_init makes.
quiven_token_stream *quiven_token_stream_lay(void *block, const quiven_token_state *state);

// Callbacks of a run: (footsteps or found stamps, count, group index, flow,
// entry) -> 0 or -1.  The flow and the entry may be null (no experimental
// lookup, nothing saved).
using quiven_token_debug_fn = int (*)(const quiven_token_footstep *steps, uint32_t count,
                                      uint32_t group, quiven_flow *flow, quiven_entry *entry);
using quiven_token_save_fn = int (*)(const quiven_stamp_match *found, uint32_t count,
                                     uint32_t group, quiven_flow *flow, quiven_entry *entry);

// Tokenizes the entry's new bytes (up to `end`; null: the end of the
// chain as it stands) in every group and matches stamps; at most `room`
// stamps are found.  0 or -1.
int s_token_entry_process_groups(const quiven_token_state *state, quiven_token_stream *stream,
                                 const quiven_buf_chain *chain, const quiven_buf_ptr *end,
                                 uint32_t room, quiven_entry *entry, quiven_flow *flow,
                                 const jlog *log, quiven_token_debug_fn debug,
                                 quiven_token_save_fn save);
// The strict matcher over the buffered footsteps: *items in: room, out:
// stamps written to out.  0 or -1 ("stamp_len cannot be zero").
int quiven_stamps_strict_stream(quiven_stamps_strict *m, const quiven_token_group *g,
                                quiven_stamp_match *out, uint32_t *items, bool final,
                                quiven_entry *entry, quiven_flow *flow, const jlog *log);
// One non-strict stamp over footsteps; writes at most one item.  0.
int s_stamps_nonstrict_step(quiven_nonstrict_state *st, const quiven_token_group *g,
                            uint32_t stamp, const quiven_token_footstep *steps, uint32_t count,
                            quiven_stamp_match *out, uint32_t *items, quiven_entry *entry,
                            quiven_flow *flow);

// Saves found stamps into the entry's found-stamp list (sorted by stamp
// number, one item per number, the newer replacing the older) and adds
// their attacks to the flow's attack groups.  0 or -1.
int quiven_token_stamp_save(const quiven_stamp_match *found, uint32_t count, uint32_t group,
                            quiven_flow *flow, quiven_entry *entry);
int quiven_tokens_debug_print(const quiven_token_footstep *steps, uint32_t count, uint32_t group,
                              quiven_flow *flow, quiven_entry *entry);
// Whether quiven_tokens_debug_print would write anything for the flow.
bool quiven_tokens_debug_on(const quiven_flow *flow);

// Whether the custom ruleset of the flow lists the stamp number as
// experimental (EXPERIMENTAL_STAMPS).
bool quiven_token_stamp_experimental(const quiven_flow *flow, int32_t number);

// ---- the module (quiven_token_module.cpp) -------------------------------------------

extern quiven_module quiven_module_token;

// The per-flow data of the module.
struct quiven_token_flow_data {
    const quiven_token_state *state;
    uint64_t *stamps;  // the global stamp set: bit i for stamp_numbers[i]
    uint32_t words;
    uint8_t flags;     // QUIVEN_TOKEN_STAMPS_FILLED
    // The block of the last stream an entry of the flow finished with,
    // laid out again for the next entry instead of a new allocation.
    quiven_token_stream *spare;
};
constexpr uint8_t QUIVEN_TOKEN_STAMPS_FILLED = 0x01;

int quiven_token_flow_init_handler(quiven_flow *flow, quiven_handle *handle);
void quiven_token_flow_free(const quiven_env *env, void *data);
int quiven_token_entry_proc_handler(quiven_entry *entry, quiven_flow *flow,
                                    const quiven_buf_ptr *end);
int quiven_token_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow);
// Runs the token analysis of an entry up to `end` (null: the end of its
// data as it stands).  0 or -1.
int s_token_entry_process(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end);

// The token part of an entry (its found-stamp list and stream, fields of
// quiven_metrics_entry): cleared at entry allocation, freed with the entry.
void quiven_token_entry_init(const quiven_env *env, quiven_metrics_entry *m);
void quiven_token_entry_free(quiven_mem_handle *mem, quiven_metrics_entry *m);

// Fills the flow's global stamp set once (from the found stamps of every
// entry of the request that is not pending).  0 or -1.
int quiven_token_global_stamps_fill(quiven_token_flow_data *data, quiven_flow *flow);
// The module's flow data, or null (no token state on the handle).
quiven_token_flow_data *quiven_token_flow_data_get(const quiven_flow *flow);


#endif  // QUIVEN_TOKEN_H
