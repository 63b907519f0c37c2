// The protobuf parser (point type 39 `protobuf`): reads an entry as a
// protocol buffers message in the binary wire format, without a schema,
// and turns every field into a child keyed by its field number.
//
//   entry --protobuf subentry (hash map by field number in decimal)
//              `- "1" -> value (no data) --protobuf_varint (stub)-- "150"
//              `- "2" -> value "abc" (known type protobuf: offered again
//                        as a nested message by the flow engine)
//              `- "3" -> value --protobuf_int32 / protobuf_int64-- "..."
//
// Every occurrence of a field adds one value entry under its key, in
// stream order; no key entry is made.  Numbers are written as unsigned
// decimal texts of their raw bits: a negative int32 or int64 as its 64-bit
// two's complement, zigzag values encoded, floats as the integer of their
// bits.  A length-delimited field refers to the parent's bytes, piece by
// piece.
//
// Wire reading (states carried across pieces and calls):
//
//   0 tag --wire 0--> 1 varint --> 0        --wire 2--> 2 length --> 3 bytes --> 0
//         --wire 5--> 4 fixed32 --> 0       --wire 1--> 5 fixed64 --> 0
//         --wire 3, 4, 6, 7--> not protobuf (ABSENT)
//
// A varint has at most ten bytes, the tenth 0 or 1.  The final piece
// answers ABSENT for an empty entry, a field cut off, or a varint half
// read.  Nesting is bounded by the arguments' maximum level (16 by
// default), which the flow engine's nesting check applies.  Logs on
// "parser.protobuf".
#ifndef JV_PARSER_PROTOBUF_H
#define JV_PARSER_PROTOBUF_H

#include "main/parsers/parsers_common.h"

constexpr int32_t QUIVEN_PBUF_MAX_LEVEL = 16;

enum quiven_pbuf_wire_state : uint32_t {
    QUIVEN_PBUF_TAG = 0,
    QUIVEN_PBUF_VARINT = 1,
    QUIVEN_PBUF_LENGTH = 2,
    QUIVEN_PBUF_BYTES = 3,
    QUIVEN_PBUF_FIXED32 = 4,
    QUIVEN_PBUF_FIXED64 = 5,
};

// quiven_pbuf_state::flags
#define QUIVEN_PBUF_NOTHING_READ 0x1u  // no byte read yet
#define QUIVEN_PBUF_FINAL 0x2u         // the current piece ends the entry's data

struct quiven_pbuf_state {
    quiven_flow *flow;
    quiven_subentry *sub;
    quiven_entry *field;  // the length-delimited field being filled
    uint32_t state;
    uint64_t value;       // the last complete varint; in state 3 the bytes still to come
    uint64_t number;      // field number of the current field
    uint64_t acc;         // varint bits, or a fixed value's bytes (little-endian)
    uint8_t count;        // varint bits gathered, or fixed bytes gathered
    uint8_t flags;
};

extern const quiven_parser_ops quiven_parser_pbuf_ops;

void *quiven_parser_pbuf_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_pbuf_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK (from queueing) or ABSENT.
int quiven_parser_pbuf_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
// Common arguments with the maximum level 16.
void *quiven_parser_pbuf_arg_alloc(const quiven_env *env);
// Does nothing: OK (the default child finaliser is not wanted).
int quiven_parser_pbuf_finish(quiven_subentry *sub, quiven_flow *flow);

#endif  // JV_PARSER_PROTOBUF_H
