/*
 * Runs a client's requests end to end against a local HTTPS server, reached directly or through a
 * local CONNECT proxy, once per listed way of sending them. The route is chosen through the
 * process's environment variables, which the fixture clears before a test and again after it.
 * Tests then judge by the body received and by what the proxy and server recorded: tunnels opened,
 * credentials sent, hits on a path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/base64/base64.h"
#include "lib/http/http.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/https_server.h"
#include "tests/support/keyfiles.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::ConnectProxy;
using testsupport::HTTPSTestServer;

// Both ways, through a client's requests rather than one whole exchange.
struct ClientTest : ::testing::TestWithParam<Client::Way> {
  HTTPSTestServer server;
  ConnectProxy proxy;

  // A proxy setting inherited from the machine running the tests would change the route and the
  // tunnel counts, so both spellings are removed first.
  void SetUp() override {
    ASSERT_TRUE(proxy.ok());
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
  }
  void TearDown() override {
    unsetenv("https_proxy");
    unsetenv("no_proxy");
  }

  Request get(const std::string& path) {
    return {.url = server.url() + path,
            .caFile = HTTPSTestServer::caFile(),
            .proxy = Proxy::FromEnvironment,
            .timeout = 20s};
  }
  // The response is destroyed on return, before the caller's next request begins; the test of kept
  // connections depends on that order.
  base::Result<std::string> body(const Client& client, const Request& request) {
    std::unique_ptr<Response> r = TRY(client.Begin(request, GetParam()));
    TRY(r->ReadHead());
    return r->ReadAll(1 << 20);
  }
  std::string connectLine() const {
    return "CONNECT localhost:" + server.url().substr(server.url().rfind(':') + 1) + " HTTP/1.1";
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, ClientTest, ::testing::Values(Client::Way::Curl, Client::Way::Own),
                         [](const auto& info) {
                           return info.param == Client::Way::Curl ? "Curl" : "Own";
                         });

TEST_P(ClientTest, ThroughTheEnvironmentsProxyUnlessNoProxyListsThePeer) {
  server.respond("/ok", 200, "hello");
  std::string address = proxy.url();
  // Credentials in the proxy's address go to the proxy, decoded.
  setenv("https_proxy", address.insert(7, "dev:p%40ss@").c_str(), 1);
  Client client;
  auto through = body(client, get("/ok"));
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(*through, "hello");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{connectLine()});
  EXPECT_EQ(proxy.authorizations(),
            std::vector<std::string>{"Basic " + base64::Encode("dev:p@ss")});

  setenv("no_proxy", "example.test,localhost", 1);
  auto direct = body(client, get("/ok"));
  ASSERT_TRUE(direct) << direct.error().text();
  // https_proxy is still set, so an unchanged count of 1 shows that no_proxy made the second
  // request go direct.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(server.hits("/ok"), 2);
}

TEST_P(ClientTest, KeptConnectionsServeTheLaterRequests) {
  server.respond("/ok", 200, "hello");
  setenv("https_proxy", proxy.url().c_str(), 1);
  Client client({.keepIdle = 2});
  for (int i = 0; i < 3; ++i) {
    auto r = body(client, get("/ok"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "hello");
  }
  // One tunnel, one connection to the peer.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{connectLine()});
  // A client that keeps none opens one for each.
  Client once;
  ASSERT_TRUE(body(once, get("/ok")));
  ASSERT_TRUE(body(once, get("/ok")));
  // One tunnel from the loop plus two from this client.
  EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST_P(ClientTest, RootsGivenAsTextReplaceTheSystems) {
  server.respond("/ok", 200, "hello");
  std::ifstream file(HTTPSTestServer::caFile());
  std::stringstream ca;
  ca << file.rdbuf();
  Request trusted = get("/ok");
  trusted.caFile.clear();
  trusted.caData = ca.str();
  // Each request here gets a new client, so no connection accepted under other roots can be
  // reused.
  auto ok = body(Client(), trusted);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "hello");

  // The system's store (SSL_CERT_FILE here) trusts the server; another CA given as text does not.
  testsupport::TempDir dir;
  // Without -out, openssl prints the self-signed certificate, which did not sign the server's.
  std::string other = testsupport::openssl(
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir.path() + "/k.pem", "-subj", "/CN=other", "-days", "1"});
  Request untrusted = trusted;
  untrusted.caData = other;
  auto refused = body(Client(), untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FailureOf(refused.error()), Failure::PeerNotVerified) << refused.error().text();

  untrusted.insecure = true;
  untrusted.caData.clear();
  auto unchecked = body(Client(), untrusted);
  ASSERT_TRUE(unchecked) << unchecked.error().text();
  // The first and last requests count; the refused one failed in the TLS handshake, before a
  // request could be sent.
  EXPECT_EQ(server.hits("/ok"), 2);
}

}  // namespace
}  // namespace http
