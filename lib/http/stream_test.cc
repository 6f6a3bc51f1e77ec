// Requests whose bodies stream both ways, over HTTP/2 over TLS to a real
// server on loopback (lib/httpserve behind a TLS front).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/http/http.h"
#include "lib/httpserve/server.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/https_server.h"
#include "tests/support/tls_front.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::TLSFront;

// What the server saw, shared between its handlers and the test.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pieces;  // of the request body, as they came
  // Of every request, in the order their handlers ran: a request the client
  // gave up on may still reach its handler after the next one.
  std::vector<std::string> targets;
  bool cancelled = false;

  template <class Ready>
  void waitFor(Ready ready) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, ready);
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::move(*httpserve::Server::Listen("127.0.0.1", 0));
    thread_ = std::thread([this] {
      (void)server_->Serve(
          [this](httpserve::Request& req, httpserve::Response& res) { serve(req, res); });
    });
  }
  void TearDown() override {
    server_->Close();
    thread_.join();
  }
  int port() const { return server_->port(); }

  Request request(const TLSFront& front, const std::string& path) {
    return {.url = "https://" + front.host() + path,
            .caFile = testsupport::HTTPSTestServer::caFile(),
            .http2Only = true};
  }

  // "/echo" sends each piece of the request body back as it comes, then a
  // trailer; "/big" sends 8 MiB; "/hold" sends "part" and holds the rest
  // until the request is cancelled.
  void serve(httpserve::Request& req, httpserve::Response& res) {
    {
      std::lock_guard lock(seen.mu);
      seen.targets.push_back(req.target);
    }
    if (req.target == "/big") {
      (void)res.start(200, {});
      std::string piece(64 << 10, 'b');
      for (int i = 0; i < 128; i++)
        if (!res.write(piece)) return;
      (void)res.finish();
      return;
    }
    if (req.target == "/hold") {
      req.onCancel([this] {
        std::lock_guard lock(seen.mu);
        seen.cancelled = true;
        seen.cv.notify_all();
      });
      (void)res.start(200, {});
      (void)res.write("part");
      (void)res.flush();
      seen.waitFor([&] { return seen.cancelled; });
      return;
    }
    (void)res.start(200, {{"x-method", req.method}});
    (void)res.flush();
    char buf[16384];
    for (;;) {
      auto n = req.read(buf, sizeof buf);
      if (!n || !*n) break;
      {
        std::lock_guard lock(seen.mu);
        seen.pieces.emplace_back(buf, *n);
        seen.cv.notify_all();
      }
      (void)res.write(std::string_view(buf, *n));
      (void)res.flush();
    }
    (void)res.finish({{"x-trailer", "t"}});
  }

  Seen seen;

 private:
  std::unique_ptr<httpserve::Server> server_;
  std::thread thread_;
};

base::Result<std::string> rest(Response& r) {
  std::string body;
  for (;;) {
    std::string piece = TRY(r.Next());
    if (piece.empty()) return body;
    body += piece;
  }
}

// The body goes up piece by piece as its source gives it, the answer's
// head comes before the body, and the trailer after it.
TEST_F(StreamTest, TheBodyIsSentAsItsSourceGivesIt) {
  TLSFront front(port());
  ASSERT_TRUE(front.ok());
  std::vector<std::string> pieces{"first", "second", ""};
  size_t next = 0;
  Request r = request(front, "/echo");
  r.method = "POST";
  r.bodySource = [&](char* data, std::size_t size) -> base::Result<std::size_t> {
    // Each piece once the server has the one before: the body is not held whole.
    seen.waitFor([&] { return seen.pieces.size() == next; });
    if (seen.pieces.size() != next) return base::failf("the server did not get the piece");
    const std::string& piece = pieces[next++];
    std::copy(piece.begin(), piece.end(), data);
    return std::min(piece.size(), size);
  };
  Client client;
  auto opened = client.Open(r);
  ASSERT_TRUE(opened) << opened.error().text();
  Response& response = **opened;
  EXPECT_EQ(response.Status(), 200);
  EXPECT_EQ(response.Protocol(), "HTTP/2");
  ASSERT_NE(response.Header("x-method"), nullptr);
  EXPECT_EQ(*response.Header("x-method"), "POST");
  auto body = rest(response);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "firstsecond");
  EXPECT_EQ(seen.pieces, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(response.Trailers(), (Headers{{"x-trailer", "t"}}));
}

// A source that fails ends the exchange with its error; the given length
// and request target are what the server sees.
TEST_F(StreamTest, TheSourcesErrorEndsTheExchange) {
  TLSFront front(port());
  Request r = request(front, "/echo");
  r.method = "PUT";
  r.bodyLength = 100;
  r.bodySource = [](char*, std::size_t) -> base::Result<std::size_t> {
    return base::failf("the client left");
  };
  auto failed = [&]() -> base::Result<std::string> {
    auto response = TRY(Client().Open(r));
    return rest(*response);
  }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the client left");

  Request options = request(front, "/");
  options.method = "OPTIONS";
  options.requestTarget = "*";
  auto done = Client().Open(options);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(rest(**done));
  std::lock_guard lock(seen.mu);
  EXPECT_NE(std::find(seen.targets.begin(), seen.targets.end(), "*"), seen.targets.end());
}

// The reader is handed the body in bounded pieces, however far the server
// runs ahead.
TEST_F(StreamTest, ALargeBodyComesInBoundedPieces) {
  TLSFront front(port());
  auto opened = Client().Open(request(front, "/big"));
  ASSERT_TRUE(opened) << opened.error().text();
  size_t total = 0;
  for (;;) {
    auto piece = (*opened)->Next();
    ASSERT_TRUE(piece) << piece.error().text();
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), (1u << 20) + (64u << 10));
    total += piece->size();
  }
  EXPECT_EQ(total, 8u << 20);
}

TEST_F(StreamTest, CancelledFromAnotherThreadInTheMiddleOfTheBody) {
  TLSFront front(port());
  auto opened = Client().Open(request(front, "/hold"));
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<Response> response = std::move(*opened);
  auto first = response->Next();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "part");
  std::thread canceller([&] { response->Cancel(); });
  auto next = response->Next();
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(FailureOf(next.error()), Failure::Closed) << next.error().text();
  // The server's stream is reset once the response is let go.
  response.reset();
  seen.waitFor([&] { return seen.cancelled; });
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.cancelled);
}

// A peer that completes the handshake and never sends: a cancellation or a
// deadline ends the wait for the head.
TEST_F(StreamTest, APeerThatNeverSends) {
  TLSFront silent(0);
  ASSERT_TRUE(silent.ok());
  Client client;
  auto begun = client.Begin(request(silent, "/"));
  ASSERT_TRUE(begun) << begun.error().text();
  std::thread canceller([&] {
    while (silent.handshakes() == 0) std::this_thread::sleep_for(1ms);
    (*begun)->Cancel();
  });
  auto head = (*begun)->ReadHead();
  canceller.join();
  ASSERT_FALSE(head);
  EXPECT_EQ(FailureOf(head.error()), Failure::Closed) << head.error().text();

  Request timed = request(silent, "/");
  timed.timeout = 300ms;
  auto late = client.Open(timed);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("timed out"), std::string::npos) << late.error().text();
}

// A peer that agrees on HTTP/1.1 alone is refused; HTTP/2 connections are
// kept for the client's later requests.
TEST_F(StreamTest, HTTP2OnlyAndKeptConnections) {
  TLSFront old(port(), "http/1.1");
  auto refused = Client().Open(request(old, "/echo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailureOf(refused.error()), Failure::NotHTTP2) << refused.error().text();

  TLSFront front(port());
  Client client({.keepIdle = 2});
  for (int i = 0; i < 3; i++) {
    auto done = client.Open(request(front, "/echo"));
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_TRUE(rest(**done));
  }
  EXPECT_EQ(front.handshakes(), 1);
}

// Through the environment's proxy: its answer to CONNECT, in HTTP/1.1, is
// not taken for the peer's.
TEST_F(StreamTest, HTTP2OnlyThroughAProxysTunnel) {
  TLSFront front(port());
  testsupport::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);
  setenv("https_proxy", proxy.url().c_str(), 1);
  Request r = request(front, "/echo");
  r.proxy = Proxy::FromEnvironment;
  auto done = Client().Open(r);
  unsetenv("https_proxy");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)->Protocol(), "HTTP/2");
  ASSERT_TRUE(rest(**done));
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + front.host() + " HTTP/1.1"});
}

}  // namespace
}  // namespace http
