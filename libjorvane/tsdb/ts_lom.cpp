// Location rule sets and the policies that live in them (see ts_lom.h).
// Records are written through offsets: every reservation may move the heap.

#include "tsdb/ts_lom.h"

#include <msgpuck.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "core/quiven_arraymap.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_list.h"
#include "core/quiven_store.h"
#include "main/quiven_point_types.h"
#include "quiven.h"
#include "tsdb/quiven_rule_types.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_mem.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_owners.h"
#include "tsdb/ts_regexps.h"
#include "tsdb/ts_settings.h"

namespace {

using ts_load::field;
using ts_load::menv;

// Logs the MessagePack type found in `value` and hands back the -1 of ts_fail_structure, with last
// error 36 set. A caller can therefore refuse a property with one return statement.
int invalid_type(jlog *log, const char *what, const char *value)
{
    JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of %s", static_cast<unsigned>(mp_typeof(*value)), what);
    return ts_fail_structure();
}

// A member of the request-parts store being written: a rule entry already
// built (offset), or a key's value to be queued as a rule entry.
struct part_member {
    // Read only when `value` is null. It is an offset and not a pointer, so it still names the
    // entry after the heap has moved.
    int64_t entry;
    // Points at the value's encoding inside the payload. Being non-null is what marks the member
    // as one still to be queued.
    const char *value;
};

// Fills one member slot while the store is being written to the heap. A ready entry has its offset
// stored at once. A raw value is only queued here, with the slot as the target of the new object,
// so that slot gets its entry when the queue reaches the object. `user` has to be the loader,
// because the queued case needs it.
int part_writer(int64_t slot, void *value, quiven_heap *heap, void *user)
{
    const auto *m = static_cast<const part_member *>(value);
    if (m->value != nullptr)
        return ts_add_lomentry_object(slot, m->value, nullptr, static_cast<quiven_ts_loader *>(user));
    return quiven_heap_store(heap, slot, m->entry) ? 0 : -1;
}

}  // namespace

// ---- LOM ----------------------------------------------------------------------------------

int ts_objtype_lom_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // The rule set is built in a local image while everything it refers to is reserved in the
    // heap, and the image is copied into its record once the request parts are written. Child
    // objects are queued last, with fields of that record as their targets. The heap may move at
    // each reservation in between, so the code keeps offsets and turns one into an address only at
    // the moment of copying.
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    auto prop = [&](uint32_t key) { return ts_object_property_get(key, obj, loader); };
    const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_lom), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot allocate memory");
        return -1;
    }
    JLOG(log, JLOG_DBG, "ts", "alloc %" PRId64, rec);
    // The store comes first because the request-parts entry is created around its offset. Its
    // `members` field is filled in further down, when the map of parts has been written and its
    // header offset is known.
    const int64_t store = store_alloc(loader, "set_alloc ts_store");
    if (store < 0)
        return -1;
    const int64_t parts = entry_alloc_with_type(loader, QUIVEN_PT_HTTP_PACKET, store);
    if (parts < 0)
        return -1;
    JLOG(log, JLOG_DBG, "ts", "alloc entry %" PRId64, parts);
    quiven_ts_lom lom{};
    // Stays -1 when the document gives no data limit, which keeps "not given" distinct from a
    // limit of 0.
    lom.data_size_limit = -1;
    lom.tags = lom.response_headers = lom.html_resp_ct_regexp = lom.action_name = lom.action_ext =
        QUIVEN_HEAP_NONE;
    lom.disabled_response_stamps = lom.time_limit = lom.response_conds = lom.cred_stuff = QUIVEN_HEAP_NONE;
    lom.spec_policies = lom.gql_limits = lom.file_upload = QUIVEN_HEAP_NONE;
    lom.request_parts = parts;

    if (const ts_property *p = prop(QUIVEN_TS_KEY_TIME_OVERLIMIT_RESET)) {
        if (mp_typeof(*p->value) != MP_BOOL)
            return invalid_type(log, "time_overlimit_reset", p->value);
        const char *c = p->value;
        lom.time_overlimit_reset = mp_decode_bool(&c) ? 1 : 0;
    }
    if (const ts_property *p = prop(QUIVEN_TS_KEY_DATA_SIZE_LIMIT)) {
        const mp_type t = mp_typeof(*p->value);
        if (t != MP_UINT && t != MP_INT)
            return invalid_type(log, "data_limit", p->value);
        const char *c = p->value;
        // Unsigned values are capped at UINT32_MAX before the cast, so 5000000000 becomes
        // 4294967295 and a value of 2^63 or more cannot turn negative in the signed field. Values
        // encoded as signed integers are taken as they are.
        const int64_t v = t == MP_UINT ? static_cast<int64_t>(std::min<uint64_t>(mp_decode_uint(&c), UINT32_MAX))
                                       : mp_decode_int(&c);
        lom.data_size_limit = v;
    }
    if (const ts_property *p = prop(QUIVEN_TS_KEY_HTML_RESP_MAX_NVALUES_PER_KEY)) {
        if (mp_typeof(*p->value) != MP_UINT)
            return invalid_type(log, "html_resp_max_nvalues_per_key", p->value);
        const char *c = p->value;
        lom.html_resp_max_nvalues = mp_decode_uint(&c);
    }
    // The property is looked up here only to learn whether it is present; ts_regexps_array_onload
    // gets the object and the key and works from those. The pair record is reserved before the
    // list, and the list offset is then stored through the pair's offset, which holds good even if
    // building the list moved the heap.
    if (const ts_property *p = prop(QUIVEN_TS_KEY_CRED_STUFF_CONFIG)) {
        const int64_t pair = quiven_tsentry_regexps_alloc(loader);
        if (pair < 0)
            return -1;
        lom.cred_stuff = pair;
        int64_t list = -1;
        if (ts_regexps_array_onload(obj, loader, QUIVEN_TS_KEY_CRED_STUFF_CONFIG, TS_OBJ_CRED_STUFF_REGEX,
                                    &list) != 0)
            return -1;
        if (!quiven_heap_store(g->heap, field(pair, offsetof(quiven_tsentry_regexps, list)), list))
            return ts_fail_internal();
        (void)p;
    }

    // The members of the request parts: the keyed parts get an entry of
    // their own whose types map leads to the key's type record; the others
    // are the key's rule entry itself.
    struct keyed_part {
        ts_key_id key;
        // Serves both as the index into `members` and as the integer key in the store, so it has
        // to stay below TS_REQUEST_PARTS.
        uint32_t part;
        // The point type under which the key's value is queued in the part's own entry.
        uint32_t type;
    };
    static const keyed_part keyed[] = {
        {QUIVEN_TS_KEY_GETS, TS_PART_QUERY, QUIVEN_PT_URLENC},
        {QUIVEN_TS_KEY_HEADERS, TS_PART_HEADERS, QUIVEN_PT_HEADER},
        {QUIVEN_TS_KEY_PATHS, TS_PART_PATH, QUIVEN_PT_PATH},
        {QUIVEN_TS_KEY_RESP_HEADERS, TS_PART_RESP_HEADERS, QUIVEN_PT_RESPONSE_HEADERS},
    };
    struct plain_part {
        ts_key_id key;
        uint32_t part;
    };
    static const plain_part plain[] = {
        {QUIVEN_TS_KEY_POST, TS_PART_BODY},
        {QUIVEN_TS_KEY_URI, TS_PART_URI},
        {QUIVEN_TS_KEY_RESP_BODY, TS_PART_RESP_BODY},
        {QUIVEN_TS_KEY_REMOTE_ADDR, TS_PART_REMOTE_ADDR},
    };
    // The store is given pointers to these elements, and part_writer follows them during to_shm,
    // so the array has to live and keep its contents until that call returns. Zeroing it leaves
    // `value` null in each element, which is what lets the keyed parts pass as ready entries.
    part_member members[TS_REQUEST_PARTS]{};
    ts_store_owner sg(&g->env, quiven_store_create(&g->env, QUIVEN_STORE_ARRAYMAP, TS_REQUEST_PARTS));
    if (sg.store == nullptr)
        return -1;
    for (const keyed_part &k : keyed) {
        const ts_property *p = prop(k.key);
        if (p == nullptr)
            continue;
        const int64_t e = entry_alloc_with_queued_type(loader, k.type, p);
        if (e < 0)
            return -1;
        members[k.part].entry = e;
        quiven_store_key key{};
        quiven_store_key_set_int(&key, k.part);
        if (sg.store->put(&g->env, sg.store, &key, &members[k.part], 0) != 0)
            return -1;
    }
    // No entry is made for these here. Setting `value` makes part_writer queue the property's
    // value as a rule entry, aimed directly at the member's slot.
    for (const plain_part &k : plain) {
        const ts_property *p = prop(k.key);
        if (p == nullptr)
            continue;
        members[k.part].value = p->value;
        quiven_store_key key{};
        quiven_store_key_set_int(&key, k.part);
        if (sg.store->put(&g->env, sg.store, &key, &members[k.part], 0) != 0)
            return -1;
    }
    // Writes the collected parts to the heap and calls part_writer for their slots. The loader
    // goes along as `user` so that the plain parts can be queued from inside that call.
    const int64_t header = sg.store->to_shm(sg.store, g->heap, part_writer, loader, log);
    if (header < 0)
        return -1;
    if (!quiven_heap_store(g->heap, field(store, offsetof(ts_lomentry_store, members)), header))
        return ts_fail_internal();

    // The address is looked up only now, since the reservations made after `rec` may have moved
    // the heap.
    char *dst = quiven_heap_span(g->heap, rec, sizeof(lom));
    if (dst == nullptr)
        return ts_fail_internal();
    // The copy has to come before the children below are loaded. Each of them writes an offset
    // into its own field of this record, and a later copy of the image would overwrite those
    // offsets with the initial values.
    memcpy(dst, &lom, sizeof(lom));

    struct nested {
        ts_key_id key;
        size_t off;
    };
    // Pairs a key with the record field that receives the offset of the object built from it. A
    // new nested policy needs a row here as well as a field in the record.
    static const nested nest[] = {
        {QUIVEN_TS_KEY_RESPONSE_CONDS, offsetof(quiven_ts_lom, response_conds)},
        {QUIVEN_TS_KEY_TIME_OVERLIMIT, offsetof(quiven_ts_lom, time_limit)},
        {QUIVEN_TS_KEY_TAGS, offsetof(quiven_ts_lom, tags)},
        {QUIVEN_TS_KEY_RESPONSE_HEADERS, offsetof(quiven_ts_lom, response_headers)},
        {QUIVEN_TS_KEY_API_SPEC_POLICIES, offsetof(quiven_ts_lom, spec_policies)},
        {QUIVEN_TS_KEY_HTML_RESP_CT_REGEXP, offsetof(quiven_ts_lom, html_resp_ct_regexp)},
        {QUIVEN_TS_KEY_DISABLED_RESPONSE_STAMPS, offsetof(quiven_ts_lom, disabled_response_stamps)},
        {QUIVEN_TS_KEY_RULE_CONDITIONS, offsetof(quiven_ts_lom, rule_conditions)},
        {QUIVEN_TS_KEY_GQL_LIMITS, offsetof(quiven_ts_lom, gql_limits)},
        {QUIVEN_TS_KEY_FILE_UPLOAD_POLICY, offsetof(quiven_ts_lom, file_upload)},
        {QUIVEN_TS_KEY_ACTION_NAME, offsetof(quiven_ts_lom, action_name)},
        {QUIVEN_TS_KEY_ACTION_EXT, offsetof(quiven_ts_lom, action_ext)},
    };
    // This only queues the objects. Their onloads run after this one has returned, and each gets
    // the heap offset of its field as the target to fill.
    for (const nested &n : nest)
        if (const ts_property *p = prop(n.key))
            if (ts_add_object_by_key(field(rec, n.off), p, nullptr, loader) != 0)
                return -1;
    // Remembers the rule set for ts_request_parts_pass. The list holds pointers, so the offset
    // travels as one and is turned back into an integer when the list is read; it must not be
    // dereferenced.
    if (quiven_list_add(&g->env, &loader->loms, reinterpret_cast<void *>(rec)) != 0) {
        JLOG(log, JLOG_ERR, "ts", "Cannot allocate an object");
        return -1;
    }
    return quiven_heap_store(g->heap, obj->target, rec) ? 0 : ts_fail_internal();
}

// Works on the rule sets that ts_objtype_lom_onload put in loader->loms, so those have to be
// loaded before it runs. It gathers the offsets of their request parts, applies the types to all
// of them in one call, and marks the responses only if that succeeded.
int ts_request_parts_pass(quiven_ts_loader *loader)
{
    quiven_module_env *g = menv(loader);
    try {
        std::vector<int64_t, ts_mem_allocator<int64_t>> parts{ts_mem_allocator<int64_t>(&g->env)};
        quiven_list_iter it;
        quiven_list_iter_init(&it, &loader->loms);
        while (quiven_list_iter_has_next(&it)) {
            // Undoes the cast made when the rule set was added to the list: the value is a heap
            // offset. An offset at which no rule set can be read is passed over without failing
            // the load.
            const auto rec = static_cast<int64_t>(reinterpret_cast<intptr_t>(quiven_list_iter_next(&it)));
            if (const quiven_ts_lom *lom = quiven_ts_lom_at(g->heap, rec))
                parts.push_back(lom->request_parts);
        }
        if (ts_lomentry_parts_types_apply(loader, parts.data(), parts.size()) != 0)
            return -1;
        return ts_lomentry_mark_responses(loader, parts.data(), parts.size());
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// ---- TAGS ---------------------------------------------------------------------------------

namespace {

// Receives a map value that points at a tag's encoding in the payload, and has that encoding
// copied into the heap with its offset stored in the slot.
int tag_writer(int64_t slot, void *value, quiven_heap *heap, void *user)
{
    return ts_storeshm_tag_item(slot, static_cast<const char *>(value), heap,
                                static_cast<quiven_ts_loader *>(user));
}

}  // namespace

int ts_objtype_tags_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // Collects the tags in a private map from legend name to the place of the value in the
    // payload, then writes the map to the heap in one go. Values are neither decoded nor checked
    // for type here, so a tag may be a string, a number or a container.
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    ts_hashmap_owner tags(&g->env);
    if (tags.init(obj->nprops) != 0) {
        JLOG(log, JLOG_ERR, "ts", "temporary tags allocation failed");
        return -1;
    }
    for (uint32_t i = 0; i < obj->nprops; i++) {
        const ts_property *p = &obj->props[i];
        // Tags take their names from the legend and not from the fixed key ids, so the code has to
        // lead to an initialised slot that carries a name. A code that does not is reported as an
        // internal error, last error 3, and not as a structure error.
        if (p->code >= loader->keys_count || loader->keys[p->code].name == nullptr)
            return ts_fail_internal();
        const ts_legend_key &k = loader->keys[p->code];
        // The cast away from const is there because the map stores plain pointers; tag_writer
        // reads the value as const again. Only a result of -1 stops the load, and any other result
        // lets the loop go on to the next property.
        const int r = quiven_hashmap_put(&g->env, &tags.map, k.name, k.name_len, const_cast<char *>(p->value),
                                         QUIVEN_HASHMAP_PUT_UNIQUE);
        if (r == -1) {
            JLOG(log, JLOG_ERR, "ts", "temporary tags allocation failed");
            return -1;
        }
    }
    const int64_t off = quiven_hashmap_to_shm(&tags.map, g->heap, tag_writer, loader, log);
    if (off < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot store tags");
        return -1;
    }
    return quiven_heap_store(g->heap, obj->target, off) ? 0 : ts_fail_internal();
}

// ---- TIME_OVERLIMIT --------------------------------------------------------------------------

int ts_objtype_time_overlimit_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // All three properties are required, and their types are checked before any is decoded, since
    // the mp_decode functions expect the caller to have checked the type. The record is reserved
    // and linked to the target first, and its contents are copied in at the end.
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_time_overlimit), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    if (!quiven_heap_store(g->heap, obj->target, rec))
        return ts_fail_internal();
    const ts_property *ot = ts_object_property_get(QUIVEN_TS_KEY_TIME_OVERLIMIT_OTIME, obj, loader);
    const ts_property *rf = ts_object_property_get(QUIVEN_TS_KEY_TIME_OVERLIMIT_RESET_FLAG, obj, loader);
    const ts_property *af = ts_object_property_get(QUIVEN_TS_KEY_TIME_OVERLIMIT_ATTACK_FLAG, obj, loader);
    if (ot == nullptr || rf == nullptr || af == nullptr)
        return ts_fail_structure();
    if (mp_typeof(*ot->value) != MP_UINT)
        return invalid_type(log, "time_overlimit_otime", ot->value);
    if (mp_typeof(*rf->value) != MP_BOOL)
        return invalid_type(log, "time_overlimit_reset_flag", rf->value);
    if (mp_typeof(*af->value) != MP_BOOL)
        return invalid_type(log, "time_overlimit_attack_flag", af->value);
    const char *c = ot->value;
    const uint64_t ms = mp_decode_uint(&c);
    c = rf->value;
    const bool reset = mp_decode_bool(&c);
    c = af->value;
    const bool attack = mp_decode_bool(&c);
    quiven_ts_time_overlimit t{};
    // The attack flag takes precedence: with both flags true the action is TS_TIME_LIMIT_ATTACK,
    // and the reset flag counts only when the attack flag is false.
    t.action = attack ? TS_TIME_LIMIT_ATTACK : reset ? TS_TIME_LIMIT_RESET : TS_TIME_LIMIT_NONE;
    // Splits milliseconds into whole seconds and nanoseconds: 2500 gives sec 2 and nsec 500000000.
    // The remainder is at most 999, so nsec stays below one second.
    t.sec = static_cast<int64_t>(ms / 1000);
    t.nsec = static_cast<int64_t>(ms % 1000) * 1000000;
    // Nothing has been reserved since `rec`, so the offset can be added to the heap's current base
    // directly. A reservation added above would be harmless only as long as the base is still read
    // here and not earlier.
    memcpy(g->heap->base + rec, &t, sizeof(t));
    return 0;
}

// ---- RESPONSE_CONDS ---------------------------------------------------------------------------

void quiven_ts_response_conds_default(quiven_ts_response_conds *out)
{
    *out = quiven_ts_response_conds{};
    // With every bit set, no parser type is excluded. The enable_parsers field keeps the zero from
    // the initialisation above, so the parsers are off unless the document turns them on.
    out->parser_types[0] = out->parser_types[1] = UINT64_MAX;
    out->nesting_limit = 65535;
    out->size_limit = UINT32_MAX;
    out->chance = 1.0;
}

int ts_objtype_response_conds_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // Starts from the same defaults that quiven_ts_response_conds_get hands out, lets each
    // property that is present replace its own field, and copies the result into the record at the
    // end. A key that is missing therefore means the default and not zero.
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_response_conds), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    if (!quiven_heap_store(g->heap, obj->target, rec))
        return ts_fail_internal();
    quiven_ts_response_conds rc;
    quiven_ts_response_conds_default(&rc);
    auto prop = [&](uint32_t key) { return ts_object_property_get(key, obj, loader); };
    if (const ts_property *p = prop(QUIVEN_TS_KEY_RESPONSE_CONDS_ENABLE_PARSERS)) {
        if (mp_typeof(*p->value) != MP_BOOL)
            return invalid_type(log, "RESPONSE_CONDS_ENABLE_PARSERS", p->value);
        const char *c = p->value;
        rc.enable_parsers = mp_decode_bool(&c) ? 1 : 0;
    }
    if (const ts_property *p = prop(QUIVEN_TS_KEY_RESPONSE_CONDS_LIMIT_PARSERS)) {
        const char *c = p->value;
        if (mp_typeof(*c) != MP_ARRAY)
            return invalid_type(log, "RESPONSE_CONDS_LIMIT_PARSERS value", c);
        const uint32_t n = mp_decode_array(&c);
        // A list turns the meaning round, from all types allowed to only the listed ones. The mask
        // is cleared before the loop, so an empty array leaves no type allowed.
        rc.parser_types[0] = rc.parser_types[1] = 0;
        for (uint32_t i = 0; i < n; i++) {
            const ts_legend_key *k = quiven_ts_decode_key(&c, "response parser type value", loader);
            if (k == nullptr)
                return -1;
            const uint32_t pt = ts_key_point_type(k->key_id);
            // Zero means that the key has no point type. A strict load fails on it with
            // QUIVEN_ERR_BADARGS; otherwise the element is skipped and the rest of the list still
            // counts.
            if (pt == 0) {
                if (loader->params->flags & TS_LOAD_STRICT) {
                    JLOG(log, JLOG_ERR, "ts", "unknown type mapping for key[%s]", k->name);
                    quiven_set_last_error(QUIVEN_ERR_BADARGS);
                    return -1;
                }
                continue;
            }
            // The two words form one bit set indexed by point type: type 70 sets bit 6 of word 1.
            // The 1 has to be 64 bits wide, because shifting a plain int that far is undefined.
            rc.parser_types[pt / 64] |= uint64_t{1} << (pt % 64);
        }
    }
    struct uint_key {
        ts_key_id key;
        const char *name;
    };
    // The order of the rows matters, since the DEEP and DEPTH keys write the same field: with 10
    // for DEEP and 20 for DEPTH the nesting limit ends up as 20.
    static const uint_key uints[] = {
        {QUIVEN_TS_KEY_RESPONSE_CONDS_LIMIT_SIZE, "RESPONSE_CONDS_LIMIT_SIZE"},
        {QUIVEN_TS_KEY_RESPONSE_CONDS_LIMIT_DEEP, "RESPONSE_CONDS_LIMIT_DEEP"},
        {QUIVEN_TS_KEY_RESPONSE_CONDS_LIMIT_DEPTH, "RESPONSE_CONDS_LIMIT_DEPTH"},
    };
    for (const uint_key &k : uints) {
        const ts_property *p = prop(k.key);
        if (p == nullptr)
            continue;
        if (mp_typeof(*p->value) != MP_UINT)
            return invalid_type(log, k.name, p->value);
        const char *c = p->value;
        const uint64_t v = mp_decode_uint(&c);
        if (k.key == QUIVEN_TS_KEY_RESPONSE_CONDS_LIMIT_SIZE)
            rc.size_limit = v;
        else
            rc.nesting_limit = static_cast<uint32_t>(v);  // LIMIT_DEPTH comes last and wins
    }
    if (const ts_property *p = prop(QUIVEN_TS_KEY_RESPONSE_CONDS_LIMIT_CHANCE)) {
        const char *c = p->value;
        // Only floating-point encodings are accepted, so a chance written as the integer 1 is
        // refused as an invalid type.
        if (mp_typeof(*c) == MP_DOUBLE)
            rc.chance = mp_decode_double(&c);
        else if (mp_typeof(*c) == MP_FLOAT)
            rc.chance = mp_decode_float(&c);
        else
            return invalid_type(log, "RESPONSE_CONDS_LIMIT_CHANCE", c);
    }
    memcpy(g->heap->base + rec, &rc, sizeof(rc));
    return 0;
}

// Returns -1, with *out untouched, only when there is no heap or no rule set. In the other cases
// it returns 0 with a complete answer: the defaults are laid down first, and the stored record
// replaces them as a whole if there is one to read.
int quiven_ts_response_conds_get(const quiven_heap *heap, int64_t lom, quiven_ts_response_conds *out)
{
    if (heap == nullptr || lom == QUIVEN_HEAP_NONE)
        return -1;
    quiven_ts_response_conds_default(out);
    const quiven_ts_lom *l = quiven_ts_lom_at(heap, lom);
    if (l == nullptr)
        return 0;
    if (const char *rc = quiven_heap_span(heap, l->response_conds, sizeof(quiven_ts_response_conds)))
        memcpy(out, rc, sizeof(*out));
    return 0;
}

// ---- GQL_LIMITS ---------------------------------------------------------------------------------

int ts_objtype_gql_limits_onload(ts_object *obj, quiven_ts_loader *loader)
{
    // Limits, flags and mode are gathered in a local record that is copied into the heap at the
    // end. For each of these keys a nil value is treated the same as a missing one.
    quiven_module_env *g = menv(loader);
    jlog *log = g->env.log;
    const int64_t rec = ts_heap_reserve_zero(g->heap, sizeof(quiven_ts_gql_limits), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    if (!quiven_heap_store(g->heap, obj->target, rec))
        return ts_fail_internal();
    quiven_ts_gql_limits gl{};
    auto prop = [&](uint32_t key) { return ts_object_property_get(key, obj, loader); };
    struct limit_key {
        ts_key_id key;
        uint32_t *out;
    };
    // Not static, unlike the other tables, because its pointers lead into the local `gl` of this
    // call.
    const limit_key limits[] = {
        {QUIVEN_TS_KEY_GQL_DEPTH, &gl.depth},       {QUIVEN_TS_KEY_GQL_VALUE_SIZE, &gl.value_size},
        {QUIVEN_TS_KEY_GQL_ALIASES, &gl.aliases},   {QUIVEN_TS_KEY_GQL_DOC_SIZE, &gl.doc_size},
        {QUIVEN_TS_KEY_GQL_DOCS_PER_BATCH, &gl.docs_per_batch},
    };
    for (const limit_key &k : limits) {
        const ts_property *p = prop(k.key);
        // A limit left nil is no limit: 0 would make every document exceed.
        if (p == nullptr || mp_typeof(*p->value) == MP_NIL) {
            *k.out = TS_GQL_NO_LIMIT;
            continue;
        }
        if (mp_typeof(*p->value) != MP_UINT)
            return invalid_type(log, ts_key_name(k.key), p->value);
        const char *c = p->value;
        *k.out = static_cast<uint32_t>(mp_decode_uint(&c));
    }
    struct flag_key {
        ts_key_id key;
        uint8_t bit;
    };
    static const flag_key flags[] = {{QUIVEN_TS_KEY_GQL_INTROSPECTION, TS_GQL_INTROSPECTION},
                                     {QUIVEN_TS_KEY_GQL_DEBUG, TS_GQL_DEBUG}};
    for (const flag_key &k : flags) {
        const ts_property *p = prop(k.key);
        // The bit stays clear for a missing key, for nil and for false alike; only an explicit
        // true sets it.
        if (p == nullptr || mp_typeof(*p->value) == MP_NIL)
            continue;
        if (mp_typeof(*p->value) != MP_BOOL)
            return invalid_type(log, ts_key_name(k.key), p->value);
        const char *c = p->value;
        if (mp_decode_bool(&c))
            gl.flags |= k.bit;
    }
    // GQL_MODE takes precedence over GQL_ENABLED, which is looked at only when the mode is missing
    // or nil. With the mode "block" and enabled false, the result is TS_GQL_MODE_BLOCK.
    const ts_property *mode = prop(QUIVEN_TS_KEY_GQL_MODE);
    if (mode != nullptr && mp_typeof(*mode->value) != MP_NIL) {
        const char *c = mode->value;
        if (mp_typeof(*c) != MP_STR)
            return invalid_type(log, ts_key_name(QUIVEN_TS_KEY_GQL_MODE), c);
        uint32_t n = 0;
        const char *s = mp_decode_str(&c, &n);
        if (n == 0) {
            JLOG(log, JLOG_ERR, "ts", "unexpected empty value of GQL_MODE");
            return ts_fail_structure();
        }
        // The two arrays run in parallel: the index of the matched word picks the mode, so
        // "monitoring" at index 2 gives TS_GQL_MODE_MONITORING. A new word needs an entry at the
        // same place in both, and the count passed to ts_word_match has to grow with them.
        static const char *const words[] = {"default", "off", "monitoring", "block"};
        static const uint32_t modes[] = {TS_GQL_MODE_DEFAULT, TS_GQL_MODE_OFF, TS_GQL_MODE_MONITORING,
                                         TS_GQL_MODE_BLOCK};
        const int w = ts_word_match(s, n, words, 4);
        if (w < 0) {
            // The string lies in the payload without a terminating NUL, so the length has to be
            // given when it is printed.
            JLOG(log, JLOG_ERR, "ts", "invalid value[%.*s] of GQL_MODE", static_cast<int>(n), s);
            return ts_fail_structure();
        }
        gl.mode = modes[w];
    } else if (const ts_property *en = prop(QUIVEN_TS_KEY_GQL_ENABLED);
               en != nullptr && mp_typeof(*en->value) != MP_NIL) {
        if (mp_typeof(*en->value) != MP_BOOL)
            return invalid_type(log, ts_key_name(QUIVEN_TS_KEY_GQL_ENABLED), en->value);
        const char *c = en->value;
        // The flag can only choose between two modes: true gives the default mode, and false
        // switches the checks off.
        gl.mode = mp_decode_bool(&c) ? TS_GQL_MODE_DEFAULT : TS_GQL_MODE_OFF;
    }
    memcpy(g->heap->base + rec, &gl, sizeof(gl));
    return 0;
}

// ---- what the flow engine reads of a selected rule set and its entries --------------------

namespace {

// Turns a pointer into the heap back into an offset and asks quiven_heap_span for sizeof(T) bytes
// there, so a caller gets either a whole record or null.
template <typename T>
const T *record_of(const quiven_heap *heap, const void *p)
{
    return reinterpret_cast<const T *>(quiven_heap_span(heap, ts_heap_offset_of(heap, p), sizeof(T)));
}

}  // namespace

const void *quiven_ts_lom_headers_get(const quiven_env *, const quiven_heap *heap, const quiven_ts_node *node)
{
    const quiven_ts_lom *l = record_of<quiven_ts_lom>(heap, node);
    if (l == nullptr)
        return nullptr;
    // The size of the header list depends on its own count, so it is read in two steps: first the
    // 32-bit count at the start of the record, then a span that covers the fixed part plus n
    // entries. Null is returned if either step fails.
    uint32_t n = 0;
    if (!quiven_heap_load(heap, l->response_headers, &n))
        return nullptr;
    return quiven_heap_span_n(heap, l->response_headers, sizeof(quiven_ts_headers), n, sizeof(quiven_ts_header));
}

const quiven_ts_time_limit *quiven_ts_node_time_limit(const quiven_heap *heap, const quiven_ts_node *node)
{
    // The record written by ts_objtype_time_overlimit_onload is handed out under another type,
    // without a copy. These checks stop the build if the two types come to differ in size or in
    // the position of `sec`.
    static_assert(sizeof(quiven_ts_time_limit) == sizeof(quiven_ts_time_overlimit));
    static_assert(offsetof(quiven_ts_time_limit, sec) == offsetof(quiven_ts_time_overlimit, sec));
    const quiven_ts_lom *l = record_of<quiven_ts_lom>(heap, node);
    if (l == nullptr)
        return nullptr;
    return reinterpret_cast<const quiven_ts_time_limit *>(
        quiven_heap_span(heap, l->time_limit, sizeof(quiven_ts_time_limit)));
}

const quiven_ts_gql_limits *quiven_ts_node_gql_limits(const quiven_heap *heap, const quiven_ts_node *node)
{
    // Gives a pointer into the heap, not a copy, or null when the rule set or its limits cannot be
    // read. A caller has to treat null as a rule set without GraphQL limits of its own.
    const quiven_ts_lom *l = record_of<quiven_ts_lom>(heap, node);
    if (l == nullptr)
        return nullptr;
    return reinterpret_cast<const quiven_ts_gql_limits *>(
        quiven_heap_span(heap, l->gql_limits, sizeof(quiven_ts_gql_limits)));
}
