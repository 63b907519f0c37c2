// The store-queue job skeleton (see queue_job.h).
#include "queue_job.h"

#include <msgpuck.h>

#include <algorithm>

namespace jorvane::jcli::queue {

namespace mp = svc::mp;

namespace {

// Applies only while no configuration has been loaded. With the default reload time of 180 s, a
// failed first load is then retried after 10 s; a shorter -config-reload-time still wins.
constexpr auto kFirstReloadCap = std::chrono::seconds(10);
constexpr uint16_t kMaxPort = 65535;

// Fits a help text written for requests to another job's word and prefix. With the prefix "abc",
// "req-batch-size" becomes "abc-batch-size". The two replacements run in order, the second over
// the result of the first.
std::string with_word(std::string text, const FlagSpec& spec) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"requests", spec.word},
                          std::pair<std::string, std::string>{"req-", spec.prefix + "-"}}) {
    // The search goes on behind the inserted text. A spec whose word is "requests" replaces the
    // word with itself, and searching from `at` again would never end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// ---- StoreConnection ----

StoreConnection::StoreConnection(std::string component, std::unique_ptr<svc::StoreClient> client)
    : component_(std::move(component)), client_(std::move(client)), latency_(component_) {
  // Kept as a member, so the uuid can still be read after the client was closed and a batch can
  // still be matched to its store.
  instance_ = client_->instance_uuid();
}

// One connection may be closed several times: by a timed-out ping, by the checker when it drops
// it, and here when the last holder lets go.
StoreConnection::~StoreConnection() { close(); }

Result<StoreConnectionPtr> StoreConnection::connect(std::string component, const std::string& host, uint16_t port,
                                                    svc::StoreClientOptions options) {
  Result<std::unique_ptr<svc::StoreClient>> c = svc::StoreClient::connect(host, port, std::move(options));
  // `component` is moved only on the success path below, so the error can still name it.
  if (!c) return new_jerror(kLocalStore, component, c.error()).error();
  // The constructor is private, which rules out make_shared here.
  return StoreConnectionPtr(new StoreConnection(std::move(component), std::move(*c)));
}

// A failed call leaves the connection open. Whether the store is still alive is judged by ping
// alone.
Result<svc::StoreReply> StoreConnection::call(std::string_view procedure, std::string_view tuple) {
  Result<svc::StoreReply> r = latency_.track_call(*client_, procedure, tuple);
  if (!r) return new_jerror(kLocalStore, component_, r.error()).error();
  return r;
}

Status StoreConnection::ping(nanoseconds timeout) {
  // The deadline is taken from the steady clock and not from the job's clock, so a driven clock
  // does not move it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<svc::StoreReply> r = latency_.track_ping(*client_, deadline);
  if (r) return Status::success();
  // A store that does not answer would hold every caller of this
  // connection: the connection goes, and their calls fail with it.
  if (r.error().is(svc::kStoreCallTimeout)) client_->close();
  return new_jerror(kLocalStore, component_, r.error());
}

void StoreConnection::close() { client_->close(); }

const JobInfo* registry_row(std::string_view name) {
  for (const JobInfo& row : job_registry())
    if (row.name == name) return &row;
  return nullptr;
}

Error new_job_error(std::string_view name, const Status& st) {
  Status coded = new_jerror(kInitialization, name, st);
  return Error::wrap(std::string(name) + ": %w", coded.error());
}

// ---- processor options ----

void numbers_to_floats(nlohmann::json& j) {
  // Integers are converted too: 60 becomes 60.0, and integers beyond 2^53 may lose their low
  // digits.
  if (j.is_number()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& v : j) numbers_to_floats(v);
  }
}

void write_json(mp::Writer& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: w.nil(); break;
    case nlohmann::json::value_t::boolean: w.boolean(j.get<bool>()); break;
    // The parser stores non-negative integers as unsigned. They keep a case of their own because
    // values above the int64 maximum would not survive the signed one.
    case nlohmann::json::value_t::number_unsigned: w.uint(j.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: w.integer(j.get<int64_t>()); break;
    case nlohmann::json::value_t::number_float: {
      // A MessagePack float 64 is one type byte and eight bytes of data. The encoder returns the
      // end of what it wrote, which gives the length to append.
      char buf[9];
      w.out().append(buf, static_cast<size_t>(mp_encode_double(buf, j.get<double>()) - buf));
      break;
    }
    case nlohmann::json::value_t::string: w.str(j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      // MessagePack has no end mark, so the count written here must match the number of values
      // that follow. The same holds for the key and value pairs of a map.
      w.array(static_cast<uint32_t>(j.size()));
      for (const auto& v : j) write_json(w, v);
      break;
    case nlohmann::json::value_t::object:
      w.map(static_cast<uint32_t>(j.size()));
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.str(it.key());
        write_json(w, it.value());
      }
      break;
    default: w.nil(); break;  // binary and discarded: never parsed from text
  }
}

Result<nlohmann::json> parse_processor_options(const std::string& text, std::string_view what) {
  // Must come before the parse: an empty text is not valid JSON and would be reported as an error
  // instead of meaning "no options".
  if (text.empty()) return nlohmann::json::object();
  // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
  // below.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  Error bad("parsing tarantool processor " + std::string(what) + " options: ");
  if (j.is_discarded()) return Error::wrap(bad.message() + "%w", Error("invalid JSON"));
  if (j.is_null()) return nlohmann::json::object();
  // Valid JSON of another type is refused as well: "[1]" gives "expected a JSON object, got
  // array".
  if (!j.is_object())
    return Error::wrap(bad.message() + "%w", Error(std::string("expected a JSON object, got ") + j.type_name()));
  numbers_to_floats(j);
  return j;
}

void ProcessorOptions::add_flags(svc::FlagSet& set) {
  set.add_string("tarantool-processor-options", &general_text, "Tarantool processor general options in json format");
  set.add_string("tarantool-throttle-options", &throttle_text, "Tarantool processor throttle options in json format");
}

Status ProcessorOptions::parse(const char* job, uint64_t ttr, std::optional<std::string_view> mode) {
  Result<nlohmann::json> options = parse_processor_options(general_text, "general");
  if (!options) return new_jerror(kInvalidOption, job, options.error());
  if (Status st = set_tnt_processor_ttr(*options, ttr); !st.ok()) return st;
  if (mode) {
    if (Status st = set_tnt_processor_mode(*options, *mode); !st.ok()) return st;
  }
  // Added after the numbers were turned into floats, so this default is written as an integer,
  // while a value given in the option text goes out as a float 64.
  if (!options->contains("inactive_ttl")) (*options)["inactive_ttl"] = kInactiveTtl;
  Result<nlohmann::json> throttle_options = parse_processor_options(throttle_text, "throttle");
  if (!throttle_options) return new_jerror(kInvalidOption, job, throttle_options.error());
  // Both members are assigned only once everything has parsed, so a failure leaves the earlier
  // options untouched.
  general = std::move(*options);
  throttle = std::move(*throttle_options);
  return Status::success();
}

std::string register_tuple(std::string_view queue, const ProcessorOptions& options,
                           const std::function<void(svc::mp::Writer&)>& filter) {
  std::string t;
  svc::mp::Writer w(t);
  w.array(4).str(queue);
  write_json(w, options.general);
  // The header above has already promised four values. A filter that writes none or more than one
  // would shift the throttle options out of their place.
  filter(w);
  write_json(w, options.throttle);
  return t;
}

std::string take_tuple(std::string_view queue, int64_t limit, uint64_t timeout, bool with_requests) {
  std::string t;
  svc::mp::Writer(t).array(4).str(queue).integer(limit).uint(timeout).boolean(with_requests);
  return t;
}

// ---- flags ----

void add_common_flags(svc::FlagSet& set, const FlagSpec& spec, Flags* f) {
  const std::string p = spec.prefix;
  // The add_ calls take no default, so what stands in the fields beforehand is the value an absent
  // flag leaves. This also covers flags that are not registered below: without `batching`,
  // batch_size stays at the spec's value.
  f->senders = spec.senders;
  f->select_size = spec.select_size;
  f->batch_size = spec.batch_size;
  f->poll_sleep = spec.poll_sleep.value_or(nanoseconds(0));
  f->flush_time = spec.flush_time;
  f->enabled = spec.enabled;
  set.add_string("cfg", &f->cfg, "Jorvane node config file");
  set.add_int(p + "-senders", &f->senders, with_word(spec.senders_help, spec));
  set.add_duration("config-reload-time", &f->config_reload_time, "Time period between node config file reload");
  set.add_int(p + "-select-size", &f->select_size, "Upper limit of select() request from a tarantool");
  if (spec.batching)
    set.add_int(p + "-batch-size", &f->batch_size, with_word("Upper limit for requests batch we send to an API", spec));
  if (spec.poll_sleep)
    set.add_duration(p + "-poll-sleep-time", &f->poll_sleep,
                     with_word("For how long tarantool requests poller sleep if there is no more request", spec));
  set.add_duration(p + "-poll-restart-time", &f->poll_restart,
                   with_word("Frequency of tarantool requests poller restart (reconnect) in a case of serious error",
                             spec));
  if (spec.batching)
    set.add_duration(p + "-sender-flush-time", &f->flush_time,
                     with_word("Frequency of requests batch enforced send to an API even if req-batch-size is not "
                               "yet reached",
                               spec));
  set.add_string("log-level", &f->log_level, kLogLevelHelp);
  set.add_duration("stats-log-time", &f->stats_log_time, "Frequency of statistics logging");
  set.add_bool("enabled", &f->enabled, "Toggles a job execution");
}

std::string job_usage(const svc::FlagSet& set, std::string_view description) {
  return "Usage: " + set.program() + " [OPTIONS]\n\n" + std::string(description) + "\n\nOptions:\n" +
         set.defaults() + "\n";
}

nanoseconds flush_interval(nanoseconds flush, std::mt19937_64& rng) {
  constexpr int64_t kJitterShare = 5;
  // Below 5 ns the quotient is 0 and the upper bound would be -1, under the lower bound, which the
  // distribution does not allow.
  if (flush.count() < kJitterShare) return flush;
  // The bounds are inclusive, hence the -1. A flush time of 10 s gets 0 to just under 2 s on top,
  // so senders started together drift apart instead of flushing in step.
  std::uniform_int_distribution<int64_t> extra(0, flush.count() / kJitterShare - 1);
  return flush + nanoseconds(extra(rng));
}

// ---- the job ----

QueueJobBase::QueueJobBase(const JobInfo& info, bool daemon, JobEnv env, StartTexts texts)
    : info_(info), daemon_(daemon), env_(env), texts_(std::move(texts)) {}

QueueJobBase::~QueueJobBase() {
  // The cancel has to precede the joins, because the task loops end only when their context does.
  tasks_ctx_.cancel();
  std::lock_guard lock(tasks_mu_);
  for (std::thread& t : tasks_)
    if (t.joinable()) t.join();
}

Status QueueJobBase::init_flag_set(const CmdLine& cmd_line, const FlagSpec& spec) {
  Result<std::string> level = jorvane_log_level();
  if (!level) return new_jerror(kInvalidOption, name(), level.error());
  // Set before -log-level is registered, so the configured level is the default and the command
  // line can override it.
  flags_.log_level = *level;
  set_ = std::make_unique<svc::FlagSet>(name());
  set_->set_usage([this] { return job_usage(*set_, info_.description); });
  if (spec.store_queue) {
    add_common_flags(*set_, spec, &flags_);
  } else {
    flags_.enabled = spec.enabled;
    set_->add_string("cfg", &flags_.cfg, "Jorvane node config file");
    set_->add_duration("config-reload-time", &flags_.config_reload_time, "Time period between node config file reload");
    set_->add_string("log-level", &flags_.log_level, kLogLevelHelp);
    set_->add_bool("enabled", &flags_.enabled, "Toggles a job execution");
  }
  // This hook and after_flags are virtual, so init_flag_set must run on a fully constructed job;
  // called from this class's constructor it would not reach the derived versions.
  add_flags(*set_);
  if (Status st = parse_flags(*set_, cmd_line.args_for_job(name())); !st.ok()) return st;
  // The logger is built after the parse because it needs the final level, and before after_flags
  // so that the hook can log.
  Result<svc::Logger> log = component_logger(flags_.log_level, name());
  if (!log) return new_jerror(kInvalidOption, name(), log.error());
  log_ = *log;
  return after_flags();
}

Status QueueJobBase::init_node_config() {
  Result<NodeConfig> cfg = get_node_config_ex(flags_.cfg, false);
  if (!cfg) return cfg.error();
  apply_environment(*cfg);
  // Only a flag that was really given overrides the file. Copying the default would overwrite the
  // section's switch at each reload.
  if (set_->is_set("enabled")) section_enabled(*cfg) = flags_.enabled;
  // Clamps come last so that they also bound what the environment and the command line have set.
  apply_clamps(*cfg);
  // A failed read returns before this point, so the previous configuration stays in use.
  node_config_.store(std::make_shared<const NodeConfig>(std::move(*cfg)));
  return Status::success();
}

void QueueJobBase::go(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(task));
}

void QueueJobBase::restart_loop(const svc::Context& ctx, const std::string& failed, const std::string& done,
                                bool count, const std::function<Status()>& work) {
  while (!ctx.done()) {
    Status st = work();
    // An error that arrives together with the stop is neither logged nor counted.
    if (ctx.done()) return;
    if (!st.ok()) {
      if (count) report_jerror_metrics(st, registry());
      log_.error(failed).err(st.error()).send();
    } else {
      log_.debug(done).send();
    }
    // The pause follows success as well, so work that returns at once does not spin.
    clock().sleep(ctx, flags_.poll_restart);
  }
}

void QueueJobBase::config_reloader(const svc::Context& ctx) {
  while (!ctx.done()) {
    Status st = init_node_config();
    if (!st.ok()) {
      const Error* j = find_jerror(st.error());
      if (count_reload_errors_) {
        // An error that already carries the initialization code is reported as it is; anything
        // else is counted under that code and the job's name.
        if (j != nullptr && j->code() == kInitialization)
          report_jerror_metrics(st, registry());
        else
          report_error_metrics(kInitialization, name(), st, registry());
      }
      log_.error("can't load node config").err(st.error()).send();
    } else {
      log_.info("node config reloaded").send();
      // Published only after a successful load, and this is what the wait in `work` looks for.
      // Callers still holding the previous client keep it alive through their shared pointer.
      api_.store(make_api(*node_config()));
    }
    nanoseconds pause = flags_.config_reload_time;
    if (!node_config()) pause = std::min<nanoseconds>(pause, kFirstReloadCap);
    clock().sleep(ctx, pause);
  }
}

Status QueueJobBase::connection_checker_do(const svc::Context& ctx) {
  log_.debug("jstore connection checker start").send();
  // Loaded once per connection: a reload that changes the store's address takes effect only when
  // the checker connects again.
  std::shared_ptr<const NodeConfig> cfg = node_config();
  if (!cfg) return new_jerror(invalid_config_code_, name(), Error("invalid node config"));
  // Checked before the cast to uint16_t, which would silently turn 65537 into port 1.
  if (cfg->jstore.port < 0 || cfg->jstore.port > kMaxPort)
    return new_jerror(kLocalStore, name(), Error("invalid jstore port: " + std::to_string(cfg->jstore.port)));
  svc::StoreClientOptions options =
      metered_store_options(name(), {}, on_store_bytes_received(), {}, registry());
  Result<StoreConnectionPtr> conn =
      StoreConnection::connect(name(), cfg->jstore.host, static_cast<uint16_t>(cfg->jstore.port), options);
  if (!conn) return conn.error();
  connection_.store(*conn);
  struct Drop {
    QueueJobBase* job;
    StoreConnectionPtr conn;
    ~Drop() {
      // The holder is emptied first so that new readers find no connection; those that loaded it
      // earlier see their calls fail after the close. As a destructor this covers both the failed
      // ping and the stop.
      job->connection_.store(nullptr);
      conn->close();
    }
  } drop{this, *conn};
  while (clock().sleep(ctx, env_.ping_period)) {
    // The wait for a reply is bounded by the restart time. With the defaults, a silent store is
    // dropped about 6 s after its last good ping: 1 s of pause and 5 s of waiting.
    if (Status st = drop.conn->ping(flags_.poll_restart); !st.ok()) return st;
  }
  return Status::success();
}

void QueueJobBase::connection_checker(const svc::Context& ctx) {
  while (!ctx.done()) {
    Status st = connection_checker_do(ctx);
    if (ctx.done()) return;
    if (!st.ok()) {
      report_jerror_metrics(st, registry());
      log_.error("jstore connection checker done with error").err(st.error()).send();
    } else {
      log_.debug("jstore connection checker done").send();
    }
    clock().sleep(ctx, flags_.poll_restart);
  }
}

void QueueJobBase::stats_logger(const svc::Context& ctx) {
  // Sleeps first, so the first statistics line appears one full period after the start.
  while (clock().sleep(ctx, flags_.stats_log_time)) {
    svc::Event e = log_.info(stats_message_);
    log_stats(e);
    e.send();
  }
}

std::shared_ptr<svc::japi::Api> QueueJobBase::make_api(const NodeConfig& cfg) const {
  // The client gets its own copy of the API section and does not depend on the lifetime of `cfg`.
  return std::make_shared<svc::japi::Api>(std::make_shared<const svc::japi::ApiConfig>(cfg.api), name(), log_,
                                          svc::japi::ApiOptions{env_.clock, env_.registry});
}

Status QueueJobBase::write_back(const NodeConfig& cfg) const {
  if (Status st = cfg.write_ex(flags_.cfg, false); !st.ok())
    return new_jerror(kDataProcessing, name(), Error::wrap("can't write config file: %w", st.error()));
  return Status::success();
}

Status QueueJobBase::work(const svc::Context& ctx) {
  if (Status st = init_node_config(); !st.ok()) return new_jerror(config_error_code_, name(), st);
  std::shared_ptr<const NodeConfig> cfg = node_config();
  // What is written back already includes the environment overrides, a given -enabled flag and the
  // clamps. A disabled job writes it too, since the switch is checked only below.
  if (!daemon_) return write_back(*cfg);
  // Returning success here does not end a daemon: `start` runs the work again after the retry
  // period and reads the file anew, so a job enabled later gets going without a restart.
  if (!enabled_in(*cfg)) {
    log_.info(texts_.disabled).send();
    return Status::success();
  }
  if (cfg->mode.string() == Mode::kFiltering) {
    log_.info(svc::format_text(texts_.mode_skip, {cfg->mode.string()})).send();
    return Status::success();
  }
  // From here on the function returns only when `ctx` stops. An earlier return would let `start`
  // run the work again and launch a second set of tasks beside the first.
  start_config_reloader(ctx);
  while (!api()) {
    if (!clock().sleep(ctx, env_.api_poll)) return Status::success();
  }
  go([this, ctx] { connection_checker(ctx); });
  if (!clock().sleep(ctx, env_.first_connection_pause)) return Status::success();
  go([this, ctx] { stats_logger(ctx); });
  start_pipeline(ctx);
  ctx.wait();
  return Status::success();
}

Status QueueJobBase::run(const svc::Context& ctx) {
  if (!texts_.start.empty()) log_.info(texts_.start).send();
  Status st = work(ctx);
  if (st.ok()) {
    if (!texts_.done.empty()) log_.info(texts_.done).send();
    return st;
  }
  Status coded = new_jerror(kRunFailed, name(), st);
  log_.error(texts_.done_error).err(coded.error()).send();
  return coded;
}

Status QueueJobBase::start(const svc::Context& parent) {
  // A child context lets the end of this function stop the job's tasks without stopping the
  // caller's context.
  svc::Context ctx = parent.child();
  tasks_ctx_ = ctx;
  // Assigned only in one-shot mode. A daemon's failures go to the log and the metrics, not to the
  // caller.
  Status out;
  if (!daemon_) {
    out = run(ctx);
  } else {
    if (pre_create_error_metrics_) register_error_metrics(name(), registry());
    while (!ctx.done()) {
      Status st = run(ctx);
      report_jerror_metrics(st, registry());
      if (!clock().sleep(ctx, retry_period())) break;
    }
  }
  // Needed before the joins: a one-shot run gets here with a live context, and tasks started by
  // the job would otherwise keep running.
  ctx.cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The threads are taken out under the lock but joined without it, so a task that is just
    // calling `go` can still finish. A thread added after the swap is joined by the destructor.
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
  return out;
}

}  // namespace jorvane::jcli::queue
