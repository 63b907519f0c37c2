// Connection tasks (see jstore_session.h).
#include "jstore_session.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "jstore_tls.h"

namespace jorvane::jstore {

namespace asio = svc::asio;
using svc::Error;
using svc::Result;
using svc::Status;
using svc::tcp;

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

template <typename Stream>
svc::awaitable<void> serve(Stream stream, SessionEnvPtr env) {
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
    // Requests are read until the peer goes away.
    char buf[4096];
    while (true) {
      boost::system::error_code ec;
      co_await stream.async_read_some(asio::buffer(buf), svc::redirect(ec));
      if (ec) break;
    }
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
