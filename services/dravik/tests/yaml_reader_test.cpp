// The YAML side of specification loading on libyaml: a table of YAML forms,
// each giving the tree of its JSON form; the old yaml-cpp reading and the
// new one give the same trees on every document the old one read (the
// public specifications in tests/data, the schema of OpenAPI 3.0 in YAML,
// the fuzz seeds, the table); invalid documents fail with the line and
// column; the public specifications load as OpenAPI documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "openapi_document.h"
#include "openapi_tree.h"
#include "yaml_cpp_reader.h"

namespace oa = jorvane::dravik::openapi;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

struct Row {
  const char* name;
  const char* yaml;
  const char* json;
};

const Row kRows[] = {
    {"an anchor, then a block scalar on the next line",
     "description:\n  &status_text |\n  The reason the operation stopped.\nenum: [\"done\", \"limit\"]\n"
     "again: *status_text\n",
     R"({"description":"The reason the operation stopped.\n","enum":["done","limit"],
         "again":"The reason the operation stopped.\n"})"},
    {"anchors and aliases on flow scalars", "a: &x 'q'\nb: *x\nc: &n 12\nd: [*n, *x]\n",
     R"({"a":"q","b":"q","c":12,"d":[12,"q"]})"},
    {"an anchor on a block mapping", "base: &b\n  x: 1\n  y: [2, 3]\nuse: *b\n",
     R"({"base":{"x":1,"y":[2,3]},"use":{"x":1,"y":[2,3]}})"},
    {"block scalar indicators",
     "a: |\n  l1\n  l2\n\nb: >\n  f1\n  f2\n\n  f3\nc: |-\n  s\nd: >+\n  k\n\ne: |2\n   two\nf: >-\n  x\n   y\n  z\n"
     "g: |+\n  kept\n",
     R"({"a":"l1\nl2\n","b":"f1 f2\nf3\n","c":"s","d":"k\n\n","e":" two\n","f":"x\n y\nz","g":"kept\n"})"},
    {"multi-line plain and quoted scalars",
     "a: one\n  two\n\n  three\nb: 'single ''q''\n  next'\nc: \"dq \\t\\u00e9\n  cont \\\n  glued\"\n",
     R"({"a":"one two\nthree","b":"single 'q' next","c":"dq \té cont glued"})"},
    {"flow collections across lines", "a: {x: 1,\n  y: [a,\n   b], z: }\nb: [\n 1, 2,\n]\nc: {\"q\": \"v\", 'r': [ ]}\n",
     R"({"a":{"x":1,"y":["a","b"],"z":null},"b":[1,2],"c":{"q":"v","r":[]}})"},
    {"comments everywhere", "# head\na: 1 # c\n# mid\nb: # c\n  - x # c\n  # c\n  - y\nc: [1, # c\n  2]\n",
     R"({"a":1,"b":["x","y"],"c":[1,2]})"},
    {"explicit keys", "? k\n: v\n? |\n  block key\n: w\n? z\n", R"({"k":"v","block key\n":"w","z":null})"},
    {"document markers and the version directive", "%YAML 1.2\n---\na: 1\n...\n", R"({"a":1})"},
    {"tags the core schema knows", "a: !!str 12\nb: !!int \"7\"\nc: !!bool \"true\"\nd: ! 12\ne: !!map {x: 1}\nf: !!seq [1]\n",
     R"({"a":"12","b":7,"c":true,"d":"12","e":{"x":1},"f":[1]})"},
    // The core schema has no merge keys: "<<" is a key like any other.
    {"merge keys stay keys", "base: &b {x: 1}\nm:\n  <<: *b\n  y: 2\n", R"({"base":{"x":1},"m":{"<<":{"x":1},"y":2}})"},
    {"response codes stay texts", "responses:\n  200: ok\n  '404': nf\n  3.0: f\n",
     R"({"responses":{"200":"ok","404":"nf","3.0":"f"}})"},
    {"empty values", "a:\nb: ~\nc: ''\n", R"({"a":null,"b":null,"c":""})"},
    {"sequences in mappings and sequences", "a:\n- 1\n- - x\n  - y\n- k: v\n  l: w\n",
     R"({"a":[1,["x","y"],{"k":"v","l":"w"}]})"},
    {"escapes and UTF-8", "a: \"\\u263A \\x41 \\\\ \\\"\"\nb: caf\xC3\xA9\nc: 'it''s'\n",
     R"({"a":"☺ A \\ \"","b":"café","c":"it's"})"},
    {"a byte order mark and CRLF line ends", "\xEF\xBB\xBF" "a: 1\r\nb:\r\n  - x\r\n", R"({"a":1,"b":["x"]})"},
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path source_dir() {
  const char* d = std::getenv("JV_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(".");
}

std::vector<fs::path> public_apis() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(source_dir() / "services/dravik/tests/data/public_apis"))
    if (e.path().extension() == ".yaml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(YamlReader, FormsGiveTheTreeOfTheirJson) {
  for (const Row& r : kRows) {
    auto tree = oa::read_yaml_tree(r.yaml);
    ASSERT_TRUE(tree.ok()) << r.name << ": " << tree.error().text();
    EXPECT_EQ(*tree, ordered_json::parse(r.json)) << r.name << ": " << tree->dump();
  }
}

TEST(YamlReader, SameTreesAsTheOldReaderOnEveryDocumentItRead) {
  std::vector<std::pair<std::string, std::string>> docs;
  for (const Row& r : kRows) docs.emplace_back(r.name, r.yaml);
  for (const fs::path& p : public_apis()) docs.emplace_back(p.filename().string(), slurp(p));
  docs.emplace_back("OpenAPI 3.0 schema", slurp("/usr/share/openapi-specification/schemas/v3.0/schema.yaml"));
  for (const auto& e : fs::directory_iterator(source_dir() / "services/dravik/fuzz/corpus/openapi"))
    if (e.path().extension() == ".yaml") docs.emplace_back(e.path().filename().string(), slurp(e.path()));
  size_t compared = 0;
  std::vector<std::string> old_failed, differ;
  for (const auto& [name, text] : docs) {
    ASSERT_FALSE(text.empty()) << name;
    auto now = oa::read_yaml_tree(text);
    ASSERT_TRUE(now.ok()) << name << ": " << now.error().text();
    auto before = oa::testing::yaml_cpp_tree(text);
    if (!before.ok()) {
      old_failed.push_back(name);
      continue;
    }
    ++compared;
    if (*now != *before) differ.push_back(name);
  }
  // yaml-cpp refuses the issue's form (a table row and a fuzz seed), and
  // drops the blank line that ">+" keeps ("k\n\n": the keep indicator keeps
  // trailing line breaks); every other document gives the same tree.
  std::sort(old_failed.begin(), old_failed.end());
  EXPECT_EQ(old_failed, (std::vector<std::string>{kRows[0].name, "anchored_block_scalar.yaml"}));
  EXPECT_EQ(differ, (std::vector<std::string>{"block scalar indicators"}));
  EXPECT_EQ(compared, docs.size() - old_failed.size());
}

TEST(YamlReader, InvalidDocumentsFailWithLineAndColumn) {
  struct Bad {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"a: [1,\nb: 2\n",
       "the document is not valid YAML: error at line 3, column 1: did not find expected ',' or ']' (while parsing a "
       "flow sequence at line 1, column 4)"},
      {"a:\n\tb: 1\n",
       "the document is not valid YAML: error at line 2, column 1: found character that cannot start any token"},
      {"a: 'open\n",
       "the document is not valid YAML: error at line 2, column 1: found unexpected end of stream (while scanning a "
       "quoted scalar at line 1, column 4)"},
      {"a: 1\na: 2\n", "the document is not valid YAML: the key \"a\" at line 2, column 1 appears twice in its mapping"},
      {"a: *nope\n", "the document is not valid YAML: the alias *nope at line 1, column 4 names no anchor before it"},
      {"a: &r [*r]\n", "the document is not valid YAML: the alias *r at line 1, column 8 names no anchor before it"},
      {"a: 1\n---\nb: 2\n",
       "the document is not valid YAML: the stream holds more than one document (a second one at line 2, column 1)"},
      {"? [a]\n: 1\n", "a mapping key at line 1 is not a scalar"},
  };
  for (const Bad& b : rows) {
    auto tree = oa::read_yaml_tree(b.yaml);
    ASSERT_FALSE(tree.ok()) << b.yaml;
    EXPECT_EQ(tree.error().text().substr(0, std::string(b.error).size()), b.error) << tree.error().text();
  }
}

// Each public specification loads as an OpenAPI document, except
// blockfrost's: it reads as YAML, but says "type: 'null'" in a document of
// OpenAPI 3.0.3, which has no such type, and is refused for that.
TEST(YamlReader, PublicSpecificationsLoad) {
  std::vector<fs::path> specs = public_apis();
  ASSERT_EQ(specs.size(), 5u);
  for (const fs::path& p : specs) {
    auto doc = oa::ParseOAS(slurp(p), "1700000000", 1);
    if (p.filename() == "blockfrost.yaml") {
      ASSERT_FALSE(doc.ok());
      EXPECT_NE(doc.error().text().find("json_metadata/anyOf/6/type: value must be one of the listed values"),
                std::string::npos)
          << doc.error().text();
      continue;
    }
    ASSERT_TRUE(doc.ok()) << p << ": " << doc.error().text();
    EXPECT_GE((*doc)->model().paths.size(), 3u) << p;
  }
}

}  // namespace
