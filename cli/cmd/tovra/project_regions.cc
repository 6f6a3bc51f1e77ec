#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command projectRegionsCommand(App& /*app*/) { return Command({.use = "regions"}); }

}  // namespace tovra::cmd
