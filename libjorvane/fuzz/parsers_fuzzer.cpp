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

struct fuzz_handle {
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open({"urlenc", "percent"}, log);
    fuzz_handle()
    {
        if (handle == nullptr)
            std::abort();
    }
};

std::string parse(quiven_handle *handle, jlog *log, uint32_t type, uint32_t decode, uint32_t plus,
                  const std::string &input, const std::vector<size_t> &pieces, bool run_each)
{
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    std::string tree;
    if (jv_test::parser_attach(flow, e, type, jv_test::level_args(decode, plus)) != nullptr) {
        int rc = jv_test::feed_pieces(flow, e, input, pieces, run_each);
        tree = jv_test::dump(e) + "rc=" + std::to_string(rc);
    }
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_handle h;
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    uint32_t seed = data[1];
    std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    uint32_t type = (mode & 1) ? QUIVEN_PT_PERCENT : QUIVEN_PT_URLENC;
    uint32_t decode = (mode >> 2) & 3;
    uint32_t plus = (mode >> 4) & 3;
    std::vector<size_t> pieces = jv_test::fuzz_pieces(input.size(), seed, 16);
    std::string whole = parse(h.handle, h.log, type, decode, plus, input, {input.size()}, true);
    std::string cut = parse(h.handle, h.log, type, decode, plus, input, pieces, (mode & 2) != 0);
    if (whole != cut) {
        std::fprintf(stderr, "trees differ\n--- whole\n%s\n--- chunked\n%s\n", whole.c_str(),
                     cut.c_str());
        std::abort();
    }
    return 0;
}
