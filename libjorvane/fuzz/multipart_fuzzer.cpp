// libFuzzer target: the multipart parser, fed the same body whole and
// chunked, must give the same entry tree and result.
//
// Input: byte 0 is the boundary length (mod 8, boundary "b0b1..." cut to
// it: short boundaries make delimiters likely), bit 3 of it whether runs
// come after each piece; byte 1 seeds the piece lengths; the rest is the
// body.  A difference between the two trees aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main/parsers/multipart.h"
#include "fuzz_seeds.h"
#include "parser_run.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    using namespace std::string_literals;
    jv_fuzz_seeds({
        "\x03\x07--b0b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--b0b\r\nContent-Disposition: form-data; name=f; filename=\"x.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nline\r\n\r\n--b0b \r\n\r\nz\r\n--b0b--\r\n"s,
        "\x08\x01--\n\nA\n--\x00pad\n\nB\r\r\n--b\r\n----"s,
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static jv_test::parser_handle_ref h(std::vector<std::string>{"multipart"});
    if (size < 2)
        return 0;
    static const std::string kBoundary = "b0b1b2b3";
    const std::string boundary = kBoundary.substr(0, data[0] & 7);
    const bool run_each = (data[0] & 8) != 0;
    std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
    auto edit = [&boundary](void *args) {
        auto *a = static_cast<quiven_multipart_args *>(args);
        a->boundary = quiven_xstr{0, boundary.size(), const_cast<char *>(boundary.data())};
    };
    std::string whole = jv_test::feed_dump(h.handle, h.log, QUIVEN_PT_MULTIPART, edit, body,
                                           {body.size()}, true);
    std::string cut = jv_test::feed_dump(h.handle, h.log, QUIVEN_PT_MULTIPART, edit, body,
                                         jv_test::fuzz_pieces(body.size(), data[1]), run_each);
    jv_test::fuzz_expect_same(whole, cut);
    return 0;
}
