// Where a prompt meets its user, and the raw terminal mode that key-by-key
// prompts need.
#pragma once

#include <iosfwd>
#include <memory>

#include "lib/base/error.h"

namespace term {

// Keys come from `in`, the drawing goes to `out`. `fd` is the file descriptor
// that `in` reads, or -1 when `in` is not backed by one (a test's scripted
// keys). A descriptor that is a terminal is put in raw mode while a prompt
// reads keys from it; one that is not (a pipe, a file) gets line-by-line
// prompts, and a selection list refuses to run on it.
struct Console {
  std::istream& in;
  std::ostream& out;
  int fd = -1;
};

bool isTerminal(int fd);

// A stream that draws on the terminal `fd` reads from (the controlling
// terminal /dev/tty when it is that one), so that a prompt reaches its user
// also when standard output goes to a file or a pipe. Null when `fd` is not a
// terminal or its device cannot be opened for writing.
std::unique_ptr<std::ostream> openTerminalOutput(int fd);

// The terminal `fd` without line editing, echo or signal keys, for as long as
// the object lives. Output processing stays on, so "\n" still starts a new
// line. The saved state comes back when the object is destroyed, and also
// when the process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT meanwhile:
// a shell left without echo is worse than a lost prompt. One at a time.
class RawMode {
 public:
  static base::Result<std::unique_ptr<RawMode>> enter(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode() = default;
};

}  // namespace term
