// HTTP/2 on nghttp2. The session is shared under a lock: a handler sends its
// answer on the socket itself, and one thread at a time waits on the socket
// and reads for the connection. That thread runs the handler of the last
// request it finds complete, after handing the connection to another thread
// of the pool, so that a request waits for no thread to wake before its
// handler runs. A handler starts only after the bytes that carried its
// request have all been read, so that a stream reset right behind its headers
// never reaches one.
// Flow control follows the handlers: received data is acknowledged to the
// peer's stream as its handler reads it, so a slow reader slows its sender
// instead of filling memory, and to the connection as it arrives, so that
// what one stream holds unread is bounded by its own window and stalls no
// other stream. A stream that waits for a handler has a small window, and
// what all streams hold is bounded in all (maxHeldRequests).
//
// Who owns what:
// - Connection2: every field below `sock_` (the session, streams_,
//   complete_, the reset tokens, lastWork_, toCancel_, dead_, turn_,
//   watching_, watch_, watchedFor_, goneAway_, calm_) is under sock_.mu;
//   nghttp2's callbacks run under it, inside the pump or a send.
// - StreamState: what the handler and the reading thread share, the body
//   both ways (in, inFront, held, inEnd once the handler runs, abandoned,
//   gaveWay, out, outPos, taken, outEnd, trailers) and the end (closed,
//   reset), is under the stream's own mu. The request's head (method,
//   target, authority, headers, fields, hostSeen, authoritySeen, hasBody)
//   is the reading thread's under sock_.mu until the stream is complete,
//   and the handler's once it starts (Request2 moves it out); `answered`,
//   `started`, `resetSent` and `headHeld` are under sock_.mu.
// - What requests hold (Context::heldRequests) rises as bytes come, under
//   sock_.mu, and falls wherever they go; a body's wait for its peer is
//   among the server's (Context::bodyWaits), whose lock is taken with no
//   other held but comes before a stream's mu (a wait told to give way).
// - Lock order: sock_.mu, then a stream's mu. A handler lets go of its
//   stream's lock before it calls into the connection. Under sock_.mu only
//   the pool's lock (a hand-over), a fresh watch's signal and the
//   watcher's own locks (the reading thread's watch is added under it) are
//   taken; cancellations fire, and the watcher is otherwise called, with no
//   lock held.
// - One reader at a time: the thread whose turn it is (turn_) reads the
//   socket. While it runs a handler it marks the turn as watched
//   (watching_ == turn_), and only then may the socket be handed over to a
//   thread of the pool, which takes the next turn; handOver checks it.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "lib/httpserve/h2socket.h"
#include "lib/httpserve/internal.h"

namespace httpserve::internal {
namespace {

constexpr size_t kMaxBuffered = 1 << 20;  // of a response not yet sent
constexpr size_t kSendAt = 16 * 1024;     // of a response written without a flush
// A stream's window once its handler runs; before, while it waits for one,
// a small one, so that streams that only wait hold little each.
constexpr int32_t kWindow = 1 << 20;
constexpr int32_t kWaitingWindow = 16 * 1024;
// What keeping one piece of a request body costs beside the memory of its
// bytes, counted against maxHeldRequests: a peer sending a byte a frame
// pays for each.
constexpr size_t kPieceCost = 64;
// Pieces of a body shorter than this take the next one's bytes.
constexpr size_t kPieceJoin = 16 * 1024;
// Streams that this end reset, remembered so that the peer's frames on
// them, sent before it heard, are not taken for a protocol error.
constexpr size_t kResetsKept = 256;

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

// What `fields` add to a header list, as HTTP/2 counts one.
size_t listSize(const Fields& fields) {
  size_t n = 0;
  for (const auto& f : fields) n += bounds::fieldCost(f.name.size(), f.value.size());
  return n;
}

bool sameHost(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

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
};

// Under the stream's lock: the answer's bytes that wait for the peer go,
// and what they held is free.
void dropAnswer(Context& ctx, StreamState& st) {
  size_t n = st.out.size() - st.outPos;
  st.out.clear();
  st.outPos = 0;
  if (n) ctx.releaseAnswer(n);
}

// Under the stream's lock: the body's bytes that no handler has read go;
// how many. A body that ends without them is cut, not done: a read after
// this is an error.
size_t dropBody(Context& ctx, StreamState& st) {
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

class Connection2 : public std::enable_shared_from_this<Connection2>, public HandlerWaiter {
 public:
  Connection2(int fd, std::shared_ptr<Context> ctx, std::shared_ptr<HeadClock> head,
              std::function<void()> onEnd)
      : sock_(fd, false), ctx_(std::move(ctx)), head_(std::move(head)), onEnd_(std::move(onEnd)) {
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
    sock_.flush();
    fireCancels(lock);
  }

  // Starts the session, then serves it on this thread.
  void start(Handover handover);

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
    if (send) sock_.flush();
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
    if (nghttp2_session_want_write(sock_.session)) sock_.flush();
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
  void fireCancels(std::unique_lock<std::mutex>& lock) {
    if (toCancel_.empty()) return;
    std::vector<std::shared_ptr<CancelSignal>> fire;
    fire.swap(toCancel_);
    lock.unlock();
    for (auto& signal : fire) signal->fire();
    lock.lock();
  }

 private:
  friend struct Callbacks;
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
};

class Request2 : public Request, public BodyWaiter {
 public:
  Request2(std::shared_ptr<Connection2> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {
    // The stream's copies are not needed any more.
    method = std::move(st_->method);
    target = std::move(st_->target);
    authority = std::move(st_->authority);
    headers = std::move(st_->headers);
    hasBody = st_->hasBody;
    version = 20;
  }
  // The rest of a body the handler left unread must not hold the peer's
  // window.
  ~Request2() override { close(); }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (!arrived() && !awaitBody()) {
      conn_->reset(st_, NGHTTP2_CANCEL);
      return base::failf("the client sent no more of the request body");
    }
    std::unique_lock lock(st_->mu);
    if (st_->abandoned) return base::failf("the request body was closed");
    if (st_->in.empty()) {
      if (st_->reset || !st_->inEnd) return base::failf("the request stream was reset");
      return 0;
    }
    std::string& front = st_->in.front();
    size_t take = std::min(n, front.size() - st_->inFront);
    std::memcpy(buf, front.data() + st_->inFront, take);
    st_->inFront += take;
    if (st_->inFront == front.size()) {
      size_t freed = front.capacity() + kPieceCost;
      st_->in.pop_front();
      st_->inFront = 0;
      st_->held -= freed;
      conn_->context().heldRequests -= freed;
    }
    lock.unlock();
    moved_ = Clock::now();
    conn_->consumed(st_->id, take);
    return take;
  }

  // Whether a read returns without waiting.
  bool arrived() const {
    std::lock_guard lock(st_->mu);
    return ready();
  }

  bool arrivedWhole(size_t n) const override {
    if (!hasBody) return true;
    std::lock_guard lock(st_->mu);
    if (!st_->inEnd || st_->abandoned || st_->closed) return false;
    size_t have = 0;
    for (const auto& chunk : st_->in) have += chunk.size();
    return have - st_->inFront <= n;
  }

  void close() override {
    size_t unread = 0;
    {
      std::lock_guard lock(st_->mu);
      if (st_->abandoned) return;
      st_->abandoned = true;
      unread = dropBody(conn_->context(), *st_);
      st_->cv.notify_all();
    }
    if (unread) conn_->consumed(st_->id, unread);
  }

  void onCancel(std::function<void()> f) override { st_->cancel->add(std::move(f)); }

  void giveWay() override {
    std::lock_guard lock(st_->mu);
    st_->gaveWay = true;
    st_->cv.notify_all();
  }

 private:
  // Under the stream's lock.
  bool ready() const { return !st_->in.empty() || st_->inEnd || st_->closed || st_->abandoned; }

  // Waits for more of the body, among the server's waits for bodies; false
  // when the client sent none for the body's time, or the wait gave way to
  // another: the client holds the handler for nothing.
  bool awaitBody() {
    conn_->needReader();
    Context& ctx = conn_->context();
    uint64_t wait = ctx.bodyWaits.enter(moved_, this, ctx.bodyWaitBound());
    bool came;
    {
      std::unique_lock lock(st_->mu);
      came = st_->cv.wait_for(lock, ctx.options.bodyTimeout, [&] {
        return ready() || st_->gaveWay;
      }) && ready();
    }
    ctx.bodyWaits.leave(wait);
    return came;
  }

  std::shared_ptr<Connection2> conn_;
  std::shared_ptr<StreamState> st_;
  // When the body last moved, or the handler began.
  Clock::time_point moved_ = Clock::now();
};

ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*);

constexpr std::string_view kTooLarge =
    "the answer's header fields are larger than the client takes\n";

// Views of `fields` for nghttp2, after `out`'s, without the fields HTTP/2
// forbids; valid while `fields` lives. nghttp2 copies the names in lower
// case, as HTTP/2 requires.
void appendH2Fields(std::vector<nghttp2_nv>& out, const Fields& fields) {
  out.reserve(out.size() + fields.size());
  for (const auto& f : fields) {
    if (f.name.empty() || f.name[0] == ':' || isConnectionHeader(f.name)) continue;
    if (equalsLower(f.name, "te") && f.value != "trailers") continue;
    out.push_back(h2::Field(f.name, f.value));
  }
}

class Response2 : public Response {
 public:
  Response2(std::shared_ptr<Connection2> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  base::Result<void> start(int status, const Fields& headers) override {
    if (started_) return base::failf("the response has started already");
    started_ = true;
    char code[16];
    auto [end, ec] = std::to_chars(code, code + sizeof code, status);
    std::vector<nghttp2_nv> nva{h2::Field(":status", std::string_view(code, end - code))};
    appendH2Fields(nva, headers);
    size_t list = 0;
    for (const auto& nv : nva) list += bounds::fieldCost(nv.namelen, nv.valuelen);
    bool fits = true;
    conn_->withSession(
        [&](nghttp2_session* s) {
          // The peer's own bound, when it set a lower one: past it, a block
          // sent would only be refused (or never end, where nghttp2 cannot
          // send one that large).
          fits = list <= std::min<size_t>(bounds::kMaxFieldList,
                                          nghttp2_session_get_remote_settings(
                                              s, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
          if (!fits) {
            nva = {h2::Field(":status", "502"),
                   h2::Field("content-type", "text/plain; charset=utf-8")};
            std::lock_guard lock(st_->mu);
            if (!st_->closed) {
              st_->out = kTooLarge;
              conn_->context().holdAnswer(st_->out.size());
              st_->takenAt = Clock::now();
            }
            st_->outEnd = true;
          }
          nghttp2_data_provider provider{};
          provider.read_callback = readBody;
          nghttp2_submit_response(s, st_->id, nva.data(), nva.size(), &provider);
        },
        false);
    if (!fits) {
      // The 502 is whole already: it goes now, as no write of the handler
      // will send it.
      conn_->withSession([](nghttp2_session*) {});
      return base::failf("the answer's header fields are larger than the client takes");
    }
    return {};
  }

  base::Result<void> write(std::string_view data) override {
    if (!started_) TRY(start(200, {}));
    TRY(waitForHeld());
    bool more;
    {
      std::unique_lock lock(st_->mu);
      if (st_->out.size() - st_->outPos >= kMaxBuffered) {
        // Room comes as the socket takes the answer: a thread must wait for it.
        lock.unlock();
        conn_->needReader();
        lock.lock();
      }
      if (!waitForRoom(lock)) {
        lock.unlock();
        conn_->reset(st_, NGHTTP2_CANCEL);
        return base::failf("the peer takes nothing of the answer");
      }
      if (st_->closed) return base::failf("the stream was closed");
      if (st_->outEnd) return base::failf("the response has ended");
      if (st_->out.size() == st_->outPos) st_->takenAt = Clock::now();
      st_->out.append(data);
      conn_->context().holdAnswer(data.size());
      more = st_->out.size() - st_->outPos >= kSendAt;
    }
    resume(more);
    return {};
  }

  base::Result<void> flush() override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return base::failf("the stream was closed");
    }
    resume(true);
    return {};
  }

  base::Result<void> finish(const Fields& trailers) override {
    if (!started_) TRY(start(200, {}));
    if (listSize(trailers) > bounds::kMaxFieldList) {
      // Trailers that could not be sent whole: the answer is cut, not
      // passed off as complete.
      abort();
      return base::failf("the answer's trailers are too large");
    }
    {
      std::lock_guard lock(st_->mu);
      if (st_->outEnd) return {};
      st_->outEnd = true;
      st_->trailers = trailers;
      if (st_->closed) return base::failf("the stream was closed");
    }
    conn_->lastSend(st_->id);
    resume(true);
    return {};
  }

  void abort() override {
    {
      std::lock_guard lock(st_->mu);
      st_->outEnd = true;
      dropAnswer(conn_->context(), *st_);
    }
    conn_->reset(st_, NGHTTP2_INTERNAL_ERROR);
  }

 private:
  // Under the stream's lock: room for more of the answer, or the stream's
  // end. False when the peer takes nothing of the answer for the idle time:
  // it holds the handler, and what the handler holds, for nothing.
  bool waitForRoom(std::unique_lock<std::mutex>& lock) {
    auto room = [&] { return st_->closed || st_->out.size() - st_->outPos < kMaxBuffered; };
    const auto idle = conn_->options().sendTimeout;
    auto deadline = std::chrono::steady_clock::now() + idle;
    for (uint64_t taken = st_->taken; !room();) {
      if (st_->taken != taken) {
        taken = st_->taken;
        deadline = std::chrono::steady_clock::now() + idle;
      }
      if (st_->cv.wait_until(lock, deadline) == std::cv_status::timeout && !room() &&
          st_->taken == taken)
        return false;
    }
    return true;
  }

  // Room in what the server holds for peers in all, which the answers of
  // every connection share; an error when no peer took any of theirs for
  // the send time.
  base::Result<void> waitForHeld() {
    Context& ctx = conn_->context();
    const size_t bound = ctx.options.maxHeldAnswers;
    if (ctx.held.load() < bound) return {};
    conn_->needReader();
    const auto timeout = ctx.options.sendTimeout;
    ctx.heldWaiters++;
    bool room;
    {
      std::unique_lock lock(ctx.heldMu);
      auto deadline = Clock::now() + timeout;
      uint64_t released = ctx.released.load();
      while (!(room = ctx.held.load() < bound)) {
        if (ctx.heldCv.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        if (ctx.released.load() == released) break;
        released = ctx.released.load();
        deadline = Clock::now() + timeout;
      }
    }
    ctx.heldWaiters--;
    if (room) return {};
    abort();
    return base::failf("the peers take nothing of the answers held for them");
  }

  // Like HTTP/1.1, the answer goes out on flush, on finish and once enough
  // of it has been written: the headers and a short body in one packet.
  void resume(bool send) {
    conn_->withSession([id = st_->id](nghttp2_session* s) { nghttp2_session_resume_data(s, id); },
                       send);
  }

  std::shared_ptr<Connection2> conn_;
  std::shared_ptr<StreamState> st_;
};

struct Callbacks {
  static Connection2* self(void* ud) { return static_cast<Connection2*>(ud); }
  static void answeredOne(void* ud) { self(ud)->mayBeIdle(); }

  static int beginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* ud) {
    // nghttp2 ignores HEADERS on a stream below the highest it has seen;
    // HTTP/2 makes it a connection error unless this end reset the stream.
    if (hd->type == NGHTTP2_HEADERS && hd->stream_id > 0 && (hd->stream_id & 1) &&
        self(ud)->lateHeaders(hd->stream_id))
      return nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }

  static int frameSent(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) self(ud)->noteReset(frame->hd.stream_id);
    return 0;
  }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      if (auto st = self(ud)->find(frame->hd.stream_id)) st->fields = st->list = 0;  // trailers
      return 0;
    }
    // Something is under way: this connection keeps its place.
    if (!HeadClock::clear(self(ud)->head_->idle)) self(ud)->cut_ = true;
    self(ud)->lastRequest_ = std::max(self(ud)->lastRequest_, frame->hd.stream_id);
    auto st = std::make_shared<StreamState>();
    st->id = frame->hd.stream_id;
    // Room for the fields of most requests, taken once.
    st->headers.reserve(16);
    self(ud)->streams_[st->id] = st;
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = self(ud)->find(frame->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    bool request = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    // The bounds, checked as the fields come: a byte of HPACK can stand for
    // a long field, and can be repeated. A request past them is answered
    // 431 once its block has been read, keeping none of its fields;
    // trailers past them reset the stream, whose handler has its request.
    if (st->tooLarge) return 0;
    st->list += bounds::fieldCost(n.size(), v.size());
    if (n.size() + v.size() > bounds::kMaxField ||
        (!n.starts_with(':') && ++st->fields > bounds::kMaxFields) ||
        st->list > bounds::kMaxFieldList) {
      if (!request) return reset(ud, st, NGHTTP2_ENHANCE_YOUR_CALM);
      st->tooLarge = true;
      st->headers = {};
      return 0;
    }
    if (!request) return 0;  // trailers, which nothing here uses
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->target = v;
    } else if (n == ":authority") {
      st->authoritySeen = true;
      st->authority = v;
    } else if (!n.starts_with(':')) {
      if (n == "host") {
        // Two peers on the way could each take a different one for the
        // host. Pseudo-headers come first, so :authority is known by now.
        if (st->hostSeen || (st->authoritySeen && !sameHost(st->authority, v)))
          return reset(ud, st, NGHTTP2_PROTOCOL_ERROR);
        st->hostSeen = true;
        if (!st->authoritySeen) st->authority = v;
      }
      st->headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  // Ends a stream whose header block is not read on: the rest of the block
  // is decoded, as HPACK needs, and thrown away.
  static int reset(void* ud, const std::shared_ptr<StreamState>& st, uint32_t code) {
    self(ud)->resetLocked(*st, code);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  static int frameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Streams cancelled before their answer was done cost a handler (or
      // its start) each; a client that keeps doing it is sent away.
      auto st = self(ud)->find(frame->hd.stream_id);
      if (st && !st->answered && self(ud)->cancelledTooOften()) {
        self(ud)->calm_ = true;
        return nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    self(ud)->worked();
    auto st = self(ud)->find(frame->hd.stream_id);
    if (!st) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->hasBody = !end;
      st->inEnd = end;
      if (st->tooLarge)
        self(ud)->refuseHead(st);
      else if (self(ud)->holdHead(*st))
        self(ud)->complete_.push_back(st);
      return 0;
    }
    if (end) {
      {
        std::lock_guard lock(st->mu);
        st->inEnd = true;
      }
      // Outside the lock, which the woken handler takes first thing.
      st->cv.notify_all();
    }
    return 0;
  }

  static int dataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                       size_t len, void* ud) {
    // The connection's window comes back at once; the stream's waits for
    // its handler.
    nghttp2_session_consume_connection(session, len);
    auto st = self(ud)->find(id);
    Context& ctx = *self(ud)->ctx_;
    bool kept = false, over = false;
    if (st) {
      std::lock_guard lock(st->mu);
      if (!st->abandoned) {
        // What keeping the bytes costs is what they take in memory, room
        // for more of them included.
        size_t cost;
        if (!st->in.empty() && st->in.back().size() < kPieceJoin) {
          std::string& back = st->in.back();
          size_t before = back.capacity();
          back.append(reinterpret_cast<const char*>(data), len);
          cost = back.capacity() - before;
        } else {
          st->in.emplace_back(reinterpret_cast<const char*>(data), len);
          cost = st->in.back().capacity() + kPieceCost;
        }
        st->held += cost;
        // What the bodies of all connections hold stays within the bound:
        // the stream whose bytes pass it goes instead.
        if (ctx.heldRequests.fetch_add(cost) + cost > ctx.options.maxHeldRequests) {
          over = true;
          st->abandoned = true;
          dropBody(ctx, *st);
        } else {
          kept = true;
        }
      }
    }
    if (over) self(ud)->resetLocked(*st, st->started ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
    if (!kept) {
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    st->cv.notify_all();
    return 0;
  }

  static int streamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto st = self(ud)->find(id);
    if (!st) return 0;
    if (!st->answered) self(ud)->cancelLater(st->cancel);
    {
      std::lock_guard lock(st->mu);
      dropAnswer(*self(ud)->ctx_, *st);
      st->closed = true;
      st->reset = !st->inEnd;
      dropBody(*self(ud)->ctx_, *st);
    }
    st->cv.notify_all();
    self(ud)->releaseHead(*st);
    self(ud)->streams_.erase(id);
    self(ud)->mayBeIdle();
    return 0;
  }
};

ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* ud) {
  auto st = Callbacks::self(ud)->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::vector<nghttp2_nv> trailers;
  size_t n = 0;
  {
    std::lock_guard lock(st->mu);
    n = std::min(length, st->out.size() - st->outPos);
    std::memcpy(buf, st->out.data() + st->outPos, n);
    st->outPos += n;
    st->taken += n;
    if (n > 0) {
      st->takenAt = Clock::now();
      Callbacks::self(ud)->context().releaseAnswer(n);
    }
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    }
    st->cv.notify_all();
    if (n == 0 && !st->outEnd) return NGHTTP2_ERR_DEFERRED;
    Callbacks::self(ud)->worked();
    if (st->out.empty() && st->outEnd) {
      st->answered = true;
      Callbacks::answeredOne(ud);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // The trailers stay as they are once the answer has ended.
      appendH2Fields(trailers, st->trailers);
    }
  }
  if (!trailers.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_submit_trailer(session, id, trailers.data(), trailers.size());
  }
  return static_cast<ssize_t>(n);
}

std::shared_ptr<StreamState> Connection2::startHandlers() {
  auto now = Clock::now();
  for (auto& st : complete_) {
    st->waitingSince = now;
    waiting_.push_back(std::move(st));
  }
  complete_.clear();
  auto mine = startWaiting(true);
  // With streams left waiting, this thread stays the connection's reader,
  // which refuses those that wait too long.
  if (mine && !waiting_.empty() && startHandler(mine)) mine = nullptr;
  return mine;
}

std::shared_ptr<StreamState> Connection2::startWaiting(bool keepLast) {
  const int cap = ctx_->handlerShare();
  // Those that waited too long go, so that a client can try elsewhere.
  const auto expired = Clock::now() - ctx_->options.handlerWait;
  std::shared_ptr<StreamState> mine;
  auto refuse = [&](StreamState& st) { resetLocked(st, NGHTTP2_REFUSED_STREAM); };
  bool retried = false;
  while (!waiting_.empty() && !calm_ && !cut_) {
    auto st = waiting_.front();
    if (st->closed) {  // reset right behind its headers, or while it waited
      waiting_.pop_front();
      continue;
    }
    if (handlers_ < cap) {
      if (ctx_->enterHandler()) {
        waiting_.pop_front();
        handlers_++;
        lastStarted_ = std::max(lastStarted_, st->id);
        st->started = true;
        releaseHead(*st);
        // The body may come as fast as the handler takes it. Until the
        // peer has acknowledged the small window, the stream's stands at
        // the one before, and goes down by the difference when it does.
        if (st->hasBody && !st->inEnd) {
          int32_t pending = static_cast<int32_t>(nghttp2_session_get_local_settings(
                                sock_.session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)) -
                            kWaitingWindow;
          nghttp2_session_set_local_window_size(sock_.session, NGHTTP2_FLAG_NONE, st->id,
                                                kWindow + std::max(0, pending));
        }
        // With `keepLast`, the last one is kept for this thread; the one
        // kept before goes to the pool.
        if (keepLast) std::swap(mine, st);
        if (st && !startHandler(st)) {
          handlers_--;
          ctx_->undoEnter();
          refuse(*st);
        }
        continue;
      }
      // Past the places of all: the next handler to free is this
      // connection's, and one freed meanwhile is asked for once more. Past
      // its own, one of its own handlers returning starts the next.
      if (!queued_) {
        queued_ = true;
        ctx_->awaitHandler(weak_from_this());
      }
      if (!std::exchange(retried, true)) continue;
    }
    if (st->waitingSince > expired) break;
    waiting_.pop_front();
    refuse(*st);
  }
  return mine;
}

int Connection2::waitLeftMs() {
  if (waiting_.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      waiting_.front()->waitingSince + ctx_->options.handlerWait - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

void Connection2::markIdle(bool idle, Clock::time_point since) {
  if (idle) {
    int64_t none = HeadClock::kNone;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch());
    if (head_->idle.compare_exchange_strong(none, ns.count())) ctx_->idleNow();
  } else if (!HeadClock::clear(head_->idle)) {
    cut_ = true;
  }
}

void Connection2::refuseHead(const std::shared_ptr<StreamState>& st) {
  static constexpr std::string_view kWhy = "the request header fields are too large\n";
  {
    std::lock_guard lock(st->mu);
    st->abandoned = true;  // its body is thrown away as it comes
    st->out = kWhy;
    ctx_->holdAnswer(kWhy.size());
    st->takenAt = Clock::now();
    st->outEnd = true;
  }
  const nghttp2_nv nva[] = {h2::Field(":status", "431"),
                            h2::Field("content-type", "text/plain; charset=utf-8")};
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  nghttp2_submit_response(sock_.session, st->id, nva, std::size(nva), &provider);
}

void Connection2::trackHead() {
  if (blocks_.inBlock()) {
    int64_t none = HeadClock::kNone;
    head_->since.compare_exchange_strong(none, HeadClock::now());
  } else if (blocks_.blocks() > 0 && !HeadClock::clear(head_->since)) {
    cut_ = true;
  }
}

bool Connection2::lateHeaders(int32_t id) {
  if (id > lastRequest_ || streams_.count(id) || id <= resetFloor_) return false;
  return std::find(resets_.begin(), resets_.end(), id) == resets_.end();
}

int Connection2::enforceSendTimeout() {
  const auto timeout = ctx_->options.sendTimeout;
  auto now = Clock::now();
  int64_t next = -1;
  std::vector<StreamState*> stalled;
  for (const auto& [id, st] : streams_) {
    std::lock_guard lock(st->mu);
    if (st->out.size() == st->outPos) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(st->takenAt + timeout - now);
    if (left.count() <= 0) {
      dropAnswer(*ctx_, *st);
      st->outEnd = true;
      stalled.push_back(st.get());
      continue;
    }
    if (next < 0 || left.count() < next) next = left.count();
  }
  for (StreamState* st : stalled) resetLocked(*st, NGHTTP2_CANCEL);
  return static_cast<int>(std::min<int64_t>(next, INT32_MAX));
}

void Connection2::runHandler(const std::shared_ptr<StreamState>& st) {
  bool gone;
  {
    std::lock_guard lock(st->mu);
    gone = st->closed;
  }
  if (!gone) {
    Request2 req(shared_from_this(), st);
    Response2 res(shared_from_this(), st);
    internal::runHandler(ctx_->handler, req, res);
  }
  st->cancel->disarm();
  {
    std::unique_lock lock(sock_.mu);
    handlers_--;
    if (!dead_ && !waiting_.empty()) {
      startWaiting(false);
      sock_.flush();
    }
  }
  ctx_->leaveHandler();
}

bool Connection2::startHandler(std::shared_ptr<StreamState> st) {
  return ctx_->pool.run([conn = shared_from_this(), st = std::move(st)] { conn->runHandler(st); });
}

bool Connection2::cancelledTooOften() {
  const auto& o = ctx_->options;
  auto now = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(now - lastRefill_).count();
  lastRefill_ = now;
  resetTokens_ = std::min<double>(o.resetBurst, resetTokens_ + seconds * o.resetsPerSecond);
  if (resetTokens_ < 1) return true;
  resetTokens_ -= 1;
  return false;
}

// Under the lock: how long the connection may still go without a request
// or an answer moving, when every answer is done (or none was asked); -1
// while a handler works, which bounds its own waits.
int Connection2::idleLeftMs() {
  for (const auto& [id, st] : streams_)
    if (!st->answered) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      lastWork_ + ctx_->options.idleTimeout - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// Under the lock.
void Connection2::end() {
  dead_ = true;
  // Handlers still running hold the connection, not its descriptors.
  sock_.closeWake();
  for (auto& [id, st] : streams_) {
    {
      std::lock_guard lock(st->mu);
      dropAnswer(*ctx_, *st);
      st->closed = true;
      st->reset = !st->inEnd;
      dropBody(*ctx_, *st);
      st->cv.notify_all();
    }
    if (!st->answered) cancelLater(st->cancel);
    releaseHead(*st);
  }
  streams_.clear();
  complete_.clear();
  waiting_.clear();
  nghttp2_session_del(sock_.session);
  sock_.session = nullptr;
}

void Connection2::handOver() {
  // From any other state two threads would read the one session.
  if (watching_ != turn_) {
    std::fputs("httpserve: an HTTP/2 connection was handed over out of its turn\n", stderr);
    std::abort();
  }
  uint64_t next = ++turn_;
  watching_ = 0;
  bool handed = ctx_->pool.run([conn = shared_from_this(), next] {
    std::unique_lock lock(conn->sock_.mu);
    conn->serve(lock, next);
  });
  // Without a thread to spare the handler's thread reads again once it is
  // done.
  if (!handed) watching_ = --turn_;
}

void Connection2::serve(std::unique_lock<std::mutex>& lock, uint64_t turn) {
  const int idleMs = static_cast<int>(std::max<int64_t>(1, ctx_->options.idleTimeout.count()));
  while (!dead_) {
    if (auto mine = startHandlers()) {
      // This thread runs the handler, and nobody reads the socket meanwhile
      // unless it has something: bytes from the peer (a reset, another
      // request) or a wait of the handler on the connection hand it to a
      // thread of the pool.
      watching_ = turn;
      // What the read asked for (refusals, acknowledgements) goes first.
      sock_.flush();
      if (sock_.wantWrite()) {
        handOver();
        if (turn_ != turn) {
          lock.unlock();
          runHandler(mine);
          return;
        }
      }
      // The watch's thread holds no reference to the connection, whose last
      // one would take the server's threads with it.
      auto signal = std::make_shared<CancelSignal>();
      signal->add([pool = ctx_->pool, weak = weak_from_this(), turn]() mutable {
        pool.run([weak, turn] {
          if (auto conn = weak.lock()) conn->takeOver(turn);
        });
      });
      watch_ = signal;
      watchedFor_ = mine->id;
      // Under the lock, while the connection is known to hold its
      // descriptor: once the lock goes, a thread given the turn by a
      // hand-over may end the connection, whose end unwatches the number
      // and closes it, and a watch added after that would sit on a closed
      // number or on the next connection's socket, and fire its watch in
      // place of its own.
      ctx_->watcher.watchReadable(sock_.fd(), signal);
      lock.unlock();
      runHandler(mine);
      ctx_->watcher.unwatch(sock_.fd(), signal);
      lock.lock();
      watch_ = nullptr;
      watchedFor_ = 0;
      if (turn_ != turn) return;
      watching_ = 0;
      continue;
    }
    // A peer that only pings, or that leaves a request open once its answer
    // is done, is told to go at the idle time all the same.
    int left = goneAway_ ? -1 : idleLeftMs();
    if (left == 0) {
      goneAway_ = true;
      nghttp2_session_terminate_session(sock_.session, NGHTTP2_NO_ERROR);
      continue;
    }
    markIdle(left > 0 && waiting_.empty() && !blocks_.inBlock(), lastWork_);
    auto sooner = [&](int ms) {
      if (ms >= 0 && (left < 0 || ms < left)) left = ms;
    };
    sooner(enforceSendTimeout());
    sooner(waitLeftMs());
    if (sock_.unsent()) {
      // A peer that takes none of the frames that wait for it goes.
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          sock_.tookAt() + ctx_->options.sendTimeout - Clock::now());
      if (took.count() <= 0) break;
      sooner(static_cast<int>(std::min<int64_t>(took.count(), INT32_MAX)));
    }
    auto event = sock_.pump(lock, left >= 0 ? std::min(left + 1, idleMs) : idleMs);
    fireCancels(lock);
    trackHead();
    if (event == h2::Socket::Event::Closed && headCut()) {
      // The accept loop gave this connection's place away, or its head
      // took too long: the peer hears which streams were served.
      nghttp2_session_terminate_session2(sock_.session, lastStarted_, NGHTTP2_NO_ERROR);
      sock_.flush();
      break;
    }
    if (event == h2::Socket::Event::Closed || event == h2::Socket::Event::Malformed) break;
    if (!waiting_.empty()) startWaiting(false);
  }
  end();
  fireCancels(lock);
  lock.unlock();
  onEnd_();
}

void Connection2::start(Handover handover) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, Callbacks::beginFrame);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::streamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The library's own limit on resets stays behind ours, which counts only
  // cancelled answers and says why it closes.
  nghttp2_option_set_stream_reset_rate_limit(
      opt, std::max<uint64_t>(1000, 2 * uint64_t(std::max(0, ctx_->options.resetBurst))),
      std::max<uint64_t>(33, 2 * uint64_t(std::max(0, ctx_->options.resetsPerSecond))));
  std::unique_lock lock(sock_.mu);
  nghttp2_session_server_new2(&sock_.session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_session* session = sock_.session;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
       static_cast<uint32_t>(std::max(1, ctx_->options.maxStreamsPerConnection))},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWaitingWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(bounds::kMaxFieldList)}};
  bool ok = true;
  if (handover.upgraded) {
    ok = nghttp2_session_upgrade2(
             session, reinterpret_cast<const uint8_t*>(handover.settings.data()),
             handover.settings.size(), handover.method == "HEAD", nullptr) == 0;
    if (ok) {
      auto st = std::make_shared<StreamState>();
      st->id = 1;
      st->method = handover.method;
      st->target = handover.target;
      st->authority = handover.authority;
      st->headers = std::move(handover.headers);
      st->hasBody = !handover.body.empty();
      if (!handover.body.empty()) {
        // Read whole over HTTP/1.1 already, within its own bound.
        st->held = handover.body.capacity() + kPieceCost;
        ctx_->heldRequests += st->held;
        st->in.push_back(std::move(handover.body));
      }
      st->inEnd = true;
      streams_[1] = st;
      complete_.push_back(st);
      lastRequest_ = 1;
    }
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
  // From the preface the first header block is under way; an upgrade's
  // came over HTTP/1.1.
  if (!handover.upgraded) head_->since = HeadClock::now();
  sock_.onReceive = [this](const uint8_t* p, size_t n) { blocks_.feed(p, n); };
  if (ok && !handover.pending.empty()) {
    auto pending = reinterpret_cast<const uint8_t*>(handover.pending.data());
    blocks_.feed(pending, handover.pending.size());
    ok = nghttp2_session_mem_recv(session, pending, handover.pending.size()) >= 0;
    trackHead();
  }
  if (!ok) {
    end();
    fireCancels(lock);
    lock.unlock();
    onEnd_();
    return;
  }
  serve(lock, turn_);
}

}  // namespace

void serveHTTP2(int fd, std::shared_ptr<Context> ctx, std::shared_ptr<HeadClock> head,
                Handover handover, std::function<void()> onEnd) {
  auto conn = std::make_shared<Connection2>(fd, std::move(ctx), std::move(head), std::move(onEnd));
  conn->start(std::move(handover));
}

}  // namespace httpserve::internal
