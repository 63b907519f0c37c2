// The request stream writer's pieces: the output buffer (quiven_obj_stream)
// with its MessagePack encoders, the points of entries and their text, and
// the neighbours the writer asks for data it does not own (rule databases,
// detection heuristics).
//
// Encoders write MessagePack in its shortest forms unless their name fixes
// a width (put_uint64: always 0xcf and 8 bytes); all return 0, or -1 after
// logging "memory allocation error for stream buffer" when the buffer
// cannot grow.  The buffer starts at 2048 bytes and doubles.
#ifndef QUIVEN_MARSH_INT_H
#define QUIVEN_MARSH_INT_H

#include <cstddef>
#include <cstdint>

#include <quiven_marsh.h>

#include "main/quiven_flow_int.h"

struct quiven_obj_stream {
    quiven_mem_handle *mem;  // the stream's own; the record and buffer come from it
    quiven_flow *flow;       // its logger is used for messages
    char *begin;             // null only after shrinking an empty buffer
    char *pos;
    char *end;
};

#define QUIVEN_OBJ_STREAM_FIRST_BUFFER 2048u

// A stream with its own memory handle and a first buffer; null on failure
// (logged).
quiven_obj_stream *quiven_obj_stream_create(quiven_flow *flow);
// Shrinks the buffer to the bytes written (frees it when empty).
void quiven_obj_stream_compress(quiven_obj_stream *s);
// Room for n more bytes.
int quiven_obj_stream_prepare(quiven_obj_stream *s, size_t n);

int quiven_obj_stream_put_nil(quiven_obj_stream *s);
int quiven_obj_stream_put_bool(quiven_obj_stream *s, bool v);
int quiven_obj_stream_put_float64(quiven_obj_stream *s, double v);
int quiven_obj_stream_put_uint64(quiven_obj_stream *s, uint64_t v);
int quiven_obj_stream_put_uint32(quiven_obj_stream *s, uint32_t v);
int quiven_obj_stream_put_uint(quiven_obj_stream *s, uint64_t v);
int quiven_obj_stream_put_int(quiven_obj_stream *s, int64_t v);
int quiven_obj_stream_put_array(quiven_obj_stream *s, uint32_t count);
int quiven_obj_stream_put_map(quiven_obj_stream *s, uint32_t count);
// Only the string header for len bytes (the bytes follow with put_raw).
int quiven_obj_stream_put_str_header(quiven_obj_stream *s, uint32_t len);
int quiven_obj_stream_put_str(quiven_obj_stream *s, const char *bytes, uint32_t len);
int quiven_obj_stream_put_str_or_nil(quiven_obj_stream *s, const char *bytes, uint32_t len);
// Bytes copied as they are (an encoded MessagePack value, a string's body).
int quiven_obj_stream_put_raw(quiven_obj_stream *s, const void *bytes, size_t len);
// The string header for the entry's total length, then every chunk.
int quiven_obj_stream_put_data(quiven_obj_stream *s, const quiven_entry *entry);
// A flow tag: the key as str, then the value bytes unchanged.
int quiven_obj_stream_put_tag(quiven_obj_stream *s, const quiven_str *key, const quiven_str *value);
// 0x9a, eight nils, 0x90, 0x80.
int quiven_obj_stream_put_empty_entry_data(quiven_obj_stream *s);

// ---- points ---------------------------------------------------------------------

// Key kinds of a point element.
#define QUIVEN_POINT_KEY_NONE 0u
#define QUIVEN_POINT_KEY_STR 1u
#define QUIVEN_POINT_KEY_INT 2u

// One element of a point, outermost first in the list.  A string key
// borrows the bytes of the entry store's key (the point lives no longer
// than the entries).
struct quiven_point_elem {
    uint32_t key_kind : 2;
    uint32_t int_key;
    quiven_str str_key;
    uint32_t type;        // point type number (not the stream number)
    uint32_t entry_kind;  // 1 value, 2 key entry (the name flag), 4 combined
};

// Prepends to `list` (of quiven_point_elem *, env memory) the elements of
// the entry's point, outermost first; with `pollution` a combined entry
// ends its point with a `pollution` element.  A null entry adds nothing.
// 0, or -1: no memory, or a part store key that names no point part ("invalid
// entry store key id %d", last error 3).  Elements added stay in the list
// for the caller to free (quiven_point_clear).
int quiven_get_point_for_entry(const quiven_env *env, const quiven_entry *entry, quiven_list *list,
                               bool pollution);
// Frees the elements and empties the list (the list record stays).
void quiven_point_clear(quiven_mem_handle *mem, quiven_list *list);
// "[name, 'key']" per element, no separator ("<name>_name" for a key
// entry's element).  True when everything fit in cap bytes; otherwise
// false and, when out_len is given, the buffer holds "[error]".  out_len:
// the bytes written (no NUL is counted; one is written when there is room).
bool quiven_point_to_text(const quiven_list *point, char *buf, size_t cap, size_t *out_len);
// Writes a point: array(count), then fixarray 3 [stream number, key or nil,
// name flag] per element.
int quiven_obj_stream_put_point(quiven_obj_stream *s, const quiven_list *point);

// ---- attack groups ------------------------------------------------------------------

// The entry's stamp matches that a group keeps: the stamp has the group's
// attack type and its item in the group's stamp row is present and not
// blocked.  Written to out (room for entry->metrics.stamp_count matches)
// ascending by stamp id, one per id (a later match replaces an earlier one
// of the same id); the number written.
uint32_t quiven_gattack_kept_stamps(const quiven_entry *entry, const quiven_gattack *group,
                                    quiven_stamp_match *out);

// ---- the response analysis' records ---------------------------------------------

// An item of the request's response token matches (quiven_http_req::
// rsp_tokens holds pointers to them): text length in bits 0-62 of
// len_flag, the flag in bit 63.
struct quiven_rsp_token_match {
    int32_t first;
    int32_t second;
    const char *text;
    uint64_t len_flag;
};
#define QUIVEN_RSP_TOKEN_FLAG (UINT64_C(1) << 63)

// ---- neighbours ------------------------------------------------------------------

// Detection heuristics.  Field 8 of an entry's data: the array of its
// regular-expression matches (an empty array without any); 0 or -1.
int quiven_entry_regexp_stream(const quiven_entry *entry, quiven_obj_stream *s);
// The regular-expression matches of the entry that a group keeps (its
// attack type, items present and not blocked), as the same array.
int quiven_entry_regexp_gattack_stream(const quiven_env *env, const quiven_entry *entry,
                                       const quiven_gattack *group, quiven_obj_stream *s);
// The number of regular-expression matches of an entry and the match at an
// index (offset and length in the value); used to cut long values.
uint32_t quiven_entry_regexp_match_count(const quiven_entry *entry);
bool quiven_entry_regexp_match_at(const quiven_entry *entry, uint32_t index, uint64_t *offset,
                                  uint64_t *len);
// Field 7 of an entry's data: the detection map of the injection-syntax
// detectors (detector name -> [[pattern, attack type, flags]...]), an empty
// map without detections; with a group, only the matches that the group
// keeps (its attack type, items present and not blocked).  0 or -1.
int quiven_ld_entry_detections_stream(const quiven_flow *flow, const quiven_entry *entry,
                                      const quiven_gattack *group, quiven_obj_stream *s);
// Element 26: the HTML response result, or nil.  0 or -1.
int quiven_resp_html_to_stream(quiven_flow *flow, quiven_obj_stream *s);

// The response-point mode of an entry's rule node is
// quiven_entry_response_point_mode (main/quiven_flow_int.h).

#endif  // QUIVEN_MARSH_INT_H
