// The template module "template": short byte patterns found in entries.
// A template has a number whose bit (number mod 32) it sets in the entry's
// template mask when the entry's bytes contain it; the entry check reads
// the mask and the dynamic parsing picks candidate parsers from it.
//
// Byte templates (HEUR_TEMPLATE "<number> <text>") have at most 4 symbols,
// each a byte (0xHH or 'c') or a set ([item,item...], an item a byte or a
// range a-b), unanchored or, after '^' / '$', anchored at the entry's first
// / last non-whitespace byte.  All are matched together, bit-parallel, from
// position tables: per position and byte a match mask and an end mask.
// Every member of a set keeps the end mark at the set's position (template
// files are written against it): a template whose set is not its last
// symbol is already complete when the bytes up to the set match.  Anchored
// templates are tested at one byte, position 0 of their table, so one of
// more than one symbol is never found (a warning at load).
//
// Expression templates (HEUR_TEMPLATE_REGEXP "<number> <modes> <case>
// <expression>") are surrounded scanners glued into units of at most 24
// expressions ("new" starts a unit, "lazy" and "glue" add to it); each unit
// runs over the entry as one scanner.
//
// Streaming keeps the last 3 bytes of a piece as start positions for the
// next one, so the mask does not depend on where the value was cut.
#ifndef QUIVEN_TEMPLATE_H
#define QUIVEN_TEMPLATE_H

#include <orvex.h>

#include <cstddef>
#include <cstdint>

#include "core/quiven_buffer.h"
#include "core/quiven_vector.h"
#include "main/quiven_flow_int.h"

#define QUIVEN_TEMPLATE_POSITIONS 4
#define QUIVEN_TEMPLATE_UNIT_MAX 24
#define QUIVEN_TEMPLATE_CARRY 3

enum quiven_template_table_kind : uint32_t {
    QUIVEN_TMPL_UNANCHORED = 0,
    QUIVEN_TMPL_START = 1,
    QUIVEN_TMPL_END = 2,
    QUIVEN_TMPL_TABLES = 3,
};

struct quiven_template_cell {
    uint32_t match;
    uint32_t end;
};

struct quiven_template_table {
    quiven_template_cell cells[QUIVEN_TEMPLATE_POSITIONS][256];
};

struct quiven_template_unit {
    orvex_scanner *scanner;  // null until the first expression
    uint32_t count;
    uint8_t ids[QUIVEN_TEMPLATE_UNIT_MAX];
};

struct quiven_templates {
    quiven_template_table tables[QUIVEN_TMPL_TABLES];
    int32_t counts[QUIVEN_TMPL_TABLES];  // greatest symbol count; 0: empty
    quiven_vector units;                 // quiven_template_unit *
};

struct quiven_template_state {
    orvex_scanner_state *scans;  // one per unit, null until the first run
    uint32_t carried;
    uint32_t end_result;
    uint8_t carry[QUIVEN_TEMPLATE_CARRY];
    uint8_t first_seen;
    uint8_t final_seen;
};

extern quiven_module quiven_module_template;

// Loaders: 0 or -1 (logged, last error set).  Records loaded before a
// failure stay.
int quiven_template_init(quiven_templates *t, const char *const *values, size_t count,
                         const quiven_env *env);
int quiven_template_regexp_init(const quiven_env *env, quiven_templates *t,
                                const char *const *values, size_t count);
quiven_templates *quiven_template_alloc(const quiven_env *env);
void quiven_template_free(quiven_mem_handle *mem, quiven_templates *t);

// The mask bits of one piece of an entry's data (final: it ends the data).
void quiven_template_match(const quiven_templates *t, quiven_template_state *st, uint32_t *mask,
                           const uint8_t *bytes, size_t len, bool final);
int quiven_template_flow_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end);
int quiven_template_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow);
void quiven_template_entry_init(const quiven_env *env, quiven_metrics_entry *m);
void quiven_template_entry_free(quiven_mem_handle *mem, quiven_metrics_entry *m);

#endif  // QUIVEN_TEMPLATE_H
