// The store procedures (see jstore_procedures.h).
#include "jstore_procedures.h"

#include <vector>

#include "model/options.h"
#include "svc_iproto.h"
#include "svc_textfmt.h"

namespace jorvane::jstore {

namespace mp = svc::mp;
using svc::Error;
using svc::Result;

namespace {

// The argument tuple read by position.
class Args {
 public:
  // Walks the tuple once and keeps its elements by position, so reads by index need no second
  // scan. Procedures wrap nested arrays (request lists, id lists, records) in the same class,
  // after is() has confirmed the array kind.
  explicit Args(const mp::Value& tuple) {
    mp::Elements it(tuple);
    mp::Value v;
    while (it.next(&v)) values_.push_back(v);
  }
  size_t size() const { return values_.size(); }
  // Indexes are not checked here or in the typed readers below. A procedure compares size() with
  // the positions it needs before reading them, and guards each optional trailing argument the
  // same way.
  const mp::Value& at(size_t i) const { return values_[i]; }
  // "string": str or bin; "unsigned": a non-negative integer.
  std::optional<std::string_view> str(size_t i) const { return values_[i].as_str_or_bin(); }
  std::optional<uint64_t> uint(size_t i) const { return values_[i].as_uint(); }
  std::optional<bool> boolean(size_t i) const { return values_[i].as_bool(); }
  bool is(size_t i, mp::Kind kind) const { return values_[i].kind() == kind; }
  std::string type(size_t i) const { return std::string(mp::type_name(values_[i].kind())); }

 private:
  std::vector<mp::Value> values_;
};

// A present string is a reply body already encoded. Success without data is a different answer, an
// empty optional, which register, take and select return themselves; the header's table shows it
// as [[]].
ProcedureResult data(std::string encoded) { return std::optional<std::string>(std::move(encoded)); }

// Wraps a single number in an array: id 7 is sent as [7].
std::string one_uint(uint64_t v) {
  std::string out;
  mp::Writer(out).array(1).uint(v);
  return out;
}

std::string empty_array() {
  std::string out;
  mp::Writer(out).array(0);
  return out;
}

std::string text(std::string_view format, std::initializer_list<std::string_view> args) {
  return svc::format_text(format, args);
}

// add_to() calls shared_from_this(), so an instance must already be owned by a shared_ptr at that
// point; add_store_procedures creates it with make_shared.
class Procedures : public std::enable_shared_from_this<Procedures> {
 public:
  // The service settings and the default capacity are copied, so the Config need not outlive this
  // object. The four stores and the registry are held by reference and must.
  Procedures(const Config& config, ProcedureStores stores, svc::Logger log, svc::Registry& registry)
      : service_(config.service),
        default_capacity_(config.queue_manager.default_queue_capacity),
        stores_(stores),
        log_(std::move(log)),
        registry_(registry) {}

  void add_to(Dispatcher& d) {
    // Each entry of the table holds the procedures alive.
    std::shared_ptr<Procedures> self = shared_from_this();
    // Turns a member function into a dispatcher entry. The call's tuple is unpacked into a
    // temporary Args that lives until the procedure returns, so a procedure may use references to
    // its elements but must not keep them.
    auto bind = [self](ProcedureResult (Procedures::*fn)(const Args&)) {
      return [self, fn](const CallRequest& c) -> ProcedureResult { return ((*self).*fn)(Args(c.tuple)); };
    };
    d.add("jorvane.add_request", bind(&Procedures::add_request));
    d.add("jorvane.add_requests", bind(&Procedures::add_requests));
    d.add("jorvane.requests_processing.register", bind(&Procedures::register_queue));
    d.add("jorvane.requests_processing.take", bind(&Procedures::take));
    d.add("jorvane.requests_processing.ack", bind(&Procedures::ack));
    d.add("jorvane.requests_processing.stats", bind(&Procedures::stats));
    d.add("jorvane.counter.read", bind(&Procedures::counter_read));
    d.add("jorvane.blocked_stat.merge", bind(&Procedures::blocked_stat_merge));
    d.add("jorvane.blocked_stat.read", bind(&Procedures::blocked_stat_read));
    d.add("jorvane.blocked_stat.ack", bind(&Procedures::blocked_stat_ack));
    d.add("jorvane.mark_processed_attacks", bind(&Procedures::mark_processed_attacks));
    d.add("jorvane.stat.timeframe_size", bind(&Procedures::timeframe_size));
    d.add("jorvane.stat.last_request_id", bind(&Procedures::last_request_id));
    // These three probes touch no store: each closure keeps its own name for the error text,
    // refuses arguments and otherwise answers the constant [0].
    for (const char* name :
         {"jorvane.stat.export_delay", "jorvane.stat.dropped_before_export", "jorvane.stat.was_drops_before_export"}) {
      std::string n = name;
      d.add(n, [n](const CallRequest& c) -> ProcedureResult {
        if (Args(c.tuple).size() > 0) return Error(n + " should be called without arguments");
        return data(one_uint(0));
      });
    }
    d.add("box.space.requests:select", bind(&Procedures::requests_select));
    // The queue name is part of the called name (box.space.<queue>:len), so this one is a separate
    // hook that receives the queue instead of an entry under a fixed name.
    d.set_queue_len([self](std::string_view queue) { return self->queue_len(queue); });
  }

 private:
  // Counts and queues one stored request.
  void account(const model::RequestMeta& meta) {
    // Runs only after the request is stored and meta.RequestID holds the stored id; otherwise the
    // queues would be handed an id that leads to no request.
    stores_.counters.Update(meta);
    stores_.queues.AddToQueues(meta);
  }

  ProcedureResult add_request(const Args& a) {
    if (a.size() < 1) return Error("jorvane.add_request requires at least one argument");
    std::optional<std::string_view> bytes = a.str(0);
    if (!bytes) return Error("First argument to jorvane.add_request must be a string");
    // The size is checked first, so that an oversized request gets the
    // size refusal whatever its bytes; then the head is read: a request
    // that cannot be counted or queued is refused, not stored.
    if (svc::Status size = stores_.requests.CheckSize(bytes->size()); !size.ok())
      return skippable(svc::iproto::kErrSkippable, size.error());
    // The id is not known before the request is stored, so the head is parsed with 0 as a
    // placeholder; the real id is filled in after Add().
    Result<model::RequestMeta> meta = model::ParseRequestMeta(0, *bytes);
    if (!meta.ok()) return skippable(svc::iproto::kErrSkippable, meta.error());
    Result<model::Request> stored = stores_.requests.Add(*bytes);
    if (!stored.ok()) {
      // Storage failures split in two by code. A skippable one is answered in a way that keeps the
      // client's connection; any other is logged and returned as it is, which by the header's rule
      // closes the connection.
      if (stored.error().code() == request::kSkippableErrorCode)
        return skippable(svc::iproto::kErrSkippable, stored.error());
      log_.error("Failed to add request to request storage").err(stored.error()).send();
      return stored.error();
    }
    // Must come before account(), which would otherwise count and queue the request under the
    // placeholder id 0.
    meta->RequestID = stored->ID;
    account(*meta);
    return data(one_uint(stored->ID));
  }

  ProcedureResult add_requests(const Args& a) {
    if (a.size() < 1) return Error("jorvane.add_requests requires at least one argument");
    if (!a.is(0, mp::Kind::array))
      return Error(text("jorvane.add_requests first arg has wrong type %T", {a.type(0)}));
    Args list(a.at(0));
    // A list of exactly max_add_requests_items passes; one more refuses the whole batch before any
    // element is read.
    if (list.size() > service_.max_add_requests_items)
      return Error(text("too much requests (%d) for jorvane.add_requests", {std::to_string(list.size())}));
    std::vector<std::string_view> all;
    uint64_t total = 0;
    // Types and the total size are checked for the whole list before a head is parsed or a byte
    // stored, so a refusal here leaves nothing behind. The sum is tested as it grows: with a limit
    // of 100, sizes 60 and 50 fail at the second item (110), while 60 and 40 pass.
    for (size_t i = 0; i < list.size(); ++i) {
      std::optional<std::string_view> s = list.str(i);
      if (!s) return Error(text("%d argument to jorvane.add_requests must be a string", {std::to_string(i)}));
      total += s->size();
      if (total > service_.max_add_requests_bytes)
        return Error(text("total requests size exceeds maximum (%d) for jorvane.add_requests",
                          {std::to_string(service_.max_add_requests_bytes)}));
      all.push_back(*s);
    }
    // Heads first: those that cannot be read are left out and not stored.
    std::vector<std::string_view> good;
    // Runs parallel to `good`: metas[i] describes good[i]. The two are pushed together and must
    // stay aligned, because the reply loop pairs them by index.
    std::vector<model::RequestMeta> metas;
    std::vector<Error> errors;
    for (std::string_view bytes : all) {
      Result<model::RequestMeta> meta = model::ParseRequestMeta(0, bytes);
      if (!meta.ok()) {
        errors.push_back(meta.error());
        // Unlike add_request, an unreadable head does not refuse the call. The client sees it only
        // as a shorter reply: three requests with one unreadable head give two ids, with no mark
        // of which was left out.
        continue;
      }
      good.push_back(bytes);
      metas.push_back(std::move(meta).value());
    }
    if (!errors.empty())
      log_.error("There were errors during batch requests batch").err(Error::join(errors)).send();
    // Counting and queueing wait until the whole batch has been stored, so a failure here returns
    // with no request of the batch counted or queued.
    Result<std::vector<model::Request>> stored = stores_.requests.MultiAdd(good);
    if (!stored.ok()) {
      log_.error("Failed to add requests to request storage").err(stored.error()).send();
      return stored.error();
    }
    std::string out;
    mp::Writer w(out);
    w.array(static_cast<uint32_t>(stored->size()));
    // Relies on MultiAdd returning its rows in the order of `good`; in another order the ids would
    // be attached to the wrong heads.
    for (size_t i = 0; i < stored->size(); ++i) {
      metas[i].RequestID = (*stored)[i].ID;
      account(metas[i]);
      w.uint((*stored)[i].ID);
    }
    return data(std::move(out));
  }

  // Only the queue id is required. An absent options or throttling argument reaches AddQueue as a
  // null pointer, an absent filter as one built from an empty list. Arguments are positional, so a
  // filter can only be given together with options.
  ProcedureResult register_queue(const Args& a) {
    if (a.size() < 1) return Error("jorvane.requests_processing.register requires at least 1 arguments");
    std::optional<std::string_view> id = a.str(0);
    if (!id) return Error("First argument to jorvane.requests_processing.register must be a string (queueID)");
    std::optional<model::QueueOptions> options;
    if (a.size() > 1) {
      Result<model::QueueOptions> o = model::UnwrapQueueOptions(default_capacity_, a.at(1).bytes());
      if (!o.ok()) return Error::wrap("Invalid second argument to jorvane.requests_processing.register: %w", o.error());
      options = std::move(o).value();
    }
    std::vector<model::FilterOptions> filter;
    if (a.size() > 2) {
      Result<std::vector<model::FilterOptions>> f = model::UnwrapFilterOptions(a.at(2).bytes());
      if (!f.ok())
        return Error::wrap("Invalid third argument to jorvane.requests_processing.register (filter): %w", f.error());
      filter = std::move(f).value();
    }
    std::optional<model::ThrottleOptions> throttle;
    if (a.size() > 3) {
      Result<model::ThrottleOptions> t = model::UnwrapThrottleOptions(a.at(3).bytes());
      if (!t.ok())
        return Error::wrap("Invalid fourth argument to jorvane.requests_processing.register (throttling): %w",
                           t.error());
      throttle = *t;
    }
    // The options and throttle pointers refer to locals of this procedure, so they are valid only
    // for the duration of this call.
    svc::Status st = stores_.queues.AddQueue(std::string(*id), options ? &*options : nullptr,
                                             model::FilterFromFilterOptions(std::move(filter)),
                                             throttle ? &*throttle : nullptr);
    if (!st.ok()) return Error::wrap("failed to create queue: %w", st.error());
    return std::optional<std::string>();
  }

  // Collects tasks in up to five rounds. Each round asks the queue for ids, looks up their
  // requests and drops the ids whose requests are gone; the next round tries to fill the gap. With
  // limit 10, if the first round yields 10 ids and 4 are missing, 6 tasks are collected and the
  // second round asks for 4 more.
  ProcedureResult take(const Args& a) {
    if (a.size() < 4) return Error("jorvane.requests_processing.take requires at least 4 arguments");
    std::optional<std::string_view> queue_id = a.str(0);
    if (!queue_id) return Error("First argument to jorvane.requests_processing.take must be a string (queueID)");
    std::optional<uint64_t> limit = a.uint(1);
    if (!limit) return Error("Second argument to jorvane.requests_processing.take must be a uint64 (limit)");
    std::optional<uint64_t> timeout = a.uint(2);
    if (!timeout) return Error("Third argument to jorvane.requests_processing.take must be a uint64 (timeout)");
    std::optional<bool> with_requests = a.boolean(3);
    if (!with_requests)
      return Error("Fourth argument to jorvane.requests_processing.take must be a bool (withRequests)");
    // A timeout is accepted but only logged: the call goes on and answers at once with what the
    // queue has now.
    if (*timeout != 0)
      log_.warn("jorvane.requests_processing.take is non-zero, but blocked requests are not supported").send();

    constexpr int kMaxRounds = 5;
    const std::string queue(*queue_id);
    const uint64_t max_bytes = service_.max_take_batch_size;
    std::string tasks;
    mp::Writer w(tasks);
    uint64_t collected = 0, bytes = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
      // The first round runs whatever the limits are. Later ones start only while collected is
      // below the limit, which also keeps `*limit - collected` from wrapping below zero. The byte
      // limit ends the rounds only when bodies are sent.
      if (round > 0 && (collected >= *limit || (*with_requests && bytes >= max_bytes))) break;
      // Without bodies the budget never stops the rounds; once it is used
      // up the queue is asked without one (0).
      uint64_t budget = bytes < max_bytes ? max_bytes - bytes : 0;
      Result<std::vector<uint64_t>> ids = stores_.queues.GetRequestsFromQueue(queue, *limit - collected, budget);
      if (!ids.ok()) {
        if (!queue::IsNoRecordsInQueue(ids.error())) return ids.error();
        // An empty queue in the first round is answered without data. In a later round it is no
        // failure either: the loop moves on, and the tasks already written are still sent.
        if (round == 0) return std::optional<std::string>();
        continue;
      }
      request::RequestsLookup found = stores_.requests.GetRequests(*ids);
      bytes += found.bytes;
      if (!found.missing.empty()) drop_missing(queue, found.missing);
      for (const model::Request& r : found.found) {
        // The map size must match the keys that follow: task_id and data, plus request when bodies
        // are wanted. task_id and data.request_id carry the same id.
        w.map(*with_requests ? 3 : 2).str("task_id").uint(r.ID).str("data").map(1).str("request_id").uint(r.ID);
        if (*with_requests) w.str("request").str(r.RawRequest);
        // Only requests actually found count towards the limit; missing ids do not.
        ++collected;
      }
    }
    log_.debug("Retrieved requests from queue").num("requests", static_cast<int64_t>(collected)).str("queue", queue).send();
    std::string out;
    // The number of tasks is known only after the last round, but an array header comes before its
    // elements. So the tasks are encoded into their own buffer and appended raw behind the header:
    // two tasks give [[task, task]].
    mp::Writer(out).array(1).array(static_cast<uint32_t>(collected)).raw(tasks);
    return data(std::move(out));
  }

  // Ids whose requests are gone are counted and acknowledged at once, so
  // that they never come back.
  void drop_missing(const std::string& queue, const std::vector<uint64_t>& ids) {
    // The queue name comes from the client, so it is escaped; a quote in it would otherwise end
    // the label early and garble the series name.
    std::string name = "jorvane_jstore_request_storage_misses{queue=\"" + svc::escape_label_value(queue) + "\"}";
    // Counting is optional: if the registry refuses the counter, the ids are still acknowledged
    // below.
    if (Result<std::shared_ptr<svc::Counter>> c = registry_.counter(name); c.ok()) (*c)->add(ids.size());
    // A failed acknowledgement is only a warning, so take() still delivers the requests it did
    // find.
    if (Result<std::vector<uint64_t>> r = stores_.queues.Ack(queue, ids); !r.ok()) {
      log_.warn(text("jorvane.requests_processing.take failed to drop missed ids from queue: %v", {r.error().text()}))
          .str("queueID", queue)
          .send();
    }
  }

  ProcedureResult ack(const Args& a) {
    if (a.size() != 2) return Error("jorvane.requests_processing.ack requires 2 arguments");
    std::optional<std::string_view> queue = a.str(0);
    if (!queue) return Error("First argument to jorvane.requests_processing.ack must be a string (queueID)");
    if (!a.is(1, mp::Kind::array)) return Error("Second argument to jorvane.requests_processing.ack must be an array (ids)");
    Args list(a.at(1));
    // All ids are converted before the queue is touched, so one wrong element refuses the call
    // with nothing acknowledged.
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < list.size(); ++i) {
      std::optional<uint64_t> id = list.uint(i);
      if (!id) return Error("Array of ids to jorvane.requests_processing.ack must be an uint64");
      ids.push_back(*id);
    }
    // An empty list is answered [] without asking the queue manager. A non-empty list gets a
    // nested array, so an Ack() that returns no ids gives [[]] instead.
    if (ids.empty()) return data(empty_array());
    Result<std::vector<uint64_t>> acked = stores_.queues.Ack(std::string(*queue), ids);
    if (!acked.ok()) return acked.error();
    log_.debug(text("processed jorvane.requests_processing.ack for %s queue, acked %d ids",
                    {*queue, std::to_string(ids.size())}))
        .send();
    std::string out;
    mp::Writer w(out);
    w.array(1).array(static_cast<uint32_t>(acked->size()));
    for (uint64_t id : *acked) w.uint(id);
    return data(std::move(out));
  }

  ProcedureResult stats(const Args& a) {
    if (a.size() > 0) return Error("jorvane.requests_processing.stats should be called without arguments");
    std::map<std::string, std::map<std::string, int64_t>> all = stores_.queues.Stats();
    std::string out;
    mp::Writer w(out);
    // The map sits inside two one-element arrays; with no queues the reply is [[{}]]. Both maps
    // are std::map, so queues and counters come out sorted by name.
    w.array(1).array(1).map(static_cast<uint32_t>(all.size()));
    for (const auto& [queue, counters] : all) {
      w.str(queue).map(static_cast<uint32_t>(counters.size()));
      for (const auto& [name, n] : counters) w.str(name).integer(n);
    }
    log_.debug("processed jorvane.requests_processing.stats").send();
    return data(std::move(out));
  }

  ProcedureResult counter_read(const Args& a) {
    if (a.size() < 1) return Error("jorvane.counter.read requires at least 1 argument");
    std::optional<uint64_t> limit = a.uint(0);
    if (!limit) return Error("First argument to jorvane.counter.read must be an int (limit)");
    // EncodeRows produces the complete reply, so no outer array is added here.
    return data(counter::EncodeRows(stores_.counters.Take(*limit)));
  }

  // Returns a bare array of records. The merge procedure sends it as it is, while the read
  // procedure nests it in one more array.
  static std::string encode_stats(const std::vector<model::Stat>& records) {
    std::string out;
    mp::Writer w(out);
    w.array(static_cast<uint32_t>(records.size()));
    for (const model::Stat& r : records) model::EncodeStat(w, r);
    return out;
  }

  ProcedureResult blocked_stat_merge(const Args& a) {
    if (a.size() < 1) return Error("jorvane.blocked_stat.merge requires at least one argument");
    if (!a.is(0, mp::Kind::array))
      return Error(text("jorvane.blocked_stat.merge first arg has wrong type %T", {a.type(0)}));
    Args list(a.at(0));
    std::vector<model::Stat> records;
    records.reserve(list.size());
    // Every record is decoded before Merge() is called, so one that cannot be decoded fails the
    // batch with nothing merged.
    for (size_t i = 0; i < list.size(); ++i) {
      Result<model::Stat> r = model::DecodeStat(list.at(i));
      if (!r.ok()) return Error::wrap("could not decode blocked stat: %w", r.error());
      records.push_back(std::move(r).value());
    }
    Result<std::vector<model::Stat>> merged = stores_.stats.Merge(std::move(records));
    // Passed on unwrapped, so the error reaches the dispatcher exactly as the storage made it.
    if (!merged.ok()) return merged.error();
    return data(encode_stats(*merged));
  }

  ProcedureResult blocked_stat_read(const Args& a) {
    if (a.size() < 1) return Error("jorvane.blocked_stat.read requires at least one argument");
    std::optional<uint64_t> limit = a.uint(0);
    if (!limit) return Error(text("jorvane.blocked_stat.read limit arg has wrong type %T", {a.type(0)}));
    Result<std::vector<model::Stat>> read = stores_.stats.ReadBlocked(*limit);
    if (!read.ok()) return Error::wrap("jorvane.blocked_stat.read failed to read blocked stats", read.error());
    // No records gives [], not [[]]: the extra nesting appears only when there is something to
    // send.
    if (read->empty()) return data(empty_array());
    std::string out;
    mp::Writer(out).array(1).raw(encode_stats(*read));
    return data(std::move(out));
  }

  ProcedureResult blocked_stat_ack(const Args& a) {
    if (a.size() < 1) return Error("jorvane.blocked_stat.ack requires at least one argument");
    if (!a.is(0, mp::Kind::array))
      return Error(text("jorvane.blocked_stat.ack first arg has wrong type %T", {a.type(0)}));
    Args list(a.at(0));
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // Read with as_str() and not through str(), so an id sent as bin is refused here, although
      // queue names and requests may be bin.
      std::optional<std::string_view> id = list.at(i).as_str();
      if (!id) return Error(text("jorvane.blocked_stat.ack id has wrong type %T", {list.type(i)}));
      ids.emplace_back(*id);
    }
    if (svc::Status st = stores_.stats.Ack(ids); !st.ok()) return st.error();
    // Ack() reports only success or failure, so the reply repeats the encoded id array of the
    // call. It says what was sent, not which ids were known.
    return data(std::string(a.at(0).bytes()));
  }

  ProcedureResult mark_processed_attacks(const Args& a) {
    if (a.size() < 1) return Error("jorvane.mark_processed_attacks requires at least 1 argument");
    return data(empty_array());
  }

  ProcedureResult timeframe_size(const Args& a) {
    if (a.size() > 0) return Error("jorvane.stat.timeframe_size should be called without arguments");
    Result<uint64_t> span = stores_.requests.TimeframeSize();
    if (!span.ok()) return span.error();
    return data(one_uint(*span));
  }

  ProcedureResult last_request_id(const Args& a) {
    if (a.size() > 0) return Error("jorvane.stat.last_request_id should be called without arguments");
    Result<uint64_t> id = stores_.requests.engine().GetLastRequestID();
    // A failed lookup is answered [0] instead of an error, which would close the caller's
    // connection.
    return data(one_uint(id.ok() ? *id : 0));
  }

  ProcedureResult requests_select(const Args& a) {
    if (a.size() < 2) return Error("box.space.requests:select requires at least 2 arguments");
    std::optional<uint64_t> after = a.uint(0);
    if (!after) return Error("First argument to box.space.requests:select must be a uint64 (requestID)");
    Result<model::RequestsSelectOptions> o = model::UnwrapRequestsSelectOptions(a.at(1).bytes());
    if (!o.ok()) return Error::wrap("Invalid second argument to box.space.requests:select: %w", o.error());
    // GT means strictly greater: the given id is the last one the client has already seen, and
    // reading resumes behind it. Other iterators are refused, not approximated.
    if (o->Iterator != "GT")
      return Error(text("Invalid second argument to box.space.requests:select: only supported iterator is GT, got %v",
                        {o->Iterator}));
    Result<std::vector<model::Request>> rows = stores_.requests.engine().GetRequestsByIterator(*after, o->Limit);
    // A failed read and an empty result get the same answer, success without data, and the same
    // debug line.
    if (!rows.ok() || rows->empty()) {
      log_.debug("No requests from storage via select").send();
      return std::optional<std::string>();
    }
    std::string out;
    mp::Writer w(out);
    w.array(static_cast<uint32_t>(rows->size()));
    for (const model::Request& r : *rows) w.array(2).uint(r.ID).str(r.RawRequest);
    log_.debug("Retrieved requests from storage via select").num("requests", static_cast<int64_t>(rows->size())).send();
    return data(std::move(out));
  }

  ProcedureResult queue_len(std::string_view queue) {
    Result<uint64_t> n = stores_.queues.Len(std::string(queue));
    // Written out rather than wrapped: a "%w" inside the queue name stays text.
    if (!n.ok()) return Error("Failed to get len for " + std::string(queue) + " queue: " + n.error().text());
    return data(one_uint(*n));
  }

  const ServiceConfig service_;
  const uint64_t default_capacity_;
  ProcedureStores stores_;
  svc::Logger log_;
  svc::Registry& registry_;
};

}  // namespace

void add_store_procedures(Dispatcher& dispatcher, const Config& config, ProcedureStores stores, svc::Logger log,
                          svc::Registry& registry) {
  // No owner is kept here: the closures registered in the dispatcher hold the only lasting
  // references, so the object lives as long as those entries do.
  std::make_shared<Procedures>(config, stores, std::move(log), registry)->add_to(dispatcher);
}

}  // namespace jorvane::jstore
