// The GraphQL parser (point type 54 `gql`): reads an entry as a GraphQL
// executable document, piece by piece (lexer and grammar: gql_lexer.h),
// builds a tree of its operations, fragments, fields, arguments,
// directives and values, and checks the custom ruleset's GraphQL limits
// as the tree grows.
//
//   document --gql (single slot)-- root entry
//     root --gql_query/gql_mutation/gql_subscription ["name"]-- operation entry
//       operation --gql_var ["v"]-- variable entry (its default value)
//                      `--gql_type ["[Int!]!"]
//       operation --dict ["field"]-- field entry
//         field --gql_alias (single slot)-- "alias"
//         field --gql_arg (single slot)-- argument list --dict ["arg"]-- value
//         field --gql_dir ["name"]-- directive entry (arguments as above)
//         field --dict [...]-- fields of its selection set
//       operation --gql_spread ["F"]--, --gql_inline-- entry --gql_type ["T"]-- entry
//     root --gql_fragment ["F"]-- fragment entry --gql_type ["T"]-- entry
//   values: object --dict [field]--, list --array [0, 1, ...]--, scalars as data
//
// A key entry of each name, finished and not queued; a value entry only
// where a construct needs one (a leaf field is its key alone).  Strings
// are stored unescaped and queued; block strings as written, queued;
// numbers, enum names, true, false and null as written, finished, not
// queued and with the literal mark (QUIVEN_ET_NOT_PARSED).  Defaults
// inside variable definitions are not queued.  A variable reference takes
// the request's variable of that name (the "variables" member beside a
// JSON "query", or the "variables" parameter beside a form or query-string
// "query") or else the operation's default; references inside fragment
// definitions are filled after the final piece from every operation that
// declares the variable.  Text inside the document's own pieces is
// referred to, other text copied.
//
// Limits (quiven_gql_limits_get): nesting depth of selection sets, aliased
// fields per document, value length after unescaping, document length
// (checked before each piece is lexed), introspection fields at depth 1.
// An exceeded limit records its attack on the document entry and answers
// ATTACK; the document is abandoned and the next piece starts a new one.
// Lexical and syntax errors: ABSENT (not GraphQL).  Logs on "parser.gql".
// Nothing recurses on the native stack: substituted JSON values are walked
// with a stack in the flow's memory.
#ifndef JV_PARSER_GQL_H
#define JV_PARSER_GQL_H

#include "main/parsers/gql_lexer.h"
#include "main/parsers/gql_limits.h"
#include "main/parsers/parsers_common.h"

// No attack pending (quiven_gql_state::pending_attack).
constexpr uint32_t QUIVEN_GQL_ATTACK_NONE = 56;

// quiven_gql_state::flags
#define QUIVEN_GQL_IN_VARS 0x01u        // inside variable definitions
#define QUIVEN_GQL_IN_DIRECTIVES 0x02u  // inside a directive list
#define QUIVEN_GQL_IN_FRAGMENT 0x04u    // inside a fragment definition
#define QUIVEN_GQL_SUBSTITUTING 0x08u   // a variable's value is being copied in

// Where the next node of the tree goes: at most one of the three is set.
struct quiven_gql_cursor {
    quiven_subentry *container;  // the container being filled
    quiven_entry *entry;         // the entry being filled
    quiven_entry_store *store;   // the store where the next entry is made
};

struct quiven_gql_state {
    quiven_flow *flow;  // null until the first parse call
    const quiven_env *env;
    const quiven_ts_gql_limits *limits;  // null: no limit is checked
    uint64_t window_len;
    const char *window_start;
    quiven_gql_lexer *lexer;
    quiven_gql_cursor cursor;
    quiven_entry *doc;
    quiven_vector stack;           // quiven_entry *: owners of the open constructs
    quiven_hashmap *deferred;      // name -> quiven_list of quiven_gql_cursor *
    quiven_subentry *request_vars; // json_obj of the request's variables, once found
    quiven_subentry *op_vars;      // gql_var of the current operation
    quiven_list var_containers;    // quiven_subentry *: gql_var of every operation
    uint32_t pending_attack;
    uint32_t aliases;
    uint32_t depth;
    uint8_t flags;
};

extern const quiven_parser_ops quiven_parser_gql_ops;
extern const quiven_gql_callbacks quiven_gql_callbacks_table;

void *quiven_parser_gql_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_gql_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK or ABSENT.
int quiven_parser_gql_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
// Common arguments (the parser reads none).
void *quiven_parser_gql_arg_alloc(const quiven_env *env);
// Does nothing: OK.
int quiven_parser_gql_finish(quiven_subentry *sub, quiven_flow *flow);

// The GraphQL parameters of a query string or form (its urlenc subentry):
// every "query" value becomes a GraphQL document (queued with known type
// gql); with limits, a "variables" value longer than the value-size limit
// and a "debug" value "1" (unless allowed) record their attacks.  OK,
// ATTACK or FAIL.
int quiven_gql_query_params_handler(quiven_flow *flow, quiven_subentry *urlenc);

// Unescapes a GraphQL string's text into *out (flow memory, *out_len
// bytes; the caller frees it), or leaves *out null when the text has no
// escape.  false for an escape that is not a valid code point.
bool quiven_gql_string_unescape(const quiven_env *env, quiven_gql_str text, char **out,
                                uint64_t *out_len);

#endif  // JV_PARSER_GQL_H
