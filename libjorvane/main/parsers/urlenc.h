// The URL-encoded parser (point type 8 `urlenc`): splits a query string or
// form body of the shape name=value&name=value into parameters as the bytes
// arrive, names and values percent-decoded in nested levels with '+' as a
// space.  Names may span any number of pieces (their raw bytes gather in
// the name buffer); values are decoded piece by piece into their entries.
//
//   entry --urlenc subentry (hash map by decoded name)
//              `- "a" -> entry store: kind 2 key "a", kind 1 values, kind 4
//                        the values joined by "," once there are two
//              `- "x[y]" -> "x": holder --dict--> "y": values
//
// States (carried across pieces and calls):
//
//   0 before a name --byte--> 1 in a name --'='--> 2 after '=' --byte--> 3
//   1 --'&'--> 0 (empty value)            3 in a value --'&'--> 0
//
// Only '&' separates parameters (';' is an ordinary byte) and only the
// first '=' separates a name from its value.  Logs on "parser.urlenc".
#ifndef JV_PARSER_URLENC_H
#define JV_PARSER_URLENC_H

#include "main/parsers/percent_levels.h"

// quiven_parser_urlenc::flags
#define QUIVEN_URLENC_SETUP 0x1u       // set up and owned: destroy frees it
#define QUIVEN_URLENC_KEY_BUILT 0x2u   // at least one name was looked up

enum quiven_urlenc_state : uint8_t {
    QUIVEN_URLENC_BEFORE_NAME = 0,
    QUIVEN_URLENC_NAME = 1,
    QUIVEN_URLENC_AFTER_EQ = 2,
    QUIVEN_URLENC_VALUE = 3,
};

struct quiven_parser_urlenc {
    uint8_t flags;
    uint8_t state;
    quiven_percent decoder;       // names and values; its limits are the context's
    quiven_buf_chain name;        // raw bytes of the current name
    quiven_entry *value;          // the value being filled, or null
    quiven_entry_store *store;    // the current name's entry store
};

extern const quiven_parser_ops quiven_parser_urlenc_ops;

void *quiven_parser_urlenc_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_urlenc_destroy(const quiven_env *env, void *instance);
// OK, FAIL or ATTACK (passed up from combining values).
int quiven_parser_urlenc_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
void *quiven_parser_urlenc_arg_alloc(const quiven_env *env);
int64_t quiven_parser_urlenc_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
int quiven_parser_urlenc_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                   void *ruleset_args);
void *quiven_parser_urlenc_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_parser_urlenc_arg_destroy(const quiven_env *env, void *args);

#endif  // JV_PARSER_URLENC_H
