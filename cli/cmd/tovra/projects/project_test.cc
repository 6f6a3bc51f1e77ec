// The projects tree through the built program against the test platform:
// the management services, the container registry's repository check and
// the regional resource API of the project's regions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/container_registry_harness.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::CLIOptions;
using tests::platform::RecordedRequest;
namespace tp = tests::platform;

// Runs command lines of the built program against a platform started from fixture(), then compares
// exit status, standard output and error, the requests the platform recorded, and the config and
// cache files left on disk. The Projects fixture starts an environment before a test body runs; a
// test that needs another user or other config values calls start() again, which discards the
// first environment with its recorded requests. Commands within one test share the platform's
// state, so their order matters, and a test that counts requests clears the recording or counts
// the earlier ones in. Cases that need a terminal or a real file descriptor run the program in a
// tmux pane or as a child process.
constexpr const char* kMe = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601";
constexpr const char* kNewcomer = "users/4a2d3c5b-7e6f-4081-9ba2-c3d4e5f6a702";
// Unlike the user names above, this and the project IDs below are bare. The "organizations/" or
// "projects/" prefix is added where a resource name is expected, while config values and regional
// namespaces take the bare form.
constexpr const char* kAcme = "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";
constexpr const char* kShop = "11111111-2222-4333-8444-555555555501";  // eu and us
constexpr const char* kCart = "11111111-2222-4333-8444-555555555502";  // eu, a live service
constexpr const char* kOld = "11111111-2222-4333-8444-555555555503";   // deleted
constexpr const char* kBare = "11111111-2222-4333-8444-555555555504";  // owner without a name
// Reaches the program through TOVRA_SUPPORT_ADDRESS in start() and comes back in the text of a
// failed repository check.
constexpr const char* kSupport = "help@tovra.test";

// Full RPC paths, which is how sent() selects the recorded requests.
const char* const kCreate = "/tovra.projects.v1alpha.Projects/CreateProject";
const char* const kUpdate = "/tovra.projects.v1alpha.Projects/UpdateProject";
const char* const kDelete = "/tovra.projects.v1alpha.Projects/DeleteProject";
const char* const kGet = "/tovra.projects.v1alpha.Projects/GetProject";
const char* const kList = "/tovra.projects.v1alpha.Projects/ListProjects";

// A service object for the regional API. The namespace is the bare project ID, and `softDeleted`
// decides whether the service holds up the deletion of its project: one with the timestamp does
// not, one without it does.
json service(const std::string& ns, const std::string& name, bool softDeleted) {
  // The extra braces matter to the JSON library: the inner pair makes an object with "image", the
  // next one an array holding that object.
  json spec = {{"containers", {{{"image", "registry.test/shop:1"}}}}};
  if (softDeleted) spec["softDeleted"] = "2024-05-01T10:00:00Z";
  return {{"apiVersion", "tovra.io/v1alpha1"},
          {"kind", "TovraService"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", spec}};
}

// Two regions of acme on the one regional API; only eu has a registry, in
// which acme already has the repository "taken".
std::string fixture() {
  // Both regions copy this one endpoint, so requests meant for eu and us end up in the same
  // recording and see the same objects. Tests tell the regions apart by the number and order of
  // requests.
  json region = {{"endpoint", "${regional.https}"}, {"certificateAuthority", "${regional.ca}"}};
  json eu = region, us = region;
  eu["name"] = "eu";
  eu["containerRegistry"] = "${containerRegistry.host}";
  us["name"] = "us";
  // `friendly` also serves as the local part of the email and as the ID of the refresh token. A
  // test that logs in with an explicit refresh token has to pass the same `token` value as given
  // here.
  auto user = [](const char* name, const char* friendly, const char* token) {
    return json{{"user",
                 {{"name", name},
                  {"email", std::string(friendly) + "@example.com"},
                  {"friendlyName", friendly}}},
                {"refreshTokens", {{{"id", friendly}, {"value", token}}}}};
  };
  // `regions` is a JSON array even for one region, so {"eu"} becomes ["eu"]. kMe is the sole
  // member of these projects, which leaves kNewcomer without a project, as the test of a first
  // project requires.
  auto project = [](const char* id, const char* name, json regions) {
    return json{{"project",
                 {{"name", std::string("projects/") + id},
                  {"friendlyName", name},
                  {"organizationOwner", {{"id", kAcme}, {"friendlyName", "acme"}}},
                  {"executionClusterNames", regions}}},
                {"regions", regions},
                {"members", {{{"principal", kMe}, {"role", "owner"}}}}};
  };
  // The timestamp keeps this project out of a plain listing; it appears with --include-deleted.
  json old = project(kOld, "old", {"eu"});
  old["project"]["deleted"] = "2024-01-01T00:00:00Z";
  json bare = project(kBare, "bare", {"eu"});
  // The owner keeps its ID and loses the name alone. The listing then shows an empty OWNER column,
  // and a rename cannot build the repository path.
  bare["project"]["organizationOwner"].erase("friendlyName");
  // "userRegions" holds the provider and data center printed in the table of available regions. In
  // both region lists us goes without a container registry, so a project created there needs no
  // repository check.
  json management = {
      {"regions", {eu, us}},
      {"userRegions",
       {{{"name", "eu"},
         {"organizationId", kAcme},
         {"containerRegistry", "${containerRegistry.host}"},
         {"provider", "gcp"},
         {"dataCenter", "europe-west1"}},
        {{"name", "us"},
         {"organizationId", kAcme},
         {"provider", "aws"},
         {"dataCenter", "us-east-1"}}}},
      {"users", {user(kMe, "dev", "refresh-u1"), user(kNewcomer, "newcomer", "refresh-new")}},
      {"organizations",
       {{{"organization",
          {{"name", std::string("organizations/") + kAcme}, {"friendlyName", "acme"}}},
         {"members",
          {{{"principal", kMe}, {"role", "admin"}},
           {{"principal", kNewcomer}, {"role", "member"}}}}}}},
      {"projects",
       {project(kShop, "shop", {"eu", "us"}), project(kCart, "cart", {"eu"}), old, bare}},
  };
  // shop has just a soft-deleted service and can be deleted; cart has a live one, so its deletion
  // is refused.
  json regional = {{"objects", {service(kShop, "gone", true), service(kCart, "orders", false)}}};
  return json{{"management", management},
              {"containerRegistry", {{"repositories", {"acme/taken"}}}},
              {"regional", regional}}
      .dump();
}

struct Projects : ::testing::Test {
  std::unique_ptr<CLIEnv> env;
  std::string registryHost;

  // The default context has an organization but no project. Tests rely on both: `projects new`
  // works without --organization, and commands that need a current project report it as unset.
  void SetUp() override { start({.user = kMe, .values = {{"organization", kAcme}}}); }

  void start(const CLIOptions& options) {
    // The old environment is torn down before its successor starts, so the two do not run side by
    // side.
    env.reset();
    auto started = CLIEnv::start(fixture(), options);
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
    // These variables are set on the new environment after each start, since a replaced one takes
    // its variables with it. The first points TLS verification at the CA of the test registry.
    env->env["SSL_CERT_FILE"] = tp::registryCAFile(env->platform());
    env->env["TOVRA_SUPPORT_ADDRESS"] = kSupport;
    // The host is asked of the running platform because error messages quote it, for example in
    // "detected tcr repo in <host>/acme/taken".
    auto host = tp::registryHost(env->platform());
    ASSERT_TRUE(host) << host.error().text();
    registryHost = *host;
  }

  // The requests to `method`, their bodies as JSON.
  std::vector<json> sent(const std::string& method) { return env->sent(method); }
  // A fatal assertion cannot be used in a function that returns a value, so a failed query is
  // recorded with EXPECT_TRUE and an empty list is returned. The test is then marked as failed
  // even if it expected no requests.
  std::vector<tp::HTTPRequest> registrySent() {
    auto r = env->platform().httpRequests(tp::kContainerRegistry);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<tp::HTTPRequest>{});
  }
  // Reads the file again at each call, so the text reflects the last command that ran.
  std::string config() { return CLIEnv::read(env->configFile()); }
  std::string cache() { return CLIEnv::read(env->cacheFile()); }
};

// This user already belongs to projects, so the new one is suggested as the current project but
// not made current. The counterpart is TheFirstProjectBecomesCurrent.
TEST_F(Projects, NewProjectAfterTheRepositoryCheck) {
  auto r =
      runInProcess(*env, {"projects", "new", "fresh", "my shop", "--region", "eu", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output has to be pure JSON for this to parse; the hint about the current project goes
  // to standard error.
  json created = json::parse(r.out);
  EXPECT_EQ(created["friendlyName"], "fresh");
  EXPECT_EQ(created["description"], "my shop");
  EXPECT_EQ(created["organizationOwner"]["id"], kAcme);
  EXPECT_EQ(r.err,
            "\nTo make this the currently active project, run: 'tovra config set project "
            "fresh'\n");

  auto creates = sent(kCreate);
  ASSERT_EQ(creates.size(), 1u);
  // The whole body is compared, so an additional field would fail the test too. The organization
  // comes from the config value, and --region travels as "executionClusterName".
  EXPECT_EQ(creates[0], (json{{"friendlyName", "fresh"},
                              {"description", "my shop"},
                              {"executionClusterName", "eu"},
                              {"organizationId", kAcme}}));
  auto checks = registrySent();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].path, "/management/repo-exists");
  // The repository path is built from names, not IDs: organization "acme" plus project "fresh"
  // gives "acme/fresh", although the config holds the organization's ID.
  EXPECT_EQ(checks[0].params, (std::map<std::string, std::string>{{"path", "acme/fresh"}}));
  std::string authorization = checks[0].header("authorization").value_or("");
  EXPECT_TRUE(authorization.starts_with("Basic ")) << authorization;
  // The registry token of the check predates the project, so it is dropped.
  EXPECT_EQ(cache().find("container-registry-access-token"), std::string::npos) << cache();
  EXPECT_EQ(config().find("project:"), std::string::npos) << config();
}

TEST_F(Projects, TheFirstProjectBecomesCurrent) {
  // The newcomer has no project and no config values, hence the --organization flag below, given
  // by name.
  start({.user = kNewcomer, .refreshToken = "refresh-new"});
  auto r = runInProcess(
      *env, {"projects", "new", "first", "--region", "us", "--organization", "acme", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "projects/" has 9 characters, so the rest is the bare ID, the form looked for in the config
  // file.
  std::string id = json::parse(r.out)["name"].get<std::string>().substr(9);
  EXPECT_EQ(r.err, "\n'first' is now the currently active project.\n");
  EXPECT_NE(config().find(id), std::string::npos) << config();
  // us has no registry to ask.
  EXPECT_TRUE(registrySent().empty());
}

TEST_F(Projects, NewWithoutAKnownRegionShowsTheRegionsAndFails) {
  struct Case {
    std::vector<std::string> flags;
    std::string hint, error;
  } cases[] = {
      {{},
       "--region is a required flag. The following regions are available: ",
       "--region is a required flag"},
      {{"--region", "mars"},
       "unknown region. The following regions are available: ",
       "unknown region 'mars'"},
  };
  // The hint and the error go to standard error, the table of regions to standard output. For
  // "mars" the first ends in "available: ", followed by an empty line and "Error: unknown region
  // 'mars'".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"projects", "new", "fresh"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.hint + "\n\nError: " + c.error + "\n");
    EXPECT_NE(r.out.find("gcp        europe-west1   eu"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("aws        us-east-1      us"), std::string::npos) << r.out;
  }
  // Checked once after the loop, which covers both cases: a bad region is turned down before the
  // registry or the management service hears of the new project.
  EXPECT_TRUE(sent(kCreate).empty());
  EXPECT_TRUE(registrySent().empty());
}

// A check that could not be completed counts like a name that is taken: both stop the command
// before CreateProject, and both messages carry the same prefix.
TEST_F(Projects, ARepositoryOfTheNameOrAFailedCheckStopsTheCreation) {
  const std::string prefix =
      "Error: validation of the TCR repository encountered an error. Kindly attempt the process "
      "again or, should the issue persist, report it to " +
      std::string(kSupport) + " - ";
  auto r = runInProcess(*env, {"projects", "new", "taken", "--region", "eu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "detected tcr repo in " + registryHost + "/acme/taken\n");

  // From here the registry answers with status 500 and the body "boom", which the message has to
  // quote. "fresh" has no repository, so the failing check alone is what stops this command.
  ASSERT_TRUE(env->platform().httpControl(tp::kContainerRegistry, "fail",
                                          {{"status", 500}, {"body", "boom"}}));
  r = runInProcess(*env, {"projects", "new", "fresh", "--region", "eu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "HTTP Error: 500 Internal Server Error - boom\n");
  EXPECT_TRUE(sent(kCreate).empty());
}

TEST_F(Projects, ListInEveryFormatAndIntoTheCache) {
  // Makes shop the current project, which puts the asterisk in front of its row.
  start({.user = kMe, .values = {{"project", kShop}}});
  auto r = runInProcess(*env, {"projects", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The current project is marked; the deleted one is left out.
  EXPECT_EQ(r.out,
            " NAME   DESCRIPTION   ID                                     OWNER   REGION   \n"
            "*shop                 11111111-2222-4333-8444-555555555501   acme    eu,us    \n"
            " cart                 11111111-2222-4333-8444-555555555502   acme    eu       \n"
            " bare                 11111111-2222-4333-8444-555555555504           eu       \n");
  EXPECT_EQ(r.err, "");

  r = runInProcess(*env, {"projects", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json listed = json::parse(r.out);
  ASSERT_EQ(listed.size(), 3u) << r.out;
  EXPECT_EQ(listed[0]["friendlyName"], "shop");
  EXPECT_EQ(listed[1]["friendlyName"], "cart");

  // The template ends each name with a space, so the expected text has one at its end as well.
  r = runInProcess(
      *env, {"projects", "list", "-o", "go-template={{range .Items}}{{.friendlyName}} {{end}}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "shop cart bare ");

  // A listing with the deleted projects is the cache, so a later lookup
  // resolves a deleted project's name without listing again.
  r = runInProcess(*env, {"projects", "list", "--include-deleted", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // shop, cart and bare as before, plus old.
  EXPECT_EQ(json::parse(r.out).size(), 4u);
  EXPECT_NE(cache().find(kOld), std::string::npos) << cache();
  auto lists = sent(kList);
  // Each of the four listings above sent its own request, so a listing is not answered from the
  // cache. Index 3 is the one with --include-deleted, a single flag that sets both request fields.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[3].value("includeDeleted", false), true);
  EXPECT_EQ(lists[3].value("includeSystemDeleted", false), true);
  // Without this the four earlier listings would still be in the recording, and the check for no
  // further listing could not hold.
  ASSERT_TRUE(env->platform().clearRequests());
  r = runInProcess(*env, {"projects", "get", "old", "-o", "json"});
  EXPECT_TRUE(sent(kList).empty());
  ASSERT_EQ(sent(kGet).size(), 1u);
  // The name "old" was turned into its ID from the cache alone, and GetProject receives the full
  // resource name.
  EXPECT_EQ(sent(kGet)[0]["name"], std::string("projects/") + kOld);
}

// The description holds terminal control sequences, a bell, a tab and a line break. The table has
// to print each control character as a visible escape, so a real ESC byte becomes the four
// characters \x1b.
TEST_F(Projects, TextFromTheServerCannotDriveTheTerminal) {
  // The platform keeps a description as it was given and hands it back.
  auto r = runInProcess(*env, {"projects", "new", "fresh", "shop\x1b]0;owned\a\x1b[2J\tnew\nline",
                               "--region", "eu", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runInProcess(*env, {"projects", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // The leading line break ties the match to the start of a row; the trailing blanks show that the
  // escaped text is followed by the column's padding.
  EXPECT_NE(r.out.find("\n fresh   shop\\x1b]0;owned\\a\\x1b[2J\\tnew\\nline   "),
            std::string::npos)
      << r.out;
  // One line a project, as before.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
}

TEST_F(Projects, ListOfOneOrganization) {
  auto r = runInProcess(*env, {"projects", "list", "--organization", "acme", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lists = sent(kList);
  ASSERT_FALSE(lists.empty());
  // The name given on the command line is resolved first, and the filter carries the full resource
  // name with the organization's ID.
  EXPECT_EQ(lists.back()["organizationFilter"], std::string("organizations/") + kAcme);

  r = runInProcess(*env, {"projects", "list", "--organization", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no organization found with name: nobody\n");
}

TEST_F(Projects, GetByNameOrID) {
  // Both spellings have to lead to the same resource name.
  for (const std::string project : {"shop", kShop}) {
    SCOPED_TRACE(project);
    auto r = runInProcess(*env, {"projects", "get", project, "-v", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["name"], std::string("projects/") + kShop);
  }
  auto r = runInProcess(*env, {"projects", "get", "shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("shop"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Projects, CommandsOnOneProjectCheckTheirArguments) {
  // `err` is the end of the expected message, without the "Error: " in front. The comparison looks
  // at the end of standard error because other text may precede it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get"}, "please specify a project name"},
      {{"delete", "shop", "cart"}, "unexpected argument: cart"},
      {{"rename", "--new-name", "x"}, "please specify a project name"},
      // The required flag is named before the missing project.
      {{"rename"}, "required flag(s) \"new-name\" not set"},
      {{"get", "nope"}, "no projects found with name or id: nope"},
      {{"update", "--name", "x"}, "please specify a project name"},
      {{"open"},
       "project is unset - set with `tovra config set project <project>` or pass using the "
       "--project flag"},
      {{"update", "shop"}, "at least one of --name or --description must be provided"},
      // Blanks are no value: nothing is sent with an empty update mask.
      {{"update", "shop", "--description", " ", "--name", "\t"},
       "at least one of --name or --description must be provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"projects"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("Error: " + c.err + "\n")) << r.err;
  }
  // None of the rejected command lines may have reached a changing method. One check after the
  // loop covers all cases.
  EXPECT_TRUE(sent(kUpdate).empty());
  EXPECT_TRUE(sent(kDelete).empty());
}

TEST_F(Projects, UpdateSendsOnlyWhatIsGivenTrimmed) {
  // The project is passed by ID, yet the message shows its name: still 'shop' in the first case
  // and already 'shop2' in the second. The update mask names the given fields alone, and the
  // values are trimmed, so " shop2 " is sent as "shop2". The cases run in order on one platform,
  // the second on the result of the first.
  struct Case {
    std::vector<std::string> flags;
    json want;
    std::string err;
  } cases[] = {
      {{"--description", "x"},
       {{"project", {{"name", std::string("projects/") + kShop}, {"description", "x"}}},
        {"updateMask", "description"}},
       "Project 'shop' updated\n"},
      {{"--name", " shop2 ", "--description", " new\n"},
       {{"project",
         {{"name", std::string("projects/") + kShop},
          {"friendlyName", "shop2"},
          {"description", "new"}}},
        {"updateMask", "friendlyName,description"}},
       "Project 'shop2' updated\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Drops the request of the previous round so that exactly one update is expected in each.
    ASSERT_TRUE(env->platform().clearRequests());
    std::vector<std::string> args = {"projects", "update", kShop};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(*env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    auto updates = sent(kUpdate);
    ASSERT_EQ(updates.size(), 1u);
    // Comparing the complete body also proves that a field not given is absent, such as
    // "friendlyName" in the first case.
    EXPECT_EQ(updates[0], c.want);
  }
}

TEST_F(Projects, RenameChecksTheRegistryOfEveryRegion) {
  // shop lies in eu and us, and the repository "acme/taken" sits in the registry of eu. One region
  // with a conflict is enough to refuse the new name.
  auto r = runInProcess(*env, {"projects", "rename", "shop", "--new-name", "taken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: detected tcr repo in " + registryHost + "/acme/taken\n"))
      << r.err;
  // The owner's name is part of the repository's path.
  r = runInProcess(*env, {"projects", "rename", "bare", "--new-name", "store"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: please provide owner\n")) << r.err;
  // Both refusals happen before UpdateProject; the successful rename below is therefore the first
  // update in the recording.
  EXPECT_TRUE(sent(kUpdate).empty());

  r = runInProcess(*env, {"projects", "rename", "shop", "--new-name", "store"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("Project renamed to store\n")) << r.err;
  auto updates = sent(kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["updateMask"], "friendlyName");
  EXPECT_EQ(updates[0]["project"]["friendlyName"], "store");
}

TEST_F(Projects, DeleteForgetsTheProjectAndItsCaches) {
  // Makes the project to be deleted the current one, so that the deletion has a config entry to
  // remove.
  start({.user = kMe, .values = {{"project", kShop}}});
  ASSERT_EQ(runInProcess(*env, {"projects", "get", "shop"}).status, 0);  // fills the project cache
  auto r = runInProcess(*env, {"projects", "delete", "shop", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Project \"shop\" has been deleted.\n");
  EXPECT_EQ(r.out, "");
  auto deletes = sent(kDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["name"], std::string("projects/") + kShop);
  EXPECT_EQ(config().find("project:"), std::string::npos) << config();
  EXPECT_EQ(cache().find("-regions"), std::string::npos) << cache();
  // shop's neighbour is looked for on purpose: its absence shows that the cached project list is
  // gone as a whole, not just the entry of the deleted project.
  EXPECT_EQ(cache().find(kCart), std::string::npos) << cache();
  // Both regions were asked for live services, and nothing else.
  auto asked = env->platform().httpCalls(tp::kRegional);
  ASSERT_TRUE(asked) << asked.error().text();
  // The two regions share one API, so asking eu and us leaves the same line twice. The
  // soft-deleted service "gone" is in that namespace and does not stop the deletion.
  const std::string list =
      fmt::format("GET /apis/tovra.io/v1alpha1/namespaces/{}/tovraservices", kShop);
  EXPECT_EQ(*asked, (std::vector<std::string>{list, list}));
}

TEST_F(Projects, DeleteLeavesAnotherProjectOfTheContextAlone) {
  // The config names cart while the environment variable makes shop the project in effect. The
  // deletion clears the config entry if that entry itself is the deleted project; going by the
  // effective project would wrongly drop cart.
  start({.user = kMe, .values = {{"project", kCart}}});
  env->env["TOVRA_PROJECT"] = kShop;
  // Takes the place of --disable-prompt, so the command does not wait for an answer.
  env->env["TOVRA_DISABLE_PROMPTS"] = "true";
  auto r = runInProcess(*env, {"projects", "delete", "shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(config().find(kCart), std::string::npos) << config();
}

TEST_F(Projects, DeleteIsRefusedWhileARegionRunsAService) {
  // cart has the live service "orders" in the fixture, and eu is its one region.
  auto r = runInProcess(*env, {"projects", "delete", "cart", "--disable-prompt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: you cannot delete a project with running services in "
                               "region projects/{}/regions/eu\n",
                               kCart));

  // A live service that only the second region (us) reports.
  ASSERT_TRUE(env->platform().httpControl(tp::kRegional, "objects", service(kShop, "live", false)));
  json empty = {{"apiVersion", "tovra.io/v1alpha1"},
                {"kind", "TovraServiceList"},
                {"metadata", json::object()},
                {"items", json::array()}};
  // Both regions would report the live service, as they share one API. The canned empty list, sent
  // with status 200, answers the first request, which is for eu; the next one, for us, finds the
  // service, so the error has to name us.
  ASSERT_TRUE(env->platform().httpControl(
      tp::kRegional, "fail",
      {{"method", "GET"},
       {"path", fmt::format("/apis/tovra.io/v1alpha1/namespaces/{}/tovraservices", kShop)},
       {"status", 200},
       {"body", empty.dump()},
       {"contentType", "application/json"}}));
  r = runInProcess(*env, {"projects", "delete", "shop", "--disable-prompt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: you cannot delete a project with running services in "
                               "region projects/{}/regions/us\n",
                               kShop));
  // Both deletions were refused by the region check, before the project was fetched or deleted.
  EXPECT_TRUE(sent(kGet).empty());
  EXPECT_TRUE(sent(kDelete).empty());
}

// The question in a real terminal (a tmux pane), answered with the cursor
// where it starts: No.
TEST_F(Projects, DeleteAnsweredNoInATerminal) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  // The pane gets the same environment as the in-process runs, so the command talks to the same
  // platform and sent() sees its requests.
  testsupport::TmuxPane pane(env->env, env->argv({"projects", "delete", "shop"}));
  EXPECT_TRUE(
      pane.shows("Are you sure you want to permanently delete the project \"shop\" and its "
                 "data?\nThis action CANNOT be reversed.\nDo you want to continue ?\n> No"))
      << pane.screen();
  // The cursor starts on No, so Enter alone declines. Declining ends the command with status 1,
  // not with success.
  pane.keys("Enter");
  EXPECT_TRUE(
      pane.shows("Project shop not deleted\nError: (tovra projects delete) Aborted by user\n"
                 "[exit 1]"))
      << pane.screen();
  EXPECT_TRUE(sent(kDelete).empty());
}

// With standard output in a file the question is still drawn on the
// terminal, and nothing of it lands in the file.
TEST_F(Projects, DeleteAsksOnTheTerminalWhenTheOutputGoesToAFile) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  std::string file = env->home() + "/out.txt";
  // In the script "$0" is the output file and "$@" the command with its arguments. Passing them as
  // separate words avoids quoting them for the shell.
  std::vector<std::string> argv = {"sh", "-c", "\"$@\" > \"$0\"", file};
  for (std::string& word : env->argv({"projects", "delete", "shop"})) argv.push_back(word);
  testsupport::TmuxPane pane(env->env, argv);
  ASSERT_TRUE(pane.shows("This action CANNOT be reversed.\nDo you want to continue ?\n> No\n  Yes"))
      << pane.screen();
  // Down moves the cursor from No to Yes before Enter confirms it.
  pane.keys("Down Enter");
  EXPECT_TRUE(
      pane.shows("Do you want to continue ? Yes\nProject \"shop\" has been deleted.\n"
                 "[exit 0]"))
      << pane.screen();
  EXPECT_EQ(sent(kDelete).size(), 1u);
  // The file is read after the pane has shown the exit status, when the command has finished
  // writing.
  std::ifstream in(file);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "");
}

// A change whose result is shown only once (a new token's secret) is not made
// when the result could not be shown.
TEST_F(Projects, AnUnusableOutputFormatIsRefusedBeforeAnyChange) {
  // `method` is the change that must not be requested while the format is unusable and must be
  // requested exactly once when it is valid.
  struct Case {
    std::vector<std::string> args;
    std::string method;
  } cases[] = {
      {{"auth", "tokens", "create", "--description", "ci"},
       "/tovra.users.v1alpha.Users/CreateToken"},
      {{"projects", "tokens", "create", "--description", "ci", "--project", "shop"},
       "/tovra.projects.v1alpha.Projects/CreateToken"},
      {{"projects", "hostnames", "add", "api.example.com", "--project", "shop"},
       "/tovra.projects.v1alpha.Projects/CreateHostname"},
      {{"projects", "new", "fresh", "--region", "us"}, kCreate},
  };
  // One unknown format name and two broken templates, one with an unclosed action and one calling
  // an undefined function. The template errors show that it is parsed before the change is
  // requested.
  struct Format {
    std::string flag, err;
  } formats[] = {
      {"yaml", "Error: invalid output format yaml\n"},
      {"go-template={{.name", "Error: template: print:1: unclosed action\n"},
      {"go-template={{nosuch .name}}",
       "Error: template: print:1: function \"nosuch\" not defined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    for (const Format& f : formats) {
      SCOPED_TRACE(f.flag);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", f.flag});
      auto r = runInProcess(*env, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, f.err);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(sent(c.method).empty());
    }
    // The same arguments with a valid format succeed, which proves that the refusals above were
    // due to the format. The count of 1 includes the earlier rounds, so they sent nothing.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "json"});
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent(c.method).size(), 1u);
  }
}

// Standard output on a full disk, or closed: the command fails instead of
// losing its result.
TEST_F(Projects, AResultThatCannotBeWrittenFailsTheCommand) {
  // `redirect` is shell text for standard output: writes to /dev/full fail for lack of space, and
  // >&- closes the descriptor. A `reason` of "*" stands for a case in which just the start of the
  // message is compared.
  struct Case {
    std::vector<std::string> args;
    std::string redirect, reason;
  } cases[] = {
      {{"projects", "list"}, ">/dev/full", ": no space left on device"},
      {{"projects", "list", "-o", "json"}, ">/dev/full", ": no space left on device"},
      {{"projects", "list", "-o", "go-template={{range .Items}}{{.name}}{{end}}"},
       ">/dev/full",
       ": no space left on device"},
      {{"auth", "tokens", "create", "--description", "ci"},
       ">/dev/full",
       ": no space left on device"},
      {{"projects", "list"}, ">&-", ": bad file descriptor"},
      {{"config", "get", "organization"}, ">/dev/full", ": no space left on device"},
      // A long text goes out at once, past the buffer; the reason of that
      // write may be gone by the end.
      {{"help"}, ">&-", "*"},
      {{"completion", "bash"}, ">/dev/full", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.redirect);
    // The redirect is part of the script because the shell has to parse it, while the command
    // follows as arguments; the last "sh" fills $0. With exec the program replaces the shell, so
    // the status is its own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + c.redirect, "sh"};
    for (std::string& a : env->argv(c.args)) argv.push_back(std::move(a));
    // A separate process is needed here, since the redirect concerns the real descriptor 1.
    auto r = testsupport::runProcess(argv, {.env = env->env});
    EXPECT_EQ(r.status, 1);
    if (c.reason == "*")
      EXPECT_TRUE(r.err.starts_with("Error: unable to write to standard output")) << r.err;
    else
      EXPECT_EQ(r.err, "Error: unable to write to standard output" + c.reason + "\n");
  }
  // Nothing went into the files that were opened meanwhile.
  EXPECT_EQ(config().find("NAME"), std::string::npos);
  EXPECT_EQ(cache().find("NAME"), std::string::npos);
}

}  // namespace
}  // namespace tovra::cmd
