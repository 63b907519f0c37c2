// The ClientHello parser and fingerprint builder over the table of
// ja4_cases.txt (hand-built ClientHellos with the fingerprints of the
// reference in ja4_reference.py), each fed whole and split at every byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jorvane_ja4.h"

namespace {

// Feeds ClientHello messages to the parser and compares its status, fingerprints and log lines.
// load_cases turns each line of the table into a case, and run feeds it in two pieces, so the
// result must not depend on how the bytes arrive. The parser reports through the collect callback
// into a collected object. A second test changes length bytes to make the parse fail at chosen
// conditions. The table is found through JV_SOURCE_DIR, or from the current directory when that is
// unset.
struct ja4_case {
    std::string name;
    std::vector<unsigned char> hello;
    std::string ja4;  // "-": no fingerprint
    std::string raw;
};

std::vector<unsigned char> unhex(const std::string &hex)
{
    std::vector<unsigned char> out;
    // A last digit without a partner is dropped: "16030" gives 0x16 and 0x03. Text that is not hex
    // makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<ja4_case> load_cases()
{
    const char *src = std::getenv("JV_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/module/tests/ja4_cases.txt");
    std::vector<ja4_case> cases;
    std::string line;
    // A file that cannot be opened gives no cases rather than an error; the size check in the
    // table test catches that.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ja4_case c;
        std::string hex;
        words >> c.name >> hex >> c.ja4 >> c.raw;
        c.hello = unhex(hex);
        cases.push_back(c);
    }
    return cases;
}

struct collected {
    std::vector<std::string> lines;
};

// arg is the collected object given to the parser's constructor, which must outlive the parser;
// the tests declare it first for that reason.
void collect(void *arg, const std::string &line) { static_cast<collected *>(arg)->lines.push_back(line); }

// Feeds the message in two pieces split at `split` (the whole when 0), and
// a trailing byte after it that must be ignored.
jorvane_ja4_parser::status run(const ja4_case &c, size_t split, jorvane_ja4_parser &p)
{
    const unsigned char *data = c.hello.data();
    p.feed(data, split);
    p.feed(data + split, c.hello.size() - split);
    const unsigned char extra = 0x16;
    // Only this last status is returned, so a parse that has completed or failed must keep its
    // status when more bytes come.
    return p.feed(&extra, 1);
}

}  // namespace

TEST(Ja4, TableWholeAndSplitAtEveryByte)
{
    const std::vector<ja4_case> cases = load_cases();
    ASSERT_GE(cases.size(), 9u);
    for (const ja4_case &c : cases) {
        // Both ends are included, so one of the two pieces is empty at 0 and at the full size.
        // Each split needs a new parser and log, as both keep state.
        for (size_t split = 0; split <= c.hello.size(); split++) {
            collected log;
            jorvane_ja4_parser p(collect, &log);
            const auto st = run(c, split, p);
            SCOPED_TRACE(c.name + " split at " + std::to_string(split));
            if (c.ja4 == "-") {
                ASSERT_EQ(st, jorvane_ja4_parser::status::failed);
                // One line only, although bytes are still fed after the failure.
                ASSERT_EQ(log.lines.size(), 1u);
                EXPECT_EQ(log.lines[0], "jorvane: tls_parser: error before byte 4(0x4): p->hs_hdr[0] == 0x01");
                continue;
            }
            ASSERT_EQ(st, jorvane_ja4_parser::status::complete);
            ASSERT_EQ(p.ja4(), c.ja4);
            ASSERT_EQ(p.raw(), c.raw);
            ASSERT_EQ(p.ja4().size(), JORVANE_JA4_LEN);
            if (c.name == "odd_sigalg_length") {
                // This condition is logged without ending the parse: the status and fingerprints
                // above have already matched.
                ASSERT_EQ(log.lines.size(), 2u);
                EXPECT_EQ(log.lines[0], "jorvane: tls_parser: condition failed: (p->sigalg_len & 1) == 0");
            } else {
                ASSERT_TRUE(log.lines.empty()) << log.lines[0];
            }
        }
    }
}

TEST(Ja4, MalformedHellosEndTheParseWithTheirCondition)
{
    const struct {
        std::vector<unsigned char> bytes;
        const char *line;
    } kCases[] = {
        {{1, 0, 0, 10}, "jorvane: tls_parser: error before byte 4(0x4): p->hs_bytes_left >= 34"},
        {{1, 0x7F, 0, 0}, "jorvane: tls_parser: error before byte 4(0x4): p->hs_bytes_left <= CLIENT_HELLO_MAX_LENGTH"},
    };
    // The three bytes after the type are the length, highest first: 0, 0, 10 is 10, below 34, and
    // 7F 00 00 is 8323072, above the maximum.
    for (const auto &c : kCases) {
        collected log;
        jorvane_ja4_parser p(collect, &log);
        EXPECT_EQ(p.feed(c.bytes.data(), c.bytes.size()), jorvane_ja4_parser::status::failed);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], c.line);
    }

    // an odd cipher-suite length, and a handshake shorter than its fields
    std::vector<unsigned char> hello = load_cases().front().hello;
    std::vector<unsigned char> odd = hello;
    // Index 72 is the low byte of the cipher-suite length: 4 header, 2 version, 32 random, 1
    // session-id length and 32 session-id bytes, then the high byte. The first case must therefore
    // have a 32-byte session id. Flipping bit 0 turns an even length such as 32 into 33.
    odd[4 + 2 + 32 + 1 + 32 + 1] ^= 1;
    collected log;
    jorvane_ja4_parser p(collect, &log);
    EXPECT_EQ(p.feed(odd.data(), odd.size()), jorvane_ja4_parser::status::failed);
    EXPECT_NE(log.lines.at(0).find("(p->cipher_bytes_len & 1U) == 0"), std::string::npos);

    std::vector<unsigned char> shortened = hello;
    // All three length bytes are replaced, so the declared length is exactly 40. The buffer keeps
    // its size, so the failure comes from the declared length and not from missing input.
    shortened[1] = shortened[2] = 0;
    shortened[3] = 40;  // the handshake ends inside the cipher suites
    collected log2;
    jorvane_ja4_parser q(collect, &log2);
    EXPECT_EQ(q.feed(shortened.data(), shortened.size()), jorvane_ja4_parser::status::failed);
    EXPECT_EQ(log2.lines.at(0), "jorvane: tls_parser: handshake header of len=40 exhausted");
}
