// The cookie parser under the split driver: every case gives the same tree
// in one piece, in every two-way split, in one-byte pieces and in random
// pieces, with a run after each piece and with one run at the end, and
// that tree is the one written down here.  Response cases read only the
// first pair of a Set-Cookie value and build the combined cookie entity of
// the header's entry store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/parsers/cookie.h"
#include "parser_driver.h"

namespace {

// Has the signature of the driver's flow_edit hook, and response_header() calls it directly as
// well. The bit is added with OR so that the other mode bits stay as they are.
void response_stage(quiven_flow *flow)
{
    flow->mode |= 1u << QUIVEN_FM_RESPONSE_SHIFT;
}

// One input with its expected dump. The entry's first line is left out of tree because it repeats
// the input; the test puts it in front.
struct Case {
    const char *what;
    std::string input;
    bool response;
    const char *tree;  // below the parsed entry's own line
};

// The trees list names in byte order, not in input order: "x=1; tail" shows "tail" first. Decoding
// happens once, after splitting, so "%2541=%2542" yields the name "%41" with the value "%42",
// while "%41=%42" yields "A" with "B". The first '=' separates name and value, so "k=a=b" keeps
// "a=b" as the value.
const Case kCases[] = {
    {"blanks before a name are skipped", "a=1; b=2", false, R"(  cookie
    ["a"]
      value "1" done
      key "a" done
    ["b"]
      value "2" done
      key "b" done
)"},
    {"a name twice is combined", "a=1;a=2", false, R"(  cookie
    ["a"]
      value "1" done
      value "2" done
      key "a" done
      combined "1,2" done
)"},
    {"a name without '=' has no value", "a;b=2", false, R"(  cookie
    ["a"]
      key "a" done
    ["b"]
      value "2" done
      key "b" done
)"},
    {"';' at the end adds nothing", "a=1;", false, R"(  cookie
    ["a"]
      value "1" done
      key "a" done
)"},
    {"a name at the end of the data", "x=1; tail", false, R"(  cookie
    ["tail"]
      key "tail" done
    ["x"]
      value "1" done
      key "x" done
)"},
    {"'=' at the end gives an empty value", "a=", false, R"(  cookie
    ["a"]
      value "" done
      key "a" done
)"},
    {"names and values decoded once, '+' kept", "%41=%42; a+b=c+d; %2541=%2542", false, R"(  cookie
    ["%41"]
      value "%42" done
      key "%41" done
    ["A"]
      value "B" done
      key "A" done
    ["a+b"]
      value "c+d" done
      key "a+b" done
)"},
    {"'=' inside a value, blanks inside a name", "k=a=b; x y =1", false, R"(  cookie
    ["k"]
      value "a=b" done
      key "k" done
    ["x y "]
      value "1" done
      key "x y " done
)"},
    {"an escape cut at the end stays literal", "a=%4", false, R"(  cookie
    ["a"]
      value "%4" done
      key "a" done
)"},
    {"brackets make dictionaries", "a[b]=1", false, R"(  cookie
    ["a"]
      nested "" open
        dict
          ["b"]
            value "1" done
            key "b" done
      key "a" done
)"},
    {"only blanks", " \t\r\n", false, R"(  cookie
)"},
    {"response: attributes are skipped", "id=5; Path=/; HttpOnly", true, R"(  cookie
    ["id"]
      value "5" done
      key "id" done
)"},
    {"response: a value without attributes", "id=5", true, R"(  cookie
    ["id"]
      value "5" done
      key "id" done
)"},
};

TEST(Cookie, TreesUnderEveryChunking)
{
    jv_test::ParserHandle h({"cookie"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedSpec spec{QUIVEN_PT_COOKIE, nullptr};
        // Request cases leave the hook unset and run with the flow as the driver made it.
        if (c.response) {
            spec.flow_edit = response_stage;
        }
        jv_test::FeedResult r = jv_test::split_check(h.get(), spec, c.input);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        EXPECT_EQ(r.tree, "value " + jv_test::quoted(c.input) + " done\n" + c.tree);
    }
}

// Set-Cookie values of one header: each value an entry of the header's
// entry store with a cookie parser of its own, fed in the same cutting.
std::string response_header(quiven_handle *handle, const std::vector<std::string> &values,
                            size_t cut, bool run_each)
{
    // Builds by hand the part of a response the parser needs: a root entry, a header subentry, and
    // under the key "set-cookie" one entry store that holds all the values. The parsers are
    // attached only once their entry is in that store, so that the combined entity has a place to
    // be built.
    jlog *log = jlog_create();
    // Taken before the flow exists, so that the comparison at the end covers the flow and
    // everything allocated for it.
    uint64_t before = quiven_handle_mem_allocated(handle);
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    // Set before any parser is attached or data added, so the whole parse runs in response mode.
    response_stage(flow);
    quiven_entry *root = quiven_entry_alloc(flow);
    quiven_subentry *headers = quiven_subentry_alloc(&flow->env, QUIVEN_PT_HEADER);
    EXPECT_NE(quiven_subentry_store_get(&flow->env, headers, QUIVEN_STORE_HASHMAP, 4), nullptr);
    EXPECT_EQ(quiven_entry_subentry_add(flow, root, headers), QUIVEN_RC_OK);
    quiven_store_key key;
    quiven_store_key_set_str(&key, "set-cookie", 10);
    quiven_entry_store *store = nullptr;
    EXPECT_EQ(quiven_subentry_entry_store_get(headers, &key, flow, &store, QUIVEN_ESG_NO_QUEUE),
              QUIVEN_RC_OK);
    std::vector<quiven_entry *> entries;
    for (size_t i = 0; i < values.size(); i++) {
        quiven_entry *e = quiven_entry_alloc(flow);
        EXPECT_EQ(quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_VALUE, e), QUIVEN_RC_OK);
        EXPECT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_COOKIE, nullptr), nullptr);
        // These pointers do not own the entries; they belong to the tree under root and go away
        // with it.
        entries.push_back(e);
    }
    // Every value gets its first piece before any gets its second, so several cookie parsers are
    // half done at the same time and the combined entity must cope with that.
    for (int half = 0; half < 2; half++) {
        for (size_t i = 0; i < values.size(); i++) {
            const std::string &v = values[i];
            // Clamped for values shorter than the cut: "b=2" cut at 12 gives the pieces "b=2" and
            // "". The empty second piece is still added, because it carries the flag that ends the
            // value.
            size_t at = std::min(cut, v.size());
            size_t off = half == 0 ? 0 : at;
            size_t len = half == 0 ? at : v.size() - at;
            quiven_entry_buf_add(flow, entries[i], v.data() + off, len,
                                 half == 1 ? QUIVEN_ENTRY_BUF_LAST : 0);
            quiven_flow_mark_pending_entry(flow, entries[i]);
        }
        // Without run_each both pieces are buffered and parsed in a single run after the second;
        // with it the parser has to stop and resume at the cut.
        if (run_each || half == 1) {
            EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        }
    }
    // The dump is taken before the entries are freed, and as a string it outlives them.
    std::string tree = jv_test::dump(root, "root");
    // The root is freed with the help of the flow, so it goes first; only when both are gone can
    // the allocated size be back at its starting value.
    quiven_entry_free(flow, root);
    quiven_flow_free(flow);
    EXPECT_EQ(quiven_handle_mem_allocated(handle), before);
    jlog_unref(log);
    return tree;
}

TEST(Cookie, ResponseCombinedEntity)
{
    jv_test::ParserHandle h({"cookie"});
    // Each value keeps a cookie tree of its own, and the combined entity gathers the names of
    // both. It stays open and has no text, and the attribute "Path" appears in neither place.
    const char *two = R"(root "" open
  header
    ["set-cookie"]
      value "a=1; Path=/" done
        cookie
          ["a"]
            value "1" done
            key "a" done
      value "b=2" done
        cookie
          ["b"]
            value "2" done
            key "b" done
      key "set-cookie" done
      combined "" open
        cookie
          ["a"]
            value "1" done
            key "a" done
          ["b"]
            value "2" done
            key "b" done
)";
    // A single value still gets a combined entity, so a reader of the header finds the cookies in
    // the same place however many values there were.
    const char *one = R"(root "" open
  header
    ["set-cookie"]
      value "id=5; HttpOnly" done
        cookie
          ["id"]
            value "5" done
            key "id" done
      key "set-cookie" done
      combined "" open
        cookie
          ["id"]
            value "5" done
            key "id" done
)";
    // The cuts reach every position of "a=1; Path=/", which is 11 bytes long, including both ends
    // and one step beyond. Within "id=5; HttpOnly" they pass through the pair, the separator and
    // most of the attribute.
    for (size_t cut = 0; cut <= 12; cut++) {
        for (bool run_each : {true, false}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + (run_each ? ", a run after each" : ""));
            EXPECT_EQ(response_header(h.get(), {"a=1; Path=/", "b=2"}, cut, run_each), two);
            EXPECT_EQ(response_header(h.get(), {"id=5; HttpOnly"}, cut, run_each), one);
        }
    }
}

}  // namespace
