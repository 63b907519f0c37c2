// A client of the local store (jstore) over the store protocol: one plain
// TCP connection shared by every thread of its owner.
//
//   connect    TCP connect (with a time limit), then the 128-byte greeting
//              is read and checked; nothing is sent before it
//   call/ping  a frame with a fresh sync is written under the write lock;
//              the caller waits for the reply with that sync, until its
//              deadline when it gave one (none by default)
//   reader     one thread reads reply frames and hands each to the waiting
//              call of its sync; a reply nobody waits for (its call gave up)
//              is dropped
//   end        when the connection ends (peer closed, read or write error,
//              a reply frame over the bound, close()), every pending call
//              fails at once with the cause, and so does every later call
//
// Invariants:
//   1. A reply frame longer than `max_reply_length` closes the connection
//      before any byte of it is buffered.
//   2. Replies are matched by sync only, never by order.
//   3. The byte callbacks see every byte after the greeting, reads and
//      writes alike, from whichever thread moved them.
//
// Error replies of the store (an error code with a message, e.g. 115 for a
// refused request) come back as errors carrying that code; a failure of the
// connection carries the mark kStoreConnectionClosed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "svc_error.h"
#include "svc_iproto.h"
#include "svc_msgpack.h"

namespace jorvane::svc {

// The mark of every failure that comes from the connection's end.
extern const ErrorMark kStoreConnectionClosed;
// The mark of a call that ran past its deadline (the connection stays).
extern const ErrorMark kStoreCallTimeout;

// A reply of the store; owns its bytes, so views into it stay valid as long
// as the reply lives.
class StoreReply {
 public:
  StoreReply(std::shared_ptr<const std::string> payload, iproto::Reply reply)
      : payload_(std::move(payload)), reply_(std::move(reply)) {}
  // Body key 48 (calls); a value with no data for pings.
  const mp::Value& data() const { return reply_.data; }
  uint64_t sync() const { return reply_.sync; }
  const iproto::Reply& raw() const { return reply_; }

 private:
  std::shared_ptr<const std::string> payload_;
  iproto::Reply reply_;
};

struct StoreClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  uint64_t max_reply_length = uint64_t{64} << 20;
  // Bytes after the greeting; called from any thread.
  std::function<void(size_t)> on_bytes_received;
  std::function<void(size_t)> on_bytes_sent;
};

class StoreClient {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Errors: "dial tcp <host>:<port>: ..." for the connect, "greeting: ..."
  // for a greeting that does not come or does not parse.
  static Result<std::unique_ptr<StoreClient>> connect(const std::string& host, uint16_t port,
                                                      StoreClientOptions options = {});
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // Calls a procedure; `tuple` is an encoded MessagePack array.
  Result<StoreReply> call(std::string_view procedure, std::string_view tuple, Deadline deadline = std::nullopt);
  Result<StoreReply> ping(Deadline deadline = std::nullopt);
  // Ends the connection; pending and later calls fail.
  void close();
  bool connected() const { return !closed_.load(); }

  const iproto::Greeting& greeting() const { return greeting_; }
  // The instance identifier the greeting named.
  std::string instance_uuid() const;

 private:
  StoreClient(int fd, StoreClientOptions options, iproto::Greeting greeting);
  struct Pending;
  Result<StoreReply> request(int64_t code, std::string_view body, Deadline deadline);
  void read_loop();
  void fail_all(const Error& cause);

  int fd_;
  StoreClientOptions options_;
  iproto::Greeting greeting_;
  std::atomic<uint64_t> next_sync_{1};
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
  std::mutex mu_;  // pending_, end_
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::optional<Error> end_;
  std::thread reader_;
};

}  // namespace jorvane::svc
