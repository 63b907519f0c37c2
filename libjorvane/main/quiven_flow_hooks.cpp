// Weak stand-ins for the neighbours of the flow engine (rule databases,
// detection heuristics), with the signatures of main/quiven_flow_int.h.
// Each is replaced by the strong definition of the subsystem that owns it;
// until then they answer as a handle without a custom ruleset and without
// heuristics does.

#include <cstring>

#include "main/quiven_entry_tree_int.h"
#include "main/quiven_flow_int.h"
#include "quiven_rules.h"

#define QUIVEN_WEAK __attribute__((weak))

// ---- rule databases -------------------------------------------------------------

// The general rule database's id (the "__db__" module's getter).
QUIVEN_WEAK uint32_t quiven_db_id_get(const quiven_handle *)
{
    return 0;
}

// ---- detection heuristics ---------------------------------------------------------

QUIVEN_WEAK int quiven_metrics_entry_init(const quiven_env *, quiven_entry *entry)
{
    entry->metrics = quiven_metrics_entry{};
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK void quiven_metrics_entry_free(const quiven_env *env, quiven_entry *entry)
{
    quiven_mem_free(env->mem, entry->metrics.stamps);
    entry->metrics = quiven_metrics_entry{};
}

QUIVEN_WEAK void quiven_http_req_rsp_data_destroy(quiven_http_req *) {}

