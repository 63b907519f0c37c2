// The cloud API client against the fake cloud: credentials and tokens,
// retries and back-off, status mapping, encodings, cancellation, metering,
// TLS and redirects.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fake_cloud.h"
#include "svc_japi.h"

namespace jorvane::svc::japi {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeReply;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, while "" sets it to an empty string. The name
  // is kept as a pointer and read again in the destructor, so it must outlive the object; string
  // literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may go stale once
    // setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Scopes must nest: each object puts back what it found, so two for the same variable restore
  // properly when destroyed in reverse order of creation.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set at all, which the destructor answers with unsetenv; a
  // variable that was set to "" holds an empty string here and is set to "" again.
  std::optional<std::string> old_;
};

// Inflates in one call into a fixed 4096-byte buffer, which is plenty for the small bodies posted
// here. Truncated or corrupt input, or output that does not fit, never reaches Z_STREAM_END and
// yields the marker text, so a comparison fails readably.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window and adding 16 makes zlib accept the gzip wrapper alone, so a raw or
  // zlib-wrapped body is reported as bad.
  inflateInit2(&z, 15 + 16);
  std::string out(4096, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes really written; otherwise "{}" would compare unequal because of
  // the zero bytes behind it.
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

const char kUuid[] = "3f0a9b4e-7c1d-4e2a-9b8c-0d1e2f3a4b5c";
// The trace log test searches the log for this text, so it must stay distinctive enough not to
// turn up there by chance.
const char kSecret[] = "5ecre7000000000000000000000000000000000000000000000000000000abcd";

// A client of the fake with waits in milliseconds and a log kept in memory.
struct Client {
  // Shared with the sink's lambda, so the buffer lives as long as whichever of the two goes last.
  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  // Declared before api and therefore destroyed after it: the client gets this object's address
  // and still adds to its counters while it shuts down.
  Registry registry;
  std::shared_ptr<ApiConfig> cfg = std::make_shared<ApiConfig>();
  std::unique_ptr<Api> api;

  // The clock is passed on by address. A test with its own ManualClock must declare it before the
  // Client, so that it is destroyed later.
  Client(const FakeCloud& fake, const Clock& clock = system_clock(), bool tls = false,
         std::function<void(ApiConfig&)> adjust = {}) {
    cfg->host = "127.0.0.1";
    cfg->port = fake.port();
    cfg->use_ssl = tls;
    cfg->uuid = kUuid;
    cfg->secret = kSecret;
    // With waits that double from the minimum, four retries cost about 1 + 2 + 4 + 8 = 15 ms, so
    // the retry cases can run on the real clock.
    cfg->retry_wait_min = 1ms;
    cfg->retry_wait_max = 8ms;
    cfg->timeout = 5s;
    // Runs after the defaults, so a test can override any of them, and before the Api is built
    // from the configuration.
    if (adjust) adjust(*cfg);
    // A local copy lets the lambda hold the buffer itself; naming the member in the lambda would
    // need this and tie the sink to the Client's lifetime.
    auto keep = lines;
    Logger log(std::make_shared<Sink>([keep](std::string_view l) { keep->append(l); }), Level::trace);
    ApiOptions options;
    options.clock = &clock;
    options.registry = &registry;
    api = std::make_unique<Api>(cfg, "test", log, options);
  }
};

TEST(ApiConfig, AddressAndTokens) {
  ApiConfig cfg;
  // Pins the defaults: https, the public host and port 443, with the port printed even though it
  // is the standard one.
  EXPECT_EQ(cfg.api_addr(), "https://api.jorvane.example:443");
  cfg.use_ssl = false;
  cfg.port = 8080;
  cfg.host = "cloud.test";
  EXPECT_EQ(cfg.api_addr(), "http://cloud.test:8080");

  std::string bytes48;
  // Gives 1, 6, 11 and so on up to 47 * 5 + 1 = 236. The values fit a byte and are all different,
  // so a byte lost, swapped or shifted in decoding shows in the hex below.
  for (int i = 0; i < 48; ++i) bytes48.push_back(static_cast<char>(i * 5 + 1));
  // An encoder written out here, so the expected tokens do not depend on the code under test.
  // Three bytes become four characters, so 48 bytes give 64 characters without padding, while 47
  // and 49 bytes end in "=" and "==".
  auto b64 = [](std::string_view raw) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
      uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
      // Shifts of 18, 12, 6 and 0 take the 24 bits six at a time, highest first.
      for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    if (raw.size() - i == 1) {
      // One byte left: its 8 bits fill one character and the top two bits of the next, whose low
      // four bits stay zero.
      uint32_t v = uint8_t(raw[i]) << 16;
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += "==";
    } else if (raw.size() - i == 2) {
      // Two bytes left: 16 bits over three characters, the last one with two zero bits at its end.
      uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
      for (int s = 18; s >= 6; s -= 6) out += k[(v >> s) & 63];
      out += "=";
    }
    return out;
  };
  // Tokens that decode, but to 47 or 49 bytes, are "invalid token"; those that do not decode name
  // a position. "not base64!" fails at the space, index 3. A token cut to 63 characters fails at
  // 60, the start of its incomplete last group of four. In "QR==" the R stands for 17, binary
  // 010001, whose low four bits should be zero, hence byte 1.
  struct Case {
    std::string token;
    std::string error;  // empty: valid
  } cases[] = {
      {"", "empty token"},
      {b64(bytes48.substr(0, 47)), "invalid token"},
      {b64(bytes48 + "x"), "invalid token"},
      {"not base64!", "illegal base64 data at input byte 3"},
      {b64(bytes48).substr(0, 63), "illegal base64 data at input byte 60"},
      {"QR==", "illegal base64 data at input byte 1"},  // padding bits set
      {b64(bytes48), ""},
  };
  Logger quiet;
  for (const Case& c : cases) {
    auto r = api_credentials_from_token(c.token, quiet);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.token;
      EXPECT_EQ(r.error().text(), c.error) << c.token;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The secret is the first 32 bytes in lowercase hex: 1 is 01, and the last, 31 * 5 + 1 = 156,
    // is 9c.
    EXPECT_EQ(r->secret, "010f99cba6215a229878138ac4a753e0b20dd963caa987270b671405f490dc30");
    // The remaining 16 bytes make the uuid, from 32 * 5 + 1 = 161, or a1, to 236, or ec, grouped
    // 4-2-2-2-6 bytes with dashes.
    EXPECT_EQ(r->uuid, "a1a6abb0-b5ba-bfc4-c9ce-d3d8dde2e7ec");
  }
  // The setters leave the configuration alone on failure.
  ApiConfig c2;
  c2.uuid = "u";
  c2.secret = "s";
  c2.regtoken = "broken";
  Status s = c2.set_api_credentials_from_reg_token(quiet);
  ASSERT_FALSE(s.ok());
  // Both setters add their prefix, the outer one first. "brok" is a whole group and "en" is not,
  // so the position is 4.
  EXPECT_EQ(s.error().text(),
            "japi: SetApiCredentialsFromRegToken: japi: SetApiCredentialsFromToken: illegal base64 data at input byte 4");
  // The old pair must survive as a whole; a new uuid beside the old secret would be a mix that
  // belongs to nobody.
  EXPECT_EQ(c2.api_credentials(), (ApiCredentials{"u", "s"}));
  c2.regtoken = b64(bytes48);
  ASSERT_TRUE(c2.set_api_credentials_from_reg_token(quiet).ok());
  EXPECT_TRUE(is_valid_api_credentials(c2.api_credentials()));
  // An empty uuid alone is enough to make a pair invalid.
  EXPECT_FALSE(is_valid_api_credentials({"", "s"}));
}

// Replies of the fake, what the client makes of them, and the number of
// requests the fake saw.
TEST(Api, RetriesAndStatusMapping) {
  FakeReply r500 = FakeReply::json(500, "oops");
  FakeReply ok = FakeReply::json(200, R"({"status":200,"body":{"x":1}})");
  FakeReply with_id = FakeReply::json(403, "no");
  with_id.headers = {{"X-Request-Id", "rq-1"}};
  FakeReply busy = FakeReply::json(429, "slow down");
  // Zero seconds, so the retry after the 429 adds no real waiting to the test.
  busy.headers = {{"Retry-After", "0"}};
  FakeReply dropped;
  dropped.drop = true;
  FakeReply zipped = ok;
  zipped.gzip = true;
  // The get flag picks the method and with it the prefix of the error text, GetEx or PostEx. Five
  // requests are the first attempt plus four retries; a count of 1 says that the status is final.
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    bool get;
    size_t requests;
    std::string result;  // the body, or "error: <text>" with %s for the address
  } cases[] = {
      {"500 four times then 200", {r500, r500, r500, r500, ok}, false, 5, R"({"status":200,"body":{"x":1}})"},
      {"500 five times", {r500, r500, r500, r500, r500}, false, 5,
       "error: japi: PostEx: POST %s/v1/x giving up after 5 attempt(s): unexpected HTTP status 500 Internal Server "
       "Error"},
      {"501 at once", {FakeReply::json(501, "nope")}, false, 1, "error: japi: PostEx: bad request [], body: nope"},
      {"206 is not success", {FakeReply::json(206, "part")}, false, 1,
       "error: japi: PostEx: bad request [], body: part"},
      {"304 empty", {FakeReply::json(304, "")}, false, 1, ""},
      {"204", {FakeReply::json(204, "")}, false, 1, ""},
      {"404 without id", {FakeReply::json(404, "gone")}, true, 1, "error: japi: GetEx: request []: not found"},
      {"403 with id", {with_id}, true, 1, "error: japi: GetEx: request [rq-1]: access denied"},
      {"429 Retry-After", {busy, ok}, false, 2, R"({"status":200,"body":{"x":1}})"},
      {"dropped then 200", {dropped, ok}, true, 2, R"({"status":200,"body":{"x":1}})"},
      {"gzip reply", {zipped}, true, 1, R"({"status":200,"body":{"x":1}})"},
  };
  for (const Case& c : cases) {
    // A new fake and client for each case, so that request counts and unused replies do not leak
    // into the next one.
    FakeCloud fake;
    fake.script("/v1/x", c.replies);
    Client client(fake);
    Result<std::string> r = c.get ? client.api->get("/v1/x") : client.api->post("/v1/x", nullptr);
    std::string got = r ? *r : "error: " + r.error().text();
    std::string want = c.result;
    // The fake's address is known only once it runs, so the table holds %s and the address is
    // filled in here.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, fake.base());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(fake.requests_to("/v1/x").size(), c.requests) << c.name;
  }
  // Identities survive the wrapping.
  FakeCloud fake;
  // A 404 and a 403 are not retried, so each of the two calls below uses up exactly one reply, in
  // this order.
  fake.script("/v1/x", {FakeReply::json(404, ""), FakeReply::json(403, "")});
  Client client(fake);
  auto nf = client.api->get("/v1/x");
  auto ad = client.api->get("/v1/x");
  // Callers are meant to test the kind of error with is() and not by its text, which carries
  // prefixes and the request id.
  EXPECT_TRUE(nf.error().is(kNotFound));
  EXPECT_FALSE(nf.error().is(kAccessDenied));
  EXPECT_TRUE(ad.error().is(kAccessDenied));
}

TEST(Api, CredentialsHeadersAndWrongCredentials) {
  FakeCloud fake;
  fake.expect_credentials(kUuid, kSecret);
  Client good(fake);
  ASSERT_TRUE(good.api->get("/v1/x").ok());
  Client bad(fake, system_clock(), false, [](ApiConfig& c) { c.secret = "wrong"; });
  auto r = bad.api->get("/v1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kAccessDenied));
  auto seen = fake.requests();
  // One request from each client: the rejected credentials were not tried a second time. The first
  // entry belongs to the good client, which the header checks below rely on.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-jorvaneapi-uuid"), kUuid);
  EXPECT_EQ(seen[0].header("x-jorvaneapi-secret"), kSecret);
  EXPECT_EQ(seen[0].header("accept-encoding"), "gzip");
}

// Waits on a driven clock: 1, 2, 4, 8 s by default; Retry-After on 429 and
// 503 wins over the cap; a stop ends a wait at once with its error alone.
TEST(Api, BackOffWaitsAndCancel) {
  // Before each wait: the attempt is in (so the last wait is over), then
  // the new wait has begun.
  auto advance_until_done = [](ManualClock& clock, FakeCloud& fake, std::future<Result<std::string>>& f,
                               std::vector<std::chrono::milliseconds> steps) {
    // Step i belongs to the wait after attempt i + 1, so the fake must have seen that many
    // requests before the clock is moved.
    for (size_t i = 0; i < steps.size(); ++i) {
      auto step = steps[i];
      while (fake.requests().size() < i + 1) std::this_thread::sleep_for(1ms);
      // The clock may move only after the wait has been registered, since time advanced earlier
      // might not count towards it and the call would then hang.
      clock.await_waiters(1);
      // One millisecond short of the wait: still waiting.
      clock.advance(step - 1ms);
      // The clock is driven by hand but the client runs on a real thread, which needs some real
      // time to act if the wait ended too early.
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << step.count();
      clock.advance(1ms);
    }
    // Blocks until the attempt after the last wait has its reply. With too few steps listed, the
    // client would wait on a clock that nobody moves.
    return f.get();
  };
  {
    FakeCloud fake;
    FakeReply r500 = FakeReply::json(500, "x");
    fake.script("/v1/x", {r500, r500, r500, r500, FakeReply{}});
    ManualClock clock;
    Client client(fake, clock, false, [](ApiConfig& c) {
      // The first four doubled waits, 1 to 8 s, stay well below the 30 s cap, so the test sees the
      // doubling and not the cap.
      c.retry_wait_min = 1s;
      c.retry_wait_max = 30s;
    });
    auto f = std::async(std::launch::async, [&] { return client.api->get("/v1/x"); });
    // Fifteen seconds on the driven clock, but only some tens of milliseconds of real time.
    auto r = advance_until_done(clock, fake, f, {1000ms, 2000ms, 4000ms, 8000ms});
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
  {
    FakeCloud fake;
    FakeReply r503 = FakeReply::json(503, "x");
    r503.headers = {{"Retry-After", "60"}};  // above retry_wait_max
    fake.script("/v1/x", {r503, FakeReply{}});
    ManualClock clock;
    Client client(fake, clock, false, [](ApiConfig& c) { c.retry_wait_max = 2s; });
    auto f = std::async(std::launch::async, [&] { return client.api->get("/v1/x"); });
    // At 59999 ms the call must still be waiting although the cap is 2 s; the last millisecond
    // releases the second attempt.
    EXPECT_TRUE(advance_until_done(clock, fake, f, {60000ms}).ok());
  }
  {
    FakeCloud fake;
    // A standing reply answers each request to the path, where a script is used up reply by reply.
    fake.standing("/v1/x", FakeReply::json(500, "x"));
    ManualClock clock;
    Client client(fake, clock);
    Context ctx;
    auto f = std::async(std::launch::async, [&] { return client.api->get_ex(ctx, "/v1/x"); });
    // The client is now inside its first back-off. Nobody advances this clock, so the cancel below
    // is what ends the wait.
    clock.await_waiters(1);
    ctx.cancel();
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "japi: GetEx: context canceled");
    EXPECT_TRUE(r.error().is(kCancelledMark));
    // A call on a stopped context makes no attempt.
    auto again = client.api->get_ex(ctx, "/v1/x");
    EXPECT_EQ(again.error().text(), "japi: GetEx: GET " + fake.base() + "/v1/x giving up after 0 attempt(s): context canceled");
    // Still the one request from before the cancel: neither the interrupted wait nor the second
    // call sent another.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(Api, AttemptPastTimeoutIsRetriedAndCancelCutsATransfer) {
  FakeCloud fake;
  FakeReply slow;
  // Far longer than the 200 ms timeout, so the first attempt is cut off and the second gets the
  // next scripted reply at once.
  slow.delay = 3000ms;
  fake.script("/v1/slow", {slow, FakeReply{}});
  Client client(fake, system_clock(), false, [](ApiConfig& c) { c.timeout = 200ms; });
  RetryStatistics stats;
  auto r = client.api->get_ex({Context(), &stats}, "/v1/slow");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(stats.attempts.size(), 2u);
  // -1 stands for an attempt that ended without an HTTP status; the reason is then in its error
  // field.
  EXPECT_EQ(stats.attempts[0].status_code, -1);
  EXPECT_TRUE(stats.attempts[0].error.has_value());
  EXPECT_EQ(stats.attempts[1].status_code, 200);

  fake.script("/v1/slow", {slow});
  // This client keeps the 5 s timeout, which is above the reply's 3 s delay, so a timeout cannot
  // be mistaken for the cancel.
  Client patient(fake);
  Context ctx;
  auto start = std::chrono::steady_clock::now();
  auto f = std::async(std::launch::async, [&] { return patient.api->get_ex(ctx, "/v1/slow"); });
  // Gives the request time to reach the fake, so that the cancel hits a running transfer and not a
  // call that has yet to start.
  std::this_thread::sleep_for(100ms);
  ctx.cancel();
  auto cut = f.get();
  // The limit lies below the 3 s delay: a call that sat out the reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is(kCancelledMark)) << cut.error().text();
}

TEST(Api, RetryStatisticsRecordEveryAttempt) {
  FakeCloud fake;
  FakeReply dropped;
  dropped.drop = true;
  // The drop comes first, on a fresh connection (curl itself sends again a
  // request whose reused connection turned out closed).
  fake.script("/v1/x", {dropped, FakeReply::json(502, ""), FakeReply{}});
  Client client(fake);
  RetryStatistics stats;
  ASSERT_TRUE(client.api->post_ex({Context(), &stats}, "/v1/x", nullptr, kJson).ok());
  ASSERT_EQ(stats.attempts.size(), 3u);
  EXPECT_EQ(stats.attempts[0].status_code, -1);
  EXPECT_TRUE(stats.attempts[0].error.has_value());
  EXPECT_EQ(stats.attempts[1].status_code, 502);
  // An HTTP failure is told by its status alone; the error field is for attempts that got no
  // reply, like the dropped one before.
  EXPECT_FALSE(stats.attempts[1].error.has_value());
  EXPECT_EQ(stats.attempts[2].status_code, 200);
}

TEST(Api, QueryAndBodyEncodings) {
  FakeCloud fake;
  Client client(fake);
  // Keys are written in sorted order while the values of one key keep the order given, so b stays
  // 2 then 1. The space becomes a plus sign.
  GetArgs args{{"b", {"2", "1"}}, {"a", {"x y"}}};
  ASSERT_TRUE(client.api->get("/v1/q", &args).ok());
  GetArgs brackets{{"filter[status]", {"ready"}}};
  // Parameters already in the path are merged with the arguments and sorted together: a from the
  // path, filter from the arguments, then z.
  ASSERT_TRUE(client.api->get("/v1/q?z=1&a=0", &brackets).ok());
  ASSERT_TRUE(client.api->get("/v1/q").ok());
  auto seen = fake.requests_to("/v1/q");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, "a=x+y&b=2&b=1");
  EXPECT_EQ(seen[1].query, "a=0&filter%5Bstatus%5D=ready&z=1");
  EXPECT_EQ(seen[2].query, "");

  // A null body is sent as an empty map in each encoding: "{}" in JSON, the single byte 0x80 in
  // MessagePack, and gzipped "{}" as an octet stream.
  for (auto type : {kJson, kMsgpack, kOctetStream})
    ASSERT_TRUE(client.api->post_ex({}, "/v1/p", nullptr, type).ok()) << type;
  // Covers the awkward values in one body: HTML characters, quotes, a byte that is not valid
  // UTF-8, a fraction, null, a bool and a negative number.
  Body body = {{"k", "<a href=\"x\">&\xff"}, {"n", 1}, {"f", 0.5}, {"l", {nullptr, true, -2}}};
  ASSERT_TRUE(client.api->post_ex({}, "/v1/p", &body, kJson).ok());
  auto bad = client.api->post_ex({}, "/v1/p", nullptr, "text/plain");
  EXPECT_EQ(bad.error().text(), "japi: PostEx: unsupported content type: text/plain");
  auto posts = fake.requests_to("/v1/p");
  // Three empty bodies and one filled one; the unsupported content type was refused before
  // anything was sent.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].body, "{}");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  EXPECT_EQ(posts[1].body, "\x80");
  EXPECT_EQ(posts[1].header("content-type"), "application/msgpack");
  EXPECT_EQ(gunzip(posts[2].body), "{}");
  // The compressed body is the payload itself, so it must not be announced as a content encoding.
  EXPECT_FALSE(posts[2].has_header("content-encoding"));
  // Declared order, "<>&" escaped, a stray byte as U+FFFD (no throw).
  EXPECT_EQ(posts[3].body, R"({"k":"\u003ca href=\"x\"\u003e\u0026)" "\xef\xbf\xbd" R"(","n":1,"f":0.5,"l":[null,true,-2]})");
}

TEST(Api, UserRecordAndCache) {
  FakeCloud fake;
  fake.script("/v1/user", {FakeReply::json(200, R"({"status":200,"body":{"client_id":7,"id":3,"cloud_node_id":9,)"
                                                 R"("client_uuid":"c-1","type":"node","extra":true}})"),
                           FakeReply::json(500, "")});
  // Without retries the scripted 500 costs one request, which keeps the count at the end exact.
  Client client(fake, system_clock(), false, [](ApiConfig& c) { c.retry_max = 0; });
  // Reading the cache does not fetch: before the first call there is a null pointer and the fake
  // sees no request.
  EXPECT_EQ(client.api->get_cached_user(), nullptr);
  auto u = client.api->cached_user({});
  ASSERT_TRUE(u.ok()) << u.error().text();
  // The JSON field "extra" has no counterpart in the record and is ignored, so the cloud may add
  // fields.
  EXPECT_EQ(*u, (UserResponse{7, "c-1", 3, 9, "node"}));
  EXPECT_TRUE(client.api->cached_user({}).ok());  // from the cache
  // user() asks the cloud even though a record is cached, and so receives the scripted 500.
  EXPECT_FALSE(client.api->user({}).ok());        // a failure keeps the cache
  ASSERT_NE(client.api->get_cached_user(), nullptr);
  EXPECT_EQ(client.api->get_cached_user()->id, 3);
  // One request filled the cache and one failed; the second cached_user() call sent nothing.
  EXPECT_EQ(fake.requests_to("/v1/user").size(), 2u);
}

// Bytes counted on the client's sockets equal those the fake counted on
// its own; one connection serves a hundred calls; every attempt is counted.
TEST(Api, MeteringMatchesTheSocketsAndConnectionsAreReused) {
  FakeCloud fake;
  // Kept outside the block because the client is gone by the time the value is checked.
  uint64_t opened = 0;
  {
    Client client(fake);
    ASSERT_TRUE(client.api->metered());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.api->post("/v1/user", nullptr).ok());
    opened = client.api->connections_opened();
    std::string text = client.registry.expose();
    EXPECT_NE(text.find("jorvane_jcli_api_request_count{component=\"test\"} 100"), std::string::npos) << text;
    EXPECT_NE(text.find("jorvane_jcli_api_latency_ms_count{component=\"test\",uri=\"/v1/user\"} 100"),
              std::string::npos)
        << text;
    client.api.reset();  // closes the connection: its last bytes are counted
    // The fake's totals are final only when its side of the connection has ended too; comparing
    // earlier could miss the last bytes.
    fake.wait_connections_ended();
    text = client.registry.expose();
    // Searches for a newline, the name and a space, so a longer metric name or a HELP line does
    // not match; the two extra characters explain the + 2. A metric that is absent reads as 0. The
    // lambda refers to text and so sees the newly exposed version.
    auto value = [&](const std::string& name) {
      size_t at = text.find("\n" + name + " ");
      return at == std::string::npos ? uint64_t(0) : std::stoull(text.substr(at + name.size() + 2));
    };
    // The directions cross over: what the client receives is what the fake sent.
    EXPECT_EQ(value("jorvane_jcli_api_bytes_rx_total"), fake.bytes_tx());
    EXPECT_EQ(value("jorvane_jcli_api_bytes_tx_total"), fake.bytes_rx());
    EXPECT_EQ(value("jorvane_jcli_api_bytes_rx{component=\"test\"}"), fake.bytes_tx());
    // Guards against two zeros passing as equal: a hundred requests must come to more than 5000
    // bytes.
    EXPECT_GT(fake.bytes_rx(), 100u * 50);
  }
  EXPECT_EQ(opened, 1u);
  // Has to be checked before the clients below, which open connections to the same fake.
  EXPECT_EQ(fake.connections(), 1u);

  // Both "no" and an empty value switch metering off, and calls must work all the same.
  for (const char* off : {"no", ""}) {
    ScopedEnv env("JORVANE_THROUGHPUT_METRICS", off);
    Client client(fake);
    EXPECT_FALSE(client.api->metered()) << off;
    ASSERT_TRUE(client.api->post("/v1/user", nullptr).ok());
    // The registry stays completely empty, so the request counter and latency are gone as well as
    // the byte counts.
    EXPECT_EQ(client.registry.expose(), "") << off;
  }
  // The value is accepted in capitals too.
  ScopedEnv on("JORVANE_THROUGHPUT_METRICS", "TRUE");
  EXPECT_TRUE(Client(fake).api->metered());
}

TEST(Api, TraceLogHoldsNoSecretNorToken) {
  FakeCloud fake;
  // The registration reply carries a token in its body, which puts a secret in the response as
  // well as in the request headers.
  fake.standing("/v3/node/register",
                FakeReply::json(200, R"({"status":200,"body":{"token":"c2VjcmV0LXJlZ2lzdHJhdGlvbi10b2tlbg=="}})"));
  Client client(fake);
  ASSERT_TRUE(client.api->create_cloud_node({}, "host-1").ok());
  ASSERT_TRUE(client.api->post("/v1/user", nullptr).ok());
  // The token decoder takes a logger of its own, so this one appends to the same buffer and a
  // single search covers both sources.
  Logger log(std::make_shared<Sink>([&](std::string_view l) { client.lines->append(l); }), Level::trace);
  (void)api_credentials_from_token("c2YethF5OSZdE5whnSRewJunls51k9uvew==", log);
  const std::string& lines = *client.lines;
  // These three lines must be present first; with an empty log the two absence checks below would
  // prove nothing.
  EXPECT_NE(lines.find("performing request"), std::string::npos);
  EXPECT_NE(lines.find("got response from API"), std::string::npos);
  EXPECT_NE(lines.find("ApiCredentialsFromToken: decoding token"), std::string::npos);
  EXPECT_EQ(lines.find(kSecret), std::string::npos);
  // The padding is left out of the search text, so a token logged without its "==" is found too.
  EXPECT_EQ(lines.find("c2VjcmV0LXJlZ2lzdHJhdGlvbi10b2tlbg"), std::string::npos);
}

TEST(Api, RedirectsCarryCredentialsOnlyToTheBaseOrigin) {
  // Both fakes run on the same machine but on different ports, which already makes them different
  // origins.
  FakeCloud elsewhere;
  FakeCloud fake;
  fake.script("/v1/moved", {FakeReply::redirect(302, "/v1/here")});
  fake.script("/v1/away", {FakeReply::redirect(307, elsewhere.base() + "/v1/there")});
  Client client(fake);
  ASSERT_TRUE(client.api->get("/v1/moved").ok());
  ASSERT_TRUE(client.api->post("/v1/away", nullptr).ok());
  auto here = fake.requests_to("/v1/here");
  ASSERT_EQ(here.size(), 1u);
  // The redirect stayed on the base origin, so the second request must carry the credentials
  // again.
  EXPECT_EQ(here[0].header("x-jorvaneapi-secret"), kSecret);
  auto there = elsewhere.requests_to("/v1/there");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(there[0].body, "{}");
  EXPECT_FALSE(there[0].has_header("x-jorvaneapi-secret"));
  EXPECT_FALSE(there[0].has_header("x-jorvaneapi-uuid"));

  fake.standing("/v1/loop", FakeReply::redirect(302, "/v1/loop"));
  auto loop = client.api->get("/v1/loop");
  ASSERT_FALSE(loop.ok());
  // The redirect limit counts as a final error: a retry would only walk the same loop again.
  EXPECT_NE(loop.error().text().find("giving up after 1 attempt(s)"), std::string::npos) << loop.error().text();
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos);
}

// JORVANE_DUMP_HITS writes the encoded batch to /tmp only when the debug
// level is on; the file is new, mode 0600, and holds exactly the body.
TEST(Api, HitDumpsOnlyAtDebugLevel) {
  ScopedEnv dump("JORVANE_DUMP_HITS", "yes");
  // Dumps go to /tmp, where other runs of this test may write theirs at
  // the same time: only dumps holding this process's hit count.
  const std::string hit = "request of " + std::to_string(::getpid());
  // Returns the names present at this moment; comparing two such sets, before and after an export,
  // gives the new file. If /tmp cannot be opened the set is empty.
  auto dumps = [&hit] {
    std::set<std::string> names;
    if (DIR* d = ::opendir("/tmp")) {
      while (dirent* e = ::readdir(d)) {
        std::string n = "/tmp/" + std::string(e->d_name);
        if (!std::string_view(e->d_name).starts_with("hits_") || !n.ends_with(".msgpack")) continue;
        std::ifstream in(n, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A plain text search works on the binary file because MessagePack stores the bytes of a
        // string unchanged.
        if (content.find(hit) != std::string::npos) names.insert(n);
      }
      ::closedir(d);
    }
    return names;
  };
  FakeCloud fake;
  // The variable is set in both rounds and just the log level differs, so the level alone decides
  // whether a file appears.
  for (Level level : {Level::info, Level::debug}) {
    auto before = dumps();
    auto cfg = std::make_shared<ApiConfig>();
    cfg->host = "127.0.0.1";
    cfg->port = fake.port();
    cfg->use_ssl = false;
    Registry registry;
    ApiOptions o;
    o.registry = &registry;
    // The sink writes here by reference, so this must be declared before the Api and outlive it.
    std::string lines;
    Api api(cfg, "test", Logger(std::make_shared<Sink>([&](std::string_view l) { lines += l; }), level), o);
    HitsExporter batch(api, 1);
    ASSERT_TRUE(batch.add_hit(hit).ok());
    ASSERT_TRUE(batch.export_batch().ok());
    auto after = dumps();
    std::vector<std::string> fresh;
    for (auto& n : after)
      if (!before.count(n)) fresh.push_back(n);
    if (level == Level::info) {
      EXPECT_TRUE(fresh.empty());
      continue;
    }
    ASSERT_EQ(fresh.size(), 1u) << lines;
    struct stat st{};
    ASSERT_EQ(::stat(fresh[0].c_str(), &st), 0);
    // The mask drops the file type bits that stat reports along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(fresh[0], std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last request the fake saw is this round's export, so the file is compared with what
    // really went over the wire.
    EXPECT_EQ(content, fake.requests().back().body);
    EXPECT_NE(lines.find("dumping hits"), std::string::npos);
    ::unlink(fresh[0].c_str());
  }
}

// The certificates are made once for the suite and shared by its tests, in a directory that is
// removed at the end.
class ApiTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/japi_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(testing::make_test_certificates(dir_));
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static std::string file(const char* name) { return dir_ + "/" + name; }
  static inline std::string dir_;
};

TEST_F(ApiTls, CertificatesHostNamesAndCounts) {
  testing::TlsFiles good{file("server.pem"), file("server.key")};
  testing::TlsFiles self{file("self.pem"), file("self.key")};
  testing::TlsFiles other{file("other.pem"), file("other.key")};
  // Points the clients at the test CA and must be in place before they connect. The temporary
  // string may die after this statement, since setenv copies the value and ScopedEnv keeps just
  // the name.
  ScopedEnv ca("SSL_CERT_FILE", file("ca.pem").c_str());
  {
    FakeCloud fake(&good);
    {
      Client client(fake, system_clock(), true);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.api->get("/v1/x").ok());
      EXPECT_EQ(client.api->connections_opened(), 1u);
      client.api.reset();
      fake.wait_connections_ended();
      std::string text = client.registry.expose();
      // The newline after the number makes the match exact; without it 12 would also be found in
      // 123.
      EXPECT_NE(text.find("jorvane_jcli_api_bytes_rx_total " + std::to_string(fake.bytes_tx()) + "\n"),
                std::string::npos)
          << text << fake.bytes_tx();
      EXPECT_NE(text.find("jorvane_jcli_api_bytes_tx_total " + std::to_string(fake.bytes_rx()) + "\n"),
                std::string::npos)
          << text << fake.bytes_rx();
    }
    // A redirect from https to http is refused.
    FakeCloud plain;
    fake.script("/v1/down", {FakeReply::redirect(302, plain.base() + "/v1/x")});
    Client client(fake, system_clock(), true);
    auto down = client.api->get("/v1/down");
    ASSERT_FALSE(down.ok());
    EXPECT_NE(down.error().text().find("redirect from https to http refused"), std::string::npos);
    // The refusal comes before any request to the http address, so nothing was sent in the clear.
    EXPECT_TRUE(plain.requests().empty());
  }
  for (const testing::TlsFiles* bad : {&self, &other}) {
    FakeCloud fake(bad);
    Client client(fake, system_clock(), true);
    auto r = client.api->get("/v1/x");
    ASSERT_FALSE(r.ok());
    // A certificate that fails verification is a final error: another attempt would meet the same
    // certificate.
    EXPECT_NE(r.error().text().find("giving up after 1 attempt(s)"), std::string::npos) << r.error().text();
    // The handshake failed before any HTTP was sent, so the fake never saw the request or its
    // credentials.
    EXPECT_TRUE(fake.requests().empty());
    // The same server is reached once ca_verify is off, which shows that verification was what
    // stopped the first client; the setting also has to appear in the log.
    Client lax(fake, system_clock(), true, [](ApiConfig& c) { c.ca_verify = false; });
    EXPECT_TRUE(lax.api->get("/v1/x").ok());
    EXPECT_NE(lax.lines->find("ca_verify: false"), std::string::npos);
  }
}

TEST(Api, ProxyChoice) {
  // The proxy for http, the proxy for https, and the list of hosts to reach directly.
  http::ProxyEnv env{"http://proxy:3128", "http://sproxy:3128", "internal.test,.corp.test,10.0.0.0/8,host.test:8443"};
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* proxy;
  } cases[] = {
      {"https", "api.jorvane.example", 443, "http://sproxy:3128"},
      {"http", "api.jorvane.example", 80, "http://proxy:3128"},
      {"https", "127.0.0.1", 443, ""},
      {"https", "localhost", 443, ""},
      {"https", "[::1]", 443, ""},
      {"https", "internal.test", 443, ""},
      {"https", "a.internal.test", 443, ""},
      {"https", "corp.test", 443, "http://sproxy:3128"},  // ".corp.test": subdomains only
      {"https", "x.corp.test", 443, ""},
      {"https", "10.1.2.3", 443, ""},
      {"https", "11.1.2.3", 443, "http://sproxy:3128"},
      {"https", "host.test", 8443, ""},
      {"https", "host.test", 443, "http://sproxy:3128"},
  };
  for (const Case& c : cases) EXPECT_EQ(env.proxy_for(c.scheme, c.host, c.port), c.proxy) << c.host << ":" << c.port;
  // A lone "*" in the list switches the proxy off for any host.
  EXPECT_EQ((http::ProxyEnv{"p", "p", "*"}).proxy_for("https", "x.test", 443), "");
}

}  // namespace
}  // namespace jorvane::svc::japi
