// HTTP/2 connections served by the server's event loops (ServerOptions::loops
// > 0): a loop reads and writes the connection and works its session, so that
// no thread sleeps on the socket for a request, and handlers run on the pool
// as before. With loops = 0 nothing here runs (http2.cc's reading threads).
//
// The design, of which this file holds the first step.
//
// Threads
// - The accept loop accepts and hands the socket to the pool, as now. The
//   HTTP/1.1 reader (HTTP1Connection::serve) reads the first bytes on that
//   thread: a preface, or an h2c Upgrade once its request has been read
//   whole, ends in serveHTTP2, which gives the connection to a loop (round
//   robin over Context::loops) and returns the pool's thread. HTTP/1.1
//   stays on the pool, unchanged. Later the accept loop may sniff the
//   preface itself and spare the pool's hop; nothing else changes then.
// - A loop owns the sessions of its connections: only its thread feeds
//   bytes to nghttp2, runs its callbacks (Callbacks, readBody), writes the
//   socket and fires the connection's timers. Step 1 keeps sock_.mu, which
//   the loop takes for each turn of a connection, and a handler for its
//   nghttp2 calls (submit, resume, consume), which never wait; the socket
//   is written by the loop alone (pushOut posts a turn, once while one is
//   pending). Step 2 removes the lock: a handler's calls become tasks
//   posted to the loop.
// - Handlers run on the pool. None runs on the loop's thread (the reading
//   thread's run-the-last-one, handOver, takeOver and the watcher's readable
//   watch are the thread mode's alone).
//
// How a handler reads and answers without blocking the loop
// - Request2 keeps its present form: the loop's dataChunk appends the
//   pieces to StreamState::in under the stream's mu and notifies st->cv; a
//   handler waits on cv (awaitBody, within bodyTimeout and BodyWaits), takes
//   bytes, and consumed() reopens the stream's window: step 1 under
//   sock_.mu, step 2 as a task (coalesced per stream: the bytes taken since
//   the last one), so the window follows the reader as now.
// - Response2 keeps its pieces in StreamState::out under the stream's mu and
//   waits on the stream's cv for room (kMaxBuffered per stream, and
//   waitForHeld within maxHeldAnswers over all), as now; readBody, on the
//   loop, takes from out and wakes it. start's submit and resume post to the
//   loop in step 2; start waits for the submit's answer only when the
//   headers may be past the peer's bound (the peer's
//   SETTINGS_MAX_HEADER_LIST_SIZE is kept in an atomic by the loop, so the
//   check needs no session).
// - Cancellation: streamClose and end() queue the stream's CancelSignal as
//   now, fired by the loop once sock_.mu is let go (fireCancels); what it
//   runs must not block, as the contract says already, and may post back.
//
// Deadlines, each a loop timer; only progress renews one
// - idleTimeout: when every answer is done, from lastWork_ (a request or
//   an answer's bytes moving, never PING, SETTINGS, WINDOW_UPDATE); past it
//   GOAWAY(NO_ERROR), once. Renewed by frameRecv of HEADERS/DATA and
//   readBody handing over bytes.
// - headTimeout: the accept loop's, on HeadClock, as now: the loop's turn
//   runs trackHead after each read, and the accept loop's cut (shutdown of
//   the reading side) shows on the loop as a read of 0, which answers GOAWAY
//   with the last stream started. No loop timer: the clock is shared with
//   HTTP/1.1 and the give-way.
// - handlerWait: the first stream of waiting_ (waitLeftMs); past it
//   REFUSED_STREAM (startWaiting). Not renewed: the wait is counted from
//   the end of the stream's request.
// - bodyTimeout: the handler's own wait on st->cv (awaitBody), on the
//   pool's thread, renewed by each piece that comes; BodyWaits's
//   give-way unchanged. It stays off the loop since the waiting is the
//   handler's; the loop only wakes it.
// - sendTimeout, per stream: enforceSendTimeout from takenAt, renewed only
//   by bytes of the answer that the peer takes (readBody); and for the
//   connection's frames that the socket does not take (Socket::tookAt),
//   past which the connection ends.
// One timer per connection stands for all of them: each turn computes the
// nearest (nextWait, shared with the thread mode), at most idleTimeout
// away, as the reading thread's poll did, and sets the timer again only
// when it would come too late; one that comes early finds nothing due and
// sets the next.
//
// The counts and where they live
// - Handler places: Context::enterHandler/undoEnter/leaveHandler (all
//   connections, maxHandlers), the connection's handlers_ against
//   handlerShare() (maxHandlersPerConnection, shrinking with the
//   connections), waiting_ with handlerWait and REFUSED_STREAM, and
//   Context::waiters (awaitHandler/handlerFreed): unchanged. handlerFreed
//   runs on the thread that frees a place; it starts the waiting under the
//   lock in step 1 and posts to the loop in step 2.
// - Held answers (Context::held, maxHeldAnswers, heldCv) and held requests
//   (Context::heldRequests, maxHeldRequests: pieces with kPieceCost, heads
//   of waiting streams by holdHead/releaseHead, the 16 KiB waiting window
//   and the 1 MiB one once a handler starts): unchanged atomics, raised and
//   lowered where they are now, the loop taking the session's share.
// - Resets: resetTokens_ (resetBurst, resetsPerSecond, ENHANCE_YOUR_CALM),
//   resets_ (kResetsKept) and lateHeaders: the connection's, on the loop.
// - The header bounds (bounds.h: kMaxFields, kMaxField, kMaxFieldList as
//   decoded and as advertised), maxStreamsPerConnection (SETTINGS) and
//   nghttp2's own reset limit: Callbacks and Connection2::open, shared.
// - maxConnections and the give-way: the accept loop's, on HeadClock, with
//   markIdle from the loop's turn as from the reading thread.
//
// The claim hook
// At the end of a request's head (startHandlers, once holdHead took it and
// the bytes that carried it have been read), a stream that would queue
// behind no other for a handler is offered to the loop's claim, if
// Serve was given claims: it runs on the loop, must not block, and returns
// a loop-side handler or nothing (the stream then waits for the pool as
// any other, its head as it came). A claim takes a handler's place, counted
// as the pool's are (enterHandler, handlers_ against the share; past
// either it is not offered), and gives it back when the stream ends
// (claimDone: handlers_ and Context::running at once, before onDone; the
// waiter for a place is told once the lock is let go). Its exchange (LoopExchange2) submits and
// resumes on the session directly and never waits: its bytes go to StreamState::out, counted in
// Context::held, and past kMaxBuffered or maxHeldAnswers write says false; each turn after its send
// looks at the streams told so (wakeWritable) and calls onWritable once there is room. Room among
// all answers comes as other connections' peers take theirs: such a connection waits in
// Context::heldParked, and the release that brings the held bytes under the bound posts it a turn
// (heldFreed). Its request body goes to onBody from dataChunk (what came with the head, at the
// claim), counted against the stream's window only, which consumed()
// reopens; close() throws the rest away and keeps the window open. Its
// deadlines: sendTimeout as for any stream (enforceSendTimeout), and
// bodyTimeout for a body that the handler waits for (all it was given
// passed on) and that does not move (enforceBodyTimeout, in nextWait).
// Resets count as any stream's. onDone comes once, from streamClose or
// end(); the exchange does nothing after it, and lives on while the
// handler shares it (shared_from_this).
//
// What stays the same: Callbacks, readBody, refuseHead, startWaiting,
// enforceSendTimeout, idleLeftMs, cancelledTooOften, end and the session's
// setup (open) serve both modes from http2.cc; the loop mode adds only the
// turn here and pushOut's choice of who writes.
//
// Lock order after the change: as http2_state.h says, plus sock_.mu, then
// the loop's own lock (Post, from pushOut). The loop takes sock_.mu with
// none of its own held (it runs callbacks, timers and tasks with its lock
// let go). In step 2 sock_.mu goes: the session is the loop's alone, and
// what TSan has to see is every session access on the loop's thread,
// StreamState's fields under the stream's mu, and the hand-over of a
// stream's head to its handler ordered by Pool::run.
//
// The steps
// 1. (this) loops behind ServerOptions::loops; the loop reads, writes and
//    fires the timers; handlers keep sock_.mu for their nghttp2 calls.
//    Tests: httpserve's server, hostile and limits tests built once more
//    with loops = 2 (httpserve_loops_test, through wire::Listen), and run
//    under TSan. A loop's connection holds no descriptor but its socket.
// 2. Handler calls as posted tasks; sock_.mu removed from loop mode;
//    withSession's callers keep the same results (start's 502). Tests: the
//    same suites under TSan with loops = 2.
// 3. (done with step 1) The timer set again only when it would come too
//    late, and the socket's watch changed only when what the session waits
//    for does. Bench: h2_serve_bench (CPU and switches per request).
// 4. (done) The claim hook and its exchange, with tests over the wire for
//    each bound it takes part in (claim_test.cc); then the relay's plain
//    path as a claim over LoopUpstream.
// 5. The accept loop hands a preface straight to a loop.
//
// A connection whose requests the claim will not take (its exchange's
// leaveLoop) would pay the hop from the loop to the pool and back for each:
// once none of its streams is claimed it leaves the loop for a reading
// thread of the pool (leaveLoop), which serves it as with no loops. It does
// not come back: a client keeps to one kind of request.
#include <algorithm>
#include <utility>

#include "lib/httpserve/http2_state.h"

namespace httpserve::internal::http2 {

// A claimed stream's exchange: its calls on the loop's thread, through the
// connection, until the stream's end (done_), after which they do nothing.
// Held by its stream until then, and by whoever shares it past that; the
// connection and the stream it points to are touched only before done_.
class LoopExchange2 final : public LoopExchange {
 public:
  LoopExchange2(Connection2& conn, StreamState& st, Loop& loop)
      : conn_(conn), st_(st), loop_(loop) {}

  Loop& loop() override { return loop_; }

  base::Result<void> start(int status, const Fields& headers) override {
    if (done_) return base::failf("the stream has ended");
    if (started_) return base::failf("the response has started already");
    started_ = true;
    bool fits = true;
    conn_.onLoop([&] { fits = conn_.submitAnswer(st_, status, headers); });
    if (!fits) return base::failf("the answer's header fields are larger than the client takes");
    return {};
  }
  bool write(std::string_view piece) override {
    if (done_ || (!started_ && !start(200, {}))) return false;
    bool room = false;
    conn_.onLoop([&] { room = conn_.claimWrite(st_, piece); });
    return room && !done_;
  }
  void finish(const Fields& trailers) override {
    if (done_ || (!started_ && !start(200, {}))) return;
    conn_.onLoop([&] { conn_.claimFinish(st_, trailers); });
  }
  void abort() override {
    if (done_) return;
    conn_.onLoop([&] { conn_.claimAbort(st_); });
  }
  void consumed(size_t n) override {
    if (done_) return;
    conn_.onLoop([&] { conn_.claimConsumed(st_, n); });
  }
  void close() override {
    if (done_) return;
    conn_.onLoop([&] { conn_.claimClose(st_); });
  }
  void leaveLoop() override {
    if (!done_) conn_.offerNoMore();
  }

  // On the loop's thread.
  bool done_ = false;
  bool started_ = false;

 private:
  Connection2& conn_;
  StreamState& st_;
  Loop& loop_;
};

bool Connection2::claimStream(const std::shared_ptr<StreamState>& st) {
  // A place as a handler of the pool takes one, or none at all.
  if (handlers_ >= ctx_->handlerShare() || !ctx_->enterHandler()) return false;
  handlers_++;
  auto ex = std::make_shared<LoopExchange2>(*this, *st, *loop_);
  RequestHead& head = ex->head;
  head.method = std::move(st->method);
  head.target = std::move(st->target);
  head.authority = std::move(st->authority);
  head.headers = std::move(st->headers);
  head.hasBody = st->hasBody;
  head.version = 20;
  st->exchange = ex;
  auto handler = (*claim_)(*ex);
  if (!handler) {
    st->method = std::move(head.method);
    st->target = std::move(head.target);
    st->authority = std::move(head.authority);
    st->headers = std::move(head.headers);
    ex->done_ = true;
    st->exchange = nullptr;
    handlers_--;
    ctx_->undoEnter();
    return false;
  }
  st->handler = std::move(handler);
  claimed_++;
  lastStarted_ = std::max(lastStarted_, st->id);
  st->started = true;
  releaseHead(*st);
  openWindow(*st);
  st->bodyMoved = Clock::now();
  // What came of the body with the head goes to the handler as it would
  // have, and counts as a request's held bytes no more.
  std::list<std::string> came;
  bool ended;
  {
    std::lock_guard lock(st->mu);
    came.swap(st->in);
    st->inFront = 0;
    if (st->held) ctx_->heldRequests -= st->held;
    st->held = 0;
    ended = st->inEnd && st->hasBody;
  }
  size_t left = 0;
  for (const auto& piece : came) {
    if (ex->done_ || st->abandoned) {
      left += piece.size();
      continue;
    }
    st->unconsumed += piece.size();
    st->handler->onBody(piece, false);
  }
  // Pieces after a close(): thrown away, the window kept open.
  if (left && !dead_) nghttp2_session_consume_stream(sock_.session, st->id, left);
  if (ended && !ex->done_ && !st->abandoned) st->handler->onBody({}, true);
  return true;
}

void Connection2::claimDone(StreamState& st, bool complete) {
  auto handler = std::move(st.handler);
  if (st.exchange) st.exchange->done_ = true;
  st.exchange = nullptr;
  // The place is free before the handler hears of the end; its waiter is
  // told once the lock is let go.
  claimed_--;
  handlers_--;
  ctx_->undoEnter();
  freed_++;
  if (!dead_ && !waiting_.empty()) {
    startWaiting(false);
    pushOut();
  }
  handler->onDone(complete);
}

bool Connection2::claimWrite(StreamState& st, std::string_view piece) {
  bool room;
  {
    std::lock_guard lock(st.mu);
    if (st.closed || st.outEnd) return true;  // taken, and thrown away
    if (st.out.size() == st.outPos) st.takenAt = Clock::now();
    st.out.append(piece);
    ctx_->holdAnswer(piece.size());
    room = st.out.size() - st.outPos < kMaxBuffered;
  }
  nghttp2_session_resume_data(sock_.session, st.id);
  room = room && ctx_->held.load() < ctx_->options.maxHeldAnswers;
  if (!room && !st.parked) {
    st.parked = true;
    parked_.push_back(find(st.id));
  }
  return room;
}

void Connection2::claimFinish(StreamState& st, const Fields& trailers) {
  // Trailers that could not be sent whole: the answer is cut, not passed
  // off as complete.
  if (listSize(trailers) > bounds::kMaxFieldList) return claimAbort(st);
  {
    std::lock_guard lock(st.mu);
    if (st.outEnd || st.closed) return;
    st.outEnd = true;
    st.trailers = trailers;
  }
  nghttp2_session_resume_data(sock_.session, st.id);
}

void Connection2::claimAbort(StreamState& st) {
  {
    std::lock_guard lock(st.mu);
    st.outEnd = true;
    dropAnswer(*ctx_, st);
  }
  resetLocked(st, NGHTTP2_INTERNAL_ERROR);
}

void Connection2::claimConsumed(StreamState& st, size_t n) {
  n = std::min(n, st.unconsumed);
  if (n == 0) return;
  st.unconsumed -= n;
  // The peer may send again from now: the body's time counts from here.
  st.bodyMoved = Clock::now();
  nghttp2_session_consume_stream(sock_.session, st.id, n);
}

void Connection2::claimClose(StreamState& st) {
  {
    std::lock_guard lock(st.mu);
    if (st.abandoned) return;
    st.abandoned = true;
  }
  // What the handler was given and has not passed on frees the window too.
  if (size_t n = std::exchange(st.unconsumed, 0))
    nghttp2_session_consume_stream(sock_.session, st.id, n);
}

void Connection2::wakeWritable() {
  if (parked_.empty()) return;
  std::vector<std::shared_ptr<StreamState>> parked;
  parked.swap(parked_);
  bool global = false;
  for (auto& st : parked) {
    if (!st || !st->handler) continue;  // ended
    size_t waiting;
    {
      std::lock_guard lock(st->mu);
      waiting = st->out.size() - st->outPos;
    }
    bool overAll = ctx_->held.load() >= ctx_->options.maxHeldAnswers;
    if (waiting >= kMaxBuffered || overAll) {
      global = global || (waiting < kMaxBuffered && overAll);
      parked_.push_back(std::move(st));
      continue;
    }
    st->parked = false;
    st->handler->onWritable();
  }
  // Room among all answers comes as other connections' peers take theirs:
  // they tell this one, once it has asked.
  if (global && !heldAsked_) {
    heldAsked_ = true;
    ctx_->awaitHeld(weak_from_this());
    // Room that came before the ask was told to nobody.
    if (ctx_->held.load() < ctx_->options.maxHeldAnswers) heldFreed();
  }
}

void Connection2::heldFreed() {
  if (heldPosted_.exchange(true)) return;
  home_->Post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->sock_.mu);
    Turn turn(self.get(), true);
    self->heldPosted_ = false;
    self->heldAsked_ = false;
    self->loopTurn(lock, h2::Socket::Event::Progress);
  });
}

int Connection2::enforceBodyTimeout() {
  if (claimed_ == 0) return -1;
  const auto timeout = ctx_->options.bodyTimeout;
  auto now = Clock::now();
  int64_t next = -1;
  for (const auto& [id, st] : streams_) {
    // Only a body that the handler waits for: one whose pieces it holds
    // stops because of it.
    if (!st->handler || !st->hasBody || st->inEnd || st->unconsumed || st->resetSent) continue;
    {
      std::lock_guard lock(st->mu);
      if (st->abandoned) continue;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(st->bodyMoved + timeout - now);
    if (left.count() <= 0) {
      resetLocked(*st, NGHTTP2_CANCEL);
      continue;
    }
    if (next < 0 || left.count() < next) next = left.count();
  }
  return static_cast<int>(std::min<int64_t>(next, INT32_MAX));
}

void Connection2::pushOut() {
  if (!loop_) {
    sock_.flush();
    return;
  }
  // The turn under way sends what this queued.
  if (turnOf_ == this && sendsLater_) return;
  // One turn posted serves every push made before it runs.
  if (pushed_ || dead_) return;
  pushed_ = true;
  loop_->Post([self = shared_from_this()] {
    std::unique_lock lock(self->sock_.mu);
    Turn turn(self.get(), true);
    self->pushed_ = false;
    self->loopTurn(lock, h2::Socket::Event::Progress);
  });
}

void Connection2::startOnLoop(Loop& loop, const Claim* claim, Handover handover) {
  std::unique_lock lock(sock_.mu);
  Turn turn(this, true);
  loop_ = &loop;
  home_ = &loop;
  claim_ = claim;
  if (!open(handover)) return finish(lock);
  // The loop holds the connection from here until its end unwatches it.
  watched_ = Loop::kReadable;
  auto watched = loop.Watch(sock_.fd(), watched_, [self = shared_from_this()](uint32_t ev) {
    std::unique_lock lock(self->sock_.mu);
    Turn turn(self.get(), true);
    auto event = self->sock_.handle(ev & (Loop::kReadable | Loop::kHangUp), ev & Loop::kError);
    self->loopTurn(lock, event);
  });
  if (!watched) return finish(lock);
  loopTurn(lock, h2::Socket::Event::Progress);
}

bool Connection2::leaveLoop(std::unique_lock<std::mutex>& lock) {
  if (!sock_.makeWakeable()) {
    // It stays, and its handlers run on the pool.
    declined_ = false;
    claim_ = nullptr;
    return false;
  }
  loop_->Unwatch(sock_.fd());
  if (timer_) loop_->Cancel(std::exchange(timer_, 0));
  loop_ = nullptr;
  claim_ = nullptr;
  sendsLater_ = false;
  // Places of claimed streams that ended in this turn go back first.
  fireCancels(lock);
  bool taken = ctx_->pool.run([self = shared_from_this()] {
    std::unique_lock lock(self->sock_.mu);
    if (self->dead_) return;
    self->serve(lock, self->turn_);
  });
  if (!taken) finish(lock);
  return true;
}

void Connection2::loopTurn(std::unique_lock<std::mutex>& lock, h2::Socket::Event event) {
  // Turns posted or due before the connection left the loop find it gone.
  if (dead_ || !loop_) return;
  sendsLater_ = true;
  bool wantRead = false, wantWrite = false;
  int left = -1;
  bool live = settle(lock, event) && !dead_;
  if (live) {
    startHandlers();
    if (declined_ && claimed_ == 0 && leaveLoop(lock)) return;
    if (declined_ && claimed_ == 0) startHandlers();
    live = !dead_ && nextWait(left) && sock_.prepare(wantRead, wantWrite);
  }
  sendsLater_ = false;
  if (!live) {
    loop_->Unwatch(sock_.fd());
    if (timer_) loop_->Cancel(std::exchange(timer_, 0));
    return finish(lock);
  }
  // What the send made room for writes again, for the next turn to send.
  wakeWritable();
  // A call into the kernel only when what the session waits for changes.
  uint32_t events = (wantRead ? Loop::kReadable : 0u) | (wantWrite ? Loop::kWritable : 0u);
  if (events != watched_ && loop_->Modify(sock_.fd(), events)) watched_ = events;
  // Places of claimed streams that ended go back now, not at the next turn.
  fireCancels(lock);
  if (dead_) return;
  // As the reading thread's wait: the nearest deadline, and at most the
  // idle time, after which the turn looks again.
  const int idleMs = static_cast<int>(std::max<int64_t>(1, ctx_->options.idleTimeout.count()));
  int ms = left >= 0 ? std::min(left + 1, idleMs) : idleMs;
  auto when = loop_->Now() + std::chrono::milliseconds(ms);
  // A timer due no later stays: its turn looks again and sets the next, so
  // that a busy connection sets a timer a deadline, not one a turn.
  if (timer_ && timerAt_ <= when) return;
  if (timer_) loop_->Cancel(timer_);
  timerAt_ = when;
  timer_ = loop_->At(when, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->sock_.mu);
    Turn turn(self.get(), true);
    self->timer_ = 0;
    self->loopTurn(lock, h2::Socket::Event::Timeout);
  });
}

}  // namespace httpserve::internal::http2
