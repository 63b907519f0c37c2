// The entry tree as a whole: the entry at a point, child look-ups, and the
// custom-ruleset nodes of entries in both layouts (see
// main/quiven_entry_tree_int.h for the records read).
//
// First layout.  A node is a rule entry of the ruleset heap; an entry E
// below a subentry S of its parent P takes its node from S's ruleset link,
// the type record of S's point type under P's node:
//
//   P.ts_node --types[type(S)]--> type record (S.ts_link)
//                                   |- members[E's key]  -> node (values)
//                                   |- values default    -> node (values)
//                                   `- names default     -> node (keys)
//
// An entry for which no node exists gets the *bad* mark and is never
// looked up again; its subtree is skipped.
//
// Active-set layout.  The same shape lives in the flow's active nodes;
// after the active set changed, the tree is walked from an entry with an
// explicit stack and only the entries whose node may have changed are
// recomputed (quiven_entry_tree_active_update).

#include <cctype>
#include <cstring>

#include "main/quiven_entry_tree_int.h"
#include "quiven_sessions.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_records.h"

namespace {

constexpr const char *kFacility = "main.tree";

// A vector of links (the elements are not owned) given back on every path.
struct vector_scope {
    // Both pointers are borrowed. The vector must already have been initialised and must outlive
    // the scope, so the scope is declared after the vector and after the check of its init.
    quiven_mem_handle *mem;
    quiven_vector *vec;
    vector_scope(quiven_mem_handle *m, quiven_vector *v) : mem(m), vec(v) {}
    vector_scope(const vector_scope &) = delete;
    vector_scope &operator=(const vector_scope &) = delete;
    ~vector_scope() { quiven_vector_deinit(mem, vec); }
};

// ---- look-up by key ----------------------------------------------------------------

// The key of a subentry's child store for a text: a name store takes the
// text unchanged (none fails), an integer store its decimal value (only
// digits; none means 0).
bool key_from_text(const quiven_subentry *sub, const char *text, quiven_store_key *key)
{
    // The caller has made sure that sub->children is set, since it is read here unchecked. A null
    // text and an empty one differ: a name store refuses null but takes an empty text, while an
    // integer store reads null as key 0 and refuses an empty text.
    if (quiven_store_str_keyed(sub->children)) {
        if (text == nullptr)
            return false;
        quiven_store_key_set_str(key, text, strlen(text));
        return true;
    }
    uint64_t n = 0;
    if (text != nullptr) {
        if (*text == 0)
            return false;
        for (const char *p = text; *p != 0; p++) {
            if (!isdigit(static_cast<unsigned char>(*p)))
                return false;
            // The range check follows every digit, so n is at most UINT32_MAX before the
            // multiplication and the 64-bit sum cannot wrap however long the text is. "4294967295"
            // passes, "4294967296" is refused at its last digit.
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            if (n > UINT32_MAX)
                return false;
        }
    }
    quiven_store_key_set_int(key, static_cast<uint32_t>(n));
    return true;
}

// Guards the look-ups below: a subentry may have no child store, or a store without a get
// function. Only get is covered; callers that need count or iter_init test those themselves.
bool has_store(const quiven_subentry *sub)
{
    return sub != nullptr && sub->children != nullptr && sub->children->get != nullptr;
}

// The n-th entry of one kind in a store. A kind that is not listed, a kind without a list and an n
// past the end all give null, so callers need not know how many entries a key has.
quiven_entry *store_entry(const quiven_entry_store *store, uint32_t kind, uint32_t n)
{
    const quiven_entry_kind_item *item = quiven_entry_store_kind(store, kind);
    if (item == nullptr || item->entries == nullptr || n >= quiven_list_count(item->entries))
        return nullptr;
    return static_cast<quiven_entry *>(quiven_list_get(item->entries, n));
}

// Three choices in turn: the key picks the entry store, the kind picks a list in it, and n picks
// the entry in that list. A null subentry is accepted, so the result of a subentry look-up can be
// passed straight in.
quiven_entry *sub_entry(const quiven_subentry *sub, const quiven_store_key *key, uint32_t kind,
                        uint32_t n)
{
    if (!has_store(sub))
        return nullptr;
    auto *store = static_cast<quiven_entry_store *>(sub->children->get(sub->children, key));
    return store != nullptr ? store_entry(store, kind, n) : nullptr;
}

// has_store must come first, because key_from_text reads the child store to learn its key form.
// Where a key holds several entries of the kind, the first one is taken.
quiven_entry *sub_entry_by_text(const quiven_subentry *sub, const char *text, uint32_t kind)
{
    quiven_store_key key;
    if (!has_store(sub) || !key_from_text(sub, text, &key))
        return nullptr;
    return sub_entry(sub, &key, kind, 0);
}

// The subentry of the lowest point type of an entry.
const quiven_subentry *first_subentry(const quiven_entry *e)
{
    if (e->subentries.count == 0)
        return nullptr;
    return static_cast<const quiven_subentry *>(e->subentries.entries[0].value);
}

// Shorthand for the first value entry under an integer key; a null parent gives null through
// quiven_entry_child_get.
quiven_entry *int_child(const quiven_entry *e, uint32_t type, uint32_t key)
{
    quiven_store_key k;
    quiven_store_key_set_int(&k, key);
    return quiven_entry_child_get(e, type, &k, QUIVEN_KIND_VALUE, 0);
}

// ---- navigation ----------------------------------------------------------------------

struct part_name {
    const char *name;
    uint32_t part;
};
// Point texts are compared with these names in full and with case. The two action names are not
// listed, because they need a walk down the path part rather than one look-up by part number.
constexpr part_name kParts[] = {
    {"uri", QUIVEN_PART_URI},       {"path", QUIVEN_PART_PATH},
    {"get", QUIVEN_PART_QUERY},     {"header", QUIVEN_PART_HEADERS},
    {"post", QUIVEN_PART_BODY},     {"response_header", QUIVEN_PART_RSP_HEADERS},
    {"response_body", QUIVEN_PART_RSP_BODY}, {"remote_addr", QUIVEN_PART_SPARE},
};
constexpr uint32_t kActionName = 0;
constexpr uint32_t kActionExt = 1;

// The name (0) or extension (1) entry of the action of the last path
// segment.
quiven_entry *action_entry(const quiven_entry *root, uint32_t which)
{
    // Goes from the root to the path part, then to its segment store. Segments are keyed from 0,
    // so the last one has key count - 1: with three segments the action is read below key 2. An
    // empty store is caught before the subtraction, which would otherwise wrap.
    const quiven_entry *path = int_child(root, QUIVEN_PT_HTTP_PACKET, QUIVEN_PART_PATH);
    if (path == nullptr)
        return nullptr;
    const quiven_subentry *segs = quiven_entry_subentry_get(path, QUIVEN_PT_PATH);
    if (!has_store(segs) || segs->children->count == nullptr)
        return nullptr;
    const uint32_t n = segs->children->count(segs->children);
    if (n == 0)
        return nullptr;
    const quiven_entry *last = int_child(path, QUIVEN_PT_PATH, n - 1);
    return last != nullptr ? int_child(last, QUIVEN_PT_ACTION, which) : nullptr;
}

// The entry the first text of a point names below an http_packet root, or
// null.
quiven_entry *part_entry(const quiven_entry *root, const char *text)
{
    for (const part_name &p : kParts)
        if (strcmp(text, p.name) == 0)
            return int_child(root, QUIVEN_PT_HTTP_PACKET, p.part);
    if (strcmp(text, "action_name") == 0)
        return action_entry(root, kActionName);
    if (strcmp(text, "action_ext") == 0)
        return action_entry(root, kActionExt);
    return nullptr;
}

constexpr char kNameSuffix[] = "_name";
// The terminating zero is not counted, which makes the length 5.
constexpr size_t kNameSuffixLen = sizeof(kNameSuffix) - 1;

// One step of a walk along a point: *used texts consumed, or null.
quiven_entry *navigate_step(const quiven_entry *cur, const char *const *texts, uint32_t *used)
{
    // A step first tries the text as a point-type name, with the following text as its key, and if
    // that finds no entry takes the text itself as a key of the first subentry. The caller
    // advances by *used, so it must match the branch that produced the entry.
    const char *text = texts[0];
    const size_t len = strlen(text);
    uint32_t kind = QUIVEN_KIND_VALUE;
    char name[64];
    const char *lookup = text;
    // The suffix asks for the key-kind entry instead of the value. "header_name" has 11
    // characters, so the first 6, "header", are looked up as the type. A text that is just "_name"
    // is not longer than the suffix and stays an ordinary value text.
    if (len > kNameSuffixLen && strcmp(text + len - kNameSuffixLen, kNameSuffix) == 0) {
        kind = QUIVEN_KIND_KEY;
        const size_t n = len - kNameSuffixLen;
        if (n < sizeof(name)) {
            memcpy(name, text, n);
            name[n] = 0;
            lookup = name;
        } else {
            lookup = nullptr;  // longer than any point-type name
        }
    }
    const quiven_point_type_lookup pt =
        lookup != nullptr ? quiven_point_type_by_name(lookup) : quiven_point_type_lookup{0, false};
    // A keyed type needs a second text; at the end of the point there is none, and the text falls
    // through to the key look-up below. A keyless type passes a null key, which an integer store
    // reads as 0 and a name store refuses.
    if (pt.type != QUIVEN_PT_UNKNOWN && (pt.keyless || texts[1] != nullptr)) {
        const char *key = pt.keyless ? nullptr : texts[1];
        const quiven_subentry *sub = quiven_entry_subentry_get(cur, pt.type);
        if (sub != nullptr) {
            if (quiven_entry *e = sub_entry_by_text(sub, key, kind)) {
                *used = pt.keyless ? 1 : 2;
                return e;
            }
        }
    }
    *used = 1;
    // The fallback consumes one text even if a type name matched above, so the following text is
    // looked up again from the entry found here.
    return sub_entry_by_text(first_subentry(cur), text, kind);
}

// ---- ruleset nodes, first layout --------------------------------------------------------

bool entry_bad(const quiven_entry *e)
{
    return (e->excluded & QUIVEN_EX_BAD) != 0;
}

// The exclusion bit stops later look-ups, and the state records the reason: a failed state is
// replaced by the no-node state while the other state bits are kept.
void entry_mark_bad(quiven_entry *e)
{
    e->excluded |= QUIVEN_EX_BAD;
    e->state = static_cast<uint8_t>((e->state & ~(QUIVEN_ES_NO_NODE | QUIVEN_ES_FAILED)) |
                                    QUIVEN_ES_NO_NODE);
}

// The spare part may lack a ruleset node without being an error: the callers neither mark it bad
// nor let it turn their result into QUIVEN_TS_NODELESS. Without a request no entry counts as the
// spare part.
bool is_spare_part(const quiven_flow *flow, const quiven_entry *e)
{
    return flow->req != nullptr && quiven_http_part_entry(flow->req, QUIVEN_PART_SPARE) == e;
}

const ts_lomentry *node_record(const quiven_heap *heap, const quiven_ts_node *node)
{
    return node != nullptr ? ts_lomentry_at(heap, ts_heap_offset_of(heap, node)) : nullptr;
}

// Ruleset records are addressed by heap offset, and a node is the entry record at that offset
// under another type. Offsets are passed on unchecked, so callers test the result for null.
const quiven_ts_node *node_at(const quiven_heap *heap, int64_t off)
{
    return reinterpret_cast<const quiven_ts_node *>(ts_lomentry_at(heap, off));
}

// The type record of a point type under a node, or null.
const ts_lomentry_store *type_record(const quiven_heap *heap, const quiven_ts_node *node,
                                     uint32_t type)
{
    const ts_lomentry *e = node_record(heap, node);
    if (e == nullptr || e->types < 0)
        return nullptr;
    // The look-up returns an address inside the heap; subtracting the base turns it back into an
    // offset, so that the record is reached through the same accessor as every other type record
    // here. A negative types offset means the node has no type map.
    const char *v = quiven_arraymap_shm_get(heap, e->types, type);
    return v != nullptr ? ts_lomentry_store_at(heap, v - heap->base) : nullptr;
}

// The member of a type record under key (none: the record's default).
const quiven_ts_node *member_or_default(const quiven_heap *heap, const ts_lomentry_store *rec,
                                        const quiven_store_key *key)
{
    // A negative members offset means that the record has no member store. A member that is found
    // but yields no node is treated like a missing one and falls through to the default.
    if (rec->members >= 0) {
        const char *v = quiven_store_shm_get(heap, rec->members, key);
        if (v != nullptr)
            if (const quiven_ts_node *n = node_at(heap, v - heap->base))
                return n;
    }
    return node_at(heap, rec->values_def);
}

// The state of one first-set walk. result keeps QUIVEN_TS_NODELESS once an entry has reported it,
// while the walk goes on; a hard failure is returned by the callback instead and is not stored
// here.
struct first_walk {
    quiven_flow *flow;
    int result;
};

int first_set_sub(quiven_subentry *sub, void *user, uint32_t)
{
    auto *w = static_cast<first_walk *>(user);
    // The type record is read through the node of the owning entry, so that entry must have been
    // given its node before its subentries are visited. One of the two outcomes, link or no-store
    // bit, is recorded for link_known. Without a record the entries below are still visited, and
    // first_set_entry then marks them bad.
    if (quiven_subentry_state(sub) != QUIVEN_SUB_OPEN || sub->children == nullptr)
        return QUIVEN_RC_SKIP;
    const ts_lomentry_store *rec =
        type_record(w->flow->ts_heap, sub->entry->ts_node, quiven_subentry_type(sub));
    if (rec != nullptr)
        sub->ts_link = rec;
    else
        sub->word |= QUIVEN_SUB_NO_TS_STORE;
    return QUIVEN_RC_OK;
}

// The node of an entry under the ruleset link of its store's subentry.
const quiven_ts_node *linked_node(quiven_flow *flow, const quiven_entry *e)
{
    // Null if the entry has no store, the store no subentry, or the subentry no ruleset link. The
    // context borrows the key of the entry's store for the length of the call.
    const quiven_entry_store *store = e->parent_store;
    if (store == nullptr || store->subentry == nullptr || store->subentry->ts_link == nullptr)
        return nullptr;
    const quiven_ts_lookup_ctx ctx{flow->ts_heap,
                                   static_cast<const ts_lomentry_store *>(store->subentry->ts_link),
                                   &store->key};
    return ts_entry_lookup(e, &ctx, flow->env.log);
}

int first_set_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *w = static_cast<first_walk *>(user);
    quiven_flow *flow = w->flow;
    // An entry that already has its node, such as the root set by entry_tree_first_set, is left as
    // it is, but its subtree is still walked.
    if (e->ts_node != nullptr)
        return QUIVEN_RC_OK;
    // Marked before the look-up, so that an entry without a node is pending for the check phase
    // too.
    quiven_flow_mark_pending_phases(flow, e, QUIVEN_PHASE_CHECK);
    if (const quiven_ts_node *node = linked_node(flow, e)) {
        e->ts_node = node;
        const int r = entry_ts_set_tg(e, flow);
        if (r == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        if (r == QUIVEN_TS_NODELESS)
            w->result = QUIVEN_TS_NODELESS;
        return QUIVEN_RC_OK;
    }
    // The spare part and entries that are already bad leave the walk's result alone, but they end
    // in the same skip, since nothing below an entry without a node can be linked.
    if (!is_spare_part(flow, e) && !entry_bad(e)) {
        JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry does not exist");
        entry_mark_bad(e);
        w->result = QUIVEN_TS_NODELESS;
    }
    return QUIVEN_RC_SKIP;
}

const quiven_entry_visitor kFirstSetVisitor{
    first_set_entry, first_set_sub, nullptr, nullptr, nullptr, 0,
    QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER};

// Marks an entry that lies below the end of a backset descent.
void backset_bad_below(quiven_flow *flow, quiven_entry *e, int *result)
{
    // The subentry is flagged before the early return, so it is recorded even if the entry itself
    // is the spare part or already bad. A later backset of a sibling then stops its climb at this
    // level through link_known.
    if (e->parent_store != nullptr && e->parent_store->subentry != nullptr)
        e->parent_store->subentry->word |= QUIVEN_SUB_NO_TS_STORE;
    if (is_spare_part(flow, e) || entry_bad(e))
        return;
    JLOG(flow->env.log, JLOG_DBG, kFacility, "entry %p is bad too", static_cast<void *>(e));
    entry_mark_bad(e);
    *result = QUIVEN_TS_NODELESS;
}

// Whether an entry's store's subentry already knows its ruleset link (or
// that it has none).
bool link_known(const quiven_entry *e)
{
    // Either answer ends the climb in entry_tree_backset_set: with the link at hand the entry's
    // node can be looked up without its ancestors, and with the no-store bit there is nothing to
    // look up.
    const quiven_entry_store *store = e->parent_store;
    return store != nullptr && store->subentry != nullptr &&
           (store->subentry->ts_link != nullptr ||
            (store->subentry->word & QUIVEN_SUB_NO_TS_STORE) != 0);
}

// Subentries scheduled for disabling (and removal) by the ruleset.
int schedule_disabling(quiven_flow *flow, quiven_subentry *sub, uint16_t bits, const char *fail)
{
    // The subentry is only queued here, not taken out of its entry's map, which the caller is
    // iterating. The bits are set after the add succeeds, so a failed add leaves the subentry
    // unflagged.
    if (quiven_ptrset_add(&flow->env, &flow->disabling, sub) != 0) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "%s", fail);
        return QUIVEN_RC_FAIL;
    }
    sub->word |= bits;
    return QUIVEN_RC_OK;
}

// ---- active-set layout ------------------------------------------------------------------

bool active_changed(const quiven_active_node *n)
{
    return n != nullptr && quiven_active_node_changed(n);
}

// The active node that entry E under subentry T takes from P's node.
quiven_active_node *active_node_for(const quiven_active_node *parent, const quiven_subentry *t,
                                    const quiven_entry *e)
{
    if (parent == nullptr)
        return nullptr;
    const quiven_active_store *rec = quiven_active_node_type_get(parent, quiven_subentry_type(t));
    if (rec == nullptr)
        return nullptr;
    // Mirrors ts_entry_lookup for the active layout: a key entry takes the names default, a value
    // or combined entry its member or else the values default. Entries of other kinds get no node.
    const uint32_t kind = quiven_entry_kind_of(e);
    if (kind == QUIVEN_KIND_KEY)
        return quiven_active_store_key_child(rec);
    if (kind != QUIVEN_KIND_VALUE && kind != QUIVEN_KIND_COMBINED)
        return nullptr;
    quiven_active_node *n = e->parent_store != nullptr
                                ? quiven_active_store_member(rec, &e->parent_store->key)
                                : nullptr;
    if (n == nullptr)
        n = quiven_active_store_default_child(rec);
    // A combined entry moves on to the node kept for combined values if there is one; otherwise it
    // stays with the node its value would take.
    if (kind == QUIVEN_KIND_COMBINED && n != nullptr && quiven_active_node_combined(n)) {
        const quiven_active_store *c = quiven_active_node_type_get(n, TS_PT_POLLUTION);
        if (quiven_active_node *combined = c != nullptr ? quiven_active_store_member(c, nullptr)
                                                        : nullptr)
            n = combined;
    }
    return n;
}

// Brings the entries below P up to date (steps 2-4 of the update).
int active_update_children(quiven_flow *flow, quiven_entry *p, quiven_vector *stack)
{
    // Read once, before the children are handled. The caller clears the flag of P's node after
    // this call, so the children still see it.
    const bool p_node_changed = active_changed(p->active_node);
    quiven_arraymap_iter sit;
    quiven_arraymap_iter_init(&sit, &p->subentries);
    while (quiven_arraymap_iter_has_next(&sit)) {
        auto *t = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&sit));
        if (t == nullptr || t->children == nullptr || t->children->iter_init == nullptr)
            continue;
        quiven_store_iter it;
        t->children->iter_init(&it, t->children);
        while (it.has_next(&it)) {
            auto *store = static_cast<quiven_entry_store *>(it.next(&it));
            if (store == nullptr)
                continue;
            const auto *items = static_cast<const quiven_entry_kind_item *>(store->kinds.items);
            for (uint64_t k = 0; k < store->kinds.length; k++) {
                // A nested holder is listed under its value kind too.
                if (items[k].kind == QUIVEN_KIND_NESTED || items[k].entries == nullptr)
                    continue;
                quiven_list_iter li;
                quiven_list_iter_init(&li, items[k].entries);
                while (quiven_list_iter_has_next(&li)) {
                    auto *e = static_cast<quiven_entry *>(quiven_list_iter_next(&li));
                    if (e == nullptr)
                        continue;
                    const bool e_changed = (e->marks & QUIVEN_EM_CHANGED) != 0;
                    // An entry is looked up again if it is marked itself, or if the parent's node
                    // changed and the entry either has no node, and may now get one, or sits on a
                    // changed node. With an unchanged parent, an entry on a changed node keeps
                    // that node but is still pushed; an unmarked entry on an unchanged node is
                    // passed over, even below a changed parent.
                    const bool recompute =
                        e_changed || (p_node_changed && (e->active_node == nullptr ||
                                                         active_changed(e->active_node)));
                    if (recompute) {
                        // Entries below an action subentry keep the node they have; the look-up by
                        // key is not applied to them.
                        if (quiven_subentry_type(t) != QUIVEN_PT_ACTION) {
                            quiven_active_node *n = active_node_for(p->active_node, t, e);
                            // The entry's own mark outlives the node's flag. Several entries can
                            // share one default node, and the first of them to be popped clears
                            // its flag; the mark makes sure the others are still handled when
                            // their turn comes.
                            if (n != e->active_node || active_changed(n))
                                e->marks |= QUIVEN_EM_CHANGED;
                            e->active_node = n;
                        }
                    } else if (!active_changed(e->active_node)) {
                        continue;
                    }
                    // Without a node there is nothing to apply, and the subtree is not walked.
                    if (e->active_node == nullptr)
                        continue;
                    if (quiven_vector_push(&flow->env, stack, e) != 0)
                        return QUIVEN_RC_FAIL;
                    e->marks &= static_cast<uint8_t>(~QUIVEN_EM_FINAL_SEEN);
                    if (entry_ts_set_tg(e, flow) == QUIVEN_TS_NODELESS)
                        e->excluded |= QUIVEN_EX_BAD;
                }
            }
        }
    }
    return QUIVEN_RC_OK;
}

}  // namespace

// ---- navigation -----------------------------------------------------------------------------

quiven_entry *quiven_entry_child_get(const quiven_entry *entry, uint32_t type,
                                     const quiven_store_key *key, uint32_t kind, uint32_t n)
{
    if (entry == nullptr || key == nullptr)
        return nullptr;
    return sub_entry(quiven_entry_subentry_get(entry, type), key, kind, n);
}

// Copies the chunks in order until the data or the buffer ends and returns the bytes copied, not
// the full length; no terminating zero is added. With chunks of 5 and 10 bytes and a cap of 8, it
// copies 5 and then 3 and returns 8. A result equal to cap may therefore mean that data was cut
// off.
QUIVEN_EXPORT size_t quiven_entry_extract_data(const quiven_entry *entry, char *buf, size_t cap)
{
    if (entry == nullptr || buf == nullptr)
        return 0;
    size_t done = 0;
    for (const quiven_buf_chunk *c = entry->data.first; c != nullptr && done < cap; c = c->next) {
        const size_t n = c->len < cap - done ? static_cast<size_t>(c->len) : cap - done;
        if (n != 0)
            memcpy(buf + done, c->data, n);
        done += n;
    }
    return done;
}

// Below an http_packet root the first text must name a request part or an action piece, and the
// walk starts from that entry; below another root it starts at the root itself. A text that leads
// nowhere ends the walk with null, never with the last entry reached.
quiven_entry *quiven_entry_tree_navigate_by_point(quiven_entry *root, const char *const *point)
{
    if (root == nullptr || point == nullptr || point[0] == nullptr || point[0][0] == 0)
        return nullptr;
    quiven_entry *cur = root;
    if (quiven_entry_subentry_get(root, QUIVEN_PT_HTTP_PACKET) != nullptr) {
        cur = part_entry(root, point[0]);
        if (cur == nullptr)
            return nullptr;
        point++;
    }
    while (*point != nullptr) {
        uint32_t used = 1;
        cur = navigate_step(cur, point, &used);
        if (cur == nullptr)
            return nullptr;
        // A step of 2 is taken only if the second text was there, so the pointer cannot pass the
        // terminating null.
        point += used;
    }
    return cur;
}

// ---- ruleset nodes ------------------------------------------------------------------------------

const quiven_ts_node *ts_entry_lookup(const quiven_entry *entry, const quiven_ts_lookup_ctx *ctx,
                                      jlog *log)
{
    const quiven_heap *heap = ctx->heap;
    const ts_lomentry_store *rec = ctx->type_record;
    if (heap == nullptr || rec == nullptr)
        return nullptr;
    // The kind decides the path through the type record: key entries take the names default, value
    // and combined entries the member under the key or the values default, and the other kinds
    // have no node.
    const uint32_t kind = quiven_entry_kind_of(entry);
    if (kind == QUIVEN_KIND_KEY)
        return node_at(heap, rec->names_def);
    if (kind != QUIVEN_KIND_VALUE && kind != QUIVEN_KIND_COMBINED)
        return nullptr;
    const quiven_ts_node *node = member_or_default(heap, rec, ctx->key);
    const ts_lomentry *n = node_record(heap, node);
    if (n == nullptr)
        return nullptr;
    // Index 0 keeps the node of the whole value. For entry 2 of an array node, key 2 is looked up
    // in the node's array record, then that record's default; if neither exists, the value node
    // itself is returned at the end.
    if (kind == QUIVEN_KIND_VALUE && entry->index != 0 && (n->type & TS_LT_ARRAY)) {
        if (const ts_lomentry_store *by_index = type_record(heap, node, TS_PT_ARRAY)) {
            quiven_store_key k;
            quiven_store_key_set_int(&k, entry->index);
            if (const quiven_ts_node *i = member_or_default(heap, by_index, &k))
                return i;
        }
    }
    if (kind == QUIVEN_KIND_COMBINED && (n->type & TS_LT_POLLUTION)) {
        // Here the member must really exist: the record's default is not consulted, and without a
        // member the combined entry shares the value node.
        const ts_lomentry_store *c = type_record(heap, node, TS_PT_POLLUTION);
        if (c != nullptr && c->members >= 0) {
            quiven_store_key none{};
            const char *v = quiven_store_shm_get(heap, c->members, &none);
            if (const quiven_ts_node *m = v != nullptr ? node_at(heap, v - heap->base) : nullptr) {
                JLOG(log, JLOG_TRACE, kFacility, "combined entry chosen");
                return m;
            }
        }
    }
    return node;
}

int entry_ts_set_tg(quiven_entry *entry, quiven_flow *flow)
{
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "%p", static_cast<void *>(entry));
    const bool active = (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
    // In the active-set layout quiven_entry_tree_active_update marks the phases itself when it
    // takes an entry off its stack, as it also decides whether a new scan is needed.
    if (!active)
        quiven_flow_mark_pending_phases(flow, entry, QUIVEN_PHASE_CHECK);
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &entry->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
        if (sub == nullptr || quiven_subentry_state(sub) == QUIVEN_SUB_CLOSED)
            continue;
        const uint32_t type = quiven_subentry_type(sub);
        if (!quiven_handle_subkey_enabled(flow->handle, type))
            continue;
        const void *args = nullptr;
        const int r =
            active ? quiven_ts_node_type_lookup(flow->ts_heap, entry->active_node, type, &args)
                   : quiven_ts_lomentry_type_lookup(flow->ts_heap, entry->ts_node, type, &args);
        // Two verdicts end in the disabling queue. The ruleset can disable the type outright,
        // which only disables the subentry; or its argument can be incompatible with the running
        // parser, found by the merge below, which also removes the subentry and puts the entry up
        // for scanning again.
        if (r == TS_TYPE_DISABLED) {
            JLOG(flow->env.log, JLOG_DBG, kFacility,
                 "schedule disabling type %u due to ruleset instructions", type);
            if (schedule_disabling(flow, sub, QUIVEN_SUB_DISABLE, "cannot insert into disabling_subs") !=
                QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            continue;
        }
        if (args == nullptr)
            continue;
        // An argument can only be merged into a live parser instance. A subentry without one is
        // logged and passed over, and the remaining subentries are still handled.
        if (sub->slot == nullptr || sub->slot->instance == nullptr) {
            JLOG(flow->env.log, JLOG_WARN, kFacility, "Cannot apply type %u argument to not a parser",
                 type);
            continue;
        }
        const int m = quiven_subentry_parser_arg_merge(flow, sub, args);
        if (m == TS_TYPE_DISABLED) {
            JLOG(flow->env.log, JLOG_DBG, kFacility,
                 "schedule removing type %u due to ruleset parser arg incompatibility", type);
            if (schedule_disabling(flow, sub, QUIVEN_SUB_DISABLE | QUIVEN_SUB_REMOVE,
                                   "cannot insert into disabling_subs for removal") != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            quiven_flow_mark_pending_phases(flow, entry, QUIVEN_PHASE_SCAN);
        } else if (m != QUIVEN_RC_OK) {
            JLOG(flow->env.log, JLOG_ERR, kFacility, "Cannot apply parser arg for type[%u]", type);
            return m;
        }
    }
    // Regular expressions are set up here for the first layout alone, and their result then
    // becomes the result of the whole call.
    return active ? QUIVEN_RC_OK : quiven_entry_regexp_ts_set(entry, flow);
}

int entry_tree_first_set(quiven_flow *flow)
{
    const quiven_heap *heap = flow->ts_heap;
    const quiven_ts_lom *rule =
        heap != nullptr ? quiven_ts_lom_at(heap, ts_heap_offset_of(heap, flow->selected_node)) : nullptr;
    const quiven_lom_leaf *leaf =
        static_cast<const quiven_lom_leaf *>(quiven_vector_last(&flow->leaf_path));
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "general ruleset ID %u",
         leaf != nullptr ? leaf->index : 0u);
    quiven_entry *root = flow->req != nullptr ? flow->req->root : nullptr;
    if (root == nullptr)
        return QUIVEN_RC_OK;
    first_walk w{flow, QUIVEN_RC_OK};
    // The root takes its node from the rule's request parts, not from a subentry link. This has to
    // happen before the traversal, because the links of the levels below are read from the node of
    // the entry above.
    if (rule != nullptr) {
        if (const quiven_ts_node *node = node_at(heap, rule->request_parts)) {
            root->ts_node = node;
            const int r = entry_ts_set_tg(root, flow);
            if (r == QUIVEN_RC_FAIL)
                return QUIVEN_RC_FAIL;
            if (r == QUIVEN_TS_NODELESS)
                w.result = QUIVEN_TS_NODELESS;
        }
    }
    // A failure ends the walk and wins over a recorded QUIVEN_TS_NODELESS, which is reported only
    // after the whole tree has been visited.
    if (quiven_entry_traverse(root, &kFirstSetVisitor, &w, &flow->env) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    return w.result;
}

namespace {

// An entry and its ancestors up to the first that is settled: the levels of
// an ordinary request on the stack, those of a deeper tree in a vector.
class entry_chain {
public:
    explicit entry_chain(const quiven_env *env) : env_(env) {}
    entry_chain(const entry_chain &) = delete;
    entry_chain &operator=(const entry_chain &) = delete;
    ~entry_chain()
    {
        // The vector is set up at the first push past the local array, so a short chain has
        // nothing to give back.
        if (more_ready_)
            quiven_vector_deinit(env_->mem, &more_);
    }
    // 0, or -1 when the vector cannot grow.
    int push(quiven_entry *e)
    {
        // The first 16 entries lie in local_, and entry 16 becomes element 0 of more_; at()
        // applies the same split. len_ grows only after a successful push, and at() may be called
        // only with an index below it.
        if (len_ < kLocal) {
            local_[len_++] = e;
            return 0;
        }
        if (!more_ready_) {
            if (quiven_vector_init(env_, &more_, kLocal) != 0)
                return -1;
            more_ready_ = true;
        }
        if (quiven_vector_push(env_, &more_, e) != 0)
            return -1;
        len_++;
        return 0;
    }
    quiven_entry *at(uint32_t i) const
    {
        return i < kLocal ? local_[i] : static_cast<quiven_entry *>(quiven_vector_get(&more_, i - kLocal));
    }
    uint32_t len() const { return len_; }

private:
    static constexpr uint32_t kLocal = 16;
    const quiven_env *env_;
    quiven_entry *local_[kLocal];
    quiven_vector more_{};
    bool more_ready_ = false;
    uint32_t len_ = 0;
};

}  // namespace

int entry_tree_backset_set(quiven_entry *entry, quiven_flow *flow)
{
    if (entry->ts_node != nullptr)
        return QUIVEN_RC_OK;
    const quiven_entry *root = flow->req != nullptr ? flow->req->root : nullptr;
    entry_chain chain(&flow->env);
    // Index 0 is the entry itself, and higher indexes are its ancestors. The climb ends at the
    // first level from which the descent can start: an entry with a node, a bad one, the root, or
    // one whose subentry's link is already decided.
    for (quiven_entry *cur = entry; cur != nullptr; cur = quiven_entry_parent_get(cur)) {
        if (chain.push(cur) != 0)
            return QUIVEN_RC_FAIL;
        if (cur->ts_node != nullptr || entry_bad(cur) || cur == root || link_known(cur))
            break;
    }
    auto at = [&](uint32_t i) { return chain.at(i); };
    // The topmost entry needs no work if it has a node. The index cannot drop below 0 by this,
    // since the entry at index 0 was checked to have none.
    int64_t i = static_cast<int64_t>(chain.len()) - 1;
    if (at(static_cast<uint32_t>(i))->ts_node != nullptr)
        i--;
    int result = QUIVEN_RC_OK;
    bool failed = false;
    // Descent: i walks down to the entry itself (index 0); `below` is where
    // the marking of the rest starts.
    int64_t below = -1;
    // With a chain of entry, parent P and grandparent G, where G has a node, the descent starts at
    // P. If P gets a node the entry follows; if not, P is marked bad, below becomes 0, and the
    // entry is marked bad after the loop.
    for (; i >= 0; i--) {
        quiven_entry *d = at(static_cast<uint32_t>(i));
        if (entry_bad(d)) {
            result = QUIVEN_TS_NODELESS;
            below = i - 1;
            break;
        }
        quiven_entry_store *store = d->parent_store;
        quiven_subentry *sub = store != nullptr ? store->subentry : nullptr;
        if (sub == nullptr) {
            below = i;
            break;
        }
        if (sub->ts_link == nullptr) {
            // below is i where the level itself still has to be marked, and i - 1 where it was
            // already bad or has just been dealt with.
            if (sub->word & QUIVEN_SUB_NO_TS_STORE) {
                below = i;
                break;
            }
            // The owning entry got its node in the previous turn or had it from the start, which
            // is why the descent must run from the top down.
            const ts_lomentry_store *rec =
                type_record(flow->ts_heap, sub->entry != nullptr ? sub->entry->ts_node : nullptr,
                            quiven_subentry_type(sub));
            if (rec == nullptr) {
                JLOG(flow->env.log, JLOG_DBG, kFacility, "not found ts_store for parent_sub %p",
                     static_cast<void *>(sub));
                below = i;
                break;
            }
            sub->ts_link = rec;
        }
        const quiven_ts_lookup_ctx ctx{flow->ts_heap, static_cast<const ts_lomentry_store *>(sub->ts_link),
                                       &store->key};
        const quiven_ts_node *node = ts_entry_lookup(d, &ctx, flow->env.log);
        if (node == nullptr) {
            if (!is_spare_part(flow, d)) {
                JLOG(flow->env.log, JLOG_DBG, kFacility, "not found ts_entry for entry %p",
                     static_cast<void *>(d));
                entry_mark_bad(d);
                result = QUIVEN_TS_NODELESS;
            }
            below = i - 1;
            break;
        }
        d->ts_node = node;
        const int r = entry_ts_set_tg(d, flow);
        // A failure does not stop the descent: the node is already stored, and the deeper entries
        // still get theirs. The failure is returned at the end in preference to
        // QUIVEN_TS_NODELESS.
        if (r == QUIVEN_RC_FAIL)
            failed = true;
        else if (r == QUIVEN_TS_NODELESS)
            result = QUIVEN_TS_NODELESS;
    }
    for (; below >= 0; below--)
        backset_bad_below(flow, at(static_cast<uint32_t>(below)), &result);
    return failed ? QUIVEN_RC_FAIL : result;
}

int quiven_entry_tree_active_update(quiven_entry *entry, quiven_active_node *node,
                                    quiven_flow *flow)
{
    entry->active_node = node;
    quiven_vector stack;
    if (quiven_vector_init(&flow->env, &stack, 32) != 0)
        return QUIVEN_RC_FAIL;
    vector_scope owned{flow->env.mem, &stack};
    if (quiven_vector_push(&flow->env, &stack, entry) != 0)
        return QUIVEN_RC_FAIL;
    while (quiven_vector_len(&stack) != 0) {
        auto *p = static_cast<quiven_entry *>(quiven_vector_pop(&stack));
        // The mark is saved before it is cleared, since it decides whether the entry needs a scan
        // as well as a check. A change in the node alone asks only for the check.
        const bool marked = (p->marks & QUIVEN_EM_CHANGED) != 0;
        if (!marked && !active_changed(p->active_node))
            continue;
        p->marks &= static_cast<uint8_t>(~QUIVEN_EM_CHANGED);
        quiven_flow_mark_pending_phases(flow, p,
                                        QUIVEN_PHASE_CHECK | (marked ? QUIVEN_PHASE_SCAN : 0u));
        if (active_update_children(flow, p, &stack) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        // Cleared last, because active_update_children reads this flag to decide which children to
        // look up again.
        if (p->active_node != nullptr)
            quiven_active_node_changed_clear(p->active_node);
    }
    return QUIVEN_RC_OK;
}
