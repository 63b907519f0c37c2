// The tags of an active set, as the flow engine walks them; in a file of its own, so that a test of the flow engine
// that puts a fake in its place links without it.

#include <cstring>

#include "quiven.h"
#include "tsdb/quiven_ts_rules_merge.h"

int quiven_active_set_tags_foreach(const quiven_active_set *set, quiven_flow_tag_cb cb, void *user)
{
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &set->tags);
    while (quiven_hashmap_iter_has_next(&it)) {
        const quiven_hashmap_entry *e = quiven_hashmap_iter_next_entry(&it);
        const char *v = static_cast<const char *>(e->value);
        uint64_t vlen;
        memcpy(&vlen, v, sizeof(vlen));
        const quiven_str value{vlen, const_cast<char *>(v + 8)};
        if (const int r = cb(&e->key, &value, 0, user))
            return r;
    }
    return QUIVEN_RC_OK;
}
