// `routes`: the ingress routes of a project.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command routesCommand(App& app);

}  // namespace tovra::cmd
