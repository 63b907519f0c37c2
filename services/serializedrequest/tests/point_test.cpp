// Points: the tables they are checked against, the stream and JSON forms,
// elements, text forms and normalization.
#include <gtest/gtest.h>

#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

using namespace sreq;
using namespace sreq_test;

namespace {

// A failed decode is recorded but does not stop the test, so v is returned in that case too.
ValuePtr decode(const std::string& bytes) {
    auto [v, err] = Decode(bytes);
    EXPECT_FALSE(err) << err.message();
    return v;
}

Point from_json(const char* json) {
    Point p;
    Error err = p.UnmarshalJSON(json);
    EXPECT_FALSE(err) << err.message();
    return p;
}

TEST(Tables, PointTypesAndAliases) {
    // The IDs run from 0 to 66 with six gaps, 16 and 41 to 45, and 67 - 6 gives the 61 types.
    // Adding a type changes this count, and filling a gap changes the loop below as well.
    EXPECT_EQ(PointTypes().size(), 61u);
    for (uint64_t gap : {16, 41, 42, 43, 44, 45}) EXPECT_EQ(TypeByID(gap), nullptr) << gap;
    EXPECT_EQ(TypeByID(67), nullptr);
    size_t aliases = 0;
    for (const TypeInfo& t : PointTypes()) {
        // Addresses are compared, not contents: both lookups have to return a pointer into the
        // table that PointTypes() gives out, not to a copy.
        EXPECT_EQ(TypeByID(t.ID), &t);
        EXPECT_EQ(TypeByName(t.Name), &t);
        // An alias is the type's name with "_all" added. Not every type has one, so the hits are
        // counted; post and uri are among those without.
        if (TypeByAlias(std::string(t.Name) + "_all")) aliases++;
    }
    EXPECT_EQ(aliases, 35u);
    EXPECT_EQ(TypeByAlias("header_all"), TypeByName("header"));
    // Names and aliases are looked up separately. "header_all" leads to the header type as an
    // alias, but is unknown as a name.
    EXPECT_EQ(TypeByName("header_all"), nullptr);
    EXPECT_EQ(TypeByAlias("post_all"), nullptr);
    EXPECT_EQ(TypeByAlias("uri_all"), nullptr);
    EXPECT_EQ(TypeByName("path")->Format, TypeFormat::Array);
    EXPECT_EQ(TypeByName("post")->Format, TypeFormat::Simple);
    EXPECT_EQ(TypeByName("gql_var")->ID, 66u);
}

TEST(Tables, AttackTypes) {
    EXPECT_EQ(AttackTypes().size(), 56u);
    EXPECT_EQ(AttackByID(24)->Name, "credential_stuffing");
    // ID 23 has a placeholder name but is a real row of the table, so it resolves like the others.
    // IDs outside the table, such as 60 and -1, give null.
    EXPECT_EQ(AttackByID(23)->Name, "unused0");
    EXPECT_EQ(AttackByID(55)->Name, "ai_attack");
    EXPECT_EQ(AttackByID(60), nullptr);
    EXPECT_EQ(AttackByID(-1), nullptr);
}

TEST(ParsePoint, StreamForms) {
    struct Case {
        std::string bytes;
        Point want;
        std::string error;
    };
    // A stream element is a list of type ID, key and a bool. When the bool is true the key is
    // replaced by the word "name", so [35, "id", true] reads as get name. A type without a key
    // drops what stands there: [34, "x", false] is just uri. A wrong length, a wrong member type
    // or an unknown ID fails the whole point.
    std::vector<Case> cases = {
        {enc([](W& w) { w.arr(1).arr(3).u(18).s("HOST").b(false); }), Point{"header", "HOST"}, ""},
        {enc([](W& w) {
             w.arr(3).arr(3).u(36).nil().b(false).arr(3).u(22).nil().b(false).arr(3).u(23).s("user").b(false);
         }),
         Point{"post", "json_doc", "json_obj", "user"}, ""},
        {enc([](W& w) { w.arr(1).arr(3).u(35).s("id").b(true); }), Point{"get", "name"}, ""},
        {enc([](W& w) { w.arr(1).arr(3).u(34).s("x").b(false); }), Point{"uri"}, ""},
        {enc([](W& w) { w.arr(1).arr(3).u(39).u(2).b(false); }), Point{"path", 2}, ""},
        {enc([](W& w) { w.arr(0); }), Point{}, ""},
        {enc([](W& w) { w.arr(1).arr(3).u(16).s("a").b(false); }), {}, "serializedrequest: point: unknown type: 16"},
        {enc([](W& w) { w.arr(1).arr(3).u(43).s("a").b(false); }), {}, "serializedrequest: point: unknown type: 43"},
        {enc([](W& w) { w.arr(1).arr(2).u(18).s("a"); }), {}, "serializedrequest: point: invalid length: 2"},
        {enc([](W& w) { w.arr(1).arr(3).u(18).s("a").u(1); }), {},
         "serializedrequest: point: invalid isNameData: expected bool, got uint64"},
        {enc([](W& w) { w.arr(1).arr(3).s("18").s("a").b(false); }), {},
         "serializedrequest: point: invalid type: expected uint64, got string"},
        {enc([](W& w) { w.arr(1).s("x"); }), {}, "serializedrequest: point: invalid type: expected list, got string"},
    };
    for (const auto& c : cases) {
        auto [p, err] = ParsePoint(decode(c.bytes));
        EXPECT_EQ(err.message(), c.error);
        // After an error the point is not compared, so these cases promise nothing about what it
        // holds.
        if (c.error.empty()) {
            EXPECT_TRUE(p.Equal(c.want)) << p.String() << " vs " << c.want.String();
        }
    }
    // a header element whose key is absent is an element without key
    auto [p, err] = ParsePoint(decode(enc([](W& w) { w.arr(1).arr(3).u(18).nil().b(false); })));
    // The nil still takes a place in the point, which makes the size 2. The text form and
    // Elements() skip it, so the element has the size 1.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.ToString().value, "HEADER_value");
    EXPECT_EQ(p.Elements().value.at(0).size(), 1u);
}

TEST(Point, MsgPackFormatCarriesTheImmutableColumn) {
    auto [p, err] = ParsePoint(decode(enc([](W& w) { w.arr(1).arr(3).u(29).s("k").b(false); })));
    ASSERT_TRUE(p.Equal(Point{"viewstate_dict", "k"}));
    auto [mp, merr] = p.ToMsgPackFormat();
    ASSERT_FALSE(merr);
    // The bool is taken from the type, not remembered from the stream: k was read with false and
    // is written with true. Reading the result again gives "name" in place of "k", so for such a
    // type the round trip loses the key.
    EXPECT_EQ(Encode(mp).value, enc([](W& w) { w.arr(1).arr(3).u(29).s("k").b(true); }));
    EXPECT_TRUE(ParsePoint(mp).value.Equal(Point{"viewstate_dict", "name"}));
    auto [hp, herr] = Point{"header", "HOST", "cookie", "sid"}.ToMsgPackFormat();
    // For header and cookie the bool is false, so their keys survive. The four values of the point
    // become two elements of three members.
    EXPECT_EQ(Encode(hp).value,
              enc([](W& w) { w.arr(2).arr(3).u(18).s("HOST").b(false).arr(3).u(6).s("sid").b(false); }));
    // An empty point cannot be written, although an empty list can be read into one.
    EXPECT_EQ(Point{}.ToMsgPackFormat().err.message(),
              "serializedrequest: point: ToMsgPackFormat: serializedrequest: point: element: can't get "
              "typeName: typeName index out of point range: index 0, point len 0");
}

TEST(Point, JSON) {
    EXPECT_TRUE(from_json("[\"path\", 1.0]").Equal(Point{"path", 1}));
    // JSON has one kind of number, so a fraction is accepted and cut off, not rounded: 1.9 becomes
    // 1.
    EXPECT_TRUE(from_json("[\"path\", 1.9]").Equal(Point{"path", 1}));
    EXPECT_TRUE(from_json("null").empty());
    Point p{"x"};
    // A negative index is refused. The [x] in the message is what the point held before the call,
    // and the next line shows that a failed read leaves that content in place.
    EXPECT_EQ(p.UnmarshalJSON("[\"path\", -1]").message(), "invalid point value: -1.000000 in [x]");
    EXPECT_TRUE(p.Equal(Point{"x"}));
    EXPECT_EQ(p.UnmarshalJSON("{\"a\":1}").message(),
              "serializedrequest: point: unmarshal JSON: json: cannot unmarshal object into a point");
    // What follows the prefix is not compared, so the test does not depend on how the parse error
    // is worded.
    EXPECT_EQ(p.UnmarshalJSON("[").message().rfind("serializedrequest: point: unmarshal JSON: ", 0), 0u);
    // the JSON point equals the stream point; unsigned and signed 1 differ
    EXPECT_TRUE(from_json("[\"path\", 0]").Equal(ParsePoint(decode(enc([](W& w) {
                                                      w.arr(1).arr(3).u(39).u(0).b(false);
                                                  }))).value));
    EXPECT_FALSE(Point({MakeStr("path"), MakeUint(1)}).Equal(Point({MakeStr("path"), MakeInt(1)})));
    // Equality looks at the type of a value as well as its content, so the string "1" is not the
    // index 1. String() prints both alike and cannot be used to compare points.
    EXPECT_FALSE(Point({MakeStr("path"), MakeStr("1")}).Equal(Point{"path", 1}));
}

TEST(Point, ElementsAndTextForms) {
    EXPECT_EQ(Point({"header", "HOST"}).String(), "[header HOST]");
    EXPECT_EQ(Point({"path", 0}).String(), "[path 0]");
    struct Case {
        Point p;
        std::string text, error;
    };
    // Type names are put in upper case, keys keep their case, and "_value" closes the text. An
    // alias such as get_all is accepted and needs no key. An empty point gives empty text, but a
    // point whose elements do not fit the type table is an error, unlike with String(), which just
    // prints the values.
    std::vector<Case> cases = {
        {Point{"header", "HOST"}, "HEADER_HOST_value", ""},
        {Point{"post", "json_doc", "json_obj", "user"}, "POST_JSON_DOC_JSON_OBJ_user_value", ""},
        {Point{"path", 0}, "PATH_0_value", ""},
        {Point{"get_all"}, "GET_ALL_value", ""},
        {Point{}, "", ""},
        {Point{"header"}, "",
         "serializedrequest: point: to string: serializedrequest: point: element: typeName header: key "
         "required: key index out of point range: index 1, point len 1"},
        {Point{"uri", "x"}, "",
         "serializedrequest: point: to string: serializedrequest: point: element: unknown typeName: x"},
        {Point({MakeUint(1)}), "",
         "serializedrequest: point: to string: serializedrequest: point: element: can't get typeName: "
         "invalid type: expected string, got uint64"},
    };
    for (const auto& c : cases) {
        auto [t, err] = c.p.ToString();
        EXPECT_EQ(t, c.text) << c.p.String();
        EXPECT_EQ(err.message(), c.error) << c.p.String();
    }
    // Elements() and LastElement() need at least one element, so here an empty point is an error,
    // where ToString() returns empty text.
    EXPECT_EQ(Point{}.Elements().err.message(),
              "serializedrequest: point: elements: serializedrequest: point: element: can't get typeName: "
              "typeName index out of point range: index 0, point len 0");
    EXPECT_EQ(Point{}.LastElement().err.message().rfind("serializedrequest: point: last element: ", 0), 0u);
    auto [els, err] = Point({"post", "json_doc", "json_obj", "user"}).Elements();
    // Four values make three elements, because json_obj takes the next value as its key while post
    // and json_doc stand alone.
    ASSERT_EQ(els.size(), 3u);
    EXPECT_TRUE(els[2].Equal(Point{"json_obj", "user"}));
    EXPECT_TRUE(Point({"header", "HOST", "cookie", "a"}).LastElement().value.Equal(Point{"cookie", "a"}));
    // The point is normalized first, [post json_doc hash user], and then written as text, which is
    // why "json" appears as JSON_DOC_HASH. An unknown type therefore fails inside the normalize
    // step.
    EXPECT_EQ(Point({"post", "json", "user"}).ToNormalizedString().value, "POST_JSON_DOC_HASH_user_value");
    EXPECT_EQ(Point({"post", "bogus"}).ToNormalizedString().err.message(),
              "serializedrequest: point: to normalized string: serializedrequest: point: normalize: "
              "serializedrequest: point: element: unknown typeName: bogus");
    // Empty text is returned here although Normalize() itself refuses an empty point, so the empty
    // case is settled apart from it.
    EXPECT_EQ(Point{}.ToNormalizedString().value, "");
}

TEST(Point, Normalize) {
    struct Case {
        // Normalizing gives two forms of one point. The normalized form uses general names such as
        // hash and array; the lookup form uses the types entries are stored under, such as
        // json_obj, json_array and xml_tag_array.
        Point given, normalized, lookup;
    };
    // The first "json" opens a json_doc with a hash, and a later one in the same document is just
    // another hash. After it, hash with "2" becomes array with the number 2. For XML the lookup
    // form adds index 0 to a tag without one, while the normalized form drops a numeric 0 but
    // keeps the string "0". Outside a document, as in get, hash stays as it is. The key "-1" wraps
    // around to the largest uint64.
    std::vector<Case> cases = {
        {Point{"post", "json", "user", "json", "name"},
         Point{"post", "json_doc", "hash", "user", "hash", "name"},
         Point{"post", "json_doc", "json_obj", "user", "json_obj", "name"}},
        {Point{"post", "json", "items", "hash", "2"},
         Point{"post", "json_doc", "hash", "items", "array", 2},
         Point{"post", "json_doc", "json_obj", "items", "json_array", 2}},
        {Point{"post", "json_doc", "json_obj", "user"}, Point{"post", "json_doc", "hash", "user"},
         Point{"post", "json_doc", "json_obj", "user"}},
        {Point{"post", "json_doc", "hash", "user", "array_all"},
         Point{"post", "json_doc", "hash", "user", "array_all"},
         Point{"post", "json_doc", "json_obj", "user", "json_array_all"}},
        {Point{"post", "xml", "xml_tag", "a"}, Point{"post", "xml", "xml_tag", "a"},
         Point{"post", "xml", "xml_tag", "a", "xml_tag_array", 0}},
        {Point{"post", "xml", "xml_tag", "a", "xml_attr", "id"},
         Point{"post", "xml", "xml_tag", "a", "xml_attr", "id"},
         Point{"post", "xml", "xml_tag", "a", "xml_tag_array", 0, "xml_attr", "id"}},
        {Point{"post", "xml", "xml_tag", "a", "array", 1, "xml_tag", "b"},
         Point{"post", "xml", "xml_tag", "a", "array", 1, "xml_tag", "b"},
         Point{"post", "xml", "xml_tag", "a", "xml_tag_array", 1, "xml_tag", "b", "xml_tag_array", 0}},
        {Point{"post", "xml", "xml_tag", "a", "xml_tag_array", 0}, Point{"post", "xml", "xml_tag", "a"},
         Point{"post", "xml", "xml_tag", "a", "xml_tag_array", 0}},
        {Point{"post", "xml", "xml_tag", "a", "xml_tag_array", "0"},
         Point{"post", "xml", "xml_tag", "a", "array", "0"},
         Point{"post", "xml", "xml_tag", "a", "xml_tag_array", "0"}},
        {Point{"get", "a", "hash", "b"}, Point{"get", "a", "hash", "b"}, Point{"get", "a", "hash", "b"}},
        // a second "json" inside a base64 value opens a document of its own
        {Point{"post", "json", "a", "base64", "json", "b"},
         Point{"post", "json_doc", "hash", "a", "base64", "json_doc", "hash", "b"},
         Point{"post", "json_doc", "json_obj", "a", "base64", "json_doc", "json_obj", "b"}},
        {Point{"post", "json", "a", "hash", "-1"},
         Point({MakeStr("post"), MakeStr("json_doc"), MakeStr("hash"), MakeStr("a"), MakeStr("array"),
                MakeUint(UINT64_MAX)}),
         Point({MakeStr("post"), MakeStr("json_doc"), MakeStr("json_obj"), MakeStr("a"),
                MakeStr("json_array"), MakeUint(UINT64_MAX)})},
    };
    for (const auto& c : cases) {
        auto [forms, err] = c.given.Normalize();
        ASSERT_FALSE(err) << err.message();
        EXPECT_TRUE(forms.normalized.Equal(c.normalized))
            << c.given.String() << " -> " << forms.normalized.String();
        EXPECT_TRUE(forms.lookup.Equal(c.lookup)) << c.given.String() << " -> " << forms.lookup.String();
    }
    // The key after hash has to be an integer here. "2147483648" is 2^31, one more than a signed
    // 32-bit integer can hold, so it is refused like the letter x and not cut down to fit.
    for (const char* bad : {"x", "2147483648"})
        EXPECT_EQ(Point({"post", "json", "a", "hash", bad}).Normalize().err.message(),
                  std::string("serializedrequest: point: normalize: invalid integer key \"") + bad +
                      "\" for hash");
    // There is no normalized form of an empty point. A caller that may hold one has to check
    // before calling, or use ToNormalizedString(), which returns empty text.
    EXPECT_EQ(Point{}.Normalize().err.message(),
              "serializedrequest: point: normalize: serializedrequest: point: element: can't get "
              "typeName: typeName index out of point range: index 0, point len 0");
}

}  // namespace
