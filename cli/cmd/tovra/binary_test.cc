// The built program as a user runs it: exit statuses, the streams, the files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/internal/util/deployment.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;

// Every test gets its own empty home and download server. `env` is initialised from `home` and
// `downloads`, so it has to stay declared after both.
struct Binary : ::testing::Test {
  testsupport::TempDir home;
  // The update check of every run asks this download site, which publishes
  // the running version, so nothing is announced and nothing leaves loopback.
  testsupport::HTTPSTestServer downloads;
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"TOVRA_DOWNLOADS_URL", downloads.url()},
                                         // Nothing listens here: no call leaves loopback.
                                         {"TOVRA_MANAGEMENT_ENDPOINT", "127.0.0.1:1"},
                                         {"SSL_CERT_FILE", testsupport::HTTPSTestServer::caFile()}};

  void SetUp() override { downloads.respond("/latest/version.txt", 200, util::ProgramVersion()); }

  // Puts the program's path ahead of the arguments and reads `env` at the time of the call, so a
  // test that changes `env` first affects each later run.
  ProcessResult tovra(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), testsupport::tovraBinary());
    return testsupport::runProcess(args, {.env = env, .cwd = cwd});
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // content check in the caller.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(Binary, RootHelpTouchesNoFile) {
  ProcessResult bare = tovra({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_TRUE(bare.out.starts_with("Welcome to the Tovra CLI")) << bare.out;
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(tovra({"--help"}).out, bare.out);
  // Looked at only after both runs, so it covers the bare command as well as `--help`.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// The program carries its own OpenSSL: a shared copy beside it would be loaded
// and relocated on every start, and two copies would hold two states.
TEST_F(Binary, LoadsNoSharedOpenSSL) {
  ProcessResult r = testsupport::runProcess({"readelf", "-d", testsupport::tovraBinary()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows that readelf did list dependencies; without it, empty output would satisfy the two
  // checks below.
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libssl"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libcrypto"), std::string::npos) << r.out;
}

TEST_F(Binary, Version) {
  ProcessResult r = tovra({"version"});
  EXPECT_EQ(r.status, 0);
  // The number is written out here, unlike in the install test, so a change of version needs this
  // line changed too.
  EXPECT_EQ(r.out, "2.0.61\n");
}

TEST_F(Binary, FailuresExitWithStatusOne) {
  // Both streams are compared whole: the message must be exactly this, on standard error, with
  // nothing on standard output. The `--` case shows that ending the flags does not turn an unknown
  // command into an accepted argument.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nosuch"},
       "Error: unknown command \"nosuch\" for \"tovra\"\nRun 'tovra --help' for usage.\n"},
      {{"--", "nosuch"},
       "Error: unknown command \"nosuch\" for \"tovra\"\nRun 'tovra --help' for usage.\n"},
      {{"--host", "https://host:443", "version"},
       "Error: host https://host:443 has too many components (leading 'http://'?)\n"},
      {{"generate-markdown-docs"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"version", "--nosuch"}, "Error: unknown flag: --nosuch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessResult r = tovra(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A packaging script with a home where nothing can be made (here a plain
// file, which stops root too).
TEST_F(Binary, CommandsWithoutStoredStateRunWhenTheConfigurationCannotBeMade) {
  // With HOME naming a regular file, `.tovra` below it can be neither found nor created; the
  // system answers "not a directory" whoever asks.
  std::string blocked = home.path() + "/home";
  std::ofstream(blocked) << "";
  env["HOME"] = blocked;
  testsupport::TempDir docs;
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"help", "version"},
                                        {"completion", "bash"},
                                        {"generate-markdown-docs", docs.path()}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = tovra(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compares two truth values: the docs command must print nothing, since its result is files,
    // and each of the others must print something.
    EXPECT_EQ(r.out.empty(), args[0] == "generate-markdown-docs") << r.out;
  }
  EXPECT_TRUE(fs::exists(fs::path(docs.path()) / "index.md"));

  // The counterpart: a command that does need the stored configuration fails, and names the path
  // it tried.
  ProcessResult r = tovra({"config", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: error attempting to access {0}/.tovra/config.yaml: stat "
                               "{0}/.tovra/config.yaml: not a directory\n",
                               blocked));
}

TEST_F(Binary, TokenFromEnvironmentMakesAPrivateConfiguration) {
  env["TOVRA_TOKEN"] = "abc";
  // Even `version`, which needs no stored state, writes the configuration once a token is in the
  // environment.
  ASSERT_EQ(tovra({"version"}).status, 0);
  fs::path dir = fs::path(home.path()) / ".tovra";
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries. The folder may be listed by
  // others, but the file is for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string config = read(dir / "config.yaml");
  EXPECT_NE(config.find("from-env"), std::string::npos) << config;
  EXPECT_NE(config.find("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="), std::string::npos);
}

TEST_F(Binary, ReferencePages) {
  testsupport::TempDir docs;
  fs::path out = fs::path(docs.path()) / "out";
  fs::create_directory(out);
  // The folder is given relative to the working folder, and that spelling is kept in the index,
  // which is why its links below begin with `out/`.
  ProcessResult r = tovra({"generate-markdown-docs", "out"}, docs.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "tovra.md"));
  EXPECT_TRUE(fs::exists(out / "tovra_version.md"));
  // The command that writes the pages has none of its own.
  EXPECT_FALSE(fs::exists(out / "tovra_generate-markdown-docs.md"));
  std::string index = read(out / "index.md");
  EXPECT_TRUE(index.starts_with("# tovra reference documentation\n")) << index;
  EXPECT_NE(index.find("* [out/tovra version](out/tovra_version.md)\n"), std::string::npos);
  std::string page = read(out / "tovra_version.md");
  // Pages are written as `.md` but link to one another as `.html`.
  EXPECT_NE(page.find("(tovra.html)"), std::string::npos) << page;

  // A missing output folder is an error and is not created on the way.
  ProcessResult missing = tovra({"generate-markdown-docs", "no/such/dir"}, docs.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(fs::path(docs.path()) / "no/such/dir/index.md"));
}

// The program as ./dev install leaves it: copied by this build's install rule into a prefix of
// its own, and run from there with an empty home and a working folder outside the tree. Both
// the whole install and the component ./dev install asks for hold the program alone.
TEST_F(Binary, InstallsAloneAndRunsFromItsPrefix) {
  const char* bindir = std::getenv("TOVRA_TEST_BINDIR");
  // Has to stop the test: a null pointer cannot be made into the string that the install command
  // line needs.
  ASSERT_NE(bindir, nullptr);
  // The first pass adds no arguments and installs everything; the second adds `--component tovra`.
  // Each has a new prefix, so files left by one cannot hide a gap in the other.
  for (std::vector<std::string> only : {std::vector<std::string>{}, {"--component", "tovra"}}) {
    SCOPED_TRACE(only.empty() ? "everything" : only[1]);
    testsupport::TempDir prefix;
    std::vector<std::string> install{TOVRA_CMAKE_COMMAND, "--install", bindir, "--prefix",
                                     prefix.path()};
    install.insert(install.end(), only.begin(), only.end());
    ProcessResult installed = testsupport::runProcess(install);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::vector<std::string> files;
    // The walk yields folders as well as files, so `bin` is expected beside `bin/tovra`. Its order
    // is unspecified, hence the sort before comparing.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(prefix.path())) {
      files.push_back(fs::relative(e.path(), prefix.path()).string());
    }
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"bin", "bin/tovra"}));

    testsupport::TempDir emptyHome, elsewhere;
    // Also applies to the `tovra` call below, so the built program runs with this same empty home
    // when the two help texts are compared.
    env["HOME"] = emptyHome.path();
    std::string program = prefix.path() + "/bin/tovra";
    auto run = [&](const std::string& arg) {
      return testsupport::runProcess({program, arg}, {.env = env, .cwd = elsewhere.path()});
    };
    ProcessResult help = run("--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Welcome to the Tovra CLI")) << help.out;
    EXPECT_EQ(help.out, tovra({"--help"}).out);
    EXPECT_EQ(help.err, "");
    // Checked between the two runs, so it speaks for the help alone; the working folder is checked
    // after both.
    EXPECT_TRUE(fs::is_empty(emptyHome.path()));
    ProcessResult version = run("version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string(util::ProgramVersion()) + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

}  // namespace
}  // namespace tovra::cmd
