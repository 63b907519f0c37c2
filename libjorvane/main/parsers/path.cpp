// The path parser (see path.h).
//
// A segment is open from its first byte to the '/' after it; its bytes in
// each piece go to the segment entry by reference (copied from a last
// buffer that later pieces may move), the piece that holds its end with
// the end mark.  The state and the current segment outlive a
// piece, so a segment cut across pieces is one entry with several chunks.

#include "main/parsers/path.h"

#include "main/parsers/action.h"
#include "main/parsers/parser_module.h"

namespace {

constexpr const char *kFacility = "parser.path";
constexpr uint32_t kSegmentsCapacity = 16;

struct step_ctx {
    quiven_parser_path *p;
    quiven_subentry *sub;
    quiven_flow *flow;
    int result;  // ATTACK once a queue step gave it
    bool final;  // the piece ends the data
};

// Queues an entry; FAIL stops, ATTACK is remembered.
int queue(step_ctx *c, quiven_entry *e)
{
    const int r = quiven_flow_mark_pending_entry(c->flow, e);
    if (r == QUIVEN_RC_ATTACK)
        c->result = QUIVEN_RC_ATTACK;
    return r == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

// The next segment's entry under the segment count (nothing when one is
// current).
int segment_new(step_ctx *c)
{
    quiven_parser_path *p = c->p;
    if (p->current != nullptr)
        return QUIVEN_RC_OK;
    quiven_entry *e = quiven_subentry_int_value_add(c->flow, c->sub, p->count);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    p->current = e;
    p->count++;
    return QUIVEN_RC_OK;
}

// A segment entry starts (the one before it is queued and forgotten).
int segment_start(step_ctx *c)
{
    quiven_parser_path *p = c->p;
    if (p->current != nullptr) {
        if (queue(c, p->current) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        p->current = nullptr;
    }
    return segment_new(c);
}

int segment_add(step_ctx *c, const char *bytes, size_t len, bool last)
{
    quiven_entry *e = c->p->current;
    if (len == 0)
        return last ? quiven_entry_buf_add_last(c->flow, e) : QUIVEN_RC_OK;
    uint32_t how = quiven_parser_piece_flags(&c->sub->entry->data, bytes, len, c->final);
    return quiven_entry_buf_add(c->flow, e, bytes, len, how | (last ? QUIVEN_ENTRY_BUF_LAST : 0));
}

// The last segment gets the action parser, splitting at the first dot.
// A handle without the action parser leaves the segment as it is.
int action_attach(quiven_flow *flow, quiven_entry *seg)
{
    seg->type = quiven_entry_type_with(seg->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_ACTION);
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, QUIVEN_PT_ACTION);
    if (ops == nullptr || quiven_entry_subentry_get(seg, QUIVEN_PT_ACTION) != nullptr)
        return QUIVEN_RC_OK;
    auto *args = static_cast<quiven_parser_action_args *>(quiven_parser_arg_create(flow, QUIVEN_PT_ACTION, nullptr));
    if (args == nullptr)
        return QUIVEN_RC_FAIL;
    args->options |= QUIVEN_ACTION_FIRST_DOT;
    void *inst = quiven_parser_create(flow, QUIVEN_PT_ACTION, args, nullptr, nullptr);
    quiven_subentry *sub = inst != nullptr ? quiven_parser_subentry_alloc(flow, QUIVEN_PT_ACTION, QUIVEN_SUB_OPEN)
                                           : nullptr;
    if (sub == nullptr) {
        if (inst != nullptr)
            ops->destroy(&flow->env, inst);
        ops->arg_destroy(&flow->env, args);
        return QUIVEN_RC_FAIL;
    }
    sub->slot->instance = inst;
    sub->slot->args = &args->common;
    if (quiven_entry_subentry_add(flow, seg, sub) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, sub);  // its slot takes the instance and arguments along
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_parser_path *p = c->p;
    c->final = final;
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        const bool slash = bytes[i] == '/';
        if (p->state == QUIVEN_PATH_OUTSIDE) {
            if (slash)
                continue;
            if (segment_start(c) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            p->state = QUIVEN_PATH_INSIDE;
            start = i;
        } else if (slash) {
            p->state = QUIVEN_PATH_OUTSIDE;
            if (segment_add(c, bytes + start, i - start, true) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
    }
    if (p->state == QUIVEN_PATH_INSIDE) {
        if (segment_add(c, bytes + start, len - start, final) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    if (!final)
        return QUIVEN_RC_OK;
    if (p->current == nullptr) {  // empty, or slashes only
        if (segment_new(c) != QUIVEN_RC_OK || segment_add(c, nullptr, 0, true) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    if (action_attach(c->flow, p->current) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (queue(c, p->current) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return c->result;
}

}  // namespace

void *quiven_parser_path_create(const quiven_env *env, void *, void *)
{
    return quiven_parser_instance_alloc(env, sizeof(quiven_parser_path), kFacility);
}

void quiven_parser_path_destroy(const quiven_env *env, void *instance)
{
    quiven_parser_instance_free(env, instance);
}

int quiven_parser_path_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *p = static_cast<quiven_parser_path *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_VECTOR, kSegmentsCapacity) == nullptr)
        return QUIVEN_RC_FAIL;
    step_ctx c{p, sub, flow, QUIVEN_RC_OK, false};
    const int r = quiven_parser_walk(sub, &start, end, chunk_step, &c);
    return r == QUIVEN_RC_OK ? c.result : r;
}

const quiven_parser_ops quiven_parser_path_ops = quiven_parser_common_ops(
    "path", QUIVEN_PARSER_F_FIXED, quiven_parser_path_parse, quiven_parser_path_create,
    quiven_parser_path_destroy, nullptr);

quiven_module quiven_module_path =
    quiven_parser_module<QUIVEN_PT_PATH, &quiven_parser_path_ops>("path");
