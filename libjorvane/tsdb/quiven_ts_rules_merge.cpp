// The active rule set of a flow: the merge of every location rule set that
// applies to a request into one private record (quiven_ts_rules_merge.h).

#include "tsdb/quiven_ts_rules_merge.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "jlog.h"
#include "main/quiven_handle.h"
#include "main/quiven_main.h"
#include "quiven.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_policies.h"

namespace {

// Folds location rule sets, read in place from the rule heap, into one private active set. A
// caller allocates the set, passes the rule sets with their priorities one after another to
// quiven_ts_specx_spec_policy_add, reads the result through the getters and then frees the set.
// Entry trees are merged by entry_update and types_merge calling each other, while entry_clone
// copies a subtree that is already merged. Depending on the setting, a conflict goes to the higher
// priority, the tighter value or the union. Tags, headers and parser arguments stay pointers into
// the heap, which must therefore outlive the set.
constexpr int kFail = -1;
constexpr uintptr_t kTagPrioSet = 0x100;  // a recorded priority, so that 0 is not "absent"
// The modes of a specification policy: eight signed words from timeout_mode.
constexpr uint32_t QUIVEN_SPECX_MODES = 8;
// policies_merge walks the modes as one int32_t array starting at timeout_mode, so they must be
// adjacent and end the record: 24 bytes of 64-bit fields plus 8 * 4 bytes of modes gives 56. A
// field added after the modes stops the build here.
static_assert(sizeof(quiven_specx_policy) ==
              offsetof(quiven_specx_policy, timeout_mode) + QUIVEN_SPECX_MODES * sizeof(int32_t));

// ---- small helpers ----------------------------------------------------------------

const quiven_heap *heap_of(const quiven_module_env *view) { return view->heap; }
// The environment is embedded in the view, so the returned pointer lives only as long as the view
// does.
const quiven_env *env_of(const quiven_module_env *view) { return &view->env; }

// A tie goes to the newcomer, so among rule sets of equal priority the one merged last decides.
// Held priorities start at 0 in a zeroed set, which lets the first rule set win even with priority
// 0.
bool prio_wins(uint8_t prio, uint8_t held) { return prio >= held; }

// A record of the heap that does not check out fails the step it is read in.
int corrupted(jlog *log, const char *what)
{
    // The callers OR the returned code into a running result or return it at once, so it has to
    // stay nonzero to count as a failure.
    JLOG(log, JLOG_ERR, "ts", "%s does not lie within the ruleset", what);
    return quiven_shm_corrupted();
}

// Lets an arraymap, which stores void pointers, carry a heap offset. The result is no address and
// must not be dereferenced; value_as_offset turns it back before use.
void *offset_as_value(int64_t off) { return reinterpret_cast<void *>(static_cast<intptr_t>(off)); }
int64_t value_as_offset(const void *v) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(v)); }

// The u32 words of a detection-contexts bitmask in the heap, or null.
const uint32_t *heap_words(const quiven_heap *heap, int64_t off, uint32_t n)
{
    // The span is checked for all n words at once, so callers may index up to n - 1 without
    // further checks. The words belong to the heap and are not to be freed or written.
    return reinterpret_cast<const uint32_t *>(quiven_heap_span_n(heap, off, 0, n, sizeof(uint32_t)));
}

// ---- stamps -----------------------------------------------------------------------

quiven_ts_stamps *stamps_alloc(const quiven_env *env, uint32_t n)
{
    // One block holds the header and its n trailing ranges. Widening n to 64 bits before the
    // multiplication keeps a large count from wrapping to a small allocation.
    auto *s = static_cast<quiven_ts_stamps *>(
        quiven_mem_malloc(env, sizeof(quiven_ts_stamps) + uint64_t{n} * sizeof(quiven_ts_stamp_range)));
    if (s == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return nullptr;
    }
    // The ranges are still uninitialised here although count already covers them; the caller has
    // to fill them or lower count before anyone reads the record.
    s->count = n;
    return s;
}

// Treats a missing record as an empty one, so the merge code needs no separate null case for a
// slot that has had no stamps yet.
uint32_t stamps_count(const quiven_ts_stamps *s) { return s != nullptr ? s->count : 0; }

// Replaces *slot by its union with other; 0 or -1 (logged).
int stamps_merge_into(const quiven_env *env, quiven_ts_stamps **slot, const quiven_ts_stamps *other)
{
    // With nothing to add the slot stays as it is, which may be null. No empty record is allocated
    // for it.
    if (stamps_count(other) == 0)
        return 0;
    quiven_ts_stamps *merged = quiven_ts_stamps_get_merged(env, *slot, other);
    if (merged == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Could not merge ts stamps");
        return kFail;
    }
    // The old record is an input of the merge, so it can be released only after the union exists.
    // On failure the slot still holds its former stamps. The other record is never freed here, as
    // it may lie in the heap.
    quiven_mem_free(env->mem, *slot);
    *slot = merged;
    return 0;
}

// ---- expressions ------------------------------------------------------------------

void regexps_free(const quiven_env *env, quiven_active_regexps *rx)
{
    // The map owns its copied descriptions, made in regexps_disable, and they must be freed before
    // the map that leads to them. The compiled array holds just offsets, so freeing the array
    // leaves the records in the heap alone.
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &rx->disabled);
    while (quiven_arraymap_iter_has_next(&it))
        quiven_mem_free(env->mem, quiven_arraymap_iter_next(&it));
    quiven_arraymap_deinit(env->mem, &rx->disabled);
    quiven_mem_free(env->mem, rx->compiled);
    quiven_mem_free(env->mem, rx->index_map);
    *rx = quiven_active_regexps{};
}

// A private copy of a disabled expression's description under its number,
// unless the number is there already (the first description stays).
int regexps_disable(const quiven_env *env, quiven_active_regexps *rx, uint32_t number,
                    const quiven_tsentry_regexp_info *info)
{
    if (quiven_arraymap_get(&rx->disabled, number) != nullptr)
        return 0;
    auto *copy = static_cast<quiven_tsentry_regexp_info *>(quiven_mem_malloc(env, sizeof(*info)));
    if (copy == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    *copy = *info;
    // Ownership of the copy passes to the map only when the put succeeds; until then it has to be
    // freed here or it would leak.
    if (quiven_arraymap_put(env, &rx->disabled, number, copy) != 0) {
        quiven_mem_free(env->mem, copy);
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    return 0;
}

// A linear scan by heap offset: two offsets are the same expression only if they name the same
// compiled record, not if two records have equal content.
bool regexps_hold(const quiven_active_regexps *rx, int64_t compiled)
{
    for (uint32_t i = 0; i < rx->count; i++)
        if (rx->compiled[i] == compiled)
            return true;
    return false;
}

// Appends the compiled records (with their index-map entries) that rx
// does not hold yet; an empty rx takes the whole list as it is.
int regexps_append(const quiven_env *env, quiven_active_regexps *rx, const int64_t *compiled,
                   const int64_t *index_map, uint32_t n)
{
    if (n == 0)
        return 0;
    // The count is 32 bits wide, so a sum that would wrap is refused before any array is touched.
    // No allocator has failed at this point, hence the error code is set by hand.
    if (n > UINT32_MAX - rx->count) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    // Room is made for the case that nothing is a duplicate. Holding {A, B} and adding {B, C}
    // reserves four slots, skips B and ends with count 3; the spare slot is reused or resized by
    // the next append.
    const uint64_t want = uint64_t{rx->count} + n;
    auto *c = static_cast<int64_t *>(quiven_mem_realloc(env, rx->compiled, want * sizeof(int64_t)));
    if (c == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    // Stored at once, because the old block may be gone after the realloc. If the second realloc
    // then fails, compiled is merely larger than needed and count still describes both arrays
    // correctly.
    rx->compiled = c;
    auto *m = static_cast<int64_t *>(quiven_mem_realloc(env, rx->index_map, want * sizeof(int64_t)));
    if (m == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    rx->index_map = m;
    // Must be read before the loop, since count grows inside it. Evaluated per round it would turn
    // false after the first element, and an index-map entry that belongs to a repeated record in
    // the list would be dropped.
    const bool whole = rx->count == 0;
    for (uint32_t j = 0; j < n; j++) {
        if (!whole && regexps_hold(rx, compiled[j]))
            continue;
        rx->compiled[rx->count] = compiled[j];
        // The two arrays run in parallel: position i of index_map belongs to position i of
        // compiled. A list without an index map gets the none marker to keep them aligned.
        rx->index_map[rx->count] = index_map != nullptr ? index_map[j] : QUIVEN_HEAP_NONE;
        rx->count++;
    }
    return 0;
}

// Adds the source to whatever the target already holds. Descriptions are copied again so that both
// sides can be freed independently, while compiled records stay shared by offset.
int regexps_clone(const quiven_env *env, quiven_active_regexps *target, const quiven_active_regexps *source)
{
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &source->disabled);
    while (quiven_arraymap_iter_has_next(&it)) {
        uint32_t number;
        void **slot;
        quiven_arraymap_iter_next_kv(&it, &number, &slot);
        // The target keeps its own description when the number is already disabled there. A
        // failure leaves the numbers copied so far in the target, which its owner frees with the
        // rest.
        if (regexps_disable(env, target, number, static_cast<const quiven_tsentry_regexp_info *>(*slot)) != 0)
            return kFail;
    }
    return regexps_append(env, target, source->compiled, source->index_map, source->count);
}

// ---- merged entries and stores ------------------------------------------------------------

void store_release(const quiven_env *env, quiven_active_store *st)
{
    // Frees the containers but not the entries reachable from them: members, names_def and
    // values_def must have been taken over by the caller first, as quiven_entry_tree_ts_node_free
    // does. The parser arguments are borrowed from the heap and are left alone.
    quiven_store_free(env->mem, st->members);
    quiven_arraymap_deinit(env->mem, &st->args);
    quiven_mem_free(env->mem, st);
}

// A store can exist with the NONE type when its rule had flags or defaults but no members. Such a
// store must not be searched, iterated or filled, so those operations are guarded by this test.
bool store_usable(const quiven_store *members)
{
    return members != nullptr && quiven_store_type_of(members) != QUIVEN_STORE_NONE;
}

quiven_active_node *store_get(const quiven_active_store *st, const quiven_store_key *key)
{
    if (!store_usable(st->members))
        return nullptr;
    return static_cast<quiven_active_node *>(st->members->get(st->members, key));
}

// The visitor gets each member key and the heap offset of its rule entry.
template <typename Fn>
int heap_members_foreach(const quiven_heap *heap, int64_t header, Fn fn)
{
    // Works on the heap form of a store through its operations table, whatever the key kind. An
    // empty header reports success without calling the visitor, and the first nonzero result from
    // the visitor ends the walk and is returned.
    const uint32_t t = quiven_store_shm_type(heap, header);
    if (t == QUIVEN_STORE_NONE)
        return 0;
    const quiven_store_shm_row &row = quiven_store_shm_ops[t];
    if (row.iter_init == nullptr) {  // the single-value store
        if (row.len(heap, header) == 0)
            return 0;
        // This store type has no iterator and no keys of its own, so its one value is presented
        // under integer key 0. Merging two such stores thus meets on the same key.
        quiven_store_key key{};
        quiven_store_key_set_int(&key, 0);
        return fn(key, ts_heap_offset_of(heap, row.get(heap, header, &key)));
    }
    quiven_shm_iter it;
    for (row.iter_init(&it, header, heap); it.slot != nullptr; row.iter_next(&it, header, heap)) {
        quiven_store_key key{};
        if (row.iter_key(&it, &key, header, heap) != 0)
            return quiven_shm_corrupted();
        if (const int r = fn(key, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it))))
            return r;
    }
    return 0;
}

// The type flags of a rule (or merged) type record onto a merged one.
void store_flags_apply(quiven_active_store *st, uint8_t flags, uint8_t prio)
{
    // Priorities of type flags compare unsigned, as every priority does
    // (a signed compare would ignore the flags of priorities 128 to 255).
    if (!prio_wins(prio, st->priority))
        return;
    // The order of the tests ranks the flags within one record: required beats enabled, which
    // beats disabled. A record with none of them leaves the switch state untouched.
    if (flags & TS_STORE_TYPE_REQUIRED) {
        st->flags |= QUIVEN_AS_REQUIRED;
        st->flags &= static_cast<uint8_t>(~QUIVEN_AS_DISABLED);
    } else if (flags & TS_STORE_TYPE_ENABLED) {
        // Clears the whole switch group before setting one bit, so that a type cannot end up both
        // enabled and disabled.
        st->flags = static_cast<uint8_t>((st->flags & ~QUIVEN_AS_SWITCH_MASK) | QUIVEN_AS_ENABLED);
    } else if (flags & TS_STORE_TYPE_DISABLED) {
        st->flags = static_cast<uint8_t>((st->flags & ~QUIVEN_AS_SWITCH_MASK) | QUIVEN_AS_DISABLED);
    }
}

// The merged store of point type t in entry, created with the given
// members store type and count when absent; null (logged) on failure.
quiven_active_store *entry_store(const quiven_env *env, quiven_active_node *entry, uint32_t t,
                                 uint32_t store_type, uint32_t count)
{
    if (auto *st = static_cast<quiven_active_store *>(quiven_arraymap_get(&entry->types, t))) {
        // A store made by a rule without members takes the first members
        // store type that a later rule brings.
        if (!store_usable(st->members) && store_type != QUIVEN_STORE_NONE) {
            // The replacement is created before the old placeholder is released, so a failed
            // allocation leaves the entry with a store that can still be freed normally.
            quiven_store *members = quiven_store_create(env, store_type, count);
            if (members == nullptr) {
                JLOG(env->log, JLOG_ERR, "ts", "Could not create a new store for LOMENTRY");
                return nullptr;
            }
            quiven_store_free(env->mem, st->members);
            st->members = members;
        }
        // Once a store has a real member type, that type stays; the store_type and count passed by
        // a later rule are ignored.
        return st;
    }
    quiven_active_store *st = quiven_active_store_alloc(env, store_type, count);
    if (st == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Could not create a new store for LOMENTRY");
        return nullptr;
    }
    if (quiven_arraymap_put(env, &entry->types, t, st) != 0) {
        // The store is new and has no child entries yet, so releasing its containers frees all of
        // it.
        store_release(env, st);
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return nullptr;
    }
    return st;
}

// *slot, created when absent; null (logged) on failure.
quiven_active_node *entry_slot(const quiven_env *env, quiven_active_node **slot)
{
    if (*slot == nullptr) {
        *slot = quiven_active_entry_alloc(env);
        if (*slot == nullptr)
            JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
    }
    return *slot;
}

// A new member under key, seeded with the store's values default; null
// (logged) on failure.
quiven_active_node *member_add(const quiven_module_env *view, const quiven_handle *handle,
                               quiven_active_store *st, const quiven_store_key *key, uint8_t prio)
{
    const quiven_env *env = env_of(view);
    // Returns null without logging when there is no place for a member. Callers count that as a
    // failure just like an allocation error.
    if (!store_usable(st->members))
        return nullptr;
    quiven_active_node *m = quiven_active_entry_alloc(env);
    if (m == nullptr) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return nullptr;
    }
    // Seeding comes before the insert, so a member never appears in the store without the defaults
    // that earlier rules gave to all values. Say an earlier rule's values default disabled stamps
    // 1 to 5: a key first named by a later rule starts with those stamps too.
    if ((st->values_def != nullptr && quiven_active_entry_clone(view, handle, m, st->values_def, prio) != 0) ||
        st->members->put(env, st->members, key, m, 0) != 0) {
        // The seeded entry may already own a subtree, so it is freed as a tree and not as a single
        // block.
        quiven_entry_tree_ts_node_free(env, m);
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return nullptr;
    }
    return m;
}

// The scalar settings of an entry merge, shared by a rule entry and a
// merged entry as source.
struct entry_scalars {
    uint8_t mode;
    uint8_t flags;  // already in merged-entry bit positions
    int64_t mode_mask;
    int64_t disabled_mask;
    int32_t maskmask;
    int32_t maskresult;
    // False when the source carries no bounds. A merged entry that no rule has touched then adds
    // nothing, instead of widening the target to its initial full range.
    bool lengths;
    uint32_t min_length;
    uint32_t max_length;
    bool distances;
    double min_heurdistance;
    double max_heurdistance;
};

// Merges the scalar settings; with_response also the response-point bits.
void scalars_merge(quiven_active_node *e, const entry_scalars &r, bool with_response)
{
    // Always is the strongest state and is never left again. By-mask collects the masks of the
    // rules that ask for it: masks 0x1 and 0x4 give 0x5. A later always keeps the collected mask
    // but changes the mode.
    const uint8_t rv = r.mode & QUIVEN_AN_VPATCH_MASK;
    uint8_t ev = e->mode & QUIVEN_AN_VPATCH_MASK;
    if (rv != 0 && ev != TS_LE_VPATCH_ALWAYS) {
        if (rv == TS_LE_VPATCH_ALWAYS) {
            ev = TS_LE_VPATCH_ALWAYS;
        } else if (rv == TS_LE_VPATCH_BY_MASK) {
            ev = TS_LE_VPATCH_BY_MASK;
            e->mode_mask |= r.mode_mask;
        }
    }
    // A zero means the rule says nothing about this setting. Value 2 is final once reached,
    // otherwise the latest nonzero value is taken: 1 then 2 then 1 ends at 2.
    const uint8_t rc = (r.mode & QUIVEN_AN_CRED_MASK) >> QUIVEN_AN_CRED_SHIFT;
    uint8_t ec = (e->mode & QUIVEN_AN_CRED_MASK) >> QUIVEN_AN_CRED_SHIFT;
    if (rc != 0 && ec != 2)
        ec = rc;
    uint8_t resp = e->mode & (QUIVEN_AN_RESP_POINT_MASK | QUIVEN_AN_RESP_BELOW);
    if (with_response) {
        const uint8_t rp = r.mode & QUIVEN_AN_RESP_POINT_MASK;
        // The point field is treated as a level and the larger one is kept, while the below bit is
        // set as soon as either side has it. Without with_response the target's own bits pass
        // through unchanged.
        resp = static_cast<uint8_t>(((resp & QUIVEN_AN_RESP_POINT_MASK) > rp ? resp & QUIVEN_AN_RESP_POINT_MASK : rp) |
                                    ((resp | r.mode) & QUIVEN_AN_RESP_BELOW));
    }
    // The mode byte is rebuilt from its parts, so a new field in it must be added here or each
    // merge would clear it.
    e->mode = static_cast<uint8_t>(ev | ((e->mode | r.mode) & QUIVEN_AN_SEC_APPLY) |
                                   (ec << QUIVEN_AN_CRED_SHIFT) | resp);
    e->flags |= r.flags;
    e->disabled_mask |= r.disabled_mask;
    e->maskmask |= r.maskmask;
    e->maskresult |= r.maskresult;
    // The bounds start unset: with the rule entry's defaults of 0 and 4096
    // (distances 0.0 and 0.0) as starting values, no rule could ever narrow
    // them.
    if (r.lengths) {
        // From the second rule on, the range grows to cover both: 10 to 100 merged with 20 to 200
        // gives 10 to 200. The first rule replaces the initial 0 to UINT32_MAX outright, marked by
        // the bounds bit.
        if (e->bounds & QUIVEN_AN_LENGTHS_SET) {
            e->min_length = r.min_length < e->min_length ? r.min_length : e->min_length;
            e->max_length = r.max_length > e->max_length ? r.max_length : e->max_length;
        } else {
            e->min_length = r.min_length;
            e->max_length = r.max_length;
            e->bounds |= QUIVEN_AN_LENGTHS_SET;
        }
    }
    if (r.distances) {
        // The same widening as for lengths, with its own bit, since a merged source can have one
        // pair of bounds set and not the other.
        if (e->bounds & QUIVEN_AN_DISTANCES_SET) {
            e->min_heurdistance = std::min(r.min_heurdistance, e->min_heurdistance);
            e->max_heurdistance = std::max(r.max_heurdistance, e->max_heurdistance);
        } else {
            e->min_heurdistance = r.min_heurdistance;
            e->max_heurdistance = r.max_heurdistance;
            e->bounds |= QUIVEN_AN_DISTANCES_SET;
        }
    }
}

// Translates the rule record's type bits to the merged entry's flag bits, which have other
// positions, so that scalars_merge can OR them directly. Bounds are reported as set for every rule
// entry, including one that holds just its default values.
entry_scalars scalars_of(const ts_lomentry &r)
{
    uint8_t flags = 0;
    if (r.type & TS_LT_POLLUTION)
        flags |= QUIVEN_AN_POLLUTION;
    if (r.type & TS_LT_REQUIRED)
        flags |= QUIVEN_AN_REQUIRED;
    if (r.type & TS_LT_DEFAULT_DISABLED)
        flags |= QUIVEN_AN_DEFAULT_DISABLED;
    if (r.type & TS_LT_SWITCH_DIFFERS)
        flags |= QUIVEN_AN_SWITCH_DIFFERS;
    if (r.type & TS_LT_HAS_ARGS)
        flags |= QUIVEN_AN_HAS_ARGS;
    if (r.type & TS_LT_REAL_IP)
        flags |= QUIVEN_AN_REAL_IP;
    return entry_scalars{r.mode,
                         flags,
                         r.mode_mask,
                         r.disabled_mask,
                         r.maskmask,
                         r.maskresult,
                         true,
                         r.min_length,
                         static_cast<uint32_t>(r.max_length),
                         true,
                         r.min_heurdistance,
                         r.max_heurdistance};
}

// The flags are already in merged positions, so they are masked and not translated. The changed
// flag is left out of the mask because it describes the source's own state; entry_clone sets it on
// the target itself.
entry_scalars scalars_of(const quiven_active_node &s)
{
    constexpr uint8_t carried = QUIVEN_AN_POLLUTION | QUIVEN_AN_REQUIRED | QUIVEN_AN_DEFAULT_DISABLED |
                                QUIVEN_AN_SWITCH_DIFFERS | QUIVEN_AN_HAS_ARGS | QUIVEN_AN_REAL_IP;
    return entry_scalars{s.mode,
                         static_cast<uint8_t>(s.flags & carried),
                         s.mode_mask,
                         s.disabled_mask,
                         s.maskmask,
                         s.maskresult,
                         (s.bounds & QUIVEN_AN_LENGTHS_SET) != 0,
                         s.min_length,
                         s.max_length,
                         (s.bounds & QUIVEN_AN_DISTANCES_SET) != 0,
                         s.min_heurdistance,
                         s.max_heurdistance};
}

// ORs n context words into the entry's, allocating them zeroed first.
int contexts_or(const quiven_env *env, quiven_active_node *e, const uint32_t *words, uint32_t n)
{
    if (n == 0)
        return 0;
    // The word count is fixed by the first contribution. The array is private to the entry,
    // because the bits of several rules are ORed into it and the heap must not be written.
    if (e->contexts == nullptr) {
        e->contexts = static_cast<uint32_t *>(quiven_mem_calloc(env, n, sizeof(uint32_t)));
        if (e->contexts == nullptr) {
            JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
            return kFail;
        }
        e->context_words = n;
    }
    // Limits the loop to the shorter side, so neither the allocated array nor the source is
    // overrun if their counts differ.
    const uint32_t m = n < e->context_words ? n : e->context_words;
    for (uint32_t i = 0; i < m; i++)
        e->contexts[i] |= words[i];
    return 0;
}

// Stores the value as it is, without a copy; a later rule for the same position replaces it. The
// value is a disguised heap offset, so nothing has to be freed when it is replaced.
int sessions_put(const quiven_env *env, quiven_active_node *e, uint32_t position, void *value)
{
    if (quiven_arraymap_put(env, &e->sessions, position, value) != 0) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    return 0;
}

// Nesting of rule entries below one request part; the loader refuses
// deeper files, and a damaged heap must not recurse without end.
constexpr uint32_t kMaxMergeDepth = TS_MAX_ENTRY_DEPTH;

// Declared ahead because types_merge and entry_update call each other: an entry has types, and
// their members and defaults are entries again.
int entry_update(const quiven_module_env *view, const quiven_handle *handle, quiven_active_node *e,
                 int64_t off, uint8_t prio, uint32_t depth);

// Type merge of a rule entry's types map into e.
int types_merge(const quiven_module_env *view, const quiven_handle *handle, quiven_active_node *e,
                int64_t types, uint8_t prio, uint32_t depth)
{
    const quiven_heap *heap = heap_of(view);
    const quiven_env *env = env_of(view);
    int rc = 0;
    quiven_shm_iter it;
    for (quiven_arraymap_shm_iter_init(&it, heap, types); it.slot != nullptr; quiven_arraymap_shm_iter_next(&it)) {
        const uint32_t t = quiven_arraymap_shm_iter_key(&it);
        const ts_lomentry_store *tr = ts_lomentry_store_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it)));
        if (tr == nullptr) {
            // One bad type record is noted and the others are still merged. The accumulated code
            // makes the whole entry fail at the end.
            rc |= corrupted(env->log, "type record");
            continue;
        }
        quiven_active_store *st = entry_store(env, e, t, quiven_store_shm_type(heap, tr->members),
                                              quiven_store_shm_len(heap, tr->members));
        if (st == nullptr) {
            rc |= kFail;
            continue;
        }
        // An existing member is updated in place and a new one is first seeded from the defaults
        // held so far. The walk stops at the first member that fails.
        rc |= heap_members_foreach(heap, tr->members, [&](const quiven_store_key &key, int64_t rule) {
            quiven_active_node *m = store_get(st, &key);
            if (m == nullptr)
                m = member_add(view, handle, st, &key, prio);
            if (m == nullptr)
                return kFail;
            return entry_update(view, handle, m, rule, prio, depth + 1) != 0 ? kFail : 0;
        });
        // The values default is kept for members created by later rules and is also merged into
        // each member present now. It has to follow the member loop: earlier, a new member would
        // be seeded with this rule's default and then receive it again.
        if (tr->values_def >= 0) {
            quiven_active_node *vd = entry_slot(env, &st->values_def);
            if (vd == nullptr || entry_update(view, handle, vd, tr->values_def, prio, depth + 1) != 0)
                rc |= kFail;
            if (store_usable(st->members)) {
                quiven_store_iter mi;
                st->members->iter_init(&mi, st->members);
                while (mi.has_next(&mi))
                    if (entry_update(view, handle, static_cast<quiven_active_node *>(mi.next(&mi)),
                                     tr->values_def, prio, depth + 1) != 0)
                        rc |= kFail;
            }
        }
        // The names default is stored by itself and, unlike the values default, is not pushed down
        // into the members.
        if (tr->names_def >= 0) {
            quiven_active_node *nd = entry_slot(env, &st->names_def);
            if (nd == nullptr || entry_update(view, handle, nd, tr->names_def, prio, depth + 1) != 0)
                rc |= kFail;
        }
        // The parser arguments of the type, so that the merged entry hands
        // them to the parsers as a rule entry does (the later rule wins).
        quiven_shm_iter ai;
        for (quiven_arraymap_shm_iter_init(&ai, heap, tr->args); ai.slot != nullptr; quiven_arraymap_shm_iter_next(&ai)) {
            const char *arg = quiven_shm_iter_value(heap, &ai);
            if (arg != nullptr && quiven_arraymap_put(env, &st->args, quiven_arraymap_shm_iter_key(&ai),
                                                      const_cast<char *>(arg)) != 0) {
                JLOG(env->log, JLOG_ERR, "ts", "Could not init active_store->types_args arraymap");
                rc |= kFail;
            }
        }
        store_flags_apply(st, tr->flags, prio);
    }
    return rc;
}

// Merges the heap entry at off into e. Steps after a failed one still run and their codes are ORed
// together, so a nonzero result means that e is partly merged and should not be used as a complete
// rule.
int entry_update(const quiven_module_env *view, const quiven_handle *handle, quiven_active_node *e,
                 int64_t off, uint8_t prio, uint32_t depth)
{
    // Exactly the none marker means that the rule set has no such entry. It is success and leaves
    // e without the changed flag being set.
    if (off == QUIVEN_HEAP_NONE)
        return 0;
    const quiven_heap *heap = heap_of(view);
    const quiven_env *env = env_of(view);
    const ts_lomentry *r = ts_lomentry_at(heap, off);
    if (r == nullptr)
        return corrupted(env->log, "rule entry");
    // The outermost entry has depth 0 and each nested one adds 1. An entry at kMaxMergeDepth
    // itself is still merged; the next level down is refused, which also ends a cycle in the
    // offsets.
    if (depth > kMaxMergeDepth) {
        JLOG(env->log, JLOG_ERR, "ts", "rule entries nested too deep");
        return quiven_shm_corrupted();
    }
    int rc = 0;
    scalars_merge(e, scalars_of(*r), true);
    rc |= quiven_ts_stamps_merge(view, &e->disabled_stamps, r->disabled_stamps);
    rc |= quiven_active_regexps_merge(view, &e->regexps, r->regexps);
    if (r->disabled_contexts >= 0) {
        // The heap record does not carry its own length here: the word count comes from the
        // handle. Without a handle it is 0 and no context bits are merged.
        const uint32_t n = handle != nullptr ? quiven_ld_desc_count(handle) : 0;
        const uint32_t *words = heap_words(heap, r->disabled_contexts, n);
        if (words == nullptr)
            rc |= corrupted(env->log, "detection contexts");
        else
            rc |= contexts_or(env, e, words, n);
    }
    if (r->type & TS_LT_RATE_LIMIT) {
        const auto *rl = reinterpret_cast<const quiven_ts_rate_limit *>(
            quiven_heap_span(heap, r->rate_limit, sizeof(quiven_ts_rate_limit)));
        if (rl == nullptr) {
            // The lowest rate wins whatever the priorities are, and a tie keeps the held record.
            // With 20 held, a rule with 10 replaces it and one with 30 does not. All the options
            // are replaced together, so burst and delay belong to the rate they came with.
            rc |= corrupted(env->log, "rate-limit point");
        } else if (!(e->flags & QUIVEN_AN_RATE_LIMIT) ||
                   static_cast<uint32_t>(rl->rate) < static_cast<uint32_t>(e->rate_limit.rate)) {
            quiven_rate_limit_options opts{rl->rate, rl->burst, rl->delay,
                                           static_cast<uint16_t>(rl->rsp_status), nullptr, 0};
            if (rl->suffix >= 0)
                opts.suffix = quiven_heap_str_at(heap, rl->suffix, &opts.suffix_len);
            if (rl->suffix >= 0 && opts.suffix == nullptr) {
                rc |= corrupted(env->log, "rate-limit suffix");
            } else {
                // Assigned only after the suffix has been resolved, so a bad suffix leaves the
                // earlier limit in force. The suffix text itself is borrowed from the heap.
                e->rate_limit = opts;
                e->flags |= QUIVEN_AN_RATE_LIMIT;
            }
        }
    }
    quiven_shm_iter si;
    // The map's values are offsets of session records. They are kept as offsets and resolved
    // through quiven_active_node_sid_conf when someone reads them.
    for (quiven_arraymap_shm_iter_init(&si, heap, r->sid_conf); si.slot != nullptr; quiven_arraymap_shm_iter_next(&si))
        rc |= sessions_put(env, e, quiven_arraymap_shm_iter_key(&si), offset_as_value(quiven_shm_word<int64_t>(si.slot)));
    if (r->file_upload >= 0) {
        const char *up = quiven_heap_span(heap, r->file_upload, sizeof(quiven_ts_file_upload));
        if (up == nullptr)
            rc |= corrupted(env->log, "upload policy");
        else
            memcpy(&e->upload, up, sizeof(e->upload));
    }
    // Comes after the entry's own settings and may recurse through all nested entries, using the
    // depth it is given to count the levels.
    rc |= types_merge(view, handle, e, r->types, prio, depth);
    // Set even when a step failed, since some of the settings may already have been altered.
    e->flags |= QUIVEN_AN_CHANGED;
    if (rc != 0) {
        JLOG(env->log, JLOG_ERR, "ts", "Error in merging rule entry: %d", rc);
        return kFail;
    }
    return 0;
}

// Merges a merged entry s into e by the same rules as a heap entry, used above all to seed new
// members. The target gets its own stamps, expressions, context words and child entries, so that
// either tree can be freed or changed without the other.
int entry_clone(const quiven_module_env *view, const quiven_handle *handle, quiven_active_node *e,
                const quiven_active_node *s, uint8_t prio)
{
    const quiven_env *env = env_of(view);
    int rc = 0;
    // The false argument leaves the response-point bits of e as they are; they do not pass from
    // the source.
    scalars_merge(e, scalars_of(*s), false);
    if (stamps_merge_into(env, &e->disabled_stamps, s->disabled_stamps) != 0)
        rc |= kFail;
    rc |= regexps_clone(env, &e->regexps, &s->regexps);
    if (s->contexts != nullptr)
        rc |= contexts_or(env, e, s->contexts, s->context_words);
    quiven_arraymap_iter si;
    quiven_arraymap_iter_init(&si, &s->sessions);
    while (quiven_arraymap_iter_has_next(&si)) {
        uint32_t pos;
        void **slot;
        quiven_arraymap_iter_next_kv(&si, &pos, &slot);
        rc |= sessions_put(env, e, pos, *slot);
    }
    quiven_arraymap_iter ti;
    quiven_arraymap_iter_init(&ti, &s->types);
    while (quiven_arraymap_iter_has_next(&ti)) {
        uint32_t t;
        void **slot;
        quiven_arraymap_iter_next_kv(&ti, &t, &slot);
        const auto *ss = static_cast<const quiven_active_store *>(*slot);
        const bool usable = store_usable(ss->members);
        // An unusable source store still creates a placeholder of type NONE, because its flags,
        // arguments and defaults have to be carried over even though it has no members.
        quiven_active_store *es = entry_store(env, e, t, usable ? quiven_store_type_of(ss->members) : uint32_t{QUIVEN_STORE_NONE},
                                              usable ? ss->members->count(ss->members) : 0);
        if (es == nullptr) {
            rc |= kFail;
            continue;
        }
        store_flags_apply(es, ss->flags, prio);
        quiven_arraymap_iter ai;
        quiven_arraymap_iter_init(&ai, &ss->args);
        while (quiven_arraymap_iter_has_next(&ai)) {
            uint32_t pt;
            void **arg;
            quiven_arraymap_iter_next_kv(&ai, &pt, &arg);
            // Arguments are heap pointers, so sharing them between both stores causes no double
            // free: store_release does not free them.
            if (quiven_arraymap_put(env, &es->args, pt, *arg) != 0)
                rc |= kFail;
        }
        // Both defaults are cloned into slots of the target's own. Sharing the source's pointers
        // would let two trees free the same entry.
        for (auto [from, to] : {std::pair{ss->names_def, &es->names_def}, std::pair{ss->values_def, &es->values_def}}) {
            if (from == nullptr)
                continue;
            quiven_active_node *d = entry_slot(env, to);
            if (d == nullptr || entry_clone(view, handle, d, from, prio) != 0)
                rc |= kFail;
        }
        if (!usable)
            continue;
        quiven_store_iter mi;
        ss->members->iter_init(&mi, ss->members);
        while (mi.has_next(&mi)) {
            quiven_store_kv kv;
            mi.next_kv(&mi, &kv);
            quiven_active_node *m = store_get(es, &kv.key);
            if (m == nullptr) {
                m = quiven_active_entry_alloc(env);
                if (m == nullptr || !store_usable(es->members) || es->members->put(env, es->members, &kv.key, m, 0) != 0) {
                    // Also reached with m null after a failed allocation, which the tree release
                    // accepts. Continuing skips just this member, while the recorded failure still
                    // makes the clone return an error.
                    quiven_entry_tree_ts_node_free(env, m);
                    JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
                    rc |= kFail;
                    continue;
                }
            }
            if (entry_clone(view, handle, m, static_cast<const quiven_active_node *>(*kv.slot), prio) != 0)
                rc |= kFail;
        }
    }
    e->flags |= QUIVEN_AN_CHANGED;
    if (rc != 0) {
        JLOG(env->log, JLOG_ERR, "ts", "Metrics merge failed");
        return kFail;
    }
    return 0;
}

// ---- the set ------------------------------------------------------------------------

int lazy_hashmap(const quiven_env *env, quiven_hashmap *map)
{
    // The set is allocated zeroed, so a null table marks a map that has not been used yet. Rule
    // sets without tags thus cost no table.
    return map->table != nullptr ? 0 : quiven_hashmap_init(env, map, 0);
}

int lazy_push(const quiven_env *env, quiven_vector *vec, const void *item)
{
    // Null items mark a vector not yet initialised. The item is stored as a bare pointer, so it
    // must stay valid as long as the vector.
    if (vec->items == nullptr && quiven_vector_init(env, vec, 0) != 0)
        return kFail;
    return quiven_vector_push(env, vec, const_cast<void *>(item));
}

// The tags of a rule set, each by priority.  0 or -1.
int tags_merge(const quiven_module_env *view, quiven_active_set *set, int64_t tags, uint8_t prio)
{
    const quiven_heap *heap = heap_of(view);
    const quiven_env *env = env_of(view);
    if (tags < 0)
        return 0;
    // Two maps with the same keys: one gives the value, the other the priority that set it. They
    // must be updated together, or a later rule would be compared with the wrong priority.
    if (lazy_hashmap(env, &set->tags) != 0 || lazy_hashmap(env, &set->tag_prios) != 0)
        return kFail;
    quiven_shm_iter it;
    for (quiven_hashmap_shm_iter_init(&it, heap, tags); it.slot != nullptr; quiven_hashmap_shm_iter_next(&it, heap)) {
        uint64_t klen = 0, vlen = 0;
        const int64_t voff = quiven_shm_word<int64_t>(it.slot);
        const char *k = quiven_heap_str_at(heap, quiven_hashmap_shm_iter_key(&it), &klen);
        // The value is looked up just to check that it is a complete string inside the heap,
        // because its address is stored below without its length.
        if (k == nullptr || quiven_heap_str_at(heap, voff, &vlen) == nullptr)
            return corrupted(env->log, "tag");
        // The marker bit separates a stored priority 0, kept as 0x100, from a missing key, which
        // reads as 0. Priority 5 is kept as 0x105 and the low byte gives back 5.
        const auto held = reinterpret_cast<uintptr_t>(quiven_hashmap_get(&set->tag_prios, k, klen));
        // Only a strictly higher held priority blocks the new value. With 5 held, priority 4 is
        // skipped, while 5 and 6 replace the value.
        if (held != 0 && (held & 0xff) > prio)
            continue;
        if (held != 0)
            JLOG(env->log, JLOG_TRACE, "ts", "tag [%.*s] with priority %d is replaced by %d\n",
                 static_cast<int>(klen), k, static_cast<int>(held & 0xff), static_cast<int>(prio));
        // Tag names and values stay in the heap: the maps borrow them.
        if (quiven_hashmap_put(env, &set->tags, k, klen, heap->base + voff, 0) != 0 ||
            quiven_hashmap_put(env, &set->tag_prios, k, klen, reinterpret_cast<void *>(kTagPrioSet | prio), 0) != 0) {
            JLOG(env->log, JLOG_ERR, "ts", "Could not merge tag [%.*s]", static_cast<int>(klen), k);
            return kFail;
        }
    }
    return 0;
}

// The specification policies of a rule set, joined by specification id.  0 or -1.
int policies_merge(const quiven_module_env *view, quiven_active_set *set, int64_t off)
{
    if (off < 0)
        return 0;
    const quiven_env *env = env_of(view);
    uint32_t n = 0;
    const quiven_specx_policy *p = quiven_ts_specx_policies_at(heap_of(view), off, &n);
    if (p == nullptr)
        return corrupted(env->log, "specification policies");
    for (uint32_t i = 0; i < n; i++) {
        quiven_specx_policy *held = nullptr;
        // Searches the set, not just earlier rule sets, so two policies with one specification id
        // inside the same list are joined as well.
        for (uint32_t j = 0; j < set->policies_count && held == nullptr; j++)
            if (set->policies[j].spec_id == p[i].spec_id)
                held = &set->policies[j];
        if (held != nullptr) {
            // Joining takes the stricter side of each field separately. A held policy with size
            // limit 64 and mode 1 joined with one of 32 and mode 2 becomes 32 with mode 2.
            // Priorities play no part here.
            if (static_cast<int64_t>(p[i].timeout) < static_cast<int64_t>(held->timeout))
                held->timeout = p[i].timeout;
            if (p[i].max_req_size < held->max_req_size)
                held->max_req_size = p[i].max_req_size;
            int32_t *hm = &held->timeout_mode;
            const int32_t *pm = &p[i].timeout_mode;
            // Each mode is compared on its own, which relies on block being greater than monitor
            // and monitor greater than ignore. The layout check near the top makes this indexing
            // reach exactly the eight modes.
            for (uint32_t k = 0; k < QUIVEN_SPECX_MODES; k++)
                if (pm[k] > hm[k])
                    hm[k] = pm[k];
            continue;
        }
        if (set->policies_count == set->policies_capacity) {
            const uint32_t want = set->policies_capacity == 0 ? 1 : set->policies_capacity * 2;
            // Capacity runs 1, 2, 4, 8 and so on. At 0x80000000 the doubling wraps to 0, the
            // comparison fails and the null result leads to the error path instead of a shrinking
            // realloc.
            auto *grown = want > set->policies_capacity
                              ? static_cast<quiven_specx_policy *>(
                                    quiven_mem_realloc(env, set->policies, uint64_t{want} * sizeof(quiven_specx_policy)))
                              : nullptr;
            if (grown == nullptr) {
                // A policy must not go missing in silence: the merge fails.
                JLOG(env->log, JLOG_ERR, "ts", "Cannot extend units array to[%u]", want);
                return kFail;
            }
            set->policies = grown;
            set->policies_capacity = want;
        }
        // The record is copied by value, because a later join lowers its limits and raises its
        // modes, which must not alter the heap.
        set->policies[set->policies_count++] = p[i];
    }
    return 0;
}

// The header instructions of a rule set, appended in order.
int headers_merge(const quiven_module_env *view, quiven_active_set *set, int64_t off)
{
    if (off < 0)
        return 0;
    const quiven_heap *heap = heap_of(view);
    const quiven_env *env = env_of(view);
    uint32_t n = 0;
    // The count is read first because the second check needs it to measure the whole array of
    // instructions behind the header.
    if (!quiven_heap_load(heap, off, &n))
        return corrupted(env->log, "header instructions");
    const auto *hs = reinterpret_cast<const quiven_ts_headers *>(
        quiven_heap_span_n(heap, off, sizeof(quiven_ts_headers), n, sizeof(quiven_ts_header)));
    if (hs == nullptr)
        return corrupted(env->log, "header instructions");
    for (uint32_t i = 0; i < n; i++)
        if (lazy_push(env, &set->headers, &hs->headers[i]) != 0) {
            JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
            return kFail;
        }
    // header_refs mirrors the vector for the getter. It is refreshed after the pushes because they
    // can replace the item array and leave the earlier pointer stale.
    set->header_refs.count = quiven_vector_len(&set->headers);
    set->header_refs.items = reinterpret_cast<const quiven_ts_header *const *>(set->headers.items);
    return 0;
}

// The HTML content-type scanners by priority; a rule without one
// leaves the list as it is.
int html_ct_merge(const quiven_module_env *view, quiven_active_set *set, int64_t off, uint8_t prio)
{
    if (off < 0 || prio < set->prio_html_ct)
        return 0;
    const quiven_env *env = env_of(view);
    const char *sc = quiven_heap_span(heap_of(view), off, 1);
    if (sc == nullptr)
        return corrupted(env->log, "HTML content-type expression");
    // A higher priority discards the scanners collected so far, while an equal one adds to them.
    // Priorities 3, 3, 7, 5 leave two scanners, then still two added to none after 7 clears them,
    // so the list ends with the single scanner of 7.
    if (prio > set->prio_html_ct)
        quiven_vector_clear(&set->html_ct_regexps);
    set->prio_html_ct = prio;
    if (lazy_push(env, &set->html_ct_regexps, sc) != 0) {
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return kFail;
    }
    return 0;
}

}  // namespace

// ---- interfaces ------------------------------------------------------------------------

quiven_ts_stamps *quiven_ts_stamps_get_merged(const quiven_env *env, const quiven_ts_stamps *a,
                                              const quiven_ts_stamps *b)
{
    const uint32_t na = stamps_count(a), nb = stamps_count(b);
    // Guards the 32-bit sum used for the allocation. The unsigned subtraction cannot underflow, as
    // na is at most UINT32_MAX.
    if (nb > UINT32_MAX - na) {
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        JLOG(env->log, JLOG_ERR, "ts", "Out of memory");
        return nullptr;
    }
    quiven_ts_stamps *out = stamps_alloc(env, na + nb);
    if (out == nullptr)
        return nullptr;
    // With one side empty the other is copied unchanged, without joining neighbours. With both
    // empty the result is a record of count 0, so null always means failure to the caller.
    if (na == 0 || nb == 0) {
        const quiven_ts_stamps *only = na != 0 ? a : b;
        if (only != nullptr && only->count != 0)
            memcpy(out->ranges, only->ranges, uint64_t{only->count} * sizeof(quiven_ts_stamp_range));
        return out;
    }
    uint32_t i = 0, j = 0, n = 0;
    while (i < na || j < nb) {
        // Takes the range with the smaller low from either list, as in a merge sort. This needs
        // both inputs to be sorted by low, and keeps the output sorted in turn.
        const quiven_ts_stamp_range r =
            (j >= nb || (i < na && a->ranges[i].low <= b->ranges[j].low)) ? a->ranges[i++] : b->ranges[j++];
        // A range that overlaps or touches the previous one joins it.
        if (n != 0 && int64_t{r.low} <= int64_t{out->ranges[n - 1].high} + 1) {
            // The sum is formed in 64 bits so that a high of INT32_MAX does not overflow. Merging
            // {1-5, 10-12} with {6-8}: 6 is at most 5 + 1, so the first range becomes 1-8, and 10
            // exceeds 9, so 10-12 stays separate.
            if (r.high > out->ranges[n - 1].high)
                out->ranges[n - 1].high = r.high;
        } else {
            out->ranges[n++] = r;
        }
    }
    // Joined ranges leave unused space at the end, which the realloc gives back. If that fails the
    // larger block is still valid and is returned as it is.
    out->count = n;
    if (auto *shrunk = static_cast<quiven_ts_stamps *>(
            quiven_mem_realloc(env, out, sizeof(quiven_ts_stamps) + uint64_t{n} * sizeof(quiven_ts_stamp_range))))
        out = shrunk;
    return out;
}

int quiven_ts_stamps_merge(const quiven_module_env *view, quiven_ts_stamps **slot, int64_t off)
{
    // No stamps in the rule means success with the slot unchanged, null included.
    if (off == QUIVEN_HEAP_NONE)
        return 0;
    const quiven_ts_stamps *h = quiven_ts_stamps_at(heap_of(view), off);
    if (h == nullptr)
        return corrupted(view->env.log, "stamps");
    return stamps_merge_into(env_of(view), slot, h);
}

int quiven_ts_stamps_contains(const quiven_ts_stamps *stamps, int32_t stamp)
{
    if (stamps == nullptr || stamps->count == 0)
        return 0;
    // Searches for the first range whose low lies above the stamp; only the range before it can
    // contain the stamp. With {1-8, 10-12} and stamp 9, lo ends at 1 and range 0 ends at 8, so the
    // answer is 0. The ranges must be sorted and free of overlaps.
    uint32_t lo = 0, hi = stamps->count;  // the answer is lo - 1
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (stamps->ranges[mid].low <= stamp)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo != 0 && stamps->ranges[lo - 1].high >= stamp ? 1 : 0;
}

// Adds a heap record's two parts to merged: the descriptions of disabled expressions, which are
// copied, and the list of compiled ones, which is kept by offset. Descriptions added before a
// later failure stay in merged and are freed with it.
int quiven_active_regexps_merge(const quiven_module_env *view, quiven_active_regexps *merged, int64_t off)
{
    if (off == QUIVEN_HEAP_NONE)
        return 0;
    const quiven_heap *heap = heap_of(view);
    const quiven_env *env = env_of(view);
    const auto *pair = reinterpret_cast<const quiven_tsentry_regexps *>(
        quiven_heap_span(heap, off, sizeof(quiven_tsentry_regexps)));
    if (pair == nullptr)
        return corrupted(env->log, "expressions");
    quiven_shm_iter it;
    for (quiven_arraymap_shm_iter_init(&it, heap, pair->disabled); it.slot != nullptr; quiven_arraymap_shm_iter_next(&it)) {
        const quiven_tsentry_regexp_info *info =
            quiven_tsentry_regexp_info_at(heap, ts_heap_offset_of(heap, quiven_shm_iter_value(heap, &it)));
        if (info == nullptr)
            return corrupted(env->log, "expression description");
        if (regexps_disable(env, merged, quiven_arraymap_shm_iter_key(&it), info) != 0)
            return kFail;
    }
    // A record may disable expressions without bringing any of its own, so a missing list is a
    // normal end.
    if (pair->list < 0)
        return 0;
    const quiven_tsentry_regexp_datas *d = quiven_tsentry_regexp_datas_at(heap, pair->list);
    if (d == nullptr)
        return corrupted(env->log, "expression list");
    const auto *compiled = reinterpret_cast<const int64_t *>(quiven_heap_span_n(heap, d->compiled, 0, d->count, 8));
    const auto *index = reinterpret_cast<const int64_t *>(quiven_heap_span_n(heap, d->index_map, 0, d->count, 8));
    if (compiled == nullptr)
        return corrupted(env->log, "expression list");
    return regexps_append(env, merged, compiled, index, d->count);
}

// Assigns without freeing, so it is for a new entry; on a used one it would leak the owned arrays.
// quiven_active_metric_data_free is the call for that case.
int quiven_active_metric_init(const quiven_env *, quiven_active_node *entry)
{
    entry->disabled_stamps = nullptr;
    entry->regexps = quiven_active_regexps{};
    entry->contexts = nullptr;
    entry->context_words = 0;
    return 0;
}

// Pointers and counts are reset after the release, so a second call finds nothing to free and
// contexts_or can allocate afresh.
void quiven_active_metric_data_free(const quiven_env *env, quiven_active_node *entry)
{
    quiven_mem_free(env->mem, entry->disabled_stamps);
    entry->disabled_stamps = nullptr;
    regexps_free(env, &entry->regexps);
    quiven_mem_free(env->mem, entry->contexts);
    entry->contexts = nullptr;
    entry->context_words = 0;
}

// The bounds start at the widest range but their set bits stay clear, so the first rule replaces
// them instead of being merged with them. The changed flag is on from the start, making a new
// entry count as changed before any merge.
quiven_active_node *quiven_active_entry_alloc(const quiven_env *env)
{
    auto *e = static_cast<quiven_active_node *>(quiven_mem_calloc(env, 1, sizeof(quiven_active_node)));
    if (e == nullptr)
        return nullptr;
    e->flags = QUIVEN_AN_CHANGED;
    e->min_length = 0;
    e->max_length = UINT32_MAX;
    e->min_heurdistance = 0.0;
    e->max_heurdistance = std::numeric_limits<double>::infinity();
    quiven_active_metric_init(env, e);
    return e;
}

// Also used with type NONE to make a placeholder, which entry_store later upgrades. Everything but
// members starts zeroed: no flags, no defaults, no arguments.
quiven_active_store *quiven_active_store_alloc(const quiven_env *env, uint32_t store_type, uint32_t members)
{
    auto *st = static_cast<quiven_active_store *>(quiven_mem_calloc(env, 1, sizeof(quiven_active_store)));
    if (st == nullptr)
        return nullptr;
    st->members = quiven_store_create(env, store_type, members);
    if (st->members == nullptr) {
        quiven_mem_free(env->mem, st);
        return nullptr;
    }
    return st;
}

void quiven_entry_tree_ts_node_free(const quiven_env *env, quiven_active_node *node)
{
    // Each node is in the tree once, so its link field can hold the stack.
    quiven_active_node *stack = nullptr;
    // Null is ignored here, so the optional defaults and a null root need no checks at the call
    // sites.
    auto push = [&stack](quiven_active_node *n) {
        if (n != nullptr) {
            n->release_next = stack;
            stack = n;
        }
    };
    push(node);
    while (stack != nullptr) {
        quiven_active_node *n = stack;
        // The link must be read before the children are pushed, and the children must be pushed
        // before their store is released, since the store is the only way to reach them. An
        // explicit stack keeps the call depth constant for deep trees.
        stack = n->release_next;
        quiven_arraymap_iter ti;
        quiven_arraymap_iter_init(&ti, &n->types);
        while (quiven_arraymap_iter_has_next(&ti)) {
            auto *st = static_cast<quiven_active_store *>(quiven_arraymap_iter_next(&ti));
            if (store_usable(st->members)) {
                quiven_store_iter mi;
                st->members->iter_init(&mi, st->members);
                while (mi.has_next(&mi))
                    push(static_cast<quiven_active_node *>(mi.next(&mi)));
            }
            push(st->names_def);
            push(st->values_def);
            store_release(env, st);
        }
        quiven_arraymap_deinit(env->mem, &n->types);
        // Only the map is freed: its values are heap offsets in pointer form, and freeing them
        // would hand invalid addresses to the allocator.
        quiven_arraymap_deinit(env->mem, &n->sessions);
        quiven_active_metric_data_free(env, n);
        quiven_mem_free(env->mem, n);
    }
}

// Entry point for a tree root, hence depth 0. The entry must already exist; a rule entry of none
// leaves it untouched.
int quiven_ts_set_entry_update(const quiven_module_env *view, const quiven_handle *handle,
                               quiven_active_node *entry, int64_t rule_entry, uint8_t prio)
{
    return entry_update(view, handle, entry, rule_entry, prio, 0);
}

int quiven_active_entry_clone(const quiven_module_env *view, const quiven_handle *handle,
                              quiven_active_node *target, const quiven_active_node *source, uint8_t prio)
{
    return entry_clone(view, handle, target, source, prio);
}

quiven_active_set *quiven_active_set_alloc(const quiven_env *env)
{
    auto *set = static_cast<quiven_active_set *>(quiven_mem_calloc(env, 1, sizeof(quiven_active_set)));
    if (set == nullptr)
        return nullptr;
    // Zero would be a real limit and offset 0 a real position, so the absent state needs explicit
    // negative values. The other fields start correctly as zero.
    set->data_size_limit = -1;
    set->gql_limits = QUIVEN_HEAP_NONE;
    set->upload_policy = QUIVEN_HEAP_NONE;
    quiven_ts_response_conds_default(&set->response_conds);
    quiven_ts_rspfull_from_conds(&set->response_conds, &set->rspfull);
    set->request_parts = quiven_active_entry_alloc(env);
    set->action_name = quiven_active_entry_alloc(env);
    set->action_ext = quiven_active_entry_alloc(env);
    // All three allocations are tried before the check, and the free routine copes with those that
    // are null, so one cleanup path serves every combination.
    if (set->request_parts == nullptr || set->action_name == nullptr || set->action_ext == nullptr) {
        quiven_active_set_free(env, set);
        return nullptr;
    }
    return set;
}

// Accepts null and a partly built set. Header instructions, scanners and tag texts are borrowed
// from the heap, so just the containers holding them are released.
void quiven_active_set_free(const quiven_env *env, quiven_active_set *set)
{
    if (set == nullptr)
        return;
    quiven_hashmap_deinit(env->mem, &set->tags);
    quiven_hashmap_deinit(env->mem, &set->tag_prios);
    quiven_mem_free(env->mem, set->disabled_response_stamps);
    quiven_entry_tree_ts_node_free(env, set->request_parts);
    quiven_entry_tree_ts_node_free(env, set->action_name);
    quiven_entry_tree_ts_node_free(env, set->action_ext);
    regexps_free(env, &set->cred_stuff);
    quiven_vector_deinit(env->mem, &set->headers);
    quiven_vector_deinit(env->mem, &set->html_ct_regexps);
    quiven_mem_free(env->mem, set->policies);
    quiven_mem_free(env->mem, set);
}

// Merges the whole location rule set at lom into the set, not just its specification policies.
// Apart from a rule set that cannot be located, a failing step does not stop the others; the
// caller must treat a nonzero result as a set that is incomplete.
int quiven_ts_specx_spec_policy_add(const quiven_module_env *view, const quiven_handle *handle,
                                    quiven_active_set *set, int64_t lom, uint8_t prio)
{
    const quiven_heap *heap = heap_of(view);
    const quiven_env *env = env_of(view);
    const quiven_ts_lom *l = quiven_ts_lom_at(heap, lom);
    if (l == nullptr)
        return corrupted(env->log, "rule set");
    int rc = 0;
    // The smallest given limit wins regardless of priority, and a negative one means none. The
    // sequence none, 4096, none, 1024 ends at 1024.
    if (l->data_size_limit >= 0 && (set->data_size_limit < 0 || l->data_size_limit < set->data_size_limit))
        set->data_size_limit = l->data_size_limit;
    rc |= quiven_active_regexps_merge(view, &set->cred_stuff, l->cred_stuff);
    // A tag that cannot be stored fails the merge: a rule must not apply
    // with part of its tags missing.
    rc |= tags_merge(view, set, l->tags, prio);
    // Once one rule set asks for this, no later one can take it back.
    set->time_overlimit_reset |= l->time_overlimit_reset;
    if (l->time_limit >= 0) {
        const char *tl = quiven_heap_span(heap, l->time_limit, sizeof(quiven_ts_time_overlimit));
        if (tl == nullptr) {
            rc |= corrupted(env->log, "time limit");
        } else {
            set->time_limit_present = 1;
            if (prio_wins(prio, set->prio_time_limit)) {
                quiven_ts_time_overlimit t;
                // Copied out as bytes, so the heap record's alignment does not matter, and then
                // converted to the form that the flow engine reads.
                memcpy(&t, tl, sizeof(t));
                set->time_limit = quiven_ts_time_limit{t.action, t.sec, t.nsec};
                set->prio_time_limit = prio;
            }
        }
    }
    if (l->response_conds >= 0) {
        if (quiven_ts_response_conds_get(heap, lom, &set->response_conds) != 0)
            rc |= corrupted(env->log, "response conditions");
        // rspfull is derived from the conditions, so it has to be recomputed whenever they change;
        // the getter returns it without looking at the conditions again.
        quiven_ts_rspfull_from_conds(&set->response_conds, &set->rspfull);
    }
    rc |= quiven_ts_set_entry_update(view, handle, set->request_parts, l->request_parts, prio);
    rc |= quiven_ts_set_entry_update(view, handle, set->action_name, l->action_name, prio);
    rc |= quiven_ts_set_entry_update(view, handle, set->action_ext, l->action_ext, prio);
    rc |= quiven_ts_stamps_merge(view, &set->disabled_response_stamps, l->disabled_response_stamps);
    rc |= headers_merge(view, set, l->response_headers);
    rc |= policies_merge(view, set, l->spec_policies);
    rc |= html_ct_merge(view, set, l->html_resp_ct_regexp, prio);
    // Kept as an offset and resolved by the getter. A rule set without limits does not displace an
    // earlier one, even if its priority is higher.
    if (l->gql_limits >= 0 && prio_wins(prio, set->prio_gql)) {
        set->gql_limits = l->gql_limits;
        set->prio_gql = prio;
    }
    if (l->file_upload >= 0 && prio_wins(prio, set->prio_upload)) {
        set->upload_policy = l->file_upload;
        set->prio_upload = prio;
    }
    // This value has no absent state, so each rule set whose priority is at least the held one
    // replaces it, unlike the optional records above.
    if (prio_wins(prio, set->prio_html_nvalues)) {
        set->html_resp_max_nvalues = l->html_resp_max_nvalues;
        set->prio_html_nvalues = prio;
    }
    return rc;
}

int quiven_ts_node_type_lookup(const quiven_heap *, const quiven_active_node *node, uint32_t type,
                               const void **out)
{
    // Cleared first so that every early return leaves the caller with a defined answer instead of
    // an old pointer.
    if (out != nullptr)
        *out = nullptr;
    const int off_by_default = (node->flags & QUIVEN_AN_DEFAULT_DISABLED) ? TS_TYPE_DISABLED : 0;
    // The map lookup is skipped when it could not matter: no type deviates from the default and
    // the caller wants no arguments, or the entry has none.
    const bool consult = (node->flags & QUIVEN_AN_SWITCH_DIFFERS) ||
                         (out != nullptr && (node->flags & QUIVEN_AN_HAS_ARGS));
    if (!consult)
        return off_by_default;
    const quiven_active_store *st = quiven_active_node_type_get(node, type);
    if (st == nullptr)
        return off_by_default;
    if (st->flags & QUIVEN_AS_DISABLED)
        return TS_TYPE_DISABLED;
    // Arguments are handed out only for a type that is not disabled. The pointer leads into the
    // heap and is null when the type has none.
    if (out != nullptr)
        *out = quiven_arraymap_get(&st->args, type);
    return 0;
}

// ---- readers -----------------------------------------------------------------------------

const quiven_active_store *quiven_active_node_type_get(const quiven_active_node *node, uint32_t type)
{
    // Null means that no merged rule mentioned this type, so the caller falls back to the entry's
    // own defaults.
    return static_cast<const quiven_active_store *>(quiven_arraymap_get(&node->types, type));
}

quiven_active_node *quiven_active_store_key_child(const quiven_active_store *store)
{
    return store->names_def;
}

quiven_active_node *quiven_active_store_member(const quiven_active_store *store, const quiven_store_key *key)
{
    // Gives no fallback: null means the key has no member, and the caller can then turn to
    // quiven_active_store_default_child.
    return store_get(store, key);
}

quiven_active_node *quiven_active_store_default_child(const quiven_active_store *store)
{
    return store->values_def;
}

bool quiven_active_node_combined(const quiven_active_node *node)
{
    return (node->flags & QUIVEN_AN_POLLUTION) != 0;
}

bool quiven_active_node_changed(const quiven_active_node *node)
{
    return (node->flags & QUIVEN_AN_CHANGED) != 0;
}

void quiven_active_node_changed_clear(quiven_active_node *node)
{
    // The merge functions set the flag and never clear it, so a reader that has taken in the
    // entry's state clears it here to notice the next merge.
    node->flags &= static_cast<uint8_t>(~QUIVEN_AN_CHANGED);
}

const quiven_ts_gql_limits *quiven_active_set_gql_limits(const quiven_heap *heap, const quiven_active_set *set)
{
    return reinterpret_cast<const quiven_ts_gql_limits *>(
        quiven_heap_span(heap, set->gql_limits, sizeof(quiven_ts_gql_limits)));
}

const quiven_ts_file_upload *quiven_active_set_upload_policy(const quiven_heap *heap, const quiven_active_set *set)
{
    // Resolved from the offset at each call. The heap passed must be the one the set was merged
    // from, as an offset means nothing in another heap.
    return reinterpret_cast<const quiven_ts_file_upload *>(
        quiven_heap_span(heap, set->upload_policy, sizeof(quiven_ts_file_upload)));
}

const quiven_ts_sid_conf *quiven_active_node_sid_conf(const quiven_heap *heap, const void *value)
{
    // The value is one taken from an entry's sessions map, where entry_update stored an offset as
    // a pointer. It is turned back and checked against the heap before use.
    return reinterpret_cast<const quiven_ts_sid_conf *>(
        quiven_heap_span(heap, value_as_offset(value), sizeof(quiven_ts_sid_conf)));
}

const void *quiven_active_set_headers(const quiven_active_set *set)
{
    // An empty list is reported as null. The pointer leads into the set itself and sees the
    // headers of later merges too.
    return set->header_refs.count != 0 ? &set->header_refs : nullptr;
}

const quiven_rspfull_settings *quiven_active_set_rspfull(const quiven_active_set *set)
{
    return &set->rspfull;
}

uint64_t quiven_active_node_disabled_mask(const quiven_active_node *node)
{
    return static_cast<uint64_t>(node->disabled_mask);
}
