// The call dispatcher (see jstore_dispatch.h).
#include "jstore_dispatch.h"

#include <unistd.h>

namespace jorvane::jstore {

namespace iproto = svc::iproto;
namespace mp = svc::mp;
using svc::Error;
using svc::Result;

Error skippable(uint32_t code, Error inner) {
  return Error::wrap("skippable error: %w", std::move(inner), static_cast<int>(code));
}

bool find_skippable(const Error& error, uint32_t* code, std::string* message) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() != 0 && e->message() == "skippable error: %w" && e->cause() != nullptr) {
      *code = static_cast<uint32_t>(e->code());
      *message = e->cause()->text();
      return true;
    }
  }
  return false;
}

Dispatcher::Dispatcher(std::string instance_uuid, svc::Logger log)
    : instance_uuid_(std::move(instance_uuid)), log_(std::move(log)) {
  add("box.info", [this](const CallRequest&) -> ProcedureResult {
    std::string data;
    mp::Writer(data).array(1).map(2).str("uuid").str(instance_uuid_).str("pid").uint(static_cast<uint64_t>(::getpid()));
    return std::optional<std::string>(std::move(data));
  });
  add("box.schema.func.exists", [](const CallRequest&) -> ProcedureResult {
    std::string data;
    mp::Writer(data).array(1).array(1).boolean(false);
    return std::optional<std::string>(std::move(data));
  });
}

void Dispatcher::add(std::string name, Procedure procedure) { procedures_[std::move(name)] = std::move(procedure); }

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

  CallRequest call{*name, *tuple};
  Outcome out{*sync, {}};
  auto it = procedures_.find(*name);
  if (it == procedures_.end()) {
    log_.warn(svc::format_text("Calling unhandled function '%s' with arguments: %v", {*name, mp::to_text(*tuple)}))
        .send();
    mp::Writer(out.data).array(1).array(0);
    return out;
  }
  if (log_.enabled(svc::Level::debug))
    log_.debug(svc::format_text("Calling function '%s' with arguments: %v", {*name, mp::to_text(*tuple)})).send();
  ProcedureResult r = it->second(call);
  if (!r.ok()) return r.error();
  if (r->has_value()) {
    out.data = std::move(**r);
  } else {
    mp::Writer(out.data).array(1).array(0);
  }
  return out;
}

}  // namespace jorvane::jstore
