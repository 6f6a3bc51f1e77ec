// The server's two protocol engines; only server.cc and the tests use them.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserve/bounds.h"
#include "lib/httpserve/loop.h"
#include "lib/httpserve/server.h"

namespace httpserve::internal {

// Runs tasks on threads it keeps, which its copies share: an idle one when
// there is one, else a new one; a thread idle for `keep` ends. Callers bound
// how many tasks run at once, so the threads are bounded too.
class Pool {
 public:
  explicit Pool(std::chrono::milliseconds keep = std::chrono::seconds(10));
  // False when no thread could be started for it.
  bool run(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The cancellation of one request: functions that run once, when the peer
// goes before the handler is done.
class CancelSignal {
 public:
  // Runs `f` at once when the signal has fired already.
  void add(std::function<void()> f);
  void fire();
  // The handler is done: nothing fires any more.
  void disarm();

 private:
  std::mutex mu_;
  bool fired_ = false;
  bool done_ = false;
  std::vector<std::function<void()>> fns_;
};

// Watches the sockets of HTTP/1.1 requests whose handler asked to hear of a
// cancellation, on one thread for the whole server, and fires the signal
// when the peer closes or resets the connection; and the socket of an
// HTTP/2 connection whose reading thread runs a handler, for a thread to
// read it meanwhile. The thread sleeps until a socket it watches has
// something: it never looks on a clock, so that a server whose handlers
// answer at once wakes it for nothing.
class Watcher {
 public:
  Watcher();
  ~Watcher();
  // With `resetOnly` (and after narrow) only a reset of the connection
  // fires: for a socket whose reading side this end has shut, which looks
  // like the peer's close. A socket kept watched since its last park()
  // takes the new signal with no call into the kernel.
  void watch(int fd, std::shared_ptr<CancelSignal> signal, bool resetOnly = false);
  // `signal`'s request is done but its connection stays open for the next:
  // the socket stays watched, with no signal to fire, until watch() or
  // unwatch(). The connection must unwatch it before the socket is closed.
  void park(int fd, const std::shared_ptr<CancelSignal>& signal);
  // Fires when `fd` has bytes to read (or is closed), once. The socket
  // stays in the watch's set after the unwatch with the signal, which
  // disarms it: a readable watch costs one call into the kernel to arm and
  // one to disarm, and the connection must unwatch(fd) before the socket
  // is closed.
  void watchReadable(int fd, std::shared_ptr<CancelSignal> signal);
  void narrow(int fd);
  void unwatch(int fd);
  // The same, when `signal` is what watches it still; a readable watch is
  // disarmed and parked instead.
  void unwatch(int fd, const std::shared_ptr<CancelSignal>& signal);
  // Fires everything watched, and from now on fires at once.
  void stop();

 private:
  struct Watched {
    uint32_t generation;
    uint32_t events;
    std::shared_ptr<CancelSignal> signal;  // none while parked
  };
  // Every request of every connection watches and unwatches its socket:
  // the sockets are spread over locks and epoll sets of their own (the
  // kernel takes a set's lock for each change), so that connections do not
  // queue behind one another for a lock they do not share. The thread
  // waits on a set of the shards' sets.
  struct Shard {
    std::mutex mu;
    int epoll = -1;
    std::map<int, Watched> watched;
  };
  static constexpr size_t kShards = 16;
  Shard& shard(int fd) { return shards_[static_cast<size_t>(fd) % kShards]; }
  void loop();
  void start();
  void add(int fd, std::shared_ptr<CancelSignal> signal, uint32_t events);
  // Under the shard's lock: arms `signal` on `fd`; false when it could not
  // be armed, and the signal is the caller's to fire.
  bool arm(Shard& sh, int fd, std::shared_ptr<CancelSignal>& signal, uint32_t events);
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;  // starting and stopping the thread
  std::atomic<bool> started_ = false;
  // Set before the shards are emptied; read under a shard's lock.
  std::atomic<bool> stopped_ = false;
  std::atomic<uint32_t> generation_ = 0;
  std::array<Shard, kShards> shards_;
  std::thread thread_;
};

// Where a connection stands, for the accept loop, which cuts a request head
// that takes too long and, at the connection limit, gives a waiting client
// the place of the connection whose head began first or, with no head under
// way, of the one that has waited longest with nothing under way.
struct HeadClock {
  static constexpr int64_t kNone = 0;  // no head under way (or not idle)
  static constexpr int64_t kCut = -1;  // cut by the accept loop
  // Otherwise when the head began, in nanoseconds of the steady clock.
  std::atomic<int64_t> since = kNone;
  // The same for the time since when the connection has had nothing under
  // way; it has no deadline of its own here.
  std::atomic<int64_t> idle = kNone;
  // Ends what `clock` times; false when the accept loop cut it, which
  // stays marked until the connection has gone, so that the loop waits for
  // that rather than cut another.
  static bool clear(std::atomic<int64_t>& clock) {
    for (int64_t v = clock.load();;) {
      if (v == kCut) return false;
      if (v == kNone || clock.compare_exchange_weak(v, kNone)) return true;
    }
  }
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// The detail of readLine's error for a line past the bound of a field.
struct LineTooLong {};

// A handler's wait for more of a request body, which it may be told to give
// up.
class BodyWaiter {
 public:
  virtual ~BodyWaiter() = default;
  // Ends the wait, and every later one of the same body, as the body's
  // deadline would. It runs under the waits' lock, on any thread, so it
  // must neither block nor call back into them.
  virtual void giveWay() = 0;
};

// The handlers waiting for more of a request body, over both protocols, of
// which `bound` may wait at once: past it the one whose body moved the
// least recently gives way, so that bodies that stop coming (or come a byte
// at a time) hold no more than their part of the handlers.
class BodyWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // A wait begins, for a body that last moved at `moved`; what leave()
  // takes. `w` must outlive the wait.
  uint64_t enter(Clock::time_point moved, BodyWaiter* w, size_t bound) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    waits_.emplace(id, Wait{moved, w});
    if (waits_.size() > bound) evict();
    return id;
  }
  void leave(uint64_t id) {
    std::lock_guard lock(mu_);
    waits_.erase(id);
  }
  // The wait whose body moved the least recently gives way; false when
  // none waits.
  bool evictOldest() {
    std::lock_guard lock(mu_);
    if (waits_.empty()) return false;
    evict();
    return true;
  }

 private:
  struct Wait {
    Clock::time_point moved;
    BodyWaiter* waiter;
  };
  // Under mu_, with a wait.
  void evict() {
    auto oldest = waits_.begin();
    for (auto it = waits_.begin(); it != waits_.end(); ++it)
      if (it->second.moved < oldest->second.moved) oldest = it;
    oldest->second.waiter->giveWay();
    waits_.erase(oldest);
  }
  std::mutex mu_;
  std::map<uint64_t, Wait> waits_;  // but those told to give way
  uint64_t next_ = 0;
};

// A connection with streams that wait for a handler, told when one frees.
class HandlerWaiter {
 public:
  virtual ~HandlerWaiter() = default;
  virtual void handlerFreed() = 0;
};

// A connection with a loop-side answer that waits for room among the answers
// that all connections hold (maxHeldAnswers), told when some frees. It runs
// under the lock of the stream whose bytes went, and perhaps under that
// stream's connection's lock, which may be its own: it must take neither.
class HeldWaiter {
 public:
  virtual ~HeldWaiter() = default;
  virtual void heldFreed() = 0;
};

// What the protocol engines share: the handler and the bounds around it.
//
// Who owns it: Server::Core makes it and holds it; so does every HTTP/2
// connection, whose handlers may still run once the accept loop is done
// (Serve waits for them before it returns). An HTTP/1.1 connection holds a
// reference, as its thread's task holds the Core.
//
// Its fields, and which lock guards what:
// - handler, options and acceptWake are set before the first connection is
//   accepted (Listen, Serve) and only read after, on every thread.
// - pool, watcher and bodyWaits are shared by every thread and guard
//   themselves (threads.cc says how for the first two). The watcher's
//   thread is joined when the Context goes, on the thread that lets go of
//   it last.
// - The counts are atomic, read and changed with no lock: running (taken by
//   enterHandler, given back by undoEnter and leaveHandler, on a
//   connection's thread or a handler's), connections (the accept loop, and
//   a connection's end), heldRequests, held and released (HTTP/2's reading
//   and handler threads), heldWaiters, and full (the accept loop sets it,
//   a connection that comes to have nothing under way clears it).
// - waitMu guards `waiters`. awaitHandler takes it under an HTTP/2
//   connection's socket lock, or with no lock held for HTTP/1.1;
//   leaveHandler tells the first waiter (handlerFreed, which takes the
//   waiter's own lock) once waitMu is let go. Nothing is taken under it.
// - heldMu and heldCv: the HTTP/2 writers' wait for room among the answers
//   held. releaseAnswer takes heldMu under a stream's lock, often with its
//   connection's socket lock held too; nothing is taken under it.
// - idleMu and `idle`: Serve's wait for the handlers and the connections to
//   end. tellIdle takes it with no lock held, or under an HTTP/2 socket's
//   lock (undoEnter); Serve takes Server::Core's lock under it.
// - bodyWaits's lock comes before the waiters it tells to give way take
//   their own: an HTTP/2 stream's lock, an HTTP/1.1 body's (under which
//   the body narrows its watch: a shard's lock of the watcher). It is
//   taken with no other lock held: by a wait for a body as it begins and
//   ends (HTTP/1.1's fill, HTTP/2's awaitBody), and by HTTP/1.1's
//   awaitHandler.
// - loops are made by Listen, before the first connection, and stopped by
//   ~Server (stopLoops), on its caller's thread, never a loop's: a loop's
//   callbacks hold its connections, and so the Context, and the last
//   reference let go on a loop's thread would join that thread from
//   itself. loopsMu guards the vector; a connection given to a loop
//   (postToLoop) is posted under it, which is the only lock taken under it
//   (the loop's own). `claims` (one a loop, or none) are made by Serve
//   before the first connection and let go by stopLoops, each on its
//   loop's thread; between, only their loop calls them.
// - heldParkMu guards heldParked, the connections whose loop-side answers
//   wait for room among all answers; releaseAnswer takes it (under a
//   stream's lock) and tells them once it is let go. Nothing is taken under
//   it.
// - idleNow takes no lock; HTTP/1.1 calls it under its Response's lock
//   (or with none, in awaitNext), HTTP/2 under the socket's.
struct Context {
  Handler handler;
  ServerOptions options;
  Pool pool;
  Watcher watcher;
  std::atomic<int> running = 0;      // handlers
  std::atomic<int> connections = 0;  // of clients, open
  BodyWaits bodyWaits;
  // Bytes of HTTP/2 request bodies that wait for their handlers to read
  // them, with what keeping them costs, over all connections.
  std::atomic<size_t> heldRequests = 0;
  // The handlers that the streams of one HTTP/2 connection may hold now.
  int handlerShare() const {
    int share = options.maxHandlers / std::max(1, connections.load());
    return std::max(1, std::min(options.maxHandlersPerConnection, share));
  }
  // The handlers that may wait for a request body at once.
  size_t bodyWaitBound() const { return static_cast<size_t>(std::max(1, options.maxHandlers / 2)); }
  // The accept loop's wake-up, and whether it waits at the connection limit
  // with no connection that could give way: one that comes to have nothing
  // under way wakes it.
  int acceptWake = -1;
  std::atomic<bool> full = false;
  void idleNow() {
    if (acceptWake < 0 || !full.exchange(false)) return;
    uint64_t one = 1;
    (void)!::write(acceptWake, &one, sizeof one);
  }
  std::mutex waitMu;
  std::deque<std::weak_ptr<HandlerWaiter>> waiters;
  // Bytes of HTTP/2 answers that wait for their peers, over all
  // connections; writers wait on `heldCv` while they are past the bound.
  std::atomic<size_t> held = 0;
  std::atomic<uint64_t> released = 0;  // over the server's life
  std::mutex heldMu;
  std::condition_variable heldCv;
  std::atomic<int> heldWaiters = 0;
  std::mutex heldParkMu;
  std::vector<std::weak_ptr<HeldWaiter>> heldParked;
  std::atomic<int> heldParkedCount = 0;
  // Told when the last handler running returns, and when a connection ends.
  std::mutex idleMu;
  std::condition_variable idle;

  // A place for one more handler, or false at the limit.
  bool enterHandler() {
    if (running.fetch_add(1) < options.maxHandlers) return true;
    undoEnter();
    return false;
  }
  // Gives back a place taken by enterHandler whose handler never ran; it
  // tells no waiter, as its caller may hold a connection's lock.
  void undoEnter() {
    if (running.fetch_sub(1) == 1) tellIdle();
  }
  // Not under a connection's lock: the waiter told takes its own.
  void leaveHandler() {
    if (running.fetch_sub(1) == 1) tellIdle();
    tellWaiter();
  }
  // The first waiter hears that a place is free; not under a connection's
  // lock.
  void tellWaiter() {
    std::shared_ptr<HandlerWaiter> next;
    {
      std::lock_guard lock(waitMu);
      while (!next && !waiters.empty()) {
        next = waiters.front().lock();
        waiters.pop_front();
      }
    }
    if (next) next->handlerFreed();
  }
  // `w` is told, once, when a handler frees; in the order they asked.
  void awaitHandler(std::weak_ptr<HandlerWaiter> w) {
    std::lock_guard lock(waitMu);
    waiters.push_back(std::move(w));
  }
  // Answer bytes that begin or end waiting for their peer.
  void holdAnswer(size_t n) { held += n; }
  void releaseAnswer(size_t n) {
    held -= n;
    released += n;
    if (heldWaiters.load() > 0) {
      std::lock_guard lock(heldMu);
      heldCv.notify_all();
    }
    if (heldParkedCount.load() > 0 && held.load() < options.maxHeldAnswers) wakeHeld();
  }
  // `w` is told, once, when answers held fall under the bound.
  void awaitHeld(std::weak_ptr<HeldWaiter> w) {
    std::lock_guard lock(heldParkMu);
    heldParked.push_back(std::move(w));
    heldParkedCount++;
  }
  void wakeHeld() {
    std::vector<std::weak_ptr<HeldWaiter>> told;
    {
      std::lock_guard lock(heldParkMu);
      told.swap(heldParked);
      heldParkedCount = 0;
    }
    for (auto& w : told)
      if (auto waiter = w.lock()) waiter->heldFreed();
  }
  void tellIdle() {
    std::lock_guard lock(idleMu);
    idle.notify_all();
  }

  // The event loops that serve HTTP/2 connections, when options.loops > 0.
  std::mutex loopsMu;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<Claim> claims;  // of the loop of the same place, when Serve has some
  size_t nextLoop = 0;        // under loopsMu: the loop the next connection goes to
  bool onLoops() const { return options.loops > 0; }
  // Runs `task` on the next loop, round robin, with that loop and its
  // claim (null for none); once the loops have stopped it is let go unrun,
  // here or by the loop.
  void postToLoop(std::function<void(Loop&, const Claim*)> task) {
    std::unique_lock lock(loopsMu);
    if (loops.empty()) {
      lock.unlock();
      return;  // `task` goes here, with no lock held
    }
    size_t i = nextLoop++ % loops.size();
    Loop& loop = *loops[i];
    const Claim* claim = i < claims.size() && claims[i] ? &claims[i] : nullptr;
    loop.Post([&loop, claim, task = std::move(task)] { task(loop, claim); });
  }
  // Each loop's claim, made on this thread before the first connection.
  void makeClaims(const ClaimMaker& maker) {
    std::lock_guard lock(loopsMu);
    claims.clear();
    for (auto& loop : loops) claims.push_back(maker(*loop));
  }
  // Stops the loops, letting go of what they hold; from a thread that is
  // not a loop's. A claim goes first, on its loop's thread, as what it
  // holds (an upstream of that loop) must.
  void stopLoops() {
    std::vector<Claim> made;
    std::vector<std::unique_ptr<Loop>> stopped;
    {
      std::lock_guard lock(loopsMu);
      stopped.swap(loops);
      made.swap(claims);
    }
    for (size_t i = 0; i < made.size() && i < stopped.size(); i++) {
      if (!made[i]) continue;
      std::promise<void> gone;
      stopped[i]->Post([&claim = made[i], &gone] {
        claim = nullptr;
        gone.set_value();
      });
      gone.get_future().wait();
    }
  }
};

// What HTTP/1.1 hands over to HTTP/2: for the Upgrade form, the request that
// asked for it (answered on stream 1) and the peer's settings; for prior
// knowledge, nothing but the bytes already read.
struct Handover {
  bool upgraded = false;
  std::string settings;  // the decoded HTTP2-Settings payload
  std::string method, target, authority;
  Fields headers;
  std::string body;
  std::string pending;  // bytes read past the request, HTTP/2's from here on
};

class HTTP1Connection {
 public:
  HTTP1Connection(int fd, Context& ctx, HeadClock& head) : fd_(fd), ctx_(ctx), head_(head) {}
  // Before the socket is closed or handed to HTTP/2.
  ~HTTP1Connection() {
    if (parked_) ctx_.watcher.unwatch(fd_);
  }
  HTTP1Connection(const HTTP1Connection&) = delete;
  HTTP1Connection& operator=(const HTTP1Connection&) = delete;
  // Answers requests one after the other until the connection closes, or
  // returns the hand-over when the peer switches to HTTP/2.
  std::optional<Handover> serve();

  // Buffered reading of the socket.
  base::Result<std::string> readLine();
  base::Result<size_t> readSome(char* buf, size_t n);
  base::Result<void> sendAll(std::string_view data);
  bool fill();
  void shutdownRead();
  // Whether a read found the connection closed (or timed out), and whether
  // it timed out.
  bool closed() const { return eof_; }
  bool timedOut() const { return timedOut_; }
  // A handler reads the request's body from here on, through `w`, which
  // its waits for the peer count among the server's waits for bodies; the
  // body last moved at `moved`; none reads it any more with nullptr. Its
  // reads wait for the body's time, not the idle time.
  void readingBody(BodyWaiter* w, std::chrono::steady_clock::time_point moved);
  int fd() const { return fd_; }
  Context& context() { return ctx_; }
  // A request is done with its watch; the next one of this connection
  // takes it over.
  void parkWatch(const std::shared_ptr<CancelSignal>& signal) {
    ctx_.watcher.park(fd_, signal);
    parked_ = true;
  }
  // What has been read past the request, for HTTP/2 to take over.
  std::string takeBuffered() { return buf_.substr(pos_); }

  // Answers `status` with `why` as the body; the connection ends after it.
  void refuse(int status, std::string_view why);
  // The last bytes of an answer are about to go, and the request's body
  // has all been read: with no next request read yet either, the
  // connection has nothing under way from now, for the accept loop. A
  // thread other than the reading one may call it, since with the body read
  // nothing moves the buffer until the handler returns.
  void answered();
  // Waits for the next request of a kept-alive connection; false when the
  // peer closed or the accept loop gave its place to another client.
  bool awaitNext();

  // The head of a request begins: the accept loop may cut it from now on.
  // That of a new connection began when it was accepted.
  void beginHead() {
    int64_t none = HeadClock::kNone;
    head_.since.compare_exchange_strong(none, HeadClock::now());
    headFrom_ = received_ - (buf_.size() - pos_);
  }
  // False when the accept loop cut the head first.
  bool endHead() { return HeadClock::clear(head_.since); }
  // The head did not come whole, or came too late: one cut by the accept
  // loop is answered 408 when some of it had come.
  std::nullopt_t headLost(bool cut);

 private:
  int fd_;
  Context& ctx_;
  HeadClock& head_;
  bool eof_ = false;
  bool timedOut_ = false;
  bool parked_ = false;
  BodyWaiter* bodyWaiter_ = nullptr;
  std::chrono::steady_clock::time_point bodyMoved_;
  bool bodyTimeoutSet_ = false;  // the socket waits for the body's time
  std::string buf_;
  size_t pos_ = 0;
  uint64_t received_ = 0;  // bytes, over the connection's life
  uint64_t headFrom_ = 0;  // of them, those before the current head
};

void runHandler(const Handler& handler, Request& req, Response& res);
// Serves HTTP/2 on `fd`, from this thread and then perhaps from others of
// the pool; `onEnd` runs once, on the thread that sees the connection end.
void serveHTTP2(int fd, std::shared_ptr<Context> ctx, std::shared_ptr<HeadClock> head,
                Handover handover, std::function<void()> onEnd);

// Base64 of the URL alphabet, padded or not; nullopt when malformed.
std::optional<std::string> decodeBase64URL(std::string_view in);
// Whether `name` must not be relayed as a field: connection-specific headers
// of HTTP/1.1, which HTTP/2 forbids.
bool isConnectionHeader(std::string_view name);
// Whether `s` is `lower` in any case; `lower` is in lower case.
bool equalsLower(std::string_view s, std::string_view lower);

}  // namespace httpserve::internal
