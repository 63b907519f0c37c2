// libFuzzer target: the htmljs parser, fed the same value whole and
// chunked, must give the same entry tree and result.
//
// Input: byte 0 sets the layers (bits 0-1 and 2-3 the decode levels of
// layers 1 and 2, 0..3; bit 4 clears layer 2's HTML switch, bit 5 layer 1's
// JavaScript switch, bit 6 both plus levels; bit 7 runs after each piece);
// byte 1 seeds the piece lengths; the rest is the value.  A difference
// between the two trees aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/parsers/htmljs.h"
#include "fuzz_seeds.h"
#include "parser_run.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    jv_fuzz_seeds({
        "\x05\x03&amp;lt;&ampx&#x41;&#65&#;\\uD83D\\uDE00\\u{41}\\101\\x4g%253C+&CounterClockwiseContourIntegral;",
        "\x86\x09\\uD83D\\u12x%%41%4&&&&lt;\\",
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static jv_test::parser_handle_ref h(std::vector<std::string>{"htmljs"});
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    std::string value(reinterpret_cast<const char *>(data + 2), size - 2);
    auto edit = [mode](void *args) {
        auto *a = static_cast<quiven_htmljs_args *>(args);
        a->layers[0].decode_level = mode & 3;
        a->layers[1].decode_level = (mode >> 2) & 3;
        if (mode & 0x10)
            a->layers[1].switches &= ~QUIVEN_HTMLJS_HTML;
        if (mode & 0x20)
            a->layers[0].switches &= ~QUIVEN_HTMLJS_JS;
        if (mode & 0x40)
            a->layers[0].plus_level = a->layers[1].plus_level = 0;
    };
    std::string whole = jv_test::feed_dump(h.handle, h.log, QUIVEN_PT_HTMLJS, edit, value,
                                           {value.size()}, true);
    std::string cut = jv_test::feed_dump(h.handle, h.log, QUIVEN_PT_HTMLJS, edit, value,
                                         jv_test::fuzz_pieces(value.size(), data[1]),
                                         (mode & 0x80) != 0);
    jv_test::fuzz_expect_same(whole, cut);
    return 0;
}
