// The call dispatcher (see jstore_dispatch.h).
#include "jstore_dispatch.h"

#include <unistd.h>

namespace jorvane::jstore {

namespace iproto = svc::iproto;
namespace mp = svc::mp;
using svc::Error;
using svc::Result;

// The code sits on the wrapper, not on the inner error. It must not be 0, because find_skippable
// passes over wrappers without a code.
Error skippable(uint32_t code, Error inner) {
  return Error::wrap("skippable error: %w", std::move(inner), static_cast<int>(code));
}

// Walks from the outermost error inwards and takes the first match. Both outputs are written only
// when it returns true, and the message is the inner error's text without the wrapper's prefix.
bool find_skippable(const Error& error, uint32_t* code, std::string* message) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    // Compares the unexpanded template, so this literal must stay identical to the one in
    // skippable.
    if (e->code() != 0 && e->message() == "skippable error: %w" && e->cause() != nullptr) {
      *code = static_cast<uint32_t>(e->code());
      *message = e->cause()->text();
      return true;
    }
  }
  return false;
}

std::string argument_sizes(const mp::Value& tuple) {
  std::string out = "[";
  mp::Elements it(tuple);
  mp::Value e;
  bool first = true;
  while (it.next(&e)) {
    if (!first) out += ' ';
    first = false;
    out += mp::type_name(e.kind());
    out += '(' + std::to_string(e.size) + " bytes)";
  }
  return out + "]";
}

namespace {

constexpr char kCallsFamily[] = "jorvane_jstore_iproto_calls_total";

// Builds a series name such as
// jorvane_jstore_iproto_calls_total{func="box.info",result="success"}. Only `name` is escaped, so
// `result` must be a plain literal.
std::shared_ptr<svc::Counter> call_counter(svc::MetricSet& set, std::string_view name, std::string_view result) {
  std::string full = std::string(kCallsFamily) + "{func=\"" + svc::escape_label_value(name) + "\",result=\"" +
                     std::string(result) + "\"}";
  Result<std::shared_ptr<svc::Counter>> c = set.counter(full);
  // If the set refuses the name, a counter outside it stands in, so callers can increment without
  // a null test.
  return c.ok() ? *c : std::make_shared<svc::Counter>();
}

// "box.space.<queue>:<method>" split into queue and method.
bool split_space_call(std::string_view name, std::string_view* queue, std::string_view* method) {
  // "box.space.jobs:len" gives "jobs" and "len". The split is at the first colon, so "a:b:len"
  // gives "a" and "b:len". Both outputs are views into `name` and stay untouched on false.
  constexpr std::string_view kPrefix = "box.space.";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = name.substr(kPrefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  *queue = rest.substr(0, colon);
  *method = rest.substr(colon + 1);
  return true;
}

std::string empty_result() {
  std::string data;
  mp::Writer(data).array(1).array(0);
  return data;
}

}  // namespace

Dispatcher::Dispatcher(std::string instance_uuid, svc::Logger log, svc::Registry& registry)
    : instance_uuid_(std::move(instance_uuid)), log_(std::move(log)), metrics_(registry) {
  // The empty procedure is what sends call() to run_unnamed.
  unknown_ = make_entry(kUnknownProcedureLabel, nullptr);
  // The lambda keeps `this`, so the dispatcher must stay at its address once built.
  add("box.info", [this](const CallRequest&) -> ProcedureResult {
    std::string data;
    mp::Writer(data).array(1).map(2).str("uuid").str(instance_uuid_).str("pid").uint(static_cast<uint64_t>(::getpid()));
    return std::optional<std::string>(std::move(data));
  });
  // Answers [[false]] whatever function is asked about.
  add("box.schema.func.exists", [](const CallRequest&) -> ProcedureResult {
    std::string data;
    mp::Writer(data).array(1).array(1).boolean(false);
    return std::optional<std::string>(std::move(data));
  });
}

Dispatcher::Entry Dispatcher::make_entry(const std::string& name, Procedure procedure) {
  return Entry{std::move(procedure), call_counter(metrics_, name, "success"), call_counter(metrics_, name, "failed")};
}

void Dispatcher::add(std::string name, Procedure procedure) {
  // Must come before the next line, which moves `name` away.
  Entry e = make_entry(name, std::move(procedure));
  procedures_[std::move(name)] = std::move(e);
}

// An error from the length hook goes back to call() and counts as failed under "unknown". Without
// a hook, "len" is answered [[]] like the other methods.
ProcedureResult Dispatcher::run_unnamed(const CallRequest& call) const {
  std::string_view queue, method;
  if (split_space_call(call.name, &queue, &method)) {
    if (method == "len" && queue_len_) return queue_len_(queue);
    return std::optional<std::string>(empty_result());
  }
  log_.warn(svc::format_text("Calling unhandled function '%s' with arguments: %v",
                             {call.name, argument_sizes(call.tuple)}))
      .send();
  return std::optional<std::string>(empty_result());
}

// The five checks return before any counter is touched, so malformed requests do not appear in the
// call metric.
Result<Dispatcher::Outcome> Dispatcher::call(const iproto::Message& request) const {
  Result<uint64_t> sync = iproto::request_sync(request.header);
  if (!sync.ok()) return Error::wrap("Error retrieving IPROTO_SYNC: %w", sync.error());
  const mp::Value* name_value = request.body.find(iproto::kKeyFunctionName);
  if (name_value == nullptr) return Error("IPROTO_FUNCTION_NAME not found in request body");
  std::optional<std::string_view> name = name_value->as_str();
  if (!name) return Error("IPROTO_FUNCTION_NAME is not a string");
  const mp::Value* tuple = request.body.find(iproto::kKeyTuple);
  if (tuple == nullptr) return Error("IPROTO_TUPLE not found in request body");
  if (tuple->kind() != mp::Kind::array) return Error("IPROTO_TUPLE is not an array");

  // The name is a view into the request, so a procedure that keeps it beyond the call must copy
  // it.
  CallRequest call{*name, *tuple};
  auto it = procedures_.find(*name);
  const Entry& entry = it == procedures_.end() ? unknown_ : it->second;
  ProcedureResult r = std::optional<std::string>();
  if (entry.procedure) {
    // The level is tested first so that the walk over the arguments is skipped when debug logging
    // is off.
    if (log_.enabled(svc::Level::debug))
      log_.debug(svc::format_text("Calling function '%s' with arguments: %v", {*name, argument_sizes(*tuple)})).send();
    r = entry.procedure(call);
  } else {
    r = run_unnamed(call);
  }
  (r.ok() ? entry.success : entry.failed)->inc();
  // Returns only after counting, so skippable refusals are counted as failed too.
  if (!r.ok()) return r.error();
  Outcome out{*sync, {}};
  out.data = r->has_value() ? std::move(**r) : empty_result();
  return out;
}

}  // namespace jorvane::jstore
