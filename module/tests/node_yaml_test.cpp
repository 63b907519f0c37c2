// The module's reading of node.yaml: value forms, defaults, mandatory
// values, messages, and a file as the job runner writes it.
#include "jorvane_node_yaml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef JV_HAVE_JCLI_WRITER
#include "jcli_nodeconfig.h"
#endif

namespace {

// Feeds YAML text or a file path to the node.yaml reader and checks the return code, the filled
// configuration and the exact message. parse hands over text under the fixed name node.yaml, which
// the messages repeat, and parse_ok also expects success and returns the configuration. This
// constant holds both credentials and ends inside the api section, so a test can append lines
// indented by two spaces to that section, or start a new section at column one. The last test
// reads back a file from the job runner's writer and is built only when that writer is available.
const std::string kCreds = "api:\n  uuid: u-1\n  secret: s-1\n";

jorvane_node_yaml_rc parse(const std::string &text, jorvane_node_conf *out, jorvane_node_yaml_error *err)
{
    return jorvane_node_yaml_parse_bytes("node.yaml", text.data(), text.size(), out, err);
}

jorvane_node_conf parse_ok(const std::string &text)
{
    jorvane_node_conf c;
    jorvane_node_yaml_error err;
    // A failure is recorded but does not stop the test, since a fatal assertion cannot be used in
    // a function that returns a value. The caller then goes on with whatever the reader left in c.
    EXPECT_EQ(parse(text, &c, &err), JORVANE_NODE_YAML_OK) << text << "\n" << err.message;
    return c;
}

TEST(NodeYaml, DefaultsWithCredentialsOnly)
{
    jorvane_node_conf c = parse_ok(kCreds);
    EXPECT_EQ(c.uuid, "u-1");
    EXPECT_EQ(c.secret, "s-1");
    EXPECT_TRUE(c.use_ssl);
    EXPECT_TRUE(c.ca_verify);
    EXPECT_EQ(c.port, 443u);
    EXPECT_EQ(c.host, kJorvaneNodeDefaultApiHost);
    EXPECT_EQ(c.ca_file, kJorvaneNodeDefaultCaFile);
    // Tells a default path from one written in the file, which ca_file alone cannot show.
    EXPECT_FALSE(c.ca_file_named);
    EXPECT_EQ(c.threads, 1u);
    EXPECT_EQ(c.api_chunk, 10u);
    // 100 MiB, that is 100 * 1024 * 1024.
    EXPECT_EQ(c.api_chunk_size, 104857600u);
}

TEST(NodeYaml, CredentialsPlaces)
{
    // the api section wins; the top level is the older place
    jorvane_node_conf c = parse_ok("uuid: top-u\nsecret: top-s\nhostname: h1\n");
    EXPECT_EQ(c.uuid, "top-u");
    EXPECT_EQ(c.secret, "top-s");
    EXPECT_EQ(c.hostname, "h1");
    c = parse_ok("uuid: top-u\nsecret: top-s\napi:\n  uuid: api-u\n  secret: api-s\n");
    EXPECT_EQ(c.uuid, "api-u");
    EXPECT_EQ(c.secret, "api-s");
    // first match wins, keys are case-sensitive
    c = parse_ok("api:\n  uuid: a\n  UUID: b\n  secret: s\napi:\n  uuid: c\n");
    EXPECT_EQ(c.uuid, "a");
}

// The first line of api and exp gets its indentation from the test; further lines carry their own
// two spaces. The other columns give all the checked settings, so a row also shows that the ones
// it does not mention keep their defaults.
struct value_row {
    const char *api;     // lines of the api section
    const char *exp;     // lines of the export_attacks section
    bool use_ssl, ca_verify;
    uint64_t port, threads, chunk, chunk_size;
};

TEST(NodeYaml, ValueForms)
{
    // "+2x" reads as 2 and is true, while 0 and -3 are false. 'off' is neither an accepted word
    // nor a number, so ca_verify keeps its default of true; only the word false turns it off in
    // these rows.
    const value_row rows[] = {
        // booleans: words in any case, numbers, signs, trailing text; text that is no number keeps the default
        {"use_ssl: FALSE\n  ca_verify: False", "", false, false, 443, 1, 10, 104857600},
        {"use_ssl: 0\n  ca_verify: -3", "", false, false, 443, 1, 10, 104857600},
        {"use_ssl: \"+2x\"\n  ca_verify: yes", "", true, true, 443, 1, 10, 104857600},
        {"use_ssl: \" 7\"\n  ca_verify: 'off'", "", true, true, 443, 1, 10, 104857600},
        // port: sign and trailing text accepted, negative keeps the default
        {"port: 8443abc", "", true, true, 8443, 1, 10, 104857600},
        {"port: +80", "", true, true, 80, 1, 10, 104857600},
        {"port: -80", "", true, true, 443, 1, 10, 104857600},
        {"port: [80]", "", true, true, 443, 1, 10, 104857600},
        // threads and api_chunk of 0 behave as 1; api_chunk must be the whole scalar
        {"", "threads: 0\n  api_chunk: 0", true, true, 443, 1, 1, 104857600},
        {"", "threads: -4\n  api_chunk: 3x\n  api_chunk_size: 12", true, true, 443, 1, 10, 12},
        {"", "threads: 4 more\n  api_chunk: +3\n  api_chunk_size: '-1'", true, true, 443, 4, 10, 104857600},
        {"", "threads: 99999999999999999999999\n  api_chunk_size: 99999999999999999999999", true, true, 443,
         kJorvaneNodeMaxThreads, 10, 104857600},
        {"", "threads: {a: 1}\n  api_chunk: [1, 2]", true, true, 443, 1, 10, 104857600},
    };
    // The numeric settings differ in strictness. "4 more" gives 4 threads, but "3x" and "+3" leave
    // api_chunk at 10. A number too large is cut to kJorvaneNodeMaxThreads for threads, yet for
    // api_chunk_size it restores the default.
    for (const value_row &r : rows) {
        // An empty api string adds a line of two blanks, which YAML ignores.
        std::string text = kCreds + "  " + r.api + "\n";
        // Without export lines the section is left out altogether, so those rows also cover its
        // absence.
        if (*r.exp) text += std::string("export_attacks:\n  ") + r.exp + "\n";
        jorvane_node_conf c = parse_ok(text);
        SCOPED_TRACE(text);
        EXPECT_EQ(c.use_ssl, r.use_ssl);
        EXPECT_EQ(c.ca_verify, r.ca_verify);
        EXPECT_EQ(c.port, r.port);
        EXPECT_EQ(c.threads, r.threads);
        EXPECT_EQ(c.api_chunk, r.chunk);
        EXPECT_EQ(c.api_chunk_size, r.chunk_size);
    }
}

TEST(NodeYaml, RefusedFiles)
{
    // Empty text and port 0 count as missing, whereas a value that is present but unusable, such
    // as port 70000, is invalid. The doubled backslashes leave the escapes to YAML, so the line
    // break and the zero byte appear only once the reader has decoded the quoted value.
    struct row {
        std::string text;
        jorvane_node_yaml_rc rc;
        std::string message;
    } rows[] = {
        {"api:\n  secret: s\n", JORVANE_NODE_YAML_MISSING, "jorvane: node.yaml: mandatory parameters missing"},
        {kCreds + "  host: ''\n", JORVANE_NODE_YAML_MISSING, "jorvane: node.yaml: mandatory parameters missing"},
        {kCreds + "  port: 0\n", JORVANE_NODE_YAML_MISSING, "jorvane: node.yaml: mandatory parameters missing"},
        // an empty CA file with verification on; accepted with either off
        {kCreds + "  ca_file: ''\n  use_ssl: true\n  ca_verify: true\n", JORVANE_NODE_YAML_MISSING,
         "jorvane: node.yaml: mandatory parameters missing"},
        {kCreds + "  ca_file: ''\n  ca_verify: false\n", JORVANE_NODE_YAML_OK, ""},
        // the values go into a request head and an upstream's server line
        {"api:\n  uuid: \"u\\r\\nX-Other: 1\"\n  secret: s\n", JORVANE_NODE_YAML_INVALID,
         "jorvane: node.yaml: invalid value of \"uuid\""},
        {"api:\n  uuid: u\n  secret: \"s\\0t\"\n", JORVANE_NODE_YAML_INVALID,
         "jorvane: node.yaml: invalid value of \"secret\""},
        {kCreds + "  host: \"h max_conns=9; server x\"\n", JORVANE_NODE_YAML_INVALID,
         "jorvane: node.yaml: invalid value of \"api.host\""},
        {kCreds + "  port: 70000\n", JORVANE_NODE_YAML_INVALID, "jorvane: node.yaml: invalid value of \"api.port\""},
        {"", JORVANE_NODE_YAML_NO_ROOT, "jorvane: node.yaml: cannot get the root of the document"},
        {"api: [1,\n", JORVANE_NODE_YAML_SYNTAX,
         "jorvane: node.yaml: line[2], column[1]: cannot parse: did not find expected node content"},
        {"a: b\n c: d\n", JORVANE_NODE_YAML_SYNTAX,
         "jorvane: node.yaml: line[2], column[3]: cannot parse: mapping values are not allowed in this context"},
    };
    // Positions in syntax messages count from 1: in " c: d" the colon is the third character of
    // the second line, hence line[2], column[3].
    for (const row &r : rows) {
        jorvane_node_conf c;
        jorvane_node_yaml_error err;
        EXPECT_EQ(parse(r.text, &c, &err), r.rc) << r.text;
        // The accepted row expects an empty message, so success must not leave any text behind.
        EXPECT_EQ(err.message, r.message) << r.text;
    }
}

TEST(NodeYaml, FileErrors)
{
    jorvane_node_conf c;
    jorvane_node_yaml_error err;
    EXPECT_EQ(jorvane_node_yaml_parse_file("/nonexistent/node.yaml", &c, &err), JORVANE_NODE_YAML_OPEN);
    EXPECT_EQ(err.sys_errno, ENOENT);
    EXPECT_EQ(err.message, "jorvane: cannot open[/nonexistent/node.yaml]: No such file or directory");
    // Clears the errno and message of the call before, so that the next checks cannot pass on
    // leftovers.
    err = {};
    // /dev/null exists but is not a directory, so going through it gives ENOTDIR instead of
    // ENOENT.
    EXPECT_EQ(jorvane_node_yaml_parse_file("/dev/null/node.yaml", &c, &err), JORVANE_NODE_YAML_OPEN);
    EXPECT_EQ(err.sys_errno, ENOTDIR);
    // a directory opens but does not read
    err = {};
    // A failed read returns the syntax code, so the code alone does not tell it from malformed
    // YAML.
    EXPECT_EQ(jorvane_node_yaml_parse_file("/", &c, &err), JORVANE_NODE_YAML_SYNTAX);
}

#ifdef JV_HAVE_JCLI_WRITER
TEST(NodeYaml, FileOfTheJobRunner)
{
    // The process id keeps test runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("node_yaml_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "node.yaml").string();
    jorvane::jcli::NodeConfig nc = jorvane::jcli::new_node_config();
    nc.api.uuid = "0f9a7c2e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    // Read as a number, this would lose its leading zero; the check below wants all ten characters
    // back.
    nc.api.secret = "0123456789";  // digits only: still a text
    nc.api.host = "127.0.0.1";
    nc.api.port = 8443;
    nc.api.use_ssl = false;
    // Asserted, because without a written file there is nothing to parse.
    ASSERT_TRUE(nc.write_ex(path, false, {"root", "root", 0600}).ok());
    jorvane_node_conf c;
    jorvane_node_yaml_error err;
    ASSERT_EQ(jorvane_node_yaml_parse_file(path.c_str(), &c, &err), JORVANE_NODE_YAML_OK) << err.message;
    EXPECT_EQ(c.uuid, nc.api.uuid);
    EXPECT_EQ(c.secret, "0123456789");
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, 8443u);
    EXPECT_FALSE(c.use_ssl);
    // The test never sets this value, so it shows that writer and reader together leave
    // verification on, even with use_ssl off.
    EXPECT_TRUE(c.ca_verify);
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
