// The viewstate parser under the split driver: every case (bytes in hex)
// gives the same tree in every chunking, strings and dictionary keys split
// across pieces included; and the parser refuses entries that lie in a
// container other than a base64 decoding.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/viewstate.h"
#include "parser_driver.h"

namespace {

// Returns a std::string because the decoded bytes may include 00, which a C string could not
// carry.
std::string hex(const char *text)
{
    std::string out;
    // Two characters are needed for a byte, so a lone digit or space at the end stops the loop.
    // The first test guards the second, which keeps an empty text from being read past its
    // terminator.
    for (const char *p = text; p[0] != '\0' && p[1] != '\0';) {
        if (*p == ' ') {
            p++;
            continue;
        }
        // stoi gives 0 to 255 and the cast keeps the byte, so "FF" becomes the char with all bits
        // set. A pair that does not start with a hex digit throws and fails the test.
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// A row either spells out the tree or says that the input is refused; the result code is the same
// for both, so it has no field here.
struct Case {
    const char *what;
    // Spaces between bytes are for the reader and are skipped by hex(). The rows include the
    // header bytes themselves, so that a bad or cut header can be a row too.
    const char *bytes;  // hex
    // Dictionary and sparse array children are listed in key order, not input order: the sparse
    // row stores index 3 before index 1, and the tree shows "1" first.
    const char *tree;   // below the parsed entry's own line; null: not a view state
};

// A dictionary key that is null or repeated gets the name gen_key_<position>_<try>. With the keys
// null, k, k, null, positions 0, 2 and 3 get such names. If the name is taken, the try number goes
// up: a real key "gen_key_1_0" pushes the null key at position 1 to "gen_key_1_1". Ints carry
// seven bits a byte, low bits first, so FF FF FF FF 0F fills 32 bits and reads as -1, while a last
// byte of 10 would need bit 32 and is refused. One type name read earlier makes index 4 valid, but
// not 5.
const Case kCases[] = {
    {"a string root", "FF 01 05 03 61 62 63", R"(  viewstate
    [#0]
      value "abc" done
)"},
    {"a pair of an int and null", "FF 01 0F 02 07 64", R"(  viewstate
    [#0]
      value "" open
        viewstate_pair
          [#0]
            value "7" done
          [#1]
            value "null" done
)"},
    {"a dictionary", "FF 01 18 01 05 01 6B 05 01 76", R"(  viewstate
    [#0]
      value "" open
        viewstate_dict
          ["k"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "k" done
              viewstate_dict_value
                [#0]
                  value "v" done
)"},
    {"generated keys: null, repeated and taken",
     "FF 01 18 04 64 02 01 05 01 6B 02 02 05 01 6B 02 03 64 02 04", R"(  viewstate
    [#0]
      value "" open
        viewstate_dict
          ["gen_key_0_0"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "null" done
              viewstate_dict_value
                [#0]
                  value "1" done
          ["gen_key_2_0"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "k" done
              viewstate_dict_value
                [#0]
                  value "3" done
          ["gen_key_3_0"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "null" done
              viewstate_dict_value
                [#0]
                  value "4" done
          ["k"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "k" done
              viewstate_dict_value
                [#0]
                  value "2" done
)"},
    {"a generated key already taken", "FF 01 18 02 05 0B 67 65 6E 5F 6B 65 79 5F 31 5F 30 64 64 64",
     R"(  viewstate
    [#0]
      value "" open
        viewstate_dict
          ["gen_key_1_0"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "gen_key_1_0" done
              viewstate_dict_value
                [#0]
                  value "null" done
          ["gen_key_1_1"]
            value "" open
              viewstate_dict_key
                [#0]
                  value "null" done
              viewstate_dict_value
                [#0]
                  value "null" done
)"},
    {"an array restricted to strings", "FF 01 14 2B 02 02 05 01 61 05 01 62", R"(  viewstate
    [#0]
      value "" open
        viewstate_array
          [#0]
            value "a" done
          [#1]
            value "b" done
)"},
    {"an array restricted to numbers refuses a string", "FF 01 14 2B 01 02 05 01 61 05 01 62",
     nullptr},
    {"booleans only", "FF 01 14 2B 03 02 67 68", R"(  viewstate
    [#0]
      value "" open
        viewstate_array
          [#0]
            value "true" done
          [#1]
            value "false" done
)"},
    {"a type name counts, also in an enumeration", "FF 01 0F 0B 29 01 54 05 14 2B 04 00", R"(  viewstate
    [#0]
      value "" open
        viewstate_pair
          [#0]
            value "5" done
          [#1]
            value "" open
              viewstate_array
)"},
    {"a type index above the types known", "FF 01 0F 0B 29 01 54 05 14 2B 05 00", nullptr},
    {"a bad type reference byte", "FF 01 0B 2C 00", nullptr},
    {"numbers, a character and constants",
     "FF 01 16 0A 01 FE FF 03 FF 04 41 07 00 00 00 00 00 00 F8 3F 08 00 00 C0 3F 02 FF FF FF FF 07"
     " 65 66 0B 2B 00 09 1B 41 42 43 44 45 46 47 48 49 4A 4B 4C",
     R"(  viewstate
    [#0]
      value "" open
        viewstate_array
          [#0]
            value "-2" done
          [#1]
            value "255" done
          [#2]
            value "A" done
          [#3]
            value "1.500" done
          [#4]
            value "1.500" done
          [#5]
            value "2147483647" done
          [#6]
            value "" done
          [#7]
            value "0" done
          [#8]
            value "9" done
          [#9]
            value "ABCDEFGHIJKL" done
)"},
    {"indexed strings, a string array, a serialized object, a formatted string",
     "FF 01 16 05 1E 01 61 1F 00 15 02 01 62 00 32 02 00 01 28 2B 00 01 63", R"(  viewstate
    [#0]
      value "" open
        viewstate_array
          [#0]
            value "a" done
          [#1]
            value "a" done
          [#2]
            value "" open
              viewstate_array
                [#0]
                  value "b" done
                [#1]
                  value "" done
          [#3]
            value "\x00\x01" done
          [#4]
            value "c" done
)"},
    {"an indexed-string reference outside the table", "FF 01 1F 00", nullptr},
    {"a sparse array", "FF 01 3C 2B 00 05 02 03 05 01 61 01 64", R"(  viewstate
    [#0]
      value "" open
        viewstate_sparse_array
          ["1"]
            value "null" done
          ["3"]
            value "a" done
)"},
    {"a sparse count above the length", "FF 01 3C 2B 00 01 02", nullptr},
    {"a sparse index not below the length", "FF 01 3C 2B 00 02 01 02 64", nullptr},
    {"empty containers are complete at once", "FF 01 0F 18 00 16 00", R"(  viewstate
    [#0]
      value "" open
        viewstate_pair
          [#0]
            value "" open
              viewstate_dict
          [#1]
            value "" open
              viewstate_array
)"},
    {"trailing bytes are ignored", "FF 01 64 DE AD BE EF", R"(  viewstate
    [#0]
      value "null" done
)"},
    {"an array cut off", "FF 01 16 02 05 01 61", nullptr},
    {"a string cut off", "FF 01 05 05 61 62", nullptr},
    {"an int of five bytes with the top bit", "FF 01 02 80 80 80 80 80", nullptr},
    {"an int above 32 bits", "FF 01 02 80 80 80 80 10", nullptr},
    {"the largest int", "FF 01 02 FF FF FF FF 0F", R"(  viewstate
    [#0]
      value "-1" done
)"},
    {"a negative length", "FF 01 16 FF FF FF FF 0F", nullptr},
    {"an unknown token", "FF 01 06", nullptr},
    {"a bad header", "FF 02 64", nullptr},
    {"a header cut off", "FF", nullptr},
    {"empty", "", nullptr},
};

TEST(Viewstate, TreesUnderEveryChunking)
{
    // The handle is shared by all rows, so a refused input must leave nothing behind that changes
    // the rows after it.
    jv_test::ParserHandle h({"viewstate"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        std::string input = hex(c.bytes);
        // The entry lies in no container at all here, which the parser accepts; the container rule
        // has its own test below.
        jv_test::FeedResult r = jv_test::split_check(h.get(), {QUIVEN_PT_VIEWSTATE, nullptr}, input);
        // This holds for the refused rows too: input that is not a view state is no error of the
        // run, and the refusal shows in the tree alone.
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(input) + " done\n";
        // A refused row expects the closed line with nothing under it, even where elements had
        // already been read. In "an array cut off" the first string "a" is complete before the
        // input ends, yet it must not stay in the tree.
        EXPECT_EQ(r.tree, head + (c.tree != nullptr ? c.tree : "  viewstate closed\n"));
    }
}

// Parsed inside a container of `holder_type`: the tree of the parsed entry.
std::string in_container(quiven_handle *handle, uint32_t holder_type, const std::string &input)
{
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    quiven_entry *root = quiven_entry_alloc(flow);
    // Just the type of the holder matters: no base64 decoding takes place, and the input is given
    // as the bytes that such a decoding would hold.
    quiven_subentry *holder = quiven_subentry_alloc(&flow->env, holder_type);
    quiven_subentry_store_get(&flow->env, holder, QUIVEN_STORE_STUB, 0);
    quiven_entry_subentry_add(flow, root, holder);
    quiven_entry_store *store = quiven_entry_store_alloc(&flow->env, holder);
    // The key is set before put() gets its address together with the store, so the store is filed
    // under index 0.
    quiven_store_key_set_int(&store->key, 0);
    holder->children->put(&flow->env, holder->children, &store->key, store, 0);
    quiven_entry *e = quiven_entry_alloc(flow);
    // This links the entry below the holder. It is done before the parser is attached, so the way
    // up from the entry to its container is complete by the time the parser runs.
    quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_VALUE, e);
    jv_test::parser_attach(flow, e, QUIVEN_PT_VIEWSTATE, nullptr);
    // The whole input goes in as one piece that is also marked as the last, so a single run has to
    // finish the entry.
    quiven_entry_buf_add(flow, e, input.data(), input.size(), QUIVEN_ENTRY_BUF_LAST);
    quiven_flow_mark_pending_entry(flow, e);
    EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    // The dump is copied into a string now because the entry is freed with the tree right after.
    std::string tree = jv_test::dump(e);
    // Freeing starts at the root, above the holder, and not at e, which hangs below it. The flow
    // is needed for this and goes next, and the log that the flow was given goes last.
    quiven_entry_free(flow, root);
    quiven_flow_free(flow);
    jlog_unref(log);
    return tree;
}

TEST(Viewstate, OnlyInsideBase64)
{
    jv_test::ParserHandle h({"viewstate"});
    std::string input = hex("FF 01 05 01 61");
    // Both calls pass the same bytes and differ in the holder type alone, so the different trees
    // can come from nothing else.
    EXPECT_EQ(in_container(h.get(), QUIVEN_PT_BASE64, input), R"(value "\xff\x01\x05\x01a" done
  viewstate
    [#0]
      value "a" done
)");
    // The entry keeps its own value and ends as done; the refusal closes just the view state below
    // it.
    EXPECT_EQ(in_container(h.get(), QUIVEN_PT_URLENC, input), R"(value "\xff\x01\x05\x01a" done
  viewstate closed
)");
}

// A string arrives in its entry piece by piece, attached at its first
// bytes, and stays open to detection.
TEST(Viewstate, StringAcrossParseCalls)
{
    jv_test::ParserHandle h({"viewstate"});
    std::string input = hex("FF 01 05 06 61 62 63 64 65 66");
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(h.get(), 0, log);
    quiven_entry *e = quiven_entry_alloc(flow);
    quiven_subentry *sub = jv_test::parser_attach(flow, e, QUIVEN_PT_VIEWSTATE, nullptr);
    for (size_t at : {0, 6, 8}) {
        // The 10 bytes are cut as 6, 2 and 2. The first piece holds the header, the token, the
        // length 6 and "ab"; the next two bring "cd" and "ef", so the string is begun in one run
        // and continued in two more.
        size_t n = at == 8 ? input.size() - at : (at == 0 ? 6 : 2);
        // The last-piece flag goes with the third piece alone; before that the parser must wait
        // for more and not treat the string as cut off.
        quiven_entry_buf_add(flow, e, input.data() + at, n, at == 8 ? QUIVEN_ENTRY_BUF_LAST : 0);
        // The entry is marked again for each piece, so that every run has work and the parser sees
        // the string in three steps.
        quiven_flow_mark_pending_entry(flow, e);
        EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    }
    // Index 0 is where the root object of the view state is filed, shown as [#0] in the dumps.
    quiven_store_key zero;
    quiven_store_key_set_int(&zero, 0);
    auto *store = static_cast<quiven_entry_store *>(sub->children->get(sub->children, &zero));
    const quiven_entry *s = quiven_entry_store_first(store, QUIVEN_KIND_VALUE);
    ASSERT_NE(s, nullptr);
    // All three parts have to end up in this one entry, in order, and not in an entry for each
    // run.
    EXPECT_EQ(jv_test::entry_data(s), "abcdef");
    EXPECT_NE(s->type & QUIVEN_ET_HEURISTICS, 0u);  // strings are examined
    // The string entry s lies in the tree below e, so everything that reads it comes before this.
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
}

}  // namespace
