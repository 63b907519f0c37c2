// Weak stand-ins for the neighbours of the flow engine (rule databases,
// detection heuristics, flow tags), with the signatures of
// main/quiven_flow_int.h.  Each is replaced by the strong definition of
// the subsystem that owns it; until then they answer as a handle without
// a custom ruleset and without heuristics does.
//
// The flow tags here are a plain ordered list threaded through `right`
// (shorter names first, then bytes), enough for the engine's own tags;
// the tag store proper replaces all of them together.

#include <cstring>

#include "main/quiven_flow_int.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- flow tags ------------------------------------------------------------------

namespace {

int tag_cmp(const quiven_str *a, const quiven_str *b)
{
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    return a->len == 0 ? 0 : std::memcmp(a->data, b->data, a->len);
}

quiven_flow_tag **tag_find(quiven_flow *flow, const quiven_str *key, bool *found)
{
    quiven_flow_tag **link = &flow->tags;
    *found = false;
    while (*link != nullptr) {
        int c = tag_cmp(&(*link)->key, key);
        if (c == 0) {
            *found = true;
            return link;
        }
        if (c > 0)
            break;
        link = &(*link)->right;
    }
    return link;
}

void tag_release_bytes(quiven_flow *flow, quiven_flow_tag *tag)
{
    if (tag->flags & QUIVEN_TAG_KEY_OWNED)
        quiven_mem_free(flow->env.mem, tag->key.data);
    if (tag->flags & QUIVEN_TAG_VALUE_OWNED)
        quiven_mem_free(flow->env.mem, tag->value.data);
}

char *copy_bytes(quiven_flow *flow, const quiven_str *s)
{
    auto *p = static_cast<char *>(quiven_mem_malloc(&flow->env, s->len + 1));
    if (p != nullptr) {
        if (s->len != 0)
            std::memcpy(p, s->data, s->len);
        p[s->len] = 0;
    }
    return p;
}

int tag_record(quiven_flow *flow, quiven_flow_tag *tag, const quiven_str *key,
               const quiven_str *value, uint32_t flags)
{
    quiven_str k = *key;
    quiven_str v = *value;
    if (flags & QUIVEN_TAG_COPY_KEY) {
        k.data = copy_bytes(flow, key);
        if (k.data == nullptr)
            return QUIVEN_RC_FAIL;
        flags |= QUIVEN_TAG_KEY_OWNED;
    }
    if (flags & QUIVEN_TAG_COPY_VALUE) {
        v.data = copy_bytes(flow, value);
        if (v.data == nullptr) {
            if (flags & QUIVEN_TAG_COPY_KEY)
                quiven_mem_free(flow->env.mem, k.data);
            return QUIVEN_RC_FAIL;
        }
        flags |= QUIVEN_TAG_VALUE_OWNED;
    }
    tag_release_bytes(flow, tag);
    tag->key = k;
    tag->value = v;
    tag->flags = flags;
    return QUIVEN_RC_OK;
}

int tag_insert(quiven_flow *flow, quiven_flow_tag **link, const quiven_str *key,
               const quiven_str *value, uint32_t flags)
{
    quiven_mem_owned<quiven_flow_tag> tag(
        flow->env.mem, static_cast<quiven_flow_tag *>(quiven_mem_calloc(&flow->env, 1, sizeof(quiven_flow_tag))));
    if (!tag)
        return QUIVEN_RC_FAIL;
    if (tag_record(flow, tag.get(), key, value, flags) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    tag->right = *link;
    *link = tag.release();
    flow->tag_count++;
    return QUIVEN_RC_OK;
}

}  // namespace

QUIVEN_WEAK int quiven_flow_tag_add(quiven_flow *flow, const quiven_str *key,
                                    const quiven_str *value, uint32_t flags)
{
    bool found;
    quiven_flow_tag **link = tag_find(flow, key, &found);
    if (found)
        return QUIVEN_RC_ABSENT;
    return tag_insert(flow, link, key, value, flags);
}

QUIVEN_WEAK int quiven_flow_tag_upsert(quiven_flow *flow, const quiven_str *key,
                                       const quiven_str *value, uint32_t flags)
{
    bool found;
    quiven_flow_tag **link = tag_find(flow, key, &found);
    if (!found)
        return tag_insert(flow, link, key, value, flags);
    if ((*link)->flags & QUIVEN_TAG_PROTECTED)
        return QUIVEN_RC_ATTACK;
    return tag_record(flow, *link, key, value, flags);
}

QUIVEN_WEAK int quiven_flow_tag_get(quiven_flow *flow, const quiven_str *key, quiven_str *value,
                                    uint32_t *flags)
{
    bool found;
    quiven_flow_tag **link = tag_find(flow, key, &found);
    if (!found)
        return QUIVEN_RC_ABSENT;
    if (value != nullptr)
        *value = (*link)->value;
    if (flags != nullptr)
        *flags = (*link)->flags;
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK bool quiven_flow_tag_exists(quiven_flow *flow, const quiven_str *key)
{
    bool found;
    tag_find(flow, key, &found);
    return found;
}

QUIVEN_WEAK int quiven_flow_tag_del(quiven_flow *flow, const quiven_str *key)
{
    bool found;
    quiven_flow_tag **link = tag_find(flow, key, &found);
    if (!found)
        return QUIVEN_RC_ABSENT;
    quiven_flow_tag *tag = *link;
    if (tag->flags & (QUIVEN_TAG_PROTECTED | QUIVEN_TAG_UNDELETABLE))
        return QUIVEN_RC_ATTACK;
    *link = tag->right;
    tag_release_bytes(flow, tag);
    quiven_mem_free(flow->env.mem, tag);
    flow->tag_count--;
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK void quiven_flow_tag_clear(quiven_flow *flow)
{
    flow->tags = nullptr;
    flow->tag_count = 0;
}

QUIVEN_WEAK void quiven_flow_tag_free_all(quiven_flow *flow)
{
    quiven_flow_tag *tag = flow->tags;
    while (tag != nullptr) {
        quiven_flow_tag *next = tag->right;
        tag_release_bytes(flow, tag);
        quiven_mem_free(flow->env.mem, tag);
        tag = next;
    }
    quiven_flow_tag_clear(flow);
}

QUIVEN_WEAK int quiven_flow_tags_init(quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int quiven_flow_tag_request_completion(quiven_flow *)
{
    return QUIVEN_RC_OK;
}

// ---- entry tree and parsers ----------------------------------------------------

QUIVEN_WEAK quiven_entry *quiven_entry_tree_navigate_by_point(quiven_entry *, const char *const *)
{
    return nullptr;
}

QUIVEN_WEAK int quiven_entry_parser_prepare(quiven_entry *, uint32_t, quiven_flow *,
                                            quiven_subentry **)
{
    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    return QUIVEN_RC_FAIL;
}

QUIVEN_WEAK int quiven_http_body_multipart_attach(quiven_http_req *, quiven_entry *, const char *,
                                                  size_t)
{
    return QUIVEN_RC_OK;
}

// ---- rule databases -------------------------------------------------------------

namespace {
// Stands for the active set until the rule databases build theirs: a
// block of the flow's memory, so that its life is the flow's.
struct stand_in_active_set {
    int64_t value_size_limit;
};
}  // namespace

QUIVEN_WEAK quiven_active_set *quiven_active_set_alloc(const quiven_env *env)
{
    auto *set = static_cast<stand_in_active_set *>(quiven_mem_calloc(env, 1, sizeof(stand_in_active_set)));
    if (set == nullptr)
        return nullptr;
    set->value_size_limit = -1;
    return reinterpret_cast<quiven_active_set *>(set);
}

QUIVEN_WEAK void quiven_active_set_free(const quiven_env *env, quiven_active_set *set)
{
    quiven_mem_free(env->mem, set);
}

QUIVEN_WEAK bool quiven_ts_layout_get(const quiven_handle *, quiven_ts_layout *)
{
    return false;
}

QUIVEN_WEAK bool quiven_ts_experimental_type_isset(const quiven_heap *, const void *, uint32_t)
{
    return false;
}

QUIVEN_WEAK const quiven_ts_time_limit *quiven_active_set_time_limit(const quiven_active_set *)
{
    return nullptr;
}

QUIVEN_WEAK const quiven_ts_time_limit *quiven_ts_node_time_limit(const quiven_heap *,
                                                                  const quiven_ts_node *)
{
    return nullptr;
}

QUIVEN_WEAK bool quiven_active_set_quiet_overlimit(const quiven_active_set *)
{
    return false;
}

QUIVEN_WEAK bool quiven_ts_node_quiet_overlimit(const quiven_heap *, const quiven_ts_node *)
{
    return false;
}

QUIVEN_WEAK const void *quiven_active_set_headers(const quiven_active_set *)
{
    return nullptr;
}

QUIVEN_WEAK const void *quiven_ts_lom_headers_get(const quiven_env *, const quiven_heap *,
                                                  const quiven_ts_node *)
{
    return nullptr;
}

QUIVEN_WEAK const quiven_rspfull_settings *quiven_active_set_rspfull(const quiven_active_set *)
{
    return nullptr;
}

QUIVEN_WEAK void quiven_ts_rspfull_default(quiven_rspfull_settings *out)
{
    *out = quiven_rspfull_settings{};
}

QUIVEN_WEAK void quiven_ts_node_rspfull(const quiven_heap *, const quiven_ts_node *,
                                        quiven_rspfull_settings *out)
{
    quiven_ts_rspfull_default(out);
}

QUIVEN_WEAK uint64_t quiven_ts_node_disabled_mask(const quiven_heap *, const quiven_ts_node *)
{
    return 0;
}

QUIVEN_WEAK uint64_t quiven_active_node_disabled_mask(const quiven_active_node *)
{
    return 0;
}

// ---- detection heuristics ---------------------------------------------------------

QUIVEN_WEAK int quiven_metrics_entry_init(const quiven_env *, quiven_entry *entry)
{
    entry->metrics = quiven_metrics_entry{};
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK void quiven_metrics_entry_free(const quiven_env *env, quiven_entry *entry)
{
    quiven_mem_free(env->mem, entry->metrics.stamps);
    entry->metrics = quiven_metrics_entry{};
}

QUIVEN_WEAK void quiven_http_req_rsp_data_destroy(quiven_http_req *) {}

QUIVEN_WEAK bool quiven_entry_regexp_is_blocked(const quiven_entry *, int32_t)
{
    return false;
}

QUIVEN_WEAK bool quiven_ld_dpair_isset(const quiven_entry *, uint32_t, uint32_t)
{
    return false;
}

QUIVEN_WEAK uint64_t quiven_ld_attack_mask(const quiven_handle *)
{
    return 0;
}
