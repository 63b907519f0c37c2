// The active set's answers to the flow engine's questions
// (tsdb/quiven_rule_reader.h): the records merged into the flow's active
// set from every rule set the condition forest applied.

#include <cstring>

#include "tsdb/quiven_rule_reader.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_settings.h"

namespace {

const quiven_ts_time_limit *time_limit(const quiven_selected_rules &r)
{
    return r.set->time_limit_present ? &r.set->time_limit : nullptr;
}

bool quiet_overlimit(const quiven_selected_rules &r)
{
    return r.set->time_overlimit_reset != 0;
}

const void *response_headers(const quiven_selected_rules &r, const quiven_env *)
{
    return quiven_active_set_headers(r.set);
}

const quiven_rspfull_settings *response_conditions(const quiven_selected_rules &r,
                                                   quiven_rspfull_settings *scratch)
{
    if (const quiven_rspfull_settings *s = quiven_active_set_rspfull(r.set))
        return s;
    quiven_ts_rspfull_default(scratch);
    return scratch;
}

int64_t value_size_limit(const quiven_selected_rules &r)
{
    return r.set != nullptr ? r.set->data_size_limit : -1;
}

int tags_foreach(const quiven_selected_rules &r, quiven_flow_tag_cb cb, void *user)
{
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &r.set->tags);
    while (quiven_hashmap_iter_has_next(&it)) {
        const quiven_hashmap_entry *e = quiven_hashmap_iter_next_entry(&it);
        const char *v = static_cast<const char *>(e->value);
        uint64_t vlen;
        memcpy(&vlen, v, sizeof(vlen));
        const quiven_str value{vlen, const_cast<char *>(v + 8)};
        if (const int x = cb(&e->key, &value, 0, user))
            return x;
    }
    return QUIVEN_RC_OK;
}

bool upload(const quiven_selected_rules &r, quiven_upload_limit *out)
{
    const quiven_ts_file_upload *u = r.set != nullptr ? quiven_active_set_upload_policy(r.heap, r.set) : nullptr;
    if (u == nullptr)
        return false;
    *out = {u->size_limit, u->mode};
    return true;
}

}  // namespace

const quiven_rule_reader quiven_active_set_rules = {
    time_limit, quiet_overlimit, response_headers, response_conditions, value_size_limit, tags_foreach, upload,
};
