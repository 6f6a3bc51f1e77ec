/*
 * Ends a run in one of three ways: a LastText, which travels as an error, is written and sets the
 * status, other errors go to the hook, and success stands only if the flush works.
 */
#include "cli/cmd/tovra/finish.h"

#include <ostream>

#include "cli/cmd/tovra/cmdutil/error_hook.h"
#include "cli/cmd/tovra/cmdutil/last_text.h"
#include "cli/internal/printer/printer.h"
#include "lib/process/process.h"

namespace tovra::cmd {

namespace {

int sayLast(command::App& app, const LastText& last) {
  std::ostream& stream = last.toErr ? app.io.err : app.io.out;
  if (last.othersWrite)
    (void)process::WriteLast(stream, last.text);
  else
    process::WriteLocked(stream, last.text);
  return last.status;
}

}  // namespace

int finish(command::App& app, const cmdline::Outcome& outcome) {
  if (!outcome.result) {
    if (const LastText* last = outcome.result.error().as<LastText>()) return sayLast(app, *last);
    // What the command printed before it failed goes out ahead of the hook.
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
