// HTTP/2 on nghttp2: the session side. The session is shared under a lock
// (sock_.mu): a handler sends its answer on the socket itself, and one
// thread at a time waits on the socket and reads for the connection. That
// thread runs the handler of the last request it finds complete, after
// handing the connection to another thread of the pool, so that a request
// waits for no thread to wake before its handler runs. A handler starts only
// after the bytes that carried its request have all been read, so that a
// stream reset right behind its headers never reaches one. On an event loop
// (ServerOptions::loops, http2_loop.cc) the loop is that one thread for good,
// runs no handler, and alone writes the socket.
// Flow control follows the handlers: received data is acknowledged to the
// peer's stream as its handler reads it, so a slow reader slows its sender
// instead of filling memory, and to the connection as it arrives, so that
// what one stream holds unread is bounded by its own window and stalls no
// other stream. A stream that waits for a handler has a small window, and
// what all streams hold is bounded in all (maxHeldRequests).
// The handler's side is http2_handler.cc; what the two share, who owns it
// and the order of the locks, http2_state.h.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/httpserve/http2_state.h"

namespace httpserve::internal::http2 {
namespace {

// A stream's window once its handler runs; before, while it waits for one,
// a small one, so that streams that only wait hold little each.
constexpr int32_t kWindow = 1 << 20;
constexpr int32_t kWaitingWindow = 16 * 1024;
// Pieces of a body shorter than this take the next one's bytes.
constexpr size_t kPieceJoin = 16 * 1024;

bool sameHost(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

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
      bool told;
      {
        std::lock_guard lock(st->mu);
        st->inEnd = true;
        told = st->handler && !st->abandoned;
      }
      // Outside the lock, which the woken handler takes first thing.
      st->cv.notify_all();
      if (told) st->handler->onBody({}, true);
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
    // A claimed stream's handler takes the pieces as they come, and the
    // window reopens as it passes them on.
    if (st && st->handler) {
      bool take;
      {
        std::lock_guard lock(st->mu);
        take = !st->abandoned;
      }
      if (!take) return nghttp2_session_consume_stream(session, id, len), 0;
      st->unconsumed += len;
      st->bodyMoved = Clock::now();
      st->handler->onBody(std::string_view(reinterpret_cast<const char*>(data), len), false);
      return 0;
    }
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

  static int streamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto st = self(ud)->find(id);
    if (!st) return 0;
    if (!st->answered && !st->handler) self(ud)->cancelLater(st->cancel);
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
    if (st->handler)
      self(ud)->claimDone(*st, st->answered && !st->resetSent && code == NGHTTP2_NO_ERROR);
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
  // A loop's claim takes what it wants of the requests that need not queue
  // behind others for a handler.
  std::vector<std::shared_ptr<StreamState>> complete;
  complete.swap(complete_);
  for (auto& st : complete) {
    if (claim_ && *claim_ && !declined_ && waiting_.empty() && !st->closed && !calm_ && !cut_ &&
        claimStream(st))
      continue;
    st->waitingSince = now;
    waiting_.push_back(std::move(st));
  }
  // The reading thread that takes the connection over starts them.
  if (loop_ && declined_ && claimed_ == 0) return nullptr;
  // On a loop every handler runs on the pool.
  auto mine = startWaiting(!loop_);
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
        openWindow(*st);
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

void Connection2::openWindow(StreamState& st) {
  // The body may come as fast as the handler takes it. Until the peer has
  // acknowledged the small window, the stream's stands at the one before,
  // and goes down by the difference when it does.
  if (!st.hasBody || st.inEnd) return;
  int32_t pending = static_cast<int32_t>(nghttp2_session_get_local_settings(
                        sock_.session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)) -
                    kWaitingWindow;
  nghttp2_session_set_local_window_size(sock_.session, NGHTTP2_FLAG_NONE, st.id,
                                        kWindow + std::max(0, pending));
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
    if (!st->answered && !st->handler) cancelLater(st->cancel);
    releaseHead(*st);
    if (st->handler) claimDone(*st, false);
  }
  streams_.clear();
  parked_.clear();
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
    int left;
    if (!nextWait(left)) break;
    auto event = sock_.pump(lock, left >= 0 ? std::min(left + 1, idleMs) : idleMs);
    if (!settle(lock, event)) break;
  }
  finish(lock);
}

bool Connection2::nextWait(int& left) {
  // A peer that only pings, or that leaves a request open once its answer
  // is done, is told to go at the idle time all the same.
  left = goneAway_ ? -1 : idleLeftMs();
  if (left == 0) {
    goneAway_ = true;
    nghttp2_session_terminate_session(sock_.session, NGHTTP2_NO_ERROR);
    left = -1;
  }
  markIdle(left > 0 && waiting_.empty() && !blocks_.inBlock(), lastWork_);
  auto sooner = [&](int ms) {
    if (ms >= 0 && (left < 0 || ms < left)) left = ms;
  };
  sooner(enforceSendTimeout());
  sooner(enforceBodyTimeout());
  sooner(waitLeftMs());
  if (sock_.unsent()) {
    // A peer that takes none of the frames that wait for it goes.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        sock_.tookAt() + ctx_->options.sendTimeout - Clock::now());
    if (took.count() <= 0) return false;
    sooner(static_cast<int>(std::min<int64_t>(took.count(), INT32_MAX)));
  }
  return true;
}

bool Connection2::settle(std::unique_lock<std::mutex>& lock, h2::Socket::Event event) {
  fireCancels(lock);
  trackHead();
  if (event == h2::Socket::Event::Closed && headCut()) {
    // The accept loop gave this connection's place away, or its head
    // took too long: the peer hears which streams were served.
    nghttp2_session_terminate_session2(sock_.session, lastStarted_, NGHTTP2_NO_ERROR);
    sock_.flush();
    return false;
  }
  if (event == h2::Socket::Event::Closed || event == h2::Socket::Event::Malformed) return false;
  if (!waiting_.empty()) startWaiting(false);
  return true;
}

void Connection2::finish(std::unique_lock<std::mutex>& lock) {
  end();
  fireCancels(lock);
  lock.unlock();
  onEnd_();
}

void Connection2::start(Handover handover) {
  std::unique_lock lock(sock_.mu);
  if (!open(handover)) return finish(lock);
  serve(lock, turn_);
}

bool Connection2::open(Handover& handover) {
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
  return ok;
}

}  // namespace httpserve::internal::http2

namespace httpserve::internal {

void serveHTTP2(int fd, std::shared_ptr<Context> ctx, std::shared_ptr<HeadClock> head,
                Handover handover, std::function<void()> onEnd) {
  bool onLoops = ctx->onLoops();
  auto conn = std::make_shared<http2::Connection2>(fd, ctx, std::move(head), std::move(onEnd));
  if (!onLoops) return conn->start(std::move(handover));
  // A start that no loop runs (they stop with the server) ends the
  // connection all the same, on the thread that lets go of it.
  struct Start {
    std::shared_ptr<http2::Connection2> conn;
    Handover handover;
    ~Start() {
      if (conn) conn->abandon();
    }
  };
  auto start = std::make_shared<Start>();
  start->conn = std::move(conn);
  start->handover = std::move(handover);
  ctx->postToLoop([start](Loop& loop, const Claim* claim) {
    auto conn = std::move(start->conn);
    conn->startOnLoop(loop, claim, std::move(start->handover));
  });
}

}  // namespace httpserve::internal
