// The HTML/JavaScript unescaping parser (point type 37 `htmljs`): undoes
// what a browser undoes before markup or script runs (HTML character
// references, JavaScript string escapes, percent-escapes) into one child
// value, in two layers: the second decodes again what the first changed,
// so that doubly escaped text is seen plainly.  It withdraws (ABSENT) when
// nothing was decoded, when a structural parser parses the same entry, and
// on the output of another htmljs parser.  A decoding parser: its record
// carries QUIVEN_PARSER_F_USELESS.
//
//   entry bytes -> layer 1 --plain, both layers idle--------------> child
//                     `--decoded, or an escape open--> layer 2 --> child
//
// A layer reads bytes through the states below; every state keeps what it
// has taken (a name of up to 32 bytes, digits, a pending high surrogate,
// the percent decoder's open escapes) across pieces and parse calls, and
// decides only on the bytes themselves, so where the pieces fall never
// changes the child.
//
//   state  after            state  after
//   0      text             7      "\x"
//   1      "&"              8      "\" and octal digits
//   2      "&" and a name   9      "\u"
//   3      "&#"             10     "\u" and hex digits
//   4      "&#" digits      11     a high surrogate ("\" or "\u" may follow)
//   5      "&#x" digits     12     "\u{" and hex digits
//   6      "\"              13     a percent run
//
// Argument record (32 bytes):
//
//   offset  size  field
//   0       8     quiven_parser_args (bit 0 of flags: in the ruleset heap;
//                 such records are never freed by a flow)
//   8       4     layer 1 plus level
//   12      4     layer 1 decode level (0: no percent decoding)
//   16      1     layer 1 switches (bit 0 HTML references, bit 1 JavaScript)
//   20..31        layer 2, the same
//
// Logs on "parser.htmljs".
#ifndef JV_PARSER_HTMLJS_H
#define JV_PARSER_HTMLJS_H

#include "main/parsers/htmljs_charref.h"
#include "main/parsers/parsers_common.h"
#include "misc/quiven_percent.h"

#define QUIVEN_HTMLJS_HTML 0x1u     // layer switch: HTML character references
#define QUIVEN_HTMLJS_JS 0x2u       // layer switch: JavaScript escapes
#define QUIVEN_HTMLJS_PERCENT 0x4u  // context only: percent decoding on

constexpr uint32_t QUIVEN_HTMLJS_LAYERS = 2;

struct quiven_htmljs_layer_args {
    uint32_t plus_level;
    uint32_t decode_level;
    uint8_t switches;
    uint8_t spare[3];
};

struct quiven_htmljs_args {
    quiven_parser_args common;
    quiven_htmljs_layer_args layers[QUIVEN_HTMLJS_LAYERS];
};
static_assert(sizeof(quiven_htmljs_args) == 32, "the htmljs arguments are 32 bytes");

// Context: per layer the percent decoder's limits and the layer's switches
// (QUIVEN_HTMLJS_*), then QUIVEN_HTMLJS_CTX_REFUSED once new arguments were
// refused (no later ones are applied).
struct quiven_htmljs_layer_ctx {
    quiven_percent_limits limits;
    uint8_t switches;
};
struct quiven_htmljs_ctx {
    quiven_htmljs_layer_ctx layers[QUIVEN_HTMLJS_LAYERS];
    uint8_t flags;
};
#define QUIVEN_HTMLJS_CTX_REFUSED 0x1u

// One layer's reading state.
struct quiven_htmljs_layer {
    uint32_t state;
    char work[HTMLJS_CHARREF_MAX_LEN];  // name bytes, or escape digits as written
    uint32_t nwork;
    uint32_t value;     // numeric value of the escape being read
    uint8_t digits;     // digits seen (numbers) or taken (\x, octal, \u)
    uint8_t invalid;    // the value passed the last code point
    uint8_t after_bsl;  // state 11: the '\' of the next unit was taken
    uint32_t high;      // a pending high surrogate, 0 when none
    quiven_percent decoder;
    char *out;          // the decoder's output room
    size_t out_cap;
    quiven_htmljs_layer_ctx *ctx;
};

struct quiven_htmljs {
    quiven_entry *child;
    quiven_htmljs_layer layers[QUIVEN_HTMLJS_LAYERS];
    uint8_t decoded;  // something was decoded (never cleared)
};

extern const quiven_parser_ops quiven_parser_htmljs_ops;

void *quiven_htmljs_create(const quiven_env *env, void *args, void *ctx);
void quiven_htmljs_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK, or ABSENT (see the top).
int quiven_htmljs_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
void *quiven_htmljs_arg_alloc(const quiven_env *env);
int64_t quiven_htmljs_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
int quiven_htmljs_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                            void *ruleset_args);
void *quiven_htmljs_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_htmljs_arg_destroy(const quiven_env *env, void *args);
void *quiven_htmljs_ctx_alloc(const quiven_env *env);
void quiven_htmljs_ctx_free(const quiven_env *env, void *ctx);

#endif  // JV_PARSER_HTMLJS_H
