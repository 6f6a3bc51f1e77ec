// `services jwts`: the JWT keys of a service.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command jwtCommand(App& app);

}  // namespace tovra::cmd
