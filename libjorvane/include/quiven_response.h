/*
 * quiven_response.h: the response side of a transaction.
 *
 * The web-server module hands the response to the request's flow in this
 * order: quiven_http_resp_parser_disable when the location switches
 * response decoding or HTML analysis off, quiven_http_resp_header_process
 * for every response header (last = 1 on the final one), then
 * quiven_http_resp_body_process for every body buffer with bit 0 of flags
 * on the last.  The body is decoded by its first supported
 * Content-Encoding (gzip, x-gzip, deflate, br), scanned for response
 * stamps (element 25 of the request stream: [stamp, attack type,
 * disabled, excerpt]) and, for HTML content types, by the HTML analysis.
 * At the end of the body the first enabled infoleak match adds one
 * infoleak attack to the request.  Whether headers and body also go
 * through the ruleset's rules as request parts 5 and 6 is decided once
 * per request from the ruleset's response conditions (sampling chance and
 * size limit, header bytes counted with the body's).
 *
 * Results are those of quiven.h (QUIVEN_RC_*).
 */
#ifndef QUIVEN_RESPONSE_PUBLIC_H
#define QUIVEN_RESPONSE_PUBLIC_H

#include <stddef.h>
#include <stdint.h>

#include "quiven.h"
#include "quiven_export.h"
#include "quiven_str.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_http_req quiven_http_req;

/* Flags of the body calls. */
#define QUIVEN_RESP_BODY_LAST 0x1u /* the last chunk of the body */
#define QUIVEN_RESP_BODY_COPY 0x4u /* the caller's bytes do not outlive the call */

/* Bits of the disabled-response-parsers mask. */
#define QUIVEN_RESP_DISABLE_GZIP 0x1u
#define QUIVEN_RESP_DISABLE_HTML 0x2u
#define QUIVEN_RESP_DISABLE_DEFLATE 0x4u
#define QUIVEN_RESP_DISABLE_BROTLI 0x8u
#define QUIVEN_RESP_DISABLE_ALL (UINT64_C(1) << 63) /* every decoder */

/* The body callback: (request, bytes, length to analyse, last 0 or 1,
 * argument) -> OK or an error code, which ends the body call. */
typedef int (*quiven_resp_body_cb)(quiven_http_req *req, const char *data, uint64_t len, int last,
                                   void *arg);

/* One response header.  OK; FAIL when the sampling draw fails; else the
 * result of the Content-Type (a content-type expression that cannot run:
 * FAIL) or Content-Encoding step (FAIL when the decoder cannot be made). */
QUIVEN_EXPORT int quiven_http_resp_header_process(quiven_http_req *req, const quiven_str *name,
                                                  const quiven_str *value, uint8_t last);
/* One body chunk with the default callback (the response-body part of the
 * request, run through the flow).  As quiven_http_resp_body_process_ex. */
QUIVEN_EXPORT int quiven_http_resp_body_process(quiven_http_req *req, const char *data,
                                                uint64_t len, uint32_t flags);
/* One body chunk with a callback.  OK; FAIL; a decoder's error code; or
 * the callback's non-zero result. */
QUIVEN_EXPORT int quiven_http_resp_body_process_ex(quiven_http_req *req, const char *data,
                                                   uint64_t len, uint32_t flags,
                                                   quiven_resp_body_cb cb, void *arg);
/* ORs the mask into the request's disabled-response-parsers mask (bit 63
 * also sets every decoder bit) and records it as the flow tag
 * "__disabled_resp_parsers".  The tag update's result. */
QUIVEN_EXPORT int quiven_http_resp_parser_disable(quiven_http_req *req, uint64_t mask);
/* The request's disabled-response-parsers mask. */
QUIVEN_EXPORT uint64_t quiven_http_resp_parser_disabled_get(const quiven_http_req *req);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_RESPONSE_PUBLIC_H */
