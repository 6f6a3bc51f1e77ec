// `secrets`: the secrets of a project.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command secretCommand(App& app);

}  // namespace tovra::cmd
