// The program's own way: HTTP/1.1 over TLS on the statically linked OpenSSL,
// directly or through an HTTP proxy's CONNECT tunnel, the peer verified
// against the given roots or the system's; a client that keeps connections
// gets them back for its later requests to the same peer.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/base64/base64.h"
#include "lib/http/internal.h"
#include "lib/strings/strings.h"

namespace http {

struct Roots {
  std::vector<X509*> certificates;
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    for (X509* c : certificates) X509_free(c);
  }
};

base::Result<std::shared_ptr<const Roots>> ParseRoots(std::string_view pem) {
  auto roots = std::make_shared<Roots>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (!info->x509) continue;
    roots->certificates.push_back(info->x509);
    info->x509 = nullptr;  // now the roots' own
  }
  if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (roots->certificates.empty()) return base::failf("no certificate in the given roots");
  return std::shared_ptr<const Roots>(std::move(roots));
}

}  // namespace http

namespace http::detail {

struct OwnConn {
  int fd = -1;
  std::shared_ptr<void> ctx;  // the SSL_CTX the session was made from
  SSL* ssl = nullptr;
  ~OwnConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

void OwnConnFree::operator()(OwnConn* c) const { delete c; }

namespace {

// The most a proxy's answer to CONNECT may take before the tunnel.
constexpr size_t kMaxProxyHead = 16 * 1024;
// The most a reply's status line and headers may take.
constexpr size_t kMaxHead = 256 * 1024;
// The most a line of the chunked framing (a size, a trailer) may take.
constexpr size_t kMaxFramingLine = 8 * 1024;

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

// A write to a connection the peer has closed raises SIGPIPE, which would end
// the program; while one of its steps runs, the thread holds the signal back
// and drops one it raised itself, so the write fails with EPIPE instead.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoPipeSignal() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec none{};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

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
  explicit OwnResponse(std::shared_ptr<Client::Pool> pool) : pool_(std::move(pool)) {}

  ~OwnResponse() override {
    if (!conn_) return;
    bool whole = ended_ || (length_ && delivered_ >= *length_);
    if (pool_->keep == 0 || !whole || !keepAlive_ || stopped_.load() || !raw_.empty() ||
        SSL_pending(conn_->ssl) > 0)
      return;
    std::lock_guard lock(pool_->mu);
    if (pool_->ownIdle.size() < pool_->keep) pool_->ownIdle.emplace_back(key_, std::move(conn_));
  }

  base::Result<void> start(const Request& request) {
    timeout_ = request.timeout;
    if (timeout_.count() > 0) deadline_ = Clock::now() + timeout_;
    checkpoint_ = request.checkpoint;
    wakeBy_ = request.deadline;
    url_ = parseURL(request.url);
    if (request.proxy == Proxy::FromEnvironment) proxy_ = proxyFor(request.url);
    // Roots already read stand for their text; the context made from them
    // keeps them, so that no other roots can take their address meanwhile.
    ctxKey_ = request.caFile + '\0' +
              (request.roots ? fmt::format("roots at {}", fmt::ptr(request.roots.get()))
                             : request.caData) +
              '\0' + (request.insecure ? "1" : "0");
    key_ = ctxKey_ + '\0' + url_.host + '\0' + url_.port + '\0' + proxy_;
    insecure_ = request.insecure;

    head_ = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", url_.target, url_.hostHeader);
    if (!request.userAgent.empty()) head_ += "User-Agent: " + request.userAgent + "\r\n";
    if (request.acceptAny) head_ += "Accept: */*\r\n";
    if (!request.basicUser.empty())
      head_ += "Authorization: Basic " +
               base64::Encode(request.basicUser + ":" + request.basicPassword) + "\r\n";
    for (const auto& [name, value] : request.headers) head_ += name + ": " + value + "\r\n";
    if (pool_->keep == 0) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    userAgent_ = request.userAgent;
    if (request.receiveBuffer) piece_ = request.receiveBuffer;

    if (takeIdle()) {
      if (send()) return {};
      // The peer closed the idle connection meanwhile; a new one is as good.
      fd_.store(-1);
      conn_.reset();
      reused_ = false;
    }
    TRY(connect(request));
    return send();
  }

  base::Result<void> ReadHead() override {
    if (reused_ && raw_.empty()) {
      // A kept connection the peer closed just before the request: nothing of
      // it was taken, so it goes again on a new one.
      auto first = more();
      if (!first || !*first) {
        if (stopped_.load()) return base::fail(failure(Failure::Closed, "stream closed"));
        raw_.clear();
        fd_.store(-1);
        conn_.reset();
        reused_ = false;
        TRY(connect(*request_));
        TRY(send());
      }
    }
    size_t headEnd;
    while ((headEnd = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (raw_.size() > kMaxHead) return base::fail(fault("the reply's header is too large"));
      if (!TRY(more())) return base::fail(fault("the peer closed the connection early"));
    }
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
    const std::string* connection = Header("Connection");
    keepAlive_ = protocol_ == "HTTP/1.1" && (chunked_ || length_ || ended_) &&
                 !(connection && strings::ToLower(*connection).find("close") != std::string::npos);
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
    // What has already arrived comes in one piece, up to the piece size.
    while (raw_.size() < piece_ && (!length_ || delivered_ + raw_.size() < *length_) && available())
      if (!TRY(more())) break;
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
    if (int fd = fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  }

  // The request, kept for a second attempt on a new connection.
  std::unique_ptr<Request> request_;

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

  // A kept connection to the same peer, through the same proxy, with the same trust.
  bool takeIdle() {
    std::lock_guard lock(pool_->mu);
    auto& idle = pool_->ownIdle;
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i].first != key_) continue;
      OwnConnPtr c = std::move(idle[i].second);
      idle.erase(idle.begin() + long(i));
      // Readable while idle: closed by the peer, or something it should not have sent.
      pollfd p{.fd = c->fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 0) != 0) continue;
      conn_ = std::move(c);
      fd_.store(conn_->fd);
      reused_ = true;
      return true;
    }
    return false;
  }

  base::Result<void> connect(const Request& request) {
    conn_.reset(new OwnConn);
    if (proxy_.empty()) {
      TRY(connectTo(url_.host, url_.port));
    } else {
      TRY(tunnel());
    }
    return handshake(request);
  }

  base::Result<void> send() {
    for (size_t sent = 0; sent < head_.size();) {
      auto n = drive(
          [&] { return SSL_write(conn_->ssl, head_.data() + sent, int(head_.size() - sent)); });
      if (!n) return base::fail(n.error());
      if (*n == 0) return base::fail(fault("the peer closed the connection"));
      sent += size_t(*n);
    }
    return {};
  }

  base::Result<void> connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
      return base::fail(
          fault(fmt::format("could not resolve host {}: {}", host, gai_strerror(rc))));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string refused = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      Fd s{socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
      if (s.fd < 0) continue;
      if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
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
      std::swap(conn_->fd, s.fd);
      fd_.store(conn_->fd);
      return {};
    }
    return base::fail(
        fault(fmt::format("failed to connect to {} port {}: {}", host, port, refused)));
  }

  // A tunnel to the peer through the HTTP proxy, asked for with CONNECT; the
  // proxy's credentials, when its address carries them, go to it alone.
  base::Result<void> tunnel() {
    std::string_view rest = proxy_;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos)
      rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string credentials;
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
      credentials = percentDecoded(rest.substr(0, at));
      rest = rest.substr(at + 1);
    }
    Url p = parseURL("http://" + std::string(rest));
    if (rest.find(':', rest.starts_with('[') ? rest.find(']') : 0) == std::string_view::npos)
      p.port = "1080";
    TRY(connectTo(p.host, p.port));

    std::string authority =
        (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host) + ":" +
        url_.port;
    std::string ask = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!credentials.empty())
      ask += "Proxy-Authorization: Basic " + base64::Encode(credentials) + "\r\n";
    if (!userAgent_.empty()) ask += "User-Agent: " + userAgent_ + "\r\n";
    ask += "\r\n";
    int fd = conn_->fd;
    for (size_t sent = 0; sent < ask.size();) {
      ssize_t n = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        TRY(wait(fd, POLLOUT));
        continue;
      }
      return base::fail(
          fault(fmt::format("the proxy closed the connection: {}", std::strerror(errno))));
    }
    // The answer is read up to its blank line and no further: what follows
    // belongs to the peer's TLS.
    std::string answer;
    while (!answer.ends_with("\r\n\r\n")) {
      if (answer.size() >= kMaxProxyHead)
        return base::fail(fault("the proxy's answer to CONNECT is too long"));
      char ch;
      ssize_t n = recv(fd, &ch, 1, 0);
      if (n == 1) {
        answer += ch;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        TRY(wait(fd, POLLIN));
        continue;
      }
      return base::fail(fault("the proxy closed the connection before the tunnel"));
    }
    int code = 0;
    std::string protocol, line;
    setStatus(std::string_view(answer).substr(0, answer.find("\r\n")), code, protocol, line);
    if (!protocol.starts_with("HTTP/") || code / 100 != 2)
      return base::fail(fault(fmt::format("CONNECT tunnel failed, response {}", code)));
    return {};
  }

  static std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
          std::isxdigit(uint8_t(text[i + 2]))) {
        out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // The client's TLS context for these roots, made on first use.
  base::Result<std::shared_ptr<void>> context(const Request& request) {
    std::lock_guard lock(pool_->mu);
    for (const auto& [key, ctx] : pool_->ownContexts)
      if (key == ctxKey_) return ctx;
    std::shared_ptr<const Roots> roots = request.roots;
    if (!request.insecure && !roots && !request.caData.empty()) {
      auto parsed = ParseRoots(request.caData);
      if (!parsed) return base::fail(fault("error setting certificate: " + parsed.error().text()));
      roots = std::move(*parsed);
    }
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (!made) return base::fail(fault(tlsProblem()));
    std::shared_ptr<SSL_CTX> ctx(made, [roots](SSL_CTX* c) { SSL_CTX_free(c); });
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, request.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    if (!request.insecure) {
      if (roots) {
        // The given roots replace the system's.
        X509_STORE* store = SSL_CTX_get_cert_store(c);
        for (X509* cert : roots->certificates) X509_STORE_add_cert(store, cert);
        ERR_clear_error();  // a certificate given twice
      } else if ((request.caFile.empty()
                      ? SSL_CTX_set_default_verify_paths(c)
                      : SSL_CTX_load_verify_locations(c, request.caFile.c_str(), nullptr)) != 1) {
        // SSL_CERT_FILE and SSL_CERT_DIR name the system's store when they are set.
        return base::fail(
            fault(fmt::format("error setting certificate file: {}",
                              request.caFile.empty() ? "the system's" : request.caFile)));
      }
    }
    pool_->ownContexts.emplace_back(ctxKey_, ctx);
    return std::shared_ptr<void>(ctx);
  }

  base::Result<void> handshake(const Request& request) {
    conn_->ctx = TRY(context(request));
    conn_->ssl = SSL_new(static_cast<SSL_CTX*>(conn_->ctx.get()));
    if (!conn_->ssl) return base::fail(fault(tlsProblem()));
    SSL* t = conn_->ssl;
    SSL_set_fd(t, conn_->fd);
    const std::string& host = url_.host;
    in6_addr ip6;
    in_addr ip4;
    bool literal =
        inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    if (!literal) SSL_set_tlsext_host_name(t, host.c_str());
    if (!insecure_) {
      X509_VERIFY_PARAM* param = SSL_get0_param(t);
      if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1
                  : SSL_set1_host(t, host.c_str()) != 1)
        return base::fail(fault(tlsProblem()));
    }
    TRY(drive([&] { return SSL_connect(t); }));
    return {};
  }

  // Runs `step` until it neither wants to read nor to write; 0 at the end of the stream.
  template <class Step>
  base::Result<int> drive(Step step) {
    SSL* t = conn_->ssl;
    for (;;) {
      if (checkpoint_) TRY(checkpoint_());
      if (stopped_.load()) return base::fail(failure(Failure::Closed, "stream closed"));
      ERR_clear_error();
      int n;
      {
        NoPipeSignal held;
        n = step();
      }
      if (n > 0) return n;
      // Cancel shuts the socket down under a waiting read, which then sees its end.
      if (stopped_.load()) return base::fail(failure(Failure::Closed, "stream closed"));
      int why = SSL_get_error(t, n);
      if (why == SSL_ERROR_ZERO_RETURN) return 0;
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        TRY(wait(conn_->fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      if (long v = SSL_get_verify_result(t); v != X509_V_OK && !insecure_)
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
    int n = TRY(drive([&] { return SSL_read(conn_->ssl, buf, sizeof buf); }));
    raw_.append(buf, size_t(n));
    return n > 0;
  }

  std::string end() {
    ended_ = true;
    return std::string();
  }

  // Whether more of the reply can be read without waiting.
  bool available() const {
    if (SSL_pending(conn_->ssl) > 0) return true;
    pollfd p{.fd = conn_->fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) > 0;
  }

  // The next line of the chunked framing, without its line end; a peer that
  // sends no line end within a few kilobytes is not sending chunks.
  base::Result<std::string> framingLine() {
    size_t eol;
    while ((eol = raw_.find("\r\n")) == std::string::npos) {
      if (raw_.size() > kMaxFramingLine)
        return base::fail(fault("the reply's chunk framing is malformed"));
      if (!TRY(more())) return base::fail(fault("the reply ended inside a chunk"));
    }
    std::string line = raw_.substr(0, eol);
    raw_.erase(0, eol + 2);
    return line;
  }

  // Decoded as it comes and handed out as it arrives, so that a limit holds on
  // the body and not its framing, whatever size a chunk announces; the chunks
  // that have already arrived come together, up to the piece size.
  base::Result<std::string> nextChunk() {
    auto cut = [] { return base::fail(fault("the reply ended inside a chunk")); };
    std::string out;
    for (;;) {
      if (inChunk_) {
        if (chunkLeft_ > 0) {
          if (raw_.empty()) {
            if (!out.empty() && !available()) return out;
            if (!TRY(more())) return cut();
          }
          size_t take = std::min(chunkLeft_, raw_.size());
          out.append(raw_, 0, take);
          raw_.erase(0, take);
          chunkLeft_ -= take;
          if (out.size() >= piece_) return out;
          continue;
        }
        if (raw_.size() < 2 && !out.empty() && !available()) return out;
        while (raw_.size() < 2)  // the line end after the chunk
          if (!TRY(more())) return cut();
        raw_.erase(0, 2);
        inChunk_ = false;
      }
      if (raw_.find("\r\n") == std::string::npos && !out.empty() && !available()) return out;
      std::string size = TRY(framingLine());
      chunkLeft_ = size_t(std::strtoull(size.c_str(), nullptr, 16));
      if (chunkLeft_ == 0) {
        // The trailer, read to its blank line so that the connection can serve again.
        while (!TRY(framingLine()).empty()) {
        }
        ended_ = true;
        return out;
      }
      inChunk_ = true;
    }
  }

  std::shared_ptr<Client::Pool> pool_;
  OwnConnPtr conn_;
  std::atomic<int> fd_ = -1;  // for Cancel from another thread
  bool reused_ = false;
  Url url_;
  std::string proxy_;
  std::string ctxKey_, key_;
  bool insecure_ = false;
  std::string head_;
  std::string userAgent_;
  bool keepAlive_ = false;
  size_t piece_ = 16384;  // the most one piece of the body gathers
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

base::Result<std::unique_ptr<Response>> beginOwn(const Request& request,
                                                 std::shared_ptr<Client::Pool> pool) {
  auto response = std::make_unique<OwnResponse>(std::move(pool));
  response->request_ = std::make_unique<Request>(request);
  TRY(response->start(request));
  return std::unique_ptr<Response>(std::move(response));
}

}  // namespace http::detail
