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
#include "parser_run.h"

namespace {

struct fuzz_handle {
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open({"multipart"}, log);
    fuzz_handle()
    {
        if (handle == nullptr)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_handle h;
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
    if (whole != cut) {
        std::fprintf(stderr, "trees differ\n--- whole\n%s\n--- chunked\n%s\n", whole.c_str(),
                     cut.c_str());
        std::abort();
    }
    return 0;
}
