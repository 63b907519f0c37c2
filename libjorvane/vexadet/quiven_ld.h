// The injection-syntax detection binding "vexadet": libvexa's detectors
// (SQL, shell, path traversal) run over the entries that the flow engine
// marks for detection (bit QUIVEN_ET_DETECT of the type word), and their
// detections become attack items of the detection-pair class.
//
// Load time.  The general rule database's HEUR_DETECT records, one per
// line "<detector> <context type> <attack type>", build the detection
// descriptor (tsdb/ts_detect_desc.h), the module's handle context:
//
//   quiven_detect_desc
//     detectors: name -> quiven_detect_desc_entry   (insertion index = detector index)
//       contexts: context-type name -> quiven_detect_ctx_desc
//       by_index: context index     -> the same record
//     attack_mask: bit (t mod 64) for every attack type t a record names
//
// Context types that no record names are disabled in every entry context.
//
// Per entry (the module's entry context, quiven_ld_entry_ctx): one libvexa
// context per detector and three words per detector (detected, blocked,
// experimental), bit i for context type i.
//
//   no context --first fed run--> contexts fed --finalize--> contexts
//   destroyed (array null; the bits stay) --entry freed--> gone
//
// What a run feeds depends on the handle's detection mode:
//
//   mode   fed                                         detections become
//   0      nothing (the "vexadet" subkey is off)       -
//   1, *   each window's new bytes, as they arrive     attack items, blockable
//   2      complete entries holding an unconfirmed     attack items, blockable
//          stamp attack, all their bytes in one pass
//   3      as 2                                        bits and the entry's
//                                                      confirmed-detection mark only
//
// A detection pair names one context type of one detector in an attack
// group: detector index in bits 0-15, context index in bits 16-31.
#ifndef QUIVEN_LD_H
#define QUIVEN_LD_H

#include <cstdint>

#include "main/quiven_flow_int.h"
#include "main/quiven_main.h"
#include "tsdb/ts_detect_desc.h"

struct detect_ctx;
struct quiven_obj_stream;

// The detection modes of a handle (quiven_handle_ld_mode_set).
#define QUIVEN_LD_MODE_OFF 0u
#define QUIVEN_LD_MODE_STREAM 1u
#define QUIVEN_LD_MODE_CONFIRM_ATTACKS 2u
#define QUIVEN_LD_MODE_CONFIRM_ONLY 3u

// The entry context: `contexts` holds `count` libvexa contexts and a null
// after them once the first piece was fed (all null before, and for good
// when the flow already knew the answers of the entry's bytes), and is
// null once the entry is finalized.
struct quiven_ld_entry_ctx {
    detect_ctx **contexts;
    uint32_t *detected;
    uint32_t *blocked;
    uint32_t *experimental;
    uint32_t count;
    uint8_t state;  // QUIVEN_LD_ENTRY_*
};

// quiven_ld_entry_ctx::state
#define QUIVEN_LD_ENTRY_NEW 0u       // nothing fed yet, no libvexa context
#define QUIVEN_LD_ENTRY_FED 1u       // the contexts are made and fed
#define QUIVEN_LD_ENTRY_ANSWERED 2u  // the flow's kept answers stood for the contexts

inline uint32_t quiven_ld_dpair(uint32_t detector, uint32_t context)
{
    return (detector & 0xffffu) | (context << 16);
}

// The handle's detection descriptor, or null (module inactive).
const quiven_detect_desc *quiven_ld_desc_get(const quiven_handle *handle);
// The entry's detection context, or null.
quiven_ld_entry_ctx *quiven_ld_entry_ctx_of(const quiven_entry *entry);
// The context descriptor of (detector k, context i), or null.
const quiven_detect_ctx_desc *quiven_ld_ctx_desc(const quiven_detect_desc *desc, uint32_t k, uint32_t i);

// Phase-1 entry handler: feeds the entry's bytes up to `end`.  0, or -1
// (logged; last error set) when a context cannot be made or fed or an
// attack item cannot be added.
int quiven_ld_entry_init_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end);
// Entry finalize handler: destroys the entry's libvexa contexts and clears
// its detection switch; the bits stay.  Always 0.
int quiven_ld_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow);
// The module's entry_free operation.
void quiven_ld_entry_free(const quiven_env *env, void *ctx);

// Called by the entry check after its stamp steps: blocks the detections
// that the entry's rule node lists in its detection contexts.  0 or -1.
int quiven_ld_entry_attacks_add(quiven_entry *entry, quiven_flow *flow);
// Whether detection (detector, context) was blocked on the entry; false
// when the entry has no detection context.
bool quiven_ld_dpair_isset(const quiven_entry *entry, uint32_t detector, uint32_t context);
// Whether the handle's flows keep the answers of whole values (on after
// the load): a flow that meets the same bytes again, as one final piece,
// takes the kept answers instead of running the detectors.  Turned off
// only to compare the two roads.  No effect on an inactive handle.
void quiven_ld_memo_set(quiven_handle *handle, bool on);
// Whether whole values skip the detectors that libvexa proves them quiet
// to (detect_input_is_quiet; on after the load).  Off, every value goes to
// every detector and every context type lexes and parses it (libvexa's own
// shortcuts off too).  Turned off only to compare the two roads.  No effect
// on an inactive handle.
void quiven_ld_prefilter_set(quiven_handle *handle, bool on);

// The number of detectors of the handle's descriptor, 0 when inactive.
uint32_t quiven_ld_desc_count(const quiven_handle *handle);
// The attack types the descriptor maps contexts to (bit t mod 64).
uint64_t quiven_ld_attack_mask(const quiven_handle *handle);

// Field 7 of an entry record of the request stream: a map from detector
// name to [[context name, attack type, flags]...] of the detections of the
// entry (flags: bit 1 blocked, bit 0 experimental), detectors without a
// detection left out; with a group, only the detections whose pair the
// group holds and that are not blocked.  0 or -1.
int quiven_ld_entry_detections_stream(const quiven_flow *flow, const quiven_entry *entry,
                                      const quiven_gattack *group, quiven_obj_stream *s);

#endif  // QUIVEN_LD_H
