#include "lib/k8s/ratelimit.h"

#include <algorithm>
#include <condition_variable>

namespace k8s {

TokenBucket::TokenBucket(float qps, int burst)
    : qps_(qps), burst_(burst), tokens_(burst), last_(Clock::now()) {}

base::Result<void> TokenBucket::Wait(const Context& ctx) {
  TRY(ctx.err());
  Clock::time_point ready;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
    // The token is taken now, even when it comes due later: waiters queue up in order.
    tokens_ -= 1;
    ready = now;
    if (tokens_ < 0)
      ready += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(-tokens_ / qps_));
    if (auto d = ctx.deadline(); d && ready > *d) {
      tokens_ += 1;  // not used after all
      return base::failf(
          "client rate limiter: waiting for a request slot would pass the "
          "call's deadline");
    }
  }
  // A cancellation ends the wait at once.
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  Context::Hook hook = ctx.onCancel([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait_until(lock, ready, [&] { return woken; });
  lock.unlock();
  hook.release();
  if (woken) {
    std::lock_guard l(mu_);
    tokens_ += 1;
    return ctx.err();
  }
  return {};
}

}  // namespace k8s
