#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command projectTokensCommand(App& /*app*/) { return Command({.use = "tokens"}); }

}  // namespace tovra::cmd
