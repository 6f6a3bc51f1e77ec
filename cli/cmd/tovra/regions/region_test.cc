// `regions list` in-process against the test platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"

namespace tovra::cmd {
namespace {

using tests::platform::CLIEnv;
using tests::platform::RecordedRequest;

// kMe is the user the tests run as. kAcme is the bare id of acme, without "organizations/", as
// regions hold it. kFixture spells both out again, so a change here has to be made there too.
constexpr const char* kMe = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601";
constexpr const char* kAcme = "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";

// An open region, one of acme (of which the user is a member) and one of an
// organization the user does not belong to.
const std::string kFixture = R"({"management": {
  "userRegions": [
    {"name": "gcp-us-east1", "containerRegistry": "gcp-us-east1.registry.tovra.test",
     "provider": "gcp", "dataCenter": "us-east1"},
    {"name": "acme-eu", "organizationId": "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
     "containerRegistry": "acme-eu.registry.tovra.test", "provider": "aws",
     "dataCenter": "eu-central-1"},
    {"name": "other-private", "organizationId": "0b0b0b0b-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
     "containerRegistry": "other.registry.tovra.test", "provider": "aws",
     "dataCenter": "us-west-2"}],
  "users": [{"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601",
                      "email": "me@example.com", "friendlyName": "me"},
             "refreshTokens": [{"id": "t", "value": "refresh-u1"}]}],
  "organizations": [
    {"organization": {"name": "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
                      "friendlyName": "acme"},
     "members": [{"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "admin"}]},
    {"organization": {"name": "organizations/0b0b0b0b-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
                      "friendlyName": "other"}}]
}})";

// Each test has its own platform with kFixture loaded, so failures set up in one test and requests
// recorded there do not reach another.
struct RegionsList : ::testing::Test {
  std::unique_ptr<CLIEnv> env;

  void SetUp() override {
    auto started = CLIEnv::start(kFixture, {.user = kMe});
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }

  // The organization id that each ListRegions call asked for.
  std::vector<std::string> regionRequests() {
    // A request without organizationId counts as "". A result of {""} thus means one call without
    // a filter, and {} means no call at all.
    std::vector<std::string> out;
    auto sent = env->platform().requests();
    EXPECT_TRUE(sent) << sent.error().what();
    for (const RecordedRequest& r : sent.value_or(std::vector<RecordedRequest>{}))
      if (r.method == "/tovra.users.v1alpha.Users/ListRegions")
        out.push_back(nlohmann::json::parse(r.request).value("organizationId", ""));
    return out;
  }
};

// other-private is absent from the table: the user is not a member of its organization, and the
// platform does not list it. The open region has blank organization cells.
TEST_F(RegionsList, NamesTheOrganizationsOfTheRegions) {
  auto r = runInProcess(*env, {"regions", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every cell ends in a tab, so the last column is padded too.
  EXPECT_EQ(r.out,
            "PROVIDER   CLOUD          REGION         ORGANIZATION   ORGANIZATION_ID         "
            "               TOVRA CONTAINER REGISTRY           \n"
            "gcp        us-east1       gcp-us-east1                                          "
            "               gcp-us-east1.registry.tovra.test   \n"
            "aws        eu-central-1   acme-eu        acme           "
            "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d   acme-eu.registry.tovra.test        \n");
  EXPECT_EQ(r.err, "");
  // Without the flag there is one call, and it carries no organization.
  EXPECT_EQ(regionRequests(), std::vector<std::string>{""});
}

// Also runs the command through its alias `region`.
TEST_F(RegionsList, OfOneOrganizationByNameOrID) {
  // Both spellings must end in the same request: the name acme is turned into its id before the
  // regions are asked for.
  for (const std::string organization : {"acme", kAcme}) {
    SCOPED_TRACE(organization);
    // Without this the second round would find the first round's call in the list as well.
    ASSERT_TRUE(env->platform().clearRequests());
    auto r = runInProcess(*env, {"region", "list", "--organization", organization, "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto regions = nlohmann::json::parse(r.out);
    // Two regions, not one: the open region is listed along with those of the chosen organization,
    // which puts acme-eu at index 1.
    ASSERT_EQ(regions.size(), 2u) << r.out;
    EXPECT_EQ(regions[1]["Name"], "acme-eu");
    EXPECT_EQ(regions[1]["OrgName"], "acme");
    EXPECT_EQ(regionRequests(), std::vector<std::string>{kAcme});
  }
}

TEST_F(RegionsList, WithoutOrganizationNamesWhenTheyCannotBeListed) {
  // 14 is the gRPC code UNAVAILABLE. Only the organization listing fails; the regions themselves
  // still arrive.
  ASSERT_TRUE(env->platform().fail({.method = "/tovra.organizations.v1alpha.Organizations/"
                                              "ListOrganizations",
                                    .code = 14,
                                    .message = "down for maintenance",
                                    .times = 0}));
  auto r = runInProcess(*env, {"regions", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The fallback prints the regions as they are, in a different table: there are no provider
  // columns, the organization appears as its id, and a region without one is shown as PUBLIC. The
  // failed listing changes neither the exit status nor the error output.
  EXPECT_EQ(
      r.out,
      "REGION         ORGANIZATION                           TOVRA CONTAINER REGISTRY\n"
      "gcp-us-east1   PUBLIC                                 gcp-us-east1.registry.tovra.test   \n"
      "acme-eu        7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d   acme-eu.registry.tovra.test        "
      "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RegionsList, Failures) {
  auto r = runInProcess(*env, {"regions", "list", "--organization", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no organization found with name: nope\n");
  // The organization lookup failed first, so no regions were requested.
  EXPECT_EQ(regionRequests(), std::vector<std::string>{});

  // 7 is the gRPC code PERMISSION_DENIED. Unlike a failed organization listing, this one ends the
  // command.
  ASSERT_TRUE(env->platform().fail(
      {.method = "/tovra.users.v1alpha.Users/ListRegions", .code = 7, .message = "no"}));
  r = runInProcess(*env, {"regions", "list"});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, as the rest depends on how the client words the platform's error.
  EXPECT_TRUE(r.err.starts_with("Error: unable to list regions: ")) << r.err;
  // No part of a table may be printed before the failure.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tovra::cmd
