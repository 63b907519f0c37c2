// The JWT parser under the split driver, with the base64 parser started on
// the header and the payload as the flow engine starts a part's known
// type: a token cut at any byte gives the same tree as whole.

#include <gtest/gtest.h>

#include <string>

#include "main/parsers/jwt.h"
#include "parser_driver.h"

namespace {

// One row of the table. The test puts the parsed entry's own line in front of tree and compares
// the whole text, so tree has to begin at the indent of the jwt line and end with a line break.
struct Case {
    const char *what;
    std::string input;
    const char *tree;  // below the parsed entry's own line; null: not a JWT
};

// {"alg":"HS256"} and {"sub":"1"}, URL-safe base64 without padding.
const std::string kHeader = "eyJhbGciOiJIUzI1NiJ9";
// The 11 bytes encode to 15 characters, three groups of four and one of three, so a whole token
// also makes the decoder finish a short last group. The header's 15 bytes give 20 characters and
// leave no such group.
const std::string kPayload = "eyJzdWIiOiIxIn0";

// Three rows share this tree because the separator behind the scheme word, a space, a bar or none,
// leaves no trace in it. The keys stand in sorted order, not in the order of the token. The cipher
// part has no base64 child: c2ln is stored as it came.
const char *const kFull = R"(  jwt
    ["jwt_cipher"]
      value "c2ln" done
    ["jwt_header"]
      value "eyJhbGciOiJIUzI1NiJ9" done
        base64
          [#0]
            value "{\"alg\":\"HS256\"}" done
    ["jwt_payload"]
      value "eyJzdWIiOiIxIn0" done
        base64
          [#0]
            value "{\"sub\":\"1\"}" done
    ["jwt_prefix"]
      value "Bearer" done
)";

const Case kCases[] = {
    {"scheme word and a space", "Bearer " + kHeader + "." + kPayload + ".c2ln", kFull},
    {"scheme word and a bar", "Bearer|" + kHeader + "." + kPayload + ".c2ln", kFull},
    {"scheme word glued to the token", "Bearer" + kHeader + "." + kPayload + ".c2ln", kFull},
    {"scheme word in any case", "bEARER " + kHeader + "." + kPayload + ".c2ln", R"(  jwt
    ["jwt_cipher"]
      value "c2ln" done
    ["jwt_header"]
      value "eyJhbGciOiJIUzI1NiJ9" done
        base64
          [#0]
            value "{\"alg\":\"HS256\"}" done
    ["jwt_payload"]
      value "eyJzdWIiOiIxIn0" done
        base64
          [#0]
            value "{\"sub\":\"1\"}" done
    ["jwt_prefix"]
      value "bEARER" done
)"},
    {"no scheme word: the first part is the header", kHeader + "." + kPayload, R"(  jwt
    ["jwt_header"]
      value "eyJhbGciOiJIUzI1NiJ9" done
        base64
          [#0]
            value "{\"alg\":\"HS256\"}" done
    ["jwt_payload"]
      value "eyJzdWIiOiIxIn0" done
        base64
          [#0]
            value "{\"sub\":\"1\"}" done
)"},
    {"the other scheme words", "sefrin2 " + kHeader + "." + kPayload, R"(  jwt
    ["jwt_header"]
      value "eyJhbGciOiJIUzI1NiJ9" done
        base64
          [#0]
            value "{\"alg\":\"HS256\"}" done
    ["jwt_payload"]
      value "eyJzdWIiOiIxIn0" done
        base64
          [#0]
            value "{\"sub\":\"1\"}" done
    ["jwt_prefix"]
      value "sefrin2" done
)"},
    {"a part that is not base64 is kept, its decoding withdrawn", "Dunqa2 aaa.bbb.ccc", R"(  jwt
    ["jwt_cipher"]
      value "ccc" done
    ["jwt_header"]
      value "aaa" done
        base64 closed
    ["jwt_payload"]
      value "bbb" done
        base64 closed
    ["jwt_prefix"]
      value "Dunqa2" done
)"},
    {"a trailing dot", "aaa.bbb.", R"(  jwt
    ["jwt_header"]
      value "aaa" done
        base64 closed
    ["jwt_payload"]
      value "bbb" done
        base64 closed
)"},
    {"a header alone", "aaa", nullptr},
    {"an empty payload", "aaa..ccc", nullptr},
    {"a fifth part", "a.b.c.d", nullptr},
    {"a space after another word", "Basic abc.def", nullptr},
    {"a scheme word alone", "Bearer", nullptr},
    {"a scheme word and a space alone", "Bearer ", nullptr},
    {"a byte outside the token alphabet", "aaa.b+b.ccc", nullptr},
    {"an empty value", "", nullptr},
    {"a dot first", ".aaa.bbb", nullptr},
};

TEST(Jwt, TreesUnderEveryChunking)
{
    jv_test::ParserHandle h({"jwt", "base64"});
    // Stops the test here, since the loop would hand a null handle to every feed.
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        // Names the row in the message of whatever fails below, checks inside split_check
        // included.
        SCOPED_TRACE(c.what);
        // The null stands where a function that edits the parser's arguments could go; these rows
        // need none.
        jv_test::FeedResult r = jv_test::split_check(h.get(), {QUIVEN_PT_JWT, nullptr}, c.input);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        std::string head = "value " + jv_test::quoted(c.input) + " done\n";
        // A rejected token is not an error: the result stays QUIVEN_RC_OK and the value is still
        // done. For aaa the text is the done value line followed by the jwt closed line.
        EXPECT_EQ(r.tree, head + (c.tree != nullptr ? c.tree : "  jwt closed\n"));
    }
}

}  // namespace
