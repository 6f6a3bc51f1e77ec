// The management client as App builds it for the command the pre-run step
// names: the command path, the words as typed with secrets masked, the host
// and transport switches.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/command/root.h"
#include "cli/internal/util/deployment.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"

namespace tovra::command {
namespace {

using cmdline::Args;
using cmdline::Command;

// What the probe command saw of the client, copied out because the App is gone when run() returns.
// The flags start false, so a probe that never ran does not pass for a success.
struct Seen {
  bool ok = false;
  std::string err, commandArgs, actualArgs, host, uiBaseURL;
  bool insecure = false, grpcWeb = false, httpHolder = false;
};

class ClientWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The update check finds the running version on a loopback site.
    downloads_.respond("/latest/version.txt", 200, util::ProgramVersion());
  }

  // Runs one command line on a fresh App and root command, with probe commands added to the tree,
  // and reports what the client held at that moment.
  Seen run(const Args& args) {
    std::istringstream in;
    std::ostringstream out, err;
    App app(in, out, err);
    app.home = home_.path();
    // Replaces the process environment: the certificate file and the download site lead to the
    // loopback server, and other variables read as unset, so the developer's own settings cannot
    // change the outcome.
    app.getenv = [this](const std::string& name) {
      if (name == "SSL_CERT_FILE") return testsupport::HTTPSTestServer::caFile();
      return name == "TOVRA_DOWNLOADS_URL" ? downloads_.url() : std::string();
    };
    Command root = InitRootCommand(app, "tovra", "Tovra control", "long");
    Seen seen;
    // Asks for the client inside the command, after the pre-run step has named it. An error from
    // TRY makes the command fail, which shows as ok being false.
    auto probe = [&](Command&, const Args&) -> base::Result<void> {
      const client::Client& c = *TRY(app.managementClient());
      seen.commandArgs = c.CommandArgs;
      seen.actualArgs = c.ActualCommandArgs;
      seen.host = c.Host;
      seen.uiBaseURL = c.UIBaseURL;
      seen.insecure = c.Insecure;
      seen.grpcWeb = c.GRPCWeb;
      const client::HTTP& http = *TRY(app.httpClient());
      // Compares addresses: the HTTP helper has to point at the App's shared objects, not at
      // others like them.
      seen.httpHolder = http.Conf == TRY(app.conf()) && http.ManagementClient == &c;
      return {};
    };
    Command& auth = root.AddCommand(Command({.use = "auth"}));
    // Marks each argument as secret, whatever its position.
    auto allSecret = [](const Args&, std::size_t) { return true; };
    auth.AddCommand(Command({.use = "use-token TOKEN", .run = probe, .secretArg = allSecret}));
    auth.AddCommand(Command({.use = "verify-email TOKEN", .run = probe, .secretArg = allSecret}));
    auth.AddCommand(Command({.use = "login", .run = probe}));
    Command& config = root.AddCommand(Command({.use = "config", .aliases = {"cfg"}}));
    // Here secrecy depends on the key: for "set refresh-token r3fresh" index 1 is masked, while
    // the key at index 0 stays readable.
    config.AddCommand(Command(
        {.use = "set KEY VALUE", .run = probe, .secretArg = [](const Args& a, std::size_t i) {
           return i >= 1 && a[0] == "refresh-token";
         }}));
    // A command of the same name elsewhere declares nothing, and shows its arguments.
    Command& other = root.AddCommand(Command({.use = "other"}));
    other.AddCommand(Command({.use = "use-token TOKEN", .run = probe}));
    // Goes through the full execution, so that flags are parsed and the pre-run step calls
    // beginRun.
    seen.ok = cmdline::Execute(root, args, out, err).result.has_value();
    seen.err = err.str();
    return seen;
  }

  // An empty home folder for each test, so no configuration of the real user is read.
  testsupport::TempDir home_;
  testsupport::HTTPSTestServer downloads_;
};

TEST_F(ClientWiring, SecretArgumentsAreMasked) {
  // commandArgs holds the command's proper path, so "cfg" becomes "config". actualArgs keeps the
  // alias as typed, starts with a space, and ends with one when there are no arguments, as in "
  // auth login ".
  struct Case {
    Args args;
    std::string commandArgs, actualArgs;
  } cases[] = {
      {{"auth", "use-token", "s3cret"}, "tovra auth use-token", " auth use-token ***"},
      {{"auth", "verify-email", "v3rify"}, "tovra auth verify-email", " auth verify-email ***"},
      {{"cfg", "set", "refresh-token", "r3fresh"},
       "tovra config set",
       " cfg set refresh-token ***"},
      {{"config", "set", "project", "shop"}, "tovra config set", " config set project shop"},
      {{"auth", "login"}, "tovra auth login", " auth login "},
      {{"other", "use-token", "shown"}, "tovra other use-token", " other use-token shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actualArgs);
    Seen seen = run(c.args);
    ASSERT_TRUE(seen.ok) << seen.err;
    EXPECT_EQ(seen.commandArgs, c.commandArgs);
    EXPECT_EQ(seen.actualArgs, c.actualArgs);
    EXPECT_TRUE(seen.httpHolder);
  }
}

TEST_F(ClientWiring, TransportFromTheGlobalFlags) {
  Seen seen = run({"auth", "login", "--host", "api.eu.tovra.io:443", "--use-grpc-web"});
  ASSERT_TRUE(seen.ok) << seen.err;
  EXPECT_EQ(seen.host, "api.eu.tovra.io:443");
  EXPECT_EQ(seen.uiBaseURL, "https://console.eu.tovra.io");
  EXPECT_FALSE(seen.insecure);
  EXPECT_TRUE(seen.grpcWeb);
}

}  // namespace
}  // namespace tovra::command
