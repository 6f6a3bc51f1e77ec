// The program's own way: HTTP/1.1 over TLS on the statically linked OpenSSL,
// one connection per request, the peer verified against the given roots or
// the system's.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/base64/base64.h"
#include "lib/http/internal.h"
#include "lib/strings/strings.h"

namespace http::detail {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits until `fd` is ready for `events`; false when the time ran out.
bool await(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      ms = int(left.count());
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the fault
  }
}

std::string tlsProblem() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "TLS failure";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

base::Error fault(std::string text) { return failure(Failure::Other, std::move(text)); }

class OwnResponse final : public Response {
 public:
  base::Result<void> start(const Request& request) {
    timeout_ = request.timeout;
    if (timeout_.count() > 0) deadline_ = Clock::now() + timeout_;
    checkpoint_ = request.checkpoint;
    wakeBy_ = request.deadline;
    Url u = parseUrl(request.url);
    TRY(connectTo(u));
    TRY(handshake(u, request));

    std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", u.target, u.hostHeader);
    if (!request.userAgent.empty()) head += "User-Agent: " + request.userAgent + "\r\n";
    if (request.acceptAny) head += "Accept: */*\r\n";
    if (!request.basicUser.empty())
      head += "Authorization: Basic " +
              base64::Encode(request.basicUser + ":" + request.basicPassword) + "\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    for (size_t sent = 0; sent < head.size();) {
      int n = TRY(drive(
          [&] { return SSL_write(ssl_.get(), head.data() + sent, int(head.size() - sent)); }));
      if (n == 0) return base::fail(fault("the peer closed the connection"));
      sent += size_t(n);
    }
    return {};
  }

  base::Result<void> ReadHead() override {
    size_t headEnd;
    while ((headEnd = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!TRY(more())) return base::fail(fault("the peer closed the connection early"));
    std::string_view lines(raw_.data(), headEnd + 2);
    std::string_view statusLine = lines.substr(0, lines.find("\r\n"));
    if (!statusLine.starts_with("HTTP/")) return base::fail(fault("the reply is not HTTP"));
    setStatus(statusLine, status_, protocol_, statusLine_);
    for (size_t at = statusLine.size() + 2; at < lines.size();) {
      size_t eol = lines.find("\r\n", at);
      addHeader(lines.substr(at, eol - at), headers_);
      at = eol + 2;
    }
    raw_.erase(0, headEnd + 4);
    if (const std::string* te = Header("Transfer-Encoding"))
      chunked_ = strings::ToLower(*te).find("chunked") != std::string::npos;
    if (!chunked_) length_ = ContentLength();
    ended_ = status_ == 204 || status_ == 304 || status_ / 100 == 1;
    return {};
  }

  base::Result<std::string> Next() override {
    if (ended_) return std::string();
    if (chunked_) return nextChunk();
    if (length_ && delivered_ >= *length_) return end();
    while (raw_.empty())
      if (!TRY(more())) {
        if (length_) return base::fail(fault("the reply ended before its length"));
        return end();
      }
    std::string piece = std::exchange(raw_, std::string());
    if (length_ && piece.size() > *length_ - delivered_) piece.resize(*length_ - delivered_);
    delivered_ += piece.size();
    return piece;
  }

  base::Result<std::string> ReadAll(std::size_t max) override {
    auto tooLarge = [] {
      return base::fail(failure(Failure::TooLarge, "the body is larger than the limit"));
    };
    if (length_ && *length_ > max) return tooLarge();
    std::string out;
    for (;;) {
      std::string piece = TRY(Next());
      if (piece.empty()) return out;
      if (out.size() + piece.size() > max) return tooLarge();
      if (out.empty())
        out = std::move(piece);
      else
        out += piece;
    }
  }

  // The exchange is driven only from the reading thread; a cancellation from
  // another is seen when the read in progress returns.
  void Cancel() override {
    stopped_.store(true);
    if (sock_.fd >= 0) shutdown(sock_.fd, SHUT_RDWR);
  }

 private:
  base::Error timedOut() const {
    return fault(fmt::format("the operation timed out after {} milliseconds", timeout_.count()));
  }

  // Waits until `fd` is ready, the time limit runs out (an error), or the
  // checkpoint is due (at the caller's deadline, and once a second).
  base::Result<void> wait(int fd, short events) {
    for (;;) {
      std::optional<Clock::time_point> until = deadline_;
      if (checkpoint_) {
        Clock::time_point due = Clock::now() + std::chrono::seconds(1);
        if (wakeBy_ && *wakeBy_ < due) due = *wakeBy_;
        if (!until || due < *until) until = due;
      }
      if (await(fd, events, until)) return {};
      if (deadline_ && Clock::now() >= *deadline_) return base::fail(timedOut());
      if (wakeBy_ && Clock::now() >= *wakeBy_) wakeBy_.reset();
      if (checkpoint_) TRY(checkpoint_());
      if (stopped_.load()) return base::fail(failure(Failure::Closed, "stream closed"));
    }
  }

  base::Result<void> connectTo(const Url& u) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found); rc != 0)
      return base::fail(
          fault(fmt::format("could not resolve host {}: {}", u.host, gai_strerror(rc))));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string refused = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      Fd s{socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
      if (s.fd < 0) continue;
      if (connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          refused = std::strerror(errno);
          continue;
        }
        TRY(wait(s.fd, POLLOUT));
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          refused = std::strerror(err);
          continue;
        }
      }
      std::swap(sock_.fd, s.fd);
      return {};
    }
    return base::fail(
        fault(fmt::format("failed to connect to {} port {}: {}", u.host, u.port, refused)));
  }

  base::Result<void> handshake(const Url& u, const Request& request) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return base::fail(fault(tlsProblem()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // SSL_CERT_FILE and SSL_CERT_DIR name the system's store when they are set.
    int loaded = request.caFile.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx_.get())
                     : SSL_CTX_load_verify_locations(ctx_.get(), request.caFile.c_str(), nullptr);
    if (loaded != 1)
      return base::fail(
          fault(fmt::format("error setting certificate file: {}",
                            request.caFile.empty() ? "the system's" : request.caFile)));
    ssl_.reset(SSL_new(ctx_.get()));
    SSL* t = ssl_.get();
    SSL_set_fd(t, sock_.fd);
    in6_addr ip6;
    in_addr ip4;
    bool literal = inet_pton(AF_INET, u.host.c_str(), &ip4) == 1 ||
                   inet_pton(AF_INET6, u.host.c_str(), &ip6) == 1;
    if (!literal) SSL_set_tlsext_host_name(t, u.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(t);
    if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) != 1
                : SSL_set1_host(t, u.host.c_str()) != 1)
      return base::fail(fault(tlsProblem()));
    TRY(drive([&] { return SSL_connect(t); }));
    return {};
  }

  // Runs `step` until it neither wants to read nor to write; 0 at the end of the stream.
  template <class Step>
  base::Result<int> drive(Step step) {
    SSL* t = ssl_.get();
    for (;;) {
      if (checkpoint_) TRY(checkpoint_());
      if (stopped_.load()) return base::fail(failure(Failure::Closed, "stream closed"));
      ERR_clear_error();
      int n = step();
      if (n > 0) return n;
      int why = SSL_get_error(t, n);
      if (why == SSL_ERROR_ZERO_RETURN) return 0;
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        TRY(wait(sock_.fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      if (long v = SSL_get_verify_result(t); v != X509_V_OK)
        return base::fail(
            failure(Failure::PeerNotVerified,
                    fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(v))));
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notice
      return base::fail(fault(tlsProblem()));
    }
  }

  // More bytes of the reply into raw_; false at its end.
  base::Result<bool> more() {
    char buf[16384];
    int n = TRY(drive([&] { return SSL_read(ssl_.get(), buf, sizeof buf); }));
    raw_.append(buf, size_t(n));
    return n > 0;
  }

  std::string end() {
    ended_ = true;
    return std::string();
  }

  // Decoded as it comes and handed out as it arrives, so that a limit holds on
  // the body and not its framing, whatever size a chunk announces.
  base::Result<std::string> nextChunk() {
    auto cut = [] { return base::fail(fault("the reply ended inside a chunk")); };
    for (;;) {
      if (inChunk_) {
        if (chunkLeft_ > 0) {
          while (raw_.empty())
            if (!TRY(more())) return cut();
          size_t take = std::min(chunkLeft_, raw_.size());
          std::string piece = raw_.substr(0, take);
          raw_.erase(0, take);
          chunkLeft_ -= take;
          return piece;
        }
        while (raw_.size() < 2)  // the line end after the chunk
          if (!TRY(more())) return cut();
        raw_.erase(0, 2);
        inChunk_ = false;
      }
      size_t eol;
      while ((eol = raw_.find("\r\n")) == std::string::npos)
        if (!TRY(more())) return cut();
      chunkLeft_ = size_t(std::strtoull(raw_.substr(0, eol).c_str(), nullptr, 16));
      raw_.erase(0, eol + 2);
      if (chunkLeft_ == 0) return end();
      inChunk_ = true;
    }
  }

  Fd sock_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  std::chrono::milliseconds timeout_{};
  std::optional<Clock::time_point> deadline_;
  std::function<base::Result<void>()> checkpoint_;
  std::optional<Clock::time_point> wakeBy_;
  std::atomic<bool> stopped_ = false;

  std::string raw_;  // bytes read and not yet decoded
  bool chunked_ = false;
  bool inChunk_ = false;
  size_t chunkLeft_ = 0;
  std::optional<size_t> length_;
  size_t delivered_ = 0;
  bool ended_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Response>> beginOwn(const Request& request) {
  auto response = std::make_unique<OwnResponse>();
  TRY(response->start(request));
  return std::unique_ptr<Response>(std::move(response));
}

}  // namespace http::detail
