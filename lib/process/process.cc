#include "lib/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ostream>
#include <system_error>
#include <thread>

#include "lib/base/exit.h"

extern char** environ;

namespace process {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal: without it the run would die and leave its children running. Under
  // nohup it stays ignored, and an ignored signal never reaches the waiter.
  sigaddset(&set, SIGHUP);
  return set;
}

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

base::Result<void> startWatcher();

// Starts the child; with a pipe for its output, *readFd receives the
// parent's end (close-on-exec, so later children don't hold it open).
base::Result<pid_t> spawn(const Spec& spec, int* readFd) {
  if (spec.signalAtParentEnd != 0) TRY(startWatcher());
  bool piped = spec.stdoutTo == Output::pipe || spec.stderrTo == Output::pipe;
  int fds[2] = {-1, -1};
  if (piped && pipe2(fds, O_CLOEXEC) != 0) return base::failf("pipe: {}", errnoText(errno));

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](Output to, int fd) {
    switch (to) {
      case Output::discard:
        posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", O_WRONLY, 0);
        break;
      case Output::pipe:
        posix_spawn_file_actions_adddup2(&s.actions, fds[1], fd);
        break;
      case Output::inherit:
        break;
    }
  };
  route(spec.stdoutTo, 1);
  route(spec.stderrTo, 2);
  // The child gets its three and no other: not every library opens its sockets and files
  // close-on-exec, and a build tool or a shell holding one keeps its peer's end open.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, spec.dir.c_str());

  // The parent may block signals in its threads or have inherited some
  // ignored; the child starts clean either way.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (piped) close(fds[1]);
  if (err != 0) {
    if (piped) close(fds[0]);
    return base::failf("exec: \"{}\": {}", spec.program, errnoText(err));
  }
  if (readFd) *readFd = fds[0];
  return pid;
}

// The children that must end with this process are known to a watcher: a
// process forked once, in a session of its own (so that neither a terminal's
// Ctrl+C nor a signal to this process's group reaches it), holding nothing
// but its end of a socket pair. Each such child is announced as it starts and
// forgotten before it is reaped, while its pid can't yet be anyone else's;
// when the pair's other end closes (this process has ended, however), the
// watcher signals the children it still knows and ends.
struct WatchMessage {
  std::int32_t signal;  // 0: forget the child
  std::int32_t pid;
  std::int32_t group;  // 1: signal the group the child leads
};

// As many children as a watcher keeps; more are not watched.
constexpr int kMaxWatched = 4096;

// The watcher's life, in the forked child of a process that may have had
// threads: only calls that are safe there (no allocation, no lock), and the
// kernel's own where a library might intercept them.
[[noreturn]] void watchParent(int fd) {
  static WatchMessage watched[kMaxWatched];
  int count = 0;
  setsid();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the parent's is held open: its terminal, its pipes and sockets
  // end when it does.
  if (fd > 0) syscall(SYS_close_range, 0u, static_cast<unsigned>(fd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0u, 0u);
  WatchMessage m{};
  std::size_t have = 0;
  for (;;) {
    long n = syscall(SYS_read, fd, reinterpret_cast<char*>(&m) + have, sizeof m - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof m) continue;
    have = 0;
    if (m.signal != 0) {
      if (count < kMaxWatched) watched[count++] = m;
      continue;
    }
    for (int i = 0; i < count; ++i)
      if (watched[i].pid == m.pid) watched[i] = watched[--count];
  }
  for (int i = 0; i < count; ++i)
    syscall(SYS_kill, watched[i].group ? -watched[i].pid : watched[i].pid, watched[i].signal);
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

struct Watcher {
  std::mutex mu;
  int fd = -1;  // this process's end; it closes with the process alone
};

Watcher& watcher() {
  static Watcher* w = new Watcher();  // lives as long as the process
  return *w;
}

// Starts the watcher unless it runs already; `w.mu` is held.
base::Result<void> startWatcherLocked(Watcher& w) {
  if (w.fd >= 0) return {};
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return base::failf("socketpair: {}", errnoText(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return base::failf("fork: {}", errnoText(err));
  }
  if (pid == 0) watchParent(fds[1]);
  close(fds[1]);
  w.fd = fds[0];
  return {};
}

// Before the first child that the watcher must know is spawned: a fork of a large process takes
// long on a loaded machine, and a process killed during it, between a child's start and its
// announcement, would leave that child running.
base::Result<void> startWatcher() {
  Watcher& w = watcher();
  std::lock_guard lock(w.mu);
  return startWatcherLocked(w);
}

// Sends `m` to the watcher, which is started on first use.
base::Result<void> tellWatcher(const WatchMessage& m) {
  Watcher& w = watcher();
  std::lock_guard lock(w.mu);
  TRY(startWatcherLocked(w));
  const char* at = reinterpret_cast<const char*>(&m);
  for (std::size_t done = 0; done < sizeof m;) {
    ssize_t n = send(w.fd, at + done, sizeof m - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::failf("the watcher of child processes: {}", errnoText(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Before `pid` is reaped: the watcher must not signal a later process of that pid.
void forgetWatched(const Spec& spec, pid_t pid) {
  if (spec.signalAtParentEnd != 0) (void)tellWatcher({.signal = 0, .pid = pid, .group = 0});
}

// A child just spawned that must end with this process is announced to the
// watcher; one that can't be is ended at once rather than left to outlive it.
base::Result<void> watchSpawned(const Spec& spec, pid_t pid) {
  if (spec.signalAtParentEnd == 0) return {};
  auto told = tellWatcher(
      {.signal = spec.signalAtParentEnd, .pid = pid, .group = spec.newProcessGroup ? 1 : 0});
  if (told) return {};
  kill(spec.newProcessGroup ? -pid : pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return told;
}

Exit exitOf(int status) {
  if (WIFSIGNALED(status)) return Exit{.code = -1, .signal = WTERMSIG(status)};
  return Exit{.code = WEXITSTATUS(status), .signal = 0};
}

}  // namespace

std::string Exit::Text() const {
  if (signal != 0) return std::string("signal: ") + strsignal(signal);
  return "exit status " + std::to_string(code);
}

struct Child::Shared {
  std::mutex mu;
  std::condition_variable ended;
  Record record;
  bool reaping = false;

  // The output copier reads and hands on each chunk holding outMu, so a
  // waiter holding it sees every byte either delivered or still in the pipe.
  std::mutex outMu;
  std::condition_variable delivered;
  int readFd = -1;
  bool outputOpen = false;
  unsigned long long consumed = 0;

  void copy(const Chunk& onStdout) {
    char buf[8192];
    std::unique_lock out(outMu);
    for (;;) {
      out.unlock();
      pollfd p{.fd = readFd, .events = POLLIN, .revents = 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      out.lock();
      ssize_t n = read(readFd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      consumed += static_cast<unsigned long long>(n);
      if (onStdout) onStdout(std::string_view(buf, static_cast<size_t>(n)));
      delivered.notify_all();
    }
    close(readFd);
    outputOpen = false;
    delivered.notify_all();
  }

  // Called once the child has ended: waits until what it left in the pipe
  // has been handed on (no more, as others may go on writing).
  void drainOutput() {
    std::unique_lock out(outMu);
    if (!outputOpen) return;
    int pending = 0;
    if (ioctl(readFd, FIONREAD, &pending) != 0) return;
    unsigned long long target = consumed + static_cast<unsigned long long>(pending);
    delivered.wait(out, [&] { return !outputOpen || consumed >= target; });
  }
};

Child::Child(Spec spec) : spec_(std::move(spec)), shared_(std::make_shared<Shared>()) {}

Child::~Child() = default;

base::Result<void> Child::Start(Chunk onStdout, std::function<void()> onStdoutEnd) {
  std::lock_guard lock(shared_->mu);
  if (shared_->record.started) return base::failf("exec: already started");
  int readFd = -1;
  pid_t pid = TRY(spawn(spec_, &readFd));
  if (auto watched = watchSpawned(spec_, pid); !watched) {
    if (readFd >= 0) close(readFd);
    return watched;
  }
  shared_->record.started = true;
  shared_->record.pid = pid;
  if (readFd >= 0) {
    {
      std::lock_guard out(shared_->outMu);
      shared_->readFd = readFd;
      shared_->outputOpen = true;
    }
    // The copier never takes a stop signal, whichever thread starts it and
    // whenever: a stop signal belongs to the one thread that waits for it,
    // and one landing here would end the program unstopped.
    sigset_t stop = stopSignals(), mask;
    pthread_sigmask(SIG_BLOCK, &stop, &mask);
    std::thread([shared = shared_, onStdout = std::move(onStdout),
                 onStdoutEnd = std::move(onStdoutEnd)] {
      shared->copy(onStdout);
      if (onStdoutEnd) onStdoutEnd();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }
  return {};
}

base::Result<Exit> Child::Wait() {
  std::unique_lock lock(shared_->mu);
  if (!shared_->record.started) return base::failf("exec: not started");
  while (!shared_->record.exit) {
    if (shared_->reaping) {
      shared_->ended.wait(lock);
      continue;
    }
    // Wait for the end without reaping, so that the pid stays the child's
    // (and Signal can't reach a stranger) until the record says it ended.
    shared_->reaping = true;
    pid_t pid = shared_->record.pid;
    lock.unlock();
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    shared_->drainOutput();
    forgetWatched(spec_, pid);
    lock.lock();
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    shared_->record.exit = got == pid ? exitOf(status) : Exit{.code = -1, .signal = 0};
    shared_->reaping = false;
    shared_->ended.notify_all();
  }
  return *shared_->record.exit;
}

base::Result<void> Child::Run(Chunk onStdout, std::function<void()> onStdoutEnd) {
  TRY(Start(std::move(onStdout), std::move(onStdoutEnd)));
  Exit e = TRY(Wait());
  if (!e.Success()) return base::fail(base::Error(e.Text()));
  return {};
}

namespace {

base::Result<void> sendSignal(std::mutex& mu, const Record& r, int sig, bool group) {
  std::lock_guard lock(mu);
  if (!r.started || r.exit) return base::failf("os: process not running");
  if (kill(group ? -r.pid : r.pid, sig) != 0) return base::failf("kill: {}", errnoText(errno));
  return {};
}

}  // namespace

base::Result<void> Child::Signal(int sig) {
  return sendSignal(shared_->mu, shared_->record, sig, false);
}

base::Result<void> Child::SignalGroup(int sig) {
  return sendSignal(shared_->mu, shared_->record, sig, true);
}

Record Child::record() const {
  std::lock_guard lock(shared_->mu);
  return shared_->record;
}

base::Result<std::string> Capture(Spec spec) {
  spec.stdoutTo = Output::pipe;
  int readFd = -1;
  pid_t pid = TRY(spawn(spec, &readFd));
  if (auto watched = watchSpawned(spec, pid); !watched) {
    close(readFd);
    return base::fail(watched.error());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(readFd);
  if (spec.signalAtParentEnd != 0) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    forgetWatched(spec, pid);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::failf("wait: {}", errnoText(errno));
  }
  Exit e = exitOf(status);
  if (!e.Success()) return base::fail(base::Error(e.Text()));
  return out;
}

base::Result<void> BlockStopSignals() {
  sigset_t set = stopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return base::failf("sigmask: {}", errnoText(err));
  return {};
}

int WaitStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

base::Result<void> Interrupt() {
  if (kill(getpid(), SIGINT) != 0) return base::failf("kill: {}", errnoText(errno));
  return {};
}

void Cancel::Raise() { raised_.store(true); }

bool Cancel::Raised() const { return raised_.load(); }

void Latch::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void Latch::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) zero_.notify_all();
}

void Latch::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ <= 0; });
}

namespace {
std::mutex outputMu;
// How long the last text of the process may take to be written.
constexpr auto lastTextBound = std::chrono::seconds(1);
}  // namespace

void WriteLocked(std::ostream& out, std::string_view text) {
  std::lock_guard lock(outputMu);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

bool WriteLast(std::ostream& out, std::string_view text) {
  // An output that nobody reads (a full pipe, a terminal held by flow control)
  // would hold this write, or the writer that has the lock, for ever: the text
  // is written by a thread of its own, which keeps the lock to the end, so
  // nothing written later lands after the text.
  struct last {
    std::mutex mu;
    std::condition_variable written;
    bool done = false;
  };
  auto state = std::make_shared<last>();
  auto writeLast = [&out, text = std::string(text), state] {
    outputMu.lock();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->written.notify_all();
  };
  try {
    std::thread([writeLast] {
      writeLast();
      for (;;) pause();
    }).detach();
    std::unique_lock lock(state->mu);
    if (state->written.wait_for(lock, lastTextBound, [&] { return state->done; })) return true;
  } catch (const std::system_error&) {
    // No thread to spare: written here, without the bound, and the lock kept
    // by this thread.
    writeLast();
    return true;
  }
  base::AbandonStandardStreams();
  return false;
}

}  // namespace process
