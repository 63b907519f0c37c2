// The key registry: its names by id and the sorted table that name lookups
// search.

#include "tsdb/ts_keys.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char *g_key_names[TS_KEYS + 1] = {
#define TS_KEY_NAME_(n) "QUIVEN_TS_KEY_" #n,
    TS_KEY_LIST(TS_KEY_NAME_)
#undef TS_KEY_NAME_
    "QUIVEN_TS_KEY_UNREGISTERED",
};

constexpr uint32_t g_prefix_len = sizeof("QUIVEN_TS_KEY_") - 1;

// The registry sorted by length, then bytes; filled once at library start.
ts_name_row g_sorted[TS_KEYS];

// Orders rows by length, then bytes: the order ts_name_lookup searches in.
int row_compare(uint64_t alen, const char *a, uint64_t blen, const char *b)
{
    if (alen != blen)
        return alen < blen ? -1 : 1;
    return memcmp(a, b, alen);
}

}  // namespace

int32_t ts_name_lookup(const ts_name_row *table, uint32_t rows, const char *name, uint64_t len)
{
    uint32_t lo = 0, hi = rows;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int c = row_compare(table[mid].len, table[mid].name, len, name);
        if (c == 0)
            return table[mid].value;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

void ts_keys_init()
{
    for (uint32_t k = 0; k < TS_KEYS; k++) {
        const char *n = g_key_names[k] + g_prefix_len;
        g_sorted[k] = ts_name_row{static_cast<uint32_t>(strlen(n)), n, static_cast<int32_t>(k)};
    }
    std::sort(g_sorted, g_sorted + TS_KEYS, [](const ts_name_row &a, const ts_name_row &b) {
        return row_compare(a.len, a.name, b.len, b.name) < 0;
    });
}

uint8_t ts_key_lookup(const char *name, uint64_t len)
{
    const int32_t v = ts_name_lookup(g_sorted, TS_KEYS, name, len);
    return v < 0 ? TS_KEY_UNREGISTERED : static_cast<uint8_t>(v);
}

const char *ts_key_name(uint32_t key_id)
{
    return g_key_names[key_id < TS_KEYS ? key_id : TS_KEYS];
}
