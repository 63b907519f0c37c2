// The object-type table of the custom ruleset: for each object type, which
// key ids an object may carry and which it must carry.  Start-up derives a
// few summary fields from the per-key flag bytes of every record.
#ifndef TS_OBJTYPES_H
#define TS_OBJTYPES_H

#include <cstdint>

// Key ids of the key registry: 0..193; 194 stands for an unregistered name.
constexpr uint32_t TS_KEYS = 194;

// Per-key flags of an object type.
constexpr uint8_t TS_KEY_ALLOWED = 0x1;
constexpr uint8_t TS_KEY_REQUIRED = 0x2;

struct ts_objtype {
    const char *name;
    uint8_t keys[TS_KEYS];   // TS_KEY_* by key id
    uint32_t key_first;      // lowest allowed key id
    uint32_t key_end;        // one past the highest allowed key id
    uint32_t keys_allowed;   // number of allowed keys
    uint32_t keys_required;  // how many of them are also required
};

// Computes the derived fields of every record of the built-in table.
void ts_objtypes_init();
// The same over any table.
void ts_objtypes_derive(ts_objtype *types, uint32_t count);

#endif  // TS_OBJTYPES_H
