#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::vector<std::string> environmentOf(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name); v && !env.contains(name))
      out.push_back(std::string(name) + "=" + v);
  return out;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     std::string errFile)
    : errFile_(std::move(errFile)) {
  std::vector<std::string> envs = environmentOf(env);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // It goes with the test, however the test ends.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    int fd = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundProcess::err() const {
  std::ifstream in(errFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool BackgroundProcess::waitFor(const std::string& text) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (err().find(text) != std::string::npos) return true;
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

namespace {

// Whether a loopback listener could take `port` now.
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Claims `port` for this process's life, against every test process that picks ports here: a
// name in the abstract socket namespace is held while its socket is open and goes with the
// process, leaving no file behind.
bool claim(int port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "tovra-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return false;
  }
  return true;  // the socket stays open
}

}  // namespace

// A port the kernel hands out for port 0 is an ephemeral one, which any connection made before
// the program under test binds it (by this test or one running beside it) may take as its
// source port, and another test's port-0 listener may take too. So these ports come from outside
// the ephemeral range, where neither happens, and each is claimed for the picking process's
// life, so that tests running side by side never pick the same one.
std::vector<int> freeLoopbackPorts(int n) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<int> candidates;
  for (int p = std::max(1024, low - 16384); p < low; ++p) candidates.push_back(p);
  for (int p = high + 1; p <= 65535; ++p) candidates.push_back(p);
  std::vector<int> ports;
  // Processes start their search at different places, so that they seldom meet.
  size_t count = candidates.size(), offset = count ? (getpid() * 7919UL) % count : 0;
  for (size_t i = 0; i < count && static_cast<int>(ports.size()) < n; ++i) {
    int port = candidates[(offset + i) % count];
    if (bindable(port) && claim(port)) ports.push_back(port);
  }
  if (static_cast<int>(ports.size()) < n)
    throw std::runtime_error("no free loopback port outside the ephemeral range");
  return ports;
}

int freeLoopbackPort() { return freeLoopbackPorts(1)[0]; }

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // A child may exit before reading all of its input; the write must then fail with EPIPE
  // rather than kill the test. The child itself starts with the default disposition.
  static const bool pipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeIgnored;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> cenv;
  char** envp = environ;
  if (options.env) {
    envStrings = environmentOf(*options.env);
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, cargs[0], &fa, &attr, cargs.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }

  ProcessResult result;
  size_t written = 0;
  if (options.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open = 2 + (in[1] >= 0);
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += n;
      if (n <= 0 || written == options.input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
        open--;
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string tovraBinary() {
  const char* bin = std::getenv("TOVRA_TEST_BINDIR");
  return std::string(bin ? bin : ".") + "/cli/cmd/tovra/tovra";
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
