// The example requests written as streams by the analysis library (the
// analyze program with -o, a response added to each) and read back through
// the stream adapter and the request parser: what the library meant is
// what the job reads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apid_dump.h"
#include "apid_parsers.h"

namespace jorvane::apid {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* s = std::getenv(name);
  return s ? s : ".";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

Config rest_config() {
  ConfigStore store;
  APIDiscoveryConfig main;
  main.Enabled = true;
  main.Types = {true, true, true, true};
  main.PIIDetectionThreshold = 1;
  store.SetMainConfig(main);
  return store.CloudConfig();
}

class AnalyzeStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("apid_analyze_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "out");
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    for (const auto& e : fs::directory_iterator(fs::path(env("JV_SOURCE_DIR")) / "examples/requests"))
      write(dir_ / "in" / e.path().filename(), read(e.path()) + ok);
    // A GraphQL query with an alias and a SOAP envelope, as bodies the
    // library parses into points.
    const std::string gql = R"({"query":"query GetUser { me: user(id: 1) { name } }"})";
    write(dir_ / "in/20-graphql.http", "POST /graphql HTTP/1.1\r\nHost: shop.example\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(gql.size()) + "\r\n\r\n" + gql + ok);
    const std::string soap =
        R"(<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)"
        R"(<soap:Body><GetUser xmlns="urn:shop"><UserId>42</UserId></GetUser></soap:Body></soap:Envelope>)";
    write(dir_ / "in/21-soap.http", "POST /ws HTTP/1.1\r\nHost: shop.example\r\nContent-Type: text/xml\r\n"
                                    "Content-Length: " + std::to_string(soap.size()) + "\r\n\r\n" + soap + ok);
    // A REST call with an id in the path and a JSON body, and a gRPC call
    // (one length-prefixed message: field 1 = 150, field 2 = "sku-1").
    const std::string json = R"({"name":"Jane","count":2,"price":1.5,"tags":["a","b"]})";
    write(dir_ / "in/22-rest-json.http", "POST /api/users/42 HTTP/1.1\r\nHost: shop.example\r\n"
                                         "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(json.size()) + "\r\n\r\n" + json + ok);
    const std::string grpc("\x00\x00\x00\x00\x0a\x08\x96\x01\x12\x05sku-1", 15);
    write(dir_ / "in/23-grpc.http", "POST /shop.Cart/AddItem HTTP/1.1\r\nHost: shop.example\r\n"
                                    "Content-Type: application/grpc\r\nContent-Length: " +
                                        std::to_string(grpc.size()) + "\r\n\r\n" + grpc + ok);
    write(dir_ / "in/10-not-found.http",
          read(fs::path(env("JV_SOURCE_DIR")) / "examples/requests/01-clean-get.http") +
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    const std::string bin = env("JV_BINARY_DIR") + "/examples";
    const std::string cmd = bin + "/analyze -o " + (dir_ / "out").string() + " -a 7 -s 10.0.0.5 -p 8080 " + bin +
                            "/rules " + (dir_ / "in").string() + " > " + (dir_ / "verdicts").string();
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd << "\n" << read(dir_ / "verdicts");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<ParsedRequest> parse(const std::string& name) {
    const std::string bytes = read(dir_ / "out" / (name + ".http.stream"));
    EXPECT_FALSE(bytes.empty()) << name;
    return parser_->ParseRequest(bytes, cfg_);
  }

  fs::path dir_;
  std::shared_ptr<const RequestParser> parser_ = NewDefaultRequestParser();
  Config cfg_ = rest_config();
};

TEST_F(AnalyzeStreamsTest, CleanGetReadsAsTheLibraryMeantIt) {
  Result<ParsedRequest> r = parse("01-clean-get");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Header.HTTPHost, "shop.example");
  EXPECT_EQ(r->Header.HTTPMethod, "GET");
  EXPECT_EQ(r->Header.HTTPCode, 200);
  EXPECT_EQ(r->Header.ApplicationID, 7);
  EXPECT_EQ(r->Header.ServerAddr, "10.0.0.5");
  EXPECT_EQ(r->Header.ServerPort, 8080);
  // The response's headers are kept in the stream only when the ruleset's
  // response settings keep the data; the sample rules keep none.
  EXPECT_EQ(r->Header.HTTPContentType, "");
  EXPECT_EQ(r->Header.HTTPPath.String(), "/search");
  std::set<std::string> points;
  for (const auto& [h, list] : r->Entries) {
    EXPECT_EQ(h.Type, EntryType::REST);
    for (const EntryPoint& p : list) {
      std::string joined;
      for (const std::string& e : p.point) joined += (joined.empty() ? "" : "/") + e;
      points.insert(joined);
    }
  }
  EXPECT_TRUE(points.count("get/q")) << ::testing::PrintToString(points);
  EXPECT_TRUE(points.count("get/page")) << ::testing::PrintToString(points);
}

TEST_F(AnalyzeStreamsTest, GraphQLAndSoapBodies) {
  Result<ParsedRequest> gql = parse("20-graphql");
  ASSERT_TRUE(gql.ok()) << gql.error().text();
  Result<ParsedRequest> soap = parse("21-soap");
  ASSERT_TRUE(soap.ok()) << soap.error().text();
  std::set<std::string> entries;
  for (const ParsedRequest* r : {&*gql, &*soap})
    for (const auto& [h, list] : r->Entries)
      entries.insert(std::to_string(static_cast<int>(h.Type)) + " " + h.Operation + " " + h.ID);
  EXPECT_TRUE(entries.count("1 query user")) << test::DumpParsedRequest(*gql);
  EXPECT_TRUE(entries.count("3 OPERATION urn:shop|GetUser")) << test::DumpParsedRequest(*soap);
}

// One request of each style as analyze wrote it, against golden dumps
// (APID_UPDATE_GOLDEN=1 rewrites them).
TEST_F(AnalyzeStreamsTest, GoldenDumps) {
  const bool update = std::getenv("APID_UPDATE_GOLDEN") != nullptr;
  for (const char* name : {"22-rest-json", "20-graphql", "21-soap", "23-grpc"}) {
    Result<ParsedRequest> r = parse(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    const std::string dump = test::DumpParsedRequest(*r);
    const fs::path golden =
        fs::path(env("JV_SOURCE_DIR")) / "services/jcli/jobs/api_discovery/tests/golden" / ("analyze-" + std::string(name) + ".txt");
    if (update) write(golden, dump);
    EXPECT_EQ(dump, read(golden)) << name;
  }
}

TEST_F(AnalyzeStreamsTest, AttackTagAndStatusDrop) {
  Result<ParsedRequest> sqli = parse("02-query-sqli");
  ASSERT_FALSE(sqli.ok());
  EXPECT_NE(sqli.error().text().find("request contains attack type"), std::string::npos) << sqli.error().text();
  Result<ParsedRequest> missing = parse("10-not-found");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("invalid http status code: 404"), std::string::npos)
      << missing.error().text();
}

TEST_F(AnalyzeStreamsTest, EveryExampleReadsOrIsDroppedWithAReason) {
  for (const auto& e : fs::directory_iterator(dir_ / "in")) {
    const std::string name = e.path().stem().string();
    Result<ParsedRequest> r = parse(name);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text().empty()) << name;
    }
  }
  Result<ParsedRequest> json = parse("08-clean-json");
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(json->Header.HTTPMethod, "POST");
}

}  // namespace
}  // namespace jorvane::apid
