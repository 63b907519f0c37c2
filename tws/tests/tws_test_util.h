// Test helpers for the framing code: frame builders, a raw deflater with
// context takeover, a connection that records its messages, a feeder that
// presents a stream in pieces the way a caller does (the unconsumed rest
// again, plus what came next), and a counting allocator.
#ifndef TWS_TEST_UTIL_H
#define TWS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tws.h"
#include "tws_internal.h"

namespace tws_test {

// ---- frames ----------------------------------------------------------------

enum : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Frame {
    uint8_t opcode = kText;
    std::string payload;
    bool fin = true;
    bool mask = false;
    uint32_t key = 0x37fa213d;
    uint8_t rsv = 0;   // RSV bits as they stand in the first byte (0x40 = RSV1)
    int length_form = 0;  // 0: shortest, 7, 16 or 64: that encoding
};

inline std::string ws_frame(const Frame &f)
{
    std::string out;
    out += static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | (f.opcode & 0x0f));
    const uint64_t n = f.payload.size();
    const uint8_t m = f.mask ? 0x80 : 0;
    int form = f.length_form;
    if (form == 0)
        form = n < 126 ? 7 : n < 65536 ? 16 : 64;
    if (form == 7) {
        out += static_cast<char>(m | n);
    } else if (form == 16) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(m | 127);
        for (int i = 7; i >= 0; i--)
            out += static_cast<char>(n >> (8 * i));
    }
    if (f.mask) {
        uint8_t k[4] = {uint8_t(f.key >> 24), uint8_t(f.key >> 16), uint8_t(f.key >> 8),
                        uint8_t(f.key)};
        out.append(reinterpret_cast<const char *>(k), 4);
        for (size_t i = 0; i < n; i++)
            out += static_cast<char>(f.payload[i] ^ k[i & 3]);
    } else {
        out += f.payload;
    }
    return out;
}

inline std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin = true,
                            bool mask = false)
{
    Frame f;
    f.opcode = opcode;
    f.payload = payload;
    f.fin = fin;
    f.mask = mask;
    return ws_frame(f);
}

// A length-prefixed message: flag byte, 4-byte big-endian length, payload.
inline std::string lp_message(const std::string &payload, uint8_t flag = 0)
{
    std::string out(1, static_cast<char>(flag));
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 3; i >= 0; i--)
        out += static_cast<char>(n >> (8 * i));
    return out + payload;
}

// Raw deflate with context takeover: each message ends with a sync flush
// whose 00 00 FF FF tail is stripped.
class Deflater {
public:
    explicit Deflater(int level = Z_DEFAULT_COMPRESSION)
    {
        memset(&z_, 0, sizeof(z_));
        EXPECT_EQ(deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    std::string compress(const std::string &msg)
    {
        std::string out;
        if (msg.empty())  // zlib has nothing to flush: the one-byte empty message
            return std::string(1, '\0');
        z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(msg.data()));
        z_.avail_in = static_cast<uInt>(msg.size());
        char buf[16384];
        do {
            z_.next_out = reinterpret_cast<Bytef *>(buf);
            z_.avail_out = sizeof(buf);
            EXPECT_NE(deflate(&z_, Z_SYNC_FLUSH), Z_STREAM_ERROR);
            out.append(buf, sizeof(buf) - z_.avail_out);
        } while (z_.avail_out == 0);
        EXPECT_GE(out.size(), 4u);
        EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
        out.resize(out.size() - 4);
        return out;
    }

private:
    z_stream z_;
};

// ---- recording connection ----------------------------------------------------

struct Msg {
    int dir;
    uint8_t opcode;
    std::string bytes;

    bool operator==(const Msg &o) const
    {
        return dir == o.dir && opcode == o.opcode && bytes == o.bytes;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Msg &m)
{
    os << "{dir " << m.dir << ", op " << int(m.opcode) << ", " << m.bytes.size() << " bytes";
    if (m.bytes.size() <= 40)
        os << " \"" << m.bytes << "\"";
    return os << "}";
}

struct Recorder {
    std::vector<Msg> msgs;
    std::vector<uint32_t> chunk_counts;
    int ret = 0;                 // what the callback returns ...
    size_t ret_from = 0;         // ... for the messages from this index on
    int64_t limit = -1;          // no message may be longer
    bool shape_ok = true;        // every view was consistent
};

inline int record_message(tws_conn *, const tws_message *m, void *user, int dir)
{
    auto *r = static_cast<Recorder *>(user);
    std::string bytes;
    uint64_t sum = 0;
    if (m->count == 0 && (m->chunks != nullptr || m->len != 0))
        r->shape_ok = false;
    for (uint32_t i = 0; i < m->count; i++) {
        if (m->chunks[i].iov_len == 0)
            r->shape_ok = false;
        bytes.append(static_cast<const char *>(m->chunks[i].iov_base), m->chunks[i].iov_len);
        sum += m->chunks[i].iov_len;
    }
    if (sum != m->len)
        r->shape_ok = false;
    if (m->opcode < 8 && r->limit >= 0 && m->len > static_cast<uint64_t>(r->limit))
        r->shape_ok = false;
    r->msgs.push_back({dir, m->opcode, bytes});
    r->chunk_counts.push_back(m->count);
    return r->msgs.size() > r->ret_from ? r->ret : 0;
}

// A connection whose callbacks (both directions) record into `rec`.
struct Conn {
    tws_conn *c = nullptr;
    Recorder rec;

    explicit Conn(uint32_t kind = TWS_KIND_WEBSOCKET, int64_t limit = -1, uint32_t ignore = 0,
                  uint32_t flags = 0)
    {
        c = tws_conn_create();
        EXPECT_NE(c, nullptr);
        tws_options o;
        EXPECT_EQ(tws_options_get(c, &o), 0);
        o.kind = kind;
        o.callback0 = record_message;
        o.callback1 = record_message;
        o.user_data = &rec;
        o.limit = limit;
        o.ignore = ignore;
        o.flags = flags;
        EXPECT_EQ(tws_options_set(c, &o), 0);
        rec.limit = limit;
    }
    ~Conn() { tws_conn_destroy(c); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // Loads permessage-deflate and starts it.
    void deflate()
    {
        ASSERT_EQ(tws_extensions_set(c, "permessage-deflate", -1), 0);
        ASSERT_EQ(tws_start(c), 0);
    }

    int read(const std::string &bytes, size_t *consumed, int dir = 1)
    {
        iovec v{const_cast<char *>(bytes.data()), bytes.size()};
        return tws_read2(c, &v, 1, dir, consumed);
    }
};

// ---- feeding -----------------------------------------------------------------

struct FeedResult {
    int rc = 0;           // first result other than 0 and 11, else the last one
    size_t consumed = 0;  // bytes of the stream taken
};

// Presents `stream` to direction `dir` in reads that end at the given cut
// points (increasing; the stream's end is added).  Every read presents the
// unconsumed rest, split over up to `max_iov` ranges (with empty ones mixed
// in) when rng is given.  Stops at the first failure.  The stream is
// passed by reference: a connection may unmask in place.
inline FeedResult feed(tws_conn *c, std::string &stream, std::vector<size_t> cuts, int dir,
                       std::mt19937 *rng = nullptr, int max_iov = 4)
{
    cuts.push_back(stream.size());
    FeedResult res;
    for (size_t end : cuts) {
        if (end < res.consumed)
            continue;
        std::vector<iovec> iov;
        size_t at = res.consumed;
        if (rng != nullptr) {
            int parts = static_cast<int>((*rng)() % max_iov) + 1;
            for (int i = 0; i < parts - 1 && at < end; i++) {
                size_t n = (*rng)() % (end - at + 1);
                iov.push_back({&stream[at], n});
                at += n;
            }
        }
        iov.push_back({end > at ? &stream[at] : nullptr, end - at});
        size_t used = 0;
        res.rc = tws_read2(c, iov.data(), static_cast<int>(iov.size()), dir, &used);
        EXPECT_LE(used, end - res.consumed);
        res.consumed += used;
        if (res.rc != 0 && res.rc != EAGAIN)
            break;
    }
    return res;
}

// Cut points that split [0, size) into pieces of 1 to max_piece bytes.
inline std::vector<size_t> random_cuts(std::mt19937 &rng, size_t size, size_t max_piece)
{
    std::vector<size_t> cuts;
    for (size_t at = 0; at < size;) {
        at += 1 + rng() % max_piece;
        if (at < size)
            cuts.push_back(at);
    }
    return cuts;
}

// ---- counting allocator ------------------------------------------------------

// Counts the bytes tws holds, keeps their peak, and can fail the n-th
// allocation from now on.  One at a time; restores the process allocator
// when it goes.
class CountingAllocator {
public:
    CountingAllocator()
    {
        active_ = this;
        tws_set_allocator_for_test(&kHooks);
    }
    ~CountingAllocator()
    {
        tws_set_allocator_for_test(nullptr);
        active_ = nullptr;
    }
    CountingAllocator(const CountingAllocator &) = delete;
    CountingAllocator &operator=(const CountingAllocator &) = delete;

    uint64_t current() const { return current_; }
    uint64_t peak() const { return peak_; }
    void reset_peak() { peak_ = current_; }
    // The n-th allocation from now (0: the next one) fails; -1: none.
    void fail_at(int64_t n) { fail_at_ = n; }
    uint64_t failures() const { return failures_; }

private:
    static constexpr size_t kHead = 16;

    bool should_fail()
    {
        if (fail_at_ < 0)
            return false;
        if (fail_at_-- == 0) {
            failures_++;
            return true;
        }
        return false;
    }
    void charge(uint64_t add, uint64_t sub)
    {
        current_ = current_ + add - sub;
        if (current_ > peak_)
            peak_ = current_;
    }
    static void *zalloc(size_t size)
    {
        if (active_->should_fail())
            return nullptr;
        auto *p = static_cast<char *>(calloc(1, size + kHead));
        if (p == nullptr)
            return nullptr;
        memcpy(p, &size, sizeof(size));
        active_->charge(size, 0);
        return p + kHead;
    }
    static void *realloc_(void *block, size_t size)
    {
        if (block == nullptr)
            return zalloc(size);
        if (active_->should_fail())
            return nullptr;
        char *base = static_cast<char *>(block) - kHead;
        size_t old;
        memcpy(&old, base, sizeof(old));
        auto *p = static_cast<char *>(realloc(base, size + kHead));
        if (p == nullptr)
            return nullptr;
        memcpy(p, &size, sizeof(size));
        active_->charge(size, old);
        return p + kHead;
    }
    static void free_(void *block)
    {
        char *base = static_cast<char *>(block) - kHead;
        size_t old;
        memcpy(&old, base, sizeof(old));
        active_->charge(0, old);
        free(base);
    }

    static inline CountingAllocator *active_ = nullptr;
    static inline const tws_allocator kHooks = {zalloc, realloc_, free_};
    uint64_t current_ = 0;
    uint64_t peak_ = 0;
    int64_t fail_at_ = -1;
    uint64_t failures_ = 0;
};

// Bytes a started deflate extension may hold for both directions: zlib's
// inflate state and its 32 KiB window, per direction.
constexpr uint64_t kInflateOverhead = 2 * (32768 + 16384);
// The per-call discard area of an inflate beyond the limit.
constexpr uint64_t kDiscardArea = 16384;

}  // namespace tws_test

#endif  // TWS_TEST_UTIL_H
