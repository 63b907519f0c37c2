// The injection-syntax detection binding "vexadet" (vexadet/quiven_ld.h):
// its module record, the detection descriptor built from HEUR_DETECT at
// load time, the per-entry contexts fed by the phase-1 handler, the block
// step of the entry check (quiven_ld_block.cpp), and the entry's
// detections in the request stream.

#include "vexadet/quiven_ld.h"

#include <vexa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "marsh/quiven_marsh_int.h"
#include "qvdb/quiven_db.h"
#include "tsdb/ts_policies.h"
#include "tsdb/ts_records.h"

namespace {

constexpr char kFacility[] = "util.ld";
constexpr char kRecords[] = "HEUR_DETECT";
const quiven_str kSubkey = {7, const_cast<char *>("vexadet")};

// ---- the detection descriptor ------------------------------------------------------

void desc_entry_release(quiven_mem_handle *mem, quiven_detect_desc_entry *d)
{
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &d->contexts);
    while (quiven_hashmap_iter_has_next(&it))
        quiven_mem_free(mem, quiven_hashmap_iter_next(&it));
    quiven_hashmap_deinit(mem, &d->contexts);
    quiven_directmap_deinit(mem, &d->by_index);
    detect_destroy(d->probe);
    quiven_mem_free(mem, d);
}

void desc_release(quiven_mem_handle *mem, quiven_detect_desc *desc)
{
    if (desc == nullptr)
        return;
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &desc->detectors);
    while (quiven_hashmap_iter_has_next(&it))
        desc_entry_release(mem, static_cast<quiven_detect_desc_entry *>(quiven_hashmap_iter_next(&it)));
    quiven_hashmap_deinit(mem, &desc->detectors);
    quiven_mem_free(mem, desc);
}

void detect_release(void *, detect_ctx *c)
{
    detect_destroy(c);
}

using desc_owned = quiven_owned<quiven_detect_desc, quiven_mem_handle, desc_release>;
using desc_entry_owned = quiven_owned<quiven_detect_desc_entry, quiven_mem_handle, desc_entry_release>;
using detect_owned = quiven_owned<detect_ctx, void, detect_release>;

quiven_detect_desc *desc_alloc(const quiven_env *env)
{
    desc_owned d(env->mem, static_cast<quiven_detect_desc *>(
                               quiven_mem_calloc(env, 1, sizeof(quiven_detect_desc))));
    if (!d) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect desc");
        return nullptr;
    }
    if (quiven_hashmap_init(env, &d->detectors, 4) != 0) {
        quiven_mem_free(env->mem, d.release());
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect desc");
        return nullptr;
    }
    return d.release();
}

// The descriptor of a detector not named before: its context types from a
// temporary libvexa context.  Null (logged) on failure.
quiven_detect_desc_entry *desc_entry_add(const quiven_env *env, quiven_detect_desc *desc,
                                         const char *name)
{
    detect_owned probe(nullptr, detect_create(name));
    if (!probe) {
        JLOG(env->log, JLOG_ERR, kFacility, "libvexa mapping data is bad %s", name);
        quiven_set_last_error(QUIVEN_ERR_VEXA_TYPES);
        return nullptr;
    }
    uint32_t n = detect_ctx_count(probe.get());
    if (n > QUIVEN_DETECT_CONTEXTS_MAX)
        n = QUIVEN_DETECT_CONTEXTS_MAX;  // context indexes are bits of one word
    auto *raw = static_cast<quiven_detect_desc_entry *>(
        quiven_mem_calloc(env, 1, sizeof(quiven_detect_desc_entry)));
    if (raw == nullptr || quiven_hashmap_init(env, &raw->contexts, n) != 0) {
        quiven_mem_free(env->mem, raw);
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect desc entry");
        return nullptr;
    }
    if (quiven_directmap_init(env, &raw->by_index, n) != 0) {
        quiven_hashmap_deinit(env->mem, &raw->contexts);
        quiven_mem_free(env->mem, raw);
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect desc entry");
        return nullptr;
    }
    desc_entry_owned d(env->mem, raw);
    d->probe = probe.release();
    d->index = quiven_hashmap_len(&desc->detectors);
    d->count = n;
    for (uint32_t i = 0; i < n; i++) {
        quiven_mem_owned<quiven_detect_ctx_desc> c(
            env->mem, static_cast<quiven_detect_ctx_desc *>(
                          quiven_mem_calloc(env, 1, sizeof(quiven_detect_ctx_desc))));
        const detect_ctx_type *t = detect_ctx_get(d->probe, i);
        if (!c || t == nullptr) {
            JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect ctx desc");
            return nullptr;
        }
        c->type = t;
        c->index = i;
        c->detector = d->index;
        if (quiven_hashmap_put(env, &d->contexts, t->name, t->name_len, c.get(), 0) != 0) {
            JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect ctx desc");
            return nullptr;
        }
        quiven_directmap_put(&d->by_index, i, c.release());
    }
    if (quiven_hashmap_put(env, &desc->detectors, name, std::strlen(name), d.get(), QUIVEN_HASHMAP_PUT_COPY) != 0) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect desc entry");
        return nullptr;
    }
    return d.release();
}

// One HEUR_DETECT value: "<detector> <context type> <attack type>".
int desc_ctx_add(const quiven_env *env, quiven_detect_desc *desc, const char *value)
{
    const size_t len = std::strlen(value);
    quiven_mem_owned<char> names(env->mem, static_cast<char *>(quiven_mem_malloc(env, 2 * (len + 1))));
    if (!names) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for detect ctx desc");
        return QUIVEN_RC_FAIL;
    }
    char *detector = names.get(), *context = names.get() + len + 1;
    unsigned attack = 0;
    if (std::sscanf(value, "%s %s %u", detector, context, &attack) != 3) {
        JLOG(env->log, JLOG_ERR, kFacility, "libvexa mapping format is bad %s", value);
        quiven_set_last_error(QUIVEN_ERR_VEXA_MAPPING);
        return QUIVEN_RC_FAIL;
    }
    auto *d = static_cast<quiven_detect_desc_entry *>(
        quiven_hashmap_get(&desc->detectors, detector, std::strlen(detector)));
    if (d == nullptr && (d = desc_entry_add(env, desc, detector)) == nullptr)
        return QUIVEN_RC_FAIL;
    auto *c = static_cast<quiven_detect_ctx_desc *>(
        quiven_hashmap_get(&d->contexts, context, std::strlen(context)));
    if (c == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "libvexa mapping data is bad %s %s", detector, context);
        quiven_set_last_error(QUIVEN_ERR_VEXA_TYPES);
        return QUIVEN_RC_FAIL;
    }
    c->flags |= 1u;
    c->attack_type = attack;
    desc->attack_mask |= UINT64_C(1) << (attack % 64);
    return QUIVEN_RC_OK;
}

const quiven_detect_desc_entry *desc_detector(const quiven_detect_desc *desc, uint32_t k)
{
    return static_cast<const quiven_detect_desc_entry *>(quiven_hashmap_value_at(&desc->detectors, k));
}


void ld_module_free(const quiven_module_env *env, void *ctx)
{
    desc_release(env->env.mem, static_cast<quiven_detect_desc *>(ctx));
}

int ld_module_init(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    const quiven_db_ctx *db = nullptr;
    if (quiven_db_get(handle, loader, log, &db) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    const quiven_vector *records = db != nullptr ? quiven_db_records(db, kRecords) : nullptr;
    if (records == nullptr || records->len == 0)
        return QUIVEN_RC_OK;
    if (detect_init() != 0)
        return QUIVEN_RC_FAIL;
    const quiven_env env{log, handle->mem};
    desc_owned desc(handle->mem, desc_alloc(&env));
    if (!desc) {
        detect_deinit();
        return QUIVEN_RC_FAIL;
    }
    for (uint64_t i = 0; i < records->len; i++) {
        const auto *value = static_cast<const quiven_str *>(records->items[i]);
        if (desc_ctx_add(&env, desc.get(), value->data) != QUIVEN_RC_OK) {
            desc.reset();
            detect_deinit();
            return QUIVEN_RC_FAIL;
        }
    }
    if (quiven_handle_module_data_set(handle, log, &quiven_module_vexadet, desc.get()) != 0)
        return QUIVEN_RC_FAIL;
    desc.release();
    if (quiven_handle_subkey_add(handle, &kSubkey, QUIVEN_PT_VEXADET, false, log) != 0 ||
        quiven_entry_proc_handler_set(handle, 1, quiven_ld_entry_init_handler, log) != 0 ||
        quiven_entry_finalize_handler_set(handle, quiven_ld_entry_finalize_handler, log) != 0)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// ---- entry contexts -------------------------------------------------------------------

void entry_ctx_contexts_destroy(quiven_mem_handle *mem, quiven_ld_entry_ctx *c)
{
    if (c->contexts == nullptr)
        return;
    for (uint32_t k = 0; k < c->count; k++)
        detect_destroy(c->contexts[k]);  // none for a detector the value was quiet to
    c->contexts = nullptr;  // the array lies in the block of the bit arrays
}

void entry_ctx_release(quiven_mem_handle *mem, quiven_ld_entry_ctx *c)
{
    entry_ctx_contexts_destroy(mem, c);
    quiven_mem_free(mem, c->detected);  // the three bit arrays and the context array are one block
    quiven_mem_free(mem, c);
}

using entry_ctx_owned = quiven_owned<quiven_ld_entry_ctx, quiven_mem_handle, entry_ctx_release>;

// ---- contexts kept by a flow ----------------------------------------------------------
//
// A finalized entry's libvexa contexts are stopped and kept by its flow, up
// to kPoolDepth per detector, and the next entry starts them again instead
// of creating new ones: a stopped context runs afresh, and every context of
// a handle has the same context types disabled, so an entry cannot tell a
// kept context from a new one.  Released with the flow.

constexpr uint32_t kPoolDepth = 4;

// ---- answers kept by a flow -----------------------------------------------------------
//
// libvexa's answers on an input depend on its bytes alone (not on the
// entry, nor on where chunks end), and a context type that has finished
// takes no further bytes.  So when a value is fed whole, as one final piece
// from its first byte, and every context type has finished on it, the
// detected bits of each detector are all that the entry can learn: the
// flow keeps them under the bytes, and a later entry whose whole bytes are
// the same, also as one final piece, takes them instead of running the
// detectors.  Values longer than kMemoMaxLen are not kept, and no more than
// kMemoKept answers per flow (the table then answers only what it holds).

constexpr uint32_t kMemoMaxLen = 64;
constexpr uint32_t kMemoSlots = 256;  // a power of two
constexpr uint32_t kMemoKept = kMemoSlots * 3 / 4;

// One kept answer: the detected bits per detector, then the bytes.
struct ld_memo_answer {
    uint64_t hash;
    uint32_t len;
    uint32_t words[];  // detectors words, then len bytes
};

struct ld_flow_pool {
    uint32_t detectors;
    uint32_t *held;         // per detector
    detect_ctx **slots;     // detectors x kPoolDepth
    ld_memo_answer **memo;  // kMemoSlots, made when the first answer is kept
    uint32_t memo_kept;
};

uint64_t memo_hash(const char *bytes, uint64_t len)
{
    uint64_t h = UINT64_C(14695981039346656037);
    for (uint64_t i = 0; i < len; i++)
        h = (h ^ static_cast<unsigned char>(bytes[i])) * UINT64_C(1099511628211);
    return h;
}

const char *memo_bytes(const ld_memo_answer *a, uint32_t detectors)
{
    return reinterpret_cast<const char *>(a->words + detectors);
}

// The slot of the answer for `bytes`, or the empty slot where it would go
// (the table is never full); null when there is no table.
ld_memo_answer **memo_slot(ld_flow_pool *p, uint64_t h, const char *bytes, uint64_t len)
{
    if (p->memo == nullptr)
        return nullptr;
    for (uint32_t i = static_cast<uint32_t>(h) & (kMemoSlots - 1);; i = (i + 1) & (kMemoSlots - 1)) {
        ld_memo_answer *a = p->memo[i];
        if (a == nullptr ||
            (a->hash == h && a->len == len && std::memcmp(memo_bytes(a, p->detectors), bytes, len) == 0))
            return &p->memo[i];
    }
}

// Keeps the detected bits of every context of `contexts` for `bytes`; a
// value that cannot be kept (no room, no memory) is simply not kept.
void memo_keep(const quiven_env *env, ld_flow_pool *p, const char *bytes, uint64_t len,
               detect_ctx *const *contexts, uint32_t n)
{
    if (p->memo_kept >= kMemoKept || n != p->detectors)
        return;
    if (p->memo == nullptr &&
        (p->memo = static_cast<ld_memo_answer **>(quiven_mem_calloc(env, kMemoSlots, sizeof(ld_memo_answer *)))) ==
            nullptr)
        return;
    const uint64_t h = memo_hash(bytes, len);
    ld_memo_answer **slot = memo_slot(p, h, bytes, len);
    if (*slot != nullptr)
        return;
    auto *a = static_cast<ld_memo_answer *>(
        quiven_mem_malloc(env, sizeof(ld_memo_answer) + n * sizeof(uint32_t) + len));
    if (a == nullptr)
        return;
    a->hash = h;
    a->len = static_cast<uint32_t>(len);
    for (uint32_t k = 0; k < n; k++) {
        uint32_t bits = 0;
        const uint32_t count = detect_ctx_count(contexts[k]);  // 0 for a detector not fed: quiet
        for (uint32_t i = 0; i < count && i < QUIVEN_DETECT_CONTEXTS_MAX; i++)
            bits |= detect_has_attack(contexts[k], i) ? 1u << i : 0u;
        a->words[k] = bits;
    }
    std::memcpy(a->words + n, bytes, len);
    *slot = a;
    p->memo_kept++;
}

const ld_memo_answer *memo_find(ld_flow_pool *p, const char *bytes, uint64_t len)
{
    ld_memo_answer **slot = memo_slot(p, memo_hash(bytes, len), bytes, len);
    return slot != nullptr ? *slot : nullptr;
}

void pool_free(const quiven_env *env, void *data)
{
    auto *p = static_cast<ld_flow_pool *>(data);
    if (p == nullptr)
        return;
    for (uint32_t k = 0; k < p->detectors; k++)
        for (uint32_t j = 0; j < p->held[k]; j++)
            detect_destroy(p->slots[k * kPoolDepth + j]);
    if (p->memo != nullptr) {
        for (uint32_t i = 0; i < kMemoSlots; i++)
            quiven_mem_free(env->mem, p->memo[i]);
        quiven_mem_free(env->mem, p->memo);
    }
    quiven_mem_free(env->mem, p->slots);
    quiven_mem_free(env->mem, p->held);
    quiven_mem_free(env->mem, p);
}

// The flow's pool, made at the first call; null when it cannot be (the
// contexts are then made and destroyed one by one).
ld_flow_pool *flow_pool(quiven_flow *flow, uint32_t detectors)
{
    const uint32_t n = flow->handle->module_count;
    if (flow->module_ctx == nullptr)
        return nullptr;
    if (void *p = quiven_module_ctx_get(flow->module_ctx, n, quiven_module_vexadet.index))
        return static_cast<ld_flow_pool *>(p);
    const quiven_env *env = &flow->env;
    auto *p = static_cast<ld_flow_pool *>(quiven_mem_calloc(env, 1, sizeof(ld_flow_pool)));
    if (p == nullptr)
        return nullptr;
    p->held = static_cast<uint32_t *>(quiven_mem_calloc(env, detectors, sizeof(uint32_t)));
    p->slots = static_cast<detect_ctx **>(quiven_mem_calloc(env, detectors * kPoolDepth, sizeof(detect_ctx *)));
    p->detectors = p->held != nullptr && p->slots != nullptr ? detectors : 0;
    if (p->detectors == 0 ||
        quiven_module_flow_ctx_set(flow->module_ctx, n, env, &quiven_module_vexadet, p) != 0) {
        pool_free(env, p);
        return nullptr;
    }
    return p;
}

detect_ctx *pool_take(ld_flow_pool *p, uint32_t k)
{
    if (p == nullptr || k >= p->detectors || p->held[k] == 0)
        return nullptr;
    return p->slots[k * kPoolDepth + --p->held[k]];
}

// Stops the entry's contexts and gives them to the pool (those it has no
// room for are destroyed); the array stays with the bit arrays.
void entry_ctx_contexts_return(quiven_flow *flow, quiven_ld_entry_ctx *c)
{
    if (c->contexts == nullptr)
        return;
    ld_flow_pool *p = flow_pool(flow, c->count);
    for (uint32_t k = 0; k < c->count; k++) {
        detect_ctx *d = c->contexts[k];
        if (d == nullptr)
            continue;
        if (p != nullptr && k < p->detectors && p->held[k] < kPoolDepth && detect_stop(d) == 0)
            p->slots[k * kPoolDepth + p->held[k]++] = d;
        else
            detect_destroy(d);
    }
    c->contexts = nullptr;
}


// A new entry context, its libvexa contexts not made yet; stored on the
// entry.  Null on failure (logged).
quiven_ld_entry_ctx *entry_ctx_create(quiven_flow *flow, quiven_entry *e, const quiven_detect_desc *desc)
{
    const quiven_env *env = &flow->env;
    const uint32_t n = quiven_hashmap_len(&desc->detectors);
    entry_ctx_owned c(env->mem, static_cast<quiven_ld_entry_ctx *>(
                                    quiven_mem_calloc(env, 1, sizeof(quiven_ld_entry_ctx))));
    if (!c) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for entry libvexa module context");
        return nullptr;
    }
    // One block: the three bit arrays, then the context array (8-aligned).
    const size_t bits = (3 * static_cast<size_t>(n) * sizeof(uint32_t) + 7) & ~size_t{7};
    auto *block = static_cast<unsigned char *>(quiven_mem_calloc(env, 1, bits + (n + 1) * sizeof(detect_ctx *)));
    if (block == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility,
             "memory allocation error for entry libvexa module context internals");
        return nullptr;
    }
    c->detected = reinterpret_cast<uint32_t *>(block);
    c->contexts = reinterpret_cast<detect_ctx **>(block + bits);
    c->blocked = c->detected + n;
    c->experimental = c->detected + 2 * n;
    c->count = n;
    if (quiven_module_entry_ctx_set(env, &e->module_data, &quiven_module_vexadet, c.get()) != 0)
        return nullptr;
    return c.release();
}

// One started libvexa context per detector, the context types no record
// A finish callback that lets every context type go on: with one set,
// libvexa's detectors lex and parse every input in every type (none of their
// shortcuts), the reference road of quiven_ld_prefilter_set(false).
int every_type_parses(detect_ctx *, uint32_t, uint32_t, void *)
{
    return 0;
}

// maps disabled: kept ones from the flow's pool, else new ones; none for
// the detectors of bit set in `quiet`.  0, or -1 (not logged) when libvexa
// refuses a context.
int entry_ctx_contexts_make(quiven_flow *flow, quiven_ld_entry_ctx *c, const quiven_detect_desc *desc,
                            uint32_t quiet)
{
    ld_flow_pool *pool = flow_pool(flow, c->count);
    const detect_finish_cb finish = desc->no_prefilter ? every_type_parses : nullptr;
    for (uint32_t k = 0; k < c->count; k++) {
        if ((quiet >> k) & 1u)
            continue;
        if (detect_ctx *kept = pool_take(pool, k)) {
            c->contexts[k] = kept;
            kept->finish_cb = finish;
            (void)detect_start(kept);
            continue;
        }
        const quiven_hashmap_entry *he = quiven_hashmap_entry_at(&desc->detectors, k);
        detect_ctx *d = detect_create(quiven_hashmap_entry_key(he)->data);
        if (d == nullptr)
            return QUIVEN_RC_FAIL;
        c->contexts[k] = d;
        d->finish_cb = finish;
        const auto *det = static_cast<const quiven_detect_desc_entry *>(quiven_hashmap_entry_value(he));
        for (uint32_t i = 0; i < det->count; i++) {
            const auto *cd = static_cast<const quiven_detect_ctx_desc *>(quiven_directmap_get(&det->by_index, i));
            if (cd != nullptr && !(cd->flags & 1u))
                detect_ctx_disable(d, i);
        }
        (void)detect_start(d);
    }
    return QUIVEN_RC_OK;
}

// ---- feeding ----------------------------------------------------------------------------

struct feed {
    quiven_flow *flow;
    quiven_entry *entry;
    quiven_ld_entry_ctx *ctx;
    const quiven_detect_desc *desc;
    uint32_t mode;
};

// Whether the custom ruleset marks (detector, context) experimental.
bool ctx_experimental(const quiven_flow *flow, uint32_t k, uint32_t i)
{
    const auto *root = static_cast<const quiven_ts_root *>(
        quiven_handle_module_data_get(flow->handle, quiven_module_ts.index));
    return root != nullptr && flow->ts_heap != nullptr &&
           quiven_ts_ld_ctx_experimental_isset(flow->ts_heap, &root->exp_contexts, k, i) != 0;
}

// A new detection (k, i) on the entry.  0 or -1.
int detection_record(feed &f, uint32_t k, uint32_t i)
{
    quiven_ld_entry_ctx *c = f.ctx;
    const uint32_t bit = 1u << i;
    c->detected[k] |= bit;
    if (ctx_experimental(f.flow, k, i))
        c->experimental[k] |= bit;
    const quiven_detect_ctx_desc *cd = quiven_ld_ctx_desc(f.desc, k, i);
    const uint32_t type = cd != nullptr ? cd->attack_type : 0;
    const bool exp = (c->experimental[k] & bit) != 0 || quiven_entry_is_experimental(f.entry);
    if (!exp)
        f.entry->marks |= QUIVEN_EM_DPAIR;
    if (f.mode == QUIVEN_LD_MODE_CONFIRM_ONLY)
        return QUIVEN_RC_OK;
    quiven_gattack_item item{};
    item.id = static_cast<int32_t>(quiven_ld_dpair(k, i));
    if (quiven_gattack_entry_add_attack(f.flow, f.entry, &item, type, exp, QUIVEN_GA_DPAIR) != 0) {
        JLOG(f.flow->env.log, JLOG_ERR, kFacility, "Cannot process new dpair for group attacks");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Whether the piece is the entry's whole value.
bool piece_is_whole_value(const quiven_buf_ptr *at, const quiven_buf_piece *piece, const quiven_entry *e)
{
    return at->pos == 0 && piece->end && piece->str->len == e->data.total;
}

// The detectors (bit k) to which libvexa proves a whole value quiet: fed,
// it would leave every context type of theirs without an attack, so the
// entry makes no context for them and learns the same.
uint32_t quiet_detectors(const quiven_detect_desc *desc, uint32_t n, const quiven_str *value)
{
    constexpr uint32_t kBits = 32;  // detectors past the word's bits are always fed
    uint32_t quiet = 0;
    for (uint32_t k = 0; k < n && k < kBits; k++) {
        const quiven_detect_desc_entry *d = desc_detector(desc, k);
        if (d != nullptr && detect_input_is_quiet(d->probe, value->data, value->len) == 1)
            quiet |= 1u << k;
    }
    return quiet;
}

// The detections of a value the flow knew, as feeding it would record them.
int answer_record(feed &f, const ld_memo_answer *a)
{
    for (uint32_t k = 0; k < f.ctx->count; k++)
        for (uint32_t b = a->words[k] & ~f.ctx->detected[k]; b != 0; b &= b - 1)
            if (detection_record(f, k, static_cast<uint32_t>(__builtin_ctz(b))) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

int process_chunk(const quiven_buf_ptr *at, const quiven_buf_piece *piece, void *user)
{
    feed &f = *static_cast<feed *>(user);
    quiven_ld_entry_ctx *c = f.ctx;
    if (c->state == QUIVEN_LD_ENTRY_ANSWERED)
        return QUIVEN_RC_OK;  // every context type had finished on these bytes
    const bool whole_value = piece_is_whole_value(at, piece, f.entry);
    const bool whole = !f.desc->no_memo && whole_value && piece->str->len <= kMemoMaxLen;
    if (c->state == QUIVEN_LD_ENTRY_NEW) {
        if (whole) {
            ld_flow_pool *pool = flow_pool(f.flow, c->count);
            const ld_memo_answer *a = pool != nullptr ? memo_find(pool, piece->str->data, piece->str->len) : nullptr;
            if (a != nullptr) {
                c->state = QUIVEN_LD_ENTRY_ANSWERED;
                return answer_record(f, a);
            }
        }
        c->state = QUIVEN_LD_ENTRY_FED;
        const uint32_t quiet =
            whole_value && !f.desc->no_prefilter ? quiet_detectors(f.desc, c->count, piece->str) : 0;
        if (entry_ctx_contexts_make(f.flow, c, f.desc, quiet) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    bool finished = true;
    for (uint32_t k = 0; k < c->count; k++) {
        detect_ctx *d = c->contexts[k];
        if (d == nullptr)
            continue;  // the whole value was quiet to this detector
        const int e = detect_add_data(d, piece->str->data, piece->str->len, piece->end ? 1 : 0);
        if (e != 0) {
            JLOG(f.flow->env.log, JLOG_ERR, kFacility, "Cannot process data: %s", std::strerror(e));
            quiven_set_last_error_by_errno(e);
            return QUIVEN_RC_FAIL;
        }
        const uint32_t n = detect_ctx_count(d);
        for (uint32_t i = 0; i < n && i < QUIVEN_DETECT_CONTEXTS_MAX; i++) {
            if ((c->detected[k] >> i) & 1u || !detect_has_attack(d, i))
                continue;
            if (detection_record(f, k, i) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
        finished = finished && d->finished == d->count;
    }
    if (whole && finished) {
        if (ld_flow_pool *pool = flow_pool(f.flow, c->count))
            memo_keep(&f.flow->env, pool, piece->str->data, piece->str->len, c->contexts, c->count);
    }
    return QUIVEN_RC_OK;
}

// Modes 2 and 3: some attack group of the entry still has a stamp item
// that is not blocked.
bool unconfirmed_stamp_attack(const quiven_entry *e)
{
    for (const quiven_vec *v : {&e->attacks, &e->exp_attacks}) {
        auto *const *groups = static_cast<quiven_gattack *const *>(v->items);
        for (uint64_t i = 0; i < v->length; i++)
            if (!quiven_gattack_class_is_blocked(groups[i], QUIVEN_GA_STAMP))
                return true;
    }
    return false;
}

bool data_complete_at(const quiven_entry *e, const quiven_buf_ptr *end)
{
    const uint64_t at = end != nullptr ? end->pos : e->data.total;
    return e->data.first != nullptr && at >= e->data.total &&
           quiven_buf_chain_tail_is_final(&e->data) != 0;
}

}  // namespace

const quiven_detect_ctx_desc *quiven_ld_ctx_desc(const quiven_detect_desc *desc, uint32_t k, uint32_t i)
{
    const quiven_detect_desc_entry *d = desc_detector(desc, k);
    return d != nullptr ? static_cast<const quiven_detect_ctx_desc *>(quiven_directmap_get(&d->by_index, i))
                        : nullptr;
}

quiven_ld_entry_ctx *quiven_ld_entry_ctx_of(const quiven_entry *e)
{
    return static_cast<quiven_ld_entry_ctx *>(
        quiven_module_entry_ctx_get(&e->module_data, quiven_module_vexadet.index));
}

quiven_module quiven_module_vexadet = {
    .index = 0, .name_len = 7, .name = "vexadet", .flags = 1,
    .init = ld_module_init, .free = ld_module_free, .flow_free = pool_free,
    .entry_free = quiven_ld_entry_free, .version_id = nullptr, .shm_write = nullptr,
    .shm_read = nullptr, .after_load = nullptr,
};

const quiven_detect_desc *quiven_ld_desc_get(const quiven_handle *handle)
{
    return handle != nullptr ? static_cast<const quiven_detect_desc *>(
                                   quiven_handle_module_data_get(handle, quiven_module_vexadet.index))
                             : nullptr;
}

void quiven_ld_memo_set(quiven_handle *handle, bool on)
{
    auto *d = const_cast<quiven_detect_desc *>(quiven_ld_desc_get(handle));
    if (d != nullptr)
        d->no_memo = !on;
}

void quiven_ld_prefilter_set(quiven_handle *handle, bool on)
{
    auto *d = const_cast<quiven_detect_desc *>(quiven_ld_desc_get(handle));
    if (d != nullptr)
        d->no_prefilter = !on;
}

uint32_t quiven_ld_desc_count(const quiven_handle *handle)
{
    const quiven_detect_desc *d = quiven_ld_desc_get(handle);
    return d != nullptr ? quiven_hashmap_len(&d->detectors) : 0;
}

uint64_t quiven_ld_attack_mask(const quiven_handle *handle)
{
    const quiven_detect_desc *d = quiven_ld_desc_get(handle);
    return d != nullptr ? d->attack_mask : 0;
}

int quiven_ld_entry_init_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    quiven_handle *h = flow->handle;
    if (!quiven_handle_subkey_enabled(h, QUIVEN_PT_VEXADET) || !(entry->type & QUIVEN_ET_DETECT))
        return QUIVEN_RC_OK;
    const quiven_detect_desc *desc = quiven_ld_desc_get(h);
    if (desc == nullptr)
        return QUIVEN_RC_OK;
    const uint32_t mode = h->ld_mode;
    const bool confirm = mode == QUIVEN_LD_MODE_CONFIRM_ATTACKS || mode == QUIVEN_LD_MODE_CONFIRM_ONLY;
    quiven_buf_ptr from = entry->scan_pos;
    if (confirm) {
        if (!data_complete_at(entry, end) || !unconfirmed_stamp_attack(entry))
            return QUIVEN_RC_OK;
        from = quiven_buf_ptr{};
    }
    quiven_ld_entry_ctx *c = quiven_ld_entry_ctx_of(entry);
    if (c == nullptr && quiven_hashmap_len(&desc->detectors) > 0 &&
        (c = entry_ctx_create(flow, entry, desc)) == nullptr)
        return QUIVEN_RC_FAIL;
    if (c == nullptr || c->contexts == nullptr)
        return QUIVEN_RC_OK;
    feed f{flow, entry, c, desc, mode};
    const int r = quiven_buf_ptr_foreach(&entry->data, &from, end, process_chunk, &f);
    return r == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

int quiven_ld_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow)
{
    quiven_ld_entry_ctx *c = quiven_ld_entry_ctx_of(entry);
    if (c != nullptr)
        entry_ctx_contexts_return(flow, c);
    entry->type &= ~QUIVEN_ET_DETECT;
    return QUIVEN_RC_OK;
}

void quiven_ld_entry_free(const quiven_env *env, void *ctx)
{
    if (ctx != nullptr)
        entry_ctx_release(env->mem, static_cast<quiven_ld_entry_ctx *>(ctx));
}

bool quiven_ld_dpair_isset(const quiven_entry *entry, uint32_t detector, uint32_t context)
{
    const quiven_ld_entry_ctx *c = entry != nullptr ? quiven_ld_entry_ctx_of(entry) : nullptr;
    detector &= 0xffffu;
    return c != nullptr && detector < c->count && context < QUIVEN_DETECT_CONTEXTS_MAX &&
           ((c->blocked[detector] >> context) & 1u) != 0;
}

int quiven_ld_entry_detections_stream(const quiven_flow *flow, const quiven_entry *entry,
                                      const quiven_gattack *group, quiven_obj_stream *s)
{
    const quiven_ld_entry_ctx *c = quiven_ld_entry_ctx_of(entry);
    const quiven_detect_desc *desc = quiven_ld_desc_get(flow->handle);
    if (c == nullptr || desc == nullptr)
        return quiven_obj_stream_put_map(s, 0);
    // The detections written per detector: all, or those the group keeps.
    auto kept = [&](uint32_t k) {
        uint32_t bits = c->detected[k];
        if (group == nullptr)
            return bits;
        uint32_t out = 0;
        for (uint32_t b = bits; b != 0; b &= b - 1) {
            const auto i = static_cast<uint32_t>(__builtin_ctz(b));
            const quiven_detect_ctx_desc *cd = quiven_ld_ctx_desc(desc, k, i);
            const auto id = static_cast<int32_t>(quiven_ld_dpair(k, i));
            if (cd != nullptr && cd->attack_type % 64 == (group->type & QUIVEN_GA_TYPE) &&
                !((c->blocked[k] >> i) & 1u) && quiven_gattack_item_find(group, &id, QUIVEN_GA_DPAIR) >= 0)
                out |= 1u << i;
        }
        return out;
    };
    uint32_t detectors = 0;
    for (uint32_t k = 0; k < c->count; k++)
        detectors += kept(k) != 0 ? 1 : 0;
    if (quiven_obj_stream_put_map(s, detectors) != 0)
        return QUIVEN_RC_FAIL;
    for (uint32_t k = 0; k < c->count; k++) {
        const uint32_t bits = kept(k);
        if (bits == 0)
            continue;
        const quiven_str *name = quiven_hashmap_entry_key(quiven_hashmap_entry_at(&desc->detectors, k));
        if (quiven_obj_stream_put_str(s, name->data, static_cast<uint32_t>(name->len)) != 0 ||
            quiven_obj_stream_put_array(s, static_cast<uint32_t>(__builtin_popcount(bits))) != 0)
            return QUIVEN_RC_FAIL;
        for (uint32_t b = bits; b != 0; b &= b - 1) {
            const auto i = static_cast<uint32_t>(__builtin_ctz(b));
            const quiven_detect_ctx_desc *cd = quiven_ld_ctx_desc(desc, k, i);
            const uint32_t flags = (((c->blocked[k] >> i) & 1u) << 1) | ((c->experimental[k] >> i) & 1u);
            if (quiven_obj_stream_put_array(s, 3) != 0 ||
                quiven_obj_stream_put_str(s, cd->type->name, static_cast<uint32_t>(cd->type->name_len)) != 0 ||
                quiven_obj_stream_put_uint(s, cd->attack_type) != 0 || quiven_obj_stream_put_uint(s, flags) != 0)
                return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}
