/*
 * Tests raw mode and the prompts on a pseudo-terminal: the slave side is the terminal under test,
 * and the master side stands for keyboard and screen. The slave's settings show when raw mode
 * begins and ends, also after a signal has killed a child process that held it. A prompt blocks
 * while it waits for keys, so it runs in a second thread while the test types.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ext/stdio_filebuf.h>
#include <future>
#include <istream>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/term/console.h"
#include "lib/term/prompts.h"

namespace term {
namespace {

class Pty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  struct termios settings() {
    struct termios t;
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  bool raw() { return !(settings().c_lflag & ICANON); }
  // Keys typed before raw mode is on would be cooked by the line discipline.
  void typeWhenRaw(const std::string& keys) {
    // Waits up to 400 times 5 ms, about two seconds, before the assertion below fails the test.
    for (int i = 0; i < 400 && !raw(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(raw());
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What the terminal has shown by itself, such as the echo of typed keys.
  std::string echoed() {
    std::string shown;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    // Stops after 50 ms with nothing new, since the master side gives no end of input while the
    // slave is open.
    while (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, n);
    }
    return shown;
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(Pty, RawWhileAliveThenRestored) {
  struct termios before = settings();
  {
    auto raw = RawMode::enter(slave_);
    ASSERT_TRUE(raw) << raw.error().text();
    struct termios t = settings();
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));
    EXPECT_TRUE(t.c_oflag & OPOST) << "line breaks must still return the carriage";

    auto second = RawMode::enter(slave_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "the terminal is already in raw mode");
  }
  struct termios after = settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // The temporary RawMode ends with this statement, so the terminal is restored again before the
  // next check.
  EXPECT_TRUE(RawMode::enter(slave_)) << "a new raw mode after the first one ended";

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto onPipe = RawMode::enter(fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(onPipe);
  EXPECT_EQ(onPipe.error().text(), "input is not a terminal");
}

TEST_F(Pty, ASignalThatEndsTheProcessRestoresTheTerminal) {
  struct termios before = settings();
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      auto raw = RawMode::enter(slave_);
      if (!raw) _exit(3);
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    // With the parent's write end closed, a child that exits early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    // The settings belong to the terminal, not to a process, so the parent sees what the child has
    // set.
    EXPECT_TRUE(raw());
    kill(pid, c.sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must die of the signal itself, which shows that the handler passed it on after
    // restoring the settings.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    EXPECT_EQ(settings().c_lflag, before.c_lflag);
  }
}

TEST_F(Pty, PromptsReadKeysFromTheTerminal) {
  // The buffer closes its descriptor when destroyed, so it gets a duplicate and leaves slave_ to
  // TearDown.
  __gnu_cxx::stdio_filebuf<char> buf(dup(slave_), std::ios::in);
  std::istream in(&buf);
  std::ostringstream out;
  Console console{in, out, slave_};

  const std::vector<std::string> items = {"No", "Yes"};
  auto chosen = std::async(std::launch::async, [&] { return selectItem(console, "Pick", items); });
  typeWhenRaw("\x1b[B\r");
  auto got = chosen.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 1u);
  // Also needed by the next typeWhenRaw, which would otherwise take the old raw mode for the new
  // one and type too early.
  EXPECT_FALSE(raw());

  // Ctrl-C is a key here, not a signal to the test.
  auto password =
      std::async(std::launch::async, [&] { return promptPassword(console, "Password: "); });
  typeWhenRaw("hunter2\x03");
  auto pw = password.get();
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().text(), "interrupted");

  password = std::async(std::launch::async, [&] { return promptPassword(console, "Password: "); });
  typeWhenRaw("hunter2\r");
  EXPECT_EQ(password.get().value(), "hunter2");
  // The prompts draw into `out`, so whatever the master side receives is echo, here from all three
  // prompts.
  EXPECT_EQ(echoed(), "") << "the terminal echoed what was typed";
}

}  // namespace
}  // namespace term
