// The viewstate parser (point type 29 `viewstate`): decodes the binary
// view-state serialization of a page (the value of its view-state form
// field, once the base64 parser has decoded it) into a tree: strings,
// numbers and constants become value entries, pairs, triplets, arrays,
// lists, dictionaries and sparse arrays container subentries.
//
//   base64 child --viewstate (stub)-- [#0] root object
//      container: entry (no data) --viewstate_pair / _triplet / _array
//                 (vector by position), _sparse_array (hash map by index
//                 in decimal) or _dict (hash map by key text)
//      dictionary: [key text] -> pair entry --viewstate_dict_key (stub)-- key
//                                           --viewstate_dict_value (stub)-- value
//
// Stream: FF 01, then one object (a token code and its payload); bytes after
// the root object are ignored.  Multi-byte numbers are little-endian; an
// "int" is 7-bit groups, least significant first, at most five bytes, and
// must fit 32 bits.  Strings keep the detection switches; every other value
// and every container or pair entry has them cleared (numbers and
// constants are stored, not examined).  Strings appear in their entry
// chunk by chunk as pieces arrive; a dictionary key is attached once it is
// complete, as its text becomes the key.
//
// A stream that breaks the format (header, an unknown token, a bad type
// reference or element, an index or count out of range, a bad int) or
// that ends with an object still open answers ABSENT.  Logs on
// "parser.viewstate".
#ifndef JV_PARSER_VIEWSTATE_H
#define JV_PARSER_VIEWSTATE_H

#include "main/parsers/parsers_common.h"

// quiven_viewstate_state::flags
#define QUIVEN_VS_COMPLETE 0x1u  // the root object is complete
#define QUIVEN_VS_NONNULL 0x2u   // the current value is not null
#define QUIVEN_VS_HEADER 0x4u    // FF 01 read
#define QUIVEN_VS_FF 0x8u        // FF read

// quiven_viewstate_state::string_flags
#define QUIVEN_VS_STR_KEY 0x1u       // the string is a dictionary key
#define QUIVEN_VS_STR_ATTACHED 0x2u  // its entry is in the tree

struct quiven_viewstate_node;

struct quiven_viewstate_state {
    uint8_t flags;
    uint8_t token;          // current token code, 0 between tokens
    uint8_t token_sub;      // step within the token's payload
    uint8_t ref_sub;        // step within a type reference
    quiven_flow *flow;
    uint8_t int_bytes[5];   // an int being read
    uint8_t int_count;
    int32_t last_int;       // the last int read
    uint8_t fixed[12];      // a fixed-size value being read
    uint8_t fixed_count;
    int64_t str_left;       // bytes of the current string still to come
    uint8_t string_flags;
    quiven_entry *string;   // the current string's entry, or null
    quiven_vector nodes;    // quiven_viewstate_node *, the open containers
    quiven_vector indexed;  // quiven_entry *, the indexed-string table
    uint8_t restriction;    // element restriction of the last type reference
    int32_t sparse_length;  // declared length of a sparse array being opened
    uint32_t known_types;   // type names known (3 at creation)
};

extern const quiven_parser_ops quiven_parser_viewstate_ops;

void *quiven_parser_viewstate_alloc(const quiven_env *env, void *args, void *ctx);
void quiven_parser_viewstate_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK (from queueing) or ABSENT.
int quiven_parser_viewstate_parse(quiven_subentry *sub, quiven_flow *flow,
                                  const quiven_buf_ptr *end);

#endif  // JV_PARSER_VIEWSTATE_H
