// Specification policies of a rule set (API_SPEC_POLICIES: how the
// validation service's verdicts are treated for each specification) and
// the experimental detection block of the root (EXPERIMENTAL_DETECT: point
// types, stamps and detection contexts whose attacks are reported apart).
//
// Policies: u32 count, 4 bytes of padding, then count policy records
// (quiven_specx_policy, 56 bytes each).  Experimental point types: an
// array of i32 in ascending order without duplicates (4-byte aligned for
// one element, 8-byte aligned otherwise).
#ifndef TS_POLICIES_H
#define TS_POLICIES_H

#include <cstdint>

#include "core/quiven_heap.h"

struct ts_object;
struct quiven_ts_loader;
struct quiven_specx_policy;

struct quiven_ts_specx_policies {
    uint32_t count;
    uint32_t pad;
    // count quiven_specx_policy records follow
};
static_assert(sizeof(quiven_ts_specx_policies) == 8);

// Policy modes.
constexpr uint32_t TS_SPEC_MODE_IGNORE = 0;
constexpr uint32_t TS_SPEC_MODE_MONITOR = 1;
constexpr uint32_t TS_SPEC_MODE_BLOCK = 2;

int ts_objtype_specx_spec_policies_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_specx_spec_policy_onload(ts_object *obj, quiven_ts_loader *loader);
// One mode key of a policy (name printed in messages) into *out: 0 or -1.
int ts_objtype_specx_spec_policy_mode_get(ts_object *obj, quiven_ts_loader *loader, const char *name,
                                          uint32_t name_len, uint32_t key_id, uint32_t *out);
int ts_experimental_types_load(ts_object *obj, quiven_ts_loader *loader);

// The policies record at off: its count and first record, or null.
const quiven_specx_policy *quiven_ts_specx_policies_at(const quiven_heap *heap, int64_t off,
                                                       uint32_t *count);

// 1 when bit (bit mod 32) of the word of detector `detector` in the
// detection-contexts bitmask that `record` holds at its first 8 bytes is
// set; 0 otherwise and for a negative offset.
int quiven_ts_ld_ctx_experimental_isset(const quiven_heap *heap, const int64_t *record,
                                        uint32_t detector, uint32_t bit);

#endif  // TS_POLICIES_H
