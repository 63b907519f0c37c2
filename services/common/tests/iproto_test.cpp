// The store protocol codec: frame lengths in every form, refusals, the same
// frames whatever the read boundaries, header and body decoding with the
// protocol's texts, replies both ways, greetings, and the MessagePack
// checker on hostile lengths.
#include <gtest/gtest.h>

#include "svc_iproto.h"
#include "svc_msgpack.h"

namespace jorvane::svc::iproto {
namespace {

// Takes int, so that values from 0x80 up can be listed without a cast. The string is built byte by
// byte and keeps its zero bytes, which a C string literal without a length would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Feeds `stream` cut at `cuts` and returns the payloads, then the error.
std::vector<std::string> frames_of(const std::string& stream, const std::vector<size_t>& cuts, uint64_t max,
                                   std::string* error) {
  // The cuts must be ascending and within the stream, since end - prev is unsigned and would wrap.
  FrameReader r(max);
  std::vector<std::string> out;
  size_t prev = 0;
  std::vector<size_t> ends = cuts;
  // The end of the stream is the last cut, so the tail is fed too. With no cuts the whole stream
  // goes in at once.
  ends.push_back(stream.size());
  for (size_t end : ends) {
    r.feed(stream.data() + prev, end - prev);
    prev = end;
    // One feed can complete several frames, so the reader is drained until it asks for more.
    while (true) {
      std::string_view p;
      Error e;
      FrameReader::State st = r.next(&p, &e);
      if (st == FrameReader::State::need_more) break;
      if (st == FrameReader::State::error) {
        *error = e.text();
        // The frames read before the refusal are still returned; what follows in the stream is not
        // fed.
        return out;
      }
      // Copied into a string of its own, as the result outlives the reader that handed out the
      // view.
      out.emplace_back(p);
    }
  }
  return out;
}

// A length may come as a single byte (0x06) or as an unsigned integer of 1, 2, 4 or 8 bytes, high
// byte first: 0xcd 0x00 0x10 is 16. The signed form 0xd0 is refused even for the positive value 5.
TEST(FrameReader, LengthFormsAndRefusals) {
  std::string ping = bytes({0x82, 0x00, 0x40, 0x01, 0x07, 0x80});  // {0: 64, 1: 7} {}
  // An empty `error` means the stream is not refused. The last row declares exactly the maximum of
  // 100 and brings 99 bytes: the limit itself is allowed, so the reader waits. Length 0 is a frame
  // too, with an empty payload.
  struct Case {
    std::string stream;
    uint64_t max;
    std::vector<std::string> frames;
    std::string error;
  } cases[] = {
      {bytes({0x06}) + ping, 100, {ping}, ""},
      {bytes({0xcd, 0x00, 0x10}) + std::string(16, 'x'), 100, {std::string(16, 'x')}, ""},
      {bytes({0xcc, 0x02}) + "ab" + bytes({0x00}) + bytes({0x01}) + "c", 100, {"ab", "", "c"}, ""},
      {bytes({0xce, 0, 0, 0, 3}) + "abc", 100, {"abc"}, ""},
      {bytes({0xcf, 0, 0, 0, 0, 0, 0, 0, 2}) + "ab", 100, {"ab"}, ""},
      {bytes({0xd0, 0x05}), 100, {}, "Unexpected length prefix: 0xd0"},
      {bytes({0x01}) + "a" + bytes({0x80}), 100, {"a"}, "Unexpected length prefix: 0x80"},
      {bytes({0xce, 0, 0, 0, 101}), 100, {}, "frame length 101 exceeds the maximum of 100"},
      {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 100, {},
       "frame length 18446744073709551615 exceeds the maximum of 100"},
      {bytes({0xce, 0, 0, 0, 100}) + std::string(99, 'z'), 100, {}, ""},  // incomplete: waits
  };
  for (const Case& c : cases) {
    // Fresh for each row, because frames_of() writes it only on a refusal.
    std::string error;
    EXPECT_EQ(frames_of(c.stream, {}, c.max, &error), c.frames);
    EXPECT_EQ(error, c.error);
  }
}

// A refused frame keeps its declared length and the bytes of it that came
// with the prefix or after, so that its header can still be read.
TEST(FrameReader, RefusedFrameKeepsItsFirstBytes) {
  iproto::FrameReader r(100);
  std::string head = bytes({0x82, 0x00, 0x0a, 0x01, 0x09});  // {0: 10, 1: 9}
  // A good frame "abc", then a prefix declaring 0x100 = 256 bytes, over the limit of 100, with
  // just the first two bytes of its payload.
  std::string stream = bytes({0x03, 'a', 'b', 'c', 0xce, 0, 0, 1, 0}) + head.substr(0, 2);
  r.feed(stream.data(), stream.size());
  std::string_view payload;
  svc::Error e;
  ASSERT_EQ(r.next(&payload, &e), iproto::FrameReader::State::frame);
  // A good frame leaves nothing in the refused fields.
  EXPECT_EQ(r.refused_length(), 0u);
  EXPECT_EQ(r.refused_part(), "");
  ASSERT_EQ(r.next(&payload, &e), iproto::FrameReader::State::error);
  EXPECT_EQ(e.text(), "frame length 256 exceeds the maximum of 100");
  EXPECT_EQ(r.refused_length(), 256u);
  EXPECT_EQ(r.refused_part(), head.substr(0, 2));
  // The reader goes on collecting after the refusal: the 2 bytes from before and these 3 make up
  // the whole 5-byte header.
  r.feed(head.data() + 2, head.size() - 2);
  EXPECT_EQ(r.refused_part(), head);
}

// The result of reading the stream in one piece is the reference for every other way to cut it.
TEST(FrameReader, SameFramesAtEveryCut) {
  std::string stream;
  append_request(stream, kPing, 1, "");
  append_request(stream, kCall, 2, call_body("jorvane.add_request", bytes({0x91, 0xa3}) + "abc"));
  // A text of 300 bytes makes a frame longer than 255, so its length does not fit in one byte.
  std::string big;
  mp::Writer(big).array(1).str(std::string(300, 'q'));
  append_request(stream, kCall, 3, call_body("x", big));
  std::string none;
  std::vector<std::string> whole = frames_of(stream, {}, 1 << 20, &none);
  ASSERT_EQ(whole.size(), 3u);
  // Runs from 0 to the full size inclusive; at both ends one of the two feeds is empty, which must
  // do no harm.
  for (size_t a = 0; a <= stream.size(); ++a) {
    std::string err;
    EXPECT_EQ(frames_of(stream, {a}, 1 << 20, &err), whole) << a;
    EXPECT_EQ(err, "");
  }
  // A cut after every byte: the reader gets the stream one byte at a time, so each prefix and
  // payload arrives in pieces.
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  std::string err;
  EXPECT_EQ(frames_of(stream, every, 1 << 20, &err), whole);
}

// The warning callback handed to decode_message(): a plain function with a context pointer, which
// must point to a vector of strings.
void collect(void* ctx, const std::string& text) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); }

// A key that is not an unsigned integer is skipped along with its value and gives a warning, while
// the rest of the map is kept. A header or body that is not a map fails the message.
TEST(Messages, HeaderAndBodyDecoding) {
  // An empty `error` means the message decodes, and then the counts and warnings apply. Skipped
  // keys are not counted: the header {"k": 1, 0: 64} leaves 1 entry. Bytes after the body are
  // ignored, and empty input gives EOF instead of the text for truncation.
  struct Case {
    std::string payload;
    std::string error;
    size_t header_keys, body_keys;
    std::vector<std::string> warnings;
  } cases[] = {
      {bytes({0x82, 0x00, 0x40, 0x01, 0x07, 0x80}), "", 2, 0, {}},
      {bytes({0x82, 0x00, 0x40, 0x01, 0x07}), "", 2, 0, {}},  // ping without a body
      {bytes({0x81, 0x00, 0x40, 0x81, 0x22, 0xa1}) + "f" + "trailing", "", 1, 1, {}},
      {bytes({0x82, 0xa1}) + "k" + bytes({0x01, 0x00, 0x40, 0x81, 0xc3, 0x01}), "", 1, 0,
       {"Unexpected header key type string", "Unexpected body key type bool"}},
      {bytes({0x81, 0xff, 0x01}), "", 0, 0, {"Unexpected header key type int64"}},
      {bytes({0x91, 0x00}), "bad cast for header", 0, 0, {}},
      {bytes({0x80, 0x91, 0x00}), "bad cast for body", 0, 0, {}},
      {bytes({0x82, 0x00}), "Error decoding header: msgpack: invalid or truncated value", 0, 0, {}},
      {bytes({0x80, 0xc1}), "Error decoding body: msgpack: invalid or truncated value", 0, 0, {}},
      {"", "Error decoding header: EOF", 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    Result<Message> m = decode_message(c.payload, collect, &warnings);
    // Rows that fail are checked by their text alone; the counts and warnings are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->header.entries.size(), c.header_keys);
    EXPECT_EQ(m->body.entries.size(), c.body_keys);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The code and the sync are read apart from each other, so a header that lacks one or has it in
// the wrong type still yields the other.
TEST(Messages, CodeAndSync) {
  // The code is signed, so 0xff is read as -1, and an int8 such as 0xd0 0x02 is accepted. The sync
  // uses the full unsigned range: eight 0xff bytes are 2^64 - 1.
  struct Case {
    std::string header;
    std::string code;  // value or error
    std::string sync;
  } cases[] = {
      {bytes({0x82, 0x00, 0x40, 0x01, 0x07}), "64", "7"},
      {bytes({0x82, 0x00, 0xd0, 0x02, 0x01, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "2",
       "18446744073709551615"},
      {bytes({0x81, 0x01, 0x07}), "IPROTO_CODE not found in header", "7"},
      {bytes({0x82, 0x00, 0xa1, 'x', 0x01, 0xa1, 'y'}), "IPROTO_CODE has unexpected type string",
       "IPROTO_SYNC has unexpected type string"},
      {bytes({0x81, 0x00, 0xff}), "-1", "IPROTO_SYNC not found in header"},
  };
  for (const Case& c : cases) {
    std::string payload = c.header + bytes({0x80});  // the tables point into it
    Result<Message> m = decode_message(payload);
    ASSERT_TRUE(m.ok());
    Result<int64_t> code = request_code(m->header);
    Result<uint64_t> sync = request_sync(m->header);
    // Value or error is turned into text, so that one string comparison covers both.
    EXPECT_EQ(code.ok() ? std::to_string(*code) : code.error().text(), c.code);
    EXPECT_EQ(sync.ok() ? std::to_string(*sync) : sync.error().text(), c.sync);
  }
  // A code without a known name, such as 99, gets a fixed text instead of an error.
  EXPECT_EQ(request_type_name(64), "IPROTO_PING");
  EXPECT_EQ(request_type_name(6), "IPROTO_CALL_16");
  EXPECT_EQ(request_type_name(73), "IPROTO_ID");
  EXPECT_EQ(request_type_name(99), "IPROTO_UNKNOWN");
}

// Encodes three replies into one stream, splits it with the frame reader and decodes them again,
// so both directions are checked against each other.
TEST(Replies, BothWays) {
  std::string stream;
  std::string data;
  mp::Writer(data).array(1).uint(42);
  std::string body;
  // raw() puts in the already encoded array [42] as the value of the data key, and decode_reply()
  // must hand back those same bytes.
  mp::Writer(body).map(1).uint(kKeyData).raw(data);
  append_reply(stream, kOk, 9, body);
  append_error_reply(stream, kErrUnknownRequestType, 10, "Ignoring unknown IPROTO_CODE: 2");
  // A bare code 115 (the unflagged form) is read as an error as well.
  std::string bare = reply_without_prefix(kErrSkippable, 11, bytes({0x81, 0x31, 0xa2}) + "no");
  // This reply was built without its length, so the prefix is added by hand to make it a frame
  // like the others.
  stream += length_prefix(bare.size()) + bare;
  std::string err;
  std::vector<std::string> frames = frames_of(stream, {}, 1 << 20, &err);
  ASSERT_EQ(frames.size(), 3u);
  Result<Reply> ok = decode_reply(frames[0]);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->is_error);
  EXPECT_EQ(ok->sync, 9u);
  EXPECT_EQ(ok->schema_version, 0);
  EXPECT_EQ(ok->data.bytes(), data);
  Result<Reply> e48 = decode_reply(frames[1]);
  ASSERT_TRUE(e48.ok());
  EXPECT_TRUE(e48->is_error);
  EXPECT_EQ(e48->code, kErrUnknownRequestType);
  EXPECT_EQ(e48->error, "Ignoring unknown IPROTO_CODE: 2");
  Result<Reply> e115 = decode_reply(frames[2]);
  ASSERT_TRUE(e115.ok());
  EXPECT_TRUE(e115->is_error);
  EXPECT_EQ(e115->code, kErrSkippable);
  EXPECT_EQ(e115->error, "no");
  // 2^32 - 1 is the largest length that fits the 4-byte form; one more switches to 8 bytes.
  EXPECT_EQ(length_prefix(0xffffffffull), bytes({0xce, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(length_prefix(0x100000000ull), bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// A greeting is 128 bytes, two lines of 64 with a newline at the end of both: here 63 characters
// and the newline, then 60 characters, 3 spaces and the newline.
TEST(Greeting, Shape) {
  std::string line1 = "Tarantool 1.10.14 (Binary) 0b3f2a34-7c1e-4b6a-9d2e-1f0a2b3c4d5e";
  std::string line2 = std::string(60, 'A');
  std::string good = line1 + "\n" + line2 + std::string(3, ' ') + "\n";
  Result<Greeting> g = parse_greeting(good);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->version_line, line1);
  // The spaces that pad the second line are not part of the salt.
  EXPECT_EQ(g->salt, line2);
  EXPECT_EQ(parse_greeting(good.substr(1)).error().text(), "greeting size is 127 instead of 128");
  std::string shifted = good;
  // Moves the first newline from index 63 to 62. The size is still 128, so it is the place of the
  // newline that gets this refused.
  std::swap(shifted[63], shifted[62]);
  EXPECT_FALSE(parse_greeting(shifted).ok());
}

// A claimed count or length must be checked against the bytes really there, and nesting must not
// use up the stack.
TEST(MsgpackChecker, HostileLengthsAndTruncations) {
  // `whole` tells whether the bytes hold one complete value. 0x92 0x01 promises two elements and
  // has one; 0xd4 and 0xc7 are extension values with one byte of data after their type.
  struct Case {
    std::string bytes;
    bool whole;
  } cases[] = {
      {bytes({0xdd, 0x80, 0x00, 0x00, 0x00, 0x01}), false},  // 2^31 elements claimed
      {bytes({0xdf, 0xff, 0xff, 0xff, 0xff}), false},
      {bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}), false},
      {bytes({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}), false},
      {bytes({0xc1}), false},
      {bytes({0x92, 0x01}), false},
      {bytes({0x92, 0x01, 0x02}), true},
      {bytes({0xd4, 0x01, 0x02}), true},
      {bytes({0xc7, 0x01, 0x05, 0x00}), true},
      {std::string(100000, static_cast<char>(0x91)) + bytes({0xc0}), true},  // deep nesting, no recursion
  };
  for (const Case& c : cases) {
    mp::Reader r(c.bytes);
    Result<mp::Value> v = r.next();
    EXPECT_EQ(v.ok(), c.whole) << c.bytes.size();
    if (v.ok()) {
      // The value must span the whole input, with no byte left over or counted twice.
      EXPECT_EQ(v->size, c.bytes.size());
    }
  }
  // Every proper prefix of a valid value is refused.
  std::string doc;
  // Mixes the kinds, with a text, an integer and nil as map keys, so that the prefixes below break
  // off in many different places.
  mp::Writer(doc).map(2).str("a").array(3).uint(1).integer(-300).bin("xyz").uint(7).map(1).nil().boolean(true);
  // Starts at length 0: empty input is refused as well.
  for (size_t n = 0; n < doc.size(); ++n) EXPECT_FALSE(mp::Reader(doc.data(), n).next().ok()) << n;
  mp::Reader whole(doc);
  Result<mp::Value> v = whole.next();
  ASSERT_TRUE(v.ok());
  // Binary data is shown as the numbers of its bytes ("xyz" is 120 121 122), unlike the text "a".
  EXPECT_EQ(mp::to_text(*v), "map[a:[1 -300 [120 121 122]] 7:map[<nil>:true]]");
  // With a limit of 8 the text is cut after "map[a:[1", which is 8 characters, and the dots come
  // on top.
  EXPECT_EQ(mp::to_text(*v, 8), "map[a:[1...");
}

}  // namespace
}  // namespace jorvane::svc::iproto
