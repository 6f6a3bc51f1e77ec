#include "cli/internal/proxy/lines.h"

#include <system_error>
#include <utility>

namespace tovra::proxy {

LineWriter::LineWriter(Sink sink, size_t maxBytes) : sink_(std::move(sink)), maxBytes_(maxBytes) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::Write(std::string line) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return bytes_ == 0 || bytes_ + line.size() <= maxBytes_ || !started_; });
  if (!started_) {
    // The thread's stack may be more than the address space has left: the
    // line is then written here, as it comes.
    try {
      thread_ = std::thread([this] { loop(); });
      started_ = true;
    } catch (const std::system_error&) {
      lock.unlock();
      sink_(line);
      return;
    }
  }
  bytes_ += line.size();
  queue_.push_back(std::move(line));
  lock.unlock();
  ready_.notify_one();
}

void LineWriter::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    std::deque<std::string> lines;
    lines.swap(queue_);
    lock.unlock();
    size_t written = 0;
    for (const auto& l : lines) {
      sink_(l);
      written += l.size();
    }
    lock.lock();
    bytes_ -= written;
    room_.notify_all();
  }
}

}  // namespace tovra::proxy
