// The credential-stuffing export job (see credstuff_job.h).
#include "credstuff_job.h"

#include <thread>

#include "jobs/pii/pii.h"
#include "jobs/reqstrip/reqstrip.h"

namespace jorvane::jcli::credstuff {

namespace mp = svc::mp;
using namespace std::chrono_literals;

namespace {

constexpr auto kEnabledRetry = 10s;
// A lower limit, not a fixed time; see retry_period.
constexpr auto kDisabledRetryMin = 1h;
// The take is made with a timeout of 0, so this pause is what keeps an empty queue from being
// polled in a tight loop.
constexpr auto kEmptyQueuePause = 500ms;
constexpr uint64_t kProcessorTtr = 300;
constexpr int64_t kSendersPerProcessor = 4;

const queue::FlagSpec& flag_spec() {
  static const queue::FlagSpec spec = [] {
    queue::FlagSpec s;
    s.prefix = "req";
    s.word = "requests";
    // The lower bound of 1 covers hardware_concurrency returning 0 for an unknown number. With 6
    // processors the default is 24 senders.
    s.senders = kSendersPerProcessor * std::max<int64_t>(1, std::thread::hardware_concurrency());
    s.select_size = 10;
    s.poll_sleep = std::nullopt;
    // What the poller takes in one call is handled by one sender as one unit, so there is no
    // regrouping and no batch size to set.
    s.batching = false;
    s.senders_help = "Amount of HTTP clients simultaneously processing requests";
    return s;
  }();
  return spec;
}

const queue::StartTexts& start_texts() {
  static const queue::StartTexts texts{"synchronization start", "synchronization skipped (disabled)",
                                       "synchronization skipped for node mode: %v", "synchronization done with error",
                                       "synchronization done"};
  return texts;
}

// A metric that cannot be registered yields a null pointer instead of an error, because the
// constructor using this has no way to return one.
std::shared_ptr<svc::Counter> stat_metric(svc::Registry& r, const char* name) {
  Result<std::shared_ptr<svc::Counter>> c = r.counter(name);
  return c ? *c : nullptr;
}

// The hash as the logs may show it.
std::string shown(const std::string& hash) { return hash.substr(0, kHashPrefix); }

// One credential found in one request. The id leads back to the task, and hash and type together
// decide whether the cloud's answer matches.
struct CredStuffEntry {
  uint64_t id = 0;
  std::string hash;
  sreq::Point point;
  uint64_t type = 0;
  sreq::Request request;
};

}  // namespace

// Expects the task list as the first element of the reply, [[{"task_id": 3, "request": ...},
// ...]]; further outer elements are not read. One malformed task fails the whole reply, so a
// partial result is never returned.
Result<Tasks> parse_tasks(const mp::Value& data) {
  Tasks out;
  // A reply without a list means no tasks, not an error, and the poller pauses on it.
  if (data.kind() != mp::Kind::array || data.count().value_or(0) == 0) return out;
  mp::Elements top(data);
  mp::Value list;
  top.next(&list);
  if (list.kind() != mp::Kind::array) return Error("Invalid response from tarantool");
  mp::Elements it(list);
  mp::Value task;
  while (it.next(&task)) {
    if (task.kind() != mp::Kind::map) return Error("Invalid task");
    std::optional<uint64_t> id;
    std::optional<std::string_view> request;
    mp::Elements kv(task);
    mp::Value k, v;
    while (kv.next(&k) && kv.next(&v)) {
      // Keys may come in any order. Unknown ones are passed over, and a key that is not a text
      // becomes an empty one, which matches neither name.
      std::string_view key = k.as_str().value_or("");
      // Only the unsigned kind counts as an id; another kind leaves it empty and fails the check
      // after the loop.
      if (key == "task_id") id = v.kind() == mp::Kind::uint ? v.as_uint() : std::nullopt;
      if (key == "request") request = v.as_str_or_bin();
    }
    if (!id) return Error("Invalid task id");
    if (!request) return Error("Invalid request");
    // emplace keeps the first entry and reports false for a repeated id, which is treated as an
    // error. The request bytes are copied out of the reply here.
    if (!out.emplace(*id, std::string(*request)).second)
      return Error(svc::format_text("Task with ID %d already exists", {std::to_string(*id)}));
  }
  return out;
}

Job::Stats::Stats(svc::Registry& r)
    : tarantoolRequests(stat_metric(r, "jorvane_jcli_credstuff_tnt_requests")),
      tarantoolAcks(stat_metric(r, "jorvane_jcli_credstuff_tnt_acks")),
      tarantoolAcksFailed(stat_metric(r, "jorvane_jcli_credstuff_tnt_acks_failed")),
      requestsProcessed(stat_metric(r, "jorvane_jcli_credstuff_requests_processed")),
      requestsFailed(stat_metric(r, "jorvane_jcli_credstuff_requests_failed")) {}

Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : QueueJobBase(info, daemon, env, start_texts()),
      stats_(*env.registry),
      export_period_(job_export_period_name(kJobName), *env.registry),
      req_queue_(std::make_unique<svc::SlotChannel<Tasks>>(*env.clock)) {
  config_error_code_ = kRunFailed;
  pre_create_error_metrics_ = true;
}

Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  // Flags are read after construction because reading them can fail, and a constructor cannot
  // return a Status.
  if (Status st = job->init_flag_set(cmd_line, flag_spec()); !st.ok()) return queue::new_job_error(kJobName, st);
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

void Job::add_flags(svc::FlagSet& set) { processor_options_.add_flags(set); }

Status Job::after_flags() { return processor_options_.parse(kJobName, kProcessorTtr, "no_ack"); }

void Job::apply_environment(NodeConfig& cfg) {
  // The variable overrides the configuration both ways: true disables the job, false enables it,
  // and when it is not set the configured value stays.
  if (std::optional<bool> apid_only = bool_env("JORVANE_APID_ONLY")) cfg.credstuff.enabled = !*apid_only;
}

std::chrono::nanoseconds Job::retry_period() const {
  std::shared_ptr<const NodeConfig> cfg = node_config();
  // A missing configuration is treated like an enabled job, so it is tried again after 10 seconds.
  if (!cfg || cfg->credstuff.enabled) return kEnabledRetry;
  // For a disabled job a period of 10 minutes is raised to 1 hour, while one of 3 hours is kept.
  return std::max<std::chrono::nanoseconds>(cfg->credstuff.period, kDisabledRetryMin);
}

void Job::log_stats(svc::Event& e) const {
  e.unum("jstoreRequests", stats_.tarantoolRequests.load())
      .unum("jstoreAcks", stats_.tarantoolAcks.load())
      .unum("jstoreAcksFailed", stats_.tarantoolAcksFailed.load())
      .unum("requestsProcessed", stats_.requestsProcessed.load())
      .unum("requestsFailed", stats_.requestsFailed.load());
}

void Job::start_pipeline(const svc::Context& ctx) {
  const int64_t n = queue::task_count(flags_.senders);
  for (int64_t i = 0; i < n; ++i) {
    // Each task handles one take after another until the receive ends without a value. The context
    // is captured by value because the task outlives this call.
    go([this, ctx] {
      for (;;) {
        auto got = req_queue_->receive(ctx);
        if (got.end != svc::SlotChannel<Tasks>::End::value) return;
        // An error concerns only the current tasks: it is reported and logged, and the sender goes
        // on to the next ones.
        if (Status st = requests_sender_do(ctx, *got.value); !st.ok()) {
          report_jerror_metrics(st, registry());
          log().error("can't process tasks").err(st.error()).send();
        }
      }
    });
  }
  go([this, ctx] {
    // Every restart goes through requests_poller_do from its beginning, so the processor is
    // registered again, on the connection current at that time.
    restart_loop(ctx, "jstore requests poller done with error", "jstore requests poller done", true,
                 [this, ctx] { return requests_poller_do(ctx); });
  });
}

Result<Tasks> Job::get_tasks(queue::StoreConnection& conn) {
  log().debug(svc::format_text("getting tasks from tarantool: limit=%d, timeout=%d",
                               {std::to_string(flags_.select_size), "0"}))
      .send();
  const std::string tuple = queue::take_tuple(kQueueId, flags_.select_size, 0, true);
  // Both a failed call and a reply that cannot be read are reported as local store errors with the
  // "GetTasks: " prefix.
  auto fail = [](const Error& e) { return new_jerror(kLocalStore, kJobName, Error::wrap("GetTasks: %w", e)).error(); };
  Result<svc::StoreReply> reply = conn.call("jorvane.requests_processing.take", tuple);
  if (!reply) return fail(reply.error());
  Result<Tasks> tasks = parse_tasks(reply->data());
  if (!tasks) return fail(tasks.error());
  if (tasks->empty())
    log().debug("no tasks received from tarantool").send();
  else
    log().debug(svc::format_text("received %d tasks from tarantool", {std::to_string(tasks->size())})).send();
  return tasks;
}

Status Job::requests_poller_do(const svc::Context& ctx) {
  log().debug("jstore requests poller start").send();
  queue::StoreConnectionPtr conn = connection();
  if (!conn) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
  log().debug(svc::format_text("registering processor: %s", {kQueueId})).send();
  // Registration comes before the first take; the option map has the single entry cred_stuff =
  // true.
  const std::string tuple = queue::register_tuple(kQueueId, processor_options_,
                                                  [](mp::Writer& w) { w.map(1).str("cred_stuff").boolean(true); });
  if (Result<svc::StoreReply> r = conn->call("jorvane.requests_processing.register", tuple); !r) return r.error();
  log().debug(svc::format_text("processor registered: %s", {kQueueId})).send();
  while (!ctx.done()) {
    Result<Tasks> tasks = get_tasks(*conn);
    // Leaves the run on the first failed take; the restart loop decides when to begin again.
    if (!tasks) return tasks.error();
    if (tasks->empty()) {
      clock().sleep(ctx, kEmptyQueuePause);
      continue;
    }
    export_period_.refresh_input();
    // The size is read before the tasks are moved into the queue below, since a moved-from
    // container can no longer be relied on for it.
    stats_.tarantoolRequests.add(tasks->size());
    log().debug("jstore requests poller got requests").unum("requests", tasks->size()).send();
    if (req_queue_->send(ctx, std::move(*tasks)) != svc::SlotChannel<Tasks>::End::value) return Status::success();
  }
  return Status::success();
}

// Called from the exit guard in requests_sender_do with the complete batch, so tasks that failed
// to parse or serialize are acknowledged as well.
void Job::acknowledge(queue::StoreConnection* conn, const Tasks& tasks) {
  std::vector<uint64_t> ids;
  for (const auto& [id, bytes] : tasks) ids.push_back(id);
  // Counts every task of the batch, whatever its outcome and even without a connection: a batch of
  // 10 with 2 bad requests adds 10 here and 2 to requestsFailed.
  stats_.requestsProcessed.add(ids.size());
  std::string list;
  // Builds the inner part of a JSON list for the logs: ids 3, 7 and 9 give "3,7,9".
  for (uint64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  if (conn == nullptr) {
    log().debug("no jstore connection: tasks not acknowledged").raw_json("tasks", "[" + list + "]").send();
    return;
  }
  log().debug(svc::format_text("acknowledging tasks: %v", {"[" + list + "]"})).send();
  std::string tuple;
  mp::Writer w(tuple);
  // The tuple is [queue id, [id, id, ...]]; the inner length must equal the number of ids written
  // by the loop after it.
  w.array(2).str(kQueueId).array(static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) w.uint(id);
  if (Result<svc::StoreReply> r = conn->call("jorvane.requests_processing.ack", tuple); r) {
    stats_.tarantoolAcks.add(ids.size());
  } else {
    stats_.tarantoolAcksFailed.add(ids.size());
    log().error("can't acknowledge tasks").err(r.error()).raw_json("tasks", "[" + list + "]").send();
  }
}

// Works in four phases: read the credentials of all requests, ask the cloud about them in one
// call, mark the requests that match, then strip, mask and export those. A bad request drops out
// alone; a failed cloud call ends the whole batch.
Status Job::requests_sender_do(const svc::Context& ctx, const Tasks& tasks) {
  // A missing connection does not stop the work; only the acknowledgement at the end is left out.
  queue::StoreConnectionPtr conn = connection();
  std::shared_ptr<svc::japi::Api> api = this->api();
  // Tested before the guard is set up, so an empty batch sends no acknowledgement.
  if (tasks.empty()) {
    log().debug("no tasks received").send();
    return Status::success();
  }
  // The destructor acknowledges on every return below, the error returns included, so a batch
  // whose check or export failed is acknowledged too. The guard holds a raw pointer and a
  // reference; conn is declared before it and so is destroyed after it.
  struct AckOnExit {
    Job* job;
    queue::StoreConnection* conn;
    const Tasks& tasks;
    ~AckOnExit() { job->acknowledge(conn, tasks); }
  } ack{this, conn.get(), tasks};

  // Reading: the entries of every request, by hash over the whole batch.
  std::map<std::string, std::vector<CredStuffEntry>> by_hash;
  for (const auto& [id, raw] : tasks) {
    log().debug("processing task").unum("id", id).send();
    sreq::Result<sreq::Request> req = sreq::NewRequest(raw);
    sreq::Result<std::vector<sreq::CredStuffValue>> items;
    // The credentials are read only from a request that parsed. Either error counts the request as
    // failed once, and the others go on.
    if (!req.err) items = req.value.CredStuffData();
    if (req.err || items.err) {
      log().error("task processing error").unum("id", id).err((req.err ? req.err : items.err).ToSvcError()).send();
      stats_.requestsFailed.add(1);
      continue;
    }
    // If the same hash occurs at two points of a request, the point and type of the later one
    // remain, and the cloud is asked about it once for that request.
    std::map<std::string, CredStuffEntry> of_request;  // one entry per hash, the later item
    for (const sreq::CredStuffValue& item : items.value) {
      log().debug("found credentials").str("point", item.Point.String()).send();
      of_request[item.Hash] = CredStuffEntry{id, item.Hash, item.Point, item.Type, req.value};
    }
    for (auto& [hash, entry] : of_request) {
      // Such a hash cannot supply a full prefix for the check. Only this entry is dropped, and the
      // hash stays out of the log line.
      if (hash.size() < kHashPrefix) {
        log().debug("credential hash too short to check, skipped").unum("id", id).str("point", entry.point.String()).send();
        continue;
      }
      log().debug("new entry")
          .str("hash", shown(hash))
          .unum("id", id)
          .str("point", entry.point.String())
          .unum("type", entry.type)
          .send();
      // The move comes after the log line, which still reads the entry. Requests 3 and 8 with the
      // same hash end up as two entries under one key.
      by_hash[hash].push_back(std::move(entry));
    }
  }
  if (by_hash.empty()) {
    log().debug("no entries found").send();
    return Status::success();
  }

  // The check: one filter per entry, by prefix.
  svc::japi::LeakedPasswordsRequest check;
  // Only the type and the prefix of a hash go to the cloud; the comparison with the full hash is
  // made here, on the answer. Two requests sharing a hash produce two filters.
  for (const auto& [hash, entries] : by_hash)
    for (const CredStuffEntry& e : entries) check.filters.push_back({e.type, shown(hash)});
  log().debug("sending leaked passwords API request").unum("count", check.filters.size()).send();
  // Tested only now, so a batch without credentials finishes well even when there is no API
  // client.
  if (!api) return new_jerror(kCloudApi, kJobName, Error("API client is not ready"));
  Result<svc::japi::LeakedPasswordsResponse> leaked = api->check_leaked_passwords(check, nullptr);
  if (!leaked) {
    log().error("leaked passwords API request error").err(leaked.error()).send();
    return new_jerror(kCloudApi, kJobName, leaked.error());
  }

  // Marking: every entry whose full hash came back with its type.
  log().debug("processing leaked passwords API response").send();
  // One hit per request, ordered by id. The pointers refer to elements inside by_hash, so by_hash
  // must not be changed from here until the hits are serialized.
  std::map<uint64_t, const CredStuffEntry*> hits;
  for (const auto& [key, rests] : leaked->body) {
    size_t colon = key.find(':');
    // A key must hold exactly one colon, between prefix and type: "ab:2" reads as prefix "ab" and
    // type 2, while "ab" and "a:b:2" are logged and skipped.
    if (colon == std::string::npos || key.find(':', colon + 1) != std::string::npos) {
      log().error("can't parse credential stuffing type").str("key", key).send();
      continue;
    }
    std::optional<uint64_t> type = svc::parse_decimal_digits(std::string_view(key).substr(colon + 1));
    if (!type) {
      log().error("can't parse credential stuffing type").str("key", key).err(Error("invalid syntax")).send();
      continue;
    }
    const std::string prefix = key.substr(0, colon);
    for (const std::string& rest : rests) {
      // The answer lists the remainders of hashes under a prefix, and joining both restores the
      // full hash. A miss is normal, as different hashes can share a prefix, and is passed over
      // silently.
      auto found = by_hash.find(prefix + rest);
      if (found == by_hash.end()) continue;
      for (const CredStuffEntry& e : found->second) {
        // The same hash under another type is not a match.
        if (e.type != *type) continue;
        // True once the request already has a match. Its negation is passed with the attack, so
        // for a request with two leaked credentials the first call gets true and the second false.
        const bool detected = hits.count(e.id) != 0;
        log().debug("entry for detects")
            .str("hash", shown(e.hash))
            .unum("id", e.id)
            .str("point", e.point.String())
            .unum("type", e.type)
            .boolean("detected", detected)
            .send();
        (void)e.request.AddCredStuffAttack(e.point, !detected);
        hits[e.id] = &e;
      }
    }
  }

  // Hits: stripped, masked, serialized.
  log().debug("preparing hits").unum("count", hits.size()).send();
  std::vector<std::string> kept;
  // The order matters: sensitive data is removed and masked before serializing, because the
  // serialized bytes are what is sent. If any step fails the hit is dropped and counted as failed,
  // so a request that could not be stripped or masked is not exported.
  for (const auto& [id, e] : hits) {
    if (sreq::Error err = reqstrip::RemoveSensitiveData(e->request)) {
      log().error("can't remove sensitive data from request").unum("id", id).err(err.ToSvcError()).send();
      stats_.requestsFailed.add(1);
      continue;
    }
    if (Status st = pii::MaskPIIData(e->request); !st.ok()) {
      log().error("can't mask sensitive data").str("hash", shown(e->hash)).unum("id", id).err(st.error()).send();
      stats_.requestsFailed.add(1);
      continue;
    }
    sreq::Result<std::string> bytes = e->request.Serialize();
    if (bytes.err) {
      log().error("can't serialize request").str("hash", shown(e->hash)).unum("id", id).err(bytes.err.ToSvcError()).send();
      stats_.requestsFailed.add(1);
      continue;
    }
    log().debug("adding hit")
        .str("hash", shown(e->hash))
        .unum("id", id)
        .str("point", e->point.String())
        .unum("type", e->type)
        .send();
    kept.push_back(std::move(bytes.value));
  }
  log().debug("sending hits to the API").unum("count", hits.size()).send();
  // Nothing is posted when no request matched or all matches were dropped; the batch still counts
  // as a success below.
  if (!kept.empty()) {
    svc::japi::HitsExporter exporter(*api, static_cast<uint32_t>(kept.size()));
    for (const std::string& h : kept) {
      // An encoding failure returns before export_batch, so none of this batch's hits are posted.
      if (Status st = exporter.add_hit(h); !st.ok()) {
        process_logger().error("failed to encode data").err(st.error()).send();
        return st;
      }
    }
    if (Result<nlohmann::json> r = exporter.export_batch(svc::japi::CallContext(ctx)); !r)
      return new_jerror(kCloudApi, kJobName, r.error());
  }
  // Reached also when no credential had leaked, since the check itself went through. A batch
  // without any entries returned earlier and does not get here.
  export_period_.succeed();
  return Status::success();
}

}  // namespace jorvane::jcli::credstuff
