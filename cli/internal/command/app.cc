#include "cli/internal/command/app.h"

#include <cstdlib>
#include <ostream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"

namespace tovra::command {

App::App(std::istream& in, std::ostream& out, std::ostream& err)
    : in(in),
      out(out),
      err(err),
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
