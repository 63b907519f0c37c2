// The XML parser (point type 19 `xml`): drives libxml2's SAX2 push parser
// with handlers of its own over an entry's bytes as they arrive, and turns
// the document into child entries.  Before any byte reaches libxml2 the
// first bytes and the XML declaration are examined (xml_decl.cpp).
//
//   entry --xml subentry (single slot)
//              `- document entry
//                   |- xml_tag (hash map by qualified name)
//                   |    `- "a": key "a", structural value --xml_tag_array--> #0, #1: elements
//                   |                element --xml_attr (hash map)  --> "x": value, key
//                   |                        --xml_tag, xml_comment, xml_pi (children)
//                   |- xml_dtd (single slot): key (root name), value (system id, xxe)
//                   `- xml_dtd_entity (vector): #n key (entity name), value (system id, xxe)
//
// Qualified names are "URI|prefix|local", an empty URI or prefix left out
// with its bar.  Element entries receive their character data, CDATA and
// entity references ("&name;") in document order.
//
// Safety.  Nothing is ever loaded from outside: the context has
// XML_PARSE_NONET and never NOENT, DTDLOAD or DTDVALID; entity
// substitution, subset loading and validation are forced off on the
// context whatever the process defaults are; the entity resolver returns
// no input.  libxml2's own limits stay on (no XML_PARSE_HUGE).
//
// Memory.  Entries, node records and the declaration buffer come from the
// flow's memory handle.  libxml2's allocator is process-wide (xmlMemSetup)
// and may already be in use by other libraries of the process when this
// library loads, so its allocations are not charged per flow; they are
// bounded by libxml2's own limits (name, text and dictionary sizes,
// entity amplification, nesting depth) and by the entry's data limit.
//
// Logs on "parser.xml".
#ifndef JV_PARSER_XML_H
#define JV_PARSER_XML_H

#include <libxml/parser.h>

#include <cstdint>

#include "main/parsers/parsers_common.h"

// quiven_xml_args::flags
#define QUIVEN_XML_ARGS_OWNED 0x1u        // freed by arg_destroy
#define QUIVEN_XML_ARGS_PASSIVE_DTD 0x2u  // DTD declarations neither recorded nor handed on

struct quiven_xml_args {
    quiven_parser_args common;
    uint8_t flags;
    uint32_t max_depth;        // open nodes; 0 none
    uint32_t max_attr_name;    // qualified attribute name length; 0 none
    uint32_t max_elem_name;    // qualified element name length; 0 none
};

// quiven_xml_state::flags
#define QUIVEN_XML_OWNED 0x1u
#define QUIVEN_XML_FAILED 0x2u          // the parse answers FAIL
#define QUIVEN_XML_STOP 0x4u            // no more bytes go to libxml2
#define QUIVEN_XML_ATTACK 0x8u          // an attack or ATTACK answer in this call
#define QUIVEN_XML_IGNORE 0x10u         // feed nothing (before the declaration, after a loop)
#define QUIVEN_XML_CLOSED 0x20u         // libxml2 closed or never to be used
#define QUIVEN_XML_HELD_SHIFT 6         // bits 6-9: first bytes held
#define QUIVEN_XML_HELD 0x3c0u
#define QUIVEN_XML_DECL_SHIFT 10        // bits 10-13: declaration state
#define QUIVEN_XML_DECL 0x3c00u
#define QUIVEN_XML_DECL_OK 0x4000u      // the declaration step completed normally
#define QUIVEN_XML_INVALID_DONE 0x8000u
#define QUIVEN_XML_INVALID_PENDING 0x10000u
#define QUIVEN_XML_HAS_EXT_ENTITY 0x20000u
#define QUIVEN_XML_HAS_ELEMENT 0x40000u
// libxml2 stopped while the declaration was still being collected: the
// answer waits for the declaration's verdict (NOT well-formed after an
// accepted one, a quiet close after a rejected one), as in one piece.
#define QUIVEN_XML_ERROR_DEFERRED 0x80000u

// Declaration states.
enum quiven_xml_decl_state : uint32_t {
    QUIVEN_XML_DECL_FIRST = 0,   // collecting the first bytes
    QUIVEN_XML_DECL_BLANKS = 1,  // skipping blanks before the declaration
    QUIVEN_XML_DECL_COLLECT = 2, // collecting the declaration
    QUIVEN_XML_DECL_DONE = 3,
};

// Node kinds of the node stack.
enum quiven_xml_node_kind : uint32_t {
    QUIVEN_XML_NODE_ELEMENT = 0,
    QUIVEN_XML_NODE_PI = 1,
    QUIVEN_XML_NODE_COMMENT = 2,
    QUIVEN_XML_NODE_DOCUMENT = 3,
};

struct quiven_xml_node {
    uint32_t kind;
    quiven_entry *entry;  // receives the node's text
};

// The declaration buffer (flow memory): used, capacity, then the bytes.
struct quiven_xml_decl_buf {
    uint32_t used;
    uint32_t capacity;
    char bytes[];
};

struct quiven_xml_state {
    uint32_t flags;
    uint32_t family;           // encoding family of the first bytes
    uint64_t resume;           // libxml2 is fed from here in the current piece
    uint8_t first[8];          // first bytes, held until the encoding is known
    quiven_xml_args args;      // own copy
    xmlParserCtxtPtr ctxt;     // created at the first feeding
    quiven_entry *parsed;
    quiven_subentry *sub;      // the parser subentry
    quiven_vector nodes;       // quiven_xml_node *, innermost last
    quiven_flow *flow;         // set at every parse call
    quiven_entry *doc;         // the document entry
    quiven_xml_decl_buf *decl;
    xmlEntity empty_entity;    // the passive-DTD answer of entity lookups
    // libxml2 is fed in blocks of QUIVEN_XML_BLOCK bytes at fixed offsets
    // of what it reads, whatever the pieces: its push parser answers
    // differently for some cuts (a partial character before the end, a
    // carriage return at the end of a slice), so it must see the same
    // sequence of slices for every chunking.
    char *block;               // flow memory, created at the first feeding
    uint32_t block_used;
    uint32_t slices;           // slices fed (logs)
};

#define QUIVEN_XML_BLOCK 4096u

// Step answers of the declaration step besides OK, ATTACK and FAIL: the
// declaration step completed normally (now or earlier).
#define QUIVEN_XML_COMPLETED 1

inline uint32_t quiven_xml_decl_state_get(const quiven_xml_state *s)
{
    return (s->flags & QUIVEN_XML_DECL) >> QUIVEN_XML_DECL_SHIFT;
}
inline void quiven_xml_decl_state_set(quiven_xml_state *s, uint32_t state)
{
    s->flags = (s->flags & ~QUIVEN_XML_DECL) | ((state << QUIVEN_XML_DECL_SHIFT) & QUIVEN_XML_DECL);
}
inline uint32_t quiven_xml_held_get(const quiven_xml_state *s)
{
    return (s->flags & QUIVEN_XML_HELD) >> QUIVEN_XML_HELD_SHIFT;
}
inline void quiven_xml_held_set(quiven_xml_state *s, uint32_t n)
{
    s->flags = (s->flags & ~QUIVEN_XML_HELD) | ((n << QUIVEN_XML_HELD_SHIFT) & QUIVEN_XML_HELD);
}

extern const quiven_parser_ops quiven_parser_xml_ops;

void *quiven_parser_xml_args_create(const quiven_env *env);
int64_t quiven_parser_xml_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys);
void *quiven_parser_xml_arg_clone(const quiven_env *env, const void *args, uint32_t type);
void quiven_parser_xml_arg_destroy(const quiven_env *env, void *args);
void *quiven_parser_xml_create(const quiven_env *env, void *args, void *ctx);
void quiven_parser_xml_destroy(const quiven_env *env, void *instance);
// OK, FAIL, ATTACK (an attack recorded in this call) or ABSENT (the bytes
// are not well-formed XML after an accepted or absent declaration).
int quiven_parser_xml_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end);
// OK or FAIL.
int quiven_parser_xml_finish(quiven_subentry *sub, quiven_flow *flow);

// ---- the declaration step (xml_decl.cpp) -----------------------------------------

// The first part of the piece step: examines the first bytes and the
// declaration.  OK, QUIVEN_XML_COMPLETED, ATTACK (an invalid declaration
// recorded in this call) or FAIL.
int quiven_xml_header_parse(quiven_xml_state *s, const char *bytes, size_t len, bool final);
// Records a pending invalid declaration (see xml_decl.cpp): OK, ATTACK or FAIL.
int quiven_xml_header_attack_chk(quiven_xml_state *s);
// Releases the flow's cached converters (the xml module's flow_free).
void quiven_xml_iconv_cache_free(const quiven_env *env, void *ctx);

// ---- shared by both halves ---------------------------------------------------------

// The document entry, created in the parser subentry's single slot.  Null
// after a failure (logged).
quiven_entry *quiven_xml_doc_entry_create(quiven_xml_state *s);
// Records attack `type` with group pattern `pattern` on the entry.  OK or FAIL
// ("Cannot process new gpatt for attack groups").
int quiven_xml_attack_add(quiven_xml_state *s, quiven_entry *e, uint32_t type, int32_t pattern);
// Whether the flow is analysing a response.
bool quiven_xml_in_response(const quiven_flow *flow);

#endif  // JV_PARSER_XML_H
