// Weak stand-ins for the neighbours of the run loop, the dynamic parsing and
// the entry check (main/quiven_run_hooks.h).  Each answers as a handle
// without a custom ruleset, without heuristics and without the action and
// GraphQL parsers does; the strong definition of the subsystem that owns
// it replaces it at link time.

#include "main/quiven_run_hooks.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- rule nodes -------------------------------------------------------------------

// ---- rule selection ------------------------------------------------------------------

// ---- parsers ---------------------------------------------------------------------------

QUIVEN_WEAK int quiven_gql_query_params_handler(quiven_flow *, quiven_subentry *)
{
    return QUIVEN_RC_OK;
}

// ---- detection heuristics -----------------------------------------------------------------

QUIVEN_WEAK int quiven_ld_entry_attacks_add(quiven_entry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK int quiven_entry_key_regexps_run(quiven_entry *, quiven_flow *, uint32_t *mode)
{
    *mode = 0;
    return QUIVEN_RC_OK;
}
