// Header instructions, rate-limit points, session settings and the upload
// policy of the custom ruleset (see ts_settings.h).  Records are written
// through offsets: a reservation may move the heap.

#include "tsdb/ts_settings.h"

#include <msgpuck.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/quiven_arraymap.h"
#include "core/quiven_string.h"
#include "quiven.h"
#include "quiven_rules.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_mem.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_owners.h"

namespace {

using ts_load::field;

// The bytes of a str or bin value, or null.
const char *str_or_bin(const char *value, uint32_t *len)
{
    // The decoders advance the pointer they are given, so they work on a copy. The caller's value
    // still points at the type byte, which the error paths read again with mp_typeof.
    const char *c = value;
    switch (mp_typeof(*c)) {
    case MP_STR:
        // The result points into the MessagePack buffer and has no terminator, so it is meaningful
        // only together with len. An empty string comes back as a non-null pointer with length 0;
        // null means another type.
        return mp_decode_str(&c, len);
    case MP_BIN:
        return mp_decode_bin(&c, len);
    default:
        return nullptr;
    }
}

// RFC 9110 token characters.
bool is_tchar(unsigned char ch)
{
    // strchr also finds the terminator of its search string, so without the test for 0 a NUL byte
    // would pass as a token character.
    return isalnum(ch) != 0 || (ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}
bool is_token(const char *s, uint32_t n)
{
    // A token has at least one character, and the loop below would accept an empty name because it
    // has nothing to reject.
    if (n == 0)
        return false;
    for (uint32_t i = 0; i < n; i++)
        if (!is_tchar(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}
bool has_line_break_or_nul(const char *s, uint32_t n)
{
    // An empty value passes, so a header may be given with a value of length 0.
    for (uint32_t i = 0; i < n; i++)
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0')
            return true;
    return false;
}

// Stores a heap string into slot: 0 or -1 (logged with `msg`).
int store_str(quiven_ts_loader *loader, int64_t slot, const char *s, uint32_t n, const char *msg)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    // The string goes into the heap before the slot is touched: if there is no room, the slot
    // keeps what the caller put there, such as the "none" mark.
    const int64_t off = quiven_str_to_shm(g->heap, s, n, g->env.log);
    if (off < 0) {
        JLOG(g->env.log, JLOG_ERR, "ts", "%s", msg);
        return -1;
    }
    return quiven_heap_store(g->heap, slot, off) ? 0 : ts_fail_internal();
}

// An integer property of either sign: 1 into *out, 0 absent, -1 another type.
int int_prop(uint32_t key_id, ts_object *obj, quiven_ts_loader *loader, int64_t *out)
{
    // When the property is absent, *out is left alone, so callers set their own default first.
    const ts_property *p = ts_object_property_get(key_id, obj, loader);
    if (p == nullptr)
        return 0;
    // MessagePack has separate types for unsigned and negative integers, so a signed setting must
    // accept both.
    const mp_type t = mp_typeof(*p->value);
    if (t != MP_UINT && t != MP_INT) {
        ts_fail_structure();
        return -1;
    }
    const char *c = p->value;
    *out = mp_decode_int_uint(&c);
    return 1;
}

}  // namespace

int ts_word_match(const char *value, uint32_t len, const char *const *words, uint32_t nwords)
{
    // A comparison over zero bytes succeeds, so an empty value would otherwise match the first
    // word.
    if (len == 0)
        return -1;
    // A shortened word is enough, and the first match in table order wins: with "default", "off",
    // "monitoring", "block", the value "MON" gives 2 and "defaults" gives -1. The length test also
    // rejects "off" followed by a NUL byte, which strncasecmp alone would take for equal because
    // it stops at the NUL.
    for (uint32_t i = 0; i < nwords; i++)
        if (len <= strlen(words[i]) && strncasecmp(value, words[i], len) == 0)
            return static_cast<int>(i);
    return -1;
}

// ---- header instructions -----------------------------------------------------------

int ts_objtype_headers_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_HEADERS_LIST, obj, loader);
    if (p == nullptr)
        return ts_fail_structure();
    const char *c = nullptr;
    uint32_t n = 0;
    if (ts_nonempty_array(p->value, "headers_list", "empty headers_list array", loader, &c, &n) != 0)
        return -1;
    // The header and its records are one block: two instructions take 8 + 2 * 32 = 72 bytes. The
    // 64-bit factor keeps the product from wrapping at 32 bits.
    const int64_t rec =
        ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_headers) + uint64_t{n} * sizeof(quiven_ts_header), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    // The count is the first field of quiven_ts_headers, so its offset is that of the block
    // itself.
    quiven_heap_store(g->heap, rec, n);
    for (uint32_t i = 0; i < n; i++) {
        // Record i lies at rec + 8 + 32 * i, so the third one starts at rec + 72. It is kept as an
        // offset because loading a header reserves strings, which may move the heap.
        const int64_t h = field(rec, sizeof(quiven_ts_headers)) +
                          static_cast<int64_t>(i) * static_cast<int64_t>(sizeof(quiven_ts_header));
        // The first three fields are 8-byte string offsets at 0, 8 and 16. They need an explicit
        // "none", since the zero left by the reservation is not the mark for an absent string; a
        // header without a value keeps this mark.
        for (int k = 0; k < 3; k++)
            quiven_heap_store(g->heap, h + 8 * k, int64_t{QUIVEN_HEAP_NONE});
        // The record's offset becomes the target that ts_objtype_header_onload fills in. c is
        // passed by value and still stands at this element, so it has to be skipped separately
        // afterwards.
        if (ts_add_object(TS_OBJ_HEADER, loader, c, h) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    // The parent's slot is written last, so a failure above leaves it without a reference to this
    // block.
    return quiven_heap_store(g->heap, obj->target, rec) ? 0 : ts_fail_internal();
}

int ts_objtype_header_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const int64_t h = obj->target;
    const ts_property *pn = ts_object_property_get(QUIVEN_TS_KEY_HEADER_NAME, obj, loader);
    if (pn == nullptr)
        return ts_fail_structure();
    uint32_t nlen = 0;
    const char *name = str_or_bin(pn->value, &nlen);
    if (name == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of header_name",
             static_cast<unsigned>(mp_typeof(*pn->value)));
        return ts_fail_structure();
    }
    // The check comes before the name is stored, so a refused name does not reach the record. An
    // empty name is refused here too.
    if (!is_token(name, nlen)) {
        JLOG(log, JLOG_ERR, "ts", "header name[%.*s] is not a token", static_cast<int>(nlen), name);
        return ts_fail_structure();
    }
    if (store_str(loader, field(h, offsetof(quiven_ts_header, name)), name, nlen,
                  "memory allocation error (header_name)") != 0)
        return -1;
    // The offset just stored is read back so that the lower-case field can share the same string.
    int64_t name_off = -1;
    quiven_heap_load(g->heap, field(h, offsetof(quiven_ts_header, name)), &name_off);
    // The temporary string takes its memory through the module's allocator and may throw; the
    // handler turns that into the -1 that the loader functions use for failure.
    try {
        std::basic_string<char, std::char_traits<char>, ts_mem_allocator<char>> lower(
            name, nlen, ts_mem_allocator<char>(&g->env));
        for (char &ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // "X-Id" gets a second heap string "x-id", while a name already in lower case, such as
        // "x-id", is stored once and both fields hold the same offset. Code that changes one of
        // the strings in place must allow for this sharing.
        if (lower.compare(0, nlen, name, nlen) != 0) {
            if (store_str(loader, field(h, offsetof(quiven_ts_header, name_locase)), lower.data(),
                          nlen, "memory allocation error (header_name_locase)") != 0)
                return -1;
        } else if (!quiven_heap_store(g->heap, field(h, offsetof(quiven_ts_header, name_locase)),
                                      name_off)) {
            return ts_fail_internal();
        }
    } catch (const std::bad_alloc &) {
        JLOG(log, JLOG_ERR, "ts", "temporary memory allocation error (header_name_locase)");
        return -1;
    }
    // This records whether the property is present, not whether it has bytes: a value of length 0
    // still counts as a value when the action is chosen.
    bool has_value = false;
    if (const ts_property *pv = ts_object_property_get(QUIVEN_TS_KEY_HEADER_VALUE, obj, loader)) {
        uint32_t vlen = 0;
        const char *value = str_or_bin(pv->value, &vlen);
        if (value == nullptr) {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of header_value",
                 static_cast<unsigned>(mp_typeof(*pv->value)));
            return ts_fail_structure();
        }
        if (has_line_break_or_nul(value, vlen)) {
            JLOG(log, JLOG_ERR, "ts", "header[%.*s] value holds CR, LF or NUL",
                 static_cast<int>(nlen), name);
            return ts_fail_structure();
        }
        if (store_str(loader, field(h, offsetof(quiven_ts_header, value)), value, vlen,
                      "memory allocation error (header_value)") != 0)
            return -1;
        has_value = true;
    }
    // Without an explicit action, a header with a value is appended and one without is removed.
    uint8_t action = has_value ? TS_HEADER_APPEND : TS_HEADER_REMOVE;
    if (const ts_property *pa = ts_object_property_get(QUIVEN_TS_KEY_HEADER_ACTION, obj, loader)) {
        const char *c = pa->value;
        const ts_legend_key *k = quiven_ts_decode_key(&c, "header action", loader);
        if (k == nullptr)
            return -1;
        if (k->key_id == QUIVEN_TS_KEY_APPEND) {
            // Appending needs something to append, so this combination is an error, whereas
            // replacing without a value is accepted below as a removal.
            if (!has_value) {
                JLOG(log, JLOG_ERR, "ts", "header[%.*s] has the append action but its value is empty",
                     static_cast<int>(nlen), name);
                return ts_fail_structure();
            }
            action = TS_HEADER_APPEND;
        } else if (k->key_id == QUIVEN_TS_KEY_REPLACE) {
            action = has_value ? TS_HEADER_REPLACE : TS_HEADER_REMOVE;
        } else {
            JLOG(log, JLOG_ERR, "ts", "unknown action[%s] for header[%.*s]", k->name,
                 static_cast<int>(nlen), name);
            return ts_fail_structure();
        }
    }
    // The action is written on every successful path, including removal, whose code 0 equals the
    // zeroed field.
    return quiven_heap_store(g->heap, field(h, offsetof(quiven_ts_header, action)), action)
               ? 0
               : ts_fail_internal();
}

// ---- rate-limit point --------------------------------------------------------------------

int ts_objtype_rate_limit_sid_point_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    // The zeroed record supplies the defaults: a number that is not given reads as 0, the same as
    // one given as 0.
    const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_rate_limit), 8, g->env.log);
    if (rec < 0)
        return -1;
    // The suffix is a string offset, so its absence needs the "none" mark instead of zero.
    quiven_heap_store(g->heap, field(rec, offsetof(quiven_ts_rate_limit, suffix)),
                      int64_t{QUIVEN_HEAP_NONE});
    struct num_field {
        uint32_t key;
        size_t off;
        size_t width;
    };
    // Each width must agree with the field's type in quiven_ts_rate_limit, because it selects the
    // integer type stored below: 4 for int32_t, 2 for int16_t.
    const num_field nums[] = {
        {QUIVEN_TS_KEY_RATE_LIMIT_RATE, offsetof(quiven_ts_rate_limit, rate), 4},
        {QUIVEN_TS_KEY_RATE_LIMIT_BURST, offsetof(quiven_ts_rate_limit, burst), 4},
        {QUIVEN_TS_KEY_RATE_LIMIT_DELAY, offsetof(quiven_ts_rate_limit, delay), 4},
        {QUIVEN_TS_KEY_RATE_LIMIT_RSP_STATUS, offsetof(quiven_ts_rate_limit, rsp_status), 2},
    };
    for (const num_field &f : nums) {
        int64_t v = 0;
        const int h = int_prop(f.key, obj, loader, &v);
        if (h < 0)
            return -1;
        // All four numbers are optional; only a value of a non-integer type stops the load.
        if (h == 0)
            continue;
        const bool ok = f.width == 4
                            ? quiven_heap_store(g->heap, field(rec, f.off), static_cast<int32_t>(v))
                            : quiven_heap_store(g->heap, field(rec, f.off), static_cast<int16_t>(v));
        if (!ok)
            return ts_fail_internal();
    }
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_RATE_LIMIT_SUFFIX, obj, loader)) {
        uint32_t n = 0;
        const char *s = str_or_bin(p->value, &n);
        if (s == nullptr) {
            JLOG(g->env.log, JLOG_ERR, "ts", "invalid type[%u] of rate limit suffix",
                 static_cast<unsigned>(mp_typeof(*p->value)));
            return ts_fail_structure();
        }
        if (store_str(loader, field(rec, offsetof(quiven_ts_rate_limit, suffix)), s, n,
                      "memory allocation error") != 0)
            return -1;
    }
    return quiven_heap_store(g->heap, obj->target, rec) ? 0 : ts_fail_internal();
}

// ---- session settings ------------------------------------------------------------------------

int ts_objtype_sid_conf_array_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    // The target is marked "none" first, so a failure further down leaves it reading as absent.
    if (!quiven_heap_store(g->heap, obj->target, int64_t{QUIVEN_HEAP_NONE}))
        return ts_fail_internal();
    // The object's own value is the array here, not a property looked up by key.
    const char *c = obj->value;
    if (mp_typeof(*c) != MP_ARRAY)
        return ts_fail_structure();
    // An empty array is accepted: the loop does not run and an empty map is written.
    const uint32_t n = mp_decode_array(&c);
    ts_arraymap_owner sids(&g->env);
    quiven_arraymap &map = sids.map;
    for (uint32_t i = 0; i < n; i++) {
        const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_sid_conf), 8, g->env.log);
        // The map's values are heap offsets carried in pointer-sized slots, not addresses, and
        // must not be dereferenced. An offset stays correct if a later reservation moves the heap.
        if (rec < 0 || quiven_arraymap_put(&g->env, &map, i, reinterpret_cast<void *>(rec)) != 0)
            return -1;
        if (ts_add_object(TS_OBJ_SID_CONF, loader, c, rec) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    // The map is built outside the heap and copied in once all its entries are present;
    // ts_shm_write_offset is the writer given for the values, which are offsets.
    const int64_t off = quiven_arraymap_to_shm(&map, g->heap, ts_shm_write_offset, nullptr, g->env.log);
    if (off < 0)
        return -1;
    return quiven_heap_store(g->heap, obj->target, off) ? 0 : ts_fail_internal();
}

int ts_objtype_sid_conf_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_heap *heap = quiven_ts_loader_log_get(loader)->heap;
    // The order of the keys is the order of the fields in quiven_ts_sid_conf, since the loop
    // derives the field from the index: entry 2 goes to byte 8, point_index_max. Adding or moving
    // a field means changing both.
    const uint32_t keys[] = {QUIVEN_TS_KEY_SID_RULE_ID, QUIVEN_TS_KEY_SID_POINT_INDEX,
                             QUIVEN_TS_KEY_SID_POINT_INDEX_MAX};
    for (uint32_t i = 0; i < 3; i++) {
        const ts_property *p = ts_object_property_get(keys[i], obj, loader);
        // All three are required, and a negative number is refused because MessagePack gives it
        // another type.
        if (p == nullptr || mp_typeof(*p->value) != MP_UINT)
            return ts_fail_structure();
        const char *c = p->value;
        if (!quiven_heap_store(heap, obj->target + 4 * static_cast<int64_t>(i),
                               static_cast<uint32_t>(mp_decode_uint(&c))))
            return ts_fail_internal();
    }
    return 0;
}

// ---- upload policy ------------------------------------------------------------------------------

int ts_objtype_file_upload_policy_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_file_upload), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    // Unlike the loaders above, this one links the record before it is filled. If a later check
    // fails, the target already refers to a zeroed record, which reads as limit 0 and
    // TS_UPLOAD_MODE_OFF.
    if (!quiven_heap_store(g->heap, obj->target, rec))
        return ts_fail_internal();
    const ts_property *pm = ts_object_property_get(QUIVEN_TS_KEY_FILE_UPLOAD_SIZE_LIMIT_MODE, obj, loader);
    const ts_property *pl = ts_object_property_get(QUIVEN_TS_KEY_FILE_UPLOAD_SIZE_LIMIT, obj, loader);
    if (pm == nullptr || pl == nullptr)
        return ts_fail_structure();
    uint32_t n = 0;
    const char *s = str_or_bin(pm->value, &n);
    if (s == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of FILE_UPLOAD_SIZE_LIMIT_MODE",
             static_cast<unsigned>(mp_typeof(*pm->value)));
        return ts_fail_structure();
    }
    // ts_word_match would refuse an empty value as well; testing it here gives it a log message of
    // its own.
    if (n == 0) {
        JLOG(log, JLOG_ERR, "ts", "unexpected empty value of FILE_UPLOAD_SIZE_LIMIT_MODE");
        return ts_fail_structure();
    }
    // The two tables are parallel and must stay in step, with their length passed to the match. A
    // word's index is not its mode: "default" is at 0 but means mode 1, and "off" is at 1 but
    // means mode 0.
    static const char *const words[] = {"default", "off", "monitoring", "block"};
    static const uint32_t modes[] = {TS_UPLOAD_MODE_DEFAULT, TS_UPLOAD_MODE_OFF,
                                     TS_UPLOAD_MODE_MONITORING, TS_UPLOAD_MODE_BLOCK};
    const int w = ts_word_match(s, n, words, 4);
    if (w < 0) {
        JLOG(log, JLOG_ERR, "ts", "invalid value[%.*s] of FILE_UPLOAD_SIZE_LIMIT_MODE",
             static_cast<int>(n), s);
        return ts_fail_structure();
    }
    const char *c = pl->value;
    if (mp_typeof(*c) != MP_UINT) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of FILE_UPLOAD_SIZE_LIMIT",
             static_cast<unsigned>(mp_typeof(*c)));
        return ts_fail_structure();
    }
    // The limit is the first field, at the record's own offset, and is stored in 64 bits; the mode
    // follows at byte 8.
    if (!quiven_heap_store(g->heap, rec, mp_decode_uint(&c)) ||
        !quiven_heap_store(g->heap, field(rec, offsetof(quiven_ts_file_upload, mode)), modes[w]))
        return ts_fail_internal();
    return 0;
}
