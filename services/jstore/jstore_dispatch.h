// The call dispatcher: checks a call request (sync, procedure name,
// argument tuple), picks the procedure by its exact name, runs it and gives
// the reply data back to the connection loop.
//
// A procedure returns the encoded value for the reply's key 48, or nothing,
// which is answered [[]].  It refuses a request but keeps the connection by
// returning a skippable error (skippable(code, inner)); any other error
// closes the connection without a reply.
//
// Names without a procedure (jorvane.requests_processing.release among them)
// are logged at warning level and answered [[]].  `box.info` and
// `box.schema.func.exists` answer the probes standard clients make.  A name
// "box.space.<queue>:<method>" without a procedure of its own goes to the
// queue-length hook when the method is "len", and is answered [[]] without
// a warning for any other method.
//
// Log lines never print argument bytes (serialized requests hold cookies
// and credentials): they name each argument's type and encoded size.
//
// Every call is counted in jorvane_jstore_iproto_calls_total{func, result}
// under its name when a procedure of that name is known, else under the
// one name "unknown", so that callers cannot grow the series.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "svc_error.h"
#include "svc_iproto.h"
#include "svc_log.h"
#include "svc_metrics.h"
#include "svc_msgpack.h"

namespace jorvane::jstore {

// A refusal that lets the connection go on: its reply carries `code` and
// the inner error's text.  The text of the wrapping is "skippable error: %w".
svc::Error skippable(uint32_t code, svc::Error inner);
// Finds the refusal inside any wrapping; false for every other error.
bool find_skippable(const svc::Error& error, uint32_t* code, std::string* message);

struct CallRequest {
  std::string_view name;
  svc::mp::Value tuple;  // a checked array
};

using ProcedureResult = svc::Result<std::optional<std::string>>;
using Procedure = std::function<ProcedureResult(const CallRequest&)>;

// The label of calls of names without a procedure.
inline constexpr char kUnknownProcedureLabel[] = "unknown";

// The argument tuple as log lines show it: "[string(2048 bytes) uint64(1
// bytes)]", types and encoded sizes only.
std::string argument_sizes(const svc::mp::Value& tuple);

class Dispatcher {
 public:
  Dispatcher(std::string instance_uuid, svc::Logger log, svc::Registry& registry = svc::default_registry());

  // Adds or replaces the procedure of an exact name (before the listeners
  // start: calls read the table without a lock).
  void add(std::string name, Procedure procedure);
  // box.space.<queue>:len
  using QueueLen = std::function<ProcedureResult(std::string_view queue)>;
  void set_queue_len(QueueLen hook) { queue_len_ = std::move(hook); }

  struct Outcome {
    uint64_t sync = 0;
    std::string data;  // the encoded value for key 48
  };
  // handleCall16: the errors are "Error retrieving IPROTO_SYNC: %w",
  // "IPROTO_FUNCTION_NAME not found in request body", "IPROTO_FUNCTION_NAME
  // is not a string", "IPROTO_TUPLE not found in request body", "IPROTO_TUPLE
  // is not an array", or the procedure's own.
  svc::Result<Outcome> call(const svc::iproto::Message& request) const;

 private:
  struct Entry {
    Procedure procedure;
    std::shared_ptr<svc::Counter> success, failed;
  };
  Entry make_entry(const std::string& name, Procedure procedure);
  ProcedureResult run_unnamed(const CallRequest& call) const;

  std::string instance_uuid_;
  svc::Logger log_;
  svc::MetricSet metrics_;
  std::map<std::string, Entry, std::less<>> procedures_;
  Entry unknown_;
  QueueLen queue_len_;
};

}  // namespace jorvane::jstore
