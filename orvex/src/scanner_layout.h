// Memory layout of a scanner's tables.
//
// A scanner is one block of memory, 8-byte aligned, holding four tables one
// after the other.  The same block is what a raw image carries after its
// description, and what the packed format describes index by index, so the
// layout below is a format: change nothing in it without changing both.
//
//   OFFSET            SIZE              CONTENT
//   0                 264 * 2           letter table: uint16 per character code
//   528               F * 8             final table: uint64 per entry
//   528 + 8F          S * 8             final index: uint64 per state
//   528 + 8F + 8S     S * row_bytes     rows, state 0 first
//
// Character codes: 0..255 are the byte values, 256 is never produced by
// input, 257 is the empty word (it never has a letter class), 258 is the
// begin mark and 259 the end mark.  Entries 260..263 only pad the table to
// a multiple of eight and hold letter class 0.
//
// Letter table entry of a code: its letter class plus the header slots of
// the kind, that is the slot of the row in which the transition on that
// class lies; 0 means the code has no class.  A step is therefore one load
// of the letter table and one load of the row, with no arithmetic on the
// class:
//
//   relocatable:      next = cur + *(int32 *)(cur + 4 * letter[code])
//   non-relocatable:  next = *(uintptr *)(cur + 8 * letter[code])
//
// A row (one per state) starts with a 72-byte header:
//
//   OFFSET  SIZE  CONTENT
//   0       32    exit mask 0: four equal uint64 words
//   32      32    exit mask 1: four equal uint64 words
//   64      8     flags: bit 0 final, bit 1 dead (no final state reachable)
//   72      ...   one transition slot per letter class, then padding
//
// Slot size and row size by kind:
//
//   kind              slot  header slots  row size in slots
//   relocatable       4     18            (L + 21) & ~3   (L + 18 rounded up to 4)
//   non-relocatable   8     9             (L + 10) & ~1   (L + 9 rounded up to 2)
//
// A relocatable slot holds the signed byte offset from its own row to the
// target row, so the block holds no address and works wherever it lies;
// a non-relocatable slot holds the target row's address.
//
// Final table: for every state, in state order, the numbers of the
// expressions that accept in it, closed by kEndMarker; the final index of a
// state is the position in the final table where its run starts.  A state
// in which nothing accepts has a run made of the marker alone.
//
// Exit masks (the row's shortcut data, kept for the saved formats): each
// mask's word is kNoShortcutMask when more than two bytes leave the state,
// kNoExitMask when no byte leaves it, and otherwise an exit byte repeated in
// all eight bytes of the word (with one exit byte both masks hold it).
// Matching never reads the masks.
//
// A scan state is the address of the current state's row.
#ifndef ORVEX_SCANNER_LAYOUT_H
#define ORVEX_SCANNER_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace orvex {

enum class ScannerKind : uint8_t {
    kNonrelocatable = 0,
    kRelocatable = 1,
};

namespace layout {

inline constexpr unsigned kCodes = 260;             // character codes 0..259
inline constexpr unsigned kLetterTableEntries = 264; // kCodes rounded up to 8
inline constexpr unsigned kNeverCode = 256;
inline constexpr unsigned kEpsilon = 257;
inline constexpr unsigned kBeginMark = 258;
inline constexpr unsigned kEndMark = 259;

inline constexpr size_t kMaskCount = 2;
inline constexpr size_t kMaskBytes = 32;
inline constexpr size_t kMaskWords = kMaskBytes / 8;
inline constexpr size_t kFlagsOffset = kMaskCount * kMaskBytes;  // 64
inline constexpr size_t kRowHeaderBytes = kFlagsOffset + 8;      // 72

inline constexpr uint64_t kFinalFlag = 1;
inline constexpr uint64_t kDeadFlag = 2;

inline constexpr uint64_t kEndMarker = ~uint64_t{0};
inline constexpr uint64_t kNoShortcutMask = 1;
inline constexpr uint64_t kNoExitMask = 2;
inline constexpr uint64_t kRepeatByte = 0x0101010101010101ull;

// Identifies the shortcut scheme of the rows (two exit masks) in the saved
// formats.
inline constexpr uint64_t kShortcutSignature = 0x2000 + kMaskCount;  // 8194

inline constexpr size_t kLetterTableBytes = kLetterTableEntries * 2;  // 528

constexpr size_t slot_bytes(ScannerKind k)
{
    return k == ScannerKind::kRelocatable ? 4 : 8;
}

constexpr size_t header_slots(ScannerKind k)
{
    return kRowHeaderBytes / slot_bytes(k);
}

constexpr size_t row_slots(ScannerKind k, size_t letters)
{
    return k == ScannerKind::kRelocatable ? (letters + 21) & ~size_t{3}
                                          : (letters + 10) & ~size_t{1};
}

constexpr size_t row_bytes(ScannerKind k, size_t letters)
{
    return row_slots(k, letters) * slot_bytes(k);
}

constexpr size_t final_table_offset()
{
    return kLetterTableBytes;
}

constexpr size_t final_index_offset(size_t finals)
{
    return final_table_offset() + 8 * finals;
}

constexpr size_t rows_offset(size_t states, size_t finals)
{
    return final_index_offset(finals) + 8 * states;
}

// Size of the whole table block (what orvex_scanner_bufsize reports).
constexpr size_t table_bytes(ScannerKind k, size_t states, size_t letters, size_t finals)
{
    return rows_offset(states, finals) + states * row_bytes(k, letters);
}

static_assert(sizeof(size_t) == 8, "final tables are read as size_t");
static_assert(sizeof(uintptr_t) == 8, "non-relocatable slots hold addresses");
static_assert(header_slots(ScannerKind::kRelocatable) == 18);
static_assert(header_slots(ScannerKind::kNonrelocatable) == 9);

}  // namespace layout
}  // namespace orvex

#endif  // ORVEX_SCANNER_LAYOUT_H
