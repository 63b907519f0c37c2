// Request meta from request-stream heads: every supported version, the
// refusals with their texts, the tags, and truncation at every byte.
#include <gtest/gtest.h>

#include <functional>

#include "model/request.h"
#include "mp_encode.h"

namespace jorvane::jstore::model {
namespace {

using testing::build_request;
using testing::Head;
using testing::Mp;

// Encodes the pairs as a msgpack map: a header with the count, then each key as a str followed by
// its value, appended as bytes that are already encoded. A value can therefore be of any msgpack
// type, and order and repeated keys survive. The duplicate case relies on this: applications as 5
// and then as a signed 6 ends at -1, not 5.
std::string tags_of(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Mp m;
  m.map(static_cast<uint32_t>(kv.size()));
  for (const auto& [k, v] : kv) m.s(k).raw(v);
  return m;
}

TEST(RequestMeta, VersionsAndFieldCounts) {
  // Each version parses with its own length and reads local masks from 11 on.
  for (uint64_t v = 9; v <= 17; ++v) {
    SCOPED_TRACE(v);
    Head h;
    // The fields member is left alone here, so the array length has to follow from the version for
    // the parse to succeed.
    h.version = v;
    h.local_experimental = 4;  // element 32: only read from version 11 on
    auto meta = ParseRequestMeta(Request{7, 0, build_request(h)});
    ASSERT_TRUE(meta.ok()) << meta.error().text();
    // A version 10 array has 31 elements, numbered 0 to 30, so a mask meant for element 32 has no
    // place in it and Attack stays false. From version 11 on, the nonzero mask is enough to set
    // it.
    EXPECT_EQ(meta->Attack, v >= 11);
    // The id comes from the Request passed in, not from the encoded bytes.
    EXPECT_EQ(meta->RequestID, 7u);
  }
}

// One row of the table: edit changes a default Head before it is encoded, then error decides which
// half of the loop runs. Refusals compare the error text, while the other rows go on to check.
struct Case {
  const char* name;
  std::function<void(Head&)> edit;
  std::string error;  // empty: parses
  // The default lets refusal rows leave this out; the loop tests it before calling.
  std::function<void(const RequestMeta&)> check = nullptr;
};

TEST(RequestMeta, Table) {
  const Case cases[] = {
      {"defaults with nil tags", [](Head&) {}, "",
       [](const RequestMeta& m) {
         EXPECT_EQ(m.Applications, -1);
         EXPECT_FALSE(m.Attack);
         EXPECT_FALSE(m.IsJwt);
         EXPECT_FALSE(m.IsCredStuff);
         EXPECT_FALSE(m.AclList.has_value());
         EXPECT_FALSE(m.PartnerClientUUID.has_value());
         // Without tags the counter names differ: this one falls back to a fixed name, the brute
         // counter to an empty string.
         EXPECT_EQ(m.DirBustCounter, "dirbust");
         EXPECT_EQ(m.BruteCounter, "");
         // The explicit length is needed because the address holds NUL bytes; built from the
         // literal alone, the string would end after its first byte.
         EXPECT_EQ(m.RemoteAddr, std::string("\x7f\x00\x00\x01", 4));
         EXPECT_EQ(m.StartTime, 1700000000u);
         EXPECT_EQ(m.ResponseStatus, 200);
       }},
      {"version 17 tags",
       [](Head& h) {
         h.tags = tags_of({{"applications", Mp().u(5)}, {"acl_list", Mp().s("grey")}, {"jwt", Mp().b(true)}});
       },
       "",
       [](const RequestMeta& m) {
         EXPECT_EQ(m.Applications, 5);
         // An optional equals a plain string only when it holds a value, so this checks presence
         // as well as content.
         EXPECT_EQ(m.AclList, "grey");
         EXPECT_TRUE(m.IsJwt);
         EXPECT_EQ(m.DirBustCounter, "dirbust");
         EXPECT_EQ(m.BruteCounter, "");
         EXPECT_EQ(m.BolaCounter, "");
       }},
      {"every string tag, str and bin forms",
       [](Head& h) {
         // The unknown key carries a nested array and stands before applications, so the parser
         // has to skip the whole value, contents included, to read the last tag correctly. 1 << 20
         // is above 65535 and so needs a 32-bit integer form.
         h.tags = tags_of({{"has_credentials", Mp().b(true)},
                           {"partner_client_uuid", Mp().bin("p-1")},
                           {"api_session_mode", Mp().s("enabled")},
                           {"api_abuse_mode", Mp().s("")},
                           {"brute_counter", Mp().s("b")},
                           {"dirbust_counter", Mp().s("")},
                           {"bola_counter", Mp().bin("bo")},
                           {"unknown", Mp().arr(1).u(1)},
                           {"applications", Mp().u(1u << 20)}});
       },
       "",
       [](const RequestMeta& m) {
         EXPECT_TRUE(m.IsCredStuff);
         EXPECT_EQ(m.PartnerClientUUID, "p-1");
         EXPECT_EQ(m.ApiSessionMode, "enabled");
         // A failed ASSERT returns from this lambda only, which is enough to keep the next line
         // from dereferencing an empty optional.
         ASSERT_TRUE(m.ApiAbuseMode.has_value());  // present and empty
         EXPECT_EQ(*m.ApiAbuseMode, "");
         EXPECT_EQ(m.BruteCounter, "b");
         EXPECT_EQ(m.DirBustCounter, "");  // a present empty name replaces the default
         EXPECT_EQ(m.BolaCounter, "bo");
         EXPECT_EQ(m.Applications, 1 << 20);
       }},
      {"tags of the wrong types are ignored",
       [](Head& h) {
         // These values are well-formed msgpack of a type the key does not take. The parse still
         // succeeds, and the fields read as if the tags were absent.
         h.tags = tags_of({{"applications", Mp().i8(5)},
                           {"jwt", Mp().u(1)},
                           {"acl_list", Mp().nil()},
                           {"dirbust_counter", Mp().u(3)}});
       },
       "",
       [](const RequestMeta& m) {
         EXPECT_EQ(m.Applications, -1);  // a signed encoding is not taken
         EXPECT_FALSE(m.IsJwt);
         EXPECT_FALSE(m.AclList.has_value());
         // A value of the wrong type leaves the default name in place, unlike the empty string in
         // the case above, which replaces it.
         EXPECT_EQ(m.DirBustCounter, "dirbust");
       }},
      {"a later duplicate tag wins",
       [](Head& h) { h.tags = tags_of({{"applications", Mp().u(5)}, {"applications", Mp().i8(6)}}); }, "",
       [](const RequestMeta& m) { EXPECT_EQ(m.Applications, -1); }},
      {"non-string keys are passed over",
       [](Head& h) { h.tags = Mp().map(2).u(7).s("x").s("jwt").b(true); }, "",
       [](const RequestMeta& m) { EXPECT_TRUE(m.IsJwt); }},
      {"only the local experimental mask", [](Head& h) { h.local_experimental = 1; }, "",
       [](const RequestMeta& m) { EXPECT_TRUE(m.Attack); }},
      {"the global attack mask", [](Head& h) { h.global_attack = 1ull << 40; }, "",
       [](const RequestMeta& m) { EXPECT_TRUE(m.Attack); }},
      {"version 10 has no local masks",
       [](Head& h) {
         h.version = 10;
         h.local_attack = 1;  // element 31 does not exist in a 31-element array
       },
       "", [](const RequestMeta& m) { EXPECT_FALSE(m.Attack); }},
      {"IPv6 address of 16 bytes, bin form",
       [](Head& h) {
         // The address starts with NUL bytes, so without the length of 16 the string would be
         // empty.
         h.remote_addr = std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x00\x00\x01", 16);
         h.addr_as_bin = true;
       },
       "", [](const RequestMeta& m) { EXPECT_EQ(m.RemoteAddr.size(), 16u); }},
      {"empty status is 0", [](Head& h) { h.status = ""; }, "",
       [](const RequestMeta& m) { EXPECT_EQ(m.ResponseStatus, 0); }},
      {"status 404", [](Head& h) { h.status = "404"; }, "",
       [](const RequestMeta& m) { EXPECT_EQ(m.ResponseStatus, 404); }},
      {"status 4o4", [](Head& h) { h.status = "4o4"; }, "serializedrequest: response status: invalid: \"4o4\""},
      {"status beyond 32 bits", [](Head& h) { h.status = "2147483648"; },
       "serializedrequest: response status: invalid: \"2147483648\""},
      {"status with escapes", [](Head& h) { h.status = "a\"\n\x01"; },
       "serializedrequest: response status: invalid: \"a\\\"\\n\\x01\""},
      {"bad magic", [](Head& h) { h.magic = 0x50524552; },
       "serializedrequest: invalid request: invalid magic: 0x50524552"},
      {"unsupported version", [](Head& h) { h.version = 18; },
       "serializedrequest: invalid request: unsupported request version: 18"},
      {"version 8", [](Head& h) { h.version = 8; },
       "serializedrequest: invalid request: unsupported request version: 8"},
      {"39 elements claiming version 16",
       [](Head& h) {
         h.version = 16;
         // Overrides the element count only. 39 is the right length for version 17, so this shows
         // that the count is checked against the claimed version and not just against a range.
         h.fields = 39;
       },
       "serializedrequest: invalid request: request version 16, invalid fields number, expecting 38, got 39"},
      {"one element", [](Head& h) { h.fields = 1; },
       "serializedrequest: invalid request: invalid fields number: can't get basic information"},
      {"5-byte address", [](Head& h) { h.remote_addr = std::string("\x01\x02\x03\x04\x05", 5); },
       "serializedrequest: remote addr: invalid ip value: [1 2 3 4 5]"},
      {"nil address", [](Head& h) { h.addr_nil = true; }, "serializedrequest: remote addr: invalid ip value: []"},
      {"tags as an array", [](Head& h) { h.tags = Mp().arr(0); },
       "serializedrequest: tags: invalid type, expected map, got array"},
      {"tags as a string", [](Head& h) { h.tags = Mp().s("x"); },
       "serializedrequest: tags: invalid type, expected map, got str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Head for each row keeps one row's edit from reaching the next.
    Head h;
    c.edit(h);
    std::string raw = build_request(h);
    auto meta = ParseRequestMeta(Request{1, static_cast<int64_t>(raw.size()), raw});
    // The whole text is compared, so rewording a message in the parser breaks its row. The
    // continue keeps a failed result from being dereferenced below.
    if (!c.error.empty()) {
      ASSERT_FALSE(meta.ok());
      EXPECT_EQ(meta.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(meta.ok()) << meta.error().text();
    EXPECT_EQ(meta->RequestSize, raw.size());
    if (c.check) c.check(*meta);
  }
}

// Uses the overload that takes an id and raw bytes. The codes in the texts are the msgpack type
// bytes met: 0x80 is a map of no entries, 0xa4 a str of length 4 (0xa0 plus 4), found where the
// magic should be. 0xc1 is unused in msgpack and is reported as ext.
TEST(RequestMeta, NotAnArrayOrEmpty) {
  struct {
    std::string raw;
    std::string error;
  } cases[] = {
      {"", "empty request"},
      {Mp().map(0), "msgpack: unexpected map (code 0x80) where an array was expected"},
      {Mp().arr(29).s("PREQ"), "msgpack: unexpected str (code 0xa4) where an integer was expected"},
      {std::string("\xc1", 1), "msgpack: unexpected ext (code 0xc1) where an array was expected"},
  };
  for (const auto& c : cases) {
    auto meta = ParseRequestMeta(1, c.raw);
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error().text(), c.error);
  }
}

// Every prefix of a valid head that stops before element 32 fails without
// reading past its end; the bytes after element 32 are never needed.
TEST(RequestMeta, TruncatedAtEveryByte) {
  Head h;
  // The tags put strings and an integer above 65535 into the head, so some cuts land inside a
  // multi-byte value and not only between elements.
  h.tags = tags_of({{"acl_list", Mp().s("grey")}, {"applications", Mp().u(70000)}});
  h.local_experimental = 1;
  std::string raw = build_request(h);
  // Parsing the whole head first shows that the failures below come from the cut alone.
  auto full = ParseRequestMeta(1, raw);
  ASSERT_TRUE(full.ok());
  // Elements 33..38 of version 17 are six nil bytes.
  size_t needed = raw.size() - 6;
  for (size_t cut = 0; cut < raw.size(); ++cut) {
    // A copy, not a view into raw: behind a view the remaining bytes would still be there, and
    // reading too far would find valid data.
    std::string prefix = raw.substr(0, cut);
    auto meta = ParseRequestMeta(1, prefix);
    // The result flips exactly once: at needed - 1 the last byte of element 32 is missing, and at
    // needed the parse succeeds.
    EXPECT_EQ(meta.ok(), cut >= needed) << cut;
  }
}

// A container claiming four billion elements inside a skipped element is a
// truncation, found without walking or allocating for the claim.
TEST(RequestMeta, HugeClaimedContainer) {
  Head h;
  std::string raw = build_request(h);
  // Replace element 2 (the placeholder 42, one byte right after magic and
  // version) by an array 32 header claiming 0xffffffff elements.
  size_t at = 3 + 5 + 1;  // array 16 header, uint 32 magic, fixint version
  // Guards the computed offset of 9: if the encoding of the head changes, the test stops here
  // instead of overwriting some other byte.
  ASSERT_EQ(static_cast<uint8_t>(raw[at]), 42);
  // One byte is replaced by five: 0xdd and a count of 4294967295. An element takes at least one
  // byte, so the few bytes that remain cannot satisfy the claim.
  raw.replace(at, 1, std::string("\xdd\xff\xff\xff\xff", 5));
  auto meta = ParseRequestMeta(1, raw);
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().text(), "msgpack: unexpected end of data");
}

// strTag takes one encoded value and gives its content for str and bin, and nullopt for the other
// types tried here. An empty bin gives an empty string, not nullopt, so present and empty stays
// distinct from absent.
TEST(RequestMeta, StrTag) {
  EXPECT_EQ(strTag(Mp().s("abc").str()), "abc");
  EXPECT_EQ(strTag(Mp().bin("").str()), "");
  EXPECT_EQ(strTag(Mp().nil().str()), std::nullopt);
  EXPECT_EQ(strTag(Mp().u(1).str()), std::nullopt);
  EXPECT_EQ(strTag(Mp().arr(0).str()), std::nullopt);
}

}  // namespace
}  // namespace jorvane::jstore::model
