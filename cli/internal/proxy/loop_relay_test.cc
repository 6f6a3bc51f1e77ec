#include "cli/internal/proxy/loop_relay.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/httpserve/upstream.h"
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
}

}  // namespace
}  // namespace tovra::proxy
