// The end of one run of the command tree, the same in the process and in a
// test: what the run's outcome means for the exit status.
#pragma once

#include <string>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

// The end of a command that says its last words itself, in place of a result
// or an error message: a text written whole, as the last thing, on standard
// output or error, and the exit status.
struct LastText {
  std::string text;
  bool toErr = false;
  int status = 0;
  // Threads of the command may still write when it returns: the text is then
  // written under the output lock, which stays taken to the end of the
  // process, so that nothing they write lands after it.
  bool othersWrite = false;
};

// The error a command returns to end with `last`. The framework prints
// nothing for it and finish writes the text.
base::Error endWith(LastText last);

// The exit status of `outcome`. After an error (printed already by the
// framework) the error hook tidies the caches and the status is 1; else what
// was written past the printer (help, completion scripts) is flushed, and a
// failed write is the error. A command's LastText is written and gives the
// status, without the hook.
int finish(command::App& app, const cmdline::Outcome& outcome);

}  // namespace tovra::cmd
