/*
 * Carries requests as HTTP/2 streams over plain TCP connections that callers share. Each
 * connection has one thread, which alone touches the nghttp2 session; callers queue commands for
 * it and wake it through an eventfd. A StreamState links the two sides under its own lock: the
 * session callbacks fill in the answer and drain the request body, while UpstreamStream's methods
 * do the reverse and block on the condition variable. Open chooses or makes a connection,
 * registers the stream, then posts its submission. Destroying the UpstreamStream resets a stream
 * still open and gives up its place on the connection.
 */
#include "cli/internal/proxy/upstream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace tovra::proxy {
namespace upstream {

constexpr size_t kMaxUnsent = 1 << 20;  // of a request body, per stream
constexpr int32_t kWindow = 1 << 20;
// 65,536 bytes, a sixteenth of kWindow, may be owed before a wake-up is forced.
constexpr size_t kLazyBytes = 64 * 1024;

// Guarded by mu, except that the session thread, the only writer of id, also reads id without it.
// One condition variable serves writers waiting for room and readers waiting for the answer, hence
// notify_all throughout.
struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  // 0 until the submission has run; commands check for that before they name the stream to
  // nghttp2.
  int32_t id = 0;
  bool cancelled = false;
  // Request body.
  std::deque<std::string> out;
  size_t outFront = 0;  // bytes of out.front() already sent
  size_t unsent = 0;
  bool outEnd = false;
  // Answer.
  int status = 0;
  httpserve::Fields headers, trailers;
  bool headDone = false;
  std::deque<std::string> in;
  // The upstream has finished its side. The stream may still be open for the request body;
  // `closed` means both directions are over.
  bool inEnd = false;
  bool closed = false;
  std::string error;  // why the stream closed before its end
};

using Command = std::function<void(nghttp2_session*)>;

// qmu guards the queue, lazyBytes, live, dead and stopping. Commands may use a raw pointer to the
// connection, because they run only on its thread and the destructor joins that thread first.
struct Connection : std::enable_shared_from_this<Connection> {
  int fd = -1;
  int wake = -1;
  std::chrono::milliseconds idle;
  std::thread thread;
  std::atomic<bool> usable = true;  // no GOAWAY, no error
  std::atomic<size_t> active = 0;   // requests whose relay has not let go of them
  // When `active` last fell to 0, in steady-clock ticks: the idle time runs
  // from there, without a wake-up of the thread at the end of each request.
  std::atomic<std::chrono::steady_clock::rep> lastActive = 0;
  void markActive() { lastActive = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::chrono::milliseconds quiet() const {
    auto since = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastActive.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since);
  }

  std::mutex qmu;
  std::vector<Command> commands;
  size_t lazyBytes = 0;  // acknowledged in `commands` without a wake-up
  // Every stream registered and not yet closed. Unlike `streams`, it includes requests whose
  // submission has not run, so end() can fail those too.
  std::set<std::shared_ptr<StreamState>> live;
  bool dead = false;
  bool stopping = false;
  std::map<int32_t, std::shared_ptr<StreamState>> streams;  // session thread only

  ~Connection() {
    if (thread.joinable()) thread.join();
    if (wake >= 0) ::close(wake);
  }

  // True means queued, not run: if the thread stops first, end() drops the command and fails the
  // streams still live.
  bool post(Command cmd) {
    {
      std::lock_guard lock(qmu);
      if (dead) return false;
      commands.push_back(std::move(cmd));
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    return true;
  }

  // A command that may wait for the next wake-up: acknowledging bytes a
  // handler took. The thread is woken only once enough of them are owed,
  // far less than the window, so the upstream never stalls on them.
  bool postLazy(Command cmd, size_t bytes) {
    bool wakeNow;
    {
      std::lock_guard lock(qmu);
      if (dead) return false;
      commands.push_back(std::move(cmd));
      lazyBytes += bytes;
      // With reads of 16,384 bytes the first three only queue; the fourth brings the sum to 65,536
      // and wakes the thread, which resets the sum when it takes the batch.
      wakeNow = lazyBytes >= kLazyBytes;
    }
    if (wakeNow) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(qmu);
      stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Only the first call has an effect. An answer that had already ended gets no error, so it stays
  // readable even if the stream is reset afterwards. `st` is taken by value to keep the state
  // alive while it leaves live and streams. Its lock is released before qmu is taken; the two are
  // not nested.
  void closeStream(nghttp2_session* session, std::shared_ptr<StreamState> st, std::string why) {
    size_t unread = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) return;
      for (const auto& chunk : st->in) unread += chunk.size();
      st->closed = true;
      if (!st->inEnd) st->error = std::move(why);
    }
    st->cv.notify_all();
    if (unread && session && st->id > 0) nghttp2_session_consume(session, st->id, unread);
    {
      std::lock_guard lock(qmu);
      live.erase(st);
    }
    if (st->id > 0) streams.erase(st->id);
  }

  void run();
  void end(const std::string& why);
};

namespace {

Connection* self(void* ud) { return static_cast<Connection*>(ud); }

ssize_t sendCallback(nghttp2_session*, const uint8_t* data, size_t length, int, void* ud) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. When the socket is full, nghttp2 keeps the rest and run() polls for
    // POLLOUT.
    ssize_t n = ::send(self(ud)->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NGHTTP2_ERR_WOULDBLOCK;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self(ud)->find(frame->hd.stream_id);
  if (!st) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  std::lock_guard lock(st->mu);
  if (n == ":status") {
    st->status = std::atoi(v.c_str());
    // A new status starts a new head: the fields of a 100 are dropped when the 200 arrives.
    // onFrame sets headDone only once a whole final block is in, so fields of a later block are
    // trailers.
    st->headers.clear();
  } else if (!n.starts_with(':')) {
    (st->headDone ? st->trailers : st->headers).push_back({std::move(n), std::move(v)});
  }
  return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // Only keeps new requests away; streams under way continue on this connection.
    self(ud)->usable = false;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto st = self(ud)->find(frame->hd.stream_id);
  if (!st) return 0;
  {
    std::lock_guard lock(st->mu);
    // An interim answer (100 Continue) comes before the real one.
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headDone && st->status >= 200)
      st->headDone = true;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnd = true;
  }
  // Outside the lock, which the woken reader takes first thing.
  st->cv.notify_all();
  return 0;
}

int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
           void* ud) {
  auto st = self(ud)->find(id);
  std::unique_lock<std::mutex> lock;
  if (st) lock = std::unique_lock(st->mu);
  if (!st || st->cancelled) {
    // Nobody will read these bytes, so they are credited at once. Left uncredited, they would
    // permanently shrink the connection window that all its streams share.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  lock.unlock();
  st->cv.notify_all();
  return 0;
}

int onClose(nghttp2_session* session, int32_t id, uint32_t code, void* ud) {
  auto st = self(ud)->find(id);
  if (!st) return 0;
  self(ud)->closeStream(
      session, st, fmt::format("the upstream stream was reset: {}", nghttp2_http2_strerror(code)));
  return 0;
}

// Called by nghttp2 when it can send body bytes. Chunks need not match frames: with length 16,384
// and two chunks of 10,000, the first call sends one chunk and 6,384 bytes of the next, outFront
// remembers the 6,384, and the next call sends the other 3,616.
ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* ud) {
  auto st = self(ud)->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::lock_guard lock(st->mu);
  size_t n = 0;
  while (n < length && !st->out.empty()) {
    std::string& front = st->out.front();
    size_t take = std::min(length - n, front.size() - st->outFront);
    std::memcpy(buf + n, front.data() + st->outFront, take);
    n += take;
    st->outFront += take;
    if (st->outFront == front.size()) {
      st->out.pop_front();
      st->outFront = 0;
    }
  }
  st->unsent -= n;
  st->cv.notify_all();
  // Deferring parks the body until Write or CloseSend resumes it. If the end is already known, the
  // flag goes out with the last bytes; otherwise a later call returns 0 bytes with the flag.
  if (n == 0 && !st->outEnd) return NGHTTP2_ERR_DEFERRED;
  if (st->out.empty() && st->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

void Connection::end(const std::string& why) {
  usable = false;
  std::set<std::shared_ptr<StreamState>> left;
  {
    // Refusing commands and taking the live streams happen under one lock. A stream registered
    // afterwards belongs to an Open whose post fails, and Open deals with it itself.
    std::lock_guard lock(qmu);
    dead = true;
    commands.clear();
    left.swap(live);
  }
  for (const auto& st : left) {
    std::lock_guard lock(st->mu);
    if (st->closed) continue;
    st->closed = true;
    if (!st->inEnd) st->error = why;
    st->cv.notify_all();
  }
  streams.clear();
  ::close(fd);
  fd = -1;
}

// The connection's thread: each turn runs the queued commands, sends what they produced, then
// waits for the socket, the eventfd or the idle time. Every way out of the loop leads to end(), so
// no caller is left waiting on a stream.
void Connection::run() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, sendCallback);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows then reopen only through nghttp2_session_consume, so a slow reader holds the upstream
  // back instead of letting unread data pile up.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  // The setting above covers streams only; the connection's own window starts at 65,535 bytes and
  // has to be raised separately.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::string why = "the upstream connection was closed";
  for (;;) {
    // Drained before the queue is taken: a command posted after the swap leaves the eventfd
    // readable and poll returns at once. In the other order its signal could be swallowed and the
    // command left waiting.
    uint64_t count;
    (void)!::read(wake, &count, sizeof count);
    std::vector<Command> batch;
    bool stop;
    {
      std::lock_guard lock(qmu);
      batch.swap(commands);
      lazyBytes = 0;
      stop = stopping;
    }
    if (stop) break;
    for (auto& cmd : batch) cmd(session);
    if (nghttp2_session_send(session) != 0) {
      why = "the upstream connection failed";
      break;
    }
    // The session has nothing more to do, for example after a GOAWAY once no stream is open.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    pollfd fds[2] = {
        {fd, static_cast<short>(POLLIN | (nghttp2_session_want_write(session) ? POLLOUT : 0)), 0},
        {wake, POLLIN, 0}};
    // A request under way is looked at again an idle time later.
    auto left = active == 0 ? idle - quiet() : idle;
    int timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // Idle: its descriptor goes back, unless a request came just now.
      std::lock_guard lock(qmu);
      // Checked again under qmu, where post also looks at dead: either the new command is seen
      // here, or its post fails and Open tries another connection.
      if (active == 0 && commands.empty() && quiet() >= idle) {
        dead = true;
        break;
      }
      continue;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      uint8_t buf[32 * 1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) {
        why = "the upstream sent a malformed HTTP/2 frame";
        break;
      }
    }
  }
  end(why);
  nghttp2_session_del(session);
}

namespace {

// Brackets are removed for the lookup: "[::1]:8080" gives "::1" and "8080". A name without a port
// gets "80".
std::pair<std::string, std::string> splitHostPort(const std::string& host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    std::string name = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
      return {name, host.substr(close + 2)};
    return {name, "80"};
  }
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return {host, "80"};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

// Tries the addresses in the order found until one connects. The timeout applies to each address
// anew, and the error reported is that of the last one. The socket stays non-blocking, as run()
// needs.
base::Result<int> connectTo(const std::string& host, std::chrono::milliseconds timeout) {
  auto [name, port] = splitHostPort(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &found))
    return base::failf("lookup {}: {}", host, gai_strerror(rc));
  std::string lastError = "no address";
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded. errno
      // is set for the strerror below.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        rc = 0;
      else
        errno = err ? err : ETIMEDOUT;
    }
    if (rc < 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return base::failf("connect to {}: {}", host, lastError);
  int one = 1;
  // Small frames leave at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The entries point into `fields`, which must stay unchanged until nghttp2_submit_request has
// copied them.
std::vector<nghttp2_nv> toNV(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  return nva;
}

}  // namespace
}  // namespace upstream

using upstream::Connection;
using upstream::StreamState;

UpstreamStream::UpstreamStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

UpstreamStream::~UpstreamStream() {
  bool open;
  {
    std::lock_guard lock(st_->mu);
    open = !st_->closed;
  }
  if (open) Cancel();
  // The connection's idle time runs from now.
  conn_->markActive();
  --conn_->active;
}

base::Result<void> UpstreamStream::Write(std::string data) {
  if (data.empty()) return {};
  {
    std::unique_lock lock(st_->mu);
    // The bound is tested before the chunk is added, so a single write may pass it: with 1,048,575
    // bytes unsent, a chunk of any size is still taken. The next write waits until readBody has
    // drained enough.
    st_->cv.wait(
        lock, [&] { return st_->closed || st_->cancelled || st_->unsent < upstream::kMaxUnsent; });
    if (st_->closed || st_->cancelled) return base::failf("the upstream stream was closed");
    st_->unsent += data.size();
    st_->out.push_back(std::move(data));
  }
  conn_->post([st = st_](nghttp2_session* s) {
    if (st->id > 0) nghttp2_session_resume_data(s, st->id);
  });
  return {};
}

base::Result<void> UpstreamStream::CloseSend() {
  {
    std::lock_guard lock(st_->mu);
    st_->outEnd = true;
  }
  // A body parked by readBody would otherwise never learn that its end has come.
  conn_->post([st = st_](nghttp2_session* s) {
    if (st->id > 0) nghttp2_session_resume_data(s, st->id);
  });
  return {};
}

// Waits for the final head, past interim answers. A head that arrived complete is returned even if
// the stream has closed since.
base::Result<int> UpstreamStream::Head(httpserve::Fields& headers) {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->headDone || st_->closed; });
  if (!st_->headDone)
    return base::failf("{}", st_->error.empty() ? "the upstream stream was closed" : st_->error);
  headers = st_->headers;
  return st_->status;
}

// Queued chunks come before the end or an error, so bytes received ahead of a reset are still
// delivered. False means the upstream ended its side properly. The window is credited only for
// what is taken here.
base::Result<bool> UpstreamStream::Read(std::string& out) {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return !st_->in.empty() || st_->inEnd || st_->closed; });
  if (!st_->in.empty()) {
    out = std::move(st_->in.front());
    st_->in.pop_front();
    lock.unlock();
    conn_->postLazy(
        [st = st_, n = out.size()](nghttp2_session* s) {
          if (st->id > 0) nghttp2_session_consume(s, st->id, n);
        },
        out.size());
    return true;
  }
  if (st_->inEnd) return false;
  return base::failf("{}", st_->error.empty() ? "the upstream stream was closed" : st_->error);
}

bool UpstreamStream::Ready() const {
  std::lock_guard lock(st_->mu);
  return !st_->in.empty() || st_->inEnd || st_->closed;
}

httpserve::Fields UpstreamStream::Trailers() const {
  std::lock_guard lock(st_->mu);
  return st_->trailers;
}

// The flag releases a blocked Write and makes onData discard what still arrives. A waiting Head or
// Read returns once the reset has closed the stream.
void UpstreamStream::Cancel() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->cancelled) return;
    st_->cancelled = true;
    if (!st_->closed && st_->error.empty()) st_->error = "the request was cancelled";
    st_->cv.notify_all();
  }
  conn_->post([st = st_](nghttp2_session* s) {
    if (st->id > 0) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  });
}

Upstream::Upstream(Options options) : options_(std::move(options)) {}

Upstream::~Upstream() {
  // All are told to stop before any is joined, so they wind down side by side.
  for (auto& c : conns_) c->stop();
  conns_.clear();
}

size_t Upstream::Connections() {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& c) { return !c->usable; });
  return conns_.size();
}

// Prefers the connection with the fewest active requests and opens another only when that one is
// full and the limit on connections allows it. At the limit, requests share the least busy one,
// however full.
base::Result<std::shared_ptr<Connection>> Upstream::pick() {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& c) { return !c->usable; });
  std::shared_ptr<Connection> least;
  for (const auto& c : conns_)
    if (!least || c->active < least->active) least = c;
  if (least &&
      (least->active < options_.streamsPerConnection || conns_.size() >= options_.maxConnections))
    return least;
  auto conn = std::make_shared<Connection>();
  conn->fd = TRY(upstream::connectTo(options_.host, options_.connectTimeout));
  conn->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  conn->idle = options_.idle;
  // Needed before the thread starts: with lastActive still 0 it would count as idle for a very
  // long time and could close at once.
  conn->markActive();
  // A raw pointer: with a shared one the thread could drop the last reference and then have to
  // join itself.
  conn->thread = std::thread([c = conn.get()] { c->run(); });
  conns_.push_back(conn);
  return conn;
}

base::Result<std::unique_ptr<UpstreamStream>> Upstream::Open(const std::string& method,
                                                             const std::string& path,
                                                             const httpserve::Fields& headers,
                                                             bool hasBody) {
  // A connection that fails before it takes the request is replaced once.
  for (int attempt = 0;; attempt++) {
    auto conn = TRY(pick());
    auto st = std::make_shared<StreamState>();
    st->outEnd = !hasBody;
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", method}, {":scheme", "http"}, {":authority", options_.host}, {":path", path}};
    for (const auto& f : headers) fields.emplace_back(f.name, f.value);
    {
      // Registered before posting, since the thread may close the stream as soon as the command is
      // queued, and a later insert would leave it in live for good.
      std::lock_guard lock(conn->qmu);
      conn->live.insert(st);
    }
    // Raised before posting, so the idle check cannot find the queue empty and the count at 0
    // while this request runs.
    conn->active++;
    bool posted = conn->post([conn = conn.get(), st, fields = std::move(fields),
                              hasBody](nghttp2_session* s) {
      auto nva = upstream::toNV(fields);
      nghttp2_data_provider provider{};
      provider.read_callback = upstream::readBody;
      int32_t id = nghttp2_submit_request(s, nullptr, nva.data(), nva.size(),
                                          hasBody ? &provider : nullptr, nullptr);
      // No stream came into being, so no close callback will follow; the caller is released here.
      if (id < 0) {
        conn->closeStream(
            s, st, fmt::format("unable to send the request upstream: {}", nghttp2_strerror(id)));
        return;
      }
      {
        std::lock_guard lock(st->mu);
        st->id = id;
      }
      // From here the callbacks can find the stream; nothing has been sent yet, as run() sends
      // only after the batch.
      conn->streams[id] = st;
      bool cancelled;
      {
        std::lock_guard lock(st->mu);
        cancelled = st->cancelled;
      }
      if (cancelled) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    });
    if (posted) return std::make_unique<UpstreamStream>(conn, st);
    conn->active--;
    {
      std::lock_guard lock(conn->qmu);
      conn->live.erase(st);
    }
    if (attempt > 0) return base::failf("the upstream connection was closed");
  }
}

}  // namespace tovra::proxy
