// Request pacing: a token bucket that holds up to `burst` tokens and gains `qps` a second.
// Each request takes one, waiting for it when the bucket is empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "lib/base/error.h"
#include "lib/k8s/context.h"

namespace k8s {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Waits for a token, or fails when the wait would pass the context's deadline or the
  // context is cancelled first.
  virtual base::Result<void> Wait(const Context& ctx) = 0;
};

class TokenBucket final : public RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(float qps, int burst);
  base::Result<void> Wait(const Context& ctx) override;

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace k8s
