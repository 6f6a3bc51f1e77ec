/*
 * Implements the call context's cancellation, deadline and metadata. Copies of a context point to
 * one CancelState, whose mutex guards the flag and the registered hooks; deadline and metadata lie
 * outside it, in each copy. A transport registers a function with onCancel and keeps the returned
 * hook for as long as the function may run.
 */
#include <mutex>

#include "cli/internal/client/grpchelper/connection.h"

namespace tovra::client::grpchelper {

struct CallContext::CancelState {
  std::mutex mu;
  bool cancelled = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> hooks;
};

CallContext::CallContext() : cancel_(std::make_shared<CancelState>()) {}

CallContext CallContext::withTimeout(Clock::duration timeout) {
  CallContext ctx;
  ctx.deadline_ = Clock::now() + timeout;
  return ctx;
}

void CallContext::appendMetadata(std::string key, std::string value) {
  // Keys ending in "-bin" skip the encoding because their values are raw bytes.
  if (!key.ends_with("-bin")) value = MetadataText(value);
  metadata_.emplace_back(std::move(key), std::move(value));
}

std::string MetadataText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      // High half first, then the low one: a line break, byte 0x0A, becomes "%0A".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void CallContext::cancel() const {
  std::lock_guard lock(cancel_->mu);
  // A repeated cancel returns here, so no hook runs twice.
  if (cancel_->cancelled) return;
  cancel_->cancelled = true;
  // Run under the lock: a hook being destroyed waits here, so no hook runs
  // after the call that registered it has gone.
  for (auto& [id, fn] : cancel_->hooks) fn();
}

bool CallContext::cancelled() const {
  std::lock_guard lock(cancel_->mu);
  return cancel_->cancelled;
}

base::Result<void> CallContext::err() const {
  // Checked first, so a cancelled call whose deadline has also passed reports Canceled.
  if (cancelled()) return base::fail(statusError(Code::Canceled, "context canceled"));
  if (deadline_ && Clock::now() >= *deadline_)
    return base::fail(statusError(Code::DeadlineExceeded, "context deadline exceeded"));
  return {};
}

CallContext::CancelHook CallContext::onCancel(std::function<void()> fn) const {
  std::unique_lock lock(cancel_->mu);
  if (cancel_->cancelled) {
    // Nothing is registered on this path, so the function runs without the lock and the returned
    // hook is empty.
    lock.unlock();
    fn();
    return {};
  }
  CancelHook hook;
  hook.state_ = cancel_;
  hook.id_ = cancel_->nextID++;
  cancel_->hooks.emplace(hook.id_, std::move(fn));
  return hook;
}

CallContext::CancelHook& CallContext::CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    // Takes over the current registration and removes it when this block ends.
    CancelHook old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

CallContext::CancelHook::~CancelHook() {
  if (!state_) return;
  // Waits for a running cancel, so a hook function must not destroy a hook of its own context.
  std::lock_guard lock(state_->mu);
  state_->hooks.erase(id_);
}

}  // namespace tovra::client::grpchelper
