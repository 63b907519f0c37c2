// Weak stand-ins for the HTML response analysis, with the signatures of
// vexadet/quiven_resp.h: until it is built, no HTML settings are made,
// nothing is found and element 26 of the request stream is nil (its stand-in
// is in marsh/quiven_marsh_hooks.cpp).

#include "vexadet/quiven_resp.h"

#define QUIVEN_WEAK __attribute__((weak))

QUIVEN_WEAK int quiven_resp_html_init(void **settings, quiven_handle *, quiven_shm_loader *, jlog *)
{
    *settings = nullptr;
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK void quiven_resp_html_free(quiven_mem_handle *, void *) {}

QUIVEN_WEAK int quiven_resp_html_process(quiven_flow *, quiven_resp_flow_ctx *, const void *,
                                         const quiven_resp_piece *, size_t)
{
    return QUIVEN_RC_OK;
}

QUIVEN_WEAK void quiven_resp_html_flow_free(const quiven_env *, void *) {}
