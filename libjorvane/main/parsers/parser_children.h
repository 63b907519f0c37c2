// The child layouts that several content parsers build the same way:
//
//   stub child       sub --stub store-- [#0] -> one value entry
//                    (a decoding parser's single decoded value)
//   keyed value      sub --keyed store-- [key] -> value entries, in order
//                    (no key entry: the key is the store's alone)
//   container        entry --subentry of a point type-- own child store
//                    (a structure the parser fills: a dictionary, an array)
//
// Results are the QUIVEN_RC_* codes; nothing here logs but the allocators.
#ifndef JV_PARSER_CHILDREN_H
#define JV_PARSER_CHILDREN_H

#include <cstdint>

#include "main/quiven_flow_int.h"

// Gives sub a stub child store (when it has no store yet) with an entry
// store under integer key 0 holding a new value entry.  The entry (owned by
// the store), or null when memory runs out.
quiven_entry *quiven_parser_stub_child(quiven_flow *flow, quiven_subentry *sub);

// Adds entry as a value (kind 1) under key in sub's child store, making the
// key's entry store (key copied) on its first use.  OK or FAIL; on FAIL the
// entry is not taken (a store made for it may stay, empty).
int quiven_parser_keyed_add(quiven_flow *flow, quiven_subentry *sub, const quiven_store_key *key,
                            quiven_entry *entry);

// Attaches a container subentry of `type` with a child store of
// store_type to entry.  The subentry, or null (nothing attached).
quiven_subentry *quiven_parser_container_add(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                                             uint32_t store_type, uint32_t capacity);

// The flow engine's hand-over of a parser chain to a decoded child: the
// child's known type becomes the parent's next type; when that type is set
// and the parent holds a parser subentry of it with arguments, a prepared
// parser subentry of that type with a clone of them is attached to the
// child; the parent's "type given by the parent" bit (QUIVEN_ET_TYPE_INHERITED)
// is copied.  OK, or FAIL (the clone freed).  Weak: the flow engine's own
// definition takes its place once it is built.
int quiven_entry_parser_inherit(quiven_flow *flow, quiven_entry *parent, quiven_entry *child);

#endif  // JV_PARSER_CHILDREN_H
