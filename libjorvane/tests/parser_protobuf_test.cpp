// The protobuf parser under the split driver, with nested messages started
// as the flow engine starts a length-delimited field's known type.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/protobuf.h"
#include "parser_driver.h"

namespace {

using namespace std::string_literals;

struct Case {
    const char *what;
    std::string input;
    const char *tree;  // below the parsed entry's own line; null: not protobuf
};

// In the first row 0x08 is field 1 with wire type 0, and 0x96 0x01 gives 22 + (1 << 7) = 150. The
// nested "abc" is tried as a message too: 'a' is 0x61, a tag for an eight-byte value, but two
// bytes remain, so that parser closes and the text stays. The s suffix keeps zero bytes in the
// inputs, and literals are split before letters such as "ab" because a hex escape would otherwise
// swallow them.
const Case kCases[] = {
    {"a varint", "\x08\x96\x01"s, R"(  protobuf
    ["1"]
      value "" open
        protobuf_varint
          [#0]
            value "150" done
)"},
    {"a nested 'abc' stays a plain value", "\x12\x03" "abc"s, R"(  protobuf
    ["2"]
      value "abc" done
        protobuf closed
)"},
    {"fixed32 and fixed64 maxima", "\x0d\xff\xff\xff\xff\x11\xff\xff\xff\xff\xff\xff\xff\xff"s,
     R"(  protobuf
    ["1"]
      value "" open
        protobuf_int32
          [#0]
            value "4294967295" done
    ["2"]
      value "" open
        protobuf_int64
          [#0]
            value "18446744073709551615" done
)"},
    {"a negative int32 in two's complement, a ten-byte varint",
     "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, R"(  protobuf
    ["1"]
      value "" open
        protobuf_varint
          [#0]
            value "18446744073709551615" done
)"},
    {"a repeated field in stream order", "\x08\x01\x08\x02"s, R"(  protobuf
    ["1"]
      value "" open
        protobuf_varint
          [#0]
            value "1" done
      value "" open
        protobuf_varint
          [#0]
            value "2" done
)"},
    {"a zero length adds an entry without data", "\x12\x00"s, R"(  protobuf
    ["2"]
      value "" open
)"},
    {"field number 0 and a nested message", "\x02\x02\x08\x07"s, R"(  protobuf
    ["0"]
      value "\x08\x07" done
        protobuf
          ["1"]
            value "" open
              protobuf_varint
                [#0]
                  value "7" done
)"},
    {"a group marker", "\x0b"s, nullptr},
    {"wire type 7", "\x0f"s, nullptr},
    {"an empty entry", ""s, nullptr},
    {"a field cut off", "\x12\x05" "ab"s, nullptr},
    {"a varint cut off", "\x08\x96"s, nullptr},
    {"a tag cut off", "\x08\x01\x80"s, nullptr},
    {"an eleven-byte varint", "\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, nullptr},
    {"a tenth byte above 1", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, nullptr},
};

TEST(Protobuf, TreesUnderEveryChunking)
{
    jv_test::ParserHandle h({"protobuf"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), {QUIVEN_PT_PROTOBUF, nullptr}, c.input);
        // Input that is not protobuf closes the parser and is not an error, so the rows with a
        // null tree expect the OK code as well.
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(c.input) + " done\n";
        EXPECT_EQ(r.tree, head + (c.tree != nullptr ? c.tree : "  protobuf closed\n"));
    }
}

// Fresh arguments bound the nesting at 16 levels; a ruleset's unset level
// (-1) on owned arguments becomes 16 as well.
TEST(Protobuf, NestingBoundOfTheArguments)
{
    jv_test::ParserHandle h({"protobuf"});
    const quiven_parser_ops *ops = quiven_parser_ops_get(h.get(), QUIVEN_PT_PROTOBUF);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->flags, QUIVEN_PARSER_F_ARGS | QUIVEN_PARSER_F_GROUP);
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    auto *args = static_cast<quiven_parser_args *>(ops->arg_alloc(&flow->env));
    EXPECT_EQ(args->max_depth, QUIVEN_PBUF_MAX_LEVEL);
    args->max_depth = -1;
    // Creating the instance rewrites the owned argument record in place, which is why the bound is
    // read from the same record afterwards. The instance is destroyed before the arguments it was
    // created with.
    void *inst = ops->alloc(&flow->env, args, nullptr);
    EXPECT_EQ(args->max_depth, QUIVEN_PBUF_MAX_LEVEL);
    ops->destroy(&flow->env, inst);
    ops->arg_destroy(&flow->env, args);
    quiven_flow_free(flow);
    jlog_unref(log);
}

// Messages nested 20 deep, run by the flow engine's run loop: the parsers
// of the 16 levels below the top run, the 17th is removed by the nesting
// check and one data_bomb goes on the entry just below the top parser.
TEST(Protobuf, NestingStopsAtSixteen)
{
    std::string msg = "\x08\x01"s;  // field 1, varint 1
    // Each round puts a tag byte (field 1, length-delimited) and one length byte in front. The
    // message grows from 2 to 42 bytes and the largest length written is 40, so a single length
    // byte is enough; lengths from 128 on would need a longer varint.
    for (int i = 0; i < 20; i++)
        msg = "\x0a"s + static_cast<char>(msg.size()) + msg;
    jv_test::ParserHandle h({"protobuf"});
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    // The known type on the entry makes the engine start the protobuf parser at the top, so no
    // parser is attached by hand.
    e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_PROTOBUF);
    ASSERT_EQ(quiven_entry_buf_add(flow, e, msg.data(), msg.size(),
                                   QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
              QUIVEN_RC_OK);
    // Hitting the nesting limit shows in the result of the whole run, not just in the marks on the
    // entries.
    EXPECT_EQ(quiven_flow_do(flow, e), QUIVEN_RC_ATTACK);
    // Walk down the chain of field-1 children: count the open parsers.
    int open = 0;
    int bombs = 0;
    bool removed = false;
    for (quiven_entry *x = e; x != nullptr;) {
        // The mark is counted before either exit of the loop, so the entry where the walk stops is
        // included. Shifting and masking adds exactly 0 or 1 for each entry.
        bombs += (quiven_gattack_entry_mask_both(x, true) >> QUIVEN_ATTACK_DATA_BOMB) & 1;
        quiven_subentry *sub = quiven_entry_subentry_get(x, QUIVEN_PT_PROTOBUF);
        if (sub == nullptr)
            break;
        if (quiven_subentry_state(sub) != QUIVEN_SUB_CLOSED) {
            open++;
        } else {
            // A parser also closes when its data is not protobuf. This bit tells a close by the
            // nesting limit apart from that.
            removed = (sub->word & QUIVEN_SUB_NESTING_CLOSED) != 0;
            break;
        }
        quiven_store_key k;
        quiven_store_key_set_int(&k, 1);
        // An open parser may have no child store, so both the store and the lookup result are
        // checked; a null ends the walk.
        auto *store = sub->children != nullptr
                          ? static_cast<quiven_entry_store *>(sub->children->get(sub->children, &k))
                          : nullptr;
        x = store != nullptr ? quiven_entry_store_first(store, QUIVEN_KIND_VALUE) : nullptr;
    }
    EXPECT_EQ(open, 17) << "the top parser and the 16 levels below it";
    EXPECT_TRUE(removed) << "the 17th nested parser is closed by the limit";
    // One mark is expected over all entries walked, so deeper levels must not repeat it.
    EXPECT_EQ(bombs, 1);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
}

}  // namespace
