// The child layouts that several content parsers build the same way (the
// single child of a decoding parser is quiven_parser_single_child of
// parsers_common.h):
//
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

// Adds entry as a value (kind 1) under key in sub's child store, making the
// key's entry store (key copied) on its first use.  OK or FAIL; on FAIL the
// entry is not taken (a store made for it may stay, empty).
int quiven_parser_keyed_add(quiven_flow *flow, quiven_subentry *sub, const quiven_store_key *key,
                            quiven_entry *entry);

// Attaches a container subentry of `type` with a child store of
// store_type to entry.  The subentry, or null (nothing attached).
quiven_subentry *quiven_parser_container_add(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                                             uint32_t store_type, uint32_t capacity);

#endif  // JV_PARSER_CHILDREN_H
