#include "cli/internal/proxy/lines.h"

#include <utility>

namespace tovra::proxy {

namespace {
constexpr size_t kKeptLines = 64;
}  // namespace

LineWriter::LineWriter(Sink sink, size_t maxBytes) : sink_(std::move(sink)), maxBytes_(maxBytes) {}

void LineWriter::Write(std::string line) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return bytes_ == 0 || bytes_ + line.size() <= maxBytes_; });
  bytes_ += line.size();
  queue_.push_back(std::move(line));
  if (writing_) return;
  writing_ = true;
  while (!queue_.empty()) {
    batch_.swap(queue_);
    lock.unlock();
    size_t written = 0;
    for (const auto& l : batch_) written += l.size();
    sink_(batch_);
    batch_.clear();
    // What a burst of lines grew goes back once it is written.
    if (batch_.capacity() > kKeptLines) batch_.shrink_to_fit();
    lock.lock();
    bytes_ -= written;
    room_.notify_all();
  }
  writing_ = false;
}

}  // namespace tovra::proxy
