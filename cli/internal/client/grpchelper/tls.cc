/*
 * Probes a TLS peer with one or two handshakes and turns one that succeeds without agreeing on
 * HTTP/2 into an Unavailable status error. checkALPN drives the probe and negotiate does a single
 * attempt with its own socket, context and session, so the attempts share nothing but the time
 * budget. The result of negotiate has three meanings: no value for no verified handshake, an empty
 * string for a handshake without ALPN, and otherwise the protocol's name.
 */
#include "cli/internal/client/grpchelper/tls.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "cli/internal/client/grpchelper/status.h"
#include "lib/http/dial.h"

namespace tovra::client::grpchelper {
namespace {

// The one placeholder takes the authority. checkALPN formats this through fmt::runtime, so a wrong
// placeholder shows up when the hint is printed, not when it is compiled.
constexpr std::string_view kHint =
    "The remote peer at {} does not support ALPN and therefore can't support HTTP/2 or gRPC.\n"
    "This usually indicates that a there is a decrypting proxy intercepting traffic to Tovra.\n"
    "To work around this issue, the tovra command can be configured to use grpc-web, which can "
    "run over HTTP/1.1.\n\n"
    "To configure this with a new login, run:\n\n"
    "tovra auth login --use-grpc-web\n\n"
    "or to reconfigure an existing login:\n\n"
    "tovra config set api-server-use-grpc-web true\n\n";

bool isIPLiteral(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two forms; IPv4 fills 4.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Closes its descriptor on scope exit; -1 means there is none. It must stay the single owner, as a
// copy would close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Returns a connected, blocking socket that the caller must close, or -1 when the dial fails.
int connectTo(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  auto fd = http::DialTCP(host, port, http::AwaitFor(timeout));
  if (!fd) return -1;
  // The handshake blocks, each read and write of it bounded by the timeout.
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  // The rest below a second, in microseconds: a timeout of 2500 ms gives 2 s and 500000 us.
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return *fd;
}

// The protocol agreed in a verified handshake offering `protos` (ALPN wire
// form), "" for none; nothing when no verified handshake took place.
std::optional<std::string> negotiate(std::string_view authority, std::chrono::milliseconds timeout,
                                     std::string_view protos) {
  auto [host, port] = http::SplitHostPort(authority, "443");
  // Declared before the session, so it is destroyed after it. SSL_set_fd does not take ownership
  // of the descriptor, which leaves the closing to Fd.
  Fd sock{connectTo(host, port, timeout)};
  if (sock.fd < 0) return std::nullopt;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return std::nullopt;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With this mode a bad chain or a name mismatch makes SSL_connect fail, so such a peer yields no
  // value and not an empty protocol.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::string roots = trustedRootsFile();
  // A named file replaces the system's roots and is not added to them. Either loader returns 1 on
  // success.
  if (roots.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) != 1
                    : SSL_CTX_load_verify_locations(ctx.get(), roots.c_str(), nullptr) != 1)
    return std::nullopt;
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(protos.data()),
                          static_cast<unsigned int>(protos.size()));

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return std::nullopt;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is checked against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  SSL_set_fd(ssl.get(), sock.fd);
  if (SSL_connect(ssl.get()) != 1) return std::nullopt;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl.get(), &proto, &len);
  // When the peer chose no protocol, OpenSSL gives a null pointer and the string is empty. The
  // bytes belong to the session, so they are copied before it is freed.
  return std::string(reinterpret_cast<const char*>(proto), proto ? len : 0);
}

}  // namespace

std::string trustedRootsFile() {
  for (const char* name : {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty value counts as unset, and the next name is tried.
    if (v && *v) return v;
  }
  return "";
}

std::optional<base::Error> checkALPN(std::string_view authority, std::chrono::milliseconds timeout,
                                     std::ostream& errOut) {
  using namespace std::string_view_literals;
  auto started = std::chrono::steady_clock::now();
  // ALPN wire form puts a length byte before each name: 2 for "h2", 8 for "http/1.1".
  std::optional<std::string> proto = negotiate(authority, timeout, "\x02h2"sv);
  if (!proto) {
    // A peer that speaks only other protocols refuses a handshake offering
    // just "h2"; offering HTTP/1.1 as well lets it say what it speaks.
    auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started);
    // The second attempt gets what the first left: 3800 ms of 5000 after 1200. At zero it must not
    // run, as a zero socket timeout means no limit.
    if (left.count() > 0) proto = negotiate(authority, left, "\x02h2\x08http/1.1"sv);
  }
  if (!proto || *proto == "h2") return std::nullopt;
  errOut << fmt::format(fmt::runtime(kHint), authority) << std::flush;
  std::string text =
      proto->empty()
          ? fmt::format(
                "the remote peer at {} does not support ALPN and therefore can't support "
                "HTTP/2 or gRPC",
                authority)
          : fmt::format(
                "ALPN negotiation from peer at {} returned protocol {} but h2 (HTTP/2) is "
                "required therefore gRPC can't be used",
                authority, *proto);
  return statusError(Code::Unavailable, std::move(text));
}

}  // namespace tovra::client::grpchelper
