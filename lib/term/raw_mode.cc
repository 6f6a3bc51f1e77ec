#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/term/console.h"

namespace term {
namespace {

// The signal handlers read these, so they live outside the object.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<bool> active{false};
int savedFd = -1;
struct termios saved;
struct sigaction previous[std::size(kSignals)];
bool installed[std::size(kSignals)];

void restoreAndReraise(int sig) {
  int keep = errno;
  tcsetattr(savedFd, TCSANOW, &saved);
  for (size_t i = 0; i < std::size(kSignals); i++)
    if (kSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
  // Blocked until this handler returns; then the previous disposition acts.
  raise(sig);
  errno = keep;
}

}  // namespace

bool isTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

base::Result<std::unique_ptr<RawMode>> RawMode::enter(int fd) {
  if (!isTerminal(fd)) return base::failf("input is not a terminal");
  bool expected = false;
  if (!active.compare_exchange_strong(expected, true))
    return base::failf("the terminal is already in raw mode");
  struct termios raw;
  if (tcgetattr(fd, &saved) != 0) {
    active = false;
    return base::failf("unable to read the terminal settings: {}", std::strerror(errno));
  }
  savedFd = fd;
  raw = saved;
  raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  for (size_t i = 0; i < std::size(kSignals); i++) {
    installed[i] = false;
    if (sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
    // A signal the program ignores stays ignored.
    if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    installed[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
  }
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    for (size_t i = 0; i < std::size(kSignals); i++)
      if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
    active = false;
    return base::failf("unable to switch the terminal to raw mode: {}", std::strerror(e));
  }
  return std::unique_ptr<RawMode>(new RawMode());
}

RawMode::~RawMode() {
  tcsetattr(savedFd, TCSANOW, &saved);
  for (size_t i = 0; i < std::size(kSignals); i++)
    if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
  savedFd = -1;
  active = false;
}

}  // namespace term
