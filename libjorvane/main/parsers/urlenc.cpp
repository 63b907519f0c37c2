// The URL-encoded parser (see urlenc.h).
//
// One chunk step per contiguous piece of the entry's bytes.  Within a piece
// a name or value is the range [mark, i); a name that runs past the end of
// a piece is copied into the name buffer, a value is decoded into its entry
// at once, so no step keeps an address into the entry's chunks.
//
// End of a piece, by state:
//
//   state  more bytes to come               final piece
//   0      -                                a carried name: as state 1;
//                                           else, after a key: the empty name
//   1      copy the name's bytes, state 0   the name, an empty value
//   2      -                                finish the value
//   3      decode the value's bytes, 2      finish the value

#include "main/parsers/urlenc.h"

#include <cstring>

namespace {

const quiven_level_keys kKeys{"URLENC_PARSE_MAX_LEVEL", "URLENC_PLUS_PARSE_MAX_LEVEL",
                              "parser.urlenc"};

constexpr uint32_t kStoreCapacity = 8;

struct step_ctx {
    quiven_parser_urlenc *u;
    quiven_subentry *sub;
    quiven_flow *flow;
    bool attack;  // a step gave ATTACK: the piece answers it at its end
};

// OK and ATTACK go on (ATTACK remembered); anything else stops the piece.
bool failed(step_ctx *c, int r)
{
    if (r == QUIVEN_RC_ATTACK) {
        c->attack = true;
        return false;
    }
    return r != QUIVEN_RC_OK;
}

// The name has ended: decode it, drop its leading spaces and look up (or
// create) its entry store.  OK or FAIL.
int key_build(step_ctx *c)
{
    quiven_parser_urlenc *u = c->u;
    quiven_entry_store *store = nullptr;
    if (quiven_level_name_store(c->flow, c->sub, &u->decoder, &u->name, &store, "parser.urlenc") !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    u->flags |= QUIVEN_URLENC_KEY_BUILT;
    u->store = store;
    u->value = nullptr;
    return QUIVEN_RC_OK;
}

// The name ends with `len` more bytes of this piece.
int name_end(step_ctx *c, const char *bytes, size_t len)
{
    if (len > 0 && quiven_buf_chain_add_grow(&c->flow->env, &c->u->name, bytes, len, 0) != 0)
        return QUIVEN_RC_FAIL;
    return key_build(c);
}

// Decodes bytes into the current value (made at its first bytes); with
// final the value is finished.  OK or FAIL.
int value_set(step_ctx *c, const char *bytes, size_t len, bool final)
{
    return quiven_level_value_add(c->flow, &c->u->decoder, c->u->store, &c->u->value, bytes, len,
                                  final, "parser.urlenc");
}

// A finished value: queue it and combine its store's values.
int param_done(step_ctx *c, bool last)
{
    if (failed(c, quiven_flow_mark_pending_entry(c->flow, c->u->value)))
        return QUIVEN_RC_FAIL;
    if (failed(c, quiven_entry_store_combine(c->u->store, c->flow, last, false)))
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// A name that ends without '=' (at '&' or at the end of the data): the
// name, then an empty finished value.
int name_without_value(step_ctx *c, const char *bytes, size_t len)
{
    if (name_end(c, bytes, len) != QUIVEN_RC_OK || value_set(c, nullptr, 0, true) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return param_done(c, false);
}

// The first '=' or '&' in [p, p + n), or n.
size_t name_stop(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] == '=' || p[i] == '&')
            return i;
    return n;
}

int piece_end(step_ctx *c, const char *bytes, size_t mark, size_t len, bool final)
{
    quiven_parser_urlenc *u = c->u;
    switch (u->state) {
    case QUIVEN_URLENC_BEFORE_NAME:
        if (!final)
            return QUIVEN_RC_OK;
        // A name carried over from earlier pieces ends here as it would in
        // one piece (state 1 at the final piece), not as a name without a
        // value: the tree must not depend on where the pieces fell.
        if (u->name.total > 0)
            return name_without_value(c, nullptr, 0);
        if (u->flags & QUIVEN_URLENC_KEY_BUILT)
            return key_build(c);
        return QUIVEN_RC_OK;
    case QUIVEN_URLENC_NAME:
        if (final)
            return name_without_value(c, bytes + mark, len - mark);
        u->state = QUIVEN_URLENC_BEFORE_NAME;
        if (len > mark && quiven_buf_chain_add_grow(&c->flow->env, &u->name, bytes + mark,
                                                    len - mark, QUIVEN_BUF_COPY) != 0)
            return QUIVEN_RC_FAIL;
        return QUIVEN_RC_OK;
    case QUIVEN_URLENC_AFTER_EQ:
        if (!final)
            return QUIVEN_RC_OK;
        if (value_set(c, nullptr, 0, true) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        return param_done(c, true);
    default:  // in a value
        u->state = QUIVEN_URLENC_AFTER_EQ;
        if (value_set(c, bytes + mark, len - mark, final) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (final)
            return param_done(c, true);
        return failed(c, quiven_flow_mark_pending_entry(c->flow, u->value)) ? QUIVEN_RC_FAIL
                                                                           : QUIVEN_RC_OK;
    }
}

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_parser_urlenc *u = c->u;
    c->attack = false;
    size_t mark = 0;
    size_t i = 0;
    while (i < len) {
        switch (u->state) {
        case QUIVEN_URLENC_BEFORE_NAME:
            u->state = QUIVEN_URLENC_NAME;
            mark = i;
            [[fallthrough]];
        case QUIVEN_URLENC_NAME: {
            i += name_stop(bytes + i, len - i);
            if (i == len)
                break;
            if (bytes[i] == '=') {
                u->state = QUIVEN_URLENC_AFTER_EQ;
                if (name_end(c, bytes + mark, i - mark) != QUIVEN_RC_OK)
                    return QUIVEN_RC_FAIL;
            } else {
                u->state = QUIVEN_URLENC_BEFORE_NAME;
                if (name_without_value(c, bytes + mark, i - mark) != QUIVEN_RC_OK)
                    return QUIVEN_RC_FAIL;
            }
            i++;
            break;
        }
        case QUIVEN_URLENC_AFTER_EQ:
            u->state = QUIVEN_URLENC_VALUE;
            mark = i;
            [[fallthrough]];
        default: {
            const void *amp = std::memchr(bytes + i, '&', len - i);
            if (amp == nullptr) {
                i = len;
                break;
            }
            i = static_cast<size_t>(static_cast<const char *>(amp) - bytes);
            u->state = QUIVEN_URLENC_BEFORE_NAME;
            if (value_set(c, bytes + mark, i - mark, true) != QUIVEN_RC_OK ||
                param_done(c, false) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            i++;
            break;
        }
        }
    }
    if (piece_end(c, bytes, mark, len, final) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The end of the data ends every joined value, whichever way the last
    // parameter ended ("&b", "&b=", "&b=3" or "&"): combining a store with
    // a single value closes nothing, and the name alone combines nothing.
    if (final && failed(c, quiven_entry_store_combined_close(c->sub->children, c->flow, true)))
        return QUIVEN_RC_FAIL;
    return c->attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

}  // namespace

void *quiven_parser_urlenc_create(const quiven_env *env, void *args, void *ctx)
{
    if (ctx == nullptr) {  // the decoder's limits live in the context
        JLOG(env->log, JLOG_ERR, "parser.urlenc", "no parser context");
        return nullptr;
    }
    quiven_mem_owned<quiven_parser_urlenc> u(
        env->mem, static_cast<quiven_parser_urlenc *>(quiven_mem_calloc(env, 1, sizeof(quiven_parser_urlenc))));
    if (!u) {
        JLOG(env->log, JLOG_ERR, "parser.urlenc", "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_init(env, u.get()) != QUIVEN_RC_OK)
        return nullptr;
    u->flags = 0;
    u->state = QUIVEN_URLENC_BEFORE_NAME;
    u->value = nullptr;
    u->store = nullptr;
    quiven_buf_chain_init(&u->name);
    if (quiven_level_decoder_init(env, &u->decoder, static_cast<quiven_parser_level_ctx *>(ctx),
                                  args) != QUIVEN_RC_OK) {
        JLOG(env->log, JLOG_ERR, "parser.urlenc", "memory allocation error");
        quiven_parser_common_deinit(env, u.get());
        return nullptr;
    }
    u->flags |= QUIVEN_URLENC_SETUP;
    return u.release();
}

void quiven_parser_urlenc_destroy(const quiven_env *env, void *instance)
{
    auto *u = static_cast<quiven_parser_urlenc *>(instance);
    if (u == nullptr)
        return;
    quiven_buf_chain_deinit(env->mem, &u->name);
    quiven_parser_common_deinit(env, u);
    if (u->flags & QUIVEN_URLENC_SETUP) {
        quiven_percent_deinit(env, &u->decoder);
        quiven_mem_free(env->mem, u);
    }
}

int quiven_parser_urlenc_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *u = static_cast<quiven_parser_urlenc *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.urlenc", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_HASHMAP, kStoreCapacity) == nullptr)
        return QUIVEN_RC_FAIL;
    step_ctx c{u, sub, flow, false};
    return quiven_parser_walk(sub, &start, end, chunk_step, &c);
}

void *quiven_parser_urlenc_arg_alloc(const quiven_env *env)
{
    return quiven_level_arg_alloc(env, &kKeys);
}

int64_t quiven_parser_urlenc_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys)
{
    return quiven_level_arg_shm_alloc(loader, keys, &kKeys);
}

int quiven_parser_urlenc_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                   void *ruleset_args)
{
    auto *u = static_cast<quiven_parser_urlenc *>(instance);
    return quiven_level_arg_apply(env, u != nullptr ? &u->decoder : nullptr,
                                  static_cast<quiven_parser_level_ctx *>(ctx), args, ruleset_args);
}

void *quiven_parser_urlenc_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    return quiven_level_arg_clone(env, args, &kKeys);
}

void quiven_parser_urlenc_arg_destroy(const quiven_env *env, void *args)
{
    quiven_level_arg_destroy(env, args);
}

const quiven_parser_ops quiven_parser_urlenc_ops = {
    .name_len = 6,
    .name = "urlenc",
    .flags = 0,
    .parse = quiven_parser_urlenc_parse,
    .alloc = quiven_parser_urlenc_create,
    .destroy = quiven_parser_urlenc_destroy,
    .ctx_alloc = quiven_level_ctx_alloc,
    .arg_alloc = quiven_parser_urlenc_arg_alloc,
    .arg_shm_alloc = quiven_parser_urlenc_arg_shm_alloc,
    .arg_apply = quiven_parser_urlenc_arg_apply,
    .arg_clone = quiven_parser_urlenc_arg_clone,
    .arg_destroy = quiven_parser_urlenc_arg_destroy,
    .ctx_free = quiven_level_ctx_free,
    .finish = nullptr,
};

namespace {
int urlenc_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    return quiven_handle_parser_add(handle, QUIVEN_PT_URLENC, &quiven_parser_urlenc_ops, log);
}
}  // namespace

quiven_module quiven_module_urlenc = {
    .index = 0, .name_len = 6, .name = "urlenc", .flags = 1,
    .init = urlenc_module_init, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr, .after_load = nullptr,
};
