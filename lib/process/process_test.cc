#include "lib/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/exit.h"

namespace process {
namespace {

using ::testing::HasSubstr;

Spec program(std::string name, std::vector<std::string> args = {}) {
  Spec spec;
  spec.program = std::move(name);
  spec.args = std::move(args);
  return spec;
}

Spec shell(std::string script, Output out = Output::pipe) {
  Spec spec = program("sh", {"-c", std::move(script)});
  spec.stdoutTo = out;
  return spec;
}

// Collects a child's output until it closes.
struct Collected {
  std::mutex mu;
  std::condition_variable done;
  std::string text;
  bool closed = false;

  Child::Chunk chunk() {
    return [this](std::string_view s) {
      std::lock_guard l(mu);
      text += s;
    };
  }
  std::function<void()> end() {
    return [this] {
      std::lock_guard l(mu);
      closed = true;
      done.notify_all();
    };
  }
  std::string wait() {
    std::unique_lock l(mu);
    EXPECT_TRUE(done.wait_for(l, std::chrono::seconds(60), [&] { return closed; }));
    return text;
  }
};

TEST(Child, RunsWithEmptyInputOwnGroupAndCleanSignals) {
  // The parent blocks and ignores signals; none of that reaches the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldHup{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &oldHup);

  // The last command replaces the shell: the shell itself blocks signals
  // while it forks, so only a program it did not fork shows the mask it got.
  Spec spec = shell(
      "if read line; then echo input; else echo eof; fi; "
      "echo pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$; "
      "echo err >&2; exec grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  spec.newProcessGroup = true;
  Child child(spec);
  Collected out;
  ASSERT_TRUE(child.Start(out.chunk(), out.end()));
  auto exit = child.Wait();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);

  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());
  pid_t pid = child.record().pid;
  std::istringstream lines(out.wait());
  std::string input, group, blocked, ignored, extra;
  std::getline(lines, input);
  std::getline(lines, group);
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_FALSE(std::getline(lines, extra)) << "standard error was discarded";
  EXPECT_EQ(input, "eof");
  EXPECT_EQ(group, "pgid=" + std::to_string(pid) + " pid=" + std::to_string(pid));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // The C library keeps its own two real-time signals (32 and 33) ignored in
  // a spawned child; the program's own C library takes them back.
  ASSERT_EQ(ignored.substr(0, 8), "SigIgn:\t");
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & ~0x180000000ull, 0u) << ignored;
}

// A descriptor the program opened without close-on-exec (a library's socket, say) stays out of
// the child: a build tool or a shell would otherwise hold it open, and with it the peer's end.
TEST(Child, GetsNoDescriptorButItsThree) {
  int leaked = dup(1);
  ASSERT_GT(leaked, 2);
  auto out = Capture(shell("ls /proc/$$/fd"));
  close(leaked);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "0\n1\n2\n");
}

TEST(Child, StaysInParentGroupUnlessAsked) {
  Child child(shell("cut -d' ' -f5 /proc/$$/stat"));
  Collected out;
  ASSERT_TRUE(child.Start(out.chunk(), out.end()));
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(out.wait(), std::to_string(getpgrp()) + "\n");
}

TEST(Child, RecordAndExitTexts) {
  struct Case {
    std::string script;
    bool success;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", true, "exit status 0"},
                                         {"exit 3", false, "exit status 3"},
                                         {"kill -TERM $$", false, "signal: Terminated"}}) {
    Child child(shell(c.script, Output::discard));
    EXPECT_FALSE(child.record().started);
    EXPECT_FALSE(child.Wait()) << "waiting for a child never started";
    ASSERT_TRUE(child.Start());
    auto exit = child.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Success(), c.success) << c.script;
    EXPECT_EQ(exit->Text(), c.text);
    Record r = child.record();
    EXPECT_TRUE(r.started);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->Text(), c.text);

    // A second start leaves the ended child as it was.
    auto again = child.Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "exec: already started");
    EXPECT_EQ(child.record().pid, r.pid);
    EXPECT_EQ(child.Wait()->Text(), c.text);
    EXPECT_FALSE(child.Signal(SIGTERM)) << "signal to an ended child";
  }
}

TEST(Child, UnknownProgramIsNotStarted) {
  Child child(program("no-such-program-here"));
  auto started = child.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), HasSubstr("no-such-program-here"));
  EXPECT_FALSE(child.record().started);
  EXPECT_FALSE(child.Signal(SIGTERM));
}

TEST(Child, ManyWaitersOneReap) {
  Child child(program("sleep", {"infinity"}));
  ASSERT_TRUE(child.Start());
  pid_t pid = child.record().pid;
  std::vector<std::thread> waiters;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&, i] {
      auto e = child.Wait();
      seen[i] = e ? e->Text() : e.error().text();
    });
  ASSERT_TRUE(child.Signal(SIGTERM));
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "signal: Terminated");
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the child was reaped";
  EXPECT_EQ(errno, ECHILD);
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // A zombie waiting for its new parent counts as ended.
  return line.find(") Z ") != std::string::npos;
}

TEST(Child, GroupSignalReachesGrandchildren) {
  Spec spec = shell("sleep infinity & echo $!; wait");
  spec.newProcessGroup = true;
  Child child(spec);
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  ASSERT_TRUE(child.Start([&](std::string_view s) {
    std::lock_guard l(mu);
    text += s;
    cv.notify_all();
  }));
  pid_t grandchild;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60),
                            [&] { return text.find('\n') != std::string::npos; }));
    grandchild = std::stoi(text);
  }
  ASSERT_TRUE(child.SignalGroup(SIGTERM));
  auto exit = child.Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gone(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone(grandchild));
}

// A copier started before the stop signals were blocked (the image pull of
// a run) must not be the thread that a Ctrl+C lands on.
TEST(Child, CopierNeverTakesStopSignals) {
  Child child(shell("echo x"));
  std::atomic<int> blocked = -1;
  Collected out;
  ASSERT_TRUE(child.Start(
      [&](std::string_view) {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
      },
      out.end()));
  out.wait();
  EXPECT_EQ(blocked, 1);
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starting thread keeps its own mask";
  ASSERT_TRUE(child.Wait());
}

TEST(Child, WaitDeliversTheLastOutput) {
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "line" + std::to_string(i) + "\n";
  for (int round = 0; round < 20; ++round) {
    Child child(shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"));
    Collected out;
    ASSERT_TRUE(child.Start(out.chunk(), out.end()));
    ASSERT_TRUE(child.Wait());
    std::string delivered;
    {
      std::lock_guard l(out.mu);
      delivered = out.text;
    }
    // The copier still holds `out` until the output closes: a failed check
    // that left before then would have it write into a frame that is gone.
    out.wait();
    ASSERT_EQ(delivered, want) << "round " << round;
  }
}

TEST(Child, WaitDoesNotWaitForAGrandchildHoldingTheOutput) {
  Child child(shell("(exec sleep infinity) & echo $!; echo mine"));
  Collected out;
  ASSERT_TRUE(child.Start(out.chunk(), out.end()));
  ASSERT_TRUE(child.Wait());
  pid_t grandchild;
  {
    std::lock_guard l(out.mu);
    EXPECT_FALSE(out.closed);
    ASSERT_THAT(out.text, ::testing::EndsWith("\nmine\n"));
    grandchild = std::stoi(out.text);
  }
  ASSERT_EQ(kill(grandchild, SIGTERM), 0);
  EXPECT_EQ(out.wait(), std::to_string(grandchild) + "\nmine\n");
}

// Whether `pid` still runs; a zombie has ended, though its new parent may never reap it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) != "Z";
}

// Whether `cond` holds within a minute.
template <class Cond>
bool eventually(Cond cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts a group leader, whose shell writes its own pid and its child's to `group`, and a
// child of this process's group, whose pid goes to `plain`; then dies of SIGKILL.
[[noreturn]] void startChildrenAndDie(const std::string& group, const std::string& plain) {
  Spec leader = shell("sleep 1000000 & echo $$ $! > " + group + ".tmp && mv " + group + ".tmp " +
                          group + " && wait",
                      Output::discard);
  leader.newProcessGroup = true;
  leader.signalAtParentEnd = SIGTERM;
  Spec own = shell("exec sleep 1000000", Output::discard);
  own.signalAtParentEnd = SIGINT;
  // The death test's own pipe is not the children's to hold: its end alone tells the test
  // that this process has died.
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  Child a(leader);
  Child b(own);
  if (!a.Start() || !b.Start()) _exit(1);
  std::ofstream(plain) << b.record().pid;
  if (!eventually([&] { return std::ifstream(group).good(); })) _exit(2);
  kill(getpid(), SIGKILL);
  _exit(3);
}

// The folder that a death test and the process that dies share. That process runs the test
// again from its start, in a program of its own: it finds the folder in its environment.
class DeathDir {
 public:
  DeathDir() {
    const char* given = std::getenv("PROCESS_TEST_DEATH_DIR");
    char made[] = "/tmp/process-test-XXXXXX";
    path_ = given ? given : mkdtemp(made) ? made : "";
    setenv("PROCESS_TEST_DEATH_DIR", path_.c_str(), 1);
  }
  ~DeathDir() {
    unsetenv("PROCESS_TEST_DEATH_DIR");
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A process killed outright, with no chance to stop anything, still takes with it the children
// it asked to end with it: the whole group that one leads (a grandchild too) with its signal,
// and one of its own group with another.
TEST(ParentEndDeathTest, ChildrenEndWithAParentKilledOutright) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string group = dir.path() + "/group", plain = dir.path() + "/plain";
  EXPECT_EXIT(startChildrenAndDie(group, plain), testing::KilledBySignal(SIGKILL), "");
  pid_t shellPid = 0, sleeper = 0, own = 0;
  std::ifstream(group) >> shellPid >> sleeper;
  std::ifstream(plain) >> own;
  for (pid_t pid : {shellPid, sleeper, own}) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
    if (running(pid)) kill(pid, SIGKILL);
  }
}

// Starts a child whose shell writes its pid to `started`, from a process large enough that a
// fork of it takes milliseconds; dies of SIGKILL the moment the child's shell has run.
[[noreturn]] void startAChildAndDieAtOnce(const std::string& started) {
  constexpr size_t kSize = size_t{256} << 20;
  void* big = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (big == MAP_FAILED) _exit(1);
  // Small pages: a fork copies a table entry for each.
  madvise(big, kSize, MADV_NOHUGEPAGE);
  for (size_t i = 0; i < kSize; i += 4096) static_cast<volatile char*>(big)[i] = 1;
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  // Polled by a system call alone: no allocation, which a fork of this process would hold up.
  std::thread([path = started.c_str()] {
    while (access(path, F_OK) != 0) usleep(100);
    kill(getpid(), SIGKILL);
  }).detach();
  Spec spec = shell("echo $$ > " + started + ".tmp && mv " + started + ".tmp " + started +
                        " && exec sleep 1000000",
                    Output::discard);
  spec.signalAtParentEnd = SIGTERM;
  Child child(spec);
  if (!child.Start()) _exit(2);
  sleep(60);
  _exit(3);
}

// A process killed just as its first such child starts still takes it along: the child was
// made known before it could run.
TEST(ParentEndDeathTest, AChildEndsWithAParentKilledAsItStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string started = dir.path() + "/started";
  EXPECT_EXIT(startAChildAndDieAtOnce(started), testing::KilledBySignal(SIGKILL), "");
  pid_t pid = 0;
  std::ifstream(started) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
  if (running(pid)) kill(pid, SIGKILL);
}

TEST(Capture, OutputAndFailures) {
  auto ok = Capture(shell("echo one; echo two >&2; echo three"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "one\nthree\n");

  Spec inDir = shell("pwd");
  inDir.dir = "/";
  EXPECT_EQ(*Capture(inDir), "/\n");

  auto failed = Capture(shell("echo partial; exit 2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 2");
  EXPECT_FALSE(Capture(program("no-such-program-here")));
}

TEST(Channel, HandsOverInOrderAndCloses) {
  Channel<int> unbuffered;
  std::vector<bool> sent;
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) sent.push_back(unbuffered.Send(i));
  });
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(unbuffered.Receive(), i);
  sender.join();
  EXPECT_EQ(sent, (std::vector<bool>{true, true, true}));

  // A sender that nobody takes from is released by Close.
  std::thread stuck([&] { EXPECT_FALSE(unbuffered.Send(4)); });
  unbuffered.Close();
  stuck.join();
  EXPECT_EQ(unbuffered.Receive(), std::nullopt);

  Channel<int> one(1);
  EXPECT_TRUE(one.Send(7)) << "room for one without a receiver";
  EXPECT_EQ(one.Receive(), 7);
  EXPECT_TRUE(one.Send(8));
  one.Close();
  EXPECT_FALSE(one.Send(9));
  EXPECT_EQ(one.Receive(), 8) << "what was sent before the close stays";
  EXPECT_EQ(one.Receive(), std::nullopt);
}

TEST(Latch, WaitsForEveryTask) {
  Latch latch;
  Cancel cancel;
  std::atomic<int> finished = 0;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; ++i) {
    latch.Add();
    tasks.emplace_back([&] {
      while (!cancel.Raised()) std::this_thread::yield();
      ++finished;
      latch.Done();
    });
  }
  cancel.Raise();
  latch.Wait();
  EXPECT_EQ(finished.load(), 3);
  for (auto& t : tasks) t.join();
}

TEST(StopSignals, TakenByTheWaitingThread) {
  EXPECT_EXIT(
      {
        if (!BlockStopSignals()) _exit(2);
        std::atomic<int> got = 0;
        // A thread started after blocking inherits the mask; only the waiter takes the signal.
        std::thread waiter([&] { got = WaitStopSignal(); });
        if (!Interrupt()) _exit(3);
        waiter.join();
        _exit(got == SIGINT ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // A closed terminal stops the run the same way.
  EXPECT_EXIT(
      {
        if (!BlockStopSignals()) _exit(2);
        std::atomic<int> got = 0;
        std::thread waiter([&] { got = WaitStopSignal(); });
        kill(getpid(), SIGHUP);
        waiter.join();
        _exit(got == SIGHUP ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WriteLocked, WholeTextsFromManyThreads) {
  std::ostringstream out;
  std::vector<std::thread> writers;
  for (char c : std::string("abcd"))
    writers.emplace_back([&, c] {
      for (int i = 0; i < 200; ++i) WriteLocked(out, std::string(50, c) + "\n");
    });
  for (auto& t : writers) t.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line, std::string(50, line[0]));
  }
  EXPECT_EQ(count, 800);
}

// The last text keeps the lock: a writer that comes after it waits for ever
// and writes nothing.
TEST(WriteLast, NothingLandsAfterTheLastText) {
  EXPECT_EXIT(
      {
        alarm(30);
        static std::ostringstream out;
        WriteLocked(out, "a frame\n");
        if (!WriteLast(out, "Bye!\n")) _exit(2);
        std::thread([] { WriteLocked(out, "a late frame\n"); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(out.str() == "a frame\nBye!\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An output that takes nothing holds whichever writer has the lock; the last
// text gives up soon, and the end that follows does not wait for the output
// either (the alarm only stops a process that would wait for ever).
TEST(WriteLast, GivesUpWhenTheOutputTakesNothing) {
  EXPECT_EXIT(
      {
        alarm(30);
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::string junk(4096, 'x');
        while (write(fds[1], junk.data(), junk.size()) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        dup2(fds[1], STDOUT_FILENO);
        std::thread([] { WriteLocked(std::cout, "a frame\n"); }).detach();
        bool written = WriteLast(std::cout, "Bye!\n");
        base::EndProcess(written ? 3 : 7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace process
