// The proxy's lines (one a request) written on a thread of their own, in
// the order they came, so that a request never waits on the terminal or the
// file behind standard error: it only queues its line. What waits is
// bounded; past the bound a request waits for room, as it would behind a
// write that blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tovra::proxy {

class LineWriter {
 public:
  using Sink = std::function<void(const std::string&)>;
  // `sink` writes one line; it runs on the writer's thread, one line at a
  // time. At most `maxBytes` of lines wait for it (a longer line waits
  // alone).
  explicit LineWriter(Sink sink, size_t maxBytes = 1 << 20);
  // Writes what waits, then stops.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // From any thread.
  void Write(std::string line);

 private:
  void loop();

  Sink sink_;
  size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  size_t bytes_ = 0;  // queued and being written
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace tovra::proxy
