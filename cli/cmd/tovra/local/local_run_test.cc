// `tovra local run` through the built program in a real terminal (and, where
// it ends before it starts anything, in-process): build tools
// and the container engine's command line are scripts on PATH that behave as
// the run needs them (the console's container and the runtimes show up in the
// test platform's container engine, the console's registry is the platform's),
// and the run works in a folder of sample projects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/container_engine_harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tests::platform::CLIEnv;

constexpr const char kConsoleImage[] = "registry.test/local-console";
constexpr const char kRuntimeImage[] = "registry.test/tovra-runtime";

// The container engine's command line: the compose configuration is the
// project's file as it stands, a pull prints two lines, and the console's
// container announces itself to the engine (once the test creates
// $LOCAL_RUN_LOG/console-go) and runs until SIGINT.
constexpr const char kDocker[] = R"(#!/bin/sh
log=${LOCAL_RUN_LOG:?}
echo "docker $*" >> "$log/calls"
engine="$LOCAL_RUN_CONTROL/control/container-engine"
case "$1 $2" in
  "compose config") [ -e compose-fails ] && exit 14; exec cat docker-compose.yml ;;
  "image pull") echo "Pulling from $3"; [ -e "$log/pull-fails" ] && exit 7
                echo "Status: up to date"; exit 0 ;;
esac
[ "$1" = run ] || { echo "unexpected: docker $*" >&2; exit 2; }
for image; do :; done
echo $$ > "$log/console.pid"
while [ ! -e "$log/console-go" ]; do sleep 0.05; done
curl -fsS --data "{\"Id\":\"console\",\"Names\":[\"/console\"],\"Image\":\"$image\"}" "$engine/containers"
sleep 1000000 & sleeper=$!
echo $sleeper > "$log/console-sleep.pid"
trap 'kill $sleeper; curl -fsS --data "{\"Id\":\"console\"}" "$engine/remove"; exit 0' INT
echo "console up"
wait $sleeper
)";

// A build tool: a project with a file "build-fails" fails after two lines, the second once
// the test creates $LOCAL_RUN_LOG/fail-go;
// any other runs until SIGTERM reaches its process group, announced to the
// run as a runtime container (mvn) or by a service file (sbt). On SIGTERM it
// ends with status 0, in a project with a file "stop-waits" only once the
// test creates $LOCAL_RUN_LOG/release.
constexpr const char kBuildTool[] = R"(#!/bin/sh
log=${LOCAL_RUN_LOG:?}
name=$(basename "$PWD")
tool=$(basename "$0")
echo "$tool $* in $name" >> "$log/calls"
echo $$ > "$log/$name.pid"
echo "[info] building $name"
if [ -e build-fails ]; then
  while [ ! -e "$log/fail-go" ]; do sleep 0.05; done
  echo "[error] $name: compilation failed"
  exit 3
fi
port=$(cat runtime-port)
if [ "$tool" = mvn ]; then
  curl -fsS --data "{\"Id\":\"$name\",\"Names\":[\"/$name\"],\"Image\":\"$RUNTIME_IMAGE:1.41.0\",\"Ports\":[{\"PrivatePort\":9000,\"PublicPort\":$port}]}" \
    "$LOCAL_RUN_CONTROL/control/container-engine/containers"
else
  mkdir -p "$HOME/.zirn/local"
  printf 'runtime-host = "localhost"\nhttp-port = %s\n' "$port" > "$HOME/.zirn/local/$name.conf"
fi
sleep 1000000 & sleeper=$!
echo $sleeper > "$log/$name-sleep.pid"
trap 'while [ -e stop-waits ] && [ ! -e "$log/release" ]; do sleep 0.05; done; exit 0' TERM
wait $sleeper
)";

// The screen line of a running component, its address in the column that
// the console's name sets.
std::string runningLine(const std::string& label, const std::string& address) {
  return label + " is running at: " + std::string(22 - label.size(), ' ') + address;
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Whether `cond` comes to hold. The bound only keeps a broken run from holding the suite: on two
// loaded cores a run has taken more than 20 s to start its build tools, so no bound near the
// times a run takes tells a slow run from a broken one.
template <class Cond>
bool eventually(Cond cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  // A zombie has ended; its parent has not reaped it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) != "Z";
}

class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "tmux is not installed";
    auto started = CLIEnv::start(R"({"console": {}, "containerEngine": {}})");
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
    bin = env->home() + "/bin";
    log = env->home() + "/log";
    work = env->home() + "/work";
    fs::create_directories(log);
    fs::create_directories(work);
    write(bin + "/docker", kDocker);
    write(bin + "/mvn", std::string(kBuildTool));
    write(bin + "/sbt", std::string(kBuildTool));
    for (const char* tool : {"docker", "mvn", "sbt"})
      fs::permissions(bin + "/" + tool, fs::perms::owner_all);
    const auto& ports = env->platform().ports();
    env->env["PATH"] = bin + ":/usr/bin:/bin";
    env->env["LOCAL_RUN_LOG"] = log;
    env->env["LOCAL_RUN_CONTROL"] = "http://127.0.0.1:" + std::to_string(ports.http);
    env->env["TOVRA_LOCAL_CONSOLE_REGISTRY"] = "127.0.0.1:" + std::to_string(ports.grpc);
    env->env["TOVRA_CONSOLE_IMAGE"] = kConsoleImage;
    env->env["TOVRA_RUNTIME_IMAGE"] = kRuntimeImage;
    env->env["RUNTIME_IMAGE"] = kRuntimeImage;
  }

  // A project folder `name` under the work folder, built by `tool`
  // ("pom.xml" or "build.sbt"), whose runtime publishes `runtimePort`.
  void project(const std::string& name, const std::string& buildFile, int runtimePort,
               int userPort) {
    std::string dir = work + "/" + name;
    write(dir + "/" + buildFile, "");
    write(dir + "/runtime-port", std::to_string(runtimePort));
    write(dir + "/docker-compose.yml",
          "services:\n"
          "  tovra-runtime:\n"
          "    image: " +
              std::string(kRuntimeImage) + ":1.41.0\n    container_name: " + name +
              "\n"
              "    ports:\n"
              "      - mode: ingress\n"
              "        target: 9000\n"
              "        published: \"" +
              std::to_string(runtimePort) +
              "\"\n"
              "    environment:\n"
              "      USER_SERVICE_PORT: \"" +
              std::to_string(userPort) + "\"\n  " + name + ":\n    image: " + name + ":latest\n");
  }

  // `tovra local run ARGS` in the work folder, under sh so that the pane
  // records the program's process id and may redirect its input.
  std::vector<std::string> runLine(const std::string& args = "", const std::string& redirect = "",
                                   const std::string& before = "") {
    std::string line = "cd " + work + " && echo $$ > " + log + "/tovra.pid && " + before + " exec";
    for (const std::string& a : env->argv({"local", "run"})) line += " '" + a + "'";
    return {"/bin/sh", "-c", line + " " + args + " " + redirect};
  }

  // The process id that `name` wrote, once it has; 0 (and a failure) when it never does, which
  // no caller may signal: kill(0) would reach the test's own process group.
  pid_t pidOf(const std::string& name) {
    pid_t pid = 0;
    if (!eventually([&] {
          std::ifstream(log + "/" + name + ".pid") >> pid;
          return pid > 0;
        }))
      ADD_FAILURE() << name << " wrote no process id; the calls so far:\n" << calls();
    return pid;
  }
  // Whether every one of `pids` ends; a 0 (a process that never said it started, a failure
  // already) is passed over.
  static bool allEnd(const std::vector<pid_t>& pids) {
    return eventually([&] {
      return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return p > 0 && alive(p); });
    });
  }

  std::string calls() { return CLIEnv::read(log + "/calls"); }

  std::vector<json> registrations() {
    return env->sent("/tovra.backofficeproxy.registry.RuntimeRegistrationService/Register");
  }

  std::unique_ptr<CLIEnv> env;
  std::string bin, log, work;
};

TEST_F(LocalRun, ShowsTheConsoleAndTheProjectsAndStopsThemOnCtrlC) {
  auto ports = testsupport::freeLoopbackPorts(4);
  int cartPort = ports[0], shopPort = ports[1];
  project("cart", "pom.xml", cartPort, ports[2]);
  project("shop", "build.sbt", shopPort, ports[3]);
  write(work + "/notes/README", "no project here");
  testsupport::TmuxPane pane(env->env, runLine(), 120, 30);
  ASSERT_TRUE(pane.shows("> Tovra Local Console is starting...")) << pane.screen();
  std::string cart = runningLine(" - cart", "localhost:" + std::to_string(cartPort));
  std::string shop = runningLine(" - shop", "localhost:" + std::to_string(shopPort));
  ASSERT_TRUE(pane.shows(cart)) << pane.screen();
  ASSERT_TRUE(pane.shows(shop)) << pane.screen();
  write(log + "/console-go", "");
  ASSERT_TRUE(pane.shows(runningLine("> Tovra Local Console", "http://localhost:3000")))
      << pane.screen();
  EXPECT_TRUE(pane.shows(cart + "\n" + shop)) << pane.screen();
  EXPECT_TRUE(pane.shows("(use Ctrl+C to quit)")) << pane.screen();

  // The runtime container of cart and the service file of shop reach the console.
  ASSERT_TRUE(eventually([&] {
    bool cart = false, shop = false;
    for (const json& r : registrations()) {
      cart = cart || r == json{{"name", "cart"}, {"port", cartPort}};
      shop = shop || r == json{{"name", "shop"}, {"port", shopPort}};
    }
    return cart && shop;
  }));
  auto sent = env->platform().requests();
  ASSERT_TRUE(sent);
  for (const auto& r : *sent) {
    if (r.method.find("registry") == std::string::npos) continue;
    EXPECT_TRUE(r.timeoutMs.has_value()) << r.method << " was sent without a deadline";
  }

  std::string image = std::string(kConsoleImage) + ":1.2.0";
  EXPECT_NE(calls().find("docker image pull " + image), std::string::npos) << calls();
  EXPECT_NE(calls().find("docker run --rm -p 127.0.0.1:3000:3000 -p 127.0.0.1:8888:8888 "
                         "--add-host host.docker.internal:host-gateway " +
                         image),
            std::string::npos)
      << calls();
  EXPECT_NE(calls().find("mvn tovra:runAll --color=always in cart"), std::string::npos) << calls();
  EXPECT_NE(calls().find("sbt runAll --color=always in shop"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("in notes"), std::string::npos) << calls();

  std::vector<pid_t> children;
  for (const char* name : {"console", "console-sleep", "cart", "cart-sleep", "shop", "shop-sleep"})
    children.push_back(pidOf(name));
  pane.keys("C-c");
  ASSERT_TRUE(pane.shows("Bye!")) << pane.screen();
  ASSERT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  EXPECT_TRUE(allEnd(children));
}

TEST_F(LocalRun, KeepsRunningWhenInputEndsAndStopsOnSigterm) {
  auto ports = testsupport::freeLoopbackPorts(2);
  project("cart", "pom.xml", ports[0], ports[1]);
  // A console that runs already is neither started nor stopped by the run.
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kContainerEngine, "containers",
                                          {{"Id", "console"},
                                           {"Names", {"/console"}},
                                           {"Image", std::string(kConsoleImage) + ":1.1.0"}}));
  std::string err = log + "/stderr";
  testsupport::TmuxPane pane(env->env, runLine("--skip-pull --debug", "</dev/null 2>" + err), 120,
                             30);
  ASSERT_TRUE(pane.shows(runningLine(" - cart", "localhost:" + std::to_string(ports[0]))))
      << pane.screen();
  ASSERT_TRUE(pane.shows(runningLine("> Tovra Local Console", "http://localhost:3000")))
      << pane.screen();
  pid_t tovra = pidOf("tovra"), cart = pidOf("cart");
  ASSERT_GT(tovra, 0);
  ASSERT_GT(cart, 0);
  // Input ended at once; the run goes on until it is told to stop.
  ASSERT_TRUE(eventually([&] { return registrations().size() >= 2; }));
  EXPECT_TRUE(alive(tovra));
  EXPECT_EQ(pane.screen().find("[exit"), std::string::npos) << pane.screen();

  ASSERT_EQ(kill(tovra, SIGTERM), 0);
  ASSERT_TRUE(pane.shows("Bye!")) << pane.screen();
  ASSERT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  EXPECT_TRUE(eventually([&] { return !alive(cart); }));
  EXPECT_EQ(calls().find("image pull"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("docker run"), std::string::npos) << calls();
  // Debug lines go to standard error, dated, and the screen is not cleared
  // between frames.
  std::string debug = CLIEnv::read(err);
  EXPECT_TRUE(std::regex_search(
      debug,
      std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d DEBUG: Connecting to registry "
                 "service at 127\\.0\\.0\\.1:\\d+\n")))
      << debug;
  EXPECT_NE(debug.find("DEBUG: Registering service cart - localhost:" + std::to_string(ports[0])),
            std::string::npos)
      << debug;
  EXPECT_NE(pane.screen().find("Bye!"), std::string::npos);
}

// A run killed outright (SIGKILL: no handler runs, nothing is stopped by the run itself) still
// takes its children with it: the build tool's group, the tool's own children with it, and the
// console's container, each ended as the run's own stop ends it.
TEST_F(LocalRun, ItsChildrenEndWithARunThatIsKilled) {
  auto ports = testsupport::freeLoopbackPorts(2);
  project("cart", "pom.xml", ports[0], ports[1]);
  write(log + "/console-go", "");
  testsupport::TmuxPane pane(env->env, runLine("--skip-pull"), 120, 30);
  std::vector<pid_t> children;
  for (const char* name : {"console", "console-sleep", "cart", "cart-sleep"})
    children.push_back(pidOf(name));
  for (pid_t pid : children) ASSERT_GT(pid, 0);
  pid_t tovra = pidOf("tovra");
  ASSERT_GT(tovra, 0);
  ASSERT_EQ(kill(tovra, SIGKILL), 0);
  EXPECT_TRUE(allEnd(children));
  for (pid_t pid : children)
    if (alive(pid)) kill(pid, SIGKILL);
}

// A service file that would exhaust the stack, or a link to a device, leaves
// out its own service; the run goes on, registers the others, says why and
// still stops everything it started.
TEST_F(LocalRun, GoesOnWithoutAServiceFileItRefuses) {
  auto ports = testsupport::freeLoopbackPorts(2);
  project("shop", "build.sbt", ports[0], ports[1]);
  std::string files = env->home() + "/.zirn/local";
  write(files + "/deep.conf", "runtime-host = localhost\nhttp-port = " + std::string(16000, '['));
  fs::create_symlink("/dev/zero", files + "/zero.conf");
  write(log + "/console-go", "");
  std::string err = log + "/stderr";
  testsupport::TmuxPane pane(env->env, runLine("--skip-pull --debug", "2>" + err), 160, 40);
  ASSERT_TRUE(pane.shows("failed to parse HOCON in file " + files +
                         "/deep.conf: line 2: objects and arrays nest more than 128 levels deep, "
                         "ignoring"))
      << pane.screen();
  ASSERT_TRUE(
      pane.shows("failed to read file " + files + "/zero.conf: not a regular file, ignoring"))
      << pane.screen();
  ASSERT_TRUE(eventually([&] {
    for (const json& r : registrations())
      if (r == json{{"name", "shop"}, {"port", ports[0]}}) return true;
    return false;
  }));
  std::vector<pid_t> children;
  for (const char* name : {"console", "console-sleep", "shop", "shop-sleep"})
    children.push_back(pidOf(name));
  pane.keys("C-c");
  ASSERT_TRUE(pane.shows("Bye!")) << pane.screen();
  EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  EXPECT_TRUE(allEnd(children));
}

// A run started from a script, its input closed: an output that nobody reads
// (a full pipe, a terminal held by flow control) blocks the screen and the
// farewell; once its children have ended, the run ends all the same.
TEST_F(LocalRun, EndsAfterItsChildrenWhenItsOutputIsNotRead) {
  auto ports = testsupport::freeLoopbackPorts(2);
  project("cart", "pom.xml", ports[0], ports[1]);
  write(log + "/console-go", "");
  std::string fifo = log + "/out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing, so that the run's open does not wait,
  // and never read.
  int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  testsupport::TmuxPane pane(env->env, runLine("--skip-pull", "<&- >" + fifo), 120, 30);
  pid_t tovra = pidOf("tovra");
  ASSERT_GT(tovra, 0);
  ASSERT_TRUE(eventually([&] { return registrations().size() >= 2; }));
  std::vector<pid_t> children;
  for (const char* name : {"console", "console-sleep", "cart", "cart-sleep"})
    children.push_back(pidOf(name));
  std::string junk(4096, 'x');
  while (::write(held, junk.data(), junk.size()) > 0) {
  }
  ASSERT_EQ(kill(tovra, SIGTERM), 0);
  EXPECT_TRUE(allEnd(children));
  EXPECT_TRUE(eventually([&] { return !alive(tovra); })) << "the run waits for its output";
  EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  close(held);
}

TEST_F(LocalRun, AnUnreadableComposeConfigurationOrAFailedPullEndsTheRun) {
  auto ports = testsupport::freeLoopbackPorts(2);
  project("cart", "pom.xml", ports[0], ports[1]);
  struct Case {
    std::string failing;  // the file that makes a docker call fail
    std::string args;
    int code;
  } cases[] = {{work + "/cart/compose-fails", "--skip-pull", 14}, {log + "/pull-fails", "", 7}};
  for (const Case& c : cases) {
    write(c.failing, "");
    testsupport::ProcessResult r =
        testsupport::runProcess(runLine(c.args), {.env = env->env, .input = "", .cwd = ""});
    fs::remove(c.failing);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d exit status " +
                          std::to_string(c.code) + "\n")))
        << c.failing << ": " << r.err;
  }
  EXPECT_NE(calls().find("docker image pull"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("mvn"), std::string::npos) << calls();
}

// Without an engine to ask, the console could never be seen to start: the run ends at once with
// the engine's own error, before it pulls or starts anything.
TEST_F(LocalRun, AnEngineThatCantBeUsedEndsTheRunWithItsReason) {
  auto ports = testsupport::freeLoopbackPorts(2);
  project("cart", "pom.xml", ports[0], ports[1]);
  const std::string socket = env->home() + "/none.sock";
  struct Case {
    std::string host, err;
  } cases[] = {
      {"ssh://me@host",
       "unsupported container engine host 'ssh://me@host': only unix:// and tcp:// are "
       "supported"},
      {"unix://" + socket, "cannot reach the container engine at unix://" + socket +
                               ": connect: No such file or directory"},
  };
  for (const Case& c : cases) {
    env->env["DOCKER_HOST"] = c.host;
    testsupport::ProcessResult r =
        testsupport::runProcess(runLine("--debug"), {.env = env->env, .input = "", .cwd = ""});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // One dated line.
    ASSERT_GT(r.err.size(), 20u) << r.err;
    EXPECT_TRUE(std::regex_match(r.err.substr(0, 20),
                                 std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
        << r.err;
    EXPECT_EQ(r.err.substr(20), c.err + "\n");
  }
  EXPECT_EQ(calls().find("docker image pull"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("docker run"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("mvn"), std::string::npos) << calls();
}

TEST_F(LocalRun, AFailingBuildIsReportedWithItsOutputAndEndsTheRun) {
  auto ports = testsupport::freeLoopbackPorts(4);
  project("cart", "pom.xml", ports[0], ports[1]);
  project("shop", "build.sbt", ports[2], ports[3]);
  write(work + "/shop/build-fails", "");
  write(log + "/console-go", "");
  // Started as a script may start it, with SIGINT ignored: the run still
  // stops itself.
  testsupport::TmuxPane pane(
      env->env, runLine("--skip-pull --local-console-image other/console:9", "", "trap '' INT;"),
      120, 30);
  // shop fails once cart is up, so that the stop finds cart running (a stop that came while
  // cart was still on its way up would leave no cart-sleep to look at).
  pid_t cart = pidOf("cart-sleep");
  ASSERT_GT(cart, 0);
  write(log + "/fail-go", "");
  ASSERT_TRUE(pane.shows("Service shop failed to start. See logs bellow:")) << pane.screen();
  EXPECT_NE(calls().find("docker run --rm -p 127.0.0.1:3000:3000 -p 127.0.0.1:8888:8888 "
                         "--add-host host.docker.internal:host-gateway other/console:9"),
            std::string::npos)
      << calls();
  EXPECT_TRUE(pane.shows("[info] building shop\n[error] shop: compilation failed"))
      << pane.screen();
  ASSERT_TRUE(pane.shows("Bye!")) << pane.screen();
  EXPECT_TRUE(pane.shows("[exit 1]")) << pane.screen();
  EXPECT_TRUE(eventually([&] { return !alive(cart); }));
}

TEST_F(LocalRun, AServiceEndingWhileTheRunStopsIsNoFailure) {
  auto ports = testsupport::freeLoopbackPorts(4);
  project("cart", "pom.xml", ports[0], ports[1]);
  project("shop", "pom.xml", ports[2], ports[3]);
  write(work + "/shop/stop-waits", "");
  write(log + "/console-go", "");
  testsupport::TmuxPane pane(env->env, runLine("--skip-pull"), 120, 30);
  pid_t cart = pidOf("cart");
  ASSERT_GT(cart, 0);
  pidOf("shop");
  ASSERT_TRUE(eventually([&] { return registrations().size() >= 2; }));
  pane.keys("C-c");
  // cart ends with status 0 at once; shop goes on stopping until released.
  ASSERT_TRUE(eventually([&] { return !alive(cart); }));
  // Both runtimes are registered once a second and the failure check comes
  // every 3 s: had cart's end counted as a failure, the registrations would
  // have been cancelled before six more rounds.
  size_t seen = registrations().size();
  EXPECT_TRUE(eventually([&] { return registrations().size() >= seen + 12; }));
  write(log + "/release", "");
  ASSERT_TRUE(pane.shows("Bye!")) << pane.screen();
  EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
}

TEST_F(LocalRun, SharedPortsAreReportedBeforeAnythingStarts) {
  auto ports = testsupport::freeLoopbackPorts(3);
  int port = ports[0];
  project("a", "pom.xml", port, ports[1]);
  project("b", "pom.xml", port, ports[2]);
  testsupport::ProcessResult r =
      testsupport::runProcess(runLine("--skip-pull"), {.env = env->env, .input = "", .cwd = ""});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string p = std::to_string(port);
  EXPECT_EQ(r.err,
            "Found port conflicts among the services you are trying to start\n"
            "Services \x1b[36ma\x1b[0m, \x1b[36mb\x1b[0m are configured to use port \x1b[31m" +
                p +
                "\x1b[0m.\n\n"
                "Check your docker-compose files and make sure that all your\n"
                "services are using unique ports for both the tovra runtime and the user "
                "service.\n" +
                std::string(80, '-') + "\n");
  EXPECT_EQ(calls().find("mvn"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("docker run"), std::string::npos) << calls();
}

TEST_F(LocalRun, PortsInUseOnEitherLoopbackAreReported) {
  // One port taken on the IPv4 loopback, the other on the IPv6 one only.
  int v4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  ASSERT_EQ(listen(v4, 1), 0);
  socklen_t len = sizeof a4;
  getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len);
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  int only = 1;
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  bool haveV6 = bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && listen(v6, 1) == 0;
  len = sizeof a6;
  getsockname(v6, reinterpret_cast<sockaddr*>(&a6), &len);
  int runtimePort = ntohs(a4.sin_port);
  int userPort = haveV6 ? ntohs(a6.sin6_port) : testsupport::freeLoopbackPorts(1)[0];

  project("cart", "pom.xml", runtimePort, userPort);
  testsupport::ProcessResult r =
      testsupport::runProcess(runLine("--skip-pull"), {.env = env->env, .input = "", .cwd = ""});
  close(v4);
  close(v6);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string expected = "Port \x1b[31m" + std::to_string(runtimePort) +
                         "\x1b[0m is already in use. Tovra runtime for \x1b[36mcart\x1b[0m "
                         "cannot start.\n";
  if (haveV6)
    expected += "Port \x1b[31m" + std::to_string(userPort) +
                "\x1b[0m is already in use. User service for \x1b[36mcart\x1b[0m cannot start.\n";
  EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  EXPECT_NE(r.err.find("services are using unique ports"), std::string::npos) << r.err;
  EXPECT_EQ(calls().find("mvn"), std::string::npos) << calls();
}

// A run that can't start ends with its own report as the last text and
// status 1, through the same end as the program's, and no error line of its own.
TEST(LocalRunInProcess, EndsWithItsReportAndStatus) {
  auto env = CLIEnv::start("{}");
  ASSERT_TRUE(env) << env.error().what();
  std::string work = (*env)->home() + "/work";
  // A folder where the compose file should be.
  fs::create_directories(work + "/docker-compose.yml");
  struct inFolder {
    fs::path before = fs::current_path();
    explicit inFolder(const std::string& dir) { fs::current_path(dir); }
    ~inFolder() { fs::current_path(before); }
  };
  testsupport::ProcessResult r;
  {
    inFolder here(work);
    r = runInProcess(**env, {"local", "run", "--skip-pull"});
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("The file \x1b[31m./docker-compose.yml\x1b[0m is a directory, not a file\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tovra::cmd
