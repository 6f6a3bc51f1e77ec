// The server's threads: the pool that runs connections and handlers, the
// cancellation signal of a request, and the watcher, whose thread watches
// the sockets of HTTP/1.1 requests whose handler asked to hear of the
// peer's end, and the socket of an HTTP/2 connection whose reading thread
// runs a handler.
//
// Threads:
// - The pool's threads, detached: each runs a task given to run() (an
//   HTTP/1.1 connection, then perhaps its HTTP/2 session; an HTTP/2
//   handler, a hand-over or a take-over of the reading turn), then the next
//   one queued, and ends once it has waited `keep` with nothing to do. The
//   pool bounds nothing: the accept loop bounds connections and
//   enterHandler the handlers.
// - The watcher's thread, one for the server, started by the first watch
//   (start()) and joined by ~Watcher: loop() sleeps in epoll_wait on the
//   watcher's own set (epoll_), which holds the wake-up (wake_) and the
//   epoll set of each shard, with no timeout. A shard's set that has
//   events is read without waiting, before its lock is taken; the signals
//   of the sockets that have something are fired on this thread once the
//   shards' locks are let go. Nothing it holds keeps the Context, so ~Watcher never runs on it.
// - Any thread that watches, parks, narrows or unwatches a socket: an
//   HTTP/1.1 connection's or a handler's (Body1Request), an HTTP/2 reading
//   thread (watchReadable under sock_.mu, unwatch after the handler), the
//   end of a connection (unwatch before the socket is closed), and the
//   thread of Server::Close, which stops the watcher and fires every signal
//   watched on its own thread.
//
// Who owns what:
// - Pool::State is shared by every copy of the Pool (Context::pool, the
//   copy an HTTP/2 watch's function holds) and by each of its threads, so
//   it lives until the last of them. A task, and what it holds, goes when
//   it has run, before its thread waits for the next.
// - A CancelSignal is held by its request (Body1Request::cancel_, or an
//   HTTP/2 StreamState or reading turn) and by the shard entry that
//   watches it, until the watch fires, is parked or unwatched, or the
//   watcher stops; `gone` holds it on the watcher's thread while it fires.
// - The Watcher is a member of the Context and lives as long; its
//   descriptors (epoll_, wake_, each shard's epoll) are made by the
//   constructor and closed by the destructor, after the thread has ended.
//   The sockets it watches are the connections': each unwatches its socket
//   before the socket is closed, and a stale event (a socket unwatched and
//   its number taken again) is told apart by the generation in its data.
//   A parked watch armed again keeps its generation: an event read from
//   the set before the new arming and handled after it fires the new
//   signal (for HTTP/2, a take-over of the turn that finds the socket's
//   bytes read already, which costs a thread's wake-up and nothing else).
//
// Which lock guards what:
// - Pool::State::mu: tasks and idle; a thread waits on cv under it.
// - CancelSignal::mu_: fired_, done_ and fns_.
// - Watcher::mu_: the start of the thread (thread_, started_'s setting) and
//   stopped_'s setting. started_ and stopped_ are atomic, read without it.
// - A shard's mu: its `watched` map, and the changes to its epoll set that
//   go with the map's (the kernel orders the set's own). generation_ is
//   atomic, taken under any shard's lock.
//
// Lock order, every lock taken while another is held, in this file: none.
// Pool::run, CancelSignal, each Watcher call and the loop take one lock at
// a time, and what they run (a task, a signal's functions) runs with it let
// go. Under a lock: the watcher's thread is started under the start lock,
// and disarm() drops its functions (and what they hold) under the signal's. The callers' locks come
// first: an HTTP/2 socket's lock before the pool's, a shard's and a signal's; an HTTP/1.1 body's
// lock before a shard's, the start lock and its signal's; see http2_state.h and http1.cc.
//
// With no lock held: a task of the pool, and a signal's functions when the
// watcher's thread or stop() fires them. A watch that cannot be armed (a
// stopped watcher, a set the kernel will not take the socket in) fires its
// signal at once, on the caller's thread and under the caller's locks.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <system_error>

#include "lib/httpserve/internal.h"

namespace httpserve::internal {

struct Pool::State {
  std::chrono::milliseconds keep;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
};

Pool::Pool(std::chrono::milliseconds keep) : st_(std::make_shared<State>()) { st_->keep = keep; }

bool Pool::run(std::function<void()> task) {
  {
    std::lock_guard lock(st_->mu);
    // Each queued task has an idle thread of its own on the way.
    if (st_->idle > st_->tasks.size()) {
      st_->tasks.push_back(std::move(task));
      st_->cv.notify_one();
      return true;
    }
  }
  try {
    std::thread([st = st_, next = std::move(task)]() mutable {
      for (;;) {
        next();
        next = nullptr;  // what the task held goes now, not at the next one
        std::unique_lock lock(st->mu);
        if (st->tasks.empty()) {
          st->idle++;
          bool woken = st->cv.wait_for(lock, st->keep, [&] { return !st->tasks.empty(); });
          st->idle--;
          if (!woken) return;
        }
        next = std::move(st->tasks.front());
        st->tasks.pop_front();
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // out of threads
  }
}

void CancelSignal::add(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (!fired_) {
      fns_.push_back(std::move(f));
      return;
    }
  }
  f();
}

void CancelSignal::fire() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (fired_ || done_) return;
    fired_ = true;
    fns.swap(fns_);
  }
  for (auto& f : fns) f();
}

void CancelSignal::disarm() {
  std::lock_guard lock(mu_);
  done_ = true;
  fns_.clear();
}

Watcher::Watcher() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = ~uint64_t(0);
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  for (size_t i = 0; i < kShards; i++) {
    shards_[i].epoll = epoll_create1(EPOLL_CLOEXEC);
    ev.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, shards_[i].epoll, &ev);
  }
}

Watcher::~Watcher() {
  stop();
  if (thread_.joinable()) thread_.join();
  for (Shard& sh : shards_) ::close(sh.epoll);
  ::close(epoll_);
  ::close(wake_);
}

void Watcher::watch(int fd, std::shared_ptr<CancelSignal> signal, bool resetOnly) {
  // Only the peer's end of the connection; the bytes it sends are the
  // handler's to read.
  add(fd, std::move(signal), resetOnly ? 0u : uint32_t(EPOLLRDHUP));
}

void Watcher::watchReadable(int fd, std::shared_ptr<CancelSignal> signal) {
  add(fd, std::move(signal), EPOLLIN);
}

void Watcher::start() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (!started_ && !stopped_) {
    thread_ = std::thread([this] { loop(); });
    started_.store(true, std::memory_order_release);
  }
}

bool Watcher::arm(Shard& sh, int fd, std::shared_ptr<CancelSignal>& signal, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  // Parked: still armed, since an event would have removed it.
  if (auto it = sh.watched.find(fd); it != sh.watched.end() && !it->second.signal) {
    ev.data.u64 = (uint64_t(it->second.generation) << 32) | uint32_t(fd);
    if (it->second.events == events || epoll_ctl(sh.epoll, EPOLL_CTL_MOD, fd, &ev) == 0) {
      it->second.events = events;
      it->second.signal = std::move(signal);
      return true;
    }
    sh.watched.erase(it);
    epoll_ctl(sh.epoll, EPOLL_CTL_DEL, fd, nullptr);
  }
  uint32_t gen = ++generation_;
  ev.data.u64 = (uint64_t(gen) << 32) | uint32_t(fd);
  if (epoll_ctl(sh.epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
    sh.watched[fd] = {gen, events, std::move(signal)};
    return true;
  }
  return false;
}

void Watcher::add(int fd, std::shared_ptr<CancelSignal> signal, uint32_t events) {
  start();
  {
    Shard& sh = shard(fd);
    std::lock_guard lock(sh.mu);
    if (!stopped_ && arm(sh, fd, signal, events)) return;
  }
  signal->fire();
}

void Watcher::park(int fd, const std::shared_ptr<CancelSignal>& signal) {
  Shard& sh = shard(fd);
  std::lock_guard lock(sh.mu);
  auto it = sh.watched.find(fd);
  if (it != sh.watched.end() && it->second.signal == signal) it->second.signal = nullptr;
}

void Watcher::narrow(int fd) {
  Shard& sh = shard(fd);
  std::lock_guard lock(sh.mu);
  auto it = sh.watched.find(fd);
  if (it == sh.watched.end()) return;
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // EPOLLHUP and EPOLLERR always count
  ev.data.u64 = (uint64_t(it->second.generation) << 32) | uint32_t(fd);
  it->second.events = 0;
  epoll_ctl(sh.epoll, EPOLL_CTL_MOD, fd, &ev);
}

void Watcher::unwatch(int fd) {
  Shard& sh = shard(fd);
  std::lock_guard lock(sh.mu);
  if (sh.watched.erase(fd)) epoll_ctl(sh.epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void Watcher::unwatch(int fd, const std::shared_ptr<CancelSignal>& signal) {
  Shard& sh = shard(fd);
  std::lock_guard lock(sh.mu);
  auto it = sh.watched.find(fd);
  if (it == sh.watched.end() || it->second.signal != signal) return;
  if (it->second.events == EPOLLIN) {
    // Disarmed but kept in the set, for the connection's next readable
    // watch: the bytes of its next request, which its reading thread reads
    // itself, must not wake this thread.
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.u64 = (uint64_t(it->second.generation) << 32) | uint32_t(fd);
    if (epoll_ctl(sh.epoll, EPOLL_CTL_MOD, fd, &ev) == 0) {
      it->second.events = 0;
      it->second.signal = nullptr;
      return;
    }
  }
  sh.watched.erase(it);
  epoll_ctl(sh.epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void Watcher::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // A watch added from now on fires at once; those before are fired here.
  for (Shard& sh : shards_) {
    std::map<int, Watched> all;
    {
      std::lock_guard lock(sh.mu);
      for (auto& [fd, w] : sh.watched) epoll_ctl(sh.epoll, EPOLL_CTL_DEL, fd, nullptr);
      all.swap(sh.watched);
    }
    for (auto& [fd, w] : all)
      if (w.signal) w.signal->fire();
  }
}

void Watcher::loop() {
  epoll_event ready[kShards + 1], events[64];
  for (;;) {
    // A stop whose wake-up was read with a watch's, after the last look at
    // stopped_, would leave this wait without an end.
    if (stopped_) return;
    int n = epoll_wait(epoll_, ready, static_cast<int>(std::size(ready)), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopped_) return;
    std::vector<std::shared_ptr<CancelSignal>> gone;
    bool stopping = false;
    for (int r = 0; r < n && !stopping; r++) {
      if (ready[r].data.u64 == ~uint64_t(0)) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      Shard& sh = shards_[ready[r].data.u64];
      int m = epoll_wait(sh.epoll, events, 64, 0);
      std::lock_guard lock(sh.mu);
      for (int i = 0; i < m; i++) {
        uint64_t data = events[i].data.u64;
        int fd = static_cast<int>(data & 0xffffffff);
        // Taken out of its shard, a signal is this thread's to fire.
        if ((stopping = stopped_)) break;
        auto it = sh.watched.find(fd);
        // A socket unwatched since, and perhaps reused.
        if (it == sh.watched.end() || it->second.generation != data >> 32) continue;
        if (it->second.signal) gone.push_back(std::move(it->second.signal));
        sh.watched.erase(it);
        epoll_ctl(sh.epoll, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    for (auto& signal : gone) signal->fire();
    if (stopping) return;
  }
}

}  // namespace httpserve::internal
