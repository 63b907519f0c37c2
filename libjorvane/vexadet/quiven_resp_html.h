// The HTML response analysis (log facility "metric.resp.html"): for the
// response of a request that holds attacks, where element and attribute
// names tied to the request's found stamps occur in the page, with their
// text and values (element 26 of the request stream).
//
//   handle:  quiven_resp_html_settings, from the general rule database
//            RESP_HTML_TAGS / RESP_HTML_ATTRS    packed scanner in base64
//            RESP_HTML_TAG_STAMP / _ATTR_STAMP  "<expression> <stamp>"
//            -> per namespace: scanner, all-stamps bitmap, one stamp
//               bitmap per expression (bits = the token module's stamp
//               table positions)
//   flow:    quiven_resp_html_flow, made on the first body chunk when the
//            request has attacks and its found stamps select at least one
//            expression; the body is buffered up to QUIVEN_RESP_HTML_CAP,
//            parsed once (libgumbo, whole document into its final tree) at
//            the body's end or at the cap, walked once and freed
//   result:  per namespace a map name -> counter and kept values
//            [path, first 128 bytes, full length], ordered by name length
//            then bytes; the stop flag
//
// Bounds: gumbo runs with max_errors 0 (its error records otherwise grow
// with depth squared); nesting is cut before parsing by a pre-scan of open
// non-void elements (QUIVEN_RESP_HTML_DEPTH_MAX); gumbo's blocks are charged
// to the flow through its allocator hooks.  Gumbo cannot survive a refused
// allocation, so a block the flow's limit refuses comes from the process
// allocator instead, is counted apart and sets the stop flag: the cap
// bounds what that can be.  The stop flag is 1 when the body passed the
// cap, the nesting was cut, memory ran out or gumbo gave up.
#ifndef QUIVEN_RESP_HTML_H
#define QUIVEN_RESP_HTML_H

#include <cstddef>
#include <cstdint>

#include "main/quiven_flow_int.h"
#include "main/quiven_main.h"
#include "qvdb/quiven_db.h"
#include "vexadet/quiven_token.h"

struct orvex_scanner;
struct quiven_obj_stream;

// Body bytes buffered and parsed at most.
constexpr size_t QUIVEN_RESP_HTML_CAP = 256 * 1024;
// Open elements the pre-scan lets through; a deeper tag ends the input.
constexpr uint32_t QUIVEN_RESP_HTML_DEPTH_MAX = 512;
// Bytes of a text or value kept.
constexpr size_t QUIVEN_RESP_HTML_TEXT_MAX = 128;
// Values kept per name when the ruleset says 0.
constexpr uint32_t QUIVEN_RESP_HTML_NVALUES_DEFAULT = 5;

// One namespace's rules; all null when it has none.
struct quiven_resp_html_ns {
    orvex_scanner *scanner;
    uint64_t *all_stamps;    // stamp_words
    uint64_t **each_stamps;  // per expression, stamp_words each
    uint32_t count;          // expressions of the scanner
};

struct quiven_resp_html_settings {
    quiven_resp_html_ns tags;
    quiven_resp_html_ns attrs;
    uint32_t stamp_words;
};

struct quiven_resp_html_flow;

// quiven_resp_html_flow stop flag.
constexpr uint8_t QUIVEN_RESP_HTML_STOPPED = 0x01;

// Reads the four record kinds into *out (null: no usable HTML rules).  0,
// or -1 (logged, last error 17 for bad content, 1 for memory).
int quiven_resp_html_settings_load(const quiven_env *env, const quiven_db_ctx *db,
                                   const quiven_token_state *tokens,
                                   quiven_resp_html_settings **out);
// The settings of a handle: needs the "__db__" and "token" modules; *settings
// stays null without them or without HTML rules (a null loader: the
// handle has been started and its modules read).  0 or -1.
int quiven_resp_html_init(void **settings, quiven_handle *handle, quiven_shm_loader *loader,
                          jlog *log);
void quiven_resp_html_free(quiven_mem_handle *mem, void *settings);

// Decides whether the flow's response is analysed: *out is the new state,
// or null when it is not (no attacks, no found stamp that selects an
// expression, no custom ruleset, no token data).  0, or -1 on failure.
int quiven_resp_html_flow_start(quiven_flow *flow, const quiven_resp_html_settings *settings,
                                quiven_resp_html_flow **out);
// The same with the values kept per name given (tests, benchmarks).
int quiven_resp_html_flow_start_with(quiven_flow *flow, const quiven_resp_html_settings *settings,
                                     uint64_t max_values, quiven_resp_html_flow **out);
// A state in which every expression of both namespaces is active, whatever
// the request found (the fuzz target and the benchmark); null on failure.
quiven_resp_html_flow *quiven_resp_html_flow_all(const quiven_env *env, const quiven_resp_html_settings *settings,
                                                 uint64_t max_values);
// Takes a piece of the body; `last` ends it.  The page is parsed when the
// body ends or the cap is reached; later pieces are ignored.  0, or -1 when
// memory ran out (last error 1; the stop flag is set, results kept).
int quiven_resp_html_feed(quiven_resp_html_flow *state, const char *data, size_t len, bool last);
// Parses what was buffered when the body has not ended yet.  0 or -1.
int quiven_resp_html_finish(quiven_resp_html_flow *state);
uint8_t quiven_resp_html_stop_flag(const quiven_resp_html_flow *state);
// Writes the result: [tag map, attribute map, stop flag].  0 or -1.
int quiven_resp_html_result_write(const quiven_resp_html_flow *state, quiven_obj_stream *s);
// Frees a state (null is accepted).
void quiven_resp_html_flow_free(const quiven_env *env, void *state);

// The response module's hooks (vexadet/quiven_resp.h) and element 26
// (marsh/quiven_marsh_int.h) are defined in quiven_resp_html.cpp.

// The pre-scan: the length of the prefix of the page whose nesting of open
// non-void elements stays within `max_depth` (`cut`: the page was cut).
size_t quiven_resp_html_depth_prefix(const char *data, size_t len, uint32_t max_depth, bool *cut);

#endif  // QUIVEN_RESP_HTML_H
