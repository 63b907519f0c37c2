// The cookie parser (see cookie.h).
//
// One chunk step per contiguous piece.  Within a piece a name or value is
// the range [mark, i); a name that runs past the end of a piece is copied
// into the name buffer, a value is decoded into its entry at once.
//
// End of a piece, by state:
//
//   state  more bytes to come               final piece
//   0      -                                -
//   1      -                                the name, no value
//   2      copy the name's bytes, state 1   the name, no value
//   3      -                                finish the value
//   4      decode the value's bytes, 3      finish the value
//
// Two steps differ from a plain reading of the format so that the result
// does not depend on where the pieces fall: in a response the rest of a
// Set-Cookie value is skipped after its first pair whatever piece the ';'
// came in, and the combined cookie entity is built once, when the value is
// complete (built after every parse call it would gather a copy per call).

#include "main/parsers/cookie.h"

#include <cstring>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

namespace {

constexpr uint32_t kStoreCapacity = 8;
// Values and names: one level of escapes, '+' stays '+'.
constexpr uint32_t kDecodeLevel = 1;
constexpr uint32_t kPlusLevel = 0;

struct step_ctx {
    quiven_parser_cookie *u;
    quiven_subentry *sub;
    quiven_flow *flow;
    bool response;
    bool attack;  // a step gave ATTACK: the piece answers it at its end
};

bool analysing_response(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_RESPONSE_PHASE) != 0;
}

bool blank(char b)
{
    return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// OK and ATTACK go on (ATTACK remembered); anything else stops the piece.
bool failed(step_ctx *c, int r)
{
    if (r == QUIVEN_RC_ATTACK) {
        c->attack = true;
        return false;
    }
    return r != QUIVEN_RC_OK;
}

// The name has ended: decode it with a decoder of its own, drop its leading
// spaces and look up (or create) its entry store.  OK or FAIL.
int key_build(step_ctx *c)
{
    quiven_parser_cookie *u = c->u;
    quiven_env *env = &c->flow->env;
    quiven_percent_limits limits{};
    quiven_percent d{};
    if (quiven_percent_init(env, &d, &limits, kDecodeLevel, kPlusLevel) != 0)
        return QUIVEN_RC_FAIL;
    quiven_entry_store *store = nullptr;
    int r = quiven_level_name_store(c->flow, c->sub, &d, &u->name, &store, "parser.cookie");
    quiven_percent_deinit(env, &d);
    if (r != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    u->value = nullptr;
    u->store = store;
    return QUIVEN_RC_OK;
}

// The name ends with `len` more bytes of this piece (referred to: the name
// buffer is decoded before the piece goes).
int name_end(step_ctx *c, const char *bytes, size_t len)
{
    if (len > 0 && quiven_buf_chain_add_grow(&c->flow->env, &c->u->name, bytes, len, 0) != 0)
        return QUIVEN_RC_FAIL;
    return key_build(c);
}

int value_set(step_ctx *c, const char *bytes, size_t len, bool final)
{
    return quiven_level_value_add(c->flow, &c->u->decoder, c->u->store, &c->u->value, bytes, len,
                                  final, "parser.cookie");
}

// A finished value: queue it and combine its store's values.
int value_done(step_ctx *c, bool last)
{
    if (failed(c, quiven_flow_mark_pending_entry(c->flow, c->u->value)) ||
        failed(c, quiven_entry_store_combine(c->u->store, c->flow, last, false)))
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

int piece_end(step_ctx *c, const char *bytes, size_t mark, size_t len, bool final)
{
    quiven_parser_cookie *u = c->u;
    switch (u->state) {
    case QUIVEN_COOKIE_BEFORE_NAME:
        return QUIVEN_RC_OK;
    case QUIVEN_COOKIE_NAME_CARRIED:
        return final ? name_end(c, nullptr, 0) : QUIVEN_RC_OK;
    case QUIVEN_COOKIE_NAME:
        u->state = QUIVEN_COOKIE_NAME_CARRIED;
        if (final)
            return name_end(c, bytes + mark, len - mark);
        if (len > mark && quiven_buf_chain_add_grow(&c->flow->env, &u->name, bytes + mark,
                                                    len - mark, QUIVEN_BUF_COPY) != 0)
            return QUIVEN_RC_FAIL;
        return QUIVEN_RC_OK;
    case QUIVEN_COOKIE_AFTER_EQ:
        if (!final)
            return QUIVEN_RC_OK;
        if (value_set(c, nullptr, 0, true) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        return value_done(c, true);
    default:  // in a value
        u->state = QUIVEN_COOKIE_AFTER_EQ;
        if (value_set(c, bytes + mark, len - mark, final) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (final)
            return value_done(c, true);
        return failed(c, quiven_flow_mark_pending_entry(c->flow, u->value)) ? QUIVEN_RC_FAIL
                                                                           : QUIVEN_RC_OK;
    }
}

// The first '=' or ';' in [p, p + n), or n.
size_t name_stop(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] == '=' || p[i] == ';')
            return i;
    return n;
}

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_parser_cookie *u = c->u;
    c->attack = false;
    if (final)
        u->flags |= QUIVEN_COOKIE_FINAL_SEEN;
    size_t mark = 0;
    size_t i = 0;
    while (i < len && !(u->flags & QUIVEN_COOKIE_PAIR_READ)) {
        switch (u->state) {
        case QUIVEN_COOKIE_BEFORE_NAME:
            if (blank(bytes[i])) {
                i++;
                break;
            }
            [[fallthrough]];
        case QUIVEN_COOKIE_NAME_CARRIED:
            u->state = QUIVEN_COOKIE_NAME;
            mark = i;
            [[fallthrough]];
        case QUIVEN_COOKIE_NAME: {
            i += name_stop(bytes + i, len - i);
            if (i == len)
                break;
            bool eq = bytes[i] == '=';
            u->state = eq ? QUIVEN_COOKIE_AFTER_EQ : QUIVEN_COOKIE_BEFORE_NAME;
            if (name_end(c, bytes + mark, i - mark) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            i++;
            break;
        }
        case QUIVEN_COOKIE_AFTER_EQ:
            u->state = QUIVEN_COOKIE_VALUE;
            mark = i;
            [[fallthrough]];
        default: {
            const void *semi = std::memchr(bytes + i, ';', len - i);
            if (semi == nullptr) {
                i = len;
                break;
            }
            i = static_cast<size_t>(static_cast<const char *>(semi) - bytes);
            u->state = QUIVEN_COOKIE_BEFORE_NAME;
            if (value_set(c, bytes + mark, i - mark, true) != QUIVEN_RC_OK ||
                value_done(c, false) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            if (c->response)  // the attributes of a Set-Cookie value
                u->flags |= QUIVEN_COOKIE_PAIR_READ;
            i++;
            break;
        }
        }
    }
    if (!(u->flags & QUIVEN_COOKIE_PAIR_READ) &&
        piece_end(c, bytes, mark, len, final) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The end of the data ends every joined value, however the last cookie
    // ended ("a=1;" combines with the end flag clear).
    if (final && failed(c, quiven_entry_store_combined_close(c->sub->children, c->flow, true)))
        return QUIVEN_RC_FAIL;
    return c->attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

// ---- the combined cookie entity ------------------------------------------------------

// The `cookie` container of the combined entity in `store` (made, with its
// entry, on first use), or null after the failure was logged.
quiven_subentry *combined_container(quiven_flow *flow, quiven_entry_store *store)
{
    quiven_env *env = &flow->env;
    const quiven_entry_kind_item *combined = quiven_entry_store_kind(store, QUIVEN_KIND_COMBINED);
    if (combined != nullptr) {
        quiven_entry *e = quiven_entry_store_first(store, QUIVEN_KIND_COMBINED);
        if (e == nullptr) {
            JLOG(env->log, JLOG_ERR, "parser.cookie", "combined entry store exists, but it is empty");
            return nullptr;
        }
        if (quiven_subentry *sub = quiven_entry_subentry_get(e, QUIVEN_PT_COOKIE))
            return sub;
        quiven_subentry *sub = quiven_parser_container_add(flow, e, QUIVEN_PT_COOKIE,
                                                           QUIVEN_STORE_HASHMAP, kStoreCapacity);
        if (sub == nullptr) {
            JLOG(env->log, JLOG_ERR, "parser.cookie", "memory allocation error");
            return nullptr;
        }
        quiven_flow_mark_pending_entry(flow, e);
        return sub;
    }
    quiven_owned<quiven_entry, quiven_flow, quiven_entry_drop> e(flow, quiven_entry_alloc(flow));
    quiven_subentry *sub = e ? quiven_parser_container_add(flow, e.get(), QUIVEN_PT_COOKIE,
                                                           QUIVEN_STORE_HASHMAP, kStoreCapacity)
                             : nullptr;
    if (sub == nullptr) {
        JLOG(env->log, JLOG_ERR, "parser.cookie", "memory allocation error");
        return nullptr;
    }
    if (quiven_entry_store_add(env, store, QUIVEN_KIND_COMBINED, e.get()) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "parser.cookie", "error adding combined entry to entry store");
        return nullptr;
    }
    quiven_entry *kept = e.release();  // the store holds it now
    quiven_flow_mark_pending_entry(flow, kept);
    return sub;
}

// Copies the first value of every cookie of `own` into the combined
// container `into`.
void combined_copy(quiven_flow *flow, quiven_subentry *own, quiven_subentry *into)
{
    quiven_env *env = &flow->env;
    quiven_store_iter it;
    own->children->iter_init(&it, own->children);
    while (it.has_next(&it)) {
        auto *s = static_cast<quiven_entry_store *>(it.next(&it));
        const quiven_entry *first = s != nullptr ? quiven_entry_store_first(s, QUIVEN_KIND_VALUE)
                                                 : nullptr;
        if (first == nullptr)
            continue;
        quiven_entry_store *to = nullptr;
        if (quiven_subentry_entry_store_get(into, &s->key, flow, &to, 0) == QUIVEN_RC_FAIL) {
            JLOG(env->log, JLOG_ERR, "parser.cookie", "memory allocation error");
            return;
        }
        quiven_entry *copy = quiven_entry_alloc(flow);
        if (copy == nullptr ||
            quiven_entry_store_add(env, to, QUIVEN_KIND_VALUE, copy) != QUIVEN_RC_OK) {
            quiven_entry_free(flow, copy);
            JLOG(env->log, JLOG_ERR, "parser.cookie", "memory allocation error");
            return;
        }
        for (const quiven_buf_chunk *ch = first->data.first; ch != nullptr; ch = ch->next) {
            bool last = ch->next == nullptr && quiven_entry_finished(first);
            if (quiven_entry_buf_add(flow, copy, ch->data, ch->len,
                                     QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) !=
                QUIVEN_RC_OK)
                return;
        }
        if (first->data.first == nullptr && quiven_entry_finished(first) &&
            quiven_entry_buf_add_last(flow, copy) != QUIVEN_RC_OK)
            return;
        quiven_flow_mark_pending_entry(flow, copy);
    }
}

// Adds the cookies of the parsed value to the combined entity of the store
// that holds it.  Failures are logged and leave the parse result alone.
void combined_update(quiven_flow *flow, quiven_subentry *own)
{
    quiven_entry_store *store = own->entry->parent_store;
    if (store == nullptr || quiven_entry_store_count(store, QUIVEN_KIND_VALUE) == 0)
        return;
    if (quiven_subentry *into = combined_container(flow, store))
        combined_copy(flow, own, into);
}

}  // namespace

void *quiven_parser_cookie_create(const quiven_env *env, void *, void *ctx)
{
    if (ctx == nullptr) {  // the value decoder's limits live in the context
        JLOG(env->log, JLOG_ERR, "parser.cookie", "no parser context");
        return nullptr;
    }
    quiven_mem_owned<quiven_parser_cookie> u(
        env->mem,
        static_cast<quiven_parser_cookie *>(quiven_mem_calloc(env, 1, sizeof(quiven_parser_cookie))));
    if (!u) {
        JLOG(env->log, JLOG_ERR, "parser.cookie", "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_init(env, u.get()) != QUIVEN_RC_OK)
        return nullptr;
    u->state = QUIVEN_COOKIE_BEFORE_NAME;
    quiven_buf_chain_init(&u->name);
    auto *level = static_cast<quiven_parser_level_ctx *>(ctx);
    if (quiven_percent_init(env, &u->decoder, &level->limits, kDecodeLevel, kPlusLevel) != 0) {
        JLOG(env->log, JLOG_ERR, "parser.cookie", "memory allocation error");
        quiven_parser_common_deinit(env, u.get());
        return nullptr;
    }
    u->flags = QUIVEN_COOKIE_SETUP;
    return u.release();
}

void quiven_parser_cookie_destroy(const quiven_env *env, void *instance)
{
    auto *u = static_cast<quiven_parser_cookie *>(instance);
    if (u == nullptr)
        return;
    quiven_parser_common_deinit(env, u);
    quiven_buf_chain_deinit(env->mem, &u->name);
    if (u->flags & QUIVEN_COOKIE_SETUP) {
        quiven_percent_deinit(env, &u->decoder);
        quiven_mem_free(env->mem, u);
    }
}

int quiven_parser_cookie_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *u = static_cast<quiven_parser_cookie *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.cookie", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_HASHMAP, kStoreCapacity) == nullptr)
        return QUIVEN_RC_FAIL;
    step_ctx c{u, sub, flow, analysing_response(flow), false};
    int r = quiven_parser_walk(sub, &start, end, chunk_step, &c);
    if (c.response && (u->flags & (QUIVEN_COOKIE_COMBINED | QUIVEN_COOKIE_FINAL_SEEN)) == QUIVEN_COOKIE_FINAL_SEEN &&
        (r == QUIVEN_RC_OK || r == QUIVEN_RC_ATTACK)) {
        u->flags |= QUIVEN_COOKIE_COMBINED;
        combined_update(flow, sub);
    }
    return r;
}

const quiven_parser_ops quiven_parser_cookie_ops = quiven_parser_common_ops(
    "cookie", 0, quiven_parser_cookie_parse, quiven_parser_cookie_create,
    quiven_parser_cookie_destroy, nullptr,
    quiven_level_ctx_alloc, quiven_level_ctx_free);

quiven_module quiven_module_cookie =
    quiven_parser_module<QUIVEN_PT_COOKIE, &quiven_parser_cookie_ops>("cookie");
