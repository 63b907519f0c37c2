// The configuration store: derived sample settings, the authentication
// matcher, independent main and additional parts, and the reply decoders.
#include <gtest/gtest.h>

#include "apid_config.h"

namespace jorvane::apid {
namespace {

TEST(ConfigStoreTest, DerivedSamples) {
  struct Row {
    SensitiveSamplesSettings in;
    SensitiveSamplesConfig want;
  } rows[] = {
      {{true, 20, 70, true}, {true, 0.2, 0.3, true}},
      {{false, 20, 70, true}, {false, 0, 0, false}},
      {{true, 20, 70, false}, {true, 0.2, 0.3, false}},
      // clamped: KeepPart at most 0.5 (max_masked 0 would keep all in clear)
      {{true, 0, 0, false}, {true, 0, 0.5, false}},
      {{true, -10, 150, false}, {true, 0, 0, false}},
      {{true, 250, 40, false}, {true, 1, 0.5, false}},
  };
  for (const Row& r : rows) {
    ConfigStore store;
    APIDiscoveryConfig c;
    c.SensitiveSamples = r.in;
    store.SetMainConfig(c);
    SensitiveSamplesConfig got = store.CloudConfig().SensitiveSamples;
    EXPECT_EQ(got.Enabled, r.want.Enabled);
    EXPECT_DOUBLE_EQ(got.MinPart, r.want.MinPart) << r.in.MinMasked;
    EXPECT_DOUBLE_EQ(got.KeepPart, r.want.KeepPart) << r.in.MaxMasked;
    EXPECT_EQ(got.MaskSymbols, r.want.MaskSymbols);
  }
}

TEST(ConfigStoreTest, PartsAndMatcher) {
  ConfigStore store;
  Config empty = store.CloudConfig();
  EXPECT_FALSE(empty.APIDiscovery.Enabled);
  EXPECT_FALSE(empty.AuthMatcher);
  EXPECT_FALSE(store.IsAPIDiscoveryEnabled());

  AdditionalConfig add;
  add.AuthParameters.Points = {{"header", "authorization"}, {"get", "token"}};
  add.ExtensionWhitelist = {true, {"json"}};
  store.SetAdditionalConfig(add);
  APIDiscoveryConfig main;
  main.Enabled = true;
  store.SetMainConfig(main);  // keeps the additional part
  Config c = store.CloudConfig();
  EXPECT_TRUE(store.IsAPIDiscoveryEnabled());
  ASSERT_TRUE(c.AuthMatcher);
  EXPECT_TRUE(c.AuthMatcher->Exists({"header", "authorization"}));
  EXPECT_TRUE(c.AuthMatcher->Exists({"get", "token"}));
  EXPECT_FALSE(c.AuthMatcher->Exists({"header"}));
  ASSERT_TRUE(c.ExtensionWhitelist);
  EXPECT_TRUE(c.ExtensionWhitelist->Enabled);

  store.SetAdditionalConfig({});  // an empty list: a matcher of nothing
  c = store.CloudConfig();
  ASSERT_TRUE(c.AuthMatcher);
  EXPECT_FALSE(c.AuthMatcher->Exists({"header", "authorization"}));
  EXPECT_TRUE(c.APIDiscovery.Enabled);
}

TEST(EntryTypesTest, IsTypeEnabled) {
  EntryTypes t{true, false, true, false};
  EXPECT_TRUE(t.IsTypeEnabled(EntryType::REST));
  EXPECT_FALSE(t.IsTypeEnabled(EntryType::GQL));
  EXPECT_TRUE(t.IsTypeEnabled(EntryType::SOAP));
  EXPECT_FALSE(t.IsTypeEnabled(EntryType::GRPC));
  EXPECT_FALSE((EntryTypes{true, true, true, true}.IsTypeEnabled(EntryType::Unknown)));
}

TEST(RepliesTest, Decoders) {
  auto c = DecodeClientConfig(R"({"body":{"enabled":true,"protocols":{"rest":true,"grpc":true},
      "pii_detection_threshold":0.5,"call_points_storage_limit":1000,
      "sensitive_samples":{"enabled":true,"min_masked":20,"max_masked":70,"mask_symbols":true},"x":1}})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE(c->Enabled);
  EXPECT_TRUE(c->Types.Rest && c->Types.Grpc && !c->Types.Soap);
  EXPECT_EQ(c->CallPointsStorageLimit, 1000);
  EXPECT_EQ(c->SensitiveSamples.MaxMasked, 70);

  auto none = DecodeClientConfig(R"({"status":200})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Enabled);
  EXPECT_FALSE(none->Types.Rest);

  for (const char* bad : {"[]", "{", R"({"body":{"enabled":"yes"}})", R"({"body":[1]})"})
    EXPECT_FALSE(DecodeClientConfig(bad).ok()) << bad;

  auto rules = DecodePIIRules(R"({"body":{"objects":[{"entity":"EMAIL","enabled":true,
      "recognizer_configuration":{"patterns":[{"name":"e","regex":"@","score":0.5}],
      "context":[{"word":"mail","score":0.2,"is_definitive":true}]}}]}})");
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Patterns[0].Regex, "@");
  EXPECT_TRUE((*rules)[0].Context[0].IsDefinitive);

  auto bl = DecodePointBlacklist(R"({"body":{"objects":[{"id":3,"point":["post","a"],"entity":"X"}]}})");
  ASSERT_TRUE(bl.ok());
  EXPECT_EQ((*bl)[0].point, (Point{"post", "a"}));
  auto auth = DecodeAuthParameters(R"({"body":{"points":[["header","AUTHORIZATION"]]}})");
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->Points.size(), 1u);
  auto wl = DecodeExtensionWhitelist(R"({"body":{"extensions":["json",""],"enabled":true}})");
  ASSERT_TRUE(wl.ok());
  EXPECT_EQ(wl->Extensions.size(), 2u);
}

}  // namespace
}  // namespace jorvane::apid
