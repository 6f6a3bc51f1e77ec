// Draws the version spinner and one status frame with the given number of
// services on this terminal, then waits for the end of its input: the screen
// of a local run, for tests in a real terminal.
#include <unistd.h>

#include <iostream>
#include <string>

#include "cli/cmd/tovra/local/screen/local_screen.h"

int main(int argc, char** argv) {
  using namespace tovra::cmd;
  int services = argc > 1 ? std::stoi(argv[1]) : 0;
  localTerminal term(std::cout, std::cerr, STDOUT_FILENO);
  term.clearTerminal();
  std::atomic<bool> done = true;
  spinnerCoroutine(term, done);

  statusMap entries;
  entries["Tovra Local Console"] = containerStatus(consoleType, "Tovra Local Console",
                                                   "http://localhost", 3000, stateRunning, "1.2.0");
  for (int i = 1; i <= services; ++i) {
    std::string name = "service-" + std::to_string(i);
    entries[name] =
        containerStatus(serviceType, name, "localhost", static_cast<std::uint16_t>(9000 + i),
                        i == 2 ? stateFailed : stateRunning);
  }
  drawFrame(term, entries, "1.4.2", false);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}
