// Saved scanners: the bytes of the packed format and the raw image, round
// trips between forms and kinds, and the readers' refusals (the format's own
// checks in their order, then the bounds that keep a hostile scanner inside
// its tables).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msgpack_io.h"
#include "orvex_test_util.h"
#include "saved_format.h"
#include "saved_test_util.h"

namespace {

using orvex::Scanner;
using orvex::ScannerKind;
namespace layout = orvex::layout;
using orvex_saved_test::decode;
using orvex_saved_test::encode;
using orvex_saved_test::pack;
using orvex_saved_test::Placed;
using orvex_saved_test::save;
using orvex_saved_test::uint_value;
using orvex_saved_test::Value;
using orvex_test::compile;
using orvex_test::Options;
using orvex_test::ScannerPtr;

// Takes unsigned values so that 0x80 and above can stand in the braces without a narrowing error;
// each is then cut to one char. Zero bytes are kept, which a plain string literal passed as a C
// string would lose.
std::string bytes(std::initializer_list<unsigned> list)
{
    std::string s;
    for (unsigned b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// MessagePack, 13 bytes: 0x92 opens the outer array of two and 0x95 the header array of five. Then
// come the magic 0x45524950 as uint 32, version 1, 260 codes as uint 16 (0x0104), word size 16 and
// type 1. The outer array is still open at the end, so a second element must follow.
const std::string kPackedHeader =
    bytes({0x92, 0x95, 0xCE, 0x45, 0x52, 0x49, 0x50, 0x01, 0xCD, 0x01, 0x04, 0x10, 0x01});

// Scanners of every shape the tests need: single expressions of both
// kinds, surrounded or not, one that accepts nothing, the empty scanner,
// and a hand-built one with three expressions.
struct Sample {
    std::string name;
    // The same scanner in both kinds: non is built with flags 0, rel with flags 1. Tests compare
    // the two, so both must come from the same pattern and surround setting.
    ScannerPtr non, rel;
};

// Builds fresh scanners on each call, so a test owns what it gets. A pattern that failed to
// compile would leave a null pointer here; the callers have to check before they use it.
std::vector<Sample> samples()
{
    std::vector<Sample> out;
    struct {
        const char *pattern;
        bool surround;
    } patterns[] = {{"abc", false}, {"(ab|c)+d", true},  {"^a.c$", true},
                    {"[]", false},  {"\\d{2,4}x", true}, {"~(a*)", false}};
    for (auto &p : patterns)
        out.push_back({p.pattern, compile(p.pattern, Options{.surround = p.surround, .flags = 0}),
                       compile(p.pattern, Options{.surround = p.surround, .flags = 1})});
    // Built by hand to have three expressions, which no compiled sample has, so that expression
    // numbers above 0 take part in the comparisons.
    out.push_back({"hand built", ScannerPtr(orvex_saved_test::hand_built(0)),
                   ScannerPtr(orvex_saved_test::hand_built(1))});
    // The name is also a key: tests pick this sample, or skip it, by comparing with "empty". If it
    // is renamed here, those comparisons must change too, or the loops that look for it would
    // check nothing.
    out.push_back({"empty", ScannerPtr(orvex_saved_test::empty_scanner(0)),
                   ScannerPtr(orvex_saved_test::empty_scanner(1))});
    return out;
}

// clang-format off
const char *const kInputs[] = {"", "a", "abc", "xabcx", "abd", "cd", "xa", "ab", "b", "a1234x",
                               "aaa", "ba\xffx"};
// clang-format on

// Same answers (accepted numbers) on every input.
void expect_same_matching(const orvex_scanner *a, const orvex_scanner *b, const std::string &what)
{
    // The states are not compared with each other, only what each scanner reports for its own
    // state, because a and b may be of different kinds or have their tables at different
    // addresses.
    EXPECT_EQ(orvex_scanner_empty(a), orvex_scanner_empty(b)) << what;
    EXPECT_EQ(orvex_scanner_regexps_count(a), orvex_scanner_regexps_count(b)) << what;
    for (const char *input : kInputs) {
        orvex_scanner_state sa, sb;
        // Each scanner runs with its own state variable, which the run fills in. The length comes
        // from strlen, so an input in kInputs cannot hold a zero byte, though it may hold 0xff.
        orvex_scanner_run_at_once(a, &sa, input, strlen(input));
        orvex_scanner_run_at_once(b, &sb, input, strlen(input));
        EXPECT_EQ(orvex_test::accepted(a, sa), orvex_test::accepted(b, sb))
            << what << " on " << input;
        EXPECT_EQ(orvex_scanner_final(a, &sa), orvex_scanner_final(b, &sb))
            << what << " on " << input;
    }
}

// The text of the refusal, or "" when the bytes are accepted.
std::string refusal(const std::function<std::unique_ptr<Scanner>()> &read)
{
    // Only FormatError counts as a refusal. An exception of another type passes through and fails
    // the test, and a scanner that was read is destroyed at once, since just the outcome matters.
    try {
        read();
        return "";
    } catch (const orvex::FormatError &e) {
        return e.what();
    }
}

// Positions in a decoded packed scanner.
enum Body { kS, kL, kR, kInitial, kF, kSignature, kLetters, kFinals, kRows };
// Positions inside one element of kRows. These are plain enums so that they work directly as
// indexes, and their order is the order of the elements in the packed bytes.
enum Row { kFinalIndex, kFlags, kMasks, kTargets };
Value &body(Value &v)
{
    // The top array is [header, [empty flag, body]], so [1][1] is the array that Body indexes. An
    // empty scanner has nil in that place, so this must not be used on one.
    return v[1][1];
}

// ---- packed: bytes --------------------------------------------------------------

TEST(Packed, HeaderAndBodyBytes)
{
    ScannerPtr sc = compile("abc");  // S 5, L 4, R 1, F 6
    ASSERT_TRUE(sc);
    std::string p = pack(sc.get());
    // Stops the test before the fixed offsets below are read: the bytes up to and including p[26]
    // must exist.
    ASSERT_GT(p.size(), 26u);
    EXPECT_EQ(p.substr(0, 13), kPackedHeader);
    const uint32_t init = sc->scanner->initial_index();
    // An array of two, false for "not empty", then the body array of nine: S 5, L 4, R 1, the
    // initial state, F 6, the signature 8194 (0x2002) as uint 16, and the start of an array 16.
    // The initial index fits one byte because it is below 5. The length of that array, 0x0104 =
    // 260, has its low byte in p[26], checked next.
    EXPECT_EQ(p.substr(13, 13),
              bytes({0x92, 0xC2, 0x99, 5, 4, 1, init, 6, 0xCD, 0x20, 0x02, 0xDC, 0x01}));
    EXPECT_EQ(static_cast<unsigned char>(p[26]), 0x04);
    // Every other element, through the tree: letters are classes or nil
    // (only the empty word has none), runs of finals are closed by nil, a
    // row is [index, flags, [[single, byte] x2], targets].
    Value v = decode(p);
    // Comparing against a fresh encoding covers the whole text, not just the first 27 bytes: a
    // number or array written in a longer form than needed would change the bytes though the tree
    // stays the same.
    EXPECT_EQ(encode(v), p) << "the writer uses the shortest forms";
    Value &b = body(v);
    ASSERT_EQ(b[kLetters].items.size(), 260u);
    EXPECT_EQ(b[kLetters][layout::kEpsilon].type, orvex::mp::Type::kNil);
    EXPECT_EQ(b[kLetters]['a'].number, 1u);
    EXPECT_EQ(b[kLetters][layout::kBeginMark].number, 0u);
    ASSERT_EQ(b[kFinals].items.size(), 6u);
    EXPECT_EQ(b[kFinals][5].type, orvex::mp::Type::kNil);
    ASSERT_EQ(b[kRows].items.size(), 5u);
    // Rows are stored in state order, so the state index picks the row directly.
    Value &row = b[kRows][init];
    EXPECT_EQ(row[kMasks].items.size(), 2u);
    EXPECT_EQ(row[kTargets].items.size(), 4u);
    // Targets are indexed by class and hold state indexes, not offsets. 'a' has class 1, as
    // checked above, so element 1 must be the state the live scanner reaches from the initial one
    // on 'a'.
    EXPECT_EQ(row[kTargets][1].number,
              sc->scanner->target(init, static_cast<uint32_t>(sc->scanner->letter_class('a'))));
}

TEST(Packed, MasksAsSingleOrRepeatedByte)
{
    // Surrounded abc: the initial state leaves on 'a' alone (the byte
    // repeated), the absorbing state never leaves (kNoExitMask, a single
    // byte 2), the state after 'a' leaves on many (kNoShortcutMask, 1).
    ScannerPtr sc = compile("abc", Options{.surround = true});
    ASSERT_TRUE(sc);
    Value v = decode(pack(sc.get()));
    const Scanner &s = *sc->scanner;
    auto mask_of = [&](uint32_t state) {
        // Looks at the first of the two masks and returns [single, byte]. The boolean is kept in
        // number as 0 or 1, so a repeated byte 'a' gives {0, 'a'} and a single byte 2 gives {1,
        // 2}.
        Value &m = body(v)[kRows][state][kMasks][0];
        return std::make_pair(m[0].number, m[1].number);
    };
    uint32_t init = s.initial_index();
    // States are found by following the live scanner instead of by fixed numbers, so the test does
    // not depend on how the compiler numbers them.
    uint32_t after_a = s.target(init, static_cast<uint32_t>(s.letter_class('a')));
    EXPECT_EQ(mask_of(init), std::make_pair(uint64_t{0}, uint64_t{'a'}));
    EXPECT_EQ(mask_of(after_a), std::make_pair(uint64_t{1}, uint64_t{1}));
    // The run yields a state in the scanner's own form, and state_index turns it into the number
    // that indexes the packed rows. With surround set, the state after "abc" is the absorbing one.
    uint32_t matched =
        s.state_index(s.run(s.initial(), reinterpret_cast<const unsigned char *>("abc"),
                            reinterpret_cast<const unsigned char *>("abc") + 3));
    EXPECT_EQ(mask_of(matched), std::make_pair(uint64_t{1}, uint64_t{2}));
}

TEST(Packed, EmptyScannerIsSixteenBytes)
{
    for (auto &[name, non, rel] : samples()) {
        if (name != "empty")
            continue;
        // After the 13 header bytes come an array of two (0x92), true for "empty" (0xC3) and nil
        // in place of the body (0xC0), which makes 16 bytes.
        EXPECT_EQ(pack(non.get()), kPackedHeader + bytes({0x92, 0xC3, 0xC0}));
        EXPECT_EQ(pack(rel.get()), pack(non.get()));
        std::string p = pack(non.get());
        // The packed bytes say nothing about the kind, so the flags given to the reader decide it,
        // even for a scanner without tables.
        for (uint32_t flags : {0u, 1u}) {
            ScannerPtr back(orvex_scanner_unpack2(p.data(), p.size(), flags));
            ASSERT_TRUE(back);
            EXPECT_TRUE(orvex_scanner_empty(back.get()));
            EXPECT_EQ(orvex_scanner_regexps_count(back.get()), 0u);
            EXPECT_EQ(back->scanner->relocatable(), flags == 1);
        }
    }
}

TEST(Packed, BothKindsPackAlikeAndRoundTrip)
{
    for (auto &[name, non, rel] : samples()) {
        ASSERT_TRUE(non && rel) << name;
        std::string p = pack(non.get());
        ASSERT_FALSE(p.empty()) << name;
        // Nothing in the packed form depends on the kind, so one text can be unpacked as either.
        // The loop below relies on this when it compares every repacked scanner with p.
        EXPECT_EQ(pack(rel.get()), p) << name;
        struct {
            uint32_t flags;
            uint32_t stored;
        } kinds[] = {{0, 0}, {1, 1}, {4, 4}, {5, 5}};
        // Bit 0 of the flags selects the relocatable kind. Bit 2 is kept in the stored flags but
        // changes neither the repacked bytes nor the answers.
        for (auto k : kinds) {
            ScannerPtr back(orvex_scanner_unpack2(p.data(), p.size(), k.flags));
            ASSERT_TRUE(back) << name;
            EXPECT_EQ(back->flags, k.stored) << name;
            EXPECT_EQ(pack(back.get()), p) << name << ": pack, unpack, pack";
            expect_same_matching(back.get(), non.get(), name);
        }
        // The call without flags must behave like flags 0 and give the nonrelocatable kind.
        ScannerPtr plain(orvex_scanner_unpack(p.data(), p.size()));
        ASSERT_TRUE(plain);
        EXPECT_FALSE(plain->scanner->relocatable());
    }
}

TEST(Packed, BytesAreCopiedAndTrailingBytesIgnored)
{
    ScannerPtr sc = compile("(ab|c)+d", Options{.surround = true});
    std::string p = pack(sc.get());
    // 0xC1 is a byte MessagePack never uses, so a reader that went on past the end of the value
    // would meet something it cannot parse.
    std::string longer = p + bytes({0xC1, 0xFF, 0x00});
    ScannerPtr back(orvex_scanner_unpack(longer.data(), longer.size()));
    // Overwrites the same buffer after the read. A scanner that still pointed into it would now
    // run on 0xC1 bytes and match differently.
    longer.assign(longer.size(), '\xC1');
    ASSERT_TRUE(back);
    expect_same_matching(back.get(), sc.get(), "after the bytes were overwritten");
}

TEST(Packed, EveryUnsignedFormIsRead)
{
    // The magic as uint 64, 1 as uint 16, 16 as uint 8: the same header.
    std::string p = pack(compile("ab").get());
    // The type is widened too, to uint 32, while 260 keeps its uint 16 form. p.substr(13) drops
    // the original header, so just the way the numbers are written differs.
    std::string wide =
        bytes({0x92, 0x95, 0xCF, 0,    0,    0,    0,    0x45, 0x52, 0x49, 0x50, 0xCD,
               0,    1,    0xCD, 0x01, 0x04, 0xCC, 0x10, 0xCE, 0,    0,    0,    1}) +
        p.substr(13);
    ScannerPtr back(orvex_scanner_unpack(wide.data(), wide.size()));
    ASSERT_TRUE(back);
    // Packing again must give the short form back: the width a number was read in is not
    // remembered.
    EXPECT_EQ(pack(back.get()), p);
    // Arrays as array 16 and array 32.
    std::string arrays =
        bytes({0xDC, 0, 2}) + p.substr(1, 12) + bytes({0xDD, 0, 0, 0, 2}) + p.substr(14);
    back.reset(orvex_scanner_unpack(arrays.data(), arrays.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(pack(back.get()), p);
}

// ---- packed: refusals -------------------------------------------------------------

struct PackedCase {
    const char *name;
    // Changes the decoded tree, which is then encoded again. Lengths and types thus stay valid
    // MessagePack, and the refusal comes from the meaning, not from broken syntax.
    std::function<void(Value &)> edit;
    const char *text;
};

// Every case must be refused with exactly c.text, for both kinds, since the checks do not depend
// on the kind asked for. The C entry point is then checked apart, as it reports NULL and EIO
// instead of a text.
void check_packed_refusals(const std::vector<PackedCase> &cases)
{
    ScannerPtr sc(orvex_saved_test::hand_built(0));
    const std::string good = pack(sc.get());
    for (const PackedCase &c : cases) {
        // Decoded anew for each case, so that edits do not add up.
        Value v = decode(good);
        c.edit(v);
        std::string p = encode(v);
        for (ScannerKind kind : {ScannerKind::kNonrelocatable, ScannerKind::kRelocatable})
            EXPECT_EQ(refusal([&] { return orvex::unpack_scanner(p.data(), p.size(), kind); }),
                      c.text)
                << c.name;
        // Cleared first, so that an EIO left by the previous case cannot pass for this one.
        errno = 0;
        EXPECT_EQ(orvex_scanner_unpack2(p.data(), p.size(), 1), nullptr) << c.name;
        EXPECT_EQ(errno, EIO) << c.name;
    }
}

// A wrong array length gives "Invalid format" and an element of the wrong type "Parse error",
// while header fields have texts of their own. Cases with two faults fix the order: with both
// version and word size wrong, the version text must come out, so the version is checked first.
TEST(Packed, FormatChecksInOrder)
{
    const char *version = "You are trying to use an incompatible version of a serialized regexp";
    auto set = [](uint64_t n) { return uint_value(n); };
    check_packed_refusals({
        {"top array of 3", [](Value &v) { v.items.push_back(Value{}); }, "Invalid format"},
        {"header of 4", [](Value &v) { v[0].items.pop_back(); }, "Headers number is invalid"},
        {"magic", [&](Value &v) { v[0][0] = set(0x45524951); }, "Unknown magic"},
        {"version 2", [&](Value &v) { v[0][1] = set(2); }, version},
        {"codes 256", [&](Value &v) { v[0][2] = set(256); }, "MaxCharUnaligned mismatch"},
        {"word size 8", [&](Value &v) { v[0][3] = set(8); }, "MaxWordSize mismatch"},
        {"type 2", [&](Value &v) { v[0][4] = set(2); }, "Incompatible regexp type"},
        {"version and word size", [&](Value &v) { v[0][1] = set(2), v[0][3] = set(8); }, version},
        {"scanner array of 1", [](Value &v) { v[1].items.pop_back(); }, "Invalid format"},
        {"empty but a body", [](Value &v) { v[1][0].number = 1; }, "Parse error"},
        {"empty is a number", [&](Value &v) { v[1][0] = set(0); }, "Parse error"},
        {"body of 8", [](Value &v) { body(v).items.pop_back(); }, "Invalid format"},
        {"signature 8193", [&](Value &v) { body(v)[kSignature] = set(8193); },
         "This scanner has different shortcutting type"},
        {"signature before letters",
         [&](Value &v) {
             // Two faults in one body: the signature text shows that the signature is judged
             // before the length of the letters array, which alone would give "Invalid format".
             body(v)[kSignature] = set(8193);
             body(v)[kLetters].items.pop_back();
         },
         "This scanner has different shortcutting type"},
        {"letters 259", [](Value &v) { body(v)[kLetters].items.pop_back(); }, "Invalid format"},
        {"letters 261", [](Value &v) { body(v)[kLetters].items.push_back(uint_value(0)); },
         "Invalid format"},
        {"finals one more", [](Value &v) { body(v)[kFinals].items.push_back(Value{}); },
         "Invalid format"},
        {"row of 3", [](Value &v) { body(v)[kRows][1].items.pop_back(); }, "Invalid format"},
        {"masks of 3", [](Value &v) { body(v)[kRows][1][kMasks].items.push_back(Value{}); },
         "Invalid format"},
        {"mask of 1", [](Value &v) { body(v)[kRows][1][kMasks][1].items.pop_back(); },
         "Invalid format"},
        {"targets L + 1",
         [](Value &v) { body(v)[kRows][0][kTargets].items.push_back(uint_value(0)); },
         "Invalid format"},
        {"rows S - 1", [](Value &v) { body(v)[kRows].items.pop_back(); }, "Invalid format"},
        {"single is a number", [&](Value &v) { body(v)[kRows][0][kMasks][0][0] = set(1); },
         "Parse error"},
        {"target is nil", [](Value &v) { body(v)[kRows][2][kTargets][0] = Value{}; },
         "Parse error"},
    });
}

// Each bound is tested with the first value outside it: with S 4 the states are 0 to 3, so 4 is
// refused. The "past 32 bits" cases keep the right count in the low half: 2^32 | 4 cut to 32 bits
// would be 4 and look correct, so the range must be checked before narrowing. The last final must
// be nil because a run goes on until its closing nil and would otherwise leave the table.
TEST(Packed, BoundsOfAWellFormedScanner)
{
    // hand_built: S 4, L 4, R 3, F 8.
    check_packed_refusals({
        {"initial = S", [](Value &v) { body(v)[kInitial] = uint_value(4); }, "Invalid format"},
        {"target = S", [](Value &v) { body(v)[kRows][3][kTargets][2] = uint_value(4); },
         "Invalid format"},
        {"class = L", [](Value &v) { body(v)[kLetters]['x'] = uint_value(4); }, "Invalid format"},
        {"a byte without class", [](Value &v) { body(v)[kLetters]['x'] = Value{}; },
         "Invalid format"},
        {"end mark without class", [](Value &v) { body(v)[kLetters][layout::kEndMark] = Value{}; },
         "Invalid format"},
        {"final index = F", [](Value &v) { body(v)[kRows][0][kFinalIndex] = uint_value(8); },
         "Invalid format"},
        {"last run not closed", [](Value &v) { body(v)[kFinals][7] = uint_value(0); },
         "Invalid format"},
        {"expression = R", [](Value &v) { body(v)[kFinals][0] = uint_value(3); }, "Invalid format"},
        {"expression all ones", [](Value &v) { body(v)[kFinals][0] = uint_value(~uint64_t{0}); },
         "Invalid format"},
        {"mask byte 256", [](Value &v) { body(v)[kRows][0][kMasks][1][1] = uint_value(256); },
         "Invalid format"},
        {"L = 0", [](Value &v) { body(v)[kL] = uint_value(0); }, "Invalid format"},
        {"L = 261", [](Value &v) { body(v)[kL] = uint_value(261); }, "Invalid format"},
        {"S = 0", [](Value &v) { body(v)[kS] = uint_value(0); }, "Invalid format"},
        {"S past 32 bits", [](Value &v) { body(v)[kS] = uint_value(uint64_t{1} << 32 | 4); },
         "Invalid format"},
        {"R past 32 bits", [](Value &v) { body(v)[kR] = uint_value(uint64_t{1} << 32 | 3); },
         "Invalid format"},
        {"F past 32 bits", [](Value &v) { body(v)[kF] = uint_value(uint64_t{1} << 32 | 8); },
         "Invalid format"},
        // Counts the remaining bytes cannot hold are refused before the
        // tables are allocated (a 16 GiB final table, 4 G rows).
        {"huge F", [](Value &v) { body(v)[kF] = uint_value(0xFFFFFFFF); }, "Read error"},
        {"huge S", [](Value &v) { body(v)[kS] = uint_value(0xFFFFFFFF); }, "Read error"},
    });
    // Codes that are never fed may have no class.
    ScannerPtr sc(orvex_saved_test::hand_built(0));
    // Starts from the good bytes again and changes a single letter, so acceptance depends on that
    // letter alone.
    Value v = decode(pack(sc.get()));
    body(v)[kLetters][layout::kNeverCode] = Value{};
    std::string p = encode(v);
    ScannerPtr back(orvex_scanner_unpack(p.data(), p.size()));
    ASSERT_TRUE(back);
    expect_same_matching(back.get(), sc.get(), "256 without class");
}

TEST(Packed, CutShortOrSignedAnywhere)
{
    ScannerPtr sc(orvex_saved_test::hand_built(1));
    const std::string p = pack(sc.get());
    // Runs over every proper prefix, the empty one included; the full length is left out because
    // it is valid.
    for (size_t n = 0; n < p.size(); ++n) {
        std::string cut = p.substr(0, n);
        std::string r = refusal(
            [&] { return orvex::unpack_scanner(cut.data(), n, ScannerKind::kRelocatable); });
        // Either text will do: a cut may fall inside an element or just before one, and the test
        // does not fix which text belongs to which place.
        EXPECT_TRUE(r == "Read error" || r == "Parse error") << n << ": " << r;
        errno = 0;
        EXPECT_EQ(orvex_scanner_unpack(cut.data(), n), nullptr);
        EXPECT_EQ(errno, EIO);
    }
    // Any one number of the value written in a signed form (int 8) is
    // refused.
    Value v = decode(p);
    // Pointers into v stay valid because the loop below changes only types and never adds or
    // removes items.
    std::vector<Value *> numbers;
    std::function<void(Value &)> collect = [&](Value &x) {
        // Int 8 holds 0 to 127 as nonnegative values, so larger numbers such as the magic, 260 and
        // 8194 are left out: rewritten in one byte they would change value as well as form.
        if (x.type == orvex::mp::Type::kUint && x.number < 0x80)
            numbers.push_back(&x);
        for (Value &item : x.items)
            collect(item);
    };
    collect(v);
    // The letters array has 260 elements, so more than 300 numbers proves that the walk also
    // reached other parts of the tree.
    ASSERT_GT(numbers.size(), 300u);
    for (Value *n : numbers) {
        // kOther makes encode write the signed form. The type is put back right after encoding, so
        // exactly one number is signed in each text.
        n->type = orvex::mp::Type::kOther;
        std::string s = encode(v);
        n->type = orvex::mp::Type::kUint;
        errno = 0;
        EXPECT_EQ(orvex_scanner_unpack(s.data(), s.size()), nullptr);
        EXPECT_EQ(errno, EIO);
    }
    // 0xFF is the one-byte form of -1, standing where S should be. The text ends there, yet the
    // answer must be "Parse error" and not "Read error", because the wrong type is seen first.
    std::string neg = kPackedHeader + bytes({0x92, 0xC2, 0x99, 0xFF});
    EXPECT_EQ(refusal([&] {
                  return orvex::unpack_scanner(neg.data(), neg.size(), ScannerKind::kRelocatable);
              }),
              "Parse error");
}

// ---- raw image: bytes -------------------------------------------------------------

uint32_t word32(const std::string &s, size_t off)
{
    uint32_t v;
    // Copied instead of read through a cast pointer, so off needs no alignment. The four bytes
    // from off on must lie inside s.
    memcpy(&v, s.data() + off, 4);
    return v;
}

uint64_t word64(const std::string &s, size_t off)
{
    uint64_t v;
    memcpy(&v, s.data() + off, 8);
    return v;
}

void set32(std::string &s, size_t off, uint32_t v)
{
    // Overwrites in place and never grows the string, so the field must already exist. Edits that
    // also shorten the image have to set their fields first.
    memcpy(s.data() + off, &v, 4);
}
void set64(std::string &s, size_t off, uint64_t v)
{
    memcpy(s.data() + off, &v, 8);
}

TEST(Raw, HeaderAndDescription)
{
    for (auto &[name, non, rel] : samples()) {
        if (name == "empty")
            continue;
        // The image is saved from the nonrelocatable scanner but compared with the relocatable
        // one, because the raw form holds relocatable tables whatever the source kind. Sizes and
        // row widths therefore come from rel.
        std::string img = save(non.get());
        const Scanner &r = *rel->scanner;
        // The 80 bytes are a 24-byte header, a 48-byte description and 8 bytes for the empty flag
        // with its padding. The table block follows directly.
        ASSERT_EQ(img.size(), 80 + r.bufsize()) << name;
        // Magic, version, pointer size, word size, type and the length of the description that
        // follows.
        const uint32_t head[] = {0x45524950, 7, 8, 16, 1, 48};
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(word32(img, 4 * i), head[i]) << name << " word " << i;
        // The magic is stored low byte first, so 0x45524950 reads as 50 49 52 45, the letters
        // "PIRE".
        EXPECT_EQ(img.substr(0, 4), "PIRE");
        EXPECT_EQ(word32(img, 24), r.states_count());
        EXPECT_EQ(word32(img, 28), r.letters_count());
        EXPECT_EQ(word32(img, 32), r.regexps_field());
        // Padding ahead of a 64-bit field, as is the word at 52. It must be written as zero, or
        // equal scanners could give different images.
        EXPECT_EQ(word32(img, 36), 0u);
        // The initial state is stored as a byte offset from the first row, not as an index: with
        // rows of 96 bytes, state 2 would be 192.
        EXPECT_EQ(word64(img, 40), uint64_t{r.initial_index()} * r.row_bytes());
        EXPECT_EQ(word32(img, 48), r.finals_count());
        EXPECT_EQ(word32(img, 52), 0u);
        // The relocation type, which mapping checks and loading ignores; the signature follows at
        // 64.
        EXPECT_EQ(word64(img, 56), 1u);
        EXPECT_EQ(word64(img, 64), 8194u);
        EXPECT_EQ(img.substr(72, 8), std::string(8, '\0'));
        // The block is saved unchanged, so the image can later be used in place.
        EXPECT_EQ(img.substr(80), std::string(static_cast<const char *>(r.block()), r.bufsize()));
        EXPECT_EQ(save(rel.get()), img) << name << ": both kinds save alike";
    }
}

TEST(Raw, EmptyScannerIsEightyBytes)
{
    for (auto &[name, non, rel] : samples()) {
        if (name != "empty")
            continue;
        std::string img = save(non.get());
        ASSERT_EQ(img.size(), 80u);
        EXPECT_EQ(word32(img, 0), 0x45524950u);
        EXPECT_EQ(word32(img, 4), 7u);
        // The first of the last eight bytes is the empty flag, here 1, and the other seven are
        // padding. No table bytes follow.
        EXPECT_EQ(img.substr(72), bytes({1, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(save(rel.get()), img);
        // Declared before the scanner that is mapped onto it, so it is destroyed after it. A
        // mapped scanner uses these bytes for as long as it lives.
        Placed at(img);
        ScannerPtr mapped(orvex_scanner_mmap(at.data(), img.size(), 0));
        ScannerPtr loaded(orvex_scanner_load(img.data(), img.size(), 0));
        ASSERT_TRUE(mapped && loaded);
        EXPECT_TRUE(orvex_scanner_empty(mapped.get()));
        EXPECT_TRUE(orvex_scanner_empty(loaded.get()));
        EXPECT_FALSE(loaded->scanner->relocatable());
    }
}

TEST(Raw, MappedAndLoadedAgree)
{
    for (auto &[name, non, rel] : samples()) {
        std::string img = save(rel.get());
        Placed at(img);
        ScannerPtr mapped(orvex_scanner_mmap(at.data(), img.size(), 0));
        ASSERT_TRUE(mapped) << name;
        // The call passes flags 0, yet the scanner reports 1: the rows are used as they lie in the
        // image, and those are relocatable.
        EXPECT_EQ(mapped->flags, 1u);
        EXPECT_TRUE(mapped->scanner->relocatable());
        // The empty scanner has no tables in its image, so there is no block address to compare.
        if (name != "empty") {
            EXPECT_EQ(mapped->scanner->block(), static_cast<const char *>(at.data()) + 80)
                << "in place";
        }
        expect_same_matching(mapped.get(), non.get(), name + " mapped");
        EXPECT_EQ(save(mapped.get()), img);
        EXPECT_EQ(pack(mapped.get()), pack(non.get()));
        // Unlike mapping, loading honours the flags: bit 0 picks the kind, and the tables are
        // converted when the nonrelocatable one is asked for.
        struct {
            uint32_t flags;
            bool relocatable;
        } kinds[] = {{0, false}, {1, true}, {4, false}, {5, true}};
        for (auto k : kinds) {
            std::string copy = img;
            ScannerPtr loaded(orvex_scanner_load(copy.data(), copy.size(), k.flags));
            copy.assign(copy.size(), '\xAA');  // the loaded scanner has tables of its own
            ASSERT_TRUE(loaded) << name;
            EXPECT_EQ(loaded->flags, k.flags);
            EXPECT_EQ(loaded->scanner->relocatable(), k.relocatable);
            expect_same_matching(loaded.get(), non.get(), name + " loaded");
            // Saving after a conversion must give the original image back, so the change of kind
            // loses nothing.
            EXPECT_EQ(save(loaded.get()), img);
        }
    }
}

TEST(Raw, LoadTakesAnyAddressMmapOnlyAligned)
{
    ScannerPtr sc = compile("(ab|c)+d", Options{.surround = true, .flags = 1});
    std::string img = save(sc.get());
    // An address off by 4 suits 32-bit fields but is still refused, so mapping needs more than
    // 4-byte alignment. Loading works from both addresses because it copies.
    for (size_t shift : {1, 4}) {
        Placed off(img, shift);
        errno = 0;
        EXPECT_EQ(orvex_scanner_mmap(off.data(), img.size(), 0), nullptr);
        EXPECT_EQ(errno, EIO);
        ScannerPtr loaded(orvex_scanner_load(off.data(), img.size(), 1));
        ASSERT_TRUE(loaded);
        expect_same_matching(loaded.get(), sc.get(), "loaded from a misaligned address");
    }
    // The same bytes at an aligned address are accepted, so the refusals above came from the
    // address and not from the image.
    Placed at(img);
    ScannerPtr mapped(orvex_scanner_mmap(at.data(), img.size(), 0));
    ASSERT_TRUE(mapped);
}

// ---- raw image: refusals ----------------------------------------------------------

struct RawCase {
    const char *name;
    // Works on the saved bytes and may shorten or lengthen them as well as change fields.
    std::function<void(std::string &)> edit;
    // The two texts are kept apart because the readers differ: a relocation type of 0 stops
    // mapping, while loading accepts it.
    const char *map_text;   // "" accepted
    const char *load_text;  // "" accepted
};

void check_raw_refusals(const orvex_scanner *sc, const std::vector<RawCase> &cases)
{
    const std::string good = save(sc);
    for (const RawCase &c : cases) {
        std::string img = good;
        // Edited before it is placed, so the placed copy has the edited length and a read past a
        // shortened end leaves the copy.
        c.edit(img);
        Placed at(img);
        EXPECT_EQ(refusal([&] { return orvex::map_image(at.data(), img.size()); }), c.map_text)
            << c.name;
        for (ScannerKind kind : {ScannerKind::kNonrelocatable, ScannerKind::kRelocatable})
            EXPECT_EQ(refusal([&] { return orvex::load_image(at.data(), img.size(), kind); }),
                      c.load_text)
                << c.name;
        errno = 0;
        ScannerPtr mapped(orvex_scanner_mmap(at.data(), img.size(), 0));
        // A nonempty text means that a refusal is expected, so both sides are true for a refused
        // image and false for an accepted one.
        EXPECT_EQ(mapped == nullptr, *c.map_text != 0) << c.name;
        if (!mapped) {
            EXPECT_EQ(errno, EIO) << c.name;
        }
        errno = 0;
        ScannerPtr loaded(orvex_scanner_load(at.data(), img.size(), 0));
        EXPECT_EQ(loaded == nullptr, *c.load_text != 0) << c.name;
        if (!loaded) {
            EXPECT_EQ(errno, EIO) << c.name;
        }
        if (mapped)
            expect_same_matching(mapped.get(), sc, c.name);
    }
}

TEST(Raw, FormatChecksInOrder)
{
    // The text for a short image tells how far reading got: below 24 bytes this one, below 72
    // short_desc, below 80 align, and from 80 on tables. So 71 bytes give short_desc and 72 give
    // align.
    const char *slow = "EOF reached while mapping Pire::SlowScanner";
    // Shared by the magic, pointer size, word size, type and description length, so this text
    // alone does not tell which of them failed.
    const char *incompatible = "Serialized regexp incompatible with your system";
    // Texts are compared whole, and this one is not the same as the packed reader's version text,
    // so the two constants cannot be merged.
    const char *version = "You are trying to used an incompatible version of a serialized regexp";
    const char *short_desc = "EOF reached while mapping Pire::Scanner";
    const char *align = "EOF reached in NPire::Impl::align";
    const char *tables = "EOF reached while mapping NPire::Scanner";
    const char *shortcut = "This scanner has different shortcutting type";
    auto cut = [](size_t n) { return [n](std::string &s) { s.resize(n); }; };
    ScannerPtr sc = compile("(ab|c)+d", Options{.surround = true, .flags = 1});
    // The wrong magic 0x50495245 is the right one with its bytes reversed, as an image of the
    // other byte order would show it. Versions 6 and 7 are both accepted, 5 and 8 are not. In the
    // cases with two faults, the expected text belongs to the check that comes first; since
    // loading skips the relocation check, it goes on to the signature there.
    check_raw_refusals(
        sc.get(),
        {
            {"untouched", [](std::string &) {}, "", ""},
            {"0 bytes", cut(0), slow, slow},
            {"23 bytes", cut(23), slow, slow},
            {"magic", [](std::string &s) { set32(s, 0, 0x50495245); }, incompatible, incompatible},
            {"pointer size 4", [](std::string &s) { set32(s, 8, 4); }, incompatible, incompatible},
            {"word size 8", [](std::string &s) { set32(s, 12, 8); }, incompatible, incompatible},
            {"version 6", [](std::string &s) { set32(s, 4, 6); }, "", ""},
            {"version 8", [](std::string &s) { set32(s, 4, 8); }, version, version},
            {"version 5", [](std::string &s) { set32(s, 4, 5); }, version, version},
            {"type 2", [](std::string &s) { set32(s, 16, 2); }, incompatible, incompatible},
            {"description 40", [](std::string &s) { set32(s, 20, 40); }, incompatible,
             incompatible},
            {"24 bytes", cut(24), short_desc, short_desc},
            {"71 bytes", cut(71), short_desc, short_desc},
            {"relocation 0", [](std::string &s) { set64(s, 56, 0); },
             "Type mismatch while mmapping Pire::Scanner", ""},
            {"signature 8193", [](std::string &s) { set64(s, 64, 8193); }, shortcut, shortcut},
            {"72 bytes", cut(72), align, align},
            {"79 bytes", cut(79), align, align},
            {"empty byte 2", [](std::string &s) { s[72] = 2; }, "Invalid format", "Invalid format"},
            {"80 bytes", cut(80), tables, tables},
            {"one byte short", [](std::string &s) { s.pop_back(); }, tables, tables},
            {"bytes after the image", [](std::string &s) { s += "trailing"; }, "", ""},
            // Earlier checks win.
            {"magic and version", [](std::string &s) { set32(s, 0, 1), set32(s, 4, 8); },
             incompatible, incompatible},
            {"version and type", [](std::string &s) { set32(s, 4, 8), set32(s, 16, 2); }, version,
             version},
            {"relocation and signature", [](std::string &s) { set64(s, 56, 0), set64(s, 64, 1); },
             "Type mismatch while mmapping Pire::Scanner", shortcut},
            {"signature and short", [](std::string &s) { set64(s, 64, 1), s.resize(75); }, shortcut,
             shortcut},
        });
    // An empty image needs no table bytes; an aligned-address check comes
    // before everything else.
    std::string empty = save(ScannerPtr(orvex_saved_test::empty_scanner(1)).get());
    Placed at(empty);
    EXPECT_EQ(refusal([&] { return orvex::map_image(at.data(), 80); }), "");
    // Three bytes are also too short for the header, which at an aligned address would give the
    // first "EOF reached" text. The alignment text therefore proves which check comes first.
    Placed off(std::string(3, '\0'), 4);
    EXPECT_EQ(refusal([&] { return orvex::map_image(off.data(), 3); }),
              "Tried to mmap scanner at misaligned address");
}

TEST(Raw, BoundsOfAWellFormedScanner)
{
    // hand_built, relocatable: S 4, L 4 (rows of 96 bytes), R 3, F 8; the
    // block starts at 80.
    ScannerPtr sc(orvex_saved_test::hand_built(1));
    const Scanner &s = *sc->scanner;
    // The letters table takes 528 bytes: 264 entries of 2 bytes, of which 260 are codes and 4 are
    // padding. The 8 finals of 8 bytes follow, then one 8-byte final index per state, then the
    // rows.
    const size_t block = 80, finals = block + 528, index = finals + 8 * 8,
                 rows = block + layout::rows_offset(4, 8), row = s.row_bytes();
    // An entry holds the class plus 18, the number of 32-bit words that precede the targets in a
    // row. With L 4 the valid values are 18 to 21, so 17 and 22 are refused, and 0 means no class.
    auto letter = [=](unsigned code) { return block + 2 * code; };
    // The target of state on class cls: slot(1, 0) is 96 + 72 = 168 bytes past the first row. A
    // row needs 4 * (18 + 4) = 88 bytes and takes up 96.
    auto slot = [=](uint32_t state, uint32_t cls) { return rows + state * row + 4 * (18 + cls); };
    auto at32 = [](size_t off, uint32_t v) {
        // Captures by value, because the edit runs after at32 has returned and its parameters are
        // gone.
        return [=](std::string &img) { set32(img, off, v); };
    };
    auto at64 = [](size_t off, uint64_t v) {
        return [=](std::string &img) { set64(img, off, v); };
    };
    auto at16 = [](size_t off, uint16_t v) {
        return [=](std::string &img) { memcpy(img.data() + off, &v, 2); };
    };
    const char *bad = "Invalid format";
    // Given when the counts ask for more bytes than the image has. That check comes before the
    // range checks, so L 261 gets this text and not "Invalid format".
    const char *tables = "EOF reached while mapping NPire::Scanner";
    // Targets are signed byte offsets from the row they stand in, hence a signed row size. From
    // state 0, -96 points before the rows; from state 3, +96 points to a state 4 that does not
    // exist; from state 1, -96 + 4 lands inside row 0. The casts keep the bit pattern, so -96 is
    // stored as 0xFFFFFFA0.
    const int32_t one_row = static_cast<int32_t>(row);
    check_raw_refusals(
        sc.get(),
        {
            {"S = 0", at32(24, 0), bad, bad},
            {"L = 0", at32(28, 0), bad, bad},
            {"L = 261 needs more bytes", at32(28, 261), tables, tables},
            {"huge S", at32(24, 0xFFFFFFFF), tables, tables},
            {"huge L", at32(28, 0xFFFFFFFF), tables, tables},
            {"huge F", at32(48, 0xFFFFFFFF), tables, tables},
            {"initial = S rows", at64(40, 4 * row), bad, bad},
            {"initial inside a row", at64(40, 8), bad, bad},
            {"initial far away", at64(40, uint64_t{1} << 63), bad, bad},
            {"letter below the header", at16(letter('x'), 17), bad, bad},
            {"letter = L", at16(letter('x'), 18 + 4), bad, bad},
            {"byte without class", at16(letter('x'), 0), bad, bad},
            {"begin mark without class", at16(letter(layout::kBeginMark), 0), bad, bad},
            {"256 without class", at16(letter(layout::kNeverCode), 0), "", ""},
            {"pad entry without class", at16(letter(262), 0), "", ""},
            {"last run not closed", at64(finals + 7 * 8, 0), bad, bad},
            {"expression = R", at64(finals, 3), bad, bad},
            {"final index = F", at64(index + 8, 8), bad, bad},
            {"offset inside a row", at32(slot(1, 0), static_cast<uint32_t>(-one_row + 4)), bad,
             bad},
            {"offset before the rows", at32(slot(0, 1), static_cast<uint32_t>(-one_row)), bad, bad},
            {"offset past the rows", at32(slot(3, 2), static_cast<uint32_t>(one_row)), bad, bad},
        });
}

}  // namespace
