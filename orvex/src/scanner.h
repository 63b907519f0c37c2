// Deterministic scanners: the compiled form of a set of expressions.
//
// A Scanner is a view of one table block (layout in scanner_layout.h) plus
// the counts needed to find its parts.  It either owns the block, or borrows
// it: the null scanners' blocks are process-wide, and a scanner built over a
// caller's image (from_block with no owner) reads the caller's bytes.
//
// Scanners are immutable once built.  Every reading operation is safe from
// any number of threads; a pass over input keeps its whole state in one
// uintptr_t (the current row's address).
//
// Building: ScannerBuilder allocates a zeroed block for known counts and
// fills it slot by slot by state and letter-class numbers, so that every
// producer of scanners (compiling, glueing, unpacking) writes tables the same
// way and never computes a row address itself.
#ifndef ORVEX_SCANNER_H
#define ORVEX_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "scanner_layout.h"

namespace orvex {

struct Dfa;

class Scanner {
public:
    // Deleter of owned blocks (they come from operator new[] of uint64_t).
    using Block = std::unique_ptr<uint64_t[]>;

    // The scanner built from the automaton that accepts nothing, one per
    // kind.  A scanner is empty exactly when its rows are these rows.
    static const Scanner &null(ScannerKind kind);

    // A scanner over an existing table block of the given counts.  With an
    // owner the scanner keeps the block alive; without one the caller keeps
    // the bytes readable and unchanged for the scanner's lifetime.  `block`
    // must be 8-byte aligned; no table content is checked here.
    static std::unique_ptr<Scanner> from_block(ScannerKind kind, uint32_t states,
                                               uint32_t letters, uint32_t regexps,
                                               uint32_t finals, uint32_t initial,
                                               const void *block, Block owner);

    // A copy of this scanner of the given kind with tables of its own; an
    // empty scanner copies to the null scanner of that kind (which shares the
    // null tables, so the copy is empty too).
    std::unique_ptr<Scanner> deep_copy(ScannerKind kind) const;

    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;
    ~Scanner() = default;

    ScannerKind kind() const { return kind_; }
    bool relocatable() const { return kind_ == ScannerKind::kRelocatable; }
    bool empty() const { return rows_ == null(kind_).rows_; }
    bool owns_tables() const { return owner_ != nullptr; }

    uint32_t states_count() const { return states_; }
    uint32_t letters_count() const { return letters_; }
    uint32_t finals_count() const { return finals_; }
    // The expression count field as stored; regexps_count() is what callers
    // see (0 for an empty scanner).
    uint32_t regexps_field() const { return regexps_; }
    size_t regexps_count() const { return empty() ? 0 : regexps_; }
    size_t bufsize() const { return layout::table_bytes(kind_, states_, letters_, finals_); }

    // ---- the table block ------------------------------------------------
    const void *block() const { return letters_table_; }
    const uint16_t *letter_table() const { return letters_table_; }
    const uint64_t *final_table() const { return final_table_; }
    const uint64_t *final_index() const { return final_index_; }
    const unsigned char *rows() const { return rows_; }
    size_t row_bytes() const { return row_bytes_; }

    // ---- states by number ------------------------------------------------
    uint32_t initial_index() const { return state_index(initial_); }
    uintptr_t state_at(uint32_t index) const
    {
        return reinterpret_cast<uintptr_t>(rows_) + size_t{index} * row_bytes_;
    }
    uint32_t state_index(uintptr_t state) const
    {
        return static_cast<uint32_t>((state - reinterpret_cast<uintptr_t>(rows_)) / row_bytes_);
    }
    // Letter class of a character code, or -1 when it has none.
    int32_t letter_class(unsigned code) const
    {
        uint16_t e = letters_table_[code];
        return e == 0 ? -1 : int32_t(e - layout::header_slots(kind_));
    }
    uint64_t row_flags(uint32_t index) const { return flags_of(state_at(index)); }
    uint64_t row_mask(uint32_t index, size_t mask) const;
    // Number of the state reached from state `index` on letter class `cls`.
    uint32_t target(uint32_t index, uint32_t cls) const;

    // ---- matching ----------------------------------------------------------
    uintptr_t initial() const { return initial_; }

    uintptr_t step(uintptr_t s, unsigned code) const
    {
        size_t slot = letters_table_[code];
        if (kind_ == ScannerKind::kRelocatable)
            return s + static_cast<intptr_t>(*reinterpret_cast<const int32_t *>(s + slot * 4));
        return *reinterpret_cast<const uintptr_t *>(s + slot * 8);
    }

    // Feeds bytes [p, end) from state s: one letter-table load and one row
    // load per byte, nothing else.
    uintptr_t run(uintptr_t s, const unsigned char *p, const unsigned char *end) const
    {
        const uint16_t *lt = letters_table_;
        if (kind_ == ScannerKind::kRelocatable) {
            for (; p != end; ++p)
                s += static_cast<intptr_t>(
                    *reinterpret_cast<const int32_t *>(s + size_t{lt[*p]} * 4));
        } else {
            for (; p != end; ++p)
                s = *reinterpret_cast<const uintptr_t *>(s + size_t{lt[*p]} * 8);
        }
        return s;
    }

    static uint64_t flags_of(uintptr_t s)
    {
        return *reinterpret_cast<const uint64_t *>(s + layout::kFlagsOffset);
    }
    static bool is_final(uintptr_t s) { return (flags_of(s) & layout::kFinalFlag) != 0; }

    // The run of expression numbers accepted in state s (without its end
    // marker); data() points into the final table, at the marker when the
    // run is empty.
    std::span<const uint64_t> accepted(uintptr_t s) const
    {
        const uint64_t *first = final_table_ + final_index_[state_index(s)];
        const uint64_t *last = first;
        while (*last != layout::kEndMarker)
            ++last;
        return {first, static_cast<size_t>(last - first)};
    }

private:
    friend class ScannerBuilder;

    Scanner(ScannerKind kind, uint32_t states, uint32_t letters, uint32_t regexps,
            uint32_t finals, uint32_t initial, const void *block, Block owner);

    ScannerKind kind_;
    uint32_t states_;
    uint32_t letters_;
    uint32_t regexps_;
    uint32_t finals_;
    size_t row_bytes_;
    const uint16_t *letters_table_;
    const uint64_t *final_table_;
    const uint64_t *final_index_;
    const unsigned char *rows_;
    uintptr_t initial_;
    Block owner_;
};

// Fills the table block of a new scanner whose counts are known in advance.
// Every setter takes state and letter-class numbers; the builder turns them
// into slots of the kind.  Out-of-range numbers throw std::out_of_range, a
// block too large for 32-bit row offsets throws std::length_error.
class ScannerBuilder {
public:
    ScannerBuilder(ScannerKind kind, uint32_t states, uint32_t letters, uint32_t regexps,
                   uint32_t finals);

    ScannerKind kind() const { return kind_; }

    // Letter table: code 0..259 to class, or no class (the default).  Codes
    // 260..263 are set by the builder.
    void set_letter(unsigned code, uint32_t cls);
    void set_initial(uint32_t state);
    void set_flags(uint32_t state, uint64_t flags);
    void set_mask(uint32_t state, size_t mask, uint64_t word);
    void set_transition(uint32_t state, uint32_t cls, uint32_t target);

    // Raw final tables, for readers of saved forms.
    void set_final_entry(uint32_t pos, uint64_t value);
    void set_final_index(uint32_t state, uint64_t pos);

    // Appends the run of state `state` (numbers then the end marker) at the
    // next free position of the final table and points the state's final
    // index at it.  Runs are normally appended in state order.
    void append_final_run(uint32_t state, std::span<const uint64_t> numbers);

    // Sets both exit masks of every row from its transitions and the letter
    // table (call after all transitions and letters are set).
    void build_shortcuts();

    std::unique_ptr<Scanner> finish();

private:
    unsigned char *row(uint32_t state) const;
    uint32_t target_of(uint32_t state, uint32_t cls) const;

    ScannerKind kind_;
    uint32_t states_, letters_, regexps_, finals_;
    uint32_t initial_ = 0;
    uint32_t final_cursor_ = 0;
    size_t row_bytes_;
    Scanner::Block block_;
    uint16_t *letter_table_;
    uint64_t *final_table_;
    uint64_t *final_index_;
    unsigned char *rows_;
};

// Builds the scanner of one minimal complete automaton: the expression
// number 0 accepts in its final states.
std::unique_ptr<Scanner> build_scanner(const Dfa &dfa, ScannerKind kind);

}  // namespace orvex

#endif  // ORVEX_SCANNER_H
