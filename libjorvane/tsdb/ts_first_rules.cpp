// The first layout's answers to the flow engine's questions
// (tsdb/quiven_rule_reader.h): the records of the location rule set that
// the selector walk selected, read in the heap.  Until a rule set is
// selected the walk's node is a selector or the root's action, which
// answers only the questions that say so.

#include "core/quiven_hashmap.h"
#include "main/quiven_flow_int.h"
#include "tsdb/quiven_rule_reader.h"
#include "tsdb/ts_lom.h"
#include "tsdb/ts_lomentry.h"
#include "tsdb/ts_settings.h"

namespace {

const quiven_ts_node *selected_rule_set(const quiven_selected_rules &r)
{
    return r.selected ? r.node : nullptr;
}

// The selected rule set's own record.
const quiven_ts_lom *selected_lom(const quiven_selected_rules &r)
{
    const quiven_ts_node *n = selected_rule_set(r);
    return r.heap != nullptr && n != nullptr ? quiven_ts_lom_at(r.heap, ts_heap_offset_of(r.heap, n)) : nullptr;
}

const quiven_ts_time_limit *time_limit(const quiven_selected_rules &r)
{
    const quiven_ts_node *n = selected_rule_set(r);
    return n != nullptr && r.in_request ? quiven_ts_node_time_limit(r.heap, n) : nullptr;
}

// The selected rule set's time-limit reset byte: the request goes over its
// time quietly, with no overlimit attack.
bool quiet_overlimit(const quiven_selected_rules &r)
{
    const quiven_ts_lom *l = selected_lom(r);
    return l != nullptr && l->time_overlimit_reset != 0;
}

// Read wherever the walk stands: the reader checks the record.
const void *response_headers(const quiven_selected_rules &r, const quiven_env *env)
{
    return r.node != nullptr ? quiven_ts_lom_headers_get(env, r.heap, r.node) : nullptr;
}

const quiven_rspfull_settings *response_conditions(const quiven_selected_rules &r,
                                                   quiven_rspfull_settings *scratch)
{
    if (const quiven_ts_node *n = selected_rule_set(r))
        quiven_ts_node_rspfull(r.heap, n, scratch);
    else
        quiven_ts_rspfull_default(scratch);
    return scratch;
}

int64_t value_size_limit(const quiven_selected_rules &r)
{
    const quiven_ts_lom *l = selected_lom(r);
    return l != nullptr ? l->data_size_limit : -1;
}

int tags_foreach(const quiven_selected_rules &r, quiven_flow_tag_cb cb, void *user)
{
    const quiven_ts_lom *l = selected_lom(r);
    if (l == nullptr || l->tags < 0)
        return QUIVEN_RC_OK;
    quiven_shm_iter it;
    for (quiven_hashmap_shm_iter_init(&it, r.heap, l->tags); it.slot != nullptr;
         quiven_hashmap_shm_iter_next(&it, r.heap)) {
        uint64_t klen = 0, vlen = 0;
        const char *k = quiven_heap_str_at(r.heap, quiven_hashmap_shm_iter_key(&it), &klen);
        const char *v = quiven_heap_str_at(r.heap, quiven_shm_word<int64_t>(it.slot), &vlen);
        if (k == nullptr || v == nullptr)
            continue;
        const quiven_str key{klen, const_cast<char *>(k)};
        const quiven_str value{vlen, const_cast<char *>(v)};
        if (const int x = cb(&key, &value, 0, user))
            return x;
    }
    return QUIVEN_RC_OK;
}

// Only a selected rule set has an upload record: until then the walk's
// node is a selector or an action, whose bytes are no rule set.
bool upload(const quiven_selected_rules &r, quiven_upload_limit *out)
{
    const quiven_ts_node *n = selected_rule_set(r);
    const quiven_ts_lom *lom = n != nullptr ? quiven_ts_lom_at(r.heap, ts_heap_offset_of(r.heap, n)) : nullptr;
    if (lom == nullptr || lom->file_upload < 0)
        return false;
    const auto *u = reinterpret_cast<const quiven_ts_file_upload *>(
        quiven_heap_span(r.heap, lom->file_upload, sizeof(quiven_ts_file_upload)));
    if (u == nullptr)
        return false;
    *out = {u->size_limit, u->mode};
    return true;
}

}  // namespace

const quiven_rule_reader quiven_first_layout_rules = {
    time_limit, quiet_overlimit, response_headers, response_conditions, value_size_limit, tags_foreach, upload,
};
