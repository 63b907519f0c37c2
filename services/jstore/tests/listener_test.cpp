// Listen addresses per protocol, the IPv4-mapped rule, and the CA file
// checks of the TLS endpoint; listeners open, close and refuse a busy port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jstore_listener.h"
#include "jstore_tls.h"

namespace jorvane::jstore {
namespace {

namespace asio = svc::asio;

// Table-driven: each row is resolved on its own, and a row without endpoints is expected to fail
// with exactly its error text. The failing rows are of two sorts: a well-formed IP of the wrong
// family gets the general mismatch error, while an address that cannot be split or has a bad port
// gets an error quoting the address.
TEST(ListenAddresses, ResolvedPerProtocol) {
  struct Case {
    std::string protocol, address;
    std::vector<std::string> endpoints;  // empty: the error below
    std::string error;
    std::string debug;  // a debug line expected for a left-out address
  } cases[] = {
      {"tcp", ":3313", {"[::]:3313"}, "", ""},
      {"tcp4", ":3313", {"0.0.0.0:3313"}, "", ""},
      {"tcp6", ":3313", {"[::]:3313"}, "", ""},
      {"tcp", "127.0.0.1:3313", {"127.0.0.1:3313"}, "", ""},
      {"tcp4", "[::ffff:127.0.0.1]:3313", {"[::ffff:127.0.0.1]:3313"}, "", ""},
      {"tcp6", "[::ffff:127.0.0.1]:3313", {}, "address does not match the protocol",
       "::ffff:127.0.0.1 IP address does not match tcp6 protocol"},
      {"tcp6", "127.0.0.1:3313", {}, "address does not match the protocol",
       "127.0.0.1 IP address does not match tcp6 protocol"},
      {"tcp4", "[::1]:3313", {}, "address does not match the protocol", "::1 IP address does not match tcp4 protocol"},
      {"tcp6", "[::1]:1", {"[::1]:1"}, "", ""},
      {"tcp4", "localhost:7", {"127.0.0.1:7"}, "", ""},
      {"tcp", "127.0.0.1", {}, "address 127.0.0.1: missing port in address", ""},
      {"tcp", "::1:5", {}, "address ::1:5: too many colons in address", ""},
      {"tcp", "[::1:5", {}, "address [::1:5: missing ']' in address", ""},
      {"tcp", "127.0.0.1:99999", {}, "address 127.0.0.1:99999: invalid port", ""},
      {"tcp", "127.0.0.1:http", {}, "address 127.0.0.1:http: invalid port", ""},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so the count checked below covers this row's log lines alone.
    std::vector<std::string> lines;
    auto sink = std::make_shared<svc::Sink>([&](std::string_view l) { lines.emplace_back(l); });
    svc::Result<std::vector<tcp::endpoint>> r = resolve_listen_ips(c.protocol, c.address, svc::Logger(sink));
    std::string what = c.protocol + " " + c.address;
    // The ASSERTs come first because error() and the endpoints are each read only in the matching
    // outcome. A failed one ends the whole test, so later rows do not run.
    if (c.endpoints.empty()) {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.error().text(), c.error) << what;
    } else {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().text();
      std::vector<std::string> got;
      for (const tcp::endpoint& e : *r) got.push_back(endpoint_text(e));
      EXPECT_EQ(got, c.endpoints) << what;
    }
    if (!c.debug.empty()) {
      ASSERT_EQ(lines.size(), 1u) << what;
      EXPECT_NE(lines[0].find(c.debug), std::string::npos) << lines[0];
    }
  }
}

TEST(Listeners, OpenCloseInOrderAndBusyPort) {
  asio::io_context io;
  ListenerRegistry registry;
  std::vector<std::string> lines;
  auto sink = std::make_shared<svc::Sink>([&](std::string_view l) { lines.emplace_back(l); });
  svc::Logger log(sink);
  // Port 0 lets the system pick a free port, so both listeners can ask for the same endpoint; the
  // real port is known only after open().
  auto first = std::make_shared<Listener>(io, "TCP", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), "tcp", log);
  ASSERT_TRUE(first->open().ok());
  registry.add(first);
  auto second = std::make_shared<Listener>(io, "TLS", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), "tcp", log);
  ASSERT_TRUE(second->open().ok());
  registry.add(second);
  // The port of a listening socket cannot be taken again.
  Listener busy(io, "TCP", first->local_endpoint(), "tcp", log);
  // This listener asks for the port the first one actually got, and it is never added to the
  // registry, so close_all does not deal with it.
  svc::Status s = busy.open();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("Address already in use"), std::string::npos) << s.error().text();

  ASSERT_TRUE(registry.close_all(log).ok());
  // Nothing clears the lines before this, so exactly two also means that neither the opens nor the
  // refused one logged anything. The order TCP, TLS is the order of add().
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"kind\":\"TCP\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"kind\":\"TLS\""), std::string::npos);
}

TEST(TlsSettings, CaPoolAndVersionCheck) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("jstore_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();
  // The && chain keeps openssl from writing into the current directory if cd fails.
  ASSERT_EQ(std::system(("cd " + d +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1"
                         " -subj /CN=ca > /dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(dir / "empty.pem") << "no certificates here\n";
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  } cases[] = {
      {d + "/ca.pem", ""},
      {d + "/ca.key", "failed to apppend CA certs to cert pool"},
      {d + "/empty.pem", "failed to apppend CA certs to cert pool"},
      {d + "/none.pem", "open " + d + "/none.pem: No such file or directory"},
  };
  for (const Case& c : cases) {
    // A key is valid PEM but holds no certificate, so ca.key must fail just like plain text;
    // none.pem is never created and must fail at opening. On success the caller owns the store and
    // frees it.
    svc::Result<X509_STORE*> r = add_to_ca_cert_pool(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().text();
      X509_STORE_free(*r);
    } else {
      ASSERT_FALSE(r.ok()) << c.file;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  fs::remove_all(dir);

  // The settings are small numbers while the negotiated version is the TLS wire code: 3 goes with
  // 0x0304 (1.3) and 2 with 0x0303 (1.2). A 0 sets no bound, and bounds are inclusive, so min 2
  // and max 2 accept 0x0303.
  struct Version {
    int64_t min, max;
    int negotiated;
    std::string error;
  } versions[] = {
      {0, 0, 0x0301, ""},
      {3, 0, 0x0304, ""},
      {3, 0, 0x0303, "wrong TLS version is used, minimal supported is 1.3, have 1.2 instead"},
      {0, 2, 0x0304, "wrong TLS version is used, maximal supported is 1.2, have 1.3 instead"},
      {2, 2, 0x0303, ""},
  };
  for (const Version& v : versions) {
    TlsConfig tls;
    tls.min_version = v.min;
    tls.max_version = v.max;
    svc::Status s = check_tls_version(tls, v.negotiated);
    // Success is mapped to an empty string, so one comparison covers both accepted and refused
    // rows.
    EXPECT_EQ(s.ok() ? "" : s.error().text(), v.error);
  }
}

}  // namespace
}  // namespace jorvane::jstore
