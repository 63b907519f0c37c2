// The JWT parser (point type 53 `jwt`): takes a JSON Web Token, optionally
// after an authorization-scheme word, apart into its dot-separated parts.
//
//   entry --jwt subentry (hash map, no key entries)
//              `- "jwt_prefix"  -> the scheme word   (not parsed further)
//              `- "jwt_header"  -> base64, then JSON (known and next type)
//              `- "jwt_payload" -> base64, then JSON
//              `- "jwt_cipher"  -> the signature
//
// The first part is the prefix while its bytes spell one of the scheme words
// (without regard to letter case, from its first byte); a space or '|'
// after a complete word is skipped.  A dot in the first part before any word was
// recognised makes the bytes gathered the header (re-keyed).  Every byte of
// a part must be a letter, a digit, '-', '_' or '='; an empty part, a fifth
// part, or data that end without a header and a payload are not a JWT
// (ABSENT).  Logs on "parser.jwt".
#ifndef JV_PARSER_JWT_H
#define JV_PARSER_JWT_H

#include "main/parsers/parsers_common.h"

constexpr uint32_t QUIVEN_JWT_PARTS = 4;
constexpr uint32_t QUIVEN_JWT_SCHEMES = 3;

// quiven_parser_jwt::flags
#define QUIVEN_JWT_SCHEME_DONE 0x1u  // a scheme word was matched completely
#define QUIVEN_JWT_NO_MATCH 0x2u     // a byte of part 0 advanced no scheme word
#define QUIVEN_JWT_FINAL_SEEN 0x4u   // the final piece was read

struct quiven_parser_jwt {
    quiven_flow *flow;
    quiven_subentry *sub;
    quiven_entry *parts[QUIVEN_JWT_PARTS];
    uint32_t current;  // part being filled; 4 after the signature
    uint64_t count;    // bytes stored into the current part
    uint64_t seen;     // bytes of part 0 matched against the scheme words
    // Matched length of each scheme word.  Kept across parse calls: a
    // boundary inside the word must not lose the match.
    uint8_t matched[QUIVEN_JWT_SCHEMES];
    uint8_t flags;
};

extern const quiven_parser_ops quiven_parser_jwt_ops;

void *quiven_parser_jwt_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_jwt_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK (from queueing) or ABSENT.
int quiven_parser_jwt_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);

#endif  // JV_PARSER_JWT_H
