#include "lib/httpserve/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace httpserve {
namespace {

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

// A dial that waits must not hold the pool: Connections() answers while it
// is still under way.
TEST(Upstream, ADialThatWaitsStallsNothingElse) {
  FullListener host;
  Upstream up({.host = fmt::format("127.0.0.1:{}", host.port()),
               .connectTimeout = std::chrono::seconds(60)});
  std::atomic<bool> opened = false;
  std::thread opener([&] {
    auto s = up.Open("GET", "/", {}, false);
    EXPECT_TRUE(s) << s.error().text();
    opened = true;
  });
  while (host.waitingConnects() == 0 && !opened) std::this_thread::yield();
  ASSERT_FALSE(opened) << "the dial did not wait";
  EXPECT_EQ(up.Connections(), 0u);
  // Had Connections() waited for the dial, the dial would be over by now.
  EXPECT_EQ(host.waitingConnects(), 1) << "Connections() waited for the dial";
  host.accept();
  opener.join();
  EXPECT_EQ(up.Connections(), 1u);
}

}  // namespace
}  // namespace httpserve
