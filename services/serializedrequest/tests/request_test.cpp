// Decoding, validation, re-encoding and the field and section accessors
// of the request record, over streams written by msgpuck.
#include <gtest/gtest.h>

#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

using namespace sreq;
using namespace sreq_test;

namespace {

struct ValidationCase {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
};

TEST(RequestValidation, TableOfHeads) {
    std::vector<ValidationCase> cases = {
        {"v17 accepted", request_bytes(17, 39), ""},
        {"v17 short", request_bytes(17, 38),
         "serializedrequest: invalid request: request version 17, invalid fields number, expecting "
         "39, got 38"},
        {"v18", request_bytes(18, 39), "serializedrequest: invalid request: unsupported request version: 18"},
        {"v8", request_bytes(8, 29), "serializedrequest: invalid request: unsupported request version: 8"},
        {"one field", enc([](W& w) { w.arr(1).u(0x50524551); }),
         "serializedrequest: invalid request: invalid fields number: can't get basic information"},
        {"bad magic", request_bytes(17, 39, {{0, enc([](W& w) { w.u(0x51455250); })}}),
         "serializedrequest: invalid request: invalid magic: 0x51455250"},
        {"negative magic", request_bytes(17, 39, {{0, enc([](W& w) { w.i(-5); })}}),
         "serializedrequest: magic: invalid type, expected uint64, got int64"},
        {"text version", request_bytes(17, 39, {{1, enc([](W& w) { w.s("17"); })}}),
         "serializedrequest: version: invalid type, expected uint64, got string"},
        {"version as uint 64", request_bytes(17, 39, {{1, std::string("\xcf\0\0\0\0\0\0\0\x11", 9)}}), ""},
        {"empty bytes", "",
         "serializedrequest: invalid request: decode: msgpack: unexpected end of data at offset 0 "
         "reading a type byte (1 bytes needed, 0 left)"},
        {"not a list", enc([](W& w) { w.map(0); }),
         "serializedrequest: invalid request: decode: msgpack: the request is a map, not a list"},
    };
    for (uint64_t v = 9; v <= 17; v++) {
        size_t n = fields_of(v);
        cases.push_back({"version fits", request_bytes(v, n), ""});
        cases.push_back({"version one more", request_bytes(v, n + 1),
                         "serializedrequest: invalid request: request version " + std::to_string(v) +
                             ", invalid fields number, expecting " + std::to_string(n) + ", got " +
                             std::to_string(n + 1)});
    }
    for (const auto& c : cases) {
        auto [r, err] = NewRequest(c.bytes);
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_EQ(static_cast<bool>(r), c.error.empty()) << c.name;
    }
}

TEST(RequestValidation, DecoderErrorStaysReachable) {
    std::string bytes = request_bytes(17, 39);
    bytes.pop_back();
    auto [r, err] = NewRequest(bytes);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("serializedrequest: invalid request: decode: msgpack: unexpected end", 0), 0u)
        << err.message();
    EXPECT_EQ(err.Cause().message().rfind("msgpack: ", 0), 0u);
}

TEST(RequestSerialize, UntouchedRequestGivesSameBytesForEveryVersion) {
    for (uint64_t v = 9; v <= 17; v++) {
        std::string bytes = request_bytes(v, fields_of(v));
        auto [r, err] = NewRequest(bytes);
        ASSERT_FALSE(err) << err.message();
        auto [out, serr] = r.Serialize();
        ASSERT_FALSE(serr);
        EXPECT_EQ(out, bytes) << "version " << v;
    }
    // a version 17 is written with the array 16 header
    auto [r, err] = NewRequest(request_bytes(17, 39));
    EXPECT_EQ(static_cast<unsigned char>(r.Serialize().value[0]), 0xdc);
}

TEST(RequestSerialize, WideFormsComeOutSmallest) {
    // version as uint 64, start time as uint 64 holding a small number
    std::string bytes = request_bytes(17, 39, {{1, std::string("\xcf\0\0\0\0\0\0\0\x11", 9)},
                                               {9, std::string("\xcf\0\0\0\0\0\0\0\x05", 9)}});
    auto [r, err] = NewRequest(bytes);
    ASSERT_FALSE(err);
    EXPECT_EQ(r.Serialize().value, request_bytes(17, 39, {{9, enc([](W& w) { w.u(5); })}}));
}

TEST(RequestFields, PlainAccessors) {
    auto [r, err] = NewRequest(request_bytes(17, 39));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.Magic().value, kMagic);
    EXPECT_EQ(r.Version().value, 17u);
    EXPECT_EQ(r.ApplicationID().value, -1);
    EXPECT_EQ(r.Scheme().value, "https");
    EXPECT_EQ(r.Protocol().value, "HTTP/1.1");
    EXPECT_EQ(r.Method().value, "POST");
    EXPECT_EQ(r.RemoteAddr().value, std::string("\x7f\0\0\x01", 4));
    EXPECT_EQ(r.RemotePort().value, std::optional<uint16_t>(51234));
    EXPECT_EQ(r.ServerAddr().value.size(), 16u);
    EXPECT_EQ(r.ServerPort().value, std::optional<uint16_t>(443));
    EXPECT_EQ(r.StartTime().value, 1700000000u);
    EXPECT_EQ(r.ResponseStatus().value, std::optional<int32_t>(200));
    EXPECT_EQ(r.ResponseLength().value, 1234u);
}

struct FieldCase {
    size_t field;
    std::string bytes;
    std::function<Error(const Request&)> call;
    std::string error;
};

TEST(RequestFields, KindsAndRanges) {
    auto port = [](const Request& r) { return r.RemotePort().err; };
    auto status = [](const Request& r) { return r.ResponseStatus().err; };
    auto addr = [](const Request& r) { return r.RemoteAddr().err; };
    std::vector<FieldCase> cases = {
        {6, enc([](W& w) { w.s("65536"); }), port, "serializedrequest: remote port: invalid port: \"65536\""},
        {6, enc([](W& w) { w.s(""); }), port, "serializedrequest: remote port: invalid port: \"\""},
        {6, enc([](W& w) { w.s("-1"); }), port, "serializedrequest: remote port: invalid port: \"-1\""},
        {6, enc([](W& w) { w.nil(); }), port, ""},
        {6, enc([](W& w) { w.u(80); }), port,
         "serializedrequest: remote port: invalid type, expected string, got uint64"},
        {8, enc([](W& w) { w.s("x"); }), [](const Request& r) { return r.ServerPort().err; },
         "serializedrequest: server port: invalid port: \"x\""},
        {5, enc([](W& w) { w.s("1.2.3.4"); }), addr,
         "serializedrequest: remote addr: invalid ip value: [49 46 50 46 51 46 52]"},
        {5, enc([](W& w) { w.b(true); }), addr,
         "serializedrequest: remote addr: invalid type, expected string, got bool"},
        {7, enc([](W& w) { w.s("abc"); }), [](const Request& r) { return r.ServerAddr().err; },
         "serializedrequest: server addr: invalid ip value: [97 98 99]"},
        {11, enc([](W& w) { w.s("4o4"); }), status, "serializedrequest: response status: invalid: \"4o4\""},
        {11, enc([](W& w) { w.s("-12"); }), status, ""},
        {11, enc([](W& w) { w.s("2147483648"); }), status,
         "serializedrequest: response status: invalid: \"2147483648\""},
        {2, enc([](W& w) { w.s("1"); }), [](const Request& r) { return r.ApplicationID().err; },
         "serializedrequest: application ID: unpackInt64: invalid type, expected int64, got string"},
        {3, enc([](W& w) { w.u(1); }), [](const Request& r) { return r.Scheme().err; },
         "serializedrequest: scheme: invalid type, expected string, got uint64"},
        {9, enc([](W& w) { w.i(-1); }), [](const Request& r) { return r.StartTime().err; },
         "serializedrequest: start time: invalid type, expected uint64, got int64"},
        {12, enc([](W& w) { w.nil(); }), [](const Request& r) { return r.ResponseLength().err; },
         "serializedrequest: response length: invalid type, expected uint64, got nil"},
        {27, enc([](W& w) { w.arr(0); }), [](const Request& r) { return r.Tags().err; },
         "serializedrequest: tags: invalid type, expected map, got list"},
    };
    for (const auto& c : cases) {
        auto [r, err] = NewRequest(request_bytes(17, 39, {{c.field, c.bytes}}));
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(c.call(r).message(), c.error) << "field " << c.field;
    }
}

TEST(RequestFields, ApplicationIDAboveSignedRangeKeepsItsBits) {
    auto [r, err] = NewRequest(request_bytes(17, 39, {{2, enc([](W& w) { w.u(UINT64_MAX); })}}));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.ApplicationID().value, -1);
}

TEST(RequestFields, Tags) {
    auto [r, err] = NewRequest(request_bytes(
        17, 39, {{27, enc([](W& w) { w.map(2).u(5).s("five").s("mode").s("block"); })}}));
    ASSERT_FALSE(err);
    auto [tags, terr] = r.Tags();
    ASSERT_FALSE(terr);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags["5"]->s, "five");
    EXPECT_EQ(tags["mode"]->s, "block");
    auto [r2, err2] = NewRequest(request_bytes(17, 39, {{27, enc([](W& w) { w.nil(); })}}));
    EXPECT_TRUE(r2.Tags().value.empty());
    EXPECT_FALSE(r2.Tags().err);
}

TEST(RequestSections, AccessorsAndPoints) {
    auto [r, err] = NewRequest(request_bytes(
        17, 39, {{24, enc([](W& w) {
                      w.map(1).s("0");
                      entry(w, nullptr, "a=1");
                  })}}));
    ASSERT_FALSE(err);
    auto [path, perr] = r.Path();
    ASSERT_FALSE(perr);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_TRUE(path[1].point().Equal(Point{"path", 1}));
    EXPECT_EQ(path[1].String(), "login");
    EXPECT_EQ(r.PathWithIndex(MakeUint(0)).value.String(), "api");
    EXPECT_FALSE(r.PathWithIndex(MakeUint(2)).value);
    EXPECT_FALSE(r.ActionName().value);
    auto [headers, herr] = r.Header();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_TRUE(headers[0].second.point().Equal(Point{"header", "HOST"}));
    EXPECT_EQ(r.HeaderWithKey("HOST").value.String(), "example.com");
    EXPECT_FALSE(r.HeaderWithKey("Host").value);
    EXPECT_EQ(r.GetWithKey("id").value.String(), "42");
    auto [post, poerr] = r.Post();
    ASSERT_TRUE(post);
    EXPECT_TRUE(post.point().Equal(Point{"post"}));
    EXPECT_EQ(post.String(), "a=1");
    EXPECT_TRUE(r.URI().value.point().Equal(Point{"uri"}));
    EXPECT_FALSE(r.ResponseBody().value);
}

TEST(RequestSections, ResponseSectionsOfShortVersionsAreAbsent) {
    auto [r, err] = NewRequest(request_bytes(12, 33));
    ASSERT_FALSE(err);
    auto [h, herr] = r.ResponseHeaders();
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(herr);
    EXPECT_FALSE(r.ResponseBody().value);
    EXPECT_FALSE(r.ResponseBody().err);
    EXPECT_FALSE(r.ResponseHeaderWithKey("X").err);
}

TEST(RequestSections, ParserErrorsCarryEveryLayer) {
    std::vector<std::pair<std::map<size_t, std::string>, std::string>> cases = {
        {{{22, enc([](W& w) { w.arr(0); })}},
         "serializedrequest: header: parseKeyType(header, list, []): invalid type: type value: "
         "expected map, got list"},
        {{{22, enc([](W& w) { w.map(1).u(1).arr(0); })}},
         "serializedrequest: header: parseKeyType(header, map, []): invalid type: key: expected "
         "string, got uint64"},
        {{{22, enc([](W& w) {
               w.map(1).s("HOST").arr(3);
               empty_part(w);
               empty_part(w);
               empty_part(w);
           })}},
         "serializedrequest: header: parseKeyType(header, map, []): parseKeyTypeElement(header, HOST, "
         "list, []): entry: new: validation: data: invalid fields number: expected 2, got 3"},
        {{{22, enc([](W& w) {
               w.map(1).s("HOST").arr(2).arr(9);
               for (int k = 0; k < 9; k++) w.nil();
               empty_part(w);
           })}},
         "serializedrequest: header: parseKeyType(header, map, []): parseKeyTypeElement(header, HOST, "
         "list, []): entry: new: validation: name data: request version 17, invalid fields number, "
         "expecting 10, got 9"},
        {{{19, enc([](W& w) { w.arr(1).s("x"); })}},
         "serializedrequest: path: parseArrayType(path, list, []): parseArrayTypeElement(path, 0, "
         "string, []): invalid type, expected list, got string"},
        {{{28, enc([](W& w) { w.s("/"); })}},
         "serializedrequest: uri: parseSimpleType(uri, string, []): invalid type, expected list, got "
         "string"},
    };
    for (const auto& [fields, want] : cases) {
        auto [r, err] = NewRequest(request_bytes(17, 39, fields));
        ASSERT_FALSE(err);
        Error got = r.Header().err;
        if (!got) got = r.Path().err;
        if (!got) got = r.URI().err;
        EXPECT_EQ(got.message(), want);
    }
    auto [r, err] = NewRequest(request_bytes(17, 39, {{19, enc([](W& w) { w.arr(0); })}}));
    EXPECT_EQ(r.PathWithIndex(MakeStr("1")).err.message(),
              "serializedrequest: path with index: parseArrayTypeWithIndex(path, 1, list, []): "
              "unpackInt64: invalid type, expected int64, got string");
}

}  // namespace
