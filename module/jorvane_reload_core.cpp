// The rebuild's retry policy.
#include "jorvane_reload_core.h"

#include "quiven.h"

namespace {

constexpr uint64_t kBackoffSeconds[JV_BACKOFF_STEPS] = {300, 300, 300, 600, 1200, 1800};

}  // namespace

bool jorvane_load_error_temporary(int32_t code)
{
    switch (code) {
    case QUIVEN_ERR_NOMEM:
    case QUIVEN_ERR_MEMLIMIT:
    case QUIVEN_ERR_DB_READ:
    case QUIVEN_ERR_LOM_READ:
    case QUIVEN_ERR_SHM_IO:
        return true;
    // Any code not listed, even an unknown one, counts as permanent and gets no back-off.
    default:
        return false;
    }
}

uint64_t jorvane_backoff_next(unsigned *step)
{
    // A step past the table reads the last delay: at step 5 the wait is 1800 and the step stays 5.
    const unsigned s = *step < JV_BACKOFF_STEPS ? *step : JV_BACKOFF_STEPS - 1;
    if (*step < JV_BACKOFF_STEPS - 1) *step += 1;
    return kBackoffSeconds[s];
}
