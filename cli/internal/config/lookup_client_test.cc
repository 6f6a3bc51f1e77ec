// The lookup caches through the real management client against the test
// platform: what was sent, and that the cache file then answers alone.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/config/lookup.h"
#include "tests/platform/harness.h"
#include "tests/support/process.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::config {
namespace {

using namespace std::chrono;

// Two projects share the name "shop" under different owners, for the ambiguous case, and "legacy"
// is unique but deleted. None of the ids has UUID form, so lookups cannot skip the caches.
constexpr char kFixture[] = R"({"management": {
  "users": [{"user": {"name": "users/u-1", "friendlyName": "jane"},
             "accessTokens": [{"value": "at-1"}]}],
  "organizations": [
    {"organization": {"name": "organizations/o-1", "friendlyName": "acme"},
     "members": [{"principal": "users/u-1", "role": "admin"}]}],
  "projects": [
    {"project": {"name": "projects/p-1", "friendlyName": "shop",
                 "organizationOwner": {"id": "o-1", "friendlyName": "acme"}},
     "members": [{"principal": "users/u-1", "role": "admin"}]},
    {"project": {"name": "projects/p-2", "friendlyName": "shop",
                 "userOwner": {"id": "u-1", "friendlyName": "jane"}},
     "members": [{"principal": "users/u-1", "role": "admin"}]},
    {"project": {"name": "projects/p-3", "friendlyName": "legacy",
                 "userOwner": {"id": "u-1", "friendlyName": "jane"},
                 "deleted": "2024-01-01T00:00:00Z"},
     "members": [{"principal": "users/u-1", "role": "admin"}]}]
}})";

// One platform serves the whole suite, while each test gets its own directory and Config, so
// caches always start empty.
class LookupClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = tests::platform::Harness::start(kFixture);
    ASSERT_TRUE(h) << h.error().text();
    // The suite owns the platform from here until TearDownTestSuite. If the start failed the
    // pointer stays null, which delete accepts.
    platform = h->release();
  }
  static void TearDownTestSuite() { delete platform; }

  // What the client writes, unread.
  std::ostringstream out;

  void SetUp() override {
    // The request log outlives a test, so it is emptied for the counts below to cover this test
    // alone.
    ASSERT_TRUE(platform->clearRequests());
    auto c = Config::New(home.path() + "/config.yaml", home.path() + "/cache.yaml", "");
    ASSERT_TRUE(c) << c.error().text();
    conf = std::make_unique<Config>(std::move(*c));
    // The token is the one the fixture gives jane, who is a member of every project and of the
    // organization.
    ASSERT_TRUE(conf->SaveAccessToken("at-1", system_clock::now() + hours(1)));
  }

  std::unique_ptr<client::Client> newClient() {
    auto c =
        client::Client::New(tests::platform::Harness::address(platform->ports().grpc), true, false,
                            seconds(10), *conf, "tovra", false, "2.0.61", "tovra projects get",
                            " projects get shop", client::Options{.errOut = out, .out = out});
    // EXPECT, since ASSERT returns without a value and compiles only in void functions.
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  std::vector<tests::platform::RecordedRequest> requests() {
    auto r = platform->requests();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<tests::platform::RecordedRequest>{};
  }

  static tests::platform::Harness* platform;
  // Declared before `conf`, so it is destroyed after it and the directory outlasts the Config that
  // uses it.
  testsupport::TempDir home;
  std::unique_ptr<Config> conf;
};

tests::platform::Harness* LookupClientTest::platform = nullptr;

using Source = ClientLookupSource<client::Client, client::Projects, client::Organizations>;

TEST_F(LookupClientTest, NameResolvesWithOneListProjectsThenFromTheFile) {
  auto managementClient = newClient();
  Source source(*managementClient);
  // The cache is empty, so the first search misses and the listing follows. The name resolves only
  // if deleted projects are listed.
  auto name = cachedProjectIDLookup(*conf, source, "legacy", "");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(name->String(), "projects/p-3");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "/tovra.projects.v1alpha.Projects/ListProjects");
  EXPECT_NE(sent[0].request.find("\"includeDeleted\":true"), std::string::npos) << sent[0].request;
  EXPECT_NE(sent[0].request.find("\"includeSystemDeleted\":true"), std::string::npos)
      << sent[0].request;
  EXPECT_EQ(sent[0].request.find("organizationFilter"), std::string::npos) << sent[0].request;

  // A later run resolves from the cache file alone.
  auto c = Config::New(home.path() + "/config.yaml", home.path() + "/cache.yaml", "");
  ASSERT_TRUE(c);
  conf = std::make_unique<Config>(std::move(*c));
  // The single listing stored all three projects, not just the one asked for.
  ASSERT_EQ(conf->GetProjectCache().size(), 3u);
  managementClient = newClient();
  Source again(*managementClient);
  // The owner picks p-1 from the two named "shop" by friendly name, with no request sent.
  name = cachedProjectIDLookup(*conf, again, "shop", "acme");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(name->String(), "projects/p-1");
  // The stored list gives two matches, so the projects are listed again and the fresh list gives
  // the same two. That makes two requests in all: one for "legacy", one here.
  auto ambiguous = cachedProjectIDLookup(*conf, again, "shop", "");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(),
            "more than one project with name shop exist, use the --owner flag to select which one "
            "you want: acme, jane");
  // Only the ambiguous name asked again.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(LookupClientTest, OrganizationsAndListingErrors) {
  auto managementClient = newClient();
  Source source(*managementClient);
  auto org = cachedOrganizationIDLookup(*conf, source, "acme");
  ASSERT_TRUE(org) << org.error().text();
  EXPECT_EQ(org->String(), "organizations/o-1");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "/tovra.organizations.v1alpha.Organizations/ListOrganizations");

  // Only project listings fail from here on. The organization lookup above filled a separate
  // cache, so "shop" still has to be listed.
  ASSERT_TRUE(platform->fail({.method = "/tovra.projects.v1alpha.Projects/ListProjects",
                              .code = 14,
                              .message = "down for maintenance"}));
  auto got = cachedProjectIDLookup(*conf, source, "shop", "jane");
  // Cleared before any check of the result can end the test, or the failure would carry over to
  // other tests on the shared platform.
  ASSERT_TRUE(platform->clearFailures());
  ASSERT_FALSE(got);
  // The client's own text comes first: the lookup passes listing errors on without wrapping them.
  EXPECT_TRUE(got.error().text().starts_with("unable to get projects: ")) << got.error().text();
  EXPECT_NE(got.error().text().find("down for maintenance"), std::string::npos);
  // The failed listing returns before the cache update, so nothing is stored.
  EXPECT_TRUE(conf->GetProjectCache().empty());
}

}  // namespace
}  // namespace tovra::config
