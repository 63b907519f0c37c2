// C binding of the glues (orvex_scanner_glue, _glue_lazy, _glue_multi_lazy).
//
// Refusals and failures, as errno values with a NULL result:
//   EINVAL (22)     no scanner given (a NULL handle, or an empty list);
//   EOPNOTSUPP (95) scanners of different kinds;
//   EOVERFLOW (75)  the product passes the size limit or the table of
//                   states seen, or the result would be the empty scanner;
//   ENOMEM (12)     anything failing inside the glue (memory, or counts that
//                   do not fit a scanner).
// The inputs are only read, whatever the outcome.
#include <cerrno>
#include <vector>

#include "glue.h"
#include "handle.h"
#include "orvex.h"

namespace {

using orvex::GlueStep;
using orvex::Scanner;

size_t limit_of(size_t max_size)
{
    return max_size == 0 ? orvex::kDefaultGlueLimit : max_size;
}

// The handle of a glue result; null with errno 75 for an empty result.
orvex_scanner *result(std::unique_ptr<Scanner> scanner, uint32_t flags)
{
    if (!scanner || scanner->empty()) {
        errno = EOVERFLOW;
        return nullptr;
    }
    return orvex::make_handle(std::move(scanner), flags);
}

orvex_scanner *glue_two(const orvex_scanner *first, const orvex_scanner *second,
                        size_t max_size, GlueStep step)
{
    if (!first || !second) {
        errno = EINVAL;
        return nullptr;
    }
    if ((first->flags ^ second->flags) & ORVEX_SCANNER_RELOCATABLE) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    try {
        const Scanner &a = *first->scanner, &b = *second->scanner;
        std::unique_ptr<Scanner> glued;
        if (a.empty()) {
            glued = orvex::copy_scanner(b);
        } else if (b.empty()) {
            glued = orvex::copy_scanner(a);
        } else {
            const Scanner *parts[] = {&a, &b};
            glued = orvex::glue_product(parts, step, limit_of(max_size));
        }
        return result(std::move(glued), first->flags);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

}  // namespace

extern "C" {

orvex_scanner *orvex_scanner_glue(const orvex_scanner *first, const orvex_scanner *second,
                                  size_t max_size)
{
    return glue_two(first, second, max_size, GlueStep::kPlain);
}

orvex_scanner *orvex_scanner_glue_lazy(const orvex_scanner *first, const orvex_scanner *second,
                                       size_t max_size)
{
    return glue_two(first, second, max_size, GlueStep::kLazy);
}

orvex_scanner *orvex_scanner_glue_multi_lazy(orvex_scanner *const *scanners, size_t count,
                                             size_t max_size)
{
    if (count == 0 || !scanners) {
        errno = EINVAL;
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!scanners[i]) {
            errno = EINVAL;
            return nullptr;
        }
        if ((scanners[i]->flags ^ scanners[0]->flags) & ORVEX_SCANNER_RELOCATABLE) {
            errno = EOPNOTSUPP;
            return nullptr;
        }
    }
    try {
        uint32_t kind = scanners[0]->flags & ORVEX_SCANNER_RELOCATABLE;
        if (count == 1)
            return result(orvex::copy_scanner(*scanners[0]->scanner), kind);
        std::vector<const Scanner *> parts(count);
        bool all_empty = true;
        for (size_t i = 0; i < count; ++i) {
            parts[i] = scanners[i]->scanner.get();
            all_empty &= parts[i]->empty();
        }
        // Like the glue of two empty scanners: nothing to hold.
        if (all_empty) {
            errno = EOVERFLOW;
            return nullptr;
        }
        return result(orvex::glue_product(parts, GlueStep::kLazy, limit_of(max_size)), kind);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

}  // extern "C"
