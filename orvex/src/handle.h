// The objects behind the C interface's opaque handles.
#ifndef ORVEX_HANDLE_H
#define ORVEX_HANDLE_H

#include <cstdint>
#include <memory>

#include "fsm.h"
#include "lexer.h"
#include "scanner.h"

struct orvex_lexer {
    orvex::Lexer lexer;
};

struct orvex_fsm {
    orvex::Fsm fsm;
};

// `flags` bit 0 is set exactly when `scanner` is of the relocatable kind;
// other bits are the creator's and are never read.
struct orvex_scanner {
    uint32_t flags;
    std::unique_ptr<orvex::Scanner> scanner;
};

namespace orvex {

inline ScannerKind kind_of_flags(uint32_t flags)
{
    return (flags & 1u) ? ScannerKind::kRelocatable : ScannerKind::kNonrelocatable;
}

// A handle for a scanner, its flags word with bit 0 forced to its kind.
inline orvex_scanner *make_handle(std::unique_ptr<Scanner> scanner, uint32_t flags)
{
    flags = scanner->relocatable() ? (flags | 1u) : (flags & ~1u);
    return new orvex_scanner{flags, std::move(scanner)};
}

}  // namespace orvex

#endif  // ORVEX_HANDLE_H
