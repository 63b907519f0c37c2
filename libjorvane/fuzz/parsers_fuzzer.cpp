// libFuzzer target: the urlenc and percent parsers, fed the same input
// whole and chunked, must give the same entry tree.
//
// Input: byte 0 picks the parser (bit 0) and whether runs come after each
// piece (bit 1); bits 2-3 and 4-5 are the decode and plus levels (0..3);
// byte 1 seeds the piece lengths (1..16 bytes, from a small generator);
// the rest is the value.  A difference between the two trees aborts.

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "parser_run.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static jv_test::parser_handle_ref h(std::vector<std::string>{"urlenc", "percent"});
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    uint32_t seed = data[1];
    std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    uint32_t type = (mode & 1) ? QUIVEN_PT_PERCENT : QUIVEN_PT_URLENC;
    uint32_t decode = (mode >> 2) & 3;
    uint32_t plus = (mode >> 4) & 3;
    auto levels = jv_test::level_args(decode, plus);
    std::string whole =
        jv_test::feed_dump(h.handle, h.log, type, levels, input, {input.size()}, true);
    std::string cut = jv_test::feed_dump(h.handle, h.log, type, levels, input,
                                         jv_test::fuzz_pieces(input.size(), seed), (mode & 2) != 0);
    jv_test::fuzz_expect_same(whole, cut);
    return 0;
}
