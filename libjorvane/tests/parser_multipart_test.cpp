// The multipart parser under the split driver: every body gives the same
// tree and result in one piece, in every two-way split, in one-byte pieces
// and in random pieces, with a run after each piece and with one run at the
// end, and that tree is the one written down here.  Then the pieces that
// the split driver cannot reach cheaply (a 16 KB header line, a large file
// part and the flow's memory), the arguments, and the request body's
// attachment of the parser.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "main/parsers/multipart.h"
#include "parser_driver.h"
#include "quiven_flow.h"

namespace {

using namespace std::string_literals;

// The boundary lives as long as the test: the arguments refer to it.
jv_test::FeedSpec multipart(const std::string *boundary)
{
    // The lambda keeps the pointer, and the string it fills in points at the caller's bytes
    // without copying them. The string behind boundary must therefore not be changed or destroyed
    // while a feed uses the returned spec. The const_cast only satisfies the type of the data
    // member.
    return {QUIVEN_PT_MULTIPART, [boundary](void *args) {
                auto *a = static_cast<quiven_multipart_args *>(args);
                a->boundary = quiven_xstr{0, boundary->size(), const_cast<char *>(boundary->data())};
            }};
}

// Many rows spell --xyz out, so a change here has to be made there as well. It must stay above
// kClose and kCases, whose initializers use it: strings of one source file are constructed in the
// order of their definitions.
const std::string kB = "xyz";

// A part with a Content-Disposition of form-data and these parameters.
std::string part(const std::string &params, const std::string &body,
                 const std::string &more_headers = "")
{
    // params is pasted straight behind form-data, so it brings its own semicolon, and each line in
    // more_headers must end with CR LF because the blank line follows at once. The last CR LF
    // belongs to the next delimiter, which is why parts can be joined end to end and finished with
    // kClose, and why part("; name=a", "1") yields the value 1 without a line break.
    return "--" + kB + "\r\nContent-Disposition: form-data" + params + "\r\n" + more_headers + "\r\n" +
           body + "\r\n";
}

// The header subtree of a part whose only header is that Content-Disposition
// with a name parameter, at the indent of the part entry's children.
std::string cd_name(const std::string &ind, const std::string &name)
{
    // name goes in unescaped and unquoted, both in the header's value and in the parameter's, so
    // this suits names such as a or u[x] but not one holding a quote or a backslash. The word
    // form-data gets no key under content_disp, unlike attachment in one of the rows below.
    return ind + "header\n" + ind + "  [\"CONTENT-DISPOSITION\"]\n" + ind +
           "    value \"form-data; name=" + name + "\" done\n" + ind + "      content_disp\n" + ind +
           "        [\"name\"]\n" + ind + "          value \"" + name + "\" done\n" + ind +
           "          key \"name\" done\n" + ind + "    key \"CONTENT-DISPOSITION\" done\n";
}

// body is a std::string and not a character pointer because one row holds a NUL, and the bytes
// behind it have to reach the parser too.
struct Case {
    const char *what;
    std::string body;
    int rc;
    std::string tree;  // below the parsed entry's own line
};

// Rows ending in a bare --xyz-- check the other form, where the end of the body takes the place of
// this line break.
const std::string kClose = "--" + kB + "--\r\n";

// Keys print in sorted order, not body order. An unnamed part's key is the number of keys stored
// before it: after 0 and n the third part becomes 2. A candidate is a delimiter if nothing but
// padding, or a NUL and whatever follows it, fills the rest of its line, so --xyzw, --xyz x and
// --xyz- stay data. One line break is taken off before a delimiter: B CR CR LF leaves B CR. A file
// part stores an empty value and keeps its bytes in a list below it.
const Case kCases[] = {
    {"two named parts, the line break before a delimiter is not data",
     part("; name=a", "1") + part("; name=b", "two\r\nlines") + kClose, QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"a\"]\n"
     "      value \"1\" done\n" + cd_name("        ", "a") +
     "      key \"a\" done\n"
     "    [\"b\"]\n"
     "      value \"two\\r\\nlines\" done\n" + cd_name("        ", "b") +
     "      key \"b\" done\n"},
    {"headers are upper-cased; folded and malformed lines are ignored",
     "--xyz\r\ncontent-type: text/plain\r\nX-a:\t v\r\n folded: no\r\nno colon\r\n: empty\r\n"
     "b\x01\x61" "d: x\r\nx-a: w\r\n\r\nbody\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"body\" done\n"
     "        header\n"
     "          [\"CONTENT-TYPE\"]\n"
     "            value \"text/plain\" done\n"
     "            key \"CONTENT-TYPE\" done\n"
     "          [\"X-A\"]\n"
     "            value \"v\" done\n"
     "            value \"w\" done\n"
     "            key \"X-A\" done\n"
     "      key \"0\" done\n"},
    {"unnamed parts are numbered by the keys stored so far",
     "--xyz\r\n\r\nfirst\r\n" + part("; name=n", "named") + "--xyz\r\n\r\nthird\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"first\" done\n"
     "      key \"0\" done\n"
     "    [\"2\"]\n"
     "      value \"third\" done\n"
     "      key \"2\" done\n"
     "    [\"n\"]\n"
     "      value \"named\" done\n" + cd_name("        ", "n") +
     "      key \"n\" done\n"},
    {"one name twice: two values and their combination",
     "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
     "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n2\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"a\"]\n"
     "      value \"1\" done\n" + cd_name("        ", "a") +
     "      value \"2\" done\n" + cd_name("        ", "a") +
     "      key \"a\" done\n"
     "      combined \"1,2\" done\n"},
    {"a bracketed name makes dictionaries",
     "--xyz\r\nContent-Disposition: form-data; name=u[x]\r\n\r\nv\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"u\"]\n"
     "      nested \"\" open\n"
     "        dict\n"
     "          [\"x\"]\n"
     "            value \"v\" done\n" + cd_name("              ", "u[x]") +
     "            key \"x\" done\n"
     "      key \"u\" done\n"},
    {"filename= makes a file part, also when empty; the bare word does not; numbered after two names",
     "--xyz\r\nContent-Disposition: form-data; name=f; filename=\"a b.txt\"\r\n\r\nFILE\r\n"
     "--xyz\r\nContent-Disposition: form-data; name=g; filename\r\n\r\nplain\r\n"
     "--xyz\r\nContent-Disposition: attachment; filename=\r\n\r\nE\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"2\"]\n"
     "      value \"\" done\n"
     "        file\n"
     "          [#0]\n"
     "            value \"E\" done\n"
     "              header\n"
     "                [\"CONTENT-DISPOSITION\"]\n"
     "                  value \"attachment; filename=\" done\n"
     "                    content_disp\n"
     "                      [\"attachment\"]\n"
     "                        key \"attachment\" done\n"
     "                      [\"filename\"]\n"
     "                        value \"\" done\n"
     "                        key \"filename\" done\n"
     "                  key \"CONTENT-DISPOSITION\" done\n"
     "      key \"2\" done\n"
     "    [\"f\"]\n"
     "      value \"\" done\n"
     "        file\n"
     "          [#0]\n"
     "            value \"FILE\" done\n"
     "              header\n"
     "                [\"CONTENT-DISPOSITION\"]\n"
     "                  value \"form-data; name=f; filename=\\\"a b.txt\\\"\" done\n"
     "                    content_disp\n"
     "                      [\"filename\"]\n"
     "                        value \"a b.txt\" done\n"
     "                        key \"filename\" done\n"
     "                      [\"name\"]\n"
     "                        value \"f\" done\n"
     "                        key \"name\" done\n"
     "                  key \"CONTENT-DISPOSITION\" done\n"
     "      key \"f\" done\n"
     "    [\"g\"]\n"
     "      value \"plain\" done\n"
     "        header\n"
     "          [\"CONTENT-DISPOSITION\"]\n"
     "            value \"form-data; name=g; filename\" done\n"
     "              content_disp\n"
     "                [\"filename\"]\n"
     "                  key \"filename\" done\n"
     "                [\"name\"]\n"
     "                  value \"g\" done\n"
     "                  key \"name\" done\n"
     "            key \"CONTENT-DISPOSITION\" done\n"
     "      key \"g\" done\n"},
    {"quotes: separators inside them, escapes, a second header keeps the name",
     "--xyz\r\nContent-Disposition: form-data; name=\"a;\\\"b\\\\\"; x='1;2'\r\n"
     "Content-Disposition: form-data; name=other; filename=z\r\n\r\nq\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"a;\\\"b\\\\\"]\n"
     "      value \"\" done\n"
     "        file\n"
     "          [#0]\n"
     "            value \"q\" done\n"
     "              header\n"
     "                [\"CONTENT-DISPOSITION\"]\n"
     "                  value \"form-data; name=\\\"a;\\\\\\\"b\\\\\\\\\\\"; x='1;2'\" done\n"
     "                    content_disp\n"
     "                      [\"name\"]\n"
     "                        value \"a;\\\"b\\\\\" done\n"
     "                        key \"name\" done\n"
     "                      [\"x\"]\n"
     "                        value \"1;2\" done\n"
     "                        key \"x\" done\n"
     "                  value \"form-data; name=other; filename=z\" done\n"
     "                    content_disp\n"
     "                      [\"filename\"]\n"
     "                        value \"z\" done\n"
     "                        key \"filename\" done\n"
     "                      [\"name\"]\n"
     "                        value \"other\" done\n"
     "                        key \"name\" done\n"
     "                  key \"CONTENT-DISPOSITION\" done\n"
     "      key \"a;\\\"b\\\\\" done\n"},
    {"padding after a delimiter: spaces, tabs, a NUL and anything after it",
     "--xyz \t\r\n\r\na\r\n--xyz\x00junk\r\n\r\nb\r\n--xyz-- \r\nepilogue"s, QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"a\" done\n"
     "      key \"0\" done\n"
     "    [\"1\"]\n"
     "      value \"b\" done\n"
     "      key \"1\" done\n"},
    {"a rejected candidate is data with its line break; CR LF without a delimiter too",
     "preamble\r\n--xyz\r\n\r\nx\r\n--xyzw\r\n--xyz x\r\ny\r\n--xyz-\r\nz\r\n\r\n--xyz\rq\r\n--xyz--",
     QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"x\\r\\n--xyzw\\r\\n--xyz x\\r\\ny\\r\\n--xyz-\\r\\nz\\r\\n\\r\\n--xyz\\rq\" done\n"
     "      key \"0\" done\n"},
    {"a bare line feed before the delimiter also ends a part",
     "--xyz\n\nA\n--xyz\n\nB\r\r\n--xyz--", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"A\" done\n"
     "      key \"0\" done\n"
     "    [\"1\"]\n"
     "      value \"B\\r\" done\n"
     "      key \"1\" done\n"},
    {"a header block followed at once by the delimiter: empty data",
     "--xyz\r\nX: 1\r\n\r\n--xyz--\r\n", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"\" done\n"
     "        header\n"
     "          [\"X\"]\n"
     "            value \"1\" done\n"
     "            key \"X\" done\n"
     "      key \"0\" done\n"},
    {"a boundary line among the headers starts and closes a part",
     "--xyz\r\nX: 1\r\n--xyz\r\nY: 2\r\n--xyz--\r\nZ: 3\r\n\r\nnever", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"\" done\n"
     "        header\n"
     "          [\"X\"]\n"
     "            value \"1\" done\n"
     "            key \"X\" done\n"
     "      key \"0\" done\n"
     "    [\"1\"]\n"
     "      value \"\" done\n"
     "        header\n"
     "          [\"Y\"]\n"
     "            value \"2\" done\n"
     "            key \"Y\" done\n"
     "      key \"1\" done\n"},
    {"a final non-closing boundary adds an empty part",
     "--xyz\r\n\r\nlast\r\n--xyz", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"last\" done\n"
     "      key \"0\" done\n"
     "    [\"1\"]\n"
     "      value \"\" done\n"
     "      key \"1\" done\n"},
    {"the body ends inside a part: its data, a held carriage return included",
     "--xyz\r\n\r\nopen\r", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"open\\r\" done\n"
     "      key \"0\" done\n"},
    {"the body ends inside a candidate: the candidate is data",
     "--xyz\r\n\r\nopen\r\n--xy", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"open\\r\\n--xy\" done\n"
     "      key \"0\" done\n"},
    {"the body ends inside the headers: the part starts with them",
     "--xyz\r\nA: 1\r\nB: 2", QUIVEN_RC_OK,
     "  multipart\n"
     "    [\"0\"]\n"
     "      value \"\" done\n"
     "        header\n"
     "          [\"A\"]\n"
     "            value \"1\" done\n"
     "            key \"A\" done\n"
     "          [\"B\"]\n"
     "            value \"2\" done\n"
     "            key \"B\" done\n"
     "      key \"0\" done\n"},
    // No part: the parser answers ABSENT and the run closes its subentry.
    {"an empty body holds no part", "", QUIVEN_RC_OK, "  multipart closed\n"},
    {"only a preamble", "hello\r\n--xy", QUIVEN_RC_OK, "  multipart closed\n"},
    {"only the closing delimiter", "--xyz--\r\n", QUIVEN_RC_OK, "  multipart closed\n"},
};

// Empty because the rows need no set-up of their own. Each one runs as a separate test, so a
// failing row does not hide those behind it.
class MultipartTest : public ::testing::TestWithParam<Case> {};

TEST_P(MultipartTest, SameTreeInEveryChunking)
{
    // Static because gtest builds a new fixture object for each row: the handle is made when the
    // first row runs and serves all the others, so a row must not change it.
    static jv_test::ParserHandle handle({"multipart"});
    const Case &c = GetParam();
    jv_test::FeedResult r = jv_test::split_check(handle.get(), multipart(&kB), c.body);
    // The rows have no name generator and show up under their index, so what is printed to tell
    // which body failed.
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.tree, "value " + jv_test::quoted(c.body) + " done\n" + c.tree) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, MultipartTest, ::testing::ValuesIn(kCases));

// ---- boundaries, long lines, large bodies ------------------------------------------

class MultipartLimits : public ::testing::Test {
protected:
    // Unlike the static handle above, this one is made anew for each test of the fixture. The
    // outer braces initialize the member, the inner ones are the list of parser names.
    jv_test::ParserHandle handle_{{"multipart"}};

    // The body whole, in 8 KB pieces and in 1-byte pieces with one run.
    jv_test::FeedResult feed_three(const std::string *boundary, const std::string &body)
    {
        jv_test::FeedSpec spec = multipart(boundary);
        // The tree of the uncut body is the reference for the two cuts below.
        jv_test::FeedResult whole = jv_test::feed(handle_.get(), spec, body, {body.size()}, true);
        std::vector<size_t> kb;
        // The last piece is the remainder: a body of 20041 bytes is cut into 8192, 8192 and 3657.
        // std::min needs its type written out because 8192 is an int and the difference a size_t.
        for (size_t off = 0; off < body.size(); off += 8192)
            kb.push_back(std::min<size_t>(8192, body.size() - off));
        // An empty piece after the last byte must change nothing in the tree or the result.
        kb.push_back(0);
        for (const auto &cut : {kb, std::vector<size_t>(body.size(), 1)}) {
            // The number of pieces picks the mode. The 8 KB cut has a handful and runs after each
            // one; the one-byte cut of these bodies has more than 16000 and runs once at the end,
            // which keeps it cheap. A body under 100 bytes would get a run after every byte as
            // well.
            jv_test::FeedResult r = jv_test::feed(handle_.get(), spec, body, cut, cut.size() < 100);
            EXPECT_EQ(r.tree, whole.tree);
            EXPECT_EQ(r.rc, whole.rc);
        }
        // The other two results have been compared with this one, so what the caller checks on it
        // holds for all three cuts.
        return whole;
    }
};

TEST_F(MultipartLimits, BoundaryOf70BytesIsReadAnd71IsNot)
{
    // The two rounds differ in nothing but the boundary's length, so a different outcome can come
    // only from the limit.
    for (size_t len : {70u, 71u}) {
        const std::string b(len, 'b');
        const std::string body = "--" + b + "\r\n\r\nv\r\n--" + b + "--";
        jv_test::FeedResult r = jv_test::split_check(handle_.get(), multipart(&b), body, 2);
        if (len == 70) {
            EXPECT_EQ(r.rc, QUIVEN_RC_OK);
            EXPECT_NE(r.tree.find("value \"v\" done"), std::string::npos) << r.tree;
        } else {
            // With the longer boundary the parser finds no part in a body of the same shape: its
            // subentry is closed and the value above it remains complete.
            EXPECT_EQ(r.tree, "value " + jv_test::quoted(body) + " done\n  multipart closed\n");
        }
    }
}

TEST_F(MultipartLimits, OverlongHeaderLineIsCutAt16K)
{
    // Longer than the line buffer of 16384 bytes, so the header's name, its colon and space, and
    // the start of the value fill it while thousands of bytes are left over.
    const std::string value(20000, 'v');
    const std::string body = "--xyz\r\nLong: " + value + "\r\nAfter: ok\r\n\r\ndata\r\n--xyz--";
    jv_test::FeedResult r = feed_three(&kB, body);
    ASSERT_EQ(r.rc, QUIVEN_RC_OK);
    // "Long: " and 16378 bytes of the value fill the line buffer.
    const std::string kept(QUIVEN_MULTIPART_LINE_CAP - 6, 'v');
    EXPECT_NE(r.tree.find("value \"" + kept + "\" done"), std::string::npos);
    // No stored value may go on past the cut. The opening quote in the search matters: the parsed
    // entry's own line holds all 20000 letters too, but its value begins with --xyz and so does
    // not match.
    EXPECT_EQ(r.tree.find("value \"" + kept + "v"), std::string::npos);
    // What did not fit is dropped up to the line break and no further, so the next line is still a
    // header of its own and the data behind the blank line is still found.
    EXPECT_NE(r.tree.find("value \"ok\" done"), std::string::npos);
    EXPECT_NE(r.tree.find("value \"data\" done"), std::string::npos);
}

TEST_F(MultipartLimits, PaddingBeyondTheLineBufferRejectsTheCandidate)
{
    // Spaces behind a delimiter are normally accepted as padding; ten more than the buffer can
    // hold turn the line into data.
    const std::string pad(QUIVEN_MULTIPART_LINE_CAP + 10, ' ');
    const std::string body = "--xyz\r\n\r\na\r\n--xyz" + pad + "\r\n--xyz--";
    jv_test::FeedResult r = feed_three(&kB, body);
    ASSERT_EQ(r.rc, QUIVEN_RC_OK);
    // The whole candidate comes back as data of the part, with the line break before it and every
    // space, although more was read than fits in the buffer. The line break behind the spaces is
    // missing because it belongs to the closing delimiter.
    EXPECT_NE(r.tree.find("value " + jv_test::quoted("a\r\n--xyz" + pad) + " done"),
              std::string::npos);
}

// A large file part refers to the body's bytes: the flow's memory grows
// with the number of pieces (a chunk record or two each), never with the
// bytes.  Every 8 KB piece here ends with a line break, so each piece
// begins with a rejected candidate whose bytes are copied: the data behind
// them must still be referred to, not gathered into the copy.
TEST_F(MultipartLimits, FilePartMemoryDoesNotGrowWithTheBody)
{
    quiven_handle *h = handle_.get();
    constexpr size_t kPiece = 8192;
    // Returns the highest memory use of a flow that parses one file part of about that many
    // megabytes. Each call builds its own flow, so the first peak cannot raise the second.
    auto peak = [h](size_t megabytes) {
        std::string body = "--xyz\r\nContent-Disposition: form-data; name=f; filename=a.bin\r\n\r\n";
        // Fills the first piece to exactly 8192 bytes, its line break included. Without this the
        // later pieces would not end on a line break either.
        body += std::string(kPiece - body.size() - 2, 'h') + "\r\n";
        std::string line(1022, 'x');
        line += "\r\n";
        // Each line has 1024 bytes, eight to a piece, so the body reaches exactly 1 MB after 128
        // pieces and the closing delimiter arrives as a short piece of its own.
        while (body.size() < megabytes << 20)
            body += line;
        body += "--xyz--\r\n";
        jlog *log = jlog_create();
        quiven_flow *flow = quiven_flow_alloc(h, 0, log);
        quiven_entry *e = quiven_entry_alloc(flow);
        EXPECT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_MULTIPART, multipart(&kB).args_edit),
                  nullptr);
        EXPECT_EQ(jv_test::feed_chunks(flow, e, body, kPiece), QUIVEN_RC_OK);
        // The figure belongs to the flow and has to be read before the flow is freed. The entry
        // goes before the flow because freeing it takes the flow as an argument, and the log is
        // released after the flow that was given it.
        uint64_t max = quiven_flow_mem_allocated_max(flow);
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
        jlog_unref(log);
        return max;
    };
    const uint64_t small = peak(1);
    const uint64_t large = peak(8);
    // The larger body has 7 MB more, which is 896 pieces.
    const uint64_t more_pieces = (7u << 20) / kPiece;
    // At 256 bytes a piece the limit is 229376 bytes, one thirty-second of the 7340032 bytes
    // added, so a parser that gathered the data would miss it by far. The difference is unsigned:
    // a smaller peak for the larger body would wrap and fail too.
    EXPECT_LT(large - small, more_pieces * 256)
        << "1 MB: " << small << " bytes, 8 MB: " << large << " bytes";
}

// An entry finished without its end mark: the finish operation completes
// the body, finishing what is open instead of closing it with the mark.
TEST_F(MultipartLimits, EntryFinishedWithoutItsEndMark)
{
    // The first row ends inside a part, which must come out done with its headers; the second
    // holds no part, so finishing it must still close the subentry.
    struct row {
        std::string body;
        std::string tree;
    } const rows[] = {
        {"--xyz\r\nA: 1\r\n\r\nopen data",
         "  multipart\n"
         "    [\"0\"]\n"
         "      value \"open data\" done\n"
         "        header\n"
         "          [\"A\"]\n"
         "            value \"1\" done\n"
         "            key \"A\" done\n"
         "      key \"0\" done\n"},
        {"--xyz--", "  multipart closed\n"},
    };
    for (const row &r : rows) {
        // Each row gets a log, a flow and an entry of its own, because a finished entry cannot
        // serve for the next body.
        jlog *log = jlog_create();
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, log);
        quiven_entry *e = quiven_entry_alloc(flow);
        ASSERT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_MULTIPART, multipart(&kB).args_edit),
                  nullptr);
        // The bytes come without an end mark, so the first run cannot know that the body is over.
        ASSERT_EQ(quiven_entry_buf_add(flow, e, r.body.data(), r.body.size(), 0), QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, e);
        EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        // This takes the place of the end mark. The entry is then marked pending and run once
        // more, and only after that second run is the tree complete enough to compare.
        ASSERT_EQ(quiven_entry_finalize(flow, e), QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow, e);
        EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
        EXPECT_EQ(jv_test::dump(e), "value " + jv_test::quoted(r.body) + " done\n" + r.tree);
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
        jlog_unref(log);
    }
}

// ---- arguments and the request body -----------------------------------------------

TEST(MultipartArgs, CloneCopiesTheBoundaryAndTheRulesetCannotConfigure)
{
    quiven_env env{jlog_create(), quiven_mem_handle_alloc()};
    // The checker sets no limit and is there to count. It has to be in place before the first
    // allocation through env, so that a count of zero at the end means everything was given back.
    quiven_mem_checker checker{0, 0, QUIVEN_MEM_NO_LIMIT};
    ASSERT_EQ(quiven_mem_add_checker(&env, &checker), 0);
    auto *a = static_cast<quiven_multipart_args *>(quiven_parser_multipart_args_create(&env));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->boundary.len, 0u);
    // With a copy the arguments own their bytes, which gives the destroy call something to free
    // and the clone something to duplicate.
    ASSERT_EQ(quiven_xstr_init(&env, &a->boundary, "abc", 3, QUIVEN_XSTR_COPY), 0);
    a->common.max_depth = 3;
    // Set before the clone is made, to show that the clone takes over the depth but not this flag.
    a->common.flags |= QUIVEN_PARSER_ARGS_SHARED;
    auto *b = static_cast<quiven_multipart_args *>(quiven_parser_multipart_arg_clone(&env, a, 5));
    ASSERT_NE(b, nullptr);
    // Different pointers with equal text prove a real copy. Both objects are destroyed below, and
    // shared bytes would be freed twice.
    EXPECT_NE(b->boundary.data, a->boundary.data);
    EXPECT_EQ(std::string(b->boundary.data, b->boundary.len), "abc");
    // The depth set on the source wins: the clone has 3, although 5 is passed to the call.
    EXPECT_EQ(b->common.max_depth, 3);
    EXPECT_EQ(b->common.flags & QUIVEN_PARSER_ARGS_SHARED, 0u);
    // The clone came without the flag, so with this line both are destroyed as unshared arguments.
    a->common.flags &= ~QUIVEN_PARSER_ARGS_SHARED;
    quiven_parser_multipart_arg_destroy(&env, a);
    quiven_parser_multipart_arg_destroy(&env, b);
    // Null is accepted here, so a caller may destroy arguments that were never created.
    quiven_parser_multipart_arg_destroy(&env, nullptr);

    void *args = nullptr;
    // Cleared first, so that the code read after the call was set by this call and not by an
    // earlier one.
    quiven_set_last_error(0);
    EXPECT_EQ(quiven_parser_multipart_arg_apply(&env, nullptr, nullptr, &args, nullptr),
              QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_LOM_STRUCTURE);
    quiven_set_last_error(0);
    // Without arguments there is no boundary to look for, and creation fails instead of going on
    // with an empty one.
    EXPECT_EQ(quiven_parser_multipart_create(&env, nullptr, nullptr), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    // This covers the two failed calls as well: neither may leave memory behind. It is read while
    // the memory handle that knows the checker still exists.
    EXPECT_EQ(checker.allocated, 0u);
    quiven_mem_handle_unref(env.mem);
    jlog_unref(env.log);
}

TEST(MultipartBody, ContentTypeWithBoundaryPreparesTheParser)
{
    // urlenc is loaded too, so that multipart is not the only parser a body could get.
    jv_test::ParserHandle handle({"multipart", "urlenc"});
    quiven_flow *flow = quiven_flow_alloc(handle.get(), 0, handle.log());
    quiven_http_req *req = quiven_http_req_alloc(flow);
    ASSERT_NE(req, nullptr);
    // The 12 is the length of Content-Type without its terminator.
    quiven_str name{12, const_cast<char *>("Content-Type")};
    // The quotes are needed because a bare semicolon would end the parameter. The parser must get
    // --b;1, with the quotes removed and the boundary's own leading dashes kept.
    std::string ct = "multipart/form-data; boundary=\"--b;1\"";
    quiven_str value{ct.size(), ct.data()};
    ASSERT_EQ(quiven_http_add_pending_header(req, &name, &value, true), QUIVEN_RC_OK);
    // The header has to be added before this call, since the boundary that the prepared parser
    // receives comes from it.
    quiven_entry *body = quiven_http_entry_prepare(req, QUIVEN_PART_BODY);
    ASSERT_NE(body, nullptr);
    // The length stays the same, so the question marks land in the buffer that value points at.
    // Arguments still referring to the header's text would show them in the comparison below.
    ct.assign(ct.size(), '?');  // the parser keeps its own copy
    quiven_subentry *sub = quiven_entry_subentry_get(body, QUIVEN_PT_MULTIPART);
    ASSERT_NE(sub, nullptr);
    // No byte of the body has arrived yet, so the parser is set up with its arguments but has not
    // run.
    EXPECT_EQ(quiven_subentry_state(sub), QUIVEN_SUB_PREPARED);
    ASSERT_NE(sub->slot, nullptr);
    auto *args = reinterpret_cast<quiven_multipart_args *>(sub->slot->args);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(std::string(args->boundary.data, args->boundary.len), "--b;1");
    EXPECT_EQ(quiven_entry_type_field(body->type, QUIVEN_ET_DEFAULT_SHIFT), 0u);
    // The request and its body entry were made from this flow and get no free call of their own.
    quiven_flow_free(flow);
}

}  // namespace
