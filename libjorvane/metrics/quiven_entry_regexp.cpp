// Entry regular expressions (see metrics/quiven_entry_regexp.h): the
// module record, the state of an entry, the scan over its bytes, the block
// step and the match arrays of the request stream.

#include "metrics/quiven_entry_regexp.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/quiven_arraymap.h"
#include "main/quiven_handle.h"
#include "main/quiven_main.h"
#include "marsh/quiven_marsh_int.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_records.h"

namespace {

// Matches the compiled expressions of an entry's rules against its bytes as they arrive and
// reports each new match to attack grouping. Processing an entry picks its expression list,
// creates its state, feeds the begin mark and catches up with bytes already passed; the phase
// handler then scans new bytes, and finalizing feeds the end mark. Matches are kept sorted by item
// id and outlive the scanning part, so blocking and the request stream can read them later.
// Scanner mappings are shared through the handle and copied into a cache per flow, which also
// keeps finished scannings for reuse.
constexpr char kFacility[] = "metric.regexp";
// Distance in consumed bytes between two acceptance tests; it is counted from the start of the
// entry, not from the start of a chunk.
constexpr uint64_t kStep = 8;
// Must equal the number of values source_to_stream writes after the array header, or the reader of
// the stream loses its place.
constexpr uint32_t kMatchFields = 5;

// Decides where rules are read from throughout: true means the active set and its nodes, false
// means offsets into the flow's ts_heap.
bool active_layout(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_ACTIVE_SET) != 0;
}

quiven_entry_regexp *state_of(const quiven_entry *entry)
{
    return static_cast<quiven_entry_regexp *>(
        quiven_module_entry_ctx_get(&entry->module_data, quiven_module_regexp.index));
}

const quiven_entry_regexp_source *sources_of(const quiven_entry_regexp *st)
{
    return static_cast<const quiven_entry_regexp_source *>(st->sources.items);
}

// The first source with an id not below id.
uint64_t source_lower_bound(const quiven_vec *v, int32_t id)
{
    const auto *s = static_cast<const quiven_entry_regexp_source *>(v->items);
    uint64_t lo = 0, hi = v->length;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (s[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool source_find(const quiven_vec *v, int32_t id, uint64_t *at)
{
    *at = source_lower_bound(v, id);
    return *at < v->length && static_cast<const quiven_entry_regexp_source *>(v->items)[*at].id == id;
}

// Sorted insertion by item id (a record with the same id is replaced).
int source_insert(const quiven_env *env, quiven_vec *v, const quiven_entry_regexp_source &rec)
{
    uint64_t at = 0;
    if (source_find(v, rec.id, &at)) {
        static_cast<quiven_entry_regexp_source *>(v->items)[at] = rec;
        return QUIVEN_RC_OK;
    }
    if (v->length == v->capacity &&
        quiven_vec_enlarge_capacity(env, v, sizeof(quiven_entry_regexp_source)) != 0)
        return QUIVEN_RC_FAIL;
    auto *s = static_cast<quiven_entry_regexp_source *>(v->items);
    std::memmove(s + at + 1, s + at, (v->length - at) * sizeof(*s));
    s[at] = rec;
    v->length++;
    return QUIVEN_RC_OK;
}

bool experimental(const quiven_entry *entry, const quiven_tsentry_regexp_info *info)
{
    return (info->flags & TS_REGEXP_EXPERIMENTAL) != 0 || quiven_entry_is_experimental(entry);
}

// Destroys the scanners this scanning mapped for itself and leaves shared ones to the flow's cache
// or the handle. It also accepts a scanning whose scans array was never allocated, which happens
// for an empty list or a failure part way through creation.
void scanning_free(const quiven_env *env, quiven_entry_regexp_scanning *sc)
{
    if (sc == nullptr)
        return;
    for (uint32_t i = 0; sc->scans != nullptr && i < sc->count; i++)
        if (!sc->scans[i].shared)
            orvex_scanner_destroy(sc->scans[i].scanner);
    quiven_mem_free(env->mem, sc->scans);
    quiven_mem_free(env->mem, sc);
}

// The item id of expression k of a scanner.
int32_t item_id(const quiven_entry_regexp_scan &scan, const quiven_tsentry_regexp_info *info,
                size_t k)
{
    return static_cast<int32_t>(scan.ids != nullptr ? scan.ids[k] : info->number);
}

}  // namespace

// A flow's own list of scanners, keyed by the address of the image and not by its content. Flows
// look here first, which avoids taking the handle's lock for an image already seen.
struct quiven_entry_regexp_cache {
    struct slot {
        const char *image;
        orvex_scanner *scanner;
        // True when the scanner was mapped without a handle list behind it; cache_free destroys
        // just these, as the others are also used by other flows.
        bool owned;  // mapped for this flow alone (the handle keeps no list)
    };
    const quiven_flow *flow;
    slot *slots;
    uint32_t count, capacity;
    // Scannings of finished entries, set up over the cache's scanners,
    // waiting for the next entry of the same list.
    quiven_entry_regexp_scanning *spare;
    uint32_t spare_count;
};

namespace {

// The handle's mappings, shared by all its flows, made at a flow's first
// need and released with the handle.  Flows of one handle may run on
// several threads: the list is locked, and it lives in the process heap
// (the handle's memory handle is not locked).
struct shared_scanners {
    std::mutex lock;
    std::vector<quiven_entry_regexp_cache::slot> slots;
};

// Destroys the mappings that the flows' caches borrowed, so no flow of the handle may still be
// scanning when this runs.
void shared_free(const quiven_module_env *, void *ctx)
{
    auto *sh = static_cast<shared_scanners *>(ctx);
    if (sh == nullptr)
        return;
    for (const auto &s : sh->slots)
        orvex_scanner_destroy(s.scanner);
    delete sh;
}

// The handle's mapping of `image` (made now when it has none); null when
// the image does not map (errno set) or memory runs out.
orvex_scanner *shared_scanner(shared_scanners *sh, const char *image, uint64_t len)
{
    std::lock_guard<std::mutex> g(sh->lock);
    for (const auto &s : sh->slots)
        if (s.image == image)
            return s.scanner;
    orvex_scanner *sc = orvex_scanner_mmap(image, len, 0);
    if (sc == nullptr)
        return nullptr;
    try {
        sh->slots.push_back({image, sc, false});
    } catch (const std::bad_alloc &) {
        // The mapping is not in the list yet, so nobody else would destroy it.
        orvex_scanner_destroy(sc);
        errno = ENOMEM;
        return nullptr;
    }
    return sc;
}

constexpr uint32_t kCacheFirstCapacity = 4;
// At most this many finished scannings wait in a flow's cache.
constexpr uint32_t kSpareScanningsMax = 4;

// Switches the reuse of finished scannings on or off. Relaxed order is enough, since the flag
// guards no other data: it just decides whether a scanning is kept or taken.
std::atomic<bool> g_reuse{true};

void cache_free(const quiven_env *env, void *data)
{
    auto *c = static_cast<quiven_entry_regexp_cache *>(data);
    if (c == nullptr)
        return;
    // Spares go first, while the cache that holds their scanners still exists. Each is unlinked
    // before it is freed, because its next field is lost with it.
    while (quiven_entry_regexp_scanning *sc = c->spare) {
        c->spare = sc->next;
        scanning_free(env, sc);
    }
    for (uint32_t i = 0; i < c->count; i++)
        if (c->slots[i].owned)
            orvex_scanner_destroy(c->slots[i].scanner);
    quiven_mem_free(env->mem, c->slots);
    quiven_mem_free(env->mem, c);
}

// The flow's copy of the handle's mapping of `image`; null when the image
// does not map or the cache cannot grow (errno set).
orvex_scanner *cache_scanner(quiven_entry_regexp_cache *c, const char *image, uint64_t len)
{
    const quiven_env *env = &c->flow->env;
    for (uint32_t i = 0; i < c->count; i++)
        if (c->slots[i].image == image)
            return c->slots[i].scanner;
    // Room is made before the scanner is mapped, so nothing can fail between mapping and storing
    // it. The capacity runs 4, 8, 16 and so on; the old slots stay in place if the reallocation
    // fails.
    if (c->count == c->capacity) {
        const uint32_t cap = c->capacity != 0 ? c->capacity * 2 : kCacheFirstCapacity;
        auto *grown = static_cast<quiven_entry_regexp_cache::slot *>(
            quiven_mem_realloc(env, c->slots, cap * sizeof(quiven_entry_regexp_cache::slot)));
        if (grown == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        c->slots = grown;
        c->capacity = cap;
    }
    auto *sh = static_cast<shared_scanners *>(
        quiven_handle_module_data_get(c->flow->handle, quiven_module_regexp.index));
    orvex_scanner *sc = sh != nullptr ? shared_scanner(sh, image, len) : orvex_scanner_mmap(image, len, 0);
    // Without a handle list the cache becomes the owner of the new mapping.
    if (sc != nullptr)
        c->slots[c->count++] = {image, sc, sh == nullptr};
    return sc;
}

// One scanner of a list: the compiled record at `rec`, its image mapped in
// place (or taken from the cache), the item ids from the index-map array
// at `ids` (-1: none).
int scan_setup(const quiven_env *env, const quiven_heap *heap, int64_t rec, int64_t ids,
               quiven_entry_regexp_cache *cache, quiven_entry_regexp_scan *out)
{
    const quiven_tsentry_regexp_compiled *c = quiven_tsentry_regexp_compiled_at(heap, rec);
    uint64_t len = 0;
    const char *image = c != nullptr ? quiven_heap_str_at(heap, c->scanner, &len) : nullptr;
    out->shared = cache != nullptr;
    if (image == nullptr)
        out->scanner = nullptr;
    else if (cache != nullptr)
        out->scanner = cache_scanner(cache, image, len);
    else
        out->scanner = orvex_scanner_mmap(image, len, 0);
    if (out->scanner == nullptr) {
        // The errno value is meaningful just when a mapping was tried; a record or image that
        // cannot be found in the heap is reported as EIO.
        const int err = image != nullptr ? errno : EIO;
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error (scanner_mmap): %s",
             std::strerror(err));
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return QUIVEN_RC_FAIL;
    }
    out->record = c;
    // The two offsets are kept so that spare_take can tell whether a later entry uses the same
    // records.
    out->rec_off = rec;
    out->ids_off = ids;
    out->ids = ids >= 0 ? reinterpret_cast<const uint32_t *>(
                              quiven_heap_span_n(heap, ids, 0, c->count, sizeof(uint32_t)))
                        : nullptr;
    orvex_scanner_init(out->scanner, &out->state);
    return QUIVEN_RC_OK;
}

// A spare scanning of the cache set up from the same records (the same
// heap and offsets), begun anew for an entry; null when none is.  A spare
// set up from other records is freed.
quiven_entry_regexp_scanning *spare_take(const quiven_env *env, quiven_entry_regexp_cache *c,
                                         const quiven_heap *heap, uint32_t count, const int64_t *compiled,
                                         const int64_t *index_map)
{
    if (c == nullptr || c->spare == nullptr || !g_reuse.load(std::memory_order_relaxed))
        return nullptr;
    quiven_entry_regexp_scanning *sc = c->spare;
    c->spare = sc->next;
    c->spare_count--;
    sc->next = nullptr;
    bool same = sc->heap == heap && sc->count == count;
    for (uint32_t i = 0; same && i < count; i++) {
        int64_t rec = QUIVEN_HEAP_NONE, ids = QUIVEN_HEAP_NONE;
        std::memcpy(&rec, compiled + i, sizeof(rec));
        if (index_map != nullptr)
            std::memcpy(&ids, index_map + i, sizeof(ids));
        same = sc->scans[i].rec_off == rec && sc->scans[i].ids_off == ids;
    }
    if (!same) {
        // Freeing the spare leaves its scanners alone, as they belong to the cache or the handle.
        scanning_free(env, sc);
        return nullptr;
    }
    // Everything that depends on the previous entry is reset: the end mark, the byte count, the
    // reported counts, the flags and the scanner states. The mappings and id arrays stay, which is
    // what the reuse saves.
    sc->ended = 0;
    sc->consumed = 0;
    for (uint32_t i = 0; i < count; i++) {
        quiven_entry_regexp_scan &s = sc->scans[i];
        s.reported = 0;
        s.flags = 0;
        orvex_scanner_init(s.scanner, &s.state);
    }
    return sc;
}

// The scanning of a finished entry: kept in the flow's cache when its
// scanners are the cache's, else freed.
void scanning_release(quiven_flow *flow, quiven_entry_regexp_scanning *sc)
{
    auto *c = flow->module_ctx != nullptr
                  ? static_cast<quiven_entry_regexp_cache *>(quiven_module_ctx_get(
                        flow->module_ctx, flow->handle->module_count, quiven_module_regexp.index))
                  : nullptr;
    if (sc == nullptr || c == nullptr || !sc->shared || sc->count == 0 || c->spare_count >= kSpareScanningsMax ||
        !g_reuse.load(std::memory_order_relaxed)) {
        scanning_free(&flow->env, sc);
        return;
    }
    sc->next = c->spare;
    c->spare = sc;
    c->spare_count++;
}

// Lets a scanner drop out early. While it has reported nothing, it runs until its state is final;
// once it has reported something, it runs until every expression of its record has been reported.
// With 3 expressions and 2 reported it goes on, with 3 reported it stops.
bool needs_scanning(const quiven_entry_regexp_scan &s)
{
    if (s.reported == 0)
        return (s.flags & QUIVEN_ERX_ACCEPTING) == 0;
    return s.reported != s.record->count;
}

// The update step of scanner i: new accepted expressions become matches
// and attack items.
int scan_updated(quiven_entry *entry, quiven_flow *flow, quiven_entry_regexp *st, uint32_t i)
{
    quiven_entry_regexp_scan &scan = st->scanning->scans[i];
    if (orvex_scanner_final(scan.scanner, &scan.state))
        scan.flags |= QUIVEN_ERX_ACCEPTING;
    else
        scan.flags &= static_cast<uint8_t>(~QUIVEN_ERX_ACCEPTING);
    const size_t *list = nullptr;
    size_t count = 0;
    orvex_scanner_accepted_regexps(scan.scanner, &scan.state, &list, &count);
    // No growth since the last update means that there is nothing new to look up.
    if (count <= scan.reported)
        return QUIVEN_RC_OK;
    const uint64_t n = st->scanning->consumed;
    for (size_t j = 0; j < count; j++) {
        const size_t k = list[j];
        if (k >= scan.record->count)
            continue;
        const quiven_tsentry_regexp_info *info =
            quiven_tsentry_regexp_info_at(flow->ts_heap, scan.record->descriptions[k]);
        if (info == nullptr)
            continue;
        const int32_t id = item_id(scan, info, k);
        uint64_t at = 0;
        // Keeps the first match of an id, even when another scanner reports the same id. Without
        // this test the insertion would replace the record, move its position and report the
        // attack again.
        if (source_find(&st->sources, id, &at))
            continue;
        quiven_entry_regexp_source rec{};
        rec.info = info;
        rec.id = id;
        // The match is taken to end at the bytes consumed and to reach back by the capture length,
        // clamped to the start of the entry. With n = 24 and a length of 10, start is 14 and len
        // 10; with n = 8 and the same length, start is 0 and len 8. A negative length counts as 0.
        const uint64_t c = info->capture_length > 0 ? static_cast<uint64_t>(info->capture_length) : 0;
        rec.start = n > c ? n - c : 0;
        rec.len = n > c ? c : n;
        if (source_insert(&flow->env, &st->sources, rec) != QUIVEN_RC_OK) {
            JLOG(flow->env.log, JLOG_ERR, kFacility, "memory allocation error (source)");
            return QUIVEN_RC_FAIL;
        }
        const quiven_gattack_item item{id, {}, 0};
        if (quiven_gattack_entry_add_attack(flow, entry, &item, info->attack_type,
                                            experimental(entry, info), QUIVEN_GA_REGEXP) != QUIVEN_RC_OK) {
            JLOG(flow->env.log, JLOG_ERR, kFacility, "Cannot process new regex for attack grouping");
            return QUIVEN_RC_FAIL;
        }
    }
    // Set after the whole list has been handled, so a failure above leaves the old count.
    scan.reported = static_cast<uint32_t>(count);
    return QUIVEN_RC_OK;
}

// Feeds a mark (begin or end) to every scanner that needs scanning, with
// its update step.
int marks_feed(quiven_entry *entry, quiven_flow *flow, quiven_entry_regexp *st, bool end)
{
    quiven_entry_regexp_scanning *sc = st->scanning;
    for (uint32_t i = 0; i < sc->count; i++) {
        quiven_entry_regexp_scan &s = sc->scans[i];
        if (!needs_scanning(s))
            continue;
        if (end)
            orvex_scanner_end(s.scanner, &s.state);
        else
            orvex_scanner_begin(s.scanner, &s.state);
        if (scan_updated(entry, flow, st, i) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Scans bytes that follow the bytes consumed; acceptance is tested when
// the count reaches a multiple of 8.
int bytes_scan(quiven_entry *entry, quiven_flow *flow, quiven_entry_regexp *st, const char *p,
               uint64_t n)
{
    quiven_entry_regexp_scanning *sc = st->scanning;
    while (n > 0) {
        const uint64_t room = kStep - sc->consumed % kStep;
        const uint64_t len = n < room ? n : room;
        // Advanced before the scanners run, because scan_updated reads it as the end of the match.
        // It advances even when every scanner has dropped out, since data_scan uses it to find the
        // next unread byte.
        sc->consumed += len;
        const bool check = sc->consumed % kStep == 0;
        for (uint32_t i = 0; i < sc->count; i++) {
            quiven_entry_regexp_scan &s = sc->scans[i];
            if (!needs_scanning(s))
                continue;
            orvex_scanner_run(s.scanner, &s.state, p, len);
            if (check && scan_updated(entry, flow, st, i) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
        p += len;
        n -= len;
    }
    return QUIVEN_RC_OK;
}

// Scans the entry's data from the bytes consumed up to position `limit`;
// at the end of final data, the end mark.
int data_scan(quiven_entry *entry, quiven_flow *flow, quiven_entry_regexp *st, uint64_t limit)
{
    quiven_entry_regexp_scanning *sc = st->scanning;
    if (sc->ended)
        return QUIVEN_RC_OK;
    uint64_t at = 0;
    for (const quiven_buf_chunk *c = entry->data.first; c != nullptr && at < limit; c = c->next) {
        // Both bounds are relative to the chunk, and a chunk already consumed gives an empty
        // range. With chunks of 6 and 8 bytes, 10 consumed and a limit of 12, the first chunk
        // gives 10 to 6 and is skipped, the second gives 4 to 6 and two bytes are scanned.
        const uint64_t from = sc->consumed > at ? sc->consumed - at : 0;
        const uint64_t to = limit - at < c->len ? limit - at : c->len;
        if (from < to && bytes_scan(entry, flow, st, c->data + from, to - from) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        at += c->len;
    }
    // All present bytes being consumed is not enough: the tail must also be final, as more data
    // may follow otherwise. An entry without chunks does not get its end mark here but in the
    // finalize handler.
    if (entry->data.first != nullptr && sc->consumed >= entry->data.total &&
        quiven_buf_chain_tail_is_final(&entry->data) != 0) {
        // Set before the mark is fed, so the end is not fed a second time even when feeding it
        // fails.
        sc->ended = 1;
        return marks_feed(entry, flow, st, true);
    }
    return QUIVEN_RC_OK;
}

// The entry's list of expression scanners; false without one.
bool entry_list(const quiven_entry *entry, const quiven_flow *flow, quiven_entry_regexp_list *out)
{
    *out = quiven_entry_regexp_list{nullptr, QUIVEN_HEAP_NONE};
    if (active_layout(flow)) {
        if (entry->active_node == nullptr || entry->active_node->regexps.count == 0)
            return false;
        out->active = &entry->active_node->regexps;
        return true;
    }
    if (entry->ts_node == nullptr || flow->ts_heap == nullptr)
        return false;
    const ts_lomentry *e = ts_lomentry_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, entry->ts_node));
    if (e == nullptr || e->regexps < 0)
        return false;
    const auto *pair = reinterpret_cast<const quiven_tsentry_regexps *>(
        quiven_heap_span(flow->ts_heap, e->regexps, sizeof(quiven_tsentry_regexps)));
    if (pair == nullptr || pair->list < 0)
        return false;
    out->list_off = pair->list;
    return true;
}

// The regexps pair of the selected first-layout rule set (-1: none).
int64_t selected_cred_stuff(const quiven_flow *flow)
{
    if (flow->selected_node == nullptr || flow->ts_heap == nullptr)
        return QUIVEN_HEAP_NONE;
    const quiven_ts_lom *lom =
        quiven_ts_lom_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, flow->selected_node));
    return lom != nullptr ? lom->cred_stuff : QUIVEN_HEAP_NONE;
}

// The item ids that the entry's rules block: the active node's map, or
// the array map of the first-layout node's expressions pair.
struct blocked_set {
    const quiven_arraymap *active = nullptr;
    const quiven_heap *heap = nullptr;
    int64_t shm = QUIVEN_HEAP_NONE;

    bool empty() const
    {
        if (active != nullptr)
            return quiven_arraymap_len(active) == 0;
        return shm < 0 || quiven_arraymap_shm_len(heap, shm) == 0;
    }
    bool holds(int32_t id) const
    {
        const auto key = static_cast<uint32_t>(id);
        if (active != nullptr)
            return quiven_arraymap_get(active, key) != nullptr;
        return quiven_arraymap_shm_get(heap, shm, key) != nullptr;
    }
};

// Every early return hands back a set with no map at all, which callers can tell from a map that
// is present but empty.
blocked_set entry_blocked(const quiven_entry *entry, const quiven_flow *flow)
{
    blocked_set b;
    if (active_layout(flow)) {
        if (entry->active_node != nullptr)
            b.active = &entry->active_node->regexps.disabled;
        return b;
    }
    if (entry->ts_node == nullptr || flow->ts_heap == nullptr)
        return b;
    const ts_lomentry *e = ts_lomentry_at(flow->ts_heap, ts_heap_offset_of(flow->ts_heap, entry->ts_node));
    if (e == nullptr || e->regexps < 0)
        return b;
    const auto *pair = reinterpret_cast<const quiven_tsentry_regexps *>(
        quiven_heap_span(flow->ts_heap, e->regexps, sizeof(quiven_tsentry_regexps)));
    if (pair != nullptr) {
        b.heap = flow->ts_heap;
        b.shm = pair->disabled;
    }
    return b;
}

// The handle takes the scanner list over when the data set succeeds, and shared_free is its
// counterpart in the module record. Before that point the list is still local and is deleted on
// failure.
int regexp_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    if (quiven_entry_finalize_handler_set(handle, quiven_entry_regexp_finalize_handler, log) != 0 ||
        quiven_entry_proc_handler_set(handle, 0, quiven_entry_regexp_proc_handler, log) != 0)
        return QUIVEN_RC_FAIL;
    auto *sh = new (std::nothrow) shared_scanners;
    if (sh == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error (scanners)");
        return QUIVEN_RC_FAIL;
    }
    if (quiven_handle_module_data_set(handle, log, &quiven_module_regexp, sh) != 0) {
        delete sh;
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int source_to_stream(const quiven_entry_regexp_source &r, quiven_obj_stream *s)
{
    // The stream has its own flag values, so each flag is translated and not copied. Blocked comes
    // from the match, experimental from the rule's description; the experimental state of the
    // entry itself is not written.
    uint32_t flags = (r.flags & QUIVEN_ERX_BLOCKED) ? QUIVEN_ERX_STREAM_BLOCKED : 0;
    if (r.info->flags & TS_REGEXP_EXPERIMENTAL)
        flags |= QUIVEN_ERX_STREAM_EXPERIMENTAL;
    if (quiven_obj_stream_put_array(s, kMatchFields) != 0 ||
        quiven_obj_stream_put_uint(s, static_cast<uint32_t>(r.id)) != 0 ||
        quiven_obj_stream_put_uint(s, r.info->attack_type) != 0 ||
        quiven_obj_stream_put_uint(s, r.start) != 0 || quiven_obj_stream_put_uint(s, r.len) != 0 ||
        quiven_obj_stream_put_uint(s, flags) != 0)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// Whether a group keeps a match: its attack type, its item present in the
// group's regexp row and not blocked on every entry of the group.
bool group_keeps(const quiven_gattack *group, const quiven_entry_regexp_source &r)
{
    if (r.info->attack_type != (group->type & QUIVEN_GA_TYPE))
        return false;
    const int64_t idx = quiven_gattack_item_find(group, &r.id, QUIVEN_GA_REGEXP);
    if (idx < 0)
        return false;
    const quiven_gattack_item *item = quiven_gattack_item_get(group, static_cast<uint64_t>(idx), QUIVEN_GA_REGEXP);
    return item != nullptr && !quiven_gattack_attack_is_blocked(group, item);
}

}  // namespace

quiven_module quiven_module_regexp = {
    .index = 0, .name_len = 6, .name = "regexp", .flags = 1,
    .init = regexp_module_init, .free = shared_free, .flow_free = cache_free,
    .entry_free = quiven_entry_regexp_entry_free, .version_id = nullptr, .shm_write = nullptr,
    .shm_read = nullptr, .after_load = nullptr,
};

// Returns the flow's cache, made on first use. A null result is no error for the caller:
// quiven_entry_regexp_create then maps scanners that belong to the entry alone, and none of its
// scannings are kept as spares.
quiven_entry_regexp_cache *quiven_entry_regexp_flow_cache(quiven_flow *flow)
{
    const uint32_t n = flow->handle->module_count;
    if (flow->module_ctx == nullptr)
        return nullptr;
    if (void *c = quiven_module_ctx_get(flow->module_ctx, n, quiven_module_regexp.index))
        return static_cast<quiven_entry_regexp_cache *>(c);
    auto *c = static_cast<quiven_entry_regexp_cache *>(
        quiven_mem_calloc(&flow->env, 1, sizeof(quiven_entry_regexp_cache)));
    if (c == nullptr)
        return nullptr;
    c->flow = flow;
    if (quiven_module_flow_ctx_set(flow->module_ctx, n, &flow->env, &quiven_module_regexp, c) != 0) {
        cache_free(&flow->env, c);
        return nullptr;
    }
    return c;
}

// Builds an entry's state from either kind of list, with from_active telling which field of the
// list to read. A missing or empty list still gives a state, with a scanning that holds no
// scanners, so later steps need no special case. On failure everything made so far is freed and
// null is returned. The begin mark is left to the caller.
quiven_entry_regexp *quiven_entry_regexp_create(const quiven_env *env, const quiven_heap *heap,
                                                const quiven_entry_regexp_list *list,
                                                uint8_t from_active, quiven_entry_regexp_cache *cache)
{
    auto *st = static_cast<quiven_entry_regexp *>(quiven_mem_calloc(env, 1, sizeof(quiven_entry_regexp)));
    if (st == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error (root)");
        return nullptr;
    }
    if (quiven_vec_init(env, &st->sources, 0, sizeof(quiven_entry_regexp_source)) != 0) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error (vector)");
        quiven_entry_regexp_free(env, st);
        return nullptr;
    }
    // The list: compiled-record offsets and their index-map arrays.
    uint32_t count = 0;
    const int64_t *compiled = nullptr;
    const int64_t *index_map = nullptr;
    if (from_active && list != nullptr && list->active != nullptr) {
        count = list->active->count;
        compiled = list->active->compiled;
        index_map = list->active->index_map;
    } else if (!from_active && list != nullptr && list->list_off >= 0) {
        const quiven_tsentry_regexp_datas *d = quiven_tsentry_regexp_datas_at(heap, list->list_off);
        if (d != nullptr) {
            compiled = reinterpret_cast<const int64_t *>(quiven_heap_span_n(heap, d->compiled, 0, d->count, 8));
            // A credential-stuffing list has no index map (its field is 0,
            // the heap's header, never a record).
            if (d->index_map > 0)
                index_map = reinterpret_cast<const int64_t *>(
                    quiven_heap_span_n(heap, d->index_map, 0, d->count, 8));
            // An array that cannot be reached in the heap is treated as an empty list.
            count = compiled != nullptr ? d->count : 0;
        }
    } else {
        JLOG(env->log, JLOG_WARN, kFacility, "we support no datas for testing purposes");
    }
    // A matching spare already has its scanners set up, so the whole allocation below is skipped.
    if (count != 0) {
        st->scanning = spare_take(env, cache, heap, count, compiled, index_map);
        if (st->scanning != nullptr)
            return st;
    }
    st->scanning = static_cast<quiven_entry_regexp_scanning *>(
        quiven_mem_calloc(env, 1, sizeof(quiven_entry_regexp_scanning)));
    if (st->scanning == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error (temp)");
        quiven_entry_regexp_free(env, st);
        return nullptr;
    }
    st->scanning->heap = heap;
    st->scanning->shared = cache != nullptr ? 1 : 0;
    if (count == 0)
        return st;
    st->scanning->scans = static_cast<quiven_entry_regexp_scan *>(
        quiven_mem_calloc(env, count, sizeof(quiven_entry_regexp_scan)));
    if (st->scanning->scans == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error (compiled)");
        quiven_entry_regexp_free(env, st);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        int64_t rec = QUIVEN_HEAP_NONE, ids = QUIVEN_HEAP_NONE;
        // Copied out with memcpy, so the offset arrays need not be aligned for 64-bit reads.
        std::memcpy(&rec, compiled + i, sizeof(rec));
        if (index_map != nullptr)
            std::memcpy(&ids, index_map + i, sizeof(ids));
        if (scan_setup(env, heap, rec, ids, cache, &st->scanning->scans[i]) != QUIVEN_RC_OK) {
            quiven_entry_regexp_free(env, st);
            return nullptr;
        }
        // Raised after each finished slot: if the third setup fails, the count is 2 and the
        // cleanup touches just the two complete scanners.
        st->scanning->count = i + 1;
    }
    return st;
}

void quiven_entry_regexp_reuse_set(bool on)
{
    g_reuse.store(on, std::memory_order_relaxed);
}

// Gives the credential-stuffing list of the flow's selected rules instead of an entry's own list.
// Its result has the same form as that of entry_list and can be passed to
// quiven_entry_regexp_create.
bool quiven_entry_regexp_key_list(const quiven_flow *flow, quiven_entry_regexp_list *out)
{
    *out = quiven_entry_regexp_list{nullptr, QUIVEN_HEAP_NONE};
    if (active_layout(flow)) {
        if (flow->active_set == nullptr || flow->active_set->cred_stuff.count == 0)
            return false;
        out->active = &flow->active_set->cred_stuff;
        return true;
    }
    const int64_t pair_off = selected_cred_stuff(flow);
    const auto *pair = pair_off >= 0 ? reinterpret_cast<const quiven_tsentry_regexps *>(quiven_heap_span(
                                           flow->ts_heap, pair_off, sizeof(quiven_tsentry_regexps)))
                                     : nullptr;
    if (pair == nullptr || pair->list < 0)
        return false;
    out->list_off = pair->list;
    return true;
}

// Also works after finalizing, when the scanning pointer is null and just the matches are left to
// release.
void quiven_entry_regexp_entry_free(const quiven_env *env, void *data)
{
    auto *st = static_cast<quiven_entry_regexp *>(data);
    if (st == nullptr)
        return;
    quiven_vec_deinit(env->mem, &st->sources);
    scanning_free(env, st->scanning);
    quiven_mem_free(env->mem, st);
}

void quiven_entry_regexp_free(const quiven_env *env, quiven_entry_regexp *state)
{
    quiven_entry_regexp_entry_free(env, state);
}

// Starts the scanning of an entry once its rules are known. A second call finds the state and does
// nothing, so matches are not lost or doubled.
int quiven_entry_regexp_process(quiven_entry *entry, quiven_flow *flow)
{
    if (!(entry->type & QUIVEN_ET_REGEXPS) || state_of(entry) != nullptr)
        return QUIVEN_RC_OK;
    quiven_entry_regexp_list list;
    if (!entry_list(entry, flow, &list))
        return QUIVEN_RC_OK;
    quiven_entry_regexp *st =
        quiven_entry_regexp_create(&flow->env, flow->ts_heap, &list, active_layout(flow) ? 1 : 0,
                                   quiven_entry_regexp_flow_cache(flow));
    if (st == nullptr)
        return QUIVEN_RC_FAIL;
    // After this succeeds the entry owns the state, which is why the failures below return without
    // freeing it.
    if (quiven_module_entry_ctx_set(&flow->env, &entry->module_data, &quiven_module_regexp, st) != 0) {
        quiven_entry_regexp_free(&flow->env, st);
        return QUIVEN_RC_FAIL;
    }
    if (marks_feed(entry, flow, st, false) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // Rules may be chosen after part of the entry has already passed the handlers. Those earlier
    // bytes are scanned now, up to the scan position; bytes after it come through the phase
    // handler.
    if (entry->scan_pos.chunk != nullptr || entry->scan_pos.pos != 0)
        return data_scan(entry, flow, st, entry->scan_pos.pos);
    return QUIVEN_RC_OK;
}

// The first layout sets an entry's rules when its node is chosen.
int quiven_entry_regexp_ts_set(quiven_entry *entry, quiven_flow *flow)
{
    return quiven_entry_regexp_process(entry, flow);
}

int quiven_entry_regexp_proc_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    if (!(entry->type & QUIVEN_ET_REGEXPS))
        return QUIVEN_RC_OK;
    quiven_entry_regexp *st = state_of(entry);
    if (st == nullptr || st->scanning == nullptr)
        return QUIVEN_RC_OK;
    // Without an end position the whole of the data present is scanned.
    const uint64_t limit = end != nullptr ? end->pos : entry->data.total;
    return data_scan(entry, flow, st, limit) == QUIVEN_RC_OK ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

// Ends the scanning but keeps the matches. The remaining bytes go first, then the end mark if
// data_scan did not feed it, so an end-anchored expression is tested after the last byte.
int quiven_entry_regexp_finalize_handler(quiven_entry *entry, quiven_flow *flow)
{
    quiven_entry_regexp *st = state_of(entry);
    if (st == nullptr || st->scanning == nullptr)
        return QUIVEN_RC_OK;
    // An entry whose end was not fed (no bytes at all, or data that was
    // never marked final) still gets its last bytes and the end mark.
    int r = QUIVEN_RC_OK;
    if (!st->scanning->ended && (entry->type & QUIVEN_ET_REGEXPS)) {
        r = data_scan(entry, flow, st, entry->data.total);
        if (r == QUIVEN_RC_OK && !st->scanning->ended)
            r = marks_feed(entry, flow, st, true);
    }
    // Done on failure too, since the entry gives up the scanning in either case. The pointer must
    // be cleared afterwards: the scanning may now be a spare that another entry will use, and
    // freeing the entry must not reach it.
    scanning_release(flow, st->scanning);
    st->scanning = nullptr;
    return r == QUIVEN_RC_OK ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

int quiven_entry_regexp_remove_attacks(quiven_entry *entry, quiven_flow *flow)
{
    const blocked_set blocked = entry_blocked(entry, flow);
    if (blocked.active == nullptr && blocked.shm < 0)
        return QUIVEN_RC_OK;
    if (blocked.empty())
        return QUIVEN_RC_OK;
    quiven_entry_regexp *st = state_of(entry);
    if (st == nullptr)
        return QUIVEN_RC_OK;
    auto *s = static_cast<quiven_entry_regexp_source *>(st->sources.items);
    for (uint64_t i = st->checked; i < st->sources.length; i++) {
        if (!blocked.holds(s[i].id))
            continue;
        // Stays on the match itself, where quiven_entry_regexp_is_blocked and the stream writers
        // read it later.
        s[i].flags |= QUIVEN_ERX_BLOCKED;
        JLOG(flow->env.log, JLOG_TRACE, kFacility, "Blocking attack by regexp");
        const quiven_gattack_item item{s[i].id, {}, 0};
        if (quiven_gattack_entry_block_attack(flow, entry, &item, s[i].info->attack_type,
                                              experimental(entry, s[i].info), QUIVEN_ATTBLOCK_HYBRID,
                                              QUIVEN_GA_REGEXP) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
    }
    st->checked = static_cast<uint32_t>(st->sources.length);
    return QUIVEN_RC_OK;
}

// An id that did not match gives false even when the rules block it, as the flag exists just on
// recorded matches.
bool quiven_entry_regexp_is_blocked(const quiven_entry *entry, int32_t id)
{
    const quiven_entry_regexp *st = state_of(entry);
    uint64_t at = 0;
    return st != nullptr && source_find(&st->sources, id, &at) &&
           (sources_of(st)[at].flags & QUIVEN_ERX_BLOCKED) != 0;
}

// Writes one array of matches in rising id order. A null vector still gives an empty array, so the
// surrounding stream keeps its shape for entries without state.
int quiven_entry_regexp_to_stream(const quiven_vec *sources, quiven_obj_stream *s)
{
    if (sources == nullptr)
        return quiven_obj_stream_put_array(s, 0);
    const auto *r = static_cast<const quiven_entry_regexp_source *>(sources->items);
    if (quiven_obj_stream_put_array(s, static_cast<uint32_t>(sources->length)) != 0)
        return QUIVEN_RC_FAIL;
    for (uint64_t i = 0; i < sources->length; i++)
        if (source_to_stream(r[i], s) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

int quiven_entry_regexp_stream(const quiven_entry *entry, quiven_obj_stream *s)
{
    const quiven_entry_regexp *st = state_of(entry);
    return quiven_entry_regexp_to_stream(st != nullptr ? &st->sources : nullptr, s);
}

// Writes the matches that belong to one attack group. The array header needs the number of
// elements in advance, so the same filter runs twice, once to count and once to write; the group
// and the matches must not change in between.
int quiven_entry_regexp_gattack_stream(const quiven_env *, const quiven_entry *entry,
                                       const quiven_gattack *group, quiven_obj_stream *s)
{
    const quiven_entry_regexp *st = state_of(entry);
    if (st == nullptr)
        return quiven_obj_stream_put_array(s, 0);
    const quiven_entry_regexp_source *r = sources_of(st);
    uint32_t kept = 0;
    for (uint64_t i = 0; i < st->sources.length; i++)
        kept += group_keeps(group, r[i]) ? 1 : 0;
    if (quiven_obj_stream_put_array(s, kept) != 0)
        return QUIVEN_RC_FAIL;
    for (uint64_t i = 0; i < st->sources.length; i++)
        if (group_keeps(group, r[i]) && source_to_stream(r[i], s) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

uint32_t quiven_entry_regexp_match_count(const quiven_entry *entry)
{
    const quiven_entry_regexp *st = state_of(entry);
    return st != nullptr ? static_cast<uint32_t>(st->sources.length) : 0;
}

// The index follows the order of item ids, not the order in which matches were found or where they
// lie in the entry. The outputs are left untouched when the index is out of range.
bool quiven_entry_regexp_match_at(const quiven_entry *entry, uint32_t index, uint64_t *offset,
                                  uint64_t *len)
{
    const quiven_entry_regexp *st = state_of(entry);
    if (st == nullptr || index >= st->sources.length)
        return false;
    *offset = sources_of(st)[index].start;
    *len = sources_of(st)[index].len;
    return true;
}
