// The option groups, the lookups of commands and the error hook, run in-process
// through the real pre-run step against the test platform: small commands
// built here on each group stand in for the command families.
#include "cli/cmd/tovra/cmdutil/option_groups.h"

#include "cli/cmd/tovra/cmdutil/error_hook.h"
#include "cli/cmd/tovra/cmdutil/lookups.h"
#include "cli/cmd/tovra/roles/role.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "tests/commands/in_process.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/command/root.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/regional_harness.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

using cmdline::Args;
using cmdline::Command;
using tests::platform::CLIEnv;
using tests::platform::CLIOptions;

// Each id is repeated literally inside kFixture, which is a raw string and cannot refer to these
// constants: changing one means changing both places. Bob and Carol have UUIDs because findUser
// refuses a user id of another shape, as the "bob" case in FindUser shows. The constants hold bare
// ids, so tests put "projects/", "organizations/" or "users/" before them when they compare
// resource names.
constexpr const char* kShop = "0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01";
constexpr const char* kAcme = "8a9b0c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d";
constexpr const char* kBob = "2b0c5d8e-1f3a-4c6b-9d7e-0a1b2c3d4e5f";
constexpr const char* kCarol = "3c1d6e9f-2a4b-4d7c-8e8f-1b2c3d4e5f60";

// Three regions, the second of which nobody answers; two bindings per page.
constexpr const char* kFixture = R"({"management": {
  "pageSize": 2,
  "regions": [
    {"name": "aws-eu-central-1", "endpoint": "${regional.https}",
     "certificateAuthority": "${regional.ca}"},
    {"name": "gcp-us-east1", "endpoint": "http://127.0.0.1:9"},
    {"name": "azure-westeurope", "endpoint": "${regional.https}",
     "certificateAuthority": "${regional.ca}"}],
  "users": [
    {"user": {"name": "users/u1", "email": "ursula@example.com", "friendlyName": "ursula"},
     "refreshTokens": [{"id": "t1", "value": "refresh-u1"}]},
    {"user": {"name": "users/2b0c5d8e-1f3a-4c6b-9d7e-0a1b2c3d4e5f", "email": "bob@example.com",
              "friendlyName": "bob"}},
    {"user": {"name": "users/3c1d6e9f-2a4b-4d7c-8e8f-1b2c3d4e5f60", "email": "carol@example.com",
              "friendlyName": "carol"}},
    {"user": {"name": "users/dave", "email": "dave@example.com", "friendlyName": "dave"}}],
  "organizations": [
    {"organization": {"name": "organizations/8a9b0c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d",
                      "friendlyName": "acme"},
     "members": [{"principal": "users/u1", "role": "admin"},
                 {"principal": "users/3c1d6e9f-2a4b-4d7c-8e8f-1b2c3d4e5f60", "role": "member"},
                 {"principal": "users/dave", "role": "member"}]}],
  "projects": [
    {"project": {"name": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01", "friendlyName": "shop",
                 "organizationOwner": {"id": "8a9b0c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d",
                                       "friendlyName": "acme"}},
     "regions": ["aws-eu-central-1", "gcp-us-east1", "azure-westeurope"],
     "members": [{"principal": "users/u1", "role": "owner"},
                 {"principal": "users/2b0c5d8e-1f3a-4c6b-9d7e-0a1b2c3d4e5f", "role": "member"},
                 {"principal": "users/dave", "role": "member"}]},
    {"project": {"name": "projects/blog-1", "friendlyName": "blog",
                 "userOwner": {"id": "u1", "friendlyName": "ursula"}},
     "regions": ["azure-westeurope"],
     "members": [{"principal": "users/u1", "role": "owner"}]}]
}})";

// What the probe commands saw of their option group.
struct Seen {
  std::string project, region;
  bool isPrimary = false, isRegional = false;
  // The size of the project's whole region list, not the number of regions the command ran in.
  // With --region it is still 3 for the project shop, while ranIn has one entry.
  size_t regions = 0;
  std::vector<std::string> ranIn;      // "realm" or "realm*" for the primary
  bool targetsGotTheSelection = true;  // each target carried what resolve returned
  std::string value;                   // what a lookup gave
};

// The result of a run as the tests compare it. `error` is the bare text of the error the command
// returned, while `err` is what was printed to standard error, which can also hold region reports
// and an "Error: " line. The two can differ: a failed prompt returns an error but prints no such
// line.
struct Outcome {
  bool ok = false;
  std::string out, err, error;
  Seen seen;
};

// One platform serves the whole suite because env_ is static, so whatever a test leaves behind on
// it would reach the next one. SetUp therefore puts back the files, the recorded requests and the
// injected failures before each test.
class Settings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = CLIEnv::start(kFixture);
    ASSERT_TRUE(env) << env.error().text();
    // The raw pointer now owns the environment, and TearDownTestSuite deletes it. If start failed,
    // the assertion above has already returned, env_ stays null and the delete there has no
    // effect.
    env_ = std::move(*env).release();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences env_ when
    // the platform did not start.
    ASSERT_NE(env_, nullptr);
    writeFiles({});
    // The requests of the previous test are dropped so that calls() counts from zero in each test.
    // The next line does the same for failures set with httpControl, which live in the platform
    // and not in a Program.
    ASSERT_TRUE(env_->platform().clearRequests());
    ASSERT_TRUE(env_->platform().clearHTTPFailures(tests::platform::kRegional));
  }

  // A fresh configuration (context "dev" signed in, plus `values`) and an
  // empty cache whose update check is done.
  void writeFiles(std::vector<std::pair<std::string, std::string>> values) {
    env_->writeConfig(CLIOptions{.values = std::move(values)});
    // Opening the stream truncates the file, and that is what removes the projects and regions
    // cached by an earlier run. Tests that count lookups depend on it: with "shop" still cached, a
    // case expecting one ListProjects call would see none.
    std::ofstream(env_->cacheFile()) << "command-version: " << util::ProgramVersion()
                                     << "\ncheck-expiration-date: \"2200-01-01T00:00:00Z\"\n";
  }

  // The program in-process with the root command alone and a command "noop"
  // that has --project and --owner.
  struct Program : cmd::Program {
    explicit Program(std::map<std::string, std::string> extraEnv = {})
        : cmd::Program(*env_, std::move(extraEnv)) {
      root = command::InitRootCommand(app, "tovra", "Tovra control", "long");
      // The command does nothing, but running it takes the program through the pre-run step and
      // parses --project and --owner. Tests then hand `noop` to the error hook or to
      // maybeCurrentProject as the command that is supposed to have failed.
      noop = &root.AddCommand(Command(
          {.use = "noop", .run = [](Command&, const Args&) { return base::Result<void>(); }}));
      noopProject.addFlags(noop->Flags());
    }
    // A run without main's exit path.
    cmdline::Outcome execute(const Args& args) { return cmdline::Execute(root, args, out, err); }

    // Initialised from the `app` of the base class, which is constructed first. It is declared
    // before `root` and so is destroyed after it, which keeps the option group alive as long as
    // the command that carries its flags.
    projectOpts noopProject{app};
    Command root;
    Command* noop = nullptr;
  };

  // One run of the program in-process, with the exit path of main.
  Outcome run(const Args& args, std::map<std::string, std::string> env = {},
              std::string keys = "") {
    Outcome r;
    Program p(std::move(env));
    // The probes write straight into r.seen through a reference, so `r` has to exist before them
    // and keeps its findings even when the command fails. Program and Probes are new for each run,
    // so no flag value carries over from one run to the next; only the files and the platform do.
    Probes probes(p.app, r.seen);
    probes.addTo(p.root);
    testsupport::ProcessResult ran = p.run(p.root, args, keys);
    const cmdline::Outcome& o = p.outcome();
    // Read after p.run, which sets the outcome. On success `error` stays empty, which lets the
    // tables use an empty wantError for cases that should pass.
    if (!o.result) r.error = o.result.error().text();
    r.ok = ran.status == 0;
    r.out = ran.out;
    r.err = ran.err;
    return r;
  }

  // Commands for the tests to run, with the option groups they use. A group probe works in two
  // steps: preRun resolves the group and keeps the selection, then run records it and calls
  // listServices in each chosen region. The "plain" command skips that and calls one lookup. The
  // lambdas capture `this`, so the object must outlive the run.
  struct Probes {
    Probes(App& app, Seen& seen) : app(app), seen(seen) {}
    App& app;
    Seen& seen;
    allRegionsResourceOpts all{app};
    singleRegionResourceOpts single{app};
    projectOpts project{app};
    organizationOpts org{app};
    std::string userID, username, email, organization;
    bool ask = false;  // --ask: a question in each region before its work

    // Null until preRun has succeeded. It is kept as a pointer, not a copy, because listServices
    // compares addresses to show that each target refers to the very object resolve returned.
    const RegionSelection* resolved = nullptr;  // what the group's resolve returned

    // Copies the selection before any region is contacted. Tests can therefore check the chosen
    // region even when its endpoint does not answer, as RegionsWithoutAPrimaryMark does.
    void record(const RegionSelection& s) {
      seen.project = s.project.name.String();
      seen.region = s.realm;
      seen.isPrimary = s.isPrimary;
      seen.isRegional = s.isRegional;
      seen.regions = s.allRegions.size();
    }
    // Lists the services of each region it runs in.
    TargetFunc listServices() {
      return [this](const RegionTarget& target) -> base::Result<void> {
        // Noted before the request is sent, so a region whose request fails is still listed. A
        // region whose client could not be built never gets here and is absent: with "unanswered"
        // and then "badca-region" the list is just "unanswered*".
        seen.ranIn.push_back(target.realm + (target.isPrimary ? "*" : ""));
        if (&target.selection != resolved) seen.targetsGotTheSelection = false;
        // Asked ahead of the request. TRY returns the prompt's error from the target function, so
        // a question that fails means no services are listed in that region.
        if (ask) TRY(command::PromptGetConfirmation(app, "Sure?\n", "List services"));
        TRY(target.client.GetTovraServices());
        return {};
      };
    }

    // A command on `group` that lists the services of the regions it runs in.
    template <class Group>
    void addGroupProbe(Command& root, const char* use, Group& group) {
      Command& c = root.AddCommand(Command({
          .use = use,
          .shortHelp = use,
          .run =
              [this, &group](Command&, const Args&) {
                // Dereferencing is valid here because preRun has set the pointer; when resolve
                // fails, the command ends with that error and this function is not reached.
                record(*resolved);
                return group.withK8sClient(listServices());
              },
          .preRun = [this, &group](Command&, const Args&) -> base::Result<void> {
            resolved = TRY(group.resolve());
            return {};
          },
      }));
      group.addFlags(c.Flags());
      // Both group probes bind --ask to the same variable, which works because one run executes
      // just one of them.
      c.Flags().BoolVar(ask, "ask", 0, false, "");
    }

    void addTo(Command& root) {
      addGroupProbe(root, "all", all);
      addGroupProbe(root, "single", single);
      // WHAT picks the lookup to call. TRY leaves the function on an error before `value` is
      // assigned, so a failed lookup shows as an empty value together with the error text. A word
      // that matches none of the branches gives an empty value and no error.
      Command& p = root.AddCommand(Command({
          .use = "plain WHAT",
          .shortHelp = "without an option group",
          .args = cmdline::ExactArgs(1),
          .run = [this](Command&, const Args& args) -> base::Result<void> {
            const std::string& what = args[0];
            if (what == "project") seen.value = TRY(project.currentProject()).String();
            if (what == "cached") seen.value = TRY(project.currentCachedProject()).FriendlyName;
            if (what == "organization") {
              seen.value = TRY(org.resolve()).String();
            }
            // Empty flags become empty names, which is how findUser is told that no user id or
            // organization was given. --user-id takes a bare id and UserFromID builds the name,
            // while --in-organization takes a full name such as "organizations/" followed by the
            // id.
            if (what == "user")
              seen.value =
                  TRY(findUser(app, &project,
                               userID.empty() ? names::UserName() : names::UserFromID(userID),
                               username, email,
                               organization.empty() ? names::OrganizationName()
                                                    : names::Organization(organization)))
                      .String();
            return {};
          },
      }));
      project.addFlags(p.Flags());
      org.addFlags(p.Flags());
      RequiresOrganizationUsage(app, p);
      p.Flags().StringVar(userID, "user-id", 0, "", "");
      p.Flags().StringVar(username, "username", 0, "", "");
      p.Flags().StringVar(email, "email", 0, "", "");
      // findUser's organization argument, apart from --organization.
      p.Flags().StringVar(organization, "in-organization", 0, "", "");
    }
  };

  // How often the management API was called with `method` of the projects service.
  static int calls(const std::string& method) {
    // Counts what the shared platform recorded since the last clearRequests, whichever program
    // sent it. The path is built from the service and the method, for example
    // "/tovra.projects.v1alpha.Projects/ListRegions".
    auto requests = env_->platform().requests();
    EXPECT_TRUE(requests) << requests.error().text();
    int n = 0;
    for (const auto& r : *requests)
      if (r.method == "/tovra.projects.v1alpha.Projects/" + method) n++;
    return n;
  }
  // The same count for another service, given with its package but without the leading "tovra.",
  // for example "organizations.v1alpha.Organizations".
  static int calls(const std::string& service, const std::string& method) {
    auto requests = env_->platform().requests();
    int n = 0;
    for (const auto& r : *requests)
      if (r.method == "/tovra." + service + "/" + method) n++;
    return n;
  }

  config::Config loadConfig() {
    // Reads the files again, so the result shows what a finished run left on disk and not the
    // state a Program held in memory. Tests also use it to put regions into the cache before a
    // run.
    auto conf = config::Config::New(env_->configFile(), env_->cacheFile(), "");
    EXPECT_TRUE(conf) << conf.error().text();
    return std::move(*conf);
  }

  static CLIEnv* env_;
};

CLIEnv* Settings::env_ = nullptr;

// The project is taken from --project, then TOVRA_PROJECT, then the configured context, and an
// empty variable counts as absent. A name costs one ListProjects call and a UUID costs none. Here
// --owner is refused without --project even when the environment names a project, unlike in
// currentProject, which LookupsOfCommandsWithoutAGroup covers.
TEST_F(Settings, ProjectFromFlagEnvironmentOrContext) {
  struct Case {
    const char* name;
    Args args;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> context;
    std::string wantProject, wantError;
    int listProjects;
  } cases[] = {
      {"--project by name", {"all", "--project", "shop"}, {}, {}, kShop, "", 1},
      {"TOVRA_PROJECT", {"all"}, {{"TOVRA_PROJECT", "blog"}}, {}, "projects/blog-1", "", 1},
      {"the context", {"all"}, {}, {{"project", "blog"}}, "projects/blog-1", "", 1},
      {"an empty TOVRA_PROJECT is unset",
       {"all"},
       {{"TOVRA_PROJECT", ""}},
       {{"project", "shop"}},
       kShop,
       "",
       1},
      {"the flag wins",
       {"all", "--project", "shop"},
       {{"TOVRA_PROJECT", "blog"}},
       {{"project", "blog"}},
       kShop,
       "",
       1},
      {"an id needs no lookup", {"all", "--project", kShop}, {}, {}, kShop, "", 0},
      {"--owner settles the name",
       {"all", "--project", "shop", "--owner", "acme"},
       {},
       {},
       kShop,
       "",
       1},
      {"--owner needs --project, also with TOVRA_PROJECT",
       {"all", "--owner", "acme"},
       {{"TOVRA_PROJECT", "shop"}},
       {},
       "",
       "--owner flag requires --project flag to be specified too",
       0},
      {"no project anywhere",
       {"all"},
       {},
       {},
       "",
       "project is unset - set with `tovra config set project <project>` or pass using the "
       "--project flag",
       0},
      {"an unknown name",
       {"all", "--project", "nope"},
       {},
       {},
       "",
       "no projects found with name or id: nope",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the context of the case and empties the cache. Without this the first case would
    // leave "shop" cached and later cases would count 0 calls to ListProjects where 1 is expected.
    writeFiles(c.context);
    ASSERT_TRUE(env_->platform().clearRequests());
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.error, c.wantError) << r.err;
    if (c.wantError.empty()) {
      // The table gives either a full name such as "projects/blog-1" or the bare kShop, and the
      // prefix is added only to the latter.
      std::string want =
          c.wantProject.starts_with("projects/") ? c.wantProject : "projects/" + c.wantProject;
      EXPECT_EQ(r.seen.project, want);
      // Even a project given by id needs one ListRegions call, since resolve has to choose a
      // region and the cache is empty.
      EXPECT_EQ(calls("ListRegions"), 1);
    }
    EXPECT_EQ(calls("ListProjects"), c.listProjects);
  }
}

// Each run builds a new Program, so whatever the second run knows must come from the cache file
// the first one wrote. That file has to hold both the id behind the name "shop" and the project's
// regions for both counts to be 0.
TEST_F(Settings, ASecondCommandAsksNothingBeforeItsWork) {
  Outcome first = run({"single", "--project", "shop"});
  ASSERT_TRUE(first.ok) << first.err;
  EXPECT_EQ(calls("ListProjects"), 1);
  EXPECT_EQ(calls("ListRegions"), 1);
  ASSERT_TRUE(env_->platform().clearRequests());
  Outcome second = run({"single", "--project", "shop"});
  ASSERT_TRUE(second.ok) << second.err;
  EXPECT_EQ(second.seen.project, std::string("projects/") + kShop);
  EXPECT_EQ(calls("ListProjects"), 0);
  EXPECT_EQ(calls("ListRegions"), 0);
}

// isRegional says that --region was given, not that the region differs from the primary. Naming
// the primary therefore gives primary and regional both true, while leaving the flag out gives
// primary true and regional false. The sync checks further down depend on this difference.
TEST_F(Settings, RegionSelection) {
  struct Case {
    const char* name;
    Args args;
    std::string wantRegion, wantError;
    bool primary = false, regional = false;
  } cases[] = {
      {"the primary without --region", {"all"}, "aws-eu-central-1", "", true, false},
      {"another region",
       {"all", "--region", "azure-westeurope"},
       "azure-westeurope",
       "",
       false,
       true},
      {"the primary by name",
       {"single", "--region", "aws-eu-central-1"},
       "aws-eu-central-1",
       "",
       true,
       true},
      {"realms are compared exactly",
       {"all", "--region", "AWS-eu-central-1"},
       "",
       "region AWS-eu-central-1 not found for project"},
      {"--region and --all-regions",
       {"all", "--region", "aws-eu-central-1", "--all-regions"},
       "",
       "--region and --all-regions cannot be used together"},
      {"--region and --force-global",
       {"single", "--region", "aws-eu-central-1", "--force-global"},
       "",
       "--region and --force-global cannot be used together"},
      {"--force-regional alone",
       {"single", "--force-regional"},
       "",
       "--force-regional requires --region to also be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    args.insert(args.end(), {"--project", "shop"});
    Outcome r = run(args);
    EXPECT_EQ(r.error, c.wantError) << r.err;
    if (!c.wantError.empty()) {
      // Flags that conflict, or a region that is not found, must be refused before work starts in
      // any region.
      EXPECT_TRUE(r.seen.ranIn.empty());
      continue;
    }
    EXPECT_EQ(r.seen.region, c.wantRegion);
    EXPECT_EQ(r.seen.isPrimary, c.primary);
    EXPECT_EQ(r.seen.isRegional, c.regional);
    // The selection keeps all three regions of the project although the command runs in one, so
    // later steps can still find the primary.
    EXPECT_EQ(r.seen.regions, 3u);
    EXPECT_EQ(r.seen.ranIn.size(), 1u);
    EXPECT_TRUE(r.seen.targetsGotTheSelection);
  }
}

TEST_F(Settings, RegionsWithoutAPrimaryMark) {
  names::ProjectName shop = names::ProjectFromID(kShop);
  // Puts a region list for shop into the cache file, where the next run finds it. None of the
  // regions is marked as primary. The endpoint is one nobody answers, so these runs fail at the
  // request, and the cases look only at what was selected.
  auto seed = [&](std::vector<std::string> realms) {
    std::vector<projects::v1alpha::Region> regions;
    for (const std::string& realm : realms) {
      regions.emplace_back().set_name(shop.Realm(realm).String());
      regions.back().set_endpoint("http://127.0.0.1:9");
    }
    config::Config conf = loadConfig();
    ASSERT_TRUE(conf.SetRegionCache(shop, regions));
  };
  struct Case {
    const char* name;
    Args args;
    std::string wantRegion;
    bool primary;
  } cases[] = {
      {"the first without --region", {}, "one", true},
      {"the first by name", {"--region", "one"}, "one", true},
      {"another", {"--region", "two"}, "two", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed({"one", "two"});
    Args args = {"single", "--project", kShop};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.seen.region, c.wantRegion) << r.err;
    EXPECT_EQ(r.seen.isPrimary, c.primary);
  }
  // Shows that the seeded list was used: a lookup would have returned the three regions of the
  // fixture. It is checked before the empty list is seeded, so it covers the three cases above.
  EXPECT_EQ(calls("ListRegions"), 0);

  // An empty cached list counts as an answer, not as a missing entry. If it led to a lookup, the
  // platform would return shop's three regions and the command would get past this error.
  seed({});
  Outcome none = run({"single", "--project", kShop});
  EXPECT_EQ(none.error, "no regions configured for project");
}

// A failed request in one region does not stop the others: gcp-us-east1 does not answer, yet
// azure-westeurope still runs after it. The failure shows in the final error and in the exit
// status.
TEST_F(Settings, AllRegionsRunsEachAndFailsWhenOneFails) {
  Outcome r = run({"all", "--project", "shop", "--all-regions"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.seen.ranIn,
            (std::vector<std::string>{"aws-eu-central-1*", "gcp-us-east1", "azure-westeurope"}));
  EXPECT_EQ(r.error, "the command failed in 1 of 3 regions: gcp-us-east1");
  EXPECT_TRUE(r.seen.targetsGotTheSelection);
  std::string err = r.err;
  // The text stops before the cause, which comes from the HTTP client. The checks pin what comes
  // before and after it, and the second search starts at the failure so that it proves the order
  // of the regions.
  std::string failure = "Region: gcp-us-east1\nError running command in region gcp-us-east1: ";
  size_t at = err.find(failure);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("Region: aws-eu-central-1\n\n" + failure)) << err;
  size_t next = err.find(
      "\n\nRegion: azure-westeurope\n\nError: the command failed in 1 of 3 "
      "regions: gcp-us-east1\n",
      at);
  EXPECT_NE(next, std::string::npos) << err;

  // --quiet silences the reports of each region: the final error keeps their causes.
  ASSERT_TRUE(env_->platform().httpControl(tests::platform::kRegional, "fail",
                                           {{"status", 503}, {"body", "region down"}}));
  Outcome quiet = run({"all", "--project", "shop", "--all-regions", "--quiet"});
  EXPECT_EQ(quiet.seen.ranIn.size(), 3u);
  EXPECT_TRUE(quiet.err.starts_with(
      "Error: the command failed in 2 of 3 regions: aws-eu-central-1: the server is currently "
      "unable to handle the request: region down; gcp-us-east1: Get \"http://127.0.0.1:9/"))
      << quiet.err;
  // One newline means the error is the whole output: no "Region:" heading was printed for any of
  // the three regions.
  EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;

  // A question that cannot be asked ends the command in the first region.
  Outcome unasked = run({"all", "--project", "shop", "--all-regions", "--ask"});
  EXPECT_FALSE(unasked.ok);
  EXPECT_EQ(unasked.seen.ranIn, std::vector<std::string>{"aws-eu-central-1*"});
  EXPECT_TRUE(unasked.out.starts_with("Sure?\n")) << unasked.out;
  EXPECT_TRUE(unasked.out.ends_with("Yes\nPrompt failed: end of input\n")) << unasked.out;
  EXPECT_EQ(unasked.err, "Region: aws-eu-central-1\n");
}

// A region whose client cannot be built ends the loop; the error names it and why, and every
// region that failed before it, reports or not.
TEST_F(Settings, ARegionWithoutAClientIsNamedWithTheRegionsThatFailedBefore) {
  names::ProjectName shop = names::ProjectFromID(kShop);
  struct Region {
    const char* realm;
    const char* endpoint;
    const char* ca;
  };
  // The three fail at different points. "unanswered" gets a client and fails at its request, so it
  // appears in ranIn. The other two fail while the client is being built, one on its certificate
  // and one on its empty endpoint, so the probe never runs there.
  const Region unanswered{"unanswered", "http://127.0.0.1:9", ""},
      badCA{"badca-region", "https://127.0.0.1:9", "not a certificate"},
      noEndpoint{"no-endpoint", "", ""};
  const std::string pem = "unable to load root certificates: unable to parse bytes as PEM block";
  struct Case {
    const char* name;
    std::vector<Region> regions;
    Args args;
    std::string wantError;
    std::vector<std::string> ranIn;
  } cases[] = {
      {"after a failed region",
       {unanswered, badCA, noEndpoint},
       {"--all-regions"},
       "the command failed in 2 of 3 regions: unanswered; badca-region: " + pem +
           "; not run in no-endpoint",
       {"unanswered*"}},
      {"the first, quiet",
       {badCA, unanswered},
       {"--all-regions", "--quiet"},
       "the command failed in 1 of 2 regions: badca-region: " + pem + "; not run in unanswered",
       {}},
      {"the last, without an endpoint",
       {unanswered, noEndpoint},
       {"--all-regions"},
       "the command failed in 2 of 2 regions: unanswered; no-endpoint: host must be a URL or a "
       "host:port pair",
       {"unanswered*"}},
      {"one region",
       {unanswered, badCA},
       {"--region", "badca-region"},
       "region badca-region: " + pem,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<projects::v1alpha::Region> regions;
    for (const Region& r : c.regions) {
      regions.emplace_back().set_name(shop.Realm(r.realm).String());
      regions.back().set_endpoint(r.endpoint);
      regions.back().set_certificate_authority(r.ca);
    }
    config::Config conf = loadConfig();
    ASSERT_TRUE(conf.SetRegionCache(shop, regions));
    // The id avoids a project lookup, and the regions come from the cache just written. The first
    // region of each list acts as the primary because none is marked, hence the star in
    // "unanswered*".
    Args args = {"all", "--project", kShop};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.wantError) << r.err;
    EXPECT_EQ(r.seen.ranIn, c.ranIn);
    // Only the end is compared, because reports of earlier regions may stand before the final
    // error.
    EXPECT_TRUE(r.err.ends_with("Error: " + c.wantError + "\n")) << r.err;
  }
}

// A refusal by a region may mean that the cached project or regions are out of date, so the error
// hook empties both caches. The project comes from TOVRA_PROJECT here, so the hook has to work it
// out the way the command did and cannot rely on the flag.
TEST_F(Settings, AForbiddenRegionClearsTheCachesOnTheWayOut) {
  ASSERT_TRUE(
      env_->platform().httpControl(tests::platform::kRegional, "fail",
                                   {{"status", 403}, {"reason", "Forbidden"}, {"times", 0}}));
  std::map<std::string, std::string> env = {{"TOVRA_PROJECT", "shop"}};
  Outcome failed = run({"all"}, env);
  ASSERT_FALSE(failed.ok);
  // The hook found the project in the cache without asking, and checked it.
  EXPECT_EQ(calls("GetProject"), 1);
  EXPECT_EQ(failed.err.find("Could not load project"), std::string::npos) << failed.err;
  config::Config conf = loadConfig();
  EXPECT_TRUE(conf.GetProjectCache().empty());
  EXPECT_FALSE(conf.GetRegionCache(names::ProjectFromID(kShop)));

  ASSERT_TRUE(env_->platform().clearHTTPFailures(tests::platform::kRegional));
  ASSERT_TRUE(env_->platform().clearRequests());
  // The second run has to look up the project and the regions again. With the caches kept, both
  // counts would be 0, as in ASecondCommandAsksNothingBeforeItsWork.
  Outcome next = run({"all"}, env);
  ASSERT_TRUE(next.ok) << next.err;
  EXPECT_EQ(calls("ListProjects"), 1);
  EXPECT_EQ(calls("ListRegions"), 1);
}

TEST_F(Settings, TheProgramClearsTheCachesAfterAForbiddenRegion) {
  ASSERT_TRUE(
      env_->platform().httpControl(tests::platform::kRegional, "fail",
                                   {{"status", 403}, {"reason", "Forbidden"}, {"times", 0}}));
  // The same path with the real "services list" command, started through env_->run, so it shows
  // that the shipped command line calls the hook as well and not just the in-process probes.
  auto r = env_->run({"services", "list", "--project", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(calls("GetProject"), 1);
  config::Config conf = loadConfig();
  EXPECT_TRUE(conf.GetProjectCache().empty());
  EXPECT_FALSE(conf.GetRegionCache(names::ProjectFromID(kShop)));
}

// 403 has the project checked and the project and region caches cleared; 401 drops only the access
// token; other errors change nothing. Either the reason or the code alone is enough, as the cases
// with an empty reason show. A project that cannot be loaded adds a message, but the caches are
// still cleared.
TEST_F(Settings, TheErrorHook) {
  // The status is wrapped in another error, as a command would return it, so the hook has to
  // search the chain of causes and not just the outermost error.
  auto status = [](std::string reason, int code) {
    k8s::Status s;
    s.reason = std::move(reason);
    s.code = code;
    return base::wrap("unable to list services", k8s::StatusError(std::move(s)));
  };
  struct Case {
    const char* name;
    base::Error err;
    std::string project = kShop;
    bool projectChecked = false, cachesCleared = false, tokenDropped = false;
    std::string printed;
  } cases[] = {
      {"Forbidden", status("Forbidden", 403), kShop, true, true},
      {"an unknown reason with 403", status("", 403), kShop, true, true},
      {"a project that cannot be loaded", status("Forbidden", 403),
       "99999999-9999-4999-8999-999999999999", true, true, false,
       "Could not load project with id 99999999-9999-4999-8999-999999999999, check that the "
       "project id is correct: "},
      {"Unauthorized", status("Unauthorized", 401), kShop, false, false, true},
      {"an unknown reason with 401", status("", 401), kShop, false, false, true},
      {"NotFound", status("NotFound", 404)},
      {"not from a region", base::Error("unable to get projects: boom")},
      {"after a failed prompt",
       base::Error::withDetail("prompt failed: ^C", command::PromptFailed{},
                               status("Forbidden", 403))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded program with all three caches filled.
    Program p;
    // The run loads the configuration and the management client and parses --project, which the
    // hook later reads from the command. It uses execute and not p.run, so that the hook runs
    // once, in the explicit call below.
    ASSERT_TRUE(p.execute({"noop", "--project", c.project}).result);
    App& app = p.app;
    ASSERT_TRUE(app.conf() && app.managementClient());
    // A reference to the program's own configuration, the same object the hook changes, so the
    // checks below need not read the files again.
    config::Config& conf = **app.conf();
    ASSERT_TRUE(conf.UpdateProjectCache(
        {{.ID = kShop, .FriendlyName = "shop", .ExpireDate = conf.Now() + std::chrono::hours(1)}}));
    // The content of the region does not matter; the test needs an entry to exist, so that its
    // removal can be seen.
    ASSERT_TRUE(conf.SetRegionCache(names::ProjectFromID(kShop), {{}}));
    ASSERT_TRUE((*app.managementClient())->GetCachedAccessToken());
    // Comes after the token is fetched, so that only requests made by the hook are counted.
    ASSERT_TRUE(env_->platform().clearRequests());

    runErrorHook(app, *p.noop, c.err);
    EXPECT_EQ(calls("GetProject"), c.projectChecked ? 1 : 0);
    EXPECT_EQ(conf.GetProjectCache().empty(), c.cachesCleared);
    EXPECT_EQ(!conf.GetRegionCache(names::ProjectFromID(kShop)), c.cachesCleared);
    EXPECT_EQ(conf.GetAccessToken().token.empty(), c.tokenDropped);
    // The message ends with the cause of the failed load, so only its beginning is compared. Any
    // text starts with an empty string, which is why cases that should print nothing get the exact
    // check below.
    EXPECT_TRUE(p.err.str().starts_with(c.printed)) << p.err.str();
    if (c.printed.empty()) {
      EXPECT_EQ(p.err.str(), "");
    }
  }
}

// maybeCurrentProject finds the project for the error hook from the flags, the environment, the
// context and the cache, without sending a request. What it cannot settle that way gives an empty
// name and no error: "shop" without a cache entry yields "", while a UUID is used as it is.
TEST_F(Settings, TheFailedCommandsProject) {
  writeFiles({{"project", "shop"}});
  struct Case {
    const char* name;
    Args args;
    std::map<std::string, std::string> env;
    bool cached;
    std::string want;
  } cases[] = {
      {"a name in the cache", {"--project", "shop"}, {}, true, kShop},
      {"a name not cached: no lookup", {"--project", "shop"}, {}, false, ""},
      {"an id needs no cache", {"--project", kShop}, {}, false, kShop},
      {"the context", {}, {}, true, kShop},
      {"TOVRA_PROJECT", {}, {{"TOVRA_PROJECT", "blog"}}, true, "projects/blog-1"},
      {"--owner without --project", {"--owner", "acme"}, {}, true, ""},
      {"--owner settles the name", {"--project", "shop", "--owner", "acme"}, {}, true, kShop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.env);
    Args args = {"noop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(p.execute(args).result);
    App& app = p.app;
    ASSERT_TRUE(app.conf());
    config::Config& conf = **app.conf();
    auto t = conf.Now() + std::chrono::hours(1);
    std::vector<config::CachedProject> cache;
    if (c.cached)
      cache = {{.ID = kShop,
                .OwnerID = kAcme,
                .FriendlyName = "shop",
                .OwnerFriendlyName = "acme",
                .ExpireDate = t},
               {.ID = "blog-1", .FriendlyName = "blog", .ExpireDate = t}};
    // Called with an empty list too, so that the case without a cache does not see the entries
    // stored by the case before it. The owner's id and name are part of the entry for shop because
    // --owner acme has to be settled from the cache as well.
    ASSERT_TRUE(conf.UpdateProjectCache(cache));
    ASSERT_TRUE(env_->platform().clearRequests());
    std::string want =
        c.want.empty() || c.want.starts_with("projects/") ? c.want : "projects/" + c.want;
    EXPECT_EQ(maybeCurrentProject(app, *p.noop).String(), want);
    auto requests = env_->platform().requests();
    ASSERT_TRUE(requests);
    // Not one request of any kind may have been sent, which is stricter than counting calls to a
    // single method.
    EXPECT_TRUE(requests->empty());
  }
  // A command without --project has no project to examine.
  Program p;
  // The command is not added to a root and gets no flags, so the missing --project flag alone has
  // to lead to an empty name.
  Command bare({.use = "bare"});
  EXPECT_TRUE(maybeCurrentProject(p.app, bare).empty());
}

// These lookups treat --owner without --project differently. currentProject combines it with
// TOVRA_PROJECT and reports an owner that does not match; currentCachedProject refuses it with its
// own message. currentCachedProject returns the cached entry, so its case compares the friendly
// name "shop" although an id was given.
TEST_F(Settings, LookupsOfCommandsWithoutAGroup) {
  struct Case {
    const char* name;
    Args args;
    std::map<std::string, std::string> env;
    std::string want, wantError;
  } cases[] = {
      {"currentProject passes --owner on with TOVRA_PROJECT",
       {"project", "--owner", "acme"},
       {{"TOVRA_PROJECT", "shop"}},
       std::string("projects/") + kShop},
      {"currentProject with an owner that does not own it",
       {"project", "--owner", "ursula"},
       {{"TOVRA_PROJECT", "shop"}},
       "",
       "project with name shop has owner acme, which does not match the specified owner: ursula"},
      {"currentCachedProject", {"cached", "--project", kShop}, {}, "shop"},
      {"currentCachedProject refuses --owner alone",
       {"cached", "--owner", "acme"},
       {{"TOVRA_PROJECT", "shop"}},
       "",
       "passing the --owner flag not supported without also setting a project or passing the "
       "--project flag"},
      {"currentOrganization by name",
       {"organization", "--organization", "acme"},
       {},
       std::string("organizations/") + kAcme},
      {"currentOrganization from TOVRA_ORGANIZATION",
       {"organization"},
       {{"TOVRA_ORGANIZATION", kAcme}},
       std::string("organizations/") + kAcme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"plain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args, c.env);
    EXPECT_EQ(r.error, c.wantError) << r.err;
    EXPECT_EQ(r.seen.value, c.want);
  }

  // The configuration written in SetUp names no organization. The command then prints how to set
  // one, with the organizations that can be specified, before the usual error line.
  Outcome none = run({"plain", "organization"});
  EXPECT_EQ(none.error, "organization is required");
  EXPECT_EQ(none.err,
            "Organization not specified. Set the current organization with `tovra config set "
            "organization ORGANIZATION` or specify a particular organization using the "
            "`--organization ORGANIZATION` flag.\n\n"
            "The following organization(s) can be specified: acme\n\n"
            "Error: organization is required\n");
}

// The project is searched first and its owning organization second, and a given organization
// replaces both. Reading stops at the page with the match, and pages hold two bindings. Bob is
// second of three in shop: 1 project page. Carol is not in shop but second in acme: 2 project
// pages and 1 organization page. Someone unknown costs 2 and 2.
TEST_F(Settings, FindUser) {
  struct Case {
    const char* name;
    Args args;
    std::string want, wantError;
    int projectPages, organizationPages;
  } cases[] = {
      {"a user id", {"--user-id", kBob}, std::string("users/") + kBob, "", 0, 0},
      {"a user id that is not a UUID",
       {"--user-id", "bob"},
       "",
       "user id must be a valid UUID: bob",
       0,
       0},
      {"a username in the project", {"--username", "bob"}, std::string("users/") + kBob, "", 1, 0},
      {"an e-mail in the project",
       {"--email", "bob@example.com"},
       std::string("users/") + kBob,
       "",
       1,
       0},
      {"a username only in the owning organization",
       {"--username", "carol"},
       std::string("users/") + kCarol,
       "",
       2,
       1},
      {"names are compared exactly",
       {"--username", "Carol"},
       "",
       "could not find user with username Carol in project or organization. You may need to "
       "invite them by their email address first",
       2,
       2},
      {"an e-mail nowhere",
       {"--email", "zed@example.com"},
       "",
       "could not find user with email zed@example.com in project or organization. You may need "
       "to invite them by their email address first",
       2,
       2},
      {"a given organization alone",
       {"--username", "bob", "--in-organization", std::string("organizations/") + kAcme},
       "",
       "could not find user with username bob in organization. You may need to invite them by "
       "their email address first",
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_->platform().clearRequests());
    Args args = {"plain", "user", "--project", "shop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.error, c.wantError) << r.err;
    EXPECT_EQ(r.seen.value, c.want);
    EXPECT_EQ(calls("ListRoleBindings"), c.projectPages);
    EXPECT_EQ(calls("organizations.v1alpha.Organizations", "ListRoleBindings"),
              c.organizationPages);
  }

  // A project owned by a user has no organization to search.
  Outcome blog = run({"plain", "user", "--project", "blog", "--username", "carol"});
  // The message names only the places that were searched, so the organization is left out here.
  EXPECT_EQ(blog.error,
            "could not find user with username carol in project. You may need to invite them by "
            "their email address first");
}

TEST_F(Settings, ProjectAndOrganizationByIDOrName) {
  Program p;
  // These functions are called directly, without a command around them. Running noop first takes
  // the program through the pre-run step, so that the configuration and the client are ready.
  ASSERT_TRUE(p.execute({"noop"}).result);
  App& app = p.app;

  EXPECT_EQ(getProjectByIDOrName(app, "").error().text(), "please provide a project");
  EXPECT_EQ(getOrganizationByIDOrName(app, "").error().text(), "please provide an organization");
  EXPECT_EQ(getOrganizationInfoByIDOrName(app, "").error().text(),
            "please provide an organization");
  EXPECT_EQ(getProjectByIDOrName(app, "blog")->String(), "projects/blog-1");
  EXPECT_EQ(getOrganizationByIDOrName(app, "acme")->String(),
            std::string("organizations/") + kAcme);
  // The friendly name is returned even though the organization was given by id.
  auto info = getOrganizationInfoByIDOrName(app, kAcme);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->friendlyName, "acme");
}

// Without a configured organization the usage line gains "--organization ORGANIZATION" and the
// flag is marked as required. With one, the line stays as it is and the flag shows a default. The
// configuration holds the id but the default reads "acme", so the name has to be looked up.
TEST_F(Settings, OrganizationInTheUsage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> context;
    std::string wantUse, wantDefault;
    bool required;
  } cases[] = {
      {"none configured", {}, "members --organization ORGANIZATION", "", true},
      {"an id configured", {{"organization", kAcme}}, "members", "acme", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFiles(c.context);
    Program p;
    App& app = p.app;
    Command& members = p.root.AddCommand(
        Command({.use = "members", .shortHelp = "members", .run = [](Command&, const Args&) {
                   return base::Result<void>();
                 }}));
    organizationOpts org(app);
    org.addFlags(members.Flags());
    RequiresOrganizationUsage(app, members);
    EXPECT_EQ(members.LookupFlag("organization")->usage, "name or ID for organization");
    ASSERT_TRUE(organizationUsage(app, members, "members"));
    ASSERT_TRUE(organizationUsage(app, members, "members"));  // usage may be shown more than once
    // The exact comparison after two calls shows that the suffix is not added twice: the text is
    // built from the "members" passed in, not from a line that was already extended.
    EXPECT_EQ(members.use, c.wantUse);
    EXPECT_EQ(members.LookupFlag("organization")->defaultText, c.wantDefault);
    EXPECT_EQ(members.LookupFlag("organization")->required, c.required);
    if (!c.wantDefault.empty()) {
      EXPECT_NE(members.HelpText().find("(default \"acme\")"), std::string::npos)
          << members.HelpText();
    }
  }
}

// The global-or-regional checks against one object, without any server.
class SyncChecks : public ::testing::Test {
 protected:
  // The streams are declared before `app`, so they exist when it is constructed with them. The
  // replaced getenv keeps variables of the machine running the tests from changing a result. The
  // second region is marked as primary, so code that simply took the first would name the wrong
  // one.
  SyncChecks() : app(in, out, err) {
    app.getenv = [](const std::string&) { return std::string(); };
    // Text, and no files: without the root's defaults there is no --config.
    app.flags.output = "text";
    names::ProjectName p = names::ProjectFromID(kShop);
    selection.project.name = p;
    for (const char* realm : {"aws-eu-central-1", "gcp-us-east1"})
      selection.allRegions.emplace_back().set_name(p.Realm(realm).String());
    selection.allRegions[1].set_primary(true);
  }
  void keys(const std::string& k) {
    // Clears the end-of-file state a prompt may have left when it read the previous keys; without
    // this the new text could not be read. Both outputs are emptied so that each case sees only
    // its own messages.
    in.clear();
    in.str(k);
    out.str("");
    err.str("");
  }
  static deployment::v1alpha1::TovraSecret secret(const char* mode) {
    deployment::v1alpha1::TovraSecret s;
    if (mode) s.spec.resourceSync = deployment::v1alpha1::ResourceSync{.mode = mode};
    return s;
  }
  static std::string modeOf(const deployment::v1alpha1::TovraSecret& s) {
    return s.spec.resourceSync ? s.spec.resourceSync->mode : "<none>";
  }

  // A target in the primary region of `selection` or the other; the checks never call its
  // client.
  RegionTarget targetIn(bool isPrimary) {
    // The target refers to `selection` and its region and does not copy them, so the test's
    // settings, such as isRegional, reach the checks through it.
    return RegionTarget{.client = noClient,
                        .region = selection.allRegions[isPrimary ? 1 : 0],
                        .isPrimary = isPrimary,
                        .selection = selection};
  }

  std::istringstream in;
  std::ostringstream out, err;
  App app;
  singleRegionResourceOpts single{app};
  allRegionsResourceOpts all{app};
  client::ConfiguredK8sClient noClient;
  // What the groups resolved: two regions, the second the primary.
  RegionSelection selection;
};

// Cursor down and then Enter. The prompt starts on No, so Yes takes one step down and Enter alone
// declines.
constexpr const char* kYes = "\x1b[B\r";
constexpr const char* kNo = "\r";

// Only the mode "regional" makes a resource regional; an absent or different mode counts as
// global. --force-global writes "global" into a regional resource but leaves a global one
// untouched. --force-regional asks for confirmation only outside the primary region, where the
// sync process may overwrite the change.
TEST_F(SyncChecks, UpdatingAnExistingResource) {
  const std::string nonPrimaryWarning =
      "You are attempting to convert a global resource to a regional resource on the non "
      "primary region.\n"
      "Your changes are likely to be overwritten by the sync process from the primary region.\n"
      "The recommended process for converting from a global resource to a regional resource is "
      "to make the change on the primary region first, so that the change to regional can be "
      "synced to each region. The primary region is gcp-us-east1.\n";
  struct Case {
    const char* name;
    const char* mode;  // null: no setting
    bool region, primary, forceGlobal, forceRegional;
    const char* keys;
    std::string wantMode, wantError, wantErr;
    bool asked = false;
  } cases[] = {
      {"regional, --force-global", "regional", false, false, true, false, "", "global"},
      {"regional without --region", "regional", false, false, false, false, "", "regional",
       "this is an existing regional resource, either --region is required to specify which "
       "region to configure it in, or --force-global is required to change it to a global "
       "resource"},
      {"regional with --region", "regional", true, false, false, false, "", "regional"},
      {"global without --region", nullptr, false, true, false, false, "", "<none>"},
      {"another mode is global", "everywhere", false, true, false, true, "", "everywhere"},
      {"global, --force-global changes nothing", nullptr, false, true, true, false, "", "<none>"},
      {"global with --region", nullptr, true, true, false, false, "", "<none>",
       "this is an existing global resource, you cannot use --region to specify a region to "
       "update it on. If you wish to change it to a regional resource, use --force-regional"},
      {"global, primary, --force-regional", nullptr, true, true, false, true, "", "regional"},
      {"global, other region, --force-regional, Yes", nullptr, true, false, false, true, kYes,
       "regional", "", nonPrimaryWarning, true},
      {"global, other region, --force-regional, No", nullptr, true, false, false, true, kNo,
       "<none>", "cancelled", nonPrimaryWarning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys(c.keys);
    selection.isRegional = c.region;
    // The fields are set directly, so the flag checks in resolve do not apply. That allows
    // combinations a command line would be refused for, such as --force-regional without --region
    // in the "everywhere" case.
    single.forceGlobalFlag = c.forceGlobal;
    single.forceRegionalFlag = c.forceRegional;
    auto s = secret(c.mode);
    auto got = single.validateAndUpdateResourceSync(targetIn(c.primary), s);
    EXPECT_EQ(got ? "" : got.error().text(), c.wantError);
    // Checked after errors too: a refusal or a No must leave the mode as it was.
    EXPECT_EQ(modeOf(s), c.wantMode);
    EXPECT_EQ(err.str(), c.wantErr);
    EXPECT_EQ(out.str().find("Update regional resource") != std::string::npos, c.asked)
        << out.str();
  }
}

// With prompts disabled the change goes ahead without an answer, and the warning on standard error
// is the only sign of the risk. Nothing may appear on standard output, where the question would
// have been.
TEST_F(SyncChecks, DisabledPromptsStillWarn) {
  app.flags.DisablePrompt = true;
  selection.isRegional = true;
  single.forceRegionalFlag = true;
  auto s = secret(nullptr);
  ASSERT_TRUE(single.validateAndUpdateResourceSync(targetIn(false), s));
  EXPECT_EQ(modeOf(s), "regional");
  EXPECT_NE(err.str().find("The primary region is gcp-us-east1."), std::string::npos);
  EXPECT_EQ(out.str(), "");

  auto g = secret(nullptr);
  ASSERT_TRUE(all.validateAllRegionsResourceSync(targetIn(false), g, "pause"));
  EXPECT_NE(err.str().find("You are attempting to pause a global resource in the non primary "
                           "region using the --region flag.\n"),
            std::string::npos);
}

// A regional resource needs --region or --all-regions, otherwise the verb is refused. A global one
// passes without a question unless --region is given; then there is a warning and a confirmation.
// In the primary region the warning says that the operation reaches all regions, elsewhere that
// the sync will likely undo it.
TEST_F(SyncChecks, ActingOnAnExistingResource) {
  struct Case {
    const char* name;
    const char* mode;
    bool region, primary, allRegions;
    const char* verb;
    const char* keys;
    std::string wantError, wantErr, wantLabel;
  } cases[] = {
      {"regional without --region or --all-regions", "regional", false, false, false, "restore", "",
       "this is an existing regional resource, either --region is required to specify which "
       "region to restore the resource in, or --all-regions is necessary to restore the resource "
       "in all regions"},
      {"regional with --region", "regional", true, false, false, "delete", ""},
      {"regional with --all-regions", "regional", false, false, true, "delete", ""},
      {"global without --region", nullptr, false, true, false, "delete", ""},
      {"global with --all-regions", nullptr, false, true, true, "resume", ""},
      {"global in the primary region", nullptr, true, true, false, "delete", kYes, "",
       "You are attempting to delete a global resource in the primary region using the --region "
       "flag.\nThis operation will be synced to all regions.\n",
       "Delete resource"},
      {"global in another region, No", nullptr, true, false, false, "resume", kNo, "cancelled",
       "You are attempting to resume a global resource in the non primary region using the "
       "--region flag.\nThis operation will likely be undone by the resource sync process.\n",
       "Resume resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys(c.keys);
    selection.isRegional = c.region;
    all.allRegionsFlag = c.allRegions;
    auto s = secret(c.mode);
    RegionTarget target = targetIn(c.primary);
    // The verb is made a std::string because comparing two `const char*` values would compare
    // addresses. Deleting has its own function without a verb argument, and its messages must read
    // like those of the general one with "delete" filled in.
    auto got = std::string(c.verb) == "delete"
                   ? all.validateDeleteResourceSync(target, s)
                   : all.validateAllRegionsResourceSync(target, s, c.verb);
    EXPECT_EQ(got ? "" : got.error().text(), c.wantError);
    EXPECT_EQ(err.str(), c.wantErr);
    // An empty label stands for a case that asks nothing. Otherwise the label begins with the
    // capitalised verb, for example "Resume resource" for "resume".
    if (c.wantLabel.empty()) {
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_TRUE(out.str().starts_with("Are you sure you want to continue?\n" + c.wantLabel))
          << out.str();
    }
  }
}

TEST_F(SyncChecks, NewResourcesAndThePrimaryRegion) {
  auto s = secret(nullptr);
  // A new resource gets no setting unless --region was given, even though the target is the
  // primary region both times. Only isRegional changes between the two calls.
  single.initResourceSync(targetIn(true), s);
  EXPECT_EQ(modeOf(s), "<none>");
  selection.isRegional = true;
  single.initResourceSync(targetIn(true), s);
  EXPECT_EQ(modeOf(s), "regional");

  EXPECT_EQ(selection.primaryRegionName(), "gcp-us-east1");
  // With the mark removed, the first region in the list takes over, the same rule
  // RegionsWithoutAPrimaryMark checks for a whole command.
  selection.allRegions[1].set_primary(false);
  EXPECT_EQ(selection.primaryRegionName(), "aws-eu-central-1");
}

// The steps newCommand takes from a record, and the ones it refuses to compile: a step of
// another signature is never passed over for the group's.
namespace stepsOf {
// A record with each step in a form newCommand accepts. `group` is a pointer to the member that
// holds the option group, and a run that takes a RegionTarget is meant for each selected region.
// validate may be const, which the check on its signature has to allow.
struct full : commandOptions {
  using commandOptions::commandOptions;
  allRegionsResourceOpts region{app};
  static constexpr auto group = &full::region;
  void addFlags(cmdline::FlagSet&) {}
  base::Result<void> validate(Command&, const Args&) const { return {}; }
  base::Result<void> run(const RegionTarget&, const Args&) { return {}; }
};
// validate lacks the Command parameter, so the name is found but the signature does not fit.
struct wrongValidate : commandOptions {
  using commandOptions::commandOptions;
  allRegionsResourceOpts region{app};
  static constexpr auto group = &wrongValidate::region;
  base::Result<void> validate(const Args&) { return {}; }
  base::Result<void> run(Command&, const Args&) { return {}; }
};
// addFlags returns bool where the step returns nothing, so the return type counts as part of the
// signature.
struct wrongFlags : commandOptions {
  using commandOptions::commandOptions;
  bool addFlags(cmdline::FlagSet&) { return true; }
  base::Result<void> run(Command&, const Args&) { return {}; }
};
// run asks for a RegionTarget but no `group` is declared, so nothing says which option group would
// supply the regions. The `region` member alone does not count as one.
struct noGroup : commandOptions {
  using commandOptions::commandOptions;
  allRegionsResourceOpts region{app};
  base::Result<void> run(const RegionTarget&, const Args&) { return {}; }
};
// Checked by the compiler; none of the records is ever constructed. The has... traits say that a
// member of that name exists, the ...Step traits that its signature fits. The first without the
// second is the mistake to catch: looking at the signature alone would make a mistyped step look
// like an absent one.
static_assert(steps::flagsStep<full> && steps::checkStep<full> && steps::targetRun<full> &&
              steps::hasGroup<full>);
static_assert(steps::hasValidate<wrongValidate>::value && !steps::checkStep<wrongValidate>);
static_assert(steps::hasAddFlags<wrongFlags>::value && !steps::flagsStep<wrongFlags>);
static_assert(!steps::hasValidate<wrongFlags>::value && !steps::hasAddFlags<noGroup>::value);
static_assert(steps::targetRun<noGroup> && !steps::hasGroup<noGroup>);
}  // namespace stepsOf

TEST(TransformRules, NameTheUsersSecret) {
  // Fatal, because the lines below use the first rule.
  ASSERT_EQ(transformRules().size(), 1u);
  RE2 pattern(transformRules()[0].pattern);
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  std::string message = "couldn't find key password in Secret p-1234/as-db-credentials";
  std::string a, b;
  // The whole message has to match. From "p-1234/as-db-credentials" the pattern drops the
  // namespace and the "as-" prefix, so the second capture is "db-credentials". With the
  // replacement below, the user reads "couldn't find key password in Secret db-credentials".
  ASSERT_TRUE(RE2::FullMatch(message, pattern, &a, &b));
  EXPECT_EQ(a, "password");
  EXPECT_EQ(b, "db-credentials");
  EXPECT_EQ(transformRules()[0].replacement, "couldn't find key $1 in Secret $2");
}

}  // namespace
}  // namespace tovra::cmd
