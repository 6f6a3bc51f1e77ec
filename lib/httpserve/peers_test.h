// Upstreams for the upstream clients' tests: one that never takes a
// connection, and one that answers with frames written by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/httpserve/wire_test.h"
#include "tests/support/loopback.h"

namespace httpserve {

// A loopback listener whose accept queue is full: a connect to it sends its
// SYN and waits, as a dial to a host that does not answer does.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The one connection the queue holds.
    filler_ = testsupport::DialLoopback(port_);
  }
  ~FullListener() {
    ::close(fd_);
    ::close(filler_);
    for (int fd : accepted_) ::close(fd);
  }
  // Makes room in the queue: a connect waiting on it gets through at its
  // next SYN.
  void accept() { accepted_.push_back(::accept(fd_, nullptr, nullptr)); }
  int port() const { return port_; }
  // Connects to it still waiting for an answer to their SYN (state 02 of
  // /proc/net/tcp).
  int waitingConnects() const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "02" && remote.ends_with(fmt::format(":{:04X}", port_))) n++;
    }
    return n;
  }

 private:
  int fd_ = -1, filler_ = -1;
  std::vector<int> accepted_;
  int port_ = 0;
};

// A back office on loopback that reads HTTP/2 frames and answers each
// request's HEADERS with what `answer` returns for its connection (counted
// from 0) and stream; a nullopt resets the connection instead.
class FramePeer {
 public:
  using Answer = std::function<std::optional<std::string>(int conn, uint32_t stream)>;
  explicit FramePeer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (int n = 0;; n++) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        conns_.emplace_back([this, fd, n] { serve(fd, n); });
      }
    });
  }
  ~FramePeer() {
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void serve(int fd, int conn) {
    sendAll(fd, wire::frame(wire::kSettings, 0, 0, ""));
    std::string in;
    size_t skip = wire::kPreface.size();
    for (;;) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t drop = std::min(skip, in.size());
      in.erase(0, drop);
      skip -= drop;
      while (skip == 0) {
        auto f = wire::takeFrame(in);
        if (!f) break;
        if (f->type == wire::kSettings && !(f->flags & wire::kAck)) {
          sendAll(fd, wire::frame(wire::kSettings, wire::kAck, 0, ""));
        } else if (f->type == wire::kHeaders) {
          auto answer = answer_(conn, f->stream);
          if (!answer) {
            linger now{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
            return;
          }
          sendAll(fd, *answer);
        }
      }
    }
    ::close(fd);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> conns_;  // the accepter's until it has been joined
};

}  // namespace httpserve
