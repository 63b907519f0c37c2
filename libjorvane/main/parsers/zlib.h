// The gzip, zlib and deflate parsers (point types 15 `gzip`, 16 `zlib`, 17
// `deflate`), registered by the module "zlib": one parser over zlib's
// inflate stream, opened with the window bits of its variant:
//
//   type  name     variant  window bits  stream
//   15    gzip     0         31          gzip wrapper (RFC 1952)
//   16    zlib     1         15          zlib wrapper (RFC 1950)
//   17    deflate  2        -15          raw deflate (RFC 1951)
//
// Bytes after the end of a stream start a new stream of the same variant
// (concatenated gzip members decompress into one child); anything else
// there is a format error.  A response body with Content-Encoding
// "deflate" gets both 17 and 16: the one whose format does not fit answers
// ABSENT and the other carries on.  The shared driver, the child entry and
// the guards are in decompress.h.
//
// Arguments: the common record, maximum nesting level 10 by default (also
// when the custom ruleset's record gives none), so that gzip inside gzip
// inside ... is bounded by the flow engine's nesting check.
//
// Logs on "parser.zlib".
#ifndef JV_PARSER_ZLIB_H
#define JV_PARSER_ZLIB_H

#include "main/parsers/decompress.h"

// The nesting level the zlib parsers' arguments default to.
constexpr int32_t QUIVEN_ZLIB_MAX_LEVEL = 10;

using quiven_parser_zlib = quiven_decomp;

extern const quiven_decomp_codec quiven_zlib_codec;
extern const quiven_parser_ops quiven_parser_gzip_ops;
extern const quiven_parser_ops quiven_parser_zlib_ops;
extern const quiven_parser_ops quiven_parser_deflate_ops;

// A state of variant 0, 1 or 2 (others are refused as a stream that cannot
// be opened: "inflateInit2 error", last error 52); null on failure.  Owned
// arguments whose maximum level is unset (-1) get QUIVEN_ZLIB_MAX_LEVEL.
quiven_parser_zlib *quiven_parser_zlib_create2(const quiven_env *env, void *args,
                                               uint32_t variant);
void quiven_parser_zlib_destroy(const quiven_env *env, void *instance);
int quiven_parser_zlib_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
void *quiven_parser_zlib_arg_alloc(const quiven_env *env);
int64_t quiven_parser_zlib_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
// Applies ruleset arguments; a shared record without a maximum level is
// replaced by an owned copy with QUIVEN_ZLIB_MAX_LEVEL (the heap is never
// written).  OK, or FAIL when the copy cannot be made.
int quiven_parser_zlib_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                 void *ruleset_args);
void *quiven_parser_zlib_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_parser_zlib_arg_destroy(const quiven_env *env, void *args);

#endif  // JV_PARSER_ZLIB_H
