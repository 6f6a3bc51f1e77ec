// Threads kept for the relays' second tasks (the request side of a gRPC call,
// which reads the client while the handler writes to it), so that a request
// starts none. A task waits for no other task, so the pool grows while every
// thread is busy, up to its bound, and shrinks back when threads stay idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "lib/base/error.h"

namespace tovra::proxy {

class Workers {
 public:
  // At most `maxThreads` tasks at once, each on a thread of its own.
  explicit Workers(size_t maxThreads = 1024,
                   std::chrono::milliseconds idle = std::chrono::seconds(30))
      : maxThreads_(maxThreads), idle_(idle) {}
  // Waits for the tasks under way.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Fails, leaving `task` unrun, when every thread is busy and no other may
  // start: the bound is reached, or the system gives no thread.
  base::Result<void> Run(std::function<void()> task);
  // Threads alive now, busy or idle.
  size_t Threads() const;

 private:
  void loop();

  size_t maxThreads_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0, idleThreads_ = 0;
  bool stopping_ = false;
};

// Waits until a task run on Workers has ended.
class Completion {
 public:
  void Done() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace tovra::proxy
