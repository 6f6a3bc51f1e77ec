/*
 * Implements cancellation and deadlines over a chain of states, each with its own mutex and hook
 * table. Cancelling marks one state; descendants see it by walking up their parents in
 * isCancelled(), and waiting code is woken by the hooks that onCancel() puts on the states of its
 * chain. A deadline fires no hook: err() compares it with the clock, so a waiter has to bound its
 * wait by deadline() as well.
 */
#include "lib/k8s/context.h"

#include <atomic>
#include <map>
#include <mutex>

namespace k8s {
namespace {

// Goes along as the detail of the errors from err(), so callers tell the two endings apart by this
// flag, not by message text.
struct ContextEnded {
  bool deadline = false;
};

}  // namespace

// A child keeps its parent; cancelling a context cancels it and, through the hooks that its
// descendants registered on it, wakes them too.
struct Context::State {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::shared_ptr<State> parent;

  bool isCancelled() {
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withTimeout(Clock::duration timeout) {
  Context ctx;
  ctx.deadline_ = Clock::now() + timeout;
  return ctx;
}

Context Context::child(std::optional<Clock::duration> timeout) const {
  Context c;
  c.state_->parent = state_;
  c.deadline_ = deadline_;
  if (timeout) {
    auto until = Clock::now() + *timeout;
    // With 5 s left on this context, a timeout of 10 s leaves the child at 5 s and one of 2 s
    // gives it 2 s.
    if (!c.deadline_ || until < *c.deadline_) c.deadline_ = until;
  }
  return c;
}

void Context::cancel() const {
  // Held while the hooks run and not recursive, so a hook must not release itself or query this
  // context.
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Under the lock: a hook being released waits here, so no hook runs after its owner went.
  for (auto& [id, fn] : state_->hooks) fn();
  state_->hooks.clear();
}

bool Context::cancelled() const { return state_->isCancelled(); }

base::Result<void> Context::err() const {
  if (cancelled()) return base::fail(base::Error::withDetail("context canceled", ContextEnded{}));
  if (deadline_ && Clock::now() >= *deadline_)
    return base::fail(base::Error::withDetail("context deadline exceeded", ContextEnded{true}));
  return {};
}

Context::Hook Context::onCancel(std::function<void()> fn) const {
  // Cancelling any context on the chain runs `fn`, once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Copies of this wrapper share `once`, so cancelling a parent and then its child still calls
  // `fn` a single time.
  auto run = [fn = std::move(fn), once] {
    if (!once->exchange(true)) fn();
  };
  Hook hook;
  for (const std::shared_ptr<State>* s = &state_; *s; s = &(*s)->parent) {
    std::unique_lock lock((*s)->mu);
    if ((*s)->cancelled) {
      // Unlocks first so that `fn` runs without the lock, then takes back the entries already made
      // on nearer states.
      lock.unlock();
      hook.release();
      run();
      return {};
    }
    std::uint64_t id = (*s)->nextID++;
    (*s)->hooks.emplace(id, run);
    hook.entries_.push_back({*s, id});
  }
  return hook;
}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    // Without this the old functions would stay registered with no handle left to remove them.
    release();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

Context::Hook::~Hook() { release(); }

void Context::Hook::release() {
  for (const Entry& e : entries_)
    if (auto owner = e.owner.lock()) {
      std::lock_guard lock(owner->mu);
      owner->hooks.erase(e.id);
    }
  entries_.clear();
}

bool IsContextCanceled(const base::Error& err) {
  const ContextEnded* e = err.as<ContextEnded>();
  return e && !e->deadline;
}

bool IsDeadlineExceeded(const base::Error& err) {
  const ContextEnded* e = err.as<ContextEnded>();
  return e && e->deadline;
}

}  // namespace k8s
