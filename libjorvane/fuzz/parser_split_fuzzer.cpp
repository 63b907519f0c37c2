// libFuzzer target, one binary per parser of outside bytes (the build
// defines JV_FUZZ_TYPE, the parser's point type, and JV_FUZZ_MODULES, the
// comma-separated modules its handle selects): the same input fed whole and chunked must
// give the same entry tree and result, and the flow must give back every
// byte it was charged.
//
// Input: byte 0 holds options (bit 0: a run after each piece; bit 1: the
// flow analyses a response; bit 2: the chunked pieces are copied into an
// entry buffer that grows from one byte, moving what it holds), byte 1 seeds the piece lengths (1..16 bytes),
// the rest is the value.  A difference aborts with both trees.
//
// Seeds: run with JV_FUZZ_SEEDS=<dir> once to write a few inputs into
// <dir> (the binary exits after writing them).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "parser_run.h"

namespace {

// The modules of JV_FUZZ_MODULES, a comma-separated list.
std::vector<std::string> modules()
{
    std::vector<std::string> out;
    std::string list = JV_FUZZ_MODULES;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        comma = comma == std::string::npos ? list.size() : comma;
        out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

struct fuzz_handle {
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open(modules(), log);
    fuzz_handle()
    {
        if (handle == nullptr)
            std::abort();
    }
};

std::string parse(const fuzz_handle &h, bool response, const std::string &input,
                  const std::vector<size_t> &pieces, bool run_each,
                  jv_test::Pieces how = jv_test::Pieces::referred)
{
    uint64_t before = quiven_handle_mem_allocated(h.handle);
    quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
    if (flow == nullptr)
        std::abort();
    if (response)
        flow->mode |= 1u << QUIVEN_FM_RESPONSE_SHIFT;
    quiven_entry *e = quiven_entry_alloc(flow);
    std::string tree;
    if (jv_test::parser_attach(flow, e, JV_FUZZ_TYPE, nullptr) == nullptr)
        std::abort();
    int rc = jv_test::feed_pieces(flow, e, input, pieces, run_each, how);
    tree = jv_test::dump(e) + "rc=" + std::to_string(rc);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    if (quiven_handle_mem_allocated(h.handle) != before)
        std::abort();
    return tree;
}

// A few values of the parser's format, each behind the two option bytes.
void write_seeds()
{
    using namespace std::string_literals;
    const std::vector<std::string> seeds = {
        // cookie, base64, jwt
        "\0\7a=1; b=%41; a=2; c[d]=e"s, "\2\5id=5; Path=/; HttpOnly"s, "\1\3SGVsbG8gd29ybGQ="s,
        "\0\4Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"s,
        // protobuf, viewstate, gRPC
        "\1\11\x08\x96\x01\x12\x03\x61\x62\x63\x0d\xff\xff\xff\xff\x1a\x02\x08\x01"s,
        "\0\2\xff\x01\x18\x02\x05\x01k\x05\x01v\x64\x0f\x02\x07\x64"s,
        "\1\6\x00\x00\x00\x00\x03\x08\x96\x01\x00\x00\x00\x00\x02\x10\x05"s,
        // path (the action parser on its last segment)
        "\0\3//a//b/index.php"s, "\1\2/x/.htaccess/archive.tar.gz."s,
        // JSON
        "\1\5{\"a\":[1,-2.5e3,true,null,\"x\\u0041\"],\"a\":{} /* c */}"s,
        "\0\3[{\"query\":\"{a}\",\"variables\":{\"v\":\"s\"}},{\"payload\":{}}]"s,
        // GraphQL
        "\1\7query Q($v: [Int!]! = [1]) @d { a: b(x: $v, y: \"\\u{1F600}\") { ...F ... on T { c } } }"s,
        "\0\4fragment F on T { d(e: {f: [null, ENUM, 1.5e3]}) } # c\n\"\"\"doc\"\"\" mutation { m }"s,
    };
    jv_fuzz_seeds({std::begin(seeds), std::end(seeds)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    write_seeds();  // only when JV_FUZZ_SEEDS names a directory (then exits)
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_handle h;
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    const uint32_t seed = data[1];
    std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::vector<size_t> pieces = jv_test::fuzz_pieces(input.size(), seed);
    bool response = (mode & 2) != 0;
    std::string whole = parse(h, response, input, {input.size()}, true);
    std::string cut = parse(h, response, input, pieces, (mode & 1) != 0,
                            (mode & 4) != 0 ? jv_test::Pieces::moving : jv_test::Pieces::referred);
    jv_test::fuzz_expect_same(whole, cut);
    return 0;
}
