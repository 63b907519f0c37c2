// The XML parser under the split driver (same tree and result in one piece,
// every two-way split, one-byte and random pieces, with a run after each
// piece and one run at the end), its declaration checks, its limits, and
// the proof that no external entity is ever read: neither a file nor a
// loopback listener sees anything, even with libxml2's process-wide
// defaults set to substitute entities, load and validate.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libxml/globals.h>
#include <libxml/parser.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "main/parsers/xml.h"
#include "parser_driver.h"

namespace {

// Without arguments no limit is set and declarations are recorded. The tests of limits and of the
// passive flag build their own spec with with_args().
const jv_test::FeedSpec kXml{QUIVEN_PT_XML, nullptr};

// UTF-8 text as UTF-16LE (ASCII only), with a byte-order mark when asked.
std::string utf16le(const std::string &s, bool bom)
{
    std::string out = bom ? "\xff\xfe" : "";
    for (char c : s) {
        out += c;
        // Added as a char on purpose: appending the string literal "\0" would add nothing, as it
        // counts as empty.
        out += '\0';
    }
    return out;
}

// ASCII text as four-byte units with the low byte first, so '<' becomes 3C 00 00 00. No byte-order
// mark is written, so the parser has to tell the encoding from the bytes themselves.
std::string ucs4le(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += std::string(1, c) + std::string(3, '\0');
    return out;
}

struct Case {
    const char *what;
    // A std::string because the UTF-16 and UCS-4 rows contain zero bytes; rows that write such
    // bytes as a literal pass the length explicitly, or the text would end at the first one.
    std::string input;
    // Follows recorded attacks, not whether the input is XML: plain "hello" is closed and still
    // gives OK, while a refused declaration gives ATTACK even if the whole tree is built.
    int rc;
    // Not owned. Rows that use kAT or kATInvalid point into those strings, which therefore must
    // stay unchanged.
    const char *tree;  // below the parsed entry's own line
};

// A document whose root <a> holds "t" and nothing else, below a document
// entry with these attacks.
std::string doc_a_t(const char *attacks)
{
    // The attacks text is put straight after "done", so it must bring its own leading space, as in
    // " attacks=28", or be empty.
    return std::string(R"(  xml
    [#0]
      value "" done)") +
           attacks + R"(
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "t" done
            key "a" done
)";
}

// Defined above the table because globals of one file are set up in order: the rows take c_str()
// of these strings while the table is being built.
const std::string kAT = doc_a_t("");
const std::string kATInvalid = doc_a_t(" attacks=28");
// The parser gave up and nothing is kept below it, not even a document entry.
const char *const kClosed = "  xml closed\n";
// Unlike the closed tree, the document entry stays, since it carries the recorded attack; what had
// been built below it is gone.
const char *const kDocInvalidOnly = R"(  xml
    [#0]
      value "" done attacks=28
)";

// The text of an element is collected into one value across its children: "hi", then <b>, then "!"
// gives "hi!". Names are written as namespace, prefix and local name, as in "urn:p|p|a", with the
// prefix left out for a default namespace and the local name alone without one. An internal entity
// adds its text and then the reference, so "&e;|&e;" with e set to "h" gives "h&e;|h&e;". An
// undeclared or external one adds the reference alone.
const Case kCases[] = {
    {"elements, attributes, text in document order", R"(<a x="1">hi<b>t</b>!</a>)",
     QUIVEN_RC_OK, R"(  xml
    [#0]
      value "" done
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "hi!" done
                    xml_attr
                      ["x"]
                        value "1" done
                        key "x" done
                    xml_tag
                      ["b"]
                        value "" open
                          xml_tag_array
                            [#0]
                              value "t" done
                        key "b" done
            key "a" done
)"},
    {"namespaces, siblings, comment, instruction, CDATA, undeclared reference",
     "<?xml version=\"1.0\"?>\n<r xmlns=\"urn:u\" xmlns:p=\"urn:p\"><p:a>1</p:a><a>2</a><a>3</a>"
     "<!-- c --><?pi data?><![CDATA[x<y]]>&u;</r>",
     QUIVEN_RC_OK, R"(  xml
    [#0]
      value "" done
        xml_tag
          ["urn:u|r"]
            value "" open
              xml_tag_array
                [#0]
                  value "x<y&u;" done
                    xml_tag
                      ["urn:p|p|a"]
                        value "" open
                          xml_tag_array
                            [#0]
                              value "1" done
                        key "urn:p|p|a" done
                      ["urn:u|a"]
                        value "" open
                          xml_tag_array
                            [#0]
                              value "2" done
                            [#1]
                              value "3" done
                        key "urn:u|a" done
                    xml_comment
                      [#0]
                        value " c " done
                    xml_pi
                      [#0]
                        value "data" done
                        key "pi" done
            key "urn:u|r" done
)"},
    {"an external DOCTYPE is xxe", R"(<!DOCTYPE a SYSTEM "http://x/a.dtd"><a/>)", QUIVEN_RC_ATTACK,
     R"(  xml
    [#0]
      value "" done
        xml_dtd
          [#0]
            value "http://x/a.dtd" done attacks=4
            key "a" done
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "" done
            key "a" done
)"},
    {"a file entity is xxe and its content never comes in",
     R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)", QUIVEN_RC_ATTACK,
     R"(  xml
    [#0]
      value "" done
        xml_dtd_entity
          [#0]
            value "file:///etc/passwd" done attacks=4
            key "x" done
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "&x;" done
            key "a" done
)"},
    {"an entity declaration without a root element keeps its tree",
     R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]>)", QUIVEN_RC_ATTACK, R"(  xml
    [#0]
      value "" done
        xml_dtd_entity
          [#0]
            value "file:///etc/passwd" done attacks=4
            key "x" done
)"},
    {"internal entities add their text and the reference", R"(<!DOCTYPE a [<!ENTITY e "h">]><a>&e;|&e;</a>)",
     QUIVEN_RC_OK, R"(  xml
    [#0]
      value "" done
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "h&e;|h&e;" done
            key "a" done
)"},
    {"an entity loop is a data bomb", R"(<!DOCTYPE a [<!ENTITY e "&e;">]><a>t&e;</a>)",
     QUIVEN_RC_ATTACK, R"(  xml
    [#0]
      value "" open attacks=30
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "t" open
            key "a" done
)"},
    // Declarations: rejected ones record invalid_xml once; libxml2 parses
    // on, and where libxml2 refuses the document the tree below the
    // document entry goes quietly.
    {"version 1.1", R"(<?xml version="1.1"?><a>t</a>)", QUIVEN_RC_ATTACK, kATInvalid.c_str()},
    {"two blanks between attributes", R"(<?xml version="1.0"  encoding="UTF-8"?><a>t</a>)",
     QUIVEN_RC_ATTACK, kATInvalid.c_str()},
    {"an underscore in a value", R"(<?xml version="1.0" encoding="UTF_8"?><a>t</a>)",
     QUIVEN_RC_ATTACK, kATInvalid.c_str()},
    {"encoding before version", R"(<?xml encoding="UTF-8" version="1.0"?><a>t</a>)",
     QUIVEN_RC_ATTACK, kDocInvalidOnly},
    {"standalone maybe", R"(<?xml version="1.0" standalone="maybe"?><a>t</a>)", QUIVEN_RC_ATTACK,
     kDocInvalidOnly},
    {"a full declaration", R"(<?xml version='1.0' encoding='US-ASCII' standalone='yes' ?><a>t</a>)",
     QUIVEN_RC_OK, kAT.c_str()},
    {"utf-16 declared in UTF-16 with a byte-order mark",
     utf16le(R"(<?xml version="1.0" encoding="utf-16"?><a>t</a>)", true), QUIVEN_RC_OK, kAT.c_str()},
    {"UCS-2 declared in UTF-16", utf16le(R"(<?xml version="1.0" encoding="UCS-2"?><a>t</a>)", true),
     QUIVEN_RC_ATTACK, kATInvalid.c_str()},
    {"ISO-8859-1 declared after a UTF-8 byte-order mark",
     "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>t</a>", QUIVEN_RC_OK, kAT.c_str()},
    {"ISO-8859-1 declared without a byte-order mark",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>t</a>", QUIVEN_RC_OK, kAT.c_str()},
    {"a name iconv does not know", R"(<?xml version="1.0" encoding="x-bogus"?><a>t</a>)",
     QUIVEN_RC_ATTACK, kDocInvalidOnly},
    {"a name outside the allow-list", R"(<?xml version="1.0" encoding="UTF-7"?><a>t</a>)",
     QUIVEN_RC_ATTACK, kATInvalid.c_str()},
    {"UCS-4 little-endian declaring an encoding",
     ucs4le(R"(<?xml version="1.0" encoding="UTF-32"?><a>t</a>)"), QUIVEN_RC_ATTACK, kDocInvalidOnly},
    {"UCS-4 in byte order 2143 never reaches libxml2", std::string("\0\0<\0\0\0a\0/\0\0\0>\0\0\0", 16),
     QUIVEN_RC_ATTACK, kDocInvalidOnly},
    {"UCS-4 big-endian ending in a partial character",
     std::string("\0\0\0<\0\0\0a\0\0\0/\0\0\0>\r", 17), QUIVEN_RC_OK, R"(  xml
    [#0]
      value "" done
        xml_tag
          ["a"]
            value "" open
              xml_tag_array
                [#0]
                  value "" done
            key "a" done
)"},
    {"blanks and a form feed before the declaration are skipped",
     " \f\n <?xml version=\"1.0\"?><a>t</a>", QUIVEN_RC_OK, kAT.c_str()},
    {"a body shorter than eight bytes", "<a>t</a>", QUIVEN_RC_OK, kAT.c_str()},
    {"blanks only", "   \n", QUIVEN_RC_OK, "  xml\n"},
    // Not well-formed after an accepted or absent declaration: the parser
    // answers ABSENT and the flow engine closes it.
    {"not XML", "hello", QUIVEN_RC_OK, kClosed},
    {"an attribute twice", R"(<a x="1" x="2"/>)", QUIVEN_RC_OK, kClosed},
    {"mismatched tags", "<a></b>", QUIVEN_RC_OK, kClosed},
    {"mismatched tags after a declaration", R"(<?xml version="1.0"?><a></b>)", QUIVEN_RC_OK, kClosed},
    {"mismatched tags after a rejected declaration", R"(<?xml version="1.1"?><a></b>)",
     QUIVEN_RC_ATTACK, kDocInvalidOnly},
    {"an empty body", "", QUIVEN_RC_OK, kClosed},
    {"two roots", "<a>t</a><b/>", QUIVEN_RC_OK, kClosed},
};

TEST(Xml, TreesUnderEveryChunking)
{
    // One handle parses all rows in turn, so an attack or a limit remembered from one document
    // would disturb the ones after it.
    jv_test::ParserHandle h({"xml"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        jv_test::FeedResult r = jv_test::split_check(h.get(), kXml, c.input);
        // Checked apart from the tree because neither follows from the other: the version 1.1 row
        // has a complete tree with ATTACK, and mismatched tags have a closed one with OK.
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.tree, "value " + jv_test::quoted(c.input) + " done\n" + c.tree);
    }
}

// An expansion that grows without bound stops libxml2: data_bomb on the
// document entry, and the rest of the body is ignored.
TEST(Xml, BillionLaughsIsADataBomb)
{
    jv_test::ParserHandle h({"xml"});
    std::string dtd = "<!DOCTYPE a [<!ENTITY l0 \"0123456789\">";
    // Each entity refers ten times to the one before. l0 has 10 characters, l1 has 100, and l8
    // comes to 10 * 10^8, a billion characters, from a body of about half a kilobyte.
    for (int i = 1; i <= 8; i++) {
        dtd += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; k++)
            dtd += "&l" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    // The element after the reference shows whether parsing went on: its text would appear in the
    // tree a second time.
    std::string input = dtd + "]><a>&l8;</a><after>never</after>";
    std::vector<size_t> pieces;
    // The step is limited to what is left, since left is unsigned and would wrap around instead of
    // going below zero.
    for (size_t left = input.size(); left > 0; left -= std::min<size_t>(left, 37))
        pieces.push_back(std::min<size_t>(left, 37));
    jv_test::FeedResult whole = jv_test::feed(h.get(), kXml, input, {input.size()}, true);
    EXPECT_EQ(whole.rc, QUIVEN_RC_ATTACK);
    // The document entry is still open because the parser stopped in the middle of it; a finished
    // document would read "done".
    EXPECT_NE(whole.tree.find("value \"\" open attacks=30"), std::string::npos) << whole.tree;
    // The first and the last place found are the same when the word occurs once, in the quoted
    // body on the first line of the dump.
    EXPECT_EQ(whole.tree.find("never"), whole.tree.rfind("never")) << "only the body holds it";
    // The pieces of 37 bytes cut through declarations and references, and the stop must still
    // leave the same tree.
    EXPECT_EQ(jv_test::feed(h.get(), kXml, input, pieces, true).tree, whole.tree);
}

// ---- nothing from outside ---------------------------------------------------------------

// A loopback listener on a free port that must never see a connection.
class Listener {
public:
    Listener()
    {
        // Non-blocking, so that connected() returns at once when nobody has called; a blocking
        // accept() would hang the test in the good case.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Zeroed, so the port is 0 and bind() lets the system pick a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The order matters and the chain stops at the first failure. getsockname() writes the
        // real port back into the same address, which is why the port is read after it.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        port_ = ntohs(a.sin_port);
    }
    ~Listener()
    {
        // The descriptor is -1 if socket() failed, and then there is nothing to close.
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    // Whether a connection is waiting.
    bool connected() const
    {
        // The system completes incoming connections up to the backlog by itself, so one made
        // during a parse is still waiting here afterwards. Each call takes one connection off the
        // queue.
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
            close(c);
            return true;
        }
        // Errors other than "nothing waiting" count as a connection. A listener that could not be
        // set up thus fails the test instead of passing it for want of evidence.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// libxml2's process-wide defaults set to the unsafe values for the scope.
class UnsafeDefaults {
public:
    // xmlSubstituteEntitiesDefault() sets the new value and returns the old one, so its call does
    // both jobs. The other two are plain variables, saved here first and overwritten in the body.
    UnsafeDefaults()
        : substitute_(xmlSubstituteEntitiesDefault(1)),
          load_(xmlLoadExtDtdDefaultValue),
          valid_(xmlDoValidityCheckingDefaultValue)
    {
        // With a value other than 0, libxml2 by default loads the external DTD subset of a
        // document, which is the very access that the test must not see.
        xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
        xmlDoValidityCheckingDefaultValue = 1;
    }
    // Restores what was found, not fixed values, so that tests run later in the same process are
    // not affected.
    ~UnsafeDefaults()
    {
        xmlSubstituteEntitiesDefault(substitute_);
        xmlLoadExtDtdDefaultValue = load_;
        xmlDoValidityCheckingDefaultValue = valid_;
    }

private:
    int substitute_;
    int load_;
    int valid_;
};

// Each outside source is either the marker file or the listener's port, so a read shows up as
// marker text in the tree and a fetch as a waiting connection.
TEST(Xml, NoSocketOpenedAndNoFileRead)
{
    jv_test::ParserHandle h({"xml"});
    Listener net;
    // A writable array, because mkstemp() replaces the X characters with the name it has chosen.
    char path[] = "/tmp/jv_xml_entityXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The input names the file but does not contain this text, so finding it in the dump would
    // prove that the file was read.
    const std::string marker = "FILE-CONTENT-MARKER-91c3";
    ASSERT_EQ(write(fd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
    close(fd);
    std::string url = "http://127.0.0.1:" + std::to_string(net.port());
    // Four ways to reach outside in one document: the external DTD, a file entity, a network
    // entity and a parameter entity. The last is referenced inside the DTD itself, where it would
    // be loaded before any element is seen.
    std::string input = "<!DOCTYPE a SYSTEM \"" + url + "/a.dtd\" [\n"
                        "<!ENTITY f SYSTEM \"file://" + std::string(path) + "\">\n"
                        "<!ENTITY n SYSTEM \"" + url + "/e\">\n"
                        "<!ENTITY % p SYSTEM \"" + url + "/p\">\n%p;\n"
                        "]><a x=\"y\">&f;&n;</a>";
    for (bool unsafe : {false, true}) {
        SCOPED_TRACE(unsafe ? "unsafe process defaults" : "default process defaults");
        // Allocated by hand so that it can exist in the second round alone. It is deleted right
        // after the parse, before the checks, so a failing check cannot leave the defaults
        // changed.
        UnsafeDefaults *guard = unsafe ? new UnsafeDefaults : nullptr;
        jv_test::FeedResult r = jv_test::split_check(h.get(), kXml, input, 2);
        delete guard;
        EXPECT_EQ(r.tree.find(marker), std::string::npos) << r.tree;
        // The element text holds the two references as written, which shows that parsing went on
        // to the end without their content.
        EXPECT_NE(r.tree.find("value \"&f;&n;\" done"), std::string::npos) << r.tree;
        // The declarations must be recorded as attacks even though nothing is fetched; otherwise a
        // parser that skipped the DTD altogether would pass as well.
        EXPECT_NE(r.tree.find("value \"" + url + "/a.dtd\" done attacks=4"), std::string::npos);
        EXPECT_NE(r.tree.find("value \"" + url + "/e\" done attacks=4"), std::string::npos);
        // Asked in each round, so a failure is reported together with the defaults that were in
        // force.
        EXPECT_FALSE(net.connected()) << "the parser opened a connection";
    }
    // Removed after both rounds: with the file gone earlier, a missing marker would prove nothing.
    unlink(path);
}

// ---- responses ---------------------------------------------------------------------------

// The tree of a whole input parsed while the flow analyses a response body.
std::string response_tree(quiven_handle *handle, const std::string &input)
{
    jlog *log = jlog_create();
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    // The flow gets a request before its mode is switched to a response. The pointer is just
    // checked, as nothing below uses it.
    EXPECT_NE(quiven_http_req_alloc(flow), nullptr);
    // Or-ed in, so the other mode bits of the flow stay. It is set before the parser is attached
    // and run, so the whole document is parsed as part of a response.
    flow->mode |= 6u << QUIVEN_FM_RESPONSE_SHIFT;
    quiven_entry *e = quiven_entry_alloc(flow);
    EXPECT_NE(jv_test::parser_attach(flow, e, QUIVEN_PT_XML, nullptr), nullptr);
    EXPECT_EQ(quiven_entry_buf_add(flow, e, input.data(), input.size(), QUIVEN_ENTRY_BUF_LAST),
              QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow, e);
    // OK is expected here although the same documents give ATTACK in the table above, where the
    // flow is not in a response.
    EXPECT_EQ(jv_test::run_pending(flow), QUIVEN_RC_OK);
    // Taken before the entry is freed, as the string is all that outlives this function.
    std::string tree = jv_test::dump(e);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    jlog_unref(log);
    return tree;
}

TEST(Xml, ResponsesRecordNeitherXxeNorInvalidDeclarations)
{
    jv_test::ParserHandle h({"xml"});
    // The three inputs are also rows of the main table: two record an external reference there and
    // one a refused declaration.
    for (const char *in : {R"(<!DOCTYPE a SYSTEM "http://x/a.dtd"><a/>)",
                           R"(<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>)",
                           R"(<?xml version="1.1"?><a>t</a>)"}) {
        std::string tree = response_tree(h.get(), in);
        EXPECT_EQ(tree.find("attacks="), std::string::npos) << tree;
        // Keeps the check before it from passing on an empty or closed tree: the document must
        // still have been parsed.
        EXPECT_NE(tree.find("xml_tag"), std::string::npos) << tree;
    }
}

// ---- arguments -------------------------------------------------------------------------

jv_test::FeedSpec with_args(uint8_t flags, uint32_t depth, uint32_t attr, uint32_t elem)
{
    // The limits are captured by value because the callback runs after this function has returned.
    // A limit of 0 means none, which lets each row below test one limit alone.
    return {QUIVEN_PT_XML, [=](void *p) {
                auto *a = static_cast<quiven_xml_args *>(p);
                // Or-ed so that a flag already set in the arguments, such as the one marking them
                // as owned, is not lost.
                a->flags |= flags;
                a->max_depth = depth;
                a->max_attr_name = attr;
                a->max_elem_name = elem;
            }};
}

TEST(Xml, LimitsStopTheParser)
{
    jv_test::ParserHandle h({"xml"});
    struct Row {
        const char *what;
        jv_test::FeedSpec spec;
        const char *input;
        // Whether the limit is expected to be hit, in which case the whole tree is dropped and not
        // just the part beyond it.
        bool closed;
    };
    // The rows come in pairs around the limit, which is itself still allowed: <c> is at depth 3
    // and passes with 3 but not with 2, and "abc" passes with 3 but not with 2. Attribute names
    // are measured with namespace, prefix and separators.
    const Row rows[] = {
        {"depth within", with_args(0, 3, 0, 0), "<a><b><c/></b></a>", false},
        {"depth beyond", with_args(0, 2, 0, 0), "<a><b><c/></b></a>", true},
        // "u|p|xx": six bytes
        {"attribute name within", with_args(0, 0, 6, 0), R"(<a p:xx="1" xmlns:p="u"/>)", false},
        {"attribute name beyond", with_args(0, 0, 5, 0), R"(<a p:xx="1" xmlns:p="u"/>)", true},
        {"element name within", with_args(0, 0, 0, 3), "<abc/>", false},
        {"element name beyond", with_args(0, 0, 0, 2), "<abc/>", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        jv_test::FeedResult res = jv_test::split_check(h.get(), r.spec, r.input, 2);
        EXPECT_EQ(res.tree.find("xml closed") != std::string::npos, r.closed) << res.tree;
    }
}

TEST(Xml, PassiveDtdRecordsNothingAndAddsNoReferenceText)
{
    jv_test::ParserHandle h({"xml"});
    // The same kind of document is an attack without the flag. Here the declared x and the
    // undeclared u both vanish from the text, so "t&x;&u;" leaves "t".
    jv_test::FeedResult r = jv_test::split_check(
        h.get(), with_args(QUIVEN_XML_ARGS_PASSIVE_DTD, 0, 0, 0),
        R"(<!DOCTYPE a SYSTEM "a.dtd" [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>t&x;&u;</a>)", 2);
    EXPECT_EQ(r.rc, QUIVEN_RC_OK);
    // This also covers "xml_dtd_entity", which starts with the same letters.
    EXPECT_EQ(r.tree.find("xml_dtd"), std::string::npos) << r.tree;
    EXPECT_NE(r.tree.find("value \"t\" done"), std::string::npos) << r.tree;
}

TEST(Xml, ArgumentOperations)
{
    jv_test::ParserHandle h({"xml"});
    // The argument functions need just a log and memory, so the test builds this small environment
    // itself, without a flow, and has to release the memory handle at the end.
    quiven_env env{h.log(), quiven_mem_handle_alloc()};
    auto *a = static_cast<quiven_xml_args *>(quiven_parser_xml_args_create(&env));
    ASSERT_NE(a, nullptr);
    // New arguments carry the owned flag and nothing else, and all three limits start at 0.
    EXPECT_EQ(a->flags, QUIVEN_XML_ARGS_OWNED);
    EXPECT_EQ(a->max_depth + a->max_attr_name + a->max_elem_name, 0u);
    // Assigning, not or-ing, clears the owned flag, so that the clone's flag below cannot have
    // been copied from here.
    a->flags = QUIVEN_XML_ARGS_PASSIVE_DTD;  // as if not owned
    a->max_depth = 7;
    auto *c = static_cast<quiven_xml_args *>(quiven_parser_xml_arg_clone(&env, a, QUIVEN_PT_XML));
    ASSERT_NE(c, nullptr);
    // The clone is marked as owned whatever its source was, and takes over the other flags and the
    // limits.
    EXPECT_EQ(c->flags, QUIVEN_XML_ARGS_OWNED | QUIVEN_XML_ARGS_PASSIVE_DTD);
    EXPECT_EQ(c->max_depth, 7u);
    quiven_parser_xml_arg_destroy(&env, c);
    // Without the owned flag destroy does nothing, so the memory is still valid and has to be
    // freed by hand on the next line. If destroy had freed it, that line would free it twice.
    quiven_parser_xml_arg_destroy(&env, a);  // not owned: left alone
    quiven_mem_free(env.mem, a);
    // Comes last because both argument blocks were given back through this handle.
    quiven_mem_handle_unref(env.mem);
}

// A larger document across many pieces gives the one-piece tree.
TEST(Xml, LongDocumentAcrossPieces)
{
    jv_test::ParserHandle h({"xml"});
    std::string input = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>";
    // Each of the 300 elements has an attribute, plain text and a CDATA part, so cuts fall inside
    // tags, values and section marks.
    for (int i = 0; i < 300; i++)
        input += "<i n=\"" + std::to_string(i) + "\">text " + std::string(40, 'x') + "<![CDATA[c]]></i>";
    input += "</r>";
    jv_test::FeedResult whole = jv_test::feed(h.get(), kXml, input, {input.size()}, true);
    EXPECT_EQ(whole.rc, QUIVEN_RC_OK);
    // Siblings of one name are numbered from 0, so the 300th is [#299] and shows that the parser
    // reached the last one.
    EXPECT_NE(whole.tree.find("[#299]"), std::string::npos);
    // One byte cuts everywhere, 7 moves the cut through the repeated elements, and 1000 puts
    // several elements into one piece.
    for (size_t step : {1u, 7u, 1000u}) {
        std::vector<size_t> pieces;
        for (size_t left = input.size(); left > 0; left -= std::min(left, step))
            pieces.push_back(std::min(left, step));
        for (bool run_each : {true, false})
            EXPECT_EQ(jv_test::feed(h.get(), kXml, input, pieces, run_each).tree, whole.tree)
                << "pieces of " << step;
    }
}

}  // namespace
