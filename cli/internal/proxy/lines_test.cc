#include "cli/internal/proxy/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// Standard error that nobody reads (a paused terminal, a pipe whose reader
// waits): requests go on while it holds its write, up to the bound, and
// then wait for room; once it is read, every line comes, in order.
TEST(LineWriter, ASinkThatBlocksHoldsNoRequestUntilTheBoundAndLosesNoLine) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int capacity = ::fcntl(pipeFds[1], F_GETPIPE_SZ);
  constexpr size_t kBound = 16 * 1024;
  constexpr size_t kLine = 100;  // with its line end
  const int lines = static_cast<int>((capacity + 4 * kBound) / kLine);
  std::atomic<int> queued = 0;
  std::thread writer;
  std::optional<LineWriter> out;
  out.emplace(
      [fd = pipeFds[1]](const std::string& line) {
        std::string l = line + "\n";
        for (size_t at = 0; at < l.size();) {
          ssize_t n = ::write(fd, l.data() + at, l.size() - at);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
      },
      kBound);
  writer = std::thread([&] {
    for (int i = 0; i < lines; i++) {
      std::string line = fmt::format("{:06} ", i);
      line.resize(kLine - 1, 'x');
      out->Write(std::move(line));
      queued++;
    }
  });
  // The requests' lines fill the pipe without waiting on it, then the
  // bound, where their writes stop.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (static_cast<size_t>(queued.load()) * kLine < static_cast<size_t>(capacity) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(static_cast<size_t>(queued.load()) * kLine, static_cast<size_t>(capacity));
  for (int last = -1; last != queued.load();) {
    last = queued.load();
    std::this_thread::sleep_for(1s);
  }
  int held = queued.load();
  EXPECT_LT(held, lines) << "every line was queued: nothing bounds what waits";
  // What the pipe took, what the writer holds and what waits, at most.
  EXPECT_LE(static_cast<size_t>(held) * kLine, capacity + 2 * kBound + 2 * kLine);
  std::string got;
  std::thread reader([&] { got = readAll(pipeFds[0]); });
  writer.join();
  out.reset();  // writes what waits
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);
  ASSERT_EQ(got.size(), static_cast<size_t>(lines) * kLine);
  for (int i = 0; i < lines; i++)
    ASSERT_EQ(got.substr(static_cast<size_t>(i) * kLine, 7), fmt::format("{:06} ", i));
}

// Many requests at once: every line comes whole, each request's in its own
// order.
TEST(LineWriter, LinesFromManyThreadsAllComeWholeAndInTheirOrder) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::string> got;
  {
    LineWriter out([&](const std::string& line) { got.push_back(line); }, 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&out, t] {
        for (int i = 0; i < kEach; i++) out.Write(fmt::format("{} {}", t, i));
      });
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : got) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[static_cast<size_t>(t)]++) << line;
  }
}

}  // namespace
}  // namespace tovra::proxy
