// The call-point aggregation store: every point of every entry of every
// parsed request becomes one observation, counted per call point (server,
// host, method, templated path, status, application, entry, point) until
// the flusher takes the aggregate.
//
//   processors --AddRequest--> [input queue, 10] --listener--> batch (<= 1000,
//   or each second) --merge under mu--> data --Flush--> the flusher
//
// Bounds: the cloud's call-point limit (0 or less: 1,000,000) and a byte
// budget (kAggregateByteBudget) over the texts held and the records of each
// call point (about 1 KB a call point with short texts): past either, new
// call points are dropped with one warning per merged batch, known ones
// keep counting.
//
// Stop: Close() closes the input queue (later AddRequest calls drop their
// request); the listener merges what it holds and ends, and Stopped()
// turns true.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apid_config.h"
#include "apid_model.h"
#include "apid_worker.h"
#include "svc_metrics.h"

namespace jorvane::apid {

inline constexpr size_t kInputQueueCapacity = 10;
inline constexpr size_t kListenerMaxBatchSize = 1000;
inline constexpr std::chrono::seconds kListenerTick{1};
inline constexpr int64_t kDefaultCallPointsLimit = 1000000;
inline constexpr size_t kAggregateByteBudget = size_t{64} << 20;

struct StoreRequestHeader {
  std::string ServerAddr;
  uint16_t ServerPort = 0;
  std::string HTTPHost;
  std::string HTTPMethod;
  std::string HTTPPath;
  uint16_t HTTPCode = 0;
  int32_t ApplicationID = 0;
  auto operator<=>(const StoreRequestHeader&) const = default;
};

struct MetricKey {
  StoreRequestHeader Request;
  EntryHeader Entry;
  std::string PointHash;  // the point's elements joined with "#"
  auto operator<=>(const MetricKey&) const = default;
};

using ContentTypeCell = std::shared_ptr<std::string>;

struct MetricStats {
  uint32_t Count = 0;
  std::optional<std::map<std::string, uint32_t>> SensitiveHits;
  std::optional<std::map<std::string, std::string>> SensitiveSamples;
  uint32_t SensitiveProbes = 0;
  std::optional<std::map<std::string, uint32_t>> AuthHits;
};

struct Metric {
  StoreRequestHeader Request;
  EntryHeader Entry;
  Point point;
  std::string FieldType;
  std::string FieldFormat;
  std::string PartnerClientUUID;
  ContentTypeCell ContentType;
  MetricStats Stats;
};

using Aggregate = std::map<MetricKey, Metric>;

class DataStore final : public Worker {
 public:
  DataStore(svc::Logger log, std::shared_ptr<ConfigStore> config, svc::MetricSet* metrics,
            const svc::Clock& clock = svc::system_clock(), size_t byte_budget = kAggregateByteBudget);

  Status Init(const Context&) override { return Status::success(); }
  // The listener, until the input queue is closed (see Close).
  void RunAsDaemon(const Context& ctx) override;

  // Waits while 10 requests are pending; drops the request once closed.
  void AddRequest(ParsedRequest r);
  Aggregate Flush();
  void Close();
  // The listener ended (after a Close, or a crash).
  bool WaitStopped(std::chrono::nanoseconds timeout);
  // Bytes the aggregate holds, as the budget counts them.
  size_t HeldBytes() const;

 private:
  struct Observation {
    std::shared_ptr<const StoreRequestHeader> request;
    EntryHeader entry;
    EntryPoint point;
    ContentTypeCell content_type;
    std::string partner;
    bool auth_counted = false;
  };
  void add_request_to_batch(std::vector<Observation>& batch, const ParsedRequest& r);
  void merge(std::vector<Observation>& batch);

  svc::Logger log_;
  std::shared_ptr<ConfigStore> config_;
  const svc::Clock& clock_;
  const size_t byte_budget_;
  std::shared_ptr<double> batch_size_;  // the gauge's value

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<ParsedRequest> queue_;
  bool closed_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;  // data_, content_types_, held_
  Aggregate data_;
  std::map<EntryHeader, ContentTypeCell> content_types_;
  size_t held_ = 0;
};

}  // namespace jorvane::apid
