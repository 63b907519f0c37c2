// The arguments and the context that the urlenc and percent parsers share:
// both decode with the streaming percent decoder (misc/quiven_percent.h)
// under two levels, how many nested levels of %XY escapes are decoded and
// up to which level '+' becomes a space.
//
// Argument record (20 bytes):
//
//   offset  size  field
//   0       8     quiven_parser_args (bit 0 of flags: in the ruleset heap)
//   8       4     plus level   ('+' at a level below it becomes a space)
//   12      4     decode level (nested escape levels decoded)
//   16      1     own flags    (bit 0: owned by a flow, freed by destroy)
//
// Context: the decoder's limits record, then a flag byte whose bit 0 says
// that new levels were refused once and are never applied again.  It lives
// in the parser slot, so a ruleset's levels reach a parser prepared before
// its instance exists.
#ifndef JV_PERCENT_LEVELS_H
#define JV_PERCENT_LEVELS_H

#include <cstdint>

#include "main/parsers/parsers_common.h"
#include "misc/quiven_percent.h"

struct quiven_parser_level_args {
    quiven_parser_args common;
    uint32_t plus_level;
    uint32_t decode_level;
    uint8_t own_flags;
};
static_assert(sizeof(quiven_parser_level_args) == 20, "the level arguments are 20 bytes");
#define QUIVEN_LEVEL_ARGS_OWNED 0x1u

// Defaults without arguments.
constexpr uint32_t QUIVEN_LEVEL_DEFAULT_DECODE = 1;
constexpr uint32_t QUIVEN_LEVEL_DEFAULT_PLUS = 1;

struct quiven_parser_level_ctx {
    quiven_percent_limits limits;
    uint8_t flags;
};
#define QUIVEN_LEVEL_CTX_REFUSED 0x1u

// What differs between the two parsers: the ruleset key names and the log
// facility.
struct quiven_level_keys {
    const char *decode_key;
    const char *plus_key;
    const char *facility;
};

// arg_alloc: an owned record with the defaults; null after "memory
// allocation error".
void *quiven_level_arg_alloc(const quiven_env *env, const quiven_level_keys *keys);
// arg_shm_alloc: both keys must be present ("all parameters must be set")
// and MessagePack unsigned integers ("parameters must be unsigned
// integer"); 20 bytes in the loader's heap with the levels (low 32 bits).
// Offset or -1.
int64_t quiven_level_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *map,
                                   const quiven_level_keys *keys);
// arg_clone: an owned copy (shared bit cleared, owned bit set).
void *quiven_level_arg_clone(const quiven_env *env, const void *args,
                             const quiven_level_keys *keys);
// arg_destroy: frees records with the owned bit; null is ignored.
void quiven_level_arg_destroy(const quiven_env *env, void *args);
// arg_apply: unless the context refused once, the decoder (or, with none,
// only the context's limits) takes the ruleset's levels; a refusal (ABSENT)
// or failure sets the refusal bit and is returned.  Then owned arguments
// get the ruleset's maximum level and levels, or *args points at the
// ruleset's record.  OK.
int quiven_level_arg_apply(const quiven_env *env, quiven_percent *decoder,
                           quiven_parser_level_ctx *ctx, void **args, void *ruleset_args);

// ctx_alloc / ctx_free.
void *quiven_level_ctx_alloc(const quiven_env *env);
void quiven_level_ctx_free(const quiven_env *env, void *ctx);

// Sets up a decoder over the context with the arguments' levels (the
// defaults without arguments) and clears the refusal bit.  OK or FAIL.
int quiven_level_decoder_init(const quiven_env *env, quiven_percent *decoder,
                              quiven_parser_level_ctx *ctx, const void *args);

// Decodes len bytes into a new buffer of the flow's memory (room for the
// decoder's pending bytes included) and, with final, writes the pending
// escapes out literally.  *out gets the buffer (null when nothing can be
// written: the room is 0), *out_len the bytes written.  OK, or FAIL when
// the buffer cannot be allocated (the caller logs).
int quiven_level_decode(const quiven_env *env, quiven_percent *decoder, const char *bytes,
                        size_t len, bool final, char **out, size_t *out_len, size_t *room);

// The name step of the name=value parsers: decodes the raw bytes of a name
// gathered in `name` through `decoder` (every chunk, then its pending
// escapes written out literally), drops the leading spaces of the result,
// empties the buffer and finds or makes the name's entry store below sub
// (bracketed names split into dictionaries).  OK, or FAIL (after "memory
// allocation error for key data" on `facility` when the name cannot be
// decoded).
int quiven_level_name_store(quiven_flow *flow, quiven_subentry *sub, quiven_percent *decoder,
                            quiven_buf_chain *name, quiven_entry_store **store,
                            const char *facility);

// The value step of the name=value parsers: decodes len bytes into the
// value entry *value (made as a value of `store` at its first bytes) and,
// with final, writes the pending escapes out and finishes it; output is
// appended only when there is some, and an empty final value gets an empty
// last chunk.  OK, or FAIL after "memory allocation error for value
// part[%zu]" on `facility`.
int quiven_level_value_add(quiven_flow *flow, quiven_percent *decoder, quiven_entry_store *store,
                           quiven_entry **value, const char *bytes, size_t len, bool final,
                           const char *facility);

#endif  // JV_PERCENT_LEVELS_H
