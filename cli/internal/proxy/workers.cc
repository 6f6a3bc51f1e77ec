/*
 * Runs tasks on detached threads that share one queue under mu_, starting one only when no idle
 * thread is free; the destructor waits for the thread count to reach 0, queued tasks included.
 */
#include "cli/internal/proxy/workers.h"

#include <system_error>
#include <thread>

namespace tovra::proxy {

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

base::Result<void> Workers::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Queued tasks already claim an idle thread each: with two idle and two queued, a third task
  // needs a new thread.
  if (idleThreads_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return {};
  }
  if (threads_ >= maxThreads_)
    return base::failf("every one of the {} threads for requests is busy", maxThreads_);
  // The thread's stack may be more than the address space has left.
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error& e) {
    return base::failf("unable to start a thread: {}", e.what());
  }
  threads_++;
  tasks_.push_back(std::move(task));
  return {};
}

size_t Workers::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      idleThreads_++;
      bool woke = cv_.wait_for(lock, idle_, [this] { return !tasks_.empty() || stopping_; });
      idleThreads_--;
      if (!woke || tasks_.empty()) break;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Frees what the task captured while mu_ is not held.
    task = nullptr;
    lock.lock();
  }
  threads_--;
  gone_.notify_all();
}

}  // namespace tovra::proxy
