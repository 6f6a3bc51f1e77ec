// `container-registry`: the project's repositories in the platform's registry.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command containerRegistryCommand(App& app);

}  // namespace tovra::cmd
