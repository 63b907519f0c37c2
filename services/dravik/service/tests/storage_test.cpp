// The database readers over files that sqlite3 writes: versions, the
// automatic choice, broken rows, marking applied, ShouldUpdate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storage.h"

namespace jorvane::dravik::storage {
namespace {

// Builds real database files with the sqlite3 program and opens them through the storage readers.
// The fixture gives each test its own temporary directory; the database file in it appears only
// once sql() has run, and create_v2 must come before add, which inserts into its table. Tests then
// load the file with a forced or automatic version and look at the reader, its error and its rows.
// status_of asks sqlite3 again, so it sees what was written to the file and not what a reader
// holds in memory.
const char* const kDoc =
    R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{"responses":{"200":{"description":"ok"}}}}}})";
// The response code is an unquoted 200, which plain YAML takes for a number, while kDoc has it as
// the text "200".
const char* const kYamlBareCodes =
    "openapi: 3.0.3\ninfo: {title: t, version: '1'}\npaths:\n  /y:\n    get:\n      responses:\n        200:\n          description: ok\n";

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dravik_storage_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/jorvane_api.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs SQL through the sqlite3 program.
  void sql(const std::string& text) {
    // The SQL goes through a file because it contains quotes of both kinds, which the shell would
    // interpret on a command line.
    std::string script = dir_ + "/script.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sqlite3 reads it.
    std::ofstream(script) << text;
    std::string cmd = "sqlite3 '" + path_ + "' < '" + script + "'";
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(system(cmd.c_str()), 0) << text;
  }
  void create_v2() {
    sql("CREATE TABLE openapi_schemas (schema_id INTEGER PRIMARY KEY NOT NULL, status TEXT NOT NULL, schema_version "
        "TEXT NOT NULL, schema_format INTEGER NOT NULL, schema_content TEXT NOT NULL, stalled INTEGER DEFAULT FALSE "
        "NOT NULL);");
  }
  void add(int64_t id, const std::string& content, const char* status = "new", const char* version = "100") {
    std::string quoted;
    // Doubles each single quote for the SQL literal, so '1' in the YAML document is written as
    // ''1''.
    for (char c : content) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The format column is declared INTEGER, but SQLite keeps text that is not a number as text,
    // so 'json' is stored unchanged. The cast stores the content as a blob, which a TEXT column
    // does not convert, so the reader has to accept blobs too.
    sql("INSERT INTO openapi_schemas (schema_id,status,schema_version,schema_format,schema_content) VALUES (" +
        std::to_string(id) + ",'" + status + "','" + version + "','json',CAST('" + quoted + "' AS BLOB));");
  }
  std::string status_of(int64_t id) {
    std::string cmd = "sqlite3 '" + path_ + "' \"select status from openapi_schemas where schema_id=" + std::to_string(id) + "\"";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    // No output means no such row, and the result is then an empty string.
    if (fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
    pclose(p);
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string dir_, path_;
};

TEST_F(Storage, EmptyTableIsReadyWithoutIds) {
  create_v2();
  Loaded l = loadOpenAPIDBVersion(path_, 0, true);
  // The message after << is evaluated only when the check fails, that is, when there is an error
  // to read.
  EXPECT_FALSE(l.error) << l.error->text();
  EXPECT_TRUE(l.loader->IsReady());
  EXPECT_EQ(l.loader->Version(), 3);
  EXPECT_TRUE(l.loader->SchemaIDs().empty());
}

TEST_F(Storage, MissingFileIsNotReadyAndNotCreated) {
  Loaded l = loadOpenAPIDBVersion(path_, 0, true);
  EXPECT_FALSE(l.loader->IsReady());
  ASSERT_TRUE(l.error);
  EXPECT_NE(l.error->text().find("no such file or directory"), std::string::npos) << l.error->text();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Storage, TableWithoutStatusFallsBackToVersionOne) {
  // The document can be pasted in without escaping because it has no single quotes.
  sql("CREATE TABLE openapi_schemas (schema_id INTEGER, schema_version TEXT, schema_format TEXT, schema_content TEXT);"
      "INSERT INTO openapi_schemas VALUES (4,'1','json','" + std::string(kDoc) + "');");
  // Forcing version 2 or 3 must fail on a table without the status column; otherwise the automatic
  // choice below would stop before reaching version 1.
  EXPECT_FALSE(NewOpenAPIDBV2(path_, true).loader->IsReady());
  EXPECT_FALSE(NewOpenAPIDBV3(path_, true).loader->IsReady());
  Loaded l = loadOpenAPIDBVersion(path_, 0, true);
  EXPECT_TRUE(l.loader->IsReady());
  EXPECT_EQ(l.loader->Version(), 1);
  EXPECT_EQ(l.loader->SchemaIDs(), std::vector<int64_t>{4});
  EXPECT_TRUE(l.loader->AfterLoad(path_).ok());
}

TEST_F(Storage, BrokenRowLeftOutAndStaysNewOthersMarkedApplied) {
  create_v2();
  add(7, kDoc);
  add(12, kYamlBareCodes);
  // This row gets a version of its own, 55, so the error text can be checked for the version as
  // well as the id.
  add(9, "{\"openapi\": broken", "new", "55");
  Loaded l = loadOpenAPIDBVersion(path_, 0, true);
  EXPECT_TRUE(l.loader->IsReady());
  EXPECT_EQ(l.loader->SchemaIDs(), (std::vector<int64_t>{7, 12}));
  ASSERT_TRUE(l.error);
  EXPECT_NE(l.error->text().find("55"), std::string::npos) << l.error->text();
  EXPECT_NE(l.error->text().find("9"), std::string::npos) << l.error->text();
  // AfterLoad is not called here: passing true for markApplied is enough to have the parsed rows
  // marked in the file.
  EXPECT_EQ(status_of(7), "applied");
  EXPECT_EQ(status_of(12), "applied");
  EXPECT_EQ(status_of(9), "new");
  auto raw = l.loader->SpecificationRaw(7);
  ASSERT_TRUE(raw);
  // The row held in memory must carry the new status too, not the "new" it was read with.
  EXPECT_EQ(std::get<SpecificationEntryV2>(*raw).Status, "applied");
  EXPECT_EQ(l.loader->SpecificationRawContent(12), kYamlBareCodes);
  // The bare 200: of the YAML document reached the reader as a text key.
  EXPECT_TRUE(l.loader->Specification(12)->tree()["paths"]["/y"]["get"]["responses"].contains("200"));
}

TEST_F(Storage, ShouldUpdateFollowsIdsVersionsAndNewRows) {
  create_v2();
  add(1, kDoc);
  // Marks row 1 applied, so the second reader finds no new row, and with equal ids and versions
  // there is nothing to update.
  Loaded first = loadOpenAPIDBVersion(path_, 2, true);
  Loaded same = loadOpenAPIDBVersion(path_, 2, false);
  EXPECT_FALSE(first.loader->ShouldUpdate(*same.loader));
  sql("UPDATE openapi_schemas SET status='new';");
  EXPECT_TRUE(first.loader->ShouldUpdate(*loadOpenAPIDBVersion(path_, 2, false).loader));
  // The status "synced" is neither new nor applied, so the change from version 100 to 101 is the
  // sole reason to update.
  sql("UPDATE openapi_schemas SET status='synced', schema_version='101';");
  EXPECT_TRUE(first.loader->ShouldUpdate(*loadOpenAPIDBVersion(path_, 2, false).loader));
  // Puts the version back to what the first reader holds, leaving the added id 2 as the only
  // difference.
  sql("UPDATE openapi_schemas SET schema_version='100';");
  add(2, kDoc, "synced");
  EXPECT_TRUE(first.loader->ShouldUpdate(*loadOpenAPIDBVersion(path_, 2, false).loader));
}

TEST_F(Storage, DefaultPathHasTheVersionDirectory) {
  EXPECT_EQ(ResolvePath("", 3), "/var/lib/jorvane-api/3/jorvane_api.db");
  EXPECT_EQ(ResolvePath("", 1), "/var/lib/jorvane-api/1/jorvane_api.db");
  EXPECT_EQ(ResolvePath("/x/y.db", 2), "/x/y.db");
}

}  // namespace
}  // namespace jorvane::dravik::storage
