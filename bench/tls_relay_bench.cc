// The service proxy's plain relay over HTTP/2 over TLS, the road a secure
// management connection takes, in one process: a client that sends GETs
// over one kept-alive HTTP/1.1 connection to the relay, the relay, and a
// back office of lib/httpserve behind a TLS front on loopback. Prints the
// requests per second over CALLS requests (after a warm-up), each request
// answered with BODY bytes.
//   build/bench/tls_relay_bench [CALLS [BODY]]
// Run pinned (taskset -c 3) to compare the relay's work alone; under
// valgrind --tool=callgrind --toggle-collect='*HTTPRelay::serveTLS*' the
// instructions of the relay's own part of each request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/internal/proxy/http_relay.h"
#include "cli/internal/proxy/workers.h"
#include "lib/httpserve/server.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"
#include "tests/support/tls_front.h"

namespace {

using Clock = std::chrono::steady_clock;

// One GET and its whole answer (Content-Length framed); false on any failure.
bool get(int fd, std::string& buf, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return false;
  buf.clear();
  size_t need = std::string::npos;
  char chunk[65536];
  for (;;) {
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = buf.find("Content-Length: ");
        if (at == std::string::npos || at > end) at = buf.find("content-length: ");
        if (at == std::string::npos || at > end) return false;
        need = end + 4 + std::strtoull(buf.c_str() + at + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && buf.size() >= need) return buf.starts_with("HTTP/1.1 200");
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  size_t bodySize = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  std::string body(bodySize, 'x');

  auto backOffice = std::move(*httpserve::Server::Listen("127.0.0.1", 0));
  std::thread backOfficeThread([&] {
    (void)backOffice->Serve([&](httpserve::Request& req, httpserve::Response& res) {
      char sink[16384];
      while (true) {
        auto n = req.read(sink, sizeof sink);
        if (!n || !*n) break;
      }
      (void)res.start(
          200, {{"content-type", "text/plain"}, {"content-length", std::to_string(body.size())}});
      (void)res.write(body);
      (void)res.finish();
    });
  });
  testsupport::TLSFront front(backOffice->port());
  if (!front.ok()) {
    std::fprintf(stderr, "the TLS front did not start\n");
    return 1;
  }

  tovra::proxy::Workers workers;
  tovra::proxy::HTTPRelay relay(
      {.host = front.host(),
       .proxyHost = "svc.internal",
       .caFile = testsupport::HTTPSTestServer::caFile()},
      [] { return base::Result<std::string>("bench"); }, workers);
  const tovra::proxy::Log log = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  auto proxy = std::move(*httpserve::Server::Listen("127.0.0.1", 0));
  std::thread proxyThread([&] {
    (void)proxy->Serve([&](httpserve::Request& req, httpserve::Response& res) {
      tovra::proxy::RequestLog requestLog(log, req.method + " " + req.target);
      relay.Serve(req, res, req.target, requestLog);
    });
  });

  int fd = testsupport::DialLoopback(proxy->port());
  std::string request =
      fmt::format("GET /items HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", proxy->port());
  std::string buf;
  for (int i = 0; i < 50; i++)
    if (!get(fd, buf, request)) {
      std::fprintf(stderr, "request failed: %s\n", buf.substr(0, 300).c_str());
      return 1;
    }
  auto start = Clock::now();
  for (int i = 0; i < calls; i++)
    if (!get(fd, buf, request)) {
      std::fprintf(stderr, "request failed: %s\n", buf.substr(0, 300).c_str());
      return 1;
    }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("TLS relay: %d requests of %zu bytes: %.0f requests/s, %.1f us each\n", calls,
              bodySize, calls / seconds, seconds * 1e6 / calls);
  close(fd);
  proxy->Close();
  proxyThread.join();
  backOffice->Close();
  backOfficeThread.join();
  return 0;
}
