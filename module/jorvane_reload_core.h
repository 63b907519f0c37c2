/*
 * jorvane_reload_core.h: the rule-file rebuild's retry policy, free of
 * nginx: which library errors are temporary and the back-off after them.
 */
#ifndef JORVANE_RELOAD_CORE_H
#define JORVANE_RELOAD_CORE_H

#include <cstdint>

#define JV_BACKOFF_STEPS 6

/* Whether a load error (the library's last-error number) may pass. */
bool jorvane_load_error_temporary(int32_t code);

/* After a temporary failure at *step: the delay in seconds before the
 * next rebuild; the step grows up to the last. */
uint64_t jorvane_backoff_next(unsigned *step);

#endif /* JORVANE_RELOAD_CORE_H */
