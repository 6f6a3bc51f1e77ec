#include "cli/internal/command/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>

#include "cli/internal/command/root.h"
#include "cli/internal/config/config.h"
#include "cli/internal/util/deployment.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"

namespace tovra::command {
namespace {

using namespace std::chrono;
using cmdline::Args;
using cmdline::Command;

constexpr char kPath[] = "/latest/version.txt";

std::string notice(const std::string& version) {
  return "\nThere is a new version of Tovra (" + version +
         ")! You can find the download instructions on " +
         util::DocsURL([](const std::string&) { return std::string(); }) +
         "/getting-started/install-cli.html\n\n";
}

struct UpdateRun {
  std::string out, err;
  bool ok;
  bool ran;  // the probe command's own run
};

// The program in-process against a loopback download site, in a fresh home,
// on a clock the test moves.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    env["TOVRA_DOWNLOADS_URL"] = server.url();
    env["SSL_CERT_FILE"] = testsupport::HTTPSTestServer::caFile();
  }

  std::unique_ptr<App> makeApp() {
    auto app = std::make_unique<App>(in, out, err);
    app->home = home.path();
    app->getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    // Each reading a little later, as on a real clock: a fresh cache is due at once.
    app->now = [this] { return clock += microseconds(1); };
    return app;
  }

  UpdateRun run(const Args& args) {
    out.str("");
    err.str("");
    auto app = makeApp();
    app->commandLine = args;
    Command root = InitRootCommand(*app, "tovra", "Tovra control", "long");
    bool ran = false;
    root.AddCommand(
        Command({.use = "list", .run = [&](Command&, const Args&) -> base::Result<void> {
                   ran = true;
                   return {};
                 }}));
    auto outcome = cmdline::Execute(root, args, out, err);
    return {out.str(), err.str(), outcome.result.has_value(), ran};
  }

  // `commandLine`: the words the process was started with; `parsedQuiet`: what
  // the flags made of them.
  std::string compare(std::string_view latest, Args commandLine = {}, bool parsedQuiet = false) {
    err.str("");
    auto app = makeApp();
    app->commandLine = std::move(commandLine);
    app->flags.quiet = parsedQuiet;
    compareVersion(*app, latest, "2.0.61");
    return err.str();
  }

  testsupport::HTTPSTestServer server;
  testsupport::TempDir home;
  std::map<std::string, std::string> env;
  system_clock::time_point clock = system_clock::now();
  std::istringstream in;
  std::ostringstream out, err;
};

TEST_F(UpdateTest, NewerReleaseIsAnnouncedOnceADay) {
  ASSERT_EQ(std::string(util::ProgramVersion()), "2.0.61");
  server.respond(kPath, 200, "2.0.62\n\n");
  UpdateRun r = run({"list"});
  EXPECT_TRUE(r.ok && r.ran);
  EXPECT_EQ(r.err, notice("2.0.62"));
  EXPECT_EQ(server.hits(kPath), 1);

  clock += hours(23);
  r = run({"list"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.hits(kPath), 1);

  // `version` always asks.
  r = run({"version"});
  EXPECT_EQ(r.out, "2.0.61\n");
  EXPECT_EQ(r.err, notice("2.0.62"));
  EXPECT_EQ(server.hits(kPath), 2);

  clock += hours(25);
  EXPECT_EQ(run({"list"}).err, notice("2.0.62"));
  EXPECT_EQ(server.hits(kPath), 3);

  // Quiet silences the notice, not the need to update nor the command.
  server.respond(kPath, 200, "3.0.0");
  clock += hours(25);
  r = run({"-q", "list"});
  EXPECT_TRUE(r.ok && r.ran);
  EXPECT_EQ(r.err, "The Tovra CLI needs to be updated.\n");
}

TEST_F(UpdateTest, TheVersionTextCannotDriveTheTerminal) {
  // A title, a cleared screen and a second line, as a hostile download site
  // might send them.
  server.respond(kPath, 200, "3.0.0\x1b]0;owned\x07\x1b[2J\nfake line\x9b\n");
  UpdateRun r = run({"version"});
  EXPECT_EQ(r.err, "The Tovra CLI needs to be updated.\n" +
                       notice("3.0.0\\x1b]0;owned\\a\\x1b[2J\\nfake line\\x9b"));
}

TEST_F(UpdateTest, ARedirectCannotDriveTheTerminal) {
  // A clipboard write and a cleared screen in the redirect's target: refused as plain HTTP,
  // or followed to a host that does not resolve. Either failure quotes the target.
  struct Case {
    std::string location, shown;
  } cases[] = {
      {"http://x\x1b]52;c;Zm9v\x07\x1b[2J/", "\"http://x\\x1b]52;c;Zm9v\\a\\x1b[2J/\""},
      {"https://x\x1b[2J\u009b.invalid/", "host x\\x1b[2J\\u009b.invalid"},
  };
  for (const Case& c : cases) {
    server.redirect(kPath, 302, c.location);
    for (const char* command : {"version", "list"}) {
      SCOPED_TRACE(c.location + " " + command);
      clock += hours(25);
      UpdateRun r = run({command});
      EXPECT_TRUE(r.ok && r.ran == (command == std::string("list")));
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

TEST_F(UpdateTest, FailedLookupIsOneLineAndWaitsForTomorrow) {
  server.respond(kPath, 503, "busy");
  UpdateRun r = run({"list"});
  EXPECT_TRUE(r.ok && r.ran);
  EXPECT_EQ(r.err, "error fetching current version: 503 Service Unavailable\n");
  clock += hours(23);
  EXPECT_EQ(run({"list"}).err, "");
  EXPECT_EQ(server.hits(kPath), 1);

  // An untrusted certificate is a failed lookup, not a notice.
  env.erase("SSL_CERT_FILE");
  server.respond(kPath, 200, "9.0.0");
  r = run({"version"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "2.0.61\n");
  std::string prefix = "Get \"" + server.url() + kPath + "\": ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(server.hits(kPath), 1);

  // --timeout limits the request: the answer, a newer version, comes too late to be told.
  env["SSL_CERT_FILE"] = testsupport::HTTPSTestServer::caFile();
  server.respond(kPath, 200, "9.0.0", milliseconds(800));
  r = run({"version", "--timeout", "100ms"});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_EQ(r.err.find("9.0.0"), std::string::npos) << r.err;
}

TEST_F(UpdateTest, AVersionFileLongerThanAVersionIsAFailedLookup) {
  server.respond(kPath, 200, std::string((64 << 10) + 1, '9'));
  UpdateRun r = run({"version"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "2.0.61\n");
  EXPECT_EQ(r.err, "Get \"" + server.url() + kPath + "\": the reply is larger than 65536 bytes\n");
}

TEST_F(UpdateTest, SomeRunsNeverAsk) {
  server.respond(kPath, 200, "3.0.0");
  UpdateRun r = run({"completion", "bash"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");

  auto app = makeApp();
  auto conf = config::Config::New(home.path() + "/c.yaml", home.path() + "/k.yaml", "");
  ASSERT_TRUE(conf);
  Command version({.use = "version", .notices = cmdline::Notices::EveryRun});
  checkVersionUpdate(*app, *conf, "2.1.0-dev1", version);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(server.hits(kPath), 0);
}

TEST_F(UpdateTest, LatestVersionIsTheFileWithoutLineBreaksAround) {
  auto app = makeApp();
  for (auto [body, want] : {std::pair{"\n2.0.62\n\n", "2.0.62"},
                            {" 2.0.62 \n", " 2.0.62 "},
                            {"2.0.62\r\n", "2.0.62\r"}}) {
    SCOPED_TRACE(body);
    server.respond(kPath, 200, body);
    auto got = getLatestVersion(*app);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  server.respond(kPath, 404, "gone");
  auto got = getLatestVersion(*app);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "error fetching current version: 404 Not Found");
}

TEST_F(UpdateTest, ReleasesAreOrderedAsSemanticVersions) {
  const std::string update = "The Tovra CLI needs to be updated.\n";
  struct Case {
    const char* latest;
    bool quiet;
    std::string want;
  } cases[] = {
      {"3.0.0", false, update + notice("3.0.0")},
      {"3.0.0", true, update},
      {"2.0.61", false, ""},
      {"2.0.62", true, ""},
      {"2.0.610", false, notice("2.0.610")},
      {"2.1.0", false, notice("2.1.0")},
      // Older or earlier releases are not announced.
      {"2.0.60", false, ""},
      {"2.0.61-rc.1", false, ""},
      {"1.9.0", false, ""},
      {"v3.0.0", false,
       "Unable to parse version v3.0.0 (parsing \"v3\": invalid syntax)\n" + notice("v3.0.0")},
      // What does not parse is newer unless it begins with the running version.
      {"2.0.61.1", false, ""},
      {"nightly", false,
       "Unable to parse version nightly (parsing \"nightly\": invalid syntax)\n" +
           notice("nightly")},
      {"+3.0", false, update + notice("+3.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    EXPECT_EQ(compare(c.latest, c.quiet ? Args{"-q"} : Args{}, c.quiet), c.want);
  }
  std::ostringstream e;
  EXPECT_EQ(extractMajor(e, "99999999999.1.2"), -1);
  EXPECT_EQ(e.str(),
            "Unable to parse version 99999999999.1.2 (parsing \"99999999999\": value out of "
            "range)\n");
}

TEST_F(UpdateTest, OnlyAQuietWordOfTheCommandLineHoldsTheNoticeBack) {
  const std::string update = "The Tovra CLI needs to be updated.\n";
  struct Case {
    Args commandLine;
    bool parsedQuiet;
    bool noticed;
  } cases[] = {
      {{"-q", "list"}, true, false},
      {{"list", "--quiet"}, true, false},
      // A word is a word wherever it stands, a flag's value included.
      {{"list", "--project", "-q"}, false, false},
      {{"-vq", "list"}, true, true},
      {{"-qv", "list"}, true, true},
      {{"--quiet=true", "list"}, true, true},
      {{"-Q", "list"}, false, true},
      // Quiet from anywhere but the command line.
      {{"list"}, true, true},
      {{}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.commandLine));
    EXPECT_EQ(compare("3.0.0", c.commandLine, c.parsedQuiet),
              c.noticed ? update + notice("3.0.0") : update);
  }
}

TEST_F(UpdateTest, RuntimeTagComesFromTheManagementHostOnTheHTTPSPort) {
  // The host's port 443 is this test's own server, reached through a proxy that leads every
  // tunnel there: other tests expect nothing to listen on the loopback's 443.
  testsupport::HTTPSTestServer host;
  ASSERT_TRUE(host.ok());
  testsupport::ConnectProxy proxy(host.port());
  ASSERT_TRUE(proxy.ok());
  testsupport::ScopedEnv through("https_proxy", proxy.url());
  testsupport::ScopedEnv upper("HTTPS_PROXY", ""), none("no_proxy", ""), noneUpper("NO_PROXY", "");
  auto app = makeApp();
  auto conf = config::Config::New(home.path() + "/c.yaml", home.path() + "/k.yaml", "");
  ASSERT_TRUE(conf);
  ASSERT_TRUE(conf->SaveHost("localhost:8443", false));
  host.respond("/local-proxy/latest-tag.txt", 200, "1.4.2\n");
  auto tag = GetLatestRuntimeVersion(*app, *conf);
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(*tag, "1.4.2");

  host.respond("/local-proxy/latest-tag.txt", 200, std::string((64 << 10) + 1, '1'));
  tag = GetLatestRuntimeVersion(*app, *conf);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().text(),
            "Get \"https://localhost/local-proxy/latest-tag.txt\": the reply is larger than 65536 "
            "bytes");

  host.respond("/local-proxy/latest-tag.txt", 500, "");
  tag = GetLatestRuntimeVersion(*app, *conf);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().text(),
            "error fetching current Tovra runtime version: 500 Internal Server Error");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>(3, "CONNECT localhost:443 HTTP/1.1"));
}

}  // namespace
}  // namespace tovra::command
