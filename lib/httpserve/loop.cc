// The loop's thread and its turn.
//
// A turn, after epoll_wait returns:
// 1. Now() is read, once; everything the turn does sees that time.
// 2. The ready descriptors are served, each with the events it asked for.
// 3. The timers due by Now() run, earliest first, those of one time in the
//    order they were set.
// 4. The work posted before this step began runs, in the order it came.
// Then the loop sleeps, unless work or a due timer is waiting already.
//
// Why this order: the descriptors come before the timers so that a timer
// that bounds a peer's silence (an idle or a read deadline) is judged after
// the bytes that arrived by Now() were read. A connection whose bytes are
// in the socket when its deadline falls is served, and its callback moves
// the deadline on, instead of being closed with its request unread. A
// deadline that has passed runs in the same turn all the same. Posted work
// comes last so that what the turn's callbacks post (work handed to the
// end of the turn) runs in that turn too, not after another sleep; what it
// posts itself waits for the next turn, so a task that posts itself
// cannot keep the loop from its descriptors.
//
// Stale events: each watch takes a new generation, which the kernel gives
// back with the descriptor's number in the event's data. An event read by
// this turn's epoll_wait for a descriptor unwatched since (its number
// perhaps watched again at once) carries the old generation and is
// dropped. Only a turn's own events can be stale: Unwatch takes the
// descriptor out of the set before it returns.
//
// What the loop holds for its callers is let go on the loop's thread (by
// ~Loop, on its caller's, once the loop's thread has ended), and always
// after the loop's tables are consistent again, because a capture's
// destructor may call back (unwatch its socket, cancel its timer, post).
#include "lib/httpserve/loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace httpserve {

namespace {

// The data of the wake-up's event; a watch's data has a generation, never 0,
// in its upper half.
constexpr uint64_t kWakeData = 0;
// Events read by one epoll_wait; more ready descriptors wait for the next
// turn, which comes at once.
constexpr int kMaxEvents = 256;
// Below this many entries the timer heap is never rebuilt.
constexpr size_t kCompactFloor = 64;
// The room a turn's lists of tasks keep once run; a burst's is let go.
constexpr size_t kKeptRoom = 1024;

template <class T>
void clearKeepingLittle(std::vector<T>& v) {
  if (v.capacity() > kKeptRoom)
    std::vector<T>().swap(v);
  else
    v.clear();
}

uint32_t toEpoll(uint32_t events) {
  uint32_t e = 0;
  if (events & Loop::kReadable) e |= EPOLLIN;
  if (events & Loop::kWritable) e |= EPOLLOUT;
  return e;
}

uint32_t fromEpoll(uint32_t e) {
  uint32_t events = 0;
  if (e & EPOLLIN) events |= Loop::kReadable;
  if (e & EPOLLOUT) events |= Loop::kWritable;
  if (e & EPOLLHUP) events |= Loop::kHangUp;
  if (e & EPOLLERR) events |= Loop::kError;
  return events;
}

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

struct Loop::State {
  struct Watched {
    uint32_t generation = 0;  // 0: not watched
    uint32_t events = 0;
    OnEvents onEvents;
  };
  struct Timer {
    Clock::time_point when;
    TimerID id;
    // The heap's order, reversed: std::push_heap keeps the greatest first.
    bool operator<(const Timer& o) const { return when != o.when ? when > o.when : id > o.id; }
  };

  int epoll = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<std::thread::id> loopThread{};
  std::atomic<bool> stopping{false};

  // Posting. The memory-ordering argument is at sleep().
  std::mutex mu;
  std::vector<Task> posted;  // under mu
  bool closed = false;       // under mu: ~Loop has joined the thread
  std::atomic<bool> sleeping{false};

  // The loop's thread only (and ~Loop's once it has joined it).
  Clock::time_point now;
  std::vector<Watched> watched;  // by descriptor
  uint32_t lastGeneration = 0;
  std::vector<Timer> heap;
  std::unordered_map<TimerID, Task> timers;  // set and not run nor cancelled
  TimerID lastTimer = 0;
  std::vector<TimerID> due;
  std::vector<Task> running;

  ~State() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  void signal() const {
    uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // EAGAIN: the counter is full, so the loop will wake anyway.
  }

  void drainWake() const {
    uint64_t count;
    while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  void run() {
    loopThread.store(std::this_thread::get_id());
    epoll_event events[kMaxEvents];
    while (!stopping.load()) {
      int timeout = sleep();
      int n = ::epoll_wait(epoll, events, kMaxEvents, timeout);
      sleeping.store(false);
      if (n < 0) n = 0;  // EINTR: a turn with nothing ready
      if (stopping.load()) break;
      now = Clock::now();
      serve(events, n);
      runTimers();
      runPosted();
    }
  }

  // How long epoll_wait may wait, in milliseconds: 0 if work is waiting,
  // until the earliest timer (rounded up, so that it never runs early), or
  // without end.
  //
  // The wake-up: Post queues under mu, then exchanges `sleeping` for false
  // and signals the eventfd if it was true. Here `sleeping` is set to true
  // before the queue is looked at under mu. If Post's lock of mu comes
  // first, the look below sees its task and the loop does not wait. If this
  // lock comes first, this store happens before Post's exchange (through
  // this unlock and Post's lock), so the coherence of `sleeping` has the
  // exchange read this true, and signal, or a false stored after it: that
  // of an earlier Post's exchange, the first of which after this store read
  // true and signalled, or that of the loop waking, which looks at the
  // queue again before it next waits. Either way the loop never waits with
  // a task queued and no signal to come. A busy loop has `sleeping` false
  // and is not signalled.
  int sleep() {
    sleeping.store(true);
    bool waiting;
    {
      std::lock_guard lock(mu);
      waiting = !posted.empty();
    }
    if (waiting) {
      sleeping.store(false);
      return 0;
    }
    while (!heap.empty() && !timers.contains(heap.front().id)) popTimer();
    if (heap.empty()) return -1;
    auto left = heap.front().when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  void serve(const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t data = events[i].data.u64;
      if (data == kWakeData) {
        drainWake();
        continue;
      }
      int fd = static_cast<int>(data & 0xffffffffu);
      auto generation = static_cast<uint32_t>(data >> 32);
      if (static_cast<size_t>(fd) >= watched.size()) continue;
      Watched& w = watched[fd];
      if (w.generation != generation) continue;  // unwatched this turn
      // What it waits for may have changed this turn, too.
      uint32_t got = fromEpoll(events[i].events) & (w.events | kHangUp | kError);
      if (!got) continue;
      // Out of the table while it runs: it may unwatch its own descriptor,
      // and a Watch may grow the table under it.
      OnEvents onEvents = std::move(w.onEvents);
      onEvents(got);
      Watched& after = watched[fd];
      if (after.generation == generation) after.onEvents = std::move(onEvents);
      // Otherwise it unwatched itself, and goes here, once it has returned.
    }
  }

  void popTimer() {
    std::pop_heap(heap.begin(), heap.end());
    heap.pop_back();
  }

  void runTimers() {
    // Those due first, so that a timer set by one of them for a time gone
    // by waits for the next turn.
    clearKeepingLittle(due);
    while (!heap.empty() && heap.front().when <= now) {
      due.push_back(heap.front().id);
      popTimer();
    }
    for (TimerID id : due) {
      auto it = timers.find(id);
      if (it == timers.end()) continue;  // cancelled, perhaps by one run before
      Task task = std::move(it->second);
      timers.erase(it);
      if (task) task();
    }
  }

  void runPosted() {
    {
      std::lock_guard lock(mu);
      running.swap(posted);
    }
    // `running` is not touched by what runs: a Post goes to `posted`.
    for (Task& task : running) {
      if (task) task();
      task = nullptr;
    }
    clearKeepingLittle(running);
  }

  // Rebuilds the heap without the entries of cancelled timers once they
  // are most of it, so that a timer set and cancelled at each request holds
  // no more than twice what is live, whatever its delay.
  void compactTimers() {
    if (heap.size() < kCompactFloor || heap.size() <= 2 * timers.size()) return;
    std::erase_if(heap, [this](const Timer& t) { return !timers.contains(t.id); });
    if (heap.capacity() > 4 * heap.size() + kCompactFloor) heap.shrink_to_fit();
    std::make_heap(heap.begin(), heap.end());
  }
};

base::Result<std::unique_ptr<Loop>> Loop::Start(const std::string& name) {
  auto state = std::make_unique<State>();
  state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll < 0) return base::failf("loop {}: epoll_create1: {}", name, errnoText(errno));
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return base::failf("loop {}: eventfd: {}", name, errnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (::epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->wake, &ev) < 0)
    return base::failf("loop {}: epoll_ctl: {}", name, errnoText(errno));
  state->now = Clock::now();
  std::unique_ptr<Loop> loop(new Loop(std::move(state)));
  State* s = loop->state_.get();
  try {
    s->thread = std::thread([s] { s->run(); });
  } catch (const std::system_error& e) {
    return base::failf("loop {}: starting its thread: {}", name, e.what());
  }
  // The kernel's limit for a thread's name is 15 bytes.
  ::pthread_setname_np(s->thread.native_handle(), name.substr(0, 15).c_str());
  return loop;
}

Loop::Loop(std::unique_ptr<State> state) : state_(std::move(state)) {}

Loop::~Loop() {
  State& s = *state_;
  if (s.thread.joinable()) {
    s.stopping.store(true);
    s.signal();
    s.thread.join();
  }
  // Out of the tables before any of it goes: a capture's destructor may
  // post (dropped at once now), cancel or unwatch (which find nothing).
  std::vector<Task> posted;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    posted.swap(s.posted);
  }
  auto watched = std::move(s.watched);
  auto timers = std::move(s.timers);
  auto running = std::move(s.running);
  s.watched.clear();
  s.timers.clear();
  s.running.clear();
  s.heap.clear();
}

void Loop::Post(Task task) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    if (s.closed) {
      lock.unlock();
      return;  // `task` goes here, with no lock held
    }
    s.posted.push_back(std::move(task));
  }
  if (s.sleeping.exchange(false)) s.signal();
}

bool Loop::InLoop() const { return state_->loopThread.load() == std::this_thread::get_id(); }

Loop::Clock::time_point Loop::Now() const { return state_->now; }

Loop::TimerID Loop::At(Clock::time_point when, Task task) {
  State& s = *state_;
  TimerID id = ++s.lastTimer;
  s.timers.emplace(id, std::move(task));
  s.heap.push_back({when, id});
  std::push_heap(s.heap.begin(), s.heap.end());
  return id;
}

void Loop::Cancel(TimerID id) {
  State& s = *state_;
  auto it = s.timers.find(id);
  if (it == s.timers.end()) return;
  Task dead = std::move(it->second);
  s.timers.erase(it);
  s.compactTimers();
  // `dead` goes here, now that the tables are consistent.
}

base::Result<void> Loop::Watch(int fd, uint32_t events, OnEvents onEvents) {
  State& s = *state_;
  if (fd < 0) return base::failf("watch: {} is not a descriptor", fd);
  if (!onEvents) return base::failf("watch: descriptor {}: no function to call", fd);
  if (static_cast<size_t>(fd) < s.watched.size() && s.watched[fd].generation != 0)
    return base::failf("watch: descriptor {} is watched already", fd);
  uint32_t generation = ++s.lastGeneration;
  if (generation == 0) generation = ++s.lastGeneration;
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
  // Before the table grows: an invalid number as large as it likes fails here.
  if (::epoll_ctl(s.epoll, EPOLL_CTL_ADD, fd, &ev) < 0)
    return base::failf("watch: descriptor {}: {}", fd, errnoText(errno));
  if (static_cast<size_t>(fd) >= s.watched.size()) s.watched.resize(fd + 1);
  s.watched[fd] = {generation, events, std::move(onEvents)};
  return {};
}

base::Result<void> Loop::Modify(int fd, uint32_t events) {
  State& s = *state_;
  if (fd < 0 || static_cast<size_t>(fd) >= s.watched.size() || s.watched[fd].generation == 0)
    return base::failf("modify: descriptor {} is not watched", fd);
  State::Watched& w = s.watched[fd];
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.u64 = (static_cast<uint64_t>(w.generation) << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(s.epoll, EPOLL_CTL_MOD, fd, &ev) < 0)
    return base::failf("modify: descriptor {}: {}", fd, errnoText(errno));
  w.events = events;
  return {};
}

void Loop::Unwatch(int fd) {
  State& s = *state_;
  if (fd < 0 || static_cast<size_t>(fd) >= s.watched.size() || s.watched[fd].generation == 0)
    return;
  // Fails only for a descriptor closed already, which the kernel has taken
  // out of the set itself unless a copy of it is open.
  ::epoll_ctl(s.epoll, EPOLL_CTL_DEL, fd, nullptr);
  OnEvents dead = std::move(s.watched[fd].onEvents);
  s.watched[fd] = {};
  // `dead` goes here, now that the table is consistent; if it is the
  // function running now, it was moved out of the table before it ran and
  // goes once it returns.
}

}  // namespace httpserve
