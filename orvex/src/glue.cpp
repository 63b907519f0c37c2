// The product construction behind every glue (see glue.h).
#include "glue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

namespace orvex {
namespace {

// Builds one scanner that behaves like several running side by side. The Product constructor first
// groups the codes that no part tells apart; run() then explores tuples of part states, with
// find_or_add() numbering each tuple and next_ collecting the targets. Row t of next_ belongs to
// tuple t of keys_, and build() relies on that when it writes the tuples out as scanner states.
// When a limit is hit, run() returns null and build() is not reached.
constexpr uint32_t kNoClass = UINT32_MAX;
constexpr unsigned kFirstTableBits = 10;

// Letter classes of the product.
struct Letters {
    std::array<uint32_t, layout::kCodes> class_of;  // kNoClass: no class
    std::vector<uint16_t> first_code;               // per class
};

Letters partition(std::span<const Scanner *const> parts)
{
    Letters out;
    out.class_of.fill(kNoClass);
    std::map<std::vector<int32_t>, uint32_t> seen;
    std::vector<int32_t> key(parts.size());
    for (unsigned code = 0; code < layout::kCodes; ++code) {
        bool classed = code != layout::kEpsilon;
        for (size_t i = 0; classed && i < parts.size(); ++i) {
            key[i] = parts[i]->letter_class(code);
            classed = key[i] >= 0;
        }
        if (!classed)
            continue;
        // If codes 97 and 99 both give the key (2, 0) and 98 gives (2, 1), then 97 and 99 share a
        // class and 98 starts its own.
        auto [it, fresh] = seen.try_emplace(key, static_cast<uint32_t>(out.first_code.size()));
        if (fresh)
            out.first_code.push_back(static_cast<uint16_t>(code));
        out.class_of[code] = it->second;
    }
    return out;
}

class Product {
public:
    Product(std::span<const Scanner *const> parts, GlueStep step, size_t limit)
        : parts_(parts),
          width_(parts.size()),
          lazy_(step == GlueStep::kLazy),
          budget_(limit),
          letters_(partition(parts)),
          classes_(static_cast<uint32_t>(letters_.first_code.size())),
          slots_(size_t{1} << kFirstTableBits, 0)
    {
    }

    std::unique_ptr<Scanner> run();

private:
    // Tuples are kept one after the other in keys_, width_ values each.
    const uintptr_t *key(uint32_t tuple) const { return keys_.data() + size_t{tuple} * width_; }
    // width_ must not be 0 here, which glue_product() ensures by refusing an empty list.
    uint32_t tuples() const { return static_cast<uint32_t>(keys_.size() / width_); }
    bool frozen(const uintptr_t *k) const;
    // The number of tuple k, adding it when new; false when it is new and
    // the limit is used up or the table is full.
    bool find_or_add(const uintptr_t *k, bool counted, uint32_t *number);
    size_t hash(const uintptr_t *k) const;
    void grow();
    std::unique_ptr<Scanner> build();

    std::span<const Scanner *const> parts_;
    size_t width_;
    bool lazy_;
    size_t budget_;
    Letters letters_;
    // Initialized from letters_, so it must stay declared after it.
    uint32_t classes_;
    // Open addressing with linear probing, kept below half load: the slots
    // double whenever half of them are used, up to twice kGlueTableSlots.
    unsigned table_bits_ = kFirstTableBits;
    std::vector<uint32_t> slots_;  // tuple number + 1, 0 for a free slot
    std::vector<uintptr_t> keys_;
    std::vector<uint32_t> next_;  // classes_ targets per tuple
};

size_t Product::hash(const uintptr_t *k) const
{
    uint64_t h = 0;
    for (size_t i = 0; i < width_; ++i)
        h = (h ^ k[i]) * 0x9E3779B97F4A7C15ull;
    // The multiplication mixes best into the high bits, so the index is taken from the top: 10
    // table bits shift by 54 and give 0..1023.
    return static_cast<size_t>(h >> (64 - table_bits_));
}

void Product::grow()
{
    ++table_bits_;
    // Every position depends on table_bits_, so all tuples are placed anew; they are distinct, so
    // the first free slot will do without comparing keys.
    slots_.assign(size_t{1} << table_bits_, 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t t = 0; t < tuples(); ++t) {
        size_t pos = hash(key(t));
        while (slots_[pos] != 0)
            pos = (pos + 1) & mask;
        slots_[pos] = t + 1;
    }
}

bool Product::find_or_add(const uintptr_t *k, bool counted, uint32_t *number)
{
    // 512 tuples in 1024 slots double the table. Growth stops at the tuple limit, where 2^18
    // tuples half fill 2^19 slots, so probing still meets a free slot.
    if (tuples() < kGlueTableSlots && size_t{tuples()} * 2 >= slots_.size())
        grow();
    const size_t mask = slots_.size() - 1;
    for (size_t pos = hash(k);; pos = (pos + 1) & mask) {
        uint32_t &slot = slots_[pos];
        if (slot == 0) {
            // Limits are tested only for a new tuple, so known ones are still found when nothing
            // more may be added.
            if (tuples() == kGlueTableSlots)
                return false;
            if (counted) {
                if (budget_ == 0)
                    return false;
                --budget_;
            }
            *number = tuples();
            // k must not point into keys_, since the insertion may move that storage; run() passes
            // its own buffers.
            keys_.insert(keys_.end(), k, k + width_);
            slot = *number + 1;
            return true;
        }
        if (std::equal(k, k + width_, key(slot - 1))) {
            *number = slot - 1;
            return true;
        }
    }
}

bool Product::frozen(const uintptr_t *k) const
{
    if (!lazy_)
        return false;
    for (size_t i = 0; i < width_; ++i)
        if (Scanner::is_final(k[i]))
            return true;
    return false;
}

std::unique_ptr<Scanner> Product::run()
{
    std::vector<uintptr_t> cur(width_), nxt(width_);
    for (size_t i = 0; i < width_; ++i)
        cur[i] = parts_[i]->initial();
    uint32_t number;
    // The table is still empty, so this cannot hit a limit and the result is not tested.
    find_or_add(cur.data(), false, &number);

    // keys_ serves as the queue: tuples() is read again each round and grows as new tuples are
    // found, until none is left unexplored.
    for (uint32_t t = 0; t < tuples(); ++t) {
        std::copy_n(key(t), width_, cur.begin());  // keys_ may move below
        size_t row = next_.size();
        // Filling the row with t makes a frozen tuple loop to itself on every class.
        next_.resize(row + classes_, t);
        if (frozen(cur.data()))
            continue;
        for (uint32_t c = 0; c < classes_; ++c) {
            unsigned code = letters_.first_code[c];
            for (size_t i = 0; i < width_; ++i)
                nxt[i] = parts_[i]->step(cur[i], code);
            if (!find_or_add(nxt.data(), true, &number))
                return nullptr;
            next_[row + c] = number;
        }
    }
    return build();
}

std::unique_ptr<Scanner> Product::build()
{
    const uint32_t states = tuples();
    std::vector<uint64_t> offset(width_);
    uint64_t regexps = 0;
    for (size_t i = 0; i < width_; ++i) {
        // Parts with 3, 2 and 4 expressions get the offsets 0, 3 and 5, so number 1 of the third
        // part becomes 6.
        offset[i] = regexps;
        regexps += parts_[i]->regexps_count();
    }
    uint64_t finals = states;
    for (uint32_t t = 0; t < states; ++t)
        for (size_t i = 0; i < width_; ++i)
            finals += parts_[i]->accepted(key(t)[i]).size();
    // The sums are 64 bits wide, so an excess is caught before the casts below narrow them.
    if (regexps > UINT32_MAX || finals > UINT32_MAX)
        throw std::length_error("glued scanner too large");

    ScannerBuilder b(parts_[0]->kind(), states, classes_, static_cast<uint32_t>(regexps),
                     static_cast<uint32_t>(finals));
    for (unsigned code = 0; code < layout::kCodes; ++code)
        if (letters_.class_of[code] != kNoClass)
            b.set_letter(code, letters_.class_of[code]);
    std::vector<uint64_t> run;
    for (uint32_t t = 0; t < states; ++t) {
        const uintptr_t *k = key(t);
        bool final = false, dead = true;
        run.clear();
        for (size_t i = 0; i < width_; ++i) {
            for (uint64_t n : parts_[i]->accepted(k[i]))
                run.push_back(n + offset[i]);
            uint64_t flags = Scanner::flags_of(k[i]);
            final |= (flags & layout::kFinalFlag) != 0;
            dead &= (flags & layout::kDeadFlag) != 0;
        }
        b.set_flags(t, (final ? layout::kFinalFlag : 0) | (dead && !final ? layout::kDeadFlag : 0));
        b.append_final_run(t, run);
        for (uint32_t c = 0; c < classes_; ++c)
            b.set_transition(t, c, next_[size_t{t} * classes_ + c]);
    }
    b.build_shortcuts();
    b.set_initial(0);
    return b.finish();
}

}  // namespace

// A limit of 0 is not replaced by kDefaultGlueLimit here: it admits only the initial tuple, and
// the first new one makes the result null.
std::unique_ptr<Scanner> glue_product(std::span<const Scanner *const> parts, GlueStep step,
                                      size_t limit)
{
    if (parts.empty())
        throw std::out_of_range("nothing to glue");
    return Product(parts, step, limit).run();
}

std::unique_ptr<Scanner> copy_scanner(const Scanner &scanner)
{
    if (scanner.owns_tables())
        return scanner.deep_copy(scanner.kind());
    // The block is handed over by address with the counts that describe it, so both scanners read
    // the same tables.
    return Scanner::from_block(scanner.kind(), scanner.states_count(), scanner.letters_count(),
                               scanner.regexps_field(), scanner.finals_count(),
                               scanner.initial_index(), scanner.block(), nullptr);
}

}  // namespace orvex
