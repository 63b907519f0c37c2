// Path and operation matching: one table of templates, method, path and the
// template chosen, each row tried with its templates in every order.
#include <gtest/gtest.h>

#include <algorithm>

#include "pathops.h"

namespace oa = jorvane::dravik::openapi;

namespace {

struct Row {
  const char* what;
  std::vector<std::string> templates;  // "template" or "template methods,..." (default get)
  const char* method;
  const char* path;
  const char* chosen;  // "" for none
};

// The rows fix the order of preference: fewer parameters, then the longer template, then the
// smaller in byte order. The method is looked up only after that choice, so HEAD /h/me finds
// nothing although /h/{x} declares head.
const Row kRows[] = {
    {"a template without parameters wins", {"/users/me", "/users/{id}"}, "GET", "/users/me", "/users/me"},
    {"a parameter takes the rest", {"/users/me", "/users/{id}"}, "GET", "/users/42", "/users/{id}"},
    {"an empty parameter matches", {"/users/{id}"}, "GET", "/users/", "/users/{id}"},
    {"a parameter never crosses a slash", {"/users/{id}"}, "GET", "/users/42/orders", ""},
    {"fewer parameters win", {"/a/{x}/items", "/a/{x}/{y}"}, "GET", "/a/1/items", "/a/{x}/items"},
    {"on equal counts the longer template", {"/a/{id}", "/a/{x}"}, "GET", "/a/1", "/a/{id}"},
    {"then the smaller in byte order", {"/a/{x}", "/a/{y}"}, "GET", "/a/1", "/a/{x}"},
    {"text between placeholders is literal", {"/files/data.json"}, "GET", "/files/data-json", ""},
    {"and matches itself", {"/files/data.json"}, "GET", "/files/data.json", "/files/data.json"},
    {"a template with + matches itself", {"/a+b"}, "GET", "/a+b", "/a+b"},
    {"+ is not a repetition", {"/a+b"}, "GET", "/aab", ""},
    {"parentheses and ? are literal", {"/f(x)?"}, "GET", "/f(x)?", "/f(x)?"},
    {"one group runs over braces in a segment", {"/f/{name}.{ext}"}, "GET", "/f/a.b.c", "/f/{name}.{ext}"},
    {"empty braces are text", {"/e/{}"}, "GET", "/e/{}", "/e/{}"},
    {"the method is lower-cased", {"/m"}, "Get", "/m", "/m"},
    {"only the best template's operations count", {"/h/me get", "/h/{x} head"}, "HEAD", "/h/me", ""},
    {"its own method is found", {"/h/me get", "/h/{x} head"}, "GET", "/h/me", "/h/me"},
    {"an undeclared method", {"/p post"}, "GET", "/p", ""},
    {"no templates", {}, "GET", "/", ""},
};

// A document whose paths are `templates` in the given order.
std::string document(const std::vector<std::string>& templates) {
  // Templates and methods are pasted in unescaped, so a row must not contain a quote or a
  // backslash.
  std::string paths;
  for (const auto& t : templates) {
    size_t space = t.find(' ');
    std::string path = t.substr(0, space);
    // "/h/{x} head" splits into the path /h/{x} and the method head; without a space the whole
    // text is the path and the method is get.
    std::string methods = space == std::string::npos ? "get" : t.substr(space + 1);
    std::string ops;
    // Walks the comma-separated methods. For "get,post" the commas are taken at 3 and, as the end
    // of the text, at 8; `at` then becomes 9, which is past the size and ends the loop.
    for (size_t at = 0; at <= methods.size();) {
      size_t comma = methods.find(',', at);
      if (comma == std::string::npos) comma = methods.size();
      if (!ops.empty()) ops += ",";
      ops += "\"" + methods.substr(at, comma - at) + "\":{\"responses\":{\"200\":{\"description\":\"ok\"}}}";
      at = comma + 1;
    }
    if (!paths.empty()) paths += ",";
    paths += "\"" + path + "\":{" + ops + "}";
  }
  return R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{)" + paths + "}}";
}

TEST(PathOps, MostSpecificTemplateInAnyOrder) {
  for (const auto& row : kRows) {
    std::vector<std::string> order = row.templates;
    // next_permutation returns false after the last order in sorting sequence, so starting from
    // the sorted one is what makes the loop visit them all.
    std::sort(order.begin(), order.end());
    // The body runs before the first permutation is asked for, so the row with no templates is
    // tested once too.
    do {
      auto doc = oa::ParseOAS(document(order), "v", 1);
      ASSERT_TRUE(doc.ok()) << row.what << ": " << doc.error().text();
      auto paths = oa::NewPathItemsOps(doc.value());
      ASSERT_TRUE(paths.ok()) << row.what;
      auto details = oa::GetDetails(**paths, row.method, row.path);
      // No match is compared as an empty text, which is how the table writes it.
      EXPECT_EQ(details ? details->Path : "", row.chosen) << row.what;
      if (details) {
        // The parts of a match must agree: the item carries the reported path, and the operation
        // is the very object that the item's own lookup returns, not a copy.
        EXPECT_EQ(details->PathItem->path, details->Path);
        EXPECT_EQ(details->PathOp, details->PathItem->find(details->PathOp->method));
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
