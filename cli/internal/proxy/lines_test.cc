#include "cli/internal/proxy/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovra::proxy {
namespace {

using namespace std::chrono_literals;

// Reads `fd` until it ends.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Every line "T I" of `threads` threads that wrote `each` came, and each
// thread's in the order it wrote them.
void expectEachThreadsOrder(const std::vector<std::string>& got, int threads, int each) {
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * each));
  std::vector<int> next(static_cast<size_t>(threads), 0);
  for (const auto& line : got) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++) << line;
  }
}

// Standard error that nobody reads (a paused terminal, a pipe whose reader
// waits): the handler writing holds, the others queue their lines up to the
// bound and then wait for room; once it is read, every line comes.
TEST(LineWriter, BehindASinkThatBlocksWhatWaitsIsBoundedAndNoLineIsLost) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const size_t capacity = static_cast<size_t>(::fcntl(pipeFds[1], F_GETPIPE_SZ));
  constexpr size_t kBound = 16 * 1024;
  constexpr size_t kLine = 100;  // with its line end
  constexpr int kThreads = 8;
  const int each = static_cast<int>((capacity + 4 * kBound) / kLine / kThreads) + 1;
  std::atomic<int> queued = 0;
  std::optional<LineWriter> out;
  out.emplace(
      [fd = pipeFds[1]](const std::vector<std::string>& lines) {
        std::string l;
        for (const auto& line : lines) l += line + "\n";
        for (size_t at = 0; at < l.size();) {
          ssize_t n = ::write(fd, l.data() + at, l.size() - at);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
      },
      kBound);
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; t++)
    handlers.emplace_back([&, t] {
      for (int i = 0; i < each; i++) {
        std::string line = fmt::format("{} {:06} ", t, i);
        line.resize(kLine - 1, 'x');
        out->Write(std::move(line));
        queued++;
      }
    });
  // The pipe fills, then the bound, where the handlers' writes stop. How much of the bound is
  // left for the handlers varies: the lines of the batch being written count against it until
  // the whole batch is written, also those already in the pipe. So the wait is for a full pipe
  // (lines are packed a page at a time: a page's last bytes may stay empty), then for no more
  // lines to be queued.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (static_cast<size_t>(queued.load()) * kLine < capacity * 3 / 4 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  for (int last = -1; last != queued.load();) {
    last = queued.load();
    std::this_thread::sleep_for(1s);
  }
  const size_t held = static_cast<size_t>(queued.load());
  EXPECT_LT(held, static_cast<size_t>(kThreads * each))
      << "every line was queued: nothing bounds what waits";
  // What the pipe took and what waits, with a line on its way in each
  // handler, at most.
  EXPECT_LE(held * kLine, capacity + kBound + kThreads * kLine);
  std::string got;
  std::thread reader([&] { got = readAll(pipeFds[0]); });
  for (auto& h : handlers) h.join();
  out.reset();
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * each) * kLine);
  std::vector<int> next(kThreads, 0);
  for (size_t at = 0; at < got.size(); at += kLine) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(got.c_str() + at, "%d %d", &t, &i), 2);
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++);
  }
}

// Many requests at once: every line comes whole, each request's in its own
// order.
TEST(LineWriter, LinesFromManyThreadsAllComeWholeAndInTheirOrder) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::string> got;
  {
    LineWriter out(
        [&](const std::vector<std::string>& lines) {
          got.insert(got.end(), lines.begin(), lines.end());
        },
        4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&out, t] {
        for (int i = 0; i < kEach; i++) out.Write(fmt::format("{} {}", t, i));
      });
    for (auto& th : threads) th.join();
  }
  expectEachThreadsOrder(got, kThreads, kEach);
}

// A sink that holds its writer until it is let go, and keeps what it got.
class GatedSink {
 public:
  void operator()(const std::vector<std::string>& lines) {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    got_.insert(got_.end(), lines.begin(), lines.end());
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  std::vector<std::string> got_;
};

// What an event loop queues never waits: behind a sink that takes nothing
// a reservation past the bound is refused and queues nothing, a line past
// its reservation is queued all the same, and every line comes in the order
// it was queued or written, whichever way.
TEST(LineWriter, ReservationsStopAtTheBoundAndQueuedLinesKeepTheirOrder) {
  GatedSink sink;
  std::optional<LineWriter> out;
  out.emplace([&](const std::vector<std::string>& lines) { sink(lines); }, 100);
  std::thread writer([&] { out->Write("w1"); });
  sink.waitEntered();
  ASSERT_TRUE(out->TryReserve(10));
  out->Queue("q1 reserved", 10);
  // Past the bound: 2 + 11 bytes wait, and 90 more would pass 100.
  EXPECT_FALSE(out->TryReserve(90));
  out->Queue("q2 beyond", 0);
  EXPECT_FALSE(out->TryReserve(1 << 20));
  sink.open();
  writer.join();
  out->Write("w2");
  ASSERT_TRUE(out->TryReserve(90));
  out->Queue("q3", 90);
  out->Flush();
  EXPECT_EQ(sink.got(), (std::vector<std::string>{"w1", "q1 reserved", "q2 beyond", "w2", "q3"}));
  // Nothing is left counted: the whole bound may be reserved again.
  EXPECT_TRUE(out->TryReserve(100));
  out->Queue("q4", 100);
  out.reset();
  EXPECT_EQ(sink.got().back(), "q4");
}

// Threads that write and threads that queue, as the pool and the loops do
// at once: every line comes, each thread's in its order.
TEST(LineWriter, WrittenAndQueuedLinesFromManyThreadsAllComeInTheirOrder) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::string> got;
  std::atomic<int> refused = 0;
  {
    LineWriter out(
        [&](const std::vector<std::string>& lines) {
          got.insert(got.end(), lines.begin(), lines.end());
        },
        4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          std::string line = fmt::format("{} {}", t, i);
          if (t % 2 == 0) {
            out.Write(std::move(line));
          } else if (size_t n = line.size(); out.TryReserve(n)) {
            out.Queue(std::move(line), n);
          } else {
            // Refused: the pool's way, which waits for room.
            refused++;
            out.Write(std::move(line));
          }
        }
      });
    for (auto& th : threads) th.join();
  }
  expectEachThreadsOrder(got, kThreads, kEach);
}

}  // namespace
}  // namespace tovra::proxy
