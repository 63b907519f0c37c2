// Grouped attacks: one attack type found by one or more detector items on
// a chain of entries that hold the same payload at different decoding
// depths, so that a payload found in a raw value and again in its decoded
// forms counts once; exemptions of items and types on entries ("blocking"
// here means exempting an attack, not blocking the request); and the
// request's attack masks kept in step with the groups.
//
// A group (quiven_gattack):
//
//   ent_last (deepest entry) --parser source--> e2 --parser source--> e1
//   entries:         [e1, e2, ent_last]   ascending by entry id
//   blocked_entries: those whose ruleset node disables the group's type
//   rows[class]:     items {id, blocked_count[kind], hybrid}, ascending by id
//                    class 0 stamp, 1 regexp, 2 detection pair, 3 group pattern
//
// Invariants (checked after every step by the randomized test):
//   1. ent_last is in entries, or null when entries is empty;
//   2. every other entry of entries lies on the chain of parser sources
//      above ent_last;
//   3. entries and blocked_entries are ascending by entry id without
//      duplicates, and blocked_entries is a subset of entries;
//   4. every row is ascending by item id (signed) without duplicates;
//   5. every entry of entries links the group in its list for the group's
//      experimental bit (attacks or exp_attacks), and those lists and the
//      flow's groups are ascending by group id;
//   6. vuln_counted is set exactly when the group is not blocked, and then
//      the group holds one unit (type, amount 1, global 0) in the request's
//      global units (experimental units for an experimental group), so the
//      request's masks reflect exactly the groups that are not blocked.
//
// Invariant 6 is kept by comparing, after every change, whether the group
// should hold its unit with whether it does (sync_unit), which is what
// "toggle when the blocked state changed" gives while the invariant holds
// and repairs a toggle that failed earlier.
//
// Exempt entries (blocked_all, every entry of the group exempt): a
// structural entry; an entry still being decoded by a tracked parser; an
// entry whose attack only the injection-syntax binding could confirm.  The
// second depends on when a run stops, so groups are re-evaluated when an
// entry finishes (quiven_entry_finalize) and once more over the whole flow
// before the verdict (quiven_gattack_flow_reevaluate): the final state is
// the one-piece feed's, whatever the chunking.

#include <cstring>

#include "main/quiven_flow_int.h"

namespace {

// Size of the stack buffer in GA_DEBUG_AT and also the limit that point_text passes on, so the two
// must change together.
constexpr size_t kPointTextMax = 1024;
constexpr uint32_t kParserUselessFlag = 0x1;  // percent, htmljs
constexpr uint32_t kParserStructFlag = 0x8;   // gql, grpc, protobuf
// A group of 16 entries still fits the stack array of hybrid_rule; one of 17 makes it allocate.
constexpr uint64_t kLocalPairs = 16;

// ---- sorted vecs --------------------------------------------------------------------

template <typename T>
T *items_of(const quiven_vec &v)
{
    return static_cast<T *>(v.items);
}

uint32_t id_of(const quiven_entry *e)
{
    return e->id;
}
uint32_t id_of(const quiven_gattack *g)
{
    return g->id;
}

// Bisection over a vec of pointers sorted by id, comparing with the last
// and the first element first (appending in order costs two comparisons).
template <typename T>
bool ptr_find(const quiven_vec &v, uint32_t id, uint64_t *pos)
{
    T *const *items = items_of<T *>(v);
    uint64_t n = v.length;
    // On a miss pos is where the id would have to be inserted; here that is the end, which is also
    // the answer for an empty vec.
    if (n == 0 || id_of(items[n - 1]) < id) {
        *pos = n;
        return false;
    }
    // A vec of one element is settled by now: its last element is its first, so one of the two
    // tests has returned.
    if (id_of(items[0]) >= id) {
        *pos = 0;
        return id_of(items[0]) == id;
    }
    // The first element is below the id and the last is not, so the answer lies in 1..n-1. With
    // ids 3, 7, 9, 12 and a search for 8: lo 1, hi 3, mid 2 (9) gives hi 2, mid 1 (7) gives lo 2;
    // pos is 2, and 9 is not 8, so the result is false.
    uint64_t lo = 1;
    uint64_t hi = n - 1;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (id_of(items[mid]) < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return id_of(items[lo]) == id;
}

// Membership is by pointer, with the id used only to find the slot: another object with the same
// id does not count. A null pointer is in no vec, which lets callers pass the end of a source
// chain without a test.
template <typename T>
bool ptr_contains(const quiven_vec &v, const T *p)
{
    uint64_t pos;
    return p != nullptr && ptr_find<T>(v, id_of(p), &pos) && items_of<T *>(v)[pos] == p;
}

// Makes space for one more element and leaves the length to the caller. Callers run it before they
// shift anything, so a failed growth returns with the elements still in place and in order.
int vec_make_room(const quiven_env *env, quiven_vec *v, size_t elem)
{
    if (v->length < v->capacity)
        return QUIVEN_RC_OK;
    return quiven_vec_enlarge_capacity(env, v, elem) == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

// Inserts by id; an element with the same id is replaced.
template <typename T>
int ptr_insert(const quiven_env *env, quiven_vec *v, T *p)
{
    uint64_t pos;
    if (ptr_find<T>(*v, id_of(p), &pos)) {
        items_of<T *>(*v)[pos] = p;
        return QUIVEN_RC_OK;
    }
    // pos is an index and stays right when the vec grows, but the item pointer is read again
    // afterwards because growing may move the storage.
    if (vec_make_room(env, v, sizeof(T *)) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    T **items = items_of<T *>(*v);
    // Moves the tail up by one slot. With pos equal to the length, which is what adding the
    // highest id gives, zero bytes are moved.
    std::memmove(&items[pos + 1], &items[pos], (v->length - pos) * sizeof(T *));
    items[pos] = p;
    v->length++;
    return QUIVEN_RC_OK;
}

// Removes p only if the slot found by its id holds p itself, and closes the gap so that the order
// needed by ptr_find remains. The object is not freed, and false means that the vec was left as it
// was.
template <typename T>
bool ptr_remove(quiven_vec *v, const T *p)
{
    uint64_t pos;
    if (!ptr_find<T>(*v, id_of(p), &pos) || items_of<T *>(*v)[pos] != p)
        return false;
    T **items = items_of<T *>(*v);
    std::memmove(&items[pos], &items[pos + 1], (v->length - pos - 1) * sizeof(T *));
    v->length--;
    return true;
}

// Items of a row, by signed id.
bool item_find_pos(const quiven_vec &row, int32_t id, uint64_t *pos)
{
    const quiven_gattack_item *items = items_of<quiven_gattack_item>(row);
    uint64_t n = row.length;
    // Past this test the last id is not below the one sought, so the bisection ends on an existing
    // element and items[lo] may be read. The comparison is signed: item -2 stands before item 1.
    if (n == 0 || items[n - 1].id < id) {
        *pos = n;
        return false;
    }
    uint64_t lo = 0;
    uint64_t hi = n - 1;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (items[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return items[lo].id == id;
}

// Puts a copy of the item into the row; an item with the same id is
// overwritten.  The stored item, or null when the row cannot grow.
quiven_gattack_item *item_put(const quiven_env *env, quiven_vec *row, const quiven_gattack_item &it)
{
    uint64_t pos;
    // A hit replaces the whole item, its flags and blocked counts included. A miss opens a gap at
    // pos, and the assignment below fills it in both cases.
    if (!item_find_pos(*row, it.id, &pos)) {
        if (vec_make_room(env, row, sizeof(quiven_gattack_item)) != QUIVEN_RC_OK)
            return nullptr;
        auto *items = items_of<quiven_gattack_item>(*row);
        std::memmove(&items[pos + 1], &items[pos], (row->length - pos) * sizeof(items[0]));
        row->length++;
    }
    quiven_gattack_item *slot = &items_of<quiven_gattack_item>(*row)[pos];
    *slot = it;
    // The pointer leads into the row's storage: the next insertion or removal in this row may move
    // the item or the storage away from it.
    return slot;
}

// ---- groups, entries, lists ------------------------------------------------------------

bool is_exp(const quiven_gattack *g)
{
    return (g->type & QUIVEN_GA_EXPERIMENTAL) != 0;
}

// The type byte also carries the experimental and blocked-all bits, so types are compared and used
// as bit numbers only after this mask.
uint32_t type_of(const quiven_gattack *g)
{
    return g->type & QUIVEN_GA_TYPE;
}

// The experimental bit is set when the group is allocated and not changed afterwards in this code,
// so linking and unlinking choose the same list.
quiven_vec *list_of(quiven_entry *e, bool exp)
{
    return exp ? &e->exp_attacks : &e->attacks;
}

const quiven_vec *list_of(const quiven_entry *e, bool exp)
{
    return exp ? &e->exp_attacks : &e->attacks;
}

uint64_t n_entries(const quiven_gattack *g)
{
    return g->entries.length;
}

quiven_entry *entry_at(const quiven_gattack *g, uint64_t i)
{
    return items_of<quiven_entry *>(g->entries)[i];
}

// The entry may be null, which gives false; detach_last_group relies on this when the removed
// entry has no parser source.
bool in_group(const quiven_gattack *g, const quiven_entry *e)
{
    return ptr_contains<quiven_entry>(g->entries, e);
}

bool in_blocked(const quiven_gattack *g, const quiven_entry *e)
{
    return ptr_contains<quiven_entry>(g->blocked_entries, e);
}

uint64_t disabled_mask(const quiven_flow *flow, const quiven_entry *e)
{
    return quiven_flow_rules(flow).node_disabled_mask(quiven_flow_selected_rules(flow), quiven_entry_rule_node(e));
}

// A type of 64 or more is answered with false before the shift, since shifting a 64-bit mask that
// far is undefined.
bool node_disables(const quiven_flow *flow, const quiven_entry *e, uint32_t type)
{
    return type < 64 && ((disabled_mask(flow, e) >> type) & 1) != 0;
}

// Flags of the parser behind a sub-entry. No sub-entry, or a parser slot without operations, reads
// as no flags, so such a link takes part in no hybrid rule.
uint64_t parser_flags(const quiven_flow *flow, const quiven_subentry *sub)
{
    if (sub == nullptr)
        return 0;
    const quiven_parser_ops *ops = flow->handle->parsers[quiven_subentry_type(sub)];
    return ops != nullptr ? ops->flags : 0;
}

bool debug_on(const quiven_flow *flow)
{
    return ((flow->env.log->severities >> JLOG_DBG) & 1u) != 0;
}

// ---- the class table -----------------------------------------------------------------------

bool kind_valid(const quiven_flow *flow, uint32_t kind)
{
    // A kind is an index into blocked_count, so the functions that increment a count check it here
    // first; a bad kind is logged and refused.
    if (kind < QUIVEN_ATTBLOCK_KINDS)
        return true;
    JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Invalid attack block %d", static_cast<int>(kind));
    return false;
}

bool e_stamp_is_blocked_bc(const quiven_flow *flow, const quiven_entry *e,
                           const quiven_gattack_item *item, uint32_t kind)
{
    // Block checks answer for the hybrid kind alone. The other kinds give false, so exemptions of
    // those kinds live just in the counts and cannot be read back from the entry.
    if (!kind_valid(flow, kind) || kind != QUIVEN_ATTBLOCK_HYBRID)
        return false;
    // Bisection that expects the entry's matches in ascending stamp id. A match without a stamp is
    // ranked as INT32_MIN, the lowest id, to keep the comparison defined.
    const quiven_stamp_match *m = e->metrics.stamps;
    uint32_t lo = 0;
    uint32_t hi = e->metrics.stamp_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int32_t id = m[mid].stamp != nullptr ? m[mid].stamp->id : INT32_MIN;
        if (id < item->id)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The null test is needed again: a search for the id INT32_MIN can end on a match without a
    // stamp. The exemption itself is a flag bit kept within the match's offset field.
    return lo < e->metrics.stamp_count && m[lo].stamp != nullptr && m[lo].stamp->id == item->id &&
           (m[lo].offset & QUIVEN_STAMP_MATCH_BLOCKED) != 0;
}

bool e_regex_is_blocked_bc(const quiven_flow *flow, const quiven_entry *e,
                           const quiven_gattack_item *item, uint32_t kind)
{
    return kind_valid(flow, kind) && kind == QUIVEN_ATTBLOCK_HYBRID &&
           quiven_entry_regexp_is_blocked(e, item->id);
}

bool e_dpair_is_blocked_bc(const quiven_flow *flow, const quiven_entry *e,
                           const quiven_gattack_item *item, uint32_t kind)
{
    // The id packs two 16-bit numbers: 0x00030005 is looked up as 5 and 3. It is made unsigned
    // first so that the right shift of a negative id brings in zeros.
    auto id = static_cast<uint32_t>(item->id);
    return kind_valid(flow, kind) && kind == QUIVEN_ATTBLOCK_HYBRID &&
           quiven_ld_dpair_isset(e, id & 0xffff, id >> 16);
}

bool e_gpatt_is_blocked_bc(const quiven_flow *flow, const quiven_entry *, const quiven_gattack_item *,
                           uint32_t kind)
{
    // Called for its log line on a bad kind; the answer is false whatever the kind, so this check
    // adds nothing to an item's counts.
    kind_valid(flow, kind);
    return false;
}

using block_check_fn = bool (*)(const quiven_flow *, const quiven_entry *,
                                const quiven_gattack_item *, uint32_t);

struct gattack_class {
    block_check_fn block;
    bool any_kind;  // the any-kind check tries the block check with each kind
};

// Indexed by class number, so the order of the rows has to follow the class constants: stamp,
// regexp, detection pair, group pattern.
const gattack_class quiven_gattack_classes[QUIVEN_GA_CLASSES] = {
    {e_stamp_is_blocked_bc, true},
    {e_regex_is_blocked_bc, true},
    {e_dpair_is_blocked_bc, true},
    {e_gpatt_is_blocked_bc, false},
};

bool block_check(const quiven_flow *flow, uint32_t cls, const quiven_entry *e,
                 const quiven_gattack_item *item, uint32_t kind)
{
    return quiven_gattack_classes[cls].block(flow, e, item, kind);
}

// Asks whether the entry itself exempts the item in some kind. Group patterns are answered with
// false at once; for the other classes it is the hybrid kind that can make the result true.
bool any_kind_check(const quiven_flow *flow, uint32_t cls, const quiven_entry *e,
                    const quiven_gattack_item *item)
{
    if (!quiven_gattack_classes[cls].any_kind)
        return false;
    for (uint32_t k = 0; k < QUIVEN_ATTBLOCK_KINDS; k++)
        if (block_check(flow, cls, e, item, k))
            return true;
    return false;
}

// ---- blocked state -------------------------------------------------------------------------

uint64_t blkcnt(const quiven_gattack *g, const quiven_gattack_item *item)
{
    // A kind-1 exemption or a satisfied hybrid rule on one entry is worth the whole group, so the
    // count is raised to the number of entries.
    if (item->blocked_count[1] != 0 || (item->flags & QUIVEN_GA_ITEM_HYBRID))
        return n_entries(g);
    // The hybrid count takes precedence over the kind-0 count, and the two are not added. With
    // three entries and counts 1, 0, 2 for kinds 0, 1, 2 and no hybrid flag the result is 2, one
    // short of blocked.
    if (item->blocked_count[QUIVEN_ATTBLOCK_HYBRID] != 0)
        return item->blocked_count[QUIVEN_ATTBLOCK_HYBRID];
    return item->blocked_count[0];
}

bool item_blocked(const quiven_gattack *g, const quiven_gattack_item *item)
{
    // This is an equality test, so a count above the number of entries reads as not blocked. Code
    // that adds or removes an entry has to adjust the counts in the same step.
    return blkcnt(g, item) == n_entries(g);
}

// True when no item of the row is unblocked, and so also for an empty row. group_blocked depends
// on that: a group with only regexp items must not stay unblocked because of its three empty rows.
bool class_blocked(const quiven_gattack *g, uint32_t cls)
{
    const quiven_vec &row = g->rows[cls];
    for (uint64_t i = 0; i < row.length; i++)
        if (!item_blocked(g, &items_of<quiven_gattack_item>(row)[i]))
            return false;
    return true;
}

// The flags and blocked_entries used here are stored state. A caller that changes entries, counts
// or rows must first bring the flags up to date, then call sync_unit, which takes its decision
// from this result.
bool group_blocked(const quiven_gattack *g)
{
    if (g->type & QUIVEN_GA_BLOCKED_ALL)
        return true;
    if (g->flags & QUIVEN_GA_HYBRID)
        return true;
    // Without the zero test a group with no entries would match here as 0 == 0 before its rows
    // were looked at.
    if (n_entries(g) != 0 && g->blocked_entries.length == n_entries(g))
        return true;
    // One unblocked item in one row is enough to keep the group counting, even when the items of
    // the other rows are all blocked.
    for (uint32_t c = 0; c < QUIVEN_GA_CLASSES; c++)
        if (!class_blocked(g, c))
            return false;
    return true;
}

// Tells whether one entry is left out of the verdict for this group. It reads the entry's current
// parsing state and marks, so the answer may change later without any change to the group.
bool exempt(const quiven_flow *flow, const quiven_gattack *g, const quiven_entry *e)
{
    if (e->type & QUIVEN_ET_STRUCTURAL)
        return true;
    if (!quiven_entry_finished(e) && e->open_tracked != 0)
        return true;
    // This case needs detection mode 2 or 3, a type covered by the detection mask, at least one
    // unblocked stamp item and an entry without the detection-pair mark. A group with an empty
    // stamp row never qualifies, because class_blocked is true for an empty row.
    uint32_t ld = flow->handle->ld_mode;
    return (ld == 2 || ld == 3) && ((quiven_ld_attack_mask(flow->handle) >> type_of(g)) & 1) &&
           !class_blocked(g, QUIVEN_GA_STAMP) && !(e->marks & QUIVEN_EM_DPAIR);
}

// Sets or clears the blocked-all bit from scratch. One entry that is not exempt clears it, and a
// group without entries gets it set. The unit is not touched here, so sync_unit has to follow.
void blocked_all_update(const quiven_flow *flow, quiven_gattack *g)
{
    bool all = true;
    for (uint64_t i = 0; all && i < n_entries(g); i++)
        all = exempt(flow, g, entry_at(g, i));
    if (all)
        g->type |= QUIVEN_GA_BLOCKED_ALL;
    else
        g->type &= static_cast<uint8_t>(~QUIVEN_GA_BLOCKED_ALL);
}

// Adds or returns the group's unit without looking at whether it already holds one; two calls with
// on set would count the group twice. sync_unit makes that comparison before it calls.
int vuln_toggle(quiven_flow *flow, quiven_gattack *g, bool on)
{
    quiven_http_req *req = flow->req;
    if (req == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Invalid request");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    quiven_vuln *rec = is_exp(g) ? &req->exp_units : &req->units;
    if (on) {
        if (quiven_vuln_add_attack(&flow->env, rec, type_of(g), 1, false) != 0) {
            JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot add vulnerability");
            quiven_set_last_error(QUIVEN_ERR_INTERNAL);
            return QUIVEN_RC_FAIL;
        }
        // The flag changes only after the unit did. After a failure it still tells what the
        // request holds, so a later sync_unit sees the difference and tries again.
        g->flags |= QUIVEN_GA_VULN_COUNTED;
        return QUIVEN_RC_OK;
    }
    // Only -1 is treated as a failure; any other result means that the unit was given back.
    if (quiven_vuln_remove_attack(rec, type_of(g), 1, false) == -1) {
        JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove vulnerability");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    g->flags &= static_cast<uint8_t>(~QUIVEN_GA_VULN_COUNTED);
    return QUIVEN_RC_OK;
}

// Makes the group hold its unit exactly when it is not blocked.
int sync_unit(quiven_flow *flow, quiven_gattack *g)
{
    // A group that becomes blocked has want false and has true, so its unit is removed; if it
    // becomes unblocked again the unit is added. Equal values cost no call, which makes repeated
    // calls harmless.
    bool want = !group_blocked(g);
    bool has = (g->flags & QUIVEN_GA_VULN_COUNTED) != 0;
    return want == has ? QUIVEN_RC_OK : vuln_toggle(flow, g, want);
}

// ---- chains and hybrid rules -----------------------------------------------------------------

struct chain_pair {
    // In the array built by chain_get, sub of pair k leads from its entry to the entry of pair k +
    // 1.
    quiven_entry *entry;
    quiven_subentry *sub;
};

// Walks from the deepest entry upwards for at most max pairs, stopping at the first entry outside
// the group. An entry without a parser sub-entry is still stored, with a null sub, and ends the
// walk. A result below max therefore means that the chain ended or left the group.
uint64_t chain_get(const quiven_gattack *g, chain_pair *pairs, uint64_t max)
{
    uint64_t n = 0;
    quiven_entry *e = g->ent_last;
    while (n < max && e != nullptr && in_group(g, e)) {
        quiven_subentry *sub = quiven_entry_parser_subentry_get(e);
        pairs[n++] = {e, sub};
        if (sub == nullptr)
            break;
        e = sub->entry;
    }
    return n;
}

// The hybrid rules of an item (counts: its kind-2 block check or the
// group's blocked entries) and of a group (counts: its blocked entries).
template <typename Counts>
bool hybrid_rule(quiven_flow *flow, const quiven_gattack *g, Counts counts)
{
    // First rule, on the two deepest entries. If a useless parser links them, an exemption on
    // either one is enough. Otherwise, if the upper one's own parser is useless or structural, the
    // exemption must be on the deepest entry.
    chain_pair two[2];
    if (chain_get(g, two, 2) == 2) {
        if (two[0].sub != nullptr && (parser_flags(flow, two[0].sub) & kParserUselessFlag)) {
            if (counts(two[0].entry) || counts(two[1].entry))
                return true;
        } else if (two[1].sub != nullptr &&
                   (parser_flags(flow, two[1].sub) & (kParserUselessFlag | kParserStructFlag))) {
            if (counts(two[0].entry))
                return true;
        }
    }
    // Second rule: an exemption at either end of any structural link inside the group is enough.
    // With fewer than two entries there is no such link.
    uint64_t n = n_entries(g);
    if (n < 2)
        return false;
    // Chains are short: the pairs live on the stack unless the group is
    // deeper than the local array.
    chain_pair local[kLocalPairs];
    chain_pair *pairs = local;
    if (n > kLocalPairs) {
        // If memory runs out the rule counts as not met: the hybrid flag stays clear and the
        // exemption is judged by the plain counts.
        pairs = static_cast<chain_pair *>(quiven_mem_malloc(&flow->env, n * sizeof(chain_pair)));
        if (pairs == nullptr)
            return false;
    }
    bool found = false;
    // The rule is applied only when the walk reached every entry of the group. The loop stops at k
    // + 1 < len because the top entry's sub leads out of the group: three pairs have two inner
    // links, k 0 and k 1.
    uint64_t len = chain_get(g, pairs, n);
    if (len == n)
        for (uint64_t k = 0; !found && k + 1 < len; k++)
            if (pairs[k].sub != nullptr && (parser_flags(flow, pairs[k].sub) & kParserStructFlag))
                found = counts(pairs[k].entry) || counts(pairs[k + 1].entry);
    if (pairs != local)
        quiven_mem_free(flow->env.mem, pairs);
    return found;
}

void item_hybrid_update(quiven_flow *flow, const quiven_gattack *g, uint32_t cls,
                        quiven_gattack_item *item)
{
    // The flag is cleared first and then worked out anew, so the same call serves when an
    // exemption is added and when one goes away.
    item->flags &= ~QUIVEN_GA_ITEM_HYBRID;
    if (item->blocked_count[QUIVEN_ATTBLOCK_HYBRID] == 0)
        return;
    // An entry whose whole type is exempt counts for each item as well, as in count_blocked.
    // blocked_entries and ent_last must therefore be current before this runs.
    auto counts = [&](const quiven_entry *e) {
        return block_check(flow, cls, e, item, QUIVEN_ATTBLOCK_HYBRID) || in_blocked(g, e);
    };
    if (hybrid_rule(flow, g, counts))
        item->flags |= QUIVEN_GA_ITEM_HYBRID;
}

// The same rule for exemptions of the whole type; when it holds, group_blocked is true whatever
// the items say. It reads blocked_entries and the chain from ent_last, so it has to follow changes
// to either.
void group_hybrid_update(quiven_flow *flow, quiven_gattack *g)
{
    g->flags &= static_cast<uint8_t>(~QUIVEN_GA_HYBRID);
    if (g->blocked_entries.length == 0)
        return;
    auto counts = [&](const quiven_entry *e) { return in_blocked(g, e); };
    if (hybrid_rule(flow, g, counts))
        g->flags |= QUIVEN_GA_HYBRID;
}

// ---- building groups ---------------------------------------------------------------------------

int link_group(quiven_flow *flow, quiven_entry *e, quiven_gattack *g)
{
    // Links one direction only: the entry gets to know the group. add_entry does the other
    // direction, and an entry needs both. Linking the same group twice leaves a single link.
    return ptr_insert<quiven_gattack>(&flow->env, list_of(e, is_exp(g)), g);
}

// Does not link the group to the entry and does not sync the unit; both are the caller's task. If
// the second insertion fails the entry may already stand in blocked_entries, so the caller has to
// discard the group, as quiven_gattack_entry_add_attack does through its guard.
int add_entry(quiven_flow *flow, quiven_gattack *g, quiven_entry *e)
{
    if (node_disables(flow, e, type_of(g)) &&
        ptr_insert<quiven_entry>(&flow->env, &g->blocked_entries, e) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (ptr_insert<quiven_entry>(&flow->env, &g->entries, e) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The first entry added becomes the deepest one, so a new group must start at the entry where
    // the attack was found and take in its parser sources afterwards.
    if (n_entries(g) == 1)
        g->ent_last = e;
    // Both flags depend on the set of entries. Adding one that is not exempt can clear
    // blocked-all, and one more link can satisfy a hybrid rule.
    blocked_all_update(flow, g);
    group_hybrid_update(flow, g);
    return QUIVEN_RC_OK;
}

quiven_gattack *group_alloc(quiven_flow *flow, uint32_t type, bool exp)
{
    quiven_env *env = &flow->env;
    // Until release the owner frees the group on each early return. Its vecs have not been set up
    // at the returns below, so there is nothing else to undo.
    quiven_mem_owned<quiven_gattack> g(
        env->mem, static_cast<quiven_gattack *>(quiven_mem_calloc(env, 1, sizeof(quiven_gattack))));
    if (!g) {
        JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot allocate memory for attack group");
        return nullptr;
    }
    g->id = flow->next_group_id;
    // The mask keeps stray bits of the caller's type out of the experimental and blocked-all
    // positions.
    g->type = static_cast<uint8_t>((type & QUIVEN_GA_TYPE) | (exp ? QUIVEN_GA_EXPERIMENTAL : 0));
    // Group ids only grow, so this insertion lands at the end of the flow's list. The counter
    // advances after success, and a failed insertion leaves the id for the next group.
    if (ptr_insert<quiven_gattack>(env, &flow->groups, g.get()) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot add attack group to the flow");
        return nullptr;
    }
    flow->next_group_id++;
    // Vecs of capacity 0 allocate nothing and cannot fail.
    quiven_vec_init(env, &g->entries, 0, sizeof(quiven_entry *));
    quiven_vec_init(env, &g->blocked_entries, 0, sizeof(quiven_entry *));
    for (quiven_vec &row : g->rows)
        quiven_vec_init(env, &row, 0, sizeof(quiven_gattack_item));
    // From here the flow's list is what leads to the group, and quiven_gattack_free or
    // quiven_gattack_flow_free_all must release it.
    return g.release();
}

// A group of the type in a list whose row of the class holds the id.
quiven_gattack *find_group(const quiven_vec *list, uint32_t type, uint32_t cls, int32_t id,
                           const quiven_gattack *except = nullptr)
{
    for (uint64_t i = 0; i < list->length; i++) {
        quiven_gattack *g = items_of<quiven_gattack *>(*list)[i];
        uint64_t pos;
        if (g != except && type_of(g) == type && item_find_pos(g->rows[cls], id, &pos))
            return g;
    }
    return nullptr;
}

// A group without items counts no attack; callers free it instead of leaving it linked to its
// entries.
bool rows_empty(const quiven_gattack *g)
{
    for (const quiven_vec &row : g->rows)
        if (row.length != 0)
            return false;
    return true;
}

bool same_entries(const quiven_gattack *a, const quiven_gattack *b)
{
    // Comparing the raw pointers is enough because both vecs are sorted by entry id, so equal sets
    // have equal order. The length test keeps memcmp away from the items of an empty vec.
    return a->entries.length == b->entries.length &&
           (a->entries.length == 0 || std::memcmp(a->entries.items, b->entries.items,
                                                  a->entries.length * sizeof(quiven_entry *)) == 0);
}

// Another group of g's type in e's list with e as ent_last and the same
// entries.
quiven_gattack *find_twin(const quiven_entry *e, const quiven_gattack *g)
{
    const quiven_vec *list = list_of(e, is_exp(g));
    for (uint64_t i = 0; i < list->length; i++) {
        quiven_gattack *t = items_of<quiven_gattack *>(*list)[i];
        if (t != g && type_of(t) == type_of(g) && t->ent_last == e && same_entries(t, g))
            return t;
    }
    return nullptr;
}

// Copies the items of source over those of target. Blocked counts and hybrid flags come along
// unchanged, which is right only because find_twin has matched the entries and ent_last. The
// source is neither changed nor freed: each caller frees it after the merge, and its own unit goes
// with it.
int merge(quiven_flow *flow, quiven_gattack *target, const quiven_gattack *source)
{
    for (uint32_t c = 0; c < QUIVEN_GA_CLASSES; c++) {
        const quiven_vec &row = source->rows[c];
        for (uint64_t i = 0; i < row.length; i++)
            if (item_put(&flow->env, &target->rows[c], items_of<quiven_gattack_item>(row)[i]) ==
                nullptr)
                return QUIVEN_RC_FAIL;
    }
    // An unblocked item may have joined a target that was fully blocked, which then has to take
    // its unit.
    return sync_unit(flow, target);
}

// idx must be below the length, or the size of the move would wrap around. Later items shift down
// by one, so their indexes and any pointers to them are stale afterwards.
void remove_item_at(quiven_vec *row, uint64_t idx)
{
    auto *items = items_of<quiven_gattack_item>(*row);
    std::memmove(&items[idx], &items[idx + 1], (row->length - idx - 1) * sizeof(items[0]));
    row->length--;
}

void point_text(const quiven_flow *flow, const quiven_entry *e, char *buf)
{
    // Starts with an empty string, so the log line has something printable even if no text is
    // written.
    buf[0] = 0;
    quiven_entry_point_text(&flow->env, e, buf, kPointTextMax);
}

// A debug line that ends with the entry's point text (computed only when
// debug lines are on); fmt's last conversion is the text's %s.
#define GA_DEBUG_AT(flow, entry, fmt, ...)                                             \
    do {                                                                               \
        if (debug_on(flow)) {                                                          \
            char text_[kPointTextMax];                                                 \
            point_text(flow, entry, text_);                                            \
            JLOG((flow)->env.log, JLOG_DBG, "main.gattacks", fmt, __VA_ARGS__, text_); \
        }                                                                              \
    } while (0)

// Step 4 of adding an attack: the new group climbs the parser sources that
// an earlier group A of the same item already holds, and takes A's item
// over when A ended where the new group's chain continues.
int climb_sources(quiven_flow *flow, quiven_gattack *g, quiven_entry *entry, uint32_t cls,
                  int32_t id)
{
    quiven_entry *first = quiven_entry_parser_source_get(entry);
    if (first == nullptr)
        return QUIVEN_RC_OK;
    // Looks for the same item one step up the chain. If the source does not hold it, the new group
    // stays with its single entry.
    quiven_gattack *a = find_group(list_of(first, is_exp(g)), type_of(g), cls, id);
    if (a == nullptr)
        return QUIVEN_RC_OK;
    // Adds sources as long as the older group holds them, so the walk ends where that group's
    // chain does. Each one gets both directions of the link.
    for (quiven_entry *s = first; s != nullptr && in_group(a, s);
         s = quiven_entry_parser_source_get(s)) {
        if (add_entry(flow, g, s) != QUIVEN_RC_OK || link_group(flow, s, g) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    // Say A holds e1 and e2 and the item is now found in e3, decoded from e2: the new group
    // becomes e1, e2, e3 and A gives the item up, so the payload counts once. If e3 was decoded
    // from e1 instead, A ends at e2 on another branch and keeps its item, and the new group is e1,
    // e3.
    if (n_entries(g) > 1 && a->ent_last == first) {
        uint64_t pos;
        if (!item_find_pos(a->rows[cls], id, &pos)) {
            JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove attack");
            return QUIVEN_RC_OK;
        }
        remove_item_at(&a->rows[cls], pos);
        // A may hold further items found at e2. If not, it is freed and must not be used again;
        // otherwise losing this item can leave only blocked ones, and its unit has to go.
        if (rows_empty(a))
            quiven_gattack_free(flow, a);
        else if (sync_unit(flow, a) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Counts the exempt entries of an item from scratch. The two hybrid conditions are joined with or,
// so an entry exempt by item and by type adds one, not two. The code that later raises or lowers
// these counts keeps to the same rule.
uint32_t count_blocked(quiven_flow *flow, const quiven_gattack *g, uint32_t cls,
                       const quiven_gattack_item *item, uint32_t kind)
{
    uint32_t n = 0;
    for (uint64_t i = 0; i < n_entries(g); i++) {
        const quiven_entry *e = entry_at(g, i);
        if (block_check(flow, cls, e, item, kind) ||
            (kind == QUIVEN_ATTBLOCK_HYBRID && in_blocked(g, e)))
            n++;
    }
    return n;
}

}  // namespace

// ---- interface -------------------------------------------------------------------------------

void quiven_gattack_vec_remove_group(quiven_flow *flow, quiven_vec *vec, quiven_gattack *group)
{
    if (!ptr_remove<quiven_gattack>(vec, group)) {
        JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove attack group");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    }
}

// Switches the unit directly, without the comparison made by sync_unit; the caller must know
// whether the group holds one.
int quiven_gattack_vuln_toggle(quiven_flow *flow, quiven_gattack *group, bool on)
{
    return vuln_toggle(flow, group, on);
}

bool quiven_gattack_is_blocked(const quiven_gattack *group)
{
    return group_blocked(group);
}

// A class number out of range gives false, while an empty row of a valid class gives true.
bool quiven_gattack_class_is_blocked(const quiven_gattack *group, uint32_t cls)
{
    return cls < QUIVEN_GA_CLASSES && class_blocked(group, cls);
}

bool quiven_gattack_attack_is_blocked(const quiven_gattack *group, const quiven_gattack_item *item)
{
    return item_blocked(group, item);
}

uint32_t quiven_gattack_attack_blkcnt(const quiven_gattack *group, const quiven_gattack_item *item)
{
    return static_cast<uint32_t>(blkcnt(group, item));
}

// Returns an index, or -1 for a bad class or an unknown id. The index is good until the row next
// changes.
int64_t quiven_gattack_item_find(const quiven_gattack *group, const int32_t *id, uint32_t cls)
{
    uint64_t pos;
    if (cls >= QUIVEN_GA_CLASSES || !item_find_pos(group->rows[cls], *id, &pos))
        return -1;
    return static_cast<int64_t>(pos);
}

quiven_gattack_item *quiven_gattack_item_get(const quiven_gattack *group, uint64_t idx,
                                             uint32_t cls)
{
    if (cls >= QUIVEN_GA_CLASSES || idx >= group->rows[cls].length)
        return nullptr;
    return &items_of<quiven_gattack_item>(group->rows[cls])[idx];
}

void quiven_gattack_attack_remove_by_idx(quiven_flow *flow, quiven_gattack *group, uint32_t cls,
                                         uint64_t idx)
{
    if (cls >= QUIVEN_GA_CLASSES || idx >= group->rows[cls].length) {
        JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove attack");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return;
    }
    // Only the row changes here. An emptied group is not freed and the unit is not synced, so both
    // remain with the caller.
    remove_item_at(&group->rows[cls], idx);
}

bool quiven_gattack_entry_is_blocked(const quiven_gattack *group, const quiven_entry *entry)
{
    return in_blocked(group, entry);
}

void quiven_gattack_free(quiven_flow *flow, quiven_gattack *group)
{
    // Null is accepted: quiven_gattack_entry_remove_attack passes on what find_group returned,
    // found or not.
    if (group == nullptr)
        return;
    quiven_mem_handle *mem = flow->env.mem;
    // Giving back the unit and unlinking need the group's type and entries, so they come before
    // the vecs are released. While the whole flow is being freed, neither the request nor the
    // entries are touched.
    if (!quiven_flow_freeing(flow)) {
        if (group->flags & QUIVEN_GA_VULN_COUNTED)
            vuln_toggle(flow, group, false);
        // Reaches just the entries still listed in the group. An entry linked but not yet added,
        // or already taken out, must be unlinked by the caller.
        for (uint64_t i = 0; i < n_entries(group); i++)
            ptr_remove<quiven_gattack>(list_of(entry_at(group, i), is_exp(group)), group);
    }
    for (quiven_vec &row : group->rows)
        quiven_vec_deinit(mem, &row);
    quiven_vec_deinit(mem, &group->blocked_entries);
    quiven_vec_deinit(mem, &group->entries);
    // The search in the flow's list goes by the group's id, so the group's memory has to be
    // released after this.
    quiven_gattack_vec_remove_group(flow, &flow->groups, group);
    quiven_mem_free(mem, group);
}

void quiven_gattack_flow_free_all(quiven_flow *flow)
{
    quiven_mem_handle *mem = flow->env.mem;
    while (flow->groups.length != 0) {
        // Takes groups off the end, so nothing is shifted or searched. Units and entry lists are
        // not updated, which makes this fit only for the teardown of the flow.
        quiven_gattack *g = items_of<quiven_gattack *>(flow->groups)[--flow->groups.length];
        for (quiven_vec &row : g->rows)
            quiven_vec_deinit(mem, &row);
        quiven_vec_deinit(mem, &g->blocked_entries);
        quiven_vec_deinit(mem, &g->entries);
        quiven_mem_free(mem, g);
    }
}

int quiven_gattack_entry_add_attack(quiven_flow *flow, quiven_entry *entry,
                                    const quiven_gattack_item *item, uint32_t type,
                                    bool experimental, uint32_t cls)
{
    quiven_env *env = &flow->env;
    if (cls >= QUIVEN_GA_CLASSES) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    // The entry's list also contains deeper groups that climbed through it. If e1 and e2 already
    // share a group with this item, finding it in e1 again changes nothing.
    quiven_gattack *dup = find_group(list_of(entry, experimental), type, cls, item->id);
    GA_DEBUG_AT(flow, entry, "New attack[%d]:%d dup:%d, ent:%p %s", static_cast<int>(cls),
                item->id, dup != nullptr ? 1 : 0, static_cast<void *>(entry));
    if (dup != nullptr)
        return QUIVEN_RC_OK;
    quiven_gattack *g = group_alloc(flow, type, experimental);
    if (g == nullptr)
        return QUIVEN_RC_FAIL;
    // Undoes a half-built group on each return until g is set to null. quiven_gattack_free also
    // returns the unit if one was taken.
    struct failed_group {
        quiven_flow *f;
        quiven_gattack *g;
        quiven_entry *e;
        ~failed_group()
        {
            if (g == nullptr)
                return;
            // Linked before its entry went in: unlink it here too.
            ptr_remove<quiven_gattack>(list_of(e, is_exp(g)), g);
            quiven_gattack_free(f, g);
        }
    } guard{flow, g, entry};

    if (link_group(flow, entry, g) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot add attack group to the entry");
        return QUIVEN_RC_FAIL;
    }
    // State in the caller's item is dropped; the flags and counts must describe this group's
    // entries and are worked out below.
    quiven_gattack_item copy = *item;
    copy.flags = 0;
    std::memset(copy.blocked_count, 0, sizeof(copy.blocked_count));
    // The item goes in before the entry because add_entry evaluates the exemptions, and one of
    // them depends on whether the stamp row holds an unblocked item.
    if (item_put(env, &g->rows[cls], copy) == nullptr) {
        JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot add attack to the attack group");
        return QUIVEN_RC_FAIL;
    }
    if (add_entry(flow, g, entry) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot add entry to the attack group");
        return QUIVEN_RC_FAIL;
    }
    // Group patterns do not climb: their group stays on the entry where it was created.
    if (cls != QUIVEN_GA_GPATTERN && climb_sources(flow, g, entry, cls, item->id) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot enlarge attack group");
        return QUIVEN_RC_FAIL;
    }
    uint64_t pos;
    item_find_pos(g->rows[cls], item->id, &pos);
    quiven_gattack_item *it = &items_of<quiven_gattack_item>(g->rows[cls])[pos];
    // Counted after the climb, when all entries are in place. Next come the hybrid flag, which
    // reads the counts, and the unit, which reads both.
    for (uint32_t k = 0; k < QUIVEN_ATTBLOCK_KINDS; k++)
        it->blocked_count[k] = count_blocked(flow, g, cls, it, k);
    item_hybrid_update(flow, g, cls, it);
    if (sync_unit(flow, g) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // Disarmed before the merge, which frees g itself; an armed guard would free it a second time.
    guard.g = nullptr;
    if (cls == QUIVEN_GA_GPATTERN)
        return QUIVEN_RC_OK;
    // Different items of one type on the same chain end up in one group. With stamp 5 and then
    // regexp 9 found on e1 and e2, the second group passes its item to the first and is freed,
    // leaving one unit instead of two.
    if (quiven_gattack *twin = find_twin(entry, g)) {
        if (merge(flow, twin, g) != QUIVEN_RC_OK) {
            JLOG(env->log, JLOG_ERR, "main.gattacks", "Cannot merge attack group");
            quiven_gattack_free(flow, g);
            return QUIVEN_RC_FAIL;
        }
        quiven_gattack_free(flow, g);
    }
    return QUIVEN_RC_OK;
}

int quiven_gattack_entry_block_attack(quiven_flow *flow, quiven_entry *entry,
                                      const quiven_gattack_item *item, uint32_t type,
                                      bool experimental, uint32_t kind, uint32_t cls)
{
    GA_DEBUG_AT(flow, entry, "Blocking attack[%d]:%d ent:%p %s", static_cast<int>(cls), item->id,
                static_cast<void *>(entry));
    if (cls >= QUIVEN_GA_CLASSES || !kind_valid(flow, kind)) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    const quiven_vec *list = list_of(entry, experimental);
    // The item can be in several groups through this entry, one for each deeper branch, and each
    // of them keeps its own count. Nothing in the loop adds or removes groups, so the index stays
    // right. If no group matches, the call succeeds without effect.
    for (uint64_t i = 0; i < list->length; i++) {
        quiven_gattack *g = items_of<quiven_gattack *>(*list)[i];
        uint64_t pos;
        if (type_of(g) != type || !item_find_pos(g->rows[cls], item->id, &pos))
            continue;
        quiven_gattack_item *it = &items_of<quiven_gattack_item>(g->rows[cls])[pos];
        // An entry whose type is blocked already counts for every item of
        // the group (kind 2): counting it again would let blkcnt pass the
        // number of entries, and the item would read as blocked on entries
        // where it is not.
        if (kind != QUIVEN_ATTBLOCK_HYBRID || !in_blocked(g, entry))
            it->blocked_count[kind]++;
        if (kind == QUIVEN_ATTBLOCK_HYBRID)
            item_hybrid_update(flow, g, cls, it);
        if (sync_unit(flow, g) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Records an exemption of a whole type on one entry: the entry may join blocked_entries, and each
// item not yet exempt there gets one more count.
int entry_block_attack_type(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                            bool experimental, uint32_t kind)
{
    GA_DEBUG_AT(flow, entry, "Blocking type:%d ent:%p %s", static_cast<int>(type),
                static_cast<void *>(entry));
    if (!kind_valid(flow, kind)) {
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    const quiven_vec *list = list_of(entry, experimental);
    for (uint64_t i = 0; i < list->length; i++) {
        quiven_gattack *g = items_of<quiven_gattack *>(*list)[i];
        if (type_of(g) != type)
            continue;
        // The entry has already been counted for every item of this group, so a repeated hybrid
        // call must not raise the counts again.
        if (kind == QUIVEN_ATTBLOCK_HYBRID && in_blocked(g, entry))
            continue;
        // Has to come before the hybrid updates below, which look the entry up in blocked_entries.
        if (node_disables(flow, entry, type) &&
            ptr_insert<quiven_entry>(&flow->env, &g->blocked_entries, entry) != QUIVEN_RC_OK) {
            JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot block entry");
            return QUIVEN_RC_FAIL;
        }
        if (kind == QUIVEN_ATTBLOCK_HYBRID)
            group_hybrid_update(flow, g);
        for (uint32_t c = 0; c < QUIVEN_GA_CLASSES; c++) {
            quiven_vec &row = g->rows[c];
            for (uint64_t j = 0; j < row.length; j++) {
                quiven_gattack_item *it = &items_of<quiven_gattack_item>(row)[j];
                // An item that was exempt on this entry by itself is already in the count. With
                // items 5 and 9, where 5 is exempt here, only the count of 9 rises.
                if (block_check(flow, c, entry, it, kind))
                    continue;
                it->blocked_count[kind]++;
                if (kind == QUIVEN_ATTBLOCK_HYBRID)
                    item_hybrid_update(flow, g, c, it);
            }
        }
        if (sync_unit(flow, g) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int quiven_gattack_entry_block_types(quiven_flow *flow, quiven_entry *entry, uint64_t mask,
                                     uint32_t kind)
{
    // Each set bit is applied to the plain and the experimental groups. The first failure ends the
    // loop, and the types handled before it stay blocked.
    for (uint32_t t = 0; t < 64; t++) {
        if (!((mask >> t) & 1))
            continue;
        if (entry_block_attack_type(flow, entry, t, false, kind) != QUIVEN_RC_OK ||
            entry_block_attack_type(flow, entry, t, true, kind) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int quiven_gattack_entry_remove_attack(quiven_flow *flow, quiven_entry *entry,
                                       const quiven_gattack_item *item, uint32_t type,
                                       bool experimental, uint32_t cls)
{
    if (cls != QUIVEN_GA_GPATTERN) {
        JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove non GP attack");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    // Frees the whole group together with its unit. With no match the pointer is null and the call
    // does nothing.
    quiven_gattack_free(flow, find_group(list_of(entry, experimental), type, cls, item->id));
    return QUIVEN_RC_OK;
}

namespace {

// Steps 1-7 of removing an entry from its last group G.
int detach_last_group(quiven_flow *flow, quiven_entry *entry, quiven_vec *list)
{
    quiven_gattack *g = items_of<quiven_gattack *>(*list)[list->length - 1];
    // Dropping the last link needs no search. It also guarantees that the caller's loop ends,
    // since the list shrinks even when a later step fails.
    list->length--;
    if (!ptr_remove<quiven_entry>(&g->entries, entry)) {
        JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove entry");
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    }
    // Remembered because the entry leaves blocked_entries here, while the counts below still have
    // to know that it was there.
    bool was_blocked_entry = false;
    if (in_blocked(g, entry)) {
        if (ptr_remove<quiven_entry>(&g->blocked_entries, entry))
            was_blocked_entry = true;
        else
            JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot remove blocked entry");
    }
    if (n_entries(g) == 0) {
        g->ent_last = nullptr;
    } else {
        // Entries go from the deepest up, so the parser source is the next
        // one of the chain; should it not be in the group, the deepest
        // that is keeps invariant 1.
        quiven_entry *src = quiven_entry_parser_source_get(entry);
        g->ent_last = in_group(g, src) ? src : entry_at(g, n_entries(g) - 1);
    }
    // Takes back what this entry added to each count, under the same condition as count_blocked.
    // With three entries and a hybrid count of 2, removing an exempt one leaves 1 of 2. This
    // follows the update of ent_last, from which the hybrid rule starts its walk.
    for (uint32_t c = 0; c < QUIVEN_GA_CLASSES; c++) {
        quiven_vec &row = g->rows[c];
        for (uint64_t j = 0; j < row.length; j++) {
            quiven_gattack_item *it = &items_of<quiven_gattack_item>(row)[j];
            for (uint32_t k = 0; k < QUIVEN_ATTBLOCK_KINDS; k++) {
                if (it->blocked_count[k] == 0)
                    continue;
                if (block_check(flow, c, entry, it, k) ||
                    (k == QUIVEN_ATTBLOCK_HYBRID && was_blocked_entry)) {
                    it->blocked_count[k]--;
                    if (k == QUIVEN_ATTBLOCK_HYBRID)
                        item_hybrid_update(flow, g, c, it);
                }
            }
        }
    }
    blocked_all_update(flow, g);
    group_hybrid_update(flow, g);
    if (n_entries(g) == 0) {
        quiven_gattack_free(flow, g);
        return QUIVEN_RC_OK;
    }
    // Items that another group at the new ent_last holds go to that group.
    const quiven_vec *up = list_of(g->ent_last, is_exp(g));
    // Say g holds e1 and e3 and another group holds e1 and e2, both with item 5. Once e3 is gone,
    // g would count item 5 at e1 a second time, so the item is dropped from g.
    for (uint32_t c = 0; c < QUIVEN_GA_CLASSES; c++) {
        quiven_vec &row = g->rows[c];
        // Runs from the end, so removing an item shifts only those already visited.
        for (uint64_t j = row.length; j-- > 0;) {
            int32_t id = items_of<quiven_gattack_item>(row)[j].id;
            if (find_group(up, type_of(g), c, id, g) != nullptr)
                remove_item_at(&row, j);
        }
    }
    if (rows_empty(g)) {
        quiven_gattack_free(flow, g);
        return QUIVEN_RC_OK;
    }
    // The entry that kept the group unblocked may be the one that left, or the reverse, so the
    // unit is compared again before any merge.
    int r = sync_unit(flow, g);
    if (g->rows[QUIVEN_GA_GPATTERN].length != 0)
        return r;
    // With the deepest entry gone, two groups that differed only there can have equal entries. g
    // is freed whether or not the merge succeeds.
    if (quiven_gattack *twin = find_twin(g->ent_last, g)) {
        if (merge(flow, twin, g) != QUIVEN_RC_OK) {
            JLOG(flow->env.log, JLOG_ERR, "main.gattacks", "Cannot merge attack");
            r = QUIVEN_RC_FAIL;
        }
        quiven_gattack_free(flow, g);
    }
    return r;
}

}  // namespace

int quiven_gattack_remove_entry(quiven_flow *flow, quiven_entry *entry)
{
    if (quiven_flow_freeing(flow))
        return QUIVEN_RC_OK;
    for (bool exp : {false, true}) {
        int r = QUIVEN_RC_OK;
        quiven_vec *list = list_of(entry, exp);
        // A failure is remembered and the loop goes on, so that the entry is taken out of the
        // remaining groups of this list as well.
        while (list->length != 0)
            if (detach_last_group(flow, entry, list) != QUIVEN_RC_OK)
                r = QUIVEN_RC_FAIL;
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return QUIVEN_RC_OK;
}

// For use when the state of an entry has changed but its groups have not: blocked-all is worked
// out again and the unit follows it. Counts and hybrid flags are taken as they are.
int quiven_gattack_entry_reevaluate(quiven_flow *flow, quiven_entry *entry)
{
    if (quiven_flow_freeing(flow))
        return QUIVEN_RC_OK;
    for (bool exp : {false, true}) {
        const quiven_vec *list = list_of(entry, exp);
        for (uint64_t i = 0; i < list->length; i++) {
            quiven_gattack *g = items_of<quiven_gattack *>(*list)[i];
            blocked_all_update(flow, g);
            if (sync_unit(flow, g) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}

int quiven_gattack_flow_reevaluate(quiven_flow *flow)
{
    if (quiven_flow_freeing(flow))
        return QUIVEN_RC_OK;
    int r = QUIVEN_RC_OK;
    // Unlike the version for one entry, this one goes on after a failure, so one group that cannot
    // be synced does not keep the others from reaching their final state.
    for (uint64_t i = 0; i < flow->groups.length; i++) {
        quiven_gattack *g = items_of<quiven_gattack *>(flow->groups)[i];
        blocked_all_update(flow, g);
        if (sync_unit(flow, g) != QUIVEN_RC_OK)
            r = QUIVEN_RC_FAIL;
    }
    return r;
}

// Collects the types of the groups on an entry, a group of type 3 giving 0x8. Without
// include_blocked a group is skipped if it is blocked as a whole, and also if only this entry is
// exempt while others keep the group counting.
uint64_t quiven_gattack_entry_mask(const quiven_entry *entry, bool experimental,
                                   bool include_blocked)
{
    uint64_t mask = 0;
    const quiven_vec *list = list_of(entry, experimental);
    for (uint64_t i = 0; i < list->length; i++) {
        const quiven_gattack *g = items_of<quiven_gattack *>(*list)[i];
        if (!include_blocked && (in_blocked(g, entry) || group_blocked(g)))
            continue;
        mask |= UINT64_C(1) << type_of(g);
    }
    return mask;
}

uint64_t quiven_gattack_entry_unblocked_mask(const quiven_entry *entry, bool experimental)
{
    return quiven_gattack_entry_mask(entry, experimental, false);
}

uint64_t quiven_gattack_entry_mask_both(const quiven_entry *entry, bool include_blocked)
{
    return quiven_gattack_entry_mask(entry, false, include_blocked) |
           quiven_gattack_entry_mask(entry, true, include_blocked);
}

uint64_t quiven_gattack_entry_unblocked_mask_both(const quiven_entry *entry)
{
    return quiven_gattack_entry_mask_both(entry, false);
}

namespace {
uint32_t group_count_threshold(const quiven_vuln_unit *unit, void *ctx)
{
    // ctx is the array of 64 counters from the caller below, indexed by the unit's type, which
    // therefore has to be below 64.
    return static_cast<const uint32_t *>(ctx)[unit->type];
}
}  // namespace

QUIVEN_EXPORT uint64_t quiven_http_req_aggr_attacks_get_v1(const quiven_http_req *req)
{
    const quiven_entry *body = quiven_http_part_entry(req, QUIVEN_PART_BODY);
    // With no body entry there is nothing to set apart, and the request's mask is returned as it
    // is.
    if (body == nullptr)
        return quiven_vuln_mask_get(&req->units);
    const quiven_flow *flow = req->flow;
    // For each type, the number of groups in which the body is the entry left without an
    // exemption. They serve as per-type thresholds against the request's units at the end.
    // Experimental groups are not considered.
    uint32_t counts[64] = {};
    const quiven_vec *list = list_of(body, false);
    for (uint64_t i = 0; i < list->length; i++) {
        const quiven_gattack *g = items_of<quiven_gattack *>(*list)[i];
        uint64_t n = n_entries(g);
        // A group with fewer than two entries has no other entry to be exempt, and one whose type
        // is disabled on the body does not depend on the body. The test also keeps n - 1 below at
        // 1 or more.
        if ((g->type & QUIVEN_GA_BLOCKED_ALL) || (g->flags & QUIVEN_GA_HYBRID) || n < 2 ||
            node_disables(flow, body, type_of(g)))
            continue;
        // The body itself is not exempt at this point, so n - 1 blocked entries are all the
        // others. With the body, e2 and e3 that means 2.
        bool counted = g->blocked_entries.length == n - 1;
        if (!counted) {
            counted = true;
            for (uint32_t c = 0; counted && c < QUIVEN_GA_CLASSES; c++) {
                const quiven_vec &row = g->rows[c];
                for (uint64_t j = 0; counted && j < row.length; j++) {
                    const quiven_gattack_item *it = &items_of<quiven_gattack_item>(row)[j];
                    uint64_t b = blkcnt(g, it);
                    // Otherwise each item has to pass on its own: blocked everywhere, or blocked
                    // on all entries but one where the body shows no exemption. A single item that
                    // fails keeps the group out of the count.
                    counted = b == n || (b == n - 1 && !any_kind_check(flow, c, body, it));
                }
            }
        }
        if (counted)
            counts[type_of(g)]++;
    }
    return quiven_vuln_mask_above(&req->units, group_count_threshold, counts);
}
