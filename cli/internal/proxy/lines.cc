#include "cli/internal/proxy/lines.h"

#include <utility>

namespace tovra::proxy {

LineWriter::LineWriter(Sink sink, size_t maxBytes) : sink_(std::move(sink)), maxBytes_(maxBytes) {}

void LineWriter::Write(std::string line) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return bytes_ == 0 || bytes_ + line.size() <= maxBytes_; });
  bytes_ += line.size();
  queue_.push_back(std::move(line));
  if (writing_) return;
  writing_ = true;
  while (!queue_.empty()) {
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
  writing_ = false;
}

}  // namespace tovra::proxy
