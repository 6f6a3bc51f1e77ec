#include "lib/httpserve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "lib/httpserve/internal.h"

namespace httpserve {

std::vector<std::string> RequestHead::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : headers)
    if (f.name == name) out.push_back(f.value);
  return out;
}

std::string RequestHead::value(std::string_view name) const {
  for (const auto& f : headers)
    if (f.name == name) return f.value;
  return "";
}

bool IsMalformedBody(const base::Error& err) { return err.as<MalformedBody>() != nullptr; }

struct Server::Core {
  std::shared_ptr<internal::Context> ctx = std::make_shared<internal::Context>();
  int listenFd = -1;
  int wakeFd = -1;  // Close, or a connection's end when at the limit
  int port = 0;
  std::atomic<bool> closing = false;
  std::mutex mu;
  // Sockets of live connections, shut down by Close, with the heads they read.
  std::map<int, std::shared_ptr<internal::HeadClock>> connections;

  ~Core() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // The heads under way, as the accept loop sees them.
  struct Heads {
    size_t connections = 0;
    int oldest = -1;       // the socket of the head that began first, if any
    bool idle = false;     // a connection has nothing under way
    bool leaving = false;  // a connection was cut and has not ended yet
    int nextMs = -1;       // until a deadline may pass, or -1 for none
  };
  // Cuts the heads past their deadline, and reports on the rest; at the
  // limit of `maxConnections`, says whether the loop is to be woken when a
  // connection comes to have nothing under way.
  Heads cutLateHeads(size_t maxConnections) {
    using internal::HeadClock;
    const int64_t limit = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(ctx->options.headTimeout).count());
    const int64_t now = HeadClock::now();
    Heads out;
    int64_t oldest = 0, next = -1;
    std::lock_guard lock(mu);
    out.connections = connections.size();
    // Before the clocks are read: a connection that marks itself idle after
    // its clock was read then finds the loop waiting to be told, and tells
    // it, rather than leave it asleep at the limit with a place to give.
    ctx->full.store(out.connections >= maxConnections);
    for (const auto& [fd, head] : connections) {
      int64_t idle = head->idle.load();
      if (idle == HeadClock::kCut) out.leaving = true;
      out.idle = out.idle || idle > 0;
      int64_t since = head->since.load();
      if (since == HeadClock::kNone) continue;
      if (since == HeadClock::kCut || (now - since >= limit && cut(fd, *head, since))) {
        out.leaving = true;
        continue;
      }
      if (since == HeadClock::kNone) continue;  // the head ended meanwhile
      if (next < 0 || since + limit - now < next) next = since + limit - now;
      if (out.oldest < 0 || since < oldest) {
        out.oldest = fd;
        oldest = since;
      }
    }
    // A head begun after this look ends no sooner than a whole limit from now.
    if (!connections.empty() && (next < 0 || next > limit)) next = limit;
    if (next >= 0) out.nextMs = static_cast<int>(std::min<int64_t>(INT32_MAX, next / 1000000 + 1));
    // One that can give way makes the loop listen already.
    if (out.idle) ctx->full.store(false);
    return out;
  }
  // Cuts the head that began first or, with none under way, the wait of
  // the connection that has had nothing under way the longest; as they
  // stand now, since the loop's look may be old by the time a client comes.
  void giveWay() {
    using internal::HeadClock;
    std::lock_guard lock(mu);
    int fd = -1;
    bool head = false;
    int64_t first = 0;
    for (const auto& [f, clock] : connections) {
      int64_t since = clock->since.load(), idle = clock->idle.load();
      if (since > 0 && (!head || since < first)) {
        fd = f, head = true, first = since;
      } else if (!head && idle > 0 && (fd < 0 || idle < first)) {
        fd = f, first = idle;
      }
    }
    if (fd >= 0) cut(fd, head ? connections[fd]->since : connections[fd]->idle, first);
  }

 private:
  // Under `mu`: the reading side goes, which ends the connection's wait for
  // its head; the connection answers for itself. False when its head ended
  // first.
  static bool cut(int fd, internal::HeadClock& head, int64_t& since) {
    return cut(fd, head.since, since);
  }
  // The same, for either clock of a connection.
  static bool cut(int fd, std::atomic<int64_t>& clock, int64_t& since) {
    if (!clock.compare_exchange_strong(since, internal::HeadClock::kCut)) return false;
    ::shutdown(fd, SHUT_RD);
    return true;
  }
};

namespace internal {

void runHandler(const Handler& handler, Request& req, Response& res) {
  handler(req, res);
  if (!res.started()) {
    (void)res.start(500, {{"content-type", "text/plain; charset=utf-8"}});
    (void)res.write("the request was not answered\n");
  }
  (void)res.finish();
}

}  // namespace internal

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() {
  Close();
  // On this thread, not a loop's: what the loops hold goes with them.
  core_->ctx->stopLoops();
}

int Server::port() const { return core_->port; }

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port,
                                                     ServerOptions options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(bare.empty() ? nullptr : bare.c_str(), service.c_str(), &hints, &found))
    return base::failf("lookup {}: {}", host, gai_strerror(rc));
  std::string lastError = "no address";
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that an accept after a back-off finds nothing rather than waits.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 512) == 0) break;
    lastError = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return base::failf("bind: {}", lastError);
  auto core = std::make_shared<Core>();
  core->ctx->options = options;
  for (int i = 0; i < options.loops; i++) {
    auto loop = Loop::Start("httpserve-" + std::to_string(i));
    if (!loop) {
      ::close(fd);
      return base::failf("event loop: {}", loop.error().text());
    }
    core->ctx->loops.push_back(std::move(*loop));
  }
  core->listenFd = fd;
  core->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->ctx->acceptWake = core->wakeFd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  core->port = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

namespace {

void serveConnection(const std::shared_ptr<Server::Core>& core, int fd,
                     const std::shared_ptr<internal::HeadClock>& head) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // HTTP/1.1 blocks on the socket: a peer that sends nothing for the idle
  // time, or takes nothing of the answer for the send time, ends the
  // connection.
  auto timeval = [](std::chrono::milliseconds ms) {
    ::timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
  };
  auto idle = timeval(core->ctx->options.idleTimeout);
  auto send = timeval(core->ctx->options.sendTimeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  std::optional<internal::Handover> upgrade;
  {
    internal::HTTP1Connection conn(fd, *core->ctx, *head);
    upgrade = conn.serve();
  }
  auto closed = [core, fd] {
    // A watch the connection left (its reading thread may be running a
    // handler still, which unwatches later) goes before the socket: the
    // watch's thread must not work on a number that is closed, or taken
    // by the next connection.
    core->ctx->watcher.unwatch(fd);
    {
      std::lock_guard lock(core->mu);
      core->connections.erase(fd);
      ::close(fd);
    }
    core->ctx->connections--;
    core->wake();
    core->ctx->tellIdle();
  };
  if (upgrade)
    internal::serveHTTP2(fd, core->ctx, head, std::move(*upgrade), std::move(closed));
  else
    closed();
}

}  // namespace

base::Result<void> Server::Serve(Handler handler, ClaimMaker claims) {
  core_->ctx->handler = std::move(handler);
  if (claims && core_->ctx->onLoops()) core_->ctx->makeClaims(claims);
  const size_t maxConnections =
      static_cast<size_t>(std::max(1, core_->ctx->options.maxConnections));
  // Out of descriptors, the connection stays queued and the socket stays
  // readable: accepting again at once would spin until a descriptor frees.
  int backoffMs = 0;
  while (!core_->closing) {
    auto heads = core_->cutLateHeads(maxConnections);
    bool full = heads.connections >= maxConnections;
    // At the limit, or backing off, only a connection's end or Close (or
    // the end of the wait) wakes the loop; at the limit, so does a client
    // waiting while a connection that still sends its head, or has nothing
    // under way, can give way.
    bool yield = full && (heads.oldest >= 0 || heads.idle) && !heads.leaving;
    bool listen = (!full && !backoffMs) || yield;
    int waitMs = !full && backoffMs ? backoffMs : -1;
    if (heads.nextMs >= 0 && (waitMs < 0 || heads.nextMs < waitMs)) waitMs = heads.nextMs;
    pollfd fds[2] = {{core_->wakeFd, POLLIN, 0}, {core_->listenFd, POLLIN, 0}};
    if (::poll(fds, listen ? 2 : 1, waitMs) < 0) {
      if (errno == EINTR) continue;
      return base::failf("poll: {}", std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(core_->wakeFd, &count, sizeof count);
    }
    if (core_->closing) break;
    if (yield && (fds[1].revents & POLLIN)) {
      core_->giveWay();
      continue;
    }
    if (full || (listen && !(fds[1].revents & POLLIN))) continue;
    int fd = ::accept4(core_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        backoffMs = std::clamp(backoffMs * 2, 5, 1000);
        continue;
      }
      backoffMs = 0;
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      return base::failf("accept: {}", std::strerror(errno));
    }
    backoffMs = 0;
    auto head = std::make_shared<internal::HeadClock>();
    head->since = internal::HeadClock::now();
    {
      std::lock_guard lock(core_->mu);
      if (core_->closing) {
        ::close(fd);
        break;
      }
      core_->connections[fd] = head;
    }
    core_->ctx->connections++;
    if (!core_->ctx->pool.run([core = core_, fd, head] { serveConnection(core, fd, head); })) {
      core_->ctx->connections--;
      std::lock_guard lock(core_->mu);
      core_->connections.erase(fd);
      ::close(fd);
    }
  }
  // What the handlers use may go once this returns: Close has shut every
  // connection down and cancelled every handler, which are waited for.
  std::unique_lock lock(core_->ctx->idleMu);
  core_->ctx->idle.wait(lock, [this] {
    std::lock_guard connections(core_->mu);
    return core_->connections.empty() && core_->ctx->running.load() == 0;
  });
  return {};
}

void Server::Close() {
  if (core_->closing.exchange(true)) return;
  core_->wake();
  {
    std::lock_guard lock(core_->mu);
    for (const auto& [fd, head] : core_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  core_->ctx->watcher.stop();
}

}  // namespace httpserve
