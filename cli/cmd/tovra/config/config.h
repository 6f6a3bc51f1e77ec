// `config`: the contexts of the configuration file and the cached data.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command configCommand(App& app);

}  // namespace tovra::cmd
