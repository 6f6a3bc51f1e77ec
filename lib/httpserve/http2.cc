// HTTP/2 on nghttp2. One thread owns the session and the socket; each stream's
// handler runs on a thread of the server's pool and reaches the session only
// through commands that the session thread runs, since nghttp2 is not
// thread-safe. A handler starts only after the bytes that carried its request
// have all been read, so that a stream reset right behind its headers never
// reaches one.
// Flow control follows the handlers: received data is acknowledged to the
// peer as a handler reads it, so a slow reader slows its sender instead of
// filling memory.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "lib/httpserve/internal.h"

namespace httpserve::internal {
namespace {

constexpr size_t kMaxBuffered = 1 << 20;  // of a response not yet sent
constexpr int32_t kWindow = 1 << 20;
constexpr size_t kLazyBytes = 64 * 1024;

struct StreamState {
  int32_t id = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Request side.
  std::string method, target, authority;
  Fields headers;
  bool hasBody = true;
  std::deque<std::string> in;
  size_t inFront = 0;  // bytes of in.front() already read
  bool inEnd = false;
  bool abandoned = false;  // the handler reads no more
  // Response side.
  std::string out;
  size_t outPos = 0;
  bool outEnd = false;
  Fields trailers;
  // The stream is gone; `reset` when it went before the request ended.
  bool closed = false;
  bool reset = false;
  // Session thread only: the last of the answer has been handed to nghttp2.
  bool answered = false;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
};

using Command = std::function<void(nghttp2_session*)>;

class Connection2 : public std::enable_shared_from_this<Connection2> {
 public:
  Connection2(int fd, std::shared_ptr<Context> ctx) : fd_(fd), ctx_(std::move(ctx)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    lastRefill_ = std::chrono::steady_clock::now();
    resetTokens_ = ctx_->options.resetBurst;
  }

  void run(Handover handover);

  // Session thread only.
  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Runs `cmd` on the session thread; dropped once the connection is gone.
  void post(Command cmd) {
    std::lock_guard lock(qmu_);
    if (dead_) return;
    commands_.push_back(std::move(cmd));
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // A command that may wait for the next wake-up: acknowledging bytes a
  // handler read. The thread is woken only once enough of them are owed,
  // far less than the window, so the peer never stalls on them.
  void postLazy(Command cmd, size_t bytes) {
    std::lock_guard lock(qmu_);
    if (dead_) return;
    commands_.push_back(std::move(cmd));
    lazyBytes_ += bytes;
    if (lazyBytes_ < kLazyBytes) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  friend struct Callbacks;
  void startHandlers(nghttp2_session* session);
  bool startHandler(std::shared_ptr<StreamState> st);
  bool cancelledTooOften();
  bool runCommands(nghttp2_session* session);
  void end();

  int fd_;
  int wake_ = -1;  // closed by end(), under qmu_
  std::shared_ptr<Context> ctx_;
  // Session thread only.
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> complete_;  // requests whose handler is to start
  double resetTokens_;
  bool calm_ = false;  // the peer was sent away for its resets
  std::chrono::steady_clock::time_point lastRefill_;
  std::mutex qmu_;
  std::vector<Command> commands_;
  size_t lazyBytes_ = 0;  // acknowledged in commands_ without a wake-up
  bool dead_ = false;
};

class Request2 : public Request {
 public:
  Request2(std::shared_ptr<Connection2> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {
    method = st_->method;
    target = st_->target;
    authority = st_->authority;
    headers = st_->headers;
    hasBody = st_->hasBody;
    version = 20;
  }
  // The rest of a body the handler left unread must not hold the peer's
  // window.
  ~Request2() override { close(); }

  base::Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock,
                 [&] { return !st_->in.empty() || st_->inEnd || st_->closed || st_->abandoned; });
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
      st_->in.pop_front();
      st_->inFront = 0;
    }
    lock.unlock();
    int32_t id = st_->id;
    conn_->postLazy([id, take](nghttp2_session* s) { nghttp2_session_consume(s, id, take); }, take);
    return take;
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
      for (const auto& chunk : st_->in) unread += chunk.size();
      unread -= st_->inFront;
      st_->in.clear();
      st_->inFront = 0;
      st_->cv.notify_all();
    }
    if (unread)
      conn_->post(
          [id = st_->id, unread](nghttp2_session* s) { nghttp2_session_consume(s, id, unread); });
  }

  void onCancel(std::function<void()> f) override { st_->cancel->add(std::move(f)); }

 private:
  std::shared_ptr<Connection2> conn_;
  std::shared_ptr<StreamState> st_;
};

ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*);

std::vector<nghttp2_nv> toNV(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  return nva;
}

// Names in lower case, as HTTP/2 requires, without the fields it forbids.
std::vector<std::pair<std::string, std::string>> h2Fields(const Fields& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) {
    if (f.name.empty() || f.name[0] == ':' || isConnectionHeader(f.name)) continue;
    std::string name = f.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "te" && f.value != "trailers") continue;
    out.emplace_back(std::move(name), f.value);
  }
  return out;
}

class Response2 : public Response {
 public:
  Response2(std::shared_ptr<Connection2> conn, std::shared_ptr<StreamState> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}

  base::Result<void> start(int status, const Fields& headers) override {
    if (started_) return base::failf("the response has started already");
    started_ = true;
    auto fields = h2Fields(headers);
    fields.insert(fields.begin(), {":status", std::to_string(status)});
    conn_->post([id = st_->id, fields = std::move(fields)](nghttp2_session* s) {
      auto nva = toNV(fields);
      nghttp2_data_provider provider{};
      provider.read_callback = readBody;
      nghttp2_submit_response(s, id, nva.data(), nva.size(), &provider);
    });
    return {};
  }

  base::Result<void> write(std::string_view data) override {
    if (!started_) TRY(start(200, {}));
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock,
                   [&] { return st_->closed || st_->out.size() - st_->outPos < kMaxBuffered; });
      if (st_->closed) return base::failf("the stream was closed");
      if (st_->outEnd) return base::failf("the response has ended");
      st_->out.append(data);
    }
    resume();
    return {};
  }

  base::Result<void> flush() override {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return base::failf("the stream was closed");
    return {};
  }

  base::Result<void> finish(const Fields& trailers) override {
    if (!started_) TRY(start(200, {}));
    {
      std::lock_guard lock(st_->mu);
      if (st_->outEnd) return {};
      st_->outEnd = true;
      st_->trailers = trailers;
      if (st_->closed) return base::failf("the stream was closed");
    }
    resume();
    return {};
  }

  void abort() override {
    {
      std::lock_guard lock(st_->mu);
      st_->outEnd = true;
    }
    conn_->post([id = st_->id](nghttp2_session* s) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    });
  }

 private:
  void resume() {
    conn_->post([id = st_->id](nghttp2_session* s) { nghttp2_session_resume_data(s, id); });
  }

  std::shared_ptr<Connection2> conn_;
  std::shared_ptr<StreamState> st_;
};

struct Callbacks {
  static Connection2* self(void* ud) { return static_cast<Connection2*>(ud); }

  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t length, int, void* ud) {
    for (;;) {
      ssize_t n = ::send(self(ud)->fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return NGHTTP2_ERR_WOULDBLOCK;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<StreamState>();
    st->id = frame->hd.stream_id;
    self(ud)->streams_[st->id] = st;
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = self(ud)->find(frame->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->method = v;
    else if (n == ":path")
      st->target = v;
    else if (n == ":authority")
      st->authority = v;
    else if (n[0] != ':') {
      if (n == "host" && st->authority.empty()) st->authority = v;
      st->headers.push_back({std::move(n), std::move(v)});
    }
    return 0;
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
    auto st = self(ud)->find(frame->hd.stream_id);
    if (!st) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->hasBody = !end;
      st->inEnd = end;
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
    auto st = self(ud)->find(id);
    if (!st) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->abandoned) {
        nghttp2_session_consume(session, id, len);
        return 0;
      }
      st->in.emplace_back(reinterpret_cast<const char*>(data), len);
    }
    st->cv.notify_all();
    return 0;
  }

  static int streamClose(nghttp2_session* session, int32_t id, uint32_t, void* ud) {
    auto st = self(ud)->find(id);
    if (!st) return 0;
    if (!st->answered) st->cancel->fire();
    size_t unread = 0;
    {
      std::lock_guard lock(st->mu);
      for (const auto& chunk : st->in) unread += chunk.size();
      unread -= st->inFront;
      st->in.clear();
      st->inFront = 0;
      st->closed = true;
      st->reset = !st->inEnd;
    }
    st->cv.notify_all();
    // Data no handler will read still counts against the connection's window.
    if (unread) nghttp2_session_consume(session, id, unread);
    self(ud)->streams_.erase(id);
    return 0;
  }
};

ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* ud) {
  auto st = Callbacks::self(ud)->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::vector<std::pair<std::string, std::string>> trailers;
  size_t n = 0;
  {
    std::lock_guard lock(st->mu);
    n = std::min(length, st->out.size() - st->outPos);
    std::memcpy(buf, st->out.data() + st->outPos, n);
    st->outPos += n;
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    }
    st->cv.notify_all();
    if (n == 0 && !st->outEnd) return NGHTTP2_ERR_DEFERRED;
    if (st->out.empty() && st->outEnd) {
      st->answered = true;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      trailers = h2Fields(st->trailers);
    }
  }
  if (!trailers.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    auto nva = toNV(trailers);
    nghttp2_submit_trailer(session, id, nva.data(), nva.size());
  }
  return static_cast<ssize_t>(n);
}

void Connection2::startHandlers(nghttp2_session* session) {
  for (auto& st : complete_) {
    if (st->closed || calm_) continue;  // reset right behind its headers, or sent away
    if (!ctx_->enterHandler()) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    if (!startHandler(st)) {
      ctx_->leaveHandler();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    }
  }
  complete_.clear();
}

bool Connection2::startHandler(std::shared_ptr<StreamState> st) {
  return ctx_->pool.run([conn = shared_from_this(), st = std::move(st)] {
    bool gone;
    {
      std::lock_guard lock(st->mu);
      gone = st->closed;
    }
    if (!gone) {
      Request2 req(conn, st);
      Response2 res(conn, st);
      runHandler(conn->ctx_->handler, req, res);
    }
    st->cancel->disarm();
    conn->ctx_->leaveHandler();
  });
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

bool Connection2::runCommands(nghttp2_session* session) {
  uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
  std::vector<Command> batch;
  {
    std::lock_guard lock(qmu_);
    batch.swap(commands_);
    lazyBytes_ = 0;
  }
  for (auto& cmd : batch) cmd(session);
  return true;
}

void Connection2::end() {
  {
    std::lock_guard lock(qmu_);
    dead_ = true;
    commands_.clear();
    // Handlers still running hold the connection, not its descriptors.
    ::close(wake_);
    wake_ = -1;
  }
  for (auto& [id, st] : streams_) {
    {
      std::lock_guard lock(st->mu);
      st->closed = true;
      st->reset = !st->inEnd;
      st->cv.notify_all();
    }
    if (!st->answered) st->cancel->fire();
  }
  streams_.clear();
  complete_.clear();
}

void Connection2::run(Handover handover) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, Callbacks::send);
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
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
       static_cast<uint32_t>(std::max(1, ctx_->options.maxStreamsPerConnection))},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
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
      if (!handover.body.empty()) st->in.push_back(std::move(handover.body));
      st->inEnd = true;
      streams_[1] = st;
      complete_.push_back(st);
    }
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
  if (ok && !handover.pending.empty())
    ok =
        nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(handover.pending.data()),
                                 handover.pending.size()) >= 0;
  if (ok) startHandlers(session);

  const int idleMs = static_cast<int>(std::max<int64_t>(1, ctx_->options.idleTimeout.count()));
  while (ok) {
    runCommands(session);
    if (nghttp2_session_send(session) != 0) break;
    bool wantRead = nghttp2_session_want_read(session);
    bool wantWrite = nghttp2_session_want_write(session);
    if (!wantRead && !wantWrite) break;
    pollfd fds[2] = {
        {fd_, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
        {wake_, POLLIN, 0}};
    int ready = ::poll(fds, 2, idleMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // Silence for the idle time: a peer that takes nothing of what waits
      // for it goes; so does one with nothing under way, told so first.
      if (wantWrite) break;
      if (streams_.empty()) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      continue;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      uint8_t buf[32 * 1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) break;
      startHandlers(session);
    }
  }
  end();
  nghttp2_session_del(session);
}

}  // namespace

void serveHttp2(int fd, std::shared_ptr<Context> ctx, Handover handover) {
  auto conn = std::make_shared<Connection2>(fd, std::move(ctx));
  conn->run(std::move(handover));
}

}  // namespace httpserve::internal
