/*
 * quiven_specx.h: specification validation of a request.
 *
 * The custom ruleset can require that a request satisfy stored API
 * specifications (by schema id), with a mode per kind of violation (0
 * ignore, 1 monitor, 2 block) and limits on the validation's time and on
 * the request's size.  The web server:
 *   1. asks quiven_specx_specs_idline_get for the schema ids (probing with
 *      a capacity of 0 tells whether validation applies and how large a
 *      buffer to pass);
 *   2. has the validation service check the request against them;
 *   3. hands the service's JSON answer to quiven_specx_check_feedback,
 *      which records the violations in the request and turns them into
 *      request-wide attacks (types 32 to 38).  When any violation is in
 *      block mode only the blocking ones become attacks.
 *
 * The answer is untrusted: any bytes are handled (malformed or truncated
 * JSON fails cleanly), the parse is charged to the flow's memory, nesting
 * deeper than the answer's format ever needs is refused, and log lines
 * show at most the first 256 bytes of it (it carries request values).
 *
 * Threads: as the flow, one at a time.
 */
#ifndef QUIVEN_SPECX_H
#define QUIVEN_SPECX_H

#include <stddef.h>
#include <stdint.h>

#include "quiven.h"
#include "quiven_export.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_flow quiven_flow;

/* quiven_specx_specs_idline_get: the buffer is too small. */
#define QUIVEN_RC_TOO_SMALL QUIVEN_RC_SLICE

/*
 * The schema ids of the flow's policies as "1, 22, 333" and a NUL.
 * size: in, the capacity of buffer; out, the bytes written with the NUL,
 * or the capacity needed.  OK (size 0 when no validation applies);
 * QUIVEN_RC_TOO_SMALL (-3) when the capacity is too small (size = needed,
 * nothing written); FAIL when the policies cannot be read (size 0).
 */
QUIVEN_EXPORT int quiven_specx_specs_idline_get(quiven_flow *flow, uint64_t *size, char *buffer);

/*
 * Reads the validation service's answer (len bytes, no NUL needed).
 * req_time: how long the validation took, in the unit of the policies'
 * timeouts; req_size: the request's size in bytes.  OK; ATTACK when this
 * call added a block-mode violation; FAIL without policies, on a malformed
 * answer or when memory runs out (records added before stay).
 */
QUIVEN_EXPORT int quiven_specx_check_feedback(quiven_flow *flow, const char *text, size_t len,
                                              uint64_t req_time, uint64_t req_size);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_SPECX_H */
