// Who owns what:
// - Upstream: conns_, stopping_, dialing_ and the start of sweeper_ are under
//   mu_. A dial (lookup and connect) runs with mu_ let go; dialing_ counts it
//   against maxConnections meanwhile.
// - Connection: the session and every plain field (dead, reading, streams,
//   waiters) are under sock.mu, and so is every field of its StreamStates;
//   usable, sendSpent, active and lastActive are atomics that the pool reads
//   under mu_ without sock.mu (active rises only under mu_, in pick).
// - Lock order: mu_, then a connection's sock.mu (the sweeper ends idle
//   connections so); never mu_ under sock.mu. A stream's thread waits on its
//   own cv under sock.mu; one thread at a time (reading) pumps the socket for
//   all of them.
#include "lib/httpserve/upstream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <system_error>

#include "lib/http/dial.h"
#include "lib/httpserve/h2socket.h"
#include "lib/httpserve/upstream_session.h"

namespace httpserve {
namespace upstream {

// One request; every field is under its connection's mutex, the request
// body (Body) and the answer's head and trailers (Answer) too.
struct StreamState : Body, Answer {
  std::condition_variable cv;  // a thread of the stream waits on it
  int32_t id = 0;
  bool cancelled = false;
  // The answer's body.
  std::list<std::string> in;
  bool inEnd = false;
  bool closed = false;
  std::string error;  // why the stream closed before its end
  // It closed before any of its answer came: the upstream refused it, or
  // the connection ended.
  bool unanswered = false, refused = false;
};

struct Connection {
  explicit Connection(int fd) : sock(fd, true) {}

  h2::Socket sock;
  std::atomic<bool> usable = true;  // no GOAWAY, no error
  // The peer's window for the connection is spent: a request body put on
  // it would wait until the peer takes what it has been sent.
  std::atomic<bool> sendSpent = false;
  // Requests whose relay has not let go of them; changed under the pool's
  // mutex when it rises, so that the pool never closes a connection that
  // has just been given a request.
  std::atomic<size_t> active = 0;
  // When `active` last fell to 0, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> lastActive = 0;
  void markActive() { lastActive = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::chrono::milliseconds quiet() const {
    auto since = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastActive.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since);
  }

  // Under sock.mu.
  bool dead = false;
  bool reading = false;  // a thread waits on the socket for everyone
  std::map<int32_t, std::shared_ptr<StreamState>> streams;
  std::deque<StreamState*> waiters;  // streams whose thread sleeps until a change

  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Under sock.mu: waits until `done` holds or the connection has ended.
  // The first thread to wait reads the socket and hands what comes to each
  // stream; when it has what it waited for, another waiting thread takes
  // over.
  template <class Done>
  void await(std::unique_lock<std::mutex>& lock, StreamState& st, Done done) {
    while (!done() && !dead) {
      if (!reading) {
        reading = true;
        auto event = sock.pump(lock, -1);
        reading = false;
        if (event == h2::Socket::Event::Closed)
          end("the upstream connection was closed");
        else if (event == h2::Socket::Event::Malformed)
          end("the upstream sent a malformed HTTP/2 frame");
        continue;
      }
      waiters.push_back(&st);
      st.cv.wait(lock);
      waiters.erase(std::find(waiters.begin(), waiters.end(), &st));
    }
    if (!reading && !waiters.empty()) waiters.front()->cv.notify_all();
  }

  // Under sock.mu: sends what the session has, or ends the connection.
  void flush() {
    if (!sock.flush()) end("the upstream connection failed");
  }

  // Under sock.mu: what the stream holds unread was already given back to
  // the connection as it came. `refused`: the upstream did nothing with it.
  void closeStream(std::shared_ptr<StreamState> st, std::string why, bool refused = false) {
    if (st->closed) return;
    st->closed = true;
    if (refused && st->status == 0) st->unanswered = st->refused = true;
    if (!st->inEnd) st->error = std::move(why);
    st->cv.notify_all();
    if (st->id > 0) streams.erase(st->id);
  }

  // Under sock.mu.
  void noteSendWindow() {
    sendSpent.store(nghttp2_session_get_remote_window_size(sock.session) <= 0,
                    std::memory_order_relaxed);
  }

  // Under sock.mu: no request goes on it any more, every stream is told, and
  // a thread waiting on the socket returns.
  void end(const std::string& why) {
    if (dead) return;
    dead = true;
    usable = false;
    for (auto& [id, st] : streams) {
      st->closed = true;
      st->unanswered = st->status == 0;
      if (!st->inEnd) st->error = why;
      st->cv.notify_all();
    }
    streams.clear();
    sock.shutdown();
  }

  void start();
};

namespace {

Connection* self(void* ud) { return static_cast<Connection*>(ud); }

int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
             size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = self(ud)->find(frame->hd.stream_id);
  if (!st) return 0;
  if (!st->field({reinterpret_cast<const char*>(name), namelen},
                 {reinterpret_cast<const char*>(value), valuelen})) {
    ResetPastBounds(session, st->id);
    self(ud)->closeStream(st, std::string(kPastBounds));
    // The requests under way finish, as after a GOAWAY.
    self(ud)->usable = false;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (Refuses(frame)) {
    self(ud)->usable = false;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0) {
    self(ud)->noteSendWindow();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto st = self(ud)->find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) st->headersEnded();
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnd = true;
  st->cv.notify_all();
  return 0;
}

int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
           void* ud) {
  auto st = self(ud)->find(id);
  if (!st || st->cancelled) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  // The stream's own window bounds what it holds; the connection's goes
  // back at once.
  nghttp2_session_consume_connection(session, len);
  st->cv.notify_all();
  return 0;
}

int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type == NGHTTP2_DATA) self(ud)->noteSendWindow();
  return 0;
}

int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  auto st = self(ud)->find(id);
  if (!st) return 0;
  // nghttp2 closes the streams above a GOAWAY's last one so too.
  self(ud)->closeStream(st, ResetWhy(code), Refused(code));
  return 0;
}

ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* ud) {
  auto st = self(ud)->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  ssize_t n = st->take(buf, length, flags);
  st->cv.notify_all();
  return n;
}

}  // namespace

void Connection::start() {
  sock.session = NewSession({onHeader, onFrame, onData, onClose, onFrameSent}, this);
}

namespace {

base::Result<int> connectTo(const std::string& host, std::chrono::milliseconds timeout) {
  auto [name, port] = http::SplitHostPort(host, "80");
  auto fd = http::DialTCP(name, port, http::AwaitFor(timeout));
  if (!fd) {
    if (fd.error().stage == http::DialFailure::Stage::Lookup)
      return base::failf("lookup {}: {}", host, fd.error().reason);
    return base::failf("connect to {}: {}", host, fd.error().reason);
  }
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *fd;
}

}  // namespace
}  // namespace upstream

using upstream::Connection;
using upstream::StreamState;

UpstreamStream::UpstreamStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

UpstreamStream::~UpstreamStream() {
  Cancel();
  // The connection's idle time runs from now.
  conn_->markActive();
  --conn_->active;
}

base::Result<void> UpstreamStream::Write(std::string data, bool last) {
  if (data.empty()) return last ? CloseSend() : base::Result<void>{};
  std::unique_lock lock(conn_->sock.mu);
  conn_->await(lock, *st_,
               [&] { return st_->closed || st_->cancelled || st_->unsent < upstream::kMaxUnsent; });
  if (st_->closed || st_->cancelled) return base::failf("the upstream stream was closed");
  st_->unsent += data.size();
  st_->out.push_back(std::move(data));
  if (last) st_->outEnd = true;
  nghttp2_session_resume_data(conn_->sock.session, st_->id);
  conn_->flush();
  return {};
}

base::Result<void> UpstreamStream::CloseSend() {
  std::lock_guard lock(conn_->sock.mu);
  st_->outEnd = true;
  if (st_->closed) return {};
  nghttp2_session_resume_data(conn_->sock.session, st_->id);
  conn_->flush();
  return {};
}

base::Result<int> UpstreamStream::Head(Fields& headers) {
  std::unique_lock lock(conn_->sock.mu);
  conn_->await(lock, *st_, [&] { return st_->headDone || st_->closed; });
  if (!st_->headDone) {
    std::string why = st_->error.empty() ? "the upstream stream was closed" : st_->error;
    if (st_->unanswered && !st_->cancelled)
      return base::fail(upstream::Unanswered(why, st_->refused));
    return base::fail(base::Error(why));
  }
  // Taken once: what comes after the head goes to the trailers.
  headers = std::move(st_->headers);
  return st_->status;
}

base::Result<bool> UpstreamStream::Read(std::string& out) {
  std::unique_lock lock(conn_->sock.mu);
  conn_->await(lock, *st_, [&] { return !st_->in.empty() || st_->inEnd || st_->closed; });
  if (!st_->in.empty()) {
    out = std::move(st_->in.front());
    st_->in.pop_front();
    if (!st_->closed) {
      nghttp2_session_consume_stream(conn_->sock.session, st_->id, out.size());
      // A window update, once enough has been taken.
      if (nghttp2_session_want_write(conn_->sock.session)) conn_->flush();
    }
    return true;
  }
  if (st_->inEnd) return false;
  return base::failf("{}", st_->error.empty() ? "the upstream stream was closed" : st_->error);
}

bool UpstreamStream::Ready() const {
  std::lock_guard lock(conn_->sock.mu);
  return !st_->in.empty() || st_->inEnd || st_->closed;
}

Fields UpstreamStream::Trailers() const {
  std::lock_guard lock(conn_->sock.mu);
  return st_->trailers;
}

void UpstreamStream::Cancel() {
  std::lock_guard lock(conn_->sock.mu);
  if (st_->cancelled) return;
  st_->cancelled = true;
  if (!st_->closed && st_->error.empty()) st_->error = "the request was cancelled";
  st_->cv.notify_all();
  if (st_->closed) return;
  nghttp2_submit_rst_stream(conn_->sock.session, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
  conn_->flush();
  // The thread reading for the connection may be waiting for this stream.
  if (conn_->reading) conn_->sock.wake();
}

Upstream::Upstream(Options options) : options_(std::move(options)) {}

Upstream::~Upstream() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    conns.swap(conns_);
  }
  swept_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  for (auto& c : conns) {
    std::lock_guard lock(c->sock.mu);
    c->end("the upstream connection was closed");
  }
}

size_t Upstream::Connections() {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& c) { return !c->usable; });
  return conns_.size();
}

// Closes the connections that have carried no request for the idle time, so
// that their descriptors go back.
void Upstream::sweep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = options_.idle;
    std::erase_if(conns_, [&](const std::shared_ptr<Connection>& c) {
      if (!c->usable) return true;
      if (c->active > 0) return false;
      auto quiet = c->quiet();
      if (quiet < options_.idle) {
        next = std::min(next, options_.idle - quiet);
        return false;
      }
      std::lock_guard conn(c->sock.mu);
      c->end("the upstream connection was idle");
      return true;
    });
    swept_.wait_for(lock, std::max(next, std::chrono::milliseconds(1)));
  }
}

base::Result<std::shared_ptr<Connection>> Upstream::pick(bool hasBody) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::erase_if(conns_, [](const auto& c) { return !c->usable; });
    // A body would wait on a connection whose window the peer has not given
    // back, maybe for good; an answer needs no window of the peer's. When
    // every connection there may be is such, the peer is slower than the
    // bodies sent to it, and the body waits its turn on one of them.
    std::shared_ptr<Connection> least, leastSpent;
    for (const auto& c : conns_) {
      auto& best = hasBody && c->sendSpent.load(std::memory_order_relaxed) ? leastSpent : least;
      if (!best || c->active < best->active) best = c;
    }
    // A connection being dialled counts against the bound already.
    bool full = conns_.size() + dialing_ >= options_.maxConnections;
    if (!least && full) least = leastSpent;
    if (least && (least->active < options_.streamsPerConnection || full)) {
      least->active++;
      return least;
    }
    if (!full) break;
    // Every connection there may be is still being dialled.
    dialed_.wait(lock);
  }
  if (!sweeper_.joinable()) {
    try {
      sweeper_ = std::thread([this] { sweep(); });
    } catch (const std::system_error& e) {
      return base::failf("unable to start a thread: {}", e.what());
    }
  }
  // The lookup and the connect may take up to the connect timeout: the pool
  // is not held across them, so other requests, Connections() and the
  // sweeper go on meanwhile.
  dialing_++;
  lock.unlock();
  auto fd = upstream::connectTo(options_.host, options_.connectTimeout);
  std::shared_ptr<Connection> conn;
  if (fd) {
    conn = std::make_shared<Connection>(*fd);
    conn->start();
    conn->markActive();
    conn->active++;
  }
  lock.lock();
  dialing_--;
  if (conn) conns_.push_back(conn);
  dialed_.notify_all();
  if (!fd) return base::fail(fd.error());
  return conn;
}

bool Upstream::Repeatable(std::string_view method) {
  // The methods whose request HTTP lets a client send again unasked.
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

base::Result<std::unique_ptr<UpstreamStream>> Upstream::Open(const std::string& method,
                                                             const std::string& path,
                                                             const Fields& headers, bool hasBody,
                                                             bool bodyFollows) {
  // Views, which nghttp2 copies as it takes the request.
  upstream::RequestHead head(method, path, options_.host, headers);
  auto tooLarge = [] { return base::fail(upstream::FieldsTooLarge()); };
  if (head.pastBounds()) return tooLarge();
  // A connection found closed before it takes the request is replaced once.
  for (int attempt = 0;; attempt++) {
    auto conn = TRY(pick(hasBody));
    auto st = std::make_shared<StreamState>();
    st->outEnd = !hasBody;
    std::unique_lock lock(conn->sock.mu);
    // What came while no request was under way (a GOAWAY, the peer's close)
    // is read before this one goes out, but for a request that its caller
    // sends again when it finds so: a call into the kernel on every request
    // for what happens once in a connection's life.
    if (!conn->dead && !conn->reading && (hasBody || !Repeatable(method))) {
      auto event = conn->sock.pump(lock, 0);
      if (event == h2::Socket::Event::Closed || event == h2::Socket::Event::Malformed)
        conn->end("the upstream connection was closed");
    }
    // A GOAWAY lets the requests under way finish, and takes no more.
    if (conn->dead || !conn->usable) {
      lock.unlock();
      conn->markActive();
      --conn->active;
      if (attempt > 0) return base::failf("the upstream connection was closed");
      continue;
    }
    if (head.pastPeer(conn->sock.session)) {
      lock.unlock();
      conn->markActive();
      --conn->active;
      return tooLarge();
    }
    nghttp2_data_provider provider{};
    provider.read_callback = upstream::readBody;
    int32_t id = nghttp2_submit_request(conn->sock.session, nullptr, head.nva.data(),
                                        head.nva.size(), hasBody ? &provider : nullptr, nullptr);
    if (id < 0) {
      lock.unlock();
      conn->markActive();
      --conn->active;
      return base::failf("unable to send the request upstream: {}", nghttp2_strerror(id));
    }
    st->id = id;
    conn->streams[id] = st;
    if (!hasBody || !bodyFollows) conn->flush();
    lock.unlock();
    return std::make_unique<UpstreamStream>(std::move(conn), std::move(st));
  }
}

}  // namespace httpserve
