// `services data`: export and import of a service's entity data, as tasks.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command serviceDataCommand(App& app);

}  // namespace tovra::cmd
