// The percent parser (see percent.h).

#include "main/parsers/percent.h"

namespace {

// In the order of quiven_level_keys: the decode-level key, the plus-level key and the log
// facility. quiven_level_arg_shm_alloc refuses a ruleset that sets only one of the two.
const quiven_level_keys kKeys{"PERCENT_PARSE_MAX_LEVEL", "PERCENT_PLUS_PARSE_MAX_LEVEL",
                              "parser.percent"};

// Lives on the stack of one parse call, so whatever must survive to the next piece belongs in the
// instance, not here.
struct step_ctx {
    quiven_parser_percent *p;
    quiven_flow *flow;
};

// Decodes one piece into a fresh buffer, hands that buffer to the child and queues the child. Only
// the final piece can tell whether the value was encoded at all, so earlier pieces are appended
// and queued before that is known.
int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_flow *flow = c->flow;
    quiven_parser_percent *p = c->p;
    char *out;
    size_t n;
    size_t room;
    if (quiven_level_decode(&flow->env, &p->decoder, bytes, len, final, &out, &n, &room) !=
        QUIVEN_RC_OK) {
        JLOG(flow->env.log, JLOG_ERR, "parser.percent", "memory allocation error for output buffer[%zu]",
             room);
        return QUIVEN_RC_FAIL;
    }
    // The entry takes over the decoded buffer instead of copying it, so after the add below this
    // function must not free it.
    uint32_t flags = QUIVEN_ENTRY_BUF_ADOPT;
    if (!final) {
        // A piece can end inside an escape, such as "%4", and leave the decoder with nothing to
        // write yet. No entry adopts the buffer then, so it is freed here, and the child is not
        // queued for an empty step.
        if (n == 0) {
            quiven_mem_free(flow->env.mem, out);
            return QUIVEN_RC_OK;
        }
    } else {
        // Nothing was ever decoded: the value is not percent-encoded, and
        // what was copied into the child goes with the subentry.
        if (!quiven_percent_plus_seen(&p->decoder)) {
            // The child has not adopted this last buffer, so it would leak if it were not freed
            // before the withdrawal.
            quiven_mem_free(flow->env.mem, out);
            return QUIVEN_RC_ABSENT;
        }
        // The end mark travels with the add below, so a final piece goes on to it even when n is
        // 0.
        flags |= QUIVEN_ENTRY_BUF_LAST;
    }
    // The buffer is the entry's from here on, also when the call fails.
    if (quiven_entry_buf_add(flow, p->child, out, n, flags) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return quiven_flow_mark_pending_entry(flow, p->child);
}

}  // namespace

// Builds the instance in two steps, the common part and then the decoder over the slot's context.
// The owning pointer gives back only the memory on an early return; parts already set up must be
// undone by hand.
void *quiven_parser_percent_create(const quiven_env *env, void *args, void *ctx)
{
    if (ctx == nullptr) {  // the decoder's limits live in the context
        JLOG(env->log, JLOG_ERR, "parser.percent", "no parser context");
        return nullptr;
    }
    quiven_mem_owned<quiven_parser_percent> p(
        env->mem, static_cast<quiven_parser_percent *>(quiven_mem_calloc(env, 1, sizeof(quiven_parser_percent))));
    if (!p) {
        JLOG(env->log, JLOG_ERR, "parser.percent", "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_init(env, p.get()) != QUIVEN_RC_OK)
        return nullptr;
    if (quiven_level_decoder_init(env, &p->decoder, static_cast<quiven_parser_level_ctx *>(ctx),
                                  args) != QUIVEN_RC_OK) {
        // The common part was already set up, and the owning pointer does not know of it.
        quiven_parser_common_deinit(env, p.get());
        return nullptr;
    }
    // Null tells the first parse call to make the child.
    p->child = nullptr;
    // From here the caller owns the instance and gives it back through
    // quiven_parser_percent_destroy.
    return p.release();
}

// Undoes the create steps in reverse, the memory last because the decoder lies inside it. A null
// instance is accepted.
void quiven_parser_percent_destroy(const quiven_env *env, void *instance)
{
    auto *p = static_cast<quiven_parser_percent *>(instance);
    if (p == nullptr)
        return;
    quiven_percent_deinit(env, &p->decoder);
    quiven_parser_common_deinit(env, p);
    quiven_mem_free(env->mem, p);
}

// Continues from the subentry's start position and lets the walk feed the pieces to chunk_step.
// Decoder and child stay in the instance between calls, so an escape cut by a piece boundary can
// be completed later.
int quiven_parser_percent_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *p = static_cast<quiven_parser_percent *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.percent", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    // Made once and then reused, so the output of all pieces gathers in one child. If it cannot be
    // made the pointer stays null.
    if (p->child == nullptr && (p->child = quiven_parser_single_child(sub, flow, nullptr)) == nullptr)
        return QUIVEN_RC_FAIL;
    step_ctx c{p, flow};
    return quiven_parser_walk(sub, &start, end, chunk_step, &c);
}

void *quiven_parser_percent_arg_alloc(const quiven_env *env)
{
    return quiven_level_arg_alloc(env, &kKeys);
}

int64_t quiven_parser_percent_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys)
{
    return quiven_level_arg_shm_alloc(loader, keys, &kKeys);
}

// May run before the instance exists. The null decoder passed on then makes the shared code write
// the levels into the context alone, where the later create finds them.
int quiven_parser_percent_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                    void *ruleset_args)
{
    auto *p = static_cast<quiven_parser_percent *>(instance);
    return quiven_level_arg_apply(env, p != nullptr ? &p->decoder : nullptr,
                                  static_cast<quiven_parser_level_ctx *>(ctx), args, ruleset_args);
}

// The type argument is ignored, since the record layout is the same for each use of this parser.
void *quiven_parser_percent_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    return quiven_level_arg_clone(env, args, &kKeys);
}

void quiven_parser_percent_arg_destroy(const quiven_env *env, void *args)
{
    quiven_level_arg_destroy(env, args);
}

// The context functions are the shared ones, and they matter here: create fails without a context.
// There is no finish step because chunk_step settles the result on the final piece. name_len must
// match the length of the name.
const quiven_parser_ops quiven_parser_percent_ops = {
    .name_len = 7,
    .name = "percent",
    .flags = QUIVEN_PARSER_F_USELESS,
    .parse = quiven_parser_percent_parse,
    .alloc = quiven_parser_percent_create,
    .destroy = quiven_parser_percent_destroy,
    .ctx_alloc = quiven_level_ctx_alloc,
    .arg_alloc = quiven_parser_percent_arg_alloc,
    .arg_shm_alloc = quiven_parser_percent_arg_shm_alloc,
    .arg_apply = quiven_parser_percent_arg_apply,
    .arg_clone = quiven_parser_percent_arg_clone,
    .arg_destroy = quiven_parser_percent_arg_destroy,
    .ctx_free = quiven_level_ctx_free,
    .finish = nullptr,
};

namespace {
int percent_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    return quiven_handle_parser_add(handle, QUIVEN_PT_PERCENT, &quiven_parser_percent_ops, log);
}
}  // namespace

// Only the init hook is set, which registers the parser record with the handle; the module keeps
// no state of its own that would need freeing or loading.
quiven_module quiven_module_percent = {
    .index = 0, .name_len = 7, .name = "percent", .flags = 1,
    .init = percent_module_init, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr, .after_load = nullptr,
};
