// Rule entries, their types, parser arguments and detection contexts (see
// ts_lomentry.h).  Records are written through offsets: every reservation
// may move the heap.

#include "tsdb/ts_lomentry.h"

#include <msgpuck.h>

#include <cinttypes>
#include <cstring>
#include <new>
#include <unordered_map>

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_store.h"
#include "main/quiven_handle.h"
#include "quiven.h"
#include "tsdb/ts_detect_desc.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_mem.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_owners.h"
#include "tsdb/ts_regexps.h"
#include "tsdb/ts_settings.h"

namespace {

using ts_load::field;
using ts_load::menv;

// Returns -1 so that a caller can set the error and leave in one statement. It serves keys that
// have no point type; a value of the wrong shape goes through ts_fail_structure instead.
int fail_badargs()
{
    quiven_set_last_error(QUIVEN_ERR_BADARGS);
    return -1;
}

// The legend name of a property's key (the file's own spelling).
const char *prop_name(const ts_property *p, const quiven_ts_loader *loader)
{
    // The code of a property indexes the legend. A code past its end, or a legend slot without a
    // name, gives the empty string, so the result can go straight into a %s log line.
    if (p->code < loader->keys_count && loader->keys[p->code].name != nullptr)
        return loader->keys[p->code].name;
    return "";
}
// Pairs with prop_name: the same two conditions decide both, so the length is 0 exactly when the
// name falls back to the empty string. Keep the two in step, since the detector lookup takes them
// together.
uint64_t prop_name_len(const ts_property *p, const quiven_ts_loader *loader)
{
    if (p->code < loader->keys_count && loader->keys[p->code].name != nullptr)
        return loader->keys[p->code].name_len;
    return 0;
}

// Queues the property's value, as the object type its key names, into slot.
int queue_into(quiven_ts_loader *loader, const ts_property *p, int64_t slot)
{
    return ts_add_object_by_key(slot, p, nullptr, loader);
}

// The value writer of member stores: each member is queued as a rule entry
// whose offset lands in its slot.
int queue_lomentry_writer(int64_t slot, void *value, quiven_heap *, void *user)
{
    // Here the value is a pointer to the member's raw MessagePack, as members_fill and
    // type_record_onload put it into the store. The entry itself is loaded later, and its offset
    // then lands in this slot.
    return ts_add_lomentry_object(slot, static_cast<const char *>(value), nullptr,
                                  static_cast<quiven_ts_loader *>(user));
}

// The value writer of a types map: the value is the property, queued as the
// object type its key names.
int queue_type_writer(int64_t slot, void *value, quiven_heap *, void *user)
{
    return queue_into(static_cast<quiven_ts_loader *>(user), static_cast<const ts_property *>(value),
                      slot);
}

// ---- key -> point type ------------------------------------------------------------

struct key_pt_row {
    ts_key_id key;
    uint32_t type;
};

// Two groups of loaders read this table: types maps and parser arguments. Both key their array
// maps by these numbers, and quiven_ts_lomentry_type_lookup searches them with the same numbers,
// so a changed row must agree with the point types that the flow passes in.
constexpr key_pt_row g_key_pt_rows[] = {
    {QUIVEN_TS_KEY_HEADERS, 2}, {QUIVEN_TS_KEY_RESP_HEADERS, 51}, {QUIVEN_TS_KEY_RESP_BODY, 52},
    {QUIVEN_TS_KEY_BASE64, 9}, {QUIVEN_TS_KEY_HTMLJS, 37}, {QUIVEN_TS_KEY_FILE, 27},
    {QUIVEN_TS_KEY_PERCENT, 7}, {QUIVEN_TS_KEY_URLENC, 8}, {QUIVEN_TS_KEY_COOKIE, 14},
    {QUIVEN_TS_KEY_HASH, 13}, {QUIVEN_TS_KEY_ARRAY, TS_PT_ARRAY},
    {QUIVEN_TS_KEY_POLLUTION, TS_PT_POLLUTION}, {QUIVEN_TS_KEY_GZIP, 15}, {QUIVEN_TS_KEY_XML, 19},
    {QUIVEN_TS_KEY_XML_DTD, 20}, {QUIVEN_TS_KEY_XML_PI, 22}, {QUIVEN_TS_KEY_XML_DTD_ENTITY, 21},
    {QUIVEN_TS_KEY_XML_COMMENT, 26}, {QUIVEN_TS_KEY_XML_TAG_ARRAY, 25}, {QUIVEN_TS_KEY_XML_ATTR, 23},
    {QUIVEN_TS_KEY_XML_TAG, 24}, {QUIVEN_TS_KEY_MULTIPART, 5},
    {QUIVEN_TS_KEY_CONTENT_DISPOSITION, 6}, {QUIVEN_TS_KEY_JSON_DOC, 10},
    {QUIVEN_TS_KEY_JSON_OBJECT, 11}, {QUIVEN_TS_KEY_JSON_ARRAY, 12}, {QUIVEN_TS_KEY_VIEWSTATE, 29},
    {QUIVEN_TS_KEY_VIEWSTATE_ARRAY, 30}, {QUIVEN_TS_KEY_VIEWSTATE_PAIR, 31},
    {QUIVEN_TS_KEY_VIEWSTATE_TRIPLET, 32}, {QUIVEN_TS_KEY_VIEWSTATE_DICT, 33},
    {QUIVEN_TS_KEY_VIEWSTATE_SPARSE_ARRAY, 36}, {QUIVEN_TS_KEY_VIEWSTATE_DICT_KEY, 34},
    {QUIVEN_TS_KEY_VIEWSTATE_DICT_VALUE, 35}, {QUIVEN_TS_KEY_GRPC, 38},
    {QUIVEN_TS_KEY_PROTOBUF, 39}, {QUIVEN_TS_KEY_PROTOBUF_VARINT, 40},
    {QUIVEN_TS_KEY_PROTOBUF_INT32, 41}, {QUIVEN_TS_KEY_PROTOBUF_INT64, 42},
    {QUIVEN_TS_KEY_JWT, 53}, {QUIVEN_TS_KEY_GQL, 54}, {QUIVEN_TS_KEY_GQL_QUERY, 55},
    {QUIVEN_TS_KEY_GQL_MUTATION, 56}, {QUIVEN_TS_KEY_GQL_SUBSCRIPTION, 57},
    {QUIVEN_TS_KEY_GQL_ALIAS, 58}, {QUIVEN_TS_KEY_GQL_ARG, 59}, {QUIVEN_TS_KEY_GQL_DIR, 60},
    {QUIVEN_TS_KEY_GQL_SPREAD, 61}, {QUIVEN_TS_KEY_GQL_FRAGMENT, 62},
    {QUIVEN_TS_KEY_GQL_TYPE, 63}, {QUIVEN_TS_KEY_GQL_INLINE, 64}, {QUIVEN_TS_KEY_GQL_VAR, 65},
};

}  // namespace

// Scans the table in order and answers 0 for a key without a row, which is why no row may use 0 as
// its type. Callers differ on that answer: a types map fails the load, while parser arguments fail
// it under TS_LOAD_STRICT and otherwise skip the key.
uint32_t ts_key_point_type(uint32_t key_id)
{
    for (const key_pt_row &r : g_key_pt_rows)
        if (r.key == key_id)
            return r.type;
    return 0;
}

// The inverse of adding an offset to the heap base. The bound is the used part of the heap, not
// its capacity, so a pointer one past the last used byte gives -1. Callers pass the result
// straight to the record accessors, which lets a null lookup result travel on as offset -1.
int64_t ts_heap_offset_of(const quiven_heap *heap, const void *p)
{
    if (heap == nullptr || p == nullptr)
        return -1;
    const char *c = static_cast<const char *>(p);
    if (c < heap->base || c >= heap->base + heap->used)
        return -1;
    return c - heap->base;
}

// ---- allocation helpers ---------------------------------------------------------------

int64_t entry_alloc(quiven_ts_loader *loader)
{
    // Starts from an all-zero record and then overrides the fields whose unset value is not zero.
    // The links need the none marker because 0 is itself a possible heap offset, namely that of
    // the heap's first byte.
    ts_lomentry e{};
    e.max_length = TS_LOMENTRY_MAX_LENGTH;
    e.disabled_stamps = e.regexps = e.disabled_contexts = e.types = QUIVEN_HEAP_NONE;
    e.sid_conf = e.file_upload = QUIVEN_HEAP_NONE;
    const int64_t off = ts_heap_record_new(loader, &e, sizeof(e), "cannot allocate memory");
    if (off >= 0)
        JLOG(menv(loader)->env.log, JLOG_TRACE, "ts", "alloc %" PRId64, off);
    return off;
}

// Builds an entry whose types map holds one record that already exists at the offset store. A
// negative store gives an entry without a types map. The type byte is left as it is, so the lookup
// does not consult this map until the type bits have been applied, as
// ts_lomentry_parts_types_apply does for members of request parts.
int64_t entry_alloc_with_type(quiven_ts_loader *loader, uint32_t type, int64_t store)
{
    const int64_t off = entry_alloc(loader);
    if (off < 0 || store < 0)
        return off;
    quiven_module_env *g = menv(loader);
    ts_arraymap_owner m(&g->env);
    // The offset itself travels in the map's pointer-sized value and is never dereferenced;
    // ts_shm_write_offset writes it into the slot when the map is laid out in the heap.
    if (quiven_arraymap_put(&g->env, &m.map, type, reinterpret_cast<void *>(store)) != 0)
        return -1;
    const int64_t map = quiven_arraymap_to_shm(&m.map, g->heap, ts_shm_write_offset, nullptr, g->env.log);
    if (map < 0)
        return -1;
    if (!quiven_heap_store(g->heap, field(off, offsetof(ts_lomentry, types)), map))
        return ts_fail_internal();
    return off;
}

// Like entry_alloc_with_type, but the type record does not exist yet. The map carries the
// property, and queue_type_writer queues it with the slot that is to receive the record's offset.
// The slot is an offset too, so it stays valid when the heap moves before the object loads.
int64_t entry_alloc_with_queued_type(quiven_ts_loader *loader, uint32_t type, const ts_property *p)
{
    const int64_t off = entry_alloc(loader);
    if (off < 0)
        return -1;
    quiven_module_env *g = menv(loader);
    ts_arraymap_owner m(&g->env);
    if (quiven_arraymap_put(&g->env, &m.map, type, const_cast<ts_property *>(p)) != 0)
        return -1;
    const int64_t map = quiven_arraymap_to_shm(&m.map, g->heap, queue_type_writer, loader, g->env.log);
    if (map < 0)
        return -1;
    if (!quiven_heap_store(g->heap, field(off, offsetof(ts_lomentry, types)), map))
        return ts_fail_internal();
    return off;
}

// Reserves a type record with its four links unset and its flags zero. The label names the kind of
// record in the log lines. The base pointer is read after the reservation, because the reservation
// may have moved the heap.
int64_t store_alloc(quiven_ts_loader *loader, const char *label)
{
    quiven_module_env *g = menv(loader);
    const int64_t off = ts_heap_reserve_zero(g->heap, sizeof(ts_lomentry_store), 8, g->env.log);
    if (off < 0) {
        JLOG(g->env.log, JLOG_ERR, "ts", "%s: cannot allocate memory", label);
        return -1;
    }
    JLOG(g->env.log, JLOG_TRACE, "ts", "%s %" PRId64, label, off);
    ts_lomentry_store s{};
    s.members = s.args = s.names_def = s.values_def = QUIVEN_HEAP_NONE;
    memcpy(g->heap->base + off, &s, sizeof(s));
    return off;
}

// ---- LOMENTRY -------------------------------------------------------------------------

namespace {

enum prop_class : uint8_t { PC_INT, PC_UINT, PC_FLOAT, PC_BOOL, PC_STR };

// Tells whether a MessagePack type fits the class. Signed keys take both integer encodings, since
// a non-negative number is normally written as unsigned: 5 arrives as MP_UINT and -5 as MP_INT.
// Unsigned keys refuse MP_INT, and float keys refuse integers, so a heuristic distance written as
// the integer 1 is rejected.
bool class_ok(prop_class c, mp_type t)
{
    switch (c) {
    case PC_INT: return t == MP_UINT || t == MP_INT;
    case PC_UINT: return t == MP_UINT;
    case PC_FLOAT: return t == MP_FLOAT || t == MP_DOUBLE;
    case PC_BOOL: return t == MP_BOOL;
    case PC_STR: return t == MP_STR;
    }
    return false;
}

// Pairs a scalar key with the class its value must have before one of the p_ readers may decode
// it.
struct typed_key {
    ts_key_id key;
    prop_class cls;
};

// The scalar properties of a rule entry. The onload checks each against its class and puts it into
// the view; a key that is missing here reads as null from the view and is silently ignored.
// Properties whose values are objects of their own are fetched separately and queued.
constexpr typed_key g_lomentry_keys[] = {
    {QUIVEN_TS_KEY_MASKMASK, PC_INT},          {QUIVEN_TS_KEY_MASKRESULT, PC_INT},
    {QUIVEN_TS_KEY_MIN_LENGTH, PC_UINT},       {QUIVEN_TS_KEY_MAX_LENGTH, PC_INT},
    {QUIVEN_TS_KEY_MIN_HEURDISTANCE, PC_FLOAT}, {QUIVEN_TS_KEY_MAX_HEURDISTANCE, PC_FLOAT},
    {QUIVEN_TS_KEY_BLOCK_MODE, PC_UINT},       {QUIVEN_TS_KEY_BLOCK_MASK, PC_INT},
    {QUIVEN_TS_KEY_VPATCH_MODE, PC_UINT},      {QUIVEN_TS_KEY_VPATCH_MASK, PC_INT},
    {QUIVEN_TS_KEY_DISABLED_MASK, PC_INT},     {QUIVEN_TS_KEY_SEC_APPLY, PC_BOOL},
    {QUIVEN_TS_KEY_CRED_STUFF_TYPE, PC_UINT},  {QUIVEN_TS_KEY_RESPONSE_POINT_TYPE, PC_STR},
    {QUIVEN_TS_KEY_DEFAULT_TYPE_DISABLED, PC_BOOL}, {QUIVEN_TS_KEY_IS_REAL_IP, PC_BOOL},
};

// The properties of an object by key id, for the keys of one table.
struct prop_view {
    // Null stands for both an absent property and a key that was never put into the view.
    const ts_property *by_key[TS_KEYS] = {};
    const ts_property *operator[](ts_key_id k) const { return by_key[k]; }
};

// The p_ readers decode through a local cursor, so the property's value pointer does not move and
// can be read again. They do no type check of their own and rely on class_ok having passed the
// value.
int64_t p_int(const ts_property *p)
{
    const char *c = p->value;
    return mp_decode_int_uint(&c);
}
uint64_t p_uint(const ts_property *p)
{
    const char *c = p->value;
    return mp_decode_uint(&c);
}
double p_float(const ts_property *p)
{
    const char *c = p->value;
    // The two floating-point widths have separate decoders in msgpuck, and each must be used on
    // its own encoding.
    return mp_typeof(*c) == MP_FLOAT ? static_cast<double>(mp_decode_float(&c)) : mp_decode_double(&c);
}
bool p_bool(const ts_property *p)
{
    const char *c = p->value;
    return mp_decode_bool(&c);
}

// Accepts two ways of writing the same settings. With BLOCK_MODE 2 and BLOCK_MASK 16, the entry
// gets the by-mask mode and mode_mask 16; with BLOCK_MODE 3 and the same mask, disabled_mask
// becomes 16 and the mode bits stay as they were. Without BLOCK_MODE, the VPATCH_ keys and
// DISABLED_MASK are read and a BLOCK_MASK has no effect.
int block_settings(const prop_view &pv, ts_lomentry &e, jlog *log)
{
    const ts_property *bm = pv[QUIVEN_TS_KEY_BLOCK_MODE];
    const ts_property *vm = pv[QUIVEN_TS_KEY_VPATCH_MODE];
    const ts_property *vmask = pv[QUIVEN_TS_KEY_VPATCH_MASK];
    const ts_property *dmask = pv[QUIVEN_TS_KEY_DISABLED_MASK];
    if (bm != nullptr) {
        // Both forms write the mode bits, mode_mask and disabled_mask, so a mixture would have no
        // single meaning and is refused.
        if (vm != nullptr || vmask != nullptr || dmask != nullptr) {
            JLOG(log, JLOG_ERR, "ts",
                 "BLOCK_MODE shouldn't be specified with VPATCH_MODE, VPATCH_MASK or DISABLED_MASK");
            return ts_fail_structure();
        }
        const ts_property *bmask = pv[QUIVEN_TS_KEY_BLOCK_MASK];
        // A missing BLOCK_MASK counts as 0. Modes 0 and 1 do not use the mask at all.
        const int64_t mask = bmask != nullptr ? p_int(bmask) : 0;
        const uint64_t mode = p_uint(bm);
        switch (mode) {
        case 0: break;
        case 1: e.mode = static_cast<uint8_t>((e.mode & ~TS_LE_VPATCH_MASK) | TS_LE_VPATCH_ALWAYS); break;
        case 2:
            e.mode = static_cast<uint8_t>((e.mode & ~TS_LE_VPATCH_MASK) | TS_LE_VPATCH_BY_MASK);
            e.mode_mask = mask;
            break;
        case 3: e.disabled_mask = mask; break;
        default:
            JLOG(log, JLOG_ERR, "ts", "Unknown BLOCK_MODE value[%" PRIu64 "]", mode);
            return ts_fail_structure();
        }
        return 0;
    }
    if (vm != nullptr) {
        const uint64_t mode = p_uint(vm);
        // The value is OR-ed into the mode byte unshifted just below, so anything above the
        // largest known mode has to be refused first, or it could reach the neighbouring bits.
        if (mode > TS_LE_VPATCH_BY_MASK) {
            JLOG(log, JLOG_ERR, "ts", "Unknown VPATCH_MODE value[%" PRIu64 "]", mode);
            return ts_fail_structure();
        }
        e.mode = static_cast<uint8_t>((e.mode & ~TS_LE_VPATCH_MASK) | mode);
        // The mask is stored for the by-mask mode alone. With another mode a VPATCH_MASK passes
        // the class check and is then ignored.
        if (mode == TS_LE_VPATCH_BY_MASK && vmask != nullptr)
            e.mode_mask = p_int(vmask);
    }
    // Independent of VPATCH_MODE: a disabled mask takes effect even when no mode was given.
    if (dmask != nullptr)
        e.disabled_mask = p_int(dmask);
    return 0;
}

// Stores the chosen word as a small number in its own bits of the mode byte. The zero value for
// "none" matters later: resp_marker treats nonzero bits here as an entry that reports its point.
int response_point_mode(const ts_property *p, ts_lomentry &e, jlog *log)
{
    const char *c = p->value;
    uint32_t n = 0;
    const char *s = mp_decode_str(&c, &n);
    if (n == 0) {
        JLOG(log, JLOG_ERR, "ts", "unexpected empty value of RESPONSE_POINT_MODE");
        return ts_fail_structure();
    }
    // The position of a word is the value stored: "none" 0, "plain" 1, "sha1" 2. Reordering the
    // list would change the meaning of the stored bits.
    static const char *const words[] = {"none", "plain", "sha1"};
    const int w = ts_word_match(s, n, words, 3);
    if (w < 0) {
        JLOG(log, JLOG_ERR, "ts", "invalid value for RESPONSE_POINT_MODE: %.*s", static_cast<int>(n), s);
        return ts_fail_structure();
    }
    e.mode = static_cast<uint8_t>((e.mode & ~TS_LE_RESP_POINT_MASK) | (w << TS_LE_RESP_POINT_SHIFT));
    return 0;
}

}  // namespace

// Builds one rule entry in three steps: check the scalar properties, fill a local copy of the
// record and write it back, then queue the nested objects with slots inside the record. The nested
// objects load after the return and write their own offsets, so the entry is complete only once
// they have run.
int ts_objtype_lomentry_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    prop_view pv;
    // Every scalar is checked before the record is reserved, so an entry with a badly typed
    // property fails without taking heap space.
    for (const typed_key &k : g_lomentry_keys) {
        const ts_property *p = ts_object_property_get(k.key, obj, loader);
        if (p != nullptr && !class_ok(k.cls, mp_typeof(*p->value))) {
            JLOG(log, JLOG_ERR, "ts", "invalid lomentry property types");
            return ts_fail_structure();
        }
        pv.by_key[k.key] = p;
    }
    const int64_t rec = entry_alloc(loader);
    if (rec < 0)
        return -1;
    // Works on a copy because allocating the pattern pair and queueing objects may move the heap,
    // which would leave a pointer into the record dangling. Copying the fresh record first keeps
    // the defaults for properties that are absent.
    ts_lomentry e;
    memcpy(&e, g->heap->base + rec, sizeof(e));
    if (const ts_property *p = pv[QUIVEN_TS_KEY_MASKMASK])
        e.maskmask = static_cast<int32_t>(p_int(p));
    if (const ts_property *p = pv[QUIVEN_TS_KEY_MASKRESULT])
        e.maskresult = static_cast<int32_t>(p_int(p));
    if (const ts_property *p = pv[QUIVEN_TS_KEY_MIN_LENGTH])
        e.min_length = static_cast<uint32_t>(p_uint(p));
    if (const ts_property *p = pv[QUIVEN_TS_KEY_MAX_LENGTH])
        e.max_length = static_cast<int32_t>(p_int(p));
    if (const ts_property *p = pv[QUIVEN_TS_KEY_MIN_HEURDISTANCE])
        e.min_heurdistance = p_float(p);
    if (const ts_property *p = pv[QUIVEN_TS_KEY_MAX_HEURDISTANCE])
        e.max_heurdistance = p_float(p);
    if (block_settings(pv, e, log) != 0)
        return -1;
    if (const ts_property *p = pv[QUIVEN_TS_KEY_SEC_APPLY]; p != nullptr && p_bool(p))
        e.mode |= TS_LE_SEC_APPLY;
    if (const ts_property *p = pv[QUIVEN_TS_KEY_IS_REAL_IP]; p != nullptr && p_bool(p))
        e.type |= TS_LT_REAL_IP;
    // Two bits hold this setting, so the value is cut to its low two bits, and 3 is refused. A
    // value of 2 becomes 2 shifted left by TS_LE_CRED_SHIFT, after the old bits there have been
    // cleared.
    if (const ts_property *p = pv[QUIVEN_TS_KEY_CRED_STUFF_TYPE]) {
        const uint64_t t = p_uint(p) & 0x3;
        if (t == 3)
            return ts_fail_structure();
        e.mode = static_cast<uint8_t>((e.mode & ~(0x3 << TS_LE_CRED_SHIFT)) | (t << TS_LE_CRED_SHIFT));
    }
    if (const ts_property *p = pv[QUIVEN_TS_KEY_RESPONSE_POINT_TYPE])
        if (response_point_mode(p, e, log) != 0)
            return -1;
    if (const ts_property *p = pv[QUIVEN_TS_KEY_DEFAULT_TYPE_DISABLED]; p != nullptr && p_bool(p))
        e.type |= TS_LT_DEFAULT_DISABLED;

    // The type bit goes into the local copy, while the object is queued for the field inside the
    // heap record. The write-back further down does not overwrite what the object stores, because
    // it loads after this function has returned.
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_RATE_LIMIT_SID_POINT, obj, loader)) {
        e.type |= TS_LT_RATE_LIMIT;
        if (queue_into(loader, p, field(rec, offsetof(ts_lomentry, rate_limit))) != 0)
            return -1;
    }
    const ts_property *rx = ts_object_property_get(QUIVEN_TS_KEY_LOMENTRY_REGEXPS, obj, loader);
    const ts_property *drx = ts_object_property_get(QUIVEN_TS_KEY_DISABLED_REGEXPS, obj, loader);
    // Both lists live in one pair record, allocated when at least one of them is given. The entry
    // links to the pair, and each list is queued into its own half; a list that is absent leaves
    // its half as the allocator set it.
    if (rx != nullptr || drx != nullptr) {
        const int64_t pair = quiven_tsentry_regexps_alloc(loader);
        if (pair < 0)
            return -1;
        e.regexps = pair;
        if (rx != nullptr && queue_into(loader, rx, field(pair, offsetof(quiven_tsentry_regexps, list))) != 0)
            return -1;
        if (drx != nullptr &&
            queue_into(loader, drx, field(pair, offsetof(quiven_tsentry_regexps, disabled))) != 0)
            return -1;
    }
    // The entry record goes to the heap before the nested objects that write
    // into it are loaded (they load after this onload returns).
    memcpy(g->heap->base + rec, &e, sizeof(e));
    struct nested {
        ts_key_id key;
        int64_t slot;
    };
    // Most of these slots are link fields that receive one offset. The types map is the exception
    // and gets the entry's own offset, since its loader updates the entry's type byte as well as
    // the types link.
    const nested nest[] = {
        {QUIVEN_TS_KEY_DISABLED_STAMPS, field(rec, offsetof(ts_lomentry, disabled_stamps))},
        {QUIVEN_TS_KEY_VEXADET_DISABLED_CONTEXTS, field(rec, offsetof(ts_lomentry, disabled_contexts))},
        {QUIVEN_TS_KEY_LOMENTRY_TYPES, rec},
        {QUIVEN_TS_KEY_SID_CONF, field(rec, offsetof(ts_lomentry, sid_conf))},
        {QUIVEN_TS_KEY_FILE_UPLOAD_POLICY, field(rec, offsetof(ts_lomentry, file_upload))},
    };
    for (const nested &n : nest)
        if (const ts_property *p = ts_object_property_get(n.key, obj, loader))
            if (queue_into(loader, p, n.slot) != 0)
                return -1;
    // Publishes the entry's offset into the slot of whoever queued it, such as a member slot of a
    // type record.
    return quiven_heap_store(g->heap, obj->target, rec) ? 0 : ts_fail_internal();
}

// ---- LOMENTRY_TYPES -------------------------------------------------------------------

int ts_objtype_lomentry_types_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    // The target is the rule entry itself, not a slot. The entry was written to the heap before
    // this object was queued, so its type byte already holds bits such as the disabled default,
    // and the new bits must be added to them.
    const int64_t entry = obj->target;
    uint8_t type = 0;
    if (!quiven_heap_load(g->heap, field(entry, offsetof(ts_lomentry, type)), &type))
        return ts_fail_internal();
    ts_arraymap_owner m(&g->env);
    for (uint32_t i = 0; i < obj->nprops; i++) {
        const ts_property *p = &obj->props[i];
        // The key of each property gives the slot in the map. An entry with JSON_DOC and BASE64,
        // for instance, gets records under point types 10 and 9.
        const uint32_t pt = ts_key_point_type(p->key_id);
        if (pt == 0) {
            JLOG(log, JLOG_ERR, "ts", "unknown type mapping for key[%s]", prop_name(p, loader));
            return fail_badargs();
        }
        // A response body is a rule entry of its own in a rule set; in a
        // types map it would be read as a type record.
        if (p->key_id == QUIVEN_TS_KEY_RESP_BODY) {
            JLOG(log, JLOG_ERR, "ts", "RESP_BODY is not a parser type of a types map");
            return ts_fail_structure();
        }
        // These two types are also noted in the type byte. The remaining bits depend on the
        // contents of the type records, which do not exist yet, and are added by
        // ts_objtype_lomentry_types_onready.
        if (pt == TS_PT_POLLUTION)
            type |= TS_LT_POLLUTION;
        else if (pt == TS_PT_ARRAY)
            type |= TS_LT_ARRAY;
        if (quiven_arraymap_put(&g->env, &m.map, pt, const_cast<ts_property *>(p)) != 0)
            return -1;
    }
    if (!quiven_heap_store(g->heap, field(entry, offsetof(ts_lomentry, type)), type))
        return ts_fail_internal();
    // Laying out the map queues one object per property; the slots receive the record offsets when
    // those objects load.
    const int64_t map = quiven_arraymap_to_shm(&m.map, g->heap, queue_type_writer, loader, log);
    if (map < 0)
        return -1;
    return quiven_heap_store(g->heap, field(entry, offsetof(ts_lomentry, types)), map)
               ? 0
               : ts_fail_internal();
}

namespace {

// Sets, in the type byte of the entry at `entry`, the bits that the type
// records of the types map at `types` give (required, switch differs from
// the entry's default, arguments present).
int types_bits_apply(quiven_heap *heap, int64_t entry, int64_t types)
{
    uint8_t type = 0;
    if (!quiven_heap_load(heap, field(entry, offsetof(ts_lomentry, type)), &type))
        return ts_fail_internal();
    // The default comes from the entry and not from the map, so entries that share one map may end
    // up with different switch bits.
    const bool def_disabled = (type & TS_LT_DEFAULT_DISABLED) != 0;
    quiven_shm_iter it;
    quiven_arraymap_shm_iter_init(&it, heap, types);
    for (; it.slot != nullptr; quiven_arraymap_shm_iter_next(&it)) {
        const ts_lomentry_store *s =
            ts_lomentry_store_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it)));
        if (s == nullptr)
            continue;  // a member whose object built nothing
        if (s->flags & TS_STORE_TYPE_REQUIRED)
            type |= TS_LT_REQUIRED;
        // Compares the record's switch with the default. With the default enabled, a record that
        // carries the disabled flag sets the bit; with the default disabled, a record without that
        // flag does. When every record agrees with the default the bit stays clear, and the lookup
        // can answer from the default alone.
        if (((s->flags & TS_STORE_TYPE_DISABLED) != 0) != def_disabled)
            type |= TS_LT_SWITCH_DIFFERS;
        if (s->args >= 0)
            type |= TS_LT_HAS_ARGS;
    }
    // Bits are only ever added here, so applying the same map to an entry twice gives the same
    // byte.
    return quiven_heap_store(heap, field(entry, offsetof(ts_lomentry, type)), type) ? 0
                                                                                    : ts_fail_internal();
}

}  // namespace

// Runs the bit pass as a separate step because it reads the flags and argument links of the type
// records, and at onload time those records were merely queued.
int ts_objtype_lomentry_types_onready(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_heap *heap = menv(loader)->heap;
    int64_t types = -1;
    if (!quiven_heap_load(heap, field(obj->target, offsetof(ts_lomentry, types)), &types))
        return ts_fail_internal();
    return types_bits_apply(heap, obj->target, types);
}

// Handles a types map given as a reference to another one: no map is built, and the target's
// offset is copied into the referring entry. Both entries then use one map, so a change to that
// map shows up in both.
int ts_objtype_lomentry_types_ref(ts_object *ref, ts_object *target, quiven_ts_loader *loader)
{
    quiven_heap *heap = menv(loader)->heap;
    int64_t types = -1;
    uint8_t src = 0, dst = 0;
    if (!quiven_heap_load(heap, field(target->target, offsetof(ts_lomentry, types)), &types) ||
        !quiven_heap_load(heap, field(target->target, offsetof(ts_lomentry, type)), &src) ||
        !quiven_heap_load(heap, field(ref->target, offsetof(ts_lomentry, type)), &dst) ||
        !quiven_heap_store(heap, field(ref->target, offsetof(ts_lomentry, types)), types))
        return ts_fail_internal();
    // The referring entry shares the map, so it takes the bits the map
    // gives as well (the lookup consults the map only through them); the
    // switch bit is judged against its own default.
    dst = static_cast<uint8_t>(dst | (src & (TS_LT_POLLUTION | TS_LT_ARRAY)));
    if (!quiven_heap_store(heap, field(ref->target, offsetof(ts_lomentry, type)), dst))
        return ts_fail_internal();
    // Adds the required, switch and argument bits from the shared map. The target's versions of
    // them are not copied, because its switch bit was judged against the target's own default.
    return types_bits_apply(heap, ref->target, types);
}

// ---- type records ---------------------------------------------------------------------

int ts_lomentry_store_common_options_load(int64_t record, ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    struct flag_key {
        ts_key_id key;
        uint8_t bit;
        const char *what;
    };
    static const flag_key flags[] = {
        {QUIVEN_TS_KEY_TYPE_DISABLED, TS_STORE_TYPE_DISABLED, "parser_disabled"},
        {QUIVEN_TS_KEY_TYPE_ENABLED, TS_STORE_TYPE_ENABLED, "parser_enabled"},
        {QUIVEN_TS_KEY_TYPE_REQUIRED, TS_STORE_TYPE_REQUIRED, "parser_required"},
    };
    uint8_t f = 0;
    for (const flag_key &k : flags) {
        const ts_property *p = ts_object_property_get(k.key, obj, loader);
        if (p == nullptr)
            continue;
        if (mp_typeof(*p->value) != MP_BOOL) {
            JLOG(g->env.log, JLOG_ERR, "ts", "invalid type[%u] of %s",
                 static_cast<unsigned>(mp_typeof(*p->value)), k.what);
            return ts_fail_structure();
        }
        if (p_bool(p))
            f |= k.bit;
    }
    if (!quiven_heap_store(g->heap, field(record, offsetof(ts_lomentry_store, flags)), f))
        return ts_fail_internal();
    // The arguments are queued, not built here. Their link stays unset until that object has
    // loaded, and a link of 0 or more is what later sets the entry's argument bit.
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_TYPES_ARGS, obj, loader))
        return queue_into(loader, p, field(record, offsetof(ts_lomentry_store, args)));
    return 0;
}

namespace {

// Describes one shape of type record, so that type_record_onload can serve all three. SINGLE has
// one member in a stub store, HASH has members by name with default entries for names and values,
// and ARRAY has members by index with a default entry for values.
struct family_row {
    const char *label;
    uint32_t store_type;
    ts_key_id members_key;  // the key of the members (LOMENTRY for SINGLE)
    bool names_def;
    bool values_def;
    const char *what;  // message name of the members map
};

constexpr family_row g_single{"single_onload", QUIVEN_STORE_STUB, QUIVEN_TS_KEY_LOMENTRY, false, false, ""};
constexpr family_row g_hash{"hash_onload", QUIVEN_STORE_HASHMAP, QUIVEN_TS_KEY_LOMENTRY_HASH_PARAMETERS,
                            true, true, "lomentry_hash_parameters"};
constexpr family_row g_array{"array_onload", QUIVEN_STORE_ARRAYMAP,
                             QUIVEN_TS_KEY_LOMENTRY_ARRAY_PARAMETERS, false, true,
                             "lomentry_array_parameters"};

// Puts the members of a HASH or ARRAY object into the store.
int members_fill(const family_row &row, const ts_property *p, quiven_store *st,
                 quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const char *c = p->value;
    if (mp_typeof(*c) != MP_MAP) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of %s", static_cast<unsigned>(mp_typeof(*c)), row.what);
        return ts_fail_structure();
    }
    const uint32_t n = mp_decode_map(&c);
    // Selects which key encodings are accepted: strings or binary for a hash, unsigned integers
    // for an array. Any other pairing is a structure error.
    const bool by_name = row.store_type == QUIVEN_STORE_HASHMAP;
    for (uint32_t i = 0; i < n; i++) {
        const mp_type kt = mp_typeof(*c);
        quiven_store_key key{};
        if (by_name && (kt == MP_STR || kt == MP_BIN)) {
            uint32_t len = 0;
            const char *s = kt == MP_STR ? mp_decode_str(&c, &len) : mp_decode_bin(&c, &len);
            quiven_store_key_set_str(&key, s, len);
        } else if (!by_name && kt == MP_UINT) {
            const uint64_t index = mp_decode_uint(&c);
            // Store keys hold 32-bit indexes. Without this check an index of 4294967296 would be
            // cut to 0 and land on the first element.
            if (index > UINT32_MAX) {
                JLOG(log, JLOG_ERR, "ts", "index[%" PRIu64 "] of a %s's key is too big", index, row.what);
                return ts_fail_structure();
            }
            quiven_store_key_set_int(&key, static_cast<uint32_t>(index));
        } else {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of a %s's key", static_cast<unsigned>(kt), row.what);
            return ts_fail_structure();
        }
        // The cursor stands on the member's value here, and the store keeps that position as raw
        // MessagePack until queue_lomentry_writer turns it into a queued entry. The skip must
        // therefore come after the put.
        if (st->put(&g->env, st, &key, const_cast<char *>(c), 0) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    return 0;
}

// Builds the type record for one shape: a temporary store collects the members' raw values, the
// record is reserved and gets its options, and the store is then written to the heap, which queues
// one rule entry per member. Reservations happen in between, so the record is addressed by offset
// throughout.
int type_record_onload(const family_row &row, ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    const ts_property *members = ts_object_property_get(row.members_key, obj, loader);
    // Sizes the temporary store by the number of members. A members value that is not a map leaves
    // the size at 1 here and is refused later by members_fill.
    uint32_t cap = 1;
    if (members != nullptr && row.store_type != QUIVEN_STORE_STUB && mp_typeof(*members->value) == MP_MAP) {
        const char *c = members->value;
        cap = mp_decode_map(&c);
    }
    ts_store_owner sg(&g->env, quiven_store_create(&g->env, row.store_type, cap));
    if (sg.store == nullptr)
        return -1;
    const int64_t rec = store_alloc(loader, row.label);
    if (rec < 0)
        return -1;
    if (ts_lomentry_store_common_options_load(rec, obj, loader) != 0)
        return -1;
    // Without members the store stays empty but is still written to the heap, so the record's
    // members link gets a header either way.
    if (members != nullptr) {
        if (row.store_type == QUIVEN_STORE_STUB) {
            // The single member sits under integer key 0; resp_marker reads it back with the same
            // key, because a stub store offers no iterator.
            quiven_store_key key{};
            quiven_store_key_set_int(&key, 0);
            if (sg.store->put(&g->env, sg.store, &key, const_cast<char *>(members->value), 0) != 0)
                return -1;
        } else if (members_fill(row, members, sg.store, loader) != 0) {
            return -1;
        }
    }
    // The header offset is known at once, while the member slots fill up later as their entries
    // load.
    const int64_t header = sg.store->to_shm(sg.store, g->heap, queue_lomentry_writer, loader, g->env.log);
    if (header < 0)
        return -1;
    if (!quiven_heap_store(g->heap, field(rec, offsetof(ts_lomentry_store, members)), header))
        return ts_fail_internal();
    // The default entries hang directly off the record instead of being members of the store, so
    // code that walks the members has to visit them separately.
    if (row.names_def)
        if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_NAME_DEF, obj, loader))
            if (ts_add_lomentry_object(field(rec, offsetof(ts_lomentry_store, names_def)), p->value,
                                       nullptr, loader) != 0)
                return -1;
    if (row.values_def)
        if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_VALUE_DEF, obj, loader))
            if (ts_add_lomentry_object(field(rec, offsetof(ts_lomentry_store, values_def)), p->value,
                                       nullptr, loader) != 0)
                return -1;
    return quiven_heap_store(g->heap, obj->target, rec) ? 0 : ts_fail_internal();
}

}  // namespace

int ts_objtype_lomentry_single_onload(ts_object *obj, quiven_ts_loader *loader)
{
    return type_record_onload(g_single, obj, loader);
}
int ts_objtype_lomentry_hash_onload(ts_object *obj, quiven_ts_loader *loader)
{
    return type_record_onload(g_hash, obj, loader);
}
int ts_objtype_lomentry_array_onload(ts_object *obj, quiven_ts_loader *loader)
{
    return type_record_onload(g_array, obj, loader);
}

// ---- TYPES_ARGS -------------------------------------------------------------------------

namespace {

constexpr const char kMaxLevel[] = "MAX_LEVEL";

// Sets the loader's marks on a new argument record: bit 0 of its flags
// (it lives in the read-only heap) and its maximum level from MAX_LEVEL.
int args_finish(quiven_heap *heap, int64_t off, const quiven_hashmap *keys)
{
    // A level of -1 records that the arguments gave no MAX_LEVEL.
    int32_t level = -1;
    // The map values are raw MessagePack pointers put there by parser_args_build, so the type has
    // to be checked before decoding.
    if (const char *v = static_cast<const char *>(quiven_hashmap_get(keys, kMaxLevel, sizeof(kMaxLevel) - 1))) {
        if (mp_typeof(*v) != MP_UINT)
            return ts_fail_structure();
        level = static_cast<int32_t>(mp_decode_uint(&v));
    }
    uint32_t flags = 0;
    // Reads the flags first and ORs the shared mark in, which keeps whatever bits the parser's own
    // allocator set.
    if (!quiven_heap_load(heap, field(off, offsetof(quiven_parser_args, flags)), &flags) ||
        !quiven_heap_store(heap, field(off, offsetof(quiven_parser_args, flags)),
                           flags | QUIVEN_PARSER_ARGS_SHARED) ||
        !quiven_heap_store(heap, field(off, offsetof(quiven_parser_args, max_depth)), level))
        return ts_fail_internal();
    return 0;
}

// The argument record of one parser type from its key map: its offset, or
// -1.
int64_t parser_args_build(const quiven_parser_ops *ops, const ts_property *p, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    const char *c = p->value;
    // The caller has already checked that the value is a map, which mp_decode_map requires.
    const uint32_t n = mp_decode_map(&c);
    ts_hashmap_owner keys(&g->env);
    if (keys.init(n) != 0) {
        JLOG(g->env.log, JLOG_ERR, "ts", "keys allocation failed");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        // Argument names are written as legend keys, so they are resolved to their text first. The
        // parser's hook and args_finish look the arguments up by that text.
        const ts_legend_key *k = quiven_ts_decode_key(&c, "type arg key", loader);
        if (k == nullptr)
            return -1;
        if (quiven_hashmap_put(&g->env, &keys.map, k->name, k->name_len, const_cast<char *>(c), 0) != 0) {
            JLOG(g->env.log, JLOG_ERR, "ts", "keys allocation failed");
            return -1;
        }
        ts_mp_skip(&c, loader);
    }
    // The parser builds its own record from the still encoded values. The marks common to all
    // parsers are added afterwards, once there is a record to put them in.
    const int64_t off = ops->arg_shm_alloc(loader, &keys.map);
    if (off < 0 || args_finish(g->heap, off, &keys.map) != 0)
        return -1;
    return off;
}

}  // namespace

// Builds an array map from point type to argument record and stores its offset in the record's
// args link. Keys without a mapping are skipped unless the load is strict. Keys whose type has no
// parser, or whose parser takes no arguments, are skipped in either mode.
int ts_objtype_type_arg_alloc(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const bool strict = (loader->params->flags & TS_LOAD_STRICT) != 0;
    const quiven_handle *handle = loader->params->handle;
    ts_arraymap_owner m(&g->env);
    for (uint32_t i = 0; i < obj->nprops; i++) {
        const ts_property *p = &obj->props[i];
        const char *name = prop_name(p, loader);
        const uint32_t pt = ts_key_point_type(p->key_id);
        if (pt == 0) {
            if (strict) {
                JLOG(log, JLOG_ERR, "ts", "unknown type mapping for key[%s]", name);
                return fail_badargs();
            }
            JLOG(log, JLOG_DBG, "ts", "unknown type mapping for key[%s]", name);
            continue;
        }
        if (mp_typeof(*p->value) != MP_MAP) {
            JLOG(log, JLOG_ERR, "ts", "value should be a map for key[%s]", name);
            return ts_fail_structure();
        }
        // Without a handle no parser can be found, so every mapped key with a map value is skipped
        // and the resulting argument map is empty.
        const quiven_parser_ops *ops = handle != nullptr ? quiven_parser_ops_get(handle, pt) : nullptr;
        if (ops == nullptr) {
            JLOG(log, JLOG_DBG, "ts", "type[%u] is not a parser for key[%s]", pt, name);
            continue;
        }
        if (ops->arg_shm_alloc == nullptr) {
            JLOG(log, JLOG_DBG, "ts", "parser[%u] cannot create arguments for key[%s]", pt, name);
            continue;
        }
        const int64_t off = parser_args_build(ops, p, loader);
        if (off < 0)
            return -1;
        if (quiven_arraymap_put(&g->env, &m.map, pt, reinterpret_cast<void *>(off)) != 0)
            return -1;
    }
    // The map is written even when every key was skipped, so the args link is set in that case
    // too.
    const int64_t map = quiven_arraymap_to_shm(&m.map, g->heap, ts_shm_write_offset, nullptr, log);
    if (map < 0)
        return -1;
    return quiven_heap_store(g->heap, obj->target, map) ? 0 : ts_fail_internal();
}

// ---- VEXADET_CONTEXTS -------------------------------------------------------------------

int ts_objtype_vexadet_contexts_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const auto *desc = static_cast<const quiven_detect_desc *>(loader->params->vexadet_ctx);
    // Returns success without touching the target slot, so the entry's link keeps its none value
    // when there are no detectors or nothing is listed.
    if (desc == nullptr || quiven_hashmap_len(&desc->detectors) == 0 || obj->nprops == 0)
        return 0;
    const uint32_t n = quiven_hashmap_len(&desc->detectors);
    // Reserves one zeroed 32-bit word per detector, in which a set bit stands for a listed
    // context. Three detectors take 12 bytes aligned to 8; a single one takes 4 bytes aligned to
    // 4.
    const int64_t words = ts_heap_reserve_zero(g->heap, uint64_t{n} * sizeof(uint32_t), n == 1 ? 4 : 8, log);
    if (words < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate memory");
        return -1;
    }
    for (uint32_t i = 0; i < obj->nprops; i++) {
        const ts_property *p = &obj->props[i];
        const char *name = prop_name(p, loader);
        const auto *det = static_cast<const quiven_detect_desc_entry *>(
            quiven_hashmap_get(&desc->detectors, name, prop_name_len(p, loader)));
        // A detector name that the description does not know is passed over before its value is
        // looked at, so the value may have any type.
        if (det == nullptr)
            continue;
        const char *c = p->value;
        if (mp_typeof(*c) != MP_ARRAY) {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of parser[%s] value",
                 static_cast<unsigned>(mp_typeof(*c)), name);
            return ts_fail_structure();
        }
        const uint32_t m = mp_decode_array(&c);
        for (uint32_t j = 0; j < m; j++) {
            const ts_legend_key *k = quiven_ts_decode_key(&c, "libvexa context name", loader);
            if (k == nullptr)
                return -1;
            const auto *ctx = static_cast<const quiven_detect_ctx_desc *>(
                quiven_hashmap_get(&det->contexts, k->name, k->name_len));
            // The detector number indexes the reserved words, so one outside their count is
            // skipped rather than written past the end. Unknown context names are skipped as well.
            if (ctx == nullptr || ctx->detector >= n)
                continue;
            const int64_t w = words + 4 * static_cast<int64_t>(ctx->detector);
            uint32_t bits = 0;
            // Adds one bit to the detector's word and keeps those set earlier. Detector 2 with
            // context index 5 sets 0x20 in the word 8 bytes after the first. The modulo bounds the
            // shift count.
            if (!quiven_heap_load(g->heap, w, &bits) ||
                !quiven_heap_store(g->heap, w, bits | (1u << (ctx->index % QUIVEN_DETECT_CONTEXTS_MAX))))
                return ts_fail_internal();
        }
    }
    return quiven_heap_store(g->heap, obj->target, words) ? 0 : ts_fail_internal();
}

// ---- the type lookup ------------------------------------------------------------------------

int quiven_ts_lomentry_type_lookup(const quiven_heap *heap, const quiven_ts_node *node, uint32_t type,
                                   const void **out)
{
    // Cleared before anything else, so the caller sees null on every path that finds no arguments,
    // including the one for a disabled type.
    if (out != nullptr)
        *out = nullptr;
    // Goes through the offset so that a node outside the used heap is treated as no entry; the
    // answer is then 0, which means enabled.
    const ts_lomentry *e = ts_lomentry_at(heap, ts_heap_offset_of(heap, node));
    if (e == nullptr)
        return 0;
    const int by_default = (e->type & TS_LT_DEFAULT_DISABLED) ? TS_TYPE_DISABLED : 0;
    // Avoids the map search when it could not change the answer. The map matters if some record's
    // switch differs from the default, or if the caller wants arguments and some record has them.
    // An entry whose map is set while both bits are clear is therefore answered by its default.
    const bool consult =
        (e->type & TS_LT_SWITCH_DIFFERS) != 0 || (out != nullptr && (e->type & TS_LT_HAS_ARGS) != 0);
    if (!consult)
        return by_default;
    const ts_lomentry_store *s = ts_lomentry_store_at(
        heap, ts_heap_offset_of(heap, quiven_arraymap_shm_get(heap, e->types, type)));
    if (s == nullptr)
        return by_default;
    // A record that exists overrides the default in both directions. With the default disabled and
    // a record for type 10 without the disabled flag, type 10 gives 0, while a type without a
    // record gives TS_TYPE_DISABLED.
    if (s->flags & TS_STORE_TYPE_DISABLED)
        return TS_TYPE_DISABLED;
    if (out != nullptr && s->args >= 0)
        *out = quiven_arraymap_shm_get(heap, s->args, type);
    return 0;
}

// ---- response points ------------------------------------------------------------------------

namespace {


// Whether an entry or one below it reports its point in responses; marks
// (mode bit 7) every entry with such an entry below it.  Each entry is
// judged once: entries that references share are not walked again.
class resp_marker {
public:
    // The memo allocates through the environment's memory handle, so running out of memory
    // surfaces as std::bad_alloc; the marker has to be used inside a try block, as in
    // ts_lomentry_mark_responses.
    resp_marker(quiven_heap *heap, jlog *log, const quiven_env *env)
        : heap_(heap), log_(log), memo_(16, std::hash<int64_t>(), std::equal_to<int64_t>(),
                                        ts_mem_allocator<std::pair<const int64_t, bool>>(env))
    {
    }

    // 1 or 0 for the answer, -1 on failure.
    int visit(int64_t entry, uint32_t depth)
    {
        const ts_lomentry *e = ts_lomentry_at(heap_, entry);
        if (e == nullptr)
            return 0;
        // The entry goes into the memo as "no" before its children are walked. If references lead
        // back to it during the walk, it answers 0 there and the recursion ends instead of going
        // round.
        auto [it, fresh] = memo_.emplace(entry, false);
        if (!fresh)
            return it->second ? 1 : 0;
        // Bounds the recursion. Depth grows by one per rule entry on the path, and entries already
        // in the memo return before this test.
        if (depth > TS_MAX_ENTRY_DEPTH) {
            JLOG(log_, JLOG_ERR, "ts", "rule entries nested too deep");
            return ts_fail_structure();
        }
        const bool self = (e->mode & TS_LE_RESP_POINT_MASK) != 0;
        const int64_t types = e->types;
        int below = 0;
        quiven_shm_iter it2;
        quiven_arraymap_shm_iter_init(&it2, heap_, types);
        for (; it2.slot != nullptr; quiven_arraymap_shm_iter_next(&it2)) {
            const int r = visit_store(ts_heap_offset_of(heap_, quiven_shm_iter_value(heap_, &it2)), depth);
            if (r < 0)
                return -1;
            // The loop goes on after a reporting entry has been found, because each branch still
            // needs its own marks.
            below |= r;
        }
        // The mark speaks of entries below this one. An entry that reports its own point but has
        // none below is left unmarked, yet it still answers 1, so that its parents get marked.
        if (below) {
            uint8_t mode = 0;
            if (!quiven_heap_load(heap_, entry, &mode) ||
                !quiven_heap_store(heap_, entry, static_cast<uint8_t>(mode | TS_LE_RESP_BELOW)))
                return ts_fail_internal();
        }
        // Looks the entry up again instead of using the iterator from the emplace: the recursion
        // adds entries to the memo, and a rehash invalidates iterators.
        memo_[entry] = self || below;
        return (self || below) ? 1 : 0;
    }

private:
    int visit_store(int64_t store, uint32_t depth)
    {
        const ts_lomentry_store *s = ts_lomentry_store_at(heap_, store);
        if (s == nullptr)
            return 0;
        const int64_t members = s->members, names = s->names_def, values = s->values_def;
        int any = 0;
        const uint32_t t = quiven_store_shm_type(heap_, members);
        const quiven_store_shm_row &row = quiven_store_shm_ops[t];
        // Hash and array members are walked with the store type's own iterator, and each value
        // leads to a rule entry one level deeper.
        if (t != QUIVEN_STORE_NONE && row.iter_init != nullptr) {
            quiven_shm_iter it;
            for (row.iter_init(&it, members, heap_); it.slot != nullptr; row.iter_next(&it, members, heap_)) {
                const int r = visit(ts_heap_offset_of(heap_, quiven_shm_iter_value(heap_, &it)), depth + 1);
                if (r < 0)
                    return -1;
                any |= r;
            }
        } else if (t != QUIVEN_STORE_NONE && row.len(heap_, members) != 0) {
            // A store without an iterator that is not empty holds its one member under key 0, as
            // type_record_onload puts it.
            quiven_store_key key{};
            quiven_store_key_set_int(&key, 0);
            const int r = visit(ts_heap_offset_of(heap_, row.get(heap_, members, &key)), depth + 1);
            if (r < 0)
                return -1;
            any |= r;
        }
        // The default entries for names and values are rule entries too and can report a point. An
        // unset link answers 0.
        for (int64_t d : {names, values}) {
            const int r = visit(d, depth + 1);
            if (r < 0)
                return -1;
            any |= r;
        }
        return any;
    }

    quiven_heap *heap_;
    jlog *log_;
    std::unordered_map<int64_t, bool, std::hash<int64_t>, std::equal_to<int64_t>,
                       ts_mem_allocator<std::pair<const int64_t, bool>>>
        memo_;
};

}  // namespace

// Applies the type bits to the rule entries found one level down: for each given entry, the
// members of every type record in its types map. Records whose store has no iterator are passed
// over, and the given entries themselves are not changed. Applying bits that are already set does
// no harm, since the pass only adds them.
int ts_lomentry_parts_types_apply(quiven_ts_loader *loader, const int64_t *entries, uint64_t count)
{
    quiven_heap *heap = menv(loader)->heap;
    for (uint64_t i = 0; i < count; i++) {
        const ts_lomentry *e = ts_lomentry_at(heap, entries[i]);
        if (e == nullptr)
            continue;
        quiven_shm_iter types;
        for (quiven_arraymap_shm_iter_init(&types, heap, e->types); types.slot != nullptr;
             quiven_arraymap_shm_iter_next(&types)) {
            const ts_lomentry_store *s =
                ts_lomentry_store_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &types)));
            if (s == nullptr)
                continue;
            const int64_t members = s->members;
            const uint32_t t = quiven_store_shm_type(heap, members);
            const quiven_store_shm_row &row = quiven_store_shm_ops[t];
            if (t == QUIVEN_STORE_NONE || row.iter_init == nullptr)
                continue;
            quiven_shm_iter it;
            for (row.iter_init(&it, members, heap); it.slot != nullptr; row.iter_next(&it, members, heap)) {
                const int64_t part = ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it));
                const ts_lomentry *p = ts_lomentry_at(heap, part);
                // Each member is judged by its own types map and its own default, not by those of
                // the entry above it.
                if (p != nullptr && types_bits_apply(heap, part, p->types) != 0)
                    return -1;
            }
        }
    }
    return 0;
}

// Marks the trees below all given entries. It needs finished trees, since an entry still waiting
// in the queue has no offset in its slot and would be taken as absent.
int ts_lomentry_mark_responses(quiven_ts_loader *loader, const int64_t *entries, uint64_t count)
{
    quiven_module_env *g = menv(loader);
    try {
        // One marker serves all the entries, so a subtree shared between several of them is walked
        // once and its answer reused.
        resp_marker m(g->heap, g->env.log, &g->env);
        for (uint64_t i = 0; i < count; i++)
            if (m.visit(entries[i], 0) < 0)
                return -1;
    } catch (const std::bad_alloc &) {
        return -1;  // the memory handle has set the last error
    }
    return 0;
}
