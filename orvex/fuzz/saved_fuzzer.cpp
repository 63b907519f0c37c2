// libFuzzer target over the readers of saved scanners (packed, raw loaded,
// raw mapped): every input gives EIO or a scanner that runs and reads back
// from its own saved forms.  Built only by clang (orvex/CMakeLists.txt);
// the same check runs over thousands of mutated inputs in
// tests/saved_fuzz_test.cpp.  Run:  orvex_saved_fuzzer -max_len=4096 [corpus]
#include <cstdio>

#include "saved_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string e = orvex_saved_test::check_saved_input(data, size);
    if (!e.empty()) {
        std::fprintf(stderr, "saved scanner check: %s\n", e.c_str());
        __builtin_trap();
    }
    return 0;
}
