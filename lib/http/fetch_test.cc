#include "lib/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "tests/support/https_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPSTestServer;

// Every request goes both ways: through libcurl and over the program's own TLS.
struct FetchTest : ::testing::TestWithParam<Client::Way> {
  HTTPSTestServer server;
  Request get(const std::string& path) {
    return {.url = server.url() + path, .caFile = HTTPSTestServer::caFile(), .timeout = 20s};
  }
  base::Result<Reply> Send(const Request& request, size_t maxBody = 0) {
    return Fetch(request, maxBody, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, FetchTest, ::testing::Values(Client::Way::Curl, Client::Way::Own),
                         [](const auto& info) {
                           return info.param == Client::Way::Curl ? "Curl" : "Own";
                         });

TEST_P(FetchTest, AnyStatusIsAReplyWithItsReason) {
  server.respond("/ok", 200, "hello");
  server.respond("/busy", 503, "later");
  auto ok = Send(get("/ok"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->code, 200);
  EXPECT_EQ(ok->status, "200 OK");
  EXPECT_EQ(ok->body, "hello");
  auto busy = Send(get("/busy"));
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_EQ(busy->status, "503 Service Unavailable");
  EXPECT_EQ(busy->body, "later");
}

TEST_P(FetchTest, OnlyVerifiedHTTPSIsSpoken) {
  server.respond("/ok", 200, "hello");
  Request untrusted = get("/ok");
  untrusted.caFile = "/dev/null";
  auto r = Send(untrusted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + server.url() + "/ok\": "))
      << r.error().text();

  Request plain = get("/ok");
  plain.url = "http://127.0.0.1:1/ok";
  plain.method = "DELETE";
  r = Send(plain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Delete \"http://127.0.0.1:1/ok\": "))
      << r.error().text();
  EXPECT_EQ(server.hits("/ok"), 0);
}

TEST_P(FetchTest, RedirectsGoToHTTPSOnlyAndCredentialsStayWithTheirOrigin) {
  server.respond("/target", 200, "there");
  std::string otherOrigin = server.url();
  otherOrigin.replace(otherOrigin.find("localhost"), 9, "127.0.0.1");
  server.redirect("/same", 302, "/target");
  server.redirect("/elsewhere", 307, otherOrigin + "/target");
  server.redirect("/plain", 302, "http://localhost:1/target");
  server.redirect("/loop", 302, "/loop");

  Request same = get("/same");
  same.headers = {{"Authorization", "Bearer secret"}};
  auto r = Send(same);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "there");
  EXPECT_EQ(server.lastHeader("/target", "Authorization"), "Bearer secret");

  Request elsewhere = get("/elsewhere");
  elsewhere.basicUser = "_";
  elsewhere.basicPassword = "token";
  elsewhere.headers = {{"X-Secret", "roles"}};
  r = Send(elsewhere);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "there");
  EXPECT_EQ(server.lastHeader("/target", "Authorization"), "");
  EXPECT_EQ(server.lastHeader("/target", "X-Secret"), "");
  EXPECT_NE(server.lastHeader("/elsewhere", "Authorization"), "");

  r = Send(get("/plain"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("only https is followed"), std::string::npos) << r.error().text();

  r = Send(get("/loop"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(server.hits("/loop"), 10);
}

TEST_P(FetchTest, LimitsOfSizeAndTime) {
  server.respond("/big", 200, std::string(5000, 'x'));
  auto r = Send(get("/big"), 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"" + server.url() + "/big\": the reply is larger than 4096 bytes");

  server.respond("/slow", 200, "late", 2s);
  Request slow = get("/slow");
  slow.timeout = 100ms;
  r = Send(slow);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

// A chunked body is decoded as it arrives, a chunk longer than the read
// buffer included, and the limit holds on the decoded body.
TEST_P(FetchTest, ChunkedBodiesAreDecodedAndLimited) {
  const std::vector<std::string> pieces = {"first,", std::string(70000, 'b'), ",last"};
  server.respondChunked("/chunked", pieces);
  auto r = Send(get("/chunked"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, pieces[0] + pieces[1] + pieces[2]);
  r = Send(get("/chunked"), 70000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"" + server.url() + "/chunked\": the reply is larger than 70000 bytes");

  // Read as a stream, the pieces come in order and the end is an empty one.
  auto opened = Client().Begin(get("/chunked"), GetParam());
  ASSERT_TRUE(opened) << opened.error().text();
  http::Response& response = **opened;
  ASSERT_TRUE(response.ReadHead());
  EXPECT_EQ(response.Status(), 200);
  std::string streamed;
  for (;;) {
    auto piece = response.Next();
    ASSERT_TRUE(piece) << piece.error().text();
    if (piece->empty()) break;
    streamed += *piece;
  }
  EXPECT_EQ(streamed, pieces[0] + pieces[1] + pieces[2]);
}

// The caller's deadline ends a wait for a slow reply, with the caller's own error.
TEST_P(FetchTest, TheCheckpointEndsAWait) {
  server.respond("/slow", 200, "late", 2s);
  Request slow = get("/slow");
  slow.deadline = Clock::now() + 50ms;
  // Refuses from its second run while the head is awaited, the first after a wait: however
  // long a loaded machine takes to send the request, the wait that follows is what it ends.
  auto awaited = std::make_shared<std::atomic<int>>(-1);
  slow.checkpoint = [awaited]() -> base::Result<void> {
    if (*awaited >= 0 && ++*awaited > 1) return base::failf("context deadline exceeded");
    return {};
  };
  auto opened = Client().Begin(slow, GetParam());
  ASSERT_TRUE(opened) << opened.error().text();
  *awaited = 0;
  auto head = (*opened)->ReadHead();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text(), "context deadline exceeded");
  EXPECT_EQ(FailureOf(head.error()), Failure::Other);
}

struct FetchWayTest : ::testing::Test {
  HTTPSTestServer server;
  Request get(const std::string& path) {
    return {.url = server.url() + path, .caFile = HTTPSTestServer::caFile(), .timeout = 20s};
  }
};

TEST_F(FetchWayTest, OwnTLSRefusesACertificateForAnotherName) {
  server.respond("/ok", 200, "hello");
  // "127.1" reaches the server, but as a name its certificate does not carry.
  Request other = get("/ok");
  other.url.replace(other.url.find("localhost"), 9, "127.1");
  auto r = Fetch(other, 0, Client::Way::Own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"" + other.url + "\": SSL certificate problem: hostname mismatch");
  EXPECT_EQ(server.hits("/ok"), 0);
}

// A certificate the given authority signed, for another name: the chain is
// sound, so the failure is not that of an untrusted peer. (libcurl makes
// "127.1" 127.0.0.1, a name the certificate carries.)
TEST_F(FetchWayTest, ACertificateForAnotherNameIsNoUntrustedChain) {
  server.respond("/ok", 200, "hello");
  Request other = get("/ok");
  other.url.replace(other.url.find("localhost"), 9, "127.1");
  auto opened = Client().Begin(other, Client::Way::Own);
  base::Result<void> head = opened ? (*opened)->ReadHead() : base::fail(opened.error());
  ASSERT_FALSE(head);
  EXPECT_EQ(FailureOf(head.error()), Failure::Other) << head.error().text();
}

TEST_F(FetchWayTest, TheEnvironmentsProxyOnlyWhenAllowed) {
  server.respond("/ok", 200, "hello");
  const char* noProxy = std::getenv("no_proxy");
  std::string kept = noProxy ? noProxy : "";
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // Nothing listens there: a request through it fails.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  auto direct = Fetch(get("/ok"));
  Request proxied = get("/ok");
  proxied.proxy = Proxy::FromEnvironment;
  auto through = Fetch(proxied);
  unsetenv("https_proxy");
  if (noProxy) setenv("no_proxy", kept.c_str(), 1);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->body, "hello");
  EXPECT_FALSE(through);
  EXPECT_EQ(server.hits("/ok"), 1);
}

TEST(Escape, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(Escape("acme/shop web:1.0&x=y#~_-."), "acme%2Fshop%20web%3A1.0%26x%3Dy%23~_-.");
  EXPECT_EQ(Escape("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace http
