// The brotli parser (point type 18 `brotli`, module "brotli"): the
// decompressing parser of decompress.h over the brotli library's streaming
// decoder (RFC 7932).  It has the same child entry, output buffers and
// results as the gzip family, and the same guards: a small stream that
// expands without bound is a decompression bomb whatever its format, so
// the output limit and the bomb test (the output is itself a brotli stream)
// apply here too.  Bytes after the end of the stream are a format error.
// The parser reads no arguments.
//
// Logs on "parser.brotli".
#ifndef JV_PARSER_BROTLI_H
#define JV_PARSER_BROTLI_H

#include "main/parsers/decompress.h"

using quiven_parser_brotli = quiven_decomp;

extern const quiven_decomp_codec quiven_brotli_codec;
extern const quiven_parser_ops quiven_parser_brotli_ops;

// A new state with its decoder; null on failure ("cannot create brotli
// decoder instance", last error 52, or "memory allocation error").
void *quiven_parser_brotli_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_brotli_destroy(const quiven_env *env, void *instance);

#endif  // JV_PARSER_BROTLI_H
