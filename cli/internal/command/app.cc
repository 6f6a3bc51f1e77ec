#include "cli/internal/command/app.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "lib/term/console.h"

namespace tovra::command {

IOStreams IOStreams::system() {
  return {.in = std::cin,
          .out = std::cout,
          .err = std::cerr,
          .stdinTTY = term::isTerminal(STDIN_FILENO),
          .stdoutTTY = term::isTerminal(STDOUT_FILENO),
          .stderrTTY = term::isTerminal(STDERR_FILENO),
          .inFD = STDIN_FILENO};
}

App::App(std::istream& in, std::ostream& out, std::ostream& err)
    : App(IOStreams{.in = in, .out = out, .err = err}) {}

App::App(IOStreams streams)
    : io(streams),
      getenv([](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
      }),
      now([] { return std::chrono::system_clock::now(); }) {
  const char* h = std::getenv("HOME");
  home = h ? h : "";
}

App::~App() = default;

}  // namespace tovra::command
