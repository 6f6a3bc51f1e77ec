// The proxy's lines (one a request) to standard error, from the handlers'
// threads: a handler that finds another one writing leaves its line to it
// rather than wait behind the write, and the lock is never held across one.
// What waits is bounded: behind a standard error that takes nothing (a
// paused terminal, a pipe nobody reads) a handler waits for room, as it
// would behind a write that blocks, instead of its line queueing without
// end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tovra::proxy {

class LineWriter {
 public:
  using Sink = std::function<void(const std::vector<std::string>& lines)>;
  // `sink` writes lines in their order, one batch at a time: all that came
  // while the last batch was written, at once (one write, where it can, in
  // place of one a line). At most `maxBytes` of lines wait for it or are
  // being written (a longer line waits alone).
  explicit LineWriter(Sink sink, size_t maxBytes = 1 << 20);

  // From any thread; the line is written when this returns, or by the
  // thread writing then.
  void Write(std::string line);

 private:
  Sink sink_;
  size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::string> queue_;
  // The lines being written, the writing thread's alone; the two vectors
  // trade places, so that a line costs no allocation of the queue's.
  std::vector<std::string> batch_;
  size_t bytes_ = 0;  // queued and being written
  bool writing_ = false;
};

}  // namespace tovra::proxy
