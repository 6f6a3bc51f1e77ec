// A peer that never ends what it sends: a body, a trailer or a head. Each
// limit holds as the bytes arrive, whatever the method.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "lib/http/http.h"
#include "tests/support/loopback.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Far more than any limit below, and still little for the test machine: the
// peer then waits for the client to go, so the body has no end.
constexpr std::size_t kSentAtMost = 64 << 20;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request's head, answers by its path, and sends `piece` over and
// over after `start`.
void serveEndless(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string start, piece;
  if (path == "/body") {
    start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    piece = "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
  } else if (path == "/unframed") {
    start = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    piece = std::string(0x4000, 'u');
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
  if (!sendAll(fd, start)) return;
  for (std::size_t sent = 0; sent < kSentAtMost; sent += piece.size())
    if (!sendAll(fd, piece)) return;
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST(Limits, HoldAsTheBytesArriveOnEveryMethod) {
  testsupport::LoopbackAcceptor server(serveEndless);
  ASSERT_TRUE(server.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Client client;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    for (const char* path : {"/body", "/unframed"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // The deadline only keeps a failing test from waiting for ever.
      Request request{.method = method, .url = base + path, .timeout = 60s};
      ASSERT_EQ(client.WayOf(request), Client::Way::Curl);
      auto response = client.Open(request);
      ASSERT_TRUE(response) << response.error().text();
      auto body = (*response)->ReadAll(1 << 20);
      ASSERT_FALSE(body);
      EXPECT_EQ(FailureOf(body.error()), Failure::TooLarge) << body.error().text();
    }
  }
}

TEST(Limits, EndlessHeadsAndTrailersAreRefused) {
  testsupport::LoopbackAcceptor server(serveEndless);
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
