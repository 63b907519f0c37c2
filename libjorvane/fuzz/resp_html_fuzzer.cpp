// libFuzzer target: the HTML response analysis over a response body.  The
// body is analysed whole and in pieces cut where its first byte says; the
// results (element 26) must be the same bytes and nothing may stay charged
// to the handle.  With JV_FUZZ_SEEDS set the target writes a few seeds and
// exits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_seeds.h"
#include "resp_html_support.h"

namespace {

jv_html::Bench *bench;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    jv_fuzz_seeds({
        "\x03<!doctype html><p>Hello <b>world</b>!</p><a href=/x title=t>l</a>",
        "\x07<table><tr><td><a href=1><div><p>x</table><xmp><div></xmp><li data-a=1>y",
        "\x01<div><div><div><span id=a onclick=b><x-y>t</x-y></span><template><p>z</template>"
    });
    bench = new jv_html::Bench();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 17;
    const std::string page(reinterpret_cast<const char *>(data) + 1, size - 1);
    const uint64_t before = quiven_handle_mem_allocated(bench->handle);
    const std::string whole = bench->run(page, page.size() + 1, 3);
    const std::string cut = bench->run(page, piece, 3);
    if (whole.empty() || whole != cut) {
        std::fprintf(stderr, "results differ with pieces of %zu bytes\n", piece);
        std::abort();
    }
    if (quiven_handle_mem_allocated(bench->handle) != before) {
        std::fprintf(stderr, "memory left charged\n");
        std::abort();
    }
    return 0;
}
