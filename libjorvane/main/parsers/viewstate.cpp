// The viewstate parser (see viewstate.h).
//
// Tokens (code: payload -> what it makes):
//
//   1 int16 (2 bytes) -> "%d"       2 int32 (int) -> "%d"      3 byte -> "%u"
//   4 char (1 byte) -> the byte     5 string (int length, bytes)
//   7 double (8 bytes) -> "%.3f"    8 single (4 bytes) -> "%.3f"
//   11 enum (type ref, int) -> "%d" 15 pair, 16 triplet (2 or 3 objects)
//   20 array (type ref, int n, n objects)   21 string array (int n, n strings
//   without codes)   22 list (int n, n objects)   24 dict (int n, n key and
//   value objects)   27 unit (12 bytes)   30 indexed string, added to the
//   table   31 indexed string reference (int index)   40 formatted string
//   (type ref, string)   50 serialized object (string, kept as bytes)
//   60 sparse array (type ref, int length, int count <= length, count times
//   an int index < length and an object)   100 null, 101 "", 102 "0",
//   103 "true", 104 "false"
//
// Type reference: 2B and an int index not above the types known (3, plus
// one per type name read), or 29/2A and a type name (read, discarded,
// counted).  Index 1, 2 or 3 restricts the elements of an array or sparse
// array to the codes {1-4, 100, 102}, {5, 100, 101} or {100, 103, 104}.
//
// The machine keeps every partial value (int bytes, fixed bytes, the
// string's remaining length, the sub-steps of a token) in the state, so a
// piece may end anywhere.  A string's bytes of one piece are one chunk of
// its entry.  Two answers differ from a plain reading of the format: data
// that end before the FF 01 header are not a view state (ABSENT, where a
// stream of one byte would otherwise pass as an empty one), and a negative
// length or count is not a view state either.  The token table is
// constant data shared by every handle.

#include "main/parsers/viewstate.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

struct quiven_viewstate_node {
    uint8_t flags;        // kIndexRead
    uint8_t code;         // the container's token code, kRoot for the root
    uint8_t restriction;  // element restriction (arrays and sparse arrays)
    uint32_t children;    // children added
    uint32_t expected;    // children expected (twice the pairs of a dictionary)
    quiven_subentry *sub;
    int32_t index;        // sparse array: the current element index
    int32_t length;       // sparse array: the declared length
    quiven_entry *pair;   // dictionary: the pair entry of the key added last
};

namespace {

constexpr uint8_t kIndexRead = 0x1;  // quiven_viewstate_node::flags

enum : uint8_t {
    kRoot = 0,
    kInt16 = 1, kInt32 = 2, kByte = 3, kChar = 4, kString = 5, kDouble = 7, kSingle = 8,
    kEnum = 11, kPair = 15, kTriplet = 16, kArray = 20, kStringArray = 21, kList = 22,
    kDict = 24, kUnit = 27, kIndexedAdd = 30, kIndexedRef = 31, kFormatted = 40,
    kSerialized = 50, kSparse = 60, kNull = 100, kEmpty = 101, kZero = 102, kTrue = 103,
    kFalse = 104,
    kBareString = 255,  // an element of a string array (no code of its own)
};

enum : uint8_t { kRefTypeIndex = 0x2b, kRefTypeName1 = 0x29, kRefTypeName2 = 0x2a };

constexpr uint32_t kInitialTypes = 3;
constexpr uint32_t kIntMaxPartial = 33554431;  // a partial int above it would not fit 32 bits
constexpr int kMore = -5;                      // the piece ended inside a value
constexpr uint32_t kStoreCapacity = 8;

// Token kinds: 0 unknown, 1 a token with a payload, 2.. the constants.
struct kind_rec {
    bool nonnull;
    const char *text;
    uint32_t len;
};
const kind_rec kKinds[] = {{false, nullptr, 0}, {false, nullptr, 0}, {true, "", 0},
                           {true, "0", 1},      {false, "null", 4}, {true, "true", 4},
                           {true, "false", 5}};

constexpr std::array<uint8_t, 256> make_token_kinds()
{
    std::array<uint8_t, 256> t{};
    for (uint8_t c : {kInt16, kInt32, kByte, kChar, kString, kDouble, kSingle, kEnum, kPair,
                      kTriplet, kArray, kStringArray, kList, kDict, kUnit, kIndexedAdd,
                      kIndexedRef, kFormatted, kSerialized, kSparse})
        t[c] = 1;
    t[kEmpty] = 2;
    t[kZero] = 3;
    t[kNull] = 4;
    t[kTrue] = 5;
    t[kFalse] = 6;
    return t;
}
constexpr std::array<uint8_t, 256> kTokenKind = make_token_kinds();

bool allowed(uint8_t restriction, uint8_t code)
{
    switch (restriction) {
    case 1: return (code >= kInt16 && code <= kChar) || code == kNull || code == kZero;
    case 2: return code == kString || code == kNull || code == kEmpty;
    case 3: return code == kNull || code == kTrue || code == kFalse;
    default: return true;
    }
}

struct step_ctx {
    quiven_viewstate_state *st;
    quiven_subentry *sub;
    quiven_flow *flow;
    bool attack;
};

// OK and ATTACK go on (ATTACK remembered); anything else is returned.
bool failed(step_ctx *c, int r)
{
    if (r == QUIVEN_RC_ATTACK) {
        c->attack = true;
        return false;
    }
    return r != QUIVEN_RC_OK;
}

quiven_viewstate_node *top(const quiven_viewstate_state *st)
{
    return static_cast<quiven_viewstate_node *>(quiven_vector_last(&st->nodes));
}

void exempt(quiven_entry *e, bool value)
{
    e->type &= ~QUIVEN_ET_HEURISTICS;
    if (value)
        e->type |= QUIVEN_ET_STRUCTURAL;
}

// ---- attaching to the current container -------------------------------------------

// The key text of a dictionary key: its own text when it is a value that is
// not null and not a key yet, else "gen_key_<keys>_<attempt>", the first
// that is free.  Stored into *key; *buf owns the bytes.  OK or FAIL.
int dict_key_text(step_ctx *c, const quiven_viewstate_node *n, const quiven_entry *e, bool keyable,
                  quiven_mem_owned<char> *buf, quiven_store_key *key)
{
    quiven_env *env = &c->flow->env;
    const quiven_store *dict = n->sub->children;
    if (keyable) {
        size_t len = e->data.total;
        buf->reset(static_cast<char *>(quiven_mem_malloc(env, len > 0 ? len : 1)));
        if (!*buf)
            return QUIVEN_RC_FAIL;
        size_t at = 0;
        for (const quiven_buf_chunk *ch = e->data.first; ch != nullptr; ch = ch->next) {
            std::memcpy(buf->get() + at, ch->data, ch->len);
            at += ch->len;
        }
        quiven_store_key_set_str(key, buf->get(), len);
        if (dict->get(dict, key) == nullptr)
            return QUIVEN_RC_OK;
    }
    buf->reset(static_cast<char *>(quiven_mem_malloc(env, 32)));
    if (!*buf)
        return QUIVEN_RC_FAIL;
    for (uint32_t attempt = 0;; attempt++) {
        int len = std::snprintf(buf->get(), 32, "gen_key_%u_%u", n->children / 2, attempt);
        quiven_store_key_set_str(key, buf->get(), static_cast<uint64_t>(len));
        if (dict->get(dict, key) == nullptr)
            return QUIVEN_RC_OK;
    }
}

// Puts e into a new stub container of `type` on `holder`.  OK or FAIL.
int stub_put(step_ctx *c, quiven_entry *holder, uint32_t type, quiven_entry *e)
{
    quiven_subentry *s = quiven_parser_container_add(c->flow, holder, type, QUIVEN_STORE_STUB, 0);
    if (s == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_key zero;
    quiven_store_key_set_int(&zero, 0);
    return quiven_parser_keyed_add(c->flow, s, &zero, e);
}

// Attaches e to the current container (keyable: e is a value that is not
// null, so its text may become a dictionary key) and closes the container
// when it has all its children.  OK, or FAIL with e not taken.
int node_add(step_ctx *c, quiven_entry *e, bool keyable)
{
    quiven_viewstate_state *st = c->st;
    quiven_flow *flow = c->flow;
    quiven_viewstate_node *n = top(st);
    quiven_store_key key;
    char num[16];
    if (n->code == kSparse) {
        int len = std::snprintf(num, sizeof(num), "%d", n->index);
        quiven_store_key_set_str(&key, num, static_cast<uint64_t>(len));
        if (quiven_parser_keyed_add(flow, n->sub, &key, e) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        n->flags &= static_cast<uint8_t>(~kIndexRead);
    } else if (n->code == kDict && n->children % 2 == 0) {
        quiven_mem_owned<char> text(flow->env.mem, nullptr);
        if (dict_key_text(c, n, e, keyable, &text, &key) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        quiven_entry *pair = quiven_entry_alloc(flow);
        if (pair == nullptr)
            return QUIVEN_RC_FAIL;
        exempt(pair, true);
        if (quiven_parser_keyed_add(flow, n->sub, &key, pair) != QUIVEN_RC_OK) {
            quiven_entry_free(flow, pair);
            return QUIVEN_RC_FAIL;
        }
        if (stub_put(c, pair, QUIVEN_PT_VIEWSTATE_DICT_KEY, e) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        n->pair = pair;
    } else if (n->code == kDict) {
        if (stub_put(c, n->pair, QUIVEN_PT_VIEWSTATE_DICT_VALUE, e) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    } else {
        quiven_store_key_set_int(&key, n->children);
        if (quiven_parser_keyed_add(flow, n->sub, &key, e) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    if (++n->children == n->expected)
        quiven_mem_free(flow->env.mem, quiven_vector_pop(&st->nodes));
    return QUIVEN_RC_OK;
}

// Attaches a new entry and queues it; the entry is freed when it cannot be
// attached.  OK, FAIL or ATTACK.
int attach_queue(step_ctx *c, quiven_entry *e, bool keyable)
{
    if (node_add(c, e, keyable) != QUIVEN_RC_OK) {
        quiven_entry_free(c->flow, e);
        return QUIVEN_RC_FAIL;
    }
    return quiven_flow_mark_pending_entry(c->flow, e);
}

// ---- values -------------------------------------------------------------------------

// A number, character, unit or constant: its text as the entry's whole
// data (copied, or referred to for constant texts), exempt from detection.
int scalar_emit(step_ctx *c, const char *text, size_t len, bool copy, bool nonnull)
{
    quiven_flow *flow = c->flow;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    exempt(e, true);
    int r = len > 0 ? quiven_entry_buf_add(flow, e, text, len,
                                           QUIVEN_ENTRY_BUF_LAST | (copy ? QUIVEN_ENTRY_BUF_COPY : 0))
                    : quiven_entry_buf_add_last(flow, e);
    if (r != QUIVEN_RC_OK) {
        quiven_entry_free(flow, e);
        return QUIVEN_RC_FAIL;
    }
    return attach_queue(c, e, nonnull);
}

int number_emit(step_ctx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int number_emit(step_ctx *c, const char *fmt, ...)
{
    char text[400];  // "%.3f" of the largest double
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return scalar_emit(c, text, std::min<size_t>(static_cast<size_t>(len), sizeof(text) - 1), true,
                       true);
}

// An indexed-string reference: a copy of the table entry's bytes.
int reference_emit(step_ctx *c, int32_t index)
{
    quiven_viewstate_state *st = c->st;
    quiven_flow *flow = c->flow;
    if (index < 0 || static_cast<uint32_t>(index) >= quiven_vector_len(&st->indexed))
        return QUIVEN_RC_ABSENT;
    auto *src = static_cast<const quiven_entry *>(
        quiven_vector_get(&st->indexed, static_cast<uint32_t>(index)));
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    for (const quiven_buf_chunk *ch = src->data.first; ch != nullptr; ch = ch->next) {
        if (ch->len > 0 &&
            quiven_entry_buf_add(flow, e, ch->data, ch->len, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK) {
            quiven_entry_free(flow, e);
            return QUIVEN_RC_FAIL;
        }
    }
    if (quiven_entry_buf_add_last(flow, e) != QUIVEN_RC_OK) {
        quiven_entry_free(flow, e);
        return QUIVEN_RC_FAIL;
    }
    return attach_queue(c, e, true);
}

// Adds n string bytes (an owned buffer, or none) to the current string's
// entry, made at its first bytes; complete: the string's last bytes.
int string_flush(step_ctx *c, char *buf, size_t n, bool complete, uint8_t code)
{
    quiven_viewstate_state *st = c->st;
    quiven_flow *flow = c->flow;
    quiven_mem_owned<char> owned(flow->env.mem, buf);
    if (st->string == nullptr) {
        st->string = quiven_entry_alloc(flow);
        if (st->string == nullptr)
            return QUIVEN_RC_FAIL;
        if (code == kIndexedAdd && quiven_vector_push(&flow->env, &st->indexed, st->string) != 0)
            return QUIVEN_RC_FAIL;
        // A dictionary key waits for its whole text.
        if (!(st->string_flags & QUIVEN_VS_STR_KEY)) {
            if (node_add(c, st->string, true) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            st->string_flags |= QUIVEN_VS_STR_ATTACHED;
        }
    }
    uint32_t last = complete ? QUIVEN_ENTRY_BUF_LAST : 0;
    int r = n > 0 ? quiven_entry_buf_add(flow, st->string, owned.release(), n,
                                         QUIVEN_ENTRY_BUF_ADOPT | last)
                  : (complete ? quiven_entry_buf_add_last(flow, st->string) : QUIVEN_RC_OK);
    if (r != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (complete && !(st->string_flags & QUIVEN_VS_STR_ATTACHED)) {
        if (node_add(c, st->string, true) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        st->string_flags |= QUIVEN_VS_STR_ATTACHED;
    }
    quiven_entry *e = st->string;
    if (complete) {
        st->string = nullptr;
        st->string_flags = 0;
    }
    return (st->string_flags & QUIVEN_VS_STR_ATTACHED) || complete
               ? quiven_flow_mark_pending_entry(flow, e)
               : QUIVEN_RC_OK;
}

// ---- containers -----------------------------------------------------------------------

uint32_t container_type(uint8_t code)
{
    switch (code) {
    case kPair: return QUIVEN_PT_VIEWSTATE_PAIR;
    case kTriplet: return QUIVEN_PT_VIEWSTATE_TRIPLET;
    case kDict: return QUIVEN_PT_VIEWSTATE_DICT;
    case kSparse: return QUIVEN_PT_VIEWSTATE_SPARSE_ARRAY;
    default: return QUIVEN_PT_VIEWSTATE_ARRAY;
    }
}

// Opens a container of `code` expecting `count` objects (pairs for a
// dictionary); with none it is complete at once.
int container_open(step_ctx *c, uint8_t code, uint32_t count, uint8_t restriction, int32_t length)
{
    quiven_viewstate_state *st = c->st;
    quiven_flow *flow = c->flow;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    exempt(e, false);
    bool keyed = code == kDict || code == kSparse;
    quiven_subentry *sub =
        quiven_parser_container_add(flow, e, container_type(code),
                                    keyed ? QUIVEN_STORE_HASHMAP : QUIVEN_STORE_VECTOR, kStoreCapacity);
    if (sub == nullptr) {
        quiven_entry_free(flow, e);
        return QUIVEN_RC_FAIL;
    }
    int r = attach_queue(c, e, false);
    if (failed(c, r))
        return r;
    if (count == 0)
        return QUIVEN_RC_OK;
    auto *n = static_cast<quiven_viewstate_node *>(
        quiven_mem_calloc(&flow->env, 1, sizeof(quiven_viewstate_node)));
    if (n == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, "parser.viewstate",
             "memory allocation error for viewstate node structure");
        return QUIVEN_RC_FAIL;
    }
    n->code = code;
    n->restriction = restriction;
    n->expected = code == kDict ? 2 * count : count;
    n->sub = sub;
    n->length = length;
    if (quiven_vector_push(&flow->env, &st->nodes, n) != 0) {
        quiven_mem_free(flow->env.mem, n);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// ---- readers ----------------------------------------------------------------------------

// One byte of an int: kMore, OK (st->last_int) or ABSENT.
int int_byte(quiven_viewstate_state *st, uint8_t b)
{
    st->int_bytes[st->int_count++] = b;
    if (b & 0x80)
        return st->int_count == sizeof(st->int_bytes) ? QUIVEN_RC_ABSENT : kMore;
    uint32_t v = 0;
    for (int i = st->int_count - 1; i >= 0; i--) {
        if (v > kIntMaxPartial)
            return QUIVEN_RC_ABSENT;
        v = (v << 7) | (st->int_bytes[i] & 0x7fu);
    }
    st->int_count = 0;
    st->last_int = static_cast<int32_t>(v);
    return QUIVEN_RC_OK;
}

int read_int(quiven_viewstate_state *st, const uint8_t *bytes, size_t len, size_t *pos)
{
    while (*pos < len) {
        int r = int_byte(st, bytes[(*pos)++]);
        if (r != kMore)
            return r;
    }
    return kMore;
}

// A length or count: an int that is not negative.
int read_count(quiven_viewstate_state *st, const uint8_t *bytes, size_t len, size_t *pos)
{
    int r = read_int(st, bytes, len, pos);
    return r == QUIVEN_RC_OK && st->last_int < 0 ? QUIVEN_RC_ABSENT : r;
}

int read_fixed(quiven_viewstate_state *st, const uint8_t *bytes, size_t len, size_t *pos,
               uint8_t width)
{
    size_t n = std::min<size_t>(width - st->fixed_count, len - *pos);
    std::memcpy(st->fixed + st->fixed_count, bytes + *pos, n);
    st->fixed_count = static_cast<uint8_t>(st->fixed_count + n);
    *pos += n;
    if (st->fixed_count < width)
        return kMore;
    st->fixed_count = 0;
    return QUIVEN_RC_OK;
}

// A type reference: kMore, OK (st->restriction set) or ABSENT.
int type_ref(quiven_viewstate_state *st, const uint8_t *bytes, size_t len, size_t *pos)
{
    for (;;) {
        if (*pos >= len)
            return kMore;
        switch (st->ref_sub) {
        case 0: {
            uint8_t b = bytes[(*pos)++];
            if (b == kRefTypeIndex)
                st->ref_sub = 1;
            else if (b == kRefTypeName1 || b == kRefTypeName2)
                st->ref_sub = 2;
            else
                return QUIVEN_RC_ABSENT;
            break;
        }
        case 1: {
            int r = read_int(st, bytes, len, pos);
            if (r != QUIVEN_RC_OK)
                return r;
            if (st->last_int < 0 || static_cast<uint32_t>(st->last_int) > st->known_types)
                return QUIVEN_RC_ABSENT;
            st->restriction = st->last_int >= 1 && st->last_int <= 3
                                  ? static_cast<uint8_t>(st->last_int)
                                  : 0;
            st->ref_sub = 0;
            return QUIVEN_RC_OK;
        }
        case 2: {
            int r = read_count(st, bytes, len, pos);
            if (r != QUIVEN_RC_OK)
                return r;
            st->str_left = st->last_int;
            st->ref_sub = 3;
            [[fallthrough]];
        }
        default: {  // the type name's bytes, discarded
            int64_t n = std::min<int64_t>(st->str_left, static_cast<int64_t>(len - *pos));
            st->str_left -= n;
            *pos += static_cast<size_t>(n);
            if (st->str_left > 0)
                return kMore;
            st->known_types++;
            st->restriction = 0;
            st->ref_sub = 0;
            st->str_left = -1;
            return QUIVEN_RC_OK;
        }
        }
    }
}

// A string (int length, bytes) of token `code`: kMore, OK, ABSENT, FAIL.
int read_string(step_ctx *c, const uint8_t *bytes, size_t len, size_t *pos, uint8_t code)
{
    quiven_viewstate_state *st = c->st;
    if (st->str_left < 0) {  // the length comes first
        int r = read_count(st, bytes, len, pos);
        if (r != QUIVEN_RC_OK)
            return r;
        st->str_left = st->last_int;
        const quiven_viewstate_node *n = top(st);
        st->string_flags = n->code == kDict && n->children % 2 == 0 ? QUIVEN_VS_STR_KEY : 0;
        if (st->str_left == 0) {
            st->str_left = -1;
            int f = string_flush(c, nullptr, 0, true, code);
            return failed(c, f) ? f : QUIVEN_RC_OK;
        }
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(st->str_left, static_cast<int64_t>(len - *pos)));
    if (n == 0)
        return kMore;
    auto *buf = static_cast<char *>(quiven_mem_malloc(&c->flow->env, n));
    if (buf == nullptr) {
        JLOG(c->flow->env.log, JLOG_ERR, "parser.viewstate",
             "memory allocation error for viewstate string buffer");
        return QUIVEN_RC_FAIL;
    }
    std::memcpy(buf, bytes + *pos, n);
    *pos += n;
    st->str_left -= static_cast<int64_t>(n);
    bool complete = st->str_left == 0;
    if (complete)
        st->str_left = -1;
    int f = string_flush(c, buf, n, complete, code);
    if (failed(c, f))
        return f;
    return complete ? QUIVEN_RC_OK : kMore;
}

// ---- tokens -----------------------------------------------------------------------------

// The payload of the current token: kMore, OK (the token is done), or a
// failure.
int payload(step_ctx *c, const uint8_t *bytes, size_t len, size_t *pos)
{
    quiven_viewstate_state *st = c->st;
    int r;
    switch (st->token) {
    case kInt16:
        if ((r = read_fixed(st, bytes, len, pos, 2)) != QUIVEN_RC_OK)
            return r;
        return number_emit(c, "%d", static_cast<int16_t>(st->fixed[0] | st->fixed[1] << 8));
    case kInt32:
        if ((r = read_int(st, bytes, len, pos)) != QUIVEN_RC_OK)
            return r;
        return number_emit(c, "%d", st->last_int);
    case kByte:
        if ((r = read_fixed(st, bytes, len, pos, 1)) != QUIVEN_RC_OK)
            return r;
        return number_emit(c, "%u", static_cast<unsigned>(st->fixed[0]));
    case kChar:
        if ((r = read_fixed(st, bytes, len, pos, 1)) != QUIVEN_RC_OK)
            return r;
        return scalar_emit(c, reinterpret_cast<const char *>(st->fixed), 1, true, true);
    case kString:
    case kIndexedAdd:
    case kSerialized:
        return read_string(c, bytes, len, pos, st->token);
    case kBareString:
        return read_string(c, bytes, len, pos, kString);
    case kDouble: {
        if ((r = read_fixed(st, bytes, len, pos, 8)) != QUIVEN_RC_OK)
            return r;
        uint64_t bits = 0;
        for (int i = 7; i >= 0; i--)
            bits = bits << 8 | st->fixed[i];
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        return number_emit(c, "%.3f", d);
    }
    case kSingle: {
        if ((r = read_fixed(st, bytes, len, pos, 4)) != QUIVEN_RC_OK)
            return r;
        uint32_t bits = static_cast<uint32_t>(st->fixed[0] | st->fixed[1] << 8 | st->fixed[2] << 16) |
                        static_cast<uint32_t>(st->fixed[3]) << 24;
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return number_emit(c, "%.3f", static_cast<double>(f));
    }
    case kUnit:
        if ((r = read_fixed(st, bytes, len, pos, 12)) != QUIVEN_RC_OK)
            return r;
        return scalar_emit(c, reinterpret_cast<const char *>(st->fixed), 12, true, true);
    case kIndexedRef:
        if ((r = read_int(st, bytes, len, pos)) != QUIVEN_RC_OK)
            return r;
        return reference_emit(c, st->last_int);
    case kEnum:
    case kFormatted:
        if (st->token_sub == 0) {
            if ((r = type_ref(st, bytes, len, pos)) != QUIVEN_RC_OK)
                return r;
            st->token_sub = 1;
        }
        if (st->token == kFormatted)
            return read_string(c, bytes, len, pos, kFormatted);
        if ((r = read_int(st, bytes, len, pos)) != QUIVEN_RC_OK)
            return r;
        return number_emit(c, "%d", st->last_int);
    case kStringArray:
    case kList:
    case kDict:
        if ((r = read_count(st, bytes, len, pos)) != QUIVEN_RC_OK)
            return r;
        return container_open(c, st->token, static_cast<uint32_t>(st->last_int), 0, 0);
    case kArray:
        if (st->token_sub == 0) {
            if ((r = type_ref(st, bytes, len, pos)) != QUIVEN_RC_OK)
                return r;
            st->token_sub = 1;
        }
        if ((r = read_count(st, bytes, len, pos)) != QUIVEN_RC_OK)
            return r;
        return container_open(c, kArray, static_cast<uint32_t>(st->last_int), st->restriction, 0);
    default:  // kSparse
        if (st->token_sub == 0) {
            if ((r = type_ref(st, bytes, len, pos)) != QUIVEN_RC_OK)
                return r;
            st->token_sub = 1;
        }
        if (st->token_sub == 1) {
            if ((r = read_count(st, bytes, len, pos)) != QUIVEN_RC_OK)
                return r;
            st->sparse_length = st->last_int;
            st->token_sub = 2;
        }
        if ((r = read_count(st, bytes, len, pos)) != QUIVEN_RC_OK)
            return r;
        if (st->last_int > st->sparse_length)
            return QUIVEN_RC_ABSENT;
        return container_open(c, kSparse, static_cast<uint32_t>(st->last_int), st->restriction,
                              st->sparse_length);
    }
}

// Between tokens: a string array's next element, a sparse array's element
// index, or a token code (constants, pairs and triplets are done at once).
int token_start(step_ctx *c, const uint8_t *bytes, size_t len, size_t *pos)
{
    quiven_viewstate_state *st = c->st;
    quiven_viewstate_node *n = top(st);
    if (n->code == kStringArray) {
        st->token = kBareString;
        return QUIVEN_RC_OK;
    }
    if (n->code == kSparse && !(n->flags & kIndexRead)) {
        int r = read_int(st, bytes, len, pos);
        if (r != QUIVEN_RC_OK)
            return r;
        if (st->last_int < 0 || st->last_int >= n->length)
            return QUIVEN_RC_ABSENT;
        n->index = st->last_int;
        n->flags |= kIndexRead;
        return QUIVEN_RC_OK;
    }
    uint8_t code = bytes[(*pos)++];
    uint8_t kind = kTokenKind[code];
    if (kind == 0)
        return QUIVEN_RC_ABSENT;
    if ((n->code == kArray || n->code == kSparse) && !allowed(n->restriction, code))
        return QUIVEN_RC_ABSENT;
    st->flags &= static_cast<uint8_t>(~QUIVEN_VS_NONNULL);
    if (kind > 1) {
        if (kKinds[kind].nonnull)
            st->flags |= QUIVEN_VS_NONNULL;
        return scalar_emit(c, kKinds[kind].text, kKinds[kind].len, false,
                           (st->flags & QUIVEN_VS_NONNULL) != 0);
    }
    if (code == kPair || code == kTriplet)
        return container_open(c, code, code == kPair ? 2 : 3, 0, 0);
    st->token = code;
    st->token_sub = 0;
    return QUIVEN_RC_OK;
}

int chunk_step(void *user, const char *data, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_viewstate_state *st = c->st;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    c->attack = false;
    size_t pos = 0;
    while (pos < len && !(st->flags & QUIVEN_VS_COMPLETE)) {
        if (!(st->flags & QUIVEN_VS_HEADER)) {
            uint8_t b = bytes[pos++];
            if (!(st->flags & QUIVEN_VS_FF)) {
                if (b != 0xff)
                    return QUIVEN_RC_ABSENT;
                st->flags |= QUIVEN_VS_FF;
                continue;
            }
            if (b != 0x01)
                return QUIVEN_RC_ABSENT;
            st->flags |= QUIVEN_VS_HEADER;
            auto *root = static_cast<quiven_viewstate_node *>(
                quiven_mem_calloc(&c->flow->env, 1, sizeof(quiven_viewstate_node)));
            if (root == nullptr) {
                JLOG(c->flow->env.log, JLOG_ERR, "parser.viewstate",
                     "memory allocation error for viewstate node structure");
                return QUIVEN_RC_FAIL;
            }
            root->code = kRoot;
            root->expected = 1;
            root->sub = c->sub;
            if (quiven_vector_push(&c->flow->env, &st->nodes, root) != 0) {
                quiven_mem_free(c->flow->env.mem, root);
                return QUIVEN_RC_FAIL;
            }
            continue;
        }
        bool in_payload = st->token != 0;
        int r = in_payload ? payload(c, bytes, len, &pos) : token_start(c, bytes, len, &pos);
        if (r == kMore)
            break;
        if (failed(c, r))
            return r;
        if (in_payload) {  // the token is done
            st->token = 0;
            st->token_sub = 0;
        }
        if (quiven_vector_len(&st->nodes) == 0)
            st->flags |= QUIVEN_VS_COMPLETE;
    }
    if ((st->flags & QUIVEN_VS_COMPLETE) || !final)
        return c->attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
    return QUIVEN_RC_ABSENT;  // the data end inside the header or an object
}

}  // namespace

void *quiven_parser_viewstate_alloc(const quiven_env *env, void *, void *)
{
    auto *st = static_cast<quiven_viewstate_state *>(
        quiven_parser_instance_alloc(env, sizeof(quiven_viewstate_state), "parser.viewstate"));
    if (st == nullptr)
        return nullptr;
    if (quiven_vector_init(env, &st->nodes, 8) != 0) {
        quiven_parser_instance_free(env, st);
        return nullptr;
    }
    if (quiven_vector_init(env, &st->indexed, 8) != 0) {
        quiven_vector_deinit(env->mem, &st->nodes);
        quiven_parser_instance_free(env, st);
        JLOG(env->log, JLOG_ERR, "parser.viewstate", "memory allocation error");
        return nullptr;
    }
    st->known_types = kInitialTypes;
    st->str_left = -1;
    return st;
}

void quiven_parser_viewstate_destroy(const quiven_env *env, void *instance)
{
    auto *st = static_cast<quiven_viewstate_state *>(instance);
    if (st == nullptr)
        return;
    while (quiven_vector_len(&st->nodes) > 0)
        quiven_mem_free(env->mem, quiven_vector_pop(&st->nodes));
    quiven_vector_deinit(env->mem, &st->nodes);
    quiven_vector_deinit(env->mem, &st->indexed);
    if (st->string != nullptr && !(st->string_flags & QUIVEN_VS_STR_ATTACHED))
        quiven_entry_free(st->flow, st->string);  // a dictionary key never attached
    quiven_parser_instance_free(env, st);
}

int quiven_parser_viewstate_parse(quiven_subentry *sub, quiven_flow *flow,
                                  const quiven_buf_ptr *end)
{
    auto *st = static_cast<quiven_viewstate_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.viewstate", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (sub->children == nullptr) {
        const quiven_entry_store *holder = sub->entry->parent_store;
        if (holder != nullptr && holder->subentry != nullptr &&
            quiven_subentry_type(holder->subentry) != QUIVEN_PT_BASE64) {
            JLOG(flow->env.log, JLOG_DBG, "parser.viewstate", "not in base64, skipping");
            return QUIVEN_RC_ABSENT;
        }
        if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_STUB, 0) == nullptr)
            return QUIVEN_RC_FAIL;
        st->flow = flow;
    }
    if (st->flags & QUIVEN_VS_COMPLETE)
        return QUIVEN_RC_OK;
    step_ctx c{st, sub, flow, false};
    return quiven_parser_walk(sub, &start, end, chunk_step, &c);
}

const quiven_parser_ops quiven_parser_viewstate_ops = quiven_parser_common_ops(
    "viewstate", 0, quiven_parser_viewstate_parse, quiven_parser_viewstate_alloc,
    quiven_parser_viewstate_destroy, nullptr);

quiven_module quiven_module_viewstate =
    quiven_parser_module<QUIVEN_PT_VIEWSTATE, &quiven_parser_viewstate_ops>("viewstate");
