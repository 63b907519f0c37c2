/*
 * quiven_flow_tag.h: flow tags, named MessagePack values attached to a
 * flow (quiven_flow.h).
 *
 * Tags carry what travels with a request without being a field of it: the
 * ids of the loaded rule files and the library version (written when the
 * flow is created), the custom ruleset's instructions, request-completion
 * facts, statistics, the flow's time budget and blocked state, and
 * whatever the web server adds (its mode, application, access-list source
 * ...).  Every tag is written unchanged into the serialized request, so a
 * value must be one complete MessagePack value.
 *
 * Names are byte strings (no NUL needed).  They are ordered shorter first,
 * names of equal length by memcmp; quiven_flow_tag_foreach and the
 * serialized request list tags in that order.
 *
 * Ownership.  Without COPY_KEY / COPY_VALUE a tag refers to the caller's
 * bytes, which must then live as long as the flow.  VALUE_OWNED (or
 * KEY_OWNED) without the matching COPY flag hands the caller's buffer over
 * to the tag: it must come from the flow's memory handle
 * (quiven_flow_get_env), and the flow frees it.  Other flag bits are kept
 * and handed back unchanged.
 *
 * The tags the library writes at flow creation ("lom_id",
 * "custom_ruleset_id", "quivendb_id", "libquiven_version",
 * "__disabled_req_parsers") are PROTECTED: no later add, set, upsert or
 * delete changes them.
 *
 * Results: QUIVEN_RC_OK; QUIVEN_RC_ABSENT (-4) no such tag (for add: the
 * tag exists already, nothing changed); QUIVEN_RC_ATTACK (-2) refused by
 * the tag's flags; QUIVEN_RC_FAIL (-1) out of memory (logged under
 * "main.tag").  Threads: as the flow, one at a time.
 */
#ifndef QUIVEN_FLOW_TAG_H
#define QUIVEN_FLOW_TAG_H

#include <stdbool.h>
#include <stdint.h>

#include "quiven.h"
#include "quiven_export.h"
#include "quiven_str.h"

QUIVEN_EXTERN_C_BEGIN

typedef struct quiven_flow quiven_flow;

/* Tag flags. */
#define QUIVEN_TAG_PROTECTED 0x01u   /* neither replaced nor deleted */
#define QUIVEN_TAG_UNDELETABLE 0x02u /* replaced, but not deleted */
#define QUIVEN_TAG_KEY_OWNED 0x04u   /* the key bytes belong to the tag */
#define QUIVEN_TAG_VALUE_OWNED 0x08u /* the value bytes belong to the tag */
#define QUIVEN_TAG_COPY_KEY 0x10u    /* copy the key when recording */
#define QUIVEN_TAG_COPY_VALUE 0x20u  /* copy the value when recording */

/* Adds a new tag.  OK; ABSENT when a tag of that name exists (unchanged);
 * FAIL. */
QUIVEN_EXPORT int quiven_flow_tag_add(quiven_flow *flow, const quiven_str *key,
                                      const quiven_str *value, uint32_t flags);
/* Replaces the tag (name, value and flags) or adds it.  OK; ATTACK when
 * the tag is PROTECTED; FAIL. */
QUIVEN_EXPORT int quiven_flow_tag_upsert(quiven_flow *flow, const quiven_str *key,
                                         const quiven_str *value, uint32_t flags);
/* Replaces an existing tag only.  OK; ABSENT; ATTACK when PROTECTED;
 * FAIL. */
QUIVEN_EXPORT int quiven_flow_tag_set(quiven_flow *flow, const quiven_str *key,
                                      const quiven_str *value, uint32_t flags);
/* The tag's value (a view of its bytes, valid until the tag is replaced or
 * deleted) and flags, into whichever of value and flags is not NULL.  OK
 * or ABSENT. */
QUIVEN_EXPORT int quiven_flow_tag_get(quiven_flow *flow, const quiven_str *key,
                                      quiven_str *value, uint32_t *flags);
QUIVEN_EXPORT bool quiven_flow_tag_exists(quiven_flow *flow, const quiven_str *key);
/* Deletes the tag and what it owns.  OK; ABSENT; ATTACK when PROTECTED or
 * UNDELETABLE. */
QUIVEN_EXPORT int quiven_flow_tag_del(quiven_flow *flow, const quiven_str *key);

/* Called for each tag in order; a non-zero result stops the walk. */
typedef int (*quiven_flow_tag_cb)(const quiven_str *key, const quiven_str *value,
                                  uint32_t flags, void *user);
/* Walks the tags in order (the callback may delete the tag it is given).
 * The first non-zero callback result, else OK. */
QUIVEN_EXPORT int quiven_flow_tag_foreach(quiven_flow *flow, quiven_flow_tag_cb cb, void *user);

/* Writes the statistics tags "stats.selectors", "stats.loms" and
 * "stats.conditions" (arrays of the bit numbers set in the flow's
 * evaluated-selector, applied-rule and met-condition sets); call it before
 * serializing the request.  OK, or the last FAIL / ATTACK met. */
QUIVEN_EXPORT int quiven_flow_gen_stat_tags(quiven_flow *flow);

QUIVEN_EXTERN_C_END

#endif /* QUIVEN_FLOW_TAG_H */
