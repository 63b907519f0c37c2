// Entries: validation, names and values (whole and sparse), value types,
// lookups and walks below an entry, and masking through JSON documents.
#include <gtest/gtest.h>

#include "serializedrequest/serializedrequest.h"
#include "stream_builder.h"

using namespace sreq;
using namespace sreq_test;

namespace {

// {22: json_doc} over an object {"b": "1", "a": ["true", "<x"]} (members
// in that order), the body text given.
void json_body(W& w, const char* text) {
    // The map holds one member, keyed by the string "0", whose value is the body entry. The count
    // goes into the stream ahead of the members, so a count that disagrees with what is written
    // next would shift the meaning of the bytes after it.
    w.map(1).s("0");
    entry(w, nullptr, text, 0, [](W& w) {
        w.map(1).u(22);
        entry(w, nullptr, nullptr, 0, [](W& w) {
            // Type 23 is json_obj, a map from member name to entry. Writing "b" before "a"
            // matters: the walk test expects this stream order, while the rendering tests expect
            // sorted members, so an alphabetical fixture could not tell the two apart.
            w.map(1).u(23).map(2).s("b");
            entry(w, "b", "1");
            w.s("a");
            entry(w, "a", nullptr, 0, [](W& w) {
                // Type 24 is json_array, a plain list without keys. A member's index is its
                // position, so "true" is index 0 and "<x" is index 1.
                w.map(1).u(24).arr(2);
                entry(w, nullptr, "true");
                entry(w, nullptr, "<x");
            });
        });
    });
}

// The keys of fields are stream field numbers; the tests here put headers under 22 and the body
// under 24. A field that is not given keeps a default, which is why request_with({}) still has a
// HOST header and a URI. The expectation does not stop the test, so r is returned even when
// decoding failed.
Request request_with(const std::map<size_t, std::string>& fields) {
    auto [r, err] = NewRequest(request_bytes(17, 39, fields));
    EXPECT_FALSE(err) << err.message();
    return r;
}

// The tree under the body is written by hand in json_body and not parsed from text, so passing
// another text changes the raw body alone. The default text has a bare 1 and true, while the tree
// holds them as the strings "1" and "true".
Request json_request(const char* text = "{\"b\":1,\"a\":[true,\"<x\"]}") {
    return request_with({{24, enc([&](W& w) { json_body(w, text); })}});
}

// A header entry whose value member 0 is the given encoded value.
Entry header_with_value(const std::string& value_bytes, const VT& vt = nullptr) {
    Request r = request_with({{22, enc([&](W& w) {
                                   // An entry is a pair: the part for its name, then the part for
                                   // its value. The name part is left empty, so X is known by its
                                   // map key.
                                   w.map(1).s("X").arr(2);
                                   empty_part(w);
                                   // Nine of the ten members are written here, the first being the
                                   // bytes under test. The tenth holds the value types and comes
                                   // from the next statement, so the count of ten stays right only
                                   // if that statement writes exactly one value.
                                   w.arr(10).raw(value_bytes).u(0).f64(0).f64(0).u(0).u(0).nil().nil().arr(0);
                                   if (vt) vt(w);
                                   else w.map(0);
                               })}});
    // The lookup's error is dropped, so a caller has to check the entry itself. The entry is used
    // after r has gone out of scope, which means it must keep the data it reads alive on its own.
    return r.HeaderWithKey("X").value;
}

TEST(EntryValue, WholeSparseAndWrong) {
    struct Case {
        std::string value;
        // No value stands both for a nil in the stream and for a failed read; the error text tells
        // them apart. An empty string is a value in its own right.
        std::optional<std::string> want;
        std::string error;
    };
    // Builds the sparse form, a four member list. Its second member is the bool that the errors
    // call SecApply, its fourth maps offsets to the text found there. The 100 and the 6 are the
    // same whatever parts are given.
    auto sparse = [](std::vector<std::pair<uint64_t, std::string>> parts) {
        return enc([&](W& w) {
            w.arr(4).u(100).b(true).u(6).map(static_cast<uint32_t>(parts.size()));
            for (auto& [o, c] : parts) w.u(o).s(c);
        });
    };
    // Sparse parts are joined in order of offset, not of the stream: {3: "def", 0: "abc"} reads as
    // abc, separator, def. The separator appears even there, although "abc" ends exactly at offset
    // 3. A sparse value without parts reads as an empty string, while nil reads as no value.
    std::vector<Case> cases = {
        {enc([](W& w) { w.s("plain"); }), "plain", ""},
        {enc([](W& w) { w.s(""); }), "", ""},
        {enc([](W& w) { w.nil(); }), std::nullopt, ""},
        {sparse({{0, "abc"}, {100, "xyz"}}), "abc...<some bytes>...xyz", ""},
        {sparse({{3, "def"}, {0, "abc"}}), "abc...<some bytes>...def", ""},
        {sparse({}), "", ""},
        {enc([](W& w) { w.arr(3).u(1).b(true).u(1); }), std::nullopt,
         "serializedrequest: entry: value: serializedrequest: entry: sparse value: serializedrequest: "
         "entry: raw value: parseEntryValue: invalid entry value array size: expected 4, got 3"},
        {enc([](W& w) { w.arr(4).u(1).u(0).u(1).map(0); }), std::nullopt,
         "serializedrequest: entry: value: serializedrequest: entry: sparse value: serializedrequest: "
         "entry: raw value: parseEntryValue: invalid entry value SecApply type: expected bool, got uint64"},
        {enc([](W& w) { w.arr(4).u(1).b(false).u(1).map(1).s("0").s("x"); }), std::nullopt,
         "serializedrequest: entry: value: serializedrequest: entry: sparse value: serializedrequest: "
         "entry: raw value: parseEntryValue: invalid entry value part Offset type: expected uint64, got "
         "string"},
        {enc([](W& w) { w.u(7); }), std::nullopt,
         "serializedrequest: entry: value: serializedrequest: entry: sparse value: serializedrequest: "
         "entry: raw value: invalid type (2): uint64"},
    };
    for (const auto& c : cases) {
        Entry e = header_with_value(c.value);
        ASSERT_TRUE(e);
        auto [v, err] = e.Value();
        EXPECT_EQ(err.message(), c.error);
        EXPECT_EQ(v, c.want);
        // String() has no way to report a failure, so a value that cannot be read comes out as
        // empty text. Code that must tell the two apart has to call Value().
        if (err) {
            EXPECT_EQ(e.String(), "");
        }
    }
    // SparseValue takes the separator from its caller, where Value() puts "...<some bytes>..."
    // between the parts.
    Entry e = header_with_value(sparse({{0, "abc"}, {9, "def"}}));
    EXPECT_EQ(e.SparseValue("|").value, std::optional<std::string>("abc|def"));
}

TEST(EntryValue, ArrayAndPollutionFallbacks) {
    // Two value types: 4 holds a list of entries, 5 holds an entry directly. The array fallback is
    // expected to read the first and the pollution fallback the second.
    auto children = [](W& w) {
        w.map(2).u(4).arr(1);
        entry(w, nullptr, "first");
        w.u(5);
        entry(w, nullptr, "polluted");
    };
    // A nil value sends both calls to the children. The list has one member, so index 0 gives
    // "first" and index 1 gives no value.
    Entry none = header_with_value(enc([](W& w) { w.nil(); }), children);
    EXPECT_EQ(none.ValueOrArrayElementValue(0).value, std::optional<std::string>("first"));
    EXPECT_EQ(none.ValueOrArrayElementValue(1).value, std::nullopt);
    EXPECT_EQ(none.ValueOrPollutionValue().value, std::optional<std::string>("polluted"));
    // The fallback depends on the value being absent, not on its being empty: "" is returned as it
    // is, although the same children are there.
    Entry empty = header_with_value(enc([](W& w) { w.s(""); }), children);
    EXPECT_EQ(empty.ValueOrArrayElementValue(0).value, std::optional<std::string>(""));
    EXPECT_EQ(empty.ValueOrPollutionValue().value, std::optional<std::string>(""));
    // With neither a value nor children the result is no value and no error, so a caller cannot
    // take a missing error as a sign that text was found.
    Entry bare = header_with_value(enc([](W& w) { w.nil(); }));
    EXPECT_EQ(bare.ValueOrArrayElementValue(0).value, std::nullopt);
    EXPECT_FALSE(bare.ValueOrArrayElementValue(0).err);
}

TEST(Entry, NameMaskAndNoEntry) {
    Request r = request_with({});
    Entry host = r.HeaderWithKey("HOST").value;
    // The key used for the lookup and the stored name are separate data: the entry sits under
    // "HOST" and is named "Host". DebugString shows the key, because it prints the point.
    EXPECT_EQ(host.Name().value, "Host");
    EXPECT_EQ(host.ValueAttackType().value, 0u);
    EXPECT_EQ(host.DebugString(), "Entry{p: [\"header\" \"HOST\"], v: \"example.com\"}");
    Entry uri = r.URI().value;
    EXPECT_EQ(uri.Name().value, "");
    // an entry written with no data fails the mask read
    Entry nodata = request_with({{22, enc([](W& w) {
                                      w.map(1).s("X").arr(2);
                                      empty_part(w);
                                      empty_part(w);
                                  })}})
                       .HeaderWithKey("X")
                       .value;
    // Value() accepts a nil as absent, but the attack type has to be a uint64, so the same kind of
    // empty part gives an error here. The host above, with a stored 0, reads without one.
    EXPECT_EQ(nodata.ValueAttackType().err.message(),
              "serializedrequest: entry: value attack type: invalid type (2), expected uint64, got nil");
    // An Entry that refers to nothing answers reads with empty results and no error, and its walk
    // is done at the first call. This lets the result of a lookup that found nothing be used
    // without a check.
    Entry no;
    EXPECT_EQ(no.DebugString(), "nil");
    EXPECT_EQ(no.String(), "");
    EXPECT_FALSE(no.Value().err);
    EXPECT_TRUE(no.ValueTypes().value.empty());
    EXPECT_TRUE(no.Entries().value().done);
}

TEST(Entry, EditsShowInTheSerializedRequest) {
    Request r = request_with({});
    Entry host = r.HeaderWithKey("HOST").value;
    host.SetValue("changed.example");
    host.SetName("HOST-NAME");
    // a second lookup makes a new record over the same data
    EXPECT_EQ(r.HeaderWithKey("HOST").value.String(), "changed.example");
    std::string out = r.Serialize().value;
    EXPECT_NE(out.find("changed.example"), std::string::npos);
    // The old host must be gone from the whole stream, which shows that the edit replaces the
    // stored value instead of adding a second one beside it.
    EXPECT_EQ(out.find("example.com"), std::string::npos);
    // The decoded copy is still looked up by "HOST", since SetName changes the name inside the
    // entry and leaves the map key as it was.
    EXPECT_EQ(NewRequest(out).value.HeaderWithKey("HOST").value.Name().value, "HOST-NAME");
}

TEST(ValueTypes, LookupsByNameAndKey) {
    Request r = json_request();
    Entry post = r.Post().value;
    ASSERT_TRUE(post);
    // json_doc takes no key, which is said with a null pointer. The point of the result includes
    // the parent's: "post", then "json_doc".
    Entry doc = post.EntryByValueTypeNameAndKey("json_doc", nullptr).value;
    ASSERT_TRUE(doc.point().Equal(Point{"post", "json_doc"}));
    struct Case {
        Entry on;
        const char* name;
        ValuePtr key;
        std::string want_value, error;
        bool found;
    };
    // A lookup has two ways to give no entry. A key that is not there, or a type the entry does
    // not hold, is no error. A key of the wrong kind, a key for a type that has none, or an
    // unknown type name is one. The alias "header_all" counts as unknown because aliases are not
    // type names.
    std::vector<Case> cases = {
        {doc, "json_obj", MakeStr("b"), "1", "", true},
        {doc, "json_obj", MakeStr("user"), "", "", false},
        {doc, "json_obj", MakeUint(1), "",
         "serializedrequest: entry: EntryByValueTypeNameAndKey(json_obj, 1): parseTypeWithKey(json_obj, "
         "map, [post json_doc], 1): parseKeyTypeWithKey(json_obj, 1, map, [post json_doc]): invalid "
         "type: key: expected string, got uint64",
         false},
        {post, "json_doc", MakeStr("x"), "",
         "serializedrequest: entry: EntryByValueTypeNameAndKey(json_doc, x): parseTypeWithKey(json_doc, "
         "list, [post], x): key is not nil: x",
         false},
        {doc, "json_doc", nullptr, "", "", false},
        {post, "header_all", nullptr, "",
         "serializedrequest: entry: EntryByValueTypeNameAndKey(header_all, <nil>): invalid type name: "
         "header_all",
         false},
    };
    for (const auto& c : cases) {
        auto [e, err] = c.on.EntryByValueTypeNameAndKey(c.name, c.key);
        EXPECT_EQ(err.message(), c.error) << c.name;
        EXPECT_EQ(static_cast<bool>(e), c.found) << c.name;
        if (e) {
            EXPECT_EQ(e.String(), c.want_value);
        }
    }
    Entry a = doc.EntryByValueTypeNameAndKey("json_obj", MakeStr("a")).value;
    EXPECT_EQ(a.EntryByValueTypeNameAndKey("json_array", MakeUint(1)).value.String(), "<x");
    // The list has two members, so 5 lies past its end and -1 before its start. Both are integers
    // and count as not found, whereas the string "1" below is an error, even though its message
    // prints it like a number.
    EXPECT_FALSE(a.EntryByValueTypeNameAndKey("json_array", MakeUint(5)).value);
    EXPECT_FALSE(a.EntryByValueTypeNameAndKey("json_array", MakeInt(-1)).value);
    EXPECT_EQ(a.EntryByValueTypeNameAndKey("json_array", MakeStr("1")).err.message(),
              "serializedrequest: entry: EntryByValueTypeNameAndKey(json_array, 1): "
              "parseTypeWithKey(json_array, list, [post json_doc json_obj a], 1): "
              "parseArrayTypeWithIndex(json_array, 1, list, [post json_doc json_obj a]): unpackInt64: "
              "invalid type, expected int64, got string");
    // The point given is relative to post, and the point of the entry found is absolute. The
    // search goes down one element at a time: json_doc, then json_obj with "a", then json_array
    // with 0.
    auto [found, ferr] = post.EntryByPoint(Point{"json_doc", "json_obj", "a", "json_array", 0});
    EXPECT_TRUE(found.point().Equal(Point{"post", "json_doc", "json_obj", "a", "json_array", 0}));
    // The parent's point is shorter by a whole element, so the type json_array and its index 0 go
    // together.
    EXPECT_EQ(found.parent().point().String(), "[post json_doc json_obj a]");
    // An empty point names no entry, not even the one it is called on.
    EXPECT_FALSE(post.EntryByPoint(Point{}).value);
    EXPECT_EQ(post.EntryByPoint(Point{"json_obj_all"}).err.message(),
              "serializedrequest: entry: EntryByPoint([json_obj_all]): serializedrequest: entry: "
              "EntryByValueTypeNameAndKey(json_obj_all, <nil>): invalid type name: json_obj_all");
}

TEST(ValueTypes, MapOfTypesAndBadMembers) {
    Entry doc = json_request().Post().value.EntryByValueTypeNameAndKey("json_doc", nullptr).value;
    auto [types, err] = doc.ValueTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].first, "json_obj");
    // Types are counted apart from their children: json_obj is one type here and holds the two
    // members "b" and "a".
    EXPECT_EQ(types[0].second.keyed.size(), 2u);
    struct Case {
        std::string vt;
        std::string error;
    };
    // An empty map is valid both as the types and as the content of json_obj. The failing cases
    // break one rule each: the types must be a map, a type ID must be a uint64 known to the type
    // table, and json_doc must hold a list, as an entry is one.
    std::vector<Case> cases = {
        {enc([](W& w) { w.map(0); }), ""},
        {enc([](W& w) { w.map(1).u(23).map(0); }), ""},
        {enc([](W& w) { w.nil(); }),
         "serializedrequest: entry: value types: invalid type (2), expected map, got nil"},
        {enc([](W& w) { w.map(1).u(16).map(0); }), "serializedrequest: entry: value types: invalid type ID: 16"},
        {enc([](W& w) { w.map(1).s("23").map(0); }),
         "serializedrequest: entry: value types: invalid type (3), expected uint64, got string"},
        {enc([](W& w) { w.map(1).u(22).s("x"); }),
         "serializedrequest: entry: value types: parseType(json_doc, string, [header X]): "
         "parseSimpleType(json_doc, string, [header X]): invalid type, expected list, got string"},
    };
    for (const auto& c : cases) {
        // The case's bytes are copied in unchanged as the header's tenth value member, so they
        // have to form exactly one encoded value.
        Entry e = header_with_value(enc([](W& w) { w.s("v"); }), [&](W& w) { w.raw(c.vt); });
        auto [t, terr] = e.ValueTypes();
        EXPECT_EQ(terr.message(), c.error);
        if (!terr) {
            // Both valid cases give no child slices, so the walk returns the header itself and is
            // then done.
            EXPECT_TRUE(e.ValueTypesSlice().value.empty());
            auto it = e.Entries().value;
            EXPECT_EQ(it().entry.point().String(), "[header X]");
            EXPECT_TRUE(it().done);
        }
    }
    // an empty key type is still listed
    Entry e = header_with_value(enc([](W& w) { w.s("v"); }), [](W& w) { w.map(1).u(23).map(0); });
    // ValueTypes keeps json_obj with nothing under it, while ValueTypesSlice was empty for the
    // same bytes in the loop above. The two therefore answer different questions about an entry.
    ASSERT_EQ(e.ValueTypes().value.size(), 1u);
    EXPECT_EQ(e.ValueTypes().value[0].first, "json_obj");
    Entry absent = header_with_value(enc([](W& w) { w.s("v"); }), [](W& w) { w.nil(); });
    // A nil in place of the types is an error and not a short form of "no types". Entries()
    // reports it when the walk is opened, before a first step is asked for.
    EXPECT_EQ(absent.Entries().err.message(),
              "serializedrequest: entry: entries: serializedrequest: entry: value types slices: "
              "serializedrequest: entry: value types: invalid type (2), expected map, got nil");
    EXPECT_EQ(absent.ValueTypeByName("json_obj").err.message(),
              "serializedrequest: entry: ValueTypeByName(json_obj): invalid type (2), expected map, got nil");
}

TEST(ValueTypes, WalkIsDepthFirstParentsFirst) {
    Entry post = json_request().Post().value;
    auto [it, err] = post.Entries();
    ASSERT_FALSE(err);
    std::vector<std::string> seen;
    // The done flag has to be tested before the entry is used, as the last step carries no entry.
    // A further call after the end gives done again.
    for (IterStep s = it(); !s.done; s = it()) seen.push_back(s.entry.point().String());
    std::vector<std::string> want = {
        "[post]",
        "[post json_doc]",
        "[post json_doc json_obj b]",
        "[post json_doc json_obj a]",
        "[post json_doc json_obj a json_array 0]",
        "[post json_doc json_obj a json_array 1]",
    };
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(it().done);
}

TEST(JSONRendering, SortedMembersStringLeavesEscapes) {
    Entry doc = json_request().Post().value.EntryByValueTypeNameAndKey("json_doc", nullptr).value;
    auto [text, err] = JSON_EntryToString(doc);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text, "{\"a\":[\"true\",\"\\u003cx\"],\"b\":\"1\"}");
    Entry host = request_with({}).HeaderWithKey("HOST").value;
    // An entry without value types under it is rendered as a JSON string of its own value.
    EXPECT_EQ(JSON_EntryToString(host).value, "\"example.com\"");
}

TEST(MaskValue, RerendersTheEnclosingDocument) {
    Request r = json_request();
    Entry post = r.Post().value;
    Entry b = post.EntryByPoint(Point{"json_doc", "json_obj", "b"}).value;
    ASSERT_FALSE(b.MaskValue("***"));
    // The body is rendered anew from the masked tree, so more than "b" changes against the
    // original text: the members are now sorted and true is quoted.
    EXPECT_EQ(r.Post().value.String(), "{\"a\":[\"true\",\"\\u003cx\"],\"b\":\"***\"}");
    EXPECT_EQ(post.EntryByPoint(Point{"json_doc", "json_obj", "b"}).value.String(), "***");
    // the document entry has no text of its own and keeps none
    EXPECT_EQ(post.EntryByPoint(Point{"json_doc"}).value.String(), "");
    std::string out = r.Serialize().value;
    // This looks for the member as the original body wrote it, with an unquoted 1. Finding it
    // would mean that the old text was still in the stream after masking.
    EXPECT_EQ(out.find("\"b\":1"), std::string::npos);

    // a section entry without parent: only itself
    Request r2 = request_with({});
    Entry host = r2.HeaderWithKey("HOST").value;
    ASSERT_FALSE(host.MaskValue("x"));
    EXPECT_EQ(r2.HeaderWithKey("HOST").value.String(), "x");

    // masking through a base64 layer: the base64 entry gets the JSON text,
    // the body above it the mask
    Request r3 = request_with({{24, enc([](W& w) {
                                    w.map(1).s("0");
                                    entry(w, nullptr, "eyJhIjoic2VjcmV0In0=", 0, [](W& w) {
                                        w.map(1).u(0);
                                        entry(w, nullptr, "{\"a\":\"secret\"}", 0, [](W& w) {
                                            w.map(1).u(22);
                                            entry(w, nullptr, nullptr, 0, [](W& w) {
                                                w.map(1).u(23).map(1).s("a");
                                                entry(w, "a", "secret");
                                            });
                                        });
                                    });
                                })}});
    // The path has one element for each layer written above: base64 holding the JSON text,
    // json_doc without text, then json_obj with "a". Since json_doc has no text, the rendered
    // document goes to the base64 entry over it.
    Entry a = r3.Post().value.EntryByPoint(Point{"base64", "json_doc", "json_obj", "a"}).value;
    ASSERT_TRUE(a);
    ASSERT_FALSE(a.MaskValue("***"));
    EXPECT_EQ(r3.Post().value.EntryByPoint(Point{"base64"}).value.String(), "{\"a\":\"***\"}");
    // The body's text is not encoded again from the new JSON. It is replaced by the mask as a
    // whole, so the original base64 text does not remain.
    EXPECT_EQ(r3.Post().value.String(), "***");
    // The plain word stood in two places, the leaf and the decoded JSON text, and both have to be
    // rewritten for this search to fail.
    EXPECT_EQ(r3.Serialize().value.find("secret"), std::string::npos);
}

}  // namespace
