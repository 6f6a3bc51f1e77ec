// `local`: its `services` group and `local run`.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command localCommand(App& app);

}  // namespace tovra::cmd
