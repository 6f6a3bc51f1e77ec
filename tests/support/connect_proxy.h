// A loopback HTTP proxy for tests that answers CONNECT alone: it opens a
// tunnel to a loopback port and relays bytes both ways, and records what it
// was asked, so that a test sees a request went through it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ConnectProxy {
 public:
  // With a `tunnelPort`, every tunnel goes to that port of the loopback whatever port it
  // asks for, so that a test's own server stands in for a well-known port (443) that other
  // tests expect to find closed.
  explicit ConnectProxy(int tunnelPort = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool ok() const;
  // "http://127.0.0.1:PORT".
  std::string url() const;
  // The request lines asked for so far ("CONNECT localhost:8443 HTTP/1.1"), in order.
  std::vector<std::string> requests() const;
  // The Proxy-Authorization header of each request, "" when it had none.
  std::vector<std::string> authorizations() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
