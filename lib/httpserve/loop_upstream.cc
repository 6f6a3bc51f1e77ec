// Who owns what: everything here is the loop's and is touched on its thread
// only. A Core holds the connections; a connection holds its streams until
// nghttp2 closes them, and a handle holds its stream's state, which outlives
// the connection. Work put off to later in the turn (a flush, a writable
// callback) holds the connection or stream it is for, and finds it ended
// when it has.
#include "lib/httpserve/loop_upstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "lib/http/dial.h"
#include "lib/httpserve/upstream_session.h"

namespace httpserve {
namespace loopupstream {

using upstream::Answer;

struct Conn;

// What a read takes at once. One buffer for each loop's thread, made on
// its first read: nghttp2 reads it while a stream's callback may end the
// client that read it.
constexpr size_t kRead = 64 * 1024;
char* readBuffer() {
  static thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kRead);
  return buf.get();
}

struct StreamState : upstream::Body, Answer {
  LoopUpstream::Callbacks cb;
  Loop* loop = nullptr;
  Conn* conn = nullptr;  // null once the stream has closed on it
  int32_t id = 0;
  bool done = false;          // no callback runs any more
  bool wantWritable = false;  // Write said false
  bool writablePosted = false;
  bool reset = false;  // RST_STREAM has been sent
  size_t held = 0;     // of the answer's body, given to `data` and not consumed
};

struct Core {
  Loop& loop;
  LoopUpstream::Options options;
  // The host's addresses, in the order the lookup gave them; dials start
  // at the one the last connect reached.
  struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
  };
  std::vector<Address> addrs;
  size_t reached = 0;
  std::vector<std::shared_ptr<Conn>> conns;

  Core(Loop& l, LoopUpstream::Options o) : loop(l), options(std::move(o)) {}
  base::Result<std::shared_ptr<Conn>> pick();
  base::Result<std::shared_ptr<Conn>> dial();
  // A timer that may have been set (not 0) is cancelled, and forgotten.
  void cancel(Loop::TimerID& id) {
    if (id != 0) loop.Cancel(id);
    id = 0;
  }
  void drop(Conn* c);
};

struct Conn : std::enable_shared_from_this<Conn> {
  Core* core;  // null once ended
  int fd = -1;
  nghttp2_session* session = nullptr;
  bool connecting = true;
  bool usable = true;  // no GOAWAY, no answer past the bounds
  bool dead = false;
  std::map<int32_t, std::shared_ptr<StreamState>> streams;
  std::string out;
  size_t outOff = 0;
  bool writeArmed = false, flushPosted = false;
  Loop::TimerID connectTimer = 0, idleTimer = 0;

  size_t at = 0, tried = 0;  // the address being dialled, and how many have been

  explicit Conn(Core* c) : core(c) {}
  ~Conn() {
    if (session) nghttp2_session_del(session);
    if (fd >= 0) ::close(fd);
  }

  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void start();
  void onEvents(uint32_t events);
  void connected();
  bool attempt(std::string& why);
  void next(const std::string& why);
  void readable();
  void scheduleFlush();
  void flush();
  void watchWrites(bool on);
  void end(const std::string& why);
  void closed(const std::shared_ptr<StreamState>& st);
  void idleFrom();
};

namespace {

Conn* conn(void* ud) { return static_cast<Conn*>(ud); }

// The callbacks of a stream that has come to its end, taken from it: what
// they hold goes once the last has run, even while the stream's handle
// lives on (and a handle the callbacks hold makes no cycle).
LoopUpstream::Callbacks last(StreamState& st) {
  st.done = true;
  auto cb = std::move(st.cb);
  st.cb = {};
  return cb;
}

// The end of a stream's callbacks, with `err`.
void fail(StreamState& st, const base::Error& err) {
  if (st.done) return;
  if (auto cb = last(st); cb.error) cb.error(err);
}

// What nghttp2 calls, on the loop, while Conn::readable feeds it. Callbacks
// of the streams run from here: what they do to the session (a Consume, a
// Cancel, a new request) is sent by the flush that follows.
int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
             size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = conn(ud)->find(frame->hd.stream_id);
  if (!st) return 0;
  if (!st->field({reinterpret_cast<const char*>(name), namelen},
                 {reinterpret_cast<const char*>(value), valuelen})) {
    upstream::ResetPastBounds(session, st->id);
    st->reset = true;
    conn(ud)->usable = false;
    fail(*st, base::Error(std::string(upstream::kPastBounds)));
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (upstream::Refuses(frame)) {
    conn(ud)->usable = false;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto st = conn(ud)->find(frame->hd.stream_id);
  if (!st || st->done) return 0;
  bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && st->headersEnded() && st->cb.head) {
    st->cb.head(st->status, st->headers);
    if (st->done) return 0;  // cancelled by its callback
  }
  if (end && st->headDone) {
    if (auto cb = last(*st); cb.end) cb.end(st->trailers);
  }
  return 0;
}

int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
           void* ud) {
  // The stream's own window bounds what its reader holds; the connection's
  // goes back at once, so that an unread answer holds no other.
  nghttp2_session_consume_connection(session, len);
  auto st = conn(ud)->find(id);
  if (!st || st->done) {
    nghttp2_session_consume_stream(session, id, len);
    return 0;
  }
  // nghttp2 resets a stream sent past its window, but hands on the piece
  // that passed it: the reader is never given more than the window.
  if (st->held + len > size_t(upstream::kWindow)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_FLOW_CONTROL_ERROR);
    st->reset = true;
    fail(*st, base::Error(upstream::ResetWhy(NGHTTP2_FLOW_CONTROL_ERROR)));
    return 0;
  }
  st->held += len;
  if (st->cb.data) st->cb.data({reinterpret_cast<const char*>(data), len});
  return 0;
}

int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
  auto st = conn(ud)->find(id);
  if (!st) return 0;
  conn(ud)->closed(st);
  if (!st->done) {
    // nghttp2 closes the streams above a GOAWAY's last one so too.
    std::string why = upstream::ResetWhy(code);
    fail(*st, upstream::Refused(code) && !st->headDone ? upstream::Unanswered(why, true)
                                                       : base::Error(why));
  }
  return 0;
}

ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* ud) {
  auto st = conn(ud)->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  ssize_t n = st->take(buf, length, flags);
  // The writer hears of the room after the flush, not inside nghttp2.
  if (st->wantWritable && st->unsent < upstream::kMaxUnsent && !st->writablePosted) {
    st->writablePosted = true;
    conn(ud)->core->loop.Post([st] {
      st->writablePosted = false;
      if (!st->wantWritable || st->done || !st->conn) return;
      st->wantWritable = false;
      if (st->cb.writable) st->cb.writable();
    });
  }
  return n;
}

}  // namespace

void Conn::start() { session = upstream::NewSession({onHeader, onFrame, onData, onClose}, this); }

void Conn::onEvents(uint32_t events) {
  if (dead) return;
  if (connecting) {
    connected();
    return;
  }
  if (events & (Loop::kReadable | Loop::kHangUp | Loop::kError)) readable();
  if (!dead && (events & Loop::kWritable)) flush();
}

// The connect has ended, one way or the other.
void Conn::connected() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return next(std::strerror(err));
  connecting = false;
  core->cancel(connectTimer);
  core->reached = at;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  writeArmed = true;  // as the connect left it
  flush();
}

void Conn::readable() {
  // A few reads a turn, so that a peer that keeps sending shares the loop.
  for (int i = 0; i < 4 && !dead; i++) {
    char* buf = readBuffer();
    ssize_t n = ::recv(fd, buf, kRead, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return end("the upstream connection was closed");
    auto self = shared_from_this();  // a callback may end the upstream
    ssize_t took =
        nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
    if (dead) return;
    if (took < 0) return end("the upstream sent a malformed HTTP/2 frame");
    if (static_cast<size_t>(n) < kRead) break;
  }
  scheduleFlush();
}

// One flush a turn, after what the turn's events asked of the session.
void Conn::scheduleFlush() {
  if (dead || flushPosted || connecting) return;
  flushPosted = true;
  core->loop.Post([self = shared_from_this()] {
    self->flushPosted = false;
    self->flush();
  });
}

void Conn::flush() {
  if (dead || connecting) return;
  auto self = shared_from_this();  // readBody may post, end ends
  for (;;) {
    if (outOff == out.size()) {
      out.clear();
      outOff = 0;
      while (out.size() < kRead) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) return end("the upstream session failed");
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out.empty()) break;
    }
    ssize_t w = ::send(fd, out.data() + outOff, out.size() - outOff, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return watchWrites(true);
      return end("the upstream connection failed");
    }
    outOff += static_cast<size_t>(w);
  }
  watchWrites(false);
  if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
    end("the upstream connection was closed");
}

void Conn::watchWrites(bool on) {
  if (writeArmed == on) return;
  writeArmed = on;
  if (!core->loop.Modify(fd, on ? Loop::kReadable | Loop::kWritable : Loop::kReadable))
    end("the upstream connection failed");
}

// No stream goes on the connection any more; each that was under way fails:
// with UpstreamUnanswered when none of its answer came.
void Conn::end(const std::string& why) {
  if (dead) return;
  dead = true;
  usable = false;
  auto self = shared_from_this();
  Core* c = core;
  c->cancel(connectTimer);
  c->cancel(idleTimer);
  if (fd >= 0) {
    c->loop.Unwatch(fd);
    ::shutdown(fd, SHUT_RDWR);
  }
  auto gone = std::move(streams);
  streams.clear();
  c->drop(this);
  core = nullptr;
  // A request that waited for the connect never left; one whose answer had
  // not begun may have been taken.
  for (auto& [id, st] : gone) {
    st->conn = nullptr;
    fail(*st, connecting || st->status != 0 ? base::Error(why) : upstream::Unanswered(why, false));
  }
}

// `st` has closed on the connection: it holds it no more.
void Conn::closed(const std::shared_ptr<StreamState>& st) {
  st->conn = nullptr;
  streams.erase(st->id);
  // One that takes no new stream goes once its last has (the flush finds
  // nghttp2 done with it).
  if (!usable) scheduleFlush();
  if (streams.empty()) idleFrom();
}

// The connection has no streams: it goes after the idle time, unless one
// comes.
void Conn::idleFrom() {
  if (dead) return;
  core->cancel(idleTimer);
  idleTimer = core->loop.After(core->options.idle, [w = weak_from_this()] {
    auto c = w.lock();
    if (!c || c->dead) return;
    c->idleTimer = 0;
    if (c->streams.empty()) c->end("the upstream connection was idle");
  });
}

void Core::drop(Conn* c) {
  std::erase_if(conns, [c](const auto& p) { return p.get() == c; });
}

// A connect to the address `at`, waited for by the loop and bounded by the
// connect timeout; false, with why, when it failed at once.
bool Conn::attempt(std::string& why) {
  if (fd >= 0) {
    core->loop.Unwatch(fd);
    ::close(fd);
  }
  tried++;
  const auto& a = core->addrs[at];
  fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 &&
                 errno != EINPROGRESS)) {
    why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  }
  std::weak_ptr<Conn> w = weak_from_this();
  if (auto watched = core->loop.Watch(fd, Loop::kWritable,
                                      [w](uint32_t events) {
                                        if (auto c = w.lock()) c->onEvents(events);
                                      });
      !watched) {
    why = watched.error().text();
    ::close(fd);
    fd = -1;
    return false;
  }
  core->cancel(connectTimer);
  connectTimer = core->loop.After(core->options.connectTimeout, [w] {
    auto c = w.lock();
    if (!c || !c->connecting || c->dead) return;
    c->connectTimer = 0;
    c->next("timed out");
  });
  return true;
}

// The connect to one address failed: the next one, until each has been
// tried, as a blocking dial does.
void Conn::next(const std::string& why) {
  std::string last = why;
  while (tried < core->addrs.size()) {
    at = (at + 1) % core->addrs.size();
    if (attempt(last)) return;
  }
  end(fmt::format("connect to {}: {}", core->options.host, last));
}

base::Result<std::shared_ptr<Conn>> Core::dial() {
  auto c = std::make_shared<Conn>(this);
  c->start();
  c->at = reached;
  std::string why;
  for (bool ok = c->attempt(why); !ok; ok = c->attempt(why)) {
    if (c->tried == addrs.size()) return base::failf("connect to {}: {}", options.host, why);
    c->at = (c->at + 1) % addrs.size();
  }
  conns.push_back(c);
  return c;
}

// The open connection with the fewest streams; a new one while there may be
// more and each has some: one connection of many streams caps what a loop
// gets through.
base::Result<std::shared_ptr<Conn>> Core::pick() {
  // One that takes no new stream counts no more, as in Upstream: it goes
  // once its last stream has.
  std::shared_ptr<Conn> best;
  size_t usable = 0;
  for (const auto& c : conns) {
    if (!c->usable) continue;
    usable++;
    if (!best || c->streams.size() < best->streams.size()) best = c;
  }
  if ((!best || !best->streams.empty()) && usable < options.maxConnections) {
    auto fresh = dial();
    if (fresh || !best) return fresh;
  }
  if (!best) return base::failf("no connection to {} may be opened", options.host);
  return best;
}

}  // namespace loopupstream

using loopupstream::Conn;
using loopupstream::Core;
using loopupstream::StreamState;

LoopUpstreamStream::LoopUpstreamStream(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}

LoopUpstreamStream::~LoopUpstreamStream() { Cancel(); }

void LoopUpstreamStream::Consume(size_t n) {
  Conn* c = st_->conn;
  if (!c || c->dead) return;
  // No more than came: a window is never given past its size.
  n = std::min(n, st_->held);
  st_->held -= n;
  nghttp2_session_consume_stream(c->session, st_->id, n);
  c->scheduleFlush();
}

base::Result<bool> LoopUpstreamStream::Write(std::string piece, bool last) {
  Conn* c = st_->conn;
  if (!c || c->dead || st_->done || st_->outEnd)
    return base::failf("the upstream stream was closed");
  if (st_->unsent >= upstream::kMaxUnsent) {
    st_->wantWritable = true;
    return false;
  }
  st_->unsent += piece.size();
  if (!piece.empty()) st_->out.push_back(std::move(piece));
  if (last) st_->outEnd = true;
  nghttp2_session_resume_data(c->session, st_->id);
  c->scheduleFlush();
  return true;
}

void LoopUpstreamStream::CloseSend() {
  st_->outEnd = true;
  Conn* c = st_->conn;
  if (!c || c->dead) return;
  nghttp2_session_resume_data(c->session, st_->id);
  c->scheduleFlush();
}

void LoopUpstreamStream::Cancel() {
  st_->done = true;
  // What the callbacks hold goes after the callback that may be cancelling
  // its own stream has returned.
  st_->loop->Post([st = st_] { st->cb = {}; });
  Conn* c = st_->conn;
  if (!c || c->dead || st_->reset) return;
  st_->reset = true;
  nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
  c->scheduleFlush();
}

base::Result<std::unique_ptr<LoopUpstream>> LoopUpstream::Create(Loop& loop, Options options) {
  auto core = std::make_shared<Core>(loop, std::move(options));
  auto [name, port] = http::SplitHostPort(core->options.host, "80");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &res); rc != 0 || !res)
    return base::failf("lookup {}: {}", core->options.host, gai_strerror(rc));
  for (addrinfo* a = res; a; a = a->ai_next) {
    Core::Address address;
    std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
    address.len = a->ai_addrlen;
    core->addrs.push_back(address);
  }
  ::freeaddrinfo(res);
  return std::unique_ptr<LoopUpstream>(new LoopUpstream(std::move(core)));
}

LoopUpstream::LoopUpstream(std::shared_ptr<Core> core) : core_(std::move(core)) {}

LoopUpstream::~LoopUpstream() {
  auto conns = std::move(core_->conns);
  for (auto& c : conns) {
    // Streams still open end quietly: nobody is left to hear of them.
    for (auto& [id, st] : c->streams) loopupstream::last(*st);
    c->end("the upstream client has gone");
  }
}

size_t LoopUpstream::Connections() const { return core_->conns.size(); }

base::Result<std::unique_ptr<LoopUpstreamStream>> LoopUpstream::Open(const std::string& method,
                                                                     const std::string& path,
                                                                     const Fields& headers,
                                                                     bool hasBody,
                                                                     Callbacks callbacks) {
  upstream::RequestHead head(method, path, core_->options.host, headers);
  if (head.pastBounds()) return base::fail(upstream::FieldsTooLarge());
  auto c = TRY(core_->pick());
  // A connection dialled for this request and left without it goes when
  // an idle one would.
  auto unused = [&] {
    if (c->streams.empty()) c->idleFrom();
  };
  if (head.pastPeer(c->session)) {
    unused();
    return base::fail(upstream::FieldsTooLarge());
  }
  auto st = std::make_shared<StreamState>();
  st->cb = std::move(callbacks);
  st->loop = &core_->loop;
  st->outEnd = !hasBody;
  nghttp2_data_provider provider{};
  provider.read_callback = loopupstream::readBody;
  int32_t id = nghttp2_submit_request(c->session, nullptr, head.nva.data(), head.nva.size(),
                                      hasBody ? &provider : nullptr, nullptr);
  if (id < 0) {
    unused();
    return base::failf("unable to send the request upstream: {}", nghttp2_strerror(id));
  }
  st->id = id;
  st->conn = c.get();
  c->streams[id] = st;
  core_->cancel(c->idleTimer);
  c->scheduleFlush();
  return std::make_unique<LoopUpstreamStream>(std::move(st));
}

}  // namespace httpserve
