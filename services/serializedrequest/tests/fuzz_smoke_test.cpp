// A short run of the fuzz target's body under the test build: the stream
// of every version, every cut of it and deterministic byte mutations go
// through NewRequest and everything a job does with a decoded request.
// The clang libFuzzer build (sreq_request_fuzzer) runs the same body with
// coverage guidance.
#include <gtest/gtest.h>

#include <random>

#include "../fuzz/request_fuzzer.cpp"
#include "stream_builder.h"

namespace {

void run(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FuzzSmoke, CutsAndMutations) {
    std::mt19937 rng(12345);
    for (uint64_t v = 9; v <= 17; v += 4) {
        std::string seed = sreq_test::request_bytes(v, sreq_test::fields_of(v));
        for (size_t cut = 0; cut < seed.size(); cut += 3) run(seed.substr(0, cut));
        for (int round = 0; round < 600; round++) {
            std::string m = seed;
            for (int k = 0; k < 1 + round % 4; k++) m[rng() % m.size()] = static_cast<char>(rng());
            run(m);
        }
    }
}

TEST(FuzzSmoke, HostileHeadersAreRefusedBeforeAllocating) {
    // an array 32 header claiming 4 billion members, a str 32 claiming 4 GB
    for (std::string bytes : {std::string("\xdd\xff\xff\xff\xff", 5), std::string("\xdb\xff\xff\xff\xff", 5),
                              std::string("\xdf\xff\xff\xff\xff\x01", 6)}) {
        auto [v, err] = sreq::Decode(bytes);
        EXPECT_TRUE(err);
    }
    // nesting beyond the bound fails instead of exhausting the stack
    std::string deep(sreq::kMaxDepth + 1, '\x91');
    deep += '\xc0';
    auto [v, err] = sreq::Decode(deep);
    EXPECT_NE(err.message().find("nesting deeper than"), std::string::npos) << err.message();
    std::string ok(sreq::kMaxDepth, '\x91');
    ok += '\xc0';
    EXPECT_FALSE(sreq::Decode(ok).err);
}

}  // namespace
