// The caller's side of a request: a deadline (or none) and a cancellation. A request checks
// both while it waits for the rate limiter, the network and the server, so an expired or
// cancelled call never hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/error.h"

namespace k8s {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // No deadline, not cancelled.
  Context();
  static Context withTimeout(Clock::duration timeout);
  // A context that ends at the earlier of this one's deadline and now + `timeout`, and is
  // cancelled with this one (cancelling the result does not cancel this one).
  Context child(std::optional<Clock::duration> timeout = std::nullopt) const;

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Safe from any thread.
  void cancel() const;
  bool cancelled() const;
  // "context canceled" after cancel(), "context deadline exceeded" once the deadline has
  // passed, success otherwise.
  base::Result<void> err() const;

  // Runs `fn` once when the context is cancelled (at once when it already is), as long as the
  // returned hook lives. `fn` runs on the cancelling thread.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept = default;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();
    void release();

   private:
    friend class Context;
    struct Entry {
      std::weak_ptr<State> owner;
      std::uint64_t id = 0;
    };
    std::vector<Entry> entries_;  // one per context on the chain
  };
  [[nodiscard]] Hook onCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

// The errors of a context that ended, for callers that tell them apart.
bool IsContextCanceled(const base::Error& err);
bool IsDeadlineExceeded(const base::Error& err);

}  // namespace k8s
