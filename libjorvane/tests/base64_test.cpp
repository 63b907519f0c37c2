// The incremental base64 decoder: the cases of its contract, the state
// bits its callers read, and the same result whatever the chunk boundaries.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "misc/quiven_base64.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// Everything a value's decoding leaves behind.
struct outcome {
    std::string out;
    int rc = 0;           // of the call that failed, else 0
    size_t consumed = 0;  // input bytes consumed in all
    int final_rc = 0;     // decode_final, run when no call failed
    uint16_t flags = 0;   // after decode_final
    quiven_b64_decoder state{};

    auto tie() const
    {
        return std::tie(out, rc, consumed, final_rc, flags, state.pad, state.shape, state.count,
                        state.carry);
    }
    bool operator==(const outcome &o) const { return tie() == o.tie(); }
};

std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    return os << "out=\"" << o.out << "\" rc=" << o.rc << " consumed=" << o.consumed
              << " final=" << o.final_rc << " flags=0x" << std::hex << o.flags << " pad=0x"
              << int(o.state.pad) << " shape=" << int(o.state.shape) << std::dec
              << " count=" << o.state.count << " carry=" << int(o.state.carry);
}

// Feeds the chunks the way the base64 parser does: room from
// quiven_b64_decoded_len, which must be enough for the whole chunk (after
// padding it is 0 and the chunk's own length is given instead, so the
// padding phase is still checked).  consumed counts the bytes taken before
// the decoder stopped at a NUL or a bad byte.
outcome decode(const std::string &in, const std::vector<size_t> &chunks)
{
    outcome r;
    quiven_b64_decoder_init(&r.state, 0);
    size_t pos = 0;
    bool ended = false;  // a NUL was met
    for (size_t len : chunks) {
        size_t room = quiven_b64_decoded_len(&r.state, len);
        if (room == 0)
            room = len;
        std::string buf(room, '\0');
        size_t n = len, m = room;
        r.rc = quiven_b64_decode(&r.state, in.data() + pos, &n, buf.data(), &m);
        r.out.append(buf, 0, m);
        if (ended) {
            EXPECT_EQ(n, len) << "a chunk after the NUL was not swallowed";
            EXPECT_EQ(m, 0u);
        } else {
            r.consumed += n;
            ended = (r.state.flags & QUIVEN_B64_NUL) != 0;
            if (r.rc == 0 && !ended) {
                EXPECT_EQ(n, len) << "a chunk sized by decoded_len was not taken whole";
            }
        }
        pos += len;
        if (r.rc != 0)
            return r;
    }
    size_t zero = 7;
    r.final_rc = quiven_b64_decode_final(&r.state, nullptr, &zero);
    EXPECT_EQ(zero, 0u);
    r.flags = quiven_b64_decoder_flags(&r.state);
    return r;
}

outcome decode(const std::string &in) { return decode(in, {in.size()}); }

struct b64_case {
    std::string in;
    std::string out;
    int rc;
    size_t consumed;
    int final_rc;
    uint16_t flags;
};

const b64_case kCases[] = {
    // padding
    {"QQ==", "A", 0, 4, 0, 0},
    {"QQ", "A", 0, 2, 0, QUIVEN_B64_PAD_MISSING},
    {"QQ=", "A", 0, 3, 0, QUIVEN_B64_PAD_SINGLE},
    {"QUI=", "AB", 0, 4, 0, 0},
    {"QUI==", "AB", 0, 5, 0, QUIVEN_B64_PAD_MISPLACED},
    {"QQ===", "A", 0, 5, 0, QUIVEN_B64_PAD_THIRD},
    {"QQ=====", "A", 0, 7, 0, QUIVEN_B64_PAD_THIRD},
    {"QUJD=", "ABC", 0, 5, 0, QUIVEN_B64_PAD_AT_QUANTUM | QUIVEN_B64_PAD_SINGLE},
    {"=", "", 0, 1, 0, QUIVEN_B64_PAD_AT_QUANTUM | QUIVEN_B64_PAD_SINGLE},
    {"Q=", "", -4, 1, 0, 0},
    // leftover bits and dangling characters
    {"QR==", "A", 0, 4, 0, QUIVEN_B64_NONCANONICAL},
    {"Q", "", 0, 1, -4, QUIVEN_B64_NONCANONICAL},
    {"QUJDQ", "ABC", 0, 5, 0, QUIVEN_B64_NONCANONICAL | QUIVEN_B64_DANGLING},
    {"QUJDRA", "ABCD", 0, 6, 0, QUIVEN_B64_PAD_MISSING},
    // whitespace
    {"Q Q==", "A", 0, 5, 0, QUIVEN_B64_WS_INSIDE},
    {"QU\tJ\r\nD", "ABC", 0, 7, 0, QUIVEN_B64_WS_INSIDE},
    {"QQ==\n", "A", 0, 5, 0, QUIVEN_B64_WS_AFTER_PAD},
    {"QQ== =", "A", -4, 5, 0, QUIVEN_B64_WS_AFTER_PAD},
    {"QQ==x", "A", -4, 4, 0, 0},
    {"QU\vJD", "A", -4, 2, 0, 0},
    {"QUJ!", "AB", -4, 3, 0, 0},
    // alphabets: either one, never both
    {"+/+/", "\xfb\xff\xbf", 0, 4, 0, 0},
    {"-_-_", "\xfb\xff\xbf", 0, 4, 0, 0},
    {"ab+c-d", "i\xbf\x9c", -4, 4, 0, 0},
    {"a_b/", "k\xf6", -4, 3, 0, 0},
    // a NUL ends the value; what follows is swallowed
    {"QUJD\0QUJD"s, "ABC", 0, 4, 0, QUIVEN_B64_NUL},
    {"QQ==\0x"s, "A", 0, 4, 0, QUIVEN_B64_NUL},
};

TEST(Base64, Cases)
{
    for (const b64_case &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const outcome r = decode(c.in);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.consumed, c.consumed);
        if (c.rc == 0) {
            EXPECT_EQ(r.final_rc, c.final_rc);
            EXPECT_EQ(r.flags, c.flags);
        }
    }
}

TEST(Base64, LetterShapeAndAlphabetBits)
{
    constexpr uint8_t kNoUpper = QUIVEN_B64_NO_UPPER, kNoLower = QUIVEN_B64_NO_LOWER;
    constexpr uint8_t kFirstUpper = QUIVEN_B64_FIRST_UPPER;
    const struct {
        std::string in;
        uint8_t pad;    // without the padding count
        uint8_t shape;
    } cases[] = {
        {"", kNoUpper | kNoLower, 1},
        {"Abcd", kFirstUpper, 1},
        {"abCd", 0, 0},
        {"1234", kNoUpper | kNoLower, 0},
        {"Q123", kNoLower | kFirstUpper, 0},
        {"a+bc", kNoUpper | QUIVEN_B64_ALPHABET_STD, 0},
        {"ab_c", kNoUpper | QUIVEN_B64_ALPHABET_URL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const outcome r = decode(c.in);
        EXPECT_EQ(r.state.pad & ~QUIVEN_B64_PADS, c.pad);
        EXPECT_EQ(r.state.shape, c.shape);
        EXPECT_EQ(r.state.count, c.in.size());
    }
}

TEST(Base64, DecodedLenAndLimits)
{
    quiven_b64_decoder d;
    quiven_b64_decoder_init(&d, 7);
    EXPECT_EQ(d.mode, 7u);
    const std::pair<size_t, size_t> lens[] = {{0, 0}, {1, 3}, {4, 3}, {5, 6}, {8, 6}, {9, 9}};
    for (auto [n, want] : lens)
        EXPECT_EQ(quiven_b64_decoded_len(&d, n), want) << n;

    // no room or no input: nothing happens
    char out[8];
    size_t n = 4, m = 0;
    EXPECT_EQ(quiven_b64_decode(&d, "QUJD", &n, out, &m), 0);
    EXPECT_EQ(n, 0u);
    n = 0, m = sizeof(out);
    EXPECT_EQ(quiven_b64_decode(&d, "QUJD", &n, out, &m), 0);
    EXPECT_EQ(m, 0u);

    // only a character that writes needs room
    n = 8, m = 1;
    EXPECT_EQ(quiven_b64_decode(&d, "QU  JDRA", &n, out, &m), 0);
    EXPECT_EQ(std::string(out, m), "A");
    EXPECT_EQ(n, 4u);

    // "UJD=" after "Q" writes 3 bytes into the 3 that decoded_len asks for
    // and still takes the '='
    quiven_b64_decoder_init(&d, 0);
    n = 1, m = quiven_b64_decoded_len(&d, 1);
    quiven_b64_decode(&d, "Q", &n, out, &m);
    n = 4, m = quiven_b64_decoded_len(&d, 4);
    EXPECT_EQ(quiven_b64_decode(&d, "UJD=", &n, out, &m), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(m, 3u);
    EXPECT_EQ(d.flags, QUIVEN_B64_PAD_AT_QUANTUM);

    quiven_b64_decoder_init(&d, 0);
    n = 3, m = sizeof(out);
    quiven_b64_decode(&d, "QQ=", &n, out, &m);
    EXPECT_EQ(quiven_b64_decoded_len(&d, 4), 0u);  // padding began

    quiven_b64_decoder_init(&d, 0);
    n = 3, m = sizeof(out);
    quiven_b64_decode(&d, "Q\0Q", &n, out, &m);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(quiven_b64_decoded_len(&d, 4), 0u);
    n = 3, m = sizeof(out);
    EXPECT_EQ(quiven_b64_decode(&d, "QUJ", &n, out, &m), 0);
    EXPECT_EQ(n, 3u);  // swallowed
    EXPECT_EQ(m, 0u);
}

TEST(Base64, SplitInvariance)
{
    std::vector<std::string> inputs;
    for (const b64_case &c : kCases)
        inputs.push_back(c.in);
    test_rng rng(20240611);
    const std::string alphabet = "QUJDRAab09+/-_==  \n\t\r!\0"s;
    for (int i = 0; i < 600; i++)
        inputs.push_back(rng.text(alphabet, 14));
    for (int i = 0; i < 200; i++)
        inputs.push_back(rng.text("QUJDRAzyx019+/", 13) + rng.text("== \n", 4));

    for (const std::string &in : inputs) {
        const outcome whole = decode(in);
        for (const auto &chunks : chunkings(in.size()))
            ASSERT_EQ(decode(in, chunks), whole)
                << testing::PrintToString(in) << " cut " << describe(chunks);
    }
}

}  // namespace
