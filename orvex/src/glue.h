// Glue: one scanner that runs the expressions of several scanners at once.
//
// The glued scanner is the product automaton of its parts, built by
// exploring combined states breadth first from the tuple of the parts'
// initial states:
//
//   - a combined state is a tuple (s_0 .. s_{n-1}) of part states (row
//     addresses), numbered in the order of discovery, the initial tuple 0;
//   - letter classes: two codes share a class when every part gives them one
//     class; classes are numbered by their first code, and a code that some
//     part leaves without a class (the empty word, 257) has none;
//   - the step of a tuple on a class feeds the class's first code to every
//     part; the lazy step keeps the tuple where it is as soon as any part is
//     final, so nothing after a first acceptance is explored;
//   - a tuple is final when any part is final, dead when every part is dead;
//     it accepts the numbers of part 0 in s_0, then those of part 1 in s_1
//     increased by part 0's expression count, and so on.
//
// Limits: a glue may discover at most `limit` tuples after the initial one,
// and its table of tuples seen holds at most kGlueTableSlots tuples, the
// initial one included; past either the glue fails (no scanner).  They bound
// both the time and the memory of one glue: per tuple its key and one
// 32-bit target per class while exploring, then one row of the result.
#ifndef ORVEX_GLUE_H
#define ORVEX_GLUE_H

#include <cstddef>
#include <memory>
#include <span>

#include "scanner.h"

namespace orvex {

// The size limit that a limit of 0 stands for.
inline constexpr size_t kDefaultGlueLimit = 80000;

// Tuples that the table of tuples seen in one glue can hold.
inline constexpr size_t kGlueTableSlots = size_t{1} << 18;

enum class GlueStep : uint8_t {
    kPlain,  // every part steps on every letter
    kLazy,   // a tuple with a final part no longer moves
};

// The product of `parts` (at least one, all of one kind), or null when it
// needs more tuples than the limit allows or the table of tuples is full.
// Throws std::bad_alloc, and std::out_of_range or std::length_error when the
// result's counts do not fit a scanner.
std::unique_ptr<Scanner> glue_product(std::span<const Scanner *const> parts, GlueStep step,
                                      size_t limit);

// A copy of a scanner of its own kind: the tables are copied when the
// scanner owns them, and referred to otherwise (a mapped image, a null
// scanner), so the copy of a mapped scanner must not outlive the image.
std::unique_ptr<Scanner> copy_scanner(const Scanner &scanner);

}  // namespace orvex

#endif  // ORVEX_GLUE_H
