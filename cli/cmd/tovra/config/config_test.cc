// `tovra config ...` as a user runs it: the built program against the test
// platform, with a fresh home directory for every test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"

namespace tovra::cmd {
namespace {

using tests::platform::CLIEnv;
using tests::platform::CLIOptions;
using testsupport::ProcessResult;
using json = nlohmann::json;

// The two projects share the friendly name shop and differ in their owner: this one belongs to the
// organization acme, kOtherShop to the user u1. Tests use --owner to pick between them.
constexpr const char* kShop = "0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01";
constexpr const char* kOtherShop = "0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e02";
// The ID of acme, which is both the owner of kShop and the organization the tests set and show.
constexpr const char* kOrg = "8a9b0c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d";

// One user with the refresh token refresh-u1, who is a member of the organization and of both
// projects. Every name lookup in this file resolves against this data, so giving the projects
// different names would take away the ambiguity that the first test needs.
const json kFixture = {
    {"management",
     {{"regions", {{{"name", "gcp-us-east1"}}}},
      {"users",
       {{{"user", {{"name", "users/u1"}, {"email", "u1@example.com"}, {"friendlyName", "u1"}}},
         {"refreshTokens", {{{"id", "t1"}, {"value", "refresh-u1"}}}}}}},
      {"organizations",
       {{{"organization",
          {{"name", std::string("organizations/") + kOrg}, {"friendlyName", "acme"}}},
         {"members", {{{"principal", "users/u1"}, {"role", "admin"}}}}}}},
      {"projects",
       {{{"project",
          {{"name", std::string("projects/") + kShop},
           {"friendlyName", "shop"},
           {"organizationOwner", {{"id", kOrg}, {"friendlyName", "acme"}}}}},
         {"regions", {"gcp-us-east1"}},
         {"members", {{{"principal", "users/u1"}, {"role", "owner"}}}}},
        {{"project",
          {{"name", std::string("projects/") + kOtherShop},
           {"friendlyName", "shop"},
           {"userOwner", {{"id", "u1"}, {"friendlyName", "u1"}}}}},
         {"regions", {"gcp-us-east1"}},
         {"members", {{{"principal", "users/u1"}, {"role", "owner"}}}}}}}}}};

// Gives the permission bits alone: a regular file with st_mode 0100600 yields 0600. A file that
// cannot be examined yields -1, which equals no mode, so a missing file fails the comparison.
int mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Holds one environment per test: the platform, the configuration file and the cache file.
// Commands run one after the other share it, so a later command sees what an earlier one wrote.
struct Config : ::testing::Test {
  std::unique_ptr<CLIEnv> env;

  // Starts with default options; a test that needs others calls start again, which replaces the
  // environment.
  void SetUp() override { start({}); }
  // Returns void because ASSERT_TRUE needs that. A failed start ends this function only, and
  // leaves `env` as it was.
  void start(const CLIOptions& options) {
    auto started = CLIEnv::start(kFixture.dump(), options);
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
  }
  ProcessResult run(std::vector<std::string> args) { return runInProcess(*env, std::move(args)); }
  std::string config() { return CLIEnv::read(env->configFile()); }
  std::string cache() { return CLIEnv::read(env->cacheFile()); }
  // Only the owner may read or write either file, since one holds the refresh token and the other
  // the access token. Both must exist for this to pass.
  void expectPrivateFiles() {
    EXPECT_EQ(mode(env->configFile()), 0600);
    EXPECT_EQ(mode(env->cacheFile()), 0600);
  }
  // Counts the requests the platform received for one method. A function with a result cannot use
  // ASSERT, so the failure is recorded with EXPECT and the loop is skipped.
  size_t count(const std::string& method) {
    auto requests = env->platform().requests();
    EXPECT_TRUE(requests) << requests.error().text();
    size_t n = 0;
    if (requests)
      for (const auto& r : *requests) n += r.method == method;
    // Each comparison adds 0 or 1, so the sum is the number of matches, and 0 when the requests
    // could not be read.
    return n;
  }
};

// Follows a project from an ambiguous name to a stored ID, then shows it.
TEST_F(Config, SetProjectByNameWithOwnerThenGetProject) {
  ProcessResult r = run({"config", "set", "project", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than one project with name shop exist"), std::string::npos) << r.err;

  // The owner settles the ambiguity: acme owns kShop, so that ID is what the file must hold
  // although the message says shop.
  r = run({"config", "set", "project", "shop", "--owner", "acme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Messages go to stderr and stdout stays empty, so output that is piped on holds data only.
  EXPECT_EQ(r.err, "Project set to shop\n");
  EXPECT_NE(config().find(std::string("project: ") + kShop), std::string::npos) << config();
  expectPrivateFiles();

  r = run({"config", "get-project"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("OWNER TYPE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kShop), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("organization"), std::string::npos) << r.out;

  // A UUID already names one project, so an owner beside it is refused, even the right one.
  r = run({"config", "set", "project", kShop, "--owner", "acme"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("passing the --owner flag not supported when using the projects UUID"),
            std::string::npos)
      << r.err;
}

// Nothing to show is not a failure: each case exits with 0, prints no data and explains itself on
// stderr.
TEST_F(Config, GetProjectAndOrganizationWhenUnsetOrGone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> values;
    const char* command;
    const char* err;
  } cases[] = {
      {"no project", {}, "get-project", "No project set.\n"},
      {"no organization", {}, "get-organization", "No organization set.\n"},
      {"gone project",
       {{"project", "99999999-9999-4999-8999-999999999999"}},
       "get-project",
       "Current project set to 99999999-9999-4999-8999-999999999999, but this project does not "
       "exist.\n"},
      {"gone organization",
       {{"organization", "99999999-9999-4999-8999-999999999999"}},
       "get-organization",
       "Current organization set to 99999999-9999-4999-8999-999999999999, but this organization "
       "does not exist.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLIOptions options;
    // Each case writes a new configuration file with its own values, so none depends on the one
    // before. The made-up ID is in neither the cache nor the platform, which takes the command
    // through its refresh and on to the "does not exist" message.
    options.values = c.values;
    env->writeConfig(options);
    ProcessResult r = run({"config", c.command});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Back to a plain configuration, so the ID of the last case is gone before a real organization
  // is set by name.
  env->writeConfig({});
  ASSERT_EQ(run({"config", "set", "organization", "acme"}).err, "Organization set to acme\n");
  ProcessResult r = run({"config", "get-organization"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("acme"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kOrg), std::string::npos) << r.out;
}

// Covers both sides of the masking rule: hidden in every listing, plain when the key is asked for
// by name.
TEST_F(Config, ValuesAreListedWithTheRefreshTokenMasked) {
  ASSERT_EQ(run({"config", "set", "color", "blue"}).err, "color set\n");

  ProcessResult r = run({"config", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("color"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("***"), std::string::npos) << r.out;
  // Looks for the token itself as well, since *** being there does not prove that the value is
  // absent.
  EXPECT_EQ(r.out.find("refresh-u1"), std::string::npos) << r.out;

  r = run({"config", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json values = json::parse(r.out);
  EXPECT_EQ(values["refresh-token"], "***");
  EXPECT_EQ(values["color"], "blue");

  // The text form prints the name alone; the JSON form adds the values, so the mask is checked
  // there too.
  r = run({"config", "current-context"});
  EXPECT_EQ(r.out, "dev\n");
  r = run({"config", "current-context", "-o", "json"});
  json current = json::parse(r.out);
  EXPECT_EQ(current["Name"], "dev") << r.out;
  EXPECT_EQ(current["Values"]["refresh-token"], "***") << r.out;

  // Asked for by name, the value itself: bare, without a warning.
  r = run({"config", "get", "refresh-token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "refresh-u1\n");
  EXPECT_EQ(r.err, "");
  // JSON output of a single value is a quoted string, unlike the bare text form.
  EXPECT_EQ(run({"config", "get", "color", "-o", "json"}).out, "\"blue\"\n");
  // A value from the file cannot drive the terminal; JSON has it as it is.
  ASSERT_EQ(run({"config", "set", "motto", "a\x1b[2J\tb"}).status, 0);
  // The ESC byte and the tab come out as the visible characters \x1b and \t, so the terminal gets
  // no control sequence.
  EXPECT_EQ(run({"config", "get", "motto"}).out, "a\\x1b[2J\\tb\n");
  EXPECT_EQ(run({"config", "get", "motto", "-o", "json"}).out, "\"a\\u001b[2J\\tb\"\n");

  // A key that was never set: a note on stderr, nothing on stdout and exit status 0.
  r = run({"config", "get", "shape"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unset\n");

  // An empty value removes the key; clear does the same.
  EXPECT_EQ(run({"config", "set", "color", ""}).err, "color set\n");
  // Searches the whole file for the key's name, so a key left behind with an empty value would
  // fail here as well.
  EXPECT_EQ(config().find("color"), std::string::npos) << config();
  ASSERT_EQ(run({"config", "set", "size", "xl"}).status, 0);
  EXPECT_EQ(run({"config", "clear", "size"}).err, "size cleared\n");
  EXPECT_EQ(config().find("size"), std::string::npos) << config();
  expectPrivateFiles();
}

// An access token belongs to the refresh token it was made from, so replacing one must remove the
// other.
TEST_F(Config, NewRefreshTokenDropsTheAccessToken) {
  // No project is set, so the command looks nothing up, yet an access token is in the cache
  // afterwards. The assertion on it makes sure there is something to drop.
  ASSERT_EQ(run({"config", "get-project"}).status, 0);
  ASSERT_NE(cache().find("access-token:"), std::string::npos) << cache();
  ProcessResult r = run({"config", "set", "refresh-token", "refresh-new"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "refresh-token set\n");
  // Reporting usage comes before the value is set in the same run, so the clearing also covers a
  // token stored by that report.
  EXPECT_EQ(cache().find("access-token:"), std::string::npos) << cache();
  EXPECT_NE(config().find("refresh-token: refresh-new"), std::string::npos);
}

// A single story told in steps: each one starts from the contexts the previous one left, so the
// order of the table is part of the test.
TEST_F(Config, Contexts) {
  // One command with its exact exit status and output. In the tables a column is as wide as its
  // longest cell plus three blanks: CONTEXT has 7 letters, so dev is followed by 7 blanks to fill
  // 10.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } steps[] = {
      {{"config", "use-context", "staging"}, 0, "", "using staging\n"},
      {{"config", "current-context"}, 0, "staging\n", ""},
      {{"config", "list-contexts"}, 0, "CONTEXT   \ndev       \nstaging   \n", ""},
      {{"config", "rename-context", "dev"}, 1, "", "Error: context dev already exists\n"},
      {{"config", "rename-context", "prod"}, 0, "", "Renamed current context to prod\n"},
      {{"config", "list-contexts", "-o", "json"}, 0, "[\n  \"dev\",\n  \"prod\"\n]\n", ""},
      {{"config", "use-context", "dev"}, 0, "", "using dev\n"},
      {{"config", "delete-context", "prod"}, 0, "", "Delete context prod\n"},
      {{"config", "delete-context", "nothing-here"}, 0, "", "Delete context nothing-here\n"},
      {{"config", "delete-context", "dev"}, 0, "", "Delete context dev\n"},
      {{"config", "current-context"}, 0, "dev\n", ""},
      {{"config", "list"}, 0, "KEY   VALUE   \n", ""},
  };
  for (const Step& s : steps) {
    // Prints the arguments with a failure, since the steps share the same checks below.
    SCOPED_TRACE(testing::PrintToString(s.args));
    ProcessResult r = run(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  // Deleting dev takes its login along; prod must be gone too, under which staging had been
  // renamed.
  EXPECT_EQ(config().find("refresh-u1"), std::string::npos) << config();
  EXPECT_EQ(config().find("prod"), std::string::npos) << config();
  expectPrivateFiles();
}

// Fills the cache first, then checks what goes and what stays.
TEST_F(Config, ClearCacheKeepsTheLogin) {
  // The owner u1 selects kOtherShop, the project looked for in the cache below.
  ASSERT_EQ(run({"config", "set", "project", "shop", "--owner", "u1"}).status, 0);
  ASSERT_EQ(run({"config", "set", "organization", "acme"}).status, 0);
  std::string before = cache();
  ASSERT_NE(before.find("access-token:"), std::string::npos) << before;
  ASSERT_NE(before.find(std::string("- id: ") + kOtherShop), std::string::npos) << before;

  ProcessResult r = run({"config", "clear-cache"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Joins both streams to check in one step that the command is silent.
  EXPECT_EQ(r.out + r.err, "");
  std::string after = cache();
  EXPECT_EQ(after.find("access-token:"), std::string::npos) << after;
  // Searches without the leading dash, so the ID is not found in any form of entry.
  EXPECT_EQ(after.find(std::string("id: ") + kOtherShop), std::string::npos) << after;
  // The organization cache stays.
  EXPECT_NE(after.find(std::string("- id: ") + kOrg), std::string::npos) << after;
  EXPECT_NE(config().find("refresh-token: refresh-u1"), std::string::npos);
  // The chosen project is a configuration value and not cached data, so it outlives the cache
  // entry that described it.
  EXPECT_NE(config().find(std::string("project: ") + kOtherShop), std::string::npos);
  expectPrivateFiles();
}

// Usage is reported once per command when logged in, and the lack of a login must not stop a
// command that only edits the file.
TEST_F(Config, WorksWithoutLoginAndReportsUsage) {
  ASSERT_EQ(run({"config", "current-context"}).status, 0);
  EXPECT_EQ(count("/tovra.users.v1alpha.Users/Track"), 1u);

  // An empty refresh token starts a second environment without a login, in place of the one from
  // SetUp.
  CLIOptions signedOut;
  signedOut.refreshToken = "";
  start(signedOut);
  ProcessResult r = run({"config", "set", "color", "blue"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "color set\n");
}

// A refused value must leave the file exactly as it was, so each case compares the whole text with
// the one read here at the start.
TEST_F(Config, SetRefusesAnEmptyKeyAndHostsThatTheHostFlagRefuses) {
  std::string before = config();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "set", "api-server-host", "http://bad:443"},
       "Error: invalid api-server-host: host http://bad:443 has too many components (leading "
       "'http://'?)\n"},
      {{"config", "set", "api-server-host", "Bad.example:443"},
       "Error: invalid api-server-host: hostname Bad.example: name must consist of lower case "
       "alphanumeric characters, '.' or '-', and must start and end with an alphanumeric "
       "character\n"},
      {{"config", "set", "api-server-host", "api.example:x"},
       "Error: invalid api-server-host: port x invalid: must consist only of digits\n"},
      {{"config", "set", "", "blue"}, "Error: the key must not be empty\n"},
      {{"config", "clear", ""}, "Error: the key must not be empty\n"},
  };
  for (const Case& c : cases) {
    // The third argument is the key, which is an empty string in the last two cases.
    SCOPED_TRACE(c.args[2]);
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(config(), before);
  }
  // A well-formed host with a port passes the same check and is stored unchanged.
  ProcessResult r = run({"config", "set", "api-server-host", "api.example.com:8443"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(config().find("api-server-host: api.example.com:8443"), std::string::npos);
}

// A host written into the file by hand or by an older program.
TEST_F(Config, ABadStoredHostIsNamedAndCanBeMended) {
  std::string text = config();
  // The address the environment wrote into the file; it is replaced to spoil the host and used
  // again below as the flag value.
  std::string good = tests::platform::Harness::address(env->platform().ports().grpc);
  size_t at = text.find(good);
  ASSERT_NE(at, std::string::npos) << text;
  // Keeps the spoiled text in a variable because it is written a second time for the logout at the
  // end.
  std::string bad = text;
  bad.replace(at, good.size(), "http://bad:443");
  // The stream is a temporary: opening it empties the file, and its destruction at the end of the
  // statement flushes and closes it before the next command reads the file.
  auto writeConfig = [this](const std::string& t) { std::ofstream(env->configFile()) << t; };
  writeConfig(bad);
  ASSERT_TRUE(env->platform().clearRequests());

  const std::string named =
      "invalid api-server-host in the configuration: host http://bad:443 has too many "
      "components (leading 'http://'?)\n";
  // The error names the configuration as the source of the host, so the user knows where to mend
  // it.
  ProcessResult r = run({"projects", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + named);
  // The configuration commands run, and fail only where they need the platform, with the
  // same reason.
  r = run({"config", "set", "project", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + named);
  // The flag still wins over the file.
  r = run({"projects", "list", "--host", good, "--insecure"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The command before this did reach the platform. Emptying the record here lets the last check
  // cover only the commands that follow.
  ASSERT_TRUE(env->platform().clearRequests());

  // Help, of a group or a command, shown by the flag, by the group alone or by `help`, needs
  // neither the host nor the platform.
  for (std::vector<std::string> args : {std::vector<std::string>{"organizations", "--help"},
                                        {"organizations"},
                                        {"services", "proxy", "-h"},
                                        {"help", "projects"}}) {
    // First and last argument name the case; for the single word organizations they are the same.
    SCOPED_TRACE(args[0] + " " + args.back());
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  // What needs no platform runs, and sends nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{"config", "list"},
                                        {"version"},
                                        {"help"},
                                        {"config", "get", "api-server-host"}}) {
    SCOPED_TRACE(args[0]);
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Still the result of the loop's last command, `config get api-server-host`, which shows the bad
  // value as it is stored.
  EXPECT_EQ(r.out, "http://bad:443\n");
  // The way out for the user: clearing neither checks the host nor needs the platform.
  r = run({"config", "clear", "api-server-host"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config().find("http://bad:443"), std::string::npos) << config();
  auto sent = env->platform().requests();
  ASSERT_TRUE(sent) << sent.error().text();
  // Not even a usage report was sent, although the `config` commands above ask for one.
  EXPECT_TRUE(sent->empty());

  // Logging out drops the login even though it cannot be revoked.
  writeConfig(bad);
  // Runs with the bad host back in place, so the platform cannot be reached with the stored
  // settings.
  r = run({"auth", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_EQ(config().find("refresh-u1"), std::string::npos) << config();
}

}  // namespace
}  // namespace tovra::cmd
