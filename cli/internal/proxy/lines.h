// The proxy's lines (one a request) to standard error, from the handlers'
// threads: a handler that finds another one writing leaves its line to it
// rather than wait behind the write, and the lock is never held across one.
// What waits is bounded: behind a standard error that takes nothing (a
// paused terminal, a pipe nobody reads) a handler waits for room, as it
// would behind a write that blocks, instead of its line queueing without
// end. An event loop, which must never wait, queues its lines instead for
// a thread of the writer's own, and only when there is room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::proxy {

class LineWriter {
 public:
  using Sink = std::function<void(const std::vector<std::string>& lines)>;
  // `sink` writes lines in their order, one batch at a time: all that came
  // while the last batch was written, at once (one write, where it can, in
  // place of one a line). At most `maxBytes` of lines wait for it or are
  // being written (a longer line waits alone), past the lines queued beyond
  // a reservation (Queue).
  explicit LineWriter(Sink sink, size_t maxBytes = 1 << 20);
  // Writes what is queued, then stops the writer's thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // From any thread; the line is written when this returns, or by the
  // thread writing then.
  void Write(std::string line);

  // Never waits: room for `bytes` of lines is kept for a later Queue, or
  // false and nothing kept when there is none (or the writer's thread could
  // not start).
  bool TryReserve(size_t bytes);
  // Never waits: queues `line` for the writer's thread (or the thread
  // writing then), in its order among every line queued or written, and
  // gives back `reserved` bytes of a reservation (after a TryReserve that
  // succeeded, which started that thread). Past what was reserved the
  // line is queued beyond the bound: the caller bounds how many such lines
  // there may be.
  void Queue(std::string line, size_t reserved = 0);
  // Waits until nothing is queued, being written or reserved.
  void Flush();

 private:
  // Writes the queue's batches until it is empty, with `lock` held between them.
  void writeQueued(std::unique_lock<std::mutex>& lock);
  void writerThread();

  Sink sink_;
  size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable room_;
  std::condition_variable queued_;  // the writer's thread waits on it
  std::vector<std::string> queue_;
  // The lines being written, the writing thread's alone; the two vectors
  // trade places, so that a line costs no allocation of the queue's.
  std::vector<std::string> batch_;
  size_t bytes_ = 0;  // queued, being written and reserved
  bool writing_ = false;
  bool stopping_ = false;
  bool writerIdle_ = false;  // the writer's thread waits to be woken
  // Started by the first reservation: a proxy with no event loop has none.
  std::thread writer_;
};

}  // namespace tovra::proxy
