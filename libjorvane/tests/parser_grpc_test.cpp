// The gRPC parser under the split driver, with the protobuf parser (or the
// gzip parser, then protobuf) started on each message as the flow engine
// starts a message's known type.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/grpc.h"
#include "parser_driver.h"

namespace {

using namespace std::string_literals;

// Inputs hold NUL bytes, so they are std::string values built with the s suffix. A plain char
// pointer would end at the first zero of the message prefix.
struct Case {
    const char *what;
    std::string input;
    const char *tree;  // below the parsed entry's own line; null: not gRPC
};

// The raw string starts right after its opening parenthesis because the test appends it directly
// to the entry's own line. The payload 08 96 01 is field 1 as a varint: 0x16 + (1 << 7) = 22 + 128
// = 150.
const char *const kOne = R"(  grpc
    [#0]
      value "\x08\x96\x01" done
        protobuf
          ["1"]
            value "" open
              protobuf_varint
                [#0]
                  value "150" done
)";

// A message has a five-byte prefix, one flag byte and a big-endian length, so 00 00 00 00 03
// announces three plain bytes. In the gzip case the length 0x17 is 23, the size of the gzip member
// that follows. Where the fault lies decides the outcome: a bad flag or a cut-off body in the
// first message closes the parser, but after a complete message the earlier children stay.
const Case kCases[] = {
    {"one message", "\x00\x00\x00\x00\x03\x08\x96\x01"s, kOne},
    {"two messages", "\x00\x00\x00\x00\x03\x08\x96\x01\x00\x00\x00\x00\x02\x10\x05"s, R"(  grpc
    [#0]
      value "\x08\x96\x01" done
        protobuf
          ["1"]
            value "" open
              protobuf_varint
                [#0]
                  value "150" done
    [#1]
      value "\x10\x05" done
        protobuf
          ["2"]
            value "" open
              protobuf_varint
                [#0]
                  value "5" done
)"},
    {"trailing garbage after a message ends the stream quietly",
     "\x00\x00\x00\x00\x03\x08\x96\x01\x02\x00\x00"s, kOne},
    {"a cut-off message after a complete one keeps its bytes",
     "\x00\x00\x00\x00\x03\x08\x96\x01\x00\x00\x00\x00\x09\x08"s, R"(  grpc
    [#0]
      value "\x08\x96\x01" done
        protobuf
          ["1"]
            value "" open
              protobuf_varint
                [#0]
                  value "150" done
    [#1]
      value "\x08" open
        protobuf
)"},
    {"a compressed message goes through gzip, then protobuf",
     "\x01\x00\x00\x00\x17\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xe3\x98\xc6\x08\x00\xa0\x95\x4e"
     "\xa1\x03\x00\x00\x00"s,
     R"(  grpc
    [#0]
      value "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xe3\x98\xc6\x08\x00\xa0\x95N\xa1\x03\x00\x00\x00" done
        gzip
          [#0]
            value "\x08\x96\x01" done
              protobuf
                ["1"]
                  value "" open
                    protobuf_varint
                      [#0]
                        value "150" done
)"},
    {"a message of length 0", "\x00\x00\x00\x00\x00"s, R"(  grpc
    [#0]
      value "" open
)"},
    {"a bad flag first", "\x02\x00\x00\x00\x00"s, nullptr},
    {"a first message cut off", "\x00\x00\x00\x00\x05\x08\x01"s, nullptr},
    {"a prefix cut off", "\x00\x00\x00"s, nullptr},
    {"only an empty message, then garbage", "\x00\x00\x00\x00\x00\x07"s, nullptr},
    {"an empty body", ""s, nullptr},
};

TEST(Grpc, TreesUnderEveryChunking)
{
    // The protobuf and zlib parsers are loaded as well because the expected trees include what
    // they add below the messages.
    jv_test::ParserHandle h({"grpc", "protobuf", "zlib"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), {QUIVEN_PT_GRPC, nullptr}, c.input);
        // Input that is not gRPC also ends in QUIVEN_RC_OK; the withdrawal shows up in the tree as
        // a closed subentry, not in the result code.
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(c.input) + " done\n";
        EXPECT_EQ(r.tree, head + (c.tree != nullptr ? c.tree : "  grpc closed\n"));
    }
}

// Known types: protobuf for a plain message; gzip with protobuf next, and
// template detection off, for a compressed one.
TEST(Grpc, MessageTypes)
{
    // Only grpc is loaded, since this test reads the type bits left on the message entries and
    // needs no protobuf or gzip output.
    jv_test::ParserHandle h({"grpc"});
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    quiven_subentry *sub = jv_test::parser_attach(flow, e, QUIVEN_PT_GRPC, nullptr);
    // Two one-byte messages, flag 0 with 0x41 and flag 1 with 0x42. Neither body is real protobuf
    // or gzip data, so the types checked below can come only from the flag.
    std::string body = "\x00\x00\x00\x00\x01\x41\x01\x00\x00\x00\x01\x42"s;
    quiven_entry_buf_add(flow, e, body.data(), body.size(), QUIVEN_ENTRY_BUF_LAST);
    quiven_flow_mark_pending_entry(flow, e);
    EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    const quiven_entry *msg[2];
    for (uint32_t i = 0; i < 2; i++) {
        // Messages are stored under their index, the same [#0] and [#1] that the trees print.
        quiven_store_key k;
        quiven_store_key_set_int(&k, i);
        auto *store = static_cast<quiven_entry_store *>(sub->children->get(sub->children, &k));
        ASSERT_NE(store, nullptr);
        msg[i] = quiven_entry_store_first(store, QUIVEN_KIND_VALUE);
    }
    // The type word packs several fields; the shift picks the parser to start first or the one to
    // run on its output.
    EXPECT_EQ(quiven_entry_type_field(msg[0]->type, QUIVEN_ET_KNOWN_SHIFT), QUIVEN_PT_PROTOBUF);
    EXPECT_NE(msg[0]->type & QUIVEN_ET_TEMPLATES, 0u);
    EXPECT_EQ(quiven_entry_type_field(msg[1]->type, QUIVEN_ET_KNOWN_SHIFT), QUIVEN_PT_GZIP);
    EXPECT_EQ(quiven_entry_type_field(msg[1]->type, QUIVEN_ET_SECOND_SHIFT), QUIVEN_PT_PROTOBUF);
    EXPECT_EQ(msg[1]->type & QUIVEN_ET_TEMPLATES, 0u);
    // Release in reverse order of creation: the entry needs its flow, and the flow was given the
    // log.
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
}

}  // namespace
