// `logs`: the log lines and events of a deployed service's containers.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

// `hidden` for the copy under `services`.
Command logsCommand(App& app, bool hidden);

}  // namespace tovra::cmd
