// The request export job (see reqexp_job.h).
#include "reqexp_job.h"

#include <charconv>
#include <map>

#include "jobs/pii/pii.h"
#include "jobs/reqstrip/reqstrip.h"

namespace jorvane::jcli::reqexp {

namespace mp = svc::mp;
using namespace std::chrono_literals;

namespace {

// Both waits serve retry_period: the short one while the section is enabled or no config is
// loaded, the long one as a floor for a disabled section.
constexpr auto kEnabledRetry = 10s;
constexpr auto kDisabledRetryMin = 1h;

// The initializers are positional, so their order must follow the fields of queue::FlagSpec. The
// spec is a function static, which keeps the returned reference valid after the call.
const queue::FlagSpec& flag_spec() {
  static const queue::FlagSpec spec{"req", "requests", 2, 10, 10, 200ms, 10s, true};
  return spec;
}

const queue::StartTexts& start_texts() {
  static const queue::StartTexts texts{"requests export start", "requests export skipped (disabled)",
                                       "requests export skipped for node mode: %v", "requests export done with error",
                                       "requests export done"};
  return texts;
}

// A counter the registry refuses becomes a null pointer instead of an error, so that Stats can
// build its members in the initializer list, where no Status could be returned.
std::shared_ptr<svc::Counter> stat_metric(svc::Registry& r, const char* name) {
  Result<std::shared_ptr<svc::Counter>> c = r.counter(name);
  return c ? *c : nullptr;
}

// Shortest text that reads back as the same double, with a point whatever the locale, so it can go
// into raw_json: 2.5 gives "2.5". 32 bytes hold the longest such text. The value must be finite,
// as JSON has no form for infinity or NaN; the poller ensures this by dividing by a count above
// zero.
std::string float_text(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---- encoding ----

std::string register_tuple(std::string_view queue, const queue::ProcessorOptions& options) {
  return queue::register_tuple(queue, options, [](mp::Writer& w) {
    // Writes [{"attack": true, "acl_list": ["none", "block", "grey"]}]. The counts precede the
    // elements and are not derived from them: a further list name needs array(4), a further key
    // map(3), or the rest of the tuple is misread.
    w.array(1).map(2).str("attack").boolean(true).str("acl_list").array(3).str("none").str("block").str("grey");
  });
}

// Ids 5 and 9 of queue "reqexp_all" give ["reqexp_all", [5, 9]]: two elements, the ids nested in
// the second.
std::string ack_tuple(std::string_view queue, const std::vector<uint64_t>& task_ids) {
  std::string t;
  mp::Writer w(t);
  w.array(2).str(queue).array(static_cast<uint32_t>(task_ids.size()));
  for (uint64_t id : task_ids) w.uint(id);
  return t;
}

// Unlike in ack_tuple, the ids are the tuple's own elements, with no queue name and no inner
// array: 5 and 9 give [5, 9].
std::string mark_tuple(const std::vector<uint64_t>& request_ids) {
  std::string t;
  mp::Writer w(t);
  w.array(static_cast<uint32_t>(request_ids.size()));
  for (uint64_t id : request_ids) w.uint(id);
  return t;
}

// Reads the reply leniently: another shape gives an empty list with `skipped` at 0, which the
// poller treats like an empty queue. Unknown keys and values of an unexpected type are passed
// over, leaving the field at its default.
std::vector<RequestDetails> parse_take_reply(const mp::Value& data, size_t* skipped) {
  std::vector<RequestDetails> out;
  *skipped = 0;
  if (data.kind() != mp::Kind::array || data.count().value_or(0) == 0) return out;
  mp::Elements top(data);
  mp::Value tasks;
  if (!top.next(&tasks) || tasks.kind() != mp::Kind::array) return out;
  mp::Elements it(tasks);
  mp::Value task;
  while (it.next(&task)) {
    RequestDetails r;
    r.ProcessorId = kProcessorId;
    bool has_id = false;
    if (task.kind() == mp::Kind::map) {
      mp::Elements kv(task);
      mp::Value k, v;
      // A map is walked as a flat run of elements, key then value, so both reads must succeed for
      // a pair to count.
      while (kv.next(&k) && kv.next(&v)) {
        std::string_view key = k.as_str().value_or("");
        if (key == "task_id" && v.as_uint()) {
          r.TaskId = *v.as_uint();
          has_id = true;
        } else if (key == "request" && v.as_str_or_bin()) {
          r.Req = std::string(*v.as_str_or_bin());
        } else if (key == "data" && v.kind() == mp::Kind::map) {
          mp::Elements dkv(v);
          mp::Value dk, dv;
          while (dkv.next(&dk) && dkv.next(&dv))
            if (dk.as_str().value_or("") == "request_id" && dv.as_uint()) r.ReqId = *dv.as_uint();
        }
      }
    }
    // Without a task id nothing can acknowledge it; a task without its
    // bytes fails to decode later, is left out and acknowledged.
    if (!has_id) {
      ++*skipped;
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- the job ----

Job::Stats::Stats(svc::Registry& r)
    : tarantoolRequests(stat_metric(r, "jorvane_jcli_reqexp_tnt_requests")),
      tarantoolAcks(stat_metric(r, "jorvane_jcli_reqexp_tnt_acks")),
      tarantoolAcksFailed(stat_metric(r, "jorvane_jcli_reqexp_tnt_acks_failed")),
      apiRequestsSent(stat_metric(r, "jorvane_jcli_reqexp_api_requests_sent")),
      apiRequestsFailed(stat_metric(r, "jorvane_jcli_reqexp_api_requests_failed")) {}

// Dereferences env.registry and env.clock, so both must be set by now. The two channels carry the
// same type in sequence: req_queue_ from the poller to the senders, ack_queue_ from the senders to
// the ackers.
Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : QueueJobBase(info, daemon, env, start_texts()),
      stats_(*env.registry),
      export_period_(job_export_period_name(kJobName), *env.registry),
      req_queue_(std::make_unique<svc::SlotChannel<std::vector<RequestDetails>>>(*env.clock)),
      ack_queue_(std::make_unique<svc::SlotChannel<std::vector<RequestDetails>>>(*env.clock)) {}

Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  // Plain `new`, because the constructor is private and std::make_shared could not reach it. Flag
  // parsing stays outside the constructor so that its failure can be returned.
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  if (Status st = job->init_flag_set(cmd_line, flag_spec()); !st.ok()) {
    return queue::new_job_error(kJobName, st);
  }
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

void Job::add_flags(svc::FlagSet& set) { processor_options_.add_flags(set); }

Status Job::after_flags() {
  if (Status st = processor_options_.parse(kJobName, kProcessorTtr); !st.ok()) return st;
  // The count moves into the atomic that start_pipeline and the senders() accessor read; a later
  // change of flags_.senders alone would have no effect there.
  senders_.store(flags_.senders);
  return Status::success();
}

void Job::apply_environment(NodeConfig& cfg) {
  // The variable is the inverse of the setting: true disables the export, false enables it even if
  // node.yaml said otherwise. Unset leaves the section as it is.
  if (std::optional<bool> apid_only = bool_env("JORVANE_APID_ONLY")) cfg.reqexp.enabled = !*apid_only;
  if (std::optional<int64_t> arena = suffixed_size_env("JORVANE_JCLI__JOB_MEM_ARENA"))
    cfg.reqexp.job_mem_arena = *arena;
  if (std::optional<int64_t> senders = int64_env("JORVANE_JCLI__REQEXP_SENDERS")) senders_.store(*senders);
}

// Raises a budget that is positive but too small, so 1 becomes 52428800. Zero and negative values
// pass unchanged, since the poller reads them as "no limit".
void Job::apply_clamps(NodeConfig& cfg) {
  int64_t& arena = cfg.reqexp.job_mem_arena;
  if (arena >= 1 && arena < kMinJobMemArena) {
    log().warn("JobMemArena is too small, using minimum allowed value")
        .num("providedValue", arena)
        .num("minimumValue", kMinJobMemArena)
        .send();
    arena = kMinJobMemArena;
  }
  log().info("resulted reqexp JobMemArena value").num("jobMemArena", arena).send();
}

// A disabled job waits its configured period but at least an hour: a period of 30 minutes gives 1
// h, one of 2 h stays 2 h. Without a config the short wait applies, so the job soon looks again.
std::chrono::nanoseconds Job::retry_period() const {
  std::shared_ptr<const NodeConfig> cfg = node_config();
  if (!cfg || cfg->reqexp.enabled) return kEnabledRetry;
  return std::max<std::chrono::nanoseconds>(cfg->reqexp.period, kDisabledRetryMin);
}

// The callback holds a bare `this`, so it must not be called after the job is gone. The poller
// reads the counter before and after a take to size what arrived.
std::function<void(size_t)> Job::on_store_bytes_received() {
  return [this](size_t n) { tarantool_bytes_read_.fetch_add(static_cast<int64_t>(n)); };
}

void Job::log_stats(svc::Event& e) const {
  e.unum("jstoreRequests", stats_.tarantoolRequests.load())
      .unum("jstoreAcks", stats_.tarantoolAcks.load())
      .unum("jstoreAcksFailed", stats_.tarantoolAcksFailed.load())
      .unum("apiRequestsSent", stats_.apiRequestsSent.load())
      .unum("apiRequestsFailed", stats_.apiRequestsFailed.load());
}

// Starts n senders, n ackers and one poller. senders_ is read once, so a later change waits for
// the next start of the pipeline.
void Job::start_pipeline(const svc::Context& ctx) {
  const int64_t n = queue::task_count(senders_.load());
  for (int64_t i = 0; i < n; ++i) {
    go([this, ctx] {
      queue::run_sender<RequestDetails>(ctx, clock(), *req_queue_, flags_.select_size, flags_.batch_size,
                                        flags_.flush_time,
                                        [this, ctx](std::vector<RequestDetails>& batch) { flush(ctx, batch); });
    });
  }
  for (int64_t i = 0; i < n; ++i) {
    go([this, ctx] {
      restart_loop(ctx, "jstore requests acker done with error", "jstore requests acker done", true,
                   [this, ctx] { return requests_acker_do(ctx); });
    });
  }
  // A single poller, because checking the budget and charging it are separate steps: several could
  // pass the check together and overshoot by a take apiece.
  go([this, ctx] {
    restart_loop(ctx, "jstore requests poller done with error", "jstore requests poller done", true,
                 [this, ctx] { return requests_poller_do(ctx); });
  });
}

// One run of the poller, called again by restart_loop. Each run fetches the connection and
// registers the processor anew, so a restarted store knows the queue before the first take. A stop
// or an ended channel is success; a store error is returned.
Status Job::requests_poller_do(const svc::Context& ctx) {
  log().debug("jstore requests poller start").send();
  queue::StoreConnectionPtr conn = connection();
  if (!conn) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
  log().debug("jstore requests poller registers requests processor").str("processorId", kProcessorId).send();
  if (Result<svc::StoreReply> r =
          conn->call("jorvane.requests_processing.register",
                     register_tuple(kProcessorId, processor_options_));
      !r)
    return r.error();
  // The limit and the metering mode are read once per run, so a changed value is seen when the
  // poller next starts over.
  std::shared_ptr<const NodeConfig> cfg = node_config();
  const int64_t limit = cfg ? cfg->reqexp.job_mem_arena : 0;
  const bool metered = metering_enabled();
  const std::string take = take_tuple(kProcessorId, flags_.select_size, 0, true);
  while (!ctx.done()) {
    // Checked before the take, when the size of the answer is still unknown, so usage can pass the
    // limit by one take. Room returns when flush releases a batch.
    if (limit > 0 && memory_used_.load() >= limit) {
      log().debug("jstore requests poller waiting: memory limit reached")
          .num("currentMemory", memory_used_.load())
          .num("memoryLimit", limit)
          .send();
      clock().sleep(ctx, flags_.poll_sleep);
      continue;
    }
    int64_t before = tarantool_bytes_read_.load();
    Result<svc::StoreReply> reply = conn->call("jorvane.requests_processing.take", take);
    int64_t bytes = tarantool_bytes_read_.load() - before;
    if (!reply) return reply.error();
    size_t skipped = 0;
    std::vector<RequestDetails> got = parse_take_reply(reply->data(), &skipped);
    if (skipped != 0)
      log().error("jstore requests poller skipped tasks without a task id").unum("tasks", skipped).send();
    // Also reached when all tasks of the reply were skipped. Past this point n is at least 1,
    // which the divisions below rely on.
    if (got.empty()) {
      clock().sleep(ctx, flags_.poll_sleep);
      continue;
    }
    const int64_t n = static_cast<int64_t>(got.size());
    stats_.tarantoolRequests.add(static_cast<uint64_t>(n));
    log().info("jstore requests poller got requests")
        .num("requests", n)
        .num("networkBytes", bytes)
        .raw_json("avgBytesPerReq", float_text(static_cast<double>(bytes) / static_cast<double>(n)))
        .send();
    // The charge is the sum of the rounded sizes, not `bytes`: 1000 bytes over 3 requests charge
    // 333 each, 999 in all. flush subtracts the same Size fields, so the budget returns exactly to
    // where it was.
    int64_t sum = 0;
    for (RequestDetails& r : got) {
      // Unmetered connections count nothing: each request then charges
      // its own length, so the budget still holds.
      r.Size = metered ? bytes / n : static_cast<int64_t>(r.Req.size());
      r.Instance = conn->instance_uuid();
      sum += r.Size;
    }
    // Charged before the send, as a sender may flush and subtract as soon as it has the requests.
    // If the send fails, no sender will release them, so the charge is taken back here.
    memory_used_.fetch_add(sum);
    export_period_.refresh_input();
    if (req_queue_->send(ctx, std::move(got)) != svc::SlotChannel<std::vector<RequestDetails>>::End::value) {
      memory_used_.fetch_sub(sum);
      return Status::success();
    }
  }
  return Status::success();
}

// Turns the stored bytes into the bytes to post. The first failing step ends it, so a request that
// was not stripped and masked never reaches Serialize.
Result<std::string> Job::prepare(const RequestDetails& r) {
  sreq::Result<sreq::Request> req = sreq::NewRequest(r.Req);
  if (req.err) return req.err.ToSvcError();
  if (sreq::Error e = reqstrip::RemoveSensitiveData(req.value)) return e.ToSvcError();
  if (Status st = pii::MaskPIIData(req.value); !st.ok()) return st.error();
  sreq::Result<std::string> bytes = req.value.Serialize();
  if (bytes.err) return bytes.err.ToSvcError();
  return std::move(bytes.value);
}

// Success means that the whole batch may be acknowledged, including requests left out of the post;
// Exported tells the two apart. An error leaves all flags unset.
Status Job::export_batch(const svc::Context& ctx, std::vector<RequestDetails>& batch) {
  std::shared_ptr<svc::japi::Api> api = this->api();
  if (!api) return new_jerror(kCloudApi, kJobName, Error("API client is not ready"));
  std::vector<std::string> hits;
  std::vector<size_t> posted;
  hits.reserve(batch.size());
  size_t left_out = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    Result<std::string> hit = prepare(batch[i]);
    if (!hit) {
      // Recognised by its exact text, so prepare must pass the masking error on unwrapped. With a
      // changed text the requests would count as undecodable and be acknowledged without having
      // been exported.
      if (hit.error().text() == pii::kRulesNotLoaded) return new_jerror(kDataProcessing, kJobName, hit.error());
      log().error("request left out of its batch").unum("requestId", batch[i].ReqId).err(hit.error()).send();
      ++left_out;
      continue;
    }
    hits.push_back(std::move(*hit));
    // Keeps the position in the batch, since hits is shorter once something is left out: with
    // request 1 of 0, 1, 2 dropped, posted is {0, 2}.
    posted.push_back(i);
  }
  // With nothing left to post the cloud is not called, and the batch still succeeds, so its tasks
  // get acknowledged.
  if (!hits.empty()) {
    svc::japi::HitsExporter exporter(*api, static_cast<uint32_t>(hits.size()));
    for (const std::string& h : hits) {
      if (Status st = exporter.add_hit(h); !st.ok()) {
        process_logger().error("failed to add request to hit exporter").err(st.error()).send();
        return new_jerror(kDataProcessing, kJobName, st);
      }
    }
    if (Result<nlohmann::json> r = exporter.export_batch(svc::japi::CallContext(ctx)); !r)
      return new_jerror(kCloudApi, kJobName, Error::wrap("failed to export hits: %w", r.error()));
  }
  for (size_t i : posted) batch[i].Exported = true;
  // Counted only on success: when the export fails, flush adds the whole batch, and these requests
  // would be counted twice.
  stats_.apiRequestsFailed.add(left_out);
  return Status::success();
}

// Ends the life of a batch: exports it, passes it to the ackers if that succeeded, and gives back
// its memory charge in either case. Without the release after a failure, repeated cloud errors
// would fill the budget and stall the poller.
void Job::flush(const svc::Context& ctx, std::vector<RequestDetails>& batch) {
  int64_t sum = 0;
  for (const RequestDetails& r : batch) sum += r.Size;
  Status st;
  if (!batch.empty()) {
    st = export_batch(ctx, batch);
    // Passed without std::move because the batch is read again below for the counters and the log.
    if (st.ok()) (void)ack_queue_->send(ctx, batch);
  }
  if (sum > 0) memory_used_.fetch_sub(sum);
  if (!st.ok()) {
    stats_.apiRequestsFailed.add(batch.size());
    log().error("requests sender failed").num("batch size", static_cast<int64_t>(batch.size())).err(st.error()).send();
    return;
  }
  if (batch.empty()) return;
  uint64_t exported = 0;
  for (const RequestDetails& r : batch) exported += r.Exported ? 1 : 0;
  stats_.apiRequestsSent.add(exported);
  export_period_.succeed();
  log().info("requests sender succeed").num("batch size", static_cast<int64_t>(batch.size())).send();
}

Status Job::requests_acker_do(const svc::Context& ctx) {
  log().debug("jstore requests acker start").send();
  // Checked before receiving, so that without a connection the run ends with the waiting batch
  // still in the channel.
  if (!connection()) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
  while (!ctx.done()) {
    auto got = ack_queue_->receive(ctx);
    if (got.end != svc::SlotChannel<std::vector<RequestDetails>>::End::value) return Status::success();
    std::vector<RequestDetails>& items = *got.value;
    // The connection of this moment: a batch that waited through a store
    // restart meets the new instance (and is dropped below), not the
    // closed connection.
    queue::StoreConnectionPtr conn = connection();
    if (!conn) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
    if (items.empty()) {
      log().debug("jstore requests acker got zero requests for ack").send();
      continue;
    }
    // The ack call names one queue, so the task ids are gathered per processor. Left-out requests
    // are acknowledged too, but only exported ones are marked.
    std::map<std::string, std::vector<uint64_t>> groups;
    std::vector<uint64_t> request_ids;
    size_t stale = 0;
    for (const RequestDetails& r : items) {
      // Ids restart with a restarted store: an id of another instance
      // names another request.
      if (r.Instance != conn->instance_uuid()) {
        ++stale;
        continue;
      }
      groups[r.ProcessorId].push_back(r.TaskId);
      if (r.Exported) request_ids.push_back(r.ReqId);
    }
    if (stale != 0)
      log().warn("jstore requests acker dropped acknowledgements taken from another jstore instance")
          .unum("tasks", stale)
          .send();
    if (!request_ids.empty()) {
      // A failed mark is reported and the acknowledgement still goes ahead: the requests are
      // already in the cloud, and withholding it would have them handed out and posted again.
      if (Result<svc::StoreReply> r = conn->call("jorvane.mark_processed_attacks", mark_tuple(request_ids)); !r) {
        report_jerror_metrics(r.error(), registry());
        log().warn("jstore requests acker wasn't able to mark requests as exported to the cloud").err(r.error()).send();
      } else {
        std::string ids;
        for (uint64_t id : request_ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        log().debug("jstore requests acker marked requests as exported").raw_json("reqIds", "[" + ids + "]").send();
      }
    }
    // Errors are collected rather than returned at once, so that one queue's failure does not keep
    // the other groups from being acknowledged.
    std::vector<Error> errors;
    for (const auto& [processor, tasks] : groups) {
      log().debug("jstore requests acker performs acknowledging")
          .unum("tasks", tasks.size())
          .str("processorId", processor)
          .send();
      if (Result<svc::StoreReply> r = conn->call("jorvane.requests_processing.ack", ack_tuple(processor, tasks)); r) {
        stats_.tarantoolAcks.add(tasks.size());
      } else {
        stats_.tarantoolAcksFailed.add(tasks.size());
        errors.push_back(r.error());
      }
    }
    if (!errors.empty()) return errors.size() == 1 ? errors[0] : Error::join(errors);
  }
  return Status::success();
}

}  // namespace jorvane::jcli::reqexp
