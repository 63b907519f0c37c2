/*
 * quiven_marsh.h: the serialized request and the attack list string.
 *
 * quiven_http_req_to_stream packs one analysed request (its fields, the
 * entry tree with every decoded value, the grouped attacks, the flow tags,
 * credentials, violations, response points and the session) into one
 * MessagePack record, the request stream (magic "PREQ", version 17, an
 * array of 39 elements).  The local store files it; the job runner decodes,
 * masks and exports it.  Long values are cut to the pieces around their
 * matches; credential values are replaced by three hexadecimal digits of
 * a keyed digest; sensitive values are withheld.
 *
 *   quiven_obj_stream *s = quiven_http_req_to_stream(req);
 *   size_t len;
 *   const char *bytes = quiven_obj_stream_data(s, &len);
 *   ... send len bytes ...
 *   quiven_obj_stream_destroy(s);
 *
 * The stream refers to no memory of the flow (it has a memory handle of
 * its own) and may outlive it; it belongs to the caller.
 *
 * Results are those of quiven.h (QUIVEN_RC_*).  Threads: the flow's.
 */
#ifndef QUIVEN_MARSH_PUBLIC_H
#define QUIVEN_MARSH_PUBLIC_H

#include <stddef.h>
#include <stdint.h>

#include "quiven.h"
#include "quiven_export.h"
#include "quiven_flow.h"
#include "quiven_str.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_obj_stream quiven_obj_stream;

/* The request stream record of a request, or NULL on any failure (logged
 * under "marsh"); the request is left as it was, but for the flow tag
 * "jwt", set when a JWT was decoded. */
QUIVEN_EXPORT quiven_obj_stream *quiven_http_req_to_stream(quiven_http_req *req);
/* The bytes written and their number in *len (which must not be NULL).
 * Valid until the stream is destroyed. */
QUIVEN_EXPORT const char *quiven_obj_stream_data(const quiven_obj_stream *stream, size_t *len);
/* Frees the stream; NULL does nothing. */
QUIVEN_EXPORT void quiven_obj_stream_destroy(quiven_obj_stream *stream);
/* Does nothing (kept for callers that print streams in debug builds). */
QUIVEN_EXPORT void quiven_obj_stream_debug_print(const quiven_obj_stream *stream);

/*
 * The points of every (attack group, entry) pair of the flow as text, such
 * as "[header, 'HOST']", joined by "|" in *points, and the stamp ids kept
 * for each pair with stamp matches ("12,40") joined by "|" in *stamps.
 * Either out may be NULL.  Each out that is given receives a buffer of
 * `capacity` bytes from malloc (free it with free), not NUL-terminated.
 * OK, or FAIL when a buffer cannot be had or the text does not fit in
 * `capacity`; the outs are then untouched.
 */
QUIVEN_EXPORT int quiven_get_attack_list_string(quiven_flow *flow, quiven_str *points,
                                                quiven_str *stamps, size_t capacity);

/* The file quiven_save_req_to_file writes. */
#define QUIVEN_REQ_DUMP_PATH "/tmp/quiven_last_memlimit.req"

/*
 * Writes the flow's request (request line, headers, body) and the response
 * parts present as HTTP-like text into QUIVEN_REQ_DUMP_PATH, created anew
 * (exclusive, mode 0600): only the first request is kept.  The values of
 * the Authorization, Proxy-Authorization, Cookie and Set-Cookie headers and
 * of sensitive and credential entries are written as "***".  OK, or LIMIT
 * (-6) when the flow is NULL, has no request, or the file cannot be created
 * (it exists already, for one).
 */
QUIVEN_EXPORT int quiven_save_req_to_file(quiven_flow *flow);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_MARSH_PUBLIC_H */
