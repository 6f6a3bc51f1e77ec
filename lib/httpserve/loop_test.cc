#include "lib/httpserve/loop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/on_loop.h"

namespace httpserve {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Loop> startLoop() {
  auto loop = Loop::Start("loop-test");
  EXPECT_TRUE(loop.has_value()) << loop.error().text();
  return std::move(*loop);
}

// The two ends of a stream socket.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int a, b;
};

void sendByte(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }

// Runs its function when it goes.
struct OnDestroy {
  std::function<void()> f;
  ~OnDestroy() {
    if (f) f();
  }
};

TEST(LoopWatch, ReadableThenModifiedToWritable) {
  auto loop = startLoop();
  EXPECT_FALSE(loop->InLoop());
  Pair p;
  sendByte(p.b);
  std::promise<std::vector<uint32_t>> seen;
  std::vector<uint32_t> calls;
  bool inLoop = false;
  testsupport::RunOnLoop(*loop, [&] {
    auto watched = loop->Watch(p.a, Loop::kReadable, [&](uint32_t events) {
      calls.push_back(events);
      inLoop = loop->InLoop();
      if (calls.size() == 1) {
        char c;
        EXPECT_EQ(::read(p.a, &c, 1), 1);
        EXPECT_TRUE(loop->Modify(p.a, Loop::kWritable).has_value());
      } else {
        loop->Unwatch(p.a);
        seen.set_value(calls);
      }
    });
    EXPECT_TRUE(watched.has_value()) << watched.error().text();
  });
  EXPECT_EQ(seen.get_future().get(), (std::vector<uint32_t>{Loop::kReadable, Loop::kWritable}));
  EXPECT_TRUE(inLoop);
}

TEST(LoopWatch, PeerGoneIsHangUpOrReadable) {
  auto loop = startLoop();
  Pair p;
  ::close(p.b);
  p.b = -1;
  std::promise<uint32_t> seen;
  testsupport::RunOnLoop(*loop, [&] {
    // Waiting for nothing: a hang-up counts all the same.
    ASSERT_TRUE(loop->Watch(p.a, 0,
                            [&](uint32_t events) {
                              loop->Unwatch(p.a);
                              seen.set_value(events);
                            })
                    .has_value());
  });
  EXPECT_TRUE(seen.get_future().get() & Loop::kHangUp);
}

// What it cannot watch gives an error, not an abort, and the loop works on
// after it; an empty function or task is refused or does nothing.
TEST(LoopWatch, RefusesWhatItCannotWatch) {
  auto loop = startLoop();
  Pair p;
  char path[] = "/tmp/loop-test-XXXXXX";
  int regular = ::mkstemp(path);
  ::unlink(path);
  ASSERT_GE(regular, 0);
  // A number nothing has open.
  int closed = ::dup(p.a);
  ::close(closed);
  testsupport::RunOnLoop(*loop, [&] {
    ASSERT_TRUE(loop->Watch(p.a, Loop::kReadable, [](uint32_t) {}).has_value());
    struct Case {
      const char* what;
      int fd;
    };
    for (const Case& c :
         {Case{"negative", -1}, Case{"watched already", p.a}, Case{"closed", closed},
          Case{"regular file", regular}, Case{"far beyond any open one", 1 << 30}}) {
      auto watched = loop->Watch(c.fd, Loop::kReadable, [](uint32_t) {});
      EXPECT_FALSE(watched.has_value()) << c.what;
    }
    EXPECT_FALSE(loop->Watch(p.b, Loop::kReadable, nullptr).has_value());
    EXPECT_FALSE(loop->Modify(p.b, Loop::kWritable).has_value());
    EXPECT_FALSE(loop->Modify(-1, Loop::kWritable).has_value());
    loop->Unwatch(p.b);  // not watched: nothing
    loop->Unwatch(p.a);
    // Empty tasks: nothing to run.
    loop->Post(nullptr);
    loop->At(loop->Now(), nullptr);
  });
  // Still at work after them.
  sendByte(p.b);
  std::promise<void> served;
  testsupport::RunOnLoop(*loop, [&] {
    ASSERT_TRUE(loop->Watch(p.a, Loop::kReadable,
                            [&](uint32_t) {
                              loop->Unwatch(p.a);
                              served.set_value();
                            })
                    .has_value());
  });
  served.get_future().get();
  ::close(regular);
}

// Its function unwatches its own descriptor, still readable: never called
// again, and let go once it has returned.
TEST(LoopUnwatch, InsideItsOwnCall) {
  auto loop = startLoop();
  Pair p, other;
  sendByte(p.b);
  sendByte(other.b);
  auto token = std::make_shared<int>(0);
  int calls = 0;
  long heldAfter = -1;
  std::promise<void> done;
  int otherTurns = 0;
  testsupport::RunOnLoop(*loop, [&] {
    ASSERT_TRUE(loop->Watch(p.a, Loop::kReadable,
                            [&, token](uint32_t) {
                              ++calls;
                              loop->Unwatch(p.a);
                            })
                    .has_value());
    // Readable too, and left unread: called at every turn, so its third call
    // comes two turns after the first of the other.
    ASSERT_TRUE(loop->Watch(other.a, Loop::kReadable,
                            [&](uint32_t) {
                              if (++otherTurns == 3) {
                                heldAfter = token.use_count();
                                loop->Unwatch(other.a);
                                done.set_value();
                              }
                            })
                    .has_value());
  });
  done.get_future().get();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(heldAfter, 1);
}

// Two descriptors ready in one turn: the first served unwatches the other
// and closes it, and a new socket takes its number and is watched at once.
// Neither the old function nor the new one is called for the event read for
// the old socket; the new one is for its own.
TEST(LoopUnwatch, AnotherReadyInTheSameTurnAndItsNumberTakenAgain) {
  auto loop = startLoop();
  std::array<Pair, 2> pairs;
  for (Pair& p : pairs) sendByte(p.b);
  std::array<int, 2> calls{};
  int first = -1;
  std::unique_ptr<Pair> reused;
  int reusedCalls = 0;
  // The calls of the new socket's function and the events of the last.
  std::promise<std::pair<int, uint32_t>> reusedServed;
  auto watchReused = [&] {
    reused = std::make_unique<Pair>();
    return loop->Watch(reused->a, Loop::kReadable, [&](uint32_t events) {
      loop->Unwatch(reused->a);
      reusedServed.set_value({++reusedCalls, events});
    });
  };
  // Once the turn of the two has ended, the calls of each and of the new
  // socket's function; the new socket is made readable then. (The values
  // come through the promise: ThreadSanitizer does not see the order that
  // a socket's bytes give.)
  std::promise<std::array<int, 3>> turnEnded;
  testsupport::RunOnLoop(*loop, [&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          loop->Watch(pairs[i].a, Loop::kReadable,
                      [&, i](uint32_t) {
                        ++calls[i];
                        if (first >= 0) return;
                        first = i;
                        Pair& other = pairs[1 - i];
                        int number = other.a;
                        loop->Unwatch(other.a);
                        ::close(other.a);
                        other.a = -1;
                        ASSERT_TRUE(watchReused().has_value());
                        EXPECT_EQ(reused->a, number);
                        loop->Unwatch(pairs[i].a);
                        loop->Post([&] { turnEnded.set_value({calls[0], calls[1], reusedCalls}); });
                      })
              .has_value());
    }
  });
  auto [calls0, calls1, reusedBefore] = turnEnded.get_future().get();
  ASSERT_GE(first, 0);
  EXPECT_EQ(first == 0 ? calls0 : calls1, 1);
  EXPECT_EQ(first == 0 ? calls1 : calls0, 0);
  EXPECT_EQ(reusedBefore, 0);
  sendByte(reused->b);
  EXPECT_EQ(reusedServed.get_future().get(), (std::pair<int, uint32_t>{1, Loop::kReadable}));
}

// What each timer saw when it ran.
struct Ran {
  int name;
  Loop::Clock::time_point due, turn, clock;
};

TEST(LoopTimers, RunInOrderAndNeverEarly) {
  auto loop = startLoop();
  std::vector<Ran> ran;
  std::promise<void> done;
  testsupport::RunOnLoop(*loop, [&] {
    auto start = loop->Now();
    // name, delay: 3 and 4 at one time, run in the order set.
    for (auto [name, delay] : std::vector<std::pair<int, Loop::Clock::duration>>{
             {5, 30ms}, {2, 2ms}, {0, 0ms}, {3, 10ms}, {4, 10ms}, {1, 500us}}) {
      auto due = start + delay;
      loop->At(due, [&, name, due] {
        ran.push_back({name, due, loop->Now(), Loop::Clock::now()});
        if (ran.size() == 6) done.set_value();
      });
    }
  });
  done.get_future().get();
  ASSERT_EQ(ran.size(), 6u);
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].name, static_cast<int>(i));
    EXPECT_GE(ran[i].turn, ran[i].due) << ran[i].name;
    EXPECT_GE(ran[i].clock, ran[i].due) << ran[i].name;
  }
}

// After counts from the turn's time, which is not later than the clock
// read in the turn.
TEST(LoopTimers, AfterWaitsItsDelayFromTheTurn) {
  auto loop = startLoop();
  std::promise<std::pair<Loop::Clock::time_point, Loop::Clock::time_point>> seen;
  testsupport::RunOnLoop(*loop, [&] {
    auto turn = loop->Now();
    EXPECT_LE(turn, Loop::Clock::now());
    loop->After(7ms, [&, turn] { seen.set_value({turn, Loop::Clock::now()}); });
  });
  auto [turn, ran] = seen.get_future().get();
  EXPECT_GE(ran - turn, 7ms);
}

// A cancelled timer never runs, and what it holds goes at the cancel;
// cancels from inside a timer reach one due in the same turn and a later
// one; a cancel of one that ran, or of no timer, does nothing.
TEST(LoopTimers, Cancel) {
  auto loop = startLoop();
  auto token = std::make_shared<int>(0);
  std::vector<std::string> ran;
  long heldAtCancel = -1;
  std::promise<void> done;
  Loop::TimerID sameTurn = 0, later = 0, first = 0;
  testsupport::RunOnLoop(*loop, [&] {
    auto start = loop->Now();
    auto outside = loop->At(start + 1ms, [&, token] { ran.push_back("outside"); });
    heldAtCancel = token.use_count();
    loop->Cancel(outside);
    heldAtCancel -= token.use_count();
    first = loop->At(start + 2ms, [&] {
      ran.push_back("first");
      loop->Cancel(sameTurn);
      loop->Cancel(later);
      loop->Cancel(first);  // running: nothing
      loop->Cancel(12345);  // no such timer
    });
    sameTurn = loop->At(start + 2ms, [&, token] { ran.push_back("same turn"); });
    later = loop->At(start + 4ms, [&, token] { ran.push_back("later"); });
    loop->At(start + 8ms, [&] {
      ran.push_back("last");
      done.set_value();
    });
  });
  done.get_future().get();
  EXPECT_EQ(heldAtCancel, 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(token.use_count(), 1);
}

// Timers set and cancelled by the thousand, each far off, as a deadline
// moved at each request is: what they held goes at once, and the loop
// still runs the one left.
TEST(LoopTimers, ManyCancelledFarOff) {
  auto loop = startLoop();
  auto token = std::make_shared<int>(0);
  std::promise<void> done;
  testsupport::RunOnLoop(*loop, [&] {
    Loop::TimerID last = 0;
    for (int i = 0; i < 100000; ++i) {
      if (last) loop->Cancel(last);
      last = loop->After(1h, [token] {});
    }
    loop->Cancel(last);
    loop->After(1ms, [&] { done.set_value(); });
  });
  done.get_future().get();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(LoopPost, ManyThreadsEachInOrder) {
  auto loop = startLoop();
  constexpr int kThreads = 8, kTasks = 10000;
  std::vector<std::vector<int>> seen(kThreads);  // the loop's
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kTasks; ++i) loop->Post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& t : threads) t.join();
  testsupport::RunOnLoop(*loop, [] {});
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks)) << t;
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

// Each task posted once the one before has run, so that most find the loop
// asleep or on its way to sleep: each wakes it.
TEST(LoopPost, EachPostWakesASleepingLoop) {
  auto loop = startLoop();
  int ran = 0;  // the loop's
  for (int i = 0; i < 20000; ++i) testsupport::RunOnLoop(*loop, [&] { ++ran; });
  EXPECT_EQ(ran, 20000);
}

// A task that posts itself at each run keeps work waiting at every turn;
// the ready descriptor is served all the same, at the next turn.
TEST(LoopPost, SelfPostingTaskDoesNotStarveADescriptor) {
  auto loop = startLoop();
  Pair p;
  sendByte(p.b);
  bool served = false;
  int runsBeforeServed = 0;
  // Whether the descriptor was served when the task stopped: once it was,
  // or after a thousand runs without it, so that a loop that starves it
  // fails here instead of running on.
  std::promise<bool> done;
  std::function<void()> again = [&] {
    if (served || runsBeforeServed == 1000) {
      done.set_value(served);
      return;
    }
    ++runsBeforeServed;
    loop->Post(again);
  };
  loop->Post([&] {
    ASSERT_TRUE(loop->Watch(p.a, Loop::kReadable,
                            [&](uint32_t) {
                              served = true;
                              loop->Unwatch(p.a);
                            })
                    .has_value());
    loop->Post(again);
  });
  EXPECT_TRUE(done.get_future().get());
  testsupport::RunOnLoop(*loop, [] {});
  EXPECT_LE(runsBeforeServed, 1);
}

// ~Loop with work left: a task that posts itself (so one is always queued),
// a timer far off, a watch, and captures whose destructors post, cancel and
// unwatch as they go. All of it is let go, none of it runs after.
TEST(LoopStop, DropsWhatIsLeftAndLetsItGo) {
  auto token = std::make_shared<int>(0);
  Pair p;
  auto loop = startLoop();
  Loop* l = loop.get();
  std::promise<void> running;
  bool told = false;  // the loop's
  // Posts a copy of itself at each run.
  struct Again {
    Loop* l;
    std::shared_ptr<int> token;
    std::promise<void>* running;
    bool* told;
    void operator()() const {
      if (!*told) {
        *told = true;
        running->set_value();
      }
      l->Post(*this);
    }
  };
  testsupport::RunOnLoop(*loop, [&] {
    auto timer = l->After(1h, [token] {});
    auto guard = std::make_shared<OnDestroy>();
    guard->f = [l, token, timer, fd = p.a] {
      l->Post([token] {});
      l->Cancel(timer);
      l->Unwatch(fd);
    };
    ASSERT_TRUE(l->Watch(p.a, Loop::kReadable, [token, guard](uint32_t) {}).has_value());
    l->After(2h, [guard] {});
    l->Post(Again{l, token, &running, &told});
  });
  running.get_future().get();
  loop.reset();
  EXPECT_EQ(token.use_count(), 1);
}

// Start fails, with an error, when the process has no descriptor left for
// the epoll set, or for the eventfd.
TEST(LoopStart, FailsWithoutDescriptors) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  for (int room : {0, 1}) {
    rlimit low = saved;
    low.rlim_cur = lowest + room;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto loop = Loop::Start("loop-test");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(loop.has_value()) << room;
    EXPECT_NE(loop.error().text().find(room == 0 ? "epoll_create1" : "eventfd"), std::string::npos)
        << loop.error().text();
  }
  // And the descriptor made before the failure was not left open.
  int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, lowest);
  ::close(after);
}

}  // namespace
}  // namespace httpserve
