// libFuzzer target: the gzip, zlib, deflate and brotli parsers, fed the
// same input whole and chunked, must give the same entry tree and result.
//
// Input: byte 0 picks the parser (bits 0-1: gzip, zlib, deflate, brotli),
// whether runs come after each piece (bit 2) and a small output limit
// (bit 3: 100,000 bytes, else 1 MiB: well within the flow's 64 MiB, so that
// memory never runs out and the trees compare); byte 1 seeds the piece
// lengths (1..64 bytes); the rest is the entry's bytes.  With
// JV_FUZZ_SEEDS set the target writes a few valid streams as seeds and
// exits.

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "main/parsers/decompress.h"
#include "parser_run.h"

namespace {

constexpr uint32_t kTypes[] = {QUIVEN_PT_GZIP, QUIVEN_PT_ZLIB, QUIVEN_PT_DEFLATE, QUIVEN_PT_BROTLI};
constexpr uint64_t kSmallLimit = 100000;
constexpr uint64_t kLargeLimit = 1u << 20;

struct fuzz_handle {
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open({"zlib", "brotli"}, log);
    fuzz_handle()
    {
        if (handle == nullptr)
            std::abort();
    }
};

std::string parse(quiven_handle *handle, jlog *log, uint32_t type, uint64_t limit,
                  const std::string &input, const std::vector<size_t> &pieces, bool run_each)
{
    quiven_flow *flow = quiven_flow_alloc(handle, 64u << 20, log);
    quiven_http_req_alloc(flow);  // attacks count on the request
    quiven_entry *e = quiven_entry_alloc(flow);
    std::string tree;
    quiven_subentry *sub = jv_test::parser_attach(flow, e, type, nullptr);
    if (sub != nullptr) {
        static_cast<quiven_decomp *>(sub->slot->instance)->limit = limit;
        int rc = jv_test::feed_pieces(flow, e, input, pieces, run_each);
        tree = jv_test::dump(e) + "rc=" + std::to_string(rc);
    }
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    return tree;
}

// The seeds, seed i of mode i: the text compressed by each method.
std::vector<std::string> seeds()
{
    std::string text = "{\"user\": \"alice\", \"items\": [1, 2, 3]}";
    std::vector<std::string> out;
    auto put = [&](uint8_t mode, const std::string &bytes) {
        out.push_back(std::string(1, static_cast<char>(mode)) + '\x2a' + bytes);
    };
    for (int bits : {31, 15, -15}) {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
        std::string out(512, '\0');
        z.next_in = reinterpret_cast<Bytef *>(text.data());
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        uint8_t mode = bits == 31 ? 0 : bits == 15 ? 1 : 2;
        put(mode | 4, out);
    }
    // A brotli stream of the text, stored as an uncompressed meta-block.
    put(3 | 4, std::string("\x0b\x11\x80", 3) + text + "\x03");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    jv_fuzz_seeds(seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_handle h;
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    uint32_t seed = data[1];
    std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    uint32_t type = kTypes[mode & 3];
    uint64_t limit = (mode & 8) ? kSmallLimit : kLargeLimit;
    std::vector<size_t> pieces = jv_test::fuzz_pieces(input.size(), seed, 64);
    std::string whole = parse(h.handle, h.log, type, limit, input, {input.size()}, true);
    std::string cut = parse(h.handle, h.log, type, limit, input, pieces, (mode & 4) != 0);
    if (whole != cut) {
        std::fprintf(stderr, "trees differ\n--- whole\n%.4000s\n--- chunked\n%.4000s\n",
                     whole.c_str(), cut.c_str());
        std::abort();
    }
    return 0;
}
