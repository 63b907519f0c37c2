// Stop states and task groups (see svc_context.h).
#include "svc_context.h"

#include <exception>

namespace jorvane::svc {

const ErrorMark kCancelledMark{"context canceled"};

Error cancelled_error() {
  Error e("context canceled");
  e.set_mark(kCancelledMark);
  return e;
}

// mu guards the flag, the ids and the callbacks. A child owns its parent while the parent's
// callback holds only a raw pointer to the child, so no ownership cycle forms.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  CallbackId next_id = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // A child's link to its parent: removed before the child goes.
  std::shared_ptr<State> parent;
  // Zero means no registration, as when the parent was already stopped; remove then does nothing.
  CallbackId parent_link = 0;

  ~State() {
    if (parent) Context(parent).remove(parent_link);
  }

  void cancel() {
    std::lock_guard lock(mu);
    // A second stop does nothing. The callbacks run with mu held and may stop children, so locks
    // are taken from parent to child.
    if (cancelled) return;
    cancelled = true;
    for (auto& [id, callback] : callbacks) callback();
    callbacks.clear();
    cv.notify_all();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // The raw pointer stays valid: the child's destructor removes this
  // callback (waiting for a running one) before anything of it goes.
  State* raw = child.get();
  child->parent_link = on_cancel([raw] { raw->cancel(); });
  return Context(std::move(child));
}

void Context::cancel() const { state_->cancel(); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Status Context::err() const {
  if (done()) return cancelled_error();
  return Status::success();
}

Context::CallbackId Context::on_cancel(std::function<void()> callback) const {
  std::lock_guard lock(state_->mu);
  // Checked under the same lock that registers, so no stop can slip in between and leave the
  // callback unrun.
  if (state_->cancelled) {
    callback();
    return 0;
  }
  CallbackId id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return id;
}

void Context::remove(CallbackId id) const {
  if (id == 0) return;
  // A stop holds this lock while its callbacks run, so taking it waits them out.
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->cancelled; });
}

// ---- TaskGroup ----

TaskGroup::~TaskGroup() { (void)wait(); }

void TaskGroup::go(std::function<Status()> task) {
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  std::lock_guard lock(mu_);
  // Each slot has its own allocation, so raw stays valid when the vector grows. mu_ is held until
  // the thread is stored, so wait never sees a half-started slot.
  slots_.push_back(std::move(slot));
  raw->thread = std::thread([raw, task = std::move(task)] {
    // An exception leaving a thread's function would end the process, so it becomes the task's
    // failure.
    try {
      Status s = task();
      if (!s.ok()) raw->failure = s.error();
    } catch (const std::exception& e) {
      raw->failure = Error(std::string("task failed: ") + e.what());
    } catch (...) {
      raw->failure = Error("task failed");
    }
  });
}

Status TaskGroup::wait() {
  // Tasks may start others while we wait: join until none is left.
  for (size_t i = 0;; ++i) {
    Slot* slot;
    {
      // Released before the join, so that a running task can still call go.
      std::lock_guard lock(mu_);
      if (i >= slots_.size()) break;
      slot = slots_[i].get();
    }
    if (slot->thread.joinable()) slot->thread.join();
  }
  std::vector<Error> failures;
  std::lock_guard lock(mu_);
  for (auto& slot : slots_)
    if (slot->failure) failures.push_back(*slot->failure);
  // A later wait then reports only tasks started since this one.
  slots_.clear();
  if (failures.empty()) return Status::success();
  if (failures.size() == 1) return failures.front();
  return Error::join(failures);
}

}  // namespace jorvane::svc
