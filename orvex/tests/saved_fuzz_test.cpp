// Hostile saved scanners: thousands of truncated, bit-flipped, overwritten
// and random inputs through unpack, load and mmap.  Each must give NULL
// with EIO, or a scanner that runs over random input, reports only
// expression numbers it holds, and reads back from its own saved forms
// (check_saved_input).  Faults show as sanitizer reports: the test build
// runs with address and undefined-behaviour checks, and every input lies
// in a heap block of exactly its size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "orvex_test_util.h"
#include "saved_test_util.h"

namespace {

using orvex_saved_test::check_saved_input;
using orvex_saved_test::Value;
using orvex_test::Options;
using orvex_test::ScannerPtr;

struct Seed {
    std::string name;
    std::string bytes;
};

// The packed form and the raw image of scanners of several shapes.
std::vector<Seed> seeds()
{
    std::vector<ScannerPtr> scanners;
    scanners.push_back(orvex_test::compile("abc"));
    scanners.push_back(orvex_test::compile("(ab|c)+d", Options{.surround = true}));
    scanners.push_back(orvex_test::compile("^a.c$|x", Options{.surround = true, .flags = 1}));
    scanners.push_back(ScannerPtr(orvex_saved_test::hand_built(1)));
    scanners.push_back(ScannerPtr(orvex_saved_test::empty_scanner(1)));
    std::vector<Seed> out;
    for (size_t i = 0; i < scanners.size(); ++i) {
        out.push_back({"packed " + std::to_string(i), orvex_saved_test::pack(scanners[i].get())});
        out.push_back({"raw " + std::to_string(i), orvex_saved_test::save(scanners[i].get())});
    }
    return out;
}

class SavedFuzz : public ::testing::Test {
protected:
    // Runs one input; returns false (after a failure) on a violation.
    bool feed(const std::string &input, const std::string &what)
    {
        ++inputs_;
        std::string e = check_saved_input(reinterpret_cast<const uint8_t *>(input.data()),
                                          input.size(), &accepted_);
        EXPECT_EQ(e, "") << what;
        return e.empty();
    }

    std::vector<Seed> seeds_ = seeds();
    std::mt19937 rng_{20240611};
    size_t inputs_ = 0;
    size_t accepted_ = 0;
};

TEST_F(SavedFuzz, SeedsAreAccepted)
{
    for (const Seed &s : seeds_) {
        ASSERT_FALSE(s.bytes.empty()) << s.name;
        size_t before = accepted_;
        ASSERT_TRUE(feed(s.bytes, s.name));
        // Packed bytes: two unpacks; raw: two loads and the mapping.
        EXPECT_EQ(accepted_ - before, s.name[0] == 'p' ? 2u : 3u) << s.name;
    }
}

TEST_F(SavedFuzz, EveryTruncation)
{
    for (const Seed &s : seeds_)
        for (size_t n = 0; n < s.bytes.size(); ++n)
            if (!feed(s.bytes.substr(0, n), s.name + " cut to " + std::to_string(n)))
                return;
    EXPECT_EQ(accepted_, 0u) << "no prefix is a whole scanner";
}

TEST_F(SavedFuzz, BitFlipsAndOverwrites)
{
    static const unsigned char kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xC0, 0xC2, 0xC3,
                                           0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xDC, 0xDD, 0x9F};
    for (const Seed &s : seeds_) {
        for (int round = 0; round < 1500; ++round) {
            std::string m = s.bytes;
            for (int k = 0, n = 1 + static_cast<int>(rng_() % 3); k < n; ++k) {
                size_t at = rng_() % m.size();
                if (round % 2)
                    m[at] = static_cast<char>(m[at] ^ (1u << (rng_() % 8)));
                else
                    m[at] = static_cast<char>(kBytes[rng_() % sizeof kBytes]);
            }
            if (!feed(m, s.name + " round " + std::to_string(round)))
                return;
        }
    }
    // Many mutations hit flags, masks or numbers that stay in range: the
    // accepted path is well exercised.
    EXPECT_GT(accepted_, 2000u);
}

// Element-level mutations keep the syntax and break the meaning: a number
// becomes a bound, a neighbour, a huge or random value, or nil; a nil a
// number; an array loses or repeats its last element.
void mutate_packed(Value &root, std::mt19937 &rng)
{
    std::vector<Value *> all;
    std::function<void(Value &)> collect = [&](Value &x) {
        all.push_back(&x);
        for (Value &item : x.items)
            collect(item);
    };
    collect(root);
    Value &v = *all[rng() % all.size()];
    switch (v.type) {
    case orvex::mp::Type::kUint: {
        const uint64_t choices[] = {0,
                                    1,
                                    2,
                                    3,
                                    4,
                                    260,
                                    v.number + 1,
                                    v.number - 1,
                                    rng() % 300,
                                    0xFFFFFFFF,
                                    uint64_t{1} << 32,
                                    ~uint64_t{0}};
        if (rng() % 8 == 0)
            v = Value{};
        else
            v.number = choices[rng() % std::size(choices)];
        break;
    }
    case orvex::mp::Type::kNil: v = orvex_saved_test::uint_value(rng() % 4); break;
    case orvex::mp::Type::kBool: v.number ^= 1; break;
    default:
        if (!v.items.empty() && rng() % 2)
            v.items.pop_back();
        else if (!v.items.empty())
            v.items.push_back(v.items.back());
    }
}

// Overwrites one aligned word of a raw image with a bound, a row offset, a
// class slot or a random value.
void mutate_raw(std::string &img, std::mt19937 &rng)
{
    uint32_t letters;
    memcpy(&letters, img.data() + 28, 4);
    const int64_t row = static_cast<int64_t>(
        orvex::layout::row_bytes(orvex::ScannerKind::kRelocatable, letters % 512));
    const int64_t choices[] = {
        0,  -1,      1,   2,    3,       17,      18,      21,
        22, 0x10000, row, -row, 2 * row, 3 * row, row + 4, static_cast<int64_t>(rng())};
    const size_t width = size_t{2} << (rng() % 3);
    size_t at = (rng() % img.size()) & ~(width - 1);
    if (at + width > img.size())
        return;
    int64_t v = choices[rng() % std::size(choices)];
    memcpy(img.data() + at, &v, width);  // low bytes first on this platform
}

TEST_F(SavedFuzz, ElementAndWordMutations)
{
    for (const Seed &s : seeds_) {
        const bool packed = s.name[0] == 'p';
        const Value tree = packed ? orvex_saved_test::decode(s.bytes) : Value{};
        for (int round = 0; round < 1500; ++round) {
            std::string m;
            if (packed) {
                Value v = tree;
                for (int k = 0, n = 1 + static_cast<int>(rng_() % 2); k < n; ++k)
                    mutate_packed(v, rng_);
                m = orvex_saved_test::encode(v);
            } else {
                m = s.bytes;
                for (int k = 0, n = 1 + static_cast<int>(rng_() % 2); k < n; ++k)
                    mutate_raw(m, rng_);
            }
            if (!feed(m, s.name + " element round " + std::to_string(round)))
                return;
        }
    }
    EXPECT_GT(accepted_, 2000u);
}

TEST_F(SavedFuzz, RandomBytesAfterAValidStart)
{
    for (const Seed &s : seeds_) {
        // A valid header (and for packed seeds some of the body), then noise.
        size_t keep_max = s.name[0] == 'p' ? 40 : 80;
        for (int round = 0; round < 500; ++round) {
            size_t keep = std::min(s.bytes.size(), rng_() % (keep_max + 1));
            std::string m = s.bytes.substr(0, keep);
            for (size_t i = 0, n = rng_() % 1500; i < n; ++i)
                m.push_back(static_cast<char>(rng_()));
            if (!feed(m, s.name + " noise round " + std::to_string(round)))
                return;
        }
    }
    for (int round = 0; round < 2000; ++round) {
        std::string m(rng_() % 200, '\0');
        for (char &c : m)
            c = static_cast<char>(rng_());
        if (!feed(m, "random round " + std::to_string(round)))
            return;
    }
    EXPECT_GT(inputs_, 5000u);
}

}  // namespace
