// libFuzzer target over the module's store-reply reader: the
// bytes a store (or anything at its address) can answer.  The input is cut
// into replies as the connection's reader does (length prefix, then the
// packet) and every packet is decoded; the decoder must never read past its
// bytes (ASan) and an error text must lie inside the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jorvane_tnt_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t pos = 0;
    while (pos < size) {
        // feed the prefix a byte at a time, as a slow peer would
        size_t prefix = 0;
        uint64_t length = 0;
        unsigned type = 0;
        int rc = JORVANE_TNT_REPLY_MORE;
        for (size_t have = 0; have <= size - pos && rc == JORVANE_TNT_REPLY_MORE; have++)
            rc = jorvane_tnt_reply_length(data + pos, have, &prefix, &length, &type);
        if (rc != JORVANE_TNT_REPLY_OK) return 0;
        pos += prefix;
        if (length > size - pos) return 0;
        // the packet in a buffer of its own size, so that ASan sees an overread
        std::vector<uint8_t> packet(data + pos, data + pos + length);
        const char *err = nullptr;
        size_t err_len = 0;
        if (jorvane_tnt_reply_decode(packet.data(), packet.size(), &err, &err_len) == JORVANE_TNT_REPLY_OK &&
            err != nullptr) {
            const auto *e = reinterpret_cast<const uint8_t *>(err);
            if (e < packet.data() || e + err_len > packet.data() + packet.size()) abort();
        }
        pos += length;
    }
    return 0;
}
