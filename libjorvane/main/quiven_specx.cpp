// The validation answer reader: the schema-id line the web server sends to
// the OpenAPI validation service, and the service's JSON answer
// turned into violation records and request-wide attacks.
//
// The answer (outside bytes):
//   {"summary": [{"schema_id": N, "status_code": 200 | 403}, ...],
//    "errors":  [{"schema_id": N, "code": "...", "message": "...",
//                 "schema_version": "...", "related_fields": ["..."],
//                 "related_fields_details": [{"name": "...",
//                     "expected_type": "...", "pattern": "...",
//                     "current_value": "..."}]}, ...]}
//
// Reading it:
//   1. the text is parsed into a tree (below) charged to the flow's memory;
//   2. every element of "errors" becomes a record pointing into the tree,
//      with the error code's number (16: unusable);
//   3. per element of "summary", the policy of its schema id decides: with
//      403, each of its errors is kept by the mode its code maps to; the
//      size and time limits add their own records; a 200 without those
//      clears every record of the request and ends the loop (one
//      specification that accepts the request makes it valid);
//   4. the request's records become attack units: only the blocking ones
//      when any blocks, else all.
//
// The tree.  yajl's callback parser builds it with the flow's memory:
// every node is on one allocation list, so freeing needs no recursion
// however deep the text nests, and nesting deeper than kMaxDepth (the
// answer's format needs 5 levels) stops the parse.  yajl itself cannot
// cope with a failed allocation, so its allocator never returns null: a
// block that the flow's memory refuses comes from the process allocator,
// marks the parse as out of memory and the parse stops at the next
// callback (at most one such block, freed before the reader returns).
//
// Log lines show at most the first kShownMax bytes of the answer: it
// carries the request's values.

#include <yajl/yajl_parse.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "main/quiven_flow_int.h"
#include "main/quiven_yajl_mem.h"

namespace {

constexpr size_t kShownMax = 256;
// The buffer that parse_tree fills must hold this many bytes plus a NUL. Its fixed texts are far
// shorter, and its formatted ones are cut to fit.
constexpr size_t kParserErrorMax = 255;
// Also the size of the builder's stack of open containers, so raising it grows json_builder, which
// lives on the call stack. The 64th nested container still fits, the 65th stops the parse.
constexpr uint32_t kMaxDepth = 64;
constexpr uint32_t kFirstChildren = 4;
// A schema id as decimal (20 digits at most) and the ", " before it.
constexpr uint64_t kIdLineItem = 22;

constexpr int64_t kStatusAccepted = 200;
constexpr int64_t kStatusViolated = 403;

// Ignored errors leave no record. Monitored ones are recorded and can become attack units but
// leave the result at OK. Blocking ones also turn the result into QUIVEN_RC_ATTACK.
constexpr int32_t kModeIgnore = 0;
constexpr int32_t kModeMonitor = 1;
constexpr int32_t kModeBlock = 2;

// One past the last index of kErrorCodes. It differs from the service's own
// "unknown_validation_error", which is row 15 and is handled like the other known codes.
constexpr uint32_t kErrorUnknown = 16;
constexpr uint64_t kAttackOverlimit = 38;

// Gives the precision for "%.*s", which printf takes as an int. It also bounds the read, so the
// text needs no NUL at its end: 1000 bytes are shown as 256, 40 bytes as 40.
int shown(size_t len)
{
    return static_cast<int>(len < kShownMax ? len : kShownMax);
}

// ---- error codes ------------------------------------------------------------------

enum policy_mode_field : uint8_t {
    MODE_ENDPOINT,
    MODE_PARAM,
    MODE_VALUE,
    MODE_MISS_PARAM,
    MODE_MISS_AUTH,
    MODE_REQ,
};

// One row ties a code of the service to the policy field that decides its mode and to the attack
// number its record gets. Several codes may share both.
struct error_code {
    const char *code;
    policy_mode_field mode;
    uint64_t attack_type;
};

// Indexed by error_type.
constexpr error_code kErrorCodes[] = {
    {"method_and_path_not_found", MODE_ENDPOINT, 32},
    {"unknown_parameter_found", MODE_PARAM, 33},
    {"required_body_parameter_invalid_value", MODE_VALUE, 36},
    {"required_path_parameter_invalid_value", MODE_VALUE, 36},
    {"required_query_parameter_invalid_value", MODE_VALUE, 36},
    {"required_cookie_parameter_invalid_value", MODE_VALUE, 36},
    {"required_header_invalid_value", MODE_VALUE, 36},
    {"required_body_parameter_missed", MODE_MISS_PARAM, 35},
    {"required_path_parameter_missed", MODE_MISS_PARAM, 35},
    {"required_query_parameter_missed", MODE_MISS_PARAM, 35},
    {"required_cookie_parameter_missed", MODE_MISS_PARAM, 35},
    {"required_header_missed", MODE_MISS_PARAM, 35},
    {"required_security_requirements_failed", MODE_MISS_AUTH, 34},
    {"required_body_missed", MODE_REQ, 37},
    {"required_body_parse_error", MODE_REQ, 37},
    {"unknown_validation_error", MODE_REQ, 37},
};
// Keeps the table and the "unusable" number in step: error_type_of scans exactly kErrorUnknown
// rows, and apply_answer indexes the table with whatever smaller number it returned. A new code
// needs a new row and a higher kErrorUnknown together.
static_assert(sizeof(kErrorCodes) / sizeof(kErrorCodes[0]) == kErrorUnknown);

// Maps the field named in an error code's row to the policy's value for it. The switch has no
// default, so that a compiler can warn about an enumerator without a case; such a value would end
// in the ignore mode below.
int32_t policy_mode(const quiven_specx_policy *p, policy_mode_field f)
{
    switch (f) {
    case MODE_ENDPOINT:
        return p->endpoint_mode;
    case MODE_PARAM:
        return p->param_mode;
    case MODE_VALUE:
        return p->value_mode;
    case MODE_MISS_PARAM:
        return p->miss_param_mode;
    case MODE_MISS_AUTH:
        return p->miss_auth_mode;
    case MODE_REQ:
        return p->req_mode;
    }
    return kModeIgnore;
}

// Compares a text of known length with a NUL-ended one. Only the letters A to Z are folded,
// whatever the locale, so "Current_Value" equals "current_value" while bytes above 127 must match
// exactly.
bool ascii_case_equal(const char *a, size_t alen, const char *b)
{
    // The lengths are compared first, so the loop below can index both texts with the same i, and
    // a text with a NUL in its middle can't pass as its shorter beginning.
    const size_t blen = std::strlen(b);
    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; i++) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The row number is the error type: "Required_Body_Missed" gives 13, whose row then selects the
// request mode and attack 37. A code that matches no row gives 16.
uint32_t error_type_of(const char *code, size_t len)
{
    for (uint32_t i = 0; i < kErrorUnknown; i++)
        if (ascii_case_equal(code, len, kErrorCodes[i].code))
            return i;
    return kErrorUnknown;
}

// ---- the JSON tree ------------------------------------------------------------------

enum json_type : uint8_t { J_NULL, J_BOOL, J_NUMBER, J_STRING, J_ARRAY, J_OBJECT };

struct json_node;
// The key is owned by this entry and freed through the parent node's child array. The value is
// only linked here, as its node is owned by the builder's allocation list.
struct json_child {
    char *key;  // objects only; NUL-ended copy
    size_t key_len;
    json_node *value;
};

// Nodes are allocated zeroed, so the fields that don't belong to a node's type stay null, zero or
// false, and tree_free can treat all types alike.
struct json_node {
    json_node *next_alloc;
    json_type type;
    // Stays false for fractions, exponents and numbers out of range; integer_member then treats
    // such a number as if the member were absent.
    bool is_int;  // J_NUMBER: integer within 64 bits
    int64_t integer;
    char *str;  // J_STRING: NUL-ended copy
    size_t len;
    json_child *children;  // J_ARRAY, J_OBJECT
    uint32_t count;
    uint32_t capacity;
};

// The state shared by the yajl callbacks, which receive it as their context. env has to be set
// before anything is parsed or freed. The flags are not reset during a parse, so a stopped parse
// stays stopped.
struct json_builder {
    const quiven_env *env;
    json_node *all = nullptr;
    json_node *root = nullptr;
    // Not initialised: only the entries below depth hold open containers and may be read.
    json_node *stack[kMaxDepth];
    uint32_t depth = 0;
    char *key = nullptr;  // the member name waiting for its value
    size_t key_len = 0;
    bool out_of_memory = false;
    bool too_deep = false;
    quiven_yajl_mem yajl_mem{};  // yajl's blocks: out_of_memory when the flow refused one
};

// Walks the allocation list rather than the tree, so nodes that were never linked to a parent are
// freed too. Each node gives back its text, its children's keys and its child array, but not the
// children, which have their own places on the list.
void tree_free(json_builder *b)
{
    quiven_mem_handle *mem = b->env->mem;
    for (json_node *n = b->all; n != nullptr;) {
        // Read before the node is freed, since the link lies inside it.
        json_node *next = n->next_alloc;
        quiven_mem_free(mem, n->str);
        for (uint32_t i = 0; i < n->count; i++)
            quiven_mem_free(mem, n->children[i].key);
        quiven_mem_free(mem, n->children);
        quiven_mem_free(mem, n);
        n = next;
    }
    b->all = nullptr;
    b->root = nullptr;
    // A parse that stops between a member name and its value leaves the name here, owned by no
    // child yet.
    quiven_mem_free(mem, b->key);
    b->key = nullptr;
}

// Returns null only when memory runs out: an empty text becomes a one-byte block holding the NUL,
// so callers can take null as failure.
char *copy_text(const quiven_env *env, const unsigned char *s, size_t len)
{
    auto *p = static_cast<char *>(quiven_mem_malloc(env, len + 1));
    if (p != nullptr) {
        if (len != 0)
            std::memcpy(p, s, len);
        p[len] = 0;
    }
    return p;
}

// Combines the builder's own flags with the one yajl's allocator sets. The callbacks learn of a
// block refused inside yajl only by asking here.
bool stopped(const json_builder *b)
{
    return b->out_of_memory || b->yajl_mem.out_of_memory || b->too_deep;
}

// A new node hung under the open container (or as the root).
json_node *add_node(json_builder *b, json_type type)
{
    // Where a refused yajl block takes effect for values: the callback returns 0, on which yajl
    // cancels the parse.
    if (stopped(b))
        return nullptr;
    auto *n = static_cast<json_node *>(quiven_mem_calloc(b->env, 1, sizeof(json_node)));
    if (n == nullptr) {
        b->out_of_memory = true;
        return nullptr;
    }
    n->type = type;
    // The node goes on the allocation list before it is hung into the tree, so it is still freed
    // if growing the parent's child array fails below.
    n->next_alloc = b->all;
    b->all = n;
    // With no container open, the value is the outermost one of the text.
    if (b->depth == 0) {
        b->root = n;
        return n;
    }
    json_node *parent = b->stack[b->depth - 1];
    if (parent->count == parent->capacity) {
        // The capacity runs 0, 4, 8, 16 and so on, so appending many children costs few
        // reallocations.
        const uint32_t cap = parent->capacity == 0 ? kFirstChildren : parent->capacity * 2;
        auto *grown = static_cast<json_child *>(
            quiven_mem_realloc(b->env, parent->children, sizeof(json_child) * cap));
        if (grown == nullptr || cap < parent->capacity) {
            b->out_of_memory = true;
            return nullptr;
        }
        parent->children = grown;
        parent->capacity = cap;
    }
    // Ownership of the pending name passes to the child here, hence the reset that follows;
    // without it the name would be freed twice. In an array no name is pending and the key is
    // null.
    parent->children[parent->count++] = json_child{b->key, b->key_len, n};
    b->key = nullptr;
    b->key_len = 0;
    return n;
}

json_builder *builder_of(void *ctx)
{
    return static_cast<json_builder *>(ctx);
}

int on_null(void *ctx)
{
    return add_node(builder_of(ctx), J_NULL) != nullptr;
}

// Only the type is kept; whether it was true or false is dropped, as no reader of the tree asks
// for it.
int on_boolean(void *ctx, int)
{
    return add_node(builder_of(ctx), J_BOOL) != nullptr;
}

// The node is added first and counts as a plain number until the whole text has proved to be an
// integer in range. Every later "return 1" therefore accepts the number and leaves is_int false;
// it doesn't stop the parse.
int on_number(void *ctx, const char *text, size_t len)
{
    json_node *n = add_node(builder_of(ctx), J_NUMBER);
    if (n == nullptr)
        return 0;
    // An integer: an optional '-' and digits only, within 64 bits.
    size_t i = len != 0 && text[0] == '-' ? 1 : 0;
    if (i == len)
        return 1;
    bool negative = i == 1;
    // The magnitude is gathered unsigned, because 9223372036854775808, the size of the smallest
    // 64-bit integer, doesn't fit a signed one.
    uint64_t v = 0;
    for (; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 1;
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying that v * 10 + d stays within 9223372036854775808. With v =
        // 922337203685477580 the digit 8 passes and 9 gives up.
        if (v > (UINT64_C(9223372036854775808) - d) / 10)
            return 1;
        v = v * 10 + d;
    }
    // The loop admits one value too many for a positive number: 9223372036854775808 is valid only
    // with a minus sign.
    if (!negative && v > static_cast<uint64_t>(INT64_MAX))
        return 1;
    n->is_int = true;
    // Negated while still unsigned, where wrapping is defined, so the smallest value is reached
    // without a signed overflow.
    n->integer = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return 1;
}

// The node is in the tree before its text is copied. If the copy fails, the node keeps a null
// text, the parse stops and parse_tree reports failure, so readers of the tree don't meet it.
int on_string(void *ctx, const unsigned char *s, size_t len)
{
    json_builder *b = builder_of(ctx);
    json_node *n = add_node(b, J_STRING);
    if (n == nullptr)
        return 0;
    n->str = copy_text(b->env, s, len);
    n->len = len;
    if (n->str == nullptr) {
        b->out_of_memory = true;
        return 0;
    }
    return 1;
}

// Holds the name until add_node attaches it to the next value. That value may be a container,
// whose own names come later, so one pending slot is enough.
int on_key(void *ctx, const unsigned char *s, size_t len)
{
    json_builder *b = builder_of(ctx);
    if (stopped(b))
        return 0;
    quiven_mem_free(b->env->mem, b->key);
    b->key = copy_text(b->env, s, len);
    b->key_len = len;
    if (b->key == nullptr) {
        b->out_of_memory = true;
        return 0;
    }
    return 1;
}

int open_container(void *ctx, json_type type)
{
    json_builder *b = builder_of(ctx);
    // Checked before the node is made, and only while nothing else has stopped the parse, so an
    // earlier lack of memory isn't reported as nesting.
    if (!stopped(b) && b->depth == kMaxDepth) {
        b->too_deep = true;
        return 0;
    }
    json_node *n = add_node(b, type);
    if (n == nullptr)
        return 0;
    // Values that follow become children of this node until on_end lowers the depth again.
    b->stack[b->depth++] = n;
    return 1;
}

int on_start_map(void *ctx)
{
    return open_container(ctx, J_OBJECT);
}

int on_start_array(void *ctx)
{
    return open_container(ctx, J_ARRAY);
}

// Serves maps and arrays alike. yajl reports an end only for a container it has opened, so the
// depth can't fall below zero here.
int on_end(void *ctx)
{
    json_builder *b = builder_of(ctx);
    if (stopped(b))
        return 0;
    b->depth--;
    return 1;
}

// The two nulls are yajl's integer and double callbacks. With a number callback set, yajl passes
// each number as text, and on_number does its own range check instead of yajl failing on a large
// one.
const yajl_callbacks kCallbacks = {
    on_null, on_boolean, nullptr, nullptr, on_number, on_string,
    on_start_map, on_key, on_end, on_start_array, on_end,
};

// Frees the parser on every way out of parse_tree. yajl_free uses the allocator state inside the
// builder, so the builder has to outlive this object.
struct yajl_owner {
    yajl_handle h;
    ~yajl_owner()
    {
        if (h != nullptr)
            yajl_free(h);
    }
};

// Parses the text into b->root.  On failure writes the parser's reason
// into error (at most kParserErrorMax bytes and a NUL).
bool parse_tree(json_builder *b, const char *text, size_t len, char *error)
{
    // The allocator's context needs the flow's environment before yajl_alloc makes its first
    // request.
    b->yajl_mem.env = b->env;
    yajl_alloc_funcs afs = quiven_yajl_alloc_funcs(&b->yajl_mem);
    yajl_owner parser{yajl_alloc(&kCallbacks, &afs, b)};
    if (parser.h == nullptr) {
        std::strcpy(error, "out of memory");
        return false;
    }
    yajl_config(parser.h, yajl_allow_comments, 1);
    yajl_status st = yajl_parse(parser.h, reinterpret_cast<const unsigned char *>(text), len);
    // yajl_parse accepts a text that breaks off in the middle. Only yajl_complete_parse reports
    // that, and it also delivers a number that ends at the last byte.
    if (st == yajl_status_ok)
        st = yajl_complete_parse(parser.h);
    // The status alone isn't enough: yajl may have been refused a block after the last callback
    // that could stop it, and would still report success.
    if (st == yajl_status_ok && !stopped(b) && b->root != nullptr)
        return true;
    // Copied into the builder's own flag, which is the one the caller reads to tell lack of memory
    // from bad input.
    if (b->yajl_mem.out_of_memory)
        b->out_of_memory = true;
    // The flags are tested before the status, because a parse stopped by a callback ends as
    // cancelled, not as a yajl error, and the flags hold the real reason.
    if (b->out_of_memory) {
        std::strcpy(error, "out of memory");
    } else if (b->too_deep) {
        std::snprintf(error, kParserErrorMax + 1, "nesting deeper than %u levels", kMaxDepth);
    } else if (st == yajl_status_error) {
        // The short form: the verbose one quotes the text around the fault.
        unsigned char *msg = yajl_get_error(parser.h, 0, nullptr, 0);
        const char *reason = msg != nullptr ? reinterpret_cast<const char *>(msg) : "parse error";
        // Only the first line of yajl's message is used, which keeps the log entry on one line.
        int n = static_cast<int>(std::strcspn(reason, "\n"));
        std::snprintf(error, kParserErrorMax + 1, "%.*s at byte %zu", n, reason,
                      yajl_get_bytes_consumed(parser.h));
        if (msg != nullptr)
            yajl_free_error(parser.h, msg);
    } else {
        std::strcpy(error, "no value");
    }
    return false;
}

// The first member of an object with that name, or null.
const json_node *member(const json_node *obj, const char *name)
{
    // Accepts null and values that aren't objects, so callers can pass array elements without
    // checking them first.
    if (obj == nullptr || obj->type != J_OBJECT)
        return nullptr;
    const size_t len = std::strlen(name);
    for (uint32_t i = 0; i < obj->count; i++) {
        const json_child &c = obj->children[i];
        // Compares exact bytes and stops at the first match. read_details differs: it ignores case
        // and lets a repeated name overwrite the earlier one.
        if (c.key_len == len && std::memcmp(c.key, name, len) == 0)
            return c.value;
    }
    return nullptr;
}

// A member of the wrong type is treated like an absent one, so the callers have a single case to
// handle.
const json_node *member_of_type(const json_node *obj, const char *name, json_type type)
{
    const json_node *n = member(obj, name);
    return n != nullptr && n->type == type ? n : nullptr;
}

const json_node *integer_member(const json_node *obj, const char *name)
{
    const json_node *n = member_of_type(obj, name, J_NUMBER);
    return n != nullptr && n->is_int ? n : nullptr;
}

// The text stays owned by the tree, so the pointer is good only until tree_free runs.
char *string_member(const json_node *obj, const char *name)
{
    const json_node *n = member_of_type(obj, name, J_STRING);
    return n != nullptr ? n->str : nullptr;
}

// ---- the policies ---------------------------------------------------------------------

// The policies that apply to the flow (none: count 0).  FAIL when the
// ruleset's policy object does not check out.
int flow_policies(const quiven_flow *flow, const quiven_specx_policy **out, uint32_t *count)
{
    return quiven_flow_rules(flow).specx_policies(quiven_flow_selected_rules(flow), out, count);
}

// A linear search: if two policies carried the same id, the first would decide. Null tells
// apply_answer to pass over that summary element.
const quiven_specx_policy *policy_for(const quiven_specx_policy *policies, uint32_t count,
                                      uint64_t schema_id)
{
    for (uint32_t i = 0; i < count; i++)
        if (policies[i].spec_id == schema_id)
            return &policies[i];
    return nullptr;
}

// ---- reading the answer -------------------------------------------------------------------

struct answer {
    const quiven_env *env;
    const char *text;
    size_t len;
};

// Fills the four detail fields of a record from the first object of the array. Values that aren't
// strings are passed over silently, while string members with other names are logged.
void read_details(const answer &a, const json_node *details, quiven_specx_violation *rec)
{
    // Extra elements are only logged; the first one is still used.
    if (details->count > 1)
        JLOG(a.env->log, JLOG_ERR, "main.specx",
             "issue with 'related_fields_details' (expect an array with one object): (%.*s)",
             shown(a.len), a.text);
    // The count is tested first, since an empty array has no child array to look into.
    if (details->count == 0 || details->children[0].value->type != J_OBJECT)
        return;
    const json_node *obj = details->children[0].value;
    for (uint32_t i = 0; i < obj->count; i++) {
        const json_child &m = obj->children[i];
        if (m.value->type != J_STRING)
            continue;
        if (ascii_case_equal(m.key, m.key_len, "current_value"))
            rec->field_current_value = m.value->str;
        else if (ascii_case_equal(m.key, m.key_len, "expected_type"))
            rec->field_expected_type = m.value->str;
        else if (ascii_case_equal(m.key, m.key_len, "name"))
            rec->field_name = m.value->str;
        else if (ascii_case_equal(m.key, m.key_len, "pattern"))
            rec->field_pattern = m.value->str;
        else
            JLOG(a.env->log, JLOG_ERR, "main.specx",
                 "issue with 'related_fields_details' (unexpected field '%.*s'): (%.*s)",
                 shown(m.key_len), m.key, shown(a.len), a.text);
    }
}

// One element of "errors" as a record pointing into the tree.
void read_error(const answer &a, const json_node *e, quiven_specx_violation *rec)
{
    *rec = quiven_specx_violation{};
    // Set before the checks, so a record left early by the return below is one that apply_answer
    // passes over.
    rec->error_type = kErrorUnknown;
    const json_node *id = integer_member(e, "schema_id");
    const json_node *code = member_of_type(e, "code", J_STRING);
    char *message = string_member(e, "message");
    // These three are required. The version and the related fields may be missing and then leave
    // null pointers in the record.
    if (id == nullptr || code == nullptr || message == nullptr) {
        JLOG(a.env->log, JLOG_ERR, "main.specx",
             "'schema_id', 'code' & 'message' fields expected within Specx error: %.*s",
             shown(a.len), a.text);
        return;
    }
    rec->schema_id = static_cast<uint64_t>(id->integer);
    rec->code = code->str;
    rec->message = message;
    rec->schema_version = string_member(e, "schema_version");
    if (const json_node *fields = member_of_type(e, "related_fields", J_ARRAY)) {
        if (fields->count > 1)
            JLOG(a.env->log, JLOG_ERR, "main.specx",
                 "issue with 'related_fields' (expect an array with one string): (%.*s)",
                 shown(a.len), a.text);
        if (fields->count != 0 && fields->children[0].value->type == J_STRING)
            rec->field = fields->children[0].value->str;
    }
    if (const json_node *details = member_of_type(e, "related_fields_details", J_ARRAY))
        read_details(a, details, rec);
    // Matched with the full length from the parser. A record whose code isn't in the table keeps
    // its texts but is not used against any schema id.
    rec->error_type = error_type_of(code->str, code->len);
    if (rec->error_type == kErrorUnknown)
        JLOG(a.env->log, JLOG_ERR, "main.specx", "unexpected Specx error code: %.*s",
             shown(code->len), code->str);
}

// Builds a temporary record for a limit that was passed. The const casts are sound because
// quiven_specx_add_error only reads the texts and stores copies. The result is raised for the
// blocking mode and otherwise left as it was.
void add_limit_record(const quiven_env *env, quiven_specx_violations *v, int32_t mode,
                      uint64_t schema_id, const char *code, const char *message, int *r)
{
    quiven_specx_violation rec{};
    rec.mode = mode;
    rec.attack_type = kAttackOverlimit;
    rec.schema_id = schema_id;
    rec.code = const_cast<char *>(code);
    rec.message = const_cast<char *>(message);
    quiven_specx_add_error(env, v, &rec);
    if (mode == kModeBlock)
        *r = QUIVEN_RC_ATTACK;
}

bool size_exceeded(const quiven_specx_policy *p, uint64_t req_size)
{
    // max_req_size counts units of 1024 bytes; a limit beyond 64 bits of
    // bytes is never passed.
    if (p->max_req_size > UINT64_MAX / 1024)
        return false;
    // The limit itself is still allowed: with max_req_size 8, a request of 8192 bytes passes and
    // one of 8193 exceeds it.
    return p->max_req_size * 1024 < req_size;
}

// Frees the array of records only. Their texts belong to the tree, so record_texts_free must not
// be used on them.
struct errors_owner {
    quiven_mem_handle *mem;
    quiven_specx_violation *records;
    ~errors_owner() { quiven_mem_free(mem, records); }
};

// Frees the tree on every return of quiven_specx_check_feedback, also after a failed parse, which
// may leave part of a tree behind.
struct tree_owner {
    json_builder *b;
    ~tree_owner() { tree_free(b); }
};

// Steps 5 to 7 of reading an answer whose tree is built.
int apply_answer(quiven_flow *flow, const answer &a, const json_node *root, uint64_t req_time,
                 uint64_t req_size, const quiven_specx_policy *policies, uint32_t npolicies)
{
    const quiven_env *env = &flow->env;
    quiven_http_req *req = flow->req;
    const json_node *errors = member_of_type(root, "errors", J_ARRAY);
    const json_node *summary = member_of_type(root, "summary", J_ARRAY);
    // A missing "errors" array just counts as no errors, but without a summary there is no verdict
    // to apply.
    if (summary == nullptr) {
        JLOG(env->log, JLOG_ERR, "main.specx",
             "'summary' sections expected within Specx message: %.*s", shown(a.len), a.text);
        return QUIVEN_RC_FAIL;
    }
    const uint32_t nerrors = errors != nullptr ? errors->count : 0;
    errors_owner parsed{env->mem, nullptr};
    if (nerrors != 0) {
        parsed.records = static_cast<quiven_specx_violation *>(
            quiven_mem_calloc(env, nerrors, sizeof(quiven_specx_violation)));
        if (parsed.records == nullptr) {
            JLOG(env->log, JLOG_ERR, "main.specx", "memory allocation error");
            return QUIVEN_RC_FAIL;
        }
    }
    // All errors are read once, before the summary, because each summary element scans the whole
    // list for its own schema id.
    for (uint32_t i = 0; i < nerrors; i++)
        read_error(a, errors->children[i].value, &parsed.records[i]);

    int r = QUIVEN_RC_OK;
    for (uint32_t s = 0; s < summary->count; s++) {
        const json_node *item = summary->children[s].value;
        const json_node *id = integer_member(item, "schema_id");
        const json_node *status = integer_member(item, "status_code");
        // A malformed element ends the reading as a failure, before any attack unit is made from
        // the records.
        if (id == nullptr || status == nullptr) {
            JLOG(env->log, JLOG_ERR, "main.specx",
                 "'schema_id' & 'status_code' fields expected within Specx summary: %.*s",
                 shown(a.len), a.text);
            return QUIVEN_RC_FAIL;
        }
        const uint64_t schema_id = static_cast<uint64_t>(id->integer);
        const quiven_specx_policy *policy = policy_for(policies, npolicies, schema_id);
        // Nothing more is done for an id without a policy, so a 200 for such an id neither clears
        // the records nor ends the loop.
        if (policy == nullptr) {
            JLOG(env->log, JLOG_ERR, "main.specx", "can't find policy for %lu schema_id",
                 static_cast<unsigned long>(schema_id));
            continue;
        }
        for (uint32_t i = 0; i < nerrors; i++) {
            quiven_specx_violation &rec = parsed.records[i];
            if (rec.schema_id != schema_id || rec.error_type == kErrorUnknown)
                continue;
            // An error is kept only under status 403. With 200 and an error for the same id, the
            // error is logged and dropped, and the 200 can still clear the request below.
            if (status->integer != kStatusViolated) {
                JLOG(env->log, JLOG_ERR, "main.specx", "unexpected status for %lu Schema ID: %lu",
                     static_cast<unsigned long>(schema_id),
                     static_cast<unsigned long>(status->integer));
                continue;
            }
            const error_code &ec = kErrorCodes[rec.error_type];
            rec.mode = policy_mode(policy, ec.mode);
            rec.attack_type = ec.attack_type;
            // The mode and attack type are written into the parsed record first, as
            // quiven_specx_add_error copies them from there.
            if (rec.mode == kModeIgnore)
                continue;
            quiven_specx_add_error(env, &req->violations, &rec);
            if (rec.mode == kModeBlock)
                r = QUIVEN_RC_ATTACK;
        }
        // Both limits are tested for every summary element that has a policy, whatever its status.
        // Even a limit in monitor mode sets this and so keeps a 200 from clearing the records.
        bool limited = false;
        if (size_exceeded(policy, req_size) && policy->max_req_size_mode != kModeIgnore) {
            add_limit_record(env, &req->violations, policy->max_req_size_mode, schema_id,
                             "request_size_exceeded", "Request size exceeded", &r);
            limited = true;
        }
        // Unlike the size, a time equal to the limit already counts as exceeded.
        if (req_time >= policy->timeout && policy->timeout_mode != kModeIgnore) {
            add_limit_record(env, &req->violations, policy->timeout_mode, schema_id,
                             "request_time_exceeded", "Request time exceeded", &r);
            limited = true;
        }
        // Suppose schema 3 answered 403 with a blocking error, so r is an attack. If schema 5 then
        // answers 200 within its limits, the records go and r returns to OK. With 5 listed first,
        // the loop ends before 3 is looked at.
        if (!limited && status->integer == kStatusAccepted) {
            quiven_specx_violations_clear(env->mem, &req->violations);
            r = QUIVEN_RC_OK;
            break;
        }
    }

    const quiven_specx_violations &v = req->violations;
    for (uint32_t i = 0; i < v.count; i++) {
        const quiven_specx_violation &rec = v.records[i];
        // With one monitored record of attack 33 and one blocking record of attack 36, only 36
        // becomes a unit. With the monitored record alone, 33 does, and the result stays OK.
        if (v.blocking != 0 && rec.mode != kModeBlock)
            continue;
        if (quiven_vuln_add_attack(env, &req->units, static_cast<uint32_t>(rec.attack_type), 1,
                                   true) != 0) {
            JLOG(env->log, JLOG_ERR, "main.specx", "can't add attack id %lu",
                 static_cast<unsigned long>(rec.attack_type));
            return QUIVEN_RC_FAIL;
        }
    }
    return r;
}

// The request's copy of a text (null stays null); false when memory runs
// out.
bool copy_field(const quiven_env *env, const char *src, char **dst)
{
    *dst = nullptr;
    if (src == nullptr)
        return true;
    *dst = quiven_mem_strdup(env, src);
    return *dst != nullptr;
}

// Null texts are passed to the free function as they are, so a half-copied record can be given
// back with the same call.
void record_texts_free(quiven_mem_handle *mem, quiven_specx_violation *rec)
{
    for (char *t : {rec->code, rec->message, rec->schema_version, rec->field,
                    rec->field_current_value, rec->field_expected_type, rec->field_name,
                    rec->field_pattern})
        quiven_mem_free(mem, t);
}

}  // namespace

// ---- the request's violations --------------------------------------------------------------

void quiven_specx_violations_init(quiven_specx_violations *v)
{
    *v = quiven_specx_violations{};
}

void quiven_specx_violations_clear(quiven_mem_handle *mem, quiven_specx_violations *v)
{
    for (uint32_t i = 0; i < v->count; i++)
        record_texts_free(mem, &v->records[i]);
    // The array and its capacity are kept for later records; only quiven_specx_violations_free
    // gives them up.
    v->count = 0;
    v->blocking = 0;
    v->monitoring = 0;
}

void quiven_specx_violations_free(quiven_mem_handle *mem, quiven_specx_violations *v)
{
    quiven_specx_violations_clear(mem, v);
    quiven_mem_free(mem, v->records);
    quiven_specx_violations_init(v);
}

// Stores a deep copy, so the record passed in may point into a tree or at constants that the list
// must not own. It reports nothing to the caller: when memory runs out, the failure is logged and
// the count stays as it was.
void quiven_specx_add_error(const quiven_env *env, quiven_specx_violations *v,
                            const quiven_specx_violation *record)
{
    if (v->count == v->capacity) {
        // Grows 1, 2, 4, 8 and so on. Doubling 2147483648 wraps to 0, which fails the comparison
        // below and is handled like a refused allocation.
        const uint32_t cap = v->capacity == 0 ? 1 : v->capacity * 2;
        auto *grown = cap > v->capacity
                          ? static_cast<quiven_specx_violation *>(quiven_mem_realloc(
                                env, v->records, sizeof(quiven_specx_violation) * cap))
                          : nullptr;
        if (grown == nullptr) {
            JLOG(env->log, JLOG_ERR, "main.specx", "Cannot extend units array to[%u]", cap);
            return;
        }
        v->records = grown;
        v->capacity = cap;
    }
    // Starts zeroed, so when one of the copies below fails, the texts not reached yet are null and
    // can be freed together with the finished ones.
    quiven_specx_violation copy{};
    copy.mode = record->mode;
    copy.attack_type = record->attack_type;
    copy.schema_id = record->schema_id;
    copy.error_type = 0;
    if (!copy_field(env, record->code, &copy.code) ||
        !copy_field(env, record->message, &copy.message) ||
        !copy_field(env, record->schema_version, &copy.schema_version) ||
        !copy_field(env, record->field, &copy.field) ||
        !copy_field(env, record->field_current_value, &copy.field_current_value) ||
        !copy_field(env, record->field_expected_type, &copy.field_expected_type) ||
        !copy_field(env, record->field_name, &copy.field_name) ||
        !copy_field(env, record->field_pattern, &copy.field_pattern)) {
        JLOG(env->log, JLOG_ERR, "main.specx", "memory allocation error");
        record_texts_free(env->mem, &copy);
        return;
    }
    // Stored and counted only after every text is copied, so the list never holds a partial
    // record.
    v->records[v->count++] = copy;
    // apply_answer relies on the blocking count to decide whether monitored records become units,
    // so it has to match the stored modes.
    if (copy.mode == kModeBlock)
        v->blocking++;
    else if (copy.mode == kModeMonitor)
        v->monitoring++;
}

// ---- exported ------------------------------------------------------------------------------

QUIVEN_EXPORT int quiven_specx_specs_idline_get(quiven_flow *flow, uint64_t *size, char *buffer)
{
    const quiven_specx_policy *policies;
    uint32_t count;
    if (flow_policies(flow, &policies, &count) != QUIVEN_RC_OK) {
        *size = 0;
        return QUIVEN_RC_FAIL;
    }
    if (count == 0) {
        *size = 0;
        return QUIVEN_RC_OK;
    }
    // An upper bound, not the exact length: ids 5 and 17 ask for 45 bytes but write "5, 17" and
    // report 6, the NUL included.
    const uint64_t needed = kIdLineItem * count + 1;
    // A caller can pass a null buffer to learn the size, then call again with a buffer at least
    // that large.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return QUIVEN_RC_TOO_SMALL;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        int n = std::snprintf(buffer + at, needed - at, i == 0 ? "%llu" : ", %llu",
                              static_cast<unsigned long long>(policies[i].spec_id));
        // Can't run past the buffer: each id takes at most the 22 bytes reserved for it above, so
        // snprintf has no need to cut.
        at += static_cast<size_t>(n);
    }
    *size = at + 1;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT int quiven_specx_check_feedback(quiven_flow *flow, const char *text, size_t len,
                                              uint64_t req_time, uint64_t req_size)
{
    // A null text is read as an empty one, whatever length came with it.
    if (text == nullptr)
        len = 0;
    // The text ends at its first NUL, if any.
    if (const void *nul = len != 0 ? std::memchr(text, 0, len) : nullptr)
        len = static_cast<size_t>(static_cast<const char *>(nul) - text);
    const quiven_env *env = &flow->env;
    JLOG(env->log, JLOG_DBG, "main.specx", "fw_reqtime: %lu, fw_reqsize: %lu, message (%lu bytes): %.*s",
         static_cast<unsigned long>(req_time), static_cast<unsigned long>(req_size),
         static_cast<unsigned long>(len), shown(len), text != nullptr ? text : "");
    const quiven_specx_policy *policies;
    uint32_t count;
    // The order matters: policies and count are set by flow_policies and are read only once it has
    // succeeded. Having no policy is an error here, while the id line treats it as an empty
    // success.
    if (flow->req == nullptr || flow_policies(flow, &policies, &count) != QUIVEN_RC_OK ||
        count == 0) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    const answer a{env, text != nullptr ? text : "", len};
    json_builder b;
    // Set before the owner below exists, because tree_free reaches the flow's memory through it.
    b.env = env;
    tree_owner tree{&b};
    char error[kParserErrorMax + 1];
    if (!parse_tree(&b, a.text, a.len, error)) {
        JLOG(env->log, JLOG_ERR, "main.specx", "unexpected Specx message: %.*s (%s)", shown(a.len),
             a.text, error);
        // The input is blamed only when it was at fault; after a lack of memory, the last error
        // isn't set here.
        if (!b.out_of_memory)
            quiven_set_last_error(QUIVEN_ERR_PARSER_INPUT);
        return QUIVEN_RC_FAIL;
    }
    // The parsed records point into the tree, which is freed when this returns. What the request
    // keeps are the copies made by quiven_specx_add_error.
    return apply_answer(flow, a, b.root, req_time, req_size, policies, count);
}
