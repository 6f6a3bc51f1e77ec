#include "lib/httpserve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "lib/httpserve/internal.h"

namespace httpserve {

std::vector<std::string> Request::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : headers)
    if (f.name == name) out.push_back(f.value);
  return out;
}

std::string Request::value(std::string_view name) const {
  for (const auto& f : headers)
    if (f.name == name) return f.value;
  return "";
}

bool IsMalformedBody(const base::Error& err) { return err.as<MalformedBody>() != nullptr; }

struct Server::Core {
  ServerOptions options;
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::atomic<bool> closing = false;
  std::mutex mu;
  std::set<int> connections;  // sockets of live connections, shut down by Close
  Handler handler;

  ~Core() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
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

Server::~Server() { Close(); }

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
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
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
  core->options = options;
  core->listenFd = fd;
  core->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  core->port = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

namespace {

void serveConnection(std::shared_ptr<Server::Core> core, int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  internal::Http1Connection conn(fd);
  auto upgrade = conn.serve(core->handler);
  if (upgrade) internal::serveHttp2(fd, core->handler, std::move(*upgrade));
  {
    std::lock_guard lock(core->mu);
    core->connections.erase(fd);
  }
  ::close(fd);
}

}  // namespace

base::Result<void> Server::Serve(Handler handler) {
  core_->handler = std::move(handler);
  while (!core_->closing) {
    pollfd fds[2] = {{core_->listenFd, POLLIN, 0}, {core_->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::failf("poll: {}", std::strerror(errno));
    }
    if (core_->closing) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(core_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE)
        continue;
      return base::failf("accept: {}", std::strerror(errno));
    }
    {
      std::lock_guard lock(core_->mu);
      if (core_->closing) {
        ::close(fd);
        break;
      }
      core_->connections.insert(fd);
    }
    std::thread(serveConnection, core_, fd).detach();
  }
  return {};
}

void Server::Close() {
  if (core_->closing.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(core_->wakeFd, &one, sizeof one);
  std::lock_guard lock(core_->mu);
  for (int fd : core_->connections) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace httpserve
