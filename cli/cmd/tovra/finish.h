// The end of one run of the command tree, the same in the process and in a
// test: what the run's outcome means for the exit status.
#pragma once

#include "cli/internal/command/app.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

// The exit status of `outcome`. After an error (printed already by the
// framework) the error hook tidies the caches and the status is 1; else what
// was written past the printer (help, completion scripts) is flushed, and a
// failed write is the error. A command's LastText is written and gives the
// status, without the hook.
int finish(command::App& app, const cmdline::Outcome& outcome);

}  // namespace tovra::cmd
