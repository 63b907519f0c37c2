// The processor (see apid_processor.h).
#include "apid_processor.h"

#include <chrono>
#include <thread>

#include "svc_textfmt.h"

namespace jorvane::apid {

// Run returns these as marked errors, and RunAsDaemon compares the marks to choose the log level
// and the pause. An outcome without one of these marks takes the generic error branch there.
const svc::ErrorMark kQueueConnectionFailed{"queue connection failed"};
const svc::ErrorMark kQueueIsEmpty{"queue is empty"};
const svc::ErrorMark kProcessorDisabled{"processor disabled"};

namespace {

// The mark's name doubles as the error text, while the mark itself is what is() tests in
// RunAsDaemon, so a caller need not compare texts.
Error marked(const svc::ErrorMark& m) {
  Error e(m.name);
  e.set_mark(m);
  return e;
}

// Bucket bounds in seconds, ascending from 5 ms to 10 s. Run observes its duration in seconds too,
// so the unit must change in both places or in neither.
const std::vector<double> kBatchSecondsBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

std::string header_text(const RequestHeader& h) {
  return svc::Format("{%s %d %s %s %s %d %d}", {h.ServerAddr, h.ServerPort, h.HTTPHost, h.HTTPMethod,
                                                h.HTTPPath.String(), h.HTTPCode, h.ApplicationID});
}

}  // namespace

// Sets help texts alone and creates no metric. The names must equal the families that
// ProcessorMetrics::New registers, without the label part: the two result series share the one
// text of api_discovery_client_request_count.
void DescribeCycleMetrics(svc::Registry& registry) {
  registry.set_help("api_discovery_client_batch_processing", "Seconds spent on one batch of requests from the queue.");
  registry.set_help("api_discovery_client_batch_count", "Batches of requests taken from the queue.");
  registry.set_help("api_discovery_client_request_count", "Requests taken from the queue, by result.");
  registry.set_help("jorvane_api_discovery_datastore_batch_size", "Observations in the last merged batch.");
  registry.set_help("api_discovery_client_flushed_count", "Flushes of the call points to the cloud.");
  registry.set_help("api_discovery_client_flushed_points_count", "Call points sent to the cloud, by result.");
}

// Both branches fill all four pointers, so Run can update the metrics without a null check whether
// or not a set was given.
ProcessorMetrics ProcessorMetrics::New(svc::MetricSet* set) {
  ProcessorMetrics m;
  if (set) {
    m.BatchProcessingDuration = set->histogram("api_discovery_client_batch_processing", kBatchSecondsBuckets).value();
    m.BatchCount = set->counter("api_discovery_client_batch_count").value();
    m.ProcessedRequestCount = set->counter("api_discovery_client_request_count{result=\"processed\"}").value();
    m.FilteredRequestCount = set->counter("api_discovery_client_request_count{result=\"filtered\"}").value();
  } else {
    m.BatchProcessingDuration = std::make_shared<svc::Histogram>(kBatchSecondsBuckets);
    m.BatchCount = std::make_shared<svc::Counter>();
    m.ProcessedRequestCount = std::make_shared<svc::Counter>();
    m.FilteredRequestCount = std::make_shared<svc::Counter>();
  }
  return m;
}

Processor::Processor(svc::Logger log, std::shared_ptr<const RequestParser> parser, std::shared_ptr<BatchSource> source,
                     std::shared_ptr<DataStore> store, std::shared_ptr<ConfigStore> config, ProcessorMetrics metrics,
                     const svc::Clock& clock)
    : log_(std::move(log)),
      parser_(std::move(parser)),
      source_(std::move(source)),
      store_(std::move(store)),
      config_(std::move(config)),
      metrics_(std::move(metrics)),
      clock_(clock) {}

// Takes one batch through take, ack, parse and hand-over. The configuration is read anew on each
// call, so switching discovery off takes effect at the next batch, while requests within one batch
// all see the same cfg.
Status Processor::Run(const Context&) {
  const JobCfg job = config_->Job();
  const Config cfg = config_->CloudConfig();
  if (!job.Enabled || !cfg.APIDiscovery.Enabled) {
    log_.debug("processor disabled by config").send();
    return marked(kProcessorDisabled);
  }
  std::shared_ptr<QueueConnection> conn = source_->Conn();
  log_.debug("request processor enabled").boolean("conn", conn == nullptr).send();
  if (!conn) return marked(kQueueConnectionFailed);
  Result<std::vector<RequestTask>> tasks = conn->GetRequests(job.Processor.FetchAmount, job.Processor.TimeoutSeconds);
  if (!tasks.ok()) {
    source_->Report(tasks.error());
    return Error::wrap("error getting requests: %w", tasks.error());
  }
  if (tasks->empty()) return marked(kQueueIsEmpty);
  // The ids keep the order in which the queue delivered the tasks.
  std::vector<uint64_t> ids;
  ids.reserve(tasks->size());
  for (const RequestTask& t : *tasks) ids.push_back(t.TaskID);
  // The ack comes before any parsing, so a request that later fails to parse is not fetched again
  // on that account. When the ack itself fails, the batch is dropped here unparsed and the error
  // goes to the source as well as to the caller.
  if (Status st = conn->AckRequests(ids); !st.ok()) {
    source_->Report(st.error());
    return Error::wrap("error acking requests: %w", st.error());
  }
  // Started after take and ack, so the histogram covers parsing and the hand-over to the store but
  // not the wait for the queue.
  const auto start = std::chrono::steady_clock::now();
  uint64_t processed = 0, filtered = 0;
  const bool debug = log_.enabled(svc::Level::debug);
  for (const RequestTask& t : *tasks) {
    Result<ParsedRequest> r = parser_->ParseRequest(t.Request, cfg);
    // A request that parses but yields no entries counts as filtered, just like a parse error,
    // though only the error is logged. With 10 tasks, 2 errors and 1 without entries, filtered
    // ends at 3 and processed at 7.
    if (!r.ok() || r->Entries.empty()) {
      if (!r.ok()) log_.debug("error parsing request").err(r.error()).send();
      filtered++;
      continue;
    }
    // Must stay ahead of AddRequest, which is handed *r as an rvalue; the header and entries may
    // not be read after that.
    if (debug) {
      log_.debug("request parsed successfully").str("parsed request", header_text(r->Header)).send();
      for (const auto& [h, points] : r->Entries)
        log_.debug(svc::Format("Created entry {%d %s %s} with %d parameters",
                               {static_cast<int>(h.Type), h.Operation, h.ID, points.size()}))
            .send();
    }
    store_->AddRequest(std::move(*r));
    processed++;
  }
  // The early returns above skip these updates, so a failed take, a failed ack or an empty queue
  // leaves the metrics untouched.
  metrics_.BatchProcessingDuration->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  metrics_.BatchCount->inc();
  metrics_.ProcessedRequestCount->add(processed);
  metrics_.FilteredRequestCount->add(filtered);
  return Status::success();
}

// Blocks until the whole pool has ended. Pool size and pause lengths come from the job settings
// read here once, unlike the settings that Run rereads for each batch.
void Processor::RunAsDaemon(const Context& ctx) {
  const JobCfg job = config_->Job();
  log_.info("running as daemon").num("pool size", job.Processor.PoolSize).num("timeout", job.Processor.TimeoutSeconds).send();
  std::vector<std::thread> tasks;
  // A pool size of 0 or less starts no thread, so the joins below have nothing to wait for and the
  // store is closed at once.
  for (int64_t k = 0; k < job.Processor.PoolSize; k++) {
    tasks.emplace_back([this, ctx, job] {
      CatchPanic(log_, "panic in processor pool", "panic stacktrace", [&] {
        while (!ctx.done()) {
          Status st = Run(ctx);
          std::chrono::nanoseconds pause{0};
          // After a successful batch the next one is taken without a pause; the context is checked
          // in between by the loop condition.
          if (st.ok()) continue;
          if (st.error().is(kProcessorDisabled)) {
            log_.info("processor disabled by api discovery config").send();
            pause = job.Processor.DisabledConfigPeriod;
          } else if (st.error().is(kQueueConnectionFailed)) {
            log_.info("api discovery waiting for connection").send();
            pause = job.Processor.WaitingConnectionPeriod;
          } else if (st.error().is(kQueueIsEmpty)) {
            log_.debug("queue is empty for api discovery").send();
            pause = job.Processor.EmptyQueuePeriod;
          } else {
            log_.error("error processing batch").err(st.error()).send();
            pause = job.Processor.WaitingConnectionPeriod;
          }
          // A stop ends the pause: nothing is held while waiting.
          clock_.sleep(ctx, pause);
        }
      });
    });
  }
  log_.debug("worker is running").send();
  // The joins must precede Close: a running task may still call AddRequest. They also keep this
  // object in use no longer than the call, since the threads capture the raw this pointer.
  for (std::thread& t : tasks) t.join();
  store_->Close();
  log_.debug("worker stopped").send();
}

}  // namespace jorvane::apid
