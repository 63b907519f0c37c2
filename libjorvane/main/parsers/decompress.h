// What the decompressing parsers share (gzip, zlib and deflate in zlib.cpp,
// brotli in brotli.cpp): the parser state, the parse call that feeds each
// piece of the entry's bytes to a stream decoder (the codec), the hand-over
// of the decoder's output to the single child entry, and the two guards
// against decompression abuse, which stop the parser and record attack 30
// `data_bomb` on the child:
//
//   - the bomb test: the first 4,096 bytes of output are themselves a
//     stream of the same kind (a decoder of the same variant meets no
//     format error in them): the child gets no further bytes and type 15
//     (gzip) is switched off on it;
//   - the output limit: more output than the state's limit (512 MiB).
//
//   entry --decompressing subentry (stub store)--> entry store {#0}
//                                                    `- kind 1: child (output)
//
// Invariants:
//   1. an output buffer never reaches past the next multiple of 65,536
//      bytes of the child's data, so the totals at which a full buffer is
//      handed over are the same whatever the input's chunking;
//   2. the guards run only when a full buffer was handed over (the child's
//      data end at a multiple of 65,536) and when the entry's data end, so
//      the child's bytes, the attack and the result never depend on where
//      the input's pieces fall (an input given in one piece meets the same
//      points: its buffers fill to the boundaries);
//   2a. a decoder that filled its buffer goes on reading what needs no
//      output (a block header, the next symbol's bits) while input is left,
//      and may meet a format error there.  The guards of a boundary wait
//      until the decoder has stalled for output that way: at once when input
//      is left, else on the next piece, which is first given to the decoder
//      with no output room (QUIVEN_DECOMP_PENDING), or at the end of the
//      data.  So the format error wins over the guards, or not, in every
//      chunking alike, and no output past the boundary is made meanwhile;
//   3. once a guard stopped the parser no byte reaches the child and every
//      later piece answers ATTACK at once;
//   4. every byte the decoder allocates comes from the flow's memory handle,
//      so the flow's memory limit bounds the decoder too.
//
// Results of the parse call: OK; ATTACK (a guard stopped the parser, the
// attack is recorded); ABSENT (the bytes are not a stream of this kind, or
// the entry had none); FAIL (memory, a decoder failure that is not a format
// error, an entry or store failure).
#ifndef JV_PARSERS_DECOMPRESS_H
#define JV_PARSERS_DECOMPRESS_H

#include <brotli/decode.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "main/parsers/parsers_common.h"
#include "main/quiven_attacks.h"

// Output buffer size; the guards' boundaries are its multiples.
constexpr size_t QUIVEN_DECOMP_BUFFER = 65536;
// Bytes of output the bomb test reads; output up to this size runs none.
constexpr uint64_t QUIVEN_DECOMP_BOMB_PROBE = 4096;
// The default output limit of a stream.
constexpr uint64_t QUIVEN_DECOMP_LIMIT = 536870912;

// What a codec's step made of the input and output it was given.
enum quiven_decomp_status : int {
    QUIVEN_DS_NEED_INPUT = 0,   // the input is used up; the output has room
    QUIVEN_DS_OUTPUT_FULL = 1,  // no output room is left (input may be left)
    QUIVEN_DS_DATA_ERROR = 2,   // the input is not a stream of this kind
    QUIVEN_DS_FAIL = 3,         // any other decoder failure
};

// Events the driver logs through the codec (log lines carry the codec's
// own facility).
enum quiven_decomp_event : int {
    QUIVEN_DE_NOMEM = 0,       // "memory allocation error"
    QUIVEN_DE_BOMB = 1,        // "zip bomb detected"
    QUIVEN_DE_LIMIT = 2,       // "<name> length limit exceeded"
    QUIVEN_DE_ATTACK_FAIL = 3, // "Cannot add attack[30] gpatt[4]"
};

// The decoder of a stream.
union quiven_decomp_stream {
    z_stream z;
    BrotliDecoderState *br;
};

// The input and output of one codec step; the step moves both on.
struct quiven_decomp_io {
    const uint8_t *in;
    size_t in_len;
    uint8_t *out;
    size_t room;
};

struct quiven_decomp_codec {
    // Opens the decoder of a variant over the env's memory.  OK, or FAIL
    // (logged, last error 52).  The env must outlive the decoder.
    int (*open)(const quiven_env *env, quiven_decomp_stream *s, uint32_t variant);
    void (*close)(quiven_decomp_stream *s);
    // Decodes until the decoder stalls: the input is used up, or the output
    // is full and nothing more can be read without room.  A QUIVEN_DS_*
    // value; errors are logged unless log is null (the bomb test is quiet).
    int (*step)(quiven_decomp_stream *s, quiven_decomp_io *io, jlog *log);
    void (*note)(jlog *log, int event);
};

// quiven_decomp::flags
#define QUIVEN_DECOMP_BOMB 0x02u     // the bomb test found one (final)
#define QUIVEN_DECOMP_TESTED 0x04u   // the bomb test ran
#define QUIVEN_DECOMP_LIMITED 0x08u  // the output passed the limit (final)
#define QUIVEN_DECOMP_PENDING 0x10u  // a boundary's guards wait for the decoder to stall
#define QUIVEN_DECOMP_SEEN 0x20u     // the entry had bytes

// The state of a decompressing parser (one per parser subentry).
struct quiven_decomp {
    uint8_t flags;
    uint64_t limit;  // output bytes allowed; one byte more stops the parser
    uint64_t total;  // output bytes handed to the child
    uint32_t variant;
    const quiven_decomp_codec *codec;
    quiven_decomp_stream stream;
    quiven_entry *child;   // null until the first parse call
    quiven_entry *parent;  // the entry decompressed (set with the child)
    uint8_t *spare;        // an output buffer a piece left unused, or null
};

// A new state with its decoder open, or null (logged).
quiven_decomp *quiven_decomp_create(const quiven_env *env, const quiven_decomp_codec *codec,
                                    uint32_t variant);
// Closes the decoder and frees the state; null is ignored.  The child and
// its store belong to the entry tree.
void quiven_decomp_destroy(const quiven_env *env, quiven_decomp *d);
// The parse call over the subentry's new bytes (results above).
int quiven_decomp_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);

#endif  // JV_PARSERS_DECOMPRESS_H
