// What the two sides of an HTTP/2 connection share. The session side
// (http2.cc) works the nghttp2 session under sock_.mu: the reading thread's
// loop, nghttp2's callbacks and the handlers' starts. The handler side
// (http2_handler.cc) is a stream's handler, which reads the request's body
// and writes its answer under the stream's own lock, on a thread of the
// pool. Only http2.cc, http2_handler.cc and http2_loop.cc include this.
//
// Threads:
// - The reading thread: the one whose turn it is (turn_) waits on the
//   socket and feeds what comes to the session, and starts the handlers. It
//   runs the last request it finds complete itself, and while it does, the
//   turn is watched (watching_ == turn_): only then may the socket be handed
//   over to a thread of the pool, which takes the next turn (handOver checks
//   it), so that one thread at a time reads the session.
// - Handler threads: a thread of the pool, or the reading thread, in
//   runHandler, through Request2 and Response2. A handler sends its answer on
//   the socket itself, under sock_.mu (withSession), so nghttp2's callbacks
//   (Callbacks, readBody) run on whichever thread holds sock_.mu: the
//   reading thread in its pump, or a handler's in a send.
// - The watcher's thread fires the watch on the socket while the reading
//   thread runs a handler; its work is a task for the pool (takeOver). The
//   thread that frees a handler, of either protocol, calls handlerFreed.
// - On an event loop (loop_ set, ServerOptions::loops > 0), the loop's
//   thread is the reading thread, and the only one: it reads, writes the
//   socket and fires the connection's timer (loopTurn, http2_loop.cc), and
//   runs no handler, so there is no turn to hand over and no watch. A
//   handler still works the session under sock_.mu (submit, resume,
//   consume), but sends nothing itself: pushOut posts a turn to the loop.
//   A connection whose request the loop's claim turns down for good
//   (LoopExchange::leaveLoop), once none of its streams is claimed, leaves
//   the loop (leaveLoop): a thread of the pool serves it from then on as a
//   reading thread, as with no loops.
//
// - A claimed stream (http2_loop.cc) is served on the loop alone: its
//   claim, its handler's callbacks and its exchange's calls all run on the
//   loop's thread. The claim and onBody run inside a turn, under sock_.mu;
//   onDone too (streamClose, end); onWritable after the turn's send. A call
//   of the exchange from inside a turn (turnOf_, thread-local) takes no
//   lock and sends with the turn; one from elsewhere on the loop (another
//   watch's callback, a timer, a posted task, which hold nothing) takes
//   sock_.mu itself and posts one turn (pushOut), which sends what every
//   call before it queued. The lock is let go in a turn only to fire
//   cancellations and give back places (fireCancels), and turnOf_ is
//   cleared meanwhile, so a call from there takes the lock as any other.
//
// Who owns what:
// - A Connection2 is held by the thread that serves it (on a loop, by the
//   loop's watch of its socket and the turns posted to it, until its end
//   unwatches it), by the pool's task of each handler it started, and by
//   that handler's Request2 and Response2; the watch's signal and Context::waiters hold it weakly,
//   so that the last reference takes no thread of the server with it. Its descriptor is the
//   server's, closed by onEnd_ once the connection has ended (end()); handlers still running hold
//   the object, not the socket.
// - Connection2's fields: ctx_, head_ and onEnd_ are set at construction
//   and kept; sock_'s descriptor likewise, and the session and the frames
//   that wait for the socket are under sock_.mu; every field after onEnd_
//   is under sock_.mu. nghttp2's callbacks run under it.
// - A StreamState is held by the connection (streams_, complete_,
//   waiting_) until the stream closes, and by its handler's Request2,
//   Response2 and pool task until the handler returns. Its fields:
//   - id and cancel are set when it is made and kept; the CancelSignal has
//     a lock of its own.
//   - The request's head (method, target, authority, headers, hasBody,
//     hostSeen, authoritySeen, tooLarge, fields, list, waitingSince) is the
//     session's, under sock_.mu, until the handler starts; then method,
//     target, authority, headers and hasBody are the handler's (Request2
//     moves them out, with no lock: the pool's hand-over orders it, and the
//     session touches them no more). fields and list stay the session's,
//     for the trailers.
//   - What the handler and the session hand each other is under the
//     stream's mu: the body that came (in, inFront, held), reset,
//     abandoned, gaveWay, the answer (out, outPos, taken, takenAt, outEnd,
//     trailers).
//   - closed, and inEnd once the stream is complete, are written by the
//     session under both sock_.mu and the stream's mu, so either lock reads
//     them: the handler reads them under mu, the session under sock_.mu.
//     Before, inEnd is the session's alone.
//   - answered, started, resetSent and headHeld are under sock_.mu.
//   - handler, exchange, unconsumed, bodyMoved and parked (a claimed
//     stream's) are under sock_.mu, on the loop's thread.
// - What requests hold (Context::heldRequests) rises as bytes come, under
//   sock_.mu, and falls wherever they go; what answers hold (Context::held)
//   rises as a handler writes and falls as the session takes the bytes or
//   drops them. Both are atomic.
//
// Lock order, every lock that is taken while another is held:
// - sock_.mu, then a stream's mu: the callbacks, resetLocked, end(),
//   enforceSendTimeout, refuseHead, and Response2::start's submit. Never
//   the other way: a handler lets go of its stream's lock before it calls
//   into the connection (consumed, needReader, reset, lastSend).
// - A stream's mu (under sock_.mu or not), then Context::heldMu or
//   Context::heldParkMu, the only locks taken under a stream's: answer
//   bytes that go (dropAnswer, readBody) wake the writers that wait for
//   room among all answers (releaseAnswer). Nothing is taken under heldMu;
//   waitForHeld waits on it holding nothing else. The connections waiting
//   in heldParked are told once heldParkMu is let go, still under the
//   stream's lock (and perhaps a sock_.mu, even their own): heldFreed only
//   posts to its loop (the loop's lock).
// - sock_.mu, then Context::waitMu (awaitHandler, past the server's
//   handlers) and Context::idleMu (undoEnter's tellIdle, for a handler's
//   place taken and given back). Nothing of the connection is taken under
//   either; handlerFreed, which takes sock_.mu, is called once waitMu is
//   let go.
// - sock_.mu, then the pool's lock (Pool::run: a handler's start, a
//   hand-over).
// - sock_.mu, then a loop's own lock (Loop::Post, from pushOut). The loop
//   runs its callbacks, timers and tasks with its lock let go, and they take
//   sock_.mu first.
// - sock_.mu, then the watcher's locks (watchReadable: its start lock and a
//   shard's) and the fresh watch signal's (CancelSignal::add). A stopped
//   watcher fires that signal at once, still under sock_.mu, whose function
//   takes only the pool's lock.
// - Context::bodyWaits's lock, then a stream's mu: a wait told to give way
//   (giveWay). bodyWaits's lock is taken with no lock of a connection held
//   (awaitBody enters and leaves it with none).
// - With no lock held: the cancellations of streams that went (fireCancels
//   lets go of sock_.mu; what a handler's cancellation runs may come back to
//   the connection), the watcher's unwatch (lastSend, serve), leaveHandler
//   (runHandler) or tellWaiter (fireCancels, for claimed streams) and CancelSignal::disarm
//   (runHandler), and onEnd_.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/httpserve/h2socket.h"
#include "lib/httpserve/internal.h"

namespace httpserve::internal::http2 {

// What keeping one piece of a request body costs beside the memory of its
// bytes, counted against maxHeldRequests: a peer sending a byte a frame
// pays for each.
constexpr size_t kPieceCost = 64;
// Streams that this end reset, remembered so that the peer's frames on
// them, sent before it heard, are not taken for a protocol error.
constexpr size_t kResetsKept = 256;
// Bytes of one stream's answer that may wait for the peer: past it a
// handler's write waits, and a loop-side one is told to stop.
constexpr size_t kMaxBuffered = 1 << 20;

// What `fields` add to a header list, as HTTP/2 counts one.
inline size_t listSize(const Fields& fields) {
  size_t n = 0;
  for (const auto& f : fields) n += bounds::fieldCost(f.name.size(), f.value.size());
  return n;
}

class LoopExchange2;

using Clock = std::chrono::steady_clock;

// Where the peer's frames begin and end in the bytes as they come, to tell
// when a header block is under way: from a HEADERS frame's head to the end
// of the frame that ends the block.
class BlockTracker {
 public:
  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t take;
      if (skip_ > 0) {  // the client's preface
        take = std::min(n, skip_);
        skip_ -= take;
      } else if (left_ > 0) {
        take = std::min(n, left_);
        left_ -= take;
        if (left_ == 0) frameEnded();
      } else {
        take = 1;
        head_[have_++] = *p;
        if (have_ == sizeof head_) begin();
      }
      p += take;
      n -= take;
    }
  }
  bool inBlock() const { return inBlock_; }
  // Header blocks ended so far.
  uint64_t blocks() const { return blocks_; }

 private:
  void begin() {
    have_ = 0;
    left_ = (size_t(head_[0]) << 16) | (size_t(head_[1]) << 8) | head_[2];
    uint8_t type = head_[3];
    if (type == NGHTTP2_HEADERS) inBlock_ = true;
    ends_ = (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) &&
            (head_[4] & NGHTTP2_FLAG_END_HEADERS);
    if (left_ == 0) frameEnded();
  }
  void frameEnded() {
    if (inBlock_ && ends_) {
      inBlock_ = false;
      blocks_++;
    }
    ends_ = false;
  }
  size_t skip_ = NGHTTP2_CLIENT_MAGIC_LEN;
  uint8_t head_[9] = {};
  size_t have_ = 0;
  size_t left_ = 0;  // of the current frame's payload
  bool inBlock_ = false, ends_ = false;
  uint64_t blocks_ = 0;
};

struct StreamState {
  int32_t id = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Request side.
  std::string method, target, authority;
  Fields headers;
  size_t fields = 0;  // of the header block being read
  size_t list = 0;    // what they add to a header list
  // The request's head is past the bounds: it is answered 431 without a
  // handler, its fields are not kept, and its body is thrown away.
  bool tooLarge = false;
  Clock::time_point waitingSince;  // for a handler
  bool hostSeen = false, authoritySeen = false;
  bool hasBody = true;
  // A list, which unlike a deque takes no memory while empty, as the
  // bodies of most requests are.
  std::list<std::string> in;
  size_t inFront = 0;  // bytes of in.front() already read
  // What `in` counts for in the server's maxHeldRequests.
  size_t held = 0;
  bool inEnd = false;
  bool abandoned = false;  // the handler reads no more
  // The handler's wait for more of the body gave way to another's.
  bool gaveWay = false;
  // Response side.
  std::string out;
  size_t outPos = 0;
  uint64_t taken = 0;  // bytes of the answer that the session has taken
  // When the peer last took some of the answer, or since when the answer
  // has waited for it.
  Clock::time_point takenAt;
  bool outEnd = false;
  Fields trailers;
  // The stream is gone; `reset` when it went before the request ended.
  bool closed = false;
  bool reset = false;
  // Under the session's lock: the last of the answer has been handed to
  // nghttp2; a handler was started for the stream; this end reset it.
  bool answered = false;
  bool started = false;
  bool resetSent = false;
  // What the head counts for in maxHeldRequests until its handler starts.
  size_t headHeld = 0;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  // A stream that its loop's claim took (http2_loop.cc), under sock_.mu on
  // the loop's thread: its handler and exchange until its end; the body's
  // bytes given to the handler and not consumed yet, and when the body
  // last moved (or its window last reopened); whether write said false.
  std::unique_ptr<LoopHandler> handler;
  std::shared_ptr<LoopExchange2> exchange;
  size_t unconsumed = 0;
  Clock::time_point bodyMoved;
  bool parked = false;
};

// Under the stream's lock: the answer's bytes that wait for the peer go,
// and what they held is free.
inline void dropAnswer(Context& ctx, StreamState& st) {
  size_t n = st.out.size() - st.outPos;
  st.out.clear();
  st.outPos = 0;
  if (n) ctx.releaseAnswer(n);
}

// Under the stream's lock: the body's bytes that no handler has read go;
// how many. A body that ends without them is cut, not done: a read after
// this is an error.
inline size_t dropBody(Context& ctx, StreamState& st) {
  size_t unread = 0;
  for (const auto& piece : st.in) unread += piece.size();
  unread -= st.inFront;
  st.in.clear();
  st.inFront = 0;
  if (st.held) ctx.heldRequests -= st.held;
  st.held = 0;
  if (unread) st.reset = true;
  return unread;
}

class Connection2 : public std::enable_shared_from_this<Connection2>,
                    public HandlerWaiter,
                    public HeldWaiter {
 public:
  Connection2(int fd, std::shared_ptr<Context> ctx, std::shared_ptr<HeadClock> head,
              std::function<void()> onEnd)
      : sock_(fd, false, !ctx->onLoops()),
        ctx_(std::move(ctx)),
        head_(std::move(head)),
        onEnd_(std::move(onEnd)) {
    lastRefill_ = std::chrono::steady_clock::now();
    lastWork_ = lastRefill_;
    resetTokens_ = ctx_->options.resetBurst;
  }

  // A handler freed: the streams waiting for one start, as many as may.
  void handlerFreed() override {
    std::unique_lock lock(sock_.mu);
    if (dead_) return;
    queued_ = false;
    startWaiting(false);
    pushOut();
    fireCancels(lock);
  }

  // Answers held by all connections fell under their bound: a turn looks
  // at the loop-side answers that wait for room.
  void heldFreed() override;

  // Starts the session, then serves it on this thread.
  void start(Handover handover);
  // The same on `loop`'s thread, which serves it from then on, with the
  // loop's claim, if any (http2_loop.cc).
  void startOnLoop(Loop& loop, const Claim* claim, Handover handover);
  // Ends a connection that was never started.
  void abandon() {
    std::unique_lock lock(sock_.mu);
    finish(lock);
  }

  // Under the lock: a request or an answer moved.
  void worked() { lastWork_ = std::chrono::steady_clock::now(); }

  // Under the lock.
  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Runs `fn` on the session under its lock and, with `send`, sends what it
  // queued; nothing once the connection is gone. What is not sent goes with
  // the next send, of this stream or another.
  template <class Fn>
  void withSession(Fn fn, bool send = true) {
    std::unique_lock lock(sock_.mu);
    if (dead_) return;
    fn(sock_.session);
    if (send) pushOut();
    // Frames left for the socket to take need a thread to wait for room.
    if (send && watching_ == turn_ && sock_.wantWrite()) handOver();
    fireCancels(lock);
  }

  // The handler of stream `id` took `n` bytes: the peer may send as many
  // more. Sends what nghttp2 has queued (a window update) only when it has
  // some.
  void consumed(int32_t id, size_t n) {
    std::unique_lock lock(sock_.mu);
    if (dead_) return;
    nghttp2_session_consume_stream(sock_.session, id, n);
    if (nghttp2_session_want_write(sock_.session)) pushOut();
    fireCancels(lock);
  }

  // Resets the stream, once whatever asks for it: the first reason is the
  // one the peer hears.
  void reset(const std::shared_ptr<StreamState>& st, uint32_t code) {
    withSession([&](nghttp2_session*) { resetLocked(*st, code); });
  }
  // The same, under the lock.
  void resetLocked(StreamState& st, uint32_t code) {
    if (st.resetSent) return;
    {
      std::lock_guard lock(st.mu);
      if (st.closed) return;
    }
    st.resetSent = true;
    nghttp2_submit_rst_stream(sock_.session, NGHTTP2_FLAG_NONE, st.id, code);
  }

  // Under the lock: the cancellation of a stream that went before its
  // handler was done, fired once the lock is let go, since what it runs may
  // come back to this connection.
  void cancelLater(std::shared_ptr<CancelSignal> signal) { toCancel_.push_back(std::move(signal)); }
  // The waiters for the places that claimed streams gave back are told
  // there too, as a waiter takes its own connection's lock.
  void fireCancels(std::unique_lock<std::mutex>& lock) {
    if (toCancel_.empty() && !freed_) return;
    std::vector<std::shared_ptr<CancelSignal>> fire;
    fire.swap(toCancel_);
    int freed = std::exchange(freed_, 0);
    Connection2* turn = std::exchange(turnOf_, nullptr);
    lock.unlock();
    for (auto& signal : fire) signal->fire();
    for (; freed > 0; freed--) ctx_->tellWaiter();
    lock.lock();
    turnOf_ = turn;
  }

  // A claimed stream's exchange calls (http2_loop.cc), on the loop's
  // thread: `fn` under the lock, taken unless this thread holds it in a
  // turn of this connection already; what it queued is sent by the end of
  // the loop's present work. Nothing once the connection is gone.
  template <class Fn>
  void onLoop(Fn fn) {
    if (turnOf_ == this) {
      if (!dead_) fn();
      pushOut();
      return;
    }
    std::unique_lock lock(sock_.mu);
    Turn turn(this, false);
    if (dead_) return;
    fn();
    pushOut();
    fireCancels(lock);
  }
  // Under the lock: the answer's head goes on the session, or 502 in its
  // place when it is past the peer's bound (false). Shared by Response2 and
  // the loop's exchange.
  bool submitAnswer(StreamState& st, int status, const Fields& headers);
  // Under the lock, on the loop's thread: a claimed stream's calls.
  // Under the lock: the claim is offered none of the connection's
  // requests from now on (LoopExchange::leaveLoop).
  void offerNoMore() { declined_ = true; }
  bool claimWrite(StreamState& st, std::string_view piece);
  void claimConsumed(StreamState& st, size_t n);
  void claimClose(StreamState& st);
  void claimFinish(StreamState& st, const Fields& trailers);
  void claimAbort(StreamState& st);

 private:
  friend struct Callbacks;
  // Under the lock: sets up the session, and feeds it what HTTP/1.1 read
  // past its request; false when the connection ends at once.
  bool open(Handover& handover);
  // Under the lock, from a thread other than the one that reads: what the
  // session queued goes to the peer, from this thread, or from the loop's
  // when a loop serves the connection, which only it writes.
  void pushOut();
  // Under the lock, before the wait for the peer: how long it may last, in
  // milliseconds (-1 for no deadline); false when the connection is to end.
  bool nextWait(int& ms);
  // Under the lock, once the wait for the peer has ended with `event`:
  // false when the connection is to end.
  bool settle(std::unique_lock<std::mutex>& lock, h2::Socket::Event event);
  // Ends the connection and lets go of the lock.
  void finish(std::unique_lock<std::mutex>& lock);
  // The loop's thread holds the lock for a turn of this connection: an
  // exchange call from within it takes the lock no more, and sends nothing
  // itself while the turn is still to send (sendsLater_).
  static inline thread_local Connection2* turnOf_ = nullptr;
  struct Turn {
    Connection2* conn;
    Connection2* before;
    // `sends`: a turn of the loop's (loopTurn) follows, which sends.
    Turn(Connection2* c, bool sends) : conn(c), before(std::exchange(turnOf_, c)) {
      conn->sendsLater_ = sends;
    }
    ~Turn() {
      conn->sendsLater_ = false;
      turnOf_ = before;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
  };
  // Under the lock, on the loop's thread: the loop's claim takes the stream
  // when a handler's place is free and it wants it; false to let it wait
  // for a handler as any other.
  bool claimStream(const std::shared_ptr<StreamState>& st);
  // Under the lock: a claimed stream ended; its handler hears it and its
  // place is given back.
  void claimDone(StreamState& st, bool complete);
  // Under the lock, after a send: the claimed streams whose write said
  // false and that have room again are told.
  void wakeWritable();
  // Under the lock: resets the claimed streams whose request body has not
  // moved for the body's time while their handler waited for it; the time
  // until the next may be, or -1.
  int enforceBodyTimeout();
  // Under the lock: a started stream's window, from the small one of a
  // stream that waits.
  void openWindow(StreamState& st);
  // Under the lock, on the loop's thread: after the socket, a timer or a
  // handler's push had `event`, the connection's turn, which sets what the
  // loop waits for next.
  void loopTurn(std::unique_lock<std::mutex>& lock, h2::Socket::Event event);
  // Under the lock, in a turn of the loop's, with no claimed stream under
  // way: the connection is served by a reading thread of its own from now
  // on, as with no loops, which runs the handlers of the requests that the
  // claim turned down without the hop from the loop to the pool and back
  // that each would cost; false when it stays on the loop.
  bool leaveLoop(std::unique_lock<std::mutex>& lock);
  // Waits on the socket and reads for the connection until it ends, or
  // until this thread leaves it for a handler.
  void serve(std::unique_lock<std::mutex>& lock, uint64_t turn);
  // Under the lock: while this connection's reading thread runs a handler,
  // a thread of the pool takes the connection over.
  void handOver();
  // On a thread of the pool: reads for the connection from here on, unless
  // the turn has passed.
  void takeOver(uint64_t turn) {
    std::unique_lock lock(sock_.mu);
    if (watching_ != turn) return;
    watching_ = 0;
    serve(lock, ++turn_);
  }

 public:
  const ServerOptions& options() const { return ctx_->options; }
  Context& context() { return *ctx_; }

  // A handler is about to wait on the connection: it needs a reader.
  void needReader() {
    std::lock_guard lock(sock_.mu);
    if (watching_ == turn_) handOver();
  }

  // Stream `id` is about to send the last of its answer. When its handler is
  // the one the reading thread runs, the socket's watch goes first: the
  // client's next request, which often follows the answer at once, is then
  // that thread's to read when the handler returns, and wakes none other.
  void lastSend(int32_t id) {
    std::shared_ptr<CancelSignal> watch;
    {
      std::lock_guard lock(sock_.mu);
      if (watchedFor_ != id) return;
      watchedFor_ = 0;
      watch = std::move(watch_);
    }
    ctx_->watcher.unwatch(sock_.fd(), watch);
  }

 private:
  // Under the lock: the handlers of the requests that have all come, but
  // the one this thread may run itself, which it returns.
  std::shared_ptr<StreamState> startHandlers();
  bool startHandler(std::shared_ptr<StreamState> st);
  void runHandler(const std::shared_ptr<StreamState>& st);
  // Under the lock: starts the handlers of the streams that wait for one,
  // in order, while there are places, but the last one with `keepLast`,
  // which it returns; refuses those that waited too long.
  std::shared_ptr<StreamState> startWaiting(bool keepLast);
  // Under the lock: until the first stream waiting for a handler has
  // waited too long, or -1.
  int waitLeftMs();
  // Under the lock: whether the connection has nothing under way, for the
  // accept loop, and since when.
  void markIdle(bool idle, Clock::time_point since);
  // Under the lock: an answer's last byte was handed over, or a stream
  // went; the connection may have nothing under way from now, which the
  // accept loop need not wait for the reading thread's next look to learn:
  // that thread may sleep until the idle time, when the stream went by a
  // handler's reset.
  void mayBeIdle() {
    if (idleLeftMs() > 0 && waiting_.empty() && !blocks_.inBlock()) markIdle(true, Clock::now());
  }
  // Under the lock: answers a request whose head is past the bounds.
  void refuseHead(const std::shared_ptr<StreamState>& st);
  // Under the lock: the head of a request that waits for its handler counts
  // in maxHeldRequests, as its body does; false when it would pass the
  // bound, and the stream is refused.
  bool holdHead(StreamState& st) {
    Context& ctx = *ctx_;
    if (ctx.heldRequests.fetch_add(st.list) + st.list > ctx.options.maxHeldRequests) {
      ctx.heldRequests -= st.list;
      st.headers = {};
      resetLocked(st, NGHTTP2_REFUSED_STREAM);
      return false;
    }
    st.headHeld = st.list;
    return true;
  }
  // Under the lock: the head is the handler's, or gone.
  void releaseHead(StreamState& st) {
    if (st.headHeld) ctx_->heldRequests -= st.headHeld;
    st.headHeld = 0;
  }
  // Under the lock: a header block began or ended, or the connection has
  // nothing under way: the accept loop's view of it.
  void trackHead();
  bool headCut() const {
    return head_->since.load() == HeadClock::kCut || head_->idle.load() == HeadClock::kCut;
  }
  // Under the lock: resets the streams whose answers the peer has taken
  // nothing of for the send time; the time until the next may be, or -1.
  int enforceSendTimeout();
  // Under the lock: the peer sent HEADERS for stream `id`, which is not
  // open: a stream that this end reset is forgiven, any other (one skipped
  // by a higher one, or closed) is a connection error.
  bool lateHeaders(int32_t id);
  void noteReset(int32_t id) {
    resets_.push_back(id);
    if (resets_.size() > kResetsKept) {
      resetFloor_ = std::max(resetFloor_, resets_.front());
      resets_.pop_front();
    }
  }
  bool cancelledTooOften();
  int idleLeftMs();
  void end();

  h2::Socket sock_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<HeadClock> head_;
  std::function<void()> onEnd_;
  // Under sock_.mu.
  BlockTracker blocks_;
  bool cut_ = false;         // the accept loop gave this connection's place away
  int32_t lastRequest_ = 0;  // the highest stream the peer opened
  int32_t lastStarted_ = 0;  // the highest whose handler started
  std::deque<int32_t> resets_;
  int32_t resetFloor_ = 0;                            // streams at or below it may have been reset
  int handlers_ = 0;                                  // running, of this connection's streams
  std::deque<std::shared_ptr<StreamState>> waiting_;  // for a handler
  bool queued_ = false;                               // told of the next handler to free
  // Under sock_.mu.
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> complete_;  // requests whose handler is to start
  double resetTokens_;
  bool calm_ = false;      // the peer was sent away for its resets
  bool goneAway_ = false;  // told to go for having nothing under way
  std::chrono::steady_clock::time_point lastRefill_;
  // When a request or an answer last moved: frames that carry neither
  // (PING, SETTINGS, WINDOW_UPDATE) keep no connection that serves nothing.
  std::chrono::steady_clock::time_point lastWork_;
  std::vector<std::shared_ptr<CancelSignal>> toCancel_;
  bool dead_ = false;
  // The reading thread's turn, one more at each hand-over, and the turn
  // whose thread runs a handler with no one reading, or none.
  uint64_t turn_ = 1;
  uint64_t watching_ = 0;
  // The watch on the socket while the reading thread runs the handler of
  // stream `watchedFor_`.
  std::shared_ptr<CancelSignal> watch_;
  int32_t watchedFor_ = 0;
  // Under sock_.mu, when a loop serves the connection: the loop, set once
  // before its first turn; what it watches the socket for; its timer for
  // the nearest deadline, and when it is due; whether a turn has been
  // posted to it for a handler's push, not yet run.
  Loop* loop_ = nullptr;
  uint32_t watched_ = 0;
  Loop::TimerID timer_ = 0;
  Loop::Clock::time_point timerAt_;
  bool pushed_ = false;
  // On the loop's thread, under sock_.mu: the loop's claim (null for none),
  // the streams it holds, those of them whose write said false, places of
  // claimed streams that ended to give back once the lock is let go,
  // whether this connection waits to hear of room among all answers, and
  // whether the turn under way still sends (read and written by the loop's
  // thread alone).
  const Claim* claim_ = nullptr;
  int claimed_ = 0;
  // The loop's claim turned a request down and said the connection's
  // later ones are of that kind (LoopExchange::leaveLoop): it is offered
  // no more of them, and the connection leaves the loop for a reading
  // thread (leaveLoop) once no claimed stream is under way.
  bool declined_ = false;
  // The loop the connection started on, which heldFreed posts to from any
  // thread: loop_ is cleared once the connection leaves it, under the lock.
  Loop* home_ = nullptr;
  std::vector<std::shared_ptr<StreamState>> parked_;
  int freed_ = 0;
  bool heldAsked_ = false;
  bool sendsLater_ = false;
  // Set by heldFreed, from any thread, while its turn is posted.
  std::atomic<bool> heldPosted_ = false;
};

// nghttp2's read of an answer's body, in http2.cc: under sock_.mu, on
// whichever thread sends.
ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*);

// Views of `fields` for nghttp2, after `out`'s, without the fields HTTP/2
// forbids; valid while `fields` lives. nghttp2 copies the names in lower
// case, as HTTP/2 requires.
void appendH2Fields(std::vector<nghttp2_nv>& out, const Fields& fields);

}  // namespace httpserve::internal::http2
