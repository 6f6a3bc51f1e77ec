// The root of the program's tree with every top-level group added (root.cc);
// each group's builder is declared in its own folder's header.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

Command createRootCommand(App& app);

}  // namespace tovra::cmd
