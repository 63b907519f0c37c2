// The walker over the entry tree, and the release visitors that free a
// subentry with everything below it.
//
// The walk is depth first without recursion: hostile input can nest
// containers arbitrarily deep, so the levels live on a stack of records
// that doubles when full.  One level per container subentry being walked:
//
//   level: subentry -> its child store (iterator) -> current entry store
//          -> position among the store's kinds -> current kind's list
//          (iterator) -> current entry -> that entry's subentries (iterator)
//
// Stages of a level, in order: next store, next kind, next entry, next
// subentry of the entry; a subentry with a child store is pushed and
// walked before the entry's next subentry.
//
// Release walks free every object at its leave call, so children go
// before their parents, and no iterator ever touches an object after its
// leave call: the store iterator lives in the child store (freed with the
// subentry, after its level is popped), the list iterator never goes back
// to a node it returned, the subentry iterator lives in the entry (freed
// at the entry's leave call, after its subentries).

#include <cstdlib>
#include <cstring>

#include "main/quiven_flow_int.h"

namespace {

enum stage : uint8_t { NEXT_STORE, NEXT_KIND, NEXT_ENTRY, NEXT_SUB };

struct level {
    quiven_subentry *sub;
    quiven_store_iter store_it;
    quiven_entry_store *store;
    uint64_t kind_pos;
    quiven_entry_kind_item item;
    quiven_list_iter list_it;
    quiven_entry *entry;
    quiven_arraymap_iter sub_it;
    stage st;
};

constexpr uint32_t kInitialLevels = 4;

struct walker {
    const quiven_entry_visitor *v;
    void *user;
    const quiven_env *env;
    level *levels;
    uint32_t depth;
    uint32_t capacity;
    bool system;
};

bool want(const walker &w, uint32_t phase)
{
    return (w.v->flags & phase) != 0;
}

int call_entry(walker &w, quiven_entry *e, quiven_entry_kind_item *item, uint32_t phase)
{
    if (w.v->entry_cb == nullptr || !want(w, phase))
        return QUIVEN_RC_OK;
    return w.v->entry_cb(e, w.user, item, phase);
}

int call_sub(walker &w, quiven_subentry *s, uint32_t phase)
{
    if (w.v->subentry_cb == nullptr || !want(w, phase))
        return QUIVEN_RC_OK;
    return w.v->subentry_cb(s, w.user, phase);
}

int call_store(walker &w, quiven_entry_store *s, uint32_t phase)
{
    if (w.v->store_cb == nullptr || !want(w, phase))
        return QUIVEN_RC_OK;
    return w.v->store_cb(s, w.user, phase);
}

int call_kind(walker &w, quiven_entry_kind_item *k, quiven_entry_store *s, uint32_t phase)
{
    if (w.v->kind_cb == nullptr || !want(w, phase))
        return QUIVEN_RC_OK;
    return w.v->kind_cb(k, w.user, s, phase);
}

// Release callbacks (below).
int release_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t phase);
int release_sub(quiven_subentry *sub, void *user, uint32_t phase);
int release_store(quiven_entry_store *store, void *user, uint32_t phase);
int release_kind(quiven_entry_kind_item *item, void *user, quiven_entry_store *, uint32_t phase);

constexpr uint32_t kReleaseFlags = QUIVEN_VISIT_ENTER | QUIVEN_VISIT_LEAVE | QUIVEN_VISIT_SYSTEM_STACK;

// How a walk reaches its visitor: through the visitor's table (any
// visitor), or straight into the release callbacks with the release
// visitor's flags known at compile time (a release walk frees thousands of
// records per request).
struct table_calls {
    static int entry(walker &w, quiven_entry *e, quiven_entry_kind_item *k, uint32_t phase)
    {
        return call_entry(w, e, k, phase);
    }
    static int sub(walker &w, quiven_subentry *s, uint32_t phase) { return call_sub(w, s, phase); }
    static int store(walker &w, quiven_entry_store *s, uint32_t phase) { return call_store(w, s, phase); }
    static int kind(walker &w, quiven_entry_kind_item *k, quiven_entry_store *s, uint32_t phase)
    {
        return call_kind(w, k, s, phase);
    }
    static uint32_t flags(const walker &w) { return w.v->flags; }
    static uint32_t kinds_count(const walker &w) { return w.v->kinds_count; }
};

struct release_calls {
    static constexpr bool wanted(uint32_t phase) { return (kReleaseFlags & phase) != 0; }
    static int entry(walker &w, quiven_entry *e, quiven_entry_kind_item *k, uint32_t phase)
    {
        return wanted(phase) ? release_entry(e, w.user, k, phase) : QUIVEN_RC_OK;
    }
    static int sub(walker &w, quiven_subentry *s, uint32_t phase)
    {
        return wanted(phase) ? release_sub(s, w.user, phase) : QUIVEN_RC_OK;
    }
    static int store(walker &w, quiven_entry_store *s, uint32_t phase)
    {
        return wanted(phase) ? release_store(s, w.user, phase) : QUIVEN_RC_OK;
    }
    static int kind(walker &w, quiven_entry_kind_item *k, quiven_entry_store *s, uint32_t phase)
    {
        return wanted(phase) ? release_kind(k, w.user, s, phase) : QUIVEN_RC_OK;
    }
    static constexpr uint32_t flags(const walker &) { return kReleaseFlags; }
    static constexpr uint32_t kinds_count(const walker &) { return 0; }
};

// Leave calls: only a stop value other than "skip" counts.
bool stops(int r)
{
    return r != QUIVEN_RC_OK && r != QUIVEN_RC_SKIP;
}

void *stack_alloc(walker &w, size_t n)
{
    return w.system ? std::calloc(n, sizeof(level)) : quiven_mem_calloc(w.env, n, sizeof(level));
}

void stack_free(walker &w)
{
    if (w.system)
        std::free(w.levels);
    else
        quiven_mem_free(w.env->mem, w.levels);
    w.levels = nullptr;
}

int push(walker &w, quiven_subentry *sub)
{
    if (w.depth == w.capacity) {
        uint32_t cap = w.capacity * 2;
        auto *grown = static_cast<level *>(stack_alloc(w, cap));
        if (grown == nullptr) {
            JLOG(w.env->log, JLOG_ERR, "main", "Cannot reallocate(%d) %zu levels", w.system ? 1 : 0,
                 static_cast<size_t>(cap));
            if (w.system)
                quiven_set_last_error(QUIVEN_ERR_NOMEM);
            return QUIVEN_RC_FAIL;
        }
        std::memcpy(grown, w.levels, sizeof(level) * w.depth);
        // Iterators hold no pointers into the level records themselves.
        stack_free(w);
        w.levels = grown;
        w.capacity = cap;
    }
    level &l = w.levels[w.depth++];
    l = level{};
    l.sub = sub;
    sub->children->iter_init(&l.store_it, sub->children);
    l.st = NEXT_STORE;
    return QUIVEN_RC_OK;
}

// Enter a subentry met below an entry: 0 to go on with the entry's next
// subentry, or a stop value.  Pushes it when it has a child store.
template <typename P>
int enter_sub(walker &w, quiven_subentry *s)
{
    if ((P::flags(w) & QUIVEN_VISIT_SKIP_CLOSED) && quiven_subentry_state(s) == QUIVEN_SUB_CLOSED)
        return QUIVEN_RC_OK;
    int r = P::sub(w, s, QUIVEN_PHASE_ENTER);
    if (r == QUIVEN_RC_SKIP)
        return QUIVEN_RC_OK;
    if (r != QUIVEN_RC_OK)
        return r;
    if (s->children == nullptr || s->children->iter_init == nullptr) {
        r = P::sub(w, s, QUIVEN_PHASE_LEAVE);
        return r == QUIVEN_RC_FAIL ? r : QUIVEN_RC_OK;
    }
    return push(w, s);
}

// The next kind item of the level's store, or false when there is none.
// A listed kind the store lacks gets a missing call (r is set when it
// stops the walk).
template <typename P>
bool next_kind(walker &w, level &l, int *r)
{
    const quiven_entry_visitor *v = w.v;
    auto *items = static_cast<quiven_entry_kind_item *>(l.store->kinds.items);
    while (true) {
        if (P::kinds_count(w) == 0) {
            if (l.kind_pos >= l.store->kinds.length)
                return false;
            l.item = items[l.kind_pos++];
        } else {
            if (l.kind_pos >= v->kinds_count)
                return false;
            uint32_t kind = v->kinds[l.kind_pos++];
            const quiven_entry_kind_item *found = quiven_entry_store_kind(l.store, kind);
            if (found == nullptr) {
                quiven_entry_kind_item none{nullptr, static_cast<uint8_t>(kind)};
                int m = P::kind(w, &none, l.store, QUIVEN_PHASE_MISSING);
                if (stops(m)) {
                    *r = m;
                    return false;
                }
                continue;
            }
            l.item = *found;
        }
        if ((P::flags(w) & QUIVEN_VISIT_SKIP_NESTED) && l.item.kind == QUIVEN_KIND_NESTED)
            continue;
        return true;
    }
}

template <typename P>
int run(walker &w)
{
    while (w.depth > 0) {
        level &l = w.levels[w.depth - 1];
        int r = QUIVEN_RC_OK;
        switch (l.st) {
        case NEXT_STORE:
            if (!l.store_it.has_next(&l.store_it)) {
                quiven_subentry *sub = l.sub;
                w.depth--;
                r = P::sub(w, sub, QUIVEN_PHASE_LEAVE);
                if (stops(r))
                    return r;
                break;
            }
            l.store = static_cast<quiven_entry_store *>(l.store_it.next(&l.store_it));
            if (l.store == nullptr) {
                r = P::store(w, nullptr, QUIVEN_PHASE_MISSING);
                if (stops(r))
                    return r;
                break;
            }
            r = P::store(w, l.store, QUIVEN_PHASE_ENTER);
            if (r == QUIVEN_RC_SKIP)
                break;
            if (r != QUIVEN_RC_OK)
                return r;
            l.kind_pos = 0;
            l.st = NEXT_KIND;
            break;
        case NEXT_KIND:
            if (!next_kind<P>(w, l, &r)) {
                if (r != QUIVEN_RC_OK)
                    return r;
                l.st = NEXT_STORE;
                r = P::store(w, l.store, QUIVEN_PHASE_LEAVE);
                if (stops(r))
                    return r;
                break;
            }
            r = P::kind(w, &l.item, l.store, QUIVEN_PHASE_ENTER);
            if (r == QUIVEN_RC_SKIP)
                break;
            if (r != QUIVEN_RC_OK)
                return r;
            quiven_list_iter_init(&l.list_it, l.item.entries);
            l.st = NEXT_ENTRY;
            break;
        case NEXT_ENTRY:
            if (!quiven_list_iter_has_next(&l.list_it)) {
                l.st = NEXT_KIND;
                r = P::kind(w, &l.item, l.store, QUIVEN_PHASE_LEAVE);
                if (stops(r))
                    return r;
                break;
            }
            l.entry = static_cast<quiven_entry *>(quiven_list_iter_next(&l.list_it));
            if (l.entry == nullptr) {
                r = P::entry(w, nullptr, &l.item, QUIVEN_PHASE_MISSING);
                if (stops(r))
                    return r;
                break;
            }
            r = P::entry(w, l.entry, &l.item, QUIVEN_PHASE_ENTER);
            if (r == QUIVEN_RC_SKIP)
                break;
            if (r != QUIVEN_RC_OK)
                return r;
            quiven_arraymap_iter_init(&l.sub_it, &l.entry->subentries);
            l.st = NEXT_SUB;
            break;
        case NEXT_SUB:
            if (!quiven_arraymap_iter_has_next(&l.sub_it)) {
                l.st = NEXT_ENTRY;
                r = P::entry(w, l.entry, &l.item, QUIVEN_PHASE_LEAVE);
                if (stops(r))
                    return r;
                break;
            }
            {
                auto *s = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&l.sub_it));
                if (s == nullptr)
                    break;
                r = enter_sub<P>(w, s);  // may grow the stack: `l` is not used after it
                if (r != QUIVEN_RC_OK)
                    return r;
            }
            break;
        }
    }
    return QUIVEN_RC_OK;
}

extern const quiven_entry_visitor kReleaseVisitor;

int foreach_sub(quiven_subentry *sub, const quiven_entry_visitor *v, void *user,
                const quiven_env *env)
{
    walker w{v, user, env, nullptr, 0, kInitialLevels, (v->flags & QUIVEN_VISIT_SYSTEM_STACK) != 0};
    if ((v->flags & QUIVEN_VISIT_SKIP_CLOSED) && quiven_subentry_state(sub) == QUIVEN_SUB_CLOSED)
        return QUIVEN_RC_OK;
    int r = call_sub(w, sub, QUIVEN_PHASE_ENTER);
    if (r == QUIVEN_RC_SKIP)
        return QUIVEN_RC_OK;
    if (r != QUIVEN_RC_OK)
        return r;
    if (sub->children == nullptr || sub->children->iter_init == nullptr) {
        r = call_sub(w, sub, QUIVEN_PHASE_LEAVE);
        return r == QUIVEN_RC_FAIL ? r : QUIVEN_RC_OK;
    }
    w.levels = static_cast<level *>(stack_alloc(w, kInitialLevels));
    if (w.levels == nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "Cannot allocate(%d) %u levels", w.system ? 1 : 0,
             kInitialLevels);
        if (w.system)
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return QUIVEN_RC_FAIL;
    }
    level &l = w.levels[w.depth++];
    l.sub = sub;
    sub->children->iter_init(&l.store_it, sub->children);
    l.st = NEXT_STORE;
    r = v == &kReleaseVisitor ? run<release_calls>(w) : run<table_calls>(w);
    stack_free(w);
    return r;
}

// ---- release visitors -----------------------------------------------------------------

struct release_ctx {
    quiven_flow *flow;
    quiven_subentry *start;
    uint32_t mode;
    quiven_release_notify notify;  // the second visitor's, else null
    void *arg;
};

// The second visitor tells the caller of every object before it goes.
void notify_leave(const release_ctx *ctx, void *object)
{
    if (ctx->notify != nullptr)
        ctx->notify(object, ctx->arg);
}

int release_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t phase)
{
    auto *ctx = static_cast<release_ctx *>(user);
    if (phase == QUIVEN_PHASE_ENTER)
        return --e->refs > 0 ? QUIVEN_RC_SKIP : QUIVEN_RC_OK;
    notify_leave(ctx, e);
    quiven_entry_release_record(ctx->flow, e);
    return QUIVEN_RC_OK;
}

void slot_release(quiven_flow *flow, quiven_subentry *sub)
{
    quiven_parser_slot *slot = sub->slot;
    if (slot == nullptr)
        return;
    const quiven_parser_ops *ops = flow->handle->parsers[quiven_subentry_type(sub)];
    if (ops != nullptr) {
        if (slot->instance != nullptr)
            ops->destroy(&flow->env, slot->instance);
        if (slot->args != nullptr && !(slot->args->flags & QUIVEN_PARSER_ARGS_SHARED))
            ops->arg_destroy(&flow->env, slot->args);
        if (slot->ctx != nullptr && ops->ctx_free != nullptr)
            ops->ctx_free(&flow->env, slot->ctx);
    }
    quiven_entry_pool_free(flow->env.mem, slot);
    sub->slot = nullptr;
}

int release_sub(quiven_subentry *sub, void *user, uint32_t phase)
{
    if (phase != QUIVEN_PHASE_LEAVE)
        return QUIVEN_RC_OK;
    auto *ctx = static_cast<release_ctx *>(user);
    notify_leave(ctx, sub);
    quiven_flow *flow = ctx->flow;
    if (sub->word & QUIVEN_SUB_DISABLE) {
        quiven_ptrset_remove(flow->env.mem, &flow->disabling, sub);
        sub->word &= static_cast<uint16_t>(~QUIVEN_SUB_DISABLE);
    }
    quiven_store_free(flow->env.mem, sub->children);
    sub->children = nullptr;
    bool start = sub == ctx->start;
    if (!(start && (ctx->mode & QUIVEN_RELEASE_KEEP_PARSER)))
        slot_release(flow, sub);
    if (!(start && (ctx->mode & QUIVEN_RELEASE_KEEP_RECORD)))
        quiven_entry_pool_free(flow->env.mem, sub);
    return QUIVEN_RC_OK;
}

int release_store(quiven_entry_store *store, void *user, uint32_t phase)
{
    if (phase != QUIVEN_PHASE_LEAVE || store == nullptr)
        return QUIVEN_RC_OK;
    notify_leave(static_cast<release_ctx *>(user), store);
    quiven_entry_store_record_free(static_cast<release_ctx *>(user)->flow->env.mem, store);
    return QUIVEN_RC_OK;
}

int release_kind(quiven_entry_kind_item *item, void *user, quiven_entry_store *, uint32_t phase)
{
    if (phase != QUIVEN_PHASE_LEAVE)
        return QUIVEN_RC_OK;
    notify_leave(static_cast<release_ctx *>(user), item);
    quiven_entry_kind_list_free(static_cast<release_ctx *>(user)->flow->env.mem, item->entries);
    return QUIVEN_RC_OK;
}

const quiven_entry_visitor kReleaseVisitor{release_entry, release_sub, release_store,
                                           release_kind,  nullptr,     0,
                                           kReleaseFlags};

}  // namespace

int quiven_subentry_traverse(quiven_subentry *sub, const quiven_entry_visitor *visitor,
                             void *user, const quiven_env *env)
{
    return foreach_sub(sub, visitor, user, env);
}

int quiven_entry_traverse(quiven_entry *entry, const quiven_entry_visitor *visitor, void *user,
                          const quiven_env *env)
{
    bool enter = (visitor->flags & QUIVEN_VISIT_ENTER) && visitor->entry_cb != nullptr;
    bool leave = (visitor->flags & QUIVEN_VISIT_LEAVE) && visitor->entry_cb != nullptr;
    if (entry == nullptr) {
        if ((visitor->flags & QUIVEN_VISIT_MISSING) && visitor->entry_cb != nullptr)
            return visitor->entry_cb(nullptr, user, nullptr, QUIVEN_PHASE_MISSING);
        return QUIVEN_RC_OK;
    }
    if (enter) {
        int r = visitor->entry_cb(entry, user, nullptr, QUIVEN_PHASE_ENTER);
        if (r == QUIVEN_RC_SKIP)
            return QUIVEN_RC_OK;
        if (r != QUIVEN_RC_OK)
            return r;
    }
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &entry->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
        if (sub == nullptr)
            continue;
        int r = foreach_sub(sub, visitor, user, env);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    if (leave) {
        int r = visitor->entry_cb(entry, user, nullptr, QUIVEN_PHASE_LEAVE);
        if (r != QUIVEN_RC_SKIP)
            return r;
    }
    return QUIVEN_RC_OK;
}

int quiven_subentry_release_tree(quiven_flow *flow, quiven_subentry *sub, uint32_t mode)
{
    release_ctx ctx{flow, sub, mode, nullptr, nullptr};
    return foreach_sub(sub, &kReleaseVisitor, &ctx, &flow->env);
}

int quiven_subentry_release_tree_notify(quiven_flow *flow, quiven_subentry *sub, uint32_t mode,
                                        quiven_release_notify notify, void *arg)
{
    release_ctx ctx{flow, sub, mode, notify, arg};
    return foreach_sub(sub, &kReleaseVisitor, &ctx, &flow->env);
}

void quiven_subentry_free(quiven_flow *flow, quiven_subentry *sub)
{
    if (sub != nullptr)
        quiven_subentry_release_tree(flow, sub, 0);
}
