#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command hostnamesCommand(App& /*app*/) { return Command({.use = "hostnames"}); }

}  // namespace tovra::cmd
