// `stores`: the hidden tree of the databases a project's services keep their state in.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command storesCommand(App& app);

}  // namespace tovra::cmd
