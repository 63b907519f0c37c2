// A processing queue: request ids (and sizes) for one consumer, which takes
// and acknowledges them.  The request bodies stay in the request storage.
//
// Every operation locks the queue for itself; callers need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/options.h"
#include "model/request.h"
#include "svc_error.h"
#include "svc_metrics.h"

namespace jorvane::jstore::queue {

// The answer of a take that finds nothing; the take procedure tells it apart
// from other failures with `IsNoRecordsInQueue`.
inline constexpr char kNoRecordsInQueue[] = "no records in queue";
svc::Error NoRecordsInQueue();
bool IsNoRecordsInQueue(const svc::Error& e);

class Queue {
 public:
  virtual ~Queue() = default;
  // The ids acknowledged now, in the order given.
  virtual svc::Result<std::vector<uint64_t>> Ack(const std::vector<uint64_t>& ids) = 0;
  // At most `limit` ids, oldest first (a limit of 0 is refused); `maxBytes`
  // 0 means no byte budget, else the budget is checked before each id (the
  // last may pass it).
  virtual svc::Result<std::vector<uint64_t>> Dequeue(uint64_t limit, uint64_t maxBytes) = 0;
  // Offers requests; those the filter and throttler let through are kept.
  virtual svc::Status Enqueue(const std::vector<model::RequestMeta>& list) = 0;
  virtual const std::string& GetID() const = 0;
  virtual bool IsInactive() = 0;
  virtual svc::Result<uint64_t> Len() = 0;
  virtual svc::Status Shutdown() = 0;
  virtual std::map<std::string, int64_t> Stats() = 0;
  virtual void UpdateFilter(model::RequestFilter filter) = 0;
  // Registers the queue's metrics in `set`; `self` is this queue, which
  // the metric functions hold weakly (a scrape may outlive its removal).
  virtual void ExportMetrics(svc::MetricSet& set, const std::shared_ptr<Queue>& self) {}
};
using QueuePtr = std::shared_ptr<Queue>;

}  // namespace jorvane::jstore::queue
