// The serialized-request adapter over streams written as the library
// writes them.
#include <gtest/gtest.h>

#include "apid_adapter.h"
#include "apid_streams.h"

namespace jorvane::apid {
namespace {

using test::EncodeRequest;
using test::StreamRequest;

// Each header field is checked from one stream; address, port and status come from the defaults of
// StreamRequest.
TEST(AdapterTest, Header) {
  StreamRequest s;
  s.method = "post";
  s.path = {"api", "orders"};
  s.action_name = "list";
  s.action_ext = "json";
  s.headers = {{"HOST", "shop.example"}};
  s.response_headers = {{"CONTENT-TYPE", "application/json"}};
  // Above the 32-bit range on purpose: only the low 32 bits are kept, so the header must show 5.
  s.application_id = (int64_t{1} << 32) + 5;
  StreamAdapter a;
  Result<RequestMetadata> m = a.ParseRequestMetadata(EncodeRequest(s));
  ASSERT_TRUE(m.ok()) << m.error().text();
  const RequestHeader& h = m->header;
  EXPECT_EQ(h.ServerAddr, "10.0.0.5");
  EXPECT_EQ(h.ServerPort, 8080);
  EXPECT_EQ(h.HTTPHost, "shop.example");
  EXPECT_EQ(h.HTTPMethod, "POST");
  // The path gets an empty first element, then the path elements, then the action name and
  // extension as the last two.
  EXPECT_EQ(h.HTTPPath.elements(), (std::vector<std::string>{"", "api", "orders", "list", "json"}));
  EXPECT_EQ(h.HTTPCode, 200);
  EXPECT_EQ(h.HTTPContentType, "application/json");
  EXPECT_EQ(h.HTTPActionExt, "json");
  EXPECT_EQ(h.ApplicationID, 5);
}

TEST(AdapterTest, Fallbacks) {
  StreamAdapter a;
  StreamRequest s;
  // Sixteen raw bytes, fifteen zeros and a one, are the IPv6 loopback address in binary form.
  s.server_addr = std::string(15, '\0') + "\x01";
  Result<RequestMetadata> m = a.ParseRequestMetadata(EncodeRequest(s));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->header.HTTPHost, "::1");  // no Host header: the server address
  // With no path, name or extension the three fixed places are still there, each empty.
  EXPECT_EQ(m->header.HTTPPath.elements(), (std::vector<std::string>{"", "", ""}));
  s.server_addr.clear();
  s.server_port.clear();
  m = a.ParseRequestMetadata(EncodeRequest(s));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->header.HTTPHost, "");
  EXPECT_EQ(m->header.ServerPort, 0);
}

TEST(AdapterTest, Errors) {
  StreamAdapter a;
  StreamRequest no_status, no_app;
  no_status.omit_status = true;
  no_app.omit_application_id = true;
  StreamRequest bad_port;
  // A port must fit 16 bits, and 70000 is above 65535.
  bad_port.server_port = "70000";
  // The first three rows fail while the header is extracted, the last two while the stream itself
  // is parsed. Only the start of each message is compared, as the tail may hold details from a
  // lower layer.
  const std::pair<std::string, const char*> rows[] = {
      {EncodeRequest(no_status), "cannot extract request header: failed to get response status"},
      {EncodeRequest(no_app), "cannot extract request header: failed to get application id: "},
      {EncodeRequest(bad_port), "cannot extract request header: failed to get server port: "},
      {"\x91\x01", "failed to parse request with go quiven: serializedrequest: invalid request"},
      {"", "failed to parse request with go quiven: "},
  };
  for (const auto& [bytes, prefix] : rows) {
    Result<RequestMetadata> m = a.ParseRequestMetadata(bytes);
    ASSERT_FALSE(m.ok()) << prefix;
    EXPECT_EQ(m.error().text().rfind(prefix, 0), 0u) << m.error().text();
  }
}

TEST(AdapterTest, Walks) {
  StreamRequest s;
  s.headers = {{"HOST", "h"}, {"ACCEPT", "*/*"}};
  s.points = {{{"get", "id"}, "42"}, {{"post", "json_doc", "json_obj", "name"}, "x"}};
  StreamAdapter a;
  Result<RequestMetadata> m = a.ParseRequestMetadata(EncodeRequest(s));
  ASSERT_TRUE(m.ok());
  PointIterator& it = *m->iterator;
  Result<PointStep> step = it.Next();
  // A new iterator has no selection yet, so Next is an error until InitFiltered has been called.
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().text(), "uninitialized Iterator");

  // Drains one filtered walk into texts such as get/id=42. It uses EXPECT because gtest's ASSERT
  // macros need a function returning void, so the loop must break by itself on an error.
  auto walk = [&](IteratorFilter f) {
    EXPECT_TRUE(it.InitFiltered(f).ok());
    std::vector<std::string> seen;
    for (;;) {
      Result<PointStep> st = it.Next();
      EXPECT_TRUE(st.ok());
      if (!st.ok() || st->done) break;
      std::string text;
      for (const auto& e : st->point) text += (text.empty() ? "" : "/") + sreq::FormatValue(e);
      seen.push_back(text + "=" + st->value);
    }
    return seen;
  };
  EXPECT_EQ(walk({{"get", true}}), (std::vector<std::string>{"get/id=42"}));
  // a second walk starts over with the new selection
  std::vector<std::string> post = walk({{"post", true}});
  // Only the last entry is compared, so the walk may also give other steps before the leaf value.
  EXPECT_EQ(post.back(), "post/json_doc/json_obj/name=x");
  it.Close();
  // Close ends the iterator's use: Next fails again, as it did before the first InitFiltered.
  EXPECT_FALSE(it.Next().ok());
}

}  // namespace
}  // namespace jorvane::apid
