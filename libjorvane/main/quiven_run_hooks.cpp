// Weak stand-ins for the neighbours of the run loop, the dynamic parsing and
// the entry check (main/quiven_run_hooks.h).  Each answers as a handle
// without the owning subsystem does; the strong definition replaces it at
// link time.

#include "main/quiven_run_hooks.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- detection heuristics -----------------------------------------------------------------

QUIVEN_WEAK int quiven_entry_key_regexps_run(quiven_entry *, quiven_flow *, uint32_t *mode)
{
    *mode = 0;
    return QUIVEN_RC_OK;
}
