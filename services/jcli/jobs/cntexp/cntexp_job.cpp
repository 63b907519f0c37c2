// The counter export job (see cntexp_job.h).
#include "cntexp_job.h"

#include <thread>

namespace jorvane::jcli::cntexp {

namespace mp = svc::mp;
using namespace std::chrono_literals;

namespace {

// Used only while no node configuration is loaded; after that the configured period decides.
constexpr auto kNoConfigRetry = 10s;
constexpr int64_t kSendersPerCpu = 4;

// Built once, on the first call, and shared from then on; initialization of a local static is
// thread-safe.
const queue::FlagSpec& flag_spec() {
  static const queue::FlagSpec spec = [] {
    queue::FlagSpec s;
    s.prefix = "cnt";
    s.word = "counters";
    // hardware_concurrency may return 0 when the number is unknown; the lower bound of 1 then
    // still gives 4 senders. With 8 CPUs it is 32.
    s.senders = kSendersPerCpu * std::max<int64_t>(1, std::thread::hardware_concurrency());
    s.select_size = 1000;
    s.batch_size = 1000;
    // The poller of this job pauses for the flush time after a short read, so no poll sleep is
    // set.
    s.poll_sleep = std::nullopt;
    s.flush_time = 5s;
    s.senders_help = "Amount of HTTP clients simultaneously sending counters batches";
    return s;
  }();
  return spec;
}

const queue::StartTexts& start_texts() {
  static const queue::StartTexts texts{"counters export start", "counters export skipped (disabled)",
                                       "counters export skipped for node mode: %v",
                                       "counters export done with error", "counters export done"};
  return texts;
}

using queue::stat_metric;

// A signed or unsigned integer (an unsigned one bit for bit), else -1.
int64_t integer_or_minus_one(const mp::Value& v) {
  if (v.kind() == mp::Kind::integer) return *v.as_int();
  // Values above the signed range wrap to negative ones: 18446744073709551615 becomes -1, the same
  // as the fallback.
  if (v.kind() == mp::Kind::uint) return static_cast<int64_t>(*v.as_uint());
  return -1;
}

// Calls itself for nested values. The result serves the log line of a skipped row, not the export,
// so it favours showing everything over keeping the exact kinds.
nlohmann::json generic_json(const mp::Value& v) {
  switch (v.kind()) {
    case mp::Kind::nil: return nullptr;
    case mp::Kind::boolean: return *v.as_bool();
    case mp::Kind::uint: return *v.as_uint();
    case mp::Kind::integer: return v.as_int().value_or(0);
    case mp::Kind::str:
    // The bytes are taken as they are and need not be valid UTF-8; row_text deals with that when
    // it writes the text.
    case mp::Kind::bin: return std::string(*v.as_str_or_bin());
    case mp::Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      mp::Elements it(v);
      mp::Value e;
      while (it.next(&e)) a.push_back(generic_json(e));
      return a;
    }
    case mp::Kind::map: {
      // A map {1: "a"} comes out as [[1,"a"]].
      nlohmann::json a = nlohmann::json::array();  // pairs: keys need not be texts
      mp::Elements it(v);
      mp::Value k, e;
      while (it.next(&k) && it.next(&e)) a.push_back(nlohmann::json::array({generic_json(k), generic_json(e)}));
      return a;
    }
    default: return "<" + std::string(mp::type_name(v.kind())) + ">";
  }
}

}  // namespace

std::string row_text(const mp::Value& row) {
  // The replace handler matters: the default one throws on invalid UTF-8, and a raw address or a
  // broken name would then end the poller from inside its error logging. Bad bytes become U+FFFD,
  // and the indent of -1 keeps the text on one line.
  return generic_json(row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks the whole row before building anything, so a counter is either complete or absent. Texts
// are copied out of the row, which lets the counter travel through the queue without depending on
// the reply's memory.
std::optional<Counter> convert_to_counter(const mp::Value& row, const std::string& fallback_uuid) {
  // Extra elements at the end are ignored, so a row of eight still converts.
  if (row.kind() != mp::Kind::array || row.count().value_or(0) < kRowElements) return std::nullopt;
  mp::Value e[kRowElements];
  mp::Elements it(row);
  // The order is fixed by position: name, pool, cluster, address, time, count, client.
  for (mp::Value& v : e) it.next(&v);
  std::optional<std::string_view> name = e[0].as_str(), ip = e[3].as_str(), client = e[6].as_str();
  // Only the unsigned kind is accepted for time and count; a count of -2 or a time of "30" leaves
  // the optional empty and the row is skipped.
  std::optional<uint64_t> time = e[4].kind() == mp::Kind::uint ? e[4].as_uint() : std::nullopt;
  std::optional<uint64_t> count = e[5].kind() == mp::Kind::uint ? e[5].as_uint() : std::nullopt;
  if (!name || !ip || !client || !time || !count) return std::nullopt;
  Counter c;
  c.Name = std::string(*name);
  // Pool and cluster never cause a skip: a nil pool simply becomes -1.
  c.PoolId = integer_or_minus_one(e[1]);
  c.ClusterId = integer_or_minus_one(e[2]);
  c.Ip = std::string(*ip);
  c.Time = *time;
  c.Count = *count;
  // Only an empty text takes the account's uuid. A nil client has already failed the check above.
  c.ClientUUID = client->empty() ? fallback_uuid : std::string(*client);
  return c;
}

svc::japi::Body counters_body(const std::vector<Counter>& batch) {
  svc::japi::Body list = svc::japi::Body::array();
  for (const Counter& c : batch) {
    svc::japi::Body m = svc::japi::Body::object();
    m["name"] = c.Name;
    m["pool_id"] = c.PoolId;
    m["clusterid"] = c.ClusterId;
    m["ip"] = c.Ip;
    m["time"] = c.Time;
    m["count"] = c.Count;
    m["client_uuid"] = c.ClientUUID;
    list.push_back(std::move(m));
  }
  svc::japi::Body body = svc::japi::Body::object();
  body["brute_counters"] = std::move(list);
  return body;
}

Job::Stats::Stats(svc::Registry& r)
    : tarantoolCounters(stat_metric(r, "jorvane_jcli_cntexp_tnt_counters")),
      apiCountersSent(stat_metric(r, "jorvane_jcli_cntexp_api_counters_sent")),
      apiCountersFailed(stat_metric(r, "jorvane_jcli_cntexp_api_counters_failed")) {}

Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : QueueJobBase(info, daemon, env, start_texts()),
      stats_(*env.registry),
      export_period_(job_export_period_name(kJobName), *env.registry),
      cnt_queue_(std::make_unique<svc::SlotChannel<std::vector<Counter>>>(*env.clock)) {
  config_error_code_ = kRunFailed;
  invalid_config_code_ = kDataProcessing;
  pre_create_error_metrics_ = true;
}

Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  // Construction and flag parsing are separate steps because parsing can fail and a constructor
  // cannot return a Status. The constructor is private, so make_shared could not call it.
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  if (Status st = job->init_flag_set(cmd_line, flag_spec()); !st.ok()) return queue::new_job_error(kJobName, st);
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

std::chrono::nanoseconds Job::retry_period() const {
  // The shared pointer is taken once, so the test and the read of the period see the same
  // configuration even if it is replaced meanwhile.
  std::shared_ptr<const NodeConfig> cfg = node_config();
  return cfg ? std::chrono::nanoseconds(cfg->cntexp.period) : std::chrono::nanoseconds(kNoConfigRetry);
}

void Job::log_stats(svc::Event& e) const {
  e.unum("jstoreCounters", stats_.tarantoolCounters.load())
      .unum("apiCountersSent", stats_.apiCountersSent.load())
      .unum("apiCountersFailed", stats_.apiCountersFailed.load());
}

void Job::start_pipeline(const svc::Context& ctx) {
  const int64_t n = queue::task_count(flags_.senders);
  for (int64_t i = 0; i < n; ++i) {
    // The context is captured by value because the task goes on after this method has returned.
    go([this, ctx] {
      queue::run_sender<Counter>(ctx, clock(), *cnt_queue_, flags_.select_size, flags_.batch_size, flags_.flush_time,
                                 [this, ctx](std::vector<Counter>& batch) {
                                   // flush fails only when there is no API client, so that is the
                                   // one case reported here as a job error; a refused post comes
                                   // back as success.
                                   if (Status st = flush(ctx, batch); !st.ok()) report_jerror_metrics(st, registry());
                                 });
    });
  }
  go([this, ctx] {
    restart_loop(ctx, "jstore counters poller done with error", "jstore counters poller done", true,
                 [this, ctx] { return counters_poller_do(ctx); });
  });
}

Status Job::counters_poller_do(const svc::Context& ctx) {
  log().debug("jstore counters poller start").send();
  // Taken once per run. A failing call returns from this method, and the next run of the restart
  // loop asks for the connection again.
  queue::StoreConnectionPtr conn = connection();
  if (!conn) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
  std::string tuple;
  // The argument tuple, [1000] by default, is the same for every read and is encoded once.
  mp::Writer(tuple).array(1).integer(flags_.select_size);
  // With the default select size a read of 1000 rows is followed by the next at once, while one of
  // 999 is followed by a 5 second pause.
  while (!ctx.done()) {
    std::shared_ptr<svc::japi::Api> api = this->api();
    if (!api) return new_jerror(kCloudApi, kJobName, Error("API client is not ready"));
    // Must come before the read: the read removes the counters from the store, and rows without a
    // partner client could not be completed afterwards. An error here leaves them stored.
    Result<svc::japi::UserResponse> user = api->cached_user(svc::japi::CallContext(ctx));
    if (!user) return new_jerror(kCloudApi, kJobName, user.error());
    if (user->client_uuid.empty()) return new_jerror(kCloudApi, kJobName, Error("can't get clientUUID from API"));
    Result<svc::StoreReply> reply = conn->call("jorvane.counter.read", tuple);
    if (!reply) return reply.error();
    const mp::Value& data = reply->data();
    // A reply that is not an array counts as an empty read and leads to the pause.
    const int64_t n = data.kind() == mp::Kind::array ? data.count().value_or(0) : 0;
    if (n > 0) {
      // Counts rows as read, including those the conversion below skips, so this can exceed sent
      // plus failed.
      stats_.tarantoolCounters.add(static_cast<uint64_t>(n));
      log().debug("jstore counters poller got counters").num("counters", n).send();
      std::vector<Counter> counters;
      counters.reserve(static_cast<size_t>(n));
      mp::Elements it(data);
      mp::Value row;
      while (it.next(&row)) {
        std::optional<Counter> c = convert_to_counter(row, user->client_uuid);
        if (!c) {
          log().error("jstore counters poller skipped a row of another shape").raw_json("row", row_text(row)).send();
          continue;
        }
        counters.push_back(std::move(*c));
      }
      export_period_.refresh_input();
      // A read whose rows were all skipped sends nothing. Any end of the send other than a value
      // stops the poller without an error.
      if (!counters.empty() &&
          cnt_queue_->send(ctx, std::move(counters)) != svc::SlotChannel<std::vector<Counter>>::End::value)
        return Status::success();
    }
    // An empty read pauses also with a select size of 0 (which reads at
    // most one): else an idle store would be read without a break.
    if (n == 0 || n < flags_.select_size) clock().sleep(ctx, flags_.flush_time);
  }
  return Status::success();
}

Status Job::flush(const svc::Context&, std::vector<Counter>& batch) {
  if (batch.empty()) return Status::success();
  const int64_t n = static_cast<int64_t>(batch.size());
  std::shared_ptr<svc::japi::Api> api = this->api();
  if (!api) {
    Status st = new_jerror(kCloudApi, kJobName, Error("API client is not ready"));
    // This failure is counted and logged like a refused post, but also returned, so that the
    // sender's callback can report it.
    stats_.apiCountersFailed.add(batch.size());
    log().error("counters sender failed").err(st.error()).num("batch size", n).send();
    return st;
  }
  // Failures of the cloud call are counted and logged here, not as job
  // errors.
  if (Result<nlohmann::json> r = api->export_counters(counters_body(batch)); !r) {
    stats_.apiCountersFailed.add(batch.size());
    log().error("counters sender failed").err(r.error()).num("batch size", n).send();
    return Status::success();
  }
  stats_.apiCountersSent.add(batch.size());
  // Marked only after the cloud has accepted the batch; neither failure path above reaches it.
  export_period_.succeed();
  log().debug("counters sender succeed").num("batch size", n).send();
  return Status::success();
}

}  // namespace jorvane::jcli::cntexp
