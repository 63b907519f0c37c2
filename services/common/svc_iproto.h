// The store protocol (the Tarantool binary protocol, reduced to what the
// node's clients use): greeting, frames, request and reply forms.  One codec
// for the server (jstore) and for the clients (jobs, tests).
//
// Connection:
//
//   server -> client   greeting, 128 bytes: "%-63s\n%-63s\n" of
//                      "Tarantool 1.10.14 (Binary) <instance uuid>" and the
//                      base64 of 44 random bytes
//   client -> server   frames, each: length, header map, body map
//   server -> client   one reply frame per request, in request order
//
// Frame:
//
//   +--------------------+-------------------+---------------------+
//   | length (MP uint)   | header map        | body map (optional) |
//   +--------------------+-------------------+---------------------+
//   length: positive fixint 0x00-0x7f, or 0xcc/0xcd/0xce/0xcf followed by
//   1/2/4/8 big-endian bytes; it counts the header and body bytes.  Bytes
//   after the body map are ignored.  A request without a body (clients send
//   ping as a header alone) has an empty body.
//
// Header keys: 0 code, 1 sync, 5 schema version.  Body keys: 33 tuple,
// 34 function name, 48 data, 49 error text, 84 version, 85 features.
//
// Replies: header {0: code, 1: sync, 5: 0}; code 0 is success with a body
// of {48: data} (calls, select), {} (ping) or {84: v, 85: []} (id); an error
// reply has code 0x8000 | error code and body {49: message}.  Standard
// clients need both the schema version key and the error flag; readers of
// this codec accept error codes with or without the flag.
//
// Invariants of the reader:
//   1. A length above the reader's maximum is refused before any byte of
//      the payload is buffered.
//   2. The result does not depend on how the bytes were split into reads.
//   3. Header and body are checked MessagePack; tables point into the
//      frame's payload and live as long as it does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svc_error.h"
#include "svc_msgpack.h"

namespace jorvane::svc::iproto {

// Request and reply codes.
inline constexpr int64_t kOk = 0;
inline constexpr int64_t kSelect = 1;
inline constexpr int64_t kInsert = 2;
inline constexpr int64_t kCall16 = 6;
inline constexpr int64_t kEval = 8;
inline constexpr int64_t kCall = 10;
inline constexpr int64_t kPing = 64;
inline constexpr int64_t kId = 73;

// Map keys.
inline constexpr uint64_t kKeyCode = 0;
inline constexpr uint64_t kKeySync = 1;
inline constexpr uint64_t kKeySchemaVersion = 5;
inline constexpr uint64_t kKeyTuple = 33;
inline constexpr uint64_t kKeyFunctionName = 34;
inline constexpr uint64_t kKeyData = 48;
inline constexpr uint64_t kKeyError = 49;
inline constexpr uint64_t kKeyVersion = 84;
inline constexpr uint64_t kKeyFeatures = 85;

// Error codes of error replies, and the flag that marks a reply an error.
inline constexpr uint32_t kErrorFlag = 0x8000;
inline constexpr uint32_t kErrUnknownRequestType = 48;
inline constexpr uint32_t kErrSkippable = 115;

inline constexpr size_t kGreetingSize = 128;
inline constexpr size_t kGreetingLineSize = 63;

// The protocol's name of a request code ("IPROTO_PING"), "IPROTO_UNKNOWN"
// for codes outside the table.
std::string_view request_type_name(int64_t code);

// A map read into (non-negative integer key, value) pairs, in frame order.
struct Table {
  std::vector<std::pair<uint64_t, mp::Value>> entries;
  const mp::Value* find(uint64_t key) const;
};

// One decoded frame: header and body tables over the payload.
struct Message {
  Table header;
  Table body;
};

// Keys that are not non-negative integers are dropped from a table; each is
// reported through this callback (with the text "Unexpected header key type
// %T" or "Unexpected body key type %T").
using KeyWarning = void (*)(void* ctx, const std::string& text);

// Decodes a frame's payload.  Errors: "Error decoding header: ...", "bad
// cast for header", "Error decoding body: ...", "bad cast for body".
Result<Message> decode_message(std::string_view payload, KeyWarning warn = nullptr, void* warn_ctx = nullptr);

// The request code and sync of a header, with the protocol's texts:
// "IPROTO_CODE not found in header", "IPROTO_CODE has unexpected type %T",
// and the same for IPROTO_SYNC.
Result<int64_t> request_code(const Table& header);
Result<uint64_t> request_sync(const Table& header);

// Incremental frame reader; feed bytes as they arrive, take frames out.
class FrameReader {
 public:
  enum class State { need_more, frame, error };

  explicit FrameReader(uint64_t max_length) : max_length_(max_length) {}

  // Appends received bytes.
  void feed(const char* data, size_t size);
  // The next whole frame's payload (valid until the next feed or next), or
  // need_more, or an error: "Unexpected length prefix: 0x%x" or "frame
  // length %d exceeds the maximum of %d".  After an error the stream is
  // unusable.
  State next(std::string_view* payload, Error* error);
  // True when bytes of an unfinished frame are buffered.
  bool partial() const { return buffered() > 0; }
  // Bytes still missing from the frame being read (1 when its length is
  // not known yet).
  size_t missing() const { return missing_; }
  // Where the next received bytes can go without a copy, and committing
  // them: a faster form of feed() for socket reads.
  std::pair<char*, size_t> prepare(size_t at_least);
  void commit(size_t n);
  // After a "frame length ... exceeds" error: the refused frame's declared
  // length, and its bytes received so far (its header first); bytes fed
  // after the error add to them.
  uint64_t refused_length() const { return refused_length_; }
  std::string_view refused_part() const;

 private:
  size_t buffered() const { return buf_.size() - start_; }

  uint64_t max_length_;
  std::string buf_;  // received bytes; [start_, size) not yet taken
  size_t start_ = 0;
  size_t prepared_at_ = 0;  // buf_'s size before prepare()
  size_t missing_ = 1;
  uint64_t refused_length_ = 0;
  size_t refused_at_ = 0;  // where the refused frame's payload starts in buf_
};

// Length prefix writers: 0xce + 4 bytes, or 0xcf + 8 bytes above 4 GiB - 1.
std::string length_prefix(uint64_t length);

// Appends a whole reply frame (prefix, header {0: code, 1: sync, 5: 0},
// then `body`, an encoded map) to `out`.
void append_reply(std::string& out, uint32_t code, uint64_t sync, std::string_view body);
// The same reply without its prefix, for writers that send the prefix apart.
std::string reply_without_prefix(uint32_t code, uint64_t sync, std::string_view body);
// {49: message} under code kErrorFlag | error_code.
void append_error_reply(std::string& out, uint32_t error_code, uint64_t sync, std::string_view message);

// Client side: a request frame, and a reply read back.
void append_request(std::string& out, int64_t code, uint64_t sync, std::string_view body);
// body {34: name, 33: tuple} of a call; `tuple` is an encoded array.
std::string call_body(std::string_view function_name, std::string_view tuple);

struct Reply {
  uint32_t code = 0;        // without the error flag
  bool is_error = false;    // the flag was set, or a known error code came bare
  uint64_t sync = 0;
  std::optional<int64_t> schema_version;
  mp::Value data;           // body key 48, when present
  std::string error;        // body key 49, when present
  Table body;
};
Result<Reply> decode_reply(std::string_view payload);

// Splits a greeting into its version line and salt, checking its shape.
struct Greeting {
  std::string version_line;  // without the padding
  std::string salt;          // base64 text without the padding
};
Result<Greeting> parse_greeting(std::string_view bytes);

}  // namespace jorvane::svc::iproto
