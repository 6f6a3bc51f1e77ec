// The client against a real engine API: podman's, on a socket of its own with
// storage of its own in a temporary folder, so that nothing of the machine's
// containers is seen or changed. Containers are created, not started: this
// test needs no container runtime, only the engine's API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/engine/engine.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"

// POSIX leaves this declaration to the program; serve() passes it on so that the spawned podman
// gets the test's own environment.
extern char** environ;

namespace engine {
namespace {

// Makes a real connection, because the socket's file can exist before anyone listens on it. The
// descriptor is closed on either outcome, so serve() can call this in a loop.
bool connects(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts out zeroed and the last byte is not written, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Podman : public testing::Test {
 protected:
  void SetUp() override {
    // Through the shell: a program that is not there cannot be started to say so.
    if (testsupport::runProcess({"sh", "-c", "command -v podman"}).status != 0)
      TOVRA_MISSING_PART() << "podman is not installed";
    if (geteuid() != 0)
      TOVRA_MISSING_PART() << "podman's engine socket is served rootful here: not root";
    // Every podman run, the service included, starts with these flags; only because they agree
    // does the service see the container made from the command line.
    base_ = {"podman",
             "--root",
             dir_.path() + "/root",
             "--runroot",
             dir_.path() + "/run",
             "--storage-driver",
             "vfs",
             "--cgroup-manager",
             "cgroupfs",
             "--events-backend",
             "none"};
  }
  void TearDown() override {
    // The guard matters: kill() with -1 would signal every process that the test may signal, and
    // this also runs when no service was started.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits for the service to end before the fixture's members, dir_ among them, are destroyed.
      waitpid(pid_, &status, 0);
    }
  }
  testsupport::ProcessResult podman(std::vector<std::string> args) {
    std::vector<std::string> argv = base_;
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv);
  }
  // Starts the engine's API on `socket`; false when it does not come up.
  bool serve(const std::string& socket, std::string& why) {
    std::vector<std::string> argv = base_;
    // A time of 0 turns off podman's idle timeout; the service then runs until TearDown stops it.
    for (const char* a : {"system", "service", "--time=0"}) argv.push_back(a);
    argv.push_back("unix://" + socket);
    std::vector<char*> cargv;
    // These pointers reach into the strings of argv, which must not change until the spawn is
    // done.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string log = dir_.path() + "/service.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
    // The actions run in order: descriptor 1 is the log by now, so errors go there too.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "podman", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // A failed spawn leaves the pid unspecified; -1 tells TearDown that there is nothing to
      // stop.
      pid_ = -1;
      why = std::strerror(rc);
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!connects(socket)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the process and its number may be given to another, so TearDown must
        // not signal it.
        pid_ = -1;
        why = readFile(log);
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        // pid_ is kept here, since the process still runs and TearDown has to end it.
        why = "no socket after 60 s: " + readFile(log);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  testsupport::TempDir dir_;
  std::vector<std::string> base_;
  pid_t pid_ = -1;
};

TEST_F(Podman, ListsAndInspectsThroughTheEngineSocket) {
  // An image of one empty file is enough for a container that never starts.
  std::string rootfs = dir_.path() + "/rootfs";
  ASSERT_EQ(testsupport::runProcess({"mkdir", "-p", rootfs}).status, 0);
  std::ofstream(rootfs + "/empty").close();
  // The archive lies beside the folder, not in it, so tar does not pack its own output.
  ASSERT_EQ(testsupport::runProcess({"tar", "-C", rootfs, "-cf", rootfs + ".tar", "."}).status, 0);
  auto imported = podman({"import", rootfs + ".tar", "registry.tovra.io/tovra-runtime:1.41.0"});
  if (imported.status != 0)
    TOVRA_MISSING_PART() << "podman cannot import an image here: " << imported.err;
  auto created =
      podman({"create", "--name", "cart", "registry.tovra.io/tovra-runtime:1.41.0", "/none"});
  if (created.status != 0)
    TOVRA_MISSING_PART() << "podman cannot create a container here: " << created.err;
  // The id is the first line of the output. Without a newline find() gives npos and substr takes
  // all.
  std::string id = created.out.substr(0, created.out.find('\n'));

  std::string socket = dir_.path() + "/engine.sock";
  std::string why;
  if (!serve(socket, why))
    TOVRA_MISSING_PART() << "podman's engine socket does not run here: " << why;

  Client client(Endpoint{.socketPath = socket}, "");
  auto version = client.Ping();
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_FALSE(version->empty());

  // Created, not running: only the listing of every container shows it.
  auto running = client.ContainerList();
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_TRUE(running->empty());
  auto all = client.ContainerList(ListOptions{.All = true});
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, id);
  EXPECT_EQ((*all)[0].Names, std::vector<std::string>{"/cart"});
  EXPECT_EQ((*all)[0].Image, "registry.tovra.io/tovra-runtime:1.41.0");
  EXPECT_EQ((*all)[0].State, "created");

  auto inspected = client.ContainerInspect(id);
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_EQ(inspected->ID, id);
  EXPECT_EQ(inspected->Name, "/cart");
  EXPECT_EQ(inspected->State.Status, "created");
  EXPECT_FALSE(inspected->State.Running);
  auto missing = client.ContainerInspect("nope");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the engine's own wording.
  EXPECT_TRUE(missing.error().text().starts_with("error from the container engine (404): "))
      << missing.error().text();
}

}  // namespace
}  // namespace engine
