// The JSON parser (point type 10 `json_doc`): reads an entry as one JSON
// text, piece by piece through yajl's push reader, and builds its tree.
//
//   entry --json_doc subentry (stub)
//              `- #0 -> value (no data, done at the end)
//                          `- json_obj (hash map by member name)
//                               `- ["a"] -> key "a", value "1"
//                               `- ["b"] -> key "b", value (no data)
//                                             `- json_array (vector)
//                                                  `- #0 -> value "x"
//
// Scalars become finished, queued values: a string as yajl unescapes it, a
// number as written, "true", "false" and "null"; an empty string gets no
// data and is not queued.  A name met twice in one object adds a second
// value to the same entry store.  Text that lies inside the piece being
// read is referred to; text yajl assembled (escapes, a token across two
// pieces) is copied, and so is text of a piece that lies in the entry's
// last buffer while more bytes may still come (appending can move that
// buffer).  Comments are accepted; UTF-8 is not checked.
//
// GraphQL in JSON: the "query" string of a request object (the top-level
// object, each object of a top-level array, the object under a top-level
// "payload") is kept off the pending list and queued with known type 54
// (`gql`) once the document is complete.  With the flow's GraphQL limits
// (main/parsers/gql_limits.h) the documents per batch are counted and the
// strings inside a request's "variables" are measured.
//
// Results: ABSENT for anything not one complete JSON container (a bare
// scalar, a syntax error, trailing text, a document cut off at the end);
// FAIL when memory runs out.  Nesting costs the flow's memory, never the
// native stack: yajl keeps its states in a byte stack and the tree is
// climbed through parent links.  yajl allocates from the flow's memory;
// when that refuses a block the parse fails with FAIL (the one block
// that yajl cannot do without comes from the process and is freed with
// the reader).  Logs on "parser.json".
#ifndef JV_PARSER_JSON_H
#define JV_PARSER_JSON_H

#include <yajl/yajl_parse.h>

#include "main/parsers/gql_limits.h"
#include "main/parsers/parsers_common.h"
#include "main/quiven_yajl_mem.h"

// quiven_json_state::flags
#define QUIVEN_JSON_GQL_COUNTED 0x01u  // a document was counted in this request object
#define QUIVEN_JSON_VARIABLES 0x02u    // inside a request's "variables" object
#define QUIVEN_JSON_BATCH 0x04u        // the top-level value is an array
#define QUIVEN_JSON_PAYLOAD 0x08u      // inside the top-level "payload" object
#define QUIVEN_JSON_OWNED 0x10u        // destroy frees the state

struct quiven_json_state {
    quiven_entry *value;           // waits for its value (a member or an array slot)
    quiven_subentry *container;    // being filled; the parser subentry at depth 0
    yajl_handle reader;
    quiven_flow *flow;
    const char *piece;             // the piece being read (null: copy every text)
    uint64_t piece_len;
    const quiven_buf_chain *data;  // the parsed entry's bytes
    uint64_t depth;                // open containers
    int32_t result;                // of the current call
    int32_t kept;                  // a limit's code, answered at the end (any chunking)
    quiven_xstr last_key;          // the last member name (the entry store's key bytes)
    const quiven_ts_gql_limits *limits;
    quiven_vector deferred;        // "query" entries queued at the end
    uint32_t documents;
    uint8_t flags;
    bool failed;                   // a reader error: every later piece fails again
    quiven_yajl_mem mem;           // yajl's allocator context
};

extern const quiven_parser_ops quiven_parser_json_ops;

// The instance (arguments and context are not used), or null after
// "memory allocation error".
void *quiven_parser_json_create(const quiven_env *env, void *args, void *ctx);
// Frees the reader, the deferred list and the state; null is ignored.
void quiven_parser_json_destroy(const quiven_env *env, void *instance);
// OK, ATTACK, FAIL or ABSENT (see the top of the file).
int quiven_parser_json_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
// Does nothing: OK (the default child finaliser is not wanted).
int quiven_parser_json_finish(quiven_subentry *sub, quiven_flow *flow);

#endif  // JV_PARSER_JSON_H
