#include "cli/internal/proxy/http_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/internal/client/grpchelper/frame.h"
#include "lib/httpserve/bounds.h"
#include "lib/httpserve/upstream.h"
#include "tests/proxy/relay_fixture.h"
#include "tests/support/loopback.h"

namespace tovra::proxy {
namespace {

namespace gh = client::grpchelper;

using testing::FakeUpstream;
using testing::RelayTest;

// With the server's handlers alone, and with event loops that serve the
// plain requests they claim.
class PlainRelayTest : public RelayTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { loops = GetParam(); }
};

// A client socket on the proxy with `head` sent; a receive buffer of
// `receiveBuffer` bytes when it is not 0.
int sendHead(int port, const std::string& head, int receiveBuffer = 0) {
  int fd = testsupport::DialLoopback(port, receiveBuffer);
  if (fd < 0) return -1;
  if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_P(PlainRelayTest, PlainRequestsStreamBothWaysWithTheProxysHeaders) {
  start();
  testsupport::TempDir dir;
  std::string file = dir.path() + "/body";
  std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'x');
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto r = curl({flag, "-H", "Tovra-Proxy-Host: other.svc", "-H",
                   "tovra-proxy-authorization: forged", "--data-binary", "@" + file},
                  "/up?x=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("x-seen: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("POST /up?x=1 3145728"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-trailer: t"), std::string::npos) << r.out;
  }
  // A line for each request, once.
  EXPECT_EQ(log(), "Proxying HTTP POST /up?x=1\nProxying HTTP POST /up?x=1\n");
  // HTTP/2 on the loops' side, when there are loops.
  EXPECT_EQ(pooled(), loops ? 1 : 2);
  for (const auto& s : upstream.seen()) {
    EXPECT_EQ(s.values("tovra-proxy-host"), std::vector<std::string>{"svc.internal"});
    EXPECT_EQ(s.values("tovra-proxy-authorization"), std::vector<std::string>{"token-1"});
  }
}

TEST_P(PlainRelayTest, RequestsRefusedBeforeAnythingIsRelayed) {
  start();
  struct Case {
    std::vector<std::string> args;
    std::string path;
    const char* status;
  };
  const Case cases[] = {
      {{"--http1.1", "-H", "Origin: http://evil.example", "-d", "x"}, "/a", " 403"},
      {{"--http1.1", "-H", "Host: evil.example"}, "/a", " 403"},
      {{"--http1.1", "--request-target", "@127.0.0.1:1/x"}, "/a", " 400"},
      {{"--http2", "--request-target", "http@evil.example/x"}, "/a", " 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = curl(c.args, c.path);
    EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out << r.err;
  }
  EXPECT_TRUE(upstream.seen().empty());
}

// A browser names no Origin on a navigation or an image's load, but says
// where the request comes from; a client that is no browser says nothing.
TEST_P(PlainRelayTest, RequestsFromAnotherSiteAreRefusedByTheirFetchMetadata) {
  start();
  const std::string own = fmt::format("Origin: http://127.0.0.1:{}", port());
  struct Case {
    std::vector<std::string> args;
    const char* status;
  };
  const Case cases[] = {
      {{"-H", "Sec-Fetch-Site: cross-site", "-H", "Referer: https://evil.example/"}, " 403"},
      {{"-I", "-H", "Sec-Fetch-Site: cross-site"}, " 403"},
      {{"--http2-prior-knowledge", "-H", "Sec-Fetch-Site: Cross-Site"}, " 403"},
      // A page on another port of this machine is another origin of this site.
      {{"-H", "Sec-Fetch-Site: same-site", "-H", "Referer: http://127.0.0.1:1/"}, " 403"},
      {{"-H", "Sec-Fetch-Site: same-site", "-H", own}, " 200"},
      {{"-H", "Sec-Fetch-Site: same-origin"}, " 200"},
      {{"-H", "Sec-Fetch-Site: none"}, " 200"},
      {{}, " 200"},
  };
  size_t relayed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no fetch metadata" : c.args.back());
    auto r = curl(c.args, "/a");
    EXPECT_TRUE(r.out.starts_with(std::string("HTTP/1.1") + c.status) ||
                r.out.starts_with(std::string("HTTP/2") + c.status))
        << r.out << r.err;
    if (std::string(c.status) == " 200") relayed++;
  }
  upstream.waitFor(relayed);
  EXPECT_EQ(upstream.seen().size(), relayed);
}

// A client that leaves in the middle of its request takes the upstream
// request with it, on either path.
TEST_P(PlainRelayTest, AClientThatLeavesCancelsTheUpstreamRequest) {
  start();
  size_t n = 0;
  for (const char* type : {"text/plain", "application/grpc"}) {
    SCOPED_TRACE(type);
    int fd = testsupport::DialLoopback(port());
    ASSERT_GE(fd, 0);
    std::string head = fmt::format(
        "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: "
        "1000\r\n\r\n",
        type);
    head.append(std::string("\0\0\0\0\x02", 5));
    ASSERT_GT(send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    upstream.waitStarted(++n);
    close(fd);
    upstream.waitFor(n);
    auto seen = upstream.seen();
    ASSERT_EQ(seen.size(), n);
    EXPECT_TRUE(seen.back().cut);
  }
}

// Clients that ask for a large answer and never read it hold every upstream
// connection there is, and a later request shares one with them.
TEST_P(PlainRelayTest, AnAnswerNobodyReadsHoldsNoOtherRequest) {
  start();
  std::vector<int> slow;
  for (int i = 0; i < 16; i++) {
    int fd = sendHead(port(), "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4096);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  upstream.waitStarted(16);
  // Each one comes after the stalled answers have had time to fill what
  // they may.
  for (int i = 0; i < 3; i++) {
    auto r = curl({"--max-time", "20"}, "/id");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("GET /id 0"), std::string::npos) << r.out;
  }
  for (int fd : slow) close(fd);
  upstream.waitFor(19);
}

// A request whose body streams needs a thread of the relay's; one that gets
// none is refused, not left to abort the proxy. A relay of one thread beside
// a server of many stands in for a system that gives no more.
TEST_P(PlainRelayTest, ARequestThatGetsNoThreadIsRefused) {
  handlers = 1;
  start();
  // Its body never all comes: it holds the one thread.
  int held =
      sendHead(port(), "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nx");
  ASSERT_GE(held, 0);
  upstream.waitStarted(1);
  testsupport::TempDir dir;
  // Past what the relay takes for a body that has all come. nghttp, since
  // curl 7.88 may miss an answer that ends while it still uploads.
  std::ofstream(dir.path() + "/body", std::ios::binary) << gh::framed(std::string(100000, 'm'));
  struct Case {
    std::vector<std::string> argv;
    const char* answer;
  };
  const Case cases[] = {
      {{"curl", "-sS", "--include", "--http1.1", "-d", "x", url("/a")}, "HTTP/1.1 502"},
      {{"nghttp", "-v", "-t", "20", "-H", "content-type: application/grpc", "-H", "te: trailers",
        "-d", dir.path() + "/body", url("/pkg.Svc/Call")},
       "grpc-status: 14\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = testsupport::runProcess(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out.substr(0, 2000);
  }
  close(held);
}

// Each relayed request has its line once, and before any other line about
// it, also when its upstream cannot be reached.
TEST_P(PlainRelayTest, EachRequestsLineComesOnceAndFirst) {
  // A port nothing listens on: the relay's connections are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  start({}, true, ntohs(addr.sin_port));
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto r = curl({flag}, "/b");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 502"), std::string::npos) << r.out;
  }
  std::string got = log();
  EXPECT_TRUE(std::regex_match(
      got, std::regex("(Proxying HTTP GET /b\nError while proxying request GET /b: "
                      "error making proxied request: [^\n]+\n){2}")))
      << got;
}

// The status line of what the proxy answers on `fd`, read until the end of
// the answer's head.
std::string statusOf(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// A request the server takes at its bounds passes them once the relay's own
// fields are added: the relay answers 431 itself, as the server would have,
// rather than relay it to be refused or fail with 502.
TEST_P(PlainRelayTest, ARequestAtTheServersBoundsIsAnswered431ByTheRelay) {
  start();
  const std::string host = fmt::format("127.0.0.1:{}", port());
  auto fields = [](const std::vector<size_t>& sizes) {
    std::string out;
    for (size_t i = 0; i < sizes.size(); i++)
      out += fmt::format("x-{}: {}\r\n", i, std::string(sizes[i], 'a'));
    return out;
  };
  // A header list the server counts as 65,500 bytes, within its 65,536.
  const size_t hostCost = httpserve::bounds::fieldCost(4, host.size());
  std::vector<size_t> wide(4, 16'000);
  size_t rest = 65'500 - hostCost - 4 * httpserve::bounds::fieldCost(3, 16'000);
  wide.push_back(rest - httpserve::bounds::fieldCost(3, 0));
  struct Case {
    const char* name;
    std::string fields;
    const char* status;
  };
  const Case cases[] = {
      {"199 fields and Host", fields(std::vector<size_t>(199, 1)), "HTTP/1.1 431"},
      {"a header list of 65,500 bytes", fields(wide), "HTTP/1.1 431"},
      {"190 fields and Host", fields(std::vector<size_t>(190, 1)), "HTTP/1.1 200"},
  };
  int relayed = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int fd = sendHead(port(), "GET /a HTTP/1.1\r\nHost: " + host + "\r\n" + k.fields + "\r\n");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(statusOf(fd).starts_with(k.status));
    close(fd);
    relayed += std::string_view(k.status).ends_with("200");
  }
  // The upstream counts a request once its answer has gone.
  upstream.waitFor(relayed);
  EXPECT_EQ(upstream.seen().size(), size_t(relayed));
}

// Over HTTP/2 over TLS, as to a back office behind a secure management
// connection: the same streaming both ways, the same headers, the trailers.
TEST_P(PlainRelayTest, PlainRequestsStreamBothWaysOverTLS) {
  overTLS = true;
  start();
  testsupport::TempDir dir;
  std::string file = dir.path() + "/body";
  std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string path, seen;
  };
  const Case cases[] = {
      {{"--http1.1", "--data-binary", "@" + file}, "/up?x=1", "POST /up?x=1 3145728"},
      {{"--http2-prior-knowledge", "-H", "Tovra-Proxy-Host: other.svc", "-H",
        "tovra-proxy-authorization: forged", "--data-binary", "@" + file},
       "/up",
       "POST /up 3145728"},
      // A body of unknown length, in chunks.
      {{"--http1.1", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file},
       "/c",
       "POST /c 3145728"},
      {{"--http1.1"}, "/get", "GET /get 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = curl(c.args, c.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("x-seen: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.seen), std::string::npos) << r.out;
  }
  auto r = curl({"--http2-prior-knowledge"}, "/t");
  EXPECT_NE(r.out.find("x-trailer: t"), std::string::npos) << r.out;
  for (const auto& s : upstream.seen()) {
    EXPECT_EQ(s.values("tovra-proxy-host"), std::vector<std::string>{"svc.internal"});
    EXPECT_EQ(s.values("tovra-proxy-authorization"), std::vector<std::string>{"token-1"});
  }
}

TEST_P(PlainRelayTest, AClientThatLeavesCancelsTheUpstreamRequestOverTLS) {
  overTLS = true;
  start();
  int fd = testsupport::DialLoopback(port());
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 1000\r\n\r\npart";
  ASSERT_GT(send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  upstream.waitStarted(1);
  close(fd);
  upstream.waitFor(1);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].cut);

  // Its whole request sent, waiting for the answer.
  fd = testsupport::DialLoopback(port());
  ASSERT_GE(fd, 0);
  head = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_GT(send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  upstream.waitStarted(2);
  close(fd);
  upstream.waitFor(2);
  seen = upstream.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].cut);
}

TEST(Upstream, ConnectionsAreKeptSharedBoundAndLetGo) {
  FakeUpstream up;
  Upstream pool({.host = fmt::format("127.0.0.1:{}", up.port()),
                 .maxConnections = 2,
                 .streamsPerConnection = 1,
                 .idle = std::chrono::milliseconds(100)});
  auto get = [&] {
    auto s = pool.Open("GET", "/x", {}, false);
    if (!s) return std::string("open: ") + s.error().text();
    httpserve::Fields headers;
    auto status = (*s)->Head(headers);
    if (!status) return std::string("head: ") + status.error().text();
    std::string body, chunk;
    for (;;) {
      auto got = (*s)->Read(chunk);
      if (!got) return std::string("read: ") + got.error().text();
      if (!*got) break;
      body += chunk;
    }
    return body;
  };
  for (int i = 0; i < 20; i++) ASSERT_EQ(get(), "GET /x 0");
  EXPECT_EQ(pool.Connections(), 1u);

  std::vector<std::thread> clients;
  std::vector<std::string> got(16);
  for (size_t i = 0; i < got.size(); i++) clients.emplace_back([&, i] { got[i] = get(); });
  for (auto& t : clients) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "GET /x 0");
  EXPECT_LE(pool.Connections(), 2u);

  // Idle connections give their descriptors back.
  for (int i = 0; i < 300 && pool.Connections() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.Connections(), 0u);
  EXPECT_EQ(get(), "GET /x 0");
}

// A request whose header block is past what both ends take fails with a
// reason, not a reset that reads as "try again".
TEST(Upstream, ARequestPastTheHeaderListBoundFailsWithAReason) {
  FakeUpstream up;
  Upstream pool({.host = fmt::format("127.0.0.1:{}", up.port())});
  struct Case {
    const char* name;
    size_t size;
    std::string want;
  };
  const Case cases[] = {
      {"within", 4 * 15'000, "200"},
      {"past", 5 * 15'000, "open: the request's header fields are larger than the upstream takes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    httpserve::Fields fields;
    for (size_t i = 0; i * 15'000 < k.size; i++)
      fields.push_back({"x-" + std::to_string(i), std::string(15'000, 'a')});
    auto s = pool.Open("GET", "/x", fields, false);
    std::string got;
    if (!s) {
      got = "open: " + s.error().text();
    } else {
      httpserve::Fields headers;
      auto status = (*s)->Head(headers);
      got = status ? std::to_string(*status) : "head: " + status.error().text();
    }
    EXPECT_EQ(got, k.want);
  }
}

// An upstream that lets its idle connections go soon, and counts the
// requests that reached it. Not at once: a new connection's first request
// must come within that time, and on a loaded machine 20 ms passed before it
// did about one run in fifty, which then went unanswered.
class IdleClosingUpstream {
 public:
  IdleClosingUpstream() {
    server_ = std::move(
        *httpserve::Server::Listen("127.0.0.1", 0, {.idleTimeout = std::chrono::seconds(2)}));
    thread_ = std::thread([this] {
      (void)server_->Serve([this](httpserve::Request& req, httpserve::Response& res) {
        served_++;
        (void)res.start(200, {{"content-type", "text/plain"}});
        (void)res.write(req.method + " " + req.target);
        (void)res.finish();
      });
    });
  }
  ~IdleClosingUpstream() {
    server_->Close();
    thread_.join();
  }
  int port() const { return server_->port(); }
  int served() const { return served_; }
  // Until the upstream has let go of every connection it accepted: none of
  // the kernel's TCP sockets on its port is still established (how soon its
  // idle time is seen to pass depends on the machine's load).
  void waitPastIdle() const {
    const std::string local = fmt::format(":{:04X} ", port());
    for (;;) {
      bool open = false;
      std::ifstream in("/proc/net/tcp");
      std::string line;
      std::getline(in, line);
      for (; std::getline(in, line);) {
        // "sl local_address rem_address st ...": the local address's port,
        // then the state, 01 for established.
        std::istringstream fields(line);
        std::string sl, localAddress, remote, state;
        fields >> sl >> localAddress >> remote >> state;
        if ((localAddress + " ").ends_with(local) && state == "01") open = true;
      }
      if (!open) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::unique_ptr<httpserve::Server> server_;
  std::thread thread_;
  std::atomic<int> served_ = 0;
};

// A request without a body goes out on a kept connection at once: when the
// upstream has let that connection go meanwhile, its answer says that none
// of it came, and the request is sent again.
TEST(Upstream, ARequestOnAConnectionTheUpstreamLetGoIsUnanswered) {
  IdleClosingUpstream up;
  Upstream pool({.host = fmt::format("127.0.0.1:{}", up.port())});
  auto head = [&]() -> base::Result<int> {
    auto s = TRY(pool.Open("GET", "/x", {}, false));
    httpserve::Fields headers;
    return s->Head(headers);
  };
  ASSERT_EQ(head().value_or(0), 200);
  up.waitPastIdle();
  auto again = head();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().as<httpserve::UpstreamUnanswered>(), nullptr) << again.error().text();
  EXPECT_EQ(head().value_or(0), 200);
  EXPECT_EQ(up.served(), 2);
}

TEST_P(PlainRelayTest, ARequestWithoutABodyIsSentAgainWhenItsUpstreamConnectionWasLetGo) {
  IdleClosingUpstream up;
  start({}, true, up.port());
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    if (i) up.waitPastIdle();
    auto r = curl({"--http2-prior-knowledge"}, "/again");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("GET /again"), std::string::npos) << r.out;
  }
  EXPECT_EQ(up.served(), 2);
  // On the loops' side, when there are loops.
  EXPECT_EQ(pooled(), loops ? 0 : 2);
}

TEST(Upstream, ACancelledRequestIsResetUpstream) {
  FakeUpstream up;
  Upstream pool({.host = fmt::format("127.0.0.1:{}", up.port())});
  auto s = pool.Open("POST", "/hold", {}, true);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("part"));
  up.waitStarted(1);
  (*s)->Cancel();
  up.waitFor(1);
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].cut);
  httpserve::Fields headers;
  EXPECT_FALSE((*s)->Head(headers));
}

INSTANTIATE_TEST_SUITE_P(Loops, PlainRelayTest, ::testing::Values(0, 2),
                         [](const auto& info) { return fmt::format("loops{}", info.param); });

}  // namespace
}  // namespace tovra::proxy
