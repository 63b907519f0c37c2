// The process-wide allowlist (see reqstrip.h).
#include "reqstrip.h"

#include <mutex>
#include <shared_mutex>

#include "svc_rwlock.h"

namespace jorvane::jcli::reqstrip {

namespace {

struct State {
  svc::WriterFirstMutex mu;
  // Never null: it starts as an empty list, so readers dereference it unchecked.
  std::shared_ptr<const sreq::Allowlist> points = std::make_shared<const sreq::Allowlist>();
};

State& state() {
  static State s;
  return s;
}

}  // namespace

sreq::Error RemoveSensitiveData(const sreq::Request& request) {
  std::shared_lock lock(state().mu);
  return request.RemoveSensitiveData(*state().points);
}

void SetAllowlist(sreq::Allowlist allowlist) {
  // Built before locking, so the exclusive section only swaps a pointer.
  auto next = std::make_shared<const sreq::Allowlist>(std::move(allowlist));
  std::unique_lock lock(state().mu);
  state().points = std::move(next);
}

std::shared_ptr<const sreq::Allowlist> CurrentAllowlist() {
  std::shared_lock lock(state().mu);
  // The returned pointer keeps its list alive after a later SetAllowlist.
  return state().points;
}

}  // namespace jorvane::jcli::reqstrip
