// Hostile request bodies: deep nesting, entity expansion, external
// entities and compression bombs end in a parse error or a failed call for
// the schema, with bounded work, and fetch nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "compress_support.h"
#include "validator_fixture.h"
#include "xml_map.h"

namespace jorvane::dravik::validator {
namespace {

using testing::Fixture;
using testing::MakeRequest;
using testing::Validate;

const char* kParseError = R"("code":"required_body_parse_error")";

TEST(HostileInput, MillionNestedArrays) {
  Fixture& f = Fixture::get();
  std::string body(1000000, '[');
  Request r = MakeRequest("POST /users", {"Content-Type: application/json"}, body);
  std::string out = Validate(f, r);
  EXPECT_NE(out.find(kParseError), std::string::npos) << out;
  EXPECT_NE(out.find("nesting deeper than 512 levels"), std::string::npos) << out;
  // Nesting up to the bound still parses.
  std::string deep = std::string(512, '[') + std::string(512, ']');
  JsonParser parser;
  nlohmann::json v;
  EXPECT_TRUE(parser.Parse(deep, v).ok());
  EXPECT_FALSE(parser.Parse("[" + deep + "]", v).ok());
}

const char* kLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<lolz><extra>&lol9;</extra></lolz>)";

// A listener on a free loopback port that counts the connections made.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HostileInput, XMLEntitiesAreRefused) {
  Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  const std::pair<const char*, std::string> rows[] = {
      {"billion laughs", kLaughs},
      {"external entity", "<!DOCTYPE x [<!ENTITY e SYSTEM \"" + url + "\">]><x><a>&e;</a></x>"},
      {"external file entity", "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x><a>&e;</a></x>"},
      {"external document type", "<!DOCTYPE x SYSTEM \"" + url + "\"><x><a/></x>"},
      {"parameter entity", "<!DOCTYPE x [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><x/>"},
  };
  Fixture& f = Fixture::get();
  for (const auto& [what, doc] : rows) {
    auto decoded = DecodeXMLMap(doc);
    ASSERT_FALSE(decoded) << what;
    EXPECT_EQ(decoded.error().text(), "document type declarations are not accepted") << what;
    // Through the detection: the decoder fails, nothing is reported.
    Request r = MakeRequest("POST /forms", {"Content-Type: application/xml"}, doc);
    EXPECT_EQ(Validate(f, r), "[]") << what;
  }
  EXPECT_FALSE(listener.connected());

  // Entities that are not declared anywhere are refused too; the five
  // predefined ones and character references read.
  EXPECT_FALSE(DecodeXMLMap("<x>&e;</x>"));
  auto ok = DecodeXMLMap("<x a=\"&lt;\"><b>&amp;&#65;</b><b/></x>");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->dump(), R"({"x":{"-a":"<","b":["&A",""]}})");
}

TEST(HostileInput, DeepXML) {
  std::string doc;
  for (int i = 0; i < 100000; ++i) doc += "<a>";
  auto decoded = DecodeXMLMap(doc);
  EXPECT_FALSE(decoded);
}

TEST(HostileInput, GzipBomb) {
  const std::string gz = testing::Deflated(std::string(10 << 20, '0'), 31);

  Fixture& f = Fixture::get();
  // Within the bound (4 x 4 MiB): decoded once, then not JSON.
  Request within = MakeRequest("POST /users", {"Content-Type: application/json", "Content-Encoding: gzip"}, gz);
  std::string out = Validate(f, within);
  EXPECT_NE(out.find(kParseError), std::string::npos) << out.substr(0, 300);
  // Past a smaller bound: the call fails for the schema (answered 500).
  Request past = MakeRequest("POST /users", {"Content-Type: application/json", "Content-Encoding: gzip"}, gz);
  past.max_decoded_body = 4 << 20;
  EXPECT_EQ(Validate(f, past),
            "error: request body decompression error: the decoded body is larger than 4194304 bytes");
}

}  // namespace
}  // namespace jorvane::dravik::validator
