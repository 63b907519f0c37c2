// Last errors: the text table, the reserved numbers, detail texts and the
// per-thread record.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "quiven.h"

namespace {

// Checks the last-error calls from outside: a code is stored through one of three setters (plain,
// with a detail text, or from an errno value), then read back as a number and as a message. The
// message is the stored detail if there is one, otherwise the table text for the code, and null
// when the table has none. The record lives per thread and outlasts a test, so each test that
// reads it first sets it or starts a new thread.
struct ErrorRow {
    int code;
    const char *text;
};

// The table as the module's log lines quote it (misspellings included).
const ErrorRow kErrorRows[] = {
    {0, "no error"},
    {1, "could not allocate memory"},
    {2, "memory limit has been reached"},
    {3, "internal error"},
    {4, "bad function arguments"},
    {6, "cannot open the quiven.db file"},
    {7, "quiven.db read error"},
    {12, "the quiven.db file type is incorrect"},
    {13, "the quiven.db string line length excceds limit"},
    {14, "the quiven.db file bad checksum"},
    {15, "the quiven.db type is incorrect"},
    {16, "the quiven.db version is incorrect"},
    {17, "the quiven.db content is bad"},
    {18, "template string exceeds max length"},
    {19, "template is invalid"},
    {20, "number of templates exceeds limit"},
    {21, "number of tokens exceeds limit"},
    {22, "token is invalid"},
    {23, "size of token exceeds max size"},
    {24, "length of token string exceeds max length"},
    {25, "size of stamp exceeds max size"},
    {26, "stamp is invalid"},
    {27, "number of stamps exceeds limit"},
    {28, "string length of stamp exceeds max length"},
    {29, "general ruleset action is invalid"},
    {30, "general ruleset db selector is invalid"},
    {31, "general ruleset db selector values is invalid"},
    {32, "general ruleset db set is invalid"},
    {33, "general ruleset db entry is invalid"},
    {34, "general ruleset db map is invalid"},
    {35, "cannot open general ruleset db file"},
    {36, "general ruleset db structure unrecognized"},
    {37, "general ruleset db file is not a regular file"},
    {38, "general ruleset db file read error"},
    {39, "general ruleset db type is incorrect"},
    {40, "general ruleset db version is incorrect"},
    {42, "general ruleset db data bad checksum"},
    {43, "general ruleset db data unpack error"},
    {44, "jstore socket create error"},
    {45, "jstore allocation memory error"},
    {46, "jstore connecting error"},
    {47, "jstore reply error"},
    {48, "jstore tupple insert error"},
    {49, "could not resolve jstore hostname"},
    {50, "jstore read data error"},
    {51, "parser input is invalid"},
    {52, "parser init error"},
    {53, "the quiven.db file access denied"},
    {54, "general ruleset db file access denied"},
    {56, "regexp init error"},
    {57, "a mandatory parameter for module is missing"},
    {58, "distance record is invalid"},
    {61, "libvexa mapping format is bad"},
    {62, "configuration mapping data is incorrect in according libvexa types"},
    {63, "shared memory file format mismatched"},
    {64, "shared memory file is corrupted"},
    {65, "shared memory file input/output error"},
};

TEST(LastError, TableTexts)
{
    // A null text ends the whole test at the first bad row, while a wrong text is reported and the
    // loop goes on to the next row.
    for (const ErrorRow &row : kErrorRows) {
        const char *text = quiven_get_error_message(row.code);
        ASSERT_NE(text, nullptr) << row.code;
        EXPECT_STREQ(text, row.text) << row.code;
    }
}

TEST(LastError, ReservedAndOutOfRangeNumbersHaveNoText)
{
    // 5, 8 to 11, 41, 55, 59 and 60 are the gaps inside the table; 66 is the first number past its
    // last row, 65. The negative values make sure the lookup has a lower bound too.
    for (int code : {5, 8, 9, 10, 11, 41, 55, 59, 60, 66, 67, 1000, -1, INT32_MIN})
        EXPECT_EQ(quiven_get_error_message(code), nullptr) << code;
}

TEST(LastError, FreshThreadHasNoError)
{
    // A new thread is needed because earlier tests may have left an error on the main one.
    std::thread([] {
        EXPECT_EQ(quiven_get_last_error(), 0);
        EXPECT_STREQ(quiven_get_last_error_message(), "no error");
    }).join();
}

TEST(LastError, ThreadsDoNotShareTheRecord)
{
    // Code and detail both differ from what the thread sets, so a shared record would show up
    // below as 3 or as "internal error".
    quiven_set_last_detailed_error(17, "main thread detail");
    std::thread([] {
        quiven_set_last_error(3);
        EXPECT_STREQ(quiven_get_last_error_message(), "internal error");
    }).join();
    EXPECT_EQ(quiven_get_last_error(), 17);
    EXPECT_STREQ(quiven_get_last_error_message(), "main thread detail");
}

TEST(LastError, DetailReplacesTableTextUntilPlainSet)
{
    quiven_set_last_detailed_error(3, "selector 'x' is unknown");
    EXPECT_EQ(quiven_get_last_error(), 3);
    EXPECT_STREQ(quiven_get_last_error_message(), "selector 'x' is unknown");
    // The code stays 3, so the changed message can only come from the detail being dropped.
    quiven_set_last_error(3);
    EXPECT_STREQ(quiven_get_last_error_message(), "internal error");
}

TEST(LastError, DetailLengthLimit)
{
    // The limit counts the characters without the terminating zero, so a text of exactly this
    // length is kept whole.
    const std::string fits(QUIVEN_ERROR_DETAIL_MAX, 'a');
    quiven_set_last_detailed_error(30, fits.c_str());
    EXPECT_EQ(quiven_get_last_error(), 30);
    EXPECT_EQ(std::string(quiven_get_last_error_message()), fits);

    // One byte more is refused: the earlier code and detail stay.
    const std::string too_long(QUIVEN_ERROR_DETAIL_MAX + 1, 'b');
    // Code 4 differs from the stored 30, which exposes a setter that refuses the text but still
    // changes the code.
    quiven_set_last_detailed_error(4, too_long.c_str());
    EXPECT_EQ(quiven_get_last_error(), 30);
    EXPECT_EQ(std::string(quiven_get_last_error_message()), fits);
}

TEST(LastError, EmptyDetailSetsCodeOnly)
{
    quiven_set_last_detailed_error(3, "something");
    // An empty detail also clears the earlier one: the message is the table text of 2, neither
    // "something" nor an empty string.
    quiven_set_last_detailed_error(2, "");
    EXPECT_EQ(quiven_get_last_error(), 2);
    EXPECT_STREQ(quiven_get_last_error_message(), "memory limit has been reached");
}

TEST(LastError, OutOfTableCodeGivesNullMessage)
{
    // The setter stores a number without checking it against the table, so whoever prints the
    // message must be ready for null.
    quiven_set_last_error(99);
    EXPECT_EQ(quiven_get_last_error(), 99);
    EXPECT_EQ(quiven_get_last_error_message(), nullptr);
}

TEST(LastError, ErrnoMapping)
{
    // Only ENOMEM and EINVAL have codes of their own here; the other values tried, 0 included,
    // give 3, the internal error.
    const struct { int err; int code; } cases[] = {
        {ENOMEM, 1}, {EINVAL, 4}, {ENOENT, 3}, {0, 3}, {EACCES, 3},
    };
    for (const auto &c : cases) {
        // Code 50 is no expected result and "stale" is no table text, so each round shows that the
        // errno setter replaces the code and drops the detail.
        quiven_set_last_detailed_error(50, "stale");
        quiven_set_last_error_by_errno(c.err);
        EXPECT_EQ(quiven_get_last_error(), c.code) << c.err;
        EXPECT_STREQ(quiven_get_last_error_message(), quiven_get_error_message(c.code));
    }
}

}  // namespace
