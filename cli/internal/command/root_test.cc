/*
 * Runs whole command lines in-process and checks the output, the files left behind and the flags
 * as a command sees them. Each call of run builds a fresh App and root, so successive runs in a
 * test share state just through the home folder and the environment map, as separate processes
 * would. Probe commands added under "services" copy what they see into the fixture, since the App
 * is gone when run returns. Network addresses are set to loopback, so the tests need no outside
 * service.
 */
#include "cli/internal/command/root.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "tests/support/https_server.h"

namespace tovra::command {
namespace {

namespace fs = std::filesystem;
using cmdline::Args;
using cmdline::Command;

// One run of a root built by InitRootCommand, in-process, with its own home.
struct RunResult {
  std::string out, err;
  bool ok;
  std::string actual;  // what the probe command saw
};

// Holds what outlives a single run: the home folder, the environment, the download server and the
// values recorded by the probe commands.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `version` calls the management API: keep it on loopback, where nothing listens.
    env_["TOVRA_MANAGEMENT_ENDPOINT"] = "127.0.0.1:1";
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    home_ = fs::temp_directory_path() /
            ("tovra-root-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder of the same name, and tests here rely on
    // starting without a configuration.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The pre-run step's update check asks a loopback download site, which
    // publishes the running version: nothing to announce.
    downloads_.respond("/latest/version.txt", 200, util::ProgramVersion());
    env_["TOVRA_DOWNLOADS_URL"] = downloads_.url();
    // The download site speaks HTTPS with a test certificate; this names the CA file to check it
    // against.
    env_["SSL_CERT_FILE"] = testsupport::HTTPSTestServer::caFile();
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string getenv(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? std::string() : it->second;
  }

  RunResult run(const Args& args) {
    std::istringstream in;
    std::ostringstream out, err;
    App app(in, out, err);
    app.home = home_.string();
    app.getenv = [this](const std::string& k) { return getenv(k); };
    Command root = InitRootCommand(app, "tovra", "Tovra control", "long");
    std::string actual;
    // "services" has no run step of its own, so calling it alone shows the help. The aliases let
    // the tests tell the typed words from the command names.
    Command& svc = root.AddCommand(Command({.use = "services", .aliases = {"service", "svc"}}));
    auto probe = [&](Command& c, const Args& a) -> base::Result<void> {
      // The context's host and switches are known once the files are read.
      TRY(app.conf());
      actual = actualArgs(c, a);
      // These values persist between runs: if the probe does not get this far, the fixture still
      // shows those of the previous run.
      hostSeen_ = app.flags.host;
      insecureSeen_ = app.flags.insecure;
      grpcWebSeen_ = app.flags.useGrpcWeb;
      return {};
    };
    svc.AddCommand(Command({.use = "list", .aliases = {"ls"}, .run = probe}));
    svc.AddCommand(Command({.use = "delete NAME", .run = probe}));
    // Asks for each shared object in turn, the configuration again last, and goes on.
    auto parts = [&](Command&, const Args&) -> base::Result<void> {
      auto said = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
      // The elements of a braced list are evaluated from left to right, so the objects are asked
      // for in this order. Errors are recorded as text instead of being returned, so one failure
      // does not hide the next.
      parts_ = {said(app.conf()), said(app.managementClient()), said(app.httpClient()),
                said(app.conf())};
      // Shows that a printer exists even when everything above has failed; the text is expected on
      // the error stream.
      app.print().Infof("printed");
      return {};
    };
    svc.AddCommand(Command({.use = "parts", .run = parts}));
    auto outcome = cmdline::Execute(root, args, out, err);
    // The streams and the App are local, so the result takes copies of the texts.
    return {out.str(), err.str(), outcome.result.has_value(), actual};
  }

  std::string configFile() { return (home_ / ".tovra" / "config.yaml").string(); }
  std::string readConfig() {
    std::ifstream in(configFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  base::Result<config::Config> load() {
    return config::Config::New(configFile(), (home_ / ".tovra" / "cache.yaml").string(), "");
  }

  fs::path home_;
  testsupport::HTTPSTestServer downloads_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> parts_;
  std::string hostSeen_;
  bool insecureSeen_ = false, grpcWebSeen_ = false;
};

TEST_F(RootTest, HelpLoadsNoConfiguration) {
  // Covers no arguments, the help flag at the root and below it, and a group without a run step.
  for (Args args : {Args{}, Args{"--help"}, Args{"version", "--help"}, Args{"services"}}) {
    RunResult r = run(args);
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
  }
  // Loading the configuration would have created this folder, so its absence shows that help did
  // not get that far.
  EXPECT_FALSE(fs::exists(home_ / ".tovra"));
}

TEST_F(RootTest, VersionPrintsTheProgramVersion) {
  RunResult r = run({"version", "extra", "words"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, std::string(util::ProgramVersion()) + "\n");
  // The management address does not answer, yet nothing may be said about it: reporting the use is
  // silent when it fails.
  EXPECT_EQ(r.err, "");
  // The pre-run step made both files, private to the user, in a 0755 folder.
  struct stat st;
  ASSERT_EQ(stat(configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ / ".tovra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(home_ / ".tovra" / "cache.yaml"));
}

TEST_F(RootTest, TokenFromEnvironmentOwnsItsContext) {
  env_["TOVRA_TOKEN"] = "abc";
  // --context names another context on purpose; the token must win, and "other" must not be
  // created.
  ASSERT_TRUE(run({"version", "--context", "other"}).ok);
  {
    auto conf = load();
    ASSERT_TRUE(conf.has_value()) << conf.error().text();
    auto contexts = conf->ListContexts();
    ASSERT_EQ(std::count(contexts.begin(), contexts.end(), "from-env"), 1);
    EXPECT_EQ(std::count(contexts.begin(), contexts.end(), "other"), 0);
  }
  // Opens the files anew at each call, so every check sees what the latest run has stored.
  auto fromEnv = [&] {
    return config::Config::New(configFile(), (home_ / ".tovra" / "cache.yaml").string(),
                               "from-env");
  };
  // The hash of "abc" is written out instead of calling tokenHash, so a change in the hash or its
  // encoding shows up here. Stored hashes would no longer match after such a change, and the
  // contexts would be emptied.
  EXPECT_EQ(fromEnv()->GetRefreshTokenHash(), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // A setting that serves as a marker: it must survive a run with the same token and vanish with a
  // new one.
  ASSERT_TRUE(fromEnv()->SetConfig("project", "p1").has_value());

  // The same token keeps what the context stored.
  ASSERT_TRUE(run({"version"}).ok);
  EXPECT_EQ(fromEnv()->GetConfig("project"), "p1");

  // A new token empties the context before storing its own hash.
  env_["TOVRA_TOKEN"] = "def";
  ASSERT_TRUE(run({"version"}).ok);
  EXPECT_EQ(fromEnv()->GetConfig("project"), "");
  EXPECT_EQ(fromEnv()->GetRefreshTokenHash(), tokenHash("def"));
}

TEST_F(RootTest, HostComesFromFlagContextOrDefault) {
  // Nothing is stored yet, so the host is the default, which the environment map sets to the
  // loopback address.
  run({"svc", "ls"});
  EXPECT_EQ(hostSeen_,
            util::ManagementEndpoint([this](const std::string& k) { return getenv(k); }));
  EXPECT_FALSE(insecureSeen_);

  auto conf = load();
  ASSERT_TRUE(conf.has_value());
  // The second argument is the insecure switch, which the next run must pick up together with the
  // host.
  ASSERT_TRUE(conf->SaveHost("localhost:8080", true).has_value());
  ASSERT_TRUE(conf->SaveUseGRPCWeb(true).has_value());
  run({"svc", "ls"});
  EXPECT_EQ(hostSeen_, "localhost:8080");
  EXPECT_TRUE(insecureSeen_);
  EXPECT_TRUE(grpcWebSeen_);

  // A host on the command line ignores the context's transport settings.
  run({"svc", "ls", "--host", "other.example:443"});
  EXPECT_EQ(hostSeen_, "other.example:443");
  EXPECT_FALSE(insecureSeen_);
  EXPECT_FALSE(grpcWebSeen_);
}

TEST_F(RootTest, BadHostFailsThePreRunStep) {
  // The flag stands before the subcommand and is still checked; the empty output shows that
  // `version` did not run.
  RunResult r = run({"--host", "https://host:443", "version"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: host https://host:443 has too many components (leading 'http://'?)\n");
}

// What cannot be built fails each use alike, and only the uses that need it;
// the printer is always there.
TEST_F(RootTest, EachSharedObjectFailsWithWhatStopsIt) {
  // An ordinary file stands where a folder is needed, so any path below it fails with "not a
  // directory", whatever rights the test runs with.
  std::string file = (home_ / "plain").string();
  std::ofstream(file) << "";
  const std::string unreadable = fmt::format(
      "error attempting to access {0}/config.yaml: stat {0}/config.yaml: not a directory", file);
  const std::string badHost =
      "invalid api-server-host in the configuration: host http://bad:443 has too many "
      "components (leading 'http://'?)";
  // `want` follows the order in which "parts" asks: configuration, management client, HTTP client,
  // configuration again. A bad stored host stops the two clients but not the configuration, and a
  // host given by flag means that the stored one is not used at all.
  struct Case {
    const char* name;
    Args flags;
    std::string storedHost;
    std::vector<std::string> want;
  } cases[] = {
      {"files that cannot be read",
       {"--config", file + "/config.yaml"},
       "",
       {unreadable, unreadable, unreadable, unreadable}},
      {"a stored host that is unusable", {}, "http://bad:443", {"ok", badHost, badHost, "ok"}},
      {"a host given that is usable",
       {"--host", "localhost:1"},
       "http://bad:443",
       {"ok", "ok", "ok", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written to the file before the run, since SetConfig is not where the host is checked: the
    // error is expected later, when a client is built.
    if (!c.storedHost.empty()) {
      auto conf = load();
      ASSERT_TRUE(conf) << conf.error().text();
      ASSERT_TRUE(conf->SetConfig("api-server-host", c.storedHost));
    }
    Args args = {"services", "parts"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    // The command itself succeeds in all cases, because the pre-run step passes over a
    // configuration that cannot be loaded.
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(parts_, c.want);
    EXPECT_EQ(r.err, "printed\n");
  }
}

TEST_F(RootTest, ActualArgumentsAreTheWordsAsTyped) {
  // The blank at the end is part of the format even without arguments, and --output with its value
  // does not appear.
  EXPECT_EQ(run({"svc", "list", "--output", "json"}).actual, " svc list ");
  EXPECT_EQ(run({"services", "delete", "my-svc"}).actual, " services delete my-svc");
  EXPECT_EQ(run({"service", "ls", "-q"}).actual, " service ls ");
}

TEST_F(RootTest, ExpandHome) {
  // The cases cover an empty home, "~" without a slash, cleaning after the join, and a path
  // without "~", which must come back unchanged.
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"~/.tovra/config.yaml", "/home/u", "/home/u/.tovra/config.yaml"},
      {"~/.tovra/config.yaml", "", "/.tovra/config.yaml"},
      {"~x/y", "/home/u", "/home/u/x/y"},
      {"~/../a//b/./c", "/home/u", "/home/a/b/c"},
      {"conf/./x.yaml", "/home/u", "conf/./x.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(expandHome(c.path, c.home), c.want);
  }
}

TEST_F(RootTest, CompletionPicksTheShell) {
  env_["SHELL"] = "/usr/bin/zsh";
  RunResult zsh = run({"completion"});
  ASSERT_TRUE(zsh.ok) << zsh.err;
  EXPECT_TRUE(zsh.out.starts_with("#compdef tovra")) << zsh.out.substr(0, 80);

  // SHELL still names zsh here, so this also shows that the flag outranks the environment.
  RunResult fish = run({"completion", "--shell", "fish"});
  ASSERT_TRUE(fish.ok) << fish.err;
  EXPECT_EQ(fish.err,
            "Flag --shell has been deprecated, for more information, please visit the change "
            "notification page in the documentation.\n");
  EXPECT_NE(fish.out.find("complete -c tovra"), std::string::npos);

  // Without SHELL, flag or argument there is nothing to choose from, and the error lists the
  // accepted names.
  env_.erase("SHELL");
  RunResult none = run({"completion"});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.err, "Error: valid arguments 'bash', 'zsh', 'fish' or 'powershell'\n");
  EXPECT_EQ(run({"completion", "tcsh"}).err, "Error: unknown shell: tcsh\n");
}

TEST_F(RootTest, EmptyConfigPathIsRefused) {
  // The form with "=" passes an empty value; the defaults are not empty, so leaving the flag out
  // would not reach this check.
  RunResult r = run({"version", "--config="});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Error: the value of --config must not be empty\n");
}

// A file named as the cache by mistake is neither used nor written, and -v says so once.
TEST_F(RootTest, ACacheFileThatIsNoCacheIsLeftAlone) {
  std::string notes = (home_ / "notes.txt").string();
  std::ofstream(notes) << "Call Ann on Monday.\n";
  // Both runs use the same file, so the second also depends on the first having left it alone.
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    Args args = {"version", "--cache-file", notes};
    if (verbose) args.push_back("-v");
    RunResult r = run(args);
    ASSERT_TRUE(r.ok) << r.err;
    size_t said = 0;
    // Counts the occurrences by searching again from one character past the last match, since the
    // message must appear exactly once and not merely be present.
    for (size_t at = 0; (at = r.err.find("does not read as a cache", at)) != std::string::npos;
         ++at)
      ++said;
    EXPECT_EQ(said, verbose ? 1u : 0u) << r.err;
    if (verbose) {
      EXPECT_NE(r.err.find("the cache file " + notes +
                           " does not read as a cache (line 1: text, not a mapping): it is left "
                           "as it is, and this run keeps its cache in memory\n"),
                std::string::npos)
          << r.err;
    }
    std::ifstream in(notes);
    // Compares the whole file, so that even an addition at its end would be noticed.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Call Ann on Monday.\n");
  }
}

}  // namespace
}  // namespace tovra::command
