// The nginx-free half of the host-executable check: boolean words, the
// digest, the built-in list and the administrator's exception file.
#include "jorvane_compat_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Checks the word parser, the SHA-256 helper and the two digest searches, one in the built-in list
// and one in the exception text. The tests work on fixed digests and in-memory buffers, except one
// that hashes /usr/sbin/nginx and therefore needs that file on the machine. The built-in search
// gets no length, so its buffers must have the full list size, while the exception search is told
// its length.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
// Unlike the digests of one repeated letter, this one changes when shifted by a character, so a
// match at the wrong offset shows.
const std::string kDigestC = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A built-in list buffer as the build writes it: text, zero filling.
std::string builtin_list(const std::string &text)
{
    std::string buf(JORVANE_COMPAT_LIST_SIZE, '\0');
    // Longer text is cut at the buffer's size, and in that case no zero byte ends it.
    std::memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
    return buf;
}

TEST(CompatParseBool, Words)
{
    struct Case {
        const char *text;
        jorvane_bool want;
    } cases[] = {
        {"1", JORVANE_BOOL_TRUE},       {"on", JORVANE_BOOL_TRUE},
        {"Y", JORVANE_BOOL_TRUE},       {"Yes", JORVANE_BOOL_TRUE},
        {"TRUE", JORVANE_BOOL_TRUE},    {"0", JORVANE_BOOL_FALSE},
        {"OFF", JORVANE_BOOL_FALSE},    {"n", JORVANE_BOOL_FALSE},
        {"No", JORVANE_BOOL_FALSE},     {"false", JORVANE_BOOL_FALSE},
        {"maybe", JORVANE_BOOL_UNDETERMINED}, {"", JORVANE_BOOL_UNDETERMINED},
        {"01", JORVANE_BOOL_UNDETERMINED},    {"1 ", JORVANE_BOOL_UNDETERMINED},
        {"yes!", JORVANE_BOOL_UNDETERMINED},  {"tru", JORVANE_BOOL_UNDETERMINED},
        {nullptr, JORVANE_BOOL_UNDETERMINED},
    };
    // The null row needs its own label, because a null char pointer must not be streamed.
    for (const Case &c : cases)
        EXPECT_EQ(jorvane_parse_bool(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(CompatDigest, PublishedVectorAndEmptyInput)
{
    char out[JORVANE_SHA256_HEX_LEN + 1];
    jorvane_sha256_hex("abc", 3, out);
    EXPECT_EQ(out, kAbcDigest);
    jorvane_sha256_hex("", 0, out);
    EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CompatBuiltinList, Entries)
{
    // The marker is 26 characters long, so entries start at 26, 91 and 156. The straddling case
    // would match at 27, which is no entry start.
    const std::string marker = "jorvane:compatible:sha256=";
    struct Case {
        std::string text;
        std::string digest;
        bool want;
    } cases[] = {
        {marker + kDigestA, kDigestA, true},
        {marker + kDigestA + " " + kDigestB + " " + kDigestC, kDigestC, true},
        {marker + kDigestA + " " + kDigestB, kDigestB, true},
        {marker + kDigestA + " " + kDigestB, kDigestC, false},
        {marker, kDigestA, false},
        // entries are 65 characters apart: a digest straddling two is no entry
        {marker + kDigestA + " " + kDigestB, kDigestA.substr(1) + " ", false},
        {"no marker here " + kDigestA, kDigestA, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jorvane_compat_builtin_has(builtin_list(c.text).data(), c.digest.c_str()), c.want)
            << c.text;
}

TEST(CompatBuiltinList, FullBufferStopsAtItsEnd)
{
    // 16 entries fill 26 + 16 * 65 - 1 bytes; a buffer filled to its last
    // byte with digit characters must not be read past.
    std::string buf(JORVANE_COMPAT_LIST_SIZE, 'f');
    // Only the '=' of the marker is present here, and the digits after it still count as entries,
    // as the last expectation shows.
    std::memcpy(buf.data(), "x=", 2);
    std::string tail(64, 'f');
    // This digest matches no entry, so the search has to go through the whole buffer and stop
    // without a zero byte to end it.
    EXPECT_FALSE(jorvane_compat_builtin_has(buf.data(), kDigestA.c_str()));
    EXPECT_TRUE(jorvane_compat_builtin_has(buf.data(), tail.c_str()));
}

TEST(CompatBuiltinList, HoldsTheNginxThisModuleIsBuiltFor)
{
    std::ifstream f("/usr/sbin/nginx", std::ios::binary);
    // Stops here if the file cannot be read; otherwise the digest of empty input would be looked
    // up and the failure would mislead.
    ASSERT_TRUE(f.good());
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string exe((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    char digest[JORVANE_SHA256_HEX_LEN + 1];
    jorvane_sha256_hex(exe.data(), exe.size(), digest);
    EXPECT_TRUE(jorvane_compat_builtin_has(jorvane_compat_builtin_list, digest));
    // The list as built must leave at least its last byte zero.
    EXPECT_EQ(jorvane_compat_builtin_list[JORVANE_COMPAT_LIST_SIZE - 1], '\0');
}

TEST(CompatExceptionFile, Lines)
{
    struct Case {
        std::string text;
        bool want;
    } cases[] = {
        {kDigestC + "\n", true},
        {kDigestC, true},                                       // no final line feed
        {"  " + kDigestC + "  /usr/sbin/nginx\n", true},        // digest tools' form
        {"\t \t" + kDigestC + "\r\n", true},
        {"\n# a comment\n" + kDigestA + "\n" + kDigestC + "\n", true},
        {"# " + kDigestC + "\n", false},                         // not at the line start
        {kDigestC.substr(0, 63) + "\n" + kDigestC.substr(1) + "\n", false},
        {"", false},
        {kDigestA + "\n" + kDigestB, false},
        {std::string("   ") + kDigestC.substr(0, 40), false},   // short last line
    };
    // The two 63-digit lines must neither match alone nor be joined across the line feed. The
    // short last line has 43 bytes, too few for a digest after its blanks.
    for (const Case &c : cases)
        EXPECT_EQ(jorvane_compat_exceptions_have(c.text.data(), c.text.size(), kDigestC.c_str()),
                  c.want)
            << c.text;
}

}  // namespace
