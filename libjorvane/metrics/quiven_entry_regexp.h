// Entry regular expressions (module "regexp"): the custom ruleset's
// expressions that apply to an entry run over the entry's bytes as they
// arrive; every expression that matches becomes an attack item of class
// regexp in the entry's groups, with the span of the value it covers.
//
// Scanners are raw images mapped in place from the rule heap, each holding
// several expressions.  Acceptance is tested whenever the bytes consumed
// reach a multiple of 8 of the entry's data, and at its end, so a match is
// seen at the end of the 8-byte step of the value in which it completes,
// wherever the value was cut into pieces.  With capture length c and n
// bytes consumed at that test, the span is [n - c, n) when n > c, else
// [0, n).
//
// Matches (quiven_entry_regexp_source) are kept sorted by item id, one per
// id; the scanners go at the entry's finalization, the matches stay for the
// block step, the groups and the request stream until the entry is freed.
#ifndef QUIVEN_ENTRY_REGEXP_H
#define QUIVEN_ENTRY_REGEXP_H

#include <orvex.h>

#include <cstdint>

#include "core/quiven_vec.h"
#include "main/quiven_flow_int.h"
#include "tsdb/ts_regexps.h"

struct quiven_obj_stream;
struct quiven_active_regexps;

// quiven_entry_regexp_source::flags
#define QUIVEN_ERX_BLOCKED 0x01u
// Bits of a match's flags in the request stream.
#define QUIVEN_ERX_STREAM_BLOCKED 0x01u
#define QUIVEN_ERX_STREAM_EXPERIMENTAL 0x02u
// quiven_entry_regexp_scan::flags
#define QUIVEN_ERX_ACCEPTING 0x01u

struct quiven_entry_regexp_source {
    const quiven_tsentry_regexp_info *info;  // in the rule heap
    int32_t id;                              // item id
    uint64_t start;
    uint64_t len;
    uint8_t flags;
};

struct quiven_entry_regexp_scan {
    uint32_t reported;
    uint8_t flags;
    orvex_scanner_state state;
    orvex_scanner *scanner;  // mapped in place; owned unless `shared`
    bool shared;             // the flow's scanner cache owns it
    const quiven_tsentry_regexp_compiled *record;
    const uint32_t *ids;     // record->count item ids (null: the infos' numbers)
    int64_t rec_off;         // the heap offsets the scan was set up from
    int64_t ids_off;
};

struct quiven_entry_regexp_scanning {
    uint32_t count;
    uint8_t ended;   // the end mark was fed
    uint8_t shared;  // every scanner is the flow cache's
    uint64_t consumed;
    quiven_entry_regexp_scan *scans;
    const quiven_heap *heap;             // of the records
    quiven_entry_regexp_scanning *next;  // in the flow cache's spare list
};

struct quiven_entry_regexp {
    quiven_vec sources;  // quiven_entry_regexp_source, by item id
    uint32_t checked;    // sources the block step has examined
    quiven_entry_regexp_scanning *scanning;
};

extern quiven_module quiven_module_regexp;

// A regexp list: the active node's merged list (with the active-set
// flag), or the heap offset of a quiven_tsentry_regexp_datas (negative:
// none).
struct quiven_entry_regexp_list {
    const quiven_active_regexps *active;
    int64_t list_off;
};

// The request's key regexps (the credential-stuffing expressions, one per
// scanner, each with its key-rule mode in the compiled record's kind): of
// the active set, or of the flow's selected first-layout rule set.  False
// when there are none.
bool quiven_entry_regexp_key_list(const quiven_flow *flow, quiven_entry_regexp_list *out);

// The scanners a flow uses, by image: mapping an image checks all of it,
// so the handle maps each image once for all its flows (under a lock) and
// a flow keeps the mappings it took, so that its entries take them without
// the lock.
struct quiven_entry_regexp_cache;

// With a cache (null: none) the state's scanners come from it.
quiven_entry_regexp *quiven_entry_regexp_create(const quiven_env *env, const quiven_heap *heap,
                                                const quiven_entry_regexp_list *list,
                                                uint8_t from_active,
                                                quiven_entry_regexp_cache *cache = nullptr);
// The flow's cache, made at the first call; null when it cannot be made
// (the states then map their own scanners).
quiven_entry_regexp_cache *quiven_entry_regexp_flow_cache(quiven_flow *flow);
void quiven_entry_regexp_free(const quiven_env *env, quiven_entry_regexp *state);
// Whether a finished entry's scanners go to its flow's cache for the next
// entry of the same list (on by default; the switch is for tests).
void quiven_entry_regexp_reuse_set(bool on);
void quiven_entry_regexp_entry_free(const quiven_env *env, void *state);

int quiven_entry_regexp_process(quiven_entry *entry, quiven_flow *flow);
int quiven_entry_regexp_proc_handler(quiven_entry *entry, quiven_flow *flow,
                                     const quiven_buf_ptr *end);
int quiven_entry_regexp_finalize_handler(quiven_entry *entry, quiven_flow *flow);
int quiven_entry_regexp_remove_attacks(quiven_entry *entry, quiven_flow *flow);
bool quiven_entry_regexp_is_blocked(const quiven_entry *entry, int32_t id);
// The match array of a sources vec (null: 0x90).  0 or -1.
int quiven_entry_regexp_to_stream(const quiven_vec *sources, quiven_obj_stream *s);

#endif  // QUIVEN_ENTRY_REGEXP_H
