// The records of the request flow engine: the flow (one HTTP transaction),
// the request with its parts, entries and their subentries, entry stores,
// parser slots, attack groups, flow tags and session records, with the bit
// numbers of their flag fields.  The exported half is include/quiven_flow.h.
//
// Ownership.  Everything hangs off the flow and comes from its memory
// handle; freeing the flow frees it all.
//
//   quiven_flow ---- request ---- root entry (point type 1 http_packet)
//     |  |              |            `- subentry 1: direct map, 8 slots
//     |  |              |                 slot n -> entry store (key n)
//     |  |              |                    kind 1 -> part entry n
//     |  |              `- units, strings, response vector
//     |  `- attack groups (owned; entries link to them)
//     `- tags, active set, bitmaps, module contexts, pending list (links)
//
//   entry --- subentries (array map by point type)
//               `- subentry --- parser slot (instance, arguments, context)
//                     `- child store (by name or index) -> entry stores
//                           `- kinds: {list of entries, kind} sorted by kind
//
// Invariants:
//   1. an entry lies in at most one entry store; `parent_store` names it
//      (null for the request's root entry);
//   2. a store owns one reference of every entry in its lists; an entry
//      listed under two kinds of one store (a bracket holder: kinds 1 and
//      3) holds two references;
//   3. the pending list holds each entry at most once, exactly the entries
//      with marks bit QUIVEN_EM_PENDING;
//   4. the flow holds one reference on its handle, and its memory handle
//      carries the handle's shared checker first and the flow's own second;
//   5. the flow's attack groups are sorted by id; an entry's attack lists
//      hold the groups whose entries contain it, sorted by id.
//
// Neighbours that the engine calls (rule databases, detection heuristics,
// parsers) are declared at the end with the signatures they export;
// until they are part of the build, weak stand-ins in
// main/quiven_flow_hooks.cpp answer for them.
#ifndef QUIVEN_FLOW_INT_H
#define QUIVEN_FLOW_INT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <quiven_flow.h>
#include <quiven_flow_tag.h>
#include <quiven_sessions.h>
#include <quiven_specx.h>

#include "core/quiven_arraymap.h"
#include "core/quiven_buffer.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_heap.h"
#include "core/quiven_list.h"
#include "core/quiven_memory.h"
#include "core/quiven_store.h"
#include "core/quiven_string.h"
#include "core/quiven_vec.h"
#include "core/quiven_vector.h"
#include "main/quiven_attacks.h"
#include "main/quiven_entry_pool_int.h"
#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "main/quiven_point_types.h"
#include "tsdb/quiven_rule_reader.h"
#include "tsdb/quiven_rule_types.h"

struct quiven_entry;
struct quiven_entry_store;
struct quiven_subentry;
struct quiven_gattack;
struct quiven_flow_tag;
// Records of the rule databases (their loaders define them).
struct quiven_active_set;
struct quiven_active_node;
struct quiven_ts_node;

// ---- small records ------------------------------------------------------------

// One bit per number; `count` 64-bit words.
struct quiven_bitmap {
    uint64_t *words;
    uint32_t count;
};

// The run timer of one run: start readings and the totals being raised.
struct quiven_flow_timer {
    timespec mono_start;
    timespec cpu_start;
    timespec mono_total;
    timespec cpu_total;
};

// A piece of a request-body chunk group.  len: bit 63 set when the piece
// ends a final chunk, the length in bits 0-62.
struct quiven_chunk_piece {
    uint64_t offset;  // from the start of the body data
    uint64_t len;
};
#define QUIVEN_CHUNK_PIECE_FINAL (UINT64_C(1) << 63)

// One scan window of the request body: its pieces follow the count.
struct quiven_chunk_group {
    uint64_t count;
    quiven_chunk_piece pieces[];
};

struct quiven_chunk_groups {
    quiven_chunk_group **items;
    uint64_t count;
    uint64_t capacity;
};



// The request's full-response record (64 bytes in the stream writer's
// view): the decision byte and the copy of the settings.
struct quiven_http_rspfull {
    uint8_t decided;
    quiven_rspfull_settings settings;
};

// A credential record: an entry and the SHA-1 digest of its data as 40
// lower-case hexadecimal characters (and a terminating NUL).
struct quiven_credential {
    quiven_entry *entry;
    char digest[41];
};

// The first-layout leaf path element: kind 0 an index, 1 and 2 the special
// values -1 and -2.
struct quiven_lom_leaf {
    uint32_t kind : 2;
    uint32_t index;
};


// ---- the flow -------------------------------------------------------------------

// quiven_flow::state
#define QUIVEN_FS_TS_SELECTED 0x01     // a rule was selected / active set changed
#define QUIVEN_FS_COMPLETION_TAGS 0x02 // request-completion tags written (first layout)
#define QUIVEN_FS_TIME_LIMIT 0x04
#define QUIVEN_FS_TIME_SLICE 0x08
#define QUIVEN_FS_OVERLIMIT 0x10
#define QUIVEN_FS_OVERLIMIT_ATTACK 0x20
#define QUIVEN_FS_FIXED_APPLIED 0x40   // ruleset applied to the fixed entries
#define QUIVEN_FS_CHUNK_SIZE 0x80      // chunk size set explicitly

// quiven_flow::mode
#define QUIVEN_FM_FREEING 0x01
#define QUIVEN_FM_ACTIVE_SET 0x02
#define QUIVEN_FM_CREATED 0x04
#define QUIVEN_FM_RESPONSE_PHASE 0x78  // bits 3-6, set by the response analysis
#define QUIVEN_FM_RESPONSE_SHIFT 3
// A child other than the action name was made under an action subentry:
// until then there is no action extension, so the fixed entries (which
// need both) cannot be there and are not looked for.
#define QUIVEN_FM_ACTION_EXT 0x80

// Allocator kinds of quiven_flow_alloc_with_mem_allocator.
#define QUIVEN_FLOW_ALLOC_AUTO 1     // private with an active-set ruleset, else plain
#define QUIVEN_FLOW_ALLOC_PRIVATE 2

// Chunk size the time limit and the time slice bring unless one was set.
#define QUIVEN_FLOW_DEFAULT_CHUNK 8192u

// Phases of quiven_flow_mark_pending_phases (shifted into entry phases).
#define QUIVEN_PHASE_SELECT 0x1u
#define QUIVEN_PHASE_SCAN 0x2u
#define QUIVEN_PHASE_CHECK 0x4u
#define QUIVEN_PHASE_ALL 0x7u

struct quiven_flow {
    uint32_t next_entry_id;
    uint32_t next_group_id;
    uint8_t state;
    uint8_t mode;
    quiven_env env;
    quiven_heap *ts_heap;
    quiven_http_req *req;
    const quiven_ts_node *selected_node;
    const quiven_rule_reader *rule_reader;  // null: the table of the flow's layout
    const uint32_t *rule_table;
    const uint32_t *selector_table;
    const void *cond_root;
    quiven_bitmap applied_rules;
    const uint32_t *cond_table;
    quiven_active_set *active_set;
    quiven_mem_checker checker;
    quiven_handle *handle;
    quiven_ptrset disabling;  // subentries (quiven_subentry *)
    quiven_vector leaf_path;  // quiven_lom_leaf * (first layout)
    void **module_ctx;        // handle->module_count slots
    uint64_t chunk_size;
    quiven_chunk_groups chunk_groups;
    timespec cpu_total;
    timespec mono_total;
    timespec reported_cpu;
    timespec reported_mono;
    timespec time_limit;
    timespec time_slice;
    timespec slice_start;
    quiven_entry *pending;
    quiven_flow_tag *tags;
    uint32_t tag_count;
    int32_t ts_version;
    quiven_bitmap met_conditions;
    quiven_bitmap evaluated_selectors;
    quiven_vec groups;             // quiven_gattack *, by id
    quiven_vector credentials;     // quiven_credential *
    uint64_t header_limit;         // UINT64_MAX: none
    quiven_vector flagged;         // quiven_entry *
    quiven_vector_iter flagged_iter;  // quiven_rate_limit_sids_first / _next
    quiven_arraymap sessions;      // rule id -> quiven_session_rec *
    uint8_t session_present;
    quiven_session_id session;
    uint8_t run_failed;            // bit 0
    int32_t run_error;             // last error of the failed run
    // The full-response settings handed out by
    // quiven_flow_rspfull_settings_get for the first layout: each flow has
    // its own copy, as flows of one worker interleave.
    quiven_rspfull_settings rspfull;
    // Entry, entry-store and store-list records (main/quiven_entry_pool_int.h).
    quiven_entry_pool pool;
};

// ---- the request ------------------------------------------------------------------

// quiven_http_req::flags
#define QUIVEN_REQ_INVALID 0x01
#define QUIVEN_REQ_FINALIZED 0x02
#define QUIVEN_REQ_START_SET 0x08

// Request parts: slots of the root's http_packet map.
enum quiven_http_part : uint32_t {
    QUIVEN_PART_URI = 0,
    QUIVEN_PART_PATH = 1,
    QUIVEN_PART_QUERY = 2,
    QUIVEN_PART_HEADERS = 3,
    QUIVEN_PART_BODY = 4,
    QUIVEN_PART_RSP_HEADERS = 5,
    QUIVEN_PART_RSP_BODY = 6,
    QUIVEN_PART_SPARE = 7,
    QUIVEN_PARTS = 8,
};

// A specification violation of the request (filled by the validation
// answer reader, main/quiven_specx.cpp).  mode: 1 monitor, 2 block;
// attack_type 32-38; error_type: the service's error code number while
// the answer is read, 0 in the request's copies, whose texts (NUL-ended,
// null when absent) the request owns.
struct quiven_specx_violation {
    int32_t mode;
    uint64_t attack_type;
    uint64_t schema_id;
    uint32_t error_type;
    char *code;
    char *message;
    char *schema_version;
    char *field;
    char *field_current_value;
    char *field_expected_type;
    char *field_name;
    char *field_pattern;
};

struct quiven_specx_violations {
    quiven_specx_violation *records;
    uint32_t capacity;
    uint32_t count;
    uint32_t blocking;    // records with mode 2
    uint32_t monitoring;  // records with mode 1
};


struct quiven_http_req {
    uint8_t flags;
    int64_t instance;  // -1: unset
    uint64_t start;
    quiven_entry *root;
    double probability;
    quiven_vuln units;
    quiven_vuln exp_units;
    uint64_t monitoring_mask;
    quiven_specx_violations violations;
    uint64_t rsp_time;
    uint64_t rsp_len;
    quiven_xstr client_uuid;
    quiven_xstr scheme;
    quiven_xstr method;
    quiven_xstr rsp_status;
    quiven_xstr rem_addr;
    quiven_xstr rem_addr_bytes;  // 4 or 16 bytes, from an entry
    quiven_xstr rem_port;
    quiven_xstr srv_addr;
    quiven_xstr srv_port;
    quiven_xstr srv_proto;
    quiven_http_rspfull rspfull;
    quiven_vector rsp_tokens;  // response token matches
    quiven_entry *rsp_entry;
    quiven_flow *flow;
    quiven_env *env;
};

// ---- entries ----------------------------------------------------------------------

// quiven_entry::type
#define QUIVEN_ET_NOT_PARSED 0x00000001u
#define QUIVEN_ET_TYPE_INHERITED 0x00000002u
#define QUIVEN_ET_STRUCTURAL 0x00000004u
#define QUIVEN_ET_SPARE_PART 0x00000008u
#define QUIVEN_ET_DOC_FINISHED 0x00000010u    // json_doc, gzip or xml on complete data
#define QUIVEN_ET_PARSER_FINISHED 0x00000020u // another parser did
#define QUIVEN_ET_HEURISTICS 0x000007c0u      // bits 6-10
#define QUIVEN_ET_TEMPLATES 0x00000040u       // bit 6
#define QUIVEN_ET_DISTANCE 0x00000080u        // bit 7
#define QUIVEN_ET_TOKENS 0x00000100u          // bit 8
#define QUIVEN_ET_REGEXPS 0x00000200u         // bit 9
#define QUIVEN_ET_DETECT 0x00000400u          // bit 10: the injection-syntax detectors
#define QUIVEN_ET_KNOWN_SHIFT 11
#define QUIVEN_ET_SECOND_SHIFT 18
#define QUIVEN_ET_DEFAULT_SHIFT 25
#define QUIVEN_ET_TYPE_FIELD 0x7fu

inline uint32_t quiven_entry_type_field(uint32_t word, int shift)
{
    return (word >> shift) & QUIVEN_ET_TYPE_FIELD;
}
inline uint32_t quiven_entry_type_with(uint32_t word, int shift, uint32_t type)
{
    return (word & ~(QUIVEN_ET_TYPE_FIELD << shift)) | ((type & QUIVEN_ET_TYPE_FIELD) << shift);
}

// quiven_entry::excluded
#define QUIVEN_EX_TYPE 0x7f
#define QUIVEN_EX_BAD 0x80

// quiven_entry::state
#define QUIVEN_ES_FINISHED 0x01
#define QUIVEN_ES_FINALIZE_PENDING 0x02
#define QUIVEN_ES_NO_NODE 0x04  // with QUIVEN_EX_BAD: no ruleset node exists
#define QUIVEN_ES_FAILED 0x08
#define QUIVEN_ES_KIND 0x70
#define QUIVEN_ES_KIND_SHIFT 4
#define QUIVEN_ES_SENSITIVE 0x80

// quiven_entry::marks
#define QUIVEN_EM_CLIENT_ADDR 0x01
#define QUIVEN_EM_CREDENTIAL 0x02
#define QUIVEN_EM_KEY_RULE 0x0c
#define QUIVEN_EM_KEY_RULE_SHIFT 2
#define QUIVEN_EM_FINAL_SEEN 0x10
#define QUIVEN_EM_PENDING 0x20
#define QUIVEN_EM_CHANGED 0x40
#define QUIVEN_EM_DPAIR 0x80  // the detection binding recorded a pair (not experimental)

// quiven_entry::phases
#define QUIVEN_EP_FLAGGED 0x01
#define QUIVEN_EP_SELECT 0x02
#define QUIVEN_EP_SCAN 0x04
#define QUIVEN_EP_CHECK 0x08
#define QUIVEN_EP_PHASE_SHIFT 1

// Kinds of entries in an entry store.
enum quiven_entry_kind : uint8_t {
    QUIVEN_KIND_VALUE = 1,
    QUIVEN_KIND_KEY = 2,
    QUIVEN_KIND_NESTED = 3,
    QUIVEN_KIND_COMBINED = 4,
};

// A stamp match of an entry (detection heuristics, vexadet/quiven_token.h):
// offset in bits 0-62, bit 63 set when the stamp blocks its attack (the
// blocked bit); length in bits 0-61, bit 62 set once the block step has
// examined the match, bit 63 the experimental flag.
struct quiven_stamp_rec {
    int32_t id;
    int32_t attack_type;
};
struct quiven_stamp_match {
    const quiven_stamp_rec *stamp;
    uint64_t offset;
    uint64_t len;
};
#define QUIVEN_STAMP_MATCH_BLOCKED (UINT64_C(1) << 63)       // in offset
#define QUIVEN_STAMP_MATCH_EXAMINED (UINT64_C(1) << 62)      // in len
#define QUIVEN_STAMP_MATCH_EXPERIMENTAL (UINT64_C(1) << 63)  // in len
#define QUIVEN_STAMP_MATCH_OFFSET (QUIVEN_STAMP_MATCH_BLOCKED - 1)
#define QUIVEN_STAMP_MATCH_LEN (QUIVEN_STAMP_MATCH_EXAMINED - 1)

// The heuristics state of an entry (created and freed by the detection
// heuristics: quiven_metrics_entry_init / _free).  Stamp matches are kept
// ascending by stamp id.
struct quiven_metrics_entry {
    uint32_t metric_mask;
    uint32_t template_mask;
    double distance;
    uint32_t stamp_count;
    quiven_stamp_match *stamps;
    void *token_state;  // the heuristics' own
    void *dist_state;
    void *template_state;
};

struct quiven_entry {
    uint32_t type;
    uint8_t excluded;
    uint8_t state;
    uint8_t marks;
    uint8_t phases;
    uint32_t id;
    int32_t refs;
    uint32_t index;
    int32_t last_array_index;
    uint8_t open_parsers;
    uint8_t open_tracked;
    quiven_buf_chain data;
    quiven_buf_ptr scan_pos;
    uint64_t data_limit;  // UINT64_MAX: none
    quiven_metrics_entry metrics;
    quiven_entry_store *parent_store;
    const quiven_ts_node *ts_node;
    quiven_active_node *active_node;
    quiven_arraymap subentries;   // point type -> quiven_subentry *
    quiven_arraymap module_data;  // module index -> context
    quiven_vec attacks;           // quiven_gattack *, by id
    quiven_vec exp_attacks;
    quiven_entry *pending_next;
    quiven_entry **pending_link;
};

inline uint32_t quiven_entry_kind_of(const quiven_entry *e)
{
    return (e->state & QUIVEN_ES_KIND) >> QUIVEN_ES_KIND_SHIFT;
}
inline bool quiven_entry_finished(const quiven_entry *e)
{
    return (e->state & QUIVEN_ES_FINISHED) != 0;
}
inline bool quiven_entry_sensitive(const quiven_entry *e)
{
    return (e->state & QUIVEN_ES_SENSITIVE) != 0;
}

// One kind of an entry store: the entries of that kind in insertion order.
struct quiven_entry_kind_item {
    quiven_list *entries;  // of quiven_entry *
    uint8_t kind;
};

struct quiven_entry_store {
    quiven_store_key key;
    quiven_subentry *subentry;
    quiven_vec kinds;  // quiven_entry_kind_item, ascending by kind
};
#define QUIVEN_ENTRY_STORE_GROWTH 16

// Flags of quiven_subentry_entry_store_get(_nested).
#define QUIVEN_ESG_SPLIT 0x01     // split bracketed keys
#define QUIVEN_ESG_NO_QUEUE 0x02  // do not queue the new key entry
#define QUIVEN_ESG_BORROW 0x04    // refer to the key bytes instead of copying

// Bracketed keys: at most this many segments are split.
#define QUIVEN_NESTED_MAX_SEGMENTS 10

// ---- subentries and parser slots --------------------------------------------------

// quiven_subentry::word
#define QUIVEN_SUB_STATE 0x0003u
#define QUIVEN_SUB_PREPARED 0u
#define QUIVEN_SUB_OPEN 1u
#define QUIVEN_SUB_CLOSED 2u
#define QUIVEN_SUB_INVALID 3u
#define QUIVEN_SUB_DISABLE 0x0004u
#define QUIVEN_SUB_REMOVE 0x0008u
#define QUIVEN_SUB_TYPE 0x07f0u
#define QUIVEN_SUB_TYPE_SHIFT 4
#define QUIVEN_SUB_NO_TS_STORE 0x0800u
#define QUIVEN_SUB_EXPERIMENTAL 0x1000u
#define QUIVEN_SUB_SENSITIVE_OWNER 0x2000u
#define QUIVEN_SUB_NESTING_CLOSED 0x4000u
#define QUIVEN_SUB_NESTING_COUNTED 0x8000u

// The depth budget of a parser with no same-type parser above it.
#define QUIVEN_PARSER_DEPTH_UNLIMITED 4294967294u

struct quiven_parser_slot {
    void *instance;
    quiven_parser_args *args;
    void *ctx;
    uint32_t level;
    int32_t nesting;
    int32_t depth;  // -1 when created
};

struct quiven_subentry {
    uint16_t word;
    quiven_entry *entry;
    quiven_parser_slot *slot;
    quiven_store *children;
    const void *ts_link;  // type record of this point type under the entry's node
};

inline uint32_t quiven_subentry_type(const quiven_subentry *s)
{
    return (s->word & QUIVEN_SUB_TYPE) >> QUIVEN_SUB_TYPE_SHIFT;
}
inline uint32_t quiven_subentry_state(const quiven_subentry *s)
{
    return s->word & QUIVEN_SUB_STATE;
}
inline void quiven_subentry_state_set(quiven_subentry *s, uint32_t state)
{
    s->word = static_cast<uint16_t>((s->word & ~QUIVEN_SUB_STATE) | (state & QUIVEN_SUB_STATE));
}

// Called for every new child store of a subentry: notes a child of an
// action subentry other than the name (key 0), see QUIVEN_FM_ACTION_EXT.
inline void quiven_flow_note_child_store(quiven_flow *flow, const quiven_subentry *sub,
                                         const quiven_store_key *key)
{
    if (quiven_subentry_type(sub) == QUIVEN_PT_ACTION &&
        ((key->flags & QUIVEN_STORE_KEY_KIND) != QUIVEN_STORE_KEY_INT || key->num != 0))
        flow->mode |= QUIVEN_FM_ACTION_EXT;
}

// ---- attack groups ------------------------------------------------------------------

// Detector classes (the rows of a group).
enum quiven_gattack_class : uint32_t {
    QUIVEN_GA_STAMP = 0,
    QUIVEN_GA_REGEXP = 1,
    QUIVEN_GA_DPAIR = 2,
    QUIVEN_GA_GPATTERN = 3,
    QUIVEN_GA_CLASSES = 4,
};

// Block kinds (blocked_count index); every caller uses HYBRID.
#define QUIVEN_ATTBLOCK_KINDS 3
#define QUIVEN_ATTBLOCK_HYBRID 2

#define QUIVEN_GA_ITEM_HYBRID 0x1u

struct quiven_gattack_item {
    int32_t id;
    uint32_t blocked_count[QUIVEN_ATTBLOCK_KINDS];
    uint32_t flags;
};

// quiven_gattack::type
#define QUIVEN_GA_TYPE 0x3f
#define QUIVEN_GA_EXPERIMENTAL 0x40
#define QUIVEN_GA_BLOCKED_ALL 0x80
// quiven_gattack::flags
#define QUIVEN_GA_HYBRID 0x01
#define QUIVEN_GA_VULN_COUNTED 0x02

struct quiven_gattack {
    quiven_entry *ent_last;
    quiven_vec entries;          // quiven_entry *, ascending by id
    quiven_vec blocked_entries;  // quiven_entry *, ascending by id
    quiven_vec rows[QUIVEN_GA_CLASSES];  // quiven_gattack_item, ascending by id
    uint32_t id;
    uint8_t type;
    uint8_t flags;
};

// ---- flow tags and sessions ---------------------------------------------------------

// One tag (flags: QUIVEN_TAG_* of include/quiven_flow_tag.h), a node of
// the flow's red-black tree ordered shorter names first, then by memcmp.
struct quiven_flow_tag {
    quiven_flow_tag *left;
    quiven_flow_tag *right;
    quiven_flow_tag *parent;
    uint32_t color;  // 1 red, 0 black
    quiven_str key;
    quiven_str value;
    uint32_t flags;
};

// A session rule's parts seen so far.
struct quiven_session_rec {
    uint16_t parts;
    uint16_t present;
    quiven_vector entries;
};

// ---- engine operations used across the subsystem -----------------------------------
// (defined in main/quiven_flow.cpp, quiven_entry.cpp, quiven_http.cpp,
// quiven_subentry.cpp, quiven_entry_tree.cpp and quiven_gattacks.cpp)

// Entries (see include/quiven_flow.h for the exported ones).
// quiven_entry_free without a result, for owners (quiven_owned).
void quiven_entry_drop(quiven_flow *flow, quiven_entry *entry);
int quiven_entry_finalize(quiven_flow *flow, quiven_entry *entry);
void quiven_entry_mark_changed(quiven_entry *entry);
quiven_entry *quiven_entry_parent_get(const quiven_entry *entry);
quiven_subentry *quiven_subentry_parent_get(const quiven_subentry *sub);
quiven_subentry *quiven_entry_parser_subentry_get(const quiven_entry *entry);
quiven_entry *quiven_entry_parser_source_get(const quiven_entry *entry);
bool quiven_entry_is_experimental(const quiven_entry *entry);
quiven_subentry *quiven_entry_subentry_get(const quiven_entry *entry, uint32_t type);
int quiven_entry_subentry_add(quiven_flow *flow, quiven_entry *entry, quiven_subentry *sub);
int quiven_entry_subentry_add_ts(quiven_entry *entry, quiven_flow *flow, quiven_subentry *sub);
int quiven_entry_subentries_clear(quiven_flow *flow, quiven_entry *entry);
int quiven_entry_try_finalize(quiven_flow *flow, quiven_entry *entry);
int quiven_entry_finalize_pending(quiven_flow *flow, quiven_entry *entry, uint32_t flags);
#define QUIVEN_FINALIZE_QUEUE 0x1u

// Subentries.
quiven_subentry *quiven_subentry_alloc_int(const quiven_env *env, uint32_t type);
quiven_subentry *quiven_subentry_alloc(const quiven_env *env, uint32_t type);
quiven_subentry *quiven_parser_subentry_alloc(quiven_flow *flow, uint32_t type, uint32_t state);
void quiven_subentry_free(quiven_flow *flow, quiven_subentry *sub);
quiven_store *quiven_subentry_store_get(const quiven_env *env, quiven_subentry *sub,
                                        uint32_t store_type, uint32_t capacity);
void quiven_ptr_vector_free(const quiven_env *env, quiven_vector *vec);

// Entry stores.
quiven_entry_store *quiven_entry_store_alloc(const quiven_env *env, quiven_subentry *sub);
int quiven_entry_store_add(const quiven_env *env, quiven_entry_store *store, uint32_t kind,
                           quiven_entry *entry);
// A new value entry (kind 1) under integer key `key` of a subentry's child
// store (the key's entry store made on its first use); null on failure.
quiven_entry *quiven_subentry_int_value_add(quiven_flow *flow, quiven_subentry *sub, uint32_t key);
// A new value entry (kind 1) added to the store; null on failure.
quiven_entry *quiven_entry_store_value_add(quiven_flow *flow, quiven_entry_store *store);
quiven_entry *quiven_entry_store_first(const quiven_entry_store *store, uint32_t kind);
const quiven_entry_kind_item *quiven_entry_store_kind(const quiven_entry_store *store,
                                                      uint32_t kind);
uint32_t quiven_entry_store_count(const quiven_entry_store *store, uint32_t kind);
void quiven_entry_store_free(quiven_flow *flow, quiven_entry_store *store);
// The store's own parts (kinds array, key text, record), not its entries;
// the lists are to be freed before (quiven_entry_kind_list_free).
void quiven_entry_store_record_free(quiven_mem_handle *mem, quiven_entry_store *store);
// A store kind's entry list: its nodes and the record, not the entries.
void quiven_entry_kind_list_free(quiven_mem_handle *mem, quiven_list *list);
int quiven_subentry_entry_store_get(quiven_subentry *sub, const quiven_store_key *key,
                                    quiven_flow *flow, quiven_entry_store **result,
                                    uint32_t flags);
int quiven_subentry_entry_store_get_nested(quiven_subentry *sub, const quiven_store_key *key,
                                           int *split, quiven_flow *flow,
                                           quiven_entry_store **result, uint32_t flags);
int quiven_entry_store_combine(quiven_entry_store *store, quiven_flow *flow, bool last,
                               bool finalize);
int quiven_entry_store_combined_close(quiven_store *children, quiven_flow *flow, bool last);
int quiven_entry_store_stamps_collect(const quiven_env *env, const quiven_entry_store *store,
                                      quiven_arraymap *map);

// Sensitive entries, credentials, client address, nesting.
int quiven_entry_mark_sensitive(const quiven_env *env, quiven_entry *entry);
int quiven_entry_key_rule_set(quiven_flow *flow, quiven_entry *entry, uint32_t mode);
int quiven_entry_credential_add(quiven_flow *flow, quiven_entry *entry);
void quiven_entry_client_addr_take(quiven_flow *flow, quiven_entry *entry);
uint32_t quiven_parser_depth_get(const quiven_subentry *sub);
// Subentry callbacks of walks started at a parser subentry `start` (visitor
// flags: skip nested kinds, enter); the walk's user record is this.
struct quiven_nesting_walk {
    quiven_subentry *start;
    quiven_flow *flow;
    int32_t value;
};
int quiven_parser_nesting_max(quiven_subentry *x, void *user, uint32_t phase);
int quiven_parser_nesting_check(quiven_subentry *x, void *user, uint32_t phase);
int quiven_entry_data_bomb_add(quiven_entry *entry, quiven_flow *flow);
int quiven_check_file_upload_policy(quiven_flow *flow, quiven_entry *entry);
int quiven_chunk_piece_count(const quiven_buf_ptr *pos, const quiven_buf_piece *piece, void *ud);
int quiven_chunk_piece_add(const quiven_buf_ptr *pos, const quiven_buf_piece *piece, void *ud);

// Flow.
int quiven_flow_mark_pending_phases(quiven_flow *flow, quiven_entry *entry, uint32_t phases);
void quiven_flow_pending_unlink(quiven_flow *flow, quiven_entry *entry);
int quiven_flow_timer_start(quiven_flow *flow, quiven_flow_timer *timer);
int quiven_flow_timer_check(quiven_flow *flow, quiven_flow_timer *timer);
// Adds the time since the last reading to the timer's and the flow's
// totals without testing any limit; the thread CPU clock's reading.
timespec quiven_flow_timer_update(quiven_flow *flow, quiven_flow_timer *timer);
// Whether a limit, a slice or the ruleset's time-limit record can make
// quiven_flow_timer_check answer other than OK: without one the run loop
// reads the clocks only when it ends.
bool quiven_flow_timer_limited(const quiven_flow *flow);
// The same for a run loop that asks after every entry: the first layout's
// answer depends only on where the selection stands, so it is read from
// the rules once for each place (the active set changes in place, other
// readers are asked every time).  Zeroed before the loop.
struct quiven_flow_limit_memo {
    const quiven_heap *heap;
    const quiven_ts_node *node;
    bool selected;
    bool in_request;
    bool valid;
    bool limited;
};
bool quiven_flow_timer_limited_memo(const quiven_flow *flow, quiven_flow_limit_memo *memo);
const quiven_rspfull_settings *quiven_flow_rspfull_settings_get(quiven_flow *flow);
void quiven_flow_chunk_groups_free(quiven_flow *flow);
bool quiven_flow_freeing(const quiven_flow *flow);
int quiven_flow_overlimit_attack(quiven_flow *flow);

// Request.
int quiven_http_add_pending(quiven_http_req *req, uint32_t part, uint32_t type,
                            const quiven_store_key *name, const quiven_str *value, bool last);
// Frees the request's units, strings, root entry and response data, and
// the record (called by quiven_flow_free).
void quiven_http_req_destroy(quiven_flow *flow, quiven_http_req *req);
int has_http_next_part(const quiven_http_req *req, uint32_t part);
quiven_entry *quiven_http_part_entry(const quiven_http_req *req, uint32_t part);

// The walker over the entry tree and its release visitors.
#define QUIVEN_VISIT_SKIP_NESTED 0x01u
#define QUIVEN_VISIT_SKIP_CLOSED 0x02u
#define QUIVEN_VISIT_ENTER 0x04u
#define QUIVEN_VISIT_LEAVE 0x08u
#define QUIVEN_VISIT_MISSING 0x10u
#define QUIVEN_VISIT_SYSTEM_STACK 0x20u
#define QUIVEN_PHASE_ENTER 4u
#define QUIVEN_PHASE_LEAVE 8u
#define QUIVEN_PHASE_MISSING 16u

struct quiven_entry_visitor {
    int (*entry_cb)(quiven_entry *entry, void *user, quiven_entry_kind_item *kind,
                    uint32_t phase);
    int (*subentry_cb)(quiven_subentry *sub, void *user, uint32_t phase);
    int (*store_cb)(quiven_entry_store *store, void *user, uint32_t phase);
    int (*kind_cb)(quiven_entry_kind_item *kind, void *user, quiven_entry_store *store,
                   uint32_t phase);
    const uint32_t *kinds;
    uint32_t kinds_count;
    uint32_t flags;
};

int quiven_subentry_traverse(quiven_subentry *sub, const quiven_entry_visitor *visitor,
                             void *user, const quiven_env *env);
int quiven_entry_traverse(quiven_entry *entry, const quiven_entry_visitor *visitor, void *user,
                          const quiven_env *env);
// Releases a subentry and everything below it (mode bit 0 keeps the
// subentry's record, bit 1 its parser instance).
#define QUIVEN_RELEASE_KEEP_RECORD 0x1u
#define QUIVEN_RELEASE_KEEP_PARSER 0x2u
int quiven_subentry_release_tree(quiven_flow *flow, quiven_subentry *sub, uint32_t mode);
// The same, calling notify(object, arg) at each object's leave call before
// it is released (the object: an entry, subentry, entry store or kind item).
using quiven_release_notify = void (*)(void *object, void *arg);
int quiven_subentry_release_tree_notify(quiven_flow *flow, quiven_subentry *sub, uint32_t mode,
                                        quiven_release_notify notify, void *arg);
// Releases an entry whose last reference was dropped and whose subentries
// were released already.
void quiven_entry_release_record(quiven_flow *flow, quiven_entry *entry);

// Attack groups (main/quiven_gattacks.cpp).
int quiven_gattack_entry_add_attack(quiven_flow *flow, quiven_entry *entry,
                                    const quiven_gattack_item *item, uint32_t type,
                                    bool experimental, uint32_t cls);
int quiven_gattack_entry_block_attack(quiven_flow *flow, quiven_entry *entry,
                                      const quiven_gattack_item *item, uint32_t type,
                                      bool experimental, uint32_t kind, uint32_t cls);
int entry_block_attack_type(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                            bool experimental, uint32_t kind);
int quiven_gattack_entry_block_types(quiven_flow *flow, quiven_entry *entry, uint64_t mask,
                                     uint32_t kind);
int quiven_gattack_entry_remove_attack(quiven_flow *flow, quiven_entry *entry,
                                       const quiven_gattack_item *item, uint32_t type,
                                       bool experimental, uint32_t cls);
int quiven_gattack_remove_entry(quiven_flow *flow, quiven_entry *entry);
int quiven_gattack_entry_reevaluate(quiven_flow *flow, quiven_entry *entry);
void quiven_gattack_free(quiven_flow *flow, quiven_gattack *group);
void quiven_gattack_flow_free_all(quiven_flow *flow);
uint64_t quiven_gattack_entry_mask(const quiven_entry *entry, bool experimental,
                                   bool include_blocked);
uint64_t quiven_gattack_entry_unblocked_mask(const quiven_entry *entry, bool experimental);
uint64_t quiven_gattack_entry_mask_both(const quiven_entry *entry, bool include_blocked);
uint64_t quiven_gattack_entry_unblocked_mask_both(const quiven_entry *entry);
bool quiven_gattack_is_blocked(const quiven_gattack *group);
bool quiven_gattack_class_is_blocked(const quiven_gattack *group, uint32_t cls);
bool quiven_gattack_attack_is_blocked(const quiven_gattack *group, const quiven_gattack_item *item);
uint32_t quiven_gattack_attack_blkcnt(const quiven_gattack *group, const quiven_gattack_item *item);
bool quiven_gattack_entry_is_blocked(const quiven_gattack *group, const quiven_entry *entry);
// Index of the item with that id in the row of a class, or -1.
int64_t quiven_gattack_item_find(const quiven_gattack *group, const int32_t *id, uint32_t cls);
quiven_gattack_item *quiven_gattack_item_get(const quiven_gattack *group, uint64_t idx,
                                             uint32_t cls);
void quiven_gattack_attack_remove_by_idx(quiven_flow *flow, quiven_gattack *group, uint32_t cls,
                                         uint64_t idx);
void quiven_gattack_vec_remove_group(quiven_flow *flow, quiven_vec *vec, quiven_gattack *group);
int quiven_gattack_vuln_toggle(quiven_flow *flow, quiven_gattack *group, bool on);
// Recomputes the exemption of every group of the flow; the commit runs it
// before the blocking decision, so that the verdict does not depend on
// which entries were still being decoded when a run stopped.  0 or -1.
int quiven_gattack_flow_reevaluate(quiven_flow *flow);

// Flow tags (main/quiven_flow_tag.cpp; the exported ones are in
// include/quiven_flow_tag.h).
int quiven_flow_tag_record(quiven_flow *flow, quiven_flow_tag *tag, const quiven_str *key,
                           const quiven_str *value, uint32_t flags);
void quiven_flow_tag_clear(quiven_flow *flow);
void quiven_flow_tag_free_all(quiven_flow *flow);
int quiven_flow_tags_init(quiven_flow *flow);
int quiven_flow_tag_upsert_time(quiven_flow *flow, const char *name, const timespec *ts);
int quiven_flow_tag_add_lom_leaf_path(quiven_http_req *req, quiven_flow *flow);
int quiven_flow_tag_request_completion(quiven_flow *flow);
int quiven_flow_tag_finalize_request_body_chunks(quiven_flow *flow);
// The MessagePack array of the numbers of the bits set, ascending, in a
// quiven_str of env memory (the record and its bytes are two blocks);
// null when memory runs out.
quiven_str *bitmap_to_mp_array(const quiven_env *env, const quiven_bitmap *bitmap);

// Sessions (main/quiven_sessions.cpp).
int quiven_sessions_insert_chunk(const quiven_env *env, quiven_arraymap *sessions,
                                 uint32_t rule_id, uint32_t part, uint32_t parts,
                                 quiven_entry *entry);
int quiven_sessions_get_session(jlog *log, const quiven_arraymap *sessions,
                                quiven_session_id *out);
// Frees every session record (not the entries) and the map.
void quiven_sessions_free(quiven_mem_handle *mem, quiven_arraymap *sessions);

// Validation answers (main/quiven_specx.cpp).
void quiven_specx_violations_init(quiven_specx_violations *v);
void quiven_specx_violations_clear(quiven_mem_handle *mem, quiven_specx_violations *v);
void quiven_specx_violations_free(quiven_mem_handle *mem, quiven_specx_violations *v);
// Appends a copy of record (the request's copy: error_type 0, texts
// copied); a failure is logged and the record dropped.
void quiven_specx_add_error(const quiven_env *env, quiven_specx_violations *v,
                            const quiven_specx_violation *record);

// ---- neighbours (weak stand-ins in main/quiven_flow_hooks.cpp) ----------------------
//
// What the engine calls of the rule databases is declared in
// tsdb/quiven_rule_types.h, tsdb/quiven_rule_reader.h and
// tsdb/quiven_rule_walk.h.

// The point of an entry (with its pollution element) as text, for log
// lines (marsh/quiven_marsh.cpp); writes at most cap bytes, NUL included;
// the empty text when the point cannot be built or does not fit.
int quiven_entry_point_text(const quiven_env *env, const quiven_entry *entry, char *buf,
                            size_t cap);

// Entry tree navigation: the entry at a point (a NULL-terminated list of
// names from the request's root), or null.
quiven_entry *quiven_entry_tree_navigate_by_point(quiven_entry *root, const char *const *point);

// Parsers: prepares the parser of a point type on an entry (its parser
// subentry, open, out); 0, -4 (switched off or closed) or -1.
int quiven_entry_parser_prepare(quiven_entry *entry, uint32_t type, quiven_flow *flow,
                                quiven_subentry **out);
// Parsers: attaches the multipart parser with a copy of the boundary to a
// request body entry and closes its urlenc parser; 0 or -1.
int quiven_http_body_multipart_attach(quiven_http_req *req, quiven_entry *body,
                                      const char *boundary, size_t len);

// The rules of the flow, as the engine asks its questions of them
// (tsdb/quiven_rule_reader.h): the table of its layout, and its selection.
// Inline: the entry check asks several questions of every entry.
inline const quiven_rule_reader &quiven_flow_rules(const quiven_flow *flow)
{
    if (flow->rule_reader != nullptr)
        return *flow->rule_reader;
    return (flow->mode & QUIVEN_FM_ACTIVE_SET) ? quiven_active_set_rules : quiven_first_layout_rules;
}
inline quiven_selected_rules quiven_flow_selected_rules(const quiven_flow *flow)
{
    return quiven_selected_rules{flow->ts_heap, flow->active_set, flow->selected_node,
                                 (flow->state & QUIVEN_FS_TS_SELECTED) != 0, flow->req != nullptr};
}
// The rule node of an entry, as the rules' questions take it.
inline quiven_rule_node quiven_entry_rule_node(const quiven_entry *entry)
{
    return quiven_rule_node{entry->ts_node, entry->active_node};
}
// The response-point mode of an entry's rule node (0 none, 1 keep the
// value, 2 or 3 keep its SHA-1); 0 without a flow or entry.
uint32_t quiven_entry_response_point_mode(const quiven_flow *flow, const quiven_entry *entry);

// Detection heuristics.
int quiven_metrics_entry_init(const quiven_env *env, quiven_entry *entry);
void quiven_metrics_entry_free(const quiven_env *env, quiven_entry *entry);
void quiven_http_req_rsp_data_destroy(quiven_http_req *req);
bool quiven_entry_regexp_is_blocked(const quiven_entry *entry, int32_t id);
bool quiven_ld_dpair_isset(const quiven_entry *entry, uint32_t group, uint32_t bit);
// The attack types the injection-syntax binding reports on this handle.
uint64_t quiven_ld_attack_mask(const quiven_handle *handle);

#endif  // QUIVEN_FLOW_INT_H
