// Specification policies and experimental detection (see ts_policies.h).

#include "tsdb/ts_policies.h"

#include <msgpuck.h>

#include <cstring>

#include "quiven.h"
#include "tsdb/quiven_rule_types.h"
#include "tsdb/ts_loader.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_objtypes.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_settings.h"

namespace {

using ts_load::field;

}  // namespace

// ---- specification policies ------------------------------------------------------------

int ts_objtype_specx_spec_policies_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const char *c = nullptr;
    uint32_t n = 0;
    // An empty array is an error here, so past this check n is at least 1 and c stands at the
    // first policy.
    if (ts_nonempty_array(obj->value, nullptr, "empty array of specification policies", loader, &c, &n) != 0)
        return -1;
    // Header and records share one block, so record i starts at rec + 8 + 56 * i; record 2, for
    // example, is at rec + 120. The count is widened to 64 bits before the multiplication so that
    // a large n cannot wrap the size.
    const int64_t rec = ts_heap_reserve_zero(
        g->heap, sizeof(quiven_ts_specx_policies) + uint64_t{n} * sizeof(quiven_specx_policy), 8, log);
    if (rec < 0) {
        JLOG(log, JLOG_ERR, "ts", "memory allocation error");
        return -1;
    }
    if (!quiven_heap_store(g->heap, rec, n))
        return ts_fail_internal();
    for (uint32_t i = 0; i < n; i++) {
        const int64_t p = rec + static_cast<int64_t>(sizeof(quiven_ts_specx_policies) +
                                                     uint64_t{i} * sizeof(quiven_specx_policy));
        // p serves as the target of the new object, the place where
        // ts_objtype_specx_spec_policy_onload copies its finished record. c still stands at this
        // element afterwards, which is why the skip below has to follow before the next pass.
        if (ts_add_object(TS_OBJ_API_SPEC_POLICY, loader, c, p) != 0)
            return -1;
        ts_mp_skip(&c, loader);
    }
    // The link goes into the owner's slot last, so a failure above leaves that slot without a
    // reference to a half-built block.
    return quiven_heap_store(g->heap, obj->target, rec) ? 0 : ts_fail_internal();
}

// Looks the property up by key_id alone; name and name_len only feed the messages. A missing key,
// a value that is neither string nor binary, an empty value and an unknown word all fail, and *out
// is written only on success.
int ts_objtype_specx_spec_policy_mode_get(ts_object *obj, quiven_ts_loader *loader, const char *name,
                                          uint32_t name_len, uint32_t key_id, uint32_t *out)
{
    jlog *log = quiven_ts_loader_log_get(loader)->env.log;
    const ts_property *p = ts_object_property_get(key_id, obj, loader);
    if (p == nullptr) {
        JLOG(log, JLOG_ERR, "ts", "%.*s of a specification policy is missing", static_cast<int>(name_len),
             name);
        return ts_fail_structure();
    }
    // Decoding moves a local copy of the pointer, so the property itself keeps pointing at the
    // start of its value. s then points into the encoded bytes with no terminator, and n has to go
    // with it everywhere.
    const char *c = p->value;
    uint32_t n = 0;
    const char *s;
    if (mp_typeof(*c) == MP_STR)
        s = mp_decode_str(&c, &n);
    else if (mp_typeof(*c) == MP_BIN)
        s = mp_decode_bin(&c, &n);
    else {
        JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of %.*s", static_cast<unsigned>(mp_typeof(*c)),
             static_cast<int>(name_len), name);
        return ts_fail_structure();
    }
    if (n == 0) {
        JLOG(log, JLOG_ERR, "ts", "unexpected empty value of %.*s", static_cast<int>(name_len), name);
        return ts_fail_structure();
    }
    // The position in this list is the stored mode and has to agree with the TS_SPEC_MODE_*
    // constants: "monitor" is at index 1, which is TS_SPEC_MODE_MONITOR. Reordering the words
    // would change the meaning of the records.
    static const char *const words[] = {"ignore", "monitor", "block"};
    const int w = ts_word_match(s, n, words, 3);
    if (w < 0) {
        JLOG(log, JLOG_ERR, "ts", "invalid value[%.*s] of %.*s", static_cast<int>(n), s,
             static_cast<int>(name_len), name);
        return ts_fail_structure();
    }
    *out = static_cast<uint32_t>(w);
    return 0;
}

// Collects the whole policy in a local record and copies it to the heap only after three numbers
// and eight modes have been read. All eleven keys are mandatory, and an error in one of them
// leaves the target bytes as they were.
int ts_objtype_specx_spec_policy_onload(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    quiven_specx_policy pol{};
    struct num_key {
        ts_key_id key;
        uint64_t *out;
    };
    const num_key nums[] = {{QUIVEN_TS_KEY_SPEC_ID, &pol.spec_id},
                            {QUIVEN_TS_KEY_TIMEOUT, &pol.timeout},
                            {QUIVEN_TS_KEY_MAX_REQ_SIZE, &pol.max_req_size}};
    for (const num_key &k : nums) {
        const ts_property *p = ts_object_property_get(k.key, obj, loader);
        if (p == nullptr) {
            JLOG(log, JLOG_ERR, "ts", "%s of a specification policy is missing", ts_key_name(k.key));
            return ts_fail_structure();
        }
        const mp_type t = mp_typeof(*p->value);
        if (t != MP_UINT && t != MP_INT) {
            JLOG(log, JLOG_ERR, "ts", "invalid type[%u] of %s", static_cast<unsigned>(t), ts_key_name(k.key));
            return ts_fail_structure();
        }
        const char *c = p->value;
        *k.out = static_cast<uint64_t>(mp_decode_int_uint(&c));
    }
    struct mode_key {
        ts_key_id key;
        const char *name;
        int32_t *out;
    };
    // Each row ties a key to the field that receives its mode. A new mode needs a row here, as the
    // loop below is the only place that fills these fields.
    const mode_key modes[] = {
        {QUIVEN_TS_KEY_TIMEOUT_MODE, "TIMEOUT_MODE", &pol.timeout_mode},
        {QUIVEN_TS_KEY_MAX_REQ_SIZE_MODE, "MAX_REQ_SIZE_MODE", &pol.max_req_size_mode},
        {QUIVEN_TS_KEY_ENDPOINT_MODE, "ENDPOINT_MODE", &pol.endpoint_mode},
        {QUIVEN_TS_KEY_PARAM_MODE, "PARAM_MODE", &pol.param_mode},
        {QUIVEN_TS_KEY_VALUE_MODE, "VALUE_MODE", &pol.value_mode},
        {QUIVEN_TS_KEY_MISS_PARAM_MODE, "MISS_PARAM_MODE", &pol.miss_param_mode},
        {QUIVEN_TS_KEY_MISS_AUTH_MODE, "MISS_AUTH_MODE", &pol.miss_auth_mode},
        {QUIVEN_TS_KEY_REQ_MODE, "REQ_MODE", &pol.req_mode},
    };
    for (const mode_key &k : modes) {
        uint32_t m = 0;
        if (ts_objtype_specx_spec_policy_mode_get(obj, loader, k.name, static_cast<uint32_t>(strlen(k.name)),
                                                  k.key, &m) != 0)
            return -1;
        *k.out = static_cast<int32_t>(m);
    }
    // The target is an offset, and it is turned into a pointer only here, with a check that the
    // full record fits in the heap.
    char *dst = quiven_heap_span(g->heap, obj->target, sizeof(pol));
    if (dst == nullptr)
        return ts_fail_internal();
    memcpy(dst, &pol, sizeof(pol));
    return 0;
}

// *count stays 0 until both the header and all the records it announces are known to lie in the
// heap, so a caller looping over the count does nothing after a null result. A stored count of 3,
// for example, needs 8 + 3 * 56 = 176 bytes at off. The returned pointer refers to the heap
// itself, just past the header.
const quiven_specx_policy *quiven_ts_specx_policies_at(const quiven_heap *heap, int64_t off,
                                                       uint32_t *count)
{
    *count = 0;
    uint32_t n = 0;
    if (!quiven_heap_load(heap, off, &n))
        return nullptr;
    const char *p = quiven_heap_span_n(heap, off, sizeof(quiven_ts_specx_policies), n,
                                       sizeof(quiven_specx_policy));
    if (p == nullptr)
        return nullptr;
    *count = n;
    return reinterpret_cast<const quiven_specx_policy *>(p + sizeof(quiven_ts_specx_policies));
}

// ---- experimental detection ----------------------------------------------------------------

int ts_experimental_types_load(ts_object *obj, quiven_ts_loader *loader)
{
    quiven_module_env *g = quiven_ts_loader_log_get(loader);
    jlog *log = g->env.log;
    const int64_t block = obj->target;  // the root's experimental fields
    // The target must be the address of exp_stamps inside the root record, since the root is found
    // by stepping back over that field's offset of 40: a target of 1040 gives a root at 1000. Any
    // other target would make the stores below hit the wrong fields.
    const int64_t root = block - static_cast<int64_t>(offsetof(quiven_ts_root, exp_stamps));
    const bool strict = (loader->params->flags & TS_LOAD_STRICT) != 0;
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_EXPERIMENTAL_TYPES, obj, loader)) {
        const char *c = nullptr;
        uint32_t n = 0;
        if (ts_nonempty_array(p->value, "experimental types value", "zero-sized array of experimental types value",
                              loader, &c, &n) != 0)
            return -1;
        // Space is reserved for all n values before it is known how many have a point type. With
        // three values of which one is skipped, 12 bytes are reserved and the stored count is 2;
        // readers go by the count and ignore the tail.
        const int64_t arr = ts_heap_reserve_zero(g->heap, uint64_t{n} * sizeof(int32_t), n == 1 ? 4 : 8, log);
        if (arr < 0) {
            JLOG(log, JLOG_ERR, "ts", "quiven_malloc() failed for experimental types");
            return -1;
        }
        uint32_t count = 0;
        for (uint32_t i = 0; i < n; i++) {
            // Decoding moves c past the value, so the continue below needs no separate skip.
            const ts_legend_key *k = quiven_ts_decode_key(&c, "experimental type value", loader);
            if (k == nullptr)
                return -1;
            const uint32_t pt = ts_key_point_type(k->key_id);
            if (pt == 0) {
                // Strict loading turns a key without a point type into an error; otherwise it is
                // left out of the array. Duplicates, checked further down, fail in both modes.
                if (strict) {
                    JLOG(log, JLOG_ERR, "ts", "unknown type mapping for key[%s]", k->name);
                    quiven_set_last_error(QUIVEN_ERR_BADARGS);
                    return -1;
                }
                continue;
            }
            // Sorted insertion: the place by bisection, then a shift.
            auto *types = reinterpret_cast<int32_t *>(g->heap->base + arr);
            // The search ends with lo at the first entry not below pt. Placing 7 into {3, 9, 14}:
            // mid 1 holds 9, so hi becomes 1; mid 0 holds 3, so lo becomes 1, and 9 and 14 move up
            // by one.
            uint32_t lo = 0, hi = count;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (types[mid] < static_cast<int32_t>(pt))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // An equal entry can only be at lo. When lo equals count, all entries are smaller and
            // there is nothing to compare with.
            if (lo < count && types[lo] == static_cast<int32_t>(pt)) {
                JLOG(log, JLOG_ERR, "ts", "duplicate key[%s]", k->name);
                quiven_set_last_error(QUIVEN_ERR_BADARGS);
                return -1;
            }
            // The ranges overlap, hence memmove. The extra slot exists because count is at most i
            // here, and i is below n.
            memmove(types + lo + 1, types + lo, (count - lo) * sizeof(int32_t));
            types[lo] = static_cast<int32_t>(pt);
            count++;
        }
        // The root learns of the array only once it is complete and sorted, the order that
        // quiven_ts_experimental_type_isset relies on.
        if (!quiven_heap_store(g->heap, field(root, offsetof(quiven_ts_root, exp_types)), arr) ||
            !quiven_heap_store(g->heap, field(root, offsetof(quiven_ts_root, exp_types_count)), count))
            return ts_fail_internal();
    }
    // Stamps and contexts are optional and independent of the types. Each is loaded with its own
    // root field as the target, and an absent key leaves that field at its initial value.
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_EXPERIMENTAL_STAMPS, obj, loader))
        if (ts_add_object_by_key(field(root, offsetof(quiven_ts_root, exp_stamps)), p, nullptr, loader) != 0)
            return -1;
    if (const ts_property *p = ts_object_property_get(QUIVEN_TS_KEY_VEXADET_EXPERIMENTAL_CONTEXTS, obj, loader))
        if (ts_add_object_by_key(field(root, offsetof(quiven_ts_root, exp_contexts)), p, nullptr, loader) != 0)
            return -1;
    return 0;
}

bool quiven_ts_experimental_type_isset(const quiven_heap *heap, const void *root, uint32_t type)
{
    // The caller's pointer is converted back to an offset so that the root passes the same bounds
    // check as other records.
    const quiven_ts_root *r = quiven_ts_root_at(heap, ts_heap_offset_of(heap, root));
    // The zero count must be caught here, because hi below is count - 1 in unsigned arithmetic and
    // would wrap.
    if (r == nullptr || r->exp_types_count == 0)
        return false;
    const char *p = quiven_heap_span_n(heap, r->exp_types, 0, r->exp_types_count, sizeof(int32_t));
    if (p == nullptr)
        return false;
    const auto *types = reinterpret_cast<const int32_t *>(p);
    // Comparing in 64 bits keeps a type above the int32 range positive, so 4294967295 does not
    // match a stored -1.
    const auto t = static_cast<int64_t>(type);
    uint32_t lo = 0, hi = r->exp_types_count - 1;
    if (t == types[lo] || t == types[hi])
        return true;
    if (t < types[lo] || t > types[hi])
        return false;
    // Here t lies strictly between the first and last entries. Looking for 10 in {3, 9, 14}: 9 is
    // smaller, so lo becomes 2; 14 is larger, so hi becomes 1, and the loop ends without a match.
    while (lo <= hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (types[mid] == t)
            return true;
        if (types[mid] < t)
            lo = mid + 1;
        else if (mid == 0)
            break;
        else
            hi = mid - 1;
    }
    return false;
}

// The bitmask has one 32-bit word per detector, and bit picks a position within that word without
// ever moving to another. Detector 3 with bit 37 reads the word 12 bytes in and tests its bit 5.
// The detector must be one the bitmask has a word for.
int quiven_ts_ld_ctx_experimental_isset(const quiven_heap *heap, const int64_t *record, uint32_t detector,
                                        uint32_t bit)
{
    if (record == nullptr || *record < 0)
        return 0;
    uint32_t word = 0;
    if (!quiven_heap_load(heap, *record + 4 * static_cast<int64_t>(detector), &word))
        return 0;
    return (word >> (bit % 32)) & 1u;
}
