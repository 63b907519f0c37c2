// The cloud client and the cloud configuration worker against the fake
// cloud, through the runner's cloud API client.
#include <gtest/gtest.h>

#include "apid_cloudconfig.h"
#include "fake_cloud.h"

#include <thread>

namespace jorvane::apid {
namespace {

using svc::testing::FakeCloud;
using svc::testing::FakeReply;

const char kUuid[] = "3f0a9b4e-7c1d-4e2a-9b8c-0d1e2f3a4b5c";
const char kSecret[] = "5ecre7000000000000000000000000000000000000000000000000000000abcd";

// Polls until `pred` holds (a bounded wait for another task's step).
bool eventually(const std::function<bool()>& pred) {
  for (int k = 0; k < 10000; k++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct CloudFixture : ::testing::Test {
  FakeCloud fake;
  svc::japi::ApiConfig section;  // what node.yaml says; read at each refresh
  std::mutex section_mu;
  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  svc::Logger log{std::make_shared<svc::Sink>([keep = lines](std::string_view l) { keep->append(l); }),
                  svc::Level::trace};
  std::vector<std::string> reported;
  std::mutex reported_mu;
  svc::ManualClock clock;
  std::shared_ptr<DefaultClient> client;
  std::atomic<int> refreshes{0};
  std::shared_ptr<ConfigStore> store = std::make_shared<ConfigStore>();

  CloudFixture() {
    section.host = "127.0.0.1";
    section.port = fake.port();
    section.use_ssl = false;
    section.uuid = kUuid;
    section.secret = kSecret;
    section.retry_max = 0;
    section.timeout = std::chrono::seconds(5);
    fake.standing("/v1/user", FakeReply::json(200, R"({"status":200,"body":{"clientid":7}})"));
    ApiRefresher refresher = [this](const Context&, const svc::Logger& l, std::shared_ptr<CloudApi>* place) -> Status {
      std::lock_guard lock(section_mu);
      refreshes++;
      auto cfg = std::make_shared<const svc::japi::ApiConfig>(section);
      *place = std::make_shared<ApiWrapper>(std::make_shared<svc::japi::Api>(cfg, "api_discovery", l));
      return Status::success();
    };
    client = std::make_shared<DefaultClient>(log, refresher, [this](const Error& e) {
      std::lock_guard lock(reported_mu);
      reported.push_back(e.text());
    }, std::chrono::seconds(10), clock);
  }

  void main_reply(const std::string& body) {
    fake.standing("/v1/clients/7/apid/nodeapi/config", FakeReply::json(200, body));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }
};

constexpr char kEnabled[] = R"({"status":200,"body":{"enabled":true,"protocols":{"rest":true}}})";

TEST_F(CloudFixture, InitFetchesEverythingWhenEnabled) {
  ASSERT_TRUE(client->Init({}).ok());
  main_reply(kEnabled);
  fake.standing("/v3/appstructure/pii_recognizer", FakeReply::json(200, R"({"body":{"objects":[
      {"entity":"EMAIL","enabled":true,"recognizer_configuration":{"patterns":[{"name":"e","regex":"@","score":0.5}]}},
      {"entity":"BAD","enabled":true,"recognizer_configuration":{"patterns":[{"name":"p","regex":"(","score":0.5}]}}]}})"));
  fake.standing("/v1/clients/7/apid/nodeapi/config/auth-parameters",
                FakeReply::json(200, R"({"body":{"points":[["header","AUTHORIZATION"]]}})"));
  CloudConfigWorker worker(log, client, store, kAdditionalConfigPeriod, clock);
  ASSERT_TRUE(worker.Init({}).ok());
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "POST /v1/user", "GET /v1/clients/7/apid/nodeapi/config", "GET /v3/appstructure/pii_recognizer",
                         "GET /v1/clients/7/apid/nodeapi/config/extension-whitelist",
                         "GET /v1/clients/7/apid/nodeapi/config/auth-parameters",
                         "GET /v3/appstructure/pii_blacklist?clientid=7"}));
  Config c = store->CloudConfig();
  EXPECT_TRUE(c.APIDiscovery.Enabled);
  ASSERT_TRUE(c.PIIRules);
  ASSERT_EQ(c.PIIRules->size(), 1u);  // the rule RE2 refuses is left out
  EXPECT_EQ((*c.PIIRules)[0].Entity, "EMAIL");
  EXPECT_NE(lines->find("can't create PII recognizer"), std::string::npos);
  EXPECT_TRUE(c.AuthMatcher->Exists({"header", "AUTHORIZATION"}));
}

TEST_F(CloudFixture, DisabledFetchesOnlyTheMainConfiguration) {
  ASSERT_TRUE(client->Init({}).ok());
  main_reply(R"({"status":200,"body":{"enabled":false}})");
  CloudConfigWorker worker(log, client, store, kAdditionalConfigPeriod, clock);
  ASSERT_TRUE(worker.Init({}).ok());
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/user", "GET /v1/clients/7/apid/nodeapi/config"}));
  EXPECT_FALSE(store->IsAPIDiscoveryEnabled());
  main_reply(R"({"status":200})");  // no body: the disabled default
  ASSERT_TRUE(worker.RunMainConfig({}).ok());
  EXPECT_FALSE(store->CloudConfig().APIDiscovery.Types.Rest);

  // Turned on: the next additional tick fetches the rest.
  main_reply(kEnabled);
  Context ctx;
  std::thread t([&] { worker.RunAsDaemon(ctx); });
  const size_t before = fake.requests_to("/v1/clients/7/apid/nodeapi/config").size();
  clock.await_waiters(1);
  clock.advance(std::chrono::seconds(10));  // main tick
  ASSERT_TRUE(eventually([&] { return store->IsAPIDiscoveryEnabled(); }));
  EXPECT_EQ(fake.requests_to("/v1/clients/7/apid/nodeapi/config").size(), before + 1);
  clock.advance(std::chrono::seconds(50));  // additional tick at 60 s
  EXPECT_TRUE(eventually([&] { return !fake.requests_to("/v3/appstructure/pii_blacklist").empty(); }));
  ctx.cancel();
  t.join();
}

TEST_F(CloudFixture, FailedFetchKeepsThePreviousConfiguration) {
  ASSERT_TRUE(client->Init({}).ok());
  main_reply(kEnabled);
  CloudConfigWorker worker(log, client, store, kAdditionalConfigPeriod, clock);
  ASSERT_TRUE(worker.Init({}).ok());
  fake.standing("/v1/clients/7/apid/nodeapi/config/extension-whitelist", FakeReply::json(500, "oops"));
  main_reply(R"({"status":200,"body":{"enabled":false}})");
  Status st = worker.RunAdditionalConfig({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("fetch additional config: can't get extension whitelist: "
                                    "can't get extension whitelist: japi: GetEx:", 0), 0u)
      << st.error().text();
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_TRUE(store->CloudConfig().AuthMatcher);  // the earlier fetch stays

  fake.standing("/v1/clients/7/apid/nodeapi/config", FakeReply::json(200, "not json"));
  st = worker.RunMainConfig({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("can't get client config: can't parse api discovery config: ", 0), 0u);
  EXPECT_TRUE(store->IsAPIDiscoveryEnabled());
  EXPECT_EQ(reported.size(), 2u);
}

TEST_F(CloudFixture, RefreshSendsChangedSecrets) {
  fake.expect_credentials(kUuid, kSecret);
  ASSERT_TRUE(client->Init({}).ok());
  main_reply(kEnabled);
  ASSERT_TRUE(client->GetClientConfig({}).ok());
  const std::string changed = std::string(kSecret).replace(0, 4, "c4a7");
  {
    std::lock_guard lock(section_mu);
    section.secret = changed;
  }
  fake.expect_credentials(kUuid, changed);
  EXPECT_FALSE(client->GetClientConfig({}).ok());  // the old handle keeps the old secret
  Context ctx;
  std::thread t([&] { client->RunAsDaemon(ctx); });
  clock.await_waiters(1);
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return refreshes.load() == 2; }));
  ctx.cancel();
  t.join();
  EXPECT_TRUE(client->GetClientConfig({}).ok()) << fake.requests().back().path;
}

TEST_F(CloudFixture, SendCallPoints) {
  ASSERT_TRUE(client->Init({}).ok());
  svc::japi::Body body = {{"env_app", 5}, {"call_points", svc::japi::Body::array()}};
  ASSERT_TRUE(client->SendCallPoints({}, body).ok());
  auto posted = fake.requests_to("/v1/clients/7/apid/nodeapi/call-points");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"env_app":5,"call_points":[]})");
  fake.standing("/v1/clients/7/apid/nodeapi/call-points", FakeReply::json(500, ""));
  Status st = client->SendCallPoints({}, body);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("can's send call points: ", 0), 0u);
}

}  // namespace
}  // namespace jorvane::apid
