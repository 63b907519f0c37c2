// The multipart parser (point type 5 `multipart`): splits a body of
// RFC 2046 body parts into one child per part, keyed by the part's form
// name, with the part's headers and its Content-Disposition parameters as
// further children.  It keeps its place inside a delimiter, a header line
// or a part body across pieces and parse calls, so a body of any size is
// read without being joined, and the tree never depends on where the
// pieces fell.
//
//   entry --multipart (hash map)
//             ["name"] -> value: part entry            (body bytes, by reference)
//                           `- header (hash map, upper-case names)
//                                ["CONTENT-DISPOSITION"] -> value
//                                     `- content_disp (hash map: type word, parameters)
//             ["0"]    -> value: part entry (no data) for a file part
//                           `- file (stub) [#0] -> value: file content entry
//                                                    `- header ...
//
// Scan states (the body is read as if one byte at a time; the fast paths
// only skip bytes that cannot change the state):
//
//   DELIMITER --"--B" then an accepted delimiter line--> HEADERS (EPILOGUE: "--B--")
//       | a byte differs from the pattern
//       v
//     BODY ----"\n--B" then an accepted delimiter line--> HEADERS (EPILOGUE)
//       ^  `-- candidate rejected: its bytes become data --'
//   HEADERS --empty line--> DELIMITER (part started)
//   HEADERS --boundary line--> HEADERS / EPILOGUE (part started and closed)
//   EPILOGUE: every byte is ignored
//
// Invariants:
//   1. matched <= pattern_len; while matched < pattern_len the next byte is
//      compared with pattern[matched]; at matched == pattern_len the bytes
//      after the boundary decide (padding into the line buffer);
//   2. a carriage return is held back (D_HELD_CR) only in BODY with nothing
//      matched; once a line feed follows it becomes the one before the
//      delimiter (D_CR_BEFORE) and goes back into the data if the candidate
//      is rejected;
//   3. bytes of the entry are appended to a part by reference; bytes the
//      parser holds (a held carriage return, matched pattern bytes, padding
//      after a boundary) are appended as copies;
//   4. memory: the line buffer (16384 bytes) and the delimiter are the only
//      buffers; header values and parameters are copied, body bytes never.
//
// Logs on "parser.multipart".
#ifndef JV_PARSER_MULTIPART_H
#define JV_PARSER_MULTIPART_H

#include "main/parsers/parsers_common.h"

// Arguments: the common header, own flags, the boundary.
struct quiven_multipart_args {
    quiven_parser_args common;
    uint8_t flags;
    quiven_xstr boundary;
};
#define QUIVEN_MULTIPART_ARGS_OWNED 0x1u

// A longer boundary is not multipart (RFC 2046 allows 70 bytes).
constexpr uint64_t QUIVEN_MULTIPART_BOUNDARY_MAX = 70;
// Room for a header line or for what follows a boundary.
constexpr uint64_t QUIVEN_MULTIPART_LINE_CAP = 16384;

enum quiven_multipart_scan : uint32_t {
    QUIVEN_MP_DELIMITER = 0,  // a dash-boundary must start here
    QUIVEN_MP_BODY = 1,
    QUIVEN_MP_HEADERS = 2,
    QUIVEN_MP_EPILOGUE = 3,
};

// quiven_multipart_state::delim_flags
#define QUIVEN_MP_D_CLOSING 0x01    // two hyphens follow the boundary
#define QUIVEN_MP_D_HELD_CR 0x02    // a carriage return ended the last piece
#define QUIVEN_MP_D_CR_BEFORE 0x04  // the carriage return before the candidate
#define QUIVEN_MP_D_CR_AFTER 0x08   // a carriage return followed the boundary
#define QUIVEN_MP_D_NUL 0x10        // a NUL followed the boundary: any padding

// quiven_multipart_state::line_flags
#define QUIVEN_MP_L_TRUNCATED 0x04

// quiven_multipart_state::flags
#define QUIVEN_MP_OWNED 0x01
#define QUIVEN_MP_HEADERS_ENDED 0x02  // the first header block has ended
#define QUIVEN_MP_FILE 0x04           // the part has a filename= parameter
#define QUIVEN_MP_CD_COUNT 0x18       // Content-Disposition headers seen: 0, 1, 2+
#define QUIVEN_MP_CD_SHIFT 3

struct quiven_multipart_state {
    uint32_t scan;
    quiven_subentry *parts;          // the parser subentry, once started
    quiven_flow *flow;
    quiven_entry *part;              // the entry receiving the part's body
    quiven_entry_store *part_store;  // entry store of the current part
    quiven_subentry *headers;        // headers of the part being read
    quiven_xstr part_name;
    uint64_t matched;
    uint64_t line_flags;
    uint64_t pattern_len;
    const char *pattern;
    uint8_t delim_flags;
    uint64_t delim_len;
    char *delim;  // "\n--" boundary "--"
    uint64_t line_len;
    char *line;
    uint64_t line_cap;
    uint8_t flags;
    quiven_multipart_args args;
};

extern const quiven_parser_ops quiven_parser_multipart_ops;

// Default arguments: an empty boundary, owned.  Null after "memory
// allocation error".
void *quiven_parser_multipart_args_create(const quiven_env *env);
// A copy with its own boundary (shared bit cleared), or null.
void *quiven_parser_multipart_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_parser_multipart_arg_destroy(const quiven_env *env, void *args);
// The custom ruleset cannot configure the parser: both log, set last
// error 36 and give -1.
int64_t quiven_parser_multipart_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
int quiven_parser_multipart_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                      void *ruleset_args);
// A state with its own copy of the boundary; null without arguments
// ("argument is required", last error 4) or when memory runs out.
void *quiven_parser_multipart_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_multipart_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK, or ABSENT: a boundary longer than 70 bytes, or no part
// when the body ended.
int quiven_parser_multipart_parse(quiven_subentry *sub, quiven_flow *flow,
                                  const quiven_buf_ptr *end);
// Completes the body of an entry finished without its final piece.
int quiven_parser_multipart_finish(quiven_subentry *sub, quiven_flow *flow);

#endif  // JV_PARSER_MULTIPART_H
