// The handle context of the injection-syntax detection binding ("vexadet")
// as the ruleset loader reads it to build detection-context bitmasks: a
// map from detector name to the detector's descriptor, whose map from
// context-type name gives the context's bit (its index within the
// detector) and the detector's index (its registration order).
#ifndef TS_DETECT_DESC_H
#define TS_DETECT_DESC_H

#include <cstdint>

#include "core/quiven_directmap.h"
#include "core/quiven_hashmap.h"

struct detect_ctx;
struct detect_ctx_type;

struct quiven_detect_ctx_desc {
    const detect_ctx_type *type;
    uint32_t attack_type;
    uint32_t index;     // context bit within the detector
    uint32_t detector;  // detector index
    uint8_t flags;      // bit 0: mapped to an attack type
};

struct quiven_detect_desc_entry {
    quiven_hashmap contexts;  // context-type name -> quiven_detect_ctx_desc
    quiven_directmap by_index;
    uint32_t index;  // detector index
    uint32_t count;  // number of context types
    detect_ctx *probe;  // never started: asks libvexa whether a whole value is quiet
};

struct quiven_detect_desc {
    quiven_hashmap detectors;  // detector name -> quiven_detect_desc_entry
    uint64_t attack_mask;
    bool no_memo;       // flows do not keep the answers of whole values (quiven_ld_memo_set)
    bool no_prefilter;  // every value goes to every detector, fully parsed (quiven_ld_prefilter_set)
};

// A detector has at most this many context types (bits of one word).
constexpr uint32_t QUIVEN_DETECT_CONTEXTS_MAX = 32;

#endif  // TS_DETECT_DESC_H
