// The base64 parser (see base64.h).
//
// Each piece goes through the decoder, also once padding began (it then
// writes nothing but still refuses what follows the padding),
// and the end of the value is always told to it, also when the final piece
// is empty: both checks must not depend on where the pieces fall.

#include "main/parsers/base64.h"

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

namespace {

struct step_ctx {
    quiven_parser_base64 *p;
    quiven_flow *flow;
};

// The acceptance rule at the end of the value.
bool accepted(const quiven_b64_decoder *d)
{
    if ((d->pad & QUIVEN_B64_PADS) != 0)
        return true;
    if (d->count == 0)
        return true;
    if (d->pad & (QUIVEN_B64_NO_LOWER | QUIVEN_B64_NO_UPPER))
        return false;  // one letter case only (or none)
    // A capitalised word.
    return !(d->count > 1 && (d->pad & QUIVEN_B64_FIRST_UPPER) &&
             (d->shape & QUIVEN_B64_LOWER_TAIL));
}

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *c = static_cast<step_ctx *>(user);
    quiven_flow *flow = c->flow;
    quiven_parser_base64 *p = c->p;
    size_t m = quiven_b64_decoded_len(&p->decoder, len);
    quiven_mem_owned<char> out(flow->env.mem, nullptr);
    if (m > 0) {
        out.reset(static_cast<char *>(quiven_mem_malloc(&flow->env, m)));
        if (!out) {
            JLOG(flow->env.log, JLOG_ERR, "parser.base64", "memory allocation error for output buffer[%zu]",
                 m);
            return QUIVEN_RC_FAIL;
        }
    }
    // Once padding began nothing is written, but what follows the padding
    // must still be looked at: the decoder reads nothing with no room.
    char spare;
    size_t src = len;
    size_t n = m > 0 ? m : 1;
    if (quiven_b64_decode(&p->decoder, bytes, &src, m > 0 ? out.get() : &spare, &n) != 0)
        return QUIVEN_RC_ABSENT;
    if (m == 0)
        n = 0;
    if (final) {
        size_t none = 0;
        if (quiven_b64_decode_final(&p->decoder, nullptr, &none) != 0)
            return QUIVEN_RC_ABSENT;
    }
    if (quiven_b64_decoder_flags(&p->decoder) & QUIVEN_B64_NUL)
        return QUIVEN_RC_ABSENT;
    if (!final) {
        if (n == 0)
            return QUIVEN_RC_OK;
        if (quiven_entry_buf_add(flow, p->child, out.release(), n, QUIVEN_ENTRY_BUF_ADOPT) !=
            QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        return quiven_flow_mark_pending_entry(flow, p->child);
    }
    // The buffer is the entry's from here on, also when the call fails.
    int r = n > 0 ? quiven_entry_buf_add(flow, p->child, out.release(), n,
                                         QUIVEN_ENTRY_BUF_ADOPT | QUIVEN_ENTRY_BUF_LAST)
                  : quiven_entry_buf_add_last(flow, p->child);
    if (r != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (!accepted(&p->decoder))
        return QUIVEN_RC_ABSENT;
    return quiven_flow_mark_pending_entry(flow, p->child);
}

}  // namespace

void *quiven_parser_base64_create(const quiven_env *env, void *, void *)
{
    auto *p = static_cast<quiven_parser_base64 *>(
        quiven_parser_instance_alloc(env, sizeof(quiven_parser_base64), "parser.base64"));
    if (p != nullptr)
        quiven_b64_decoder_init(&p->decoder, 0);
    return p;
}

void quiven_parser_base64_destroy(const quiven_env *env, void *instance)
{
    quiven_parser_instance_free(env, instance);
}

int quiven_parser_base64_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *p = static_cast<quiven_parser_base64 *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.base64", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (p->child == nullptr) {
        quiven_entry *child = quiven_parser_single_child(sub, flow, sub->entry);
        if (child == nullptr)
            return QUIVEN_RC_FAIL;
        child->type |= QUIVEN_ET_SPARE_PART;  // passed over by the back-propagation of ruleset nodes
        p->child = child;
    }
    step_ctx c{p, flow};
    return quiven_parser_walk(sub, &start, end, chunk_step, &c);
}

const quiven_parser_ops quiven_parser_base64_ops = quiven_parser_common_ops(
    "base64", 0, quiven_parser_base64_parse, quiven_parser_base64_create,
    quiven_parser_base64_destroy, nullptr);

quiven_module quiven_module_base64 =
    quiven_parser_module<QUIVEN_PT_BASE64, &quiven_parser_base64_ops>("base64");
