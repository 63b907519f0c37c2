// Selectors, their stores and the condition forest (see ts_selectors.h).
// Records are written through offsets: every reservation may move the heap.

#include "tsdb/ts_selectors.h"

#include <msgpuck.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_string.h"
#include "orvex.h"
#include "quiven.h"
#include "tsdb/ts_keys.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_mem.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_owners.h"
#include "tsdb/ts_records.h"

namespace {

using ts_load::field;
using ts_load::menv;

// The selector-values error (last error 31).
int fail_values()
{
    quiven_set_last_error(QUIVEN_ERR_LOM_SELECTOR_VALUES);
    return -1;
}

// These containers take their memory through an allocator bound to the module environment. Running
// out surfaces as std::bad_alloc, so code that grows them must sit inside a try block that turns
// it into -1.
template <typename T>
using ts_vector = std::vector<T, ts_mem_allocator<T>>;
using ts_string = std::basic_string<char, std::char_traits<char>, ts_mem_allocator<char>>;

// Writes n bytes at off (checked).
int put_bytes(quiven_heap *heap, int64_t off, const void *data, uint64_t n)
{
    // Nothing to write means no span to check, so an offset of -1 is fine with a length of 0.
    if (n == 0)
        return 0;
    char *dst = quiven_heap_span(heap, off, n);
    if (dst == nullptr)
        return ts_fail_internal();
    memcpy(dst, data, n);
    return 0;
}

// Sets the match bits and the option bit of the selector at sel.
int selector_mode_set(quiven_heap *heap, int64_t sel, uint8_t match, bool ci)
{
    uint8_t km = 0, opt = 0;
    if (!quiven_heap_load(heap, field(sel, offsetof(ts_selector, kind_match)), &km) ||
        !quiven_heap_load(heap, field(sel, offsetof(ts_selector, options)), &opt))
        return ts_fail_internal();
    // Kind and match mode share one byte, so the kind is kept and only the match bits are
    // replaced. The selector record must therefore have been written before a store loader calls
    // this.
    km = static_cast<uint8_t>((km & TS_SEL_KIND_MASK) | (match << TS_SEL_MATCH_SHIFT));
    opt = static_cast<uint8_t>(ci ? (opt | TS_SEL_CASE_INSENSITIVE) : (opt & ~TS_SEL_CASE_INSENSITIVE));
    if (!quiven_heap_store(heap, field(sel, offsetof(ts_selector, kind_match)), km) ||
        !quiven_heap_store(heap, field(sel, offsetof(ts_selector, options)), opt))
        return ts_fail_internal();
    return 0;
}

// SELECTOR_OPTION_CASE_INSENSITIVE: 1 set, 0 clear or absent, -1 failure.
int case_insensitive_option(ts_object *obj, quiven_ts_loader *loader)
{
    const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_OPTION_CASE_INSENSITIVE, obj, loader);
    if (p == nullptr)
        return 0;
    if (mp_typeof(*p->value) != MP_BOOL) {
        JLOG(menv(loader)->env.log, JLOG_ERR, "ts", "invalid type[%u] of case_insensitive selector option",
             static_cast<unsigned>(mp_typeof(*p->value)));
        return ts_fail_structure();
    }
    const char *c = p->value;
    // An explicit false and an absent option look the same to the callers, which test for 1.
    return mp_decode_bool(&c) ? 1 : 0;
}

// A new action for list position / pair `number` with `value` queued into
// it as an ACTION object: the action's offset, or -1.
int64_t queued_action(quiven_ts_loader *loader, uint32_t number, uint8_t origin, const char *value)
{
    quiven_module_env *g = menv(loader);
    // The record is reserved now and filled when the queued ACTION object is loaded. That gives
    // callers an offset they can already put into maps and lists.
    const int64_t a = action_alloc(g->env.log, g->heap, number, origin);
    if (a < 0)
        return -1;
    if (ts_add_object(TS_OBJ_ACTION, loader, value, a) != 0)
        return -1;
    return a;
}

// ---- selector kinds -------------------------------------------------------------

// By length, then bytes (ts_name_lookup).
constexpr ts_name_row g_kinds[] = {
    {3, "GET", TS_SEL_GET},
    {3, "URL", TS_SEL_URL},
    {4, "PATH", TS_SEL_PATH},
    {4, "POST", TS_SEL_POST},
    {5, "PROTO", TS_SEL_PROTO},
    {6, "HEADER", TS_SEL_HEADER},
    {6, "METHOD", TS_SEL_METHOD},
    {6, "SCHEME", TS_SEL_SCHEME},
    {8, "INSTANCE", TS_SEL_INSTANCE},
    {10, "ACTION_EXT", TS_SEL_ACTION_EXT},
    {11, "ACTION_NAME", TS_SEL_ACTION_NAME},
    {11, "CLIENT_UUID", TS_SEL_CLIENT_UUID},
};

}  // namespace

// ---- SELECTOR -----------------------------------------------------------------------

int ts_objtype_selector_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    static const ts_key_id store_keys[] = {QUIVEN_TS_KEY_SELECTOR_HASH_STORE, QUIVEN_TS_KEY_SELECTOR_REGEXP_STORE,
                                           QUIVEN_TS_KEY_SELECTOR_P_REGEXP_STORE};
    const ts_property *store = nullptr;
    uint32_t stores = 0;
    for (ts_key_id k : store_keys)
        if (const ts_property *p = ts_object_property_get(k, obj, loader)) {
            store = p;
            stores++;
        }
    const ts_property *absent = ts_object_property_get(QUIVEN_TS_KEY_ABSENT, obj, loader);
    if (stores > 1) {
        JLOG(log, JLOG_ERR, "ts", "selector should contain only one of hash_store, regexp_store or p_regexp_store");
        return ts_fail_structure();
    }
    // A store and an absent action may appear together, but at least one of them is needed, or the
    // selector could never lead to an action.
    if (stores == 0 && absent == nullptr) {
        JLOG(log, JLOG_ERR, "ts",
             "selector doesn't contain either hash_store, regexp_store, p_regexp_store or action");
        return ts_fail_structure();
    }
    const ts_property *tp = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_TYPE, obj, loader);
    if (tp == nullptr)
        return ts_fail_structure();
    const char *c = tp->value;
    const ts_legend_key *k = quiven_ts_decode_key(&c, "selector type", loader);
    if (k == nullptr)
        return -1;
    // The lookup needs the table sorted by length and then by bytes, so a new kind has to go in at
    // its sorted place. A negative result means an unknown name.
    const int32_t kind = ts_name_lookup(g_kinds, sizeof(g_kinds) / sizeof(g_kinds[0]), k->name, k->name_len);
    if (kind < 0) {
        JLOG(log, JLOG_ERR, "ts", "unexpected key[%s/%u] for selector type", k->name, k->code);
        return ts_fail_structure();
    }
    // A selector without a parameter name gets an empty string, so the record holds a string
    // offset in either case. pname points into the MessagePack input, not into the heap, so
    // reservations do not disturb it.
    const char *pname = "";
    uint32_t plen = 0;
    if (const ts_property *pn = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_PARAMETER_NAME, obj, loader)) {
        const char *v = pn->value;
        if (mp_typeof(*v) == MP_STR)
            pname = mp_decode_str(&v, &plen);
        else if (mp_typeof(*v) == MP_BIN)
            pname = mp_decode_bin(&v, &plen);
        else {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of selector parameter name",
                 static_cast<unsigned>(mp_typeof(*v)));
            return ts_fail_structure();
        }
    }
    const int64_t sel = ts_heap_reserve_zero(g->heap, sizeof(ts_selector), 8, log);
    if (sel < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate a selector context");
        return -1;
    }
    const int64_t name = quiven_str_to_shm(g->heap, pname, plen, log);
    if (name < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate a selector parameter");
        return -1;
    }
    // The record is put together in a local and copied out in one piece, because the action
    // reservations in between may move the heap. Fields not set here stay zero.
    ts_selector s{};
    s.kind_match = static_cast<uint8_t>(kind);
    s.param_name = name;
    s.store = s.absent = s.default_action = QUIVEN_HEAP_NONE;
    if (absent != nullptr) {
        // There is just one absent action per selector, so its number is 0 and the origin tells it
        // apart from a list action.
        s.absent = action_alloc(log, g->heap, 0, TS_ACTION_ORIGIN_ABSENT);
        if (s.absent < 0 || ts_add_object(TS_OBJ_ACTION, loader, absent->value, s.absent) != 0)
            return -1;
    }
    // Below format 70 the selector object itself also describes a default action. From 70 on the
    // field stays -1 and the load step further down is skipped.
    if (loader->params->format < 70) {
        s.default_action = action_alloc(log, g->heap, 0, TS_ACTION_ORIGIN_DEFAULT);
        if (s.default_action < 0) {
            JLOG(log, JLOG_ERR, "ts", "action allocation failed");
            return -1;
        }
    }
    // The record must be in place before the store is queued. The store's loader reads the kind
    // byte back and fills in the store offset, and a whole-record write after that would wipe both
    // changes out.
    if (put_bytes(g->heap, sel, &s, sizeof(s)) != 0)
        return -1;
    if (store != nullptr && ts_add_object_by_key(sel, store, nullptr, loader) != 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot add object of type %u", ts_key_objtype(store->key_id));
        return -1;
    }
    // The selector's own object is passed on, so the default action is read from the properties
    // beside the selector type. This is a direct call, not a queued object.
    if (s.default_action >= 0 && ts_objtype_action_onload_ext("selector", obj, loader, s.default_action) != 0) {
        JLOG(log, JLOG_ERR, "ts", "selector load handler failed");
        return -1;
    }
    // The slot that refers to the selector is written last, after each step that can fail.
    return quiven_heap_store(g->heap, obj->target, sel) ? 0 : ts_fail_internal();
}

// ---- SELECTOR_HASH_STORE ------------------------------------------------------------

namespace {

int selector_value_add(const quiven_env *env, quiven_hashmap *map, int64_t action, const char *value, bool ci)
{
    const mp_type t = mp_typeof(*value);
    // Strings and binaries are equally good keys; from here on only their bytes and length count.
    if (t != MP_STR && t != MP_BIN) {
        JLOG(env->log, JLOG_ERR, "ts", "key validation failed, key type %d", static_cast<int>(t));
        return fail_values();
    }
    const char *c = value;
    uint32_t n = 0;
    const char *s = t == MP_STR ? mp_decode_str(&c, &n) : mp_decode_bin(&c, &n);
    int r;
    if (ci) {
        // One byte more than the key for the closing zero, which the length given to the map does
        // not include.
        auto *up = static_cast<char *>(quiven_mem_malloc(env, n + 1));
        if (up == nullptr) {
            JLOG(env->log, JLOG_ERR, "ts", "cannot allocate memory to uppercase valuefor key[%.*s]",
                 static_cast<int>(n), s);
            return -1;
        }
        for (uint32_t i = 0; i < n; i++)
            up[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
        up[n] = 0;
        // The map adopts the folded buffer instead of copying it. On a duplicate, reported as -3,
        // the buffer still belongs to this method and is freed below.
        r = quiven_hashmap_put(env, map, up, n, reinterpret_cast<void *>(action),
                               QUIVEN_HASHMAP_PUT_ADOPT | QUIVEN_HASHMAP_PUT_UNIQUE);
        if (r == -3)
            quiven_mem_free(env->mem, up);
    } else {
        // The plain key lies in the MessagePack input, so the map has to make its own copy.
        r = quiven_hashmap_put(env, map, s, n, reinterpret_cast<void *>(action),
                               QUIVEN_HASHMAP_PUT_COPY | QUIVEN_HASHMAP_PUT_UNIQUE);
    }
    if (r == -3) {
        // Prints the original spelling, which is still readable after the folded buffer has been
        // freed.
        JLOG(env->log, JLOG_ERR, "ts", "multiple instances for key[%.*s]", static_cast<int>(n), s);
        return fail_values();
    }
    return r == 0 ? 0 : -1;
}

}  // namespace

int ts_objtype_selector_hash_store_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t sel = obj->target;
    // Exact matching applies when no match function is given.
    uint8_t match = TS_SEL_MATCH_EXACT;
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_OPTION_MATCH_FUNCTION, obj, loader)) {
        const char *c = p->value;
        const ts_legend_key *k = quiven_ts_decode_key(&c, "selector match function", loader);
        if (k == nullptr)
            return -1;
        if (strcmp(k->name, "SELECTOR_OPTION_MF_EXACT") == 0) {
            match = TS_SEL_MATCH_EXACT;
        } else if (strcmp(k->name, "SELECTOR_OPTION_MF_PREFIX") == 0) {
            match = TS_SEL_MATCH_PREFIX;
        } else {
            JLOG(log, JLOG_ERR, "ts", "unexpected key[%s/%u] for selector match function", k->name, k->code);
            return ts_fail_structure();
        }
    }
    const int ci = case_insensitive_option(obj, loader);
    if (ci < 0)
        return -1;
    const ts_property *values = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_HASH_VALUES, obj, loader);
    if (values == nullptr || mp_typeof(*values->value) != MP_MAP) {
        JLOG(log, JLOG_ERR, "ts", "validation failed, object type %d",
             values != nullptr ? static_cast<int>(mp_typeof(*values->value)) : -1);
        return fail_values();
    }
    if (selector_mode_set(g->heap, sel, match, ci == 1) != 0)
        return -1;
    const char *c = values->value;
    const uint32_t n = mp_decode_map(&c);
    // The owner releases the temporary map on each return below, including those in the middle of
    // the loop.
    ts_hashmap_owner keys(&g->env);
    if (keys.init(n) != 0)
        return -1;
    quiven_hashmap &map = keys.map;
    for (uint32_t i = 0; i < n; i++) {
        // In the input the key stands before its value, but its map entry needs the offset of the
        // action made from the value. The key's position is remembered, the action is queued, and
        // then the key is decoded.
        const char *key = c;
        ts_mp_skip(&c, loader);
        const int64_t action = queued_action(loader, i, TS_ACTION_ORIGIN_LIST, c);
        if (action < 0)
            return -1;
        ts_mp_skip(&c, loader);
        // An array key gives several values the same action. For a first pair with key "a" and a
        // second with keys "b" and "c", a leads to action 0 and b and c to action 1. An empty
        // array adds no key, though its action is still queued.
        if (mp_typeof(*key) == MP_ARRAY) {
            const char *e = key;
            const uint32_t m = mp_decode_array(&e);
            for (uint32_t j = 0; j < m; j++) {
                if (selector_value_add(&g->env, &map, action, e, ci == 1) != 0)
                    return -1;
                ts_mp_skip(&e, loader);
            }
        } else if (selector_value_add(&g->env, &map, action, key, ci == 1) != 0) {
            return -1;
        }
    }
    const int64_t off = quiven_hashmap_to_shm(&map, g->heap, ts_shm_write_offset, nullptr, log);
    if (off < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot store a map");
        return -1;
    }
    return quiven_heap_store(g->heap, field(sel, offsetof(ts_selector, store)), off) ? 0 : ts_fail_internal();
}

// ---- expression stores ------------------------------------------------------------------

int64_t quiven_ts_sel_regexp_store_alloc(quiven_ts_loader *loader)
{
    // A store starts with its three arrays marked as none and its counts at 0, so it reads as
    // empty until a loader writes the final record over it.
    ts_sel_regexp_store s{};
    s.entries = s.expr_map = s.actions = QUIVEN_HEAP_NONE;
    return ts_heap_record_new(loader, &s, sizeof(s), "cannot allocate memory");
}

namespace {

// Owns one scanner and destroys it when leaving scope. Copying is ruled out, since two owners
// would destroy the same scanner twice.
struct scanner_owner {
    orvex_scanner *s = nullptr;
    scanner_owner() = default;
    explicit scanner_owner(orvex_scanner *p) : s(p) {}
    scanner_owner(const scanner_owner &) = delete;
    scanner_owner &operator=(const scanner_owner &) = delete;
    ~scanner_owner()
    {
        if (s != nullptr)
            orvex_scanner_destroy(s);
    }
    void reset(orvex_scanner *p)
    {
        // The held scanner goes first, so p must not be the one already held.
        if (s != nullptr)
            orvex_scanner_destroy(s);
        s = p;
    }
};

// One pattern compiled to match anywhere in a value; null after "regexp
// init error" naming the pattern (last error 56).
orvex_scanner *pattern_compile(const ts_string &pattern, bool ci, jlog *log)
{
    orvex_lexer *lx = orvex_lexer_create();
    orvex_fsm *fsm = nullptr;
    orvex_scanner *sc = nullptr;
    // Each step runs only if the one before it worked, and a failure anywhere leaves sc null. One
    // test near the end then covers them all, after the parser and the automaton have been
    // released.
    if (lx != nullptr && (!ci || orvex_lexer_set_ci(lx) == 0) &&
        orvex_lexer_assign(lx, pattern.data(), static_cast<ptrdiff_t>(pattern.size())) == 0)
        fsm = orvex_lexer_parse(lx);
    if (fsm != nullptr && orvex_fsm_surround(fsm) == 0)
        sc = orvex_fsm_compile(fsm);
    if (fsm != nullptr)
        orvex_fsm_destroy(fsm);
    if (lx != nullptr)
        orvex_lexer_destroy(lx);
    if (sc == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "regexp init error: pattern[%.*s]", static_cast<int>(pattern.size()),
             pattern.data());
        quiven_set_last_error(QUIVEN_ERR_REGEXP_INIT);
    }
    return sc;
}

// `grouped` marks text that came from an array key. The entry builder reads it to decide where an
// entry ends.
struct re_expression {
    ts_string text;
    bool grouped;
};

// The expression of a payload key: one pattern, or an array of patterns
// joined into one alternation.  0, 1 (an empty array: no expression) or -1.
int expression_of(const char *key, quiven_ts_loader *loader, re_expression *out)
{
    jlog *log = menv(loader)->env.log;
    const mp_type t = mp_typeof(*key);
    const char *c = key;
    if (t == MP_STR) {
        uint32_t n = 0;
        const char *s = mp_decode_str(&c, &n);
        out->text.assign(s, n);
        out->grouped = false;
        return 0;
    }
    if (t != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "%d: validation failed, object type %d", 992, static_cast<int>(t));
        return fail_values();
    }
    const uint32_t m = mp_decode_array(&c);
    // The 1 tells the caller to keep the pair's action but to add no expression for it.
    if (m == 0)
        return 1;
    out->text.clear();
    out->grouped = true;
    for (uint32_t j = 0; j < m; j++) {
        if (mp_typeof(*c) != MP_STR) {
            JLOG(log, JLOG_ERR, "ts", "%d: validation failed, object type %d", 952, static_cast<int>(mp_typeof(*c)));
            return fail_values();
        }
        uint32_t n = 0;
        const char *s = mp_decode_str(&c, &n);
        // Each pattern gets its own brackets, so the array ["ab", "c"] becomes (ab)|(c) and counts
        // as one expression, not two.
        if (j > 0)
            out->text += '|';
        out->text += '(';
        out->text.append(s, n);
        out->text += ')';
    }
    return 0;
}

// The scanner of one entry: its expressions compiled and glued in order,
// so that expression k of the scanner is the entry's expression k.
orvex_scanner *entry_scanner(const re_expression *exprs, uint32_t count, bool ci, jlog *log)
{
    // Reads exprs[0] straight away, so count must be at least 1. acc holds what has been glued so
    // far.
    scanner_owner acc(pattern_compile(exprs[0].text, ci, log));
    if (acc.s == nullptr)
        return nullptr;
    for (uint32_t i = 1; i < count; i++) {
        scanner_owner next(pattern_compile(exprs[i].text, ci, log));
        if (next.s == nullptr)
            return nullptr;
        // Gluing builds a new scanner with the expressions of acc first and those of next after
        // them. Keeping this argument order is what keeps the expression numbers equal to the
        // order of the list.
        orvex_scanner *glued = orvex_scanner_glue(acc.s, next.s, 0);
        if (glued == nullptr) {
            JLOG(log, JLOG_ERR, "ts", "regexp init error: cannot glue pattern[%.*s]: %s",
                 static_cast<int>(exprs[i].text.size()), exprs[i].text.data(), strerror(errno));
            quiven_set_last_error(QUIVEN_ERR_REGEXP_INIT);
            return nullptr;
        }
        // The previous scanner is destroyed only now that its successor exists; `next` goes at the
        // end of each round.
        acc.reset(glued);
    }
    orvex_scanner *out = acc.s;
    // Takes the scanner away from its owner, so the destructor leaves it alone and the caller
    // becomes responsible for it.
    acc.s = nullptr;
    return out;
}

}  // namespace

int ts_objtype_selector_regexp_store_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t sel = obj->target;
    const int ci = case_insensitive_option(obj, loader);
    if (ci < 0)
        return -1;
    // Stays at -1 when the option is absent, which means no limit on the expressions per entry.
    int64_t merge = -1;
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_OPTION_MERGE_COUNT, obj, loader)) {
        const mp_type t = mp_typeof(*p->value);
        if (t != MP_UINT && t != MP_INT) {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of merge_count selector option", static_cast<unsigned>(t));
            return ts_fail_structure();
        }
        const char *c = p->value;
        merge = mp_decode_int_uint(&c);
    }
    if (selector_mode_set(g->heap, sel, TS_SEL_MATCH_REGEXP, ci == 1) != 0)
        return -1;
    const ts_property *payload = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_REGEXP_PAYLOAD, obj, loader);
    if (payload == nullptr || mp_typeof(*payload->value) != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "validation failed, object type %d",
             payload != nullptr ? static_cast<int>(mp_typeof(*payload->value)) : -1);
        return fail_values();
    }
    // Reserved empty up front. Its real content is written at the end, and the selector is linked
    // to it after that.
    const int64_t store = quiven_ts_sel_regexp_store_alloc(loader);
    if (store < 0)
        return -1;
    try {
        // actions is indexed by pair, while expr_map and exprs are indexed by expression. For the
        // keys "a", an empty array and "b" there are three actions but only two expressions, and
        // expr_map holds 0 and 2.
        ts_vector<int64_t> actions{ts_mem_allocator<int64_t>(&g->env)};
        ts_vector<uint32_t> expr_map{ts_mem_allocator<uint32_t>(&g->env)};
        ts_vector<re_expression> exprs{ts_mem_allocator<re_expression>(&g->env)};
        const char *c = payload->value;
        const uint32_t n = mp_decode_array(&c);
        uint32_t pair = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (mp_typeof(*c) != MP_MAP) {
                JLOG(log, JLOG_ERR, "ts", "%d: validation failed, object type %d", 922,
                     static_cast<int>(mp_typeof(*c)));
                return fail_values();
            }
            const uint32_t m = mp_decode_map(&c);
            // `pair` counts on across all maps of the payload and is not reset, because it is also
            // the index into actions.
            for (uint32_t j = 0; j < m; j++, pair++) {
                re_expression e{ts_string(ts_mem_allocator<char>(&g->env)), false};
                const int r = expression_of(c, loader, &e);
                if (r < 0)
                    return -1;
                ts_mp_skip(&c, loader);
                // Queued even when the key is an empty array. Skipping it would shift the later
                // actions away from their pair numbers.
                const int64_t a = queued_action(loader, pair, TS_ACTION_ORIGIN_LIST, c);
                if (a < 0) {
                    JLOG(log, JLOG_ERR, "ts", "cannot allocate %uth action", pair);
                    return -1;
                }
                ts_mp_skip(&c, loader);
                actions.push_back(a);
                if (r == 0) {
                    expr_map.push_back(pair);
                    exprs.push_back(std::move(e));
                }
            }
        }
        // Entries: consecutive expressions, each entry closed after merge
        // count expressions or after a grouped one.
        ts_vector<ts_sel_regexp_entry> entries{ts_mem_allocator<ts_sel_regexp_entry>(&g->env)};
        uint32_t first = 0;
        for (uint32_t i = 0; i < exprs.size(); i++) {
            const uint32_t in_entry = i - first + 1;
            const bool last = i + 1 == exprs.size();
            // With a merge count of 2, five plain expressions give entries starting at 0, 2 and 4.
            // A merge count of 0 or below never matches, so plain expressions then all share one
            // entry. A grouped expression still joins the open entry and closes it.
            if (!(exprs[i].grouped || (merge >= 0 && in_entry == static_cast<uint64_t>(merge)) || last))
                continue;
            scanner_owner sc(entry_scanner(&exprs[first], in_entry, ci == 1, log));
            if (sc.s == nullptr)
                return -1;
            const int64_t img = ts_p_regexp_alloc(loader, sc.s);
            if (img < 0)
                return -1;
            // `first` is where the entry's expressions begin in expr_map. Expression 1 of an entry
            // with first = 2 is expression 3 overall, and expr_map[3] gives the index of its
            // action.
            entries.push_back(ts_sel_regexp_entry{img, first, 0});
            first = i + 1;
        }
        auto copy_out = [&](const void *data, uint64_t bytes, int64_t *off) {
            *off = QUIVEN_HEAP_NONE;
            // An array without elements stays marked as none instead of reserving zero bytes. An
            // empty payload thus gives a valid store with three zero counts.
            if (bytes == 0)
                return 0;
            *off = quiven_heap_reserve(g->heap, bytes, log);
            if (*off < 0) {
                JLOG(log, JLOG_ERR, "ts", "cannot allocate memory");
                return -1;
            }
            return put_bytes(g->heap, *off, data, bytes);
        };
        ts_sel_regexp_store rs{};
        if (copy_out(actions.data(), actions.size() * sizeof(int64_t), &rs.actions) != 0 ||
            copy_out(expr_map.data(), expr_map.size() * sizeof(uint32_t), &rs.expr_map) != 0 ||
            copy_out(entries.data(), entries.size() * sizeof(ts_sel_regexp_entry), &rs.entries) != 0)
            return -1;
        rs.entry_count = static_cast<uint32_t>(entries.size());
        rs.expr_count = static_cast<uint32_t>(expr_map.size());
        rs.action_count = static_cast<uint32_t>(actions.size());
        // The arrays were reserved after the store, so the heap may have moved; the store is still
        // reached through its offset.
        if (put_bytes(g->heap, store, &rs, sizeof(rs)) != 0)
            return -1;
    } catch (const std::bad_alloc &) {
        return -1;  // the memory handle has set the last error
    }
    return quiven_heap_store(g->heap, field(sel, offsetof(ts_selector, store)), store) ? 0 : ts_fail_internal();
}

int ts_objtype_selector_p_regexp_store_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t sel = obj->target;
    const int64_t store = quiven_ts_sel_regexp_store_alloc(loader);
    if (store < 0)
        return -1;
    // Linked at once, while the store is still blank. ts_objtype_selector_p_regexp_store_onready
    // later has only the selector to start from and finds the store through this field.
    if (!quiven_heap_store(g->heap, field(sel, offsetof(ts_selector, store)), store))
        return ts_fail_internal();
    // The expressions arrive already compiled, so this store reads no case option and clears the
    // bit.
    if (selector_mode_set(g->heap, sel, TS_SEL_MATCH_REGEXP, false) != 0)
        return -1;
    const ts_property *rx = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_P_REGEXPS, obj, loader);
    if (rx == nullptr || mp_typeof(*rx->value) != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "selector_p_regexps is not an array");
        return fail_values();
    }
    const char *c = rx->value;
    const uint32_t n = mp_decode_array(&c);
    if (n == 0) {
        JLOG(log, JLOG_ERR, "ts", "selector_p_regexps has zero size");
        return fail_values();
    }
    const int64_t entries = quiven_heap_reserve(g->heap, uint64_t{n} * sizeof(ts_sel_regexp_entry), log);
    if (entries < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate memory");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        const int64_t e = entries + static_cast<int64_t>(i * sizeof(ts_sel_regexp_entry));
        // The scanner stays marked as none until the queued P_REGEXP object stores its image
        // offset there. `first` cannot be known yet, as it depends on how many expressions the
        // earlier scanners hold, so onready fills it in.
        const ts_sel_regexp_entry blank{QUIVEN_HEAP_NONE, 0, 0};
        if (put_bytes(g->heap, e, &blank, sizeof(blank)) != 0)
            return -1;
        if (ts_add_object(TS_OBJ_P_REGEXP, loader, c, field(e, offsetof(ts_sel_regexp_entry, scanner))) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    const ts_property *acts = ts_object_property_get(QUIVEN_TS_KEY_SELECTOR_P_REGEXPS_ACTIONS, obj, loader);
    if (acts == nullptr || mp_typeof(*acts->value) != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "selector_p_regexps_actions is not an array");
        return fail_values();
    }
    c = acts->value;
    const uint32_t m = mp_decode_array(&c);
    if (m == 0) {
        JLOG(log, JLOG_ERR, "ts", "selector_p_regexps_actions has zero size");
        return fail_values();
    }
    // First pass: the counts, so the expression map is sized once.
    uint64_t total = 0;
    // A second cursor does the counting, so c still stands at the first element for the pass that
    // follows.
    const char *walk = c;
    for (uint32_t i = 0; i < m; i++) {
        const char *e = walk;
        // The order of the tests matters: each decode moves e forward, so after the array header e
        // stands at the count whose type is then tested.
        if (mp_typeof(*e) != MP_ARRAY || mp_decode_array(&e) != 2 || mp_typeof(*e) != MP_UINT) {
            JLOG(log, JLOG_ERR, "ts", "indices-to-actions is not an array([uint, *])");
            return fail_values();
        }
        const uint64_t k = mp_decode_uint(&e);
        // An action that no expression leads to is refused.
        if (k == 0) {
            JLOG(log, JLOG_ERR, "ts", "zero indices");
            return fail_values();
        }
        total += k;
        if (total > UINT32_MAX) {
            JLOG(log, JLOG_ERR, "ts", "too many indices");
            return fail_values();
        }
        ts_mp_skip(&walk, loader);
    }
    const int64_t map = quiven_heap_reserve(g->heap, total * sizeof(uint32_t), log);
    const int64_t actions = map < 0 ? -1 : quiven_heap_reserve(g->heap, uint64_t{m} * sizeof(int64_t), log);
    if (actions < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate memory");
        return -1;
    }
    // Second pass: each element gives its action index to the next k expressions. Elements with
    // counts 2 and 1 produce the map 0, 0, 1, so expressions 0 and 1 lead to action 0 and
    // expression 2 to action 1.
    uint64_t slot = 0;
    for (uint32_t i = 0; i < m; i++) {
        const char *e = c;
        // Only moves e past the header; the first pass has already checked the shape. After the
        // count, e stands at the action's value.
        mp_decode_array(&e);
        const uint64_t k = mp_decode_uint(&e);
        for (uint64_t j = 0; j < k; j++, slot++)
            if (!quiven_heap_store(g->heap, map + static_cast<int64_t>(slot * 4), i))
                return ts_fail_internal();
        const int64_t a = queued_action(loader, i, TS_ACTION_ORIGIN_LIST, e);
        if (a < 0 || !quiven_heap_store(g->heap, actions + 8 * static_cast<int64_t>(i), a))
            return -1;
        ts_mp_skip(&c, loader);
    }
    ts_sel_regexp_store rs{entries, map, actions, n, static_cast<uint32_t>(total), m, 0};
    // Written last, over the blank record that the selector already refers to.
    return put_bytes(g->heap, store, &rs, sizeof(rs));
}

// Runs once the P_REGEXP objects of the entries have stored their images, because only then can
// the expressions of each scanner be counted.
int ts_objtype_selector_p_regexp_store_onready(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    int64_t store = -1;
    if (!quiven_heap_load(g->heap, field(obj->target, offsetof(ts_selector, store)), &store))
        return ts_fail_internal();
    const ts_sel_regexp_store *rs = ts_sel_regexp_store_at(g->heap, store);
    if (rs == nullptr)
        return ts_fail_internal();
    const uint32_t n = rs->entry_count, want = rs->expr_count;
    const int64_t entries = rs->entries;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        const int64_t e = entries + static_cast<int64_t>(i * sizeof(ts_sel_regexp_entry));
        int64_t img = -1;
        if (!quiven_heap_load(g->heap, e, &img))
            return ts_fail_internal();
        uint64_t len = 0;
        const char *bytes = quiven_heap_str_at(g->heap, img, &len);
        // The scanner is opened over the bytes in the heap just to ask for its expression count,
        // and is destroyed right after.
        orvex_scanner *sc = bytes != nullptr ? orvex_scanner_mmap(bytes, len, 0) : nullptr;
        if (sc == nullptr) {
            JLOG(log, JLOG_ERR, "ts", "cannot map the scanner of expression entry %u", i);
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
            return -1;
        }
        const size_t count = orvex_scanner_regexps_count(sc);
        orvex_scanner_destroy(sc);
        // Each entry starts where the previous ones end: scanners with 2 and 3 expressions get
        // first = 0 and first = 2, for a total of 5.
        if (!quiven_heap_store(g->heap, field(e, offsetof(ts_sel_regexp_entry, first)), static_cast<uint32_t>(total)))
            return ts_fail_internal();
        total += count;
    }
    // The map was sized from the counts in the action list. If the scanners hold another number of
    // expressions, some would have no action or a wrong one, so the load fails.
    if (total != want) {
        JLOG(log, JLOG_ERR, "ts", "action indices[%u] != regexp indices[%u]", want, static_cast<unsigned>(total));
        return fail_values();
    }
    return 0;
}

int ts_objtype_p_regexp_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const ts_property *src = ts_object_property_get(QUIVEN_TS_KEY_P_REGEXP_SOURCES, obj, loader);
    const ts_property *data = ts_object_property_get(QUIVEN_TS_KEY_P_REGEXP_DATA, obj, loader);
    if (src == nullptr || data == nullptr)
        return ts_fail_structure();
    const char *c = nullptr;
    uint32_t sources = 0;
    // The sources are only counted here. Their number serves as a check on the packed scanner
    // below, and their text is not read.
    if (ts_nonempty_array(src->value, "selector_p_regexp_source option", "empty selector_p_regexp_source array",
                          loader, &c, &sources) != 0)
        return -1;
    scanner_owner sc(ts_load_p_regexp_data(data->value, loader));
    if (sc.s == nullptr)
        return -1;
    const size_t count = orvex_scanner_regexps_count(sc.s);
    if (count != sources) {
        JLOG(log, JLOG_ERR, "ts", "regexps indices[%zu] != source indices[%u]", count, sources);
        return ts_fail_structure();
    }
    const int64_t img = ts_p_regexp_alloc(loader, sc.s);
    if (img < 0)
        return -1;
    // For a packed store the target is the scanner field of one entry, which the store's loader
    // left marked as none.
    return quiven_heap_store(g->heap, obj->target, img) ? 0 : ts_fail_internal();
}

// ---- lists --------------------------------------------------------------------------------

namespace {

int action_list_onload(ts_object *obj, quiven_ts_loader *loader, size_t root_field)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    // Top-level action lists exist from format 70 on. Older formats carry their default action
    // inside the selector instead.
    if (loader->params->format < 70) {
        JLOG(log, JLOG_ERR, "ts", "LOM content doesn't match LOM version");
        return ts_fail_structure();
    }
    const char *c = obj->value;
    if (mp_typeof(*c) != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "not an array[%u]", static_cast<unsigned>(mp_typeof(*c)));
        return ts_fail_structure();
    }
    const uint32_t n = mp_decode_array(&c);
    // The count and the offsets form one block, so slot i lies 8 * i bytes after the header. An
    // empty array is accepted and gives a list with count 0.
    const int64_t list = ts_heap_reserve_zero(g->heap, sizeof(ts_action_list) + uint64_t{n} * sizeof(int64_t), 8, log);
    if (list < 0)
        return -1;
    if (!quiven_heap_store(g->heap, list, n))
        return ts_fail_internal();
    for (uint32_t i = 0; i < n; i++) {
        // An element whose action cannot be made fails the load: a list
        // with a hole would leave a rule or selector id unreachable.
        const int64_t a = queued_action(loader, i, TS_ACTION_ORIGIN_LIST, c);
        if (a < 0)
            return -1;
        if (!quiven_heap_store(g->heap, list + static_cast<int64_t>(sizeof(ts_action_list) + 8 * uint64_t{i}), a))
            return ts_fail_internal();
        ts_mp_skip(&c, loader);
    }
    return quiven_heap_store(g->heap, field(obj->target, root_field), list) ? 0 : ts_fail_internal();
}

}  // namespace

int ts_objtype_selector_list_onload(ts_object *obj, quiven_ts_loader *loader)
{
    return action_list_onload(obj, loader, offsetof(quiven_ts_root, selectors));
}

// Rules share the layout of the selector list, with the position in the array as the id.
// quiven_ts_rule_lom looks a rule up by such an index and returns the target of its action.
int ts_objtype_rules_list_onload(ts_object *obj, quiven_ts_loader *loader)
{
    return action_list_onload(obj, loader, offsetof(quiven_ts_root, rules));
}

// ---- the condition forest ---------------------------------------------------------------------

namespace {

int64_t cond_node_alloc(quiven_ts_loader *loader)
{
    // Traverse mode and state start at zero. The state is not known while loading and is set later
    // by ts_forest_depth_pass.
    ts_cond_node n{};
    n.conditions = n.rules = n.children = QUIVEN_HEAP_NONE;
    return ts_heap_record_new(loader, &n, sizeof(n), "Couldn't alloc shmem for conditions_forest node");
}

}  // namespace

int ts_objtype_conditions_forest_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    if (loader->params->format < 71) {
        JLOG(log, JLOG_ERR, "ts", "LOM content doesn't match LOM version");
        return ts_fail_structure();
    }
    int64_t node = obj->target;
    // The object's target has two meanings. For the top node it is the root record, so a node is
    // made here and linked into the root. For other nodes it is the node that
    // ts_objtype_traverse_type_onload has already allocated.
    if (obj->parent == nullptr) {  // the top node, queued by the root
        node = cond_node_alloc(loader);
        if (node < 0)
            return -1;
        if (!quiven_heap_store(g->heap, field(obj->target, offsetof(quiven_ts_root, forest)), node))
            return ts_fail_internal();
    }
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_CONDITION_ID, obj, loader))
        if (ts_add_object(TS_OBJ_TRAVERSE_NODE_CONDITIONS, loader, p->value,
                          field(node, offsetof(ts_cond_node, conditions))) != 0)
            return -1;
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_LEAF_LOM_ID, obj, loader))
        if (ts_add_object(TS_OBJ_TRAVERSE_NODE_RULES, loader, p->value, field(node, offsetof(ts_cond_node, rules))) != 0)
            return -1;
    const ts_property *sat = ts_object_property_get(QUIVEN_TS_KEY_TRAVERSE_SATISFIED, obj, loader);
    const ts_property *all = ts_object_property_get(QUIVEN_TS_KEY_TRAVERSE_ALL, obj, loader);
    // A node that names neither mode is stored as traverse-all. If both are present, satisfied
    // wins and the other property is not loaded.
    const int32_t traverse = sat != nullptr ? TS_TRAVERSE_SATISFIED : TS_TRAVERSE_ALL;
    if (!quiven_heap_store(g->heap, field(node, offsetof(ts_cond_node, traverse)), traverse))
        return ts_fail_internal();
    if (sat != nullptr)
        return ts_add_object(TS_OBJ_TRAVERSE_SATISFIED, loader, sat->value, node);
    if (all != nullptr)
        return ts_add_object(TS_OBJ_TRAVERSE_ALL, loader, all->value, node);
    return 0;
}

// Together with the node loader this builds the tree level by level: a node queues its traverse
// object, which allocates the children and queues one node object for each. The depth is carried
// by the queue rather than by nested calls.
int ts_objtype_traverse_type_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t parent = obj->target;
    // A traverse object makes sense only below a node, which gives it the target whose children it
    // fills.
    if (parent < 0 || obj->parent == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "bad traverse type object");
        return ts_fail_structure();
    }
    const char *c = nullptr;
    uint32_t n = 0;
    if (ts_nonempty_array(obj->value, nullptr, "conditions_forest traverse array is empty", loader, &c, &n) != 0)
        return -1;
    ts_arraymap_owner children(&g->env);
    quiven_arraymap &map = children.map;
    for (uint32_t i = 0; i < n; i++) {
        const int64_t node = cond_node_alloc(loader);
        // Children are keyed 0 to n - 1 in input order, the same index that
        // quiven_ts_cond_node_child takes.
        if (node < 0 || quiven_arraymap_put(&g->env, &map, i, reinterpret_cast<void *>(node)) != 0)
            return -1;
        if (ts_add_object(TS_OBJ_CONDITIONS_FOREST, loader, c, node) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    const int64_t off = quiven_arraymap_to_shm(&map, g->heap, ts_shm_write_offset, nullptr, log);
    if (off < 0)
        return -1;
    // The parent is linked to the finished map, while the children themselves are still waiting to
    // be loaded.
    return quiven_heap_store(g->heap, field(parent, offsetof(ts_cond_node, children)), off) ? 0
                                                                                           : ts_fail_internal();
}

// Gives each node a state equal to the number of condition ids on the path above it, its own not
// included. Below a top node with 2 conditions, a child with 1 gets state 2 and a grandchild gets
// 3. Run it only when the forest is fully loaded: a node whose children are not linked yet ends
// the walk there. Without a forest it does nothing.
int ts_forest_depth_pass(quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    const quiven_ts_root *root = quiven_ts_root_at(g->heap, loader->root);
    if (root == nullptr || root->forest < 0)
        return 0;
    struct item {
        int64_t node;
        uint32_t above;
    };
    try {
        // An explicit stack replaces recursion, so a deep forest cannot exhaust the call stack.
        // The visiting order does not matter, since a state depends only on the path from the top.
        ts_vector<item> stack{ts_mem_allocator<item>(&g->env)};
        stack.push_back(item{root->forest, 0});
        while (!stack.empty()) {
            const item it = stack.back();
            stack.pop_back();
            const ts_cond_node *n = ts_cond_node_at(g->heap, it.node);
            if (n == nullptr)
                continue;
            const uint8_t state = static_cast<uint8_t>(it.above > 255 ? 255 : it.above);
            const int64_t conds = n->conditions, children = n->children;
            if (!quiven_heap_store(g->heap, field(it.node, offsetof(ts_cond_node, state)), state))
                return ts_fail_internal();
            if (children < 0)
                continue;
            const quiven_ts_id_list *ids = quiven_ts_id_list_at(g->heap, conds);
            // A node whose condition list cannot be found adds nothing to the count.
            const uint32_t below = it.above + (ids != nullptr ? ids->count : 0);
            // The second test catches 32-bit wrapping: 200 above plus 4294967200 conditions would
            // come out as 104. Both cases settle at 255, the most the one-byte state can hold.
            const uint32_t capped = below > 255 || below < it.above ? 255 : below;
            quiven_shm_iter ci;
            for (quiven_arraymap_shm_iter_init(&ci, g->heap, children); ci.slot != nullptr;
                 quiven_arraymap_shm_iter_next(&ci))
                stack.push_back(item{quiven_shm_word<int64_t>(ci.slot), capped});
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}
