#include "cli/internal/proxy/workers.h"

#include <thread>

namespace tovra::proxy {

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void Workers::Run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (idleThreads_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  threads_++;
  std::thread([this] { loop(); }).detach();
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
    task = nullptr;
    lock.lock();
  }
  threads_--;
  gone_.notify_all();
}

}  // namespace tovra::proxy
