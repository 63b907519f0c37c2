// Scanner objects, their builder, the null scanners and copies between the
// two kinds.  The table layout is described in scanner_layout.h.
#include "scanner.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "dfa.h"
#include "fsm.h"

namespace orvex {

// Every table pointer is derived from the one block, at offsets that depend on the counts, so the
// counts must be those the block was laid out with. The row base is set before state_at turns the
// initial index into a row address. The owner may be null, as deep_copy shows; the block must then
// outlive the scanner by other means.
Scanner::Scanner(ScannerKind kind, uint32_t states, uint32_t letters, uint32_t regexps,
                 uint32_t finals, uint32_t initial, const void *block, Block owner)
    : kind_(kind),
      states_(states),
      letters_(letters),
      regexps_(regexps),
      finals_(finals),
      row_bytes_(layout::row_bytes(kind, letters)),
      owner_(std::move(owner))
{
    auto base = static_cast<const unsigned char *>(block);
    letters_table_ = reinterpret_cast<const uint16_t *>(base);
    final_table_ = reinterpret_cast<const uint64_t *>(base + layout::final_table_offset());
    final_index_ = reinterpret_cast<const uint64_t *>(base + layout::final_index_offset(finals));
    rows_ = base + layout::rows_offset(states, finals);
    initial_ = state_at(initial);
}

// Initialisation of function-local statics is thread-safe, and the first call builds both kinds,
// whichever was asked for. Because release() gives up ownership, no destructor frees the tables at
// exit while other scanners may still point into them.
const Scanner &Scanner::null(ScannerKind kind)
{
    // Built once per kind from the automaton that accepts nothing and never
    // released: every empty scanner shares these tables.
    static const Scanner *const relocatable =
        build_scanner(minimize(determinize(Fsm())), ScannerKind::kRelocatable).release();
    static const Scanner *const nonrelocatable =
        build_scanner(minimize(determinize(Fsm())), ScannerKind::kNonrelocatable).release();
    return kind == ScannerKind::kRelocatable ? *relocatable : *nonrelocatable;
}

// Neither checks the counts nor copies the block; range checks belong to whoever filled it, such
// as ScannerBuilder.
std::unique_ptr<Scanner> Scanner::from_block(ScannerKind kind, uint32_t states, uint32_t letters,
                                             uint32_t regexps, uint32_t finals, uint32_t initial,
                                             const void *block, Block owner)
{
    return std::unique_ptr<Scanner>(
        new Scanner(kind, states, letters, regexps, finals, initial, block, std::move(owner)));
}

uint64_t Scanner::row_mask(uint32_t index, size_t mask) const
{
    // Reading the first word is enough, because set_mask writes the same word across the whole
    // mask.
    return *reinterpret_cast<const uint64_t *>(state_at(index) + mask * layout::kMaskBytes);
}

uint32_t Scanner::target(uint32_t index, uint32_t cls) const
{
    uintptr_t row = state_at(index);
    size_t slot = layout::header_slots(kind_) + cls;
    // A relocatable slot holds a signed byte distance from the start of its own row, so it can
    // point backwards: with 64-byte rows, going from state 3 to state 1 is stored as -128.
    if (kind_ == ScannerKind::kRelocatable)
        return state_index(row + static_cast<intptr_t>(
                                     *reinterpret_cast<const int32_t *>(row + slot * 4)));
    // The other kind stores the absolute address of the target row, so these tables cannot simply
    // be copied byte for byte to another place.
    return state_index(*reinterpret_cast<const uintptr_t *>(row + slot * 8));
}

// Copies by state and class numbers instead of bytes, which lets the source and the copy differ in
// kind: each transition is decoded by target and encoded again by the builder.
std::unique_ptr<Scanner> Scanner::deep_copy(ScannerKind kind) const
{
    // An empty scanner gets no tables of its own; the copy points into the shared null tables of
    // the requested kind, with no owner.
    if (empty()) {
        const Scanner &n = null(kind);
        return from_block(kind, n.states_, n.letters_, n.regexps_, n.finals_, n.initial_index(),
                          n.block(), nullptr);
    }
    ScannerBuilder b(kind, states_, letters_, regexps_, finals_);
    for (unsigned code = 0; code < layout::kCodes; ++code) {
        int32_t cls = letter_class(code);
        // A code without a class is skipped and keeps the zero entry of the fresh block.
        if (cls >= 0)
            b.set_letter(code, static_cast<uint32_t>(cls));
    }
    for (uint32_t i = 0; i < finals_; ++i)
        b.set_final_entry(i, final_table_[i]);
    for (uint32_t s = 0; s < states_; ++s) {
        // Final entries and indexes are copied as they stand, so append_final_run is not needed
        // here.
        b.set_final_index(s, final_index_[s]);
        b.set_flags(s, row_flags(s));
        for (size_t m = 0; m < layout::kMaskCount; ++m)
            b.set_mask(s, m, row_mask(s, m));
        for (uint32_t c = 0; c < letters_; ++c)
            b.set_transition(s, c, target(s, c));
    }
    b.set_initial(initial_index());
    return b.finish();
}

// ---- ScannerBuilder ---------------------------------------------------------

ScannerBuilder::ScannerBuilder(ScannerKind kind, uint32_t states, uint32_t letters,
                               uint32_t regexps, uint32_t finals)
    : kind_(kind),
      states_(states),
      letters_(letters),
      regexps_(regexps),
      finals_(finals),
      row_bytes_(layout::row_bytes(kind, letters))
{
    if (states == 0 || letters == 0 || letters > layout::kCodes)
        throw std::out_of_range("scanner counts out of range");
    // Relocatable slots are 32-bit offsets between rows: every row must be
    // reachable from every other.
    unsigned __int128 rows = static_cast<unsigned __int128>(states) * row_bytes_;
    // The limit applies to both kinds. With 2048-byte rows, 1,048,575 states pass and 1,048,576
    // throw, since their rows would take 2^31 bytes.
    if (rows > INT32_MAX)
        throw std::length_error("scanner tables too large");
    size_t bytes = layout::table_bytes(kind, states, letters, finals);
    // Rounds up to whole 64-bit words (20 bytes take 3 words), which also aligns the 64-bit
    // tables. The trailing parentheses zero the block; a zero letter entry means that the code has
    // no class.
    block_.reset(new uint64_t[(bytes + 7) / 8]());
    auto base = reinterpret_cast<unsigned char *>(block_.get());
    letter_table_ = reinterpret_cast<uint16_t *>(base);
    final_table_ = reinterpret_cast<uint64_t *>(base + layout::final_table_offset());
    final_index_ = reinterpret_cast<uint64_t *>(base + layout::final_index_offset(finals));
    rows_ = base + layout::rows_offset(states, finals);
    // Entries past the last code get the value of class 0, so they name a real transition slot
    // instead of the zero that means no class.
    for (unsigned code = layout::kCodes; code < layout::kLetterTableEntries; ++code)
        letter_table_[code] = static_cast<uint16_t>(layout::header_slots(kind));
}

unsigned char *ScannerBuilder::row(uint32_t state) const
{
    if (state >= states_)
        throw std::out_of_range("state out of range");
    return rows_ + size_t{state} * row_bytes_;
}

void ScannerBuilder::set_letter(unsigned code, uint32_t cls)
{
    if (code >= layout::kCodes || cls >= letters_)
        throw std::out_of_range("letter out of range");
    // The entry is the class's slot number within a row, counted past the header: with 10 header
    // slots, class 3 would be stored as 13. This keeps class 0 distinct from the zero of an
    // unassigned code.
    letter_table_[code] = static_cast<uint16_t>(cls + layout::header_slots(kind_));
}

void ScannerBuilder::set_initial(uint32_t state)
{
    // Called only for its range check.
    row(state);
    initial_ = state;
}

void ScannerBuilder::set_flags(uint32_t state, uint64_t flags)
{
    std::memcpy(row(state) + layout::kFlagsOffset, &flags, 8);
}

void ScannerBuilder::set_mask(uint32_t state, size_t mask, uint64_t word)
{
    if (mask >= layout::kMaskCount)
        throw std::out_of_range("mask out of range");
    unsigned char *m = row(state) + mask * layout::kMaskBytes;
    for (size_t w = 0; w < layout::kMaskWords; ++w)
        std::memcpy(m + 8 * w, &word, 8);
}

void ScannerBuilder::set_transition(uint32_t state, uint32_t cls, uint32_t target)
{
    if (cls >= letters_)
        throw std::out_of_range("letter class out of range");
    unsigned char *from = row(state);
    unsigned char *to = row(target);
    unsigned char *slot = from + (layout::header_slots(kind_) + cls) * layout::slot_bytes(kind_);
    if (kind_ == ScannerKind::kRelocatable) {
        // The constructor's limit on the total row size guarantees that this difference fits in 32
        // bits.
        auto offset = static_cast<int32_t>(to - from);
        std::memcpy(slot, &offset, 4);
    } else {
        auto address = reinterpret_cast<uintptr_t>(to);
        std::memcpy(slot, &address, 8);
    }
}

// Inverse of set_transition, usable only on slots already set.
uint32_t ScannerBuilder::target_of(uint32_t state, uint32_t cls) const
{
    unsigned char *from = row(state);
    unsigned char *slot = from + (layout::header_slots(kind_) + cls) * layout::slot_bytes(kind_);
    const unsigned char *to;
    if (kind_ == ScannerKind::kRelocatable) {
        int32_t offset;
        std::memcpy(&offset, slot, 4);
        to = from + offset;
    } else {
        uintptr_t address;
        std::memcpy(&address, slot, 8);
        to = reinterpret_cast<const unsigned char *>(address);
    }
    return static_cast<uint32_t>((to - rows_) / static_cast<ptrdiff_t>(row_bytes_));
}

void ScannerBuilder::set_final_entry(uint32_t pos, uint64_t value)
{
    if (pos >= finals_)
        throw std::out_of_range("final entry out of range");
    final_table_[pos] = value;
}

void ScannerBuilder::set_final_index(uint32_t state, uint64_t pos)
{
    if (state >= states_)
        throw std::out_of_range("state out of range");
    final_index_[state] = pos;
}

void ScannerBuilder::append_final_run(uint32_t state, std::span<const uint64_t> numbers)
{
    // The extra one is the end marker. With 5 entries and the cursor at 3, a run of one number
    // fits exactly and a run of two throws. An empty run still takes one entry, so its state's
    // index points straight at a marker.
    if (state >= states_ || numbers.size() + 1 > size_t{finals_} - final_cursor_)
        throw std::out_of_range("final table overflow");
    final_index_[state] = final_cursor_;
    for (uint64_t n : numbers)
        final_table_[final_cursor_++] = n;
    final_table_[final_cursor_++] = layout::kEndMarker;
}

// Finds, for each state, the bytes that lead out of it, and records them in the masks if there are
// at most two. It reads the letter table and the transitions, so both must be complete before the
// call.
void ScannerBuilder::build_shortcuts()
{
    // Bytes of each letter class: how many, and the first two.
    struct ClassBytes {
        unsigned count = 0;
        int first[2] = {-1, -1};
    };
    std::vector<ClassBytes> bytes(letters_);
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t e = letter_table_[b];
        if (e == 0)
            continue;
        ClassBytes &cb = bytes[e - layout::header_slots(kind_)];
        // Two bytes per class suffice, since a third exit byte rules the shortcut out anyway.
        if (cb.count < 2)
            cb.first[cb.count] = static_cast<int>(b);
        ++cb.count;
    }
    for (uint32_t s = 0; s < states_; ++s) {
        unsigned exits = 0;
        int exit_bytes[2] = {-1, -1};
        for (uint32_t c = 0; c < letters_ && exits <= 2; ++c) {
            // Classes that hold only codes above 255 have no bytes and do not count as exits, nor
            // do classes that loop back to the same state.
            if (bytes[c].count == 0 || target_of(s, c) == s)
                continue;
            // If a one-byte class came first, exits is 1: the next class's first byte goes to
            // position 1 and its second is dropped, but exits still rises to 3 and selects the
            // no-shortcut mask.
            for (unsigned i = 0; i < 2 && i < bytes[c].count; ++i)
                if (exits + i < 2)
                    exit_bytes[exits + i] = bytes[c].first[i];
            exits += bytes[c].count;
        }
        uint64_t m0, m1;
        if (exits == 0) {
            m0 = m1 = layout::kNoExitMask;
        } else if (exits > 2) {
            m0 = m1 = layout::kNoShortcutMask;
        } else {
            m0 = layout::kRepeatByte * static_cast<uint64_t>(exit_bytes[0]);
            // With a single exit byte both masks hold it, so the second never names a byte that
            // does not leave the state.
            m1 = layout::kRepeatByte * static_cast<uint64_t>(exits == 2 ? exit_bytes[1] : exit_bytes[0]);
        }
        set_mask(s, 0, m0);
        set_mask(s, 1, m1);
    }
}

std::unique_ptr<Scanner> ScannerBuilder::finish()
{
    // Taken before the call, because the order in which arguments are evaluated is unspecified and
    // block_ may already have been moved from. The move transfers ownership without moving the
    // bytes, so absolute row addresses stay valid. The builder has no block afterwards.
    const void *block = block_.get();
    return Scanner::from_block(kind_, states_, letters_, regexps_, finals_, initial_, block,
                               std::move(block_));
}

std::unique_ptr<Scanner> build_scanner(const Dfa &dfa, ScannerKind kind)
{
    // One end marker per state plus one number per final state: 4 states of which 1 is final need
    // 5 entries.
    uint32_t finals = dfa.states;
    for (uint8_t f : dfa.final)
        finals += f;
    ScannerBuilder b(kind, dfa.states, dfa.classes, 1, finals);
    for (unsigned code = 0; code < layout::kCodes; ++code)
        if (dfa.class_of[code] != Dfa::kNoClass)
            b.set_letter(code, dfa.class_of[code]);
    // The automaton stands for a single expression, so its final states all report number 0.
    static constexpr uint64_t kFirst[] = {0};
    const std::vector<uint8_t> dead = dfa.dead_states();
    for (uint32_t s = 0; s < dfa.states; ++s) {
        b.set_flags(s, (dfa.final[s] ? layout::kFinalFlag : 0) | (dead[s] ? layout::kDeadFlag : 0));
        for (uint32_t c = 0; c < dfa.classes; ++c)
            b.set_transition(s, c, dfa.target(s, c));
        b.append_final_run(s, dfa.final[s] ? std::span<const uint64_t>(kFirst)
                                           : std::span<const uint64_t>());
    }
    // Must follow the loop above, which sets the transitions it reads.
    b.build_shortcuts();
    b.set_initial(dfa.initial);
    return b.finish();
}

}  // namespace orvex
