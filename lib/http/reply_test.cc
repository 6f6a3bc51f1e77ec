// The own way's reading of replies, against a TLS front on loopback that
// writes the bytes of each reply one at a time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/http/http.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPSTestServer;

// Binds with port 0, so the kernel picks a free port, and getsockname then writes that port back
// into `a`. If bind or listen fails, it returns -1 and leaves `port` untouched.
int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Runs `serve` for each connection accepted on `fd` until `stop`.
class Acceptor {
 public:
  // The thread starts in the constructor's body, not in the initializer list, because it uses mu_,
  // fds_ and conns_, which are declared after thread_ and must exist first. Each accepted
  // connection gets its own thread, so one that is held open does not block the next.
  Acceptor(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        // The short wait lets the loop look at stop_ again about every 50 ms; a blocking accept
        // would leave the destructor stuck in its join.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        conns_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  // The order matters. Joining the accepting thread first means that no connection is added
  // afterwards. The shutdown then wakes threads blocked in a read or a poll, so that their joins
  // return. The descriptors are closed last, since a number closed earlier could be reused while a
  // thread still held it.
  ~Acceptor() {
    stop_.store(true);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : fds_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : fds_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  // Counts the connections accepted so far, ended ones included, because fds_ does not shrink
  // while the acceptor lives.
  int accepted() {
    std::lock_guard lock(mu_);
    return int(fds_.size());
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  // Guards fds_ and conns_ while the accepting thread runs; the destructor walks conns_ without it
  // once that thread is joined.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// The n-th connection answers its requests with the n-th script (the last
// for the later ones), then does what the script says.
struct Script {
  std::vector<std::string> replies;  // kDrop: read the request, close without a byte
  // Close sends TLS's closing alert, Hold keeps the connection open and discards what the client
  // sends, and Endless writes body bytes until the client leaves or the front stops.
  enum Then { Close, Hold, Endless } then = Hold;
};
// Compared by value in talk, where it ends the connection: replies listed after it are not sent,
// and `then` does not apply.
const std::string kDrop = "<drop>";

class ScriptedFront {
 public:
  explicit ScriptedFront(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ctx_, HTTPSTestServer::certFile().c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, HTTPSTestServer::keyFile().c_str(), SSL_FILETYPE_PEM);
    // Created last, because a connection may be accepted at once and its thread uses scripts_ and
    // ctx_.
    acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); });
  }
  // stop_ ends the Hold and Endless loops, and the reset joins the connection threads. Only then
  // can the context go, as those threads create their SSL objects from it.
  ~ScriptedFront() {
    stop_.store(true);
    acceptor_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://localhost:" + std::to_string(port()) + "/x"; }
  int port() const { return acceptor_->port(); }
  int connections() const { return acceptor_->accepted(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until an endless body fills the connection: the reader has more
  // waiting than it could take in one read.
  void awaitFull() {
    // isFull_ is not cleared once set, so a call that comes after the notification returns at
    // once. With a script other than Endless nothing sets it, and the wait would not end.
    std::unique_lock lock(mu_);
    full_.wait(lock, [&] { return isFull_; });
  }

 private:
  void serve(int fd) {
    // A client that refuses a reply leaves in its middle: the write that
    // finds it gone must fail, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this thread alone, and a SIGPIPE goes to the thread whose write raised
    // it, so the write returns an error instead.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Script script;
    {
      std::lock_guard lock(mu_);
      // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1. The list must hold at
      // least one, or size() - 1 wraps around. The script is copied so that the lock is not held
      // during the talk.
      script = scripts_[std::min(next_++, scripts_.size() - 1)];
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) talk(ssl, fd, script);
    SSL_free(ssl);
    // SSL_free leaves a descriptor given by SSL_set_fd open, and the acceptor closes it only when
    // destroyed. The shutdown is what lets the client see the end of the stream now.
    shutdown(fd, SHUT_RDWR);
  }

  void talk(SSL* ssl, int fd, const Script& script) {
    for (const std::string& reply : script.replies) {
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &ch, 1) == 1) head += ch;
      if (!head.ends_with("\r\n\r\n")) return;
      {
        // Recorded before the answer or the drop, so a client that has seen either will find its
        // request in requests(), dropped ones included.
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      if (reply == kDrop) return;  // closed with no word of TLS either
      // One write per byte puts each byte in a TLS record of its own, so a reply can reach the
      // reader split at any point, such as between a CR and its LF.
      for (char c : reply)
        if (SSL_write(ssl, &c, 1) != 1) return;
    }
    if (script.then == Script::Close) {
      SSL_shutdown(ssl);
      return;
    }
    if (script.then == Script::Hold) {
      while (!stop_.load()) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // Requests beyond the script end up here: their bytes are read and thrown away, neither
        // recorded nor answered. A failed read means that the client has left.
        if (poll(&p, 1, 50) > 0) {
          char ch;
          if (SSL_read(ssl, &ch, 1) <= 0) return;
        }
      }
      return;
    }
    // Without blocking, a connection that can take no more shows up as SSL_ERROR_WANT_WRITE, the
    // signal awaitFull needs; a blocking write would simply stall.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string body(16384, 'x');
    while (!stop_.load()) {
      // After WANT_WRITE, OpenSSL expects the same buffer and length again, which holds because
      // `body` does not change between rounds.
      int n = SSL_write(ssl, body.data(), int(body.size()));
      if (n > 0) continue;
      if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE) return;
      {
        std::lock_guard lock(mu_);
        isFull_ = true;
      }
      full_.notify_all();
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      poll(&p, 1, 50);
    }
  }

  std::vector<Script> scripts_;
  SSL_CTX* ctx_;
  // Guards next_, requests_ and isFull_, which the connection threads share with the test's own
  // thread.
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<std::string> requests_;
  bool isFull_ = false;
  std::condition_variable full_;
  std::atomic<bool> stop_ = false;
  std::unique_ptr<Acceptor> acceptor_;  // last: its threads use the rest
};

Request get(const std::string& url) {
  return {.url = url, .caFile = HTTPSTestServer::caFile(), .timeout = 30s};
}

// `body` carries the error of whichever step failed. After a failure before or in the head, status
// stays 0 and headers empty; after one in the body, both are filled in.
struct Got {
  int status = 0;
  Headers headers{};
  base::Result<std::string> body = std::string();
};

// Runs one whole exchange and stops at the first step that fails. The body is read with a limit of
// 1 MiB, and the reply object is gone on return, so a second call starts with the first exchange
// over.
Got fetchOwn(const Client& client, const Request& request) {
  Got got;
  auto r = client.Begin(request, Client::Way::Own);
  if (!r) return {.headers = {}, .body = base::fail(r.error())};
  if (auto head = (*r)->ReadHead(); !head) return {.headers = {}, .body = base::fail(head.error())};
  got.status = (*r)->Status();
  got.headers = (*r)->HeaderFields();
  got.body = (*r)->ReadAll(1 << 20);
  return got;
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The bytes of a reply and what the reader makes of them: the body, or an
// error holding `error`.
TEST(Reply, FramingInterimRepliesAndLineEnds) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    // A part of the expected error text; empty means that the reply must be read successfully.
    std::string error = "";
    // Hold keeps the end of the stream from standing in for correct framing: a reader that misses
    // the body's end waits until its time limit. The cut replies need Close, as the end of the
    // stream is what they test.
    Script::Then then = Script::Hold;
  } cases[] = {
      {"a chunk size that is not hexadecimal", kChunked + "ZZZ\r\n{\"a\":1}\r\n0\r\n\r\n", "",
       "the reply's chunked framing is invalid (a chunk size that is not hexadecimal)"},
      {"a chunk size with a sign", kChunked + "+7\r\n{\"a\":1}\r\n0\r\n\r\n", "",
       "(a chunk size that is not hexadecimal)"},
      {"chunk extensions skipped", kChunked + "7;name=\"v\"\r\n{\"a\":1}\r\n0;last\r\n\r\n",
       "{\"a\":1}"},
      {"an overflowing chunk size", kChunked + "10000000000000007\r\n{\"a\":1}\r\n0\r\n\r\n", "",
       "(a chunk size too large)"},
      {"a size line shorter than its data", kChunked + "3\r\n{\"a\":1}\r\n0\r\n\r\n", "",
       "(no line end after a chunk's data)"},
      {"the trailer read", kChunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "hello"},
      {"a malformed trailer", kChunked + "5\r\nhello\r\n0\r\nno field\r\n\r\n", "",
       "(a malformed trailer)"},
      {"a reply cut inside a chunk", kChunked + "5\r\nhel", "", "the reply ended inside a chunk",
       Script::Close},
      {"the last chunk without its trailer's end", kChunked + "5\r\nhello\r\n0\r\n", "",
       "the reply ended inside a chunk", Script::Close},
      {"100 Continue read past", "HTTP/1.1 100 Continue\r\n\r\n" + kOk, "ok"},
      {"103 Early Hints read past",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\n" +
           kOk,
       "ok"},
      {"a head whose lines end in LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
      {"LF and CRLF mixed", "HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok", "ok"},
      {"chunks after a head in LF", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n",
       "ok"},
      {"two Content-Length values",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", "",
       "the reply's Content-Length values differ"},
      {"two values in one Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", "",
       "the reply's Content-Length values differ"},
      {"equal Content-Length values",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"a Content-Length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", "",
       "the reply's Content-Length is invalid"},
      {"a bare CR in the head", "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 2\r\n\r\nok", "",
       "the reply's header is malformed"},
      {"a status line without a code", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok", "",
       "the reply's header is malformed (the status line)"},
  };
  // Two cases by number: 10000000000000007 in hexadecimal is 2^64 + 7, which would wrap to 7,
  // exactly the length of the data after it, so only the overflow check catches it. A size of 3
  // takes three of the seven bytes and leaves a quote where the line end belongs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFront front({{.replies = {c.reply}, .then = c.then}});
    Got got = fetchOwn(Client(), get(front.url()));
    if (c.error.empty()) {
      ASSERT_TRUE(got.body) << got.body.error().text();
      EXPECT_EQ(*got.body, c.body);
      EXPECT_EQ(got.status, 200);
      // The 103 reply carries a Link field; finding it here would mean that an interim reply's
      // headers had leaked into the final ones.
      for (const auto& [name, value] : got.headers) EXPECT_NE(name, "Link");
    } else {
      ASSERT_FALSE(got.body) << *got.body;
      EXPECT_NE(got.body.error().text().find(c.error), std::string::npos)
          << got.body.error().text();
    }
  }
}

// A connection carries the next request only after a reply framed one way and read whole.
TEST(Reply, AConnectionIsKeptOnlyAfterAReplyReadWhole) {
  struct Case {
    const char* name;
    std::string first;
    bool ok;
    int connections;
  } cases[] = {
      {"a length", kOk, true, 1},
      {"chunks and a trailer", kChunked + "2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n", true, 1},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false,
       2},
      {"both chunks and a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       true, 2},
      {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\n" + kOk, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second request gets the same answer on either connection, so only the connection count
    // shows whether the first one was reused.
    ScriptedFront front({{.replies = {c.first, kOk}}, {.replies = {kOk}}});
    Client client({.keepIdle = 2});
    Got first = fetchOwn(client, get(front.url()));
    EXPECT_EQ(bool(first.body), c.ok);
    Got second = fetchOwn(client, get(front.url()));
    ASSERT_TRUE(second.body) << second.body.error().text();
    EXPECT_EQ(*second.body, "ok");
    // For the reply with both framings the body is read whole, yet two connections are expected,
    // since ReadHead withholds keepAlive_ when Content-Length stands beside Transfer-Encoding.
    EXPECT_EQ(front.connections(), c.connections);
  }
}

// A kept connection that the peer closes on the next request, before a byte
// of its reply, costs that request nothing: it goes again on a new one.
TEST(Reply, AKeptConnectionClosedUnderTheRequestIsRetriedOnce) {
  ScriptedFront front({{.replies = {kOk, kDrop}}, {.replies = {kOk}}});
  Client client({.keepIdle = 2});
  Got first = fetchOwn(client, get(front.url()));
  ASSERT_TRUE(first.body) << first.body.error().text();
  Got second = fetchOwn(client, get(front.url()));
  ASSERT_TRUE(second.body) << second.body.error().text();
  EXPECT_EQ(*second.body, "ok");
  EXPECT_EQ(front.connections(), 2);
  // The first request, the second one as dropped on the kept connection, and its repeat on the new
  // one.
  EXPECT_EQ(front.requests().size(), 3u);

  // Once only: a new connection closed the same way is the request's error.
  ScriptedFront closing({{.replies = {kOk, kDrop}}, {.replies = {kDrop}}});
  Client again({.keepIdle = 2});
  ASSERT_TRUE(fetchOwn(again, get(closing.url())).body);
  EXPECT_FALSE(fetchOwn(again, get(closing.url())).body);
  // A further attempt would raise this to 3, since later connections get the last script again.
  EXPECT_EQ(closing.connections(), 2);
}

TEST(Reply, OneAcceptHeader) {
  ScriptedFront front({{.replies = {kOk, kOk}}});
  Client client({.keepIdle = 1});
  Request json = get(front.url());
  json.headers = {{"Accept", "application/json, */*"}};
  ASSERT_TRUE(fetchOwn(client, json).body);
  ASSERT_TRUE(fetchOwn(client, get(front.url())).body);
  auto requests = front.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto count = [](const std::string& head) {
    size_t n = 0;
    // The colon in the pattern keeps fields such as Accept-Encoding out of the count, and the
    // leading CRLF ties the match to the start of a line.
    for (size_t at = 0; (at = head.find("\r\nAccept:", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count(requests[0]), 1u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nAccept: application/json, */*\r\n"), std::string::npos);
  EXPECT_EQ(count(requests[1]), 1u) << requests[1];
  EXPECT_NE(requests[1].find("\r\nAccept: */*\r\n"), std::string::npos);
}

// A peer that never stops sending still meets the time limit: a read after
// it has run out fails, although bytes are waiting.
TEST(Reply, TheTimeLimitHoldsWhileThePeerKeepsSending) {
  // With neither Content-Length nor Transfer-Encoding the body runs to the close, which this
  // script puts off for as long as the client reads.
  ScriptedFront front({{.replies = {"HTTP/1.1 200 OK\r\n\r\n"}, .then = Script::Endless}});
  Request request = get(front.url());
  request.timeout = 2s;
  auto r = Client().Begin(request, Client::Way::Own);
  ASSERT_TRUE(r) << r.error().text();
  // Taken after Begin has returned, so sleeping until this plus the timeout ends no earlier than a
  // limit that began to count inside Begin.
  auto started = Clock::now();
  auto head = (*r)->ReadHead();
  if (head) {
    front.awaitFull();
    std::this_thread::sleep_until(started + request.timeout);
    auto piece = (*r)->Next();
    ASSERT_FALSE(piece) << "a piece of " << piece->size() << " bytes";
    // On a slow machine the head itself may time out; keeping either error in `head` lets one
    // check below serve both.
    head = base::fail(piece.error());
  }
  EXPECT_NE(head.error().text().find("timed out"), std::string::npos) << head.error().text();
}

// A proxy answering CONNECT with a head in LF alone: the tunnel is open at once.
TEST(Reply, AProxysAnswerInLF) {
  ScriptedFront front({{.replies = {kOk}}});
  int target = front.port();
  // Declared after `front`, so it is destroyed first, while the server it relays to still runs.
  // Its shutdown of the client's socket is also what ends the relay's poll, which has no time
  // limit.
  Acceptor proxy([target](int c) {
    std::string ask;
    char ch;
    while (!ask.ends_with("\r\n\r\n") && recv(c, &ch, 1, 0) == 1) ask += ch;
    int up = testsupport::DialLoopback(target);
    if (up < 0) return;
    // In TLS the client speaks first, so the proxy sends nothing more by itself; a client still
    // waiting for a CRLF blank line would hang here.
    const std::string answer = "HTTP/1.1 200 Connection established\n\n";
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    char buf[16384];
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (poll(p, 2, -1) > 0) {
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        // Any event counts, not just POLLIN: on a hang-up or an error the recv returns 0 or less,
        // which closes the tunnel.
        if (!p[i].revents) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    // Only the upstream socket is closed here; `c` belongs to the acceptor.
    close(up);
  });
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // Either spelling in the caller's environment could exempt localhost and let the request bypass
  // the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Request request = get(front.url());
  request.proxy = Proxy::FromEnvironment;
  Got got = fetchOwn(Client(), request);
  // The environment is shared by the whole process, so a proxy left set could affect later tests.
  unsetenv("https_proxy");
  ASSERT_TRUE(got.body) << got.body.error().text();
  EXPECT_EQ(*got.body, "ok");
}

}  // namespace
}  // namespace http
