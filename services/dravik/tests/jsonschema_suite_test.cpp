// Every case of the JSON Schema test suite package (draft 4 and draft 7,
// without remote references), plus its optional format cases for the formats
// dravik asserts.  A case outside kKnownFailures that fails, or a known
// failure that passes, fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "jsonschema.h"

namespace js = jorvane::dravik::jsonschema;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An absolute path of an installed package: directory_iterator throws when the directory is
// missing, so an absent suite cannot look like a pass.
const fs::path kSuite = "/usr/share/json-schema-test-suite/tests";
// Used in two ways: against a schema's own format in optional/format.json, and against file stems
// in optional/format, where date-time.json has the stem date-time.
const std::set<std::string> kAsserted = {"int32", "int64", "date", "date-time", "byte"};

struct Known {
  const char* draft;
  const char* file;
  const char* group;
  const char* test;  // "*": every case of the group
  const char* reason;
};

const Known kKnownFailures[] = {
#include "jsonschema_known_failures.inc"
};

struct Case {
  std::string draft, file, group, test;
  std::string name() const { return draft + "/" + file + ": " + group + " / " + test; }
};

// Draft, file and group must match exactly; a test of "*" covers the whole group. The file
// compared is the shown name, such as optional/format.json, not the full path.
bool known(const Case& c) {
  for (const auto& k : kKnownFailures)
    if (c.draft == k.draft && c.file == k.file && c.group == k.group && (std::string(k.test) == "*" || c.test == k.test))
      return true;
  return false;
}

json load(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Compiles each group's schema once and runs all its cases against it. If the schema does not
// compile, every case of the group counts as failed, and those outside the known list carry the
// compile error.
void run_file(const std::string& draft, const fs::path& path, const std::string& shown, bool formats_only,
              std::vector<std::string>& unexpected, std::vector<std::string>& fixed, int& passed) {
  js::Dialect dialect = draft == "draft4" ? js::Dialect::kDraft4 : js::Dialect::kDraft7;
  for (const auto& group : load(path)) {
    const json& schema = group["schema"];
    // A draft 7 schema may be a bare true or false, and operator[] on a const object needs the key
    // to exist, so both checks come before the format is read.
    if (formats_only && !(schema.is_object() && schema.contains("format") && kAsserted.count(schema["format"])))
      continue;
    auto compiled = js::compile(schema, dialect);
    for (const auto& t : group["tests"]) {
      Case c{draft, shown, group["description"], t["description"]};
      bool ok = compiled.ok();
      if (ok) {
        js::ValidationError error;
        bool valid = compiled->validate(t["data"], {}, &error);
        // The verdict must equal the suite's: for a case marked "valid": false, validate has to
        // return false, and the next check then also wants at least one cause.
        ok = valid == t["valid"].get<bool>();
        // The tree agrees with the verdict: an invalid value has a cause.
        if (ok && !valid && error.causes.empty()) ok = false;
      }
      if (ok && known(c)) fixed.push_back(c.name());
      if (!ok && !known(c))
        unexpected.push_back(c.name() + (compiled.ok() ? "" : " [compile: " + compiled.error().text() + "]"));
      passed += ok;
    }
  }
}

TEST(JsonSchemaSuite, EveryCaseOutsideTheKnownList) {
  std::vector<std::string> unexpected, fixed;
  int passed = 0;
  for (std::string draft : {"draft4", "draft7"}) {
    for (const auto& entry : fs::directory_iterator(kSuite / draft)) {
      if (entry.path().extension() != ".json" || entry.path().filename() == "refRemote.json") continue;
      run_file(draft, entry.path(), entry.path().filename(), false, unexpected, fixed, passed);
    }
    fs::path optional = kSuite / draft / "optional";
    // Optional format cases come as one mixed file, filtered by each group's schema, or as one
    // file per format, chosen by name and then run whole.
    if (fs::exists(optional / "format.json"))
      run_file(draft, optional / "format.json", "optional/format.json", true, unexpected, fixed, passed);
    if (fs::is_directory(optional / "format"))
      for (const auto& entry : fs::directory_iterator(optional / "format"))
        if (kAsserted.count(entry.path().stem()))
          run_file(draft, entry.path(), "optional/format/" + entry.path().filename().string(), false, unexpected,
                   fixed, passed);
  }
  for (const auto& u : unexpected) ADD_FAILURE() << "unexpected failure: " << u;
  for (const auto& f : fixed) ADD_FAILURE() << "known failure now passes, drop it from the list: " << f;
  // With no cases read, both lists would be empty and the loops above would report nothing; this
  // floor catches that.
  EXPECT_GT(passed, 700);
  std::cout << passed << " suite cases pass\n";
}

}  // namespace
