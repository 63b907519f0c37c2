// The processor: a pool of tasks that take batches from the store queue,
// acknowledge each batch at once (delivery at most once), parse every
// request with the current configuration and hand the results to the
// aggregation store.
//
//   outcome of a batch          log                                     pause
//   success                     -                                       none
//   processor disabled          info "processor disabled by api ..."    DisabledConfigPeriod
//   queue connection failed     info "api discovery waiting for ..."    WaitingConnectionPeriod
//   queue is empty              debug "queue is empty for api ..."      EmptyQueuePeriod
//   any other error             error "error processing batch"          WaitingConnectionPeriod
//
// Stop: a task finishes the batch it holds; once every task ended the
// aggregation store's input is closed.
#pragma once

#include <memory>

#include "apid_datastore.h"
#include "apid_parser.h"
#include "apid_queue.h"

namespace jorvane::apid {

extern const svc::ErrorMark kQueueConnectionFailed;
extern const svc::ErrorMark kQueueIsEmpty;
extern const svc::ErrorMark kProcessorDisabled;

// Where a batch comes from: the queue worker's current connection.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual std::shared_ptr<QueueConnection> Conn() const = 0;
  virtual void Report(const Error& err) = 0;
};

class QueueSource final : public BatchSource {
 public:
  explicit QueueSource(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  std::shared_ptr<QueueConnection> Conn() const override { return q_->Conn(); }
  void Report(const Error& err) override { q_->Report(err); }

 private:
  std::shared_ptr<Queue> q_;
};

struct ProcessorMetrics {
  std::shared_ptr<svc::Histogram> BatchProcessingDuration;
  std::shared_ptr<svc::Counter> BatchCount, ProcessedRequestCount, FilteredRequestCount;
  // In `set` (or detached counters when null).
  static ProcessorMetrics New(svc::MetricSet* set);
};

// The HELP lines of the cycle's metric families (processor, store, flusher).
void DescribeCycleMetrics(svc::Registry& registry);

class Processor final : public Worker {
 public:
  Processor(svc::Logger log, std::shared_ptr<const RequestParser> parser, std::shared_ptr<BatchSource> source,
            std::shared_ptr<DataStore> store, std::shared_ptr<ConfigStore> config, ProcessorMetrics metrics,
            const svc::Clock& clock = svc::system_clock());

  Status Init(const Context&) override { return Status::success(); }
  void RunAsDaemon(const Context& ctx) override;
  // One batch.
  Status Run(const Context& ctx);

 private:
  svc::Logger log_;
  std::shared_ptr<const RequestParser> parser_;
  std::shared_ptr<BatchSource> source_;
  std::shared_ptr<DataStore> store_;
  std::shared_ptr<ConfigStore> config_;
  ProcessorMetrics metrics_;
  const svc::Clock& clock_;
};

}  // namespace jorvane::apid
