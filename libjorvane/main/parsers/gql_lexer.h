// The GraphQL lexer and grammar under the GraphQL parser (gql.h): a
// resumable re2c scanner (gql_lexer.re) that pushes one token at a time
// into a bison push parser (gql_grammar.y), which calls the parser's
// callbacks as it reduces.
//
//   piece --> quiven_gql_lex --token, {len, text}--> quiven_gql_push_parse
//                                                       `--> callbacks(user, ...)
//
// Both stages keep their state between pieces: a token cut by the end of a
// piece is resumed with the next one.  When the next piece does not follow
// the previous bytes in memory, the token's bytes so far and the whole
// piece are brought together in the lexer's carry buffer (2048 bytes at
// first, doubled as needed, never shrunk) and lexing goes on there; a cut
// run of white space or a cut comment is dropped instead, as nothing of it
// is needed.  Token texts point into the piece, or into blocks of the
// lexer's own when the piece may move or the text lay in the carry buffer
// (the grammar holds a name until its construct is reduced), and stay
// valid until the document ends.
//
// Tokens: the punctuators { } ( ) [ ] : = ! $ @ ..., the keywords query,
// mutation, subscription, fragment, on, true, false, null, numbers, names,
// strings (escapes checked, not decoded) and block strings.  Ignored: white
// space, commas, # comments and UTF-8 byte-order marks where a token may
// start.  The grammar accepts GraphQL executable documents; the grammar
// stack starts at 200 entries and grows to at most 10000 ("memory
// exhausted" beyond).  After an accept or an abort the next token starts a
// new document.  Logs on "parser.gql".
#ifndef JV_PARSER_GQL_LEXER_H
#define JV_PARSER_GQL_LEXER_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_memory.h"

// A view of a token's text.
struct quiven_gql_str {
    uint64_t len;
    const char *text;
};

// Executable kinds of the executable-name callback: the point types of
// the parser's tree.
enum quiven_gql_exec : uint32_t {
    QUIVEN_GQL_EXEC_QUERY = 55,
    QUIVEN_GQL_EXEC_MUTATION = 56,
    QUIVEN_GQL_EXEC_SUBSCRIPTION = 57,
    QUIVEN_GQL_EXEC_FRAGMENT = 62,
};

// Kinds of the value callback.
enum quiven_gql_value_kind : uint32_t {
    QUIVEN_GQL_VALUE_STRING = 0,   // escapes not decoded
    QUIVEN_GQL_VALUE_RAW = 1,      // a block string, or a substituted value
    QUIVEN_GQL_VALUE_VARIABLE = 2, // the name of a $ reference
    QUIVEN_GQL_VALUE_LITERAL = 3,  // a number, an enum name, true, false, null
};

// What the grammar calls as it reduces; every callback answers 0 to go on,
// anything else to abort the document ("callback error").
struct quiven_gql_callbacks {
    int (*executable_name)(void *user, uint32_t type, quiven_gql_str name);
    int (*start_selection_set)(void *user);
    int (*end_selection_set)(void *user);
    int (*field)(void *user, quiven_gql_str alias, quiven_gql_str name);
    int (*start_args)(void *user);
    int (*end_args)(void *user);
    int (*arg)(void *user, quiven_gql_str name);
    int (*value)(void *user, quiven_gql_str text, uint32_t kind);
    int (*start_list)(void *user);
    int (*end_list)(void *user);
    int (*start_obj)(void *user);
    int (*end_obj)(void *user);
    int (*obj_field)(void *user, quiven_gql_str name);
    int (*start_directives)(void *user);
    int (*end_directives)(void *user);
    int (*directive)(void *user, quiven_gql_str name);
    int (*fragment_spread)(void *user, quiven_gql_str name);
    int (*inline_fragment)(void *user, quiven_gql_str type);
    int (*fragment_type)(void *user, quiven_gql_str type);
    int (*start_vars)(void *user);
    int (*end_vars)(void *user);
    int (*var)(void *user, quiven_gql_str name, quiven_gql_str type);
};

// What every grammar step gets.  nesting and type_buf build a variable's
// type text ([[Int]!]!) while it is read.
struct quiven_gql_core_ctx {
    const quiven_env *env;
    void *user;
    const quiven_gql_callbacks *cb;
    uint32_t nesting;
    char *type_buf;
};

struct quiven_gql_pstate;
struct quiven_gql_text_block;

// The grammar step: 4 more input needed, 0 accepted, 1 aborted, 2 stack
// exhausted (QUIVEN_GQL_PUSH_*).
using quiven_gql_push_fn = int (*)(quiven_gql_pstate *ps, int token, const quiven_gql_str *value,
                                   quiven_gql_core_ctx *ctx);
int quiven_gql_push_parse(quiven_gql_pstate *ps, int token, const quiven_gql_str *value,
                          quiven_gql_core_ctx *ctx);
constexpr int QUIVEN_GQL_PUSH_ACCEPT = 0;
constexpr int QUIVEN_GQL_PUSH_ABORT = 1;
constexpr int QUIVEN_GQL_PUSH_EXHAUSTED = 2;
constexpr int QUIVEN_GQL_PUSH_MORE = 4;

// Token codes outside the grammar's own numbering.
constexpr int QUIVEN_GQL_TOKEN_END = 0;
constexpr int QUIVEN_GQL_TOKEN_ERROR = 256;  // aborts without a message
constexpr int QUIVEN_GQL_TOKEN_UNDEF = 257;  // a syntax error

// The grammar's error function: logs "gql core parser: %s" (trace) and
// drops the type text being built.
void quiven_gql_core_parser_error(quiven_gql_core_ctx *ctx, const char *message);

// The lexer state after a complete token (no token in progress).
constexpr uint32_t QUIVEN_GQL_LEX_IDLE = UINT32_MAX;

struct quiven_gql_lexer {
    const quiven_env *env;
    char *carry;            // owned (flow memory) or null
    uint64_t carry_cap;     // 0 until the first use
    quiven_gql_pstate *ps;  // owned
    quiven_gql_push_fn push;
    quiven_gql_core_ctx ctx;
    const char *end;        // end of the bytes being lexed
    uint32_t state;         // re2c state; QUIVEN_GQL_LEX_IDLE between tokens
    uint32_t accept;        // re2c's accept number of the token in progress
    const char *tok;        // start of the current token; null: none in progress
    const char *mrk;        // end of the longest complete token matched so far
    const char *cur;        // cursor
    quiven_gql_text_block *texts;  // copies of texts the grammar may still hold
};

// A lexer and a new grammar state, or null (nothing left made).  ctx is
// copied.
quiven_gql_lexer *quiven_gql_lexer_create(const quiven_env *env, quiven_gql_push_fn push,
                                          const quiven_gql_core_ctx *ctx);
// Frees the grammar state, the carry buffer and the lexer; null is ignored.
void quiven_gql_lexer_destroy(const quiven_env *env, quiven_gql_lexer *lexer);
// Lexes one piece, pushing every complete token; with `final` also
// completes the token in progress and pushes the end of input.  `stays`
// false: the piece's bytes may move once the call returns (an entry's
// growing buffer): the token in progress is kept in the carry buffer.
// Token texts that may not last while the grammar holds them (in such a
// piece or in the carry buffer) are copied into blocks that last until
// the document ends.  0: the piece was taken (and, when final, the
// document accepted); -1: lexical error, grammar abort or no memory.
int quiven_gql_lex(quiven_gql_lexer *lexer, const char *bytes, size_t len, bool final,
                   bool stays = true);

#endif  // JV_PARSER_GQL_LEXER_H
