// The two saved forms of a scanner, seen from inside the engine.
//
//   packed (orvex_pack.cpp): MessagePack, independent of byte order, pointer
//     width and scanner kind; every table position is written as a number.
//   raw image (orvex_raw.cpp): a relocatable scanner's table block as it
//     lies in memory, behind a fixed native-order header; usable in place.
//
// Both arrive from outside (rule files, shared heaps), so both readers treat
// their input as hostile.  A scanner built from either satisfies, before it
// can run, every invariant that matching and the final-table walk rely on:
//
//   1. 1 <= states, 1 <= letters <= 260;
//   2. the initial state and every transition target is a state (a raw
//      offset is a whole number of rows away and lands inside the rows);
//   3. every character code a pass may feed (bytes, begin and end marks) has
//      a letter class; every other code has a class or none;
//   4. every final index is below the final-table size, and the final table
//      ends with the end marker, so every state's run is closed inside it;
//   5. every expression number in the final table is below the expression
//      count (callers index their own tables by these numbers);
//   6. allocations follow from counts that the input's length can hold, so
//      a short input never makes a large allocation.
//
// Failures are thrown as FormatError with the text of the check that
// refused; the C binding turns them (and every other exception but
// std::bad_alloc) into EIO.
#ifndef ORVEX_SAVED_FORMAT_H
#define ORVEX_SAVED_FORMAT_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "handle.h"
#include "scanner.h"

namespace orvex {

class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kInvalidFormat[] = "Invalid format";
inline constexpr char kShortcutMismatch[] = "This scanner has different shortcutting type";

// Header values shared by both forms.
inline constexpr uint64_t kSavedMagic = 0x45524950;  // "PIRE" in little-endian bytes
inline constexpr uint64_t kSavedWordSize = 16;
inline constexpr uint64_t kSavedScannerType = 1;

// Codes that a pass can feed: they must name a class (invariant 3).
constexpr bool code_is_fed(unsigned code)
{
    return code < 256 || code == layout::kBeginMark || code == layout::kEndMark;
}

// ---- packed format (orvex_pack.cpp) -------------------------------------------

std::string pack_scanner(const Scanner &scanner);
// Reads one packed value from [data, data + length); bytes after it are
// ignored.  Throws FormatError, std::bad_alloc or std::length_error.
std::unique_ptr<Scanner> unpack_scanner(const void *data, size_t length, ScannerKind kind);

// ---- raw image (orvex_raw.cpp) -------------------------------------------------

inline constexpr uint32_t kRawVersion = 7;
inline constexpr size_t kRawHeaderBytes = 24;
inline constexpr size_t kRawDescriptionBytes = 48;
inline constexpr size_t kRawTablesOffset = 80;  // header, description, empty byte, padding

std::string save_image(const Scanner &scanner);
// A scanner of the given kind with tables of its own.
std::unique_ptr<Scanner> load_image(const void *data, size_t length, ScannerKind kind);
// A relocatable scanner whose tables are the image's bytes.
std::unique_ptr<Scanner> map_image(const void *data, size_t length);

// ---- C binding helpers ---------------------------------------------------------

// Runs a reader and wraps its scanner in a handle: NULL with errno ENOMEM
// when memory ran out, EIO for every other failure.
template <class Read> orvex_scanner *read_handle(uint32_t flags, Read read) noexcept
{
    try {
        return make_handle(read(), flags);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
    return nullptr;
}

// Runs a writer and copies its bytes into a malloc buffer; the length is
// stored before the buffer is allocated.  NULL with errno ENOMEM when the
// writer throws or malloc fails.
template <class Write> void *write_buffer(size_t *length, Write write) noexcept
{
    std::string bytes;
    try {
        bytes = write();
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    *length = bytes.size();
    void *out = std::malloc(bytes.size());
    if (out)
        std::memcpy(out, bytes.data(), bytes.size());
    return out;
}

}  // namespace orvex

#endif  // ORVEX_SAVED_FORMAT_H
