// `projects hostnames`, `projects regions` and `projects tokens` through the
// built program against the test platform.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::RecordedRequest;

// Runs the hostname, region and token commands of `projects` in process and compares their printed
// text with the requests the platform recorded. Each test starts its own platform from kFixture,
// calls commands through run(), and reads the matching requests through sent(). Commands within a
// test share the platform's state and the local region cache, so their order matters.
// clearRequests() empties the recorded requests but leaves that state alone.
constexpr const char* kProjectID = "0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01";
const std::string kProject = std::string("projects/") + kProjectID;

// The project name in this text has to be the same as kProjectID. The tests depend on the details:
// eu-1 comes first and so is the region for display, one hostname is generated and one chosen, and
// one token exists from the start.
const std::string kFixture = R"({"management": {
  "regions": [
    {"name": "eu-1", "appsDomainName": "eu-1.apps.tovra.test",
     "ingressCnameAddress": "ingress.eu-1.tovra.test", "apiHost": "api.eu-1.tovra.test",
     "provider": "gcp", "dataCenter": "europe-west1"},
    {"name": "us-2", "appsDomainName": "us-2.apps.tovra.test",
     "ingressCnameAddress": "ingress.us-2.tovra.test", "apiHost": "api.us-2.tovra.test",
     "provider": "aws", "dataCenter": "us-east-2"}],
  "users": [{"user": {"name": "users/u1", "email": "dev@example.com", "friendlyName": "dev"},
             "refreshTokens": [{"id": "t1", "value": "refresh-u1"}]}],
  "projects": [{
    "project": {"name": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01", "friendlyName": "shop",
                "userOwner": {"id": "u1", "friendlyName": "dev"},
                "hostnames": [{"name": "host-a", "isGenerated": true},
                              {"name": "shop.example.com"}]},
    "regions": ["eu-1", "us-2"],
    "members": [{"principal": "users/u1", "role": "owner"}],
    "tokens": [{"id": "s1", "value": "service-one", "description": "ci"}]}]
}})";

// Holds a fresh platform and home for each test, so a cache file written by one test isn't seen by
// another.
class ProjectResources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = CLIEnv::start(kFixture, {.values = {{"project", kProjectID}}});
    // Stops here on failure; GoogleTest then skips the test body, which would otherwise use an
    // empty `env`.
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }

  // Takes the arguments by value, so putting "projects" in front changes only this copy and not
  // the caller's list.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "projects");
    return runInProcess(*env, args);
  }

  // The requests of the projects service's `method`, in order.
  std::vector<json> sent(const std::string& method) {
    return env->sent("/tovra.projects.v1alpha.Projects/" + method);
  }

  // Searches the text of the cache file for the project ID followed by "-regions". It tells
  // whether an entry exists, not whether its content is right.
  bool regionsCached() {
    return CLIEnv::read(env->cacheFile()).find(std::string(kProjectID) + "-regions") !=
           std::string::npos;
  }

  std::unique_ptr<CLIEnv> env;
};

// Covers both kinds of hostname in the table and in JSON, together with the requests that create
// them.
TEST_F(ProjectResources, HostnamesAreShownAgainstTheFirstRegion) {
  auto r = run({"hostnames", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The padding is part of the comparison, including the blanks at the end of each line. The
  // generated hostname has blanks where the CNAME would be.
  EXPECT_EQ(r.out,
            "HOSTNAME                      GENERATED   REGION   CNAME                     \n"
            "host-a.eu-1.apps.tovra.test   true        eu-1                               \n"
            "shop.example.com              false       eu-1     ingress.eu-1.tovra.test   \n");

  r = run({"hostname", "add", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json generated = json::parse(r.out);
  // The generated part isn't known in advance, so only the apps domain of the first region is
  // checked.
  EXPECT_TRUE(generated["Hostname"].get<std::string>().ends_with(".eu-1.apps.tovra.test")) << r.out;
  EXPECT_EQ(generated["IsGenerated"], true);
  EXPECT_EQ(generated["Region"], "eu-1");
  EXPECT_EQ(generated["IngressCnameAddress"], "");

  r = run({"hostnames", "add", "api.example.com", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"Hostname": "api.example.com",
      "IsGenerated": false, "Region": "eu-1", "IngressCnameAddress": "ingress.eu-1.tovra.test"})"));
  auto created = sent("CreateHostname");
  ASSERT_EQ(created.size(), 2u);
  // Without a name, the request asks for a generated hostname and carries no name. With one, it
  // carries the name and leaves isGenerated out.
  EXPECT_EQ(created[0], json({{"parent", kProject}, {"hostname", {{"isGenerated", true}}}}));
  EXPECT_EQ(created[1], json({{"parent", kProject}, {"hostname", {{"name", "api.example.com"}}}}));

  r = run({"hostnames", "add", "a.example.com", "b.example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << r.err;
}

// Shows that what is deleted is the stored name, whichever form was typed.
TEST_F(ProjectResources, RemoveHostnameByStoredOrFullName) {
  // `given` is what the user types and `removed` the last part of the name in the request. The
  // generated hostname is typed with its apps domain and must be sent as plain host-a.
  struct Case {
    std::string given;
    std::string removed;
  } cases[] = {
      {"host-a.eu-1.apps.tovra.test", "host-a"},
      {"shop.example.com", "shop.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Leaves only this case's DeleteHostname to compare below.
    ASSERT_TRUE(env->platform().clearRequests());
    auto r = run({"hostnames", "remove", c.given});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Hostname removed.\n");
    EXPECT_EQ(sent("DeleteHostname"),
              std::vector<json>{json({{"name", kProject + "/hostnames/" + c.removed}})});
  }
  auto r = runInProcess(*env, {"projects", "hostnames", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both fixture hostnames are gone now, and an empty list must print as an empty JSON array.
  EXPECT_EQ(json::parse(r.out), json::array());

  // A chosen name with the apps domain appended is not one of the project's.
  ASSERT_TRUE(env->platform().clearRequests());
  // Gives the project one chosen hostname again, so the first name tried below is a stored name
  // plus the apps domain.
  ASSERT_EQ(run({"hostnames", "add", "api.example.com"}).status, 0);
  for (const std::string name : {"api.example.com.eu-1.apps.tovra.test", "missing"}) {
    r = run({"hostnames", "remove", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: hostname not found\n");
  }
  // Both names were refused after the look-up alone, without a delete request.
  EXPECT_TRUE(sent("DeleteHostname").empty());
}

// Follows the cache through its life: filled by `list`, dropped by `set-primary`, and fetched
// again by the next command that needs the regions.
TEST_F(ProjectResources, RegionsListIsFetchedAndCachedAndSetPrimaryDropsTheCache) {
  auto r = run({"regions", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "NAME   CLOUD   REGION         API HOST              APPS HOST              PRIMARY   \n"
      "eu-1   gcp     europe-west1   api.eu-1.tovra.test   eu-1.apps.tovra.test   true      \n"
      "us-2   aws     us-east-2      api.us-2.tovra.test   us-2.apps.tovra.test   false     \n");
  EXPECT_TRUE(regionsCached());
  // Listed again from the platform, never from the cache.
  ASSERT_EQ(run({"region", "list"}).status, 0);
  // Two runs must give two requests. A count of one would mean the second list came from the
  // cache.
  EXPECT_EQ(sent("ListRegions").size(), 2u);

  // Starts the count anew, so the ListRegions request expected further down can only come from a
  // command after this point.
  ASSERT_TRUE(env->platform().clearRequests());
  r = run({"regions", "set-primary", "us-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Primary region updated.\n");
  EXPECT_EQ(sent("SetPrimaryRegion"),
            std::vector<json>{json({{"name", kProject + "/regions/us-2"}})});
  // The cached entry still marked eu-1 as primary, so it has to be gone after the change.
  EXPECT_FALSE(regionsCached());
  // The next command that needs the regions asks for them again.
  ASSERT_EQ(run({"hostnames", "list"}).status, 0);
  // One request in total: `set-primary` fetched no list itself, and `hostnames list` had to.
  EXPECT_EQ(sent("ListRegions").size(), 1u);
  r = run({"regions", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The order of the regions is unchanged, so us-2 is still at index 1 and now carries the primary
  // mark.
  EXPECT_EQ(json::parse(r.out)[1]["primary"], true) << r.out;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"regions", "set-primary"}, {"regions", "set-primary", "a", "b"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("accepts 1 arg(s)"), std::string::npos) << r.err;
  }
  // Code 5 is NotFound in gRPC, which is the name the printed error must show.
  ASSERT_TRUE(env->platform().fail({.method = "/tovra.projects.v1alpha.Projects/SetPrimaryRegion",
                                    .code = 5,
                                    .message = "no such region"}));
  r = run({"regions", "set-primary", "mars-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unable to set primary region for project: rpc error: code = NotFound desc = no "
            "such region\n");
}

// Creates two tokens, then lists and revokes, counting the token from the fixture as well.
TEST_F(ProjectResources, ServiceTokensCreatedListedAndRevoked) {
  // `scopes` is what the request must carry. No --scope flag stands for ALL, and the flag accepts
  // either letter case but is sent in upper case, in the order given.
  struct Case {
    std::vector<std::string> flags;
    json scopes;
  } cases[] = {
      {{}, {"ALL"}},
      {{"--scope", "projects", "--scope", "USER"}, {"PROJECTS", "USER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scopes.dump());
    ASSERT_TRUE(env->platform().clearRequests());
    std::vector<std::string> args = {"tokens", "create", "--description", "deploys"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The token value is printed on stdout; only its "service-" prefix is known in advance.
    EXPECT_NE(r.out.find("service-"), std::string::npos) << r.out;
    EXPECT_EQ(sent("CreateToken"),
              std::vector<json>{
                  json({{"parent", kProject}, {"description", "deploys"}, {"scopes", c.scopes}})});
  }

  auto r = run({"token", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json listed = json::parse(r.out);
  // One token from the fixture and one from each of the two cases make three.
  ASSERT_EQ(listed.size(), 3u) << r.out;
  std::string first = listed[0]["name"];
  // The list gives full resource names, while the command takes the bare ID after the last slash.
  std::string id = first.substr(first.rfind('/') + 1);

  ASSERT_TRUE(env->platform().clearRequests());
  r = run({"tokens", "delete", id});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Token revoked\n");
  EXPECT_EQ(sent("DeleteToken"), std::vector<json>{json({{"name", kProject + "/tokens/" + id}})});
  // `delete` and `revoke` are two names for one command. The token is already gone, so the second
  // call must fail, and the error is printed in spite of --quiet.
  r = run({"tokens", "revoke", id, "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unable to delete token for project: ")) << r.err;
  r = run({"tokens", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Three tokens less the one revoked; the failed second call removed nothing more.
  EXPECT_EQ(json::parse(r.out).size(), 2u);
}

// The case with the scope "nope" lacks a description too, yet reports the scope. That fixes the
// order of the two checks.
TEST_F(ProjectResources, TokenCreateChecksScopesThenDescription) {
  // `err` is the complete stderr text. "projects,user" is refused as one unknown scope because the
  // value isn't split at commas; several scopes need the flag repeated.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--scope", "projects,user", "--description", "d"},
       "Error: invalid token scope `projects,user`. Valid token scopes are: all, "
       "container_registry, execution, organizations, projects, user\n"},
      {{"--scope", "nope"},
       "Error: invalid token scope `nope`. Valid token scopes are: all, container_registry, "
       "execution, organizations, projects, user\n"},
      {{"--scope", "execution"}, "Error: ---description is required\n"},
      {{}, "Error: ---description is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"tokens", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Both checks come before the request, so none of the cases created a token.
  EXPECT_TRUE(sent("CreateToken").empty());
}

}  // namespace
}  // namespace tovra::cmd
