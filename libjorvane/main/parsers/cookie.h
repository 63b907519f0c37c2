// The cookie parser (point type 14 `cookie`): splits a Cookie or
// Set-Cookie header value of the shape name=value; name=value into
// cookies, one key per name and one value entry per value, both
// percent-decoded once ('+' stays '+').
//
//   entry --cookie subentry (hash map by decoded name)
//              `- "a" -> entry store: kind 2 key "a", kind 1 values, kind 4
//                        the values joined once there are two
//
// States (carried across pieces and calls):
//
//   0 before a name --byte--> 2 in a name --'='--> 3 after '=' --byte--> 4
//   (blanks skipped)          2 --';'--> 0 (no value)  4 in a value --';'--> 0
//   1: a name continues from an earlier piece (its bytes are in the buffer)
//
// While the flow analyses a response, only the first name=value pair of a
// value is read (the cookie of a Set-Cookie header; the attributes after
// it are skipped), and once the value is complete its cookies are copied
// into one combined cookie entity of the entry store that holds it: a
// kind-4 entry carrying a `cookie` container with the first value of
// every cookie of every Set-Cookie value of that header.  Logs on
// "parser.cookie".
#ifndef JV_PARSER_COOKIE_H
#define JV_PARSER_COOKIE_H

#include "main/parsers/percent_levels.h"

// quiven_parser_cookie::flags
#define QUIVEN_COOKIE_SETUP 0x1u       // set up and owned: destroy frees it
#define QUIVEN_COOKIE_PAIR_READ 0x2u   // response: the first pair ended, the rest is skipped
#define QUIVEN_COOKIE_COMBINED 0x4u    // response: copied into the combined entity
#define QUIVEN_COOKIE_FINAL_SEEN 0x8u  // the final piece was read

enum quiven_cookie_state : uint8_t {
    QUIVEN_COOKIE_BEFORE_NAME = 0,
    QUIVEN_COOKIE_NAME_CARRIED = 1,
    QUIVEN_COOKIE_NAME = 2,
    QUIVEN_COOKIE_AFTER_EQ = 3,
    QUIVEN_COOKIE_VALUE = 4,
};

struct quiven_parser_cookie {
    uint8_t flags;
    uint8_t state;
    quiven_percent decoder;       // values; its limits are the context's
    quiven_buf_chain name;        // raw bytes of the current name
    quiven_entry *value;          // the value being filled, or null
    quiven_entry_store *store;    // the current name's entry store
};

extern const quiven_parser_ops quiven_parser_cookie_ops;

void *quiven_parser_cookie_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_cookie_destroy(const quiven_env *env, void *instance);
// OK, FAIL or ATTACK (passed up from combining values).
int quiven_parser_cookie_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);

#endif  // JV_PARSER_COOKIE_H
