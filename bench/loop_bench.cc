// What lib/httpserve's event loop costs:
// - tasks posted from one other thread, run by the loop, per second;
// - a byte's round trip over a socketpair between a blocking thread and the
//   loop, which reads it and writes it back (the loop sleeps between);
// - the same round trip with a blocking thread in the loop's place, the
//   floor that two threads' wake-ups set;
// - one turn with one descriptor ready and 0 or 1,000 idle ones watched,
//   beside a bare epoll_wait that finds one ready, the kernel's share;
// - a far timer set and cancelled, as a deadline moved at each request is.
//   build/bench/loop_bench [SCALE]
// SCALE (default 1) multiplies the counts. Run it pinned, two cores for the
// two threads (taskset -c 0,1), to compare runs.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/httpserve/loop.h"
#include "tests/support/on_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using httpserve::Loop;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::unique_ptr<Loop> start() {
  auto loop = Loop::Start("loop-bench");
  if (!loop) {
    fmt::print(stderr, "{}\n", loop.error().text());
    std::exit(1);
  }
  return std::move(*loop);
}

void posted(long n) {
  auto loop = start();
  long ran = 0;  // the loop's
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) loop->Post([&ran] { ++ran; });
  testsupport::RunOnLoop(*loop, [] {});
  double s = seconds(Clock::now() - t0);
  fmt::print("posted from one thread      {:>10.2f} M tasks/s  ({} tasks)\n", n / s / 1e6, ran);
}

// Round trips in microseconds.
void report(const char* what, std::vector<double>& trips) {
  double sum = 0;
  for (double t : trips) sum += t;
  std::sort(trips.begin(), trips.end());
  size_t n = trips.size();
  fmt::print("{:<28}{:>10.2f} us mean, {:.2f} median, {:.2f} p99  ({} trips)\n", what, sum / n,
             trips[n / 2], trips[n * 99 / 100], n);
}

void pingPong(long n) {
  auto loop = start();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) std::exit(1);
  int mine = fds[1];
  testsupport::RunOnLoop(*loop, [&] {
    auto watched = loop->Watch(fds[0], Loop::kReadable, [fd = fds[0]](uint32_t) {
      char c;
      if (::read(fd, &c, 1) == 1 && ::write(fd, &c, 1) != 1) std::exit(1);
    });
    if (!watched) std::exit(1);
  });
  std::vector<double> trips;
  trips.reserve(n);
  for (long i = 0; i < n; ++i) {
    char c = 'x';
    auto t0 = Clock::now();
    if (::write(mine, &c, 1) != 1 || ::read(mine, &c, 1) != 1) std::exit(1);
    trips.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  testsupport::RunOnLoop(*loop, [&] { loop->Unwatch(fds[0]); });
  ::close(fds[0]);
  ::close(fds[1]);
  report("socketpair round trip", trips);
}

// The same trips with a thread that blocks in read in the loop's place.
void pingPongThreads(long n) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) std::exit(1);
  std::thread echo([fd = fds[0]] {
    char c;
    while (::read(fd, &c, 1) == 1)
      if (::write(fd, &c, 1) != 1) break;
  });
  std::vector<double> trips;
  trips.reserve(n);
  for (long i = 0; i < n; ++i) {
    char c = 'x';
    auto t0 = Clock::now();
    if (::write(fds[1], &c, 1) != 1 || ::read(fds[1], &c, 1) != 1) std::exit(1);
    trips.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  ::shutdown(fds[1], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  report("  two blocking threads", trips);
}

void bareEpoll(long turns) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int ready = ::eventfd(1, EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ready, &ev);
  auto t0 = Clock::now();
  for (long i = 0; i < turns; ++i)
    if (::epoll_wait(ep, &ev, 1, -1) != 1) std::exit(1);
  double s = seconds(Clock::now() - t0);
  ::close(ready);
  ::close(ep);
  fmt::print("  bare epoll_wait, 1 ready    {:>10.0f} ns  ({} calls)\n", s / turns * 1e9, turns);
}

// An eventfd never read is readable at every turn: its function counts the
// turns and ends the run after `turns` of them.
void turns(long turns, int idle) {
  auto loop = start();
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
      fmt::print(stderr, "socketpair: too few descriptors for {} idle ones\n", idle);
      std::exit(1);
    }
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
  }
  int ready = ::eventfd(1, EFD_CLOEXEC);
  std::promise<Clock::duration> done;
  long seen = 0;
  Clock::time_point t0;
  testsupport::RunOnLoop(*loop, [&] {
    for (size_t i = 0; i < fds.size(); i += 2)
      if (!loop->Watch(fds[i], Loop::kReadable, [](uint32_t) { std::exit(1); })) std::exit(1);
    t0 = Clock::now();
    auto watched = loop->Watch(ready, Loop::kReadable, [&](uint32_t) {
      if (++seen == turns) {
        loop->Unwatch(ready);
        done.set_value(Clock::now() - t0);
      }
    });
    if (!watched) std::exit(1);
  });
  double s = seconds(done.get_future().get());
  testsupport::RunOnLoop(*loop, [&] {
    for (size_t i = 0; i < fds.size(); i += 2) loop->Unwatch(fds[i]);
  });
  for (int fd : fds) ::close(fd);
  ::close(ready);
  fmt::print("turn, 1 ready, {:>4} idle     {:>10.0f} ns  ({} turns)\n", idle, s / turns * 1e9,
             turns);
}

void timers(long n) {
  auto loop = start();
  rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  Clock::duration took;
  testsupport::RunOnLoop(*loop, [&] {
    auto t0 = Clock::now();
    Loop::TimerID last = 0;
    for (long i = 0; i < n; ++i) {
      if (last) loop->Cancel(last);
      last = loop->After(std::chrono::hours(1), [] {});
    }
    loop->Cancel(last);
    took = Clock::now() - t0;
  });
  ::getrusage(RUSAGE_SELF, &after);
  fmt::print("far timer set and cancelled {:>10.0f} ns  ({} of them; peak RSS grew {} KiB)\n",
             seconds(took) / n * 1e9, n, after.ru_maxrss - before.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  long scale = argc > 1 ? std::atol(argv[1]) : 1;
  if (scale < 1) scale = 1;
  // Two descriptors for each idle one.
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // First, while the peak is low: what the timers' heap keeps shows in it.
  timers(1'000'000 * scale);
  posted(2'000'000 * scale);
  pingPong(100'000 * scale);
  pingPongThreads(100'000 * scale);
  turns(1'000'000 * scale, 0);
  turns(1'000'000 * scale, 1000);
  bareEpoll(1'000'000 * scale);
}
