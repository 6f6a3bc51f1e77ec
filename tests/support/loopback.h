// A loopback TCP listener for the tests' own servers: each connection is
// served on a thread of its own, and the end shuts down every connection and
// waits for those threads.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackAcceptor {
 public:
  // Listens on a free port of 127.0.0.1 (see ok()) and runs `serve` with
  // each connection; the connection is closed by stop().
  explicit LoopbackAcceptor(std::function<void(int fd)> serve);
  ~LoopbackAcceptor() { stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // A descriptor a server opened for a connection, shut down and closed by stop().
  void keep(int fd);
  // Stops accepting, shuts every connection down and waits for the threads
  // serving them; before anything they use goes.
  void stop();

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// A client connection to 127.0.0.1:`port`, without Nagle's delay; -1 when
// nothing answers there. A `receiveBuffer` other than 0 is the socket's
// receive buffer in bytes, set before the connection is made so that the
// window it announces fits it.
int DialLoopback(int port, int receiveBuffer = 0);

}  // namespace testsupport
