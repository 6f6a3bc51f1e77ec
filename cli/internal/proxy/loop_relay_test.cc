#include "cli/internal/proxy/loop_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/httpserve/upstream.h"
#include "lib/httpserve/wire_test.h"
#include "tests/proxy/relay_fixture.h"

namespace tovra::proxy {
namespace {

using namespace std::chrono_literals;
using testing::RelayTest;

// The server's event loops serve the plain requests they claim.
class LoopRelayTest : public RelayTest {
 protected:
  void SetUp() override { loops = 2; }
  // An HTTP/2 client of the proxy, as a browser's connection is.
  httpserve::Upstream& client() {
    if (!client_)
      client_ = std::make_unique<httpserve::Upstream>(
          httpserve::Upstream::Options{.host = fmt::format("127.0.0.1:{}", port())});
    return *client_;
  }
  // "STATUS BODY" of a request without a body.
  std::string get(const std::string& path, httpserve::Fields headers = {}) {
    auto s = client().Open("GET", path, headers, false);
    if (!s) return "open: " + s.error().text();
    httpserve::Fields got;
    auto status = (*s)->Head(got);
    if (!status) return "head: " + status.error().text();
    std::string body, piece;
    for (;;) {
      auto more = (*s)->Read(piece);
      if (!more) return "read: " + more.error().text();
      if (!*more) break;
      body += piece;
    }
    return fmt::format("{} {}", *status, body);
  }

 private:
  std::unique_ptr<httpserve::Upstream> client_;
};

// An upstream whose handler is given in the test, with small bounds on what
// its server holds, so that what the proxy holds shows in how far the
// handler gets.
class TestUpstream {
 public:
  explicit TestUpstream(httpserve::Handler handler) {
    server_ = std::move(*httpserve::Server::Listen("127.0.0.1", 0, {.maxHeldAnswers = 256 << 10}));
    thread_ = std::thread([this, handler = std::move(handler)] { (void)server_->Serve(handler); });
  }
  ~TestUpstream() {
    server_->Close();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<httpserve::Server> server_;
  std::thread thread_;
};

// A gate that a handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Until `count` has not moved for a second: how far a stream got before
// what holds it back stopped it.
size_t settled(const std::atomic<size_t>& count) {
  for (size_t last = SIZE_MAX;;) {
    size_t now = count.load();
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(1s);
  }
}

// What the loops leave to the server's handlers is served there as before:
// gRPC calls, requests whose token is not at hand (the pool renews it, and
// the next request finds it), requests of HTTP/1.1.
TEST_F(LoopRelayTest, RequestsTheLoopsDoNotClaimAreServedByThePool) {
  tokenCached = false;
  start();
  struct Case {
    const char* name;
    std::string path;
    httpserve::Fields headers;
    int pooled;  // after it
  };
  const Case cases[] = {
      {"the token not at hand", "/a", {}, 1},
      {"the token at hand", "/b", {}, 1},
      {"a refusal", "/c", {{"origin", "http://evil.example"}}, 2},
      {"after a refusal", "/d", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = get(c.path, c.headers);
    EXPECT_TRUE(got.starts_with(c.headers.empty() ? "200 GET " + c.path : "403")) << got;
    EXPECT_EQ(pooled(), c.pooled);
  }
  auto r = curl({"--http1.1"}, "/e");
  EXPECT_NE(r.out.find("GET /e 0"), std::string::npos) << r.out;
  EXPECT_EQ(pooled(), 3);
  EXPECT_EQ(log(),
            "Proxying HTTP GET /a\nProxying HTTP GET /b\nProxying HTTP GET /d\n"
            "Proxying HTTP GET /e\n");
}

// Behind a standard error that takes nothing the loops queue no line past
// the bound: the next request goes to the pool, which waits for room, and
// every line comes in the order the requests were relayed.
TEST_F(LoopRelayTest, AFullStandardErrorSendsRequestsToThePoolAndLinesKeepTheirOrder) {
  lineBound = 16;
  start();
  holdLines();
  // Its line is being written, and stays counted until it is.
  EXPECT_EQ(get("/one"), "200 GET /one 0");
  EXPECT_EQ(pooled(), 0);
  std::string second;
  std::atomic<bool> answered = false;
  std::thread waiting([&] {
    second = get("/two");
    answered = true;
  });
  // Served by the pool, whose line waits for room, and so does its answer.
  while (pooled() == 0 && !answered) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(answered) << "a line was queued past the bound";
  releaseLines();
  waiting.join();
  EXPECT_EQ(second, "200 GET /two 0");
  EXPECT_EQ(get("/three"), "200 GET /three 0");
  EXPECT_EQ(pooled(), 1);
  EXPECT_EQ(log(), "Proxying HTTP GET /one\nProxying HTTP GET /two\nProxying HTTP GET /three\n");
}

// An upstream that reads nothing of a large body holds the client back:
// what the client got to send is what the windows and buffers on the way
// hold, not the body; once the upstream reads, all of it comes.
TEST_F(LoopRelayTest, AnUpstreamThatReadsSlowlyHoldsTheClientsBodyBack) {
  constexpr size_t kBody = 64 << 20;
  Gate gate;
  std::atomic<size_t> received = 0;
  TestUpstream up([&](httpserve::Request& req, httpserve::Response& res) {
    gate.wait();
    char buf[65536];
    for (;;) {
      auto n = req.read(buf, sizeof buf);
      if (!n || !*n) break;
      received += *n;
    }
    (void)res.start(200, {});
    (void)res.write(std::to_string(received.load()));
  });
  start({}, true, up.port());
  auto s = client().Open("POST", "/up", {}, true);
  ASSERT_TRUE(s);
  std::atomic<size_t> sent = 0;
  std::thread writer([&] {
    const std::string piece(64 << 10, 'u');
    for (size_t i = 0; i < kBody / piece.size(); i++) {
      if (!(*s)->Write(piece, i + 1 == kBody / piece.size())) return;
      sent += piece.size();
    }
  });
  const size_t held = settled(sent);
  EXPECT_LT(held, size_t(16 << 20)) << "the proxy took the body without bound";
  gate.release();
  writer.join();
  httpserve::Fields headers;
  ASSERT_EQ((*s)->Head(headers).value_or(0), 200);
  EXPECT_EQ(received.load(), kBody);
  EXPECT_EQ(pooled(), 0);
}

// A client that reads nothing of a large answer holds the upstream back
// the same way.
TEST_F(LoopRelayTest, AClientThatReadsSlowlyHoldsTheUpstreamsAnswerBack) {
  constexpr size_t kAnswer = 64 << 20;
  std::atomic<size_t> written = 0;
  TestUpstream up([&](httpserve::Request&, httpserve::Response& res) {
    (void)res.start(200, {});
    const std::string piece(64 << 10, 'd');
    for (size_t at = 0; at < kAnswer && res.write(piece) && res.flush(); at += piece.size())
      written += piece.size();
  });
  maxHeldAnswers = 1 << 20;
  start({}, true, up.port());
  auto s = client().Open("GET", "/down", {}, false);
  ASSERT_TRUE(s);
  httpserve::Fields headers;
  ASSERT_EQ((*s)->Head(headers).value_or(0), 200);
  const size_t held = settled(written);
  EXPECT_LT(held, size_t(16 << 20)) << "the proxy took the answer without bound";
  size_t got = 0;
  std::string piece;
  for (;;) {
    auto more = (*s)->Read(piece);
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    got += piece.size();
  }
  EXPECT_EQ(got, kAnswer);
  EXPECT_EQ(pooled(), 0);
}

// A client that resets a request whose upstream never answers takes the
// upstream request with it.
TEST_F(LoopRelayTest, AClientsResetCancelsAnUpstreamThatNeverAnswers) {
  start();
  auto s = client().Open("GET", "/wait", {}, false);
  ASSERT_TRUE(s);
  upstream.waitStarted(1);
  (*s)->Cancel();
  upstream.waitFor(1);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].cut);
  EXPECT_EQ(pooled(), 0);
  EXPECT_EQ(log(),
            "Proxying HTTP GET /wait\nError while proxying request GET /wait: error making "
            "proxied request: the request was cancelled\n");
}

// A head the server took that the proxy's own fields would take past the
// bounds is answered 431 on the loop, as on the pool.
TEST_F(LoopRelayTest, ARequestAtTheServersBoundsIsAnswered431OnTheLoop) {
  start();
  struct Case {
    size_t fields;
    std::string want;
  };
  const Case cases[] = {
      {199, "431 the request header fields are too large\n"},
      {190, "200 GET /a 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    httpserve::Fields fields;
    for (size_t i = 0; i < c.fields; i++) fields.push_back({fmt::format("x-{}", i), "a"});
    EXPECT_EQ(get("/a", fields), c.want);
  }
  EXPECT_EQ(pooled(), 0);
  EXPECT_EQ(log(), "Proxying HTTP GET /a\nProxying HTTP GET /a\n");
}

// An HTTP/2 upstream that refuses every other request it is sent
// (REFUSED_STREAM, which says that it did nothing with it) and answers the
// rest with 200, one connection at a time.
class RefusingUpstream {
 public:
  RefusingUpstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    namespace w = httpserve::wire;
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conn_ = fd;
      auto send = [fd](const std::string& bytes) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      };
      send(w::frame(w::kSettings, 0, 0, ""));
      std::string in;
      bool preface = false;
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        in.append(buf, static_cast<size_t>(n));
        if (!preface) {
          if (in.size() < w::kPreface.size()) continue;
          in.erase(0, w::kPreface.size());
          preface = true;
        }
        while (auto f = w::takeFrame(in)) {
          if (f->type == w::kSettings && !(f->flags & w::kAck))
            send(w::frame(w::kSettings, w::kAck, 0, ""));
          if (f->type != w::kHeaders) continue;
          // ":status: 200", from HPACK's static table.
          send(requests_++ % 2 == 0 ? w::rstStream(f->stream, w::kRefusedStream)
                                    : w::headers(f->stream, "\x88"));
        }
      }
      conn_ = -1;
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> conn_ = -1;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

// A request that the upstream refused without doing anything with it goes
// once more when it has no body, which could not be sent again; one with a
// body is answered 502.
TEST_F(LoopRelayTest, ARefusedRequestWithoutABodyIsSentAgain) {
  RefusingUpstream up;
  ASSERT_NE(up.port(), 0);
  start({}, true, up.port());
  EXPECT_EQ(get("/again"), "200 ");
  EXPECT_EQ(up.requests(), 2);
  auto s = client().Open("POST", "/once", {}, true);
  ASSERT_TRUE(s);
  (void)(*s)->Write("body", true);
  httpserve::Fields headers;
  EXPECT_EQ((*s)->Head(headers).value_or(0), 502);
  EXPECT_EQ(up.requests(), 3);
  EXPECT_EQ(pooled(), 0);
  std::string got = log();
  EXPECT_TRUE(
      got.starts_with("Proxying HTTP GET /again\nProxying HTTP POST /once\n"
                      "Error while proxying request POST /once: error making proxied "
                      "request: "))
      << got;
}

}  // namespace
}  // namespace tovra::proxy
