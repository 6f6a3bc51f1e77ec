/*
 * Switches a terminal to delivering each key at once and back again, and opens a separate output
 * stream on the terminal behind an input descriptor. RawMode::enter claims a process-wide flag,
 * saves the settings, installs signal handlers and then changes the terminal; the destructor puts
 * settings and handlers back. The handlers share the saved state, so one RawMode can exist at a
 * time, whatever its descriptor.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <ostream>

#include "lib/term/console.h"

namespace term {
namespace {

// The signal handlers read these, so they live outside the object.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Whoever sets this owns the four variables below until it is cleared.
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

namespace {

class TerminalStream : public std::ostream {
 public:
  // The base starts without a buffer because buf_ is not built yet; rdbuf() then attaches it and
  // clears the error state that a null buffer sets.
  explicit TerminalStream(int fd) : std::ostream(nullptr), buf_(fd, std::ios::out) { rdbuf(&buf_); }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;  // closes the descriptor
};

// Keeps the descriptor only if its device number matches the input's, as the path may lead to
// another terminal.
int openSameDevice(const char* path, const struct stat& want) {
  int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_rdev != want.st_rdev)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<std::ostream> openTerminalOutput(int fd) {
  struct stat in;
  if (!isTerminal(fd) || fstat(fd, &in) != 0) return nullptr;
  int out = openSameDevice("/dev/tty", in);
  if (out < 0) {
    const char* name = ttyname(fd);
    if (name) out = openSameDevice(name, in);
  }
  if (out < 0) return nullptr;
  return std::make_unique<TerminalStream>(out);
}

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
  // Without ICRNL Enter arrives as "\r", and without ISIG Ctrl-C arrives as byte 3. Output flags
  // are left alone.
  raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // Handlers come before the switch, so a signal in between still restores the terminal.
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
  // The settings go back while the handlers still stand, and the flag is cleared last so that a
  // new enter() cannot overwrite state in use.
  tcsetattr(savedFd, TCSANOW, &saved);
  for (size_t i = 0; i < std::size(kSignals); i++)
    if (installed[i]) sigaction(kSignals[i], &previous[i], nullptr);
  savedFd = -1;
  active = false;
}

}  // namespace term
