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
// `box.schema.func.exists` answer the probes standard clients make.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "svc_error.h"
#include "svc_iproto.h"
#include "svc_log.h"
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

class Dispatcher {
 public:
  Dispatcher(std::string instance_uuid, svc::Logger log);

  // Adds or replaces the procedure of an exact name.
  void add(std::string name, Procedure procedure);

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
  std::string instance_uuid_;
  svc::Logger log_;
  std::map<std::string, Procedure, std::less<>> procedures_;
};

}  // namespace jorvane::jstore
