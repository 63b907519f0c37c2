// libFuzzer target over a stream direction's reads with the carry of
// unfinished frame headers: the input after its first two bytes is read in
// random pieces (the first byte seeds their sizes, the second chooses
// websocket frames or length-prefixed messages) and again in one piece.
// Both reads must deliver the same messages and fail alike, and no read
// may leave more than one header carried.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "jorvane_stream_core.h"

namespace {

constexpr int kToServer = 1;
constexpr size_t kMessageLimit = 1 << 16;

int collect(tws_conn *, const tws_message *msg, void *user, int)
{
    auto *out = static_cast<std::vector<std::string> *>(user);
    std::string m;
    for (uint32_t i = 0; i < msg->count; i++)
        m.append(static_cast<const char *>(msg->chunks[i].iov_base), msg->chunks[i].iov_len);
    out->push_back(m);
    return 0;
}

struct Result {
    std::vector<std::string> messages;
    bool failed = false;
};

Result read_all(const uint8_t *data, size_t size, uint32_t kind, uint32_t seed, bool pieces)
{
    Result r;
    tws_conn *conn = tws_conn_create();
    if (conn == nullptr) std::abort();
    tws_options o{};
    tws_options_get(conn, &o);
    o.kind = kind;
    o.callback0 = collect;
    o.callback1 = collect;
    o.user_data = &r.messages;
    o.limit = kMessageLimit;
    o.ignore = TWS_IGNORE_CONTROL;
    tws_options_set(conn, &o);
    tws_start(conn);
    jorvane_stream_carry carry{};
    const size_t header_max = kind == TWS_KIND_LENGTH_PREFIXED ? 5 : 14;
    for (size_t pos = 0; pos < size && !r.failed;) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = pieces ? std::min<size_t>(size - pos, 1 + (seed >> 16) % 64) : size - pos;
        // a buffer of the piece's own size, so that ASan sees any overread
        std::vector<uint8_t> chunk(data + pos, data + pos + piece);
        size_t taken = 0;
        const int rc = jorvane_stream_read(conn, &carry, chunk.data(), chunk.size(), kToServer, &taken);
        if (rc != 0 && rc != 11) {
            r.failed = true;
            break;
        }
        if (taken != piece || carry.len > header_max) std::abort();
        pos += piece;
    }
    tws_conn_destroy(conn);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const uint32_t seed = data[0];
    const uint32_t kind = (data[1] & 1) ? TWS_KIND_LENGTH_PREFIXED : TWS_KIND_WEBSOCKET;
    const Result cut = read_all(data + 2, size - 2, kind, seed, true);
    const Result whole = read_all(data + 2, size - 2, kind, seed, false);
    if (cut.failed != whole.failed) std::abort();
    // a failure ends the read where it is met; the messages before it agree
    const size_t n = std::min(cut.messages.size(), whole.messages.size());
    if (!cut.failed && cut.messages.size() != whole.messages.size()) std::abort();
    for (size_t i = 0; i < n; i++)
        if (cut.messages[i] != whole.messages[i]) std::abort();
    return 0;
}
