// The gRPC parser (point type 38 `grpc`): splits a gRPC message stream
// (the body of a gRPC call) into its length-prefixed messages.
//
//   offset  size    field
//   0       1       compressed flag: 0 plain, 1 compressed, other: the end
//   1       4       message length, unsigned, big-endian
//   5       length  the message
//
//   entry --grpc subentry (vector by message number)
//              `- #0 -> message: known type protobuf, or gzip then protobuf
//                       when compressed (template detection off)
//
// A message refers to the parent's bytes, piece by piece.  Before any
// message is complete, a stream that breaks the framing is not gRPC
// (ABSENT); after one, a bad flag byte or a message cut off at the end
// ends the stream quietly with the complete messages kept.  A message of
// length 0 has an entry without data and does not count as complete.
// Logs on "parser.grpc".
#ifndef JV_PARSER_GRPC_H
#define JV_PARSER_GRPC_H

#include "main/parsers/parsers_common.h"

enum quiven_grpc_framing : uint32_t {
    QUIVEN_GRPC_FLAG = 0,
    QUIVEN_GRPC_LENGTH = 1,
    QUIVEN_GRPC_MESSAGE = 2,
};

// quiven_grpc_state::flags
#define QUIVEN_GRPC_NOTHING_READ 0x01u  // no byte read yet
#define QUIVEN_GRPC_FINAL 0x02u         // the current piece ends the data
#define QUIVEN_GRPC_COMPRESSED 0x04u    // the current message is compressed
#define QUIVEN_GRPC_ONE_DONE 0x08u      // a message was read completely
#define QUIVEN_GRPC_ENDED 0x10u         // the stream has ended

struct quiven_grpc_state {
    quiven_flow *flow;
    quiven_subentry *sub;
    quiven_entry *message;  // the message being filled
    uint32_t state;
    uint32_t remaining;     // message bytes still to come
    uint64_t counter;       // messages seen: the index of the next one
    uint8_t length[4];      // length bytes gathered
    uint8_t length_count;
    uint8_t flags;
};

extern const quiven_parser_ops quiven_parser_grpc_ops;

void *quiven_parser_grpc_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_grpc_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK (from queueing) or ABSENT.
int quiven_parser_grpc_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
// Does nothing: OK.
int quiven_parser_grpc_finish(quiven_subentry *sub, quiven_flow *flow);

#endif  // JV_PARSER_GRPC_H
