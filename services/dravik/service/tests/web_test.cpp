// The web layer's helpers, the content sniffer, the schema-id header and
// the metrics recorder.
#include <gtest/gtest.h>

#include "api.h"
#include "metrics.h"
#include "web.h"

namespace jorvane::dravik {
namespace {

// Exercises the web helpers on hand-made RequestContext objects, without a server, and then the
// content sniffer, the metrics recorder and the sampling helper. The tests share no state. Within
// a test the order can matter: the error response is checked on a context that already holds a
// body and a header, to show that both are dropped. Metrics are read back as exposition text, and
// sampling, being random, is judged over many draws.
TEST(Web, WrapMiddlewareOutermostFirstSkippingNull) {
  std::string trace;
  auto mark = [&](char c) -> web::Middleware {
    return [&trace, c](web::Handler next) -> web::Handler {
      return [&trace, c, next](web::RequestContext& ctx) {
        // Writes the capital letter on the way in and the small one on the way out, so the trace
        // shows the nesting: 'B' is 66, and 66 - 65 + 97 is 98, 'b'.
        trace += c;
        next(ctx);
        trace += char(c - 'A' + 'a');
      };
    };
  };
  web::Handler h = web::WrapMiddleware({mark('A'), nullptr, mark('B'), mark('C')},
                                       [&](web::RequestContext&) { trace += 'H'; });
  web::RequestContext ctx;
  h(ctx);
  EXPECT_EQ(trace, "ABCHcba");
}

TEST(Web, RespondAndRespondError) {
  web::RequestContext ctx;
  ASSERT_TRUE(web::Respond(ctx, [](svc::JsonWriter& w) { w.BeginObject().Key("a").String("<&>").EndObject(); }, 200).ok());
  EXPECT_EQ(ctx.response.body, R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(ctx.response.content_type, "application/json");
  // A fresh context shows that a 204 sets neither body nor content type; on a used one, the
  // earlier values would remain.
  web::RequestContext none;
  ASSERT_TRUE(web::Respond(none, [](svc::JsonWriter& w) { w.BeginObject().EndObject(); }, 204).ok());
  EXPECT_EQ(none.response.status, 204);
  EXPECT_TRUE(none.response.body.empty());
  EXPECT_FALSE(none.response.content_type);
  // A leftover header that RespondError has to discard along with the earlier body.
  ctx.response.headers.push_back({"Allow", "GET"});
  web::RespondError(ctx, 500, "");
  EXPECT_EQ(ctx.response.status, 500);
  EXPECT_TRUE(ctx.response.body.empty());
  EXPECT_TRUE(ctx.response.headers.empty());
  EXPECT_EQ(ctx.response.content_type, "text/plain; charset=utf-8");
  web::RespondError(ctx, 403, "blocked");
  // Exactly one header: the empty status of the previous call added none, and this call starts
  // from a fresh response.
  ASSERT_EQ(ctx.response.headers.size(), 1u);
  EXPECT_EQ(ctx.response.headers[0].name, "SPECX-Validation-Status");
}

TEST(Web, CleanPath) {
  // The last row shows why the two forms differ: %2F stays inside one segment when kept encoded,
  // but becomes a separator when decoded, so "a%2Fb" turns into two segments.
  struct {
    const char *in, *encoded, *decoded;
  } rows[] = {
      {"/a//b/./c/../d", "/a/b/d", "/a/b/d"},
      {"/", "/", "/"},
      {"", "/", "/"},
      {"/../..", "/", "/"},
      {"/a%2Fb/%7Bx%7D/", "/a%2Fb/%7Bx%7D/", "/a/b/{x}/"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(web::CleanPath(r.in, false), r.encoded) << r.in;
    EXPECT_EQ(web::CleanPath(r.in, true), r.decoded) << r.in;
  }
}

TEST(Sniffer, Catalogue) {
  struct {
    // The rows with a NUL byte pass an explicit length, since a string built from a plain literal
    // would end at that byte.
    std::string body;
    const char* type;
  } rows[] = {
      {" {\"a\":1}", "application/json"},
      {"[1,2]", "application/json"},
      {"<?xml version=\"1.0\"?><a/>", "application/xml"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HTML><body>", "text/html; charset=utf-8"},
      {"name=a&b=c", "text/plain; charset=utf-8"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/octet-stream"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(api::DetectContentType(r.body), r.type) << r.body;
}

TEST(Metrics, DisabledCountsNothingAndEmptyPrefix) {
  metrics::PrometheusMetrics off(false, "jorvane_specx");
  ASSERT_TRUE(off.initializeMetrics().ok());
  off.IncErrorTypeCounter("schema not found", 3);
  off.IncHTTPRequestStat(std::chrono::steady_clock::now(), 3, 200);
  // Expose may still be called while metrics are disabled; the recorded request must simply not
  // show up.
  EXPECT_EQ(off.Expose().find("schema_id=\"3\""), std::string::npos);
  auto collectors = off.GetPrometheusCollectors();
  ASSERT_FALSE(collectors.ok());
  EXPECT_EQ(collectors.error().text(), "metrics disabled");

  metrics::PrometheusMetrics bare(true, "");
  ASSERT_TRUE(bare.initializeMetrics().ok());
  bare.IncHTTPRequestStat(std::chrono::steady_clock::now(), 1, 200);
  bare.IncHTTPRequestStat(std::chrono::steady_clock::now(), 2, 200);
  // One call must raise both the plain total and the counter by type, and schema id 0 is written
  // out as a label like any other.
  bare.IncErrorTypeCounter("schema not found", 0);
  std::string text = bare.Expose();
  // The leading newline pins the start of the name, so a prefixed metric would not match.
  EXPECT_NE(text.find("\nhttp_requests_total{schema_id=\"1\",status_code=\"200\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nhttp_requests_total{schema_id=\"2\",status_code=\"200\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("http_request_duration_seconds_count{schema_id=\"2\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("service_errors_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("service_errors_by_type{error_type=\"schema not found\",schema_id=\"0\"} 1\n"), std::string::npos) << text;
  // Joining an empty prefix with an underscore would give names such as "_service_errors_total".
  EXPECT_EQ(text.find("_service"), std::string::npos) << text;
  auto names = bare.GetPrometheusCollectors();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"service_errors_by_type", "service_errors_total", "http_requests_total",
                                              "http_request_duration_seconds"}));
}

TEST(Sampling, ExactlyNDistinctOrAllInOrder) {
  std::vector<int> five = {1, 2, 3, 4, 5};
  // A size of 0 means no limit, and a size at or above the length returns the whole list in its
  // original order.
  EXPECT_EQ(validator::SampleSlice(five, 0), five);
  EXPECT_EQ(validator::SampleSlice(five, 5), five);
  EXPECT_EQ(validator::SampleSlice(five, 9), five);
  std::set<std::vector<int>> seen;
  for (int i = 0; i < 200; ++i) {
    auto two = validator::SampleSlice(five, 2);
    ASSERT_EQ(two.size(), 2u);
    // The five values all differ, so equal results would mean one element was drawn twice.
    EXPECT_NE(two[0], two[1]);
    seen.insert(two);
  }
  // Five values give 10 pairs, or 20 when order counts. More than 10 distinct results can only
  // appear if the order varies as well.
  EXPECT_GT(seen.size(), 10u);  // random pairs in random order
}

}  // namespace
}  // namespace jorvane::dravik
