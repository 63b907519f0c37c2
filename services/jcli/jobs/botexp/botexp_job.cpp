// The bot-session export job (see botexp_job.h).
#include "botexp_job.h"

#include <msgpuck.h>

#include <regex>

namespace jorvane::jcli::botexp {

namespace mp = svc::mp;
namespace japi = svc::japi;
using namespace std::chrono_literals;

namespace {

// Used by `retry_period` as long as no node configuration has been loaded.
constexpr auto kNoConfigRetry = 10s;
constexpr auto kMinPeriod = 30s;
// An upper bound: `work` waits for the shorter of this and the environment's own pause, which
// gives the settings poller time for its first load.
constexpr auto kFirstPollersPause = 1s;
constexpr uint64_t kProcessorTtr = 300;
constexpr int64_t kMinJobMemArena = 52428800;  // 50 MiB
// The HTTP status that counts as success in the sender metrics; any other, another 2xx included,
// counts as an error there.
constexpr int kCreated = 201;
// Upper bounds in seconds, matching what `seconds` returns.
const std::vector<double> kDurationBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

const queue::FlagSpec& flag_spec() {
  static const queue::FlagSpec spec{"req", "requests", 3, 250, 1250, 200ms, 1s, true};
  return spec;
}

const queue::StartTexts& start_texts() {
  static const queue::StartTexts texts{"kessrin export start", "", "", "kessrin export done with error",
                                       "kessrin export done"};
  return texts;
}

using queue::stat_metric;

// Returns the value with its quotes, so callers must not add their own. Backslash, quote and
// newline are escaped as the Prometheus text format demands; otherwise such a character would
// break the metric's name.
std::string label(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Keeps the fraction: 250 ms gives 0.25.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The metrics of one client poller, registered and removed as one unit.
struct RequestPullerMetrics {
  RequestPullerMetrics(svc::Registry& r, const std::string& uuid) : set(r) {
    const std::string client = "partner_client_uuid=" + label(uuid);
    // A failed registration gives a null pointer instead of an error, so metrics cannot stop a
    // poller. Each use has to test the pointer first.
    auto histogram = [&](const char* name, const char* result) {
      auto h = set.histogram(std::string(name) + "{" + client + ",result=\"" + result + "\"}", kDurationBuckets);
      return h ? *h : nullptr;
    };
    auto counter = [&](const char* result) {
      auto c = set.counter("go_feature_extractor_fetching_request_total{" + client + ",result=\"" + result + "\"}");
      return c ? *c : nullptr;
    };
    fetch_ok = histogram("go_feature_extractor_fetching_duration_seconds", "success");
    fetch_err = histogram("go_feature_extractor_fetching_duration_seconds", "error");
    fetched_ok = counter("success");
    fetched_err = counter("error");
    process_ok = histogram("go_feature_extractor_processing_duration_seconds", "success");
    process_skip = histogram("go_feature_extractor_processing_duration_seconds", "skip");
    process_err = histogram("go_feature_extractor_processing_duration_seconds", "error");
  }
  svc::MetricSet set;
  std::shared_ptr<svc::Histogram> fetch_ok, fetch_err, process_ok, process_skip, process_err;
  std::shared_ptr<svc::Counter> fetched_ok, fetched_err;
};

// The store's counters of one client's queue.
struct TarantoolMetrics {
  TarantoolMetrics(svc::Registry& r, const std::string& uuid) : set(r) {
    // Each callback holds its own shared pointer to the number it reads, so the number lives as
    // long as the callback does. `values` has its initializers in the class and is therefore ready
    // when this loop runs.
    for (size_t i = 0; i < kTypes.size(); ++i) {
      (void)set.counter_func(
          "go_feature_extractor_tarantool_queue_total{partner_client_uuid=" + label(uuid) + ",type=\"" + kTypes[i] + "\"}",
          [v = values[i]] { return v->load(); });
    }
  }
  // The position of a name here is also its index in `values`; the two must change together.
  static constexpr std::array<const char*, 4> kTypes = {"put", "take", "ack", "throttled"};
  svc::MetricSet set;
  std::array<std::shared_ptr<std::atomic<uint64_t>>, 4> values = {
      std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<std::atomic<uint64_t>>(0),
      std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<std::atomic<uint64_t>>(0)};
};

// Without a "?" the URI is returned whole. Keeps query parameters out of the debug log.
std::string uri_without_query(const std::string& uri) { return uri.substr(0, uri.find('?')); }

}  // namespace

// One set for all senders and clients, without a client label. As with the poller's metrics, a
// failed registration leaves a null pointer that `flush` tests for.
struct Job::SenderMetrics {
  explicit SenderMetrics(svc::Registry& r) {
    auto h = [&](const char* result) {
      auto x = r.histogram(std::string("go_feature_extractor_sending_duration_seconds{result=\"") + result + "\"}",
                           kDurationBuckets);
      return x ? *x : nullptr;
    };
    auto c = [&](const char* result) {
      auto x = r.counter(std::string("go_feature_extractor_sending_request_total{result=\"") + result + "\"}");
      return x ? *x : nullptr;
    };
    ok = h("success");
    err = h("error");
    sent_ok = c("success");
    sent_err = c("error");
  }
  std::shared_ptr<svc::Histogram> ok, err;
  std::shared_ptr<svc::Counter> sent_ok, sent_err;
};

// Gives the store's queue name: "ab-12" becomes "botexp_ab_12". `poll_tarantool_metrics` goes the
// opposite way to find the client again, which works for ids that contain no underscore of their
// own.
std::string queue_id(std::string_view uuid) {
  std::string out = "botexp_" + std::string(uuid);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string replaceUnderscoreToDash(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// Reads a reply of the form [[task, task, ...]] where a task is a map. An empty or non-array reply
// means no tasks, but a wrong type further inside is an error that discards the tasks already
// read. Keys that are not known are passed over, and a missing one leaves its field at the
// default.
Result<std::vector<Task>> parse_take(const mp::Value& data) {
  std::vector<Task> out;
  if (data.kind() != mp::Kind::array || data.count().value_or(0) == 0) return out;
  mp::Elements top(data);
  mp::Value list;
  top.next(&list);
  if (list.kind() != mp::Kind::array) return Error("Invalid response from tarantool");
  mp::Elements it(list);
  mp::Value task;
  while (it.next(&task)) {
    if (task.kind() != mp::Kind::map) return Error("Invalid task");
    Task t;
    mp::Elements kv(task);
    mp::Value k, v;
    while (kv.next(&k) && kv.next(&v)) {
      std::string_view key = k.as_str().value_or("");
      if (key == "task_id") t.task_id = v.as_uint().value_or(0);
      // The request may arrive as text or as bytes. It is copied, so a task does not depend on the
      // reply it came from.
      if (key == "request") t.request = std::string(v.as_str_or_bin().value_or(""));
      if (key == "data" && v.kind() == mp::Kind::map) {
        // The request id sits one level deeper, in the task's "data" map, and serves for error
        // messages and logs.
        mp::Elements dkv(v);
        mp::Value dk, dv;
        while (dkv.next(&dk) && dkv.next(&dv))
          if (dk.as_str().value_or("") == "request_id") t.request_id = dv.as_uint().value_or(0);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Builds the four arguments of the register call as MessagePack: the queue name, the general
// options, a list with one filter map, and the sampling map. MessagePack writes the size of a map
// or array before its content, so each count has to agree exactly with what is written after it.
std::string register_tuple(std::string_view queue, const nlohmann::json& general, const ClientSettings& client) {
  const ClientFilter& f = client.clientFilter;
  std::string t;
  mp::Writer w(t);
  w.array(4).str(queue);
  queue::write_json(w, general);
  // The number of pairs written below, with the fixed "request_type" as the first. A partner
  // client with an active filter and both lists empty gives 3. A new filter field needs a term
  // here and a matching write below, or the rest of the tuple is misread.
  const uint32_t n = 1 + (f.Partner ? 1 : 0) + (f.KessrinActive ? 1 : 0) + (f.AclList.empty() ? 0 : 1) +
                     (f.Apps.empty() ? 0 : 1);
  w.array(1).map(n).str("request_type").str("session_api");
  if (f.Partner) w.str("partner_client_uuid").str(f.Uuid);
  if (f.KessrinActive) w.str("kessrin_active").boolean(true);
  if (!f.AclList.empty()) {
    w.str("acl_list").array(static_cast<uint32_t>(f.AclList.size()));
    for (const std::string& a : f.AclList) w.str(a);
  }
  if (!f.Apps.empty()) {
    w.str("app_ids").array(static_cast<uint32_t>(f.Apps.size()));
    for (int64_t a : f.Apps) w.integer(a);
  }
  // Without sampling an empty map still fills the fourth place, as the array header announced four
  // items.
  if (!client.samplingSettings) {
    w.map(0);
    return t;
  }
  w.map(1).str("threshold").array(2);
  // A MessagePack float takes 5 bytes: one marker and four of data. It is appended straight to
  // `t`, the string the writer fills, so it has to stand between the header of the pair and the
  // threshold.
  char buf[5];
  t.append(buf, static_cast<size_t>(mp_encode_float(buf, client.samplingSettings->period) - buf));
  w.integer(client.samplingSettings->threshold);
  return t;
}

// ---- the job ----

Job::Stats::Stats(svc::Registry& r)
    : tarantoolRequests(stat_metric(r, "jorvane_jcli_botexp_tnt_requests")),
      tarantoolReqErrors(stat_metric(r, "jorvane_jcli_botexp_tnt_req_errors")),
      tarantoolReqSkip(stat_metric(r, "jorvane_jcli_botexp_tnt_req_skip")),
      tarantoolAcks(stat_metric(r, "jorvane_jcli_botexp_tnt_acks")),
      tarantoolAcksFailed(stat_metric(r, "jorvane_jcli_botexp_tnt_acks_failed")),
      apiRequestsSent(stat_metric(r, "jorvane_jcli_botexp_api_sent")),
      apiRequestsFailed(stat_metric(r, "jorvane_jcli_botexp_api_failed")) {}

Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : QueueJobBase(info, daemon, env, start_texts()),
      stats_(*env.registry),
      export_period_(job_export_period_name(kJobName), *env.registry),
      req_queue_(std::make_unique<svc::SlotChannel<std::vector<BotRequestWithSize>>>(*env.clock)) {
  pre_create_error_metrics_ = true;
  stats_message_.clear();        // the statistics line has no message
  count_reload_errors_ = false;  // reload failures are logged only
  // An empty snapshot from the start means `settings()` can be dereferenced before the first load;
  // the loop in `work` then finds no clients.
  settings_.store(std::make_shared<const Settings>());
}

Job::~Job() {
  std::lock_guard lock(pollers_mu_);
  for (auto& [uuid, t] : poller_threads_)
    if (t.joinable()) t.join();
}

Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  if (Status st = job->init_flag_set(cmd_line, flag_spec()); !st.ok()) return queue::new_job_error(kJobName, st);
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

void Job::add_flags(svc::FlagSet& set) {
  set.add_bool("compress", &compress_, "Compress requests batches with gzip");
  set.add_duration("settings-poll-time", &settings_poll_time_, "Frequency of settings polling from an API");
  set.add_string("tarantool-processor-options", &processor_options_text_,
                 "Tarantool processor general options in json format");
  set.add_duration("metrics-push-interval", &metrics_push_interval_, "Frequency of pushing metrics to victoria metrics");
  set.add_duration("tarantool-metrics-clean-interval", &metrics_clean_interval_, "Frequency of cleaning tarantool metrics");
  set.add_duration("period", &period_, "Sets time period between repeating a job (daemon only)");
}

// Builds the options in a local value and keeps them after all steps have succeeded, so a bad
// option leaves the former ones in place. `requests_poller` later sends the result with each
// registration.
Status Job::after_flags() {
  Result<nlohmann::json> options = queue::parse_processor_options(processor_options_text_, "general");
  if (!options) return new_jerror(kInvalidOption, kJobName, options.error());
  if (Status st = set_tnt_processor_ttr(*options, kProcessorTtr); !st.ok()) return st;
  if (Status st = set_tnt_processor_mode(*options, "no_ack"); !st.ok()) return st;
  processor_options_ = std::move(*options);
  senders_.store(flags_.senders);
  return Status::success();
}

// A variable that yields no value leaves the setting as it was, so the configuration file or the
// flag stays in force.
void Job::apply_environment(NodeConfig& cfg) {
  if (std::optional<int64_t> arena = suffixed_size_env("JORVANE_JCLI__JOB_MEM_ARENA")) cfg.botexp.job_mem_arena = *arena;
  if (std::optional<int64_t> senders = int64_env("JORVANE_JCLI__BOTEXP_SENDERS")) senders_.store(*senders);
}

void Job::apply_clamps(NodeConfig& cfg) {
  // The flag replaces the configured period before the limit is applied, so the minimum holds for
  // both sources: 10s from either one becomes 30s.
  if (flag_given("period")) cfg.botexp.period = std::chrono::duration_cast<Duration>(period_);
  if (cfg.botexp.period < kMinPeriod) {
    log().warn(svc::format_text("minimum period allowed is %v", {"30s"})).send();
    cfg.botexp.period = kMinPeriod;
  }
  int64_t& arena = cfg.botexp.job_mem_arena;
  // Zero and negative values pass unchanged because `requests_poller` takes them as no limit at
  // all. A small positive value is raised: 1048576 becomes 52428800.
  if (arena >= 1 && arena < kMinJobMemArena) {
    log().warn("JobMemArena is too small, using minimum allowed value")
        .num("providedValue", arena)
        .num("minimumValue", kMinJobMemArena)
        .send();
    arena = kMinJobMemArena;
  }
  log().info("resulted botexp JobMemArena value").num("jobMemArena", arena).send();
}

std::chrono::nanoseconds Job::retry_period() const {
  std::shared_ptr<const NodeConfig> cfg = node_config();
  return cfg ? std::chrono::nanoseconds(cfg->botexp.period) : std::chrono::nanoseconds(kNoConfigRetry);
}

void Job::log_stats(svc::Event& e) const {
  e.unum("jstoreRequests", stats_.tarantoolRequests.load())
      .unum("jstoreReqErrors", stats_.tarantoolReqErrors.load())
      .unum("jstoreReqSkip", stats_.tarantoolReqSkip.load())
      .unum("jstoreAcks", stats_.tarantoolAcks.load())
      .unum("jstoreAcksFailed", stats_.tarantoolAcksFailed.load())
      .unum("apiRequestsSent", stats_.apiRequestsSent.load())
      .unum("apiRequestsFailed", stats_.apiRequestsFailed.load());
}

size_t Job::pollers() const {
  std::lock_guard lock(pollers_mu_);
  return pollers_.size();
}

// Testing and inserting happen under one lock, so of several calls for the same client one gets
// true. That keeps a client from having two pollers at once.
bool Job::add_poller(const std::string& uuid) {
  std::lock_guard lock(pollers_mu_);
  return pollers_.insert(uuid).second;
}

void Job::remove_poller(const std::string& uuid) {
  std::lock_guard lock(pollers_mu_);
  pollers_.erase(uuid);
}

// In daemon mode this starts the settings poller, the metrics poller and the senders, then loops
// to keep one requests poller running per client. Records pass from those pollers through
// `req_queue_` to the senders, which call `flush`. The settings snapshot links the parts: the
// settings poller replaces it and the others read it anew.
Status Job::work(const svc::Context& ctx) {
  if (Status st = init_node_config(); !st.ok()) return new_jerror(kInitialization, kJobName, st);
  std::shared_ptr<const NodeConfig> cfg = node_config();
  // A single run writes the configuration back and exports nothing.
  if (!daemon()) {
    if (Status st = write_back(*cfg); !st.ok()) return st;
    log().debug("kessrin export skipped: not a daemon mode, nothing to do").send();
    return Status::success();
  }
  if (!enabled_in(*cfg)) {
    log().info("kessrin export skipped: disabled").send();
    return Status::success();
  }
  if (cfg->mode.string() == Mode::kFiltering) {
    log().info(svc::format_text("kessrin export skipped for node mode: %v", {cfg->mode.string()})).send();
    return Status::success();
  }
  start_config_reloader(ctx);
  // The configuration reloader has to be running by now; this waits until a cloud client exists. A
  // sleep that is cut short means shutdown, which is no error.
  while (!api()) {
    if (!clock().sleep(ctx, env().api_poll)) return Status::success();
  }
  // Must exist before the senders start, since `flush` uses it without a check.
  sender_metrics_ = std::make_unique<SenderMetrics>(registry());
  start_stats_logger(ctx);
  // `poll_tarantool_metrics` returns on an error or at shutdown, so this loop gives it a new
  // connection after each failure. Errors that come from the shutdown itself are not reported.
  go([this, ctx] {
    while (!ctx.done()) {
      if (Status st = poll_tarantool_metrics(ctx); !st.ok() && !ctx.done()) {
        report_jerror_metrics(st, registry());
        log().error("tarantoll metrics poller error").err(st.error()).send();
      }
      clock().sleep(ctx, metrics_push_interval_);
    }
  });
  go([this, ctx] { settings_poller(ctx); });
  // The count is read once here; a later change of `senders_` starts or stops no thread.
  const int64_t n = queue::task_count(senders_.load());
  for (int64_t i = 0; i < n; ++i) {
    go([this, ctx] {
      queue::run_sender<BotRequestWithSize>(
          ctx, clock(), *req_queue_, flags_.select_size, flags_.batch_size, flags_.flush_time,
          [this, ctx](std::vector<BotRequestWithSize>& batch) {
            if (Status st = flush(ctx, batch); !st.ok()) {
              report_jerror_metrics(st, registry());
              log().error("data flush error").err(st.error()).send();
            }
          });
    });
  }
  clock().sleep(ctx, std::min<std::chrono::nanoseconds>(kFirstPollersPause, env().first_connection_pause));
  // Each round starts a poller for clients that have none. This covers new clients and also those
  // whose poller ended with an error, so the loop doubles as the retry after a lost store
  // connection, paced by `poll_restart`.
  while (!ctx.done()) {
    std::shared_ptr<const Settings> s = settings();
    for (const auto& [uuid, client] : s->clientSettings) {
      if (!add_poller(uuid)) continue;
      std::lock_guard lock(pollers_mu_);
      std::thread& slot = poller_threads_[uuid];
      // Joining with the lock held cannot block for long: `add_poller` succeeded, so the old
      // thread has already been through `remove_poller`, and it does not take this lock again.
      if (slot.joinable()) slot.join();  // it ended: it removed itself
      // `uuid` is copied because it belongs to the settings snapshot, which may be gone while the
      // thread is still running.
      slot = std::thread([this, ctx, uuid = uuid] {
        Status st = requests_poller(ctx, uuid);
        // During shutdown a broken call is expected, so its error is dropped.
        if (ctx.done()) return;
        if (!st.ok()) {
          report_jerror_metrics(st, registry());
          log().error("jstore requests poller done with error").err(st.error()).str("clientUuid", uuid).send();
        } else {
          log().debug("jstore requests poller done").str("clientUuid", uuid).send();
        }
      });
    }
    clock().sleep(ctx, flags_.poll_restart);
  }
  // The threads are taken out under the lock but joined without it. A poller that is ending calls
  // `remove_poller`, which needs the same lock, so joining under it would deadlock.
  std::map<std::string, std::thread> threads;
  {
    std::lock_guard lock(pollers_mu_);
    threads.swap(poller_threads_);
  }
  for (auto& [uuid, t] : threads)
    if (t.joinable()) t.join();
  return Status::success();
}

// The first load happens at once, later ones after each interval. A failed load leaves the former
// settings in use until the next attempt.
void Job::settings_poller(const svc::Context& ctx) {
  do {
    if (Status st = update_settings(); !st.ok()) {
      report_jerror_metrics(st, registry());
      log().error("can't update settings").err(st.error()).send();
    }
  } while (clock().sleep(ctx, settings_poll_time_));
}

// Gathers all replies first and replaces the snapshot in one step at the end. A failure in between
// changes nothing, and readers see either the old settings or the new ones, not a mixture. The
// user has to be fetched before the session settings, as both of those calls need its client id.
Status Job::update_settings() {
  std::shared_ptr<japi::Api> api = this->api();
  if (!api) return Status::success();
  auto cloud = [](const Error& e) { return new_jerror(kCloudApi, kJobName, e); };
  Result<japi::BotSettings> bot = api->bot_settings();
  if (!bot) return cloud(bot.error());
  Result<japi::UserResponse> user = api->cached_user({});
  if (!user) return cloud(user.error());
  Result<japi::SessionIdentResponse> ident_reply = api->session_ident(user->client_id);
  if (!ident_reply) return cloud(ident_reply.error());
  Result<SessionIdentSettings> ident = session_ident_settings(*ident_reply);
  if (!ident) return cloud(ident.error());
  Result<japi::SessionExportResponse> export_reply = api->session_export(user->client_id);
  if (!export_reply) return cloud(export_reply.error());
  Result<SessionExportSettings> exp = session_export_settings(*export_reply);
  if (!exp) return cloud(exp.error());
  Result<japi::SamplingSettings> sampling = api->sampling_settings();
  if (!sampling) return cloud(sampling.error());
  std::shared_ptr<const Settings> current = settings();
  settings_.store(std::make_shared<const Settings>(current->Update(*bot, *ident, *exp, *sampling)));
  return Status::success();
}

// Serves one client on one store connection: registers the queue's filter when it changed, takes
// requests, turns them into records, hands these to the senders and acknowledges the tasks. It
// returns success when the client is gone from the settings or at shutdown. A store error ends it,
// and `work` starts it afresh.
Status Job::requests_poller(const svc::Context& ctx, const std::string& uuid) {
  // Frees the client's place on each way out. Declared first, it is destroyed last, so the
  // connection and this client's metrics are gone before a successor can register metrics of the
  // same names.
  struct Remove {
    Job* job;
    const std::string& uuid;
    ~Remove() { job->remove_poller(uuid); }
  } remove{this, uuid};
  log().debug("jstore requests poller start").str("clientUuid", uuid).send();
  const std::string queue = queue_id(uuid);
  // Kept for the life of the poller: a reloaded memory limit or store address takes effect when
  // the poller is next started.
  std::shared_ptr<const NodeConfig> cfg = node_config();
  if (!cfg) return new_jerror(kInitialization, kJobName, Error("invalid node config"));
  const int64_t budget = cfg->botexp.job_mem_arena;
  // The connection's callback adds received bytes here. Shared ownership keeps the counter alive
  // for as long as the callback exists.
  auto bytes = std::make_shared<std::atomic<int64_t>>(0);
  svc::StoreClientOptions options = metered_store_options(
      name(), {}, [bytes](size_t n) { bytes->fetch_add(static_cast<int64_t>(n)); }, {}, registry());
  Result<queue::StoreConnectionPtr> conn = queue::StoreConnection::connect(
      name(), cfg->jstore.host, static_cast<uint16_t>(cfg->jstore.port), options);
  if (!conn) return conn.error();
  RequestPullerMetrics metrics(registry(), uuid);
  const bool metered = metering_enabled();
  const std::string take = queue::take_tuple(queue, flags_.select_size, 0, true);
  // The version last registered by this run. It starts again at 0 after a restart, so a new
  // connection does not rely on an earlier registration.
  uint64_t registered = 0;
  while (!ctx.done()) {
    // `memory_used_` is common to all clients, so one client's backlog holds back the others too.
    // The check comes before the take, so the batch taken next may go past the limit. `flush`
    // lowers the figure again once a batch has been dealt with.
    if (budget > 0 && memory_used_.load() >= budget) {
      log().debug("jstore requests poller waiting: memory limit reached")
          .num("currentMemory", memory_used_.load())
          .num("memoryLimit", budget)
          .str("clientUuid", uuid)
          .send();
      clock().sleep(ctx, flags_.poll_sleep);
      continue;
    }
    // Read anew in each round to notice changes. Holding `s` keeps the reference `client` valid
    // until the round ends, even if the settings are replaced meanwhile.
    std::shared_ptr<const Settings> s = settings();
    auto found = s->clientSettings.find(uuid);
    if (found == s->clientSettings.end()) {
      log().info("jstore requests poller canceled polling since API removed filter for client")
          .str("clientUuid", uuid)
          .send();
      return Status::success();
    }
    const ClientSettings& client = found->second;
    // Comes before the take, so that requests are taken under the current filter and sampling.
    if (client.requestProcessorVersion != registered) {
      svc::Event e = log().info("jstore requests poller register requests processor");
      e.str("clientUuid", uuid);
      if (client.samplingSettings)
        e.num("period", static_cast<int64_t>(client.samplingSettings->period))
            .num("threshold", client.samplingSettings->threshold);
      e.send();
      Result<svc::StoreReply> r =
          (*conn)->call("jorvane.requests_processing.register", register_tuple(queue, processor_options_, client));
      if (!r) return r.error();
      registrations_.fetch_add(1);
      // Set after the call succeeded.
      registered = client.requestProcessorVersion;
    }
    const int64_t before = bytes->load();
    const auto started = std::chrono::steady_clock::now();
    Result<svc::StoreReply> reply = (*conn)->call("jorvane.requests_processing.take", take);
    Result<std::vector<Task>> tasks = reply ? parse_take(reply->data()) : Result<std::vector<Task>>(reply.error());
    const double took = seconds(std::chrono::steady_clock::now() - started);
    if (!tasks) {
      if (metrics.fetch_err) metrics.fetch_err->observe(took);
      // A reply that could not be parsed is marked as a local-store error here, while an error of
      // the call itself is passed on unchanged.
      return reply ? new_jerror(kLocalStore, kJobName, tasks.error()) : Status(tasks.error());
    }
    // A take that returned no tasks counts as a successful fetch too.
    if (metrics.fetch_ok) metrics.fetch_ok->observe(took);
    if (metrics.fetched_ok) metrics.fetched_ok->add(tasks->size());
    if (tasks->empty()) {
      clock().sleep(ctx, flags_.poll_sleep);
      continue;
    }
    const int64_t n = static_cast<int64_t>(tasks->size());
    // The bytes this one call brought in. The division by `n` below is possible because empty
    // replies have already left the round.
    const int64_t received = bytes->load() - before;
    export_period_.refresh_input();
    stats_.tarantoolRequests.add(tasks->size());
    log().info("jstore requests poller got requests")
        .num("requests", n)
        .num("networkBytes", received)
        .raw_json("avgBytesPerReq", nlohmann::json(static_cast<double>(received) / static_cast<double>(n)).dump())
        .send();
    std::vector<BotRequestWithSize> records;
    std::vector<uint64_t> ids;
    for (const Task& t : *tasks) {
      const auto t0 = std::chrono::steady_clock::now();
      // Noted before the request is parsed, so tasks that fail or are skipped are acknowledged
      // along with the good ones.
      ids.push_back(t.task_id);
      auto [req, err] = sreq::NewRequest(t.request);
      if (err) {
        if (metrics.process_err) metrics.process_err->observe(seconds(std::chrono::steady_clock::now() - t0));
        stats_.tarantoolReqErrors.add(1);
        log().error("jstore requests poller")
            .err(Error::wrap("extractDataFromRequest(taskId=0,reqId=0): %w", err.ToSvcError()))
            .unum("taskId", t.task_id)
            .unum("reqId", t.request_id)
            .send();
        continue;
      }
      Result<std::optional<japi::BotRequest>> record = GetDetailsFromRequest(req, t.request_id, client, *cfg);
      const double spent = seconds(std::chrono::steady_clock::now() - t0);
      if (!record) {
        if (metrics.process_err) metrics.process_err->observe(spent);
        stats_.tarantoolReqErrors.add(1);
        log().error("jstore requests poller").err(record.error()).send();
      } else if (!*record) {
        if (metrics.process_skip) metrics.process_skip->observe(spent);
        stats_.tarantoolReqSkip.add(1);
      } else {
        if (metrics.process_ok) metrics.process_ok->observe(spent);
        // With metering, a record's size is its equal share of the network bytes: 1000 bytes for 3
        // tasks give 333 each. Without metering no byte count is available, so the length of the
        // serialized request is used. The size stays with the record, so `flush` subtracts what
        // was added here.
        records.push_back({std::move(**record), metered ? received / n : static_cast<int64_t>(t.request.size())});
      }
    }
    if (!records.empty()) {
      int64_t sum = 0;
      for (const BotRequestWithSize& r : records) sum += r.size;
      // Added before the hand-over, because a sender may flush the records and subtract their
      // sizes before `send` has even returned.
      memory_used_.fetch_add(sum);
      // The channel did not take the records, so no sender will release their bytes and that is
      // done here. The tasks stay unacknowledged.
      if (req_queue_->send(ctx, std::move(records)) != svc::SlotChannel<std::vector<BotRequestWithSize>>::End::value) {
        memory_used_.fetch_sub(sum);
        return Status::success();
      }
    }
    // The acknowledgement follows the hand-over to the senders, not the delivery to the cloud. Its
    // arguments are the queue name and the list of task ids.
    std::string ack;
    mp::Writer w(ack);
    w.array(2).str(queue).array(static_cast<uint32_t>(ids.size()));
    for (uint64_t id : ids) w.uint(id);
    if (Result<svc::StoreReply> r = (*conn)->call("jorvane.requests_processing.ack", ack); !r) {
      stats_.tarantoolAcksFailed.add(ids.size());
      // Ends the poller, although the records of this round are already with the senders.
      return r.error();
    }
    stats_.tarantoolAcks.add(ids.size());
  }
  return Status::success();
}

// Sends one batch and settles its memory account. Several senders run this at once, so what they
// share is either atomic, a metric, or fixed before they start.
Status Job::flush(const svc::Context& ctx, std::vector<BotRequestWithSize>& batch) {
  int64_t sum = 0;
  for (const BotRequestWithSize& r : batch) sum += r.size;
  Status st;
  if (!batch.empty()) {
    std::shared_ptr<japi::Api> api = this->api();
    if (!api) {
      st = new_jerror(kCloudApi, kJobName, Error("http client is not ready"));
    } else {
      std::vector<japi::BotRequest> records;
      records.reserve(batch.size());
      for (const BotRequestWithSize& r : batch) {
        log().debug("botexp: sending request")
            .num("client_id", r.req.client_id)
            .str("request_id", r.req.request_id)
            .str("uri", uri_without_query(r.req.uri))
            .send();
        records.push_back(r.req);
      }
      japi::RetryStatistics attempts;
      Result<nlohmann::json> got = api->bot_requests(japi::CallContext(ctx, &attempts), records, compress_);
      // Metrics count attempts, not batches: 100 records that get through on the second try add
      // 100 to the error counter and 100 to the success counter. The job's own statistics below
      // count the batch once, by its final result.
      for (const japi::RetryAttempt& a : attempts.attempts) {
        const bool ok = a.status_code == kCreated;
        if (auto h = ok ? sender_metrics_->ok : sender_metrics_->err) h->observe(seconds(a.time_taken));
        if (auto c = ok ? sender_metrics_->sent_ok : sender_metrics_->sent_err) c->add(batch.size());
      }
      if (!attempts.attempts.empty())
        log().debug("botexp: batch sent")
            .num("http_status", attempts.attempts.back().status_code)
            .num("batch size", static_cast<int64_t>(batch.size()))
            .send();
      if (!got) st = new_jerror(kCloudApi, kJobName, got.error());
    }
  }
  // Released after a failure as well, since the batch is not kept for another try. Otherwise the
  // figure would only grow and the pollers would stop at the memory limit.
  if (sum > 0) memory_used_.fetch_sub(sum);
  if (!st.ok()) {
    stats_.apiRequestsFailed.add(batch.size());
    log().error("requests sender failed").num("batch size", static_cast<int64_t>(batch.size())).send();
    return st;
  }
  if (!batch.empty()) {
    stats_.apiRequestsSent.add(batch.size());
    export_period_.succeed();
    log().debug("requests sender succeed").num("batch size", static_cast<int64_t>(batch.size())).send();
  }
  return Status::success();
}

// Copies the store's queue counters into metrics, one group per client. The groups are local, so
// an error return removes all of these metrics until `work` calls this again.
Status Job::poll_tarantool_metrics(const svc::Context& ctx) {
  std::shared_ptr<const NodeConfig> cfg = node_config();
  if (!cfg) return new_jerror(kInitialization, kJobName, Error("invalid node config"));
  Result<queue::StoreConnectionPtr> conn = queue::StoreConnection::connect(
      name(), cfg->jstore.host, static_cast<uint16_t>(cfg->jstore.port), metered_store_options(name(), {}, {}, {}, registry()));
  if (!conn) return conn.error();
  std::map<std::string, std::unique_ptr<TarantoolMetrics>> groups;
  auto last_clean = std::chrono::steady_clock::now();
  static const std::regex kQueue("botexp_(.+)");
  while (clock().sleep(ctx, metrics_push_interval_)) {
    // The argument is an empty MessagePack array: the call takes no parameters.
    Result<svc::StoreReply> reply = (*conn)->call("jorvane.requests_processing.stats", "\x90");
    if (!reply) return reply.error();
    // Drops all groups from time to time. Queues the store still reports get theirs back in this
    // same round, while those it no longer mentions disappear.
    if (std::chrono::steady_clock::now() - last_clean > metrics_clean_interval_) {
      groups.clear();
      last_clean = std::chrono::steady_clock::now();
    }
    const mp::Value& data = reply->data();
    // The reply has the form [[{queue: {type: number}}]]. A reply of another shape is passed over
    // until the next round rather than treated as an error.
    if (data.kind() != mp::Kind::array || data.count().value_or(0) == 0) continue;
    mp::Elements outer(data);
    mp::Value first;
    outer.next(&first);
    if (first.kind() != mp::Kind::array || first.count().value_or(0) == 0) continue;
    mp::Elements inner(first);
    mp::Value queues;
    inner.next(&queues);
    if (queues.kind() != mp::Kind::map) continue;
    std::shared_ptr<const Settings> s = settings();
    mp::Elements kv(queues);
    mp::Value k, v;
    while (kv.next(&k) && kv.next(&v)) {
      const std::string id(k.as_str_or_bin().value_or(""));
      std::smatch m;
      // Queues of other jobs do not match and are left alone. "botexp_ab_12" gives the client
      // "ab-12".
      if (!std::regex_match(id, m, kQueue)) continue;
      const std::string uuid = replaceUnderscoreToDash(m[1].str());
      std::unique_ptr<TarantoolMetrics>& group = groups[uuid];
      if (!group) group = std::make_unique<TarantoolMetrics>(registry(), uuid);
      // The store may still report a queue after its client has left the settings. `group` refers
      // into the map, so it must not be used after the erase; the loop moves on at once.
      if (s->clientSettings.count(uuid) == 0) {
        groups.erase(uuid);
        log().warn("has been removed from settings").str("clientUUID", uuid).send();
        continue;
      }
      if (v.kind() != mp::Kind::map) continue;
      mp::Elements ckv(v);
      mp::Value ck, cv;
      while (ckv.next(&ck) && ckv.next(&cv)) {
        std::string_view type = ck.as_str().value_or("");
        // The store's figure replaces the former one instead of being added to it. Types outside
        // `kTypes` and values that are not unsigned integers are ignored.
        for (size_t i = 0; i < TarantoolMetrics::kTypes.size(); ++i)
          if (type == TarantoolMetrics::kTypes[i] && cv.kind() == mp::Kind::uint) group->values[i]->store(*cv.as_uint());
      }
    }
  }
  return Status::success();
}

}  // namespace jorvane::jcli::botexp
