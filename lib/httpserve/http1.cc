// HTTP/1.1: requests on one connection one after the other, bodies with a
// Content-Length or chunked, chunked answers when the length is not known so
// that trailers can follow.
//
// Threads:
// - The connection's thread, a thread of the pool (serveConnection): it
//   reads each request's head, runs the handler itself (answer()), drains
//   what the handler left of the body, and waits for the next request; on
//   a switch to HTTP/2 it returns the hand-over and serves HTTP/2 next, on
//   the same thread.
// - The handler's own threads, if it makes any: Request and Response may
//   be used from any of them while the handler runs. One thread at a time
//   reads the body (Body1Request::read, which reads the connection's
//   buffer and socket); close() and onCancel() may come from any thread,
//   and the Response's calls are serialized by its lock.
// - The accept loop: it cuts a head that takes too long and, at the
//   connection limit with a client waiting, the head that began first or
//   the wait of the connection that has had nothing under way the longest,
//   by marking the HeadClock and shutting the socket's reading side; the
//   reading thread sees the end of the bytes (endHead and awaitNext tell
//   why). answered() marks the connection idle for it, from whichever
//   thread sends an answer's last bytes.
// - Another connection's thread, of either protocol, whose wait for a body
//   (or whose request past the handlers) makes this body's wait give way
//   (giveWay, under the server's lock of the waits for bodies).
// - The watcher's thread fires the cancellation of a request whose handler
//   asked for it (onCancel) when the peer closes or resets the connection;
//   the functions a handler gave run there. Server::Close's thread shuts
//   the socket down and fires every watch (Watcher::stop).
//
// Who owns what:
// - The socket is the server's (Server::Core::connections): the
//   connection's task serves it and closes it once served, after the
//   watcher has let go of it (or HTTP/2 does, once handed over). The
//   accept loop and Close may shut it down; the loop closes it only when
//   no thread could be had to serve it.
// - An HTTP1Connection lives on the stack of the connection's task, until
//   serve() returns; its destructor unwatches a watch it parked, before
//   the socket is closed or handed to HTTP/2. It refers to the Context
//   and to its HeadClock, which the task holds (through Server::Core, and
//   a shared_ptr the accept loop keeps too).
// - An Exchange, with the request's Response1 and Body1Request, lives on
//   the stack of serve()'s loop for one request: from its request line
//   until its answer is sent and its body drained. What a handler keeps
//   of them past its return points at nothing.
// - A request's CancelSignal is held by Body1Request::cancel_ and, while
//   watched, by the watcher; done() disarms it and parks the watch for the
//   connection's next request, or unwatches it once the connection goes.
// - A Body1Request is among the server's waits for bodies (BodyWaits) only
//   while fill() waits on the socket for it, which enters and leaves.
//
// Fields:
// - HTTP1Connection's are all without a lock, the reading thread's: the
//   connection's thread, or the handler's thread that reads the body. The
//   one read from elsewhere: answered() reads the buffer's position from a
//   writer's thread once the body has been read whole (Body1Request::ended,
//   atomic, is set after the last read moved the buffer), and nothing
//   reads the socket again until the handler returns.
// - Body1Request: framing, left, expectContinue, broken, brokenError_ and
//   moved_ are set on the connection's thread before the handler runs, and
//   are then the reading thread's; `ended` is atomic; closeMu_ guards
//   closed_, gaveWay_ and cancel_.
// - Response1: mu_ guards everything it changes and its sends on the
//   socket (the 100 Continue too, which the body's reading thread sends),
//   with Response's started_ (which runHandler reads, with no lock, once
//   the handler has returned); head_, close_ and req_ are set (setMode)
//   before the handler runs and only read after.
// - The Context's counts are atomic; its locks are taken as internal.h
//   says.
//
// Lock order, every lock taken while another is held:
// - Body1Request::closeMu_, then the watcher's locks: a shard's (narrow in
//   close() and giveWay(), unwatch or park in done(), and onCancel's
//   watch) and its start lock (onCancel's watch, the first one of the
//   server); then the signal's lock (done()'s disarm, and the signal that a
//   stopped watcher fires at once in watch(), which has no function yet).
//   onCancel's add comes once closeMu_ is let go: a signal that has fired
//   already runs the handler's function at once, and the function may
//   close or read the request.
// - Context::bodyWaits's lock, then closeMu_ and, under it, a shard's lock
//   (giveWay, told by another thread's wait or by awaitHandler's
//   evictOldest). closeMu_ is never held when bodyWaits's lock is taken:
//   fill() enters and leaves the waits holding no lock.
// - Response1::mu_ takes no lock under it: it sends on the socket (which
//   may block for the send time; the 100 Continue is sent under it, from the
//   body's reading thread) and answered() tells the accept loop with
//   an atomic and a write to its wake-up. answerInstead() takes it on the
//   reading thread, with no lock held.
// - The Waiter of awaitHandler: its lock is taken alone, by handlerFreed
//   (leaveHandler calls it once Context::waitMu is let go), and the waiting
//   thread holds it only in its wait.
//
// With no lock held: the handler (runHandler), enterHandler, awaitHandler
// and leaveHandler (waitMu, idleMu and bodyWaits's lock each taken alone),
// the reads of the socket (fill), refuse() and its drain, and the hand-over
// to HTTP/2.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lib/httpserve/internal.h"

namespace httpserve::internal {
namespace {

// The body of an Upgrade request is read whole before the switch; a larger
// one keeps the request on HTTP/1.1, as a server may.
constexpr uint64_t kMaxUpgradeBody = 1 << 20;
constexpr std::string_view kPrefaceRest = "\r\nSM\r\n\r\n";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The first value of `name` (lower case), or "": Request::value without a copy.
std::string_view firstValue(const Fields& headers, std::string_view name) {
  for (const auto& f : headers)
    if (f.name == name) return f.value;
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// No control character, space or DEL: those end a target or hide a second
// one behind it.
bool isTarget(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c == 127) return false;
  return true;
}

// No control byte but the tab: a peer on the way may end the value at one,
// or refuse the request for it after this end has relayed it.
bool isFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// A field line, of the head or of the trailers: a token for the name and a
// value with no CR, LF or NUL inside. A line folded onto the one before it,
// or a value with one of those, is read as two fields by some peer on the way
// and as one by another: that is how a header is smuggled past a proxy.
bool isFieldLine(std::string_view line) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos && isToken(line.substr(0, colon)) &&
         isFieldValue(line.substr(colon + 1));
}

// Whether the comma-separated list `value` holds `word`, in any case.
bool listHas(std::string_view value, std::string_view word) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (equalsLower(item, word)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string rejection(int status, std::string_view why) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason(status), why.size(), why);
}

void reject(HTTP1Connection& conn, int status, std::string_view why) {
  (void)conn.sendAll(rejection(status, why));
}

class Body1Request;
// Whether the request's body has all been read, so that nothing of the
// request is under way; any thread may ask.
bool bodyRead(const Body1Request& req);

class Response1 : public Response {
 public:
  Response1(HTTP1Connection& conn, bool head, bool close)
      : conn_(conn), head_(head), close_(close) {}
  void setMode(bool head, bool close, const Body1Request& req) {
    head_ = head;
    close_ = close;
    req_ = &req;
  }

  base::Result<void> start(int status, const Fields& headers) override {
    std::lock_guard lock(mu_);
    return startLocked(status, headers);
  }

  base::Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (!started_) TRY(startLocked(200, {}));
    if (failed_) return base::failf("the connection was closed");
    if (bodyless_ || data.empty()) return {};
    if (chunked_) {
      char size[24];
      auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
      pending_.append(size, end).append("\r\n");
      pending_ += data;
      pending_ += "\r\n";
    } else {
      pending_ += data;
      written_ += data.size();
    }
    if (pending_.size() >= 16 * 1024) return flushLocked();
    return {};
  }

  base::Result<void> flush() override {
    std::lock_guard lock(mu_);
    return flushLocked();
  }

  base::Result<void> finish(const Fields& trailers) override {
    std::lock_guard lock(mu_);
    if (complete_) return failed_ ? base::failf("the connection was closed") : base::Result<void>{};
    if (!started_) TRY(startLocked(200, {}));
    complete_ = true;
    if (chunked_) {
      pending_ += "0\r\n";
      for (const auto& f : trailers) pending_ += fmt::format("{}: {}\r\n", f.name, f.value);
      pending_ += "\r\n";
    }
    return flushLocked();
  }

  void abort() override {
    std::lock_guard lock(mu_);
    failed_ = true;
    complete_ = true;
  }

  // Answers in the handler's place, when the request turned out malformed
  // before the handler answered; the handler's own answer then fails. The
  // connection ends after it.
  void answerInstead(int status, std::string_view why) {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    complete_ = true;
    failed_ = true;
    (void)conn_.sendAll(rejection(status, why));
  }

  bool failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  // Asks the client for the body it holds back, unless the answer has begun
  // to go: a 100 after it would be read as the next request's answer.
  base::Result<void> sendContinue() {
    std::lock_guard lock(mu_);
    if (sentFinal_ || failed_) return {};
    return conn_.sendAll("HTTP/1.1 100 Continue\r\n\r\n");
  }

 private:
  base::Result<void> startLocked(int status, const Fields& headers) {
    if (started_) {
      if (failed_) return base::failf("the connection was closed");
      return base::failf("the response has started already");
    }
    started_ = true;
    bool hasLength = false;
    std::string& out = pending_;
    size_t size = 64;
    for (const auto& f : headers) size += f.name.size() + f.value.size() + 4;
    out.reserve(out.size() + size);
    char code[16];
    auto [end, ec] = std::to_chars(code, code + sizeof code, status);
    out.append("HTTP/1.1 ").append(code, end).append(" ").append(reason(status)).append("\r\n");
    for (const auto& f : headers) {
      if (isConnectionHeader(f.name)) continue;
      if (equalsLower(f.name, "content-length")) {
        hasLength = true;
        uint64_t n = 0;
        auto [last, err] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
        if (err == std::errc() && last == f.value.data() + f.value.size()) length_ = n;
      }
      out.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    bodyless_ = head_ || status == 204 || status == 304 || status < 200;
    final_ = status >= 200;
    chunked_ = !bodyless_ && !hasLength;
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (close_) out += "Connection: close\r\n";
    out += "\r\n";
    return {};
  }

  base::Result<void> flushLocked() {
    if (failed_) return base::failf("the connection was closed");
    if (pending_.empty()) return {};
    // With these bytes the client has its whole answer: the connection has
    // had nothing under way since they went, not since this thread came back
    // to wait, which on a loaded machine may be after a newer client's answer.
    if (!idle_ && !close_ && req_ && bodyRead(*req_) &&
        (complete_ || (final_ && (bodyless_ || (length_ && written_ >= *length_))))) {
      idle_ = true;
      conn_.answered();
    }
    auto sent = conn_.sendAll(pending_);
    if (final_) sentFinal_ = true;
    pending_.clear();
    if (!sent) failed_ = true;
    return sent;
  }

  HTTP1Connection& conn_;
  std::mutex mu_;
  bool head_;
  bool close_;
  bool failed_ = false;
  bool complete_ = false;
  bool bodyless_ = false;
  bool chunked_ = false;
  bool final_ = false;      // not an interim answer
  bool sentFinal_ = false;  // bytes of the final answer went
  bool idle_ = false;       // the connection was marked as having nothing under way
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;  // of a body not chunked
  const Body1Request* req_ = nullptr;
  std::string pending_;
};

class Body1Request : public Request, public BodyWaiter {
 public:
  Body1Request(HTTP1Connection& conn, Response1& res) : conn_(conn), res_(res) {}

  enum class Framing { None, Length, Chunked };
  Framing framing = Framing::None;
  uint64_t left = 0;  // of the body (Length) or the current chunk (Chunked)
  // Set by the reading thread; close() reads it from any other.
  std::atomic<bool> ended = false;
  bool broken = false;
  bool expectContinue = false;

  base::Result<size_t> read(char* buf, size_t n) override {
    if (broken) return base::fail(brokenError_);
    if (ended || framing == Framing::None || n == 0) return 0;
    // The connection's waits for the peer are this body's while it reads.
    struct Reading {
      HTTP1Connection& conn;
      ~Reading() { conn.readingBody(nullptr, {}); }
    } reading{conn_};
    conn_.readingBody(this, moved_);
    auto got = readBody(buf, n);
    if (got && *got > 0) moved_ = std::chrono::steady_clock::now();
    return got;
  }

  void giveWay() override {
    std::lock_guard lock(closeMu_);
    gaveWay_ = true;
    // Its own end of the reading side would look like the peer's; the
    // connection goes after its answer, so it is watched no more.
    if (cancel_) conn_.context().watcher.narrow(conn_.fd());
    closed_ = true;
    conn_.shutdownRead();
  }

  // The handler begins.
  void begin() { moved_ = std::chrono::steady_clock::now(); }

  void close() override {
    std::lock_guard lock(closeMu_);
    if (closed_ || ended || framing == Framing::None) return;
    closed_ = true;
    // Our own end of the reading side would look like the peer's.
    if (cancel_) conn_.context().watcher.narrow(conn_.fd());
    // The body cannot be skipped without reading it: the connection goes.
    conn_.shutdownRead();
  }

  void onCancel(std::function<void()> f) override {
    std::shared_ptr<CancelSignal> cancel;
    {
      std::lock_guard lock(closeMu_);
      if (!cancel_) {
        cancel_ = std::make_shared<CancelSignal>();
        conn_.context().watcher.watch(conn_.fd(), cancel_, closed_);
      }
      cancel = cancel_;
    }
    // With the lock let go: a signal that has fired runs `f` here, and `f`
    // may close the request or read it.
    cancel->add(std::move(f));
  }

  // The handler has returned.
  void done() {
    std::lock_guard lock(closeMu_);
    if (!cancel_) return;
    cancel_->disarm();
    // A connection that goes on keeps its socket watched for the next
    // request: two calls into the kernel fewer for each.
    if (closed_)
      conn_.context().watcher.unwatch(conn_.fd());
    else
      conn_.parkWatch(cancel_);
  }
  bool closed() {
    std::lock_guard lock(closeMu_);
    return closed_;
  }

  // Reads the rest, so that the connection can carry the next request.
  bool drain() {
    if (closed()) return false;
    char sink[8192];
    for (;;) {
      auto got = read(sink, sizeof sink);
      if (!got) return false;
      if (*got == 0) return true;
    }
  }

 private:
  base::Result<size_t> readBody(char* buf, size_t n) {
    if (expectContinue) {
      expectContinue = false;
      TRY(res_.sendContinue());
    }
    if (framing == Framing::Chunked && left == 0) {
      auto size = nextChunk();
      if (!size) return fail(conn_.closed() ? "" : size.error().text());
      if (*size == 0) {
        ended = true;
        return 0;
      }
      left = *size;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
    auto got = conn_.readSome(buf, want);
    if (!got || *got == 0) return fail("");
    left -= *got;
    if (left == 0 && framing == Framing::Length) ended = true;
    if (left == 0 && framing == Framing::Chunked) {
      auto crlf = conn_.readLine();
      if (!crlf && conn_.closed()) return fail("");
      if (!crlf || !crlf->empty()) return fail("malformed chunk in the request body");
    }
    return *got;
  }

  // A body that the peer cut short, or (with `malformed` set) one that broke
  // the chunked framing: the client's fault, answered 400 when the handler
  // has not answered yet.
  std::unexpected<base::Error> fail(const std::string& malformed) {
    broken = true;
    if (malformed.empty() && (conn_.timedOut() || gaveWay())) {
      // The client holds the handler for nothing.
      brokenError_ = base::Error("the client sent no more of the request body");
      res_.answerInstead(408, "the request body took too long\n");
    } else if (malformed.empty()) {
      brokenError_ = base::Error("the request body was cut short");
    } else {
      brokenError_ = base::Error::withDetail(malformed, MalformedBody{});
      res_.answerInstead(400, malformed + "\n");
    }
    return base::fail(brokenError_);
  }

  base::Result<uint64_t> nextChunk() {
    std::string line = TRY(conn_.readLine());
    std::string_view size = line;
    size = trim(size.substr(0, size.find(';')));
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size())
      return base::failf("malformed chunk size in the request body");
    if (value == 0) {
      // The trailers of the request, which nothing here uses, but which a
      // peer on the way reads as the head's fields.
      for (size_t i = 0;; i++) {
        std::string t = TRY(conn_.readLine());
        if (t.empty()) break;
        if (i >= bounds::kMaxFields) return base::failf("too many request trailers");
        if (!isFieldLine(t)) return base::failf("malformed request trailer");
      }
    }
    return value;
  }

  friend bool bodyRead(const Body1Request& req);

  bool gaveWay() {
    std::lock_guard lock(closeMu_);
    return gaveWay_;
  }

  HTTP1Connection& conn_;
  Response1& res_;
  base::Error brokenError_;
  std::mutex closeMu_;
  bool closed_ = false;
  bool gaveWay_ = false;  // its wait for the body gave way to another's
  std::shared_ptr<CancelSignal> cancel_;
  // When the body last moved, or the handler began.
  std::chrono::steady_clock::time_point moved_ = std::chrono::steady_clock::now();
};

// `ended` is set after the last read of the body has moved the connection's
// buffer, so that a thread that sees it may look at the buffer too.
bool bodyRead(const Body1Request& req) {
  return req.framing == Body1Request::Framing::None || req.ended;
}

}  // namespace

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    if (c != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

bool isConnectionHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",       "keep-alive",
                                                "proxy-connection", "upgrade",
                                                "http2-settings",   "transfer-encoding"};
  for (std::string_view k : kNames)
    if (equalsLower(name, k)) return true;
  return false;
}

std::optional<std::string> decodeBase64URL(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

void HTTP1Connection::shutdownRead() { ::shutdown(fd_, SHUT_RD); }

namespace {

void setReadTimeout(int fd, std::chrono::milliseconds ms) {
  ::timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

void HTTP1Connection::readingBody(BodyWaiter* w, std::chrono::steady_clock::time_point moved) {
  bodyWaiter_ = w;
  bodyMoved_ = moved;
  if (w && !bodyTimeoutSet_ && ctx_.options.bodyTimeout != ctx_.options.idleTimeout) {
    setReadTimeout(fd_, ctx_.options.bodyTimeout);
    bodyTimeoutSet_ = true;
  }
}

bool HTTP1Connection::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[16 * 1024];
  // A wait for the body counts among the server's, and may be told to give
  // way to another.
  struct Wait {
    Context& ctx;
    uint64_t id = 0;
    ~Wait() {
      if (id) ctx.bodyWaits.leave(id);
    }
  } wait{ctx_};
  if (bodyWaiter_) wait.id = ctx_.bodyWaits.enter(bodyMoved_, bodyWaiter_, ctx_.bodyWaitBound());
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    received_ += static_cast<size_t>(n);
    return true;
  }
}

base::Result<std::string> HTTP1Connection::readLine() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > bounds::kMaxField + 1)
        return base::fail(base::Error::withDetail("line too long", LineTooLong{}));
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > bounds::kMaxField + 1)
      return base::fail(base::Error::withDetail("line too long", LineTooLong{}));
    if (!fill()) return base::failf("connection closed");
  }
}

base::Result<size_t> HTTP1Connection::readSome(char* buf, size_t n) {
  if (pos_ == buf_.size() && !fill()) return 0;
  size_t take = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

base::Result<void> HTTP1Connection::sendAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::failf("send: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::nullopt_t HTTP1Connection::headLost(bool cut) {
  if (cut && received_ > headFrom_) reject(*this, 408, "the request head took too long\n");
  return std::nullopt;
}

void HTTP1Connection::refuse(int status, std::string_view why) {
  reject(*this, status, why);
  // Closing a socket with bytes unread resets the connection, and the reset
  // overtakes the answer: the rest of what the peer sends is read and
  // dropped first, for a short while and a bounded amount.
  ::shutdown(fd_, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char sink[16 * 1024];
  for (size_t dropped = 0; dropped < (1 << 20);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

void HTTP1Connection::answered() {
  // A next request read already is under way.
  if (pos_ < buf_.size()) return;
  int64_t none = HeadClock::kNone;
  if (head_.idle.compare_exchange_strong(none, HeadClock::now())) ctx_.idleNow();
}

bool HTTP1Connection::awaitNext() {
  // Nothing under way: at the connection limit this one gives way. Most
  // answers marked it so as their last bytes went; one sent before the
  // request's body had all come is marked now.
  answered();
  if (bodyTimeoutSet_) {
    setReadTimeout(fd_, ctx_.options.idleTimeout);
    bodyTimeoutSet_ = false;
  }
  bool more = pos_ < buf_.size() || fill();
  return HeadClock::clear(head_.idle) && more;
}

namespace {

// One request of a connection, read a step at a time; each step is false
// when the connection ends.
class Exchange {
 public:
  explicit Exchange(HTTP1Connection& conn)
      : conn_(conn), res_(conn, false, false), req_(conn, res_) {}

  // The request line, stray line breaks before it skipped on the same
  // deadline.
  bool readRequestLine() {
    do {
      auto got = conn_.readLine();
      if (!got) return lineLost(got.error(), 414, "the request line is too long\n");
      line_ = std::move(*got);
    } while (line_.empty());
    return true;
  }

  bool isPreface() const { return line_ == "PRI * HTTP/2.0"; }

  // The rest of the HTTP/2 preface, which HTTP/2 reads whole.
  std::optional<Handover> preface() {
    std::string rest(kPrefaceRest.size(), '\0');
    size_t got = 0;
    while (got < rest.size()) {
      auto n = conn_.readSome(rest.data() + got, rest.size() - got);
      if (!n || *n == 0) return conn_.headLost(!conn_.endHead());
      got += *n;
    }
    if (!conn_.endHead() || rest != kPrefaceRest) return std::nullopt;
    Handover h;
    h.pending = "PRI * HTTP/2.0\r\n" + rest + conn_.takeBuffered();
    return h;
  }

  bool readHead() {
    size_t sp1 = line_.find(' ');
    size_t sp2 = line_.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return refuse(400, "malformed request line\n");
    req_.method = line_.substr(0, sp1);
    req_.target = line_.substr(sp1 + 1, sp2 - sp1 - 1);
    version_ = line_.substr(sp2 + 1);
    if (!isToken(req_.method) || !isTarget(req_.target) ||
        (version_ != "HTTP/1.1" && version_ != "HTTP/1.0"))
      return refuse(400, "malformed request line\n");
    bool ok = true;
    int hosts = 0;
    size_t list = 0;
    // Room for the fields of most requests, taken once.
    req_.headers.reserve(16);
    for (size_t i = 0;; i++) {
      auto h = conn_.readLine();
      if (!h) return lineLost(h.error(), 431, "a request header field is too large\n");
      if (h->empty()) break;
      if (i >= bounds::kMaxFields) {
        if (!conn_.endHead()) return (conn_.headLost(true), false);
        return refuse(431, "too many request header fields\n");
      }
      if (!isFieldLine(*h)) {
        ok = false;
        break;
      }
      size_t colon = h->find(':');
      std::string_view value = trim(std::string_view(*h).substr(colon + 1));
      std::string name = lower(std::string_view(*h).substr(0, colon));
      // What HTTP/2 would count, so that the head can go on as one.
      list += bounds::fieldCost(name.size(), value.size());
      if (list > bounds::kMaxFieldList) {
        if (!conn_.endHead()) return (conn_.headLost(true), false);
        return refuse(431, "the request header fields are too large\n");
      }
      hosts += name == "host";
      req_.headers.push_back({std::move(name), std::string(value)});
    }
    if (!conn_.endHead()) return (conn_.headLost(true), false);
    if (!ok) return refuse(400, "malformed header\n");
    // Two peers on the way could each take a different one for the host.
    if (hosts > 1) return refuse(400, "more than one Host header\n");
    req_.authority = req_.value("host");
    return true;
  }

  // Body framing. A request with both framings, or with differing lengths,
  // is refused: a server and a proxy reading it differently is how requests
  // are smuggled.
  bool frameBody() {
    auto lengths = req_.values("content-length");
    auto codings = req_.values("transfer-encoding");
    if (!codings.empty()) {
      // Chunked is the one coding understood here; a body under any other
      // would be passed on still coded, as if it were plain.
      int chunked = 0, other = 0;
      for (const auto& value : codings) {
        std::string_view list = value;
        while (!list.empty()) {
          size_t comma = list.find(',');
          std::string_view item = trim(list.substr(0, comma));
          if (equalsLower(item, "chunked"))
            chunked++;
          else if (!item.empty())
            other++;
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
      if (other) return refuse(501, "unsupported transfer coding\n");
      if (!lengths.empty() || chunked != 1) return refuse(400, "malformed transfer coding\n");
      req_.framing = Body1Request::Framing::Chunked;
    } else if (!lengths.empty()) {
      bool same = std::all_of(lengths.begin(), lengths.end(),
                              [&](const std::string& l) { return l == lengths[0]; });
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(lengths[0].data(), lengths[0].data() + lengths[0].size(), n);
      if (!same || lengths[0].empty() || ec != std::errc() ||
          end != lengths[0].data() + lengths[0].size())
        return refuse(400, "malformed content length\n");
      // Repeats of the one length go no further than here.
      if (lengths.size() > 1) {
        bool seen = false;
        std::erase_if(req_.headers, [&](const Field& f) {
          if (f.name != "content-length") return false;
          return std::exchange(seen, true);
        });
      }
      req_.framing = n > 0 ? Body1Request::Framing::Length : Body1Request::Framing::None;
      req_.left = n;
    }
    req_.hasBody = req_.framing != Body1Request::Framing::None;
    req_.expectContinue = equalsLower(firstValue(req_.headers, "expect"), "100-continue");
    for (const auto& c : req_.values("connection")) connection_ += c + ",";
    close_ = version_ == "HTTP/1.0" ? !listHas(connection_, "keep-alive")
                                    : listHas(connection_, "close");
    return true;
  }

  // The Upgrade form of HTTP/2. The request's body comes whole before the
  // switch, so it is read first; a chunked body stays on HTTP/1.1.
  enum class Upgrade { No, Yes, Failed };
  Upgrade upgrade(Handover& h) {
    if (!equalsLower(firstValue(req_.headers, "upgrade"), "h2c") ||
        !listHas(connection_, "upgrade") || !listHas(connection_, "http2-settings") ||
        req_.values("http2-settings").size() != 1 ||
        req_.framing == Body1Request::Framing::Chunked || req_.left > kMaxUpgradeBody)
      return Upgrade::No;
    auto settings = decodeBase64URL(req_.value("http2-settings"));
    if (!settings) return Upgrade::No;
    h.upgraded = true;
    h.settings = *settings;
    h.body.resize(static_cast<size_t>(req_.left));
    size_t got = 0;
    req_.expectContinue = false;
    while (got < h.body.size()) {
      auto n = req_.read(h.body.data() + got, h.body.size() - got);
      if (!n || *n == 0) return Upgrade::Failed;
      got += *n;
    }
    if (!conn_.sendAll("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                       "Upgrade: h2c\r\n\r\n"))
      return Upgrade::Failed;
    h.method = req_.method;
    h.target = req_.target;
    h.authority = req_.authority;
    // The fields of this hop end here, with those that Connection names.
    for (auto& f : req_.headers)
      if (!isConnectionHeader(f.name) && !listHas(connection_, f.name)) h.headers.push_back(f);
    h.pending = conn_.takeBuffered();
    return Upgrade::Yes;
  }

  // Runs the handler; whether the connection can carry the next request.
  bool answer() {
    Context& ctx = conn_.context();
    res_.setMode(req_.method == "HEAD", close_, req_);
    if (!ctx.enterHandler() && !awaitHandler(ctx))
      return refuse(503, "too many requests at once\n");
    req_.begin();
    runHandler(ctx.handler, req_, res_);
    req_.done();
    ctx.leaveHandler();
    return !res_.failed() && !close_ && req_.drain();
  }

 private:
  bool refuse(int status, std::string_view why) {
    conn_.refuse(status, why);
    return false;
  }

  // Past the handlers, a request waits for one only while handlers wait
  // for bodies, which give way to it in turn, the one whose body moved the
  // least recently first; false when none does, or at the handlers' wait.
  bool awaitHandler(Context& ctx) {
    struct Waiter : HandlerWaiter {
      std::mutex mu;
      std::condition_variable cv;
      bool told = false;
      void handlerFreed() override {
        std::lock_guard lock(mu);
        told = true;
        cv.notify_all();
      }
    };
    auto waiter = std::make_shared<Waiter>();
    const auto until = std::chrono::steady_clock::now() + ctx.options.handlerWait;
    for (;;) {
      if (!ctx.bodyWaits.evictOldest()) return false;
      ctx.awaitHandler(waiter);
      if (ctx.enterHandler()) return true;
      std::unique_lock lock(waiter->mu);
      if (!waiter->cv.wait_until(lock, until, [&] { return waiter->told; })) return false;
      waiter->told = false;
      lock.unlock();
      if (ctx.enterHandler()) return true;
    }
  }

  // A line of the head that did not come: too long, cut by the accept
  // loop, or the peer gone.
  bool lineLost(const base::Error& err, int status, std::string_view why) {
    bool cut = !conn_.endHead();
    if (!cut && err.as<LineTooLong>()) return refuse(status, why);
    conn_.headLost(cut);
    return false;
  }

  HTTP1Connection& conn_;
  Response1 res_;
  Body1Request req_;
  std::string line_, version_, connection_;
  bool close_ = false;
};

}  // namespace

std::optional<Handover> HTTP1Connection::serve() {
  for (bool first = true;; first = false) {
    // A kept-alive connection waits for its next request under the idle
    // timeout; the deadline of the head runs from its first byte.
    if (!first && !awaitNext()) return std::nullopt;
    beginHead();
    Exchange ex(*this);
    if (!ex.readRequestLine()) return std::nullopt;
    if (ex.isPreface()) return ex.preface();
    if (!ex.readHead() || !ex.frameBody()) return std::nullopt;
    Handover h;
    switch (ex.upgrade(h)) {
      case Exchange::Upgrade::Yes:
        return h;
      case Exchange::Upgrade::Failed:
        return std::nullopt;
      case Exchange::Upgrade::No:
        break;
    }
    if (!ex.answer()) return std::nullopt;
  }
}

}  // namespace httpserve::internal
