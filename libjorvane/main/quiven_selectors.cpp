// Rule selectors and conditions: the walk through the ruleset's selector
// tree that picks the rule of a request, one operation per selector kind,
// the two matchers, and the conditions of the active-set layout with their
// per-flow caches.
//
// A selector node is an action record of kind 2 whose target is a
// ts_selector; the selector reads one value of the request and its matcher
// maps the value to the next action.  The answers of a selector kind:
//
//   0   a node matched (result set)
//   -3  the value is there and matches nothing   -> the default way
//   -4  the value is absent and cannot come      -> the absent way
//   -5  the value is not complete yet            -> resume here later
//   -1  failure (last error set)
//
// Completeness of a request part: an entry still queued for scanning is not
// complete; one is complete when finished or scanned to the end of a final
// chunk.  A part that does not exist yet is absent once a later part has
// data or is finished, or the request is finalised (has_http_next_part).

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/quiven_hashmap.h"
#include "main/quiven_entry_tree_int.h"
#include "orvex.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"
#include "tsdb/ts_selectors.h"

namespace {

// Walks from a ruleset node through selector records in the heap until it reaches a node that is
// not a selector. At each step quiven_selector_process packs the selector into a sel_call,
// run_selector sends it to the function for its kind, and that function finds the value in the
// request's entries and hands it to match_value or to the prefix search. A match gives the next
// node; otherwise the selector's absent or default action does. quiven_flow_condition_isset runs
// the same walk for conditions and remembers the outcome in two bitmaps of the flow.
constexpr const char *kFacility = "main.selector";
// A ruleset whose references loop would walk for ever: no selector tree of
// a real ruleset is this deep.
constexpr uint32_t kMaxSelectorSteps = 65536;

// Turns the pointer back into a heap offset so that the record is looked up through
// quiven_ts_action_at again; callers treat a null answer as no usable record.
const quiven_ts_action *action_at(const quiven_heap *heap, const void *node)
{
    return node != nullptr ? quiven_ts_action_at(heap, ts_heap_offset_of(heap, node)) : nullptr;
}

// The same address under the type that callers outside see; a null action stays a null node, which
// the matchers rely on to report no match.
const quiven_ts_node *as_node(const quiven_ts_action *a)
{
    return reinterpret_cast<const quiven_ts_node *>(a);
}

// The kind and the matcher share the one word kind_match: the mask keeps the kind, and the shift
// in sel_match keeps whatever lies above it.
uint32_t sel_kind(const ts_selector *s)
{
    return s->kind_match & TS_SEL_KIND_MASK;
}

uint32_t sel_match(const ts_selector *s)
{
    return s->kind_match >> TS_SEL_MATCH_SHIFT;
}

// ---- values ---------------------------------------------------------------------------

// A one-chunk chain over borrowed bytes.
struct flat_value {
    quiven_buf_chunk chunk{};
    quiven_buf_chain chain{};
    // Nothing is copied, so the caller's bytes must outlive this object. An empty value still gets
    // one chunk, of length 0.
    flat_value(const char *data, uint64_t len)
    {
        chunk.len = len;
        chunk.data = const_cast<char *>(data);
        chain.total = len;
        chain.first = &chunk;
        chain.link = &chunk.next;
    }
    // The chain points at this object's own chunk, so a copy would hold pointers into the object
    // it was copied from.
    flat_value(const flat_value &) = delete;
    flat_value &operator=(const flat_value &) = delete;
};

// The bytes of a chain in one buffer of env memory (freed by the owner).
struct joined_value {
    const quiven_env *env;
    char *data = nullptr;
    uint64_t len = 0;
    explicit joined_value(const quiven_env *e) : env(e) {}
    joined_value(const joined_value &) = delete;
    joined_value &operator=(const joined_value &) = delete;
    ~joined_value() { quiven_mem_free(env->mem, data); }
    // Call it once per object: it overwrites data without freeing an earlier buffer, and it
    // appends at the running len.
    bool join(const quiven_buf_chain *chain, bool upper)
    {
        // The extra byte keeps the request above zero for an empty chain. No terminator is
        // written, so users must go by len.
        data = static_cast<char *>(quiven_mem_malloc(env, chain->total + 1));
        if (data == nullptr)
            return false;
        for (const quiven_buf_chunk *c = chain->first; c != nullptr; c = c->next) {
            memcpy(data + len, c->data, c->len);
            len += c->len;
        }
        // Folds ASCII letters alone, whatever the locale; other bytes pass through unchanged. Keys
        // compared with the result must therefore be stored in upper case.
        if (upper)
            for (uint64_t i = 0; i < len; i++)
                if (data[i] >= 'a' && data[i] <= 'z')
                    data[i] = static_cast<char>(data[i] - 'a' + 'A');
        return true;
    }
};

bool entry_scanned(const quiven_entry *e)
{
    // Both halves are needed. With 10 of 10 bytes scanned the scan has merely caught up; until the
    // tail chunk is final, more bytes may follow.
    return e->scan_pos.pos == e->data.total && quiven_buf_chain_tail_is_final(&e->data) != 0;
}

bool entry_complete(const quiven_entry *e)
{
    return quiven_entry_finished(e) || entry_scanned(e);
}

// An entry pending for some other phase does not count: the scan phase bit has to be set as well.
bool queued_for_scan(const quiven_entry *e)
{
    return (e->marks & QUIVEN_EM_PENDING) && (e->phases & QUIVEN_EP_SCAN);
}

// Whether a part entry counts as complete for a selector.
bool part_complete(const quiven_entry *e)
{
    // Finished data may still be waiting for the scan that makes the children, so being queued
    // outweighs being complete.
    return !queued_for_scan(e) && entry_complete(e);
}

// -4 or -5 for a part that is absent or incomplete, by the parts after it.
int later_parts(const quiven_http_req *req, uint32_t part)
{
    // The search starts one past the part itself, so data in the part being asked about cannot
    // make it look absent.
    return has_http_next_part(req, part + 1);
}

// Must hold before store_count or a child lookup is used, since those go through children without
// testing it.
bool open_container(const quiven_subentry *s)
{
    return s != nullptr && quiven_subentry_state(s) == QUIVEN_SUB_OPEN && s->children != nullptr &&
           s->children->get != nullptr;
}

uint32_t store_count(const quiven_subentry *s)
{
    // A store that has no count function reports 0 and is handled by the callers like an empty
    // one.
    return s->children->count != nullptr ? s->children->count(s->children) : 0;
}

quiven_entry *int_child(const quiven_entry *e, uint32_t type, uint32_t key)
{
    // Child stores can be keyed by number or by text; this builds the number form, as for a path
    // segment's position.
    quiven_store_key k;
    quiven_store_key_set_int(&k, key);
    return quiven_entry_child_get(e, type, &k, QUIVEN_KIND_VALUE, 0);
}

// The selector's key text (a heap string); false when it is corrupted.
bool sel_key(const quiven_heap *heap, const ts_selector *s, quiven_str *out)
{
    uint64_t len = 0;
    // The text stays in the heap and is borrowed, not copied; the cast below merely fits
    // quiven_str and gives no leave to write. The walk asks for this string for every selector,
    // even for kinds that do not use a key.
    const char *p = quiven_heap_str_at(heap, s->param_name, &len);
    if (p == nullptr)
        return false;
    *out = quiven_str{len, const_cast<char *>(p)};
    return true;
}

// Sets the error and returns the failure code together, so that a caller can leave with one return
// statement.
int corrupted()
{
    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    return QUIVEN_RC_FAIL;
}

// ---- matchers -----------------------------------------------------------------------------

bool heap_hash_key(const quiven_heap *heap, uint64_t *out)
{
    return quiven_heap_load(heap, QUIVEN_SHM_HDR_HASH_KEY, out);
}

const quiven_ts_node *action_from_value(const quiven_heap *heap, const char *v)
{
    // A map value is the action record itself, not an offset to it. Subtracting the base gives its
    // offset, so a value at base + 4096 is looked up as offset 4096.
    return v != nullptr ? as_node(quiven_ts_action_at(heap, v - heap->base)) : nullptr;
}

// Which matcher, and the one matching call of every selector kind.
int match_value(const quiven_env *env, const quiven_heap *heap, const ts_selector *sel,
                const quiven_buf_chain *value, const quiven_ts_node **result)
{
    // Both matchers report "no match" as QUIVEN_RC_OK with a null *result, so callers must test
    // the pointer too. Any matcher other than regexp ends in the hash lookup; the prefix matcher
    // is handled by protocol_scheme_selector_process before it gets here.
    if (sel_match(sel) == TS_SEL_MATCH_REGEXP)
        return regexp_select(env, heap, sel, value, result);
    return quiven_selector_hash_lookup(env, heap, sel, value, result);
}

// Owner of a scanner mapped over a heap image.
struct mapped_scanner {
    orvex_scanner *s;
    explicit mapped_scanner(orvex_scanner *p) : s(p) {}
    mapped_scanner(const mapped_scanner &) = delete;
    mapped_scanner &operator=(const mapped_scanner &) = delete;
    // Runs at the end of each round of the loop in regexp_select and on its early returns, so one
    // scanner at a time is mapped there.
    ~mapped_scanner()
    {
        if (s != nullptr)
            orvex_scanner_destroy(s);
    }
};

int scan_failed()
{
    quiven_set_last_error(QUIVEN_ERR_BADARGS);
    return QUIVEN_RC_FAIL;
}

// The longest key of the selector's map that begins the value (the first
// of equal length wins).
const quiven_ts_node *prefix_lookup(const quiven_heap *heap, const ts_selector *sel,
                                    const char *value, uint64_t len, bool ci)
{
    const char *best = nullptr;
    uint64_t best_len = 0;
    quiven_shm_iter it;
    // A hash map cannot be asked for prefixes, so every key is visited and the cost grows with the
    // size of the map.
    for (quiven_hashmap_shm_iter_init(&it, heap, sel->store); it.slot != nullptr;
         quiven_hashmap_shm_iter_next(&it, heap)) {
        uint64_t klen = 0;
        const char *k = quiven_heap_str_at(heap, quiven_hashmap_shm_iter_key(&it), &klen);
        // Keys that cannot win are dropped before any byte is compared. For "HTTP/1.1" with keys
        // "HTTP" and "HTTP/1", best_len goes from 4 to 6; if "HTTP/1" comes first, "HTTP" is
        // dropped by its length. An empty key is accepted while best is null, so it acts as a
        // fallback of length 0.
        if (k == nullptr || klen > len || (best != nullptr && klen <= best_len))
            continue;
        bool same = true;
        for (uint64_t i = 0; i < klen && same; i++) {
            char c = value[i];
            // Just the value is folded, not the key. With ci set, "http/2" can match the key
            // "HTTP" but no key that holds lower-case letters.
            if (ci && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            same = c == k[i];
        }
        if (!same)
            continue;
        const char *v = quiven_shm_iter_value(heap, &it);
        // A key without a value leaves the best match so far in place instead of ending the
        // search.
        if (v == nullptr)
            continue;
        best = v;
        best_len = klen;
    }
    return action_from_value(heap, best);
}

// ---- try_select_action and store matches ---------------------------------------------------

bool value_data_complete(const quiven_entry *e)
{
    // Leaves out the scan queue on purpose of its use: try_select_action tests the entry now being
    // processed, whose value can be matched before its own scan is done.
    return quiven_entry_finished(e) || entry_scanned(e);
}

// ---- selector kinds -------------------------------------------------------------------------

struct sel_call {
    quiven_flow *flow;
    const quiven_heap *heap;
    const ts_selector *sel;
    quiven_entry *entry;  // the entry being processed
    quiven_str key;
    // Points at a local of the walk that is fresh for each step, so the answer goes out through it
    // although sel_call is passed as const.
    const quiven_ts_node **result;
};

int store_match_key(const sel_call &c, const quiven_store *children, const quiven_store_key *key)
{
    return quiven_selector_store_match(&c.flow->env, c.heap, c.sel, children, key, c.result);
}

int store_match_name(const sel_call &c, const quiven_store *children)
{
    // The store key borrows the selector's text, which lies in the heap and so outlasts this
    // lookup.
    quiven_store_key k;
    quiven_store_key_set_str(&k, c.key.data, c.key.len);
    return store_match_key(c, children, &k);
}

// try_select_action and what its answer means for a part still arriving:
// 1 when it decided (*r is the answer), 0 when the caller waits.
bool try_early(const sel_call &c, const quiven_entry *part, int *r)
{
    *r = try_select_action(&c.flow->env, c.heap, c.entry, part, c.sel, &c.key, c.result);
    // An OK with a null result is the one undecided answer. No match and failure count as
    // decisions too and are passed on by the callers.
    return *r != QUIVEN_RC_OK || *c.result != nullptr;
}

// Accepts nothing but decimal digits: empty text, signs and spaces fail, and *out is then left
// untouched. Leading zeros are allowed, so "007" gives 7.
bool parse_index(const quiven_str &text, uint32_t *out)
{
    if (text.len == 0)
        return false;
    uint64_t n = 0;
    for (uint64_t i = 0; i < text.len; i++) {
        const char ch = text.data[i];
        if (ch < '0' || ch > '9')
            return false;
        // The limit is tested after each digit, so n is at most UINT32_MAX before the
        // multiplication and cannot overflow 64 bits. "4294967295" is accepted and "4294967296" is
        // refused.
        n = n * 10 + static_cast<uint64_t>(ch - '0');
        if (n > UINT32_MAX)
            return false;
    }
    *out = static_cast<uint32_t>(n);
    return true;
}

int path_selector_process(const sel_call &c)
{
    const quiven_http_req *req = c.flow->req;
    const quiven_entry *path = quiven_http_part_entry(req, QUIVEN_PART_PATH);
    if (path == nullptr)
        return later_parts(req, QUIVEN_PART_PATH);
    // While the path is still arriving, the entry in hand may settle the selector; otherwise the
    // walk has to come back to it.
    if (!part_complete(path)) {
        int r;
        if (try_early(c, path, &r))
            return r;
        return QUIVEN_RC_WAIT;
    }
    const quiven_subentry *segs = quiven_entry_subentry_get(path, QUIVEN_PT_PATH);
    // The last segment cannot be selected by position, so a path with a single segment has nothing
    // for this kind to read.
    if (!open_container(segs) || store_count(segs) <= 1)
        return QUIVEN_SEL_ABSENT;
    uint32_t n = 0;
    // With 3 segments the keys 0 and 1 pass, while 2 is the last segment and is left to the name
    // and extension kinds. A key that is not a number also answers absent, not failure.
    if (!parse_index(c.key, &n) || n >= store_count(segs) - 1)
        return QUIVEN_SEL_ABSENT;
    quiven_store_key k;
    quiven_store_key_set_int(&k, n);
    const int r = store_match_key(c, segs->children, &k);
    if (r == QUIVEN_RC_OK)
        JLOG(c.flow->env.log, JLOG_TRACE, kFacility, "selecting from general ruleset: PATH action way");
    return r;
}

// The complete path part and its segments, for the kinds that read the
// whole path: OK, or the kind's answer (absent or waiting part, no
// segments: no match).
int path_segments(const sel_call &c, const quiven_entry **path, const quiven_subentry **segs)
{
    const quiven_http_req *req = c.flow->req;
    *path = quiven_http_part_entry(req, QUIVEN_PART_PATH);
    if (*path == nullptr)
        return later_parts(req, QUIVEN_PART_PATH);
    if (!part_complete(*path))
        return QUIVEN_RC_WAIT;
    *segs = quiven_entry_subentry_get(*path, QUIVEN_PT_PATH);
    // Here an empty path is a value that matches nothing, so the walk goes to the default way;
    // path_selector_process answers absent in the same case.
    if (!open_container(*segs) || store_count(*segs) == 0)
        return QUIVEN_SEL_NO_MATCH;
    return QUIVEN_RC_OK;
}

// The name is stored under key 0 and the extension under key 1 of the last segment's action
// container; `which` is that key.
int file_name_ext_selector_process(const sel_call &c, uint32_t which)
{
    const quiven_entry *path = nullptr;
    const quiven_subentry *segs = nullptr;
    if (const int r = path_segments(c, &path, &segs))
        return r;
    const uint32_t n = store_count(segs);
    JLOG(c.flow->env.log, JLOG_TRACE, kFacility,
         "selecting from general ruleset: file name/ext path store size %d", static_cast<int>(n));
    // path_segments has made sure that n is at least 1, so n - 1 cannot wrap.
    const quiven_entry *last = int_child(path, QUIVEN_PT_PATH, n - 1);
    if (last == nullptr)
        return QUIVEN_SEL_NO_MATCH;
    // The name and extension are children that the segment's scan makes.
    if (!part_complete(last))
        return QUIVEN_RC_WAIT;
    const quiven_subentry *action = quiven_entry_subentry_get(last, QUIVEN_PT_ACTION);
    if (!open_container(action) || store_count(action) == 0)
        return QUIVEN_SEL_NO_MATCH;
    quiven_store_key k;
    quiven_store_key_set_int(&k, which);
    // A segment that has an action container but no child under this key gives absent, for example
    // one with a name and no extension stored.
    const int r = store_match_key(c, action->children, &k);
    if (r == QUIVEN_RC_OK)
        JLOG(c.flow->env.log, JLOG_TRACE, kFacility,
             "selecting from general ruleset: ACTION NAME EXT action way");
    return r;
}

int http_name_based_selector_process(const sel_call &c, uint32_t part, uint32_t type)
{
    const quiven_http_req *req = c.flow->req;
    JLOG(c.flow->env.log, JLOG_TRACE, kFacility, "http_name_based_selector_process %d",
         static_cast<int>(part));
    const quiven_entry *e = quiven_http_part_entry(req, part);
    if (e != nullptr && !queued_for_scan(e)) {
        // Headers count as ready even without a final chunk once a later part has data or the
        // request is finalised, because no more of them can come then. Other parts must be
        // complete themselves.
        const bool ready = entry_complete(e) || (part == QUIVEN_PART_HEADERS &&
                                                 later_parts(req, part) == QUIVEN_RC_ABSENT);
        if (ready) {
            const quiven_subentry *sub = quiven_entry_subentry_get(e, type);
            if (!open_container(sub) || store_count(sub) == 0)
                return QUIVEN_SEL_ABSENT;
            // The whole store is at hand now, so each entry under the name can be tried, not just
            // the one being processed.
            const int r = store_match_name(c, sub->children);
            if (r == QUIVEN_RC_OK)
                JLOG(c.flow->env.log, JLOG_TRACE, kFacility,
                     "selecting from general ruleset: http part %d action way", static_cast<int>(part));
            return r;
        }
    }
    // Reached when the part is unfinished or queued. The entry being processed may be the very one
    // the selector names, and deciding now saves waiting for the rest of the part.
    if (e != nullptr) {
        int r;
        if (try_early(c, e, &r))
            return r;
    }
    // An incomplete part is absent if a later part has already started and has to be waited for
    // otherwise.
    return later_parts(req, part);
}

int post_selector_process(const sel_call &c)
{
    const quiven_http_req *req = c.flow->req;
    const bool finalized = quiven_http_req_finalized(req);
    const quiven_entry *body = quiven_http_part_entry(req, QUIVEN_PART_BODY);
    // Only finalisation settles a missing body; unlike the other parts, it is not judged by the
    // parts after it.
    if (body == nullptr)
        return finalized ? QUIVEN_SEL_ABSENT : QUIVEN_RC_WAIT;
    const quiven_entry *target = body;
    // For a gzip body the arguments hang under the unpacked entry, child 0, not under the body.
    // Until that child exists target is null, and the function falls through to the last return.
    if (quiven_entry_type_field(body->type, QUIVEN_ET_KNOWN_SHIFT) == QUIVEN_PT_GZIP)
        target = int_child(body, QUIVEN_PT_GZIP, 0);
    // Complete data are not enough: the arguments read are children that
    // the body's scan makes.
    if (target != nullptr && entry_complete(target) && queued_for_scan(target))
        return QUIVEN_RC_WAIT;
    if (target != nullptr && entry_complete(target)) {
        const quiven_subentry *found = nullptr;
        quiven_arraymap_iter it;
        quiven_arraymap_iter_init(&it, &target->subentries);
        // The loop does not stop at the first hit, so when several open, non-empty, string-keyed
        // containers exist, the last one in map order is used.
        while (quiven_arraymap_iter_has_next(&it)) {
            const auto *s = static_cast<const quiven_subentry *>(quiven_arraymap_iter_next(&it));
            if (open_container(s) && quiven_store_str_keyed(s->children) && store_count(s) != 0)
                found = s;
        }
        // A complete body without such a container, for example one with no named arguments, takes
        // the default way and not the absent one.
        if (found == nullptr)
            return QUIVEN_SEL_NO_MATCH;
        return store_match_name(c, found->children);
    }
    int r;
    if (target != nullptr && try_early(c, target, &r))
        return r;
    // A body that is still incomplete when the request is finalised will not grow any more, so it
    // is absent; before that, the walk waits.
    return finalized ? QUIVEN_SEL_ABSENT : QUIVEN_RC_WAIT;
}

// Kinds 6 and 11: a text of the request matched whole.
int client_uuid_selector_process(const sel_call &c, uint32_t kind)
{
    const quiven_http_req *req = c.flow->req;
    // The longest 64-bit value, "-9223372036854775808", takes 20 characters and a terminator, so
    // snprintf does not cut it short.
    char buf[24];
    const char *name = kind == TS_SEL_INSTANCE ? "instance" : "client_uuid";
    const char *data;
    uint64_t len;
    if (kind == TS_SEL_INSTANCE) {
        const int n = snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(req->instance));
        data = buf;
        len = static_cast<uint64_t>(n);
    } else {
        // A ruleset that selects by this value cannot be walked without it, so the result is a
        // failure with a detailed message and neither the absent nor the default way is tried.
        if (req->client_uuid.len == 0) {
            quiven_set_last_detailed_error(
                QUIVEN_ERR_LOM_SELECTOR,
                "custom ruleset has client_uuid selector, but request client_uuid value is not set!");
            return QUIVEN_RC_FAIL;
        }
        data = req->client_uuid.data;
        len = req->client_uuid.len;
    }
    JLOG(c.flow->env.log, JLOG_TRACE, kFacility, "selecting from general ruleset: req %s %.*s", name,
         static_cast<int>(len), data);
    flat_value v(data, len);
    if (match_value(&c.flow->env, c.heap, c.sel, &v.chain, c.result) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The matcher has succeeded at this point; a null result means that no key or pattern fits.
    if (*c.result == nullptr)
        return QUIVEN_SEL_NO_MATCH;
    JLOG(c.flow->env.log, JLOG_TRACE, kFacility, "selecting from general ruleset: action for %s found",
         name);
    return QUIVEN_RC_OK;
}

// Kinds 7, 8 and 10.
int protocol_scheme_selector_process(const sel_call &c, const quiven_xstr &text)
{
    jlog *log = c.flow->env.log;
    JLOG(log, JLOG_TRACE, kFacility, "selecting from general ruleset: req protocol or scheme");
    // The prefix search is done here because match_value would look the text up as a whole key. A
    // negative store offset means that there is no map and so no match.
    if (sel_match(c.sel) == TS_SEL_MATCH_PREFIX) {
        JLOG(log, JLOG_TRACE, kFacility, "selecting from general ruleset: with prefix");
        *c.result = c.sel->store >= 0 ? prefix_lookup(c.heap, c.sel, text.data, text.len,
                                                     (c.sel->options & TS_SEL_CASE_INSENSITIVE) != 0)
                                      : nullptr;
        return *c.result != nullptr ? QUIVEN_RC_OK : QUIVEN_SEL_NO_MATCH;
    }
    JLOG(log, JLOG_TRACE, kFacility, "selecting from general ruleset: without prefix");
    flat_value v(text.data, text.len);
    if (match_value(&c.flow->env, c.heap, c.sel, &v.chain, c.result) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // An empty text is still a present value, so these kinds never answer absent or wait.
    return *c.result != nullptr ? QUIVEN_RC_OK : QUIVEN_SEL_NO_MATCH;
}

// Kind 9: "/" and the segments joined by "/".
int url_path_selector_process(const sel_call &c)
{
    const quiven_entry *path = nullptr;
    const quiven_subentry *segs = nullptr;
    if (const int r = path_segments(c, &path, &segs))
        return r;
    quiven_buf_chain chain{};
    quiven_buf_chain_init(&chain);
    // Releases the chain on each way out below, including the failures in the middle of building
    // it.
    struct chain_scope {
        quiven_mem_handle *mem;
        quiven_buf_chain *chain;
        ~chain_scope() { quiven_buf_chain_deinit(mem, chain); }
    } scope{c.flow->env.mem, &chain};
    const quiven_env *env = &c.flow->env;
    if (quiven_buf_chain_add_grow(env, &chain, "/", 1, QUIVEN_BUF_COPY) != 0)
        return QUIVEN_RC_FAIL;
    quiven_store_iter it;
    segs->children->iter_init(&it, segs->children);
    bool first = true;
    while (it.has_next(&it)) {
        const auto *store = static_cast<const quiven_entry_store *>(it.next(&it));
        const quiven_entry *seg = store != nullptr ? quiven_entry_store_first(store, QUIVEN_KIND_VALUE)
                                                   : nullptr;
        if (seg == nullptr)
            continue;
        // The slash goes in before each segment but the first, since the leading one is already
        // there. Segments "a", "b", "c" give "/a/b/c", and "a", "b" and an empty third give
        // "/a/b/", so a trailing slash is kept.
        if (!first && quiven_buf_chain_add_grow(env, &chain, "/", 1, QUIVEN_BUF_COPY) != 0)
            return QUIVEN_RC_FAIL;
        first = false;
        for (const quiven_buf_chunk *ch = seg->data.first; ch != nullptr; ch = ch->next)
            if (ch->len != 0 &&
                quiven_buf_chain_add_grow(env, &chain, ch->data, ch->len, QUIVEN_BUF_COPY) != 0)
                return QUIVEN_RC_FAIL;
    }
    if (match_value(env, c.heap, c.sel, &chain, c.result) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The joined path is matched as one value, so a map key has to contain the leading slash to be
    // found.
    if (*c.result == nullptr)
        return QUIVEN_SEL_NO_MATCH;
    JLOG(env->log, JLOG_TRACE, kFacility, "selecting from general ruleset: action for url path found");
    return QUIVEN_RC_OK;
}

int run_selector(const sel_call &c)
{
    const quiven_http_req *req = c.flow->req;
    switch (sel_kind(c.sel)) {
    case TS_SEL_PATH:
        return path_selector_process(c);
    case TS_SEL_ACTION_NAME:
        return file_name_ext_selector_process(c, 0);
    case TS_SEL_ACTION_EXT:
        return file_name_ext_selector_process(c, 1);
    case TS_SEL_HEADER:
        return http_name_based_selector_process(c, QUIVEN_PART_HEADERS, QUIVEN_PT_HEADER);
    case TS_SEL_GET:
        return http_name_based_selector_process(c, QUIVEN_PART_QUERY, QUIVEN_PT_URLENC);
    case TS_SEL_POST:
        return post_selector_process(c);
    case TS_SEL_INSTANCE:
    case TS_SEL_CLIENT_UUID:
        return client_uuid_selector_process(c, sel_kind(c.sel));
    case TS_SEL_PROTO:
        return protocol_scheme_selector_process(c, req->srv_proto);
    case TS_SEL_SCHEME:
        return protocol_scheme_selector_process(c, req->scheme);
    case TS_SEL_METHOD:
        return protocol_scheme_selector_process(c, req->method);
    case TS_SEL_URL:
        return url_path_selector_process(c);
    default:
        // A kind that is not listed ends the whole walk with a failure and does not fall back to
        // the default way.
        return QUIVEN_RC_FAIL;
    }
}

// Appends a node to the leaf path (first layout).
int leaf_path_add(quiven_flow *flow, const quiven_ts_action *a)
{
    // The active-set layout keeps no leaf path, so this is a successful no-op there and the walk
    // can call it without testing the mode.
    if (flow->mode & QUIVEN_FM_ACTIVE_SET)
        return QUIVEN_RC_OK;
    auto *leaf = static_cast<quiven_lom_leaf *>(quiven_mem_calloc(&flow->env, 1, sizeof(quiven_lom_leaf)));
    if (leaf == nullptr)
        return QUIVEN_RC_FAIL;
    // The origin stored in the record tells how it was reached: by default (1), by absence (2) or
    // by a match (0). Only a match stores the action's number; the zeroed allocation leaves index
    // 0 for the others.
    switch (quiven_ts_action_origin(a)) {
    case TS_ACTION_ORIGIN_DEFAULT:
        leaf->kind = 1;
        break;
    case TS_ACTION_ORIGIN_ABSENT:
        leaf->kind = 2;
        break;
    default:
        leaf->kind = 0;
        leaf->index = a->number;
        break;
    }
    // After a successful push the vector holds the leaf; after a failed one nobody else does, so
    // it is freed here.
    if (quiven_vector_push(&flow->env, &flow->leaf_path, leaf) != 0) {
        quiven_mem_free(flow->env.mem, leaf);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Bit sets of the flow.
bool bit_isset(const quiven_bitmap &bm, uint32_t n)
{
    // Bit 70 is bit 6 of word 1. A number beyond the bitmap reads as not set, and bit_set ignores
    // it, so both accept any n.
    return n / 64 < bm.count && (bm.words[n / 64] >> (n % 64) & 1u) != 0;
}

void bit_set(quiven_bitmap &bm, uint32_t n)
{
    if (n / 64 < bm.count)
        bm.words[n / 64] |= UINT64_C(1) << (n % 64);
}

// The flow's selector table (a list of action offsets) and condition table
// (an id list: the selector of each condition), checked in the heap.
const ts_action_list *selector_table(const quiven_flow *flow)
{
    // The result can be null, and the condition check then counts the table as empty.
    return ts_action_list_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, flow->selector_table));
}

const quiven_ts_id_list *condition_table(const quiven_flow *flow)
{
    return quiven_ts_id_list_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, flow->cond_table));
}

}  // namespace

// ---- matchers --------------------------------------------------------------------------------

int quiven_selector_hash_lookup(const quiven_env *env, const quiven_heap *heap, const ts_selector *sel,
                                const quiven_buf_chain *value, const quiven_ts_node **result)
{
    *result = nullptr;
    uint64_t hk = 0;
    // A selector without a map, or a heap whose hash key cannot be loaded, is reported as no match
    // and not as a failure.
    if (sel->store < 0 || !heap_hash_key(heap, &hk))
        return QUIVEN_RC_OK;
    // Folding needs a private copy, so the value is joined and put in upper case first. The
    // case-sensitive lookup below works on the chain's chunks directly and allocates nothing here.
    if (sel->options & TS_SEL_CASE_INSENSITIVE) {
        joined_value up(env);
        // Running out of memory must stay distinct from no match, or the walk would take the
        // default way by mistake.
        if (!up.join(value, true))
            return QUIVEN_RC_FAIL;
        *result = action_from_value(heap, quiven_hashmap_shm_get(heap, sel->store, hk, up.data, up.len));
        return QUIVEN_RC_OK;
    }
    *result = action_from_value(heap, quiven_hashmap_shm_get_parts(heap, sel->store, hk, value));
    return QUIVEN_RC_OK;
}

// Each store entry has a scanner for a group of expressions, and the accepted number is local to
// that group. If 2 is accepted and the entry's first is 10, the number is 12; expr_map[12] gives
// an index, say 4, and actions[4] holds the offset of the node.
int regexp_select(const quiven_env *env, const quiven_heap *heap, const ts_selector *sel,
                  const quiven_buf_chain *value, const quiven_ts_node **result)
{
    *result = nullptr;
    JLOG(env->log, JLOG_TRACE, kFacility, "regexp select");
    const ts_sel_regexp_store *rs = ts_sel_regexp_store_at(heap, sel->store);
    // An empty value is not scanned at all, so it matches nothing even if an expression would
    // accept empty text.
    if (rs == nullptr || rs->entry_count == 0 || value->total == 0)
        return QUIVEN_RC_OK;
    const char *entries =
        quiven_heap_span_n(heap, rs->entries, 0, rs->entry_count, sizeof(ts_sel_regexp_entry));
    const char *map = quiven_heap_span_n(heap, rs->expr_map, 0, rs->expr_count, sizeof(uint32_t));
    const char *actions = quiven_heap_span_n(heap, rs->actions, 0, rs->action_count, sizeof(int64_t));
    // All three arrays are checked over their full counts once, so inside the loop testing number
    // and index against those counts is enough.
    if (entries == nullptr || map == nullptr || actions == nullptr)
        return corrupted();
    for (uint32_t i = 0; i < rs->entry_count; i++) {
        const auto e = quiven_shm_word<ts_sel_regexp_entry>(entries + i * sizeof(ts_sel_regexp_entry));
        JLOG(env->log, JLOG_DBG, kFacility, "regexp object %td", static_cast<ptrdiff_t>(e.scanner));
        uint64_t len = 0;
        const char *image = quiven_heap_str_at(heap, e.scanner, &len);
        mapped_scanner sc(image != nullptr ? orvex_scanner_mmap(image, len, 0) : nullptr);
        if (sc.s == nullptr) {
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
            return QUIVEN_RC_FAIL;
        }
        orvex_scanner_state st = 0;
        // The state has to pass through init, begin, run and end in this order before the accepted
        // expressions are read.
        if (orvex_scanner_init(sc.s, &st) != 0 || orvex_scanner_begin(sc.s, &st) != 0)
            return scan_failed();
        // One state runs across all chunks, so an expression can match text that is split between
        // two of them.
        for (const quiven_buf_chunk *c = value->first; c != nullptr; c = c->next)
            if (c->len != 0 && orvex_scanner_run(sc.s, &st, c->data, c->len) != 0)
                return scan_failed();
        if (orvex_scanner_end(sc.s, &st) != 0)
            return scan_failed();
        const size_t *accepted = nullptr;
        size_t count = 0;
        orvex_scanner_accepted_regexps(sc.s, &st, &accepted, &count);
        // Entries are tried in stored order and the first with an accepted expression decides; the
        // later ones are not scanned.
        if (count == 0)
            continue;
        // When several expressions accept, the first one reported is used. The sum is made in 64
        // bits so that it is compared before it could be cut down.
        const uint64_t number = uint64_t{accepted[0]} + e.first;
        if (number >= rs->expr_count)
            return corrupted();
        const uint32_t index = quiven_shm_word<uint32_t>(map + number * sizeof(uint32_t));
        if (index >= rs->action_count)
            return corrupted();
        const int64_t node = quiven_shm_word<int64_t>(actions + uint64_t{index} * sizeof(int64_t));
        JLOG(env->log, JLOG_DBG, kFacility, "pattern matching OK %zu %u %u %td", accepted[0], e.first,
             index, static_cast<ptrdiff_t>(node));
        *result = as_node(quiven_ts_action_at(heap, node));
        return *result != nullptr ? QUIVEN_RC_OK : corrupted();
    }
    return QUIVEN_RC_OK;
}

int quiven_selector_store_match(const quiven_env *env, const quiven_heap *heap, const ts_selector *sel,
                                const quiven_store *children, const quiven_store_key *key,
                                const quiven_ts_node **result)
{
    *result = nullptr;
    if (children == nullptr || children->get == nullptr)
        return QUIVEN_SEL_ABSENT;
    const auto *store = static_cast<const quiven_entry_store *>(children->get(children, key));
    const quiven_entry_kind_item *item =
        store != nullptr ? quiven_entry_store_kind(store, QUIVEN_KIND_VALUE) : nullptr;
    // No entry under the key means absent, while entries that all fail to match mean no match; the
    // walk takes different ways for the two.
    if (item == nullptr || item->entries == nullptr)
        return QUIVEN_SEL_ABSENT;
    quiven_list_iter it;
    quiven_list_iter_init(&it, item->entries);
    // One name can occur several times in a request. The entries are tried in list order, and the
    // first whose value matches gives the result.
    while (quiven_list_iter_has_next(&it)) {
        const auto *e = static_cast<const quiven_entry *>(quiven_list_iter_next(&it));
        if (e == nullptr)
            continue;
        if (match_value(env, heap, sel, &e->data, result) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (*result != nullptr)
            return QUIVEN_RC_OK;
    }
    return QUIVEN_SEL_NO_MATCH;
}

// Tries to settle a selector with the one entry being processed, while its part is still arriving.
// OK with a null *result says that this entry cannot decide; the other answers are final for the
// caller.
int try_select_action(const quiven_env *env, const quiven_heap *heap, const quiven_entry *entry,
                      const quiven_entry *part, const ts_selector *sel, const quiven_str *key,
                      const quiven_ts_node **result)
{
    *result = nullptr;
    if (entry == nullptr || quiven_entry_kind_of(entry) != QUIVEN_KIND_VALUE ||
        !value_data_complete(entry))
        return QUIVEN_RC_OK;
    const quiven_entry_store *store = entry->parent_store;
    const quiven_subentry *sub = store != nullptr ? store->subentry : nullptr;
    // The entry must be a direct child of the part: its store's container has to belong to the
    // part itself, not to something nested deeper.
    if (sub == nullptr || sub->entry != part)
        return QUIVEN_RC_OK;
    JLOG(env->log, JLOG_TRACE, kFacility,
         "selecting from general ruleset: entry has selecting from general ruleset parent %p %p",
         static_cast<const void *>(entry), static_cast<const void *>(part));
    // Once the part is complete, the kind's own lookup over the whole store takes over. Containers
    // keyed by number have no name to compare.
    if (quiven_entry_finished(part) || entry_scanned(part) || sub->children == nullptr ||
        !quiven_store_str_keyed(sub->children))
        return QUIVEN_RC_OK;
    JLOG(env->log, JLOG_TRACE, kFacility, "trying select..");
    // Names are compared byte for byte, so "Host" and "HOST" differ here. The length test keeps
    // memcmp away from an empty key.
    if ((store->key.flags & QUIVEN_STORE_KEY_KIND) != QUIVEN_STORE_KEY_STR ||
        store->key.str.len != key->len ||
        (key->len != 0 && memcmp(store->key.str.data, key->data, key->len) != 0))
        return QUIVEN_RC_OK;
    JLOG(env->log, JLOG_TRACE, kFacility, "selecting from general ruleset: keys equals");
    if (match_value(env, heap, sel, &entry->data, result) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The name fits, so a value that does not match is already the answer, and a later entry of
    // the same name is not waited for.
    return *result != nullptr ? QUIVEN_RC_OK : QUIVEN_SEL_NO_MATCH;
}

// ---- the walk ----------------------------------------------------------------------------------

const quiven_ts_node *quiven_ts_node_rule(const quiven_heap *heap, const quiven_ts_node *node)
{
    const quiven_ts_action *a = action_at(heap, node);
    // Null also covers nodes that are not rules, such as selectors, and rule records without a
    // target.
    if (a == nullptr || quiven_ts_action_kind(a) != TS_ACTION_KIND_LOM || a->target < 0)
        return nullptr;
    return reinterpret_cast<const quiven_ts_node *>(quiven_heap_span(heap, a->target, 1));
}

int quiven_selector_process(quiven_entry *entry, const quiven_ts_node *node, quiven_flow *flow,
                            const quiven_ts_node **result)
{
    const quiven_heap *heap = flow->ts_heap;
    const bool active = (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
    jlog *log = flow->env.log;
    const quiven_ts_node *cur = node;
    *result = cur;
    // Each round moves one node further. The bound turns a loop of references into an error
    // instead of an endless walk.
    for (uint32_t step = 0; step < kMaxSelectorSteps; step++) {
        const quiven_ts_action *a = action_at(heap, cur);
        if (a == nullptr)
            return corrupted();
        *result = cur;
        // A start node that is not a selector is returned as it is, without reading the request.
        if (quiven_ts_action_kind(a) != TS_ACTION_KIND_SELECTOR)
            return QUIVEN_RC_OK;
        const ts_selector *sel = ts_selector_at(heap, a->target);
        if (sel == nullptr)
            return corrupted();
        quiven_str key{0, nullptr};
        if (!sel_key(heap, sel, &key))
            return corrupted();
        const quiven_ts_node *found = nullptr;
        const sel_call call{flow, heap, sel, entry, key, &found};
        const int r = run_selector(call);
        if (r == QUIVEN_RC_OK && found != nullptr) {
            // A selector that leads back to itself adds nothing to the path and goes round until
            // the step limit.
            if (found != cur && leaf_path_add(flow, action_at(heap, found)) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            cur = found;
            continue;
        }
        const quiven_ts_action *way = nullptr;
        int none = r;
        switch (r) {
        case QUIVEN_SEL_NO_MATCH:
            // In the active-set layout no match is a successful end with no node, and the default
            // action is not followed.
            if (active) {
                *result = nullptr;
                return QUIVEN_RC_OK;
            }
            JLOG(log, JLOG_TRACE, kFacility, "selecting from general ruleset: way by default");
            way = quiven_ts_action_at(heap, sel->default_action);
            break;
        case QUIVEN_SEL_ABSENT:
            // The absent action is tried before the layout is looked at, so both layouts follow
            // it. Only without one do they part: the active set ends with no node, the first
            // layout goes on to the default action.
            if ((way = quiven_ts_action_at(heap, sel->absent)) != nullptr) {
                JLOG(log, JLOG_TRACE, kFacility, "general ruleset action changes default way to absent");
                break;
            }
            if (active) {
                *result = nullptr;
                return QUIVEN_RC_OK;
            }
            JLOG(log, JLOG_TRACE, kFacility, "selecting from general ruleset: way by default");
            way = quiven_ts_action_at(heap, sel->default_action);
            break;
        case QUIVEN_RC_WAIT:
            // *result already names this selector, so the caller can start again from it. The
            // nodes passed before are in the leaf path by then, and restarting here does not add
            // them twice.
            return QUIVEN_RC_WAIT;
        default:
            return QUIVEN_RC_FAIL;
        }
        // With no action to go to, the selector's own answer, no match or absent, is returned, and
        // *result stays at this selector.
        if (way == nullptr)
            return none;
        if (leaf_path_add(flow, way) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        cur = as_node(way);
    }
    JLOG(log, JLOG_ERR, kFacility, "selector tree deeper than %u steps", kMaxSelectorSteps);
    return corrupted();
}

// ---- conditions ------------------------------------------------------------------------------------

bool quiven_flow_condition_isset(int64_t conditions, quiven_entry *entry, quiven_flow *flow,
                                 int *error)
{
    *error = QUIVEN_RC_OK;
    // A negative offset means that the rule has no conditions, which counts as fulfilled.
    if (conditions < 0)
        return true;
    const quiven_heap *heap = flow->ts_heap;
    jlog *log = flow->env.log;
    const quiven_ts_id_list *ids = quiven_ts_id_list_at(heap, conditions);
    const quiven_ts_id_list *ctab = condition_table(flow);
    const ts_action_list *stab = selector_table(flow);
    if (ids == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "Attempt to check invalid condition %d", -1);
        return false;
    }
    // A missing table counts as empty, so any condition id is then out of range and the answer is
    // false.
    const uint32_t cond_count = ctab != nullptr ? ctab->count : 0;
    const uint32_t sel_count = stab != nullptr ? stab->count : 0;
    // All conditions of the list must hold; the first that does not ends the check.
    for (uint32_t i = 0; i < ids->count; i++) {
        const uint32_t c = ids->ids[i];
        if (c >= cond_count) {
            JLOG(log, JLOG_ERR, kFacility, "Attempt to check invalid condition %d", static_cast<int>(c));
            return false;
        }
        if (bit_isset(flow->met_conditions, c))
            continue;
        const uint32_t s = ctab->ids[c];
        if (s >= sel_count) {
            JLOG(log, JLOG_ERR, kFacility, "Invalid selector id");
            return false;
        }
        // One walk of a selector fulfils at most one condition. If conditions 4 and 5 belong to
        // selector 2 and it ended at 4, asking for 5 finds it unmet and selector 2 evaluated, so
        // the answer is false without another walk.
        if (bit_isset(flow->evaluated_selectors, s))
            return false;
        const quiven_ts_node *start = as_node(quiven_ts_action_at(heap, stab->actions[s]));
        const quiven_ts_node *leaf = nullptr;
        const int r = start != nullptr ? quiven_selector_process(entry, start, flow, &leaf)
                                       : QUIVEN_RC_FAIL;
        if (r == QUIVEN_RC_FAIL) {
            JLOG(log, JLOG_ERR, kFacility, "Error processing selectors");
            *error = QUIVEN_RC_FAIL;
            return false;
        }
        if (r == QUIVEN_RC_WAIT)
            return false;
        // Set only after a walk that neither failed nor has to wait, so a waiting selector is run
        // again by a later check.
        bit_set(flow->evaluated_selectors, s);
        const quiven_ts_action *a = action_at(heap, leaf);
        // The walk may end with no node or at one that carries no condition. The selector stays
        // marked, so its conditions remain unmet for this flow.
        if (a == nullptr || a->condition_id == TS_CONDITION_NONE ||
            static_cast<int32_t>(a->condition_id) < 0)
            return false;
        if (a->condition_id >= cond_count) {
            JLOG(log, JLOG_ERR, kFacility, "Invalid condition id %d", static_cast<int>(a->condition_id));
            *error = QUIVEN_RC_FAIL;
            return false;
        }
        // Recorded even if it is not the condition asked for, so that a later question about it is
        // answered from the bitmap.
        bit_set(flow->met_conditions, a->condition_id);
        if (a->condition_id != c)
            return false;
    }
    return true;
}
