// The terminal of a local run: a screen buffer drawn with ANSI sequences and
// written in one piece, the status screen redrawn for each list of statuses,
// the version spinner, and dated log lines.
#pragma once

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/cmd/tovra/local/screen/local_records.h"
#include "lib/process/process.h"

namespace tovra::cmd {

inline constexpr int colorRed = 1, colorGreen = 2, colorBlue = 4, colorCyan = 6;

// Each line of `text` wrapped in the colour sequence of `colour` and the reset.
std::string colorText(std::string_view text, int colour);
std::string boldText(std::string_view text);
// Return to the line start and erase the line, then `text`.
std::string resetLine(std::string_view text);

// An in-memory screen written to the terminal by Flush.
class Screen {
 public:
  // `ttyFd` gives the row count; -1 (or a descriptor that is no terminal) means
  // no limit.
  Screen(std::ostream& out, int ttyFd);

  void Append(std::string_view text);
  void AppendLine(std::string_view text);
  void MoveCursor(int column, int row);
  // Writes the buffer in one locked write, cut to the terminal's height (the
  // lines beyond are dropped), and empties the buffer, written or not.
  void Flush();
  // The terminal's rows, 0 when unknown.
  int Height() const;

 private:
  std::ostream& out_;
  int ttyFd_;
  std::string buffer_;
};

// "2026/12/15 19:04:05 text", with a line end added when the text lacks one.
std::string datedLine(std::string_view text);
// Writes datedLine(text) in one locked write.
void writeLogLine(std::ostream& err, std::string_view text);

// What every task of one local run draws and logs through.
struct localTerminal {
  localTerminal(std::ostream& out, std::ostream& err, int ttyFd)
      : screen(out, ttyFd), out(out), err(err) {}

  Screen screen;
  // The streams the screen and the run's own texts go to.
  std::ostream& out;
  std::ostream& err;
  // Set from --debug before any task of the run starts.
  std::atomic<bool> debugLogsEnabled{false};

  // Clears the terminal, unless debug lines are on.
  void clearTerminal();

  // A dated "DEBUG: " line on the error stream when debug lines are on. What
  // the values hold (names and hosts from service files, the console, the
  // engine) is escaped onto the one line.
  template <class... Args>
  void debugLog(fmt::format_string<Args...> f, Args&&... args) {
    if (debugLogsEnabled.load()) writeDebugLine(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void writeDebugLine(std::string_view text);
};

// Text that a file, the console or the engine wrote, as the screen and the
// messages of a run show it: its display controls escaped.
std::string shownText(std::string_view text);

// The spinner character of frame `counter` (counted from 1): backslash, "|",
// "/", hyphen, and round again.
char spinnerChar(unsigned counter);

// Shows "Checking current Tovra runtime version... " with a turning spinner on
// row 1 until `done` is set, then draws one last frame and returns.
void spinnerCoroutine(localTerminal& term, const std::atomic<bool>& done);

containerStatus toServiceContainerStatus(const serviceCommand& command);
containerStatus newLocalConsoleContainerStatus();
std::string toConsoleLine(const containerStatus& status, int width);

using statusMap = std::map<std::string, containerStatus>;

// Clears the terminal and draws one frame of the status screen from `entries`.
void drawFrame(localTerminal& term, const statusMap& entries, std::string_view runtimeVersion,
               bool stopping);

// The screen task: a first frame (with the console starting when
// `consoleDown`), then one frame per list received, until the queue closes.
void buildTerminalScreen(localTerminal& term,
                         process::Channel<std::vector<containerStatus>>& statuses,
                         const std::string& runtimeVersion, const std::atomic<bool>& stopping,
                         const serviceCommand& console, const std::vector<serviceCommand>& services,
                         bool consoleDown);

}  // namespace tovra::cmd
