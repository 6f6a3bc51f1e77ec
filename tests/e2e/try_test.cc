// `./dev try` as a newcomer meets it: scripts/try runs the commands the README names, the
// commands of every group that `tovra --help` lists that read what the try fixture holds, and
// the writes a newcomer tries first, against the test platform seeded from that fixture, and
// each one succeeds; what a command tells the user to run next runs too. The program is the one
// of the build folder TOVRA_TRY_PROGRAM_DIR: under ./dev test, the release that ./dev install
// builds (optimised, linked as it ships), the suite's one run of the program so built; the
// platform is always this build's.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/help_groups.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;

struct Try {
  std::vector<std::string> args;
  std::string shows;       // a text of the fixture in standard output
  std::string tells = "";  // and one in standard error
};

constexpr const char kTask[] = "6d1f0c3e-0000-4000-8000-000000000001";

// The first word of each line is the group it covers.
const Try kTries[] = {
    // The README's.
    {{"--help"}, "Available Commands"},
    {{"projects", "list"}, "shopping-cart"},
    {{"services", "get", "cart"}, "cart"},
    // Every group's.
    {{"auth", "current-login"}, "dev@example.com"},
    {{"auth", "tokens", "list"}, "./dev try"},
    {{"completion", "bash"}, "tovra"},
    {{"config", "list-contexts"}, "default"},
    {{"container-registry", "list"}, "gcp-us-east1"},
    {{"docker", "list-credentials"}, "USERNAME"},
    {{"docs"}, ""},
    {{"help"}, "Available Commands"},
    {{"local", "services", "list"}, "cart"},
    {{"logs", "cart"}, "Shopping cart service started"},
    {{"organizations", "list"}, "example-org"},
    {{"organizations", "get", "example-org"}, "8a9b0c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d"},
    {{"organizations", "users", "list-bindings"}, "superuser"},
    {{"projects", "get", "shopping-cart"}, "A project to try commands in"},
    {{"projects", "regions", "list"}, "gcp-us-east1.apps.tovra.test"},
    {{"projects", "observability", "get"}, "Observability"},
    {{"projects", "observability", "export"}, "exporter:"},
    {{"quickstart", "list"}, "shopping-cart-java"},
    {{"quickstart", "download", "shopping-cart-java"}, "unzipping file  shopping-cart/pom.xml\n"},
    {{"regions", "list"}, "aws-eu-central-1"},
    {{"roles", "list"}, "owner"},
    {{"roles", "list-bindings"}, "Dev Example <dev@example.com>"},
    {{"routes", "list"}, "cart.example.com"},
    {{"routes", "get", "storefront"}, "cart.example.com"},
    {{"routes", "create", "shop", "--hostname", "shop.example.com", "--path", "/=cart"},
     "",
     "ensure that this hostname has a CNAME record pointing "
     "to:\ningress.gcp-us-east1.tovra.test\n"},
    {{"secrets", "list"}, "NAME"},
    {{"services", "list"}, "cart"},
    {{"services", "export", "cart"}, "name: cart"},
    {{"services", "logs", "cart"}, "Shopping cart service started"},
    {{"services", "data", "get-task", "cart", kTask}, "COMPLETE"},
    {{"services", "expose", "cart"}, "", ".gcp-us-east1.apps.tovra.test"},
    {{"services", "data", "list-tasks", "cart"}, "COMPLETE"},
    {{"services", "components", "list", "cart"}, ""},
    {{"stores", "list"}, "main-store"},
    {{"version"}, ""},
};

std::string srcDir() {
  const char* dir = std::getenv("TOVRA_TEST_SRCDIR");
  return dir ? dir : ".";
}

class DevTry : public ::testing::Test {
 protected:
  DevTry() {
    fs::create_directories(bin());
    // The container engine's command line, where this machine has it: `auth container-registry
    // configure` asks it the versions of the try platform's engine.
    ProcessResult docker = testsupport::runProcess({"/bin/sh", "-c", "command -v docker"});
    if (docker.status == 0 && !docker.out.empty())
      fs::create_symlink(docker.out.substr(0, docker.out.find('\n')), bin() / "docker");
    // The browser `docs` opens: it notes the address it was given.
    std::ofstream(bin() / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir() / "opened").string() << "'\n";
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }
  fs::path dir() const { return dir_.path(); }
  fs::path bin() const { return dir() / "bin"; }

  // The build folder scripts/try is given: this one, or, when the program comes from another,
  // a folder with that one's program and links to its settings and to this one's platform.
  static std::string buildDir() {
    const char* bindir = std::getenv("TOVRA_TEST_BINDIR");
    const fs::path here = fs::absolute(bindir ? bindir : ".");
    const fs::path program = TOVRA_TRY_PROGRAM_DIR;
    if (program.empty() || fs::equivalent(program, here)) return here.string();
    // Made once, by whichever run comes first (runs overlap on threads of their own).
    static testsupport::TempDir links;
    static const std::string made = [&] {
      const fs::path to = links.path();
      fs::create_directories(to / "cli/cmd/tovra");
      fs::create_directories(to / "tests/platform");
      fs::create_symlink(program / "CMakeCache.txt", to / "CMakeCache.txt");
      // The program itself, not a link: scripts/try hard-links it into the try home, where
      // `auth container-registry configure` installs its helper beside the running program.
      std::error_code linked;
      fs::create_hard_link(program / "cli/cmd/tovra/tovra", to / "cli/cmd/tovra/tovra", linked);
      if (linked) fs::copy_file(program / "cli/cmd/tovra/tovra", to / "cli/cmd/tovra/tovra");
      fs::create_symlink(here / "tests/platform/tovra-test-platform",
                         to / "tests/platform/tovra-test-platform");
      return to.string();
    }();
    return made;
  }
  // scripts/try's environment, with the try home HOME.
  std::map<std::string, std::string> env(const std::string& home) {
    return {{"PATH", bin().string() + ":/usr/bin:/bin"},
            {"HOME", (dir() / "user").string()},
            {"TOVRA_BUILD_DIR", buildDir()},
            {"TOVRA_TRY_HOME", (dir() / home).string()}};
  }
  // scripts/try ARGS, with a home of its own for each run so that runs may overlap.
  ProcessResult run(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv = {srcDir() + "/scripts/try"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, {.env = env(home), .input = "", .cwd = dir().string()});
  }

  testsupport::TempDir dir_;
};

TEST_F(DevTry, EveryGroupOfTheHelpRunsAgainstThePlatform) {
  ProcessResult help = run({"--help"}, "help-home");
  ASSERT_EQ(help.status, 0) << help.err;
  const std::set<std::string> groups = testsupport::HelpGroups(help.out);
  std::set<std::string> covered;
  for (const Try& t : kTries)
    if (!t.args[0].starts_with("-")) covered.insert(t.args[0]);
  for (const std::string& g : groups) EXPECT_TRUE(covered.count(g)) << "no run of " << g;

  // A few runs at once, each with a platform of its own: all of them at once on two loaded
  // cores take longer than a call's ten seconds to answer, and the test is about the answers.
  constexpr size_t kAtOnce = 4;
  std::vector<ProcessResult> results(std::size(kTries));
  std::atomic<size_t> next = 0;
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kAtOnce; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < std::size(kTries);)
        results[i] = run(kTries[i].args, "home-" + std::to_string(i));
    });
  for (std::thread& w : workers) w.join();
  for (size_t i = 0; i < std::size(kTries); ++i) {
    const Try& t = kTries[i];
    std::string command = "tovra";
    for (const std::string& a : t.args) command += " " + a;
    SCOPED_TRACE(command);
    const ProcessResult& r = results[i];
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(t.shows), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(t.tells), std::string::npos) << r.err;
  }
  // The sample is the catalogue's own, whole.
  std::ifstream pom(dir() / "shopping-cart" / "pom.xml");
  std::stringstream text;
  text << pom.rdbuf();
  EXPECT_NE(text.str().find("<artifactId>shopping-cart</artifactId>"), std::string::npos)
      << text.str();
  // The documentation is the platform's too.
  std::ifstream opened(dir() / "opened");
  std::string address;
  std::getline(opened, address);
  EXPECT_TRUE(address.starts_with("https://localhost:") && address.ends_with("/docs")) << address;
}

// The registry's commands end nowhere: `configure` finds the try platform's engine through the
// engine's own command line and installs the helper beside the program, which a try runs from
// its home; the host that `list-images` asks for holds for the next run, which lists the
// registry's images.
TEST_F(DevTry, TheRegistryCommandsLeadSomewhere) {
  if (!fs::exists(bin() / "docker"))
    TOVRA_MISSING_PART() << "the container engine's command line (docker) is not installed";
  ProcessResult configure =
      run({"auth", "container-registry", "configure", "--disable-prompt"}, "registry-home");
  EXPECT_EQ(configure.status, 0) << configure.err;
  EXPECT_NE(configure.out.find("Docker configuration file successfully updated.\n"
                               "Available Tovra Container Registry hosts per region:\n"),
            std::string::npos)
      << configure.out;
  fs::path home = dir() / "registry-home";
  EXPECT_TRUE(fs::exists(home / "bin/docker-credential-tovra"));
  EXPECT_NE(testsupport::runProcess({"cat", (home / ".docker/config.json").string()})
                .out.find(R"(": "tovra")"),
            std::string::npos);

  // A port no other test takes, so that the one the hint names is still free for the next run.
  const std::string port = std::to_string(testsupport::freeLoopbackPort());
  std::ofstream(home / "registry-port") << port << "\n";
  ProcessResult hint = run({"container-registry", "list-images"}, "registry-home");
  EXPECT_EQ(hint.status, 1);
  const std::string host = "localhost:" + port;
  EXPECT_EQ(hint.err,
            "Error: please input the parameter '--hostname <hostname>' from the "
            "following host list [" +
                host + "], or input the parameter '--repository <repository>'\n");
  ProcessResult images =
      run({"container-registry", "list-images", "--hostname", host}, "registry-home");
  EXPECT_EQ(images.status, 0) << images.err;
  EXPECT_NE(images.out.find("dev/shopping-cart/cart"), std::string::npos) << images.out;
}

// The proxy of `./dev try services proxy cart` relays to the platform's back-office proxy,
// whose echo answers a plain request with what it received.
TEST_F(DevTry, ServicesProxyRelaysToTheBackOffice) {
  int port = testsupport::freeLoopbackPort();
  testsupport::BackgroundProcess proxy(
      {srcDir() + "/scripts/try", "services", "proxy", "cart", "-p", std::to_string(port)},
      env("proxy-home"), (dir() / "proxy.err").string());
  bool listening = proxy.waitFor("Listening on 127.0.0.1:" + std::to_string(port));
  ProcessResult r;
  if (listening)
    r = testsupport::runProcess(
        {"curl", "-sS", "--include", "http://127.0.0.1:" + std::to_string(port) + "/hello"});
  // The script ends, and stops its platform, once the proxy it runs has ended.
  std::ifstream children("/proc/" + std::to_string(proxy.pid()) + "/task/" +
                         std::to_string(proxy.pid()) + "/children");
  for (int child; children >> child;) kill(child, SIGTERM);
  ASSERT_TRUE(listening) << proxy.err();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("x-echo: yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("path":"/hello")"), std::string::npos) << r.out;
}

}  // namespace
