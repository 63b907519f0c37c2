// Walks over a request's sections and the lookup of entries by point.
#include <gtest/gtest.h>

#include <set>

#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

using namespace sreq;
using namespace sreq_test;

namespace {

// A Cookie header whose value decodes into two cookies.
std::string cookie_headers() {
    return enc([](W& w) {
        // This map takes the place of the default headers as a whole, so HOST has to be written
        // again for the tests that look it up.
        w.map(2).s("HOST");
        entry(w, "Host", "example.com");
        w.s("COOKIE");
        entry(w, "Cookie", "sid=abc; theme=dark", 0, [](W& w) {
            // Type 6 is cookie, keyed by cookie name. The two cookies are entries of their own
            // below the header, which keeps its full text as its value.
            w.map(1).u(6).map(2).s("sid");
            entry(w, "sid", "abc");
            w.s("theme");
            entry(w, "theme", "dark");
        });
    });
}

// Runs an iterator to its end and collects the points as text. An error arrives on the closing
// step, so it is copied out after the loop. A caller that passes no err gets the points found so
// far and no sign of a fault.
std::vector<std::string> walk(const Result<EntryIterator>& r, Error* err = nullptr) {
    std::vector<std::string> out;
    EXPECT_FALSE(r.err);
    IterStep s;
    for (s = r.value(); !s.done; s = r.value()) out.push_back(s.entry.point().String());
    if (err) *err = s.err;
    return out;
}

TEST(EntriesEx, FiltersAndOrderWithinSections) {
    Request r = request_with({{22, cookie_headers()}});
    auto all = walk(r.Entries());
    // A multiset compares without regard to the order of the sections, yet still notices an entry
    // that is returned twice.
    std::multiset<std::string> got(all.begin(), all.end());
    std::multiset<std::string> want = {"[path 0]",     "[path 1]", "[uri]", "[get id]", "[header HOST]",
                                       "[header COOKIE]", "[header COOKIE cookie sid]",
                                       "[header COOKIE cookie theme]"};
    EXPECT_EQ(got, want);
    // parents before their children
    auto pos = [&](const std::string& p) { return std::find(all.begin(), all.end(), p) - all.begin(); };
    // A text that is not in the list would get the position all.size(), so this check relies on
    // the comparison above to show that both are present.
    EXPECT_LT(pos("[header COOKIE]"), pos("[header COOKIE cookie sid]"));

    struct Case {
        SectionFilter filter;
        size_t count;
    };
    // Filters name top sections. "header" gives 4: two headers and the two cookies below COOKIE.
    // "path" and "get" give 2 + 1 = 3. A section set to false is not walked, and "cookie" gives
    // nothing, without an error, because cookies are reached through their header.
    const Case cases[] = {
        {{{"header", true}}, 4},
        {{{"path", true}, {"get", true}}, 3},
        {{{"get", false}}, 0},
        {{{"cookie", true}}, 0},
        {{{"response_header", true}, {"response_body", true}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(r.EntriesEx(c.filter)).size(), c.count);
    Request none = request_with({{22, enc([](W& w) { w.map(0); })}});
    auto [it, err] = none.EntriesEx({{"header", true}});
    // A chosen section without entries ends at the first call, and the missing error tells this
    // apart from a walk that broke off.
    IterStep s = it();
    EXPECT_TRUE(s.done);
    EXPECT_FALSE(s.err);
}

TEST(EntriesEx, OldVersionsHaveNoResponseSections) {
    Error err;
    // The 12 selects the older version. The walk still visits its six entries and closes without
    // an error, so sections the version lacks are passed over and not treated as a fault.
    EXPECT_EQ(walk(request_with({}, 12).Entries(), &err).size(), 6u);
    EXPECT_FALSE(err);
}

TEST(EntriesEx, ErrorIsReportedOnceThenDone) {
    // a header whose cookie content is not a map
    Request r = request_with({{22, enc([](W& w) {
                                   w.map(1).s("COOKIE");
                                   // The entry itself is well formed; only the content of type 6
                                   // is wrong, a string where a map of cookies is needed.
                                   entry(w, "Cookie", "x", 0, [](W& w) { w.map(1).u(6).s("bad"); });
                               })}});
    auto [it, err] = r.EntriesEx({{"header", true}});
    // the header's children are listed when its walk opens, so the first
    // call already meets the fault
    IterStep second = it();
    // A failed walk also says done, so a caller that looks at done alone would take it for a
    // normal end. The error has to be read from this very step, as the next one no longer carries
    // it.
    EXPECT_TRUE(second.done);
    EXPECT_EQ(second.err.message(),
              "serializedrequest: entries: serializedrequest: entry: entries: serializedrequest: entry: "
              "value types slices: serializedrequest: entry: value types: parseType(cookie, string, [header "
              "COOKIE]): parseKeyType(cookie, string, [header COOKIE]): invalid type: type value: expected "
              "map[interface {}]interface {}, got string");
    IterStep third = it();
    EXPECT_TRUE(third.done);
    EXPECT_FALSE(third.err);
    // The dump walks the same entries and passes the fault on under its own prefix. Searching
    // backwards from position 0 checks that the message starts with that text.
    EXPECT_EQ(r.DumpEntriesToString().err.message().rfind("serializedrequest: DumpEntriesToString: ", 0), 0u);
}

TEST(EntryByPoint, TopSectionsAndBelow) {
    Request r = request_with({{22, cookie_headers()}});
    struct Case {
        Point p;
        std::string value, error;
        bool found;
    };
    // A key, index or section that is not there gives no entry and no error. Errors are kept for
    // points that cannot be valid: a header without its key, a number as header key, or a first
    // element such as cookie, which exists as a type but not as a top section.
    const Case cases[] = {
        {Point{"header", "HOST"}, "example.com", "", true},
        {Point{"header", "COOKIE", "cookie", "sid"}, "abc", "", true},
        {Point{"header", "COOKIE", "cookie", "none"}, "", "", false},
        {Point{"path", 1}, "login", "", true},
        {Point{"path", 5}, "", "", false},
        {Point{"get", "id"}, "42", "", true},
        {Point{"uri"}, "/api/login?id=42", "", true},
        {Point{"post"}, "", "", false},
        {Point{}, "", "", false},
        {Point{"header"}, "",
         "serializedrequest: EntryByPoint([header]): serializedrequest: point: element: typeName header: "
         "key required: key index out of point range: index 1, point len 1",
         false},
        {Point{"cookie", "a"}, "", "serializedrequest: EntryByPoint([cookie a]): unknown top point type: cookie",
         false},
        {Point{"header", 1}, "",
         "serializedrequest: EntryByPoint([header 1]): serializedrequest: with key: "
         "parseKeyTypeWithKey(header, 1, map[interface {}]interface {}, []): invalid type: key: expected string, got uint64",
         false},
    };
    for (const auto& c : cases) {
        auto [e, err] = r.EntryByPoint(c.p);
        EXPECT_EQ(err.message(), c.error) << c.p.String();
        EXPECT_EQ(static_cast<bool>(e), c.found) << c.p.String();
        if (e) {
            EXPECT_EQ(e.String(), c.value);
            // The entry found reports the same full point it was asked for, so a point taken from
            // a walk can be used for a later lookup.
            EXPECT_TRUE(e.point().Equal(c.p)) << e.point().String();
        }
    }
}

TEST(DumpEntries, OneLinePerEntry) {
    // Fields 19, 22 and 23 are emptied to remove the path, header and get entries, which leaves
    // the URI as the one line to compare. Its types print as an empty map, and the line ends with
    // a newline.
    Request r = request_with({{19, enc([](W& w) { w.arr(0); })},
                              {22, enc([](W& w) { w.map(0); })},
                              {23, enc([](W& w) { w.map(0); })}});
    auto [text, err] = r.DumpEntriesToString();
    ASSERT_FALSE(err);
    EXPECT_EQ(text, "p:[uri] v:'/api/login?id=42' | vt:'map{}'\n");
}

}  // namespace
