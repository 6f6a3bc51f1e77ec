// services proxy: a local HTTP server that relays every request to one
// deployed service through its region's back-office proxy.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command serviceProxyCommand(App& app);

}  // namespace tovra::cmd
