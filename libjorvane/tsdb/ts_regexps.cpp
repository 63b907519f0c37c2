// Regular expressions of the custom ruleset (see ts_regexps.h).  Every
// record is written through offsets: a reservation may move the heap, so no
// address into it is kept across one.

#include "tsdb/ts_regexps.h"

#include <msgpuck.h>
#include <orvex.h>

#include <cinttypes>
#include <cstring>

#include "core/quiven_arraymap.h"
#include "quiven.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_records.h"

namespace {

jlog *rx_log(quiven_ts_loader *loader)
{
    return quiven_ts_loader_log_get(loader)->env.log;
}
// Returns the heap handle, not a base address. Methods below may therefore keep it in a local
// across reservations, as long as they read heap->base anew whenever they need an address.
quiven_heap *rx_heap(quiven_ts_loader *loader)
{
    return quiven_ts_loader_log_get(loader)->heap;
}

using ts_load::field;

// Fills count i64 words at off with -1.
void fill_none(quiven_heap *heap, int64_t off, uint64_t count)
{
    // Each word takes 8 bytes, so a count of 3 at offset 64 writes offsets 64, 72 and 80. A count
    // of 0 writes nothing.
    for (uint64_t i = 0; i < count; i++)
        quiven_heap_store(heap, off + static_cast<int64_t>(8 * i), int64_t{QUIVEN_HEAP_NONE});
}

// A temporary array map from number to heap offset, released on every path.
struct offset_map {
    // The environment serves both put, which allocates, and the destructor, which needs its memory
    // handle, so it must outlive this object.
    const quiven_env *env;
    // Starts as an empty map, so the destructor can run even when a loader returns before the
    // first put.
    quiven_arraymap map{};
    explicit offset_map(const quiven_env *e) : env(e) {}
    ~offset_map() { quiven_arraymap_deinit(env->mem, &map); }
    // A copy would hold the same map, and both destructors would release it, so copying is ruled
    // out.
    offset_map(const offset_map &) = delete;
    offset_map &operator=(const offset_map &) = delete;

    bool has(uint32_t key) const { return quiven_arraymap_get(&map, key) != nullptr; }
    // Offsets are positive (the root record comes first), so a stored value
    // is never null.
    int put(uint32_t key, int64_t off)
    {
        // The offset itself travels as the pointer value and is not an address to follow.
        // ts_shm_write_offset is handed to quiven_arraymap_to_shm to write these values when the
        // map goes to the heap.
        return quiven_arraymap_put(env, &map, key, reinterpret_cast<void *>(off));
    }
};

// The description offset of number in the catalogue at `catalogue`, or -1.
int64_t catalogue_find(const quiven_heap *heap, int64_t catalogue, uint32_t number)
{
    // A negative offset stands for no catalogue. Each number is then simply unknown, and the
    // callers report it as not found.
    if (catalogue < 0)
        return -1;
    const char *p = quiven_arraymap_shm_get(heap, catalogue, number);
    // The lookup yields an address, which the next reservation could make stale. Subtracting the
    // base gives the lasting form: an entry 64 bytes past the base becomes offset 64.
    return p == nullptr ? -1 : static_cast<int64_t>(p - heap->base);
}

// `which` is the byte offset of a field in quiven_ts_root. An unreadable field gives -1, just like
// a missing catalogue, and catalogue_find treats both alike. The field is read at the time of the
// call, so a catalogue must be stored in the root before the objects that refer to its numbers are
// loaded.
int64_t root_catalogue(quiven_ts_loader *loader, size_t which)
{
    int64_t cat = -1;
    if (!quiven_heap_load(rx_heap(loader), field(loader->root, which), &cat))
        return -1;
    return cat;
}

// One catalogue loader; `what` names it in messages.
int infos_load(const char *value, int64_t root, quiven_ts_loader *loader, const char *what,
               uint8_t elem_type, size_t root_field)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const char *c = value;
    // The msgpuck decoders expect the type to have been checked already, so the type is tested
    // before each decode here and in the loaders below.
    if (mp_typeof(*c) != MP_MAP) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of %s", static_cast<unsigned>(mp_typeof(*c)),
             what);
        return ts_fail_structure();
    }
    const uint32_t n = mp_decode_map(&c);
    // An empty catalogue is no error: nothing is reserved and the root field keeps the value it
    // had.
    if (n == 0)
        return 0;
    // Numbers are gathered in process memory first, because the heap form is written in one go
    // once the last entry is known. The gathered offsets stay valid while the loop reserves more
    // records.
    offset_map map(&g->env);
    for (uint32_t i = 0; i < n; i++) {
        if (mp_typeof(*c) != MP_UINT) {
            JLOG(log, JLOG_ERR, "ts", "invalid %uth key type[%u]", i,
                 static_cast<unsigned>(mp_typeof(*c)));
            return ts_fail_structure();
        }
        const uint64_t key64 = mp_decode_uint(&c);
        const auto key = static_cast<uint32_t>(key64);
        // The range test uses the 64-bit value. Narrowing alone would turn 4294967296 into 0 and
        // accept it as number 0. A number seen before is refused as well, so one number has
        // exactly one description.
        if (key64 > UINT32_MAX || map.has(key)) {
            JLOG(log, JLOG_ERR, "ts", "invalid %uth key value[%u]", i, key);
            return ts_fail_structure();
        }
        // Only the number is filled in at this point. The other fields are written when the queued
        // element runs its onload with this offset as target, so the catalogue can be finished
        // before its descriptions are.
        const int64_t info = quiven_tsentry_regexp_info_create(loader, key);
        if (info < 0 || map.put(key, info) != 0)
            return -1;
        if (ts_add_object(elem_type, loader, c, info) != 0)
            return -1;
        // The cursor moves past the value only now, because the queued object needs the position
        // where its value starts.
        ts_mp_skip(&c, loader);
    }
    const int64_t off = quiven_arraymap_to_shm(&map.map, g->heap, ts_shm_write_offset, nullptr, log);
    if (off < 0)
        return -1;
    // The root is linked last, so each failure above leaves its field untouched.
    if (!quiven_heap_store(g->heap, field(root, root_field), off))
        return ts_fail_internal();
    return 0;
}

// An unpacked scanner, destroyed on every path.
struct scanner_ptr {
    // Null when the unpacking failed, which the destructor allows for. The process copy is needed
    // only until the expressions are counted and the image is stored in the heap.
    orvex_scanner *sc;
    ~scanner_ptr()
    {
        if (sc != nullptr)
            orvex_scanner_destroy(sc);
    }
};

// A compiled record for the scanner with its image stored: the record's
// offset, or -1.
int64_t compiled_with_image(quiven_ts_loader *loader, const orvex_scanner *sc, uint32_t n)
{
    // n becomes the number of description slots. It has to equal the expression count of the
    // scanner, because slot i describes expression i; both callers check this before they call.
    const int64_t rec = quiven_tsentry_regexp_compiled_alloc(loader, n);
    if (rec < 0)
        return -1;
    const int64_t img = ts_p_regexp_alloc(loader, sc);
    if (img < 0)
        return -1;
    // Reserving the image may have moved the record, so the link is written through its offset.
    if (!quiven_heap_store(rx_heap(loader), field(rec, offsetof(quiven_tsentry_regexp_compiled, scanner)), img))
        return ts_fail_internal();
    return rec;
}

// The slots follow the fixed 16 bytes of the record. For a record at offset 64, slot 0 is at 80
// and slot 2 at 96. There is no range check: i must be below the count the record was allocated
// with.
int64_t description_slot(int64_t rec, uint32_t i)
{
    return field(rec, sizeof(quiven_tsentry_regexp_compiled)) + 8 * static_cast<int64_t>(i);
}

// The value of a property of MessagePack type `type`: 1 with *value set,
// 0 absent, -1 another type (logged with `what` when it is not null).
int typed_prop(uint32_t key_id, ts_object *obj, quiven_ts_loader *loader, const char *what,
               mp_type type, const char **value)
{
    const ts_property *p = ts_object_property_get(key_id, obj, loader);
    if (p == nullptr)
        return 0;
    if (mp_typeof(*p->value) != type) {
        if (what != nullptr)
            JLOG(rx_log(loader), JLOG_ERR, "ts", "invalid type[%u] of %s",
                 static_cast<unsigned>(mp_typeof(*p->value)), what);
        // This runs for quiet callers too: a null `what` drops the log line, not the failure.
        ts_fail_structure();
        return -1;
    }
    *value = p->value;
    return 1;
}

// Reads an unsigned integer property: 1 stored into *out, 0 absent, -1
// another type.
int uint_prop(uint32_t key_id, ts_object *obj, quiven_ts_loader *loader, const char *what,
              uint64_t *out)
{
    const char *c = nullptr;
    int r = typed_prop(key_id, obj, loader, what, MP_UINT, &c);
    // *out is written only on 1. In the other cases the caller's initial value stands, so callers
    // set their default before the call.
    if (r == 1)
        *out = mp_decode_uint(&c);
    return r;
}

// Follows the contract of uint_prop. An explicit false returns 1 with *out false, which lets a
// caller tell it apart from an absent property that returns 0.
int bool_prop(uint32_t key_id, ts_object *obj, quiven_ts_loader *loader, const char *what,
              bool *out)
{
    const char *c = nullptr;
    int r = typed_prop(key_id, obj, loader, what, MP_BOOL, &c);
    if (r == 1)
        *out = mp_decode_bool(&c);
    return r;
}

}  // namespace

// ---- allocators ---------------------------------------------------------------

int64_t quiven_tsentry_regexp_info_create(quiven_ts_loader *loader, uint32_t number)
{
    // The zeroed record matters to the onloads: ts_objtype_lom_regexp_info_onload reads `kind`
    // back before it merges bits into it, so it must start from a defined value.
    const int64_t off = ts_heap_reserve_zero(rx_heap(loader), sizeof(quiven_tsentry_regexp_info), 8,
                                     rx_log(loader));
    if (off < 0) {
        JLOG(rx_log(loader), JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    // The number is the first field, so the record's offset is also the offset of its number.
    // Index building relies on this when it reads a number straight through a description offset.
    quiven_heap_store(rx_heap(loader), off, number);
    return off;
}

int64_t quiven_tsentry_regexps_alloc(quiven_ts_loader *loader)
{
    const int64_t off =
        ts_heap_reserve_zero(rx_heap(loader), sizeof(quiven_tsentry_regexps), 8, rx_log(loader));
    if (off < 0) {
        JLOG(rx_log(loader), JLOG_ERR, "ts", "cannot allocate memory");
        return -1;
    }
    // Covers both i64 fields, list and disabled. Zeroing alone would not do, because the marker
    // for none is -1.
    fill_none(rx_heap(loader), off, 2);
    return off;
}

int64_t quiven_tsentry_regexp_compiled_alloc(quiven_ts_loader *loader, uint32_t n)
{
    // The count is widened before the multiplication, since 8 times 536870912 would wrap to 0 in
    // 32 bits. Three expressions need 16 + 24 = 40 bytes.
    const uint64_t size = sizeof(quiven_tsentry_regexp_compiled) + 8 * uint64_t{n};
    const int64_t off = ts_heap_reserve_zero(rx_heap(loader), size, 8, rx_log(loader));
    if (off < 0) {
        JLOG(rx_log(loader), JLOG_ERR, "ts", "cannot allocate memory, for ncompiled[%u]", n);
        return -1;
    }
    quiven_heap *heap = rx_heap(loader);
    quiven_heap_store(heap, off, n);
    // The image offset and the descriptions lie next to each other, so one run of 1 + n words
    // clears both. For n = 3 these are the words at 8, 16, 24 and 32 past the record; `kind` stays
    // 0.
    fill_none(heap, field(off, offsetof(quiven_tsentry_regexp_compiled, scanner)), 1 + uint64_t{n});
    return off;
}

// ---- catalogues ------------------------------------------------------------------

int ts_tsentry_regexp_infos_load(const char *value, int64_t root, quiven_ts_loader *loader)
{
    return infos_load(value, root, loader, "lomentry_regexp_infos", TS_OBJ_REGEXP_INFO,
                      offsetof(quiven_ts_root, lomentry_regexps));
}

// Uses the same record as the other catalogue. The element type decides which fields get filled:
// `kind` for these, and attack type, flags and capture length for the lomentry ones.
int ts_regexp_infos_load(const char *value, int64_t root, quiven_ts_loader *loader)
{
    return infos_load(value, root, loader, "lom_regexp_infos", TS_OBJ_LOM_REGEXP_INFO,
                      offsetof(quiven_ts_root, lom_regexps));
}

int ts_objtype_lomentry_regexp_info_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_heap *heap = rx_heap(loader);
    uint64_t capture = 0;
    bool experimental = false;
    uint64_t attack = 0;
    // All three properties are read before anything is stored, so a wrong type leaves the record
    // as it was created. An absent capture length counts as 0 and an absent experimental flag as
    // false.
    const int hc = uint_prop(QUIVEN_TS_KEY_CAPTURE_LENGTH, obj, loader, "capture_length", &capture);
    if (hc < 0)
        return -1;
    const int he = bool_prop(QUIVEN_TS_KEY_EXPERIMENTAL, obj, loader, "experimental", &experimental);
    if (he < 0)
        return -1;
    const int ha = uint_prop(QUIVEN_TS_KEY_ATTACK_TYPE, obj, loader, "attack_type", &attack);
    if (ha < 0)
        return -1;
    if (ha == 0)
        return ts_fail_structure();  // required by the type: the loader checked it
    // Compared in 64 bits, before the value is narrowed to a byte: 256 would otherwise become 0.
    // The highest accepted value is 63.
    if (attack >= TS_REGEXP_ATTACK_TYPES) {
        JLOG(rx_log(loader), JLOG_ERR, "ts", "invalid value[%" PRIu64 "] of attack_type", attack);
        return ts_fail_structure();
    }
    const int64_t d = obj->target;
    if (!quiven_heap_store(heap, field(d, offsetof(quiven_tsentry_regexp_info, attack_type)),
                           static_cast<uint8_t>(attack)) ||
        !quiven_heap_store(heap, field(d, offsetof(quiven_tsentry_regexp_info, flags)),
                           static_cast<uint8_t>(experimental ? TS_REGEXP_EXPERIMENTAL : 0)) ||
        !quiven_heap_store(heap, field(d, offsetof(quiven_tsentry_regexp_info, capture_length)),
                           static_cast<int64_t>(capture)))
        return ts_fail_internal();
    return 0;
}

int ts_objtype_lom_regexp_info_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_heap *heap = rx_heap(loader);
    // The byte holds two settings, so it is loaded, changed in place and stored once. A property
    // that is absent leaves its own bits as they were.
    const int64_t kind_off = field(obj->target, offsetof(quiven_tsentry_regexp_info, kind));
    uint8_t kind = 0;
    if (!quiven_heap_load(heap, kind_off, &kind))
        return ts_fail_internal();
    uint64_t type = 0;
    bool sensitive = false;
    const int ht = uint_prop(QUIVEN_TS_KEY_CRED_STUFF_TYPE, obj, loader, nullptr, &type);
    if (ht < 0)
        return -1;
    if (ht > 0)
        kind = static_cast<uint8_t>((kind & ~TS_REGEXP_CRED_TYPE_MASK) |
                                    (type & TS_REGEXP_CRED_TYPE_MASK));
    const int hs = bool_prop(QUIVEN_TS_KEY_CASE_SENSITIVE, obj, loader, nullptr, &sensitive);
    if (hs < 0)
        return -1;
    if (hs > 0)
        kind = static_cast<uint8_t>(sensitive ? kind | TS_REGEXP_CASE_SENSITIVE
                                              : kind & ~TS_REGEXP_CASE_SENSITIVE);
    return quiven_heap_store(heap, kind_off, kind) ? 0 : ts_fail_internal();
}

// ---- expression lists ---------------------------------------------------------------

int ts_regexps_array_onload(ts_object *obj, quiven_ts_loader *loader, uint32_t key_id,
                            uint8_t elem_type, int64_t *out)
{
    jlog *log = rx_log(loader);
    quiven_heap *heap = rx_heap(loader);
    const ts_property *p = ts_object_property_get(key_id, obj, loader);
    const char *c = nullptr;
    uint32_t n = 0;
    // The array comes from the property when there is one, otherwise from the object's own value,
    // so a bare array is accepted too. An empty array is an error.
    if (ts_nonempty_array(p != nullptr ? p->value : obj->value, "lomentry_regexps_list",
                          "empty lomentry_regexps_list", loader, &c, &n) != 0)
        return -1;
    const int64_t list = ts_heap_reserve_zero(heap, sizeof(quiven_tsentry_regexp_datas), 8, log);
    if (list < 0) {
        JLOG(log, JLOG_ERR, "ts", "quiven_tsentry_regexp_datas_alloc: memory allocation error (main)");
        return -1;
    }
    const int64_t arr = quiven_heap_reserve(heap, 8 * uint64_t{n}, log);
    if (arr < 0) {
        JLOG(log, JLOG_ERR, "ts",
             "quiven_tsentry_regexp_datas_alloc: memory allocation error (compiled)");
        return -1;
    }
    // Each entry is -1 until the queued element writes the offset of its record there. The target
    // of an element is thus the address of its entry, not a record.
    fill_none(heap, arr, n);
    quiven_heap_store(heap, list, n);
    quiven_heap_store(heap, field(list, offsetof(quiven_tsentry_regexp_datas, compiled)), arr);
    for (uint32_t j = 0; j < n; j++) {
        if (ts_add_object(elem_type, loader, c, arr + 8 * static_cast<int64_t>(j)) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    *out = list;
    return 0;
}

int ts_objtype_lomentry_regexps_onload(ts_object *obj, quiven_ts_loader *loader)
{
    int64_t list = -1;
    if (ts_regexps_array_onload(obj, loader, QUIVEN_TS_KEY_LOMENTRY_REGEXPS_LIST,
                                TS_OBJ_LOMENTRY_REGEXP, &list) != 0)
        return -1;
    // The target is the i64 slot that receives the list's offset.
    // ts_objtype_lomentry_regexps_onready later finds the list through the same slot.
    return quiven_heap_store(rx_heap(loader), obj->target, list) ? 0 : ts_fail_internal();
}

// Must run after the list's elements have been loaded, because it follows their records. For each
// scanner it writes the catalogue numbers in expression order. With references 7, 9 on scanner 0
// and 4 on scanner 1, expression 1 of scanner 0 leads to 9 and expression 0 of scanner 1 leads to
// 4.
int ts_objtype_lomentry_regexps_onready(ts_object *obj, quiven_ts_loader *loader)
{
    jlog *log = rx_log(loader);
    quiven_heap *heap = rx_heap(loader);
    int64_t list = -1;
    if (!quiven_heap_load(heap, obj->target, &list))
        return ts_fail_internal();
    const quiven_tsentry_regexp_datas *d = quiven_tsentry_regexp_datas_at(heap, list);
    if (d == nullptr)
        return ts_fail_internal();
    // Both values are copied out now, because the reservation below may move the heap and leave d
    // pointing at the old place.
    const uint32_t n = d->count;
    const int64_t compiled = d->compiled;
    const int64_t map = quiven_heap_reserve(heap, 8 * uint64_t{n}, log);
    if (map < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error (map_indices)");
        return -1;
    }
    fill_none(heap, map, n);
    for (uint32_t j = 0; j < n; j++) {
        int64_t rec = -1;
        uint32_t count = 0;
        if (!quiven_heap_load(heap, compiled + 8 * static_cast<int64_t>(j), &rec) ||
            quiven_tsentry_regexp_compiled_at(heap, rec) == nullptr)
            return ts_fail_internal();
        quiven_heap_load(heap, rec, &count);
        const int64_t nums =
            quiven_heap_reserve_aligned(heap, 4 * uint64_t{count}, count == 1 ? 4 : 8, log);
        if (nums < 0) {
            JLOG(log, JLOG_ERR, "ts", "memory allocation error (map_indices[%u])", j);
            return -1;
        }
        for (uint32_t k = 0; k < count; k++) {
            int64_t info = -1;
            uint32_t number = 0;
            // Two steps: slot k gives the offset of the description, and the first word there is
            // its number.
            if (!quiven_heap_load(heap, description_slot(rec, k), &info) ||
                !quiven_heap_load(heap, info, &number))
                return ts_fail_internal();
            quiven_heap_store(heap, nums + 4 * static_cast<int64_t>(k), number);
        }
        quiven_heap_store(heap, map + 8 * static_cast<int64_t>(j), nums);
    }
    // The list learns of the map only once its last array is filled.
    return quiven_heap_store(heap, field(list, offsetof(quiven_tsentry_regexp_datas, index_map)),
                             map)
               ? 0
               : ts_fail_internal();
}

int ts_objtype_lomentry_regexp_onload(ts_object *obj, quiven_ts_loader *loader)
{
    jlog *log = rx_log(loader);
    quiven_heap *heap = rx_heap(loader);
    const ts_property *data = ts_object_property_get(QUIVEN_TS_KEY_P_REGEXP_DATA, obj, loader);
    const ts_property *refs = ts_object_property_get(QUIVEN_TS_KEY_LOMENTRY_REGEXP_REFS, obj, loader);
    if (data == nullptr || refs == nullptr)
        return ts_fail_structure();
    scanner_ptr sc{ts_load_p_regexp_data(data->value, loader)};
    if (sc.sc == nullptr)
        return -1;
    const uint32_t count = orvex_scanner_regexps_count(sc.sc);
    if (count == 0) {
        JLOG(log, JLOG_ERR, "ts", "empty p_regexp_data");
        return ts_fail_structure();
    }
    const char *c = refs->value;
    if (mp_typeof(*c) != MP_ARRAY) {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of lomentry_regexp_refs",
             static_cast<unsigned>(mp_typeof(*c)));
        return ts_fail_structure();
    }
    const uint32_t nrefs = mp_decode_array(&c);
    // The references are matched by position, reference i naming the description of expression i,
    // so the two counts must agree exactly.
    if (nrefs != count) {
        JLOG(log, JLOG_ERR, "ts", "lomentry_regexp_refs size[%u] != orvex size[%u]", nrefs, count);
        return ts_fail_structure();
    }
    const int64_t rec = compiled_with_image(loader, sc.sc, count);
    if (rec < 0)
        return -1;
    const int64_t cat = root_catalogue(loader, offsetof(quiven_ts_root, lomentry_regexps));
    for (uint32_t i = 0; i < nrefs; i++) {
        if (mp_typeof(*c) != MP_UINT) {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of lomentry_regexp_refs[%u]",
                 static_cast<unsigned>(mp_typeof(*c)), i);
            return ts_fail_structure();
        }
        const uint64_t num = mp_decode_uint(&c);
        const int64_t info = num > UINT32_MAX ? -1 : catalogue_find(heap, cat, static_cast<uint32_t>(num));
        if (info < 0) {
            JLOG(log, JLOG_ERR, "ts", "cannot find lomentry_regexp[%u]", static_cast<uint32_t>(num));
            return ts_fail_structure();
        }
        // The reference list of a scanner may name the same number twice: each expression simply
        // gets its own slot.
        quiven_heap_store(heap, description_slot(rec, i), info);
    }
    return quiven_heap_store(heap, obj->target, rec) ? 0 : ts_fail_internal();
}

// Turns a list of numbers into a heap map from number to description offset, with no scanner
// involved. Position has no meaning here, so a repeated number is refused.
int ts_objtype_lomentry_regexp_refs_object_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const ts_property *refs = ts_object_property_get(QUIVEN_TS_KEY_LOMENTRY_REGEXP_REFS, obj, loader);
    if (refs == nullptr)
        return ts_fail_structure();
    const char *c = nullptr;
    uint32_t n = 0;
    if (ts_nonempty_array(refs->value, "lomentry_regexp_refs", "empty lomentry_regexp_refs", loader, &c, &n) != 0)
        return -1;
    const int64_t cat = root_catalogue(loader, offsetof(quiven_ts_root, lomentry_regexps));
    offset_map map(&g->env);
    for (uint32_t i = 0; i < n; i++) {
        if (mp_typeof(*c) != MP_UINT) {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of lomentry_regexp_refs[%u]",
                 static_cast<unsigned>(mp_typeof(*c)), i);
            return ts_fail_structure();
        }
        const uint64_t num64 = mp_decode_uint(&c);
        const auto num = static_cast<uint32_t>(num64);
        const int64_t info = num64 > UINT32_MAX ? -1 : catalogue_find(g->heap, cat, num);
        if (info < 0) {
            JLOG(log, JLOG_ERR, "ts", "cannot find lomentry_regexp[%u]", num);
            return ts_fail_structure();
        }
        if (map.has(num)) {
            JLOG(log, JLOG_ERR, "ts", "duplicated lomentry_regexp_id[%u]", num);
            return ts_fail_structure();
        }
        if (map.put(num, info) != 0)
            return -1;
    }
    const int64_t off = quiven_arraymap_to_shm(&map.map, g->heap, ts_shm_write_offset, nullptr, log);
    if (off < 0)
        return -1;
    return quiven_heap_store(g->heap, obj->target, off) ? 0 : ts_fail_internal();
}

int ts_objtype_cred_stuff_regex_onload(ts_object *obj, quiven_ts_loader *loader)
{
    jlog *log = rx_log(loader);
    quiven_heap *heap = rx_heap(loader);
    uint64_t id = 0;
    uint64_t type = 0;
    // Both properties are required. Comparing with 1 catches the absent case as well as the wrong
    // type.
    if (uint_prop(QUIVEN_TS_KEY_REGEXP_ID, obj, loader, nullptr, &id) != 1 ||
        uint_prop(QUIVEN_TS_KEY_CRED_STUFF_TYPE, obj, loader, nullptr, &type) != 1)
        return ts_fail_structure();
    const ts_property *data = ts_object_property_get(QUIVEN_TS_KEY_P_REGEXP_DATA, obj, loader);
    if (data == nullptr)
        return ts_fail_structure();
    scanner_ptr sc{ts_load_p_regexp_data(data->value, loader)};
    if (sc.sc == nullptr)
        return -1;
    // Types 0 to 2 pass. The test comes before the narrowing to a byte below, so a large value
    // cannot wrap into range.
    if (type > TS_CRED_STUFF_TYPE_MAX)
        return ts_fail_structure();
    const uint32_t count = orvex_scanner_regexps_count(sc.sc);
    // The object carries a single regexp id, so its scanner must hold exactly one expression for
    // the one description slot.
    if (count != 1) {
        JLOG(log, JLOG_ERR, "ts", "too much or too few (%u) regex inside instead of 1", count);
        return ts_fail_structure();
    }
    const int64_t rec = compiled_with_image(loader, sc.sc, 1);
    if (rec < 0)
        return -1;
    const int64_t cat = root_catalogue(loader, offsetof(quiven_ts_root, lom_regexps));
    const int64_t info = id > UINT32_MAX ? -1 : catalogue_find(heap, cat, static_cast<uint32_t>(id));
    if (info < 0) {
        JLOG(log, JLOG_ERR, "ts", "cannot find lom_regexp[%u]", static_cast<uint32_t>(id));
        return ts_fail_structure();
    }
    quiven_heap_store(heap, description_slot(rec, 0), info);
    // The type is kept in the compiled record itself; the `kind` of the shared catalogue
    // description is left alone.
    quiven_heap_store(heap, field(rec, offsetof(quiven_tsentry_regexp_compiled, kind)),
                      static_cast<uint8_t>(type));
    return quiven_heap_store(heap, obj->target, rec) ? 0 : ts_fail_internal();
}
