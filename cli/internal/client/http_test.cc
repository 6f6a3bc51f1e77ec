// The registry calls against the test platform's container registry, over
// HTTPS verified against its CA.
#include "cli/internal/client/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "tests/client/testenv.h"
#include "tests/platform/container_registry_harness.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Transport;
namespace tp = tests::platform;

// Requests to this method count how often a registry token was issued.
constexpr const char* kTokenMethod = "/tovra.auth.v1alpha.Auth/CreateContainerRegistryToken";

// Adds two repositories to the shared fixture. The second has "&", "/" and a space in its path,
// for the escaping test.
std::string fixture() {
  auto j = nlohmann::json::parse(testing::kFixture);
  j["containerRegistry"] = {{"repositories", {"acme/shop", "a&b/c d"}}};
  return j.dump();
}

// The header value a server sees for basic authentication: "user:password" in base64.
std::string basic(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  return "Basic " + base64::Encode(plain);
}

// Gives each test its own platform, configuration and client, with an HTTP that borrows the last
// two by pointer.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.platform);
    auto h = tp::registryHost(*env.platform);
    ASSERT_TRUE(h) << h.error().text();
    host = *h;
    // Makes the registry's certificate verifiable; AnUntrustedRegistryGetsNoToken removes it
    // again.
    env.env["SSL_CERT_FILE"] = tp::registryCAFile(*env.platform);
    ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
    client = env.newClient();
    ASSERT_TRUE(client);
    http = HTTP{.Conf = env.conf.get(), .ManagementClient = client.get()};
  }

  // The requests that reached the registry. If the log can't be read, the test is marked failed
  // here, so the empty list returned can't pass for "nothing was sent".
  std::vector<tp::HTTPRequest> sent() {
    auto r = env.platform->httpRequests(tp::kContainerRegistry);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<tp::HTTPRequest>{};
  }

  // Declared first and so destroyed last, after the client made from it.
  Env env{Transport::GRPC, fixture()};
  std::string host;
  std::unique_ptr<Client> client;
  HTTP http;
};

TEST_F(RegistryTest, NamesWithASlashAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string owner, project, want;
  } cases[] = {
      {"", "shop", "please provide owner"},
      {"acme/x", "shop", "invalid owner: acme/x"},
      {"acme", "shop/x", "invalid project: shop/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.project);
    auto r = http.TCRRepoExists(host, c.owner, c.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_TRUE(sent().empty());
  // The names are checked before the credentials callback runs, so not even a token is asked for.
  EXPECT_TRUE(env.requests(kTokenMethod).empty());
}

// Covers a repository that exists, one that doesn't, and an owner without a project, which is
// looked up by the owner's name alone.
TEST_F(RegistryTest, AnswersWithTheRepositoryPathUnderOneCachedToken) {
  struct Case {
    std::string owner, project;
    bool exists;
  } cases[] = {{"acme", "shop", true}, {"acme", "cart", false}, {"acme", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.project);
    auto r = http.TCRRepoExists(host, c.owner, c.project);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exists, c.exists);
    std::string path = c.project.empty() ? c.owner : c.owner + "/" + c.project;
    EXPECT_EQ(r->repository, c.exists ? host + "/" + path : "");
  }
  // The first lookup gets a token and saves it; the other two reuse it.
  EXPECT_EQ(env.requests(kTokenMethod).size(), 1u);
  std::string token = env.conf->GetContainerRegistryToken().token;
  ASSERT_FALSE(token.empty());
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/management/repo-exists");
    EXPECT_EQ(r.header("authorization"), basic("_", token));
  }
}

TEST_F(RegistryTest, TheQueryValueIsEscaped) {
  auto r = http.TCRRepoExists(host, "a&b", "c d");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->exists);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  // Unescaped, the "&" would end the value after "a" and start another parameter. The slash
  // joining owner and project is escaped as well.
  EXPECT_EQ(requests[0].query, "path=a%26b%2Fc%20d");
  EXPECT_EQ(requests[0].params, (std::map<std::string, std::string>{{"path", "a&b/c d"}}));
}

// The two cases lie a minute either side of the five-minute renewal margin, far enough that
// rounding and the test's own running time don't matter.
TEST_F(RegistryTest, ATokenCloseToItsExpiryIsReplacedAndSaved) {
  struct Case {
    std::chrono::minutes left;
    bool renewed;
  } cases[] = {{4min, true}, {6min, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.count());
    // Both logs are emptied for each case, so the counts below belong to one lookup.
    ASSERT_TRUE(env.platform->clearRequests());
    ASSERT_TRUE(env.platform->clearHTTPRequests(tp::kContainerRegistry));
    // Drops the fraction of a second, which moves the expiry back by less than one second.
    auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + c.left);
    ASSERT_TRUE(env.conf->SaveContainerRegistryToken("registry-old", expiry));
    ASSERT_TRUE(http.TCRRepoExists(host, "acme", "shop"));
    EXPECT_EQ(env.requests(kTokenMethod).size(), c.renewed ? 1u : 0u);
    std::string token = env.conf->GetContainerRegistryToken().token;
    EXPECT_EQ(token != "registry-old", c.renewed);
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    // Whichever token is saved after the call must also be the one that was sent.
    EXPECT_EQ(requests[0].header("authorization"), basic("_", token));
  }
}

TEST_F(RegistryTest, FailuresKeepTheirStatusAndBody) {
  ASSERT_TRUE(env.platform->httpControl(tp::kContainerRegistry, "fail",
                                        {{"status", 404}, {"body", "no repo"}}));
  auto r = http.TCRRepoExists(host, "acme", "shop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "HTTP Error: 404 Not Found - no repo");

  // The text expected below comes from a failed renewal, so this half relies on the registry token
  // saved by the first call no longer being used once the refresh token is replaced.
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "revoked"));
  r = http.TCRRepoExists(host, "acme", "shop");
  ASSERT_FALSE(r);
  // Two layers add their context: the basic-auth callback first, then
  // GetCachedContainerRegistryToken. The cause after them is left open.
  EXPECT_TRUE(r.error().text().starts_with(
      "could not retrieve container registry token: could not retrieve container registry "
      "access token: "))
      << r.error().text();
}

TEST_F(RegistryTest, AnUntrustedRegistryGetsNoToken) {
  env.env.erase("SSL_CERT_FILE");
  // An hour is well beyond the renewal margin, so the lookup has a usable token and the failure
  // must come from the connection.
  ASSERT_TRUE(env.conf->SaveContainerRegistryToken("registry-secret",
                                                   std::chrono::system_clock::now() + 1h));
  auto r = http.TCRRepoExists(host, "acme", "shop");
  ASSERT_FALSE(r);
  // Verification fails during the handshake, before the request and its Authorization header are
  // written.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tovra::client
