// HTTP/2 over TLS on loopback for tests: a TLS listener that agrees on a
// protocol through ALPN ("h2" unless told otherwise), presents the test
// certificate of HTTPSTestServer (for localhost and 127.0.0.1) unless given
// another, and relays
// the decrypted bytes to a clear-text server on a loopback port, such as a
// lib/httpserve server, which speaks HTTP/2 to a client that starts with its
// preface. With no port behind it, it is a peer that completes the handshake
// and then never sends a byte. Given the PEM file of a certificate authority
// for its clients, it completes a handshake only with a client that presents
// a certificate that authority signed (HTTPSTestServer::clientCertFile is one).
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace testsupport {

class TLSFront {
 public:
  struct Options {
    int backendPort = 0;
    // A Unix socket behind, in place of a port.
    std::string backendSocket{};
    std::string alpn = "h2";
    // Clients must present a certificate this authority signed; none asked for when empty.
    std::string clientCAFile{};
    // The certificate it presents and its key; HTTPSTestServer's when empty.
    std::string certFile{};
    std::string keyFile{};
  };
  explicit TLSFront(Options options);
  // `backendPort` 0: nothing behind. `alpn` the protocol it picks.
  explicit TLSFront(int backendPort, std::string alpn = "h2")
      : TLSFront(Options{.backendPort = backendPort, .alpn = std::move(alpn)}) {}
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
