// The packed scanner format (version 1): one MessagePack value that carries
// a scanner between machines and between the two scanner kinds.
//
//   [ header, scanner ]
//   header  = [ 0x45524950 magic, 1 version, 260 codes, 16 word size, 1 type ]
//   scanner = [ true, nil ]                               the empty scanner
//           | [ false, [ S, L, R, initial, F, 8194,
//                        letters[260],   class of each code, or nil
//                        finals[F],      expression number, or nil = end marker
//                        rows[S] ] ]
//   row     = [ final index, flags, [ mask0, mask1 ], targets[L] ]
//   mask    = [ single, byte ]   word = byte (single) or byte repeated x8
//
// Every position is a number (state, class, final-table entry), never an
// address or offset, so both kinds pack to the same bytes and either kind
// unpacks any packed scanner.  The writer uses the shortest form of every
// number and array header, so the header is always the 13 bytes
// 92 95 CE 45 52 49 50 01 CD 01 04 10 01.
//
// Reading checks, in order (texts of the FormatError thrown):
//   top array of 2                                "Invalid format"
//   header array of 5                             "Headers number is invalid"
//   magic, version, 260, 16, type                 "Unknown magic",
//     "You are trying to use an incompatible version of a serialized regexp",
//     "MaxCharUnaligned mismatch", "MaxWordSize mismatch",
//     "Incompatible regexp type"
//   scanner array of 2, body array of 9           "Invalid format"
//   shortcutting signature 8194                   kShortcutMismatch
//   counts (below): S, L, R, F fit 32 bits, initial < S, 1 <= L <= 260
//                                                 "Invalid format"
//   counts the bytes left cannot hold             "Read error"
//   letters[260], finals[F], rows[S], row [4], masks [2] of [2],
//     targets[L], and every number against its bound (saved_format.h)
//                                                 "Invalid format"
//   any value cut short / of the wrong type       "Read error" / "Parse error"
#include <limits>

#include "msgpack_io.h"
#include "orvex.h"
#include "saved_format.h"

namespace orvex {

namespace {

constexpr uint64_t kPackedVersion = 1;

// Fewest bytes a row can take: 94 index flags 92 92 single byte 92 single
// byte 9x, then one byte per target.
constexpr uint64_t min_row_bytes(uint64_t letters)
{
    return 11 + letters;
}

// Counts that the bytes left cannot possibly hold (every final-table
// entry takes a byte at least, every row min_row_bytes) are data cut short.
// Checked before the tables are allocated, so that their size is bounded by
// the input's; counts that pass still meet their own checks as the body is
// read.
void check_counts_fit(const mp::Reader &in, uint64_t states, uint64_t letters, uint64_t finals)
{
    if (finals > in.remaining() || states * min_row_bytes(letters) > in.remaining())
        throw FormatError("Read error");
}

void expect_array(mp::Reader &in, uint32_t n)
{
    if (in.array() != n)
        throw FormatError(kInvalidFormat);
}

void expect_equal(uint64_t value, uint64_t wanted, const char *what)
{
    if (value != wanted)
        throw FormatError(what);
}

uint64_t read_below(mp::Reader &in, uint64_t bound)
{
    uint64_t v = in.uint();
    if (v >= bound)
        throw FormatError(kInvalidFormat);
    return v;
}

void unpack_header(mp::Reader &in)
{
    if (in.array() != 5)
        throw FormatError("Headers number is invalid");
    expect_equal(in.uint(), kSavedMagic, "Unknown magic");
    expect_equal(in.uint(), kPackedVersion,
                 "You are trying to use an incompatible version of a serialized regexp");
    expect_equal(in.uint(), layout::kCodes, "MaxCharUnaligned mismatch");
    expect_equal(in.uint(), kSavedWordSize, "MaxWordSize mismatch");
    expect_equal(in.uint(), kSavedScannerType, "Incompatible regexp type");
}

// The mask word of a packed [single, byte] pair, and back.  Only the masks
// the engine builds (kNoShortcutMask, kNoExitMask, a repeated byte) survive
// a round trip unchanged; any other word packs as its low byte's form.
uint64_t unpack_mask(mp::Reader &in)
{
    expect_array(in, 2);
    bool single = in.boolean();
    uint64_t byte = read_below(in, 256);
    return single ? byte : byte * layout::kRepeatByte;
}

void pack_mask(mp::Writer &out, uint64_t word)
{
    out.array(2);
    if (word == 0) {
        out.boolean(false);
        out.uint(0);
        return;
    }
    out.boolean(((word >> 8) & 0xFF) == 0);
    out.uint(word & 0xFF);
}

std::unique_ptr<Scanner> unpack_body(mp::Reader &in, ScannerKind kind)
{
    expect_array(in, 9);
    uint64_t states = in.uint();
    uint64_t letters = in.uint();
    uint64_t regexps = in.uint();
    uint64_t initial = in.uint();
    uint64_t finals = in.uint();
    expect_equal(in.uint(), layout::kShortcutSignature, kShortcutMismatch);

    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    if (states > kMax32 || letters > kMax32 || regexps > kMax32 || finals > kMax32 ||
        initial >= states || letters == 0 || letters > layout::kCodes)
        throw FormatError(kInvalidFormat);
    check_counts_fit(in, states, letters, finals);

    ScannerBuilder b(kind, static_cast<uint32_t>(states), static_cast<uint32_t>(letters),
                     static_cast<uint32_t>(regexps), static_cast<uint32_t>(finals));

    expect_array(in, layout::kCodes);
    for (unsigned code = 0; code < layout::kCodes; ++code) {
        if (in.peek() == mp::Type::kNil) {
            in.nil();
            if (code_is_fed(code))
                throw FormatError(kInvalidFormat);
        } else {
            b.set_letter(code, static_cast<uint32_t>(read_below(in, letters)));
        }
    }

    expect_array(in, static_cast<uint32_t>(finals));
    bool closed = false;
    for (uint32_t i = 0; i < finals; ++i) {
        closed = in.peek() == mp::Type::kNil;
        if (closed) {
            in.nil();
            b.set_final_entry(i, layout::kEndMarker);
        } else {
            b.set_final_entry(i, read_below(in, regexps));
        }
    }
    // Every state's run must end inside the table.
    if (!closed)
        throw FormatError(kInvalidFormat);

    expect_array(in, static_cast<uint32_t>(states));
    for (uint32_t s = 0; s < states; ++s) {
        expect_array(in, 4);
        b.set_final_index(s, read_below(in, finals));
        b.set_flags(s, in.uint());
        expect_array(in, layout::kMaskCount);
        for (size_t m = 0; m < layout::kMaskCount; ++m)
            b.set_mask(s, m, unpack_mask(in));
        expect_array(in, static_cast<uint32_t>(letters));
        for (uint32_t c = 0; c < letters; ++c)
            b.set_transition(s, c, static_cast<uint32_t>(read_below(in, states)));
    }
    b.set_initial(static_cast<uint32_t>(initial));
    return b.finish();
}

}  // namespace

std::string pack_scanner(const Scanner &sc)
{
    std::string bytes;
    mp::Writer out(bytes);
    out.array(2);
    out.array(5);
    out.uint(kSavedMagic);
    out.uint(kPackedVersion);
    out.uint(layout::kCodes);
    out.uint(kSavedWordSize);
    out.uint(kSavedScannerType);

    out.array(2);
    out.boolean(sc.empty());
    if (sc.empty()) {
        out.nil();
        return bytes;
    }
    const uint32_t states = sc.states_count(), letters = sc.letters_count();
    bytes.reserve(layout::kCodes + sc.finals_count() + states * (min_row_bytes(letters) + letters));
    out.array(9);
    out.uint(states);
    out.uint(letters);
    out.uint(sc.regexps_field());
    out.uint(sc.initial_index());
    out.uint(sc.finals_count());
    out.uint(layout::kShortcutSignature);

    out.array(layout::kCodes);
    for (unsigned code = 0; code < layout::kCodes; ++code) {
        int32_t cls = sc.letter_class(code);
        if (cls < 0)
            out.nil();
        else
            out.uint(static_cast<uint32_t>(cls));
    }
    out.array(sc.finals_count());
    for (uint32_t i = 0; i < sc.finals_count(); ++i) {
        uint64_t v = sc.final_table()[i];
        if (v == layout::kEndMarker)
            out.nil();
        else
            out.uint(v);
    }
    out.array(states);
    for (uint32_t s = 0; s < states; ++s) {
        out.array(4);
        out.uint(sc.final_index()[s]);
        out.uint(sc.row_flags(s));
        out.array(layout::kMaskCount);
        for (size_t m = 0; m < layout::kMaskCount; ++m)
            pack_mask(out, sc.row_mask(s, m));
        out.array(letters);
        for (uint32_t c = 0; c < letters; ++c)
            out.uint(sc.target(s, c));
    }
    return bytes;
}

std::unique_ptr<Scanner> unpack_scanner(const void *data, size_t length, ScannerKind kind)
{
    mp::Reader in(data, length);
    expect_array(in, 2);
    unpack_header(in);
    expect_array(in, 2);
    if (in.boolean()) {
        in.nil();
        return Scanner::null(kind).deep_copy(kind);
    }
    return unpack_body(in, kind);
}

}  // namespace orvex

extern "C" {

void *orvex_scanner_pack(const orvex_scanner *scanner, size_t *length)
{
    return orvex::write_buffer(length, [&] { return orvex::pack_scanner(*scanner->scanner); });
}

orvex_scanner *orvex_scanner_unpack2(const void *data, size_t length, uint32_t flags)
{
    return orvex::read_handle(
        flags, [&] { return orvex::unpack_scanner(data, length, orvex::kind_of_flags(flags)); });
}

orvex_scanner *orvex_scanner_unpack(const void *data, size_t length)
{
    return orvex_scanner_unpack2(data, length, 0);
}

}  // extern "C"
