/*
 * Terminates TLS on a loopback listener and passes the plain bytes on to a backend, or drops them
 * when there is none. The constructor loads the certificates into one context and creates the
 * acceptor last, so an acceptor exists only once the context is complete, and ok() and port() go
 * by that. Each accepted descriptor goes through State::serve(): handshake, dialling the backend,
 * then a two-way relay until either side ends.
 */
#include "tests/support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "tests/support/https_server.h"
#include "tests/support/loopback.h"

namespace testsupport {
namespace {

// The offer is a run of names, each behind a length byte. For "h2" and "http/1.1" the lengths 2
// and 8 put the names' entries at 0 and 3, and the walk ends at 12.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* arg) {
  const auto* wanted = static_cast<const std::string*>(arg);
  for (unsigned int i = 0; i < offeredLength;) {
    unsigned int n = offered[i];
    if (i + 1 + n > offeredLength) break;
    if (std::string_view(reinterpret_cast<const char*>(offered + i + 1), n) == *wanted) {
      *out = offered + i + 1;
      *outLength = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // Without a match the handshake fails. A client that sends no ALPN extension does not get here
  // and can still connect.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int dialSocket(const std::string& path) {
  sockaddr_un addr{};
  // An equal length is refused too, which leaves room for the final zero that the cleared address
  // supplies.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TLSFront::State {
  int backendPort = 0;
  std::string backendSocket;
  std::string alpn;
  SSL_CTX* ctx = nullptr;
  std::atomic<int> handshakes = 0;
  std::unique_ptr<LoopbackAcceptor> acceptor;

  // The descriptors are only shut down here, not closed: SSL_set_fd leaves `client` open when the
  // SSL object is freed.
  void serve(int client) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
      // A client refused is told so: the alert, then the end of the connection.
      SSL_free(ssl);
      shutdown(client, SHUT_RDWR);
      return;
    }
    handshakes++;
    // A socket path wins over a port. If dialSocket() fails, the connection goes on as if nothing
    // were behind it.
    int backend = !backendSocket.empty() ? dialSocket(backendSocket)
                  : backendPort          ? DialLoopback(backendPort)
                                         : -1;
    if (backend >= 0) acceptor->keep(backend);
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted are invisible to poll(), which could then wait
      // forever; they are read first.
      if (SSL_pending(ssl) == 0 && poll(p, backend >= 0 ? 2 : 1, -1) <= 0) break;
      if (SSL_pending(ssl) > 0 || p[0].revents) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        // With nothing behind, what comes is dropped.
        if (backend >= 0 && send(backend, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      }
      if (backend >= 0 && p[1].revents) {
        ssize_t n = recv(backend, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, int(n)) != n) break;
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    shutdown(client, SHUT_RDWR);
    if (backend >= 0) shutdown(backend, SHUT_RDWR);
  }
};

TLSFront::TLSFront(Options options) : state_(std::make_shared<State>()) {
  // OpenSSL writes to the socket with write(): a client that has left
  // would otherwise end the test program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  state_->backendPort = options.backendPort;
  state_->backendSocket = std::move(options.backendSocket);
  state_->alpn = std::move(options.alpn);
  const std::string cert =
      options.certFile.empty() ? HTTPSTestServer::certFile() : options.certFile;
  const std::string key = options.keyFile.empty() ? HTTPSTestServer::keyFile() : options.keyFile;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      (!options.clientCAFile.empty() &&
       SSL_CTX_load_verify_locations(ctx, options.clientCAFile.c_str(), nullptr) != 1)) {
    SSL_CTX_free(ctx);
    return;
  }
  // SSL_VERIFY_PEER alone would ask for a certificate but still accept a client that sends none.
  if (!options.clientCAFile.empty())
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, &state_->alpn);
  state_->ctx = ctx;
  // The raw pointer avoids a cycle: State owns the acceptor, which holds this function.
  state_->acceptor =
      std::make_unique<LoopbackAcceptor>([s = state_.get()](int fd) { s->serve(fd); });
}

TLSFront::~TLSFront() {
  // Stopped before it goes: a connection still in its handshake reaches
  // the acceptor through this pointer.
  if (state_->acceptor) state_->acceptor->stop();
  // The context goes last, since serve() uses it.
  state_->acceptor.reset();
  SSL_CTX_free(state_->ctx);
}

bool TLSFront::ok() const { return state_->acceptor && state_->acceptor->ok(); }
int TLSFront::port() const { return state_->acceptor ? state_->acceptor->port() : 0; }
std::string TLSFront::host() const { return "localhost:" + std::to_string(port()); }
int TLSFront::handshakes() const { return state_->handshakes.load(); }

}  // namespace testsupport
