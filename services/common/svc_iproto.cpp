// The store protocol codec (see svc_iproto.h).
#include "svc_iproto.h"

#include <cstdio>
#include <cstring>

namespace jorvane::svc::iproto {

namespace {

// Turns frames of the store protocol into tables of keys and values, and back. Received bytes go
// into a FrameReader, whose next() hands out one payload at a time; decode_message() splits that
// payload into header and body, and request_code() and request_sync() pick their fields from the
// header. The append functions build frames for the other direction, and decode_reply() reads a
// reply's payload on the client side. Payloads and the tables over them are views, so they have to
// be used before the reader is fed or asked again.
struct TypeName {
  int64_t code;
  std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {0, "IPROTO_OK"},           {1, "IPROTO_SELECT"},       {2, "IPROTO_INSERT"},
    {3, "IPROTO_REPLACE"},      {4, "IPROTO_UPDATE"},       {5, "IPROTO_DELETE"},
    {6, "IPROTO_CALL_16"},      {7, "IPROTO_AUTH"},         {8, "IPROTO_EVAL"},
    {9, "IPROTO_UPSERT"},       {10, "IPROTO_CALL"},        {11, "IPROTO_EXECUTE"},
    {12, "IPROTO_NOP"},         {13, "IPROTO_PREPARE"},     {14, "IPROTO_BEGIN"},
    {15, "IPROTO_COMMIT"},      {16, "IPROTO_ROLLBACK"},    {30, "IPROTO_RAFT"},
    {31, "IPROTO_RAFT_PROMOTE"}, {32, "IPROTO_RAFT_DEMOTE"}, {40, "IPROTO_RAFT_CONFIRM"},
    {41, "IPROTO_RAFT_ROLLBACK"}, {64, "IPROTO_PING"},      {65, "IPROTO_JOIN"},
    {66, "IPROTO_SUBSCRIBE"},   {67, "IPROTO_VOTE_DEPRECATED"}, {68, "IPROTO_VOTE"},
    {69, "IPROTO_FETCH_SNAPSHOT"}, {70, "IPROTO_REGISTER"}, {71, "IPROTO_JOIN_META"},
    {72, "IPROTO_JOIN_SNAPSHOT"}, {73, "IPROTO_ID"},        {74, "IPROTO_WATCH"},
    {75, "IPROTO_UNWATCH"},     {76, "IPROTO_EVENT"},       {100, "IPROTO_UNKNOWN_100"},
    {101, "IPROTO_UNKNOWN_101"}, {102, "IPROTO_UNKNOWN_102"}, {128, "IPROTO_UNKNOWN_128"},
};

// Reads one map into a table; `what` is "header" or "body".
Result<Table> read_table(mp::Reader& reader, const char* what, KeyWarning warn, void* ctx) {
  Result<mp::Value> v = reader.next();
  if (!v.ok()) return Error::wrap(std::string("Error decoding ") + what + ": %w", v.error());
  if (v->kind() != mp::Kind::map) return Error(std::string("bad cast for ") + what);
  Table t;
  mp::Elements it(*v);
  mp::Value key, value;
  t.entries.reserve(*v->count());
  // A map's elements come as key, value, key, value, so two steps make one pair. The value is read
  // before the key is judged, which keeps the walk in step when a key is dropped.
  while (it.next(&key) && it.next(&value)) {
    std::optional<uint64_t> k = key.as_uint();
    if (!k) {
      if (warn != nullptr)
        warn(ctx, format_text(std::string("Unexpected ") + what + " key type %T", {mp::type_name(key.kind())}));
      continue;
    }
    t.entries.emplace_back(*k, value);
  }
  return t;
}

// Writes the low `bytes` bytes of v, highest first: 0x1234 with bytes = 2 gives 0x12 0x34.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void write_header(std::string& out, uint32_t code, uint64_t sync) {
  mp::Writer(out).map(3).uint(kKeyCode).uint(code).uint(kKeySync).uint(sync).uint(kKeySchemaVersion).uint(0);
}

}  // namespace

std::string_view request_type_name(int64_t code) {
  for (const TypeName& t : kTypeNames)
    if (t.code == code) return t.name;
  return "IPROTO_UNKNOWN";
}

// The first match wins, so of duplicate keys the earliest in the frame counts. The pointer aims
// into `entries` and goes stale when that vector grows or is destroyed.
const mp::Value* Table::find(uint64_t key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

Result<Message> decode_message(std::string_view payload, KeyWarning warn, void* warn_ctx) {
  mp::Reader reader(payload);
  Message m;
  Result<Table> header = read_table(reader, "header", warn, warn_ctx);
  if (!header.ok()) return header.error();
  m.header = std::move(header).value();
  // Mended: a request without a body (ping as sent by standard clients) is
  // read as an empty body rather than refused.
  if (reader.at_end()) return m;
  Result<Table> body = read_table(reader, "body", warn, warn_ctx);
  if (!body.ok()) return body.error();
  m.body = std::move(body).value();
  return m;
}

Result<int64_t> request_code(const Table& header) {
  const mp::Value* v = header.find(kKeyCode);
  if (v == nullptr) return Error("IPROTO_CODE not found in header");
  std::optional<int64_t> code = v->as_int();
  if (!code) {
    // A uint above INT64_MAX is an integer too; it is no code we know.
    if (v->kind() == mp::Kind::uint) return INT64_MAX;
    return Error(format_text("IPROTO_CODE has unexpected type %T", {mp::type_name(v->kind())}));
  }
  return *code;
}

Result<uint64_t> request_sync(const Table& header) {
  const mp::Value* v = header.find(kKeySync);
  if (v == nullptr) return Error("IPROTO_SYNC not found in header");
  // A signed sync is taken bit for bit, so -1 becomes 0xffffffffffffffff instead of being refused.
  if (v->kind() == mp::Kind::integer) return static_cast<uint64_t>(*v->as_int());
  std::optional<uint64_t> sync = v->as_uint();
  if (!sync) return Error(format_text("IPROTO_SYNC has unexpected type %T", {mp::type_name(v->kind())}));
  return *sync;
}

void FrameReader::feed(const char* data, size_t size) { buf_.append(data, size); }

// Grows the buffer and lends its new tail to the caller. commit() must follow before feed() or
// next(), which would take the unwritten tail for received bytes.
std::pair<char*, size_t> FrameReader::prepare(size_t at_least) {
  prepared_at_ = buf_.size();
  buf_.resize(prepared_at_ + at_least);
  return {buf_.data() + prepared_at_, at_least};
}

// Cuts off what the read did not fill: with 100 bytes buffered, prepare(4096) and commit(10) leave
// 110. After a failed read, commit(0) undoes the prepare.
void FrameReader::commit(size_t n) { buf_.resize(prepared_at_ + n); }

std::string_view FrameReader::refused_part() const {
  // A refused length is above max_length_ and so cannot be 0, which lets 0 mean that nothing was
  // refused.
  if (refused_length_ == 0 || refused_at_ > buf_.size()) return {};
  return std::string_view(buf_).substr(refused_at_);
}

// Nothing is taken on need_more: the length is parsed afresh from start_ on the next call, so the
// way the bytes were split does not matter.
FrameReader::State FrameReader::next(std::string_view* payload, Error* error) {
  // Drop what earlier frames took, so the buffer holds one frame at most
  // plus what arrived after it.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > (64u << 10) && start_ > buf_.size() / 2) {
    // Moving the rest to the front waits until more than 64 KiB, and over half the buffer, has
    // been taken. Each move thus copies fewer bytes than it drops, and small frames arriving
    // together are not shifted one by one.
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t have = buffered();
  missing_ = 1;
  if (have == 0) return State::need_more;
  auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  uint64_t length = 0;
  size_t prefix = 0;
  unsigned char c = p[0];
  if (c <= 0x7f) {
    length = c;
    prefix = 1;
  } else if (c >= 0xcc && c <= 0xcf) {
    // 0xcc to 0xcf give widths 1, 2, 4 and 8. The bytes cd 01 00 mean width 2, length 256 and
    // prefix 3.
    size_t width = size_t(1) << (c - 0xcc);
    if (have < 1 + width) {
      // With 0xce and two of its four length bytes here, have is 3 and 1 + 4 - 3 = 2 are missing.
      missing_ = 1 + width - have;
      return State::need_more;
    }
    for (size_t i = 0; i < width; ++i) length = (length << 8) | p[1 + i];
    prefix = 1 + width;
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", c);
    *error = Error(format_text("Unexpected length prefix: 0x%s", {hex}));
    return State::error;
  }
  if (length > max_length_) {
    // start_ stays where it is, so the refused frame remains in the buffer for refused_part().
    refused_length_ = length;
    refused_at_ = start_ + prefix;
    *error = Error(format_text("frame length %d exceeds the maximum of %d",
                               {std::to_string(length), std::to_string(max_length_)}));
    return State::error;
  }
  if (have - prefix < length) {
    // Room for the whole frame once its length is known and allowed.
    buf_.reserve(start_ + prefix + length);
    // The prefix is complete here, so have - prefix cannot wrap. A 256-byte payload with a 3-byte
    // prefix and 103 bytes received still misses 156.
    missing_ = static_cast<size_t>(length - (have - prefix));
    return State::need_more;
  }
  *payload = std::string_view(buf_.data() + start_ + prefix, length);
  // Only the offset moves; the bytes stay in place, which keeps the returned payload readable
  // until the next call.
  start_ += prefix + length;
  return State::frame;
}

std::string length_prefix(uint64_t length) {
  std::string out;
  if (length > 0xffffffffull) {
    out.push_back(static_cast<char>(0xcf));
    put_be(out, length, 8);
  } else {
    // Small lengths are written at full width too: 5 becomes ce 00 00 00 05.
    out.push_back(static_cast<char>(0xce));
    put_be(out, length, 4);
  }
  return out;
}

void append_reply(std::string& out, uint32_t code, uint64_t sync, std::string_view body) {
  size_t at = out.size();
  // Five bytes are held open for the prefix, since the length is known only after the header and
  // body are written. `out` may already hold earlier replies.
  out.append(5, '\0');
  write_header(out, code, sync);
  out.append(body);
  // With at = 100 and a final size of 125, the length is 20: the prefix does not count itself.
  uint64_t length = out.size() - at - 5;
  out[at] = static_cast<char>(0xce);
  for (int i = 0; i < 4; ++i) out[at + 1 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
}

std::string reply_without_prefix(uint32_t code, uint64_t sync, std::string_view body) {
  std::string out;
  // The 16 is a first guess at the header's size; a longer header just makes the string grow.
  out.reserve(16 + body.size());
  write_header(out, code, sync);
  out.append(body);
  return out;
}

void append_error_reply(std::string& out, uint32_t error_code, uint64_t sync, std::string_view message) {
  std::string body;
  mp::Writer(body).map(1).uint(kKeyError).str(message);
  append_reply(out, kErrorFlag | error_code, sync, body);
}

void append_request(std::string& out, int64_t code, uint64_t sync, std::string_view body) {
  std::string frame;
  // The frame is built apart because its length has to be written before it.
  mp::Writer(frame).map(2).uint(kKeyCode).integer(code).uint(kKeySync).uint(sync);
  frame.append(body);
  mp::Writer(out).uint(frame.size());
  out.append(frame);
}

std::string call_body(std::string_view function_name, std::string_view tuple) {
  std::string body;
  // `tuple` is copied as it stands, so it must be exactly one encoded value or the map of two no
  // longer adds up.
  mp::Writer(body).map(2).uint(kKeyFunctionName).str(function_name).uint(kKeyTuple).raw(tuple);
  return body;
}

Result<Reply> decode_reply(std::string_view payload) {
  Result<Message> m = decode_message(payload);
  if (!m.ok()) return m.error();
  Reply r;
  Result<int64_t> code = request_code(m->header);
  if (!code.ok()) return code.error();
  Result<uint64_t> sync = request_sync(m->header);
  if (!sync.ok()) return sync.error();
  uint64_t c = static_cast<uint64_t>(*code);
  r.is_error = (c & kErrorFlag) != 0 || c == kErrUnknownRequestType || c == kErrSkippable;
  // Clearing the flag makes 0x8030 read as 48, the same code that a bare error reply carries.
  r.code = static_cast<uint32_t>(c & ~uint64_t(kErrorFlag));
  r.sync = *sync;
  if (const mp::Value* sv = m->header.find(kKeySchemaVersion)) r.schema_version = sv->as_int();
  if (const mp::Value* d = m->body.find(kKeyData)) r.data = *d;
  if (const mp::Value* e = m->body.find(kKeyError)) {
    // An error value that is not a string leaves r.error empty; is_error depends on the code
    // alone.
    if (std::optional<std::string_view> text = e->as_str()) r.error = std::string(*text);
  }
  // Moved last, because the lookups above still read it.
  r.body = std::move(m->body);
  return r;
}

Result<Greeting> parse_greeting(std::string_view bytes) {
  if (bytes.size() != kGreetingSize)
    return Error(format_text("greeting size is %d instead of 128", {std::to_string(bytes.size())}));
  // The size check above makes both indexes valid: the newlines sit at 63 and 127, and the second
  // line starts at 64.
  if (bytes[kGreetingLineSize] != '\n' || bytes[kGreetingSize - 1] != '\n')
    return Error("greeting lines are not 63 characters each");
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
  };
  Greeting g{trim(bytes.substr(0, kGreetingLineSize)), trim(bytes.substr(kGreetingLineSize + 1, kGreetingLineSize))};
  // Searching backwards from position 0 tests the start of the line only.
  if (g.version_line.rfind("Tarantool ", 0) != 0) return Error("greeting is not a store protocol greeting");
  return g;
}

}  // namespace jorvane::svc::iproto
