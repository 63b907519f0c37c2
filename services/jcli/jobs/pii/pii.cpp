// The process-wide masking state (see pii.h).  The pattern list is empty
// until the masking job loads one.
#include "pii.h"

#include <mutex>
#include <shared_mutex>

namespace jorvane::jcli::pii {

namespace {

struct State {
  std::shared_mutex mu;
  bool ready = false;
  bool held = false;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool IsReady() {
  std::shared_lock lock(state().mu);
  return state().ready && !state().held;
}

void SetHeld(bool held) {
  std::unique_lock lock(state().mu);
  state().held = held;
}

void SetReady() {
  std::unique_lock lock(state().mu);
  state().ready = true;
}

svc::Status MaskPIIData(const sreq::Request&) {
  std::shared_lock lock(state().mu);
  if (!state().ready) return svc::Error(kRulesNotLoaded);
  return svc::Status::success();
}

void ResetForTest() {
  std::unique_lock lock(state().mu);
  state().ready = false;
}

}  // namespace jorvane::jcli::pii
