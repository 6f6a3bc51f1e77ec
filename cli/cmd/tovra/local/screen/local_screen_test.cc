/*
 * Pins the exact bytes that the terminal code of a local run writes, with string streams standing
 * in for the terminal. Expected frames are put together from the sequences below and from
 * toConsoleLine, whose own output the ConsoleLine cases spell out literally, so a change in a
 * status line shows up there rather than in every frame. Most tests pass -1 as the descriptor,
 * which lifts the row limit and lets whole frames be compared; the height test opens a
 * pseudo-terminal to get a real row count.
 */
#include "cli/cmd/tovra/local/screen/local_screen.h"

#include <pty.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Cursor to the top left, then erase from there to the end of the screen. Each frame starts with
// it, and frames() relies on that to split the output.
const std::string clear = "\x1b[1;1H\x1b[0J";
// Terminals take a 0 in a cursor position as 1, so this is the top left too. It is spelled
// differently from the start of `clear`, so searching for `clear` never stops at it.
const std::string home = "\x1b[0;0H";
const std::string reset = "\r\x1b[K";

// The blue line of a frame. The frames below expect 40 dashes plus the label column, which is the
// longest name plus 3: 19 + 3 + 40 = 62 with the console, 4 + 3 + 40 = 47 for "shop" alone, and 40
// with no entries.
std::string rule(size_t n) { return "\x1b[34m" + std::string(n, '-') + "\x1b[0m"; }

TEST(Colours, WrapEachLine) {
  EXPECT_EQ(colorText("a", colorCyan), "\x1b[36ma\x1b[0m");
  EXPECT_EQ(colorText("a\nb\n", colorRed), "\x1b[31ma\x1b[0m\n\x1b[31mb\x1b[0m\n");
  EXPECT_EQ(boldText("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(resetLine("x"), "\r\x1b[Kx");
}

// A running entry is filled up to `width` before its address: "> Tovra Local Console" has 21
// characters, so at 22 it gets 1 extra space, while " - shop" has 7 and gets 15. The failed and
// starting texts show no address and get no fill.
TEST(ConsoleLine, States) {
  const std::string console = "\x1b[1m\x1b[32m> Tovra Local Console\x1b[0m\x1b[0m";
  const std::string shop = "\x1b[1m\x1b[32m - shop\x1b[0m\x1b[0m";
  struct Case {
    containerStatus status;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {containerStatus(consoleType, "Tovra Local Console", "http://localhost", 3000, stateRunning),
       22, console + " is running at:  \x1b[36mhttp://localhost:3000\x1b[0m"},
      {containerStatus(serviceType, "shop", "localhost", 9000, stateRunning), 22,
       // The fill puts both addresses in one column.
       shop + " is running at: " + std::string(15, ' ') + "\x1b[36mlocalhost:9000\x1b[0m"},
      {containerStatus(serviceType, "shop", "localhost", 9000, stateFailed), 22,
       shop + "\x1b[31m failed to start.\x1b[0m"},
      {containerStatus(serviceType, "shop", "localhost", 0, stateStarting), 22,
       shop + "\x1b[36m is starting...\x1b[0m"},
      // A label wider than the column gets no fill.
      {containerStatus(serviceType, "shop", "localhost", 1, stateRunning), 3,
       shop + " is running at: \x1b[36mlocalhost:1\x1b[0m"},
      // What the console, the engine or a service file named is shown, not obeyed.
      {containerStatus(serviceType, "n\x1b[2Jame", "h\x1b]0;pwned\a\u202e", 9, stateRunning), 3,
       "\x1b[1m\x1b[32m - n\\x1b[2Jame\x1b[0m\x1b[0m is running at: "
       "\x1b[36mh\\x1b]0;pwned\\a\\u202e:9\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(toConsoleLine(c.status, c.width), c.want);
}

// The streams come before `term` because it keeps references to them, and members are initialised
// in declaration order.
struct TestTerminal {
  std::ostringstream out, err;
  localTerminal term{out, err, -1};
};

TEST(Frame, ConsoleAlone) {
  TestTerminal t;
  statusMap entries;
  entries["Tovra Local Console"] =
      containerStatus(consoleType, "Tovra Local Console", "http://localhost", 3000, stateRunning);
  // An empty runtime version leaves out both the version line and the rule beneath it.
  drawFrame(t.term, entries, "", false);
  EXPECT_EQ(t.out.str(), clear + home + reset + toConsoleLine(entries.begin()->second, 22) +
                             "\n\nNo Tovra services running.\n" + reset + rule(62) + "\n" + reset +
                             "\x1b[34m(use Ctrl+C to quit)\x1b[0m\n");
}

// The entries go in out of order, and the map's byte order puts them right: the upper-case "T" of
// the console sorts before the lower-case names. The column stays at 22, since "a-longer-name"
// needs only 13 + 3 = 16.
TEST(Frame, VersionSortingAndStopping) {
  TestTerminal t;
  statusMap entries;
  entries["zed"] = containerStatus(serviceType, "zed", "localhost", 9001, stateStarting);
  entries["Tovra Local Console"] = containerStatus(consoleType, "Tovra Local Console",
                                                   "http://localhost", 3000, stateRunning, "1.2.0");
  entries["a-longer-name"] =
      containerStatus(serviceType, "a-longer-name", "localhost", 9002, stateRunning);
  drawFrame(t.term, entries, "1.4.2", true);
  EXPECT_EQ(t.out.str(), clear + home + reset + "Tovra runtime version: \x1b[34m1.4.2\x1b[0m\n" +
                             reset + rule(62) + "\n" + reset +
                             toConsoleLine(entries["Tovra Local Console"], 22) + "\n" + reset +
                             toConsoleLine(entries["a-longer-name"], 22) + "\n" + reset +
                             toConsoleLine(entries["zed"], 22) + "\n" + reset + rule(62) + "\n" +
                             reset + "\x1b[34mShutting down...\x1b[0m\n");
}

TEST(Frame, EmptyAndServiceAlone) {
  TestTerminal t;
  // With no entries at all there is no "No Tovra services running." either; that text belongs to a
  // frame where the console stands alone.
  drawFrame(t.term, {}, "", false);
  EXPECT_EQ(t.out.str(), clear + home + reset + rule(40) + "\n" + reset +
                             "\x1b[34m(use Ctrl+C to quit)\x1b[0m\n");

  TestTerminal one;
  statusMap entries;
  entries["shop"] = containerStatus(serviceType, "shop", "localhost", 9000, stateRunning);
  drawFrame(one.term, entries, "", false);
  EXPECT_THAT(one.out.str(), Not(HasSubstr("No Tovra services running.")));
  // rule() includes the colour sequence and the reset, so this matches a line of exactly 47 dashes
  // and not a part of a longer one.
  EXPECT_THAT(one.out.str(), HasSubstr(rule(47)));
}

serviceCommand project(std::string name, std::uint16_t port) {
  serviceCommand c;
  c.Name = std::move(name);
  c.Ports = {port, 8080};
  c.Stdout = NewRingBuffer(outputEntries);
  return c;
}

// The frames written so far, each without its clearing sequence.
std::vector<std::string> frames(const std::string& out) {
  // Output before the first clearing sequence is skipped, and the last frame runs to the end of
  // the text.
  std::vector<std::string> result;
  size_t at = 0;
  while ((at = out.find(clear, at)) != std::string::npos) {
    at += clear.size();
    size_t next = out.find(clear, at);
    result.push_back(out.substr(at, next == std::string::npos ? next : next - at));
  }
  return result;
}

TEST(ScreenTask, FirstFrameThenOnePerList) {
  TestTerminal t;
  process::Channel<std::vector<containerStatus>> statuses;
  std::atomic<bool> stopping = false;
  serviceCommand console = project("Tovra Local Console", 3000);
  std::vector<serviceCommand> services = {project("b-svc", 9001), project("a-svc", 9002)};
  std::thread task(
      [&] { buildTerminalScreen(t.term, statuses, "", stopping, console, services, true); });

  auto running = [](std::string name, std::uint16_t port) {
    return containerStatus(serviceType, std::move(name), "localhost", port, stateRunning);
  };
  containerStatus consoleUp(consoleType, "Tovra Local Console", "http://localhost", 3000,
                            stateRunning, "1.2.0");
  // a-svc is registered with the console at another port: the registered entry wins.
  statuses.Send({consoleUp, running("a-svc", 9100)});
  // The console listed twice shows once.
  statuses.Send({consoleUp, running("a-svc", 9100), consoleUp});
  // The task returns only when the queue closes, so the join below would wait forever without
  // this. Lists sent before the close are still drawn.
  statuses.Close();
  // The task writes to t.out from its own thread; the stream may be read only after the join.
  task.join();

  std::vector<std::string> f = frames(t.out.str());
  ASSERT_EQ(f.size(), 3u);
  // The first frame shows only the console starting, though projects are starting too.
  EXPECT_EQ(f[0], home + reset + toConsoleLine(newLocalConsoleContainerStatus(), 22) +
                      "\n\nNo Tovra services running.\n" + reset + rule(62) + "\n" + reset +
                      "\x1b[34m(use Ctrl+C to quit)\x1b[0m\n");
  // a-svc shows the listed port 9100 instead of its project's 9002, and b-svc, which no list
  // names, is filled in from `services` as starting.
  std::string second = home + reset + toConsoleLine(consoleUp, 22) + "\n" + reset +
                       toConsoleLine(running("a-svc", 9100), 22) + "\n" + reset +
                       toConsoleLine(toServiceContainerStatus(services[0]), 22) + "\n" + reset +
                       rule(62) + "\n" + reset + "\x1b[34m(use Ctrl+C to quit)\x1b[0m\n";
  EXPECT_EQ(f[1], second);
  EXPECT_EQ(f[2], second);
  // `second` is built with toConsoleLine itself, so the starting state is also checked as literal
  // text.
  EXPECT_THAT(f[1], HasSubstr("b-svc\x1b[0m\x1b[0m\x1b[36m is starting..."));
}

TEST(ScreenTask, StoppingAndConsoleUp) {
  TestTerminal t;
  process::Channel<std::vector<containerStatus>> statuses;
  // With the queue closed beforehand, the task draws its first frame and returns, so it can run on
  // the test's own thread.
  statuses.Close();
  std::atomic<bool> stopping = true;
  buildTerminalScreen(t.term, statuses, "", stopping, project("Tovra Local Console", 3000),
                      {project("a-svc", 9002)}, false);
  // A console already running: no component lines until a list arrives.
  EXPECT_EQ(t.out.str(),
            clear + home + reset + rule(40) + "\n" + reset + "\x1b[34mShutting down...\x1b[0m\n");
}

TEST(Screen, FlushKeepsToTheTerminalHeight) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 3;
  ws.ws_col = 80;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::ostringstream out;
  Screen screen(out, slave);
  EXPECT_EQ(screen.Height(), 3);
  // Six lines on three rows: the output ends after "3" without its line end, which on the last row
  // would scroll the terminal.
  screen.Append("1\n2\n3\n4\n5\n6");
  screen.Flush();
  EXPECT_EQ(out.str(), "1\n2\n3");
  // What was cut is gone; the buffer starts afresh. A frame that fits is
  // written whole.
  screen.Append("x\ny\nz\n");
  screen.Flush();
  EXPECT_EQ(out.str(), "1\n2\n3x\ny\nz\n");
  close(master);
  close(slave);

  std::ostringstream all;
  Screen noTerminal(all, -1);
  EXPECT_EQ(noTerminal.Height(), 0);
  noTerminal.Append("1\n2\n3\n4\n5\n6");
  // The arguments are column, then row, but the sequence carries the row first: (4, 2) becomes
  // "2;4H".
  noTerminal.MoveCursor(4, 2);
  noTerminal.Flush();
  EXPECT_EQ(all.str(), "1\n2\n3\n4\n5\n6\x1b[2;4H");
}

TEST(Spinner, TurnsAndEnds) {
  std::string turns;
  for (unsigned i = 1; i <= 9; ++i) turns += spinnerChar(i);
  EXPECT_EQ(turns, "\\|/-\\|/-\\");

  TestTerminal t;
  // Already set, so the spinner draws one turn and its last frame, counters 1 and 2: a backslash,
  // then "|".
  std::atomic<bool> done = true;
  spinnerCoroutine(t.term, done);
  const std::string text = "\x1b[1;0HChecking current Tovra runtime version... ";
  EXPECT_EQ(t.out.str(), text + "\\\n" + text + "|\n");
}

TEST(Logging, DebugLinesAndClearing) {
  TestTerminal t;
  t.term.debugLog("Connecting to registry service at {}\n", "localhost:8888");
  t.term.clearTerminal();
  t.term.screen.Flush();
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(t.out.str(), clear + home);

  TestTerminal d;
  d.term.debugLogsEnabled = true;
  d.term.debugLog("Connecting to registry service at {}\n", "localhost:8888");
  d.term.debugLog("Found service: {} - {}", "shop", "localhost:9000");
  // A line end inside a value is written out as "\n", while one that ends the whole text, as in
  // the first call, stays the end of the line and is not doubled.
  d.term.debugLog("Registering service {} - {}:{}", "esc\n", "\x1b]0;pwned\a", 9000);
  d.term.clearTerminal();
  d.term.screen.Flush();
  EXPECT_EQ(d.out.str(), "") << "no clearing with debug lines on";
  // A pattern is needed for the date and time. regex_match covers the whole text, so an additional
  // line would fail too.
  EXPECT_TRUE(std::regex_match(
      d.err.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEBUG: Connecting to registry )"
                              R"(service at localhost:8888\n)"
                              R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEBUG: Found service: shop - )"
                              R"(localhost:9000\n)"
                              R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEBUG: Registering service )"
                              R"(esc\\n - \\x1b\]0;pwned\\a:9000\n)")))
      << d.err.str();
}

}  // namespace
}  // namespace tovra::cmd
