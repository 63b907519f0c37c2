// The store queue (see apid_queue.h).
#include "apid_queue.h"

#include <msgpuck.h>

#include <nlohmann/json.hpp>

#include "svc_textfmt.h"

namespace jorvane::apid {

namespace {

// Turns a duration into a point on the steady clock, which changes of the wall clock do not shift.
// It is computed per call, so each store call gets the full duration.
svc::StoreClient::Deadline deadline_after(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Appends MessagePack values with msgpuck.
struct Writer {
  std::string out;
  // Grows the buffer by max, lets f encode in place, then cuts off what f did not use. array(4)
  // grows it by 5 bytes, writes 1 and drops 4. max must cover the longest encoding f can produce,
  // and the pointer is taken after the resize because that may move the buffer.
  template <class F, class... A>
  Writer& put(size_t max, F f, A... a) {
    size_t at = out.size();
    out.resize(at + max);
    char* end = f(out.data() + at, a...);
    out.resize(static_cast<size_t>(end - out.data()));
    return *this;
  }
  // Writes the header alone. The caller must append exactly n values after it, or n key and value
  // pairs after map(n), else the reader misplaces everything that follows.
  Writer& array(uint32_t n) { return put(5, mp_encode_array, n); }
  Writer& map(uint32_t n) { return put(5, mp_encode_map, n); }
  Writer& uint(uint64_t v) { return put(9, mp_encode_uint, v); }
  // msgpuck's mp_encode_int takes negative numbers only, so values from 0 up go through uint: 5
  // becomes the byte 0x05 and -1 the byte 0xff.
  Writer& sint(int64_t v) { return v >= 0 ? uint(static_cast<uint64_t>(v)) : put(9, mp_encode_int, v); }
  Writer& boolean(bool b) { return put(1, mp_encode_bool, b); }
  Writer& nil() { return put(1, mp_encode_nil); }
  Writer& dbl(double d) { return put(9, mp_encode_double, d); }
  // The length header goes through put, and the bytes are appended behind it unchanged.
  Writer& str(std::string_view s) {
    put(5, mp_encode_strl, static_cast<uint32_t>(s.size()));
    out.append(s);
    return *this;
  }
  // Takes bytes that are MessagePack already. Each call must add a whole value for the element
  // count of the enclosing array to hold.
  Writer& raw(std::string_view bytes) {
    out.append(bytes);
    return *this;
  }
};

// Walks the document depth first, writing each container's size before its members; the recursion
// goes as deep as the JSON is nested.
void json_to_msgpack(const nlohmann::ordered_json& j, Writer& w) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.map(static_cast<uint32_t>(j.size()));
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.str(it.key());
        json_to_msgpack(it.value(), w);
      }
      break;
    case nlohmann::ordered_json::value_t::array:
      w.array(static_cast<uint32_t>(j.size()));
      for (const auto& e : j) json_to_msgpack(e, w);
      break;
    case nlohmann::ordered_json::value_t::string: w.str(j.get_ref<const std::string&>()); break;
    case nlohmann::ordered_json::value_t::boolean: w.boolean(j.get<bool>()); break;
    // The JSON parser stores integers from 0 up as unsigned and negative ones as signed, so both
    // cases occur in parsed text.
    case nlohmann::ordered_json::value_t::number_unsigned: w.uint(j.get<uint64_t>()); break;
    case nlohmann::ordered_json::value_t::number_integer: w.sint(j.get<int64_t>()); break;
    case nlohmann::ordered_json::value_t::number_float: w.dbl(j.get<double>()); break;
    // JSON null ends up here.
    default: w.nil(); break;
  }
}

constexpr std::string_view kEmptyMap = "\x80";

}  // namespace

Result<svc::StoreReply> StoreClientConnection::Call(std::string_view procedure, std::string_view args) {
  return client_->call(procedure, args, deadline_after(deadline_));
}

Result<svc::StoreReply> StoreClientConnection::Ping() { return client_->ping(deadline_after(deadline_)); }

// Malformed text and a top level other than an object both come back as errors, not as exceptions.
// {"a":1} becomes the bytes 0x81 0xa1 0x61 0x01: a map of one pair, a string of one byte, "a", and
// 1.
Result<std::string> JSONObjectToMsgPack(std::string_view text) {
  nlohmann::ordered_json j;  // the keys keep the flag's order
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
  Writer w;
  json_to_msgpack(j, w);
  return std::move(w.out);
}

Result<std::vector<RequestTask>> DecodeTakeReply(const svc::mp::Value& data) {
  std::vector<RequestTask> out;
  std::optional<uint32_t> n = data.count();
  // No elements means no tasks, not a failure; Processor::Run turns the empty vector into
  // kQueueIsEmpty.
  if (!n || *n == 0) return out;
  svc::mp::Elements top(data);
  svc::mp::Value first;
  top.next(&first);
  // The data is an outer array whose first element is the task list, so [[]] passes this check and
  // also yields no tasks. Further outer elements are not read.
  if (first.kind() != svc::mp::Kind::array)
    return Error(svc::Format("tarantool returned invalid response %T, expected []any", {svc::mp::type_name(first.kind())}));
  svc::mp::Elements tasks(first);
  svc::mp::Value task;
  while (tasks.next(&task)) {
    if (task.kind() != svc::mp::Kind::map)
      return Error(svc::Format("request is %T, expected map[any]any", {svc::mp::type_name(task.kind())}));
    std::optional<svc::mp::Value> id, req;
    svc::mp::Elements kv(task);
    svc::mp::Value k, v;
    // A map is read as alternating keys and values. Other keys are skipped, and if a key occurs
    // twice the last value wins.
    while (kv.next(&k) && kv.next(&v)) {
      std::optional<std::string_view> key = k.as_str();
      if (key == "task_id") id = v;
      else if (key == "request") req = v;
    }
    // One task with a missing or mistyped field fails the whole reply, and the tasks decoded
    // before it are discarded with it.
    std::optional<uint64_t> tid = id ? id->as_uint() : std::nullopt;
    if (!tid) return Error(svc::Format("task_id is %T, expected uint64", {id ? svc::mp::type_name(id->kind()) : "<nil>"}));
    // Both MessagePack string and binary values are accepted. The bytes are copied into the task
    // below, so it does not depend on the reply's lifetime.
    std::optional<std::string_view> bytes = req ? req->as_str_or_bin() : std::nullopt;
    if (!bytes) return Error(svc::Format("request is %T, expected string", {req ? svc::mp::type_name(req->kind()) : "<nil>"}));
    out.push_back({*tid, std::string(*bytes)});
  }
  return out;
}

// Builds the four arguments: id, general options, an array holding one empty map, throttle
// options. The options are spliced in as they are, so each must be exactly one encoded value.
Status QueueConnection::RegisterRequestsProcessor(std::string_view general, std::string_view throttle) {
  Writer w;
  w.array(4).str(id_).raw(general.empty() ? kEmptyMap : general).array(1).map(0).raw(throttle.empty() ? kEmptyMap : throttle);
  Result<svc::StoreReply> r = conn_->Call("jorvane.requests_processing.register", w.out);
  if (!r.ok()) return Error::wrap("tarantool.conn.Call jorvane.requests_processing.register: %w", r.error());
  return Status::success();
}

Result<std::vector<RequestTask>> QueueConnection::GetRequests(int64_t limit, int64_t timeout) {
  Writer w;
  w.array(4).str(id_).sint(limit).sint(timeout).boolean(true);
  Result<svc::StoreReply> r = conn_->Call("jorvane.requests_processing.take", w.out);
  if (!r.ok()) return Error::wrap("tarantool.Call jorvane.requests_processing.take: %w", r.error());
  return DecodeTakeReply(r->data());
}

// Sends two arguments, the queue id and a nested array of task ids, for example [id, [7, 9]]. An
// empty list still sends a valid empty array.
Status QueueConnection::AckRequests(const std::vector<uint64_t>& ids) {
  Writer w;
  w.array(2).str(id_).array(static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) w.uint(id);
  Result<svc::StoreReply> r = conn_->Call("jorvane.requests_processing.ack", w.out);
  if (!r.ok()) return Error::wrap("could not ack requests: %w", r.error());
  return Status::success();
}

Status QueueConnection::Ping() {
  Result<svc::StoreReply> r = conn_->Ping();
  if (!r.ok()) return Error::wrap("tarantool.Ping: %w", r.error());
  return Status::success();
}

Queue::Queue(svc::Logger log, std::string id, StoreRefresher refresher, ErrorReporter reporter,
             std::shared_ptr<ConfigStore> store, const svc::Clock& clock)
    : log_(std::move(log)),
      id_(std::move(id)),
      refresher_(std::move(refresher)),
      reporter_(std::move(reporter)),
      store_(std::move(store)),
      clock_(clock) {}

// Returns a shared copy made under the lock, so a caller in the middle of a batch keeps its
// connection alive even if run replaces it meanwhile.
std::shared_ptr<QueueConnection> Queue::Conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// A connection that answers a ping is kept. Otherwise a new one is opened and registered, and it
// is published in conn_ only after both steps succeed, so callers of Conn never get an
// unregistered one.
Status Queue::run(const Context& ctx) {
  if (std::shared_ptr<QueueConnection> c = Conn(); c && c->Ping().ok()) return Status::success();
  std::unique_ptr<StoreConnection> fresh;
  if (Status st = refresher_(ctx, log_, &fresh); !st.ok()) return Error::wrap("get new connection: %w", st.error());
  auto conn = std::make_shared<QueueConnection>(id_, std::move(fresh));
  const ProcessorCfg p = store_->Job().Processor;
  if (Status st = conn->RegisterRequestsProcessor(p.ProcOptsMsgPack, p.ThrottleOptsMsgPack); !st.ok()) {
    // conn_ has not been touched yet: it still holds the earlier connection or null, and the next
    // run starts over from the ping.
    conn->Close();
    return Error::wrap("register new queue: %w", st.error());
  }
  log_.debug(svc::Format("registered new queue: %s", {id_})).send();
  // Declared outside the locked block so that the replaced connection, if this is its last
  // reference, is destroyed after mu_ is released and Conn callers do not wait for it.
  std::shared_ptr<QueueConnection> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, std::move(conn));
  }
  return Status::success();
}

// Makes the first attempt synchronously; a failure is both reported and returned to the caller.
Status Queue::Init(const Context& ctx) {
  if (Status st = run(ctx); !st.ok()) {
    Report(st.error());
    return Error::wrap("run queue: %w", st.error());
  }
  return Status::success();
}

void Queue::RunAsDaemon(const Context& ctx) {
  CatchPanic(log_, "panic in processor pool", "panic stacktrace", [&] {
    // The period is read once, when the daemon starts. A failed run is logged and reported but not
    // passed on, leaving the reconnect to a later round.
    EveryPeriod(ctx, clock_, store_->Job().ConfigWorkerPeriod, [&] {
      if (Status st = run(ctx); !st.ok()) {
        log_.warn("register request processor").err(st.error()).send();
        Report(st.error());
      }
    });
  });
}

}  // namespace jorvane::apid
