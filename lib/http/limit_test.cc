// A peer that never ends what it sends: a body, a trailer or a head. Each
// limit holds as the bytes arrive, whatever the method.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/http.h"
#include "tests/support/loopback.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Far more than any limit below, and still little for the test machine: a
// head or a trailer then waits for the client to go, and a body ends, so that
// a client that takes it all gets to the end of it.
constexpr std::size_t kSentAtMost = 64 << 20;

// What the peer managed to send on each connection, told when the
// connection's sending has ended.
struct SentLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> bytes;

  void add(std::size_t n) {
    std::lock_guard lock(mu);
    bytes.push_back(n);
    cv.notify_all();
  }
  // The count of the `i`th connection, once it has ended.
  std::optional<std::size_t> wait(std::size_t i) {
    std::unique_lock lock(mu);
    // Only a hang's bound: the peer notices the client's going at once.
    if (!cv.wait_for(lock, 60s, [&] { return bytes.size() > i; })) return std::nullopt;
    return bytes[i];
  }
};

bool sendAll(int fd, std::string_view bytes, std::size_t& sent) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request's head, answers by its path, and sends `piece` over and
// over after `start`, then `end`; what it sent goes to `log`.
void serveEndless(int fd, SentLog& log) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string start, piece, end;
  bool close = false;
  if (path == "/body") {
    start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    piece = "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
    end = "0\r\n\r\n";
    close = true;
  } else if (path == "/unframed") {
    start = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    piece = std::string(0x4000, 'u');
    close = true;
  } else if (path == "/announced") {
    // A length no buffer can be made for, announced before bytes that go
    // past the limit.
    start = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n";
    piece = std::string(0x4000, 'a');
    close = true;
  } else if (path == "/trailer") {
    start =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: "
        "X-More\r\n\r\n5\r\nhello\r\n0\r\n";
    piece = "X-More: " + std::string(1000, 't') + "\r\n";
  } else if (path == "/bare-trailer") {
    // No chunk before the last one: the trailer follows the head at once.
    start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    piece = "X-More: " + std::string(1000, 't') + "\r\n";
  } else if (path == "/head") {
    start = "HTTP/1.1 200 OK\r\n";
    piece = "X-More: " + std::string(1000, 'h') + "\r\n";
  } else if (path == "/interim") {
    piece = "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(1000, 'l') + "\r\n\r\n";
  }
  std::size_t sent = 0;
  bool whole = sendAll(fd, start, sent);
  while (whole && sent < kSentAtMost) whole = sendAll(fd, piece, sent);
  if (whole) whole = sendAll(fd, end, sent);
  log.add(sent);
  if (close) shutdown(fd, SHUT_WR);
  while (whole && recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// The client stops taking a body at its limit: the peer, which had far more
// to send, could send little more than the limit and what the sockets'
// buffers hold (a few MiB on loopback).
TEST(Limits, HoldAsTheBytesArriveOnEveryMethod) {
  SentLog sent;
  testsupport::LoopbackAcceptor server([&](int fd) { serveEndless(fd, sent); });
  ASSERT_TRUE(server.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Client client;
  std::size_t connections = 0;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    for (const char* path : {"/body", "/unframed", "/announced"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // The deadline only keeps a failing test from waiting for ever.
      Request request{.method = method, .url = base + path, .timeout = 60s};
      ASSERT_EQ(client.WayOf(request), Client::Way::Curl);
      auto response = client.Open(request);
      ASSERT_TRUE(response) << response.error().text();
      auto body = (*response)->ReadAll(1 << 20);
      ASSERT_FALSE(body);
      EXPECT_EQ(FailureOf(body.error()), Failure::TooLarge) << body.error().text();
      response->reset();
      auto peer = sent.wait(connections++);
      ASSERT_TRUE(peer);
      EXPECT_LT(*peer, kSentAtMost / 4);
    }
  }
}

TEST(Limits, EndlessHeadsAndTrailersAreRefused) {
  SentLog sent;
  testsupport::LoopbackAcceptor server([&](int fd) { serveEndless(fd, sent); });
  ASSERT_TRUE(server.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Client client;
  struct Case {
    const char* method;
    const char* path;
    std::string want;
  } cases[] = {
      {"GET", "/head", "the reply's header is too large"},
      {"POST", "/interim", "the reply's header is too large"},
      {"POST", "/trailer", "the reply's trailer is too large"},
      {"GET", "/trailer", "the reply's trailer is too large"},
      {"POST", "/bare-trailer", "the reply's trailer is too large"},
      {"GET", "/bare-trailer", "the reply's trailer is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request request{.method = c.method, .url = base + c.path, .timeout = 60s};
    base::Result<std::string> got = [&]() -> base::Result<std::string> {
      std::unique_ptr<Response> response = TRY(client.Open(request));
      std::string body;
      for (;;) {
        std::string piece = TRY(response->Next());
        if (piece.empty()) return body;
        body += piece;
      }
    }();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace http
