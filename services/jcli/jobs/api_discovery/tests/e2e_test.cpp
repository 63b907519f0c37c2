// One request of each style through the stream adapter, the request parser
// and the four API-style parsers, against golden dumps; hostile shapes in
// bounded time and memory.
//
// APID_UPDATE_GOLDEN=1 rewrites the golden files; APID_WRITE_SEEDS=<dir>
// writes the sample streams as fuzz seeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apid_dump.h"
#include "apid_graphql.h"
#include "apid_grpc.h"
#include "apid_rest.h"
#include "apid_soap.h"
#include "apid_parsers.h"
#include "apid_samples.h"

namespace jorvane::apid {
namespace {

using namespace test;

std::string source_dir() {
  const char* s = std::getenv("JV_SOURCE_DIR");
  return std::string(s ? s : ".") + "/services/jcli/jobs/api_discovery";
}

Config full_config() {
  ConfigStore store;
  APIDiscoveryConfig main;
  main.Enabled = true;
  main.Types = {true, true, true, true};
  main.PIIDetectionThreshold = 1;
  main.SensitiveSamples = {true, 20, 70, true};
  store.SetMainConfig(main);
  AdditionalConfig add;
  PIIRecogniserRule email{"cloud", true, "pii", "email", "EMAIL", {{"email", R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", 0.6}}, {}};
  PIIRecogniserRule card{"cloud", true, "pii", "card", "CARD", {{"pan", R"(\b[0-9]{13,19}\b)", 0.4}},
                         {{"card", 0.3, true}, {"number", 0.1, false}}};
  add.PIIRules.push_back(*NewRecognizer(email));
  add.PIIRules.push_back(*NewRecognizer(card));
  add.AuthParameters.Points = {{"header", "AUTHORIZATION"}, {"header", "COOKIE"}};
  store.SetAdditionalConfig(std::move(add));
  return store.CloudConfig();
}

struct Sample {
  const char* name;
  StreamRequest request;
};

std::vector<Sample> samples() {
  return {{"rest", RestSample()}, {"graphql", GraphQLSample()}, {"soap", SoapSample()}, {"grpc", GrpcSample()}};
}

TEST(EndToEndTest, GoldenDumps) {
  auto parser = NewDefaultRequestParser();
  const Config cfg = full_config();
  const bool update = std::getenv("APID_UPDATE_GOLDEN") != nullptr;
  const char* seeds = std::getenv("APID_WRITE_SEEDS");
  for (const Sample& s : samples()) {
    const std::string bytes = EncodeRequest(s.request);
    if (seeds) std::ofstream(std::string(seeds) + "/" + s.name, std::ios::binary) << bytes;
    Result<ParsedRequest> r = parser->ParseRequest(bytes, cfg);
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().text();
    const std::string dump = DumpParsedRequest(*r);
    const std::string path = source_dir() + "/tests/golden/" + s.name + ".txt";
    if (update) std::ofstream(path) << dump;
    std::ifstream in(path);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(dump, want.str()) << s.name;
    // nothing sensitive in clear outside its own value
    for (const auto& [h, points] : r->Entries)
      for (const EntryPoint& p : points) {
        EXPECT_EQ(p.PIISample.find("jane.doe@example.com"), std::string::npos);
        EXPECT_EQ(p.PIISample.find("4111111111111111"), std::string::npos);
      }
  }
}

TEST(EndToEndTest, DisabledStyles) {
  auto parser = NewDefaultRequestParser();
  const std::pair<Sample, const char*> rows[] = {
      {{"rest", RestSample()}, "rest"}, {{"graphql", GraphQLSample()}, "gql"},
      {{"soap", SoapSample()}, "soap"}, {{"grpc", GrpcSample()}, "grpc"}};
  for (const auto& [s, name] : rows) {
    Config cfg = full_config();
    cfg.APIDiscovery.Types = {true, true, true, true};
    if (std::string(name) == "rest") cfg.APIDiscovery.Types.Rest = false;
    if (std::string(name) == "gql") cfg.APIDiscovery.Types.Graphql = false;
    if (std::string(name) == "soap") cfg.APIDiscovery.Types.Soap = false;
    if (std::string(name) == "grpc") cfg.APIDiscovery.Types.Grpc = false;
    Result<ParsedRequest> r = parser->ParseRequest(EncodeRequest(s.request), cfg);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text(), std::string("failed to extract pp: failed to extract request points: type is not enabled: ") + name);
  }
}

TEST(EndToEndTest, HostileShapes) {
  auto parser = NewDefaultRequestParser();
  const Config cfg = full_config();
  // A stream nests four levels per point element pair, so its points stay
  // below a few hundred elements; the type parsers get longer ones below.
  constexpr size_t kMany = 10000, kDeep = 400;
  std::vector<StreamRequest> rows;
  {
    StreamRequest s = RestSample();
    for (size_t k = 0; k < kMany; k++) s.points.push_back({{"get", "p" + std::to_string(k)}, std::to_string(k)});
    rows.push_back(s);
  }
  {
    StreamRequest s = RestSample();
    std::vector<std::string> deep{"post", "json_doc"};
    for (size_t k = 0; k < kDeep / 2; k++) {
      deep.push_back("json_obj");
      deep.push_back("k");
    }
    s.points.push_back({deep, "v"});
    rows.push_back(s);
  }
  {
    StreamRequest s = GraphQLSample();
    for (size_t k = 0; k < kMany; k++) {
      std::vector<std::string> p = {"post", "json_doc", "json_obj", "query", "gql", "gql_query", "Q", "hash",
                                    "f" + std::to_string(k % 100), "gql_alias"};
      s.points.push_back({p, "a" + std::to_string(k)});
      s.points.push_back({{"response_body", "json_doc", "json_obj", "data", "json_obj", "a" + std::to_string(k)}, "x"});
    }
    rows.push_back(s);
  }
  {
    StreamRequest s = RestSample();
    s.path.clear();
    for (size_t k = 0; k < kMany; k++) s.path.push_back(std::to_string(k));
    rows.push_back(s);
  }
  for (const StreamRequest& s : rows) {
    Result<ParsedRequest> r = parser->ParseRequest(EncodeRequest(s), cfg);
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
}

TEST(EndToEndTest, LongPointsInTypeParsers) {
  constexpr size_t kElements = 1000, kPoints = 100;
  RequestInfo info;
  info.Header.HTTPMethod = "POST";
  info.Header.HTTPPath = Path({"", "a", ""});
  auto long_point = [&](std::vector<std::string> head, size_t k) {
    Point p = std::move(head);
    while (p.size() < kElements) p.push_back((p.size() % 2) ? "hash" : "f" + std::to_string(k));
    return p;
  };
  for (size_t k = 0; k < kPoints; k++) {
    info.PointsByType["post"].push_back({long_point({"post", "gql", "gql_query", "Q", "hash", "f"}, k), "1"});
    info.PointsByType["post"].push_back({long_point({"post", "xml", "xml_tag", "s|E", "x", "xml_tag", "s|Body", "x", "xml_tag", "m|M"}, k), "1"});
    info.PointsByType["post"].push_back({long_point({"post", "grpc_all"}, k), "1"});
    info.PointsByType["response_body"].push_back({long_point({"response_body", "json_doc", "json_obj", "data", "json_obj", "f"}, k), "1"});
  }
  auto parser = NewDefaultRequestParser();
  (void)parser;
  graphql::Parser gql({{"header", "response_header"}, {"get", "post"}, "response_body"},
                      {"response_body", "json_doc", "json_obj", "data", "json_obj"});
  rest::Parser rst({"get", "post", "response_body", "header", "response_header"});
  soap::Parser sp({"post", "response_body", {"header", "response_header"}});
  grpc::Parser gr({{"post", "response_body"}, {"header", "response_header"}});
  for (const types::Parser* p : std::initializer_list<const types::Parser*>{&gql, &rst, &sp, &gr}) {
    Result<ParsedRequest> r = p->ParseRequest(info);
    if (r.ok()) {
      EXPECT_FALSE(r->Entries.empty());
    }
  }
}

TEST(EndToEndTest, BadStreams) {
  auto parser = NewDefaultRequestParser();
  const Config cfg = full_config();
  std::vector<std::string> rows;
  {
    StreamRequest s = RestSample();
    std::vector<std::string> deep{"post", "json_doc"};
    for (int k = 0; k < 1024; k++) {
      deep.push_back("json_array");
      deep.push_back("0");
    }
    s.points.push_back({deep, "v"});
    rows.push_back(EncodeRequest(s));
  }
  {
    StreamRequest s = RestSample();
    for (int k = 0; k < 100000; k++) s.points.push_back({{"post", "json_doc", "json_array", std::to_string(k)}, "1"});
    rows.push_back(EncodeRequest(s));
  }
  {
    StreamRequest s = RestSample();
    s.points.push_back({{"get", "big"}, std::string(1 << 20, 'a')});
    s.points.push_back({{"get", "bad\xff\xfe"}, "\xc3\x28\xa0\xa1"});
    rows.push_back(EncodeRequest(s));
  }
  for (const std::string& bytes : rows) {
    Result<ParsedRequest> r = parser->ParseRequest(bytes, cfg);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace jorvane::apid
