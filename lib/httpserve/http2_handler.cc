// HTTP/2's handler side: a stream's handler reads its request's body and
// writes its answer through Request2 and Response2, on a thread of the pool
// (or the reading thread, which runs one itself). What it shares with the
// session is under the stream's lock, which it lets go before it calls into
// the connection (http2_state.h has who owns what and the lock order).
#include <charconv>
#include <cstring>
#include <string_view>

#include "lib/httpserve/http2_state.h"

namespace httpserve::internal::http2 {
namespace {

constexpr size_t kSendAt = 16 * 1024;  // of a response written without a flush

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

class Response2 : public Response {
 public:
  Response2(std::shared_ptr<Connection2> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  base::Result<void> start(int status, const Fields& headers) override {
    if (started_) return base::failf("the response has started already");
    started_ = true;
    bool fits = true;
    conn_->withSession([&](nghttp2_session*) { fits = conn_->submitAnswer(*st_, status, headers); },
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

constexpr std::string_view kTooLarge =
    "the answer's header fields are larger than the client takes\n";

}  // namespace

bool Connection2::submitAnswer(StreamState& st, int status, const Fields& headers) {
  char code[16];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  std::vector<nghttp2_nv> nva{h2::Field(":status", std::string_view(code, end - code))};
  appendH2Fields(nva, headers);
  size_t list = 0;
  for (const auto& nv : nva) list += bounds::fieldCost(nv.namelen, nv.valuelen);
  // The peer's own bound, when it set a lower one: past it, a block sent
  // would only be refused (or never end, where nghttp2 cannot send one
  // that large).
  bool fits = list <= std::min<size_t>(bounds::kMaxFieldList,
                                       nghttp2_session_get_remote_settings(
                                           sock_.session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
  if (!fits) {
    nva = {h2::Field(":status", "502"), h2::Field("content-type", "text/plain; charset=utf-8")};
    std::lock_guard lock(st.mu);
    if (!st.closed) {
      st.out = kTooLarge;
      ctx_->holdAnswer(st.out.size());
      st.takenAt = Clock::now();
    }
    st.outEnd = true;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  nghttp2_submit_response(sock_.session, st.id, nva.data(), nva.size(), &provider);
  return fits;
}

void appendH2Fields(std::vector<nghttp2_nv>& out, const Fields& fields) {
  out.reserve(out.size() + fields.size());
  for (const auto& f : fields) {
    if (f.name.empty() || f.name[0] == ':' || isConnectionHeader(f.name)) continue;
    if (equalsLower(f.name, "te") && f.value != "trailers") continue;
    out.push_back(h2::Field(f.name, f.value));
  }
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
      pushOut();
    }
  }
  ctx_->leaveHandler();
}

}  // namespace httpserve::internal::http2
