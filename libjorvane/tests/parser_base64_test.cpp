// The base64 parser under the split driver: the acceptance rules (what is
// taken for base64 and what for a word), both alphabets, padding and
// blanks, each case in every chunking.  A rejected value leaves a closed
// subentry and no child.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/base64.h"
#include "parser_driver.h"

namespace {

struct Case {
    std::string input;
    const char *decoded;  // null: rejected
};

const Case kCases[] = {
    {"SGVsbG8gd29ybGQ=", "Hello world"},
    {"SGVsbG8", "Hello"},                  // unpadded, mixed letter cases
    {"Hello", nullptr},                    // a capitalised word
    {"hello", nullptr},                    // lower case only
    {"HELLO", nullptr},                    // upper case only
    {"12345678", nullptr},                 // no letters at all
    {"abc123XY", "i\xb7" "5\xdbu\xd8"},
    {"Q", nullptr},                        // a single character
    {"QQ==", "A"},                         // padded: the rule does not apply
    {"aGk=", "hi"},
    {"SGVs bG8=\r\n", "Hello"},            // blanks skipped
    {"SGVsbG8 =", "Hello"},                // a blank before the padding
    {"SGVsbG8=x", nullptr},                // a letter after the padding
    {"SGVsbG8==x", nullptr},
    {"a-b_Cd", "k\xe6\xff\t"},        // URL-safe, mixed cases
    {"-_8=", "\xfb\xff"},                  // URL-safe, padded
    {"ab-c+dEF", nullptr},                 // '-' and later '+': mixed alphabets
    {"ab/c_dEF", nullptr},
    {std::string("SGVs\0bG8=", 9), nullptr},  // a NUL byte
    {"SGV$bG8=", nullptr},                 // outside the alphabet
    {"", ""},                              // empty: accepted
    {"   ", ""},
};

TEST(Base64, AcceptanceUnderEveryChunking)
{
    jv_test::ParserHandle h({"base64"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(jv_test::quoted(c.input));
        jv_test::FeedResult r = jv_test::split_check(h.get(), {QUIVEN_PT_BASE64, nullptr}, c.input);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(c.input) + " done\n";
        if (c.decoded == nullptr)
            EXPECT_EQ(r.tree, head + "  base64 closed\n");
        else
            EXPECT_EQ(r.tree, head + "  base64\n    [#0]\n      value " +
                                  jv_test::quoted(c.decoded) + " done\n");
    }
}

// The decoded child takes the next parser of the parent's chain as its
// known type (a JWT part: base64, then JSON).
TEST(Base64, ChildInheritsTheNextType)
{
    jv_test::ParserHandle h({"base64"});
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    e->type = quiven_entry_type_with(e->type, QUIVEN_ET_SECOND_SHIFT, QUIVEN_PT_JSON_DOC);
    ASSERT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_BASE64, nullptr), nullptr);
    quiven_entry_buf_add(flow, e, "e30=", 4, QUIVEN_ENTRY_BUF_LAST);
    quiven_flow_mark_pending_entry(flow, e);
    EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    quiven_subentry *sub = quiven_entry_subentry_get(e, QUIVEN_PT_BASE64);
    quiven_store_key zero;
    quiven_store_key_set_int(&zero, 0);
    auto *store = static_cast<quiven_entry_store *>(sub->children->get(sub->children, &zero));
    const quiven_entry *child = quiven_entry_store_first(store, QUIVEN_KIND_VALUE);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(jv_test::entry_data(child), "{}");
    EXPECT_EQ(quiven_entry_type_field(child->type, QUIVEN_ET_KNOWN_SHIFT), QUIVEN_PT_JSON_DOC);
    EXPECT_NE(child->type & QUIVEN_ET_SPARE_PART, 0u);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
}

}  // namespace
