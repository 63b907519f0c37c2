// Connection tasks (see jstore_session.h).
#include "jstore_session.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "jstore_tls.h"
#include "svc_iproto.h"
#include "svc_msgpack.h"

namespace jorvane::jstore {

namespace asio = svc::asio;
using svc::Error;
using svc::Result;
using svc::Status;
using svc::tcp;
namespace iproto = svc::iproto;

Result<std::string> make_instance_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

Result<std::string> make_greeting(const std::string& instance_uuid) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1)
    return Error::wrap("Error generating salt: %w", Error("random source failed"));
  unsigned char b64[4 * ((kSaltBytes + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, salt, sizeof salt);
  std::string line1 = kGreetingVersion + instance_uuid;
  std::string line2(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  line1.resize(std::max(line1.size(), kGreetingLine), ' ');
  line2.resize(std::max(line2.size(), kGreetingLine), ' ');
  std::string greeting = line1 + "\n" + line2 + "\n";
  if (greeting.size() != kGreetingSize)
    return Error(svc::format_text("greeting size is %d instead of 128", {std::to_string(greeting.size())}));
  return greeting;
}

namespace {

std::string peer_text(const tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint e = s.remote_endpoint(ec);
  if (ec) return "unknown";
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(svc::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

svc::awaitable<Status> prepare(tcp::socket&, const SessionEnv&) { co_return Status::success(); }

svc::awaitable<Status> prepare(svc::ssl::stream<tcp::socket>& stream, const SessionEnv& env) {
  boost::system::error_code ec;
  co_await stream.async_handshake(svc::ssl::stream_base::server, svc::redirect(ec));
  if (ec) co_return Error(svc::format_text("tls handshake: %s", {ec.message()}));
  if (Status s = check_tls_version(env.tls, SSL_version(stream.native_handle())); !s.ok()) co_return s;
  co_return Status::success();
}

// Replies waiting to be written, in order.
class Outbox {
 public:
  void add(std::string bytes) { bytes_ += bytes.size(), chunks_.push_back(std::move(bytes)); }
  bool empty() const { return chunks_.empty(); }
  size_t bytes() const { return bytes_; }
  std::vector<asio::const_buffer> buffers() const {
    std::vector<asio::const_buffer> b;
    b.reserve(chunks_.size());
    for (const std::string& c : chunks_) b.emplace_back(asio::buffer(c));
    return b;
  }
  void clear() {
    chunks_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<std::string> chunks_;
  size_t bytes_ = 0;
};

// Queued replies are written once they pass this size even when more
// frames are buffered.
constexpr size_t kOutboxFlushBytes = 1 << 20;
// Reads ask for at least this much (the buffered reader's size) and at most
// the larger bound when a long frame is missing many bytes.
constexpr size_t kReadChunk = 4096;
constexpr size_t kLargeReadChunk = 1 << 20;
// The most of a refused frame read to find its header: real headers (code,
// sync, schema version, stream id) take a few dozen bytes.
constexpr size_t kRefusedHeaderBytes = 4096;

enum class Next { keep, close };

void warn_key(void* ctx, const std::string& text) { static_cast<const svc::Logger*>(ctx)->warn(text).send(); }

// The sync of a request that must have one; nullopt (logged with
// `log_format`) when it has none.
std::optional<uint64_t> required_sync(const iproto::Table& header, const char* log_format, const svc::Logger& log) {
  Result<uint64_t> sync = iproto::request_sync(header);
  if (sync.ok()) return *sync;
  Error e = Error::wrap("Error retrieving IPROTO_SYNC: %w", sync.error());
  log.error(svc::format_text(log_format, {e.text()})).send();
  return std::nullopt;
}

// Counts one request by its code when it goes out of scope: success when
// it was answered, failed when it was not or when its call was refused
// (a call answered with a refusal counts once, as failed).
class RequestTally {
 public:
  RequestTally(ServiceMetrics* metrics, int64_t code) : metrics_(metrics), code_(code) {}
  ~RequestTally() {
    if (metrics_ != nullptr) metrics_->Request(answered_ && !refused_, code_);
  }
  RequestTally(const RequestTally&) = delete;
  RequestTally& operator=(const RequestTally&) = delete;
  void answered() { answered_ = true; }
  void refused() { refused_ = true; }

 private:
  ServiceMetrics* metrics_;
  int64_t code_;
  bool answered_ = false;
  bool refused_ = false;
};

// One frame: answered into `out`, or the connection is to be closed.
Next handle_frame(std::string_view payload, const SessionEnv& env, Outbox& out) {
  const svc::Logger& log = env.log;
  Result<iproto::Message> m = iproto::decode_message(payload, warn_key, const_cast<svc::Logger*>(&log));
  if (!m.ok()) {
    log.error("error while reading request").err(m.error()).send();
    return Next::close;
  }
  Result<int64_t> code = iproto::request_code(m->header);
  if (!code.ok()) {
    log.error("Error retrieving IPROTO_CODE").err(code.error()).send();
    return Next::close;
  }
  RequestTally tally(env.metrics.get(), *code);
  std::string reply;
  switch (*code) {
    case iproto::kSelect:
    case iproto::kPing: {
      std::optional<uint64_t> sync = required_sync(m->header, "Error ignoring IPROTO_CODE: %v", log);
      if (!sync) return Next::close;
      std::string body;
      if (*code == iproto::kSelect) {
        svc::mp::Writer(body).map(1).uint(iproto::kKeyData).array(0);
      } else {
        svc::mp::Writer(body).map(0);
      }
      iproto::append_reply(reply, iproto::kOk, *sync, body);
      break;
    }
    case iproto::kId: {
      std::optional<uint64_t> sync = required_sync(m->header, "Error handling IPROTO_ID: %v", log);
      if (!sync) return Next::close;
      std::string body;
      svc::mp::Writer w(body);
      w.map(2).uint(iproto::kKeyVersion);
      if (const svc::mp::Value* v = m->body.find(iproto::kKeyVersion)) {
        w.raw(v->bytes());
      } else {
        w.nil();
      }
      w.uint(iproto::kKeyFeatures).array(0);
      iproto::append_reply(reply, iproto::kOk, *sync, body);
      break;
    }
    case iproto::kCall16:
    case iproto::kCall: {
      Result<Dispatcher::Outcome> r = env.dispatcher->call(*m);
      if (!r.ok()) tally.refused();
      if (!r.ok()) {
        uint32_t err_code = 0;
        std::string text;
        if (!find_skippable(r.error(), &err_code, &text)) {
          log.error("Error handling CALL_16").err(r.error()).send();
          return Next::close;
        }
        uint64_t sync = 0;
        if (Result<uint64_t> s = iproto::request_sync(m->header); s.ok()) sync = *s;
        iproto::append_error_reply(reply, err_code, sync, text);
        break;
      }
      std::string body;
      svc::mp::Writer(body).map(1).uint(iproto::kKeyData).raw(r->data);
      std::string framed = iproto::reply_without_prefix(iproto::kOk, r->sync, body);
      out.add(iproto::length_prefix(framed.size()));
      out.add(std::move(framed));
      log.debug("CALL_16 response sent").send();
      tally.answered();
      return Next::keep;
    }
    default: {
      std::string text = svc::format_text("Ignoring unknown IPROTO_CODE: %d", {std::to_string(*code)});
      log.warn(text).send();
      uint64_t sync = 0;
      if (Result<uint64_t> s = iproto::request_sync(m->header); s.ok()) sync = *s;
      iproto::append_error_reply(reply, iproto::kErrUnknownRequestType, sync, text);
      break;
    }
  }
  out.add(std::move(reply));
  tally.answered();
  return Next::keep;
}

bool is_reset(const boost::system::error_code& ec) { return ec == asio::error::connection_reset; }
bool is_eof(const boost::system::error_code& ec) {
  // A TLS peer that goes away without close_notify ends its stream too.
  return ec == asio::error::eof || ec == svc::ssl::error::stream_truncated;
}

template <typename Stream>
svc::awaitable<Status> flush(Stream& stream, Outbox& out) {
  if (out.empty()) co_return Status::success();
  boost::system::error_code ec;
  co_await asio::async_write(stream, out.buffers(), svc::redirect(ec));
  out.clear();
  if (ec) co_return Error(ec.message());
  co_return Status::success();
}

// The sync of a refused frame's header from the frame's first bytes: the
// header's sync (0 when it has none or is no header), or nullopt while the
// header is not there whole.
std::optional<uint64_t> header_sync(std::string_view head) {
  const char* end = svc::mp::value_end(head.data(), head.data() + head.size());
  if (end == nullptr) return std::nullopt;
  Result<iproto::Message> m = iproto::decode_message(std::string_view(head.data(), end - head.data()));
  if (!m.ok()) return 0;
  Result<uint64_t> sync = iproto::request_sync(m->header);
  return sync.ok() ? *sync : 0;
}

// Reads the header of the frame the reader refused (at most
// kRefusedHeaderBytes of the frame): its sync, or 0 when it cannot be had.
// A peer that sent the length alone is answered at once.
template <typename Stream>
svc::awaitable<uint64_t> refused_sync(Stream& stream, iproto::FrameReader& reader) {
  if (reader.refused_part().empty()) co_return 0;
  while (true) {
    std::string_view head = reader.refused_part();
    if (std::optional<uint64_t> sync = header_sync(head)) co_return *sync;
    if (head.size() >= kRefusedHeaderBytes || head.size() >= reader.refused_length()) co_return 0;
    auto [buf, size] = reader.prepare(kReadChunk);
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(asio::buffer(buf, size), svc::redirect(ec));
    reader.commit(ec ? 0 : n);
    if (ec) co_return 0;
  }
}

// Ends the sending side after the reply (the peer reads the reply, then
// the end of the stream) and reads and drops the rest of the refused frame
// until the peer stops: a connection closed with unread bytes is reset, and
// the reset can destroy the reply before the peer, which may still be
// sending the frame, has read it.
template <typename Stream>
svc::awaitable<void> drain_refused(Stream& stream, const iproto::FrameReader& reader) {
  boost::system::error_code shut;
  lowest(stream).shutdown(tcp::socket::shutdown_send, shut);
  if (shut) co_return;
  const uint64_t have = reader.refused_part().size();
  uint64_t left = reader.refused_length() > have ? reader.refused_length() - have : 0;
  std::string buf(kReadChunk, '\0');
  while (left > 0) {
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(
        asio::buffer(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size()))), svc::redirect(ec));
    if (ec) co_return;
    left -= n;
  }
}

// The request loop after the greeting.
template <typename Stream>
svc::awaitable<void> request_loop(Stream& stream, const SessionEnv& env) {
  const svc::Logger& log = env.log;
  iproto::FrameReader reader(env.max_frame_length);
  Outbox out;
  while (true) {
    std::string_view payload;
    Error error;
    iproto::FrameReader::State st = reader.next(&payload, &error);
    if (st == iproto::FrameReader::State::frame) {
      Next next = Next::close;
      try {
        next = handle_frame(payload, env, out);
      } catch (const std::exception& e) {
        log.error("panic has occurred while processing connection").str("panic", e.what()).send();
        log.error(svc::format_text("stacktrace: %s", {e.what()})).send();
      } catch (...) {
        log.error("panic has occurred while processing connection").send();
        log.error("stacktrace: unknown exception").send();
      }
      if (next == Next::keep && out.bytes() < kOutboxFlushBytes) continue;
      if (Status s = co_await flush(stream, out); !s.ok()) {
        log.error("Error sending response").err(s.error()).send();
        co_return;
      }
      if (next == Next::close) co_return;
      continue;
    }
    if (st == iproto::FrameReader::State::error) {
      const bool too_long = reader.refused_length() != 0;
      if (!too_long) {
        log.warn(error.text()).send();
      } else {
        // Too long: refused with an error reply to the frame's own call
        // before any more of it is buffered; then the rest is dropped.
        std::string reply;
        iproto::append_error_reply(reply, iproto::kErrSkippable, co_await refused_sync(stream, reader),
                                   error.text());
        out.add(std::move(reply));
      }
      log.error("error while reading request").err(error).send();
      if (Status s = co_await flush(stream, out); s.ok() && too_long) co_await drain_refused(stream, reader);
      co_return;
    }
    // Everything buffered is answered before waiting for more.
    if (Status s = co_await flush(stream, out); !s.ok()) {
      log.error("Error sending response").err(s.error()).send();
      co_return;
    }
    size_t want = std::min(std::max(reader.missing(), kReadChunk), kLargeReadChunk);
    auto [buf, size] = reader.prepare(want);
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(asio::buffer(buf, size), svc::redirect(ec));
    reader.commit(ec ? 0 : n);
    if (!ec) continue;
    if (is_eof(ec) && !reader.partial()) {
      log.debug("received EOF error").send();
    } else if (is_reset(ec) && !reader.partial()) {
      log.debug("received ECONNRESET on reading packet length").send();
    } else {
      const char* what = reader.partial() ? "Error reading packet data" : "Error reading length prefix";
      log.error("error while reading request").err(Error::wrap(std::string(what) + ": %w", Error(ec.message()))).send();
    }
    co_return;
  }
}

// Keeps the open-connections gauge: one from the accept to the end of the
// connection task.
class OpenConnection {
 public:
  OpenConnection(ServiceMetrics* metrics, bool tls) : metrics_(metrics) {
    if (metrics_ != nullptr) metrics_->Accepted(tls);
  }
  ~OpenConnection() {
    if (metrics_ != nullptr) metrics_->Closed();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  ServiceMetrics* metrics_;
};

template <typename Stream>
svc::awaitable<void> serve(Stream stream, SessionEnvPtr env) {
  OpenConnection open(env->metrics.get(), !std::is_same_v<Stream, tcp::socket>);
  const svc::Logger& log = env->log;
  std::string peer = peer_text(lowest(stream));
  log.debug(svc::format_text("New connection from: %s", {peer})).send();
  Status greeted = co_await prepare(stream, *env);
  if (greeted.ok()) {
    Result<std::string> greeting = make_greeting(env->instance_uuid);
    if (!greeting.ok()) {
      log.error("bad greeting").err(greeting.error()).send();
      greeted = greeting.error();
    } else {
      boost::system::error_code ec;
      co_await asio::async_write(stream, asio::buffer(*greeting), svc::redirect(ec));
      if (ec) greeted = Error(ec.message());
    }
  }
  if (!greeted.ok()) {
    log.error("Error sending greeting").err(greeted.error()).send();
  } else {
    co_await request_loop(stream, *env);
  }
  boost::system::error_code ec;
  lowest(stream).close(ec);
  if (ec) log.error(svc::format_text("Failed to close connection with client: %s", {ec.message()})).send();
  log.debug(svc::format_text("Connection closed with client: %s", {peer})).send();
}

}  // namespace

void start_plain_session(asio::io_context& io, tcp::socket socket, SessionEnvPtr env) {
  asio::co_spawn(io, serve(std::move(socket), std::move(env)), asio::detached);
}

void start_tls_session(asio::io_context& io, svc::ssl::stream<tcp::socket> stream, SessionEnvPtr env) {
  asio::co_spawn(io, serve(std::move(stream), std::move(env)), asio::detached);
}

}  // namespace jorvane::jstore
