// Sensitive-data removal: sections dropped or emptied by allowlist, the
// query dropped, the uri cut; checked on the tree and on the re-encoded
// bytes.
#include <gtest/gtest.h>

#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

using namespace sreq;
using namespace sreq_test;

namespace {

std::string tag(const char* mode) {
    return enc([&](W& w) { w.map(1).s("detailed_export").s(mode); });
}

std::string headers() {
    return enc([](W& w) {
        w.map(3).s("HOST");
        entry(w, "Host", "example.com");
        w.s("AUTHORIZATION");
        entry(w, "Authorization", "Basic YWRtaW46aHVudGVyMg==");
        w.s("COOKIE");
        entry(w, "Cookie", "sid=SESSIONSECRET; theme=dark", 0, [](W& w) {
            w.map(1).u(6).map(2).s("sid");
            entry(w, "sid", "SESSIONSECRET");
            w.s("theme");
            entry(w, "theme", "dark");
        });
    });
}

std::string json_body() {
    return enc([](W& w) {
        w.map(1).s("0");
        entry(w, nullptr, "{\"user\":\"bob\",\"password\":\"BODYSECRET\"}", 0, [](W& w) {
            w.map(1).u(22);
            entry(w, nullptr, nullptr, 0, [](W& w) {
                w.map(1).u(23).map(2).s("user");
                entry(w, "user", "bob");
                w.s("password");
                entry(w, "password", "BODYSECRET");
            });
        });
    });
}

std::string xml_body() {
    return enc([](W& w) {
        w.map(1).s("0");
        entry(w, nullptr, "<ns:item>v</ns:item>", 0, [](W& w) {
            w.map(1).u(9);
            entry(w, nullptr, nullptr, 0, [](W& w) {
                w.map(2).u(14).map(1).s("ns|item");
                entry(w, "ns|item", "XMLSECRET");
                w.u(10).map(1).s("id");
                entry(w, "id", "7");
            });
        });
    });
}

std::string uri_entry() {
    return enc([](W& w) {
        entry(w, nullptr, "/login?token=QUERYSECRET", 0, [](W& w) {
            w.map(1).u(35).map(1).s("token");
            entry(w, "token", "QUERYSECRET");
        });
    });
}

Request full(const char* mode, uint64_t version = 17) {
    std::map<size_t, std::string> f = {{22, headers()}, {24, json_body()}, {27, tag(mode)}, {28, uri_entry()}};
    if (version >= 13) {
        f[33] = enc([](W& w) {
            w.map(1).s("SET-COOKIE");
            entry(w, "Set-Cookie", "sid=RESPSECRET");
        });
        f[34] = enc([](W& w) {
            w.map(1).s("0");
            entry(w, nullptr, "RESPBODY");
        });
    }
    auto [r, err] = NewRequest(request_bytes(version, fields_of(version), f));
    EXPECT_FALSE(err) << err.message();
    return r;
}

std::string value_at(const Request& r, const Point& p) {
    auto [e, err] = r.EntryByPoint(p);
    EXPECT_FALSE(err) << err.message();
    return e ? e.String() : "<none>";
}

TEST(RemoveSensitiveData, NotAskedLeavesTheRequestAlone) {
    for (const char* mode : {"enabled"}) {
        Request r = full(mode);
        std::string before = r.Serialize().value;
        ASSERT_FALSE(r.RemoveSensitiveData({}));
        EXPECT_EQ(r.Serialize().value, before);
    }
    for (std::string t : {enc([](W& w) { w.map(0); }), enc([](W& w) { w.map(1).s("detailed_export").u(1); })}) {
        auto [r, err] = NewRequest(request_bytes(17, 39, {{22, headers()}, {27, t}}));
        std::string before = r.Serialize().value;
        ASSERT_FALSE(r.RemoveSensitiveData({}));
        EXPECT_EQ(r.Serialize().value, before);
    }
}

TEST(RemoveSensitiveData, EmptyAllowlistLeavesNoSecretInTheBytes) {
    Request r = full("disabled");
    ASSERT_FALSE(r.RemoveSensitiveData({}));
    std::string out = r.Serialize().value;
    for (const char* secret : {"YWRtaW46aHVudGVyMg", "SESSIONSECRET", "BODYSECRET", "QUERYSECRET", "RESPSECRET",
                               "RESPBODY", "token"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    Request back = NewRequest(out).value;
    EXPECT_TRUE(IsAbsent(back.Field(kFieldGet)));
    EXPECT_TRUE(IsAbsent(back.Field(kFieldPost)));
    EXPECT_TRUE(IsAbsent(back.Field(kFieldResponseHeader)));
    EXPECT_TRUE(IsAbsent(back.Field(kFieldResponseBody)));
    EXPECT_EQ(value_at(back, Point{"header", "HOST"}), "example.com");
    EXPECT_EQ(value_at(back, Point{"header", "AUTHORIZATION"}), "");
    EXPECT_EQ(back.HeaderWithKey("AUTHORIZATION").value.Name().value, "Authorization");
    EXPECT_EQ(value_at(back, Point{"header", "COOKIE", "cookie", "theme"}), "");
    Entry uri = back.URI().value;
    EXPECT_EQ(uri.String(), "/login");
    EXPECT_TRUE(uri.ValueTypes().value.empty());
}

TEST(RemoveSensitiveData, KeepHeaders) {
    Request r = full("keep_headers");
    ASSERT_FALSE(r.RemoveSensitiveData({}));
    EXPECT_EQ(value_at(r, Point{"header", "AUTHORIZATION"}), "Basic YWRtaW46aHVudGVyMg==");
    EXPECT_TRUE(IsAbsent(r.Field(kFieldPost)));
    EXPECT_EQ(r.URI().value.String(), "/login");
}

TEST(RemoveSensitiveData, AllowedPoints) {
    struct Case {
        const char* name;
        Allowlist allow;
        std::vector<std::pair<Point, std::string>> want;
    };
    const std::vector<Case> cases = {
        {"alias keeps every header",
         {{"header", {Point{"header_all"}}}},
         {{Point{"header", "AUTHORIZATION"}, "Basic YWRtaW46aHVudGVyMg=="},
          {Point{"header", "COOKIE", "cookie", "sid"}, "SESSIONSECRET"}}},
        {"a header and everything below it",
         {{"header", {Point{"header", "COOKIE"}}}},
         {{Point{"header", "COOKIE"}, "sid=SESSIONSECRET; theme=dark"},
          {Point{"header", "COOKIE", "cookie", "theme"}, "dark"},
          {Point{"header", "AUTHORIZATION"}, ""}}},
        {"one cookie only",
         {{"header", {Point{"header", "COOKIE", "cookie", "sid"}}}},
         {{Point{"header", "COOKIE"}, ""},
          {Point{"header", "COOKIE", "cookie", "sid"}, "SESSIONSECRET"},
          {Point{"header", "COOKIE", "cookie", "theme"}, ""}}},
        {"longer than the entry never matches",
         {{"header", {Point{"header", "COOKIE", "cookie", "sid", "base64"}}}},
         {{Point{"header", "COOKIE", "cookie", "sid"}, ""}}},
        {"one JSON member",
         {{"post", {Point{"post", "json_doc", "json_obj", "user"}}}},
         {{Point{"post"}, ""},
          {Point{"post", "json_doc", "json_obj", "user"}, "bob"},
          {Point{"post", "json_doc", "json_obj", "password"}, ""}}},
    };
    for (const auto& c : cases) {
        Request r = full("disabled");
        ASSERT_FALSE(r.RemoveSensitiveData(c.allow)) << c.name;
        for (const auto& [p, v] : c.want) EXPECT_EQ(value_at(r, p), v) << c.name << " " << p.String();
        EXPECT_EQ(value_at(r, Point{"header", "HOST"}), "example.com") << c.name;
    }
}

TEST(RemoveSensitiveData, XmlTagsMatchAcrossNamespaces) {
    struct Case {
        const char* allowed_key;
        std::string want_value, want_name;
    };
    const Case cases[] = {
        {"item", "XMLSECRET", "ns|item"},
        {"ns|item", "XMLSECRET", "ns|item"},
        {"other|item", "", "item"},  // not kept: value emptied, namespace cut from the name
    };
    for (const auto& c : cases) {
        auto [r, err] = NewRequest(request_bytes(17, 39, {{24, xml_body()}, {27, tag("disabled")}}));
        ASSERT_FALSE(err);
        ASSERT_FALSE(r.RemoveSensitiveData({{"post", {Point{"post", "xml", "xml_tag", c.allowed_key}}}}));
        Entry item = r.EntryByPoint(Point{"post", "xml", "xml_tag", "ns|item"}).value;
        ASSERT_TRUE(item);
        EXPECT_EQ(item.String(), c.want_value) << c.allowed_key;
        EXPECT_EQ(item.Name().value, c.want_name) << c.allowed_key;
        EXPECT_EQ(value_at(r, Point{"post", "xml", "xml_attr", "id"}), "") << c.allowed_key;
    }
    auto [r, err] = NewRequest(request_bytes(17, 39, {{24, xml_body()}, {27, tag("disabled")}}));
    EXPECT_EQ(r.RemoveSensitiveData({{"post", {Point{"post", "xml", "xml_tag", 5}}}}).message(),
              "serializedrequest: invalid xml_tag entry key type");
}

TEST(RemoveSensitiveData, UriChecksAndShortVersions) {
    auto [v12, err] = NewRequest(
        request_bytes(12, 33, {{22, headers()}, {27, tag("disabled")}, {28, uri_entry()}}));
    ASSERT_FALSE(err);
    ASSERT_FALSE(v12.RemoveSensitiveData({{"response_header", {Point{"response_header_all"}}}}));
    EXPECT_EQ(v12.FieldCount(), 33u);
    EXPECT_EQ(v12.URI().value.String(), "/login");

    struct Case {
        std::string uri;
        std::string error;
        std::string text;
    };
    const Case cases[] = {
        {enc([](W& w) { entry(w, nullptr, "/plain"); }), "", "/plain"},
        {enc([](W& w) { w.s("/"); }), "serializedrequest: uri: invalid type, expected []interface {}, got string", ""},
        {enc([](W& w) { w.arr(3).nil().nil().nil(); }), "serializedrequest: uri: invalid len", ""},
        {enc([](W& w) { w.arr(2).nil().s("x"); }),
         "serializedrequest: uri entry: invalid type, expected []interface {}, got string", ""},
        {enc([](W& w) { w.arr(2).nil().arr(3).s("/").nil().nil(); }), "serializedrequest: uri: invalid entry len",
         ""},
        {enc([](W& w) {
             w.arr(2).nil().arr(10).u(1);
             for (int k = 0; k < 9; k++) w.nil();
         }),
         "serializedrequest: uri entry: invalid data type, expected string, got uint64", ""},
        {enc([](W& w) {
             w.arr(2).nil().arr(10).s("/a?b");
             for (int k = 0; k < 9; k++) w.nil();
         }),
         "serializedrequest: uri entry: invalid subentries type, expected map[interface {}]interface {}, got <nil>", ""},
    };
    for (const auto& c : cases) {
        auto [r, rerr] = NewRequest(request_bytes(17, 39, {{22, headers()}, {27, tag("disabled")}, {28, c.uri}}));
        ASSERT_FALSE(rerr);
        EXPECT_EQ(r.RemoveSensitiveData({}).message(), c.error);
        // the sections were stripped before the uri was looked at
        EXPECT_EQ(value_at(r, Point{"header", "AUTHORIZATION"}), "");
        if (c.error.empty()) {
            EXPECT_EQ(r.URI().value.String(), c.text);
        }
    }
}

}  // namespace
