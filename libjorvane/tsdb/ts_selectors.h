// Selectors and condition trees of the custom ruleset: what picks the rule
// sets that apply to a request.  A selector takes one value of the request
// and maps it through a hash store, a store of expressions compiled at load
// or a store of precompiled scanners to an action (ts_records.h); from
// layout 70 on the selectors and rule sets are lists indexed by id, and
// from 71 a forest of condition nodes says which rule sets apply.
//
// Records (8-byte aligned, offsets from the heap base, -1 none):
//
//   selector        u8 kind (bits 0-5) and match (bits 6-7: 0 exact, 1
//                   expression, 2 prefix), u8 options (bit 0 case
//                   insensitive), i64 parameter name (heap string), i64
//                   store, i64 absent action, i64 default action
//   expression store  i64 entries, i64 expression map (u32 action index
//                   per expression), i64 actions (action offsets), u32
//                   entry count, u32 expression count, u32 action count
//   entry           i64 scanner (heap string holding a raw image), u32
//                   number of the entry's first expression
//   list            u32 count, 4 bytes padding, count action offsets
//   condition node  i64 conditions (id list), i64 rules (id list), i32
//                   traverse (0 all, 1 the first satisfied), i64 children
//                   (array map: position -> node), u8 state (conditions on
//                   the path above, capped at 255)
#ifndef TS_SELECTORS_H
#define TS_SELECTORS_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_heap.h"

struct ts_object;
struct quiven_ts_loader;

enum ts_selector_kind : uint8_t {
    TS_SEL_PATH = 0,
    TS_SEL_ACTION_NAME = 1,
    TS_SEL_ACTION_EXT = 2,
    TS_SEL_HEADER = 3,
    TS_SEL_GET = 4,
    TS_SEL_POST = 5,
    TS_SEL_INSTANCE = 6,
    TS_SEL_PROTO = 7,
    TS_SEL_SCHEME = 8,
    TS_SEL_URL = 9,
    TS_SEL_METHOD = 10,
    TS_SEL_CLIENT_UUID = 11,
};
constexpr uint8_t TS_SEL_KIND_MASK = 0x3f;
constexpr uint8_t TS_SEL_MATCH_SHIFT = 6;
constexpr uint8_t TS_SEL_MATCH_EXACT = 0;
constexpr uint8_t TS_SEL_MATCH_REGEXP = 1;
constexpr uint8_t TS_SEL_MATCH_PREFIX = 2;
constexpr uint8_t TS_SEL_CASE_INSENSITIVE = 0x1;

struct ts_selector {
    uint8_t kind_match;
    uint8_t options;
    uint8_t pad[6];
    int64_t param_name;
    int64_t store;
    int64_t absent;
    int64_t default_action;
};
static_assert(sizeof(ts_selector) == 40);

struct ts_sel_regexp_store {
    int64_t entries;
    int64_t expr_map;
    int64_t actions;
    uint32_t entry_count;
    uint32_t expr_count;
    uint32_t action_count;
    uint32_t pad;
};
static_assert(sizeof(ts_sel_regexp_store) == 40);

struct ts_sel_regexp_entry {
    int64_t scanner;
    uint32_t first;
    uint32_t pad;
};
static_assert(sizeof(ts_sel_regexp_entry) == 16);

struct ts_action_list {
    uint32_t count;
    uint32_t pad;
    int64_t actions[];
};
static_assert(sizeof(ts_action_list) == 8);

constexpr int32_t TS_TRAVERSE_ALL = 0;
constexpr int32_t TS_TRAVERSE_SATISFIED = 1;

struct ts_cond_node {
    int64_t conditions;
    int64_t rules;
    int32_t traverse;
    int32_t pad;
    int64_t children;
    uint8_t state;
    uint8_t pad2[7];
};
static_assert(sizeof(ts_cond_node) == 40);

int ts_objtype_selector_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_selector_hash_store_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_selector_regexp_store_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_selector_p_regexp_store_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_selector_p_regexp_store_onready(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_p_regexp_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_selector_list_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_rules_list_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_conditions_forest_onload(ts_object *obj, quiven_ts_loader *loader);
int ts_objtype_traverse_type_onload(ts_object *obj, quiven_ts_loader *loader);

// A new expression store with its three offsets -1: its offset, or -1.
int64_t quiven_ts_sel_regexp_store_alloc(quiven_ts_loader *loader);

// After the load: every forest node's state is the number of conditions on
// the path above it, capped at 255.  0 or -1.
int ts_forest_depth_pass(quiven_ts_loader *loader);

// Checked access.
inline const ts_selector *ts_selector_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const ts_selector *>(quiven_heap_span(heap, off, sizeof(ts_selector)));
}
inline const ts_sel_regexp_store *ts_sel_regexp_store_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const ts_sel_regexp_store *>(
        quiven_heap_span(heap, off, sizeof(ts_sel_regexp_store)));
}
inline const ts_cond_node *ts_cond_node_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const ts_cond_node *>(quiven_heap_span(heap, off, sizeof(ts_cond_node)));
}
inline const ts_action_list *ts_action_list_at(const quiven_heap *heap, int64_t off)
{
    uint32_t n;
    if (!quiven_heap_load(heap, off, &n))
        return nullptr;
    return reinterpret_cast<const ts_action_list *>(
        quiven_heap_span_n(heap, off, sizeof(ts_action_list), n, sizeof(int64_t)));
}

#endif  // TS_SELECTORS_H
