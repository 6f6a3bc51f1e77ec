#include "cli/cmd/tovra/finish.h"

#include <ostream>

#include "cli/cmd/tovra/cmdutil/error_hook.h"
#include "cli/internal/printer/printer.h"

namespace tovra::cmd {

int finish(command::App& app, const cmdline::Outcome& outcome) {
  if (!outcome.result) {
    app.io.out.flush();
    runErrorHook(app, *outcome.command, outcome.result.error());
    return 1;
  }
  if (auto flushed = printer::flushOutput(app.io.out); !flushed) {
    app.io.err << "Error: " << flushed.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tovra::cmd
