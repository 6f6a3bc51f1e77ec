// `tovra auth ...` as a user runs it: the built program against the test
// platform, with a fresh home directory for every test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using tests::platform::CLIEnv;
using tests::platform::CLIOptions;
using testsupport::ProcessResult;
using json = nlohmann::json;

// The user is kept as a full resource name because it serves in that form as the principal in the
// fixtures, in the approval request and as the `user-name` the login stores.
constexpr const char* kUser = "users/11111111-1111-4111-8111-111111111111";
// The bare id, without a collection prefix: `organization()` adds "organizations/" for the
// platform, while the configuration file is expected to hold the id alone.
constexpr const char* kOrgID = "22222222-2222-4222-8222-222222222222";

// The brace depth decides the JSON shape: a list of string-keyed pairs becomes an object, and the
// extra pair of braces around the member makes `members` an array with one object in it.
json organization(const std::string& id, const std::string& name) {
  return {{"organization", {{"name", "organizations/" + id}, {"friendlyName", name}}},
          {"members", {{{"principal", kUser}, {"role", "admin"}}}}};
}

// The token's id and value derive from the project name, and tests rely on that: "shop" gives the
// id "s-shop" and the value "service-shop", which the `use-token` test passes in and looks for.
json project(const std::string& id, const std::string& name) {
  return {{"project", {{"name", "projects/" + id}, {"friendlyName", name}}},
          {"regions", {"gcp-us-east1"}},
          {"members", {{{"principal", kUser}, {"role", "owner"}}}},
          {"tokens", {{{"id", "s-" + name}, {"value", "service-" + name}, {"description", "ci"}}}}};
}

// One user, "ada", signed in on the laptop with "refresh-u1"; the platform
// approves every login as her unless `autoApprove` is false.
json fixture(json organizations, json projects, bool autoApprove = true) {
  // Several values are starting points that tests change or compare with: the order of
  // `userRegions` is the order the login prints, the password "old-secret" is replaced by the
  // reset token "reset-ada", and the token id "t1" ends the token name that `current-login` shows.
  json m = {
      {"userRegions",
       {{{"name", "gcp-us-east1"}, {"provider", "gcp"}},
        {{"name", "aws-eu-1"}, {"provider", "aws"}}}},
      {"regions", {{{"name", "gcp-us-east1"}}}},
      {"users",
       {{{"user",
          {{"name", kUser},
           {"email", "ada@example.com"},
           {"friendlyName", "ada"},
           {"fullName", "Ada L"}}},
         {"password", "old-secret"},
         {"emailVerificationToken", "verify-ada"},
         {"passwordResetToken", "reset-ada"},
         {"refreshTokens", {{{"id", "t1"}, {"value", "refresh-u1"}, {"description", "laptop"}}}}}}},
      {"organizations", std::move(organizations)},
      {"projects", std::move(projects)},
  };
  // Without this key nobody answers a login, so it stays pending until a test decides it through
  // the control API or its lifetime runs out.
  if (autoApprove) m["autoApproveCliLogins"] = {{"user", kUser}, {"delayMs", 50}};
  return {{"management", m}};
}

// The smallest fixture in which a login can pick both defaults by itself: one organization and one
// project. `json::array` spells out that each one-element list is an array.
json oneOrgOneProject() {
  return fixture(json::array({organization(kOrgID, "acme")}),
                 json::array({project("33333333-3333-4333-8333-333333333333", "shop")}));
}

std::string hostname() {
  char buf[256] = {};
  // `gethostname` need not terminate a name it cuts short, so it gets one byte less than the
  // zeroed buffer holds. A failure or an empty name becomes "localhost", since the test compares
  // this result with the host name the program reports.
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

// Holds one environment at a time. The other helpers dereference `env`, so a test calls `start`
// before any of them. Calling it again, as the table tests do, swaps in a new platform and home
// and drops changes made to the old environment variables.
struct Auth : ::testing::Test {
  std::unique_ptr<CLIEnv> env;

  // The result goes into `env` instead of being returned because the ASSERT macros work only in
  // functions returning void. The previous environment lives until the assignment, after the new
  // one has started.
  void start(const json& f, const CLIOptions& options = {}) {
    auto started = CLIEnv::start(f.dump(), options);
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
  }
  // Runs the command inside the test process, with `input` as its standard input. Tests that need
  // a real child process use `env->run` or a tmux pane instead.
  ProcessResult run(std::vector<std::string> args, const std::string& input = "") {
    return runInProcess(*env, std::move(args), input);
  }
  // Runs with TOVRA_TOKEN, which takes a context of its own aimed at the
  // default endpoint: the platform here.
  ProcessResult runWithToken(const std::string& token, std::vector<std::string> args) {
    // The whole variable map is copied and put back afterwards, so the token and endpoint affect
    // this one command and a later `run` reads the stored context again.
    auto saved = env->env;
    env->env["TOVRA_TOKEN"] = token;
    env->env["TOVRA_MANAGEMENT_ENDPOINT"] =
        fmt::format("localhost:{}", env->platform().ports().grpc);
    // The endpoint is the plain-text gRPC port, so the flag has to be there. It goes in front of
    // the subcommand: {"auth", "current-login"} runs as `--insecure auth current-login`.
    args.insert(args.begin(), "--insecure");
    ProcessResult r = run(std::move(args));
    env->env = std::move(saved);
    return r;
  }
  std::string config() { return CLIEnv::read(env->configFile()); }
  // A value of the configuration file, "" when absent.
  std::string configValue(const std::string& key) {
    std::string conf = config(), marker = key + ": ";
    size_t at = conf.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return conf.substr(at, conf.find('\n', at) - at);
  }
  std::string cache() { return CLIEnv::read(env->cacheFile()); }

  // The gRPC paths in the order the platform recorded them, so an index here is also an index into
  // `platform().requests()` as long as no command runs in between. It uses EXPECT because the
  // function returns a value; a failed query gives an empty list.
  std::vector<std::string> methods() {
    auto requests = env->platform().requests();
    EXPECT_TRUE(requests) << requests.error().text();
    std::vector<std::string> out;
    if (requests)
      for (const auto& r : *requests) out.push_back(r.method);
    return out;
  }
  // The request bodies that `method` received, as JSON.
  std::vector<json> sent(const std::string& method) {
    return env->sent("/tovra.users.v1alpha.Users/" + method);
  }

  // The platform's control API, for the pending logins.
  httplib::Result control(const std::string& path, const json* body = nullptr) {
    httplib::Client c("127.0.0.1", env->platform().ports().http);
    return body ? c.Post(path, body->dump(), "application/json") : c.Get(path);
  }
  // Waits until the program has registered its login, then decides it.
  void decideWhenPending(const std::string& path, const json& body) {
    for (int i = 0; i < 3000; ++i) {  // 30 s: the program starts slowly under the sanitizers
      auto res = control("/control/cli-logins");
      if (res && json::parse(res->body).size() > 0) {
        auto decided = control(path, &body);
        ASSERT_TRUE(decided && decided->status == 200);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the program registered no login";
  }

  // A desktop opener on PATH that writes down what it is asked to open.
  std::string fakeOpener(testsupport::TempDir& dir) {
    std::string script = dir.path() + "/xdg-open";
    // The stream is a temporary, so the script is written out and closed by the end of this
    // statement, before it is made executable and run. Each call appends one line, which lets a
    // test see that the opener ran exactly once.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << dir.path() << "/opened'\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    // Puts the fake ahead of any real opener. The change lives in the current environment, so this
    // comes after `start`, and `dir` has to outlive the command that uses the script.
    env->env["PATH"] = dir.path() + ":/usr/bin:/bin";
    return dir.path() + "/opened";
  }
  // What the opener was handed; it runs in the background, so give it a moment.
  static std::string opened(const std::string& log, bool expectSomething) {
    // Waits at most 200 times 10 ms, two seconds, and stops at the first content. When nothing is
    // expected it reads the log once without waiting, so the caller has to allow time for a stray
    // call first.
    for (int i = 0; expectSomething && i < 200 && CLIEnv::read(log).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return CLIEnv::read(log);
  }
};

// The context "dev" with `refreshToken`, signed out when it is empty.
CLIOptions signedIn(std::string refreshToken) {
  CLIOptions options;
  options.refreshToken = std::move(refreshToken);
  return options;
}

// Only the permission bits, without the file type. A file that cannot be examined gives -1, which
// equals no mode, so a comparison with 0600 fails for a missing file too.
int mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(Auth, LoginWithoutBrowserThenCurrentLoginAndLogout) {
  start(oneOrgOneProject(), signedIn(""));
  ProcessResult r = run({"auth", "login", "--no-launch-browser"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The address is alone on standard output and the progress text goes to standard error, so the
  // two streams are checked apart.
  EXPECT_TRUE(r.out.starts_with("https://console.tovra.test/cli-login/")) << r.out;
  EXPECT_EQ(r.err,
            "You are now logged in.\n\n"
            "The following regions are available: [gcp-us-east1, aws-eu-1]\n\n"
            "The current organization is set to [acme].\n\n"
            "You have 1 projects.\nThe current project is set to [shop].\n\n\n");
  std::vector<json> logins = sent("CreateCliLogin");
  // An ASSERT, because the next line indexes the list.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].value("hostname", ""), hostname());

  // The context holds the login and nothing from before.
  std::string conf = config();
  EXPECT_NE(conf.find(fmt::format("api-server-host: localhost:{}", env->platform().ports().grpc)),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("api-server-insecure: \"true\""), std::string::npos) << conf;
  EXPECT_NE(conf.find(std::string("user-name: ") + kUser), std::string::npos) << conf;
  EXPECT_NE(conf.find("refresh-token: refresh-"), std::string::npos) << conf;
  // The organization and project are stored as bare ids, whereas `user-name` keeps its "users/"
  // prefix.
  EXPECT_NE(conf.find(std::string("organization: ") + kOrgID), std::string::npos) << conf;
  EXPECT_NE(conf.find("project: 33333333-3333-4333-8333-333333333333"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("api-server-use-grpc-web"), std::string::npos) << conf;
  // Owner-only access, because the configuration file holds the refresh token in clear.
  EXPECT_EQ(mode(env->configFile()), 0600);
  EXPECT_EQ(mode(env->cacheFile()), 0600);

  r = run({"auth", "current-login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ada@example.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("login from " + hostname()), std::string::npos) << r.out;

  // Read now because logout removes it from the file. The token is shown to work before the
  // logout, so its failure afterwards can only come from the revocation.
  std::string token = configValue("refresh-token");
  EXPECT_EQ(runWithToken(token, {"auth", "current-login"}).status, 0);
  r = run({"auth", "logout", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");
  conf = config();
  EXPECT_EQ(conf.find("refresh-token:"), std::string::npos) << conf;
  // Logging out removes the whole "dev" context, not just its token, and makes "default" the
  // current one.
  EXPECT_NE(conf.find("current-context: default"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("name: dev"), std::string::npos) << conf;
  // The token of that login is revoked on the platform too.
  r = runWithToken(token, {"auth", "current-login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: unable to get current token: "), std::string::npos) << r.err;
}

TEST_F(Auth, CurrentLoginTemplatesReadTheFieldsOfTheMessages) {
  start(oneOrgOneProject());
  // Zero values (an unverified address, the first token type) read as values.
  ProcessResult r = run({"auth", "current-login", "-o",
                         "go-template={{.Token.TokenName}}|{{.Token.TokenType}}|"
                         "{{.User.EmailVerified}}|{{.User.FullName}}|{{.user.fullName}}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kUser) + "/tokens/refresh/t1|REFRESH|false|Ada L|Ada L");
  // The position 1:8 in the expected error is the line and the zero-based offset of `.Items`: the
  // eight characters of "{{range " come before it.
  r = run({"auth", "current-login", "-o", "go-template={{range .Items}}{{.Name}}{{end}}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: template: print:1:8: executing \"print\" at <.Items>: can't evaluate field "
            "Items in type printer.CurrentUser\n");
}

TEST_F(Auth, LoginOverAnotherUserWithPromptsDisabledRevokesTheOldToken) {
  start(oneOrgOneProject());
  ProcessResult r = run({"auth", "login", "--no-launch-browser", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("already logged in"), std::string::npos) << r.out;
  std::vector<std::string> calls = methods();
  // The index of the first request to a method, so a smaller number means an earlier call.
  auto at = [&calls](const std::string& m) {
    return std::find(calls.begin(), calls.end(), "/tovra.users.v1alpha.Users/" + m) - calls.begin();
  };
  // The old token is revoked once the new login is in, with the old token.
  EXPECT_LT(at("GetAuthenticatedUser"), at("CreateCliLogin"));
  EXPECT_LT(at("CreateCliLogin"), at("DeleteCurrentToken"));
  // No command has run since `methods()` was called, so the index found there picks the same
  // request here.
  auto requests = env->platform().requests();
  ASSERT_TRUE(requests) << requests.error().text();
  EXPECT_EQ((*requests)[at("DeleteCurrentToken")].values("authorization"),
            std::vector<std::string>{"bearer refresh-u1"});
  EXPECT_EQ(config().find("refresh-u1"), std::string::npos);
  EXPECT_EQ(runWithToken("refresh-u1", {"auth", "current-login"}).status, 1);
}

TEST_F(Auth, LoginWithAStaleTokenAsksNothing) {
  // Standard input is no terminal: a question would end the command.
  start(oneOrgOneProject(), signedIn("refresh-revoked-long-ago"));
  // Prompts stay enabled here, unlike in the test above. The stored token no longer identifies
  // anyone, so there is no user to ask about and no token to revoke.
  ProcessResult r = run({"auth", "login", "--no-launch-browser"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Prompt failed"), std::string::npos) << r.out;
  EXPECT_EQ(sent("DeleteCurrentToken").size(), 0u);
}

TEST_F(Auth, DeniedOrLapsedLoginKeepsTheContext) {
  struct Case {
    const char* name;
    bool deny;
    // Null for the lapsed login: only the exit status and the untouched configuration are checked
    // there, not the wording.
    const char* error;
  } cases[] = {
      {"denied", true, "Error: login denied: not from this laptop\n"},
      {"lapsed", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json f = oneOrgOneProject();
    // With automatic approval left in, the login would succeed before it could be denied or lapse.
    f["management"].erase("autoApproveCliLogins");
    // One second is enough for the pending login to run out on its own; nobody decides this case.
    if (!c.deny) f["management"]["cliLoginLifetimeSeconds"] = 1;
    CLIOptions options = signedIn("refresh-revoked-long-ago");
    // Settings for the login to lose: the project is not in the fixture, so a login that touched
    // the context would show up in the comparison with `before`.
    options.values = {{"project", "44444444-4444-4444-8444-444444444444"},
                      {"organization", kOrgID}};
    start(f, options);
    std::string before = config();
    // The command blocks until its login is decided, so it runs on a second thread while this one
    // plays the console. `std::launch::async` matters: a deferred call would start only at
    // `get()`, and `decideWhenPending` would wait for a login that never comes.
    auto result = std::async(std::launch::async, [this] {
      return run({"auth", "login", "--no-launch-browser"});
    });
    if (c.deny) decideWhenPending("/control/cli-logins/deny", {{"reason", "not from this laptop"}});
    ProcessResult r = result.get();
    EXPECT_EQ(r.status, 1) << r.err;
    if (c.error) {
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    }
    // The whole file is compared, so the stale token, the project and the organization all have to
    // survive.
    EXPECT_EQ(config(), before);
  }
}

TEST_F(Auth, LoginApprovedInTheConsole) {
  // Nothing is approved automatically, and the project list is empty, which leads to the hint
  // about creating a project.
  start(fixture(json::array({organization(kOrgID, "acme")}), json::array(), false), signedIn(""));
  auto result = std::async(std::launch::async, [this] {
    return run({"auth", "login", "--no-launch-browser"});
  });
  decideWhenPending("/control/cli-logins/approve", {{"user", kUser}});
  ProcessResult r = result.get();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("You have no projects.\nA new project can be created by running:\n"
                       "\ttovra projects new <NAME> [DESCRIPTION] --region <REGION> "
                       "--organization <ORGANIZATION>\n\n\n"),
            std::string::npos)
      << r.err;
  // With no project to choose, the login must not write a project setting at all.
  EXPECT_EQ(config().find("project:"), std::string::npos);
}

// Organizations and projects follow different rules. An organization is chosen only when there is
// exactly one, as in the first login test; with two or none the program lists them and stores
// nothing. For projects the first is taken, even out of three.
TEST_F(Auth, DefaultOrganizationAndProjectAfterLogin) {
  struct Case {
    const char* name;
    json organizations, projects;
    const char* organizationsText;
    bool organizationStored;
  } cases[] = {
      {"two organizations, three projects",
       {organization(kOrgID, "acme"), organization("55555555-5555-4555-8555-555555555555", "beta")},
       {project("66666666-6666-4666-8666-666666666661", "one"),
        project("66666666-6666-4666-8666-666666666662", "two"),
        project("66666666-6666-4666-8666-666666666663", "three")},
       "You are a member of the following organization(s): [acme, beta]\n"
       "You can set the current organziation by running:\n"
       "\ttovra config set organization <ORGANIZATION>\n\n"
       "You have 3 projects.\nThe current project is set to [one].\n",
       false},
      {"no organization", json::array(),
       json::array({project("66666666-6666-4666-8666-666666666661", "one")}),
       "You are a member of the following organization(s): []\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(fixture(c.organizations, c.projects), signedIn(""));
    ProcessResult r = run({"auth", "login", "--no-launch-browser"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.organizationsText), std::string::npos) << r.err;
    std::string conf = config();
    // Compares presence with the expected flag, so a setting that is wrongly there fails just as a
    // missing one does.
    EXPECT_EQ(conf.find("organization:") != std::string::npos, c.organizationStored) << conf;
    EXPECT_NE(conf.find("project: 66666666-6666-4666-8666-666666666661"), std::string::npos)
        << conf;
  }
}

TEST_F(Auth, FailedListingAfterTheTokenIsSavedStillLeavesTheUserLoggedIn) {
  start(oneOrgOneProject(), signedIn(""));
  // The fault is set after `start`, because it belongs to the platform that call created. Only the
  // listing of organizations fails, a step that comes after the approval.
  ASSERT_TRUE(env->platform().fail(
      {.method = "/tovra.organizations.v1alpha.Organizations/ListOrganizations",
       .code = 14,
       .message = "try later"}));
  ProcessResult r = run({"auth", "login", "--no-launch-browser"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: unable to list organizations: "), std::string::npos) << r.err;
  // No token is passed in, so this succeeds only if the failed login had already stored its token
  // in the context.
  r = run({"auth", "current-login"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ada@example.com"), std::string::npos) << r.out;
}

// The opener gets the approval page only where it cannot be a trap. The
// platform is spoken to in plain text, or over TLS as the default endpoint
// (which stores no host in the context) or as another host.
// The browser opener is a child of the process: the built program runs.
TEST_F(Auth, BrowserOpensOnlySafeAddressesAndTheHostIsKept) {
  enum Transport { Plain, DefaultTLS, OtherTLS };
  struct Case {
    const char* name;
    const char* console;
    Transport transport;
    bool opened;
  } cases[] = {
      {"https", "https://console.tovra.test", DefaultTLS, true},
      {"http to a remote host over TLS", "http://console.tovra.test", OtherTLS, false},
      {"http to loopback", "http://127.0.0.1:8000", DefaultTLS, true},
      {"http to a remote host behind a backslash", "http://console.tovra.test\\@127.0.0.1",
       DefaultTLS, false},
      {"http from a plain-text platform", "http://console.tovra.test", Plain, true},
      {"another scheme", "file:///tmp", Plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json f = oneOrgOneProject();
    f["management"]["consoleUrl"] = c.console;
    start(f, signedIn(""));
    std::string tls = fmt::format("localhost:{}", env->platform().ports().grpcTLS);
    if (c.transport != Plain) {
      // Makes the program accept the certificate of the test platform, which its own authority
      // signed.
      env->env["SSL_CERT_FILE"] = env->platform().caFile();
      // Opening the stream empties the file that `start` wrote. "dev" stays the current context,
      // but only the OtherTLS case gives it a host; in the DefaultTLS case the address comes from
      // the environment variable alone. The stream closes at the end of this block, before the
      // program reads the file.
      std::ofstream conf(env->configFile());
      conf << "version: v1\ncurrent-context: dev\n";
      if (c.transport == DefaultTLS)
        env->env["TOVRA_MANAGEMENT_ENDPOINT"] = tls;
      else
        conf << "contexts:\n  - name: dev\n    values:\n      api-server-host: " << tls << "\n";
    }
    testsupport::TempDir bin;
    std::string log = fakeOpener(bin);
    ProcessResult r = env->run({"auth", "login"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The address is the first line of standard output whether or not a browser opens, so the user
    // can go on by hand in either case.
    std::string url = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(url.starts_with(std::string(c.console) + "/cli-login/")) << r.out;
    if (c.opened) {
      EXPECT_TRUE(
          r.err.starts_with("Opening browser window to authorize login:\n\nWaiting for UI "
                            "login...\n"))
          << r.err;
      // An exact match: the opener was called once, with the same address that was printed.
      EXPECT_EQ(opened(log, true), url + "\n");
    } else {
      EXPECT_TRUE(r.err.starts_with(
          "Error opening browser, please visit the following url to authorize login:\n"))
          << r.err;
      // There is no event to wait for when nothing should happen, so a background opener gets a
      // fixed time in which to show up.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(opened(log, false), "");
    }
    std::string conf = config();
    // The host is stored for the plain-text and OtherTLS cases. The default endpoint stays out of
    // the context even though it was the one used.
    EXPECT_EQ(conf.find("api-server-host") != std::string::npos, c.transport != DefaultTLS) << conf;
    if (c.transport == OtherTLS) {
      EXPECT_NE(conf.find("api-server-host: " + tls), std::string::npos) << conf;
    }
    EXPECT_EQ(conf.find("api-server-insecure") != std::string::npos, c.transport == Plain) << conf;
  }
}

// The browser opener is a child of the process: the built program runs.
TEST_F(Auth, SignupOpensTheRegistrationPage) {
  start(oneOrgOneProject());
  testsupport::TempDir bin;
  std::string log = fakeOpener(bin);
  ProcessResult r = env->run({"--host", fmt::format("127.0.0.1:{}", env->platform().ports().grpc),
                              "--insecure", "auth", "signup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(opened(log, true), "https://console.0.0.1/register\n");
}

TEST_F(Auth, UseTokenOfAUserOrAProject) {
  // `want` is a piece of the login summary printed after the token is stored: the email address
  // for a user, and the row with project id, project name and token id for a project.
  struct Case {
    const char* name;
    json projects;
    const char* token;
    const char* want;
  } cases[] = {
      {"user token", json::array(), "refresh-u1", "ada@example.com"},
      {"project token", json::array({project("77777777-7777-4777-8777-777777777777", "shop")}),
       "service-shop", "77777777-7777-4777-8777-777777777777   shop           s-shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(fixture(json::array({organization(kOrgID, "acme")}), c.projects), signedIn(""));
    ProcessResult r = run({"auth", "use-token", c.token});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(config().find(std::string("refresh-token: ") + c.token), std::string::npos);
  }
  // A bad token is kept, and the check that follows fails.
  ProcessResult r = run({"auth", "use-token", "not-a-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: unable to get current token: "), std::string::npos) << r.err;
  EXPECT_NE(config().find("refresh-token: not-a-token"), std::string::npos);
}

// With no token there is nothing to revoke, yet the command still succeeds and switches to the
// default context, as after a real logout.
TEST_F(Auth, LogoutWithoutLogin) {
  start(oneOrgOneProject(), signedIn(""));
  ProcessResult r = run({"auth", "logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");
  EXPECT_NE(config().find("current-context: default"), std::string::npos) << config();
}

TEST_F(Auth, Tokens) {
  start(oneOrgOneProject());
  ProcessResult r =
      run({"auth", "tokens", "create", "--description", "ci", "--scopes", "projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Token created: refresh-")) << r.out;
  // Cuts off the label, and the next line drops the trailing newline, leaving the bare token for
  // `runWithToken`.
  std::string value = r.out.substr(std::string("Token created: ").size());
  value.pop_back();
  std::vector<json> created = sent("CreateToken");
  ASSERT_EQ(created.size(), 1u);
  // The scope is typed in lower case and sent as the upper-case enum name, in an array even when
  // there is only one.
  EXPECT_EQ(created[0]["scopes"], json({"PROJECTS"}));
  EXPECT_EQ(created[0]["description"], "ci");

  // The new token works on its own.
  EXPECT_EQ(runWithToken(value, {"auth", "current-login"}).status, 0);

  // The singular `token` is accepted as well as `tokens`.
  r = run({"auth", "token", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("laptop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ci"), std::string::npos) << r.out;

  // The create command prints the token's value but not its id, so the id is looked up in the JSON
  // list by description.
  auto tokens = json::parse(run({"auth", "tokens", "list", "-o", "json"}).out);
  std::string id;
  for (const auto& t : tokens)
    if (t.value("description", "") == "ci") {
      std::string name = t["name"];
      // The id is what follows the last slash: a name ending in "/tokens/refresh/t1" gives "t1".
      id = name.substr(name.rfind('/') + 1);
    }
  ASSERT_FALSE(id.empty()) << tokens.dump();
  r = run({"auth", "tokens", "revoke", id, "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Token revoked\n");
  EXPECT_EQ(runWithToken(value, {"auth", "current-login"}).status, 1);

  // Starts the count afresh, so the zero below speaks for the unknown id alone. That id is refused
  // on the client side, without a delete request.
  ASSERT_TRUE(env->platform().clearRequests());
  r = run({"auth", "tokens", "revoke", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: unable to find token: nope\n")) << r.err;
  EXPECT_EQ(sent("DeleteToken").size(), 0u);
}

TEST_F(Auth, TokenScopesAndDescription) {
  start(oneOrgOneProject());
  // `error` selects the branch: null means the token must be created with exactly `scopes`, in
  // that order. In the last row both the scope and the missing description are wrong, and the
  // scope error has to win.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    json scopes;  // null: refused with `error` before any call
    const char* error;
  } cases[] = {
      {"default scope", {"--description", "d"}, {"EXECUTION"}, nullptr},
      {"two scopes in order",
       {"--scopes", "ALL", "--scopes", "projects", "--description", "d"},
       {"ALL", "PROJECTS"},
       nullptr},
      {"a comma is no separator",
       {"--scopes", "projects,user", "--description", "d"},
       nullptr,
       "Error: invalid token scope `projects,user`. Valid token scopes are: all, "
       "container_registry, execution, organizations, projects, user\n"},
      {"no description", {"--scopes", "user"}, nullptr, "Error: a description must be specified\n"},
      {"the scope is checked first", {"--scopes", "root"}, nullptr, "Valid token scopes are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one platform, so the record is cleared for `created` to hold just this
    // case's request.
    ASSERT_TRUE(env->platform().clearRequests());
    std::vector<std::string> args = {"auth", "tokens", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run(args);
    std::vector<json> created = sent("CreateToken");
    if (c.error) {
      EXPECT_EQ(r.status, 1);
      // Searched for anywhere in the text because the last case gives only a fragment of the
      // message.
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(created.size(), 0u);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(created.size(), 1u);
      EXPECT_EQ(created[0]["scopes"], c.scopes);
    }
  }
}

TEST_F(Auth, EmailAndPasswordCommands) {
  start(oneOrgOneProject());
  // The rows depend on their order, as they share one account. The reset turns "old-secret" into
  // "reset-pass", the mismatched confirmation leaves it so, and the next change makes it
  // "new-pass". That is why "reset-pass" is refused as the current password in the last row.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    const char* err;
  } cases[] = {
      {"resend verification",
       {"auth", "resend-email-verification", "ada@example.com", "-q"},
       "",
       0,
       "Email verification resent.\n",
       ""},
      {"verify", {"auth", "verify-email", "verify-ada", "-q"}, "", 0, "Email verified.\n", ""},
      {"request a reset",
       {"auth", "password", "request-reset", "ada@example.com", "-q"},
       "",
       0,
       "Password reset requested.\n",
       ""},
      {"reset without token",
       {"auth", "password", "reset"},
       "",
       1,
       "",
       "Error: token is required\n"},
      {"reset",
       {"auth", "password", "reset", "--token", "reset-ada", "-q"},
       "reset-pass\nreset-pass\n",
       0,
       "New password: \nConfirm password: \nPassword reset.\n",
       ""},
      {"change with a different confirmation",
       {"auth", "password", "change"},
       "reset-pass\nnew-pass\nnew-pas\n",
       1,
       "Current password: \nNew password: \nConfirm password: \n",
       "Error: passwords don't match\n"},
      {"change",
       {"auth", "password", "change", "-q"},
       "reset-pass\nnew-pass\nnew-pass\n",
       0,
       "Current password: \nNew password: \nConfirm password: \nPassword changed.\n",
       ""},
      {"change with the old password",
       {"auth", "password", "change"},
       "reset-pass\nx\nx\n",
       1,
       "Current password: \nNew password: \nConfirm password: \n",
       "Error: unable to change password: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Only the beginning is compared, because the last message goes on with the platform's reason.
    // For the successful rows `err` is empty, so this check accepts any text.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // The address starts out unverified, so true here is the effect of the "verify" row.
  auto user = json::parse(run({"auth", "current-login", "-o", "json"}).out);
  EXPECT_EQ(user["user"]["email_verified"], true) << user.dump();
  // Nothing was sent for the refused commands.
  EXPECT_EQ(sent("ChangePassword").size(), 2u);
  EXPECT_EQ(sent("ResetPassword").size(), 1u);
}

// The already-logged-in question in a real terminal: No keeps everything.
TEST_F(Auth, AnsweringNoToTheQuestionCancelsTheLogin) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  CLIOptions options;
  // Gives the context a project besides its login, so the comparison at the end covers a setting
  // too.
  options.values = {{"project", "33333333-3333-4333-8333-333333333333"}};
  start(oneOrgOneProject(), options);
  std::string before = config();
  {
    testsupport::TmuxPane pane(env->env, env->argv({"auth", "login", "--no-launch-browser"}), 150);
    EXPECT_TRUE(
        pane.shows("You are already logged in as 'ada@example.com', would you like to log that "
                   "user out and log in as a different user?"))
        << pane.screen();
    EXPECT_TRUE(pane.shows("Do you want to continue ?")) << pane.screen();
    // Enter alone takes the preselected answer, so this also pins down that the default is No.
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("Login cancelled.")) << pane.screen();
    // Cancelling is the user's choice and not an error, hence the zero status.
    EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  }
  // Compared after the pane's block has ended, when the program has finished with the file.
  EXPECT_EQ(config(), before);
  EXPECT_EQ(sent("DeleteCurrentToken").size(), 0u);
  EXPECT_EQ(sent("CreateCliLogin").size(), 0u);
}

// The address is what the user needs to go on: it shows while the program
// waits for the approval, not when the login is over.
TEST_F(Auth, LoginWithoutBrowserShowsTheAddressAtOnce) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  start(fixture(json::array({organization(kOrgID, "acme")}), json::array(), false), signedIn(""));
  testsupport::TmuxPane pane(env->env, env->argv({"auth", "login", "--no-launch-browser"}), 150);
  EXPECT_TRUE(pane.shows("https://console.tovra.test/cli-login/")) << pane.screen();
  // Asked right after the address appeared and before any approval: the one pending login proves
  // that the program was still waiting when it printed the address.
  auto pending = control("/control/cli-logins");
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::parse(pending->body).size(), 1u) << pending->body;
  decideWhenPending("/control/cli-logins/approve", {{"user", kUser}});
  EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
}

// A login over a login that fails (or is killed while it waits) leaves the
// old login working: it is revoked only once the new one is stored.
TEST_F(Auth, FailedLoginOverALoginKeepsTheOldOne) {
  start(fixture(json::array({organization(kOrgID, "acme")}), json::array(), false),
        signedIn("refresh-u1"));
  // `--disable-prompt` takes the login past the already-logged-in question, so it gets as far as
  // registering and can be denied.
  auto denied = std::async(std::launch::async, [this] {
    return run({"auth", "login", "--no-launch-browser", "--disable-prompt"});
  });
  decideWhenPending("/control/cli-logins/deny", {{"reason", "not now"}});
  EXPECT_EQ(denied.get().status, 1);
  EXPECT_TRUE(sent("DeleteCurrentToken").empty());
  // The file still holding the old token is half of the proof; the `current-login` below shows
  // that the platform still accepts it as well.
  EXPECT_EQ(configValue("refresh-token"), "refresh-u1");
  ProcessResult r = run({"auth", "current-login"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The README's first command: it logs in to the platform, then runs the
// command, with nothing on standard error but the command's own.
TEST(Try, LogsInThenRunsTheCommand) {
  const char* src = std::getenv("TOVRA_TEST_SRCDIR");
  const char* bin = std::getenv("TOVRA_TEST_BINDIR");
  if (!src || !bin) GTEST_SKIP() << "run through ctest";
  testsupport::TempDir home;
  // The script gets just these variables. Both home settings point to one temporary directory,
  // shared by the three commands below, and the build directory is given relative to the source
  // tree.
  std::map<std::string, std::string> environment = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.path()},
      {"TOVRA_BUILD_DIR", std::filesystem::relative(bin, src).string()},
      {"TOVRA_TRY_HOME", home.path()}};
  auto tryIt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::string(src) + "/scripts/try");
    return testsupport::runProcess(args, {.env = environment, .input = "", .cwd = ""});
  };
  ProcessResult r = tryIt({"config", "get-project"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("shopping-cart"), std::string::npos) << r.out;
  // Standard error must be empty, so the login that the script performs first has to stay silent.
  EXPECT_EQ(r.err, "");

  // A new project passes the repository check in the platform's registry.
  r = tryIt({"projects", "new", "shop", "--region", "gcp-us-east1", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"friendlyName\": \"shop\""), std::string::npos) << r.out;

  // The update check of `version` asks the platform's downloads site, on loopback.
  r = tryIt({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tovra::cmd
