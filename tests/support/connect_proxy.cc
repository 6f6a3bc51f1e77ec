/*
 * Answers CONNECT requests on loopback and carries the tunnelled bytes. The acceptor passes each
 * accepted descriptor to State::serve, which reads the request head, records it, dials the target
 * and then relays until one side ends. The recorded lists are shared between connections and the
 * test's thread, so a mutex in State guards them.
 */
#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "tests/support/loopback.h"

namespace testsupport {
namespace {

// A tunnel to anything but this machine would let a test reach the network.
bool loopback(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

int dialLoopback(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo takes an IPv6 literal without the brackets that an authority such as "[::1]:8443"
  // carries.
  std::string name = host == "[::1]" ? "::1" : host;
  if (getaddrinfo(name.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

void sendAll(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// Bytes both ways until either side closes.
void relay(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: after a hang-up or an error recv returns 0 or less,
      // which ends the tunnel.
      if (!p[i].revents) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

struct ConnectProxy::State {
  mutable std::mutex mu;
  // Entry i of both lists belongs to the same request, since serve appends to them under one lock.
  std::vector<std::string> requests, authorizations;
  std::unique_ptr<LoopbackAcceptor> acceptor;
  int tunnelPort = 0;

  void serve(int client) {
    std::string head;
    char ch;
    // One byte at a time, so that nothing after the blank line is consumed: bytes the client sends
    // early for the tunnel stay in the socket for relay.
    while (!head.ends_with("\r\n\r\n") && head.size() < 16384 && recv(client, &ch, 1, 0) == 1)
      head += ch;
    std::string line = head.substr(0, head.find("\r\n"));
    std::string auth;
    if (size_t at = head.find("\r\nProxy-Authorization: "); at != std::string::npos) {
      // 23 is the length of the text searched for, its leading line break and trailing space
      // included.
      at += 23;
      auth = head.substr(at, head.find("\r\n", at) - at);
    }
    {
      // Recorded before the target is checked, so refused requests are listed too.
      std::lock_guard lock(mu);
      requests.push_back(line);
      authorizations.push_back(auth);
    }
    // "CONNECT host:port HTTP/1.1"
    size_t space = line.find(' '), last = line.rfind(' ');
    // In "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, which leaves the 14
    // characters of "localhost:8443".
    std::string authority = line.starts_with("CONNECT ") && last > space
                                ? line.substr(space + 1, last - space - 1)
                                : "";
    size_t colon = authority.rfind(':');
    // Without a colon the host is empty, which loopback rejects, so the client gets the 403.
    std::string host = authority.substr(0, colon == std::string::npos ? 0 : colon);
    std::string port = tunnelPort ? std::to_string(tunnelPort) : authority.substr(colon + 1);
    int peer = loopback(host) ? dialLoopback(host, port) : -1;
    if (peer < 0) {
      sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    acceptor->keep(peer);
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(client, peer);
    shutdown(client, SHUT_RDWR);
    shutdown(peer, SHUT_RDWR);
  }
};

ConnectProxy::ConnectProxy(int tunnelPort) : state_(std::make_shared<State>()) {
  // Set before the acceptor exists, since serve reads it without the lock.
  state_->tunnelPort = tunnelPort;
  state_->acceptor =
      std::make_unique<LoopbackAcceptor>([s = state_.get()](int fd) { s->serve(fd); });
}

ConnectProxy::~ConnectProxy() {
  // Stopped before it goes: a connection being set up reaches the acceptor
  // through this pointer.
  if (state_->acceptor) state_->acceptor->stop();
  state_->acceptor.reset();
}

bool ConnectProxy::ok() const { return state_->acceptor->ok(); }

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor->port());
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(state_->mu);
  return state_->authorizations;
}

}  // namespace testsupport
