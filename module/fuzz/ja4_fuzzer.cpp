// libFuzzer target over the ClientHello parser and fingerprint builder: a
// client's handshake bytes in random pieces.  The first input byte seeds the
// piece sizes; every piece lives in a buffer of its own size so that ASan
// sees any overread, and a finished parse must give a 36-character
// fingerprint whose raw form starts with the same 10 characters.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "jorvane_ja4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    uint32_t seed = data[0];
    jorvane_ja4_parser parser(nullptr, nullptr);
    size_t pos = 1;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(size - pos, 1 + (seed >> 16) % 64);
        std::vector<unsigned char> chunk(data + pos, data + pos + piece);
        parser.feed(chunk.data(), chunk.size());
        pos += piece;
    }
    if (parser.state() == jorvane_ja4_parser::status::complete) {
        if (parser.ja4().size() != JORVANE_JA4_LEN || parser.raw().compare(0, 10, parser.ja4(), 0, 10) != 0)
            std::abort();
    }
    return 0;
}
