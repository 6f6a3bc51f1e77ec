// `docker`: the container engine's credentials for a project.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command dockerCommand(App& app);

}  // namespace tovra::cmd
