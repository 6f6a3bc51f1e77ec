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
#include "lib/http/dial.h"
#include "lib/http/internal.h"
#include "lib/http/reply.h"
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

class OwnResponse final : public Response, ReplySource {
 public:
  explicit OwnResponse(std::shared_ptr<Client::Pool> pool) : pool_(std::move(pool)) {}

  ~OwnResponse() override {
    if (!conn_) return;
    if (pool_->keep == 0 || !reader_.Reusable() || stopped_.load() || SSL_pending(conn_->ssl) > 0)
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
    // One Accept: the caller's, when it gives one.
    bool accepts = std::any_of(request.headers.begin(), request.headers.end(),
                               [](const auto& h) { return strings::EqualFold(h.first, "Accept"); });
    if (request.acceptAny && !accepts) head_ += "Accept: */*\r\n";
    if (!request.basicUser.empty())
      head_ += "Authorization: Basic " +
               base64::Encode(request.basicUser + ":" + request.basicPassword) + "\r\n";
    for (const auto& [name, value] : request.headers) head_ += name + ": " + value + "\r\n";
    if (pool_->keep == 0) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    userAgent_ = request.userAgent;
    if (request.receiveBuffer) reader_ = ReplyReader(*this, request.receiveBuffer);

    if (takeIdle()) {
      if (send()) return {};
      // The peer closed the idle connection meanwhile; a new one is as good.
      fresh();
    }
    TRY(connect(request));
    return send();
  }

  base::Result<void> ReadHead() override {
    ReplyHead head;
    auto read = reader_.ReadHead(head);
    if (!read && reused_ && !reader_.Started() && lost_ && !stopped_.load()) {
      // A kept connection the peer closed as the request went: nothing of the
      // reply came, so the request goes again on a new connection.
      fresh();
      TRY(connect(*request_));
      TRY(send());
      read = reader_.ReadHead(head);
    }
    TRY(read);
    status_ = head.status;
    protocol_ = std::move(head.protocol);
    statusLine_ = std::move(head.statusLine);
    headers_ = std::move(head.headers);
    return {};
  }

  base::Result<std::string> Next() override {
    // The time limit holds however fast the peer sends.
    TRY(inTime());
    return reader_.Next();
  }

  base::Result<std::string> ReadAll(std::size_t max) override {
    auto tooLarge = [] {
      return base::fail(failure(Failure::TooLarge, "the body is larger than the limit"));
    };
    if (reader_.Length() && *reader_.Length() > max) return tooLarge();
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
    auto dialed = DialTCP(host, port, [this](int fd) { return wait(fd, POLLOUT); });
    if (!dialed) {
      const DialFailure& f = dialed.error();
      if (f.stage == DialFailure::Stage::Wait) return base::fail(*f.waitError);
      if (f.stage == DialFailure::Stage::Lookup)
        return base::fail(fault(fmt::format("could not resolve host {}: {}", host, f.reason)));
      return base::fail(
          fault(fmt::format("failed to connect to {} port {}: {}", host, port, f.reason)));
    }
    conn_->fd = *dialed;
    fd_.store(conn_->fd);
    return {};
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
    URL p = parseURL("http://" + std::string(rest));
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
    // A line may end in LF alone.
    std::string answer;
    while (!answer.ends_with("\n\n") && !answer.ends_with("\n\r\n")) {
      TRY(inTime());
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
    std::string_view status = std::string_view(answer).substr(0, answer.find('\n'));
    if (status.ends_with('\r')) status.remove_suffix(1);
    setStatus(status, code, protocol, line);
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
      TRY(inTime());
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
      if (why == SSL_ERROR_ZERO_RETURN) {
        lost_ = true;
        return 0;
      }
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        TRY(wait(conn_->fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      if (long v = SSL_get_verify_result(t); v != X509_V_OK && !insecure_) {
        // A certificate for another name has a chain that may well verify.
        bool otherName = v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH;
        return base::fail(
            failure(otherName ? Failure::Other : Failure::PeerNotVerified,
                    fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(v))));
      }
      lost_ = true;
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notice
      return base::fail(fault(tlsProblem()));
    }
  }

  // More bytes of the reply; false at its end.
  base::Result<bool> More(std::string& into) override {
    char buf[16384];
    int n = TRY(drive([&] { return SSL_read(conn_->ssl, buf, sizeof buf); }));
    into.append(buf, size_t(n));
    return n > 0;
  }

  bool Available() override {
    if (SSL_pending(conn_->ssl) > 0) return true;
    pollfd p{.fd = conn_->fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) > 0;
  }

  base::Result<void> inTime() const {
    if (deadline_ && Clock::now() >= *deadline_) return base::fail(timedOut());
    return {};
  }

  // Forgets the connection for a new one.
  void fresh() {
    fd_.store(-1);
    conn_.reset();
    reused_ = false;
    lost_ = false;
  }

  std::shared_ptr<Client::Pool> pool_;
  OwnConnPtr conn_;
  std::atomic<int> fd_ = -1;  // for Cancel from another thread
  bool reused_ = false;
  URL url_;
  std::string proxy_;
  std::string ctxKey_, key_;
  bool insecure_ = false;
  std::string head_;
  std::string userAgent_;
  std::chrono::milliseconds timeout_{};
  std::optional<Clock::time_point> deadline_;
  std::function<base::Result<void>()> checkpoint_;
  std::optional<Clock::time_point> wakeBy_;
  std::atomic<bool> stopped_ = false;
  // The connection ended or failed under a read or a write (not the time
  // limit, nor the caller's checkpoint).
  bool lost_ = false;
  ReplyReader reader_{*this, 16384};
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
