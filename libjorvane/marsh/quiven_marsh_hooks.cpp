// Weak stand-ins for the neighbours of the request stream writer (detection
// heuristics, rule databases), with the signatures of
// marsh/quiven_marsh_int.h.  Each is replaced by the strong definition of
// the subsystem that owns the data; until then they answer as a handle
// without heuristics and without a custom ruleset does.

#include "marsh/quiven_marsh_int.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- detection heuristics ---------------------------------------------------------

QUIVEN_WEAK int quiven_entry_regexp_stream(const quiven_entry *, quiven_obj_stream *s)
{
    return quiven_obj_stream_put_array(s, 0);
}

QUIVEN_WEAK int quiven_entry_regexp_gattack_stream(const quiven_env *, const quiven_entry *,
                                                   const quiven_gattack *, quiven_obj_stream *s)
{
    return quiven_obj_stream_put_array(s, 0);
}

QUIVEN_WEAK uint32_t quiven_entry_regexp_match_count(const quiven_entry *)
{
    return 0;
}

QUIVEN_WEAK bool quiven_entry_regexp_match_at(const quiven_entry *, uint32_t, uint64_t *,
                                              uint64_t *)
{
    return false;
}

QUIVEN_WEAK int quiven_ld_entry_detections_stream(const quiven_flow *, const quiven_entry *,
                                                  const quiven_gattack *, quiven_obj_stream *s)
{
    return quiven_obj_stream_put_map(s, 0);
}

QUIVEN_WEAK int quiven_resp_html_to_stream(quiven_flow *, quiven_obj_stream *s)
{
    return quiven_obj_stream_put_nil(s);
}

// ---- rule databases ---------------------------------------------------------------

QUIVEN_WEAK uint32_t quiven_entry_response_point_mode(const quiven_flow *, const quiven_entry *)
{
    return 0;
}
