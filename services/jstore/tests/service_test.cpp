// The jstore binary on the loopback: start, greeting, SIGTERM with the
// shutdown order and status 0; the command line; configuration failures
// with status 1; the TLS endpoint against a real openssl s_client, with
// client certificates and protocol version bounds.  Certificates are made
// by the test with openssl in a temporary directory.
#include <gtest/gtest.h>

#include "jstore_test_harness.h"

namespace jorvane::jstore {
namespace {

using namespace jorvane::jstore::testing;
using svc::testing::ChildProcess;
using namespace std::chrono_literals;

// Every configuration below starts with this text. It ends inside the service section, so an
// appended "  tls:" belongs to service, while an unindented "metrics:" opens a section of its own.
// Port 0 lets the system choose a free port, so the tests do not collide.
const std::string kBase =
    "service:\n"
    "  address: \"127.0.0.1:0\"\n"
    "  logLevel: debug\n"
    "  maxMemory: 1073741824\n";

TEST(JstoreBinary, GreetsThenStopsOnSigtermInOrder) {
  TempDir dir;
  Certs certs(dir);
  ASSERT_TRUE(certs.ok);
  write_file(dir / "jstore.yaml", kBase +
                                      "  tls:\n"
                                      "    enabled: true\n"
                                      "    address: \"127.0.0.1:0\"\n"
                                      "    certFile: " + certs.path("server.pem") + "\n"
                                      "    keyFile: " + certs.path("server.key") + "\n");
  Jstore js(dir / "jstore.yaml");
  // The ports are chosen by the system, so they can be asked for only once the server runs.
  ASSERT_TRUE(js.wait_running());
  ASSERT_NE(js.plain_port(), 0);
  ASSERT_NE(js.tls_port(), 0);

  // The greeting is two lines of 64 bytes, each ending in a newline, at offsets 63 and 127.
  std::string greeting = read_from(js.plain_port(), 128);
  ASSERT_EQ(greeting.size(), 128u);
  EXPECT_EQ(greeting[63], '\n');
  EXPECT_EQ(greeting[127], '\n');
  EXPECT_EQ(greeting.substr(0, 27), "Tarantool 1.10.14 (Binary) ");
  // The prefix takes 27 characters and the UUID 36, which fills the line up to the newline at 63.
  std::string uuid = greeting.substr(27, 36);
  // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come before
  // it, 14 characters in all.
  EXPECT_EQ(uuid[14], '4');  // version 4
  std::string running;
  for (const std::string& l : js.proc().lines())
    if (json_field(l, "message") == "jstore is running") running = l;
  // Clients see the UUID in the greeting and operators see it in the log; both must name the same
  // instance.
  EXPECT_EQ(json_field(running, "instanceUUID"), uuid);
  EXPECT_EQ(json_field(running, "component"), "jstore");
  EXPECT_EQ(json_field(running, "pid"), std::to_string(js.proc().pid()));
  // The second line is 60 characters of salt text and three spaces of padding: 64 + 60 = 124, then
  // 124 to 126, then the newline.
  EXPECT_EQ(greeting.substr(64, 60).find(' '), std::string::npos);  // 60 characters of base64
  EXPECT_EQ(greeting.substr(124, 3), "   ");

  std::vector<std::string> rest;
  std::optional<int> status = js.stop(&rest);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::vector<std::string> closing;
  bool caught = false;
  for (const std::string& l : rest) {
    std::string msg = json_field(l, "message");
    if (msg == "Signal 'terminated' was caught. Exiting") caught = true;
    if (msg == "Listener closed") closing.push_back(json_field(l, "kind"));
  }
  EXPECT_TRUE(caught);
  // closing keeps the order of the log, so this checks the order of shutdown as well: the plain
  // listener closes before the TLS one.
  EXPECT_EQ(closing, (std::vector<std::string>{"TCP", "TLS"}));
  // Closed listeners refuse new connections.
  EXPECT_EQ(read_from(js.plain_port(), 128), "");
}

TEST(JstoreBinary, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string printed;
  } cases[] = {
      {{JSTORE_BINARY, "-h"}, 0, "  -cfg string\n    \tConfiguration file path (default \"/opt/jorvane/jstore/jstore.yaml\")\n"},
      {{JSTORE_BINARY, "-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{JSTORE_BINARY, "-cfg"}, 2, "flag needs an argument: -cfg\n"},
  };
  // The expected text is searched for anywhere in the output, because the usage text around it
  // holds parts that vary, such as the program's path.
  for (Case& c : cases) {
    ChildProcess p(c.args);
    // The output is drained before wait(); a child blocked on a full pipe would never exit.
    std::string out = p.read_all(10s);
    EXPECT_EQ(p.wait(), c.status) << c.args[1];
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
  }
}

TEST(JstoreBinary, ConfigurationFailuresEndWithStatusOne) {
  TempDir dir;
  write_file(dir / "bad.yaml", "service: [\n");
  write_file(dir / "nomem.yaml", "service:\n  address: \"127.0.0.1:0\"\n");
  write_file(dir / "udp.yaml", kBase + "metrics:\n  protocol: udp\n");
  // An address without a port passes the reading of the configuration and fails later, when it is
  // resolved for listening.
  write_file(dir / "noresolve.yaml", "service:\n  address: \"127.0.0.1\"\n  maxMemory: 1073741824\n");
  // The CA file named here is the broken YAML from above: it exists and can be read but holds no
  // certificate, so the failure comes from starting TLS and not from opening the file.
  write_file(dir / "badca.yaml", kBase + "  tls:\n    enabled: true\n    address: \"127.0.0.1:0\"\n"
                                         "    caCertFile: " + (dir / "bad.yaml").string() + "\n");
  // error is compared as a prefix, which leaves room for the system's or the parser's own words
  // after it. An empty error therefore leaves that field unchecked.
  struct Case {
    std::string file;
    std::vector<std::string> env;
    std::string level, message, error;
  } cases[] = {
      {"missing.yaml", {}, "error", "Error reading config file", "open " + (dir / "missing.yaml").string()},
      {"", {}, "error", "Error reading config file", "read " + dir.path().string() + ": Is a directory"},
      {"bad.yaml", {}, "error", "Error reading config file", "parse " + (dir / "bad.yaml").string() + ": yaml:"},
      {"nomem.yaml", {}, "error", "Error reading config file", "service memory limit should be set"},
      {"udp.yaml", {}, "fatal", "Unsupported metrics socket protocol: udp", ""},
      {"udp.yaml", {"JORVANE_JSTORE__METRICS__PROTOCOL=tcp6", "SLAB_ALLOC_ARENA=x"}, "error",
       "Error reading config file", "wrong SLAB_ALLOC_ARENA value:"},
      {"noresolve.yaml", {}, "error", "Failed to resolve listen address", "address 127.0.0.1: missing port"},
      {"badca.yaml", {}, "error", "Error starting TLS server", ""},
  };
  for (const Case& c : cases) {
    // An empty file name passes the directory itself as the configuration path: it can be opened
    // but not read as a file.
    std::string path = c.file.empty() ? dir.path().string() : (dir / c.file).string();
    ChildProcess p({JSTORE_BINARY, "-cfg", path}, c.env);
    std::string out = p.read_all(20s);
    EXPECT_EQ(p.wait(), 1) << c.file << "\n" << out;
    std::string found;
    size_t start = 0;
    // Walks the output line by line. On a last line without a newline nl is npos; substr then cuts
    // at the end of the text, and start is set to out.size() to end the loop. If several lines
    // carry the message, the last one is kept.
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      std::string line = out.substr(start, nl - start);
      if (json_field(line, "message") == c.message) found = line;
      start = nl == std::string::npos ? out.size() : nl + 1;
    }
    ASSERT_FALSE(found.empty()) << c.file << ": " << out;
    EXPECT_EQ(json_field(found, "level"), c.level);
    EXPECT_EQ(json_field(found, "error").substr(0, c.error.size()), c.error) << found;
  }
}

// openssl s_client against the TLS endpoint: the greeting arrives when the
// handshake and the checks pass; the connection ends without it otherwise.
std::string s_client(int port, std::vector<std::string> extra) {
  // With -quiet openssl prints no session or certificate details, so standard output holds only
  // what the server sent.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Standard error is kept apart, as openssl's handshake messages would otherwise mix with the
  // greeting and break the comparison with an empty string.
  ChildProcess p(argv, {}, /*merge_stderr=*/false);
  std::string got = p.read_bytes(128, 10s);
  // After a greeting s_client would keep the connection open, so it is killed; wait() then
  // collects the process. Its exit status says nothing here and is ignored.
  p.signal(SIGKILL);
  p.wait();
  return got;
}

TEST(JstoreBinary, TlsClientCertificatesAndVersionBounds) {
  TempDir dir;
  Certs certs(dir);
  ASSERT_TRUE(certs.ok);
  // tls_extra comes last and must be indented by four spaces to stay inside the tls section.
  auto config = [&](const std::string& name, const std::string& tls_extra) {
    write_file(dir / name, kBase +
                               "  tls:\n"
                               "    enabled: true\n"
                               "    address: \"127.0.0.1:0\"\n"
                               "    certFile: " + certs.path("server.pem") + "\n"
                               "    keyFile: " + certs.path("server.key") + "\n" + tls_extra);
    return dir / name;
  };
  // Both pairs are offered to a server that trusts ca.pem only: client.pem is accepted, other.pem
  // is refused.
  const std::vector<std::string> with_cert = {"-cert", certs.path("client.pem"), "-key", certs.path("client.key")};
  const std::vector<std::string> other_cert = {"-cert", certs.path("other.pem"), "-key", certs.path("other.key")};
  struct Client {
    std::vector<std::string> args;
    bool greeted;
    std::string log_error;  // expected in the server's "Error sending greeting" line
  };
  // Without mutualTLS a client certificate is optional and does no harm. With it, "-tls1_2" alone
  // fails for want of a certificate, not for its version. A bound of 3 stands for TLS 1.3 and 2
  // for TLS 1.2; a breach gets its own error and not "tls handshake".
  struct Case {
    std::string name, tls;
    std::vector<Client> clients;
  } cases[] = {
      {"plain.yaml", "", {{{}, true, ""}, {with_cert, true, ""}}},
      {"mtls.yaml",
       "    mutualTLS:\n      enabled: true\n      clientCACertFile: " + certs.path("ca.pem") + "\n",
       {{with_cert, true, ""},
        {{}, false, "tls handshake"},
        {other_cert, false, "tls handshake"},
        {{"-tls1_2"}, false, "tls handshake"}}},
      {"min3.yaml", "    minVersion: 3\n",
       {{{"-tls1_3"}, true, ""},
        {{"-tls1_2"}, false, "wrong TLS version is used, minimal supported is 1.3, have 1.2 instead"}}},
      {"max2.yaml", "    maxVersion: 2\n",
       {{{"-tls1_2"}, true, ""},
        {{"-tls1_3"}, false, "wrong TLS version is used, maximal supported is 1.2, have 1.3 instead"}}},
  };
  for (const Case& c : cases) {
    // One server serves all clients of a case in turn, so a refused client must not keep the
    // server from running on.
    Jstore js(config(c.name, c.tls));
    ASSERT_TRUE(js.wait_running()) << c.name;
    for (const Client& client : c.clients) {
      std::string got = s_client(js.tls_port(), client.args);
      std::string what = c.name + " " + (client.args.empty() ? "(none)" : client.args[0]);
      if (client.greeted) {
        EXPECT_EQ(got.substr(0, 27), "Tarantool 1.10.14 (Binary) ") << what;
        EXPECT_EQ(got.size(), 128u) << what;
        continue;
      }
      EXPECT_EQ(got, "") << what;
      // The client can be gone before the server has written its log line, so the test waits for
      // it.
      std::optional<std::string> line = js.proc().wait_for("Error sending greeting", 10s);
      ASSERT_TRUE(line.has_value()) << what;
      EXPECT_NE(json_field(*line, "error").find(client.log_error), std::string::npos) << *line;
    }
    std::vector<std::string> rest;
    // Refused handshakes must not spoil the exit: the status is still 0. An empty optional
    // compares unequal to 0, so a missing status fails too.
    EXPECT_EQ(js.stop(&rest), 0) << c.name;
  }
}

}  // namespace
}  // namespace jorvane::jstore
