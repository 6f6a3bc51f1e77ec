#include "cli/internal/proxy/lines.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace tovra::proxy {

namespace {
constexpr size_t kKeptLines = 64;
constexpr auto kGather = std::chrono::milliseconds(1);
}  // namespace

LineWriter::LineWriter(Sink sink, size_t maxBytes) : sink_(std::move(sink)), maxBytes_(maxBytes) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void LineWriter::Write(std::string line) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return bytes_ == 0 || bytes_ + line.size() <= maxBytes_; });
  bytes_ += line.size();
  queue_.push_back(std::move(line));
  if (writing_) return;
  writing_ = true;
  writeQueued(lock);
  writing_ = false;
}

bool LineWriter::TryReserve(size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes_ != 0 && bytes_ + bytes > maxBytes_) return false;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { writerThread(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  bytes_ += bytes;
  return true;
}

void LineWriter::Queue(std::string line, size_t reserved) {
  {
    std::lock_guard lock(mu_);
    // The reservation counted in bytes_ already.
    bytes_ = bytes_ + line.size() - reserved;
    queue_.push_back(std::move(line));
    // Woken once: while it gathers or writes, what comes waits for it.
    if (writing_ || !writerIdle_) return;
    writerIdle_ = false;
  }
  queued_.notify_one();
}

void LineWriter::Flush() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return bytes_ == 0; });
}

void LineWriter::writerThread() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Idle again after every wake-up that finds nothing to do (another
    // thread took the lines first): a Queue wakes only an idle writer.
    while (!stopping_ && (queue_.empty() || writing_)) {
      writerIdle_ = true;
      queued_.wait(lock);
    }
    writerIdle_ = false;
    // Lines come in bursts while requests do: a moment's wait makes a burst
    // one write and one wake-up of this thread, where each line would cost
    // the loop a wake-up of its own and this thread a turn.
    if (!stopping_) {
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
    }
    if (!writing_ && !queue_.empty()) {
      writing_ = true;
      writeQueued(lock);
      writing_ = false;
    }
    if (stopping_ && (writing_ || queue_.empty())) return;
  }
}

void LineWriter::writeQueued(std::unique_lock<std::mutex>& lock) {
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
}

}  // namespace tovra::proxy
