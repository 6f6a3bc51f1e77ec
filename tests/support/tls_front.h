// HTTP/2 over TLS on loopback for tests: a TLS listener that agrees on a
// protocol through ALPN ("h2" unless told otherwise), presents the test
// certificate of HTTPSTestServer (for localhost and 127.0.0.1), and relays
// the decrypted bytes to a clear-text server on a loopback port, such as a
// lib/httpserve server, which speaks HTTP/2 to a client that starts with its
// preface. With no port behind it, it is a peer that completes the handshake
// and then never sends a byte.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class TLSFront {
 public:
  // `backendPort` 0: nothing behind. `alpn` the protocol it picks.
  explicit TLSFront(int backendPort, std::string alpn = "h2");
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  bool ok() const;
  int port() const;
  // "localhost:PORT", a name the certificate is valid for.
  std::string host() const;
  // Connections whose handshake completed so far.
  int handshakes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
