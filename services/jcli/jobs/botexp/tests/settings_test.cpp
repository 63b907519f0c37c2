// The bot-session client settings from the cloud's four replies (decoded
// by the cloud client's own decoders): which clients get settings, the
// filter, the identification groups and export points, and when a
// client's version rises.
#include <gtest/gtest.h>

#include <cmath>

#include "jobs/botexp/botexp_settings.h"

namespace jorvane::jcli::botexp {
namespace {

namespace japi = svc::japi;
using nlohmann::json;

// A failed decode is recorded with EXPECT, not ASSERT, because ASSERT macros need a function
// returning void. The caller still gets a value, so a bad text shows up as this failure plus
// whatever the later checks make of the result.
template <typename T>
T decoded(const char* text) {
  T out{};
  svc::Status st = japi::decode(json::parse(text), &out);
  EXPECT_TRUE(st.ok()) << st.error().text();
  return out;
}

// Takes only the clients object as text, wraps it, and puts the lists into the order the tests
// rely on: "applications":[9,3] becomes {3, 9} and "acl_list":["grey","block"] becomes {"block",
// "grey"}.
japi::BotSettings bot(const char* clients) {
  japi::BotSettings b = decoded<japi::BotSettings>((std::string(R"({"clients":)") + clients + "}").c_str());
  for (auto& [uuid, c] : b.clients) {  // as the client's call leaves them
    std::sort(c.acl_list.begin(), c.acl_list.end());
    // With all applications allowed the single ids are dropped, so the "all applications" row
    // below ends with an empty list although its text names 3 and 9.
    if (c.all_apps) c.apps.clear();
    std::sort(c.apps.begin(), c.apps.end());
  }
  return b;
}

// On a failed conversion the failure is recorded and empty settings are returned, so the result is
// never dereferenced without a value.
SessionIdentSettings ident(const char* text) {
  auto s = session_ident_settings(decoded<japi::SessionIdentResponse>(text));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : SessionIdentSettings{};
}
SessionExportSettings exporting(const char* text) {
  auto s = session_export_settings(decoded<japi::SessionExportResponse>(text));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : SessionExportSettings{};
}

// One pair of braces per group, with the points inside in their stored order, so a single string
// comparison checks membership, grouping and order at once.
std::string groups_text(const SessionIdentConf& c) {
  std::string out;
  for (const auto& g : c.Groups) {
    out += "{";
    for (const auto& p : g) out += p.String();
    out += "}";
  }
  return out;
}
std::string points_text(const std::vector<sreq::Point>& ps) {
  std::string out;
  for (const auto& p : ps) out += p.String();
  return out;
}

// The default holds one rule of priority 2. Client u1 has rules of priority 1 and 2, with the
// points of the first written as b, a, c to show the reordering; u2 has no rules of its own.
constexpr char kIdent[] = R"({"partner_schema":true,
  "default":[{"rules":[{"priority":2,"points":{"d":["header","X-D"]}}]}],
  "clients":{"u1":{"client_id":11,"configs":[{"rules":[
       {"priority":1,"points":{"b":["header","X-B"],"a":["get","a"],"c":["cookie","c"]}},
       {"priority":2,"points":{"z":["header","X-Z"]}}]}]},
             "u2":{"client_id":12,"configs":[]}}})";

TEST(BotexpSettings, IdentificationGroups) {
  SessionIdentSettings s = ident(kIdent);
  EXPECT_TRUE(s.Partner);
  ASSERT_EQ(s.ClientConfigs.size(), 2u);
  // Points of a rule by name; the default rule of priority 2 replaces the
  // client's.
  EXPECT_EQ(s.ClientConfigs["u1"].ClientId, 11);
  // The priority 1 rule gives a, b, c, that is [get a][header X-B][cookie c]. For priority 2 the
  // default's X-D stands in place of the client's X-Z.
  EXPECT_EQ(groups_text(s.ClientConfigs["u1"]), "{[get a][header X-B][cookie c]}{[header X-D]}");
  // A client with an empty config list still gets the default's group.
  EXPECT_EQ(groups_text(s.ClientConfigs["u2"]), "{[header X-D]}");
  // The reply itself decodes; it is the conversion that refuses a point given as a bare text, and
  // one such point fails the whole result instead of being skipped.
  auto bad = session_ident_settings(decoded<japi::SessionIdentResponse>(
      R"({"clients":{"u":{"client_id":1,"configs":[{"rules":[{"priority":1,"points":{"a":"header"}}]}]}}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), R"(invalid point "header": not a list)");
}

TEST(BotexpSettings, ExportPoints) {
  SessionExportSettings s = exporting(R"({"partner_schema":false,
    "default":[{"rules":[{"point":["header","X-S"],"sensitive":false},{"point":["get","q"],"sensitive":true}]}],
    "clients":{"u1":{"client_id":21,"configs":[{"rules":[{"point":["header","X-S"],"sensitive":true},
      {"sensitive":true},{"point":["cookie","c"],"sensitive":false},{"point":["cookie","c"],"sensitive":true}]}]}}})");
  const SessionExportConf& c = s.ClientConfigs["u1"];
  EXPECT_EQ(c.ClientId, 21);
  // The client's rule for X-S wins over the default's; a rule without a
  // point is skipped; the first rule for a point wins.
  EXPECT_EQ(points_text(c.SensitivePoints), "[header X-S][get q]");
  EXPECT_EQ(points_text(c.NotSensitivePoints), "[cookie c]");
}

TEST(BotexpSettings, ClientsAndVersions) {
  const SessionIdentSettings id = ident(kIdent);
  const SessionExportSettings ex =
      exporting(R"({"clients":{"u1":{"client_id":21,"configs":[{"rules":[{"point":["get","a"]}]}]}}})");
  // The ids are given out of order on purpose; the filter check below expects 3 before 9.
  const japi::BotSettings kessrin =
      bot(R"({"u1":{"client_id":11,"applications":[9,3],"acl_list":["grey","block"]},"u3":{"client_id":13}})");
  const japi::SamplingSettings sampling{60, 100};
  // Starting from empty settings, a client that gets settings begins at version 1, the base for
  // the rows below.
  Settings s1 = Settings{}.Update(kessrin, id, ex, sampling);
  // u3 is only in the kessrin settings: nothing; u2 only in the
  // identification settings: not kessrin-active, no export settings.
  ASSERT_EQ(s1.clientSettings.size(), 2u);
  const ClientSettings& u1 = s1.clientSettings["u1"];
  EXPECT_EQ(u1.requestProcessorVersion, 1u);
  EXPECT_TRUE(u1.clientFilter.KessrinActive);
  EXPECT_TRUE(u1.clientFilter.Partner);
  EXPECT_EQ(u1.clientFilter.Apps, (std::vector<int64_t>{3, 9}));
  EXPECT_EQ(u1.clientFilter.AclList, (std::vector<std::string>{"block", "grey"}));
  ASSERT_TRUE(u1.sessionExportConf);
  const ClientSettings& u2 = s1.clientSettings["u2"];
  EXPECT_FALSE(u2.clientFilter.KessrinActive);
  EXPECT_TRUE(u2.clientFilter.Apps.empty());
  EXPECT_FALSE(u2.sessionExportConf);

  // Sampling applies to both clients, so a change there raises both versions. The kessrin rows
  // touch only u1, since u2 has no kessrin entry in any of them and stays at 1.
  struct Row {
    const char* name;
    japi::BotSettings kessrin;
    std::optional<japi::SamplingSettings> sampling;
    uint64_t u1, u2;  // the versions after the poll
  } rows[] = {
      {"same poll", kessrin, sampling, 1, 1},
      {"changed threshold", kessrin, japi::SamplingSettings{60, 50}, 2, 2},
      {"changed period", kessrin, japi::SamplingSettings{30, 100}, 2, 2},
      {"NaN period", kessrin, japi::SamplingSettings{std::nanf(""), 100}, 2, 2},
      {"no sampling", kessrin, std::nullopt, 2, 2},
      {"u1 gains an acl entry",
       bot(R"({"u1":{"client_id":11,"applications":[3,9],"acl_list":["grey","block","none"]}})"), sampling, 2, 1},
      {"kessrin not found", japi::BotSettings{}, sampling, 2, 1},
      {"all applications", bot(R"({"u1":{"client_id":11,"applications":[3,9],"all_applications":true,
                                        "acl_list":["block","grey"]}})"),
       sampling, 2, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts again from s1, so versions do not add up from row to row: 1 means unchanged
    // and 2 means one rise.
    Settings s2 = s1.Update(r.kessrin, id, ex, r.sampling);
    EXPECT_EQ(s2.clientSettings["u1"].requestProcessorVersion, r.u1);
    EXPECT_EQ(s2.clientSettings["u2"].requestProcessorVersion, r.u2);
  }
  // The receiver is not changed.
  EXPECT_EQ(s1.clientSettings["u1"].requestProcessorVersion, 1u);
}

}  // namespace
}  // namespace jorvane::jcli::botexp
