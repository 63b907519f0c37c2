// The store side of API discovery: the queue connection with its three
// store procedures, and the queue worker that keeps one registered
// connection alive for the processor.
//
//   register  jorvane.requests_processing.register(id, options, [{}], throttle)
//   take      jorvane.requests_processing.take(id, limit, timeout, true)
//             -> [[{task_id: uint, request: str}, ...]]
//   ack       jorvane.requests_processing.ack(id, [task ids in batch order])
//
// Every store call has a deadline (ConfigWorkerPeriod): a store that takes
// a call and never answers fails it as a store error instead of holding
// the caller, and the retry paths run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apid_config.h"
#include "apid_worker.h"
#include "svc_store_client.h"

namespace jorvane::apid {

inline constexpr std::string_view kQueueID = "api_discovery";

struct RequestTask {
  uint64_t TaskID = 0;
  std::string Request;
};

// What the job needs of a store connection.
class StoreConnection {
 public:
  virtual ~StoreConnection() = default;
  // `args` is an encoded MessagePack array; the reply's data.
  virtual Result<svc::StoreReply> Call(std::string_view procedure, std::string_view args) = 0;
  virtual Result<svc::StoreReply> Ping() = 0;
  virtual void Close() = 0;
};

// A StoreClient with one deadline for every call.
class StoreClientConnection final : public StoreConnection {
 public:
  StoreClientConnection(std::unique_ptr<svc::StoreClient> client, std::chrono::nanoseconds deadline)
      : client_(std::move(client)), deadline_(deadline) {}
  Result<svc::StoreReply> Call(std::string_view procedure, std::string_view args) override;
  Result<svc::StoreReply> Ping() override;
  void Close() override { client_->close(); }

 private:
  std::unique_ptr<svc::StoreClient> client_;
  std::chrono::nanoseconds deadline_;
};

using StoreRefresher =
    std::function<Status(const Context&, const svc::Logger&, std::unique_ptr<StoreConnection>*)>;

// The decoded take reply.
Result<std::vector<RequestTask>> DecodeTakeReply(const svc::mp::Value& data);
// A JSON object as a MessagePack map, integers of 0 and above unsigned.
Result<std::string> JSONObjectToMsgPack(std::string_view json);

class QueueConnection {
 public:
  QueueConnection(std::string id, std::unique_ptr<StoreConnection> conn) : id_(std::move(id)), conn_(std::move(conn)) {}
  // Empty options: an empty map.
  Status RegisterRequestsProcessor(std::string_view general_msgpack, std::string_view throttle_msgpack);
  Result<std::vector<RequestTask>> GetRequests(int64_t limit, int64_t timeout);
  Status AckRequests(const std::vector<uint64_t>& task_ids);
  Status Ping();
  void Close() { conn_->Close(); }

 private:
  std::string id_;
  std::unique_ptr<StoreConnection> conn_;
};

class Queue final : public Worker {
 public:
  Queue(svc::Logger log, std::string id, StoreRefresher refresher, ErrorReporter reporter,
        std::shared_ptr<ConfigStore> store, const svc::Clock& clock = svc::system_clock());

  Status Init(const Context& ctx) override;
  void RunAsDaemon(const Context& ctx) override;
  // The current registered connection (null before Init succeeded).
  std::shared_ptr<QueueConnection> Conn() const;
  void Report(const Error& err) { reporter_(err); }

 private:
  Status run(const Context& ctx);

  svc::Logger log_;
  std::string id_;
  StoreRefresher refresher_;
  ErrorReporter reporter_;
  std::shared_ptr<ConfigStore> store_;
  const svc::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<QueueConnection> conn_;
};

}  // namespace jorvane::apid
