// The store-queue job skeleton: what every job that moves data out of the
// local store shares.  A job fills in its own steps (registration, take,
// export, acknowledgement) and gets the rest:
//
//    configReloader ──> nodeConfig holder, api holder       (every reload)
//    connection checker ──> connection holder (ping every 1 s, deadline
//                           -{p}-poll-restart-time; a failed ping closes)
//
//    poller ──slice──> [slot] ──> sender × N ──batch──> [slot] ──> acker × N
//      take from the store        batch, flush           acknowledge in the
//                                 to the cloud           store the batch
//                                                        was taken from
//
// Lifecycle of `start` (daemon): node.yaml; skips (disabled, filtering
// mode); the reloader; a wait (1 s steps) for the first API client; the
// checker; 2 s; the statistics logger, the senders, the ackers, the
// poller; then it waits for the stop.  `Start` runs `start` again after
// the retry period only while it returns early, and joins every task once
// its context ends.  In one-shot mode `start` only writes node.yaml back.
//
// Invariants:
//   1. Each holder is replaced whole; a reader loads it once and uses what
//      it loaded, so a reload never changes a call in flight.
//   2. A batch is handed to exactly one acker, and only with the uuid of the
//      store instance its items were taken from; an acker connected to
//      another instance drops it (ids restart with a restarted store).
//   3. Every wait goes through the job's clock and context: a stop ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jcli_helpers.h"
#include "jcli_jerror.h"
#include "jcli_job.h"
#include "jcli_metering.h"
#include "jcli_nodeconfig.h"
#include "svc_channel.h"
#include "svc_clock.h"
#include "svc_context.h"
#include "svc_flags.h"
#include "svc_japi.h"
#include "svc_log.h"
#include "svc_store_client.h"

namespace jorvane::jcli::queue {

using std::chrono::nanoseconds;

// What a job is built over; tests give a driven clock.
struct JobEnv {
  const svc::Clock* clock = &svc::system_clock();
  svc::Registry* registry = &svc::default_registry();
  // The pauses of `start`: between two looks at the API holder, and before
  // the first tasks that need the store.
  nanoseconds api_poll = std::chrono::seconds(1);
  nanoseconds first_connection_pause = std::chrono::seconds(2);
  nanoseconds ping_period = std::chrono::seconds(1);
};

// One store connection of a job with its call metering.  Calls fail with
// coded job errors of code 8.
class StoreConnection {
 public:
  static Result<std::shared_ptr<StoreConnection>> connect(std::string component, const std::string& host,
                                                          uint16_t port, svc::StoreClientOptions options);
  ~StoreConnection();

  Result<svc::StoreReply> call(std::string_view procedure, std::string_view tuple);
  // Fails (and closes the connection) when no reply came before `timeout`.
  Status ping(nanoseconds timeout);
  void close();
  const std::string& instance_uuid() const { return instance_; }

 private:
  StoreConnection(std::string component, std::unique_ptr<svc::StoreClient> client);
  std::string component_;
  std::unique_ptr<svc::StoreClient> client_;
  StoreLatencyRecorder latency_;
  std::string instance_;
};
using StoreConnectionPtr = std::shared_ptr<StoreConnection>;

// The per-job values of the common flags.
struct FlagSpec {
  std::string prefix;  // "req"
  std::string word;    // "requests"
  int64_t senders = 2;
  int64_t select_size = 10;
  int64_t batch_size = 10;
  std::optional<nanoseconds> poll_sleep = std::chrono::milliseconds(200);  // nullopt: no such flag
  nanoseconds flush_time = std::chrono::seconds(10);
  bool enabled = true;  // the section's default
  // False for the jobs without store tasks: only -cfg, -config-reload-time,
  // -log-level and -enabled.
  bool store_queue = true;
  // False for the jobs that send each take as it comes: no -{p}-batch-size
  // nor -{p}-sender-flush-time.
  bool batching = true;
  std::string senders_help = "Amount of HTTP clients simultaneously sending requests batches";
};

struct Flags {
  std::string cfg = kDefaultNodeConfigPath;
  std::string log_level;
  bool enabled = true;
  int64_t senders = 0;
  int64_t select_size = 0;
  int64_t batch_size = 0;
  nanoseconds config_reload_time = std::chrono::seconds(180);
  nanoseconds poll_sleep{0};
  nanoseconds poll_restart = std::chrono::seconds(5);
  nanoseconds flush_time{0};
  nanoseconds stats_log_time = std::chrono::seconds(60);
};

// Registers the common flags of `spec` on `set` into `flags`.
void add_common_flags(svc::FlagSet& set, const FlagSpec& spec, Flags* flags);

// "Usage: <name> [OPTIONS]", the description, "Options:" and the listing.
std::string job_usage(const svc::FlagSet& set, std::string_view description);

// The flush interval: `flush` plus a random extra in [0, flush / 5); none
// for a flush time under 5 ns.
nanoseconds flush_interval(nanoseconds flush, std::mt19937_64& rng);

// Queue options from a flag's JSON text: an object (numbers as 64-bit
// floats), or empty for an empty text or null; else "parsing tarantool
// processor <what> options: %w".
Result<nlohmann::json> parse_processor_options(const std::string& text, std::string_view what);
// The two option flags of a store-queue processor,
// "-tarantool-processor-options" and "-tarantool-throttle-options", and
// what they parse to.
struct ProcessorOptions {
  static constexpr int64_t kInactiveTtl = 2147483647;
  std::string general_text, throttle_text;
  nlohmann::json general, throttle;

  void add_flags(svc::FlagSet& set);
  // Parses both texts (code 4 when one does not parse); the general options
  // get the ttr (set_tnt_processor_ttr), the mode when one is given
  // (set_tnt_processor_mode) and inactive_ttl kInactiveTtl unless set.
  Status parse(const char* job, uint64_t ttr, std::optional<std::string_view> mode = std::nullopt);
};
// The store calls of a processor, each a tuple for its procedure:
// register [queue, general options, filter, throttle options] (`filter`
// writes one value) and take [queue, limit, timeout, with requests].
std::string register_tuple(std::string_view queue, const ProcessorOptions& options,
                           const std::function<void(svc::mp::Writer&)>& filter);
std::string take_tuple(std::string_view queue, int64_t limit, uint64_t timeout, bool with_requests);
// JSON numbers as 64-bit floats (as the option texts are read).
void numbers_to_floats(nlohmann::json& j);
// A JSON value as MessagePack: floats as float 64, integers in their
// smallest forms.
void write_json(svc::mp::Writer& w, const nlohmann::json& j);

// The registry row named `name`; nullptr when there is none.
const JobInfo* registry_row(std::string_view name);

// NewJob's failure: a coded error of code 6 (an inner code is kept),
// wrapped "<job>: %w".
Error new_job_error(std::string_view name, const Status& st);

// `New` of a registry row: `J::create` over the row named `name`.
template <typename J>
Result<JoberPtr> new_job_of(std::string_view name, const CmdLine& cmd_line, bool daemon) {
  const JobInfo* row = registry_row(name);
  if (row == nullptr) return Error(std::string(name) + ": no registry row");
  Result<std::shared_ptr<J>> j = J::create(*row, cmd_line, daemon);
  if (!j) return j.error();
  return JoberPtr(*j);
}

// A job statistics counter's metric (none when the registry refuses it).
inline std::shared_ptr<svc::Counter> stat_metric(svc::Registry& r, const char* name) {
  Result<std::shared_ptr<svc::Counter>> c = r.counter(name);
  return c ? *c : nullptr;
}

// At least one task.
inline int64_t task_count(int64_t n) { return n < 1 ? 1 : n; }

// Texts of a job's `start`; an empty text is not logged.
struct StartTexts {
  std::string start;          // "requests export start"
  std::string disabled;       // "requests export skipped (disabled)"
  std::string mode_skip;      // "requests export skipped for node mode: %v"
  std::string done_error;     // "requests export done with error"
  std::string done;           // "requests export done"
};

// The common part of a job of this family: holders, reloader, checker,
// statistics logger, the start/Start lifecycle.  A store-queue job derives
// from it and fills the pipeline; a job without store tasks (reqstrip,
// pii) replaces `work` instead.
class QueueJobBase : public Jober {
 public:
  ~QueueJobBase() override;
  const JobInfo& job_info() const override { return info_; }
  Status start(const svc::Context& ctx) final;

  std::shared_ptr<const NodeConfig> node_config() const { return node_config_.load(); }
  std::shared_ptr<svc::japi::Api> api() const { return api_.load(); }
  StoreConnectionPtr connection() const { return connection_.load(); }
  const Flags& flags() const { return flags_; }
  const svc::Logger& log() const { return log_; }
  // Reads node.yaml with the overrides and stores it (Invariant 1).
  Status init_node_config();
  // One run of the work, as the daemon loop makes it (tests).
  Status start_once_for_test(const svc::Context& ctx) { return run(ctx); }

 protected:
  QueueJobBase(const JobInfo& info, bool daemon, JobEnv env, StartTexts texts);

  // The work of one `start` after the outcome logging wraps it; by default
  // the store-queue stages (see the top of this file).
  virtual Status work(const svc::Context& ctx);
  // Pieces of the default work, for the jobs that replace it.
  void start_config_reloader(const svc::Context& ctx) {
    go([this, ctx] { config_reloader(ctx); });
  }
  void start_stats_logger(const svc::Context& ctx) {
    go([this, ctx] { stats_logger(ctx); });
  }
  const JobEnv& env() const { return env_; }
  std::shared_ptr<svc::japi::Api> make_api(const NodeConfig& cfg) const;
  void set_api(std::shared_ptr<svc::japi::Api> api) { api_.store(std::move(api)); }
  // Writes node.yaml back (one-shot): "can't write config file: %w", code 2.
  Status write_back(const NodeConfig& cfg) const;
  // Daemon `Start` pre-creates the job's error counters.
  bool pre_create_error_metrics_ = false;
  // The flag was given on the job's command line.
  bool flag_given(std::string_view flag) const { return set_ && set_->is_set(flag); }

  // After the common flags: registers the job's own on `set`.
  virtual void add_flags(svc::FlagSet&) {}
  // After the parse and the logger: the job's further parsing.
  virtual Status after_flags() { return Status::success(); }
  // Parses the job's group of the command line (common steps of every job).
  Status init_flag_set(const CmdLine& cmd_line, const FlagSpec& spec);

  // The job's section: enabled switch.
  virtual bool& section_enabled(NodeConfig& cfg) const = 0;
  bool enabled_in(const NodeConfig& cfg) const {
    return section_enabled(const_cast<NodeConfig&>(cfg));  // read only
  }
  // The code a node.yaml that cannot be read gets in `start`.
  int config_error_code_ = kInitialization;
  // The message of the statistics line, and whether the reloader counts
  // its failures in the job-error metric.
  std::string stats_message_ = "stats";
  bool count_reload_errors_ = true;
  // The code of the checker's "invalid node config" (no configuration yet).
  int invalid_config_code_ = kInitialization;
  // Environment overrides and clamps of the job (steps 2 and 4).
  virtual void apply_environment(NodeConfig&) {}
  virtual void apply_clamps(NodeConfig&) {}

  // The bytes-received callback the job's connections report to.
  virtual std::function<void(size_t)> on_store_bytes_received() { return {}; }
  // The job's tasks after the statistics logger: its senders, ackers and
  // poller, started with `go`.
  virtual void start_pipeline(const svc::Context&) {}
  // The "stats" fields.
  virtual void log_stats(svc::Event&) const {}

  // Runs `task` on its own thread until the process (the job) ends.
  void go(std::function<void()> task);
  // Repeats `work` until `ctx` stops: its error logged with `failed`
  // (counted when `count`), else `done` at debug level; then
  // -{p}-poll-restart-time.
  void restart_loop(const svc::Context& ctx, const std::string& failed, const std::string& done, bool count,
                    const std::function<Status()>& work);

  const svc::Clock& clock() const { return *env_.clock; }
  svc::Registry& registry() const { return *env_.registry; }
  std::string name() const { return info_.name; }
  bool daemon() const { return daemon_; }
  Flags flags_;
  svc::FlagSet* flag_set_ = nullptr;  // during init_flag_set only

 private:
  void config_reloader(const svc::Context& ctx);
  void connection_checker(const svc::Context& ctx);
  Status connection_checker_do(const svc::Context& ctx);
  void stats_logger(const svc::Context& ctx);
  Status run(const svc::Context& ctx);

  const JobInfo& info_;
  bool daemon_;
  JobEnv env_;
  StartTexts texts_;
  svc::Logger log_;
  std::unique_ptr<svc::FlagSet> set_;
  std::atomic<std::shared_ptr<const NodeConfig>> node_config_;
  std::atomic<std::shared_ptr<svc::japi::Api>> api_;
  std::atomic<StoreConnectionPtr> connection_;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  svc::Context tasks_ctx_;

  friend class QueueJobTestPeer;
};

// The sender loop of the skeleton over items of type T: batches slices
// from `in` until the batch count plus the select size reaches the batch
// size, or the flush interval passes; `flush` exports a batch (also an
// empty one: it sends nothing then), counts and logs it.
template <typename T>
void run_sender(const svc::Context& ctx, const svc::Clock& clock, svc::SlotChannel<std::vector<T>>& in,
                int64_t select_size, int64_t batch_size, nanoseconds flush_time,
                const std::function<void(std::vector<T>&)>& flush) {
  std::mt19937_64 rng(std::random_device{}());
  std::vector<T> batch;
  batch.reserve(static_cast<size_t>(batch_size > 0 ? batch_size : 0));
  auto deadline = clock.now() + flush_interval(flush_time, rng);
  while (!ctx.done()) {
    auto got = in.receive_until(ctx, deadline);
    if (got.end == svc::SlotChannel<std::vector<T>>::End::stopped ||
        got.end == svc::SlotChannel<std::vector<T>>::End::closed)
      return;
    if (got.end == svc::SlotChannel<std::vector<T>>::End::value) {
      for (T& item : *got.value) batch.push_back(std::move(item));
      if (static_cast<int64_t>(batch.size()) + select_size < batch_size) continue;
    }
    flush(batch);
    deadline = clock.now() + flush_interval(flush_time, rng);
    batch.clear();
  }
}

}  // namespace jorvane::jcli::queue
