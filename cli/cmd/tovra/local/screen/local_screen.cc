/*
 * Draws the status screen of a local run as text with ANSI escapes, and writes its dated log
 * lines. Pieces are collected in the Screen's buffer and reach the stream in one locked write at
 * Flush, cut to the terminal's height. buildTerminalScreen redraws the whole frame for each status
 * list it receives, through drawFrame and toConsoleLine. Names, hosts and versions pass through
 * shownText first, so control characters in them can't act on the terminal.
 */
#include "cli/cmd/tovra/local/screen/local_screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "lib/strconv/strconv.h"

namespace tovra::cmd {

// Each line is coloured on its own and line ends stay outside the escapes, so a colour never runs
// over a line break. Empty lines get no escapes: "a\n\nb" gives two coloured pieces with two bare
// line ends between them.
std::string colorText(std::string_view text, int colour) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty()) out += fmt::format("\x1b[3{}m{}\033[0m", colour, line);
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

std::string boldText(std::string_view text) { return fmt::format("\33[1m{}\33[0m", text); }

// Returns to the first column and erases to the end of the line, so a shorter text leaves nothing
// of the old one behind.
std::string resetLine(std::string_view text) { return "\r\033[K" + std::string(text); }

Screen::Screen(std::ostream& out, int ttyFd) : out_(out), ttyFd_(ttyFd) {}

void Screen::Append(std::string_view text) { buffer_ += text; }

void Screen::AppendLine(std::string_view text) {
  buffer_ += text;
  buffer_ += '\n';
}

// The escape sequence wants the row first, the reverse of the parameter order.
void Screen::MoveCursor(int column, int row) { buffer_ += fmt::format("\33[{};{}H", row, column); }

// 0 means that there is no terminal or its size is unknown; Flush then writes the text uncut.
int Screen::Height() const {
  winsize ws{};
  if (ttyFd_ < 0 || ioctl(ttyFd_, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

void Screen::Flush() {
  int rows = Height();
  std::string_view text = buffer_;
  if (rows > 0) {
    // At most one piece per row; a cut frame also loses its last line end,
    // which would scroll its first line off the terminal.
    size_t at = 0;
    int pieces = 0;
    while (at < text.size() && pieces < rows) {
      size_t end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end + 1;
      ++pieces;
    }
    // With 2 rows and "a\nb\nc\n" the loop stops at offset 4, and dropping the line end before it
    // leaves "a\nb". Text that fits is written as it is.
    if (at < text.size()) text = text.substr(0, at > 0 && text[at - 1] == '\n' ? at - 1 : at);
  }
  // text is a view into buffer_, so the buffer may be cleared only after the write.
  process::WriteLocked(out_, text);
  buffer_.clear();
}

std::string datedLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // The stamp comes first, so out is not empty and back() is valid even for an empty text.
  std::string out = stamp;
  out += text;
  if (out.back() != '\n') out += '\n';
  return out;
}

void writeLogLine(std::ostream& err, std::string_view text) {
  process::WriteLocked(err, datedLine(text));
}

std::string shownText(std::string_view text) { return strconv::EscapeControls(text, false); }

void localTerminal::writeDebugLine(std::string_view text) {
  // The line end that some of the run's own formats carry is the line's, not a value's.
  if (text.ends_with('\n')) text.remove_suffix(1);
  writeLogLine(err, "DEBUG: " + shownText(text));
}

// With debug logs on nothing is cleared, so the log lines stay readable between frames. Otherwise
// the erase is flushed at once, while the cursor move stays in the buffer and leads the next
// frame.
void localTerminal::clearTerminal() {
  if (debugLogsEnabled.load()) return;
  screen.Append("\033[1;1H");
  screen.Append("\033[0J");
  screen.Flush();
  screen.MoveCursor(0, 0);
}

char spinnerChar(unsigned counter) {
  static constexpr char frames[] = {'-', '\\', '|', '/'};
  return frames[counter % 4];
}

// Redraws the first row about every 100 ms until done is set, so it can return up to one sleep
// late. At least two frames are drawn, even if done is set from the start, and the first shows
// '\\' because the counter moves before it is used.
void spinnerCoroutine(localTerminal& term, const std::atomic<bool>& done) {
  unsigned counter = 0;
  auto frame = [&] {
    term.screen.MoveCursor(0, 1);
    ++counter;
    term.screen.AppendLine(std::string("Checking current Tovra runtime version... ") +
                           spinnerChar(counter));
    term.screen.Flush();
  };
  frame();
  while (!done.load()) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  frame();
}

// The first port is the one shown: {9000, 8080} gives 9000, and no ports give 0.
containerStatus toServiceContainerStatus(const serviceCommand& command) {
  return containerStatus(serviceType, command.Name, "localhost",
                         command.Ports.empty() ? 0 : command.Ports[0], command.ContainerState());
}

containerStatus newLocalConsoleContainerStatus() {
  return containerStatus(consoleType, "Tovra Local Console", "http://localhost", 0, stateStarting);
}

std::string toConsoleLine(const containerStatus& status, int width) {
  std::string label =
      (status.ContainerType == consoleType ? "> " : " - ") + shownText(status.ServiceName);
  // Padding is measured on the label before the escapes are added, since those take no columns.
  // The lower bound of 0 matters because a negative count would turn into a huge size_t.
  std::string fill(static_cast<size_t>(std::max(0, width - static_cast<int>(label.size()))), ' ');
  std::string head = boldText(colorText(label, colorGreen));
  switch (status.State) {
    case stateRunning:
      return head + " is running at: " + fill +
             colorText(fmt::format("{}:{}", shownText(status.Host), status.Port), colorCyan);
    case stateFailed:
      return head + colorText(" failed to start.", colorRed);
    default:
      return head + colorText(" is starting...", colorCyan);
  }
}

void drawFrame(localTerminal& term, const statusMap& entries, std::string_view runtimeVersion,
               bool stopping) {
  term.clearTerminal();
  int width = 0;
  // The 3 is the length of the " - " prefix. For "Tovra Local Console" (19) and "cart" (4) the
  // width is 22: cart's label of 7 gets 15 blanks and the console's of 21 gets 1, so the addresses
  // line up.
  for (const auto& [name, status] : entries)
    width = std::max(width, static_cast<int>(shownText(status.ServiceName).size()) + 3);
  std::string rule(static_cast<size_t>(width + 40), '-');

  // These point into entries, which must stay unchanged until the frame is drawn.
  std::vector<const containerStatus*> sorted;
  for (const auto& [name, status] : entries) sorted.push_back(&status);
  std::sort(sorted.begin(), sorted.end(), [](const containerStatus* a, const containerStatus* b) {
    // consoleType is the lower value, so the console comes before the services, which follow by
    // name.
    if (a->ContainerType != b->ContainerType) return a->ContainerType < b->ContainerType;
    return a->ServiceName < b->ServiceName;
  });

  Screen& s = term.screen;
  if (!runtimeVersion.empty()) {
    s.AppendLine(
        resetLine("Tovra runtime version: " + colorText(shownText(runtimeVersion), colorBlue)));
    s.AppendLine(resetLine(colorText(rule, colorBlue)));
  }
  for (const containerStatus* status : sorted)
    s.AppendLine(resetLine(toConsoleLine(*status, width)));
  if (sorted.size() == 1 && sorted[0]->ContainerType == consoleType)
    s.AppendLine("\nNo Tovra services running.");
  s.AppendLine(resetLine(colorText(rule, colorBlue)));
  s.AppendLine(
      resetLine(colorText(stopping ? "Shutting down..." : "(use Ctrl+C to quit)", colorBlue)));
  s.Flush();
}

// Runs until Receive gives no more lists. The first frame is drawn before any list arrives, with
// the console as starting if consoleDown is set.
void buildTerminalScreen(localTerminal& term,
                         process::Channel<std::vector<containerStatus>>& statuses,
                         const std::string& runtimeVersion, const std::atomic<bool>& stopping,
                         const serviceCommand& console, const std::vector<serviceCommand>& services,
                         bool consoleDown) {
  statusMap entries;
  if (consoleDown) entries[console.Name] = newLocalConsoleContainerStatus();
  drawFrame(term, entries, runtimeVersion, stopping.load());
  while (auto list = statuses.Receive()) {
    entries.clear();
    // Child states are read again for each list, so a change shows up only when the next one
    // arrives. Received entries are stored after them and win when the names match; whatever is in
    // neither source drops off the screen.
    for (const auto& service : services) entries[service.Name] = toServiceContainerStatus(service);
    for (const auto& status : *list) entries[status.ServiceName] = status;
    drawFrame(term, entries, runtimeVersion, stopping.load());
  }
}

}  // namespace tovra::cmd
