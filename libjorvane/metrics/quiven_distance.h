// The distance module "distance": how densely bad bytes occur in an
// entry.  The general rule database classes single bytes as bad
// (BAD_HEX "0x%x", BAD_PLAIN "%c") or ignored (IGNORE_HEX, IGNORE_PLAIN); a
// byte listed in both is bad.  An entry's metric is the sum, over every
// pair of consecutive bad bytes, of 10 divided by the number of counted
// bytes from the first to the second; ignored bytes are not counted.  The
// state (previous bad position, count) lives across the entry's chunks, so
// the metric does not depend on where the value was cut.
//
// Without a database, or without any bad byte, the module stays inactive
// and every entry keeps the metric 0.
#ifndef QUIVEN_DISTANCE_H
#define QUIVEN_DISTANCE_H

#include <cstddef>
#include <cstdint>

#include "core/quiven_buffer.h"
#include "main/quiven_flow_int.h"

enum quiven_dist_class : int32_t {
    QUIVEN_DIST_ORDINARY = 0,
    QUIVEN_DIST_IGNORED = 1,
    QUIVEN_DIST_BAD = 2,
};

struct quiven_dist {
    int32_t *classes;  // 256, by byte value
};

struct quiven_dist_state {
    int64_t prev_bad;  // -1: none yet
    uint64_t count;
};

// The user data of quiven_dist_chunk: the table, the entry's state and
// its metric.
struct quiven_dist_walk {
    const int32_t *classes;
    quiven_dist_state *state;
    double *metric;
};

extern quiven_module quiven_module_distance;

quiven_dist *quiven_dist_alloc(const quiven_env *env, const uint8_t *ignored, size_t nignored,
                               const uint8_t *bad, size_t nbad);
void quiven_dist_free(const quiven_module_env *env, void *table);
int quiven_dist_entry_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end);
int quiven_dist_chunk(const quiven_buf_ptr *pos, const quiven_buf_piece *piece, void *user);
int quiven_dist_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow);
void quiven_dist_entry_init(const quiven_env *env, quiven_metrics_entry *m);
void quiven_dist_entry_free(quiven_mem_handle *mem, quiven_metrics_entry *m);

#endif  // QUIVEN_DISTANCE_H
