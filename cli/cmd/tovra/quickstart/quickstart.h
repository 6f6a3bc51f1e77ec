// `quickstart`: the sample projects.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command quickstartCommand(App& app);

}  // namespace tovra::cmd
