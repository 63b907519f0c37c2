// Attack masks and names, the credential-stuffing mark, and the tail
// fields: credential-stuffing data, response points, session info.
#include <gtest/gtest.h>

#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

using namespace sreq;
using namespace sreq_test;

namespace {

// Encodes a list of grouped attacks as [type, flag, points] with an empty point list. In these
// tests, flag 1 marks an attack as experimental, while 0 and 2 do not.
std::string grouped(std::vector<std::pair<uint64_t, uint64_t>> items) {
    return enc([&](W& w) {
        w.arr(static_cast<uint32_t>(items.size()));
        for (auto [type, flag] : items) w.arr(3).u(type).u(flag).arr(0);
    });
}

TEST(Attacks, MasksAndNames) {
    // Version 9 has 29 fields, so the data kept in later fields must read as zero or empty and not
    // fail.
    Request v9 = request_with({{15, enc([](W& w) { w.u(0x2); })}, {16, enc([](W& w) { w.u(0x8); })}}, 9);
    EXPECT_EQ(v9.AttackTypeLocal(), 0u);
    EXPECT_EQ(v9.AttackTypeLocalExperimental(), 0u);
    // The combined mask joins fields 15 and 16: 0x2 | 0x8 is 0xa.
    EXPECT_EQ(v9.AttackTypeCombined(), 0xau);
    EXPECT_TRUE(v9.CredStuffData().value.empty());
    EXPECT_TRUE(v9.ResponsePoints().value.empty());
    EXPECT_FALSE(v9.GetSessionInfo().value);

    // Bit 60 in the mask and type 60 among the grouped attacks have no row in the attack table,
    // which ends at 55. Both must be left out of the names.
    Request r = request_with({{15, enc([](W& w) { w.u(0x6 | (1ull << 60)); })},
                              {16, enc([](W& w) { w.u(0x8); })},
                              {29, grouped({{5, 1}, {2, 2}, {60, 0}, {24, 0}})},
                              {31, enc([](W& w) { w.u(0x10); })},
                              {32, enc([](W& w) { w.s("not a mask"); })}});
    EXPECT_EQ(r.AttackTypeLocal(), 0x10u);
    // Field 32 holds a string here, and a value that isn't a number reads as 0.
    EXPECT_EQ(r.AttackTypeLocalExperimental(), 0u);
    using V = std::vector<std::string>;
    // Names follow the sources in order: 0x6 gives xss and sqli, 0x8 gives rce, then the grouped
    // types 5, 2 and 24. The second sqli shows that duplicates are kept.
    EXPECT_EQ(r.AttacksV2Names(), (V{"xss", "sqli", "rce", "ptrav", "sqli", "credential_stuffing"}));
    // rce comes from field 16, and ptrav from the grouped attack with flag 1.
    EXPECT_EQ(r.AttacksV2Names("experimental"), (V{"rce", "ptrav"}));
    EXPECT_EQ(r.AttacksV2Names("not_experimental"), (V{"xss", "sqli", "sqli", "credential_stuffing"}));
    // An unknown filter word selects nothing; it doesn't fall back to the full list.
    EXPECT_TRUE(r.AttacksV2Names("bogus").empty());
}

TEST(Attacks, AddCredStuffAttack) {
    Request r = request_with({{29, grouped({{1, 0}, {2, 0}})}, {31, enc([](W& w) { w.u(0x6); })}});
    ASSERT_FALSE(r.AddCredStuffAttack(Point{"post", "json_doc", "json_obj", "password"}, false));
    // 0x1000000 is bit 24, credential_stuffing. The old local mask 0x6 is replaced, not added to.
    EXPECT_EQ(r.AttackTypeLocal(), 0x1000000u);
    ValuePtr g = r.Field(kFieldGroupedAttacks);
    // With false as the last argument the two existing grouped attacks stay and the new one is
    // appended, so it is at index 2.
    ASSERT_EQ(g->items.size(), 3u);
    // The four strings of the point become three elements, since post and json_doc take no key and
    // "password" belongs to json_obj. The nine-member array starts with that point and shows "***"
    // in the fourth place.
    std::string want = enc([](W& w) {
        w.arr(3).u(24).u(0).arr(1).arr(9);
        w.arr(3).arr(3).u(36).nil().b(false).arr(3).u(22).nil().b(false).arr(3).u(23).s("password").b(false);
        w.f64(0).f64(0).s("***").nil().map(0).arr(0).u(1).u(0);
    });
    EXPECT_EQ(Encode(g->items[2]).value, want);
    ASSERT_FALSE(r.AddCredStuffAttack(Point{"get", "user"}, true));
    // With true the three earlier grouped attacks are cleared first, leaving just the new one.
    EXPECT_EQ(r.Field(kFieldGroupedAttacks)->items.size(), 1u);
    // the global mask (xss, sqli) stays; only the grouped attacks were cleared
    EXPECT_EQ(r.AttacksV2Names("not_experimental"),
              (std::vector<std::string>{"xss", "sqli", "credential_stuffing"}));
    // a point without stream form fails after the mask and the clear are done
    Error err = r.AddCredStuffAttack(Point{"header_all"}, true);
    EXPECT_EQ(err.message(),
              "serializedrequest: add cred stuff attack: serializedrequest: point: ToMsgPackFormat: alias "
              "header_all has no stream form");
    // The one grouped attack from the call before is gone and none was added, which shows the
    // clear ran ahead of the point's conversion.
    EXPECT_TRUE(r.Field(kFieldGroupedAttacks)->items.empty());
    // the request encodes and decodes again
    EXPECT_FALSE(NewRequest(r.Serialize().value).err);
}

TEST(TailFields, CredStuffData) {
    // Writes the opening of a three-member item and its point; the caller must add the hash and
    // the type to complete it.
    auto item = [](W& w) { w.arr(3).arr(1).arr(3).u(18).s("AUTHORIZATION").b(false); };
    struct Case {
        std::string field;
        std::string error;
    };
    // The first case is the valid one. The rest break one level at a time, from the outer list to
    // the item's length, point, hash and type. Point type 16 is a gap in the type table, so it
    // must be reported as unknown.
    const Case cases[] = {
        {enc([&](W& w) {
             w.arr(2).nil();
             item(w);
             w.s(std::string(40, 'h')).u(2);
         }),
         ""},
        {enc([](W& w) { w.map(0); }), "serializedrequest: credstuff: invalid type, expected []interface {}, got map[interface {}]interface {}"},
        {enc([](W& w) { w.arr(1).u(1); }), "serializedrequest: credstuff: invalid type, expected []interface {}, got uint64"},
        {enc([](W& w) { w.arr(1).arr(2).arr(0).s("h"); }), "serializedrequest: credstuff: invalid length: 2"},
        {enc([](W& w) { w.arr(1).arr(3).s("p").s("h").u(1); }),
         "serializedrequest: credstuff: invalid point type, expected []interface {}, got string"},
        {enc([](W& w) { w.arr(1).arr(3).arr(1).arr(3).u(16).nil().b(false).s("h").u(1); }),
         "serializedrequest: credstuff: serializedrequest: point: unknown type: 16"},
        {enc([](W& w) { w.arr(1).arr(3).arr(0).u(5).u(1); }),
         "serializedrequest: credstuff: invalid hash type, expected string, got uint64"},
        {enc([](W& w) { w.arr(1).arr(3).arr(0).s("h").i(-1); }),
         "serializedrequest: credstuff: invalid type type, expected uint64, got int64"},
    };
    for (const auto& c : cases) {
        auto [values, err] = request_with({{35, c.field}}).CredStuffData();
        EXPECT_EQ(err.message(), c.error);
        if (c.error.empty()) {
            // The valid case encodes two items, but the first is nil and is skipped, so one value
            // remains.
            ASSERT_EQ(values.size(), 1u);
            EXPECT_TRUE(values[0].Point.Equal(Point{"header", "AUTHORIZATION"}));
            EXPECT_EQ(values[0].Hash.size(), 40u);
            EXPECT_EQ(values[0].Type, 2u);
        }
    }
}

TEST(TailFields, ResponsePoints) {
    // Builds a single response point for the header X-TOKEN, with just the marker left open.
    auto rp = [](const char* marker) {
        return enc([&](W& w) { w.arr(1).arr(3).arr(1).arr(3).u(53).s("X-TOKEN").b(false).s(marker).s("v"); });
    };
    // Sensitive depends on the exact marker "SHA1"; the lower-case form two lines down doesn't
    // count.
    EXPECT_TRUE(request_with({{37, rp("SHA1")}}).ResponsePoints().value.at(0).Sensitive);
    EXPECT_FALSE(request_with({{37, rp("PLAIN")}}).ResponsePoints().value.at(0).Sensitive);
    EXPECT_FALSE(request_with({{37, rp("sha1")}}).ResponsePoints().value.at(0).Sensitive);
    auto [pts, err] = request_with({{37, rp("PLAIN")}}).ResponsePoints();
    EXPECT_TRUE(pts[0].Point.Equal(Point{"response_header", "X-TOKEN"}));
    EXPECT_EQ(pts[0].Value, "v");
    EXPECT_EQ(request_with({{37, enc([](W& w) { w.arr(1).arr(2).arr(0).s("PLAIN"); })}}).ResponsePoints().err.message(),
              "serializedrequest: response_points: invalid responsePoint length: 2");
    EXPECT_EQ(request_with({{37, enc([](W& w) { w.arr(1).arr(3).arr(0).s("PLAIN").u(1); })}})
                  .ResponsePoints()
                  .err.message(),
              "serializedrequest: response_points: invalid value type, expected string, got uint64");
    // Version 15 has 37 fields by the version table, too few for the response points, so the list
    // is empty.
    EXPECT_TRUE(request_with({}, 15).ResponsePoints().value.empty());
}

TEST(TailFields, SessionInfo) {
    // The hash is 32 raw bytes, not hex text.
    std::string hash(32, '\xab');
    auto [info, err] = request_with({{38, enc([&](W& w) {
                                          w.arr(3).u(7).s(hash).arr(1).arr(1).arr(3).u(18).s("HOST").b(false);
                                      })}})
                           .GetSessionInfo();
    ASSERT_FALSE(err);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->RuleID, 7u);
    EXPECT_EQ(info->Hash, hash);
    std::string hex;
    for (int k = 0; k < 32; k++) hex += "ab";
    // String prints the hash as hex, so the 32 bytes become 64 characters, while info->Hash keeps
    // them raw.
    EXPECT_EQ(info->String(), "{RuleID: 7; SessionHash: " + hex + "; Points: [[header HOST]]}");
    // An empty list means there is no session, unlike the wrong member counts below, which are
    // errors.
    EXPECT_FALSE(request_with({{38, enc([](W& w) { w.arr(0); })}}).GetSessionInfo().value);
    struct Case {
        std::string field;
        const char* error;
    };
    // The cases go from the outer value inwards: container, count, rule ID, hash, points, single
    // point. In the last one the point element has two members where three are needed, so the
    // point parser's own message appears inside the session error.
    const Case cases[] = {
        {enc([](W& w) { w.map(0); }), "serializedrequest: session: invalid values"},
        {enc([](W& w) { w.arr(2).u(1).s("h"); }), "serializedrequest: session: invalid value count"},
        {enc([](W& w) { w.arr(3).i(-1).s("h").arr(0); }), "serializedrequest: session: invalid rule_id"},
        {enc([](W& w) { w.arr(3).u(1).u(1).arr(0); }), "serializedrequest: session: invalid hash"},
        {enc([](W& w) { w.arr(3).u(1).s("h").nil(); }), "serializedrequest: session: invalid points"},
        {enc([](W& w) { w.arr(3).u(1).s("h").arr(1).nil(); }), "serializedrequest: session: invalid point"},
        {enc([](W& w) { w.arr(3).u(1).s("h").arr(1).arr(1).arr(2).u(1).u(1); }),
         "serializedrequest: invalid point: serializedrequest: point: invalid length: 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_with({{38, c.field}}).GetSessionInfo().err.message(), c.error);
}

}  // namespace
