// The blocked-request statistics export job (see blkexp_job.h).
#include "blkexp_job.h"

#include <map>
#include <thread>

namespace jorvane::jcli::blkexp {

namespace mp = svc::mp;
using namespace std::chrono_literals;

namespace {

// Pause handed out by retry_period() while node_config() is still null, as there is no
// blkexp.period to read yet.
constexpr auto kNoConfigRetry = 10s;
constexpr auto kPollSleep = 500ms;
// With 8 hardware threads the default is 4 * 8 = 32 senders. start_pipeline() uses the same count
// for ackers, so raising this grows both groups.
constexpr int64_t kSendersPerCpu = 4;
constexpr int kForbidden = 403;
constexpr int kTooManyRequests = 429;

// The spec is built on the first call and shared afterwards. Select and batch sizes are equal, so
// by default one full read of 500 is already a batch to post, and the 30s flush time matters for
// the smaller reads.
const queue::FlagSpec& flag_spec() {
  static const queue::FlagSpec spec = [] {
    queue::FlagSpec s;
    s.prefix = "stat";
    s.word = "stats";
    // hardware_concurrency() may return 0 when the count is unknown. The max() then still yields 4
    // senders; without it nothing would drain snd_queue_.
    s.senders = kSendersPerCpu * std::max<int64_t>(1, std::thread::hardware_concurrency());
    s.select_size = 500;
    s.batch_size = 500;
    s.poll_sleep = std::nullopt;  // its own help text, below
    s.flush_time = 30s;
    s.senders_help = "Amount of HTTP clients simultaneously sending stats batches";
    return s;
  }();
  return spec;
}

const queue::StartTexts& start_texts() {
  static const queue::StartTexts texts{"stats export start", "stats export skipped (disabled)",
                                       "stats export skipped for node mode: %v", "stats export done with error",
                                       "stats export done"};
  return texts;
}

using queue::stat_metric;

// Names the offending key and the kind that was found, for example "key hit_count has wrong type
// string". The tests compare this text literally.
Error wrong_kind(std::string_view key, const mp::Value& v) {
  return Error("jstore blocked stat: key " + std::string(key) + " has wrong type " +
               std::string(mp::type_name(v.kind())));
}

// Fills one Stat from a msgpack map, taking the keys in whatever order they come. A key that is
// absent or nil leaves the field at its default, so a record without an id decodes with an empty
// Id. The first value of a wrong kind stops the decoding and is reported.
Status decode_stat(const mp::Value& rec, Stat* out) {
  if (rec.kind() != mp::Kind::map) return wrong_kind("<record>", rec);
  // Maps each optional text key to its Stat member so that one loop handles them all. A new text
  // field needs a row here, a member in Stat and a line in bucket_of().
  const std::pair<const char*, std::optional<std::string> Stat::*> texts[] = {
      {"client_uuid", &Stat::ClientUUID}, {"country", &Stat::Country},       {"domain", &Stat::Domain},
      {"attack_type", &Stat::AttackType}, {"datacenter", &Stat::DataCenter}, {"proxy_type", &Stat::ProxyType},
      {"block_rule_id", &Stat::BlockRuleID}};
  mp::Elements kv(rec);
  mp::Value k, v;
  // Key and value are both taken in the loop condition, so a continue or an unknown key leaves the
  // cursor on the next key. This also steps over nested values, such as an array under an unlisted
  // key.
  while (kv.next(&k) && kv.next(&v)) {
    // A key that is not a string becomes "", which matches no name below, so the entry is passed
    // over and does not fail the record.
    std::string_view key = k.as_str().value_or("");
    if (key == "id") {
      if (v.kind() == mp::Kind::nil) continue;
      std::optional<std::string_view> s = v.as_str();
      if (!s) return wrong_kind(key, v);
      out->Id = std::string(*s);
    } else if (key == "application_id") {
      if (v.kind() == mp::Kind::nil) continue;
      std::optional<int64_t> n = v.as_int();
      if (!n) return wrong_kind(key, v);
      out->AppId = *n;
    } else if (key == "timestamp" || key == "hit_count") {
      if (v.kind() == mp::Kind::nil) continue;
      std::optional<uint64_t> n = v.as_uint();
      if (!n) return wrong_kind(key, v);
      (key == "timestamp" ? out->TimeStamp : out->HitCount) = *n;
    } else {
      for (const auto& [name, field] : texts) {
        if (key != name) continue;
        // Nil and the empty string stay distinct: nil gives an unset optional, while "" is stored
        // as a set, empty value and is sent that way.
        if (v.kind() == mp::Kind::nil) {
          out->*field = std::nullopt;
        } else if (std::optional<std::string_view> s = v.as_str()) {
          out->*field = std::string(*s);
        } else {
          return wrong_kind(key, v);
        }
      }
    }
  }
  return Status::success();
}

std::string ids_json(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace

// Unwraps the outer array, then decodes the records in order. One bad record fails the whole read,
// and the records decoded before it are discarded. [[{id:a},{id:b}]] gives two entries, [] and
// [[]] give none, and [1] is an error.
Result<std::vector<Stat>> parse_stats(const mp::Value& data) {
  std::vector<Stat> out;
  if (data.kind() != mp::Kind::array) return Error("jstore blocked stat: reply is not an array");
  // An empty outer array has no inner list to take, so it must return here; the kind check on the
  // list below would otherwise turn "nothing waits" into an error.
  if (data.count().value_or(0) == 0) return out;
  mp::Elements top(data);
  mp::Value list;
  top.next(&list);
  if (list.kind() != mp::Kind::array) return Error("jstore blocked stat: records are not an array");
  out.reserve(list.count().value_or(0));
  mp::Elements it(list);
  mp::Value rec;
  while (it.next(&rec)) {
    Stat s;
    if (Status st = decode_stat(rec, &s); !st.ok()) return st.error();
    out.push_back(std::move(s));
  }
  return out;
}

// Id and Instance are left out on purpose: they serve the acknowledgement in flush() and are no
// part of the posted body.
svc::japi::BlockedBucket bucket_of(const Stat& s) {
  svc::japi::BlockedBucket b;
  b.app_id = s.AppId;
  b.timestamp = s.TimeStamp;
  b.hit_count = s.HitCount;
  b.client_uuid = s.ClientUUID;
  b.country = s.Country;
  b.domain = s.Domain;
  b.attack_type = s.AttackType;
  b.datacenter = s.DataCenter;
  b.proxy_type = s.ProxyType;
  b.block_rule_id = s.BlockRuleID;
  return b;
}

// Decides on the status alone. 204 and 422 give true; 403 and 429 are cut out of the 4xx range;
// whatever lies outside both ranges, such as -1, 304 or 503, gives false.
bool answered(int status) {
  if (status >= 200 && status < 300) return true;
  return status >= 400 && status < 500 && status != kForbidden && status != kTooManyRequests;
}

// These counters count records, not batches or calls: one posted batch of 500 adds 500 to apiSent.
Job::Stats::Stats(svc::Registry& r)
    : tntGets(stat_metric(r, "jorvane_jcli_blkexp_tnt_gets")),
      tntAcks(stat_metric(r, "jorvane_jcli_blkexp_tnt_acks")),
      tntAcksFailed(stat_metric(r, "jorvane_jcli_blkexp_tnt_acks_failed")),
      apiSent(stat_metric(r, "jorvane_jcli_blkexp_api_send")),
      apiSentFailed(stat_metric(r, "jorvane_jcli_blkexp_api_sent_failed")) {}

// Both channels exist as soon as the job is constructed, so flush() and the poller and acker
// functions can be called directly without start_pipeline().
Job::Job(const JobInfo& info, bool daemon, queue::JobEnv env)
    : QueueJobBase(info, daemon, env, start_texts()),
      stats_(*env.registry),
      export_period_(job_export_period_name(kJobName), *env.registry),
      snd_queue_(std::make_unique<svc::SlotChannel<std::vector<Stat>>>(*env.clock)),
      ack_queue_(std::make_unique<svc::SlotChannel<AckList>>(*env.clock)) {
  pre_create_error_metrics_ = true;
}

// The constructor is private, hence the plain new instead of make_shared. Flags are set up after
// construction because a virtual override such as add_flags() is reached only once the object is a
// complete Job.
Result<std::shared_ptr<Job>> Job::create(const JobInfo& info, const CmdLine& cmd_line, bool daemon,
                                         queue::JobEnv env) {
  std::shared_ptr<Job> job(new Job(info, daemon, env));
  if (Status st = job->init_flag_set(cmd_line, flag_spec()); !st.ok()) return new_jerror(kInitialization, kJobName, st).error();
  return job;
}

Result<JoberPtr> new_job(const CmdLine& cmd_line, bool daemon) {
  return queue::new_job_of<Job>(kJobName, cmd_line, daemon);
}

// Registers the flag that flag_spec() leaves out by setting poll_sleep to nullopt. The default is
// stored first, so it holds when the flag is not given.
void Job::add_flags(svc::FlagSet& set) {
  flags_.poll_sleep = kPollSleep;
  set.add_duration("stat-poll-sleep-time", &flags_.poll_sleep,
                   "For how long tarantool stats poller sleep if there is no more data");
}

// The local shared_ptr keeps this config alive while its period is read, even if the job switches
// to another one meanwhile.
std::chrono::nanoseconds Job::retry_period() const {
  std::shared_ptr<const NodeConfig> cfg = node_config();
  return cfg ? std::chrono::nanoseconds(cfg->blkexp.period) : std::chrono::nanoseconds(kNoConfigRetry);
}

// The counters are loaded one after another, so a line logged while the pipeline runs may mix
// values from slightly different moments.
void Job::log_stats(svc::Event& e) const {
  e.unum("tntGets", stats_.tntGets.load())
      .unum("tntAcks", stats_.tntAcks.load())
      .unum("tntAcksFailed", stats_.tntAcksFailed.load())
      .unum("apiSent", stats_.apiSent.load())
      .unum("apiSentFailed", stats_.apiSentFailed.load());
}

// Starts n senders, n ackers and one poller, joined by snd_queue_ (poller to senders) and
// ack_queue_ (senders to ackers). With n = 32 that makes 65 tasks. Each task captures its own copy
// of ctx.
void Job::start_pipeline(const svc::Context& ctx) {
  const int64_t n = queue::task_count(flags_.senders);
  for (int64_t i = 0; i < n; ++i) {
    go([this, ctx] {
      queue::run_sender<Stat>(ctx, clock(), *snd_queue_, flags_.select_size, flags_.batch_size, flags_.flush_time,
                              [this, ctx](std::vector<Stat>& batch) { flush(ctx, batch); });
    });
  }
  for (int64_t i = 0; i < n; ++i) {
    go([this, ctx] {
      restart_loop(ctx, "jstore stats acker done with error", "jstore stats acker done", true,
                   [this, ctx] { return stats_acker_do(ctx); });
    });
  }
  go([this, ctx] {
    restart_loop(ctx, "jstore stats poller done with error", "jstore stats poller done", false,
                 [this, ctx] { return stats_poller_do(ctx); });
  });
}

// Loops until the context ends or the send queue does, both reported as success. An error return
// leaves the loop, and the restart loop around it calls this function again, which picks up a
// fresh connection.
Status Job::stats_poller_do(const svc::Context& ctx) {
  log().debug("jstore stats poller start").send();
  queue::StoreConnectionPtr conn = connection();
  if (!conn) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
  std::string tuple;
  // The call takes one argument, the record limit. It is the same for each read, so the tuple is
  // encoded once before the loop.
  mp::Writer(tuple).array(1).integer(flags_.select_size);
  while (!ctx.done()) {
    Result<svc::StoreReply> reply = conn->call("jorvane.blocked_stat.read", tuple);
    if (!reply) return reply.error();
    Result<std::vector<Stat>> got = parse_stats(reply->data());
    if (!got) return new_jerror(kLocalStore, kJobName, got.error());
    if (got->empty()) {
      clock().sleep(ctx, flags_.poll_sleep);
      continue;
    }
    // The instance is taken from the very connection that did the read. stats_acker_do() compares
    // it with the connection it finds later, so it must be set before the records are moved into
    // the queue.
    for (Stat& s : *got) s.Instance = conn->instance_uuid();
    export_period_.refresh_input();
    stats_.tntGets.add(got->size());
    log().debug("jstore stats poller got stats").unum("stats", got->size()).send();
    // The move empties the vector, so the size has to be counted and logged above. If the queue
    // ends instead of taking the records, they have not been acknowledged and remain the store's
    // to offer again.
    if (snd_queue_->send(ctx, std::move(*got)) != svc::SlotChannel<std::vector<Stat>>::End::value)
      return Status::success();
  }
  return Status::success();
}

// The return value means "acknowledge", not "succeeded": a batch rejected with 400 is counted in
// apiSentFailed and still returns true.
bool Job::send_data(const svc::Context& ctx, const std::vector<Stat>& batch) {
  const int64_t n = static_cast<int64_t>(batch.size());
  std::shared_ptr<svc::japi::Api> api = this->api();
  if (!api) {
    log().error("stats sender failed").err(Error("API client is not ready")).num("batch size", n).send();
    stats_.apiSentFailed.add(batch.size());
    return false;
  }
  svc::japi::BlockedStats body;
  body.buckets.reserve(batch.size());
  for (const Stat& s : batch) body.buckets.push_back(bucket_of(s));
  svc::japi::RetryStatistics attempts;
  Result<nlohmann::json> r = api->send_blocked_stats(svc::japi::CallContext(ctx, &attempts), body);
  // The client may try several times, and the last attempt decides. An empty list means that no
  // attempt was recorded and maps to -1, which answered() refuses.
  const int status = attempts.attempts.empty() ? -1 : attempts.attempts.back().status_code;
  if (!r) {
    log().error("stats sender failed").err(r.error()).num("batch size", n).send();
    stats_.apiSentFailed.add(batch.size());
    return answered(status);
  }
  stats_.apiSent.add(batch.size());
  export_period_.succeed();
  log().debug("stats sender succeed").num("batch size", n).send();
  return true;
}

// Runs on a sender task as the callback of run_sender(). It posts the batch, then hands its ids to
// the ackers; an empty batch makes no post.
void Job::flush(const svc::Context& ctx, std::vector<Stat>& batch) {
  if (batch.empty()) return;
  if (!send_data(ctx, batch)) {
    log().warn("stats left unacknowledged: jstore offers them again").num("batch size", static_cast<int64_t>(batch.size())).send();
    return;
  }
  // Usually one instance; a batch that spans a store restart has two.
  std::map<std::string, std::vector<std::string>> by_instance;
  // Ids a and b read from instance X and c from instance Y become X:[a,b] and Y:[c], so each
  // AckList can be matched against a single instance.
  for (const Stat& s : batch) by_instance[s.Instance].push_back(s.Id);
  for (auto& [instance, ids] : by_instance) {
    // When the queue ends, the remaining groups are not handed over, and their records stay
    // unacknowledged although the cloud has answered them.
    if (ack_queue_->send(ctx, AckList{instance, std::move(ids)}) != svc::SlotChannel<AckList>::End::value) return;
  }
}

// Takes one AckList at a time and turns it into one store call. Several of these run at once on
// the shared ack_queue_.
Status Job::stats_acker_do(const svc::Context& ctx) {
  log().debug("jstore stats acker start").send();
  // Checked before the first receive so that a task started without a connection does not take a
  // list from the queue and then lose it.
  if (!connection()) return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
  while (!ctx.done()) {
    auto got = ack_queue_->receive(ctx);
    if (got.end != svc::SlotChannel<AckList>::End::value) return Status::success();
    const AckList& list = *got.value;
    if (list.ids.empty()) {
      log().debug("jstore stats acker got zero ids for ack").send();
      continue;
    }
    // The connection of this moment: ids read before a store restart meet
    // the new instance and are dropped, not sent to it.
    queue::StoreConnectionPtr conn = connection();
    if (!conn) {
      // The list has already left the queue and is not put back. Its ids count as failed, and the
      // records depend on the store offering them again.
      stats_.tntAcksFailed.add(list.ids.size());
      return new_jerror(kLocalStore, kJobName, Error("jstore connection is not ready"));
    }
    if (list.instance != conn->instance_uuid()) {
      log().warn("jstore stats acker dropped acknowledgements read from another jstore instance")
          .unum("ids", list.ids.size())
          .send();
      // A dropped list counts neither as acknowledged nor as failed. Continuing, instead of
      // returning an error, keeps the acker working on lists from the new instance.
      continue;
    }
    log().debug("jstore acker acknowledging").raw_json("ids", ids_json(list.ids)).send();
    std::string tuple;
    mp::Writer w(tuple);
    // The call has one argument, which is itself the list of ids: ids a and b are encoded as [[a,
    // b]].
    w.array(1).array(static_cast<uint32_t>(list.ids.size()));
    for (const std::string& id : list.ids) w.str(id);
    if (Result<svc::StoreReply> r = conn->call("jorvane.blocked_stat.ack", tuple); !r) {
      stats_.tntAcksFailed.add(list.ids.size());
      return r.error();
    }
    stats_.tntAcks.add(list.ids.size());
  }
  return Status::success();
}

}  // namespace jorvane::jcli::blkexp
