// Start-up preparation of the custom ruleset's object-type table.  The
// table's rows come with the ruleset loader's type definitions; the
// derivation works on whatever rows the table holds.

#include "tsdb/ts_objtypes.h"

namespace {
ts_objtype *const g_objtypes = nullptr;
constexpr uint32_t g_objtypes_count = 0;
}  // namespace

void ts_objtypes_derive(ts_objtype *types, uint32_t count)
{
    for (uint32_t t = 0; t < count; t++) {
        ts_objtype &ty = types[t];
        ty.key_first = 0;
        ty.key_end = 0;
        ty.keys_allowed = 0;
        ty.keys_required = 0;
        for (uint32_t k = 0; k < TS_KEYS; k++) {
            if (!(ty.keys[k] & TS_KEY_ALLOWED))
                continue;
            if (ty.keys_allowed == 0)
                ty.key_first = k;
            ty.key_end = k + 1;
            ty.keys_allowed++;
            if (ty.keys[k] & TS_KEY_REQUIRED)
                ty.keys_required++;
        }
    }
}

void ts_objtypes_init()
{
    ts_objtypes_derive(g_objtypes, g_objtypes_count);
}
