// The raw scanner image (version 7): a relocatable scanner's table block as
// it lies in memory, behind a native-order header, so that a reader on the
// same kind of machine uses it in place (orvex_scanner_mmap) or copies it
// without decoding (orvex_scanner_load).
//
//   OFFSET  SIZE  CONTENT
//   0       4     magic 0x45524950 ("PIRE" in little-endian order)
//   4       4     version: 7 written, 6 and 7 read
//   8       4     pointer size, 8
//   12      4     maximum word size, 16
//   16      4     scanner type, 1
//   20      4     size of the description that follows, 48
//   24      4     S, states
//   28      4     L, letter classes
//   32      4     R, expressions
//   36      4     zero
//   40      8     initial state: byte offset of its row from the first row
//   48      4     F, final-table entries
//   52      4     zero
//   56      8     relocation signature, 1 (relocatable)
//   64      8     shortcutting signature, 8194 (two exit masks)
//   72      1     empty: 1 for the null scanner, else 0
//   73      7     zero
//   80      ...   unless empty: the table block (scanner_layout.h, relocatable
//                 kind), exactly table_bytes(S, L, F) bytes
//
// Offsets in the block are relative to rows, so the block works at any
// address that is a multiple of 8; an image is therefore mapped only at
// such an address.
//
// Reading checks, in order (texts of the FormatError thrown):
//   1. mapping only: address not a multiple of 8
//                      "Tried to mmap scanner at misaligned address"
//   2. fewer than 24 bytes      "EOF reached while mapping Pire::SlowScanner"
//   3. magic, pointer size 8, word size 16
//                      "Serialized regexp incompatible with your system"
//   4. version not 6 or 7
//        "You are trying to used an incompatible version of a serialized regexp"
//   5. type 1, description size 48
//                      "Serialized regexp incompatible with your system"
//   6. fewer than 72 bytes      "EOF reached while mapping Pire::Scanner"
//   7. mapping only: relocation signature not 1
//                      "Type mismatch while mmapping Pire::Scanner"
//   8. shortcutting signature not 8194                     kShortcutMismatch
//   9. fewer than 80 bytes      "EOF reached in NPire::Impl::align"
//      an empty byte other than 0 and 1                    "Invalid format"
//  10. unless empty, fewer bytes left than the table block needs
//                      "EOF reached while mapping NPire::Scanner"
//  then the counts and every table entry against the invariants of
//  saved_format.h                                          "Invalid format"
//
// Loading makes the same checks but 1 and 7: it copies the block to memory
// of its own, and it reads the block as relocatable whatever the signature
// says (the table check makes any other content harmless).
#include "orvex.h"
#include "saved_format.h"

namespace orvex {

namespace {

constexpr uint32_t kPointerSize = 8;
constexpr uint32_t kOldRawVersion = 6;
constexpr uint64_t kRelocationSignature = 1;
constexpr size_t kEmptyOffset = kRawHeaderBytes + kRawDescriptionBytes;  // 72

constexpr char kIncompatible[] = "Serialized regexp incompatible with your system";

constexpr ScannerKind kRel = ScannerKind::kRelocatable;

uint32_t u32_at(const unsigned char *p, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

uint64_t u64_at(const unsigned char *p, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, p + offset, 8);
    return v;
}

void put32(std::string &out, size_t offset, uint32_t v)
{
    std::memcpy(out.data() + offset, &v, 4);
}

void put64(std::string &out, size_t offset, uint64_t v)
{
    std::memcpy(out.data() + offset, &v, 8);
}

struct Image {
    bool empty;
    uint32_t states, letters, regexps, finals;
    uint64_t initial_offset;
    const unsigned char *tables;  // kRawTablesOffset into the image
    size_t table_bytes;
};

void refuse_unless(bool ok, const char *what)
{
    if (!ok)
        throw FormatError(what);
}

Image read_header(const unsigned char *p, size_t length, bool mapping)
{
    if (mapping)
        refuse_unless(reinterpret_cast<uintptr_t>(p) % 8 == 0,
                      "Tried to mmap scanner at misaligned address");
    refuse_unless(length >= kRawHeaderBytes, "EOF reached while mapping Pire::SlowScanner");
    refuse_unless(u32_at(p, 0) == kSavedMagic && u32_at(p, 8) == kPointerSize &&
                      u32_at(p, 12) == kSavedWordSize,
                  kIncompatible);
    uint32_t version = u32_at(p, 4);
    refuse_unless(version == kRawVersion || version == kOldRawVersion,
                  "You are trying to used an incompatible version of a serialized regexp");
    refuse_unless(u32_at(p, 16) == kSavedScannerType && u32_at(p, 20) == kRawDescriptionBytes,
                  kIncompatible);
    refuse_unless(length >= kEmptyOffset, "EOF reached while mapping Pire::Scanner");
    if (mapping)
        refuse_unless(u64_at(p, 56) == kRelocationSignature,
                      "Type mismatch while mmapping Pire::Scanner");
    refuse_unless(u64_at(p, 64) == layout::kShortcutSignature, kShortcutMismatch);
    refuse_unless(length >= kRawTablesOffset, "EOF reached in NPire::Impl::align");
    refuse_unless(p[kEmptyOffset] <= 1, kInvalidFormat);

    Image img{};
    img.empty = p[kEmptyOffset] == 1;
    img.states = u32_at(p, 24);
    img.letters = u32_at(p, 28);
    img.regexps = u32_at(p, 32);
    img.initial_offset = u64_at(p, 40);
    img.finals = u32_at(p, 48);
    img.tables = p + kRawTablesOffset;
    if (img.empty)
        return img;
    // In 128 bits: any 32-bit counts fit, the check decides.
    unsigned __int128 rows =
        static_cast<unsigned __int128>(img.states) * layout::row_bytes(kRel, img.letters);
    unsigned __int128 need = layout::rows_offset(img.states, img.finals) + rows;
    refuse_unless(need <= length - kRawTablesOffset, "EOF reached while mapping NPire::Scanner");
    img.table_bytes = static_cast<size_t>(need);
    return img;
}

// The invariants of saved_format.h over a relocatable table block, which
// starts at an 8-aligned address.  Reads every slot once: the cost of a
// mapping grows with the scanner, but nothing is allocated or copied.
void check_tables(const Image &img, const unsigned char *block)
{
    refuse_unless(img.states >= 1 && img.letters >= 1 && img.letters <= layout::kCodes,
                  kInvalidFormat);
    const unsigned header = layout::header_slots(kRel);
    const uint32_t letters = img.letters;

    auto letter_table = reinterpret_cast<const uint16_t *>(block);
    for (unsigned code = 0; code < layout::kLetterTableEntries; ++code) {
        uint16_t e = letter_table[code];
        if (e == 0)
            refuse_unless(!code_is_fed(code), kInvalidFormat);
        else
            refuse_unless(e >= header && e - header < letters, kInvalidFormat);
    }

    auto finals = reinterpret_cast<const uint64_t *>(block + layout::final_table_offset());
    refuse_unless(img.finals >= 1 && finals[img.finals - 1] == layout::kEndMarker, kInvalidFormat);
    for (uint32_t i = 0; i < img.finals; ++i)
        refuse_unless(finals[i] == layout::kEndMarker || finals[i] < img.regexps, kInvalidFormat);

    auto index = reinterpret_cast<const uint64_t *>(block + layout::final_index_offset(img.finals));
    for (uint32_t s = 0; s < img.states; ++s)
        refuse_unless(index[s] < img.finals, kInvalidFormat);

    // Every slot and the initial offset must name the start of a row.
    const int64_t row = static_cast<int64_t>(layout::row_bytes(kRel, letters));
    const int64_t all_rows = row * img.states;
    auto names_a_row = [&](int64_t pos) { return pos >= 0 && pos < all_rows && pos % row == 0; };
    refuse_unless(img.initial_offset < static_cast<uint64_t>(all_rows) &&
                      names_a_row(static_cast<int64_t>(img.initial_offset)),
                  kInvalidFormat);
    const unsigned char *rows = block + layout::rows_offset(img.states, img.finals);
    for (uint32_t s = 0; s < img.states; ++s) {
        auto slots = reinterpret_cast<const int32_t *>(rows + s * row) + header;
        for (uint32_t c = 0; c < letters; ++c)
            refuse_unless(names_a_row(s * row + slots[c]), kInvalidFormat);
    }
}

std::unique_ptr<Scanner> relocatable_over(const Image &img, const void *block, Scanner::Block owner)
{
    auto initial = static_cast<uint32_t>(img.initial_offset / layout::row_bytes(kRel, img.letters));
    return Scanner::from_block(kRel, img.states, img.letters, img.regexps, img.finals, initial,
                               block, std::move(owner));
}

}  // namespace

std::string save_image(const Scanner &sc)
{
    std::unique_ptr<Scanner> copy;
    const Scanner *rel = &sc;
    if (!sc.relocatable()) {
        copy = sc.deep_copy(kRel);
        rel = copy.get();
    }
    std::string out(kRawTablesOffset, '\0');
    put32(out, 0, static_cast<uint32_t>(kSavedMagic));
    put32(out, 4, kRawVersion);
    put32(out, 8, kPointerSize);
    put32(out, 12, static_cast<uint32_t>(kSavedWordSize));
    put32(out, 16, static_cast<uint32_t>(kSavedScannerType));
    put32(out, 20, kRawDescriptionBytes);
    put32(out, 24, rel->states_count());
    put32(out, 28, rel->letters_count());
    put32(out, 32, rel->regexps_field());
    put64(out, 40, uint64_t{rel->initial_index()} * rel->row_bytes());
    put32(out, 48, rel->finals_count());
    put64(out, 56, kRelocationSignature);
    put64(out, 64, layout::kShortcutSignature);
    out[kEmptyOffset] = rel->empty() ? 1 : 0;
    if (!rel->empty())
        out.append(static_cast<const char *>(rel->block()), rel->bufsize());
    return out;
}

std::unique_ptr<Scanner> load_image(const void *data, size_t length, ScannerKind kind)
{
    Image img = read_header(static_cast<const unsigned char *>(data), length, false);
    if (img.empty)
        return Scanner::null(kind).deep_copy(kind);
    // The caller's bytes may lie anywhere: check and use an aligned copy.
    Scanner::Block block(new uint64_t[img.table_bytes / 8]);
    std::memcpy(block.get(), img.tables, img.table_bytes);
    const void *tables = block.get();
    check_tables(img, static_cast<const unsigned char *>(tables));
    auto rel = relocatable_over(img, tables, std::move(block));
    if (kind == kRel)
        return rel;
    return rel->deep_copy(kind);
}

std::unique_ptr<Scanner> map_image(const void *data, size_t length)
{
    Image img = read_header(static_cast<const unsigned char *>(data), length, true);
    if (img.empty)
        return Scanner::null(kRel).deep_copy(kRel);
    check_tables(img, img.tables);
    return relocatable_over(img, img.tables, nullptr);
}

}  // namespace orvex

extern "C" {

void *orvex_scanner_save(const orvex_scanner *scanner, size_t *length)
{
    return orvex::write_buffer(length, [&] { return orvex::save_image(*scanner->scanner); });
}

orvex_scanner *orvex_scanner_load(const void *data, size_t length, uint32_t flags)
{
    return orvex::read_handle(
        flags, [&] { return orvex::load_image(data, length, orvex::kind_of_flags(flags)); });
}

orvex_scanner *orvex_scanner_mmap(const void *data, size_t length, uint32_t flags)
{
    return orvex::read_handle(flags | ORVEX_SCANNER_RELOCATABLE,
                              [&] { return orvex::map_image(data, length); });
}

}  // extern "C"
